// The media endpoint: media files, thumbnails and WebVTT subtitles streamed
// from the library, with byte ranges and conditional requests.
//
// Files are never read into memory: the answer's header goes out and the
// bytes follow with sendfile(2). Every file is opened first and checked
// afterwards, through the descriptor, to lie inside the library root, so a
// symbolic link swapped in between a check and the open cannot lead out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "handler/handler.h"
#include "handler/internal/byte_range.h"
#include "models/library_item.h"
#include "service/library_service.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/text.h"
#include "web/assets.h"

namespace framestash::handler {
namespace {

using internal::ByteRange;
using internal::parseRange;
using internal::RangeRequest;

struct MediaType {
  std::string_view ext;     // lower case, with the dot
  std::string_view served;  // Content-Type of the file itself
  std::string_view player;  // what a <source type> names, for media files
};

// Browsers decide from a <source type> whether to try a file at all, and
// refuse types they do not know even for containers they play: Chromium
// plays Matroska through its WebM support but answers "" for
// video/x-matroska. So the player column names what browsers accept for
// each container.
constexpr std::array<MediaType, 17> kMediaTypes{{
    {".mp4", "video/mp4", "video/mp4"},
    {".m4v", "video/mp4", "video/mp4"},
    {".webm", "video/webm", "video/webm"},
    {".mkv", "video/x-matroska", "video/webm"},
    {".mov", "video/quicktime", "video/mp4"},
    {".avi", "video/x-msvideo", "video/x-msvideo"},
    {".mp3", "audio/mpeg", "audio/mpeg"},
    {".m4a", "audio/mp4", "audio/mp4"},
    {".aac", "audio/aac", "audio/aac"},
    {".wav", "audio/wav", "audio/wav"},
    {".flac", "audio/flac", "audio/flac"},
    {".opus", "audio/ogg", "audio/ogg"},
    {".webp", "image/webp", ""},
    {".jpg", "image/jpeg", ""},
    {".jpeg", "image/jpeg", ""},
    {".png", "image/png", ""},
    {".vtt", "text/vtt", ""},
}};

const MediaType* findType(std::string_view filename) {
  const std::string_view ext = service::FileExtension(filename);
  if (ext.empty() || ext.size() > 8) return nullptr;
  const std::string lowered = util::ToLower(ext);
  for (const MediaType& t : kMediaTypes) {
    if (t.ext == lowered) return &t;
  }
  return nullptr;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

// The three date forms HTTP allows (IMF-fixdate, RFC 850, asctime), read as
// UTC. strptime reads day and month names in the C locale, which the server
// never changes.
std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    return ::timegm(&tm);
  }
  return std::nullopt;
}

// Whether the cleaned absolute `path` is `root` or lies below it.
bool within(const std::string& root, const std::string& path) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The path the kernel holds for an open descriptor: the file actually
// opened, whatever links led to it.
std::optional<std::string> openedPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, PATH_MAX + 1> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A language is the last part of a subtitle address and becomes a file name
// in the item's subtitles directory: it must name a file there and nothing
// else. Sidecar names hold the media title, and titles often hold "...", so
// dots are fine unless they make up the whole name.
bool validLanguage(std::string_view language) {
  if (language == "." || language == "..") return false;
  return language.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string_view ServedContentType(std::string_view filename) {
  const MediaType* t = findType(filename);
  return t == nullptr ? std::string_view() : t->served;
}

std::string_view PlayerMimeType(std::string_view filename) {
  const MediaType* t = findType(filename);
  return t == nullptr || t->player.empty() ? std::string_view("application/octet-stream") : t->player;
}

void ServeFileInside(ResponseWriter& w, const Request& r, const std::string& root, const std::string& path,
                     std::string_view content_type) {
  // O_NONBLOCK keeps a FIFO planted in the library from hanging the open;
  // it has no effect on reading a regular file.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    PlainError(w, "Not found", 404);
    return;
  }
  const std::optional<std::string> opened = openedPath(fd.get());
  const std::optional<std::string> real_root = realPath(root);
  if (!opened || !real_root || !within(*real_root, *opened)) {
    log::Warn("refusing to serve a file outside the library", {{"path", path}});
    PlainError(w, "Not found", 404);
    return;
  }

  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t mtime = st.st_mtim.tv_sec;
  const std::string last_modified = httpDate(mtime);
  http::fields& h = w.Header();
  h.set(http::field::last_modified, last_modified);
  h.set(http::field::accept_ranges, "bytes");

  // Preconditions on the modification time, in the order HTTP gives them.
  if (auto since = parseHTTPDate(r.Header("If-Unmodified-Since")); since && mtime > *since) {
    w.WriteHeader(412);
    return;
  }
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    if (auto since = parseHTTPDate(r.Header("If-Modified-Since")); since && mtime <= *since) {
      w.WriteHeader(304);
      return;
    }
  }

