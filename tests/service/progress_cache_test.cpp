#include "service/progress_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace framestash::service {
namespace {

TEST(ProgressCacheTest, BuffersLinesAndHandsOutEachByteOnce) {
  ProgressCache cache;
  cache.AppendLog(1, "dropped: no entry yet");
  EXPECT_EQ(cache.Snapshot(1), "");
  EXPECT_EQ(cache.FlushLogs(1), "");

  cache.Start(1);
  cache.AppendLog(1, "[download] 10%");
  cache.AppendLog(1, "");
  EXPECT_EQ(cache.FlushLogs(1), "[download] 10%\n\n");
  EXPECT_EQ(cache.FlushLogs(1), "") << "nothing new";
  cache.AppendLog(1, "[download] 20%");
  EXPECT_EQ(cache.Snapshot(1), "[download] 10%\n\n[download] 20%\n") << "snapshot shows flushed and unflushed";
  EXPECT_EQ(cache.FlushLogs(1), "[download] 20%\n");
  EXPECT_EQ(cache.Snapshot(2), "");

  cache.Start(1);  // a new run replaces the old buffer
  EXPECT_EQ(cache.Snapshot(1), "");
  cache.AppendLog(1, "again");
  EXPECT_EQ(cache.FlushLogs(1), "again\n");

  cache.Delete(1);
  cache.AppendLog(1, "after the end");
  EXPECT_EQ(cache.Snapshot(1), "");
  EXPECT_EQ(cache.FlushLogs(1), "");
}

// A reader appending while two flushers and a snapshot reader run: the
// flushed pieces put together are exactly the whole log.
TEST(ProgressCacheTest, ConcurrentFlushesNeverRepeatOrLoseBytes) {
  ProgressCache cache;
  cache.Start(7);
  constexpr int kLines = 2000;
  std::atomic<bool> done{false};
  std::vector<std::string> pieces[2];
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) cache.AppendLog(7, "line " + std::to_string(i));
    done = true;
  });
  std::vector<std::thread> flushers;
  for (int f = 0; f < 2; ++f) {
    flushers.emplace_back([&, f] {
      while (!done) {
        if (std::string piece = cache.FlushLogs(7); !piece.empty()) pieces[f].push_back(std::move(piece));
      }
    });
  }
  std::thread reader([&] {
    while (!done) (void)cache.Snapshot(7);
  });
  writer.join();
  for (auto& t : flushers) t.join();
  reader.join();

  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "line " + std::to_string(i) + "\n";
  // Every line is unique, so each piece has one place in the log; laid out in
  // that order the pieces must give the log back exactly.
  std::vector<std::pair<std::size_t, std::string>> placed;
  for (auto& list : pieces) {
    for (auto& piece : list) placed.emplace_back(expected.find(piece), std::move(piece));
  }
  if (std::string rest = cache.FlushLogs(7); !rest.empty()) placed.emplace_back(expected.find(rest), rest);
  std::sort(placed.begin(), placed.end());
  std::string joined;
  for (const auto& [offset, piece] : placed) {
    EXPECT_EQ(offset, joined.size());
    joined += piece;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(cache.Snapshot(7), expected);
}

}  // namespace
}  // namespace framestash::service
