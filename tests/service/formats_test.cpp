/*
 * Tests internal::parseFormatJSON, which turns yt-dlp -J output into display-ready format rows
 * plus playlistEntry, the name of the playlist entry the rows came from. It also tests
 * ListFormats, which runs a fake yt-dlp script and reports its exit status and stderr. Row() wraps
 * one format object in a listing and checks that it yields exactly one row and no playlist entry.
 * The field tests go through Row(), while playlist and error cases call parseFormatJSON directly.
 */
#include "service/internal/formats.h"

#include <gtest/gtest.h>

#include "support/pipeline.h"

namespace framestash::service {
namespace {

using internal::parseFormatJSON;

models::FormatInfo Row(const std::string& format_json) {
  auto listing = parseFormatJSON(R"({"formats": [)" + format_json + "]}");
  EXPECT_TRUE(listing.ok()) << (listing.ok() ? "" : listing.error().Text());
  // Returning an empty row lets the later field checks run after the failure has been reported.
  if (!listing.ok() || listing->formats.size() != 1) return {};
  EXPECT_EQ(listing->playlistEntry, "");
  return listing->formats[0];
}

TEST(FormatsTest, RowsReadLikeTheFormShowsThem) {
  auto f = Row(R"({"format_id": "137", "ext": "mp4", "resolution": "audio only", "width": 1, "height": 1,
                   "fps": 25.0, "vcodec": "none", "acodec": "opus", "audio_channels": 2, "filesize": 0,
                   "filesize_approx": 1048576, "format_note": "medium"})");
  EXPECT_EQ(f.ID, "137");
  EXPECT_EQ(f.Ext, "mp4");
  EXPECT_EQ(f.Resolution, "audio only");
  // 25.0 prints as "25": a whole rate drops its decimals, while 29.97 is kept as is.
  EXPECT_EQ(f.FPS, "25");
  // vcodec "none" means no video, so the audio codec is shown.
  EXPECT_EQ(f.Codec, "opus");
  EXPECT_EQ(f.Channels, "2");
  // A zero filesize falls back to filesize_approx, marked with "~": 1048576 bytes is 1.0 MiB.
  EXPECT_EQ(f.FileSize, "~1.0 MiB");
  EXPECT_EQ(f.Note, "medium");

  struct Case {
    std::string json;
    std::string resolution, fps, size, codec;
  };
  const Case cases[] = {
      {R"({"resolution": "", "width": 1280, "height": 720, "fps": 29.97})", "1280x720", "29.97", "", ""},
      {R"({"width": 1280, "height": 0, "fps": 0})", "", "", "", ""},
      {R"({"resolution": null, "width": 640, "height": 360, "fps": null})", "640x360", "", "", ""},
      {R"({"filesize": 2048, "filesize_approx": 1048576, "vcodec": "avc1", "acodec": "mp4a"})", "", "", "2.0 KiB",
       "avc1"},
      {R"({"vcodec": "none", "acodec": "none"})", "", "", "", ""},
      {R"({})", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto row = Row(c.json);
    EXPECT_EQ(row.Resolution, c.resolution) << c.json;
    EXPECT_EQ(row.FPS, c.fps) << c.json;
    EXPECT_EQ(row.FileSize, c.size) << c.json;
    EXPECT_EQ(row.Codec, c.codec) << c.json;
  }
}

TEST(FormatsTest, PlaylistsListTheirFirstEntry) {
  // The top-level formats list is empty, so rows come from the first entry only. The second
  // entry's formats are not used.
  auto named = parseFormatJSON(
      R"({"_type": "playlist", "formats": [], "entries": [{"title": "Ep 1", "formats": [{"format_id": "a"}]},
                                                           {"title": "Ep 2", "formats": [{"format_id": "b"}]}]})");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->playlistEntry, "Ep 1");
  ASSERT_EQ(named->formats.size(), 1u);
  EXPECT_EQ(named->formats[0].ID, "a");

  auto untitled = parseFormatJSON(R"({"entries": [{"formats": [{"format_id": "x"}]}]})");
  ASSERT_TRUE(untitled.ok());
  // An entry with no title is named generically so that playlistEntry is still non-empty.
  EXPECT_EQ(untitled->playlistEntry, "the first entry");

  auto nothing = parseFormatJSON(R"({"entries": []})");
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->formats.empty());
  EXPECT_EQ(nothing->playlistEntry, "");
}

TEST(FormatsTest, WrongTypesAndBrokenJSONFailTheWholeListing) {
  // A numeric format_id, a string height, a fractional width, a numeric title, an object formats,
  // a top-level array and non-JSON each fail the whole listing.
  for (const char* json :
       {"not json", "[]", R"({"formats": {}})", R"({"formats": [{"format_id": 137}]})",
        R"({"formats": [{"height": "720"}]})", R"({"formats": [{"width": 12.5}]})", R"({"entries": [{"title": 5}]})"}) {
    auto listing = parseFormatJSON(json);
    ASSERT_FALSE(listing.ok()) << json;
    // rfind with position 0 is a starts-with check on the error prefix.
    EXPECT_EQ(listing.error().Text().rfind("parse yt-dlp JSON: ", 0), 0u) << listing.error().Text();
  }
}

TEST(FormatsTest, ListFormatsRunsYTDLPAndReportsItsErrors) {
  testing::Pipeline p;
  const std::string record = p.tdb().dir() + "/args";
  // The fake script writes each argument on its own line to the record file. It fails with an
  // error on stderr when any argument contains "bad", and otherwise prints a one-format listing.
  p.FakeYTDLP("for a in \"$@\"; do echo \"$a\"; done > " + record +
              "\ncase \"$*\" in *bad*) echo 'ERROR: Unsupported URL: bad' >&2; exit 1;; esac\n"
              "echo '{\"formats\": [{\"format_id\": \"18\", \"ext\": \"mp4\"}]}'\n");
  const auto ctx = util::Context::Background();
  auto good = p.downloads.ListFormats(ctx, "-https://example.test/v");
  ASSERT_TRUE(good.ok()) << good.error().Text();
  ASSERT_EQ(good->formats.size(), 1u);
  EXPECT_EQ(good->formats[0].ID, "18");
  // The URL comes after "--", so the leading "-" in this URL still reaches the script as a plain
  // argument.
  EXPECT_EQ(testing::ReadAll(record), "-J\n--no-warnings\n-I\n1\n--\n-https://example.test/v\n");

  auto bad = p.downloads.ListFormats(ctx, "bad");
  ASSERT_FALSE(bad.ok());
  // The error joins the exit status and the script's stderr.
  EXPECT_EQ(bad.error().Text(), "yt-dlp -J failed: exit status 1\nERROR: Unsupported URL: bad\n");
}

}  // namespace
}  // namespace framestash::service
