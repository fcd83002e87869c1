// Whole-program tests of start-up and shutdown: the real binary, real files,
// real signals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "support/http_client.h"
#include "support/program.h"
#include "support/release_server.h"
#include "util/fs.h"

namespace framestash {
namespace {

namespace fs = std::filesystem;
using testing::RunProgram;

// htpasswd -bnBC 4 "" pw
const std::string kHash = "$2y$04$0uNICdrzBhQniYP9bQxWr.5Bme7ectKgf2VaTU3/CL.3FfwR07fc.";
// The hint field every credential error line ends with, written as it appears in the log output,
// with its inner quotes and backslashes escaped.
const std::string kHint = "hint=\"htpasswd -bnBC 12 \\\"\\\" 'your-password' | tr -d ':\\\\n'\"";

// Each test gets its own temporary directory and a random free port. The data path under the
// directory is not created, so tests can check whether the program made it.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = util::TempDir::Create(::testing::TempDir(), "framestash-run-");
    ASSERT_TRUE(dir.ok());
    // The TempDir is kept for the whole test and is moved in only after the status check passed.
    dir_.emplace(std::move(dir).value());
    // Left uncreated on purpose: the argument and credential tests expect it to still be missing
    // afterwards.
    data_ = dir_->path() + "/data";
    port_ = FreePort();
  }

  // A socket bound to `port` on every interface, as the server binds its own;
  // not valid when the port is taken.
  static util::UniqueFd TryBindAll(int port) {
    // A dual-stack IPv6 socket. Turning IPV6_V6ONLY off makes the bind claim the IPv4 port as
    // well, as the server's all-interfaces bind does.
    util::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    // On failure the descriptor is reset, so valid() reports that the port is taken. On success
    // the socket closes when the returned fd is destroyed.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
    return fd;
  }

  // Records a failure but still returns the invalid fd, so the test goes on to its other checks.
  static util::UniqueFd BindAll(int port) {
    util::UniqueFd fd = TryBindAll(port);
    EXPECT_TRUE(fd.valid()) << "bind port " << port;
    return fd;
  }

  // A port nobody listens on right now, for the program to listen on, picked
  // at random below the kernel's ephemeral range. The kernel hands out ports
  // in that range to every outgoing connection and every bind to port 0, so
  // one taken from there can go to another process (tests running side by
  // side connect all the time) before the program binds it.
  static int FreePort() {
    constexpr int kFirst = 10000;
    int ephemeral_first = 32768;
    // Reads the first number of the kernel's local port range and keeps 32768 if the file cannot
    // be read. For a range starting at 32768, ports are picked from 10000 to 32767.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_first;
    // With fewer than 1000 ports below the range, there are too few to pick from at random.
    if (ephemeral_first - kFirst < 1000) {
      ADD_FAILURE() << "the ephemeral port range starts at " << ephemeral_first << ", leaving no ports to pick from";
      return 0;
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFirst, ephemeral_first - 1);
    // Each trial socket closes at once, so a port is only known to be free at the moment of the
    // check. 100 tries make a run of taken ports unlikely to exhaust the search.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = pick(random);
      if (TryBindAll(port).valid()) return port;
    }
    ADD_FAILURE() << "no free port between " << kFirst << " and " << ephemeral_first;
    return 0;
  }

  // `extra` entries replace same-named defaults. An empty value still sets the variable, which is
  // how the credential tests blank the username or hash.
  std::vector<std::pair<std::string, std::string>> Env(std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"FRAMESTASH_DATA_DIR", data_},
        {"FRAMESTASH_USERNAME", "admin"},
        {"FRAMESTASH_PASSWORD_HASH", kHash},
        // Nothing listens there: the start-up tool install fails at once and
        // never reaches the internet.
        {"FRAMESTASH_RELEASE_BASE_URL", "http://127.0.0.1:9"},
        {"FRAMESTASH_PORT", std::to_string(port_)},
    };
    for (auto& e : extra) {
      std::erase_if(env, [&](const auto& kv) { return kv.first == e.first; });
      env.push_back(std::move(e));
    }
    return env;
  }

  // Sends SIGTERM once the program says it is running.
  static std::vector<int> TermWhenStarted(const std::string& err, bool* sent, int count = 1) {
    if (*sent || err.find("FrameStash starting") == std::string::npos) return {};
    *sent = true;
    return std::vector<int>(static_cast<std::size_t>(count), SIGTERM);
  }

  std::optional<util::TempDir> dir_;
  std::string data_;
  int port_ = 0;
};

