/*
 * Copies one named binary out of a zip archive to a target path, with a size cap. openArchive
 * opens the file through its own close-on-exec descriptor and hands it to libzip as a read-only
 * archive. extractBinary takes the first entry whose base name matches, streams it through a 64
 * KiB buffer into the target, and unlinks the target when copying, closing or the size check
 * fails. Only a complete file within the limit is made executable.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "tools/internal/release.h"
#include "util/fd.h"

namespace framestash::tools::internal {
namespace {

// zip_discard frees the read-only archive without writing anything back.
struct ArchiveFree {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryFree {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

// Opens the archive through a descriptor of our own, so that it is
// close-on-exec whatever the library does.
util::Result<std::unique_ptr<zip_t, ArchiveFree>> openArchive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Error::FromErrno("open " + path, errno);
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return util::Error::FromErrno("open " + path, err);
  }
  zip_error_t error;
  zip_error_init(&error);
  // Offset 0 and length -1 take the whole file; if this fails, the FILE is still ours and must be
  // closed here.
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(file);
    std::string text = zipErrorText(&error);
    zip_error_fini(&error);
    return util::Error(std::move(text));
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (za == nullptr) {
    zip_source_free(source);  // also closes the file
    std::string text = zipErrorText(&error);
    zip_error_fini(&error);
    return util::Error(std::move(text));
  }
  zip_error_fini(&error);
  return std::unique_ptr<zip_t, ArchiveFree>(za);
}

}  // namespace

util::Status extractBinary(const std::string& zip_path, std::string_view name, const std::string& target,
                           std::int64_t max_bytes) {
  const std::string archive_name(baseName(zip_path));
  auto archive = openArchive(zip_path);
  if (!archive.ok()) return util::Error::Wrap("open " + archive_name, archive.error());
  zip_t* za = archive->get();

  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry_name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    // Entries match by base name, so "bin/deno" matches "deno"; the first match wins and later
    // ones are never read.
    if (entry_name == nullptr || baseName(entry_name) != name) continue;

    std::unique_ptr<zip_file_t, EntryFree> entry(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0));
    if (!entry) return util::Error(zipErrorText(zip_get_error(za)));
    // O_TRUNC overwrites an existing target; the 0755 mode is applied only on creation and is
    // clipped by the umask, hence the chmod below.
    util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!out.valid()) return util::Error::FromErrno("open " + target, errno);

    // One byte beyond the limit tells an oversized binary from one that fits.
    const std::int64_t limit = max_bytes + 1;
    std::int64_t copied = 0;
    std::optional<util::Error> copy_error;
    std::array<char, 65536> buf;
    while (copied < limit && !copy_error) {
      // Reads never pass the limit: with max_bytes 100000 the limit is 100001, so the first read
      // asks for 65536 bytes and the second for 34465.
      const auto want = static_cast<zip_uint64_t>(std::min<std::int64_t>(limit - copied, buf.size()));
      const zip_int64_t n = zip_fread(entry.get(), buf.data(), want);
      if (n < 0) {
        copy_error = util::Error(zip_file_strerror(entry.get()));
        break;
      }
      if (n == 0) break;
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(n)) {
        const ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          copy_error = util::Error::FromErrno("write " + target, errno);
          break;
        }
        done += static_cast<std::size_t>(w);
      }
      // After a write error, copy_error is set and the outer loop stops on its next check.
      copied += n;
    }
    std::optional<util::Error> close_error;
    // The descriptor is released and closed here so that a close failure is caught and the partial
    // file removed.
    if (::close(out.Release()) != 0) close_error = util::Error::FromErrno("close " + target, errno);
    if (copy_error || close_error) {
      ::unlink(target.c_str());
      return copy_error ? *copy_error : *close_error;
    }
    // copied exceeds max_bytes only when the entry holds at least one byte more than allowed.
    if (copied > max_bytes) {
      ::unlink(target.c_str());
      return util::Errorf("{} in archive is larger than {} bytes", name, max_bytes);
    }
    if (::chmod(target.c_str(), 0755) != 0) return util::Error::FromErrno("chmod " + target, errno);
    return util::Ok();
  }
  // Also the answer for an archive with no entries.
  return util::Errorf("{} not found in {}", name, archive_name);
}

}  // namespace framestash::tools::internal
