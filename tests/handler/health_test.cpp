// GET /healthz with fake tools: versions, missing and hanging programs, the
// cache, the database check and the JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/web_fixture.h"

namespace framestash::handler {
namespace {

using testing::WebFixture;
using testing::WriteAll;

class HealthTest : public ::testing::Test {
 protected:
  // A fake program that records each run in `calls` and prints `output`.
  std::string Tool(const std::string& name, const std::string& body) {
    const std::string path = web_->pipeline().tdb().dir() + "/" + name;
    WriteAll(path, "#!/bin/sh\necho " + name + " >> " + calls() + "\n" + body, 0755);
    return path;
  }
  std::string calls() { return web_->pipeline().tdb().dir() + "/calls"; }
  int Calls() {
    std::string text = testing::ReadAll(calls());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  nlohmann::json Check(int want_status) {
    ResponseRecorder w = web_->Do("GET", "/healthz");
    EXPECT_EQ(w.Status(), want_status);
    EXPECT_EQ(w.Headers()[http::field::content_type], "application/json");
    EXPECT_TRUE(!w.Body().empty() && w.Body().back() == '\n');
    return nlohmann::json::parse(w.Body());
  }

  void Make(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    HandlerOptions options;
    options.health_timeout = timeout;
    web_->Build(options);
  }

  std::unique_ptr<WebFixture> web_ = std::make_unique<WebFixture>();
};

TEST_F(HealthTest, ReportsTheDatabaseAndEveryToolVersion) {
  auto& cfg = web_->cfg();
  cfg.YTDLPPath = Tool("yt-dlp", "echo 2025.01.15");
  cfg.FFmpegPath = Tool("ffmpeg", "echo 'ffmpeg version 7.1 Copyright (c) 2000-2024 <the> & co'");
  cfg.FFprobePath = Tool("ffprobe", "echo 'ffprobe version 7.1-<x>&y Copyright'");
  cfg.DenoPath = Tool("deno", "printf 'deno 2.1.4\\342\\200\\250x (stable, release)\\n'");
  cfg.DenoManaged = false;
  Make();

  ResponseRecorder w = web_->Do("GET", "/healthz");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(),
            "{\"status\":\"ok\",\"dependencies\":{\"database\":\"ok\",\"deno\":\"2.1.4\\u2028x\",\"ffmpeg\":\"7.1\","
            "\"ffprobe\":\"7.1-\\u003cx\\u003e\\u0026y\",\"yt-dlp\":\"2025.01.15\"}}\n");
  EXPECT_EQ(Calls(), 4);

  // Cached: a second check runs only the database query, until invalidated.
  Check(200);
  EXPECT_EQ(Calls(), 4);
  web_->handler().InvalidateToolVersions();
  Check(200);
  EXPECT_EQ(Calls(), 8);
}

TEST_F(HealthTest, MissingToolsAndAManagedDenoNotYetInstalled) {
  auto& cfg = web_->cfg();
  cfg.YTDLPPath = web_->pipeline().tdb().dir() + "/no-such-yt-dlp";
  cfg.FFmpegPath = Tool("ffmpeg", "exit 3");
  cfg.FFprobePath = Tool("ffprobe", "true");  // prints nothing
  cfg.DenoPath = web_->pipeline().tdb().dir() + "/bin/deno";
  cfg.DenoManaged = true;
  Make();
  nlohmann::json doc = Check(200);
  EXPECT_EQ(doc["dependencies"]["yt-dlp"], "not installed");
  EXPECT_EQ(doc["dependencies"]["ffmpeg"], "not installed");
  EXPECT_EQ(doc["dependencies"]["ffprobe"], "");
  EXPECT_FALSE(doc["dependencies"].contains("deno"));

  // An external deno that is not there is reported, not left out.
  cfg.DenoManaged = false;
  Make();
  EXPECT_EQ(Check(200)["dependencies"]["deno"], "not installed");
}

TEST_F(HealthTest, AHangingProbeTimesOutItAndEveryLaterProbe) {
  auto& cfg = web_->cfg();
  cfg.YTDLPPath = Tool("yt-dlp", "echo 2025.01.15");
  cfg.FFmpegPath = Tool("ffmpeg", "exec sleep 60");
  cfg.FFprobePath = Tool("ffprobe", "echo 'ffprobe version 7.1'");
  cfg.DenoPath = Tool("deno", "echo 'deno 2.1.4'");
  cfg.DenoManaged = false;
  // One deadline covers every probe: long enough for the quick yt-dlp to
  // answer on a busy machine, and then used up by the hanging ffmpeg.
  Make(std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  nlohmann::json doc = Check(200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(doc["status"], "ok");
  EXPECT_EQ(doc["dependencies"]["yt-dlp"], "2025.01.15");
  EXPECT_EQ(doc["dependencies"]["ffmpeg"], "timed out");
  EXPECT_EQ(doc["dependencies"]["ffprobe"], "timed out");
  EXPECT_EQ(doc["dependencies"]["deno"], "timed out");
}

TEST_F(HealthTest, AnUnreachableDatabaseIsUnhealthyButToolsAreStillListed) {
  web_->cfg().YTDLPPath = Tool("yt-dlp", "echo 2025.01.15");
  Make();
  ASSERT_TRUE(web_->pipeline().tdb().db().Close().ok());
  nlohmann::json doc = Check(503);
  EXPECT_EQ(doc["status"], "unhealthy");
  EXPECT_EQ(doc["dependencies"]["database"], "unreachable");
  EXPECT_EQ(doc["dependencies"]["yt-dlp"], "2025.01.15");
}

}  // namespace
}  // namespace framestash::handler