// Any argument, even an empty string, ends the run with status 2 and the arguments listed in
// quotes, before the data directory is made.
TEST_F(StartupTest, AnyArgumentIsRefusedWithStatusTwoAndNoLog) {
  auto run = RunProgram(Env(), {""});
  EXPECT_EQ(run.status, "exit status 2");
  EXPECT_EQ(run.err,
            "framestash takes no arguments; configure it with FRAMESTASH_* environment variables (got [\"\"])\n");
  run = RunProgram(Env(), {"--port", "9000 x"});
  EXPECT_EQ(run.err,
            "framestash takes no arguments; configure it with FRAMESTASH_* environment variables "
            "(got [\"--port\" \"9000 x\"])\n");
  EXPECT_FALSE(fs::exists(data_));
}

// Each bad credential exits with status 1 before the data directory exists. The not-bcrypt cases
// match only a prefix, because the error text goes on.
TEST_F(StartupTest, CredentialChecks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  // The cost case splices "16" over the two characters at offsets 4 and 5 of kHash, which the
  // expected error reports as cost 16.
  const Case cases[] = {
      {"no user",
       {{"FRAMESTASH_USERNAME", ""}},
       "level=ERROR msg=\"FRAMESTASH_USERNAME and FRAMESTASH_PASSWORD_HASH are required\" " + kHint + "\n"},
      {"no hash",
       {{"FRAMESTASH_PASSWORD_HASH", ""}},
       "level=ERROR msg=\"FRAMESTASH_USERNAME and FRAMESTASH_PASSWORD_HASH are required\" " + kHint + "\n"},
      {"cost 16",
       {{"FRAMESTASH_PASSWORD_HASH", kHash.substr(0, 4) + "16" + kHash.substr(6)}},
       "level=ERROR msg=\"FRAMESTASH_PASSWORD_HASH is not usable\" err=\"bcrypt cost 16 is above the usable "
       "maximum 15\" " +
           kHint + "\n"},
      {"not bcrypt",
       {{"FRAMESTASH_PASSWORD_HASH", "secret"}},
       "level=ERROR msg=\"FRAMESTASH_PASSWORD_HASH is not usable\" err=\"not a bcrypt hash: "},
      {"stray line feed",
       {{"FRAMESTASH_PASSWORD_HASH", kHash + "\n"}},
       "level=ERROR msg=\"FRAMESTASH_PASSWORD_HASH is not usable\" err=\"not a bcrypt hash: "},
  };
  for (const Case& c : cases) {
    auto run = RunProgram(Env(c.env));
    EXPECT_EQ(run.status, "exit status 1") << c.name;
    EXPECT_NE(run.err.find(c.want), std::string::npos) << c.name << ": " << run.err;
    EXPECT_FALSE(fs::exists(data_)) << c.name;
  }
}