  if (content_type.empty()) content_type = ServedContentType(path);
  if (content_type.empty()) content_type = "application/octet-stream";
  h.set(http::field::content_type, content_type);

  RangeRequest want;
  const std::string_view range = r.Header("Range");
  // If-Range with anything but this file's date asks for the whole file.
  const std::string_view if_range = r.Header("If-Range");
  if (!range.empty() && (if_range.empty() || if_range == last_modified)) want = parseRange(range, size);

  ByteRange send{0, size};
  switch (want.kind) {
    case RangeRequest::Kind::kUnsatisfiable:
      h.set(http::field::content_range, "bytes */" + std::to_string(size));
      PlainError(w, "Requested range not satisfiable", 416);
      return;
    case RangeRequest::Kind::kPart:
      send = want.range;
      h.set(http::field::content_range, "bytes " + std::to_string(send.offset) + "-" +
                                            std::to_string(send.offset + send.length - 1) + "/" +
                                            std::to_string(size));
      w.WriteHeader(206);
      break;
    case RangeRequest::Kind::kWhole:
      w.WriteHeader(200);
      break;
  }
  h.set(http::field::content_length, std::to_string(send.length));
  if (send.length == 0) return;
  // A client that hangs up mid-stream is the common end of a media answer,
  // not a failure of the server's.
  if (util::Status s = w.SendFile(fd.get(), send.offset, send.length); !s.ok()) {
    log::Debug("media stream ended early", {{"path", path}, {"err", s.error()}});
  }
}

void Handler::ServeMediaItem(ResponseWriter& w, Request& r) {
  const std::string relPath = NormalizeRelPath(r);
  constexpr std::string_view kThumbnail = "/thumbnail";
  constexpr std::string_view kSubtitles = "/subtitles/";
  if (relPath.size() >= kThumbnail.size() && relPath.ends_with(kThumbnail)) {
    serveThumbnail(relPath.substr(0, relPath.size() - kThumbnail.size()), w, r);
    return;
  }
  if (const std::size_t at = relPath.rfind(kSubtitles); at != std::string::npos) {
    serveSubtitles(relPath.substr(0, at), relPath.substr(at + kSubtitles.size()), w, r);
    return;
  }
  serveMedia(relPath, w, r);
}

void Handler::serveMedia(const std::string& relPath, ResponseWriter& w, Request& r) {
  const std::string file(r.Query().Get("file"));
  if (file.empty()) {
    PlainError(w, "Missing file", 400);
    return;
  }
  auto path = svc_.library->GetMediaFile(relPath, file);
  if (!path.ok()) {
    PlainError(w, "Not found", 404);
    return;
  }
  ServeFileInside(w, r, svc_.library->libraryRoot(), *path);
}

void Handler::serveThumbnail(const std::string& relPath, ResponseWriter& w, Request& r) {
  const std::string file(r.Query().Get("file"));
  if (std::optional<std::string> thumb = svc_.library->ThumbnailForFile(options_.background, relPath, file)) {
    ServeFileInside(w, r, svc_.library->libraryRoot(), *thumb);
    return;
  }
  bool audio = false;
  if (auto item = svc_.library->GetByRelPath(relPath); item.ok()) {
    for (const models::MediaFile& m : (*item)->MediaFiles) {
      if (file.empty() || m.Filename == file) {
        audio = m.IsAudio;
        break;
      }
    }
  }
  const web::Asset* icon = web::FindStatic(audio ? "icons/audio-icon.svg" : "icons/video-icon.svg");
  if (icon == nullptr) {
    PlainError(w, "icon not found", 500);
    return;
  }
  w.Header().set(http::field::content_type, "image/svg+xml");
  w.WriteHeader(200);
  (void)w.Write(icon->data);
}

void Handler::serveSubtitles(const std::string& relPath, const std::string& language, ResponseWriter& w,
                             Request& r) {
  if (language.empty()) {
    PlainError(w, "Missing language", 400);
    return;
  }
  if (!validLanguage(language)) {
    PlainError(w, "Invalid language", 400);
    return;
  }
  auto path = svc_.library->GetSubtitlePath(relPath, language);
  if (!path.ok()) {
    PlainError(w, "Not found", 404);
    return;
  }
  ServeFileInside(w, r, svc_.library->libraryRoot(), *path, "text/vtt");
}

}  // namespace framestash::handler
