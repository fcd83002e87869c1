/*
 * Implements SocketStream's blocking reads and writes on a raw socket descriptor. Reads try a
 * non-blocking recv first and fall back to pollReadable, which waits under the optional deadline
 * on the socket and, when shutdown is watched, on the wake descriptor. WriteAll and SendFile
 * repeat the partial transfers the kernel returns until every byte is sent.
 */
#include "server/internal/socket_stream.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace framestash::server::internal {

namespace net = boost::asio;
using boost::beast::error_code;

bool SocketStream::pollReadable(error_code& ec) {
  while (true) {
    int timeout_ms = -1;
    if (deadline_) {
      // Rounding up turns 0.4 ms left into a 1 ms wait, not a 0 ms poll that would return at once
      // and spin.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      // With 90 s left, the loop polls for 60 s, then 30 s, then reports the timeout.
      timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, watch_shutdown_ ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    if (n == 0) continue;  // the loop re-checks the deadline
    // The socket is checked first, so ready input wins over a shutdown signalled at the same time;
    // errors and hang-ups also set revents and are left for recv to report.
    if (fds[0].revents != 0) return true;
    if (watch_shutdown_ && fds[1].revents != 0) {
      ec = net::error::operation_aborted;
      return false;
    }
  }
}

bool SocketStream::WaitReadable() {
  error_code ec;
  if (!pollReadable(ec)) return false;
  char byte;
  // Peeking leaves the byte for the parser; 0 (clean close) and -1 both give false.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0;
}

std::size_t SocketStream::readSome(void* data, std::size_t size, error_code& ec) {
  while (true) {
    const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = net::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
    if (!pollReadable(ec)) return 0;
  }
}

std::size_t SocketStream::writeV(iovec* iov, int count, error_code& ec) {
  if (count == 0) {
    ec = {};
    return 0;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  while (true) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; the count may be
    // partial.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

error_code SocketStream::WriteAll(iovec* iov, int count) {
  while (count > 0) {
    error_code ec;
    std::size_t n = writeV(iov, count, ec);
    if (ec) return ec;
    // Example: lengths 100 and 50 with 120 written drop the first iovec and leave the second at
    // offset 20 with 30 bytes, changing the caller's array.
    while (count > 0 && n >= iov->iov_len) {
      n -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= n;
    }
  }
  return {};
}

error_code SocketStream::SendFile(int file_fd, std::uint64_t offset, std::uint64_t length) {
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
    const ssize_t n = ::sendfile(fd_, file_fd, &off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_code(errno, boost::system::system_category());
    }
    if (n == 0) return net::error::eof;  // the file is shorter than promised
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace framestash::server::internal
