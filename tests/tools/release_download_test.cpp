/*
 * Drives ReleaseClient against a local ReleaseServer to pin down how release assets are fetched.
 * get returns a small asset, such as a checksum list, in memory. fetchAsset streams an asset into
 * a private file in the fixture's temporary directory and checks it against an expected SHA-256.
 * Each test registers routes, redirects or misbehaving responses on the server, then builds a
 * client through the fixture. It compares the result, the exact error text and what is left in the
 * directory. Request failures read "fetch <url>: ...", while body failures of fetchAsset read
 * "download <asset>: ...".
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/release_server.h"
#include "tool_fixture.h"
#include "tools/internal/release.h"
#include "util/fs.h"
#include "util/process.h"

namespace framestash::tools {
namespace {

using framestash::testing::ReleaseServer;
using framestash::testing::Response;
using internal::ReleaseClient;
using namespace tools::testing;
using Clock = std::chrono::steady_clock;

constexpr char kRepo[] = "yt-dlp/yt-dlp";

class ReleaseDownloadTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so the emptiness checks after failed downloads see only that
  // test's files; a failed ASSERT here ends SetUp and the test body does not run.
  void SetUp() override {
    auto dir = util::TempDir::Create(::testing::TempDir(), "release-");
    ASSERT_TRUE(dir.ok()) << dir.error();
    dir_ = std::make_unique<util::TempDir>(std::move(*dir));
  }

  // A default-constructed Limits is used unless a test passes one with a single field changed; the
  // client downloads into the fixture's directory.
  ReleaseClient client(Limits limits = {}) const { return ReleaseClient(server_.BaseURL(), bin(), limits); }
  const std::string& bin() const { return dir_->path(); }
  // The full URL the client requests for an asset, which is the URL that "fetch" error texts
  // quote.
  std::string url(const std::string& asset) const { return server_.BaseURL() + ReleaseServer::AssetPath(kRepo, asset); }

  ReleaseServer server_;
  std::unique_ptr<util::TempDir> dir_;
};

TEST_F(ReleaseDownloadTest, AssetURLForm) {
  // No request is made here; the expected string shows an asset is addressed as the base, the
  // repository, releases/latest/download, then the asset name.
  ReleaseClient c("https://github.com", "bin", {});
  EXPECT_EQ(c.assetURL("denoland/deno", "deno-x86_64-unknown-linux-gnu.zip"),
            "https://github.com/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip");
}

TEST_F(ReleaseDownloadTest, GetFollowsRedirectsToTheStorageHost) {
  // The redirect target is a bare path, so the client must resolve it against the server it was
  // redirected from.
  server_.Redirect(ReleaseServer::AssetPath(kRepo, "SHA2-256SUMS"), "/storage/sums");
  server_.Handle("/storage/sums", Body("digest  yt-dlp_linux\n"));
  auto got = client().get(util::Context::Background(), kRepo, "SHA2-256SUMS");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "digest  yt-dlp_linux\n");
}

TEST_F(ReleaseDownloadTest, GetKeepsOnlyTheFirstMebibyte) {
  // The spaces end 10 bytes short of 1048576, so the kept prefix holds the newline and the first
  // nine characters of the late line; get cuts the body there instead of failing.
  std::string body(1048576 - 10, ' ');
  body += "\nlate line that must not be read\n";
  server_.ServeAsset(kRepo, "SHA2-256SUMS", Body(body));
  auto got = client().get(util::Context::Background(), kRepo, "SHA2-256SUMS");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), 1048576u);
  EXPECT_EQ(*got, body.substr(0, 1048576));
}

TEST_F(ReleaseDownloadTest, RedirectLimitIsTen) {
  // Builds a chain of `hops` redirects: the asset path leads to /name/1, each /name/i leads to
  // /name/i+1, and only /name/hops answers with a body.
  const auto chain = [&](const std::string& name, int hops) {
    for (int i = 0; i < hops; ++i) {
      const std::string from = i == 0 ? ReleaseServer::AssetPath(kRepo, name) : "/" + name + "/" + std::to_string(i);
      server_.Redirect(from, "/" + name + "/" + std::to_string(i + 1));
    }
    server_.Handle("/" + name + "/" + std::to_string(hops), Body("end"));
  };
  chain("ten", 10);
  chain("eleven", 11);
  auto ten = client().get(util::Context::Background(), kRepo, "ten");
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(*ten, "end");
  auto eleven = client().get(util::Context::Background(), kRepo, "eleven");
  ASSERT_FALSE(eleven.ok());
  EXPECT_TRUE(eleven.error().Text().starts_with("fetch " + url("eleven") + ": ")) << eleven.error();
  // The client gives up on the eleventh redirect itself, so its target is never requested.
  EXPECT_EQ(server_.RequestCount("/eleven/11"), 0u);
}

// Redirects lead to storage hosts over HTTP(S) only, never to local files.
TEST_F(ReleaseDownloadTest, RedirectToAFileURLIsRefused) {
  server_.Redirect(ReleaseServer::AssetPath(kRepo, "SHA2-256SUMS"), "file:///etc/passwd");
  auto got = client().get(util::Context::Background(), kRepo, "SHA2-256SUMS");
  // If the request unexpectedly succeeds, the fetched body is printed.
  ASSERT_FALSE(got.ok()) << *got;
  EXPECT_TRUE(got.error().Text().starts_with("fetch " + url("SHA2-256SUMS") + ": ")) << got.error();
}

TEST_F(ReleaseDownloadTest, StatusErrorsNameTheURLAndStatusLine) {
  Response failing;
  failing.status = 500;
  failing.body = "boom";
  // "missing" has no route, so the server answers 404; "moved" redirects to a 500, so the status
  // comes from the final response while the URL quoted is the first one.
  server_.Redirect(ReleaseServer::AssetPath(kRepo, "moved"), "/storage/failing");
  server_.Handle("/storage/failing", failing);
  const std::pair<std::string, std::string> cases[] = {
      {"missing", "404 Not Found"},
      {"moved", "500 Internal Server Error"},
  };
  for (const auto& [asset, status] : cases) {
    auto got = client().get(util::Context::Background(), kRepo, asset);
    ASSERT_FALSE(got.ok()) << asset;
    EXPECT_EQ(got.error().Text(), "fetch " + url(asset) + ": " + status);
    // The empty-string digest is never compared, because the status check fails before any body is
    // kept.
    auto file = client().fetchAsset(util::Context::Background(), kRepo, asset, Sha256Hex(""));
    ASSERT_FALSE(file.ok()) << asset;
    EXPECT_EQ(file.error().Text(), "fetch " + url(asset) + ": " + status);
  }
  EXPECT_TRUE(ListDir(bin()).empty());
}

// HTTP/2 carries no reason phrase, so the status line is built from the code.
TEST(StatusTextTest, ReasonPhrasesOfTheCodes) {
  const std::pair<long, std::string> cases[] = {
      {404, "404 Not Found"},         {403, "403 Forbidden"},
      {429, "429 Too Many Requests"}, {503, "503 Service Unavailable"},
      {102, "102 Processing"},        {103, "103 Early Hints"},
      {207, "207 Multi-Status"},      {208, "208 Already Reported"},
      {226, "226 IM Used"},           {423, "423 Locked"},
      {424, "424 Failed Dependency"}, {506, "506 Variant Also Negotiates"},
      {510, "510 Not Extended"},      {599, "599"},
  };
  // 599 has no reason phrase, so only the bare code is expected.
  for (const auto& [code, want] : cases) EXPECT_EQ(internal::StatusText(code), want);
}

TEST_F(ReleaseDownloadTest, TransportFailureIsWrappedWithTheURL) {
  // The error prefix is built from this client's own base URL, not the test server's; the request
  // is expected to fail at the transport level.
  ReleaseClient c("http://127.0.0.1:1", bin(), {});
  auto got = c.get(util::Context::Background(), kRepo, "SHA2-256SUMS");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(
      got.error().Text().starts_with("fetch http://127.0.0.1:1/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS: "))
      << got.error();
}

TEST_F(ReleaseDownloadTest, FetchAssetKeepsAVerifiedDownload) {
  const std::string body = FakeTool("1.0");
  server_.ServeAsset(kRepo, "yt-dlp_linux", Body(body));
  auto path = client().fetchAsset(util::Context::Background(), kRepo, "yt-dlp_linux", Sha256Hex(body));
  ASSERT_TRUE(path.ok()) << path.error();
  // The download lands directly in the client's directory, under a generated name starting with
  // "download-", readable and writable by the owner only.
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), std::filesystem::path(bin()));
  EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with("download-"));
  EXPECT_EQ(ReadFile(*path), body);
  EXPECT_EQ(ModeOf(*path), 0600u);
}

TEST_F(ReleaseDownloadTest, DigestMismatchLeavesNoFile) {
  server_.ServeAsset(kRepo, "yt-dlp_linux", Body("tampered"));
  const std::string want = Sha256Hex("original");
  auto path = client().fetchAsset(util::Context::Background(), kRepo, "yt-dlp_linux", want);
  ASSERT_FALSE(path.ok());
  // The message gives the digest actually computed first and the expected one second, and the
  // partial file is removed.
  EXPECT_EQ(path.error().Text(), "checksum mismatch for yt-dlp_linux: got " + Sha256Hex("tampered") + ", want " + want);
  EXPECT_TRUE(ListDir(bin()).empty());
}

TEST_F(ReleaseDownloadTest, SizeLimitAcceptsExactlyTheLimit) {
  Limits limits;
  limits.asset_bytes = 200000;
  Response exact;
  // The expected digest below is of 200000 'x' bytes, so the server pads with that byte; a body of
  // exactly the limit must pass, and one byte more must not.
  exact.extra_bytes = limits.asset_bytes;
  Response over;
  over.extra_bytes = limits.asset_bytes + 1;
  Response endless;
  endless.endless = true;
  server_.ServeAsset(kRepo, "exact", exact);
  server_.ServeAsset(kRepo, "over", over);
  server_.ServeAsset(kRepo, "endless", endless);

  auto fits =
      client(limits).fetchAsset(util::Context::Background(), kRepo, "exact", Sha256Hex(std::string(200000, 'x')));
  ASSERT_TRUE(fits.ok()) << fits.error();
  // Removed so that the final emptiness check covers only the two refused downloads.
  std::filesystem::remove(*fits);

  for (const std::string asset : {"over", "endless"}) {
    auto refused = client(limits).fetchAsset(util::Context::Background(), kRepo, asset, Sha256Hex(""));
    ASSERT_FALSE(refused.ok()) << asset;
    EXPECT_EQ(refused.error().Text(), "download " + asset + ": larger than 200000 bytes");
  }
  EXPECT_TRUE(ListDir(bin()).empty());
}

// Once the response headers have arrived, a failure is one of reading the
// body, whether or not a body byte came before it.
TEST_F(ReleaseDownloadTest, StalledTransferIsAbortedByTheLowSpeedLimit) {
  Limits limits;
  limits.low_speed_time = std::chrono::seconds(1);
  // Runs once with some body bytes before the stall and once with none; both must be reported as
  // body failures.
  for (const std::string before_stall : {"partial", ""}) {
    Response stalled;
    stalled.body = before_stall;
    stalled.stall = true;
    // Re-registering the same asset replaces the previous response for the second pass.
    server_.ServeAsset(kRepo, "yt-dlp_linux", stalled);
    const auto start = Clock::now();
    auto path = client(limits).fetchAsset(util::Context::Background(), kRepo, "yt-dlp_linux", Sha256Hex(""));
    ASSERT_FALSE(path.ok()) << before_stall;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << before_stall;  // the stall itself never ends
    EXPECT_TRUE(path.error().Text().starts_with("download yt-dlp_linux: ")) << path.error();
    EXPECT_TRUE(ListDir(bin()).empty()) << before_stall;

    // A checksum file's read failure comes back as it is.
    auto sums = client(limits).get(util::Context::Background(), kRepo, "yt-dlp_linux");
    ASSERT_FALSE(sums.ok()) << before_stall;
    // get returns the read error without the "fetch <url>: " wrapping it puts on request failures.
    EXPECT_FALSE(sums.error().Text().starts_with("fetch ")) << sums.error();
  }
}

TEST_F(ReleaseDownloadTest, CancellationAbortsTheTransfer) {
  for (const std::string before_stall : {"partial", ""}) {
    // A distinct asset per pass ("stall-after-7", then "stall-after-0") makes RequestCount start
    // at zero each time, so the canceller waits for this pass's own request.
    const std::string asset = "stall-after-" + std::to_string(before_stall.size());
    Response stalled;
    stalled.body = before_stall;
    stalled.stall = true;
    server_.ServeAsset(kRepo, asset, stalled);
    const util::Context ctx = util::Context::WithCancel(util::Context::Background());
    std::jthread canceller([&] {
      while (server_.RequestCount(ReleaseServer::AssetPath(kRepo, asset)) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The pause lets the response headers arrive, so the cancellation hits the stalled body
      // read.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.Cancel();
    });
    const auto start = Clock::now();
    auto path = client().fetchAsset(ctx, kRepo, asset, Sha256Hex(""));
    ASSERT_FALSE(path.ok()) << asset;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << asset;  // the stall itself never ends
    EXPECT_TRUE(path.error().Is(util::ErrorKind::kCancelled)) << path.error();
    // The cancellation keeps its kind through the "download <asset>: " wrapping, and the text ends
    // with the context's own message.
    EXPECT_EQ(path.error().Text(), "download " + asset + ": context canceled");
    EXPECT_TRUE(ListDir(bin()).empty()) << asset;
  }
}

// An outside program started while a transfer runs (another job's yt-dlp)
// must inherit none of the transfer's descriptors, only its three streams.
TEST_F(ReleaseDownloadTest, ProgramsStartedDuringATransferInheritOnlyTheirStreams) {
  Response stalled;
  stalled.body = "partial";
  stalled.stall = true;
  server_.ServeAsset(kRepo, "yt-dlp_linux", stalled);
  const util::Context ctx = util::Context::WithCancel(util::Context::Background());
  util::CommandOutput listing;
  std::jthread watcher([&] {
    while (server_.RequestCount(ReleaseServer::AssetPath(kRepo, "yt-dlp_linux")) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // $$ expands to the shell's own process id, so ls lists the descriptors the shell inherited at
    // start.
    listing = util::KillableCommand(util::Context::Background(), "/bin/sh", {"-c", "ls /proc/$$/fd"}).Output();
    ctx.Cancel();
  });
  auto path = client().fetchAsset(ctx, kRepo, "yt-dlp_linux", Sha256Hex(""));
  // listing is written by the watcher thread, so it must be joined before listing is read.
  watcher.join();
  EXPECT_FALSE(path.ok());
  ASSERT_TRUE(listing.status.ok()) << listing.status.error();
  // Only stdin, stdout and stderr (0, 1 and 2) may be open in the child.
  EXPECT_EQ(listing.out, "0\n1\n2\n");
}

}  // namespace
}  // namespace framestash::tools
