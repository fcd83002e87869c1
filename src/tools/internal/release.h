// The steps under an install: fetching release assets and checksum files,
// verifying digests, extracting a binary from a zip archive, the trial run,
// the atomic placement and the clean-up of orphaned downloads. Only the
// tools module and its tests use these.
//
// Thread safety: the free functions may be called from any thread. A
// ReleaseClient holds no mutable state and may be shared; the Manager calls
// it only under its install lock, so at most one transfer runs at a time.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tools.h"
#include "util/context.h"
#include "util/error.h"

namespace framestash::tools::internal {

// Initialises the HTTP client library once per process; later calls
// report the first result.
util::Status InitHTTP();

// Release assets that fit one architecture, in the order they are tried.
struct ToolAssets {
  std::vector<std::string> ytdlp;
  std::vector<std::string> deno;
};
ToolAssets CandidatesFor(std::string_view arch);

// The reason phrase of an HTTP status, as a status line shows it
// ("404 Not Found"); HTTP/2 carries none, so it is built from the code.
std::string StatusText(long code);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  // 64 lower-case hexadecimal digits. Call once.
  std::string HexDigest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The digest recorded for `asset` in a checksum file (sha256sum text form),
// in lower case, or nullopt. File names are compared by base name, whole and
// case-sensitively; the first matching line wins.
std::optional<std::string> parseChecksum(std::string_view data, std::string_view asset);

// The base name of a slash-separated name: trailing slashes dropped, then
// what follows the last slash; "/" for slashes only, "." for nothing.
std::string_view baseName(std::string_view name);

// Receives the body of a 200 response.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once, when the final response is known to be a 200, before any
  // body byte. An error aborts the transfer and is returned unchanged.
  virtual util::Status Begin() = 0;
  // Returns false to stop reading; the transfer then ends without an error.
  virtual bool Write(std::string_view chunk) = 0;
};

// Fetches release assets from one host into one directory.
class ReleaseClient {
 public:
  ReleaseClient(std::string base_url, std::string bin_dir, Limits limits);

  // "<base>/<repository>/releases/latest/download/<asset>".
  std::string assetURL(std::string_view repository, std::string_view asset) const;

  // One GET of the asset URL, redirects followed (at most 10), bounded by
  // `ctx` and the low-speed limit but by no overall time. A failure before
  // the final response's headers have arrived reads "fetch <url>: <cause>";
  // any status but 200 reads "fetch <url>: 404 Not Found". A failure after
  // them, while the body streams into `sink`, is returned as it is.
  util::Status open(const util::Context& ctx, std::string_view repository, std::string_view asset,
                    BodySink& sink) const;

  // The first Limits::checksum_bytes bytes of the asset's body.
  util::Result<std::string> get(const util::Context& ctx, std::string_view repository, std::string_view asset) const;

  // Downloads the asset into a new "download-*" file in the bin directory
  // while hashing it, and returns the file's path when the digest equals
  // `want` (lower case). Otherwise no file is left behind.
  util::Result<std::string> fetchAsset(const util::Context& ctx, std::string_view repository, std::string_view asset,
                                       std::string_view want) const;

  // Turns a downloaded file into a binary at `target` (the staging path).
  using PlaceFn = std::function<util::Status(const std::string& source, const std::string& target)>;

  // Fetches and verifies the asset, places it at "<dest>.tmp", trial-runs
  // it, and renames it over `dest`. The staging and download files are gone
  // afterwards whatever happened; `dest` changes only on success.
  util::Status tryCandidate(const util::Context& ctx, std::string_view repository, std::string_view asset,
                            std::string_view want, const std::string& dest, const PlaceFn& place) const;

  const Limits& limits() const { return limits_; }

 private:
  const std::string base_url_;
  const std::string bin_dir_;
  const Limits limits_;
};

// Makes `source` mode 0755 and renames it to `target`.
util::Status placeBinary(const std::string& source, const std::string& target);

// Writes the first entry of the zip archive whose base name is `name` to
// `target` with mode 0755, refusing one larger than `max_bytes`.
util::Status extractBinary(const std::string& zip_path, std::string_view name, const std::string& target,
                           std::int64_t max_bytes);

// Runs `path --version`; success when it exits 0 within `timeout`.
util::Status trialRun(const util::Context& ctx, const std::string& path, std::chrono::milliseconds timeout);

// Deletes "download-*" files in `dir` that were modified `max_age` or more ago.
void cleanTemps(const std::string& dir, std::chrono::seconds max_age);

}  // namespace framestash::tools::internal
