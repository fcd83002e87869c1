// A raw HTTP/1.1 client for tests of the server: it sends exactly the bytes
// a test gives and reads answers with Beast, so malformed, slow and
// pipelined requests can be written by hand.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace framestash::testing {

class HttpClient {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  explicit HttpClient(int port) : socket_(io_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    socket_.connect(ep, connect_error_);
    // Reads give up after a generous minute instead of hanging the suite.
    timeval tv{60, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // False when the connection could not be made (the answers are then all
  // empty).
  bool connected() const { return !connect_error_; }

  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Reads one answer; nullopt when the connection ended first.
  std::optional<Response> Read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(1ull << 34);
    parser.skip(head);
    boost::system::error_code ec;
    boost::beast::http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  std::optional<Response> Get(const std::string& target, const std::string& extra_headers = "") {
    if (!Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra_headers + "\r\n")) return std::nullopt;
    return Read();
  }

  // True once the server closed the connection (a read sees end of file or
  // a reset), within the receive timeout.
  bool WaitClosed() {
    char byte;
    while (true) {
      const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  int fd() { return socket_.native_handle(); }
  void Close() { socket_.close(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code connect_error_;
};

}  // namespace framestash::testing
