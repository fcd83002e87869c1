// The HTTP stack over real loopback sockets: concurrency, timeouts, limits,
// bad input, streaming from files, hang-ups and graceful shutdown.
#include "server/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "support/http_client.h"
#include "util/fd.h"
#include "util/fs.h"

namespace framestash::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;

// Serves `root` on a loopback port in the background until destroyed or
// Stop(); Stop returns what Serve returned.
class RunningServer {
 public:
  RunningServer(handler::HandlerFunc root, HttpServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<HttpServer>(options, std::move(root));
    util::Status listened = server_->Listen();
    EXPECT_TRUE(listened.ok()) << (listened.ok() ? "" : listened.error().Text());
    // Serve runs on its own thread, bound to ctx_, and Stop collects the Status it returns through
    // this future.
    result_ = std::async(std::launch::async, [this] { return server_->Serve(ctx_); });
  }
  ~RunningServer() {
    // get() leaves result_ invalid, so a test that already called Stop is not stopped a second
    // time here.
    if (result_.valid()) (void)Stop();
  }
  int port() const { return server_->Port(); }
  // Cancels ctx_, then blocks in get() until Serve has returned; only after that is the server
  // destroyed, because Serve's thread still uses server_ until then.
  util::Status Stop() {
    ctx_.Cancel();
    util::Status s = result_.get();
    server_.reset();
    return s;
  }

 private:
  // Cancelling this context is the only signal Stop gives Serve to finish.
  util::Context ctx_ = util::Context::WithCancel(util::Context::Background());
  std::unique_ptr<HttpServer> server_;
  std::future<util::Status> result_;
};

// Waits for a condition with a generous deadline; never a fixed sleep.
template <typename F>
bool eventually(F condition, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Checks once more after the deadline, so a condition that turns true at the very end still
  // counts.
  return condition();
}

// Writes `size` bytes to dir/big.bin in 1 MiB chunks whose bytes vary with their position, so an
// offset slip in streamed output shows up as a content mismatch. The last write is clipped by min:
// for a 1.5 MiB size the second chunk writes only 0.5 MiB.
std::string bigFile(const std::string& dir, std::size_t size) {
  const std::string path = dir + "/big.bin";
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
  for (std::size_t written = 0; written < size; written += chunk.size()) {
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - written)));
  }
  return path;
}

// Answers with the method and the raw target, so a test can see which request the server parsed
// and in what order.
handler::HandlerFunc echoPath() {
  return [](handler::ResponseWriter& w, handler::Request& r) {
    w.Header().set("Content-Type", "text/plain");
    (void)w.Write(std::string(r.Method()) + " " + std::string(r.Target()));
  };
}

// Holds 64 idle keep-alive connections, two streams stalled in SendFile and two handlers blocked
// on a context all at once; a fresh connection must still be answered within 10 s.
TEST(HttpServerTest, IdleAndSlowConnectionsNeverHoldUpANewRequest) {
  auto dir = util::TempDir::Create(::testing::TempDir(), "http-");
  ASSERT_TRUE(dir.ok());
  // 64 MiB is far more than the shrunken socket buffers can take, so the /stream handlers stay
  // blocked for the whole test.
  const std::string file = bigFile(dir->path(), 64 << 20);
  std::atomic<int> waiting{0};
  // Cancelled at the end to free the /wait handlers, whose WaitFor returns early once it is
  // cancelled.
  util::Context release = util::Context::WithCancel(util::Context::Background());

  RunningServer server([&](handler::ResponseWriter& w, handler::Request& r) {
    if (r.Path() == "/stream") {
      // A media file read by a client that does not read: blocks in sendfile.
      util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      w.Header().set("Content-Length", std::to_string(64 << 20));
      (void)w.SendFile(fd.get(), 0, 64 << 20);
      return;
    }
    if (r.Path() == "/wait") {
      // A handler that waits for minutes, as a tool update does.
      ++waiting;
      // The 600 s bound keeps the handler from hanging forever if the test fails before
      // release.Cancel.
      release.WaitFor(600s);
      (void)w.Write("released");
      return;
    }
    (void)w.Write("page");
  });

  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server.port()));
    // Each idle client completes one request first, so it is an established keep-alive connection
    // rather than a socket that was never read from.
    ASSERT_TRUE(idle.back()->Get("/idle").has_value());
  }
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<HttpClient>(server.port()));
    int small = 4096;
    ::setsockopt(slow.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(slow.back()->Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<HttpClient>(server.port()));
    ASSERT_TRUE(slow.back()->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  // Only the /wait handlers are counted; the /stream requests are not awaited before the fresh
  // request is sent.
  ASSERT_TRUE(eventually([&] { return waiting.load() == 2; }));

  HttpClient fresh(server.port());
  // Get runs on another thread so the 10 s wait_for can report a stall instead of hanging the
  // test.
  auto answer = std::async(std::launch::async, [&] { return fresh.Get("/page"); });
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "a new request waited behind busy connections";
  auto got = answer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body(), "page");
  // The idle connections are still usable.
  EXPECT_EQ(idle.front()->Get("/again")->body(), "page");

  // Releasing the /wait handlers and closing the stalled streams lets every handler return before
  // the server's destructor stops it.
  release.Cancel();
  for (auto& c : slow) c->Close();
}

