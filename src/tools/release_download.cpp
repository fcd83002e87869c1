#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tools/internal/release.h"
#include "util/fd.h"
#include "util/path.h"

namespace framestash::tools::internal {
namespace {

constexpr long kMaxRedirects = 10;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Opens the transfer's sockets close-on-exec: an outside program started by
// another thread while a download runs must not inherit them.
curl_socket_t openSocket(void* /*clientp*/, curlsocktype /*purpose*/, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// State shared with the write callback, which runs on the transfer's thread.
struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  long status = 0;       // the final response's code, once the body starts
  bool begun = false;    // the sink's Begin was called and succeeded
  bool stopped = false;  // the sink asked to stop; not an error
  bool refused = false;  // the response was not a 200
  std::optional<util::Error> begin_error;
};

// Starts the sink for a 200 response; false when the transfer must stop.
bool beginBody(Transfer* t) {
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) {
    t->refused = true;
    return false;
  }
  if (util::Status s = t->sink->Begin(); !s.ok()) {
    t->begin_error = s.error();
    return false;
  }
  t->begun = true;
  return true;
}

// The blank line that ends the headers of the final 200 response starts the
// body, before its first byte: a failure from then on (a stall, a
// cancellation, a dropped connection) is one of reading the body. Other
// header blocks (informational answers, redirects that are followed) are
// left alone; a non-200 final answer is refused when its body or the end
// of the transfer shows it.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (t->begun || (line != "\r\n" && line != "\n")) return n;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return n;
  return beginBody(t) ? n : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->begun && !beginBody(t)) return 0;
  if (!t->sink->Write(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

util::Status setOptions(CURL* easy, const std::string& url, const Limits& limits, Transfer* t, char* errbuf) {
  const auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(easy, opt, value) == CURLE_OK; };
  const bool ok = set(CURLOPT_URL, url.c_str()) && set(CURLOPT_HTTPGET, 1L) && set(CURLOPT_NOSIGNAL, 1L) &&
                  set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, kMaxRedirects) &&
                  set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
                  set(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes) &&
                  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count())) &&
                  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket) && set(CURLOPT_WRITEFUNCTION, &onBody) &&
                  set(CURLOPT_WRITEDATA, static_cast<void*>(t)) && set(CURLOPT_HEADERFUNCTION, &onHeader) &&
                  set(CURLOPT_HEADERDATA, static_cast<void*>(t)) &&
                  // A proxy's answer to CONNECT is not the host's response.
                  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(CURLOPT_ERRORBUFFER, errbuf);
  if (!ok) return util::Errorf("configure request for {}", url);
  return util::Ok();
}

// Drives one transfer on the calling thread. Cancellation of `ctx` wakes
// the poll at once and abandons the transfer.
util::Status perform(const util::Context& ctx, CURL* easy, char* errbuf) {
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!multi) return util::Error("create transfer: out of memory");
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return util::Error("start transfer");
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), easy};

  CURLM* const m = multi.get();
  util::Context::Registration wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });

  int running = 1;
  while (running > 0) {
    if (auto err = ctx.Err()) return *err;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return util::Error(curl_multi_strerror(mc));
    if (running == 0) break;
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return util::Error(curl_multi_strerror(mc));
  }
  // Unregister before the multi handle goes, so no wake-up reaches it.
  wake = util::Context::Registration();

  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
    const CURLcode code = msg->data.result;
    if (code == CURLE_OK) return util::Ok();
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return util::Error(std::move(text));
  }
  return util::Error("transfer ended without a result");
}

// Keeps the first `limit` bytes of a body.
class StringSink : public BodySink {
 public:
  explicit StringSink(std::int64_t limit) : limit_(static_cast<std::size_t>(limit)) {}
  util::Status Begin() override { return util::Ok(); }
  bool Write(std::string_view chunk) override {
    const std::size_t room = limit_ - data_.size();
    data_.append(chunk.substr(0, room));
    return data_.size() < limit_;
  }
  std::string Take() { return std::move(data_); }

 private:
  const std::size_t limit_;
  std::string data_;
};

