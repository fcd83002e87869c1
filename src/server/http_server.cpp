#include "server/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>

#include "handler/url.h"
#include "server/internal/disconnect_watcher.h"
#include "server/internal/socket_stream.h"
#include "util/fd.h"
#include "util/log.h"

namespace framestash::server {

namespace beast = boost::beast;
namespace http = beast::http;
using internal::SocketStream;

namespace {

// A body the handler did not read is drained up to this many bytes so the
// connection can carry the next request; a longer one closes it.
constexpr std::size_t kMaxDrain = 256 << 10;

// "Tue, 15 Dec 2026 09:15:52 GMT", computed once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

// Whatever a handler put into a header value, no byte that could end the
// line or break the field reaches the wire: control characters other than
// tab become spaces.
void sanitizeHeaderValues(http::fields& fields) {
  std::vector<std::pair<std::string, std::string>> fixed;
  bool dirty = false;
  for (const auto& f : fields) {
    std::string_view v(f.value().data(), f.value().size());
    for (char c : v) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7f) {
        dirty = true;
        break;
      }
    }
  }
  if (!dirty) return;
  for (const auto& f : fields) {
    std::string value(f.value());
    for (char& c : value) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7f) c = ' ';
    }
    fixed.emplace_back(std::string(f.name_string()), std::move(value));
  }
  fields.clear();
  for (auto& [name, value] : fixed) fields.insert(name, value);
}

bool statusHasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

// A minimal answer that the server writes itself, for requests that never
// reach a handler.
void writeBare(SocketStream& stream, int status, std::string_view reason) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(reason.size() + std::to_string(status).size() + 1) + "\r\n\r\n" +
                     std::to_string(status) + " " + std::string(reason);
  iovec iov{text.data(), text.size()};
  (void)stream.WriteAll(&iov, 1);
}

// The answer of one request on a connection.
class ConnectionWriter final : public handler::ResponseWriter {
 public:
  ConnectionWriter(SocketStream& stream, bool head) : stream_(stream), head_(head) {}

  http::fields& Header() override { return res_.base(); }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  util::Status Write(std::string_view data) override {
    WriteHeader(200);
    if (!header_sent_) {
      body_.append(data);
      return {};
    }
    if (head_ || data.empty()) return {};
    iovec iov{const_cast<char*>(data.data()), data.size()};
    return check(stream_.WriteAll(&iov, 1));
  }

  util::Status SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    WriteHeader(200);
    if (!header_sent_) {
      if (res_.find(http::field::content_length) == res_.end()) {
        res_.set(http::field::content_length, std::to_string(body_.size() + length));
      }
      if (util::Status s = flush(); !s.ok()) return s;
    }
    if (head_) return {};
    return check(stream_.SendFile(fd, offset, length));
  }

  int Status() const override { return status_; }

  // Sends what the handler left unsent: the header and the buffered body,
  // with its length, in one write.
  util::Status Finish() {
    if (header_sent_) return failed_ ? util::Status(util::Error("connection failed")) : util::Status();
    if (status_ == 0) status_ = 200;
    if (statusHasBody(status_)) {
      res_.set(http::field::content_length, std::to_string(body_.size()));
    } else {
      body_.clear();
    }
    return flush();
  }

  void SetClose() { close_ = true; }
  bool failed() const { return failed_; }
  bool closing() const { return close_; }

 private:
  util::Status check(beast::error_code ec) {
    if (!ec) return {};
    failed_ = true;
    return util::Error("write response: " + ec.message());
  }

  util::Status flush() {
    header_sent_ = true;
    res_.result(static_cast<unsigned>(status_));
    res_.version(11);
    res_.set(http::field::date, httpDate());
    if (close_) res_.set(http::field::connection, "close");
    sanitizeHeaderValues(res_.base());

    std::string head;
    http::response_serializer<http::empty_body> sr(res_);
    sr.split(true);
    beast::error_code ec;
    while (!sr.is_header_done() && !ec) {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        std::size_t n = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
          head.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
    iovec iov[2] = {{head.data(), head.size()}, {body_.data(), body_.size()}};
    const int count = (head_ || body_.empty()) ? 1 : 2;
    util::Status s = check(stream_.WriteAll(iov, count));
    body_.clear();
    body_.shrink_to_fit();
    return s;
  }

  SocketStream& stream_;
  bool head_;
  http::response<http::empty_body> res_;
  int status_ = 0;
  std::string body_;
  bool header_sent_ = false;
  bool close_ = false;
  bool failed_ = false;
};

// The body of one request, read from the connection when the handler asks.
class ConnectionBody final : public handler::BodySource {
 public:
  ConnectionBody(SocketStream& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  util::Result<std::string> ReadAll(std::size_t limit) override {
    touched_ = true;
    if (parser_.is_done()) return std::move(parser_.get().body());
    // The parser compares a declared length with its limit only while it
    // reads the header, before any handler could set one: check it here.
    if (const auto declared = parser_.content_length(); declared && *declared > limit) {
      return util::Error("http: request body too large");
    }
    sendContinue();
    parser_.body_limit(limit);
    stream_.SetReadDeadline(std::nullopt);
    stream_.WatchShutdown(false);
    beast::error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::body_limit) return util::Error("http: request body too large");
    if (ec) return util::Error("read request body: " + ec.message());
    if (parser_.get().body().size() > limit) return util::Error("http: request body too large");
    return std::move(parser_.get().body());
  }

