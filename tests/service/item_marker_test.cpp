/*
 * Tests the encoder and decoder of the item marker, a TOML text with five string keys and a
 * file_durations table. Encoding tests compare whole outputs or exact substrings; decoding tests
 * check the error text together with the metadata that came back with it. Round trips pass a
 * record through EncodeItemMarker and then DecodeItemMarker and expect an equal ItemMetadata,
 * except where bytes had to be replaced or dropped. A separate check refuses bytes beyond ASCII
 * outside strings and comments before any parsing is done.
 */
#include "service/item_marker.h"

#include <gtest/gtest.h>

namespace framestash::service {
namespace {

// The expected text fixes the key order: name, source_url, description, video_id, ytdlp_flags, a
// blank line, then the table. Durations come out sorted by the bytes of their names, not in the
// order given, so "Z.webm" precedes "a.mp4". The -1 is written as it stands, and the quotes inside
// the name are escaped with backslashes.
TEST(ItemMarkerTest, EncodesTheExactForm) {
  models::ItemMetadata md;
  md.Name = "Clip \"one\"";
  md.SourceURL = "https://example.com/watch?v=abc";
  md.VideoID = "abc";
  md.YtdlpFlags = "-f best --embed-subs";
  md.FileDurations = {{"b.m4a", 60}, {"a.mp4", 212}, {"Z.webm", -1}};
  EXPECT_EQ(EncodeItemMarker(md),
            "name = \"Clip \\\"one\\\"\"\n"
            "source_url = \"https://example.com/watch?v=abc\"\n"
            "description = \"\"\n"
            "video_id = \"abc\"\n"
            "ytdlp_flags = \"-f best --embed-subs\"\n"
            "\n"
            "[file_durations]\n"
            "  \"Z.webm\" = -1\n"
            "  \"a.mp4\" = 212\n"
            "  \"b.m4a\" = 60\n");
}

// An empty record still writes every key with an empty string, plus the table header, so the
// marker has the same shape whatever was filled in.
TEST(ItemMarkerTest, EmptyRecordStillHasEveryKeyAndTheTable) {
  EXPECT_EQ(EncodeItemMarker({}),
            "name = \"\"\nsource_url = \"\"\ndescription = \"\"\nvideo_id = \"\"\nytdlp_flags = \"\"\n\n"
            "[file_durations]\n");
}

TEST(ItemMarkerTest, EscapesControlCharactersAndKeepsUnicode) {
  models::ItemMetadata md;
  md.Description =
      std::string("line1\nline2\ttab\\ \x01") + "\x7f\b\f\r" + std::string(1, '\0') + " \xC3\xA9t\xC3\xA9 \xE6\x97\xA5";
  md.FileDurations = {{"we\"ird\\name.mp4", 1}};
  const std::string text = EncodeItemMarker(md);
  EXPECT_NE(
      text.find(
          "description = \"line1\\nline2\\ttab\\\\ \\u0001\\u007f\\b\\f\\r\\u0000 \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\"\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"we\\\"ird\\\\name.mp4\" = 1\n"), std::string::npos) << text;

  // Decoding must rebuild the exact bytes, including the NUL and the escaped quote and backslash
  // in the file name key.
  const DecodedMarker back = DecodeItemMarker(text);
  ASSERT_FALSE(back.error) << back.error->Text();
  EXPECT_EQ(back.metadata, md);
}

TEST(ItemMarkerTest, InvalidUTF8IsReplacedSoTheFileStaysReadable) {
  models::ItemMetadata md;
  md.Name = "bad \xff byte";
  const DecodedMarker back = DecodeItemMarker(EncodeItemMarker(md));
  ASSERT_FALSE(back.error) << back.error->Text();
  // The round trip is lossy here: the name that comes back differs from the one encoded, but the
  // file stays decodable.
  EXPECT_EQ(back.metadata.Name, "bad \xEF\xBF\xBD byte");
}

// Two names whose invalid bytes were both written as U+FFFD would become
// one key twice, and the whole file would no longer parse. A name that
// cannot be written as it is stays out of the table instead.
TEST(ItemMarkerTest, FileNamesThatAreNotUTF8StayOutOfTheDurations) {
  // Positional order of ItemMetadata: name, source URL, description, video ID, yt-dlp flags,
  // durations, the same order as the marker's keys.
  models::ItemMetadata md{"Renamed", "https://x", "D", "id", "-x", {}};
  md.FileDurations = {{"clip\xff.mp4", 1}, {"clip\xfe.mp4", 2}, {"\xC3\xA9t\xC3\xA9.mp4", 3}, {"ok.mp4", 4}};
  const std::string text = EncodeItemMarker(md);
  // Neither invalid name appears in any form, not even replaced, while the other fields are kept.
  EXPECT_EQ(text.find("clip"), std::string::npos) << text;
  const DecodedMarker back = DecodeItemMarker(text);
  ASSERT_FALSE(back.error) << back.error->Text() << "\n" << text;
  models::ItemMetadata want = md;
  want.FileDurations = {{"\xC3\xA9t\xC3\xA9.mp4", 3}, {"ok.mp4", 4}};
  EXPECT_EQ(back.metadata, want);
}

// toml++ 3.3.0 reaches an unreachable branch when it tests some characters
// beyond ASCII for white space. TOML allows such characters only inside
// strings and comments, so anything else is refused before parsing.
TEST(ItemMarkerTest, CharactersBeyondASCIIOutsideStringsAndCommentsAreRefused) {
  const std::string kOutside = "a character beyond ASCII outside a string or comment";
  const struct {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"\xEF\xAD\xBF", "toml: line 1: " + kOutside},
      {"\xCC\xAA", "toml: line 1: " + kOutside},
      {"name = \"x\"\n\xC2\xA0video_id = \"v\"\n", "toml: line 2: " + kOutside},
      {"name = \"x\" \xE3\x80\x80\n", "toml: line 1: " + kOutside},
      // A quote inside a bare token opens no string: the parser reads on.
      {"name =5'caf\xC3\xA9\n", "toml: line 1: " + kOutside},
      {"description = \"\"\"a\\\n  \xE2\x80\x83"
       "b\"\"\"\n",
       "toml: line 2: a character beyond ASCII after a line-ending backslash"},
      {"description = \"\"\"a\\\xC3\xA9\"\"\"\n", "toml: line 1: a character beyond ASCII after a backslash"},
  };
  // Each refused input returns an error and a completely empty record: the check runs before
  // parsing, so no field is filled, unlike the partial records in DecodingFailures.
  for (const auto& c : cases) {
    const DecodedMarker got = DecodeItemMarker(c.text);
    ASSERT_TRUE(got.error) << c.text;
    EXPECT_EQ(got.error->Text(), c.error);
    EXPECT_EQ(got.metadata, models::ItemMetadata{});
  }

