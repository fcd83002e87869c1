#include "service/download_progress.h"

#include <gtest/gtest.h>

#include "service/progress_cache.h"

namespace framestash::service {
namespace {

struct LineCase {
  const char* name;
  const char* line;
  bool progress;  // false: the line shows no progress at all
  std::optional<double> percent;
  const char* downloaded;
  const char* total;
  const char* speed;
  const char* eta;
};

// Lines as yt-dlp prints them with --newline (padding included), and lines
// that look like progress but are not what yt-dlp writes.
const LineCase kLines[] = {
    {"known size", "[download]  45.3% of   10.00MiB at    1.23MiB/s ETA 00:05", true, 45.3, "4.5 MiB", "10.0 MiB",
     "1.2 MiB/s", "00:05"},
    {"start, nothing known yet", "[download]   0.0% of   10.00MiB at  Unknown B/s ETA Unknown", true, 0.0, "0 B",
     "10.0 MiB", "", ""},
    {"estimated size with fragments", "[download]  12.0% of ~  50.00MiB at  800.00KiB/s ETA 01:02 (frag 3/25)", true,
     12.0, "6.0 MiB", "~50.0 MiB", "800.0 KiB/s", "01:02"},
    {"estimate glued to its number", "[download]  12.0% of ~50.00MiB at 800.00KiB/s ETA 01:02:03", true, 12.0,
     "6.0 MiB", "~50.0 MiB", "800.0 KiB/s", "01:02:03"},
    {"finished", "[download] 100% of   10.00MiB in 00:00:05 at 2.00MiB/s", true, 100.0, "10.0 MiB", "10.0 MiB",
     "2.0 MiB/s", ""},
    {"unknown size with elapsed time", "[download]    1.00MiB at  500.00KiB/s (00:00:02)", true, std::nullopt,
     "1.0 MiB", "", "500.0 KiB/s", ""},
    {"unknown size, bytes", "[download]  512.00B at   10.00KiB/s", true, std::nullopt, "512 B", "", "10.0 KiB/s",
     ""},
    {"percent without size", "[download]  45.3% at    1.23MiB/s ETA 00:05 (frag 7)", true, 45.3, "", "",
     "1.2 MiB/s", "00:05"},
    {"ETA beyond 99 hours", "[download]   1.0% of    1.00GiB at    1.00KiB/s ETA --:--:--", true, 1.0, "10.2 MiB",
     "1.0 GiB", "1.0 KiB/s", ""},

    {"nothing known", "[download]   N/A% at  Unknown B/s ETA Unknown", false, std::nullopt, "", "", "", ""},
    {"destination", "[download] Destination: /tmp/1/item-00001/clip.mp4", false, std::nullopt, "", "", "", ""},
    {"already downloaded", "[download] /tmp/x.mp4 has already been downloaded", false, std::nullopt, "", "", "", ""},
    {"other prefix", "[youtube]  45.3% of 10.00MiB at 1.23MiB/s ETA 00:05", false, std::nullopt, "", "", "", ""},
    {"no blank after the prefix", "[download]45.3% of 10.00MiB", false, std::nullopt, "", "", "", ""},
    {"percent above 100", "[download] 105.2% of ~  10.00MiB at 1.00MiB/s ETA 00:00", false, std::nullopt, "", "", "", ""},
    {"negative percent", "[download]  -5.0% of 10.00MiB at 1.00MiB/s ETA 00:05", false, std::nullopt, "", "", "", ""},
    {"unknown unit", "[download]  45.3% of 10.00MB at 1.23MiB/s ETA 00:05", false, std::nullopt, "", "", "", ""},
    {"speed without per second", "[download]  45.3% of 10.00MiB at 1.23MiB ETA 00:05", false, std::nullopt, "", "", "", ""},
    {"word changed", "[download]  45.3% from 10.00MiB at 1.23MiB/s ETA 00:05", false, std::nullopt, "", "", "", ""},
    {"clause twice", "[download]  45.3% of 10.00MiB of 10.00MiB", false, std::nullopt, "", "", "", ""},
    {"trailing garbage", "[download]  45.3% of 10.00MiB at 1.23MiB/s ETA 00:05 hello", false, std::nullopt, "", "", "", ""},
    {"bad clock", "[download]  45.3% of 10.00MiB at 1.23MiB/s ETA 5:7", false, std::nullopt, "", "", "", ""},
    {"two points", "[download]  4.5.3% of 10.00MiB", false, std::nullopt, "", "", "", ""},
    {"missing value", "[download]  45.3% of", false, std::nullopt, "", "", "", ""},
    {"unclosed fragment", "[download]  45.3% at 1.00MiB/s ETA 00:05 (frag 3/25", false, std::nullopt, "", "", "", ""},
    {"binary garbage", "[download] \x01\xff\xfe%% of \x80", false, std::nullopt, "", "", "", ""},
    {"empty", "", false, std::nullopt, "", "", "", ""},
};

TEST(DownloadProgressTest, ReadsYtDlpProgressLinesAndNothingElse) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.name);
    const std::optional<DownloadProgress> p = ParseProgressLine(c.line);
    ASSERT_EQ(p.has_value(), c.progress);
    if (!p) continue;
    ASSERT_EQ(p->Percent.has_value(), c.percent.has_value());
    if (c.percent) {
      EXPECT_DOUBLE_EQ(*p->Percent, *c.percent);
    }
    EXPECT_EQ(p->Downloaded, c.downloaded);
    EXPECT_EQ(p->Total, c.total);
    EXPECT_EQ(p->Speed, c.speed);
    EXPECT_EQ(p->ETA, c.eta);
  }
}

