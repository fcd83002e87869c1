/*
 * Covers the structured logger: level parsing and naming with numeric offsets, text and JSON
 * records at a fixed instant, level filtering, Go-style duration text, and whole lines when
 * several threads share one logger. Render takes the time as an argument and returns the line, so
 * the rendering tests compare exact strings. Log writes to a descriptor, which the concurrency
 * test reads back.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace framestash::log {
namespace {

using namespace std::chrono;

const auto kTime = system_clock::time_point(seconds(1772330400));  // 2026-03-01T02:00:00Z

TEST(LogTest, ParseLevelAcceptsNamesAnyCaseWithOffsets) {
  // Levels sit four apart (DEBUG -4, INFO 0, WARN 4, ERROR 8) and a +n or -n suffix shifts them.
  // So WARN-1 is 3 and error+10 is 18.
  const std::pair<const char*, int> good[] = {
      {"debug", -4}, {"INFO", 0}, {"Warn", 4}, {"error", 8}, {"info+2", 2}, {"WARN-1", 3}, {"error+10", 18},
  };
  for (const auto& [in, want] : good) {
    auto got = ParseLevel(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (const char* bad : {"", "verbose", "info+", "info+x", "warning"}) EXPECT_FALSE(ParseLevel(bad).ok()) << bad;
}

TEST(LogTest, LevelNamesCarryOffsets) {
  EXPECT_EQ(LevelName(-4), "DEBUG");
  EXPECT_EQ(LevelName(2), "INFO+2");
  // A value between levels is named from the level below it, so 3 reads INFO+3 rather than WARN-1.
  // A negative offset appears only below DEBUG.
  EXPECT_EQ(LevelName(3), "INFO+3");
  EXPECT_EQ(LevelName(8), "ERROR");
  EXPECT_EQ(LevelName(-6), "DEBUG-2");
}

TEST(LogTest, TextRecordQuotesOnlyWhatNeedsIt) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Logger logger(level::kInfo, Format::kText);
  // Only values holding a space, or empty ones, are quoted. Errors print as their text, and
  // durations print Go-style, so 1500 ms becomes 1.5s.
  const std::string line = logger.Render(kTime, level::kWarn, "dependency not found",
                                         {{"dependency", "ffmpeg"},
                                          {"path", "/opt/my tools/ffmpeg"},
                                          {"download_id", 42},
                                          {"ok", false},
                                          {"err", util::Error("exit status 1")},
                                          {"elapsed", milliseconds(1500)},
                                          {"empty", ""}});
  EXPECT_EQ(line,
            "time=2026-03-01T02:00:00.000Z level=WARN msg=\"dependency not found\" dependency=ffmpeg "
            "path=\"/opt/my tools/ffmpeg\" download_id=42 ok=false err=\"exit status 1\" elapsed=1.5s empty=\"\"\n");
}

TEST(LogTest, JSONRecordIsOneObjectPerLine) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Logger logger(level::kDebug, Format::kJSON);
  const std::string line = logger.Render(kTime, level::kInfo, "FrameStash starting",
                                         {{"user", "ad\"min\n"}, {"workers", 2}, {"err", util::Error("x: y")}});
  ASSERT_EQ(line.back(), '\n');
  // The newline inside the user value must come out escaped, so the only raw newline is the
  // terminator.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto doc = nlohmann::json::parse(line);
  EXPECT_EQ(doc["time"], "2026-03-01T02:00:00.000Z");
  EXPECT_EQ(doc["level"], "INFO");
  EXPECT_EQ(doc["msg"], "FrameStash starting");
  EXPECT_EQ(doc["user"], "ad\"min\n");
  EXPECT_EQ(doc["workers"], 2);
  EXPECT_EQ(doc["err"], "x: y");
}

TEST(LogTest, RecordsBelowTheLevelAreDropped) {
  Logger logger(level::kWarn, Format::kText);
  EXPECT_FALSE(logger.Enabled(level::kInfo));
  EXPECT_TRUE(logger.Enabled(level::kWarn));
  EXPECT_TRUE(logger.Enabled(level::kError));
}

TEST(LogTest, DurationsReadLikeGo) {
  // The largest units that fit are used: 90 s is 1m30s and 1500 µs is 1.5ms, while zero prints as
  // 0s.
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), "0s"},          {nanoseconds(999), "999ns"},       {microseconds(1500), "1.5ms"},
      {seconds(90), "1m30s"},          {hours(1) + seconds(3), "1h0m3s"}, {milliseconds(-250), "-250ms"},
      {milliseconds(10010), "10.01s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDuration(in), want);
}

// Several threads logging through one logger must leave whole lines. Neither
// output kind below makes concurrent write(2)s safe on its own: a memory file
// does not serialise its file position between writers, and a pipe keeps a
// write whole only up to PIPE_BUF bytes.
TEST(LogTest, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  // Long enough to pass PIPE_BUF, so a pipe may take it in several pieces.
  const std::string payload(3 * PIPE_BUF, 'u');

  // Reads to end of file and retries on EINTR. On the pipe it returns only once every write end is
  // closed.
  auto readAll = [](int fd) {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  };
  auto logConcurrently = [&](const Logger& logger) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          // Odd records carry a payload three times PIPE_BUF, so lines of very different sizes
          // interleave.
          logger.Log(level::kInfo, "record", {{"thread", t}, {"i", i}, {"payload", i % 2 ? payload : "short"}});
        }
      });
    }
  };
  auto expectWholeRecords = [&](const std::string& text, const char* output) {
    int records = 0;
    std::size_t start = 0;
    // Each newline-ended slice must parse as JSON on its own. A record torn by another thread's
    // write fails to parse.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++records) {
      auto record = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      ASSERT_FALSE(record.is_discarded()) << output << ": line " << records + 1 << " is not a whole record";
    }
    EXPECT_EQ(start, text.size()) << output << ": text after the last line";
    EXPECT_EQ(records, kThreads * kRecords) << output;
  };

  {
    util::UniqueFd file(::memfd_create("log", MFD_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // logConcurrently joins its jthreads before returning, so every record has been written before
    // the file is rewound past the writers' shared offset and read.
    logConcurrently(Logger(level::kInfo, Format::kJSON, file.get()));
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    expectWholeRecords(readAll(file.get()), "memory file");
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    util::UniqueFd read_end(fds[0]);
    util::UniqueFd write_end(fds[1]);
    std::string text;
    // The reader drains the pipe concurrently so the writers never block on a full buffer.
    std::jthread reader([&] { text = readAll(read_end.get()); });
    logConcurrently(Logger(level::kInfo, Format::kJSON, write_end.get()));
    // Closing the only write end lets the reader see end of file.
    write_end.Reset();
    reader.join();
    expectWholeRecords(text, "pipe");
  }
}

}  // namespace
}  // namespace framestash::log