// Streams a body into a new "download-*" file while hashing it, reading at
// most `limit` bytes.
class FileSink : public BodySink {
 public:
  FileSink(std::string dir, std::int64_t limit) : dir_(std::move(dir)), limit_(limit) {}
  ~FileSink() override {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  util::Status Begin() override {
    std::string pattern = util::JoinPath(dir_, "download-XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return util::Error::FromErrno("create temp file " + pattern, errno);
    fd_.Reset(fd);
    path_.assign(buf.data());
    return util::Ok();
  }

  bool Write(std::string_view chunk) override {
    const auto room = static_cast<std::size_t>(limit_ - copied_);
    chunk = chunk.substr(0, room);
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error_ = util::Error::FromErrno("write " + path_, errno);
        return false;
      }
      hash_.Update(chunk.substr(0, static_cast<std::size_t>(n)));
      copied_ += n;
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return copied_ < limit_;
  }

  // Closes the file; the close error, if any.
  util::Status Close() {
    const int fd = fd_.Release();
    if (fd >= 0 && ::close(fd) != 0) return util::Error::FromErrno("close " + path_, errno);
    return util::Ok();
  }

  // Keeps the file: the caller owns it from now on.
  std::string Release() { return std::exchange(path_, {}); }

  bool begun() const { return !path_.empty(); }
  std::int64_t copied() const { return copied_; }
  const std::optional<util::Error>& write_error() const { return write_error_; }
  std::string HexDigest() { return hash_.HexDigest(); }

 private:
  const std::string dir_;
  const std::int64_t limit_;
  util::UniqueFd fd_;
  std::string path_;
  std::int64_t copied_ = 0;
  Sha256 hash_;
  std::optional<util::Error> write_error_;
};

}  // namespace

util::Status InitHTTP() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return util::Errorf("initialise HTTP client: {}", curl_easy_strerror(code));
  return util::Ok();
}

ToolAssets CandidatesFor(std::string_view arch) {
  if (arch == "amd64") {
    return {{"yt-dlp_linux", "yt-dlp_musllinux"}, {"deno-x86_64-unknown-linux-gnu.zip"}};
  }
  if (arch == "arm64") {
    return {{"yt-dlp_linux_aarch64", "yt-dlp_musllinux_aarch64"}, {"deno-aarch64-unknown-linux-gnu.zip"}};
  }
  return {};
}

std::string StatusText(long code) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return std::to_string(code) + " " + reason;
  }
  return std::to_string(code);
}

ReleaseClient::ReleaseClient(std::string base_url, std::string bin_dir, Limits limits)
    : base_url_(std::move(base_url)), bin_dir_(std::move(bin_dir)), limits_(limits) {}

std::string ReleaseClient::assetURL(std::string_view repository, std::string_view asset) const {
  return fmt::format("{}/{}/releases/latest/download/{}", base_url_, repository, asset);
}

util::Status ReleaseClient::open(const util::Context& ctx, std::string_view repository, std::string_view asset,
                                 BodySink& sink) const {
  const std::string url = assetURL(repository, asset);
  if (util::Status s = InitHTTP(); !s.ok()) return util::Error::Wrap("fetch " + url, s.error());
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return util::Errorf("fetch {}: out of memory", url);
  Transfer t;
  t.easy = easy.get();
  t.sink = &sink;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  if (util::Status s = setOptions(easy.get(), url, limits_, &t, errbuf.data()); !s.ok()) {
    return util::Error::Wrap("fetch " + url, s.error());
  }
  util::Status result = perform(ctx, easy.get(), errbuf.data());
  if (t.begin_error) return *t.begin_error;
  if (t.refused) return util::Errorf("fetch {}: {}", url, StatusText(t.status));
  if (t.begun) {
    // The final response had arrived: what failed is reading its body.
    if (t.stopped) return util::Ok();
    return result;
  }
  if (!result.ok()) return util::Error::Wrap("fetch " + url, result.error());
  // A complete response that reached neither callback's checks.
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return util::Errorf("fetch {}: {}", url, StatusText(status));
  return sink.Begin();
}

util::Result<std::string> ReleaseClient::get(const util::Context& ctx, std::string_view repository,
                                             std::string_view asset) const {
  StringSink sink(limits_.checksum_bytes);
  if (util::Status s = open(ctx, repository, asset, sink); !s.ok()) return s.error();
  return sink.Take();
}

util::Result<std::string> ReleaseClient::fetchAsset(const util::Context& ctx, std::string_view repository,
                                                    std::string_view asset, std::string_view want) const {
  // One byte beyond the limit tells an oversized asset from one that fits.
  FileSink file(bin_dir_, limits_.asset_bytes + 1);
  util::Status fetched = open(ctx, repository, asset, file);
  if (!file.begun()) {
    if (!fetched.ok()) return fetched.error();
    return util::Errorf("download {}: no response body", asset);
  }
  util::Status closed = file.Close();
  if (file.write_error()) return util::Error::Wrap(fmt::format("download {}", asset), *file.write_error());
  if (!fetched.ok()) return util::Error::Wrap(fmt::format("download {}", asset), fetched.error());
  if (!closed.ok()) return closed.error();
  if (file.copied() > limits_.asset_bytes) {
    return util::Errorf("download {}: larger than {} bytes", asset, limits_.asset_bytes);
  }
  const std::string got = file.HexDigest();
  if (got != want) return util::Errorf("checksum mismatch for {}: got {}, want {}", asset, got, want);
  return file.Release();
}

}  // namespace framestash::tools::internal