// A fresh start creates the data directory and its subdirectories. It warns about an ffmpeg
// missing at the configured path, reports the managed yt-dlp as missing, and logs starting,
// shutting down and shutdown complete in that order.
TEST_F(StartupTest, FreshDataDirectoryRunsAndShutsDownCleanly) {
  bool sent = false;
  auto run = RunProgram(Env({{"FRAMESTASH_FFMPEG_PATH", "/nonexistent/ffmpeg"}}), {},
                        [&](const std::string& err) { return TermWhenStarted(err, &sent); });
  EXPECT_EQ(run.status, "ok") << run.err;
  for (const char* dir : {"", "/library", "/temp", "/bin", "/archives"}) {
    EXPECT_TRUE(fs::is_directory(data_ + dir)) << dir;
  }
  EXPECT_NE(run.err.find("level=WARN msg=\"dependency not found in PATH, related features will fail until it is "
                         "installed\" dependency=ffmpeg path=/nonexistent/ffmpeg\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("level=INFO msg=\"managed dependency missing, a download will be attempted\" "
                         "dependency=yt-dlp path=" +
                         data_ + "/bin/yt-dlp\n"),
            std::string::npos)
      << run.err;
  const auto starting = run.err.find("msg=\"FrameStash starting\" data_dir=" + data_ + " library_dir=" + data_ +
                                     "/library temp_dir=" + data_ + "/temp user=admin\n");
  const auto stopping = run.err.find("msg=\"shutting down\"");
  const auto complete = run.err.find("msg=\"shutdown complete\"");
  ASSERT_NE(starting, std::string::npos) << run.err;
  ASSERT_NE(stopping, std::string::npos);
  ASSERT_NE(complete, std::string::npos);
  EXPECT_LT(starting, stopping);
  EXPECT_LT(stopping, complete);

  // The log was checkpointed into the main file.
  const std::string db = data_ + "/framestash.db";
  // A WAL file that is absent or empty means its content reached the main database file.
  EXPECT_TRUE(!fs::exists(db + "-wal") || fs::file_size(db + "-wal") == 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // The highest applied migration must be 18, so a new migration means updating this number.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT max(version) FROM schema_migrations", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 18);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

TEST_F(StartupTest, ServesTheWebInterfaceUntilTheSignal) {
  bool sent = false;
  std::string health;
  // The callback blocks while polling, so the signal is only sent after /healthz answered or 60
  // seconds passed.
  auto run = RunProgram(Env(), {}, [&](const std::string& err) -> std::vector<int> {
    if (sent || err.find("msg=\"starting server\"") == std::string::npos) return {};
    sent = true;
    // The listener is up once the server says so; ask it before stopping.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (health.empty() && std::chrono::steady_clock::now() < give_up) {
      // A new client for each attempt, retried every 10 milliseconds, because connections fail
      // until the listener is up.
      testing::HttpClient client(port_);
      if (auto got = client.Get("/healthz")) health = got->body();
      if (health.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {SIGTERM};
  });
  EXPECT_EQ(run.status, "ok") << run.err;
  EXPECT_NE(health.find("\"status\":\"ok\""), std::string::npos) << health;
  // The log line shows the listen address as ":port" with no host, and the request log records the
  // health check.
  EXPECT_NE(run.err.find("msg=\"starting server\" addr=:" + std::to_string(port_) + " base_url=\"\" https=false"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("msg=request method=GET path=/healthz status=200"), std::string::npos) << run.err;
}

// The test keeps a listening socket on the port. The listen error is logged only after shutdown
// completes, and the run exits with status 1.
TEST_F(StartupTest, APortInUseEndsTheRunAfterTheWholeShutdown) {
  util::UniqueFd taken = BindAll(port_);
  ASSERT_EQ(::listen(taken.get(), 1), 0);

  auto run = RunProgram(Env());
  EXPECT_EQ(run.status, "exit status 1") << run.err;
  const auto stopping = run.err.find("msg=\"shutting down\"");
  const auto complete = run.err.find("msg=\"shutdown complete\"");
  const auto failed = run.err.find("level=ERROR msg=\"server error\" err=\"listen tcp :" + std::to_string(port_) +
                                   ": Address already in use\"");
  ASSERT_NE(stopping, std::string::npos) << run.err;
  ASSERT_NE(complete, std::string::npos) << run.err;
  ASSERT_NE(failed, std::string::npos) << run.err;
  EXPECT_LT(stopping, complete);
  EXPECT_LT(complete, failed);
}

// Leftover cookies-*.txt files directly in the temp directory are removed at start. The same name
// inside a job's subdirectory and other files in temp are kept.
TEST_F(StartupTest, StaleCookieFilesOfAKilledRunAreRemoved) {
  fs::create_directories(data_ + "/temp/7");
  std::ofstream(data_ + "/temp/cookies-123456.txt") << "# Netscape HTTP Cookie File\n";
  std::ofstream(data_ + "/temp/7/cookies-1.txt") << "a job's own file";
  std::ofstream(data_ + "/temp/notes.txt") << "kept";
  bool sent = false;
  auto run = RunProgram(Env(), {}, [&](const std::string& err) { return TermWhenStarted(err, &sent); });
  EXPECT_EQ(run.status, "ok") << run.err;
  EXPECT_FALSE(fs::exists(data_ + "/temp/cookies-123456.txt"));
  EXPECT_TRUE(fs::exists(data_ + "/temp/notes.txt"));
  EXPECT_TRUE(fs::exists(data_ + "/temp/7/cookies-1.txt"));
}

TEST_F(StartupTest, MissingManagedYTDLPIsInstalledInTheBackground) {
  const std::string tool = "#!/bin/sh\necho 2026.01.01\n";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(tool.data()), tool.size(), digest);
  std::string hex;
  // Two lowercase hex digits per byte give the 64-character digest that the checksum list must
  // match.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  // The asset name depends on the build architecture, so the server offers the file the program
  // will ask for.
  const std::string asset = std::string(FRAMESTASH_ARCH) == "aarch64" ? "yt-dlp_linux_aarch64" : "yt-dlp_linux";
  testing::ReleaseServer server;
  testing::Response sums;
  // A checksum list line: the digest, two spaces, then the asset name.
  sums.body = hex + "  " + asset + "\n";
  server.ServeAsset("yt-dlp/yt-dlp", "SHA2-256SUMS", sums);
  testing::Response binary;
  binary.body = tool;
  server.ServeAsset("yt-dlp/yt-dlp", asset, binary);

  bool sent = false;
  // The signal waits for the install log line, so the file is fully written before shutdown is
  // checked.
  auto run = RunProgram(Env({{"FRAMESTASH_RELEASE_BASE_URL", server.BaseURL()}}), {}, [&](const std::string& err) {
    if (sent || err.find("msg=\"yt-dlp installed\"") == std::string::npos) return std::vector<int>{};
    sent = true;
    return std::vector<int>{SIGTERM};
  });
  EXPECT_EQ(run.status, "ok") << run.err;
  EXPECT_TRUE(sent) << run.err;
  std::ifstream installed(data_ + "/bin/yt-dlp");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(installed), {}), tool);
}

// Three SIGTERMs arrive together, and the run must still finish its whole shutdown and exit
// cleanly.
TEST_F(StartupTest, SecondSignalDoesNotCutShutdownShort) {
  bool sent = false;
  auto run = RunProgram(Env(), {}, [&](const std::string& err) { return TermWhenStarted(err, &sent, 3); });
  EXPECT_EQ(run.status, "ok") << run.err;
  EXPECT_NE(run.err.find("msg=\"shutdown complete\""), std::string::npos) << run.err;
}

TEST_F(StartupTest, SchedulerQueuesADueSubscriptionAndStopsWithTheProgram) {
  // A first run creates the database; a subscription whose next run passed
  // while the program was down is queued by the next run's first check.
  bool sent = false;
  ASSERT_EQ(RunProgram(Env(), {}, [&](const std::string& err) { return TermWhenStarted(err, &sent); }).status, "ok");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((data_ + "/framestash.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The row is written straight into the database with a next run already past and a URL where
  // nothing listens, so the program queues a download that fails fast.
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO subscriptions (name, url, enabled, refresh_mode, schedule_kind, cron_expr, "
                         "output_dir, prune_removed, next_run_at) VALUES ('s', 'http://127.0.0.1:9/list', 1, "
                         "'skip', 'hourly', '0 * * * *', 's', 0, '2026-01-01 03:00:00 +0000 UTC')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  sent = false;
  // A scheduler interval of 1 makes the first check come soon. The signal waits until both the
  // start line and the queued line are present.
  auto run = RunProgram(Env({{"FRAMESTASH_SCHEDULER_INTERVAL", "1"}}), {}, [&](const std::string& err) {
    if (sent || err.find("msg=\"scheduler: queued subscription\" subscription_id=1") == std::string::npos ||
        err.find("FrameStash starting") == std::string::npos) {
      return std::vector<int>{};
    }
    sent = true;
    return std::vector<int>{SIGTERM};
  });
  EXPECT_EQ(run.status, "ok") << run.err;
  const auto queued = run.err.find("msg=\"scheduler: queued subscription\" subscription_id=1 download_id=1");
  const auto complete = run.err.find("msg=\"shutdown complete\"");
  ASSERT_NE(queued, std::string::npos) << run.err;
  ASSERT_NE(complete, std::string::npos) << run.err;
  EXPECT_LT(queued, complete);
}

// Invalid settings fall back to defaults and are reported as plain lines before any JSON record:
// workers first, then the log level. Every later line must be a JSON object with time, level and
// msg.
TEST_F(StartupTest, JSONLogsAndInvalidSettingsLines) {
  bool sent = false;
  auto run = RunProgram(
      Env({{"FRAMESTASH_LOG_FORMAT", "JSON"}, {"FRAMESTASH_LOG_LEVEL", "loud"}, {"FRAMESTASH_WORKERS", "0"}}), {},
      [&](const std::string& err) { return TermWhenStarted(err, &sent); });
  EXPECT_EQ(run.status, "ok");
  std::istringstream lines(run.err);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "invalid FRAMESTASH_WORKERS: 0 is below the minimum 1, using default 2");
  std::getline(lines, line);
  EXPECT_EQ(line, "invalid FRAMESTASH_LOG_LEVEL \"loud\": unknown level name \"loud\", using info");
  int records = 0;
  while (std::getline(lines, line)) {
    // Parses without exceptions; is_discarded marks a line that is not JSON.
    auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << line;
    EXPECT_TRUE(doc.contains("time") && doc.contains("level") && doc.contains("msg"));
    ++records;
    if (doc["msg"] == "FrameStash starting") {
      EXPECT_EQ(doc["user"], "admin");
    }
  }
  EXPECT_GE(records, 3);
}

TEST_F(StartupTest, UncreatableDirectoryAndUnusableDatabaseAreFatal) {
  fs::create_directories(data_);
  // A regular file where the library directory belongs makes directory creation fail with "Not a
  // directory".
  std::ofstream(data_ + "/library") << "a file where a directory belongs";
  auto run = RunProgram(Env());
  EXPECT_EQ(run.status, "exit status 1");
  EXPECT_NE(run.err.find("level=ERROR msg=\"failed to create directory\" dir=" + data_ + "/library err=\"mkdir " +
                         data_ + "/library: Not a directory\"\n"),
            std::string::npos)
      << run.err;

  // The file is removed so the second run gets past directory creation and reaches a database file
  // of 4096 bytes that are not a database.
  fs::remove(data_ + "/library");
  std::ofstream(data_ + "/framestash.db") << std::string(4096, 'x');
  run = RunProgram(Env());
  EXPECT_EQ(run.status, "exit status 1");
  EXPECT_NE(run.err.find("level=ERROR msg=\"failed to initialize database\" err=\"enable wal mode: file is not a "
                         "database\"\n"),
            std::string::npos)
      << run.err;
}

TEST_F(StartupTest, ManagedToolDirectoryComesFirstOnThePath) {
  // A fake ffmpeg in the managed directory is found before any other.
  fs::create_directories(data_ + "/bin");
  // Fake tools that only exit 0 are made owner-executable in the managed directory.
  for (const char* tool : {"ffmpeg", "ffprobe", "yt-dlp"}) {
    const std::string path = data_ + "/bin/" + tool;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  bool sent = false;
  // PATH points nowhere, so no "dependency" line in the log means all three tools were found in
  // the managed directory.
  auto run = RunProgram(Env({{"PATH", "/nonexistent"}}), {},
                        [&](const std::string& err) { return TermWhenStarted(err, &sent); });
  EXPECT_EQ(run.status, "ok") << run.err;
  EXPECT_EQ(run.err.find("dependency"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace framestash
