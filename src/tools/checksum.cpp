/*
 * Computes SHA-256 digests through an OpenSSL EVP context and finds the digest recorded for one
 * asset in sha256sum-style text. A Sha256 is created, fed by Update any number of times, then
 * finalised by a single HexDigest, since finalising ends the context's use. parseChecksum walks
 * the text line by line, takes the first two blank-separated fields of each, and compares the base
 * name of the second with the asset.
 */
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdlib>

#include "tools/internal/release.h"

namespace framestash::tools::internal {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first two blank-separated fields of a line, or nullopt with fewer.
std::optional<std::pair<std::string_view, std::string_view>> firstTwoFields(std::string_view line) {
  std::array<std::string_view, 2> fields;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < line.size() && count < fields.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) fields[count++] = line.substr(start, i - start);
  }
  // Leading blanks are skipped and a third field is never read: "ab12  dist/x y" gives ("ab12",
  // "dist/x"), while a line with only a digest gives nullopt.
  if (count < fields.size()) return std::nullopt;
  return std::make_pair(fields[0], fields[1]);
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Allocation or initialisation can fail only when memory is exhausted;
  // there is nothing sensible to return then.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) std::abort();
}

std::string Sha256::HexDigest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(len) * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte becomes two digits, high nibble first: 0xa5 gives "a5".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string_view baseName(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return name;
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::optional<std::string> parseChecksum(std::string_view data, std::string_view asset) {
  while (!data.empty()) {
    const auto nl = data.find('\n');
    const std::string_view line = data.substr(0, nl);
    // A last line without a line feed is still read, and the empty view ends the loop.
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    const auto fields = firstTwoFields(line);
    // Lines with fewer than two fields are skipped; "dir/asset" matches "asset", but only with
    // exactly the same letter case.
    if (!fields || baseName(fields->second) != asset) continue;
    std::string digest(fields->first);
    // Only the digest is lowered, so an upper-case digest still compares equal to the lower-case
    // one a Sha256 produces.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digest;
  }
  return std::nullopt;
}

}  // namespace framestash::tools::internal