TEST(DownloadProgressTest, TheNewestDownloadLineDecidesAndThePlaylistPositionComesFromBeforeIt) {
  const std::string playlist_start =
      "[generic] Extracting URL: http://127.0.0.1/list.html\n"
      "[download] Downloading playlist: Show\n"
      "[generic] Playlist Show: Downloading 3 items\n"
      "[download] Downloading item 2 of 3\n"
      "[generic] Extracting URL: http://127.0.0.1/b.mp4\n"
      "[info] b: Downloading 1 format(s): mp4\n"
      "[download] Destination: /tmp/7/item-00002/b.mp4\n";
  struct Case {
    const char* name;
    std::string log;
    bool progress;
    std::optional<double> percent;
    std::int64_t item, count;
  };
  const Case cases[] = {
      {"progress of a playlist item", playlist_start +
                                          "[download]  10.0% of 4.00MiB at 1.00MiB/s ETA 00:03\n"
                                          "WARNING: something minor\n"
                                          "[download]  20.0% of 4.00MiB at 1.00MiB/s ETA 00:03\n",
       true, 20.0, 2, 3},
      {"item started, no figures yet", playlist_start, true, std::nullopt, 2, 3},
      {"newest download line is garbage", playlist_start + "[download]  20.0% of 4.00MiB at 1.00MiB/s ETA 00:03\n" +
                                              "[download]  30.0% of banana\n",
       true, std::nullopt, 2, 3},
      {"single video, no position", "[download]  50.0% of 2.00MiB at 1.00MiB/s ETA 00:01\n", true, 50.0, 0, 0},
      {"no final line feed", "[download]  50.0% of 2.00MiB at 1.00MiB/s ETA 00:01", true, 50.0, 0, 0},
      {"playlist finished", playlist_start + "[download] 100% of 4.00MiB in 00:00:04 at 1.00MiB/s\n" +
                                "[download] Finished downloading playlist: Show\n",
       false, std::nullopt, 0, 0},
      {"position out of range", "[download] Downloading item 4 of 3\n", false, std::nullopt, 0, 0},
      {"no download lines", "[generic] Extracting URL: x\nERROR: Unsupported URL: x\n", false, std::nullopt, 0, 0},
      {"empty", "", false, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<DownloadProgress> p = ParseProgress(c.log);
    ASSERT_EQ(p.has_value(), c.progress);
    if (!p) continue;
    EXPECT_EQ(p->Percent, c.percent);
    EXPECT_EQ(p->Item, c.item);
    EXPECT_EQ(p->ItemCount, c.count);
  }
}

TEST(DownloadProgressTest, RecentGivesTheNewestWholeLinesOfALongLog) {
  ProgressCache cache(LogLimits{.head = 64, .tail = 4096});
  cache.Start(1);
  for (int i = 0; i < 1000; ++i) cache.AppendLog(1, "[download] line " + std::to_string(i));
  const std::string recent = cache.Recent(1, 100);
  // The window holds whole lines only, newest last.
  EXPECT_LE(recent.size(), 100u);
  EXPECT_TRUE(recent.starts_with("[download] line ")) << recent;
  EXPECT_TRUE(recent.ends_with("[download] line 999\n")) << recent;
  // A window that begins exactly at a line keeps that line.
  const std::string last_line = "[download] line 999\n";
  EXPECT_EQ(cache.Recent(1, last_line.size()), last_line);
  EXPECT_EQ(cache.Recent(1, last_line.size() - 1), "");
  // A short log comes back whole; no entry gives nothing.
  cache.Start(2);
  cache.AppendLog(2, "a");
  EXPECT_EQ(cache.Recent(2, 100), "a\n");
  EXPECT_EQ(cache.Recent(3, 100), "");
}

}  // namespace
}  // namespace framestash::service
