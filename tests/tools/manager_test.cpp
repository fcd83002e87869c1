/*
 * Drives the tool manager end to end against a local release host: Ensure installs missing managed
 * tools, trying per-architecture candidates in order, verifying each against a published checksum
 * list and trial-running it, while Update runs each installed tool's own updater and gathers their
 * last output lines. The fixture points a config at a temporary bin directory and the host, and
 * builds a new manager per call, so state carried over between calls lives only on disk and in the
 * host's request log. Tests check installed files, directory listings, request counts, log lines
 * and joined error texts, including what is left when steps fail, cancellation and the
 * single-operation lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "support/release_server.h"
#include "tool_fixture.h"
#include "tools/tools.h"
#include "util/fs.h"

namespace framestash::tools {
namespace {

using framestash::testing::Gate;
using framestash::testing::ReleaseServer;
using framestash::testing::Response;
using namespace tools::testing;
using Clock = std::chrono::steady_clock;

constexpr char kYTDLPRepo[] = "yt-dlp/yt-dlp";
constexpr char kDenoRepo[] = "denoland/deno";
constexpr char kDenoAsset[] = "deno-x86_64-unknown-linux-gnu.zip";

class ManagerTest : public ::testing::Test {
 protected:
  // Both tools default to managed paths under a bin directory that does not exist yet, so Ensure
  // must create it.
  void SetUp() override {
    auto dir = util::TempDir::Create(::testing::TempDir(), "manager-");
    ASSERT_TRUE(dir.ok()) << dir.error();
    dir_ = std::make_unique<util::TempDir>(std::move(*dir));
    cfg_.BinDir = dir_->path() + "/bin";
    cfg_.YTDLPPath = cfg_.BinDir + "/yt-dlp";
    cfg_.YTDLPManaged = true;
    cfg_.DenoPath = cfg_.BinDir + "/deno";
    cfg_.DenoManaged = true;
    cfg_.ReleaseBaseURL = server_.BaseURL();
  }

  // Each call builds a new Manager; a server other than the fixture's can be passed so a table row
  // can start from an empty host.
  std::unique_ptr<Manager> manager(std::string arch = "amd64", const ReleaseServer* server = nullptr) {
    Options options;
    options.base_url = (server != nullptr ? server : &server_)->BaseURL();
    options.arch = std::move(arch);
    options.limits.trial_run_timeout = std::chrono::seconds(10);
    auto m = Manager::New(cfg_, std::move(options));
    EXPECT_TRUE(m.ok());
    return std::move(m).value();
  }

  // Publishes yt-dlp assets and a SHA2-256SUMS listing each of them.
  void publishYTDLP(const std::map<std::string, std::string>& assets) { publishYTDLPOn(server_, assets); }
  // The checksum list is built from the same bodies it lists, so every published asset verifies
  // unless a test overrides the list.
  static void publishYTDLPOn(ReleaseServer& server, const std::map<std::string, std::string>& assets) {
    std::string sums;
    for (const auto& [name, body] : assets) {
      server.ServeAsset(kYTDLPRepo, name, Body(body));
      sums += Sha256Hex(body) + "  " + name + "\n";
    }
    server.ServeAsset(kYTDLPRepo, "SHA2-256SUMS", Body(sums));
  }

  void publishDeno(const std::string& zip) { publishDenoOn(server_, zip); }
  // Deno publishes one checksum file per asset, named after the asset with a ".sha256sum" suffix.
  static void publishDenoOn(ReleaseServer& server, const std::string& zip) {
    server.ServeAsset(kDenoRepo, kDenoAsset, Body(zip));
    server.ServeAsset(kDenoRepo, std::string(kDenoAsset) + ".sha256sum",
                      Body(Sha256Hex(zip) + "  " + kDenoAsset + "\n"));
  }

  std::string url(const std::string& repo, const std::string& asset) const {
    return server_.BaseURL() + ReleaseServer::AssetPath(repo, asset);
  }
  // Counts hits on one asset path, to prove a download was or was not attempted.
  std::size_t requests(const std::string& repo, const std::string& asset) const {
    return server_.RequestCount(ReleaseServer::AssetPath(repo, asset));
  }

  ReleaseServer server_;
  std::unique_ptr<util::TempDir> dir_;
  config::Config cfg_;
};

TEST_F(ManagerTest, EnsureInstallsMissingToolsAndLeavesPresentOnes) {
  const std::string ytdlp = FakeTool("2025.01.01");
  const std::string deno = FakeTool("deno 2.1.0");
  publishYTDLP({{"yt-dlp_linux", ytdlp}, {"yt-dlp_musllinux", FakeTool("musl")}});
  publishDeno(MakeZip({{"README.md", "readme"}, {"deno", deno}}));

  ASSERT_TRUE(manager()->Ensure(util::Context::Background(), JSRuntime::kEnabled).ok());
  EXPECT_EQ(ReadFile(cfg_.YTDLPPath), ytdlp);
  EXPECT_EQ(ReadFile(cfg_.DenoPath), deno);
  EXPECT_EQ(ModeOf(cfg_.YTDLPPath), 0755u);
  EXPECT_EQ(ModeOf(cfg_.DenoPath), 0755u);
  EXPECT_EQ(ListDir(cfg_.BinDir), (std::vector<std::string>{"deno", "yt-dlp"}));
  // The glibc build worked, so the musl fallback is never fetched.
  EXPECT_EQ(requests(kYTDLPRepo, "yt-dlp_musllinux"), 0u);

  // A second manager on the same directory finds both tools installed and must make no requests at
  // all.
  const std::size_t before = server_.Requests().size();
  ASSERT_TRUE(manager()->Ensure(util::Context::Background(), JSRuntime::kEnabled).ok());
  EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(ManagerTest, InstallAndUpdateLogLines) {
  publishYTDLP({{"yt-dlp_linux", FakeTool("1", "Updated yt-dlp\n")}});
  publishDeno(MakeZip({{"deno", FakeTool("deno 2", "no network\n", 1)}}));
  LogCapture logs;
  auto m = manager();
  ASSERT_TRUE(m->Ensure(util::Context::Background(), JSRuntime::kEnabled).ok());
  const UpdateResult r = m->Update(util::Context::Background());
  EXPECT_EQ(r.text, "yt-dlp: Updated yt-dlp");
  // Update logs each tool's outcome; deno's updater fails, so its line is at ERROR with its output
  // and exit status.
  const std::string want[] = {
      "level=INFO msg=\"installing yt-dlp\" path=" + cfg_.YTDLPPath + "\n",
      "level=INFO msg=\"yt-dlp installed\" path=" + cfg_.YTDLPPath + "\n",
      "level=INFO msg=\"installing deno JS runtime\" path=" + cfg_.DenoPath + "\n",
      "level=INFO msg=\"deno installed\" path=" + cfg_.DenoPath + "\n",
      "level=INFO msg=\"tool update finished\" tool=yt-dlp output=\"Updated yt-dlp\"\n",
      "level=ERROR msg=\"tool update failed\" tool=deno err=\"exit status 1\" output=\"no network\"\n",
  };
  const std::string text = logs.Text();
  // Each line is searched from where the previous one ended, so the lines must appear in this
  // order, with other output allowed between them.
  std::size_t at = 0;
  for (const auto& line : want) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "in order in:\n" << text;
    at = found + line.size();
  }
}

TEST_F(ManagerTest, EnsureInstallsDenoOnlyWithTheJSRuntimeEnabled) {
  publishYTDLP({{"yt-dlp_linux", FakeTool("1")}});
  publishDeno(MakeZip({{"deno", FakeTool("deno 2")}}));
  // With the JS runtime disabled, deno is neither installed nor requested.
  ASSERT_TRUE(manager()->Ensure(util::Context::Background(), JSRuntime::kDisabled).ok());
  EXPECT_TRUE(Installed(cfg_.YTDLPPath));
  EXPECT_FALSE(Exists(cfg_.DenoPath));
  EXPECT_EQ(requests(kDenoRepo, kDenoAsset), 0u);
}

TEST_F(ManagerTest, EnsureFallsBackToTheMuslBuild) {
  const std::string musl = FakeTool("2025.01.01 (musl)");
  // The glibc build fails its trial run, so the musl build is tried and installed.
  publishYTDLP({{"yt-dlp_linux", BrokenTool()}, {"yt-dlp_musllinux", musl}});
  util::Status s = manager()->Ensure(util::Context::Background(), JSRuntime::kDisabled);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(ReadFile(cfg_.YTDLPPath), musl);
  // The failed glibc download leaves nothing behind.
  EXPECT_EQ(ListDir(cfg_.BinDir), std::vector<std::string>{"yt-dlp"});
}

TEST_F(ManagerTest, EnsureTriesTheNextCandidateWhenAChecksumLineIsMissing) {
  const std::string musl = FakeTool("musl");
  server_.ServeAsset(kYTDLPRepo, "yt-dlp_linux", Body(FakeTool("glibc")));
  server_.ServeAsset(kYTDLPRepo, "yt-dlp_musllinux", Body(musl));
  // Only the musl build is listed; a candidate without a checksum line is skipped before download,
  // so yt-dlp_linux gets no request.
  server_.ServeAsset(kYTDLPRepo, "SHA2-256SUMS", Body(Sha256Hex(musl) + "  yt-dlp_musllinux\n"));
  util::Status s = manager()->Ensure(util::Context::Background(), JSRuntime::kDisabled);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(ReadFile(cfg_.YTDLPPath), musl);
  EXPECT_EQ(requests(kYTDLPRepo, "yt-dlp_linux"), 0u);
}

TEST_F(ManagerTest, EnsureFailuresJoinPerToolAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(ReleaseServer&)> publish;
    // Default architecture; only the last row overrides it.
    std::string want;  // the error text up to the first random file name
    std::string arch = "amd64";
  };
  // 64 zeros, a well-formed digest that matches neither body.
  const std::string wrong(64, '0');
  const std::string deno_sums = std::string(kDenoAsset) + ".sha256sum";
  // Each tool's errors are prefixed "install <tool>: " and joined by newlines; within yt-dlp, one
  // line per failed candidate. {base} stands for the row's server address, filled in below.
  const std::vector<Case> cases = {
      {"nothing published", [](ReleaseServer&) {},
       "install yt-dlp: fetch {base}" + ReleaseServer::AssetPath(kYTDLPRepo, "SHA2-256SUMS") + ": 404 Not Found\n" +
           "install deno: checksum file for " + kDenoAsset + ": fetch {base}" +
           ReleaseServer::AssetPath(kDenoRepo, deno_sums) + ": 404 Not Found"},
      {"wrong digests",
       [&](ReleaseServer& server) {
         server.ServeAsset(kYTDLPRepo, "yt-dlp_linux", Body("glibc"));
         server.ServeAsset(kYTDLPRepo, "yt-dlp_musllinux", Body("musl"));
         server.ServeAsset(kYTDLPRepo, "SHA2-256SUMS",
                           Body(wrong + "  yt-dlp_linux\n" + wrong + "  yt-dlp_musllinux\n"));
         // The deno checksum file exists but has no line for the asset.
         server.ServeAsset(kDenoRepo, deno_sums, Body("no digest here\n"));
       },
       "install yt-dlp: checksum mismatch for yt-dlp_linux: got " + Sha256Hex("glibc") + ", want " + wrong + "\n" +
           "checksum mismatch for yt-dlp_musllinux: got " + Sha256Hex("musl") + ", want " + wrong + "\n" +
           "install deno: no checksum for " + kDenoAsset + " in " + kDenoAsset + ".sha256sum"},
      {"no checksum lines and no deno in the archive",
       [&](ReleaseServer& server) {
         // The only listed name is yt-dlp_linux.zip, which does not match either candidate whole.
         server.ServeAsset(kYTDLPRepo, "SHA2-256SUMS", Body(wrong + "  yt-dlp_linux.zip\n"));
         publishDenoOn(server, MakeZip({{"denoland", "not it"}}));
       },
       "install yt-dlp: no checksum for yt-dlp_linux in SHA2-256SUMS\n"
       "no checksum for yt-dlp_musllinux in SHA2-256SUMS\n"
       "install deno: " +
           std::string(kDenoAsset) + ": deno not found in download-"},
      {"no builds for the architecture", [](ReleaseServer&) {},
       "install yt-dlp: no yt-dlp release build for linux/riscv64; set FRAMESTASH_YTDLP_PATH\n"
       "install deno: no deno release build for linux/riscv64; set FRAMESTASH_DENO_PATH",
       "riscv64"},
  };
  for (const auto& c : cases) {
    // A fresh host per row, so one row's assets cannot satisfy another.
    ReleaseServer server;
    c.publish(server);
    util::Status s = manager(c.arch, &server)->Ensure(util::Context::Background(), JSRuntime::kEnabled);
    ASSERT_FALSE(s.ok()) << c.name;
    std::string want = c.want;
    // Replaces every {base}; 6 is the length of "{base}".
    for (auto at = want.find("{base}"); at != std::string::npos; at = want.find("{base}")) {
      want.replace(at, 6, server.BaseURL());
    }
    // Compared only up to the expected length, because the rest holds a random download name.
    EXPECT_EQ(s.error().Text().substr(0, want.size()), want) << c.name;
    // Every failure must leave the bin directory empty, with no partial binary and no stray
    // download.
    EXPECT_TRUE(ListDir(cfg_.BinDir).empty()) << c.name << ": " << ::testing::PrintToString(ListDir(cfg_.BinDir));
  }
}

TEST_F(ManagerTest, FailedInstallKeepsNoPartialBinaryAndNoCandidateAfterChecksumFetchFails) {
  // The binary is served but the checksum list is not; a failed checksum fetch must stop the
  // install before any download.
  server_.ServeAsset(kYTDLPRepo, "yt-dlp_linux", Body(FakeTool("1")));
  util::Status s = manager()->Ensure(util::Context::Background(), JSRuntime::kDisabled);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(requests(kYTDLPRepo, "yt-dlp_linux"), 0u);
  EXPECT_FALSE(Exists(cfg_.YTDLPPath));
}

TEST_F(ManagerTest, ExternalToolsAreLeftAlone) {
  cfg_.YTDLPPath = dir_->path() + "/own/yt-dlp";
  // Unmanaged tools at paths outside the bin directory are neither installed nor updated.
  cfg_.YTDLPManaged = false;
  cfg_.DenoPath = dir_->path() + "/own/deno";
  cfg_.DenoManaged = false;
  auto m = manager();
  ASSERT_TRUE(m->Ensure(util::Context::Background(), JSRuntime::kEnabled).ok());
  const UpdateResult r = m->Update(util::Context::Background());
  EXPECT_EQ(r.text, "Nothing to update: no tool is under FrameStash's control.");
  EXPECT_FALSE(r.err.has_value());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ManagerTest, ExternalToolMissingWithUpdatesEnabled) {
  cfg_.YTDLPPath = dir_->path() + "/own/yt-dlp";
  cfg_.YTDLPManaged = false;
  // Updates of external tools are enabled; the missing yt-dlp is then reported, not installed.
  cfg_.UpdateExternalTools = true;
  const UpdateResult r = manager()->Update(util::Context::Background());
  // Deno is still managed but missing, and Update does not install deno, so it adds no text.
  EXPECT_EQ(r.text, "");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), "yt-dlp is not installed at " + cfg_.YTDLPPath + "; install it there first");
}

TEST_F(ManagerTest, UpdateRunsTheToolsOwnUpdaters) {
  ASSERT_TRUE(util::MkdirAll(cfg_.BinDir, 0755).ok());
  // The updater prints colour codes and trailing blank lines; only the last non-blank line,
  // without colours, is reported.
  WriteFile(cfg_.YTDLPPath, FakeTool("1", "Current version: 1\n\x1b[0;32mUpdated yt-dlp to 2\x1b[0m\n\x1b[0m\n\n"),
            0755);
  WriteFile(cfg_.DenoPath, FakeTool("deno 1", "Upgraded successfully\n"), 0755);
  const UpdateResult r = manager()->Update(util::Context::Background());
  // Per-tool texts are joined by a space in tool order.
  EXPECT_EQ(r.text, "yt-dlp: Updated yt-dlp to 2 deno: Upgraded successfully");
  EXPECT_FALSE(r.err.has_value()) << *r.err;
  // Both tools are already installed, so Update makes no request to the release host.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ManagerTest, UpdateInstallsAMissingManagedYTDLPButNotDeno) {
  publishYTDLP({{"yt-dlp_linux", FakeTool("1")}});
  publishDeno(MakeZip({{"deno", FakeTool("deno 2")}}));
  // A missing managed yt-dlp is installed by Update and reported as "installed."; deno is left
  // missing.
  const UpdateResult r = manager()->Update(util::Context::Background());
  EXPECT_EQ(r.text, "yt-dlp: installed.");
  EXPECT_FALSE(r.err.has_value()) << *r.err;
  EXPECT_TRUE(Installed(cfg_.YTDLPPath));
  EXPECT_FALSE(Exists(cfg_.DenoPath));
}

TEST_F(ManagerTest, UpdateReportsTextsAndErrorsTogether) {
  ASSERT_TRUE(util::MkdirAll(cfg_.BinDir, 0755).ok());
  WriteFile(cfg_.YTDLPPath, FakeTool("1", "ERROR: Unable to write to /bin/yt-dlp\n", 1), 0755);
  WriteFile(cfg_.DenoPath, FakeTool("deno 1", "Already up to date\n"), 0755);
  // Successful updaters go into text and failed ones into err, so one tool failing does not hide
  // the other's result.
  const UpdateResult r = manager()->Update(util::Context::Background());
  EXPECT_EQ(r.text, "deno: Already up to date");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), "update yt-dlp: exit status 1: ERROR: Unable to write to /bin/yt-dlp");
}

TEST_F(ManagerTest, CancellationKillsARunningUpdater) {
  ASSERT_TRUE(util::MkdirAll(cfg_.BinDir, 0755).ok());
  const std::string marker = dir_->path() + "/survived";
  const std::string running = dir_->path() + "/running";
  // The script creates `running` before its 30-second sleep and `marker` only after it, so
  // `marker` existing would mean the process was never killed.
  WriteFile(cfg_.YTDLPPath, Script("echo checking\ntouch '" + running + "'\nsleep 30\ntouch '" + marker + "'\n"), 0755);
  const util::Context ctx = util::Context::WithCancel(util::Context::Background());
  // Waits up to 60 s for `running`, and cancels even if the file never appears.
  std::jthread canceller([&] {
    // Cancels once the updater has said what it does, however slowly it
    // started.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!Exists(running) && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  const auto start = Clock::now();
  const UpdateResult r = manager()->Update(ctx);
  // Well before the updater's 30-second sleep could have ended by itself.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  ASSERT_TRUE(r.err.has_value());
  // The error ends with the updater's last output line before it was killed.
  EXPECT_EQ(r.err->Text(), "update yt-dlp: signal: killed: checking");
  // The process was killed before its sleep ended, not left to finish.
  EXPECT_FALSE(Exists(marker));
}

TEST_F(ManagerTest, OneInstallOrUpdateAtATime) {
  auto gate = std::make_shared<Gate>();
  const std::string ytdlp = FakeTool("1");
  publishYTDLP({{"yt-dlp_linux", ytdlp}});
  // The checksum response is held back by the gate, so the first Ensure blocks inside the lock
  // until the gate opens.
  Response held = Body(Sha256Hex(ytdlp) + "  yt-dlp_linux\n");
  held.gate = gate;
  server_.ServeAsset(kYTDLPRepo, "SHA2-256SUMS", held);

  auto m = manager();
  auto first =
      std::async(std::launch::async, [&] { return m->Ensure(util::Context::Background(), JSRuntime::kDisabled); });
  while (requests(kYTDLPRepo, "SHA2-256SUMS") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto start = Clock::now();
  LogCapture logs;
  // Update returns at once with a message instead of waiting, and reports no error.
  const UpdateResult busy = m->Update(util::Context::Background());
  EXPECT_EQ(busy.text, "An install or update is already running.");
  EXPECT_FALSE(busy.err.has_value());
  // A concurrent Ensure also returns success without waiting, only logging that it skipped.
  EXPECT_TRUE(m->Ensure(util::Context::Background(), JSRuntime::kEnabled).ok());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // the first one is held until released below
  // Still one checksum request: the skipped Ensure did not fetch anything.
  EXPECT_EQ(requests(kYTDLPRepo, "SHA2-256SUMS"), 1u);
  EXPECT_NE(logs.Text().find("level=INFO msg=\"tool install skipped, another one is already running\"\n"),
            std::string::npos)
      << logs.Text();

  // Releases the held response, letting the first Ensure finish its install.
  gate->Open();
  util::Status s = first.get();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(ReadFile(cfg_.YTDLPPath), ytdlp);
  // The lock is free again.
  EXPECT_EQ(m->Update(util::Context::Background()).text, "yt-dlp: Updated");
}

TEST_F(ManagerTest, UnusableBinDir) {
  // The bin directory path names an existing regular file, so creating it fails.
  cfg_.BinDir = dir_->path() + "/file";
  WriteFile(cfg_.BinDir, "x");
  auto m = manager();
  util::Status s = m->Ensure(util::Context::Background(), JSRuntime::kEnabled);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "create bin dir: mkdir " + cfg_.BinDir + ": Not a directory");
  // Update reports the same failure through err with empty text.
  const UpdateResult r = m->Update(util::Context::Background());
  EXPECT_EQ(r.text, "");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Text(), "create bin dir: mkdir " + cfg_.BinDir + ": Not a directory");
}

TEST_F(ManagerTest, EnsureClearsOrphanedDownloads) {
  ASSERT_TRUE(util::MkdirAll(cfg_.BinDir, 0755).ok());
  WriteFile(cfg_.BinDir + "/download-123", "orphan");
  // Two hours old, past the default one-hour orphan age.
  std::filesystem::last_write_time(cfg_.BinDir + "/download-123",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  // yt-dlp is already installed, so Ensure downloads nothing; the orphan is removed on the way.
  WriteFile(cfg_.YTDLPPath, FakeTool("1"), 0755);
  ASSERT_TRUE(manager()->Ensure(util::Context::Background(), JSRuntime::kDisabled).ok());
  EXPECT_EQ(ListDir(cfg_.BinDir), std::vector<std::string>{"yt-dlp"});
}

}  // namespace
}  // namespace framestash::tools
