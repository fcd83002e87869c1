/*
 * Implements the helpers for the tools tests: file reads and writes with permission modes, SHA-256
 * hex digests, zip archives built with libzip, a capture of the process-wide log, and shell
 * scripts that act as fake tools. Helpers that have no error return abort the whole test binary
 * through die.
 */
#include "tool_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/internal/release.h"

namespace framestash::tools::testing {
namespace {

// Aborting instead of using a gtest assertion lets helpers that return plain values fail loudly
// from anywhere.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tool fixture: %s\n", what.c_str());
  std::abort();
}

// Single quotes for sh: 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  // Each single quote closes the quoted run, adds an escaped quote and reopens it; every other
  // character is literal inside single quotes.
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) die("write " + path);
    out << content;
    // Checked again after the insertion, so a failed write is caught as well as a failed open.
    if (!out) die("write " + path);
  }
  // chmod sets the exact mode after creation, so the process umask does not change it.
  if (::chmod(path.c_str(), mode) != 0) die("chmod " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits; a
  // failed stat gives 0.
  return st.st_mode & 07777;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  // Passing an error_code makes a missing or unreadable directory yield an empty list instead of
  // throwing.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Sha256Hex(const std::string& data) {
  internal::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  char dir_template[] = "/tmp/zip-fixture-XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique suffix, so parallel test runs do not share an
  // archive path.
  if (::mkdtemp(dir_template) == nullptr) die("mkdtemp");
  const std::string path = std::string(dir_template) + "/a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) die("zip_open");
  for (const auto& [name, content] : entries) {
    // With a last argument of 0 libzip does not free the buffer, and `entries` outlives zip_close.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) die("zip_file_add");
  }
  if (zip_close(za) != 0) die("zip_close");
  std::string bytes = ReadFile(path);
  std::filesystem::remove_all(dir_template);
  return bytes;
}

// The log goes to an anonymous in-memory file; MFD_CLOEXEC keeps it out of programs the tests
// start.
LogCapture::LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)), previous_(log::Default()) {
  if (fd_ < 0) die("memfd_create");
  log::SetDefault(std::make_shared<log::Logger>(log::level::kDebug, log::Format::kText, fd_));
}

LogCapture::~LogCapture() {
  // The previous logger is restored before the descriptor closes, so no log write goes to a closed
  // descriptor.
  log::SetDefault(previous_);
  ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread reads from an explicit offset from the start, so Text works no matter where the
    // logger's writes left the file position, and leaves that position unchanged.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

framestash::testing::Response Body(std::string body) {
  framestash::testing::Response r;
  r.body = std::move(body);
  return r;
}

std::string Script(const std::string& body) { return "#!/bin/sh\n" + body; }

std::string FakeTool(const std::string& version, const std::string& update_output, int update_status) {
  // Arguments other than --version, -U and upgrade fall through to exit 2; the version gets a
  // newline, the update output is printed as given.
  return Script(
      "case \"$1\" in\n"
      "  --version) printf '%s\\n' " +
      shellQuote(version) +
      "; exit 0 ;;\n"
      "  -U|upgrade) printf '%s' " +
      shellQuote(update_output) + "; exit " + std::to_string(update_status) +
      " ;;\n"
      "esac\n"
      "exit 2\n");
}

std::string BrokenTool() {
  // Exits 127 with a loader-style message on stderr, so --version fails with no version text.
  return Script("echo 'Error loading shared library libc.so.6: No such file or directory' >&2\nexit 127\n");
}

}  // namespace framestash::tools::testing