  // After the handler: reads and drops a body it left, so the next request
  // can follow. False when the connection cannot be reused.
  bool Drain() {
    if (parser_.is_done()) return true;
    if (touched_) return false;           // the read failed half-way
    if (expectsContinue()) return false;  // the client waits for our word before sending it
    if (const auto declared = parser_.content_length(); declared && *declared > kMaxDrain) return false;
    parser_.body_limit(kMaxDrain);
    stream_.SetReadDeadline(std::nullopt);
    beast::error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    return !ec;
  }

 private:
  bool expectsContinue() const {
    auto it = parser_.get().find(http::field::expect);
    return it != parser_.get().end() && beast::iequals(it->value(), "100-continue");
  }

  void sendContinue() {
    if (continue_sent_ || !expectsContinue()) return;
    continue_sent_ = true;
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
    (void)stream_.WriteAll(&iov, 1);
  }

  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  bool touched_ = false;
  bool continue_sent_ = false;
};

// Field values may hold no control bytes but tab: the parser lets some
// through, and handlers copy values into answers and logs.
bool validHeaderValues(const http::fields& fields) {
  for (const auto& f : fields) {
    for (char c : f.value()) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
    }
  }
  return true;
}

// An origin-form target whose path decodes; anything else is refused before
// routing.
bool validTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  return handler::PathUnescape(target.substr(0, target.find('?'))).ok();
}

}  // namespace

struct HttpServer::State {
  HttpServerOptions options;
  handler::HandlerFunc root;

  util::UniqueFd listener;
  util::UniqueFd wake;  // readable once shutdown begins; never drained
  std::atomic<int> port{0};
  std::atomic<bool> shutting_down{false};
  // The parent of every request's context; cancelled when requests outlive
  // the shutdown timeout.
  util::Context requests = util::Context::WithCancel(util::Context::Background());
  std::unique_ptr<internal::DisconnectWatcher> watcher;

  struct Connection {
    int fd = -1;        // owned by the connection's thread; -1 once closed
    bool done = false;  // the thread has finished
    std::thread thread;
  };
  std::mutex mu;  // guards connections, accept_error, accept_finished
  std::condition_variable changed;
  std::list<Connection> connections;
  std::optional<util::Error> accept_error;
  bool accept_finished = false;
  std::thread acceptor;

  void acceptLoop();
  void serveConnection(Connection& conn);
  bool serveRequest(Connection& conn, SocketStream& stream, beast::flat_buffer& buffer);
  void reapFinished();
};

HttpServer::HttpServer(HttpServerOptions options, handler::HandlerFunc root) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->root = std::move(root);
}

HttpServer::~HttpServer() {
  State& s = *state_;
  s.shutting_down = true;
  if (s.wake.valid()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.wake.get(), &one, sizeof one);
  }
  if (s.acceptor.joinable()) s.acceptor.join();
  std::list<State::Connection> connections;
  {
    std::lock_guard lock(s.mu);
    connections.swap(s.connections);
  }
  for (auto& c : connections) {
    if (c.thread.joinable()) c.thread.join();
  }
}

int HttpServer::Port() const { return state_->port.load(); }

util::Status HttpServer::Listen() {
  State& s = *state_;
  // A client that hangs up while a file streams to it would otherwise kill
  // the process with SIGPIPE (sendfile has no MSG_NOSIGNAL). Children get the
  // default disposition back before they exec.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string addr = s.options.host + ":" + std::to_string(s.options.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(s.options.port);
  const int rc =
      ::getaddrinfo(s.options.host.empty() ? nullptr : s.options.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return util::Errorf("listen tcp {}: {}", addr, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);

  // With no host, try the IPv6 wildcard first: it also takes IPv4 clients.
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (s.options.host.empty() && ai->ai_family == AF_INET6)
      candidates.insert(candidates.begin(), ai);
    else
      candidates.push_back(ai);
  }
  int last_errno = EADDRNOTAVAIL;
  for (const addrinfo* ai : candidates) {
    util::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last_errno = errno;
      continue;
    }
    const int one = 1;
    const int zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      last_errno = errno;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    s.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    s.listener = std::move(fd);
    break;
  }
  if (!s.listener.valid()) return util::Error::FromErrno("listen tcp " + addr, last_errno);

  s.wake = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.wake.valid()) return util::Error::FromErrno("eventfd", errno);
  auto watcher = internal::DisconnectWatcher::New();
  if (!watcher.ok()) return watcher.error();
  s.watcher = std::move(watcher).value();
  return {};
}