TEST(HttpServerTest, SlowHeadersAndIdleConnectionsAreDropped) {
  HttpServerOptions options;
  // With a 2 s header deadline and a 3 s idle timeout, each of the three connections below is
  // expected to close within seconds.
  options.read_header_timeout = 2s;
  options.idle_timeout = 3s;
  RunningServer server(echoPath(), options);

  // Headers a byte at a time: dropped once the header deadline passes,
  // however steadily the bytes come.
  HttpClient trickle(server.port());
  // The 1000-byte padding makes the header over 1000 bytes long; at 20 ms a byte it would take
  // over 20 s to send.
  const std::string request = "GET /slow HTTP/1.1\r\nHost: t\r\nX-Padding: " + std::string(1000, 'a') + "\r\n\r\n";
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    for (char c : request) {
      // The sender stops as soon as a send fails on the closed socket, or once the main thread
      // sets stopped.
      if (stopped || !trickle.Send(std::string(1, c))) return;
      ++sent;
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(trickle.WaitClosed());
  stopped = true;
  sender.join();
  // About 100 bytes fit in the header deadline; the whole header would take
  // over 20 s, so the connection must close long before the last byte.
  EXPECT_LT(sent.load(), request.size()) << "the whole header got through";

  // An idle keep-alive connection is closed after the idle timeout.
  HttpClient idle(server.port());
  ASSERT_TRUE(idle.Get("/one"));
  // After one answered request the connection sits idle, so only the idle timeout can close it.
  EXPECT_TRUE(idle.WaitClosed());

  // A connection that never sends anything is closed too.
  HttpClient silent(server.port());
  // This connection sends nothing, and the test does not tell apart which of the two timeouts
  // closes it.
  EXPECT_TRUE(silent.WaitClosed());
}

TEST(HttpServerTest, BadInputGetsItsStatusAndOthersAreStillServed) {
  HttpServerOptions options;
  // An 8192-byte header limit is what makes the 10000-byte header case answer 431.
  options.header_limit = 8192;
  RunningServer server(
      [](handler::ResponseWriter& w, handler::Request& r) {
        if (r.Path() == "/form") {
          // The 4096-byte limit makes the 5000-byte body fail, and the handler turns that failure
          // into a 400.
          auto body = r.ReadBody(4096);
          if (!body.ok()) {
            handler::PlainError(w, "Invalid form", 400);
            return;
          }
          (void)w.Write("got " + std::to_string(body->size()));
          return;
        }
        (void)w.Write(std::string(r.Target()));
      },
      options);

  struct Case {
    std::string name, request;
    int status;  // 0: the connection is dropped without an answer
  };
  const std::vector<Case> cases = {
      {"oversized header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(10000, 'x') + "\r\n\r\n", 431},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9\r\nHost: t\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"target not a path", "GET library HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"control byte in header", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x01b\r\n\r\n", 400},
      {"body over the limit", "POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'),
       400},
      {"cut off mid-way", "GET /half HTTP/1.1\r\nHost: t\r\nX-A: ", 0},
  };
  for (const Case& c : cases) {
    HttpClient client(server.port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    if (c.status == 0) {
      ::shutdown(client.fd(), SHUT_WR);
      EXPECT_FALSE(client.Read()) << c.name;
      continue;
    }
    auto got = client.Read();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->result_int(), static_cast<unsigned>(c.status)) << c.name;
    // After answering bad input, the server closes the connection instead of reading more from it.
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }

  // Everyone else is still served, and a NUL escape is just data.
  HttpClient after(server.port());
  // The handler echoes Target, not the decoded path, so %00 and %ff come back as the raw bytes
  // that were sent.
  auto got = after.Get("/static/%00x?q=%ff");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body(), "/static/%00x?q=%ff");
}

TEST(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  RunningServer server(echoPath());
  HttpClient client(server.port());
  // Four requests arrive in a single send; each must be answered in turn on the same connection.
  ASSERT_TRUE(
      client.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"
                  "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz"
                  "HEAD /c HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /d HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.Read()->body(), "GET /a");
  // The handler for POST /b never reads "xyz"; unless the server skips those 3 bytes, HEAD /c
  // would be parsed starting from them.
  EXPECT_EQ(client.Read()->body(), "POST /b");  // the unread body was drained
  // head=true tells the client that no body follows the headers. The Content-Length of 7 is the
  // length of "HEAD /c", the body the handler writes for this request.
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["Content-Length"], "7");
  auto last = client.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body(), "GET /d");
  EXPECT_EQ((*last)["Connection"], "close");
  // The last request asked for Connection: close, so after answering it the server closes the
  // connection.
  EXPECT_TRUE(client.WaitClosed());

  // A client that waits for 100 Continue gets it when the handler reads.
  RunningServer reader([](handler::ResponseWriter& w, handler::Request& r) {
    auto body = r.ReadBody(1 << 20);
    (void)w.Write(body.ok() ? *body : "error");
  });
  HttpClient expect(reader.port());
  ASSERT_TRUE(expect.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 response arrives only because the handler calls ReadBody; the client withholds
  // the body until it sees it.
  auto cont = expect.Read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->result_int(), 100u);
  ASSERT_TRUE(expect.Send("hello"));
  EXPECT_EQ(expect.Read()->body(), "hello");
}

