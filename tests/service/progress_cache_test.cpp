#include "service/progress_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace framestash::service {
namespace {

using Kind = LogBatch::Kind;

// A stand-in for the stored log: applies batches the way the repository
// does (AppendLogs, ReplaceLogTail).
struct StoredLog {
  std::string text;
  std::size_t appended_bytes = 0;  // bytes that arrived by append
  int replacements = 0;

  void Apply(const LogBatch& batch) {
    switch (batch.kind) {
      case Kind::kNone:
        break;
      case Kind::kAppend:
        text += batch.text;
        appended_bytes += batch.text.size();
        break;
      case Kind::kReplace:
        text.erase(text.size() - std::min(batch.replaces, text.size()));
        text += batch.text;
        ++replacements;
        break;
    }
  }
};

std::string omission(std::uint64_t n) { return LogOmissionLine(n) + "\n"; }

TEST(ProgressCacheTest, BuffersLinesAndHandsOutEachByteOnce) {
  ProgressCache cache;
  cache.AppendLog(1, "dropped: no entry yet");
  EXPECT_EQ(cache.Snapshot(1), "");
  EXPECT_EQ(cache.TakeLogBatch(1).kind, Kind::kNone);

  cache.Start(1);
  EXPECT_EQ(cache.TakeLogBatch(1).kind, Kind::kNone) << "an empty log has nothing to store";
  cache.AppendLog(1, "[download] 10%");
  cache.AppendLog(1, "");
  LogBatch first = cache.TakeLogBatch(1);
  EXPECT_EQ(first.kind, Kind::kAppend);
  EXPECT_EQ(first.text, "[download] 10%\n\n");
  EXPECT_EQ(cache.TakeLogBatch(1).kind, Kind::kNone) << "nothing new";
  cache.AppendLog(1, "[download] 20%");
  EXPECT_EQ(cache.Snapshot(1), "[download] 10%\n\n[download] 20%\n") << "snapshot shows flushed and unflushed";
  EXPECT_EQ(cache.TakeLogBatch(1).text, "[download] 20%\n");
  EXPECT_EQ(cache.Snapshot(2), "");

  cache.Start(1);  // a new run replaces the old buffer
  EXPECT_EQ(cache.Snapshot(1), "");
  cache.AppendLog(1, "again");
  LogBatch again = cache.TakeLogBatch(1);
  EXPECT_EQ(again.kind, Kind::kAppend);
  EXPECT_EQ(again.text, "again\n");

  cache.Delete(1);
  cache.AppendLog(1, "after the end");
  EXPECT_EQ(cache.Snapshot(1), "");
  EXPECT_EQ(cache.TakeLogBatch(1).kind, Kind::kNone);
  EXPECT_EQ(cache.HeldBytes(1), 0u);
}

TEST(ProgressCacheTest, OmissionLineText) {
  EXPECT_EQ(LogOmissionLine(123456789), "FrameStash: 123456789 bytes of output omitted here.");
}

// Small limits, so every byte of the capped log can be spelled out.
TEST(ProgressCacheTest, KeepsTheFirstAndLastLinesAndCountsWhatWasLeftOut) {
  ProgressCache cache(LogLimits{.head = 10, .tail = 12});
  cache.Start(1);
  cache.AppendLog(1, "one");
  cache.AppendLog(1, "two");
  cache.AppendLog(1, "three");  // 8 + 6 bytes do not fit the head: the head ends at "two"
  cache.AppendLog(1, "four");
  EXPECT_EQ(cache.Snapshot(1), "one\ntwo\nthree\nfour\n") << "nothing left out yet";
  cache.AppendLog(1, "five");
  EXPECT_EQ(cache.Snapshot(1), "one\ntwo\n" + omission(6) + "four\nfive\n") << "whole lines leave the tail";

  // A line longer than the whole tail keeps only its end; the lines before
  // it go entirely.
  cache.AppendLog(1, std::string(20, 'x'));
  EXPECT_EQ(cache.Snapshot(1), "one\ntwo\n" + omission(6 + 5 + 5 + 9) + std::string(11, 'x') + "\n");
  cache.AppendLog(1, "end");
  EXPECT_EQ(cache.Snapshot(1), "one\ntwo\n" + omission(6 + 5 + 5 + 9 + 12) + "end\n");

  // The cut inside a long line moves forward to a character boundary.
  ProgressCache utf8(LogLimits{.head = 4, .tail = 8});
  utf8.Start(2);
  utf8.AppendLog(2, "ab");
  std::string accents;
  for (int i = 0; i < 6; ++i) accents += "\xC3\xA9";  // é, two bytes each
  utf8.AppendLog(2, accents);
  EXPECT_EQ(utf8.Snapshot(2), "ab\n" + omission(6) + "\xC3\xA9\xC3\xA9\xC3\xA9\n");
}

// Flushing now and then while a run prints past its cap: the stored copy
// always matches the live log; while nothing has been left out every byte
// arrives once, by append; a log kept from an interrupted earlier run stays
// in front.
TEST(ProgressCacheTest, BatchesKeepTheStoredLogEqualToTheLiveLog) {
  constexpr std::size_t kHead = 64;
  constexpr std::size_t kTail = 256;
  ProgressCache cache(LogLimits{.head = kHead, .tail = kTail});
  const std::string earlier = "[download] 40% (earlier run)\n";
  StoredLog stored{earlier};
  cache.Start(5);
  std::size_t printed = 0;
  bool appends_only = true;
  for (int i = 0; i < 400; ++i) {
    const std::string line = "line " + std::to_string(i) + std::string(i % 23, '.');
    cache.AppendLog(5, line);
    printed += line.size() + 1;
    if (i % 7 == 0 || i == 399) {
      const bool nothing_left_out = cache.Snapshot(5).size() == printed;
      const LogBatch batch = cache.TakeLogBatch(5);
      if (nothing_left_out) {
        EXPECT_NE(batch.kind, Kind::kReplace) << "line " << i;
      } else if (batch.kind == Kind::kReplace) {
        appends_only = false;
        EXPECT_EQ(batch.replaces, stored.text.size() - earlier.size()) << "replaces exactly this run's part";
      }
      stored.Apply(batch);
      ASSERT_EQ(stored.text, earlier + cache.Snapshot(5)) << "after line " << i;
      if (nothing_left_out) {
        EXPECT_EQ(stored.appended_bytes, printed) << "each byte once";
      }
    }
  }
  EXPECT_FALSE(appends_only);
  EXPECT_LE(stored.text.size() - earlier.size(), kHead + kTail + omission(printed).size());
  EXPECT_EQ(cache.Snapshot(5).rfind("line 0\n", 0), 0u);
  EXPECT_NE(cache.Snapshot(5).find("bytes of output omitted here.\n"), std::string::npos);
}

// Output that was never handed out can be left out without touching the
// stored copy: a burst between two flushes still arrives as an append.
TEST(ProgressCacheTest, BurstBeforeTheFirstFlushIsStillAnAppend) {
  ProgressCache cache(LogLimits{.head = 8, .tail = 16});
  cache.Start(1);
  for (int i = 0; i < 50; ++i) cache.AppendLog(1, "burst " + std::to_string(i));
  const LogBatch batch = cache.TakeLogBatch(1);
  EXPECT_EQ(batch.kind, Kind::kAppend);
  EXPECT_EQ(batch.text, cache.Snapshot(1));
}

TEST(ProgressCacheTest, ReturnedBatchesAreHandedOutAgain) {
  ProgressCache cache(LogLimits{.head = 8, .tail = 16});
  cache.Start(1);
  StoredLog stored;
  cache.AppendLog(1, "a");
  stored.Apply(cache.TakeLogBatch(1));
  cache.AppendLog(1, "b");
  const LogBatch failed_append = cache.TakeLogBatch(1);
  cache.ReturnLogBatch(1, failed_append);
  cache.AppendLog(1, "c");
  const LogBatch retry = cache.TakeLogBatch(1);
  EXPECT_EQ(retry.kind, Kind::kAppend);
  EXPECT_EQ(retry.text, "b\nc\n");
  stored.Apply(retry);
  EXPECT_EQ(stored.text, "a\nb\nc\n");

  cache.AppendLog(1, "tail");  // stored past the head, so the cap will move over it
  stored.Apply(cache.TakeLogBatch(1));
  for (int i = 0; i < 10; ++i) cache.AppendLog(1, "more " + std::to_string(i));
  const LogBatch failed_replace = cache.TakeLogBatch(1);
  ASSERT_EQ(failed_replace.kind, Kind::kReplace);
  cache.ReturnLogBatch(1, failed_replace);
  cache.AppendLog(1, "last");
  const LogBatch again = cache.TakeLogBatch(1);
  EXPECT_EQ(again.kind, Kind::kReplace);
  EXPECT_EQ(again.replaces, stored.text.size());
  stored.Apply(again);
  EXPECT_EQ(stored.text, cache.Snapshot(1));
}

// The real limits under 100 MiB of output: the buffers stay near the cap,
// the log keeps exactly its first and last lines, and the omission line
// accounts for every byte in between.
TEST(ProgressCacheTest, HundredMebibytesOfOutputStayWithinTheCap) {
  const LogLimits limits;
  ASSERT_EQ(limits.head, 1u << 20);
  ASSERT_EQ(limits.tail, 16u << 20);
  ProgressCache cache;
  cache.Start(9);
  constexpr std::size_t kLineBytes = 1000;  // with its line feed
  constexpr std::size_t kLines = (100u << 20) / kLineBytes;
  std::string line(kLineBytes - 1, '=');
  StoredLog stored;
  std::size_t max_held = 0;
  for (std::size_t i = 0; i < kLines; ++i) {
    const std::string number = std::to_string(i);
    std::copy(number.begin(), number.end(), line.begin());
    line[number.size()] = ' ';
    cache.AppendLog(9, line);
    if (i % 8192 == 0) {  // about every 8 MiB, as a 10-second flush would
      max_held = std::max(max_held, cache.HeldBytes(9));
      stored.Apply(cache.TakeLogBatch(9));
    }
  }
  stored.Apply(cache.TakeLogBatch(9));
  max_held = std::max(max_held, cache.HeldBytes(9));

  const std::string log = cache.Snapshot(9);
  EXPECT_EQ(stored.text, log);
  EXPECT_LE(max_held, limits.head + limits.tail + limits.tail / 4 + kLineBytes);
  const std::size_t head_lines = limits.head / kLineBytes;
  const std::size_t tail_lines = limits.tail / kLineBytes;
  const std::size_t omitted = (kLines - head_lines - tail_lines) * kLineBytes;
  const std::string marker = omission(omitted);
  ASSERT_EQ(log.size(), (head_lines + tail_lines) * kLineBytes + marker.size());
  EXPECT_EQ(log.compare(0, 2, "0 "), 0);
  EXPECT_EQ(log.compare(head_lines * kLineBytes, marker.size(), marker), 0);
  const std::string first_tail = std::to_string(kLines - tail_lines) + " ";
  EXPECT_EQ(log.compare(head_lines * kLineBytes + marker.size(), first_tail.size(), first_tail), 0);
  const std::string last = std::to_string(kLines - 1) + " ";
  EXPECT_EQ(log.compare(log.size() - kLineBytes, last.size(), last), 0);
}

// A reader appending while two takers and a snapshot reader run, below the
// cap: the appended pieces put together are exactly the whole log.
TEST(ProgressCacheTest, ConcurrentTakesNeverRepeatOrLoseBytes) {
  ProgressCache cache;
  cache.Start(7);
  constexpr int kLines = 2000;
  std::atomic<bool> done{false};
  std::vector<std::string> pieces[2];
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) cache.AppendLog(7, "line " + std::to_string(i));
    done = true;
  });
  std::vector<std::thread> takers;
  for (int f = 0; f < 2; ++f) {
    takers.emplace_back([&, f] {
      while (!done) {
        LogBatch batch = cache.TakeLogBatch(7);
        EXPECT_NE(batch.kind, Kind::kReplace);
        if (batch.kind == Kind::kAppend) pieces[f].push_back(std::move(batch.text));
      }
    });
  }
  std::thread reader([&] {
    while (!done) (void)cache.Snapshot(7);
  });
  writer.join();
  for (auto& t : takers) t.join();
  reader.join();

  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "line " + std::to_string(i) + "\n";
  // Every line is unique, so each piece has one place in the log; laid out in
  // that order the pieces must give the log back exactly.
  std::vector<std::pair<std::size_t, std::string>> placed;
  for (auto& list : pieces) {
    for (auto& piece : list) placed.emplace_back(expected.find(piece), std::move(piece));
  }
  if (LogBatch rest = cache.TakeLogBatch(7); rest.kind == Kind::kAppend) {
    placed.emplace_back(expected.find(rest.text), rest.text);
  }
  std::sort(placed.begin(), placed.end());
  std::string joined;
  for (const auto& [offset, piece] : placed) {
    EXPECT_EQ(offset, joined.size());
    joined += piece;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(cache.Snapshot(7), expected);
}

// Past the cap, with one flusher (as DownloadService serialises them) and a
// snapshot reader racing the writer: the stored copy ends equal to the log.
TEST(ProgressCacheTest, ConcurrentFlushesPastTheCapConverge) {
  ProgressCache cache(LogLimits{.head = 512, .tail = 4096});
  cache.Start(3);
  std::atomic<bool> done{false};
  StoredLog stored;
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) cache.AppendLog(3, "line " + std::to_string(i));
    done = true;
  });
  std::thread flusher([&] {
    while (!done) stored.Apply(cache.TakeLogBatch(3));
  });
  std::thread reader([&] {
    while (!done) EXPECT_LE(cache.Snapshot(3).size(), 512u + 4096u + 64u);
  });
  writer.join();
  flusher.join();
  reader.join();
  stored.Apply(cache.TakeLogBatch(3));
  EXPECT_EQ(stored.text, cache.Snapshot(3));
  EXPECT_NE(stored.text.find("line 4999\n"), std::string::npos);
}

}  // namespace
}  // namespace framestash::service
