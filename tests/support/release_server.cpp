#include "support/release_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace framestash::testing {
namespace {

// Setup and poll failures abort the whole test program, printing errno's text.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "release server: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Codes without a phrase here get the generic "Status"; clients go by the number.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Sends everything; false when the peer is gone.
bool sendAll(int fd, const char* data, std::size_t size) {
  // Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE, EINTR is retried, and zero or an error gives false.
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// True when the peer closed its side (or the socket failed).
bool peerGone(int fd, int timeout_ms) {
  // A timeout or poll error counts as not gone. The byte is only peeked, so unread request data
  // stays for recv; 0 means an orderly close, and EAGAIN means nothing to read yet.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

}  // namespace

void Gate::Open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

// Waits in 20 ms slices because `stop` is not tied to cv_, so a stop is seen within about 20 ms.
// False only when stopped before opening.
bool Gate::Wait(const std::atomic<bool>& stop) {
  std::unique_lock lock(mu_);
  while (!open_ && !stop.load()) cv_.wait_for(lock, std::chrono::milliseconds(20));
  return open_;
}

ReleaseServer::ReleaseServer() {
  // Requests to this server must never go through a proxy from the
  // environment (and so never leave the machine).
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the chosen port back into port_.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(listen_fd_, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  port_ = ntohs(addr.sin_port);
  int fds[2];
  // The wake pipe: one byte written to it makes the acceptor's poll return at shutdown.
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  wake_read_ = fds[0];
  wake_write_ = fds[1];
  // Started last, once every descriptor acceptLoop uses exists.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ReleaseServer::~ReleaseServer() {
  // stopping_ is set before the wake byte so the acceptor's loop ends. The acceptor is joined
  // before connections_ is swapped, so no thread can be added after the swap.
  stopping_ = true;
  [[maybe_unused]] auto n = ::write(wake_write_, "x", 1);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

std::string ReleaseServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ReleaseServer::Handle(const std::string& path, Response response) {
  std::lock_guard lock(mu_);
  // Replaces any earlier response for the same path, under the lock because serve threads read
  // routes_.
  routes_[path] = std::move(response);
}

std::string ReleaseServer::AssetPath(const std::string& repository, const std::string& asset) {
  // For example, repository "o/r" and asset "x.tar.gz" give
  // "/o/r/releases/latest/download/x.tar.gz".
  return "/" + repository + "/releases/latest/download/" + asset;
}

void ReleaseServer::ServeAsset(const std::string& repository, const std::string& asset, Response response) {
  Handle(AssetPath(repository, asset), std::move(response));
}

void ReleaseServer::Redirect(const std::string& path, const std::string& location) {
  Response r;
  r.status = 302;
  r.headers.emplace_back("Location", location);
  Handle(path, std::move(r));
}

std::vector<std::string> ReleaseServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t ReleaseServer::RequestCount(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Exact string match, so a path with a query string counts separately.
  for (const auto& r : requests_) n += r == path ? 1 : 0;
  return n;
}

void ReleaseServer::acceptLoop() {
  while (!stopping_) {
    std::array<pollfd, 2> p{{{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    // Shutdown is checked before accept, so a connection still pending then is not served.
    if (p[1].revents != 0) break;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Added under mu_ because the destructor swaps the list under the same lock.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void ReleaseServer::serve(int fd) {
  std::string request;
  std::array<char, 4096> buf;
  // Reads only until the blank line that ends the headers; any body is ignored. 20 ms polls let
  // stopping_ be noticed.
  while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
    if (peerGone(fd, 0)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    request.append(buf.data(), static_cast<std::size_t>(n));
  }
  // From "GET /a HTTP/1.1" the path is "/a". With fewer than two spaces the connection closes with
  // no reply and nothing recorded.
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) {
    ::close(fd);
    return;
  }
  const std::string path = request.substr(first_space + 1, second_space - first_space - 1);

  // A copy taken under the lock, so a later Handle does not change a response in flight.
  Response response;
  {
    std::lock_guard lock(mu_);
    // Recorded before any gate wait, so a test sees the request arrive while its response is held.
    requests_.push_back(path);
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      response = it->second;
    } else {
      response.status = 404;
      response.body = "404 page not found\n";
    }
  }
  if (response.gate && !response.gate->Wait(stopping_)) {
    ::close(fd);
    return;
  }

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  for (const auto& [k, v] : response.headers) head += k + ": " + v + "\r\n";
  // Body 10 bytes, extra_bytes 100 and stall give a length of 111, but only 110 are ever sent. An
  // endless response has no length and ends only with the connection.
  if (!response.endless) {
    const std::int64_t length =
        static_cast<std::int64_t>(response.body.size()) + response.extra_bytes + (response.stall ? 1 : 0);
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  bool ok = sendAll(fd, head.data(), head.size());
  // Sends `data` in pieces of at most `piece` bytes, paced when asked to.
  const std::size_t piece = response.bytes_per_second > 0
                                ? static_cast<std::size_t>(std::max<std::int64_t>(1, response.bytes_per_second / 10))
                                : std::size_t{1} << 30;
  // With bytes_per_second 1000, pieces are 100 bytes, each followed by a wait of up to 100 ms,
  // about 1000 B/s. Unpaced, a piece is 1 GiB.
  auto send = [&](const char* data, std::size_t size) {
    while (ok && size > 0 && !stopping_) {
      const std::size_t n = std::min(size, piece);
      ok = sendAll(fd, data, n);
      data += n;
      size -= n;
      // Paced: wait a tenth of a second, or stop early when the peer left.
      if (ok && response.bytes_per_second > 0 && peerGone(fd, 100)) ok = false;
    }
  };
  send(response.body.data(), response.body.size());

  // extra_bytes are sent as 'x' in 64 KiB chunks through the same paced send.
  const std::string filler(65536, 'x');
  std::int64_t left = response.extra_bytes;
  while (ok && left > 0 && !stopping_) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(filler.size())));
    send(filler.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  while (ok && response.endless && !stopping_) ok = sendAll(fd, filler.data(), filler.size());
  // Holds the connection, never sending the promised byte, until the peer closes or the server
  // stops.
  if (ok && response.stall) {
    while (!stopping_ && !peerGone(fd, 20)) {
    }
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read what was sent before the socket goes.
  for (int i = 0; i < 50 && !peerGone(fd, 20) && !stopping_; ++i) {
  }
  ::close(fd);
}

}  // namespace framestash::testing