TEST(HttpServerTest, HeaderValuesNeverCarryLineBreaks) {
  RunningServer server([](handler::ResponseWriter& w, handler::Request& r) {
    w.Header().set("Location", std::string(r.Header("X-Next")) + "\r\nX-Injected: 1");
    w.Header().set("X-Other",
                   "a\nb\x7f"
                   "c\td");
    w.WriteHeader(303);
  });
  HttpClient client(server.port());
  auto got = client.Get("/", "X-Next: /queue\r\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result_int(), 303u);
  // Each CR and each LF is replaced by a space, so "\r\n" becomes two spaces and "X-Injected: 1"
  // stays inside Location as text.
  EXPECT_EQ((*got)["Location"], "/queue  X-Injected: 1");
  EXPECT_EQ(got->find("X-Injected"), got->end());
  // LF and DEL each become a space, while the tab is kept.
  EXPECT_EQ((*got)["X-Other"], "a b c\td");
}

TEST(HttpServerTest, StreamsFilesWithoutBufferingThem) {
  auto dir = util::TempDir::Create(::testing::TempDir(), "http-");
  ASSERT_TRUE(dir.ok());
  const std::size_t size = 24 << 20;
  const std::string file = bigFile(dir->path(), size);
  RunningServer server([&](handler::ResponseWriter& w, handler::Request&) {
    util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Skipping the first 1000 bytes of the file checks that SendFile honours its offset as well as
    // its length.
    w.Header().set("Content-Length", std::to_string(size - 1000));
    (void)w.SendFile(fd.get(), 1000, size - 1000);
  });
  HttpClient client(server.port());
  auto got = client.Get("/big");
  ASSERT_TRUE(got);
  std::ifstream in(file, std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got->body().size(), size - 1000);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing two multi-megabyte strings.
  EXPECT_TRUE(got->body() == want.substr(1000));
  // The connection carries the next request after a streamed answer.
  EXPECT_EQ(client.Get("/big")->body().size(), size - 1000);
}

TEST(HttpServerTest, ClientHangUpCancelsTheRequestContext) {
  std::atomic<bool> started{false};
  std::atomic<bool> noticed{false};
  RunningServer server([&](handler::ResponseWriter& w, handler::Request& r) {
    started = true;
    // Stands in for a format listing: an outside program bound to the
    // request's context.
    noticed = r.Context().WaitFor(120s);
    (void)w.Write("late");
  });
  {
    // Destroying the client at the end of this scope closes its socket, and that hang-up must
    // cancel the request's context.
    HttpClient client(server.port());
    ASSERT_TRUE(client.Send("GET /formats HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }  // the browser goes away
  EXPECT_TRUE(eventually([&] { return noticed.load(); }));
}

TEST(HttpServerTest, ShutdownLetsRequestsFinishWithinTheTimeout) {
  std::atomic<bool> started{false};
  util::Context gate = util::Context::WithCancel(util::Context::Background());
  HttpServerOptions options;
  options.shutdown_timeout = 30s;
  RunningServer server(
      [&](handler::ResponseWriter& w, handler::Request& r) {
        if (r.Path() == "/slow") {
          started = true;
          gate.WaitFor(60s);
        }
        (void)w.Write("finished");
      },
      options);
  HttpClient idle(server.port());
  // A completed request makes this an idle keep-alive connection, which shutdown closes at once.
  ASSERT_TRUE(idle.Get("/warm"));
  HttpClient busy(server.port());
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  // Stop runs on another thread because it blocks until the slow handler returns.
  auto stopping = std::async(std::launch::async, [&] { return server.Stop(); });
  // Shutdown has begun once the idle connection is closed; only then does
  // the slow request end.
  EXPECT_TRUE(idle.WaitClosed());
  gate.Cancel();
  util::Status stopped = stopping.get();
  EXPECT_TRUE(stopped.ok()) << (stopped.ok() ? "" : stopped.error().Text());
  auto got = busy.Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body(), "finished");
  // A response written during shutdown carries Connection: close.
  EXPECT_EQ((*got)["Connection"], "close");
}

TEST(HttpServerTest, ShutdownPastTheTimeoutCancelsRequestsAndReportsTheDeadline) {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  HttpServerOptions options;
  // 300 ms is far shorter than the handler's 120 s wait, so shutdown has to cancel the request's
  // context to finish.
  options.shutdown_timeout = 300ms;
  RunningServer server(
      [&](handler::ResponseWriter& w, handler::Request& r) {
        started = true;
        cancelled = r.Context().WaitFor(120s);
        (void)w.Write("too late");
      },
      options);
  HttpClient busy(server.port());
  ASSERT_TRUE(busy.Send("GET /forever HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  util::Status stopped = server.Stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(util::ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(stopped.error().Text(), "context deadline exceeded");
  // Stop returned only after the handler had seen the cancellation.
  EXPECT_TRUE(cancelled.load());
}

TEST(HttpServerTest, ListenReportsAPortInUse) {
  RunningServer first(echoPath());
  HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = first.port();
  HttpServer second(options, echoPath());
  util::Status s = second.Listen();
  ASSERT_FALSE(s.ok());
  // The expected error text takes the form "listen tcp host:port: " followed by the system's error
  // message.
  EXPECT_EQ(s.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use");
}

}  // namespace
}  // namespace framestash::server
