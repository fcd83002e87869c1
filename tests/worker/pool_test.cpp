#include "worker/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/pipeline.h"
#include "support/release_server.h"

namespace framestash::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  // Waits until no job is queued or downloading.
  bool AllFinished(std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto all = p.download_repo.GetAll("", "", 1000, 0);
      bool busy = !all.ok();
      if (all.ok()) {
        for (const auto& d : *all) busy = busy || d.Status == "queued" || d.Status == "downloading";
      }
      if (!busy) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::Pipeline p;
  const std::string events = p.tdb().dir() + "/events";
};

TEST_F(PoolTest, AQueuedURLEndsUpInTheLibrary) {
  // End to end: a job stored as queued, found by the queue check, downloaded
  // by the real yt-dlp from a loopback server, imported into the library.
  testing::ReleaseServer server;
  testing::Response clip;
  clip.body = testing::ReadAll(testing::SampleClip());
  clip.headers = {{"Content-Type", "video/mp4"}};
  server.Handle("/v/clip.mp4", clip);
  p.tdb().Exec(
      "INSERT INTO presets (name, is_default, format_mode, format, write_info_json) "
      "VALUES ('keep', 1, 'default', '', 1)");
  const auto job = p.Queue(server.BaseURL() + "/v/clip.mp4");  // never submitted
  Pool pool(p.downloads, 1, {.bufferCapacity = 100, .checkPeriod = 50ms});
  pool.Start();
  ASSERT_TRUE(AllFinished(60s));
  pool.Stop();
  EXPECT_EQ(p.Stored(job.ID).Status, "completed") << p.Stored(job.ID).ErrorMessage.value_or("");
  auto listing = p.library_svc.GetAll("", "", "");
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->items.size(), 1u);
  EXPECT_EQ(listing->items[0]->Name, "clip");
  EXPECT_EQ(listing->items[0]->SourceURL, job.URL);
}

TEST_F(PoolTest, TwoWorkersRunFiveJobsTwoAtATimeInSubmissionOrder) {
  // Each run records its start and end; the URL names the job.
  // jobN ends only once its pair (job1 and job2, job3 and job4, then job5
  // alone) has started, or after 60 s: the workers overlap, and the pairs
  // start in order, however slowly the machine schedules them.
  p.FakeYTDLP("for a; do url=$a; done\necho \"start $url\" >> " + events +
              "\nn=${url#job}; t=$(( (n + 1) / 2 * 2 )); [ $t -gt 5 ] && t=5" +
              "\ni=0; while [ \"$(grep -c start " + events + ")\" -lt $t ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done" +
              "\necho \"end $url\" >> " + events + "\n");
  Pool pool(p.downloads, 2, {.bufferCapacity = 100, .checkPeriod = 60s});
  pool.Start();
  for (int i = 1; i <= 5; ++i) pool.Submit(p.Queue("job" + std::to_string(i)));
  ASSERT_TRUE(AllFinished(120s));
  pool.Stop();

  std::istringstream in(testing::ReadAll(events));
  std::vector<std::string> starts;
  int running = 0, most = 0;
  for (std::string word, url; in >> word >> url;) {
    if (word == "start") {
      starts.push_back(url);
      most = std::max(most, ++running);
    } else {
      --running;
    }
  }
  // Two start together, so the order within a pair is the scheduler's; the
  // pairs follow the order of submission.
  ASSERT_EQ(starts.size(), 5u);
  std::sort(starts.begin(), starts.begin() + 2);
  std::sort(starts.begin() + 2, starts.begin() + 4);
  EXPECT_EQ(starts, (std::vector<std::string>{"job1", "job2", "job3", "job4", "job5"}));
  EXPECT_EQ(most, 2);
}

TEST_F(PoolTest, JobsThatDoNotFitTheBufferRunThroughTheQueueCheck) {
  p.FakeYTDLP("exit 0\n");
  Pool pool(p.downloads, 2, {.bufferCapacity = 3, .checkPeriod = 50ms});
  pool.Start();
  for (int i = 0; i < 20; ++i) pool.Submit(p.Queue("job" + std::to_string(i)));
  // A retried job is not submitted; the queue check finds it.
  ASSERT_TRUE(AllFinished(30s));
  ASSERT_TRUE(p.downloads.Retry(1).ok());
  EXPECT_TRUE(AllFinished(10s));
  pool.Stop();
  auto all = p.download_repo.GetAll("", "", 100, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 20u);
  for (const auto& d : *all) EXPECT_EQ(d.Status, "error") << d.ID;  // ran: nothing was downloaded
}

TEST_F(PoolTest, StopKillsRunningJobsAndTheNextStartRequeuesThem) {
  p.FakeYTDLP("echo \"$$\" >> " + events + "\nsleep 60\n");
  {
    Pool pool(p.downloads, 2, {.bufferCapacity = 100, .checkPeriod = 60s});
    pool.Start();
    const auto a = p.Queue("a");
    const auto b = p.Queue("b");
    pool.Submit(a);
    pool.Submit(b);
    // Both have started once both fakes wrote their process ids.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    auto started = [&] {
      const std::string text = testing::ReadAll(events);
      return std::count(text.begin(), text.end(), '\n');
    };
    while (started() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(started(), 2) << "the two jobs never started";
    const auto start = std::chrono::steady_clock::now();
    pool.Stop();
    // Well before the fakes' own sleeps could have ended by themselves.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(p.Stored(a.ID).Status, "downloading");
    EXPECT_EQ(p.Stored(b.ID).Status, "downloading");
    pool.Submit(p.Queue("after stop"));  // ignored
  }
  fs::create_directories(p.downloads.tempDirFor(1));
  p.FakeYTDLP("exit 0\n");
  Pool next(p.downloads, 1, {.bufferCapacity = 100, .checkPeriod = 50ms});
  next.Start();
  EXPECT_FALSE(fs::exists(p.downloads.tempDirFor(1)));
  EXPECT_TRUE(AllFinished(30s));
  next.Stop();
  EXPECT_EQ(p.Stored(1).Status, "error");
  EXPECT_EQ(p.Stored(2).Status, "error");
}

}  // namespace
}  // namespace framestash::worker