util::Status HttpServer::Serve(const util::Context& ctx) {
  State& s = *state_;
  s.acceptor = std::thread([&s] { s.acceptLoop(); });

  {
    auto wake_on_cancel = ctx.OnCancel([&s] {
      std::lock_guard lock(s.mu);
      s.changed.notify_all();
    });
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return ctx.Done() || s.accept_finished; });
    if (s.accept_error && !ctx.Done()) {
      util::Error err = *s.accept_error;
      lock.unlock();
      // The listener failed on its own: stop the rest as after a signal, but
      // report the failure.
      s.shutting_down = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s.wake.get(), &one, sizeof one);
      s.acceptor.join();
      return err;
    }
  }

  // Graceful shutdown: no new connections, idle ones close at once, busy
  // ones finish their request and then close.
  s.shutting_down = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s.wake.get(), &one, sizeof one);
  s.acceptor.join();
  s.listener.Reset();

  const auto deadline = std::chrono::steady_clock::now() + s.options.shutdown_timeout;
  std::unique_lock lock(s.mu);
  auto all_done = [&] {
    for (const auto& c : s.connections) {
      if (!c.done) return false;
    }
    return true;
  };
  if (s.changed.wait_until(lock, deadline, all_done)) return {};

  // Requests outlived the deadline: cancel them and cut their connections,
  // then wait for their threads so nothing they use goes away under them.
  s.requests.Cancel();
  for (auto& c : s.connections) {
    if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  s.changed.wait(lock, all_done);
  return util::DeadlineExceededError();
}

void HttpServer::State::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  while (!shutting_down) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || shutting_down) break;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait and try again, as the
        // connections in progress will free some.
        log::Error("accept failed, retrying", {{"err", util::Error::FromErrno("accept", err)}});
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      std::lock_guard lock(mu);
      accept_error = util::Error::FromErrno("accept", err);
      break;
    }
    backoff = std::chrono::milliseconds(5);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reapFinished();
    std::lock_guard lock(mu);
    Connection& conn = connections.emplace_back();
    conn.fd = fd;
    conn.thread = std::thread([this, &conn] { serveConnection(conn); });
  }
  std::lock_guard lock(mu);
  accept_finished = true;
  changed.notify_all();
}

void HttpServer::State::reapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), connections, it);
      it = next;
    }
  }
  for (auto& c : finished) c.thread.join();
}

void HttpServer::State::serveConnection(Connection& conn) {
  SocketStream stream(conn.fd, wake.get());
  beast::flat_buffer buffer;
  bool first = true;
  try {
    while (true) {
      // Wait for the next request: the read-header timeout for the first,
      // the idle timeout between requests. Shutdown ends the wait.
      stream.WatchShutdown(true);
      const auto wait = first ? options.read_header_timeout : options.idle_timeout;
      stream.SetReadDeadline(std::chrono::steady_clock::now() + wait);
      if (buffer.size() == 0 && !stream.WaitReadable()) break;
      first = false;
      if (!serveRequest(conn, stream, buffer)) break;
    }
  } catch (...) {
    // Nothing may escape a connection's thread; the connection just ends.
  }
  std::lock_guard lock(mu);
  ::close(conn.fd);
  conn.fd = -1;
  conn.done = true;
  changed.notify_all();
}

bool HttpServer::State::serveRequest(Connection& conn, SocketStream& stream, beast::flat_buffer& buffer) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
  // The whole header must arrive within the read-header timeout from here,
  // however slowly its bytes come.
  stream.WatchShutdown(false);
  stream.SetReadDeadline(std::chrono::steady_clock::now() + options.read_header_timeout);
  beast::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    writeBare(stream, 431, "Request Header Fields Too Large");
    return false;
  }
  if (ec) {
    const bool io_failure = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                            ec == beast::error::timeout || ec.category() == boost::system::system_category() ||
                            ec == boost::asio::error::eof;
    if (!io_failure) writeBare(stream, 400, "Bad Request");
    return false;
  }
  const auto& message = parser.get();
  const std::string_view target(message.target().data(), message.target().size());
  if (!validTarget(target) || !validHeaderValues(message.base())) {
    writeBare(stream, 400, "Bad Request");
    return false;
  }
  const std::string_view method(message.method_string().data(), message.method_string().size());

  util::Context ctx = util::Context::WithCancel(requests);
  ConnectionWriter writer(stream, method == "HEAD");
  ConnectionBody body(stream, buffer, parser);
  bool keep_alive = message.keep_alive() && !shutting_down;
  {
    internal::DisconnectWatcher::Watch watch = watcher->Add(conn.fd, ctx);
    handler::Request request(method, target, message.base(), ctx, &body);
    try {
      root(writer, request);
    } catch (const handler::AbortResponse&) {
      keep_alive = false;
      writer.SetClose();
      ctx.Cancel();
      return false;
    }
    // The client went away while the handler ran.
    if (ctx.Done()) keep_alive = false;
  }
  if (keep_alive && !body.Drain()) keep_alive = false;
  if (shutting_down) keep_alive = false;
  if (!keep_alive) writer.SetClose();
  const util::Status sent = writer.Finish();
  ctx.Cancel();
  return keep_alive && sent.ok() && !writer.failed();
}

}  // namespace framestash::server