  // Inside strings of every kind, quoted keys and comments they are fine.
  const DecodedMarker got = DecodeItemMarker(
      "\xEF\xBB\xBF# caf\xC3\xA9 \xEF\xAD\xBF\n"
      "name = 'caf\xC3\xA9'\n"
      "video_id = \"\xE6\x97\xA5 \\\" \xCC\xAA\"\n"
      "description = \"\"\"\n\xEF\xAD\xBF \"\" \xCC\xAA\"\"\"\n"
      "ytdlp_flags = '''\xE2\x80\x83'''\n"
      "[file_durations]\n\"\xC3\xA9.mp4\" = 1\n'\xCC\xAA.mp4' = 2 # \xEF\xAD\xBF\n");
  // The input opens with a byte order mark, which is accepted. It places such bytes in a comment,
  // a literal string, a basic string with an escaped quote, multi-line strings of both kinds (one
  // holding a "" pair) and quoted keys of both kinds.
  ASSERT_FALSE(got.error) << got.error->Text();
  // source_url is absent and stays empty. The description loses the newline that follows its
  // opening triple quote, as TOML trims it.
  EXPECT_EQ(got.metadata, (models::ItemMetadata{"caf\xC3\xA9",
                                                "",
                                                "\xEF\xAD\xBF \"\" \xCC\xAA",
                                                "\xE6\x97\xA5 \" \xCC\xAA",
                                                "\xE2\x80\x83",
                                                {{"\xC3\xA9.mp4", 1}, {"\xCC\xAA.mp4", 2}}}));
}

TEST(ItemMarkerTest, RoundTripsEveryField) {
  models::ItemMetadata md{"Name", "https://x", "Desc", "id1", "-x", {{"a.mp4", 3}, {"b c.mp3", 4}}};
  const DecodedMarker back = DecodeItemMarker(EncodeItemMarker(md));
  ASSERT_FALSE(back.error) << back.error->Text();
  EXPECT_EQ(back.metadata, md);
}

TEST(ItemMarkerTest, DecodingIgnoresOrderAndUnknownKeysAndLeavesMissingOnesEmpty) {
  const DecodedMarker got = DecodeItemMarker(
      "extra = 5\nvideo_id = 'v'\n[file_durations]\n\"a.mp4\" = 7\n[other]\nname = \"not the name\"\n");
  ASSERT_FALSE(got.error) << got.error->Text();
  // The extra top-level key is ignored, and the name under [other] is not the top-level name, so
  // Name stays empty. Keys may come in any order.
  EXPECT_EQ(got.metadata, (models::ItemMetadata{"", "", "", "v", "", {{"a.mp4", 7}}}));
}

TEST(ItemMarkerTest, DecodingFailures) {
  struct Case {
    std::string text;
    models::ItemMetadata want;
    std::string error_part;
  };
  // An unterminated string and a repeated key are parse errors, so the record is empty. A value of
  // the wrong type stops decoding at that field and keeps what was read before it: "kept" survives
  // but "lost" does not, and a.mp4 survives while c.mp4, after the float, is dropped.
  const Case cases[] = {
      {"name = \"unterminated\n", {}, "line 1"},
      {"name = \"a\"\nname = \"b\"\n", {}, "line 2"},
      {"name = \"kept\"\nsource_url = 5\ndescription = \"lost\"\n",
       {"kept", "", "", "", "", {}},
       "type integer; destination has type string"},
      {"name = \"n\"\nfile_durations = 3\n", {"n", "", "", "", "", {}}, "\"file_durations\""},
      {"[file_durations]\n\"a.mp4\" = 1\n\"b.mp4\" = 2.5\n\"c.mp4\" = 3\n",
       {"", "", "", "", "", {{"a.mp4", 1}}},
       "type float; destination has type int64"},
  };
  for (const Case& c : cases) {
    const DecodedMarker got = DecodeItemMarker(c.text);
    ASSERT_TRUE(got.error) << c.text;
    EXPECT_NE(got.error->Text().find(c.error_part), std::string::npos) << got.error->Text();
    EXPECT_EQ(got.metadata, c.want) << c.text;
  }
}

}  // namespace
}  // namespace framestash::service
