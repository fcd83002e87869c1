// A connected socket as a Beast synchronous stream, with a deadline on reads.
//
// Reads wait with poll(2) until data arrives, the deadline passes (error
// beast::error::timeout) or, while `wake_fd` is being watched, the server
// begins to shut down (error net::error::operation_aborted). Writes block
// until the kernel took every byte; there is no write deadline. Another
// thread may shutdown(2) the socket to end a blocked read or write.
//
// Thread safety: one thread at a time.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <optional>

namespace framestash::server::internal {

class SocketStream {
 public:
  using Clock = std::chrono::steady_clock;

  SocketStream(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  int fd() const { return fd_; }

  // Deadline for the reads that follow; nullopt for none.
  void SetReadDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // Whether reads give up when the server starts shutting down.
  void WatchShutdown(bool watch) { watch_shutdown_ = watch; }

  // Waits until a byte can be read, without reading it. False on timeout,
  // shutdown or hang-up.
  bool WaitReadable();

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return readSome(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    iovec iov[kMaxIov];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxIov; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    return writeV(iov, count, ec);
  }
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every byte of the iovecs, in as few system calls as the kernel
  // allows.
  boost::beast::error_code WriteAll(iovec* iov, int count);

  // Streams `length` bytes of `file_fd` from `offset` with sendfile(2).
  boost::beast::error_code SendFile(int file_fd, std::uint64_t offset, std::uint64_t length);

 private:
  static constexpr int kMaxIov = 16;
  std::size_t readSome(void* data, std::size_t size, boost::beast::error_code& ec);
  std::size_t writeV(iovec* iov, int count, boost::beast::error_code& ec);
  // Polls for input under the deadline; sets ec on timeout or shutdown.
  bool pollReadable(boost::beast::error_code& ec);

  int fd_;
  int wake_fd_;
  std::optional<Clock::time_point> deadline_;
  bool watch_shutdown_ = false;
};

}  // namespace framestash::server::internal
