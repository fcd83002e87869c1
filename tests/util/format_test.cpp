/*
 * Table-driven checks of the text formatters: clock durations, binary byte sizes, percent-encoding
 * of URL paths, and Go-style quoting of strings and lists. Each failing row prints its input.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framestash::util {
namespace {

TEST(FormatTest, Clock) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0:00"}, {65, "1:05"}, {3600, "1:00:00"}, {3661, "1:01:01"}, {-5, "0:00"}, {360000, "100:00:00"},
  };
  // Seconds become M:SS under an hour and H:MM:SS above it, with unbounded hours. For example,
  // 3661 is 1:01:01, and negative input clamps to 0:00.
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatClock(in), want) << in;
}

TEST(FormatTest, Bytes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},        {1023, "1023 B"},        {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},
      {-1, "-1 B"},      {INT64_MAX, "8.0 EiB"},  {5LL * 1024 * 1024 * 1024, "5.0 GiB"},
  };
  // The unit is picked before rounding to one decimal, so 1536 / 1024 gives 1.5 KiB. 1048575, one
  // byte short of 1 MiB, prints as 1024.0 KiB.
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatBytes(in), want) << in;
}

TEST(FormatTest, URLEncodePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a b/c?d/", "a%20b/c%3Fd"},
      {"x;y,z", "x%3By%2Cz"},
      {"", ""},
      {"a//b", "a//b"},
      {"Ünï/100%#", "%C3%9Cn%C3%AF/100%25%23"},
      {"keep-_.~$&+:=@", "keep-_.~$&+:=@"},
  };
  // Outer slashes are dropped and inner ones kept, even doubled. Each UTF-8 byte outside the kept
  // set is escaped on its own.
  for (const auto& [in, want] : cases) EXPECT_EQ(URLEncodePath(in), want) << in;
}

TEST(FormatTest, QuoteEscapesLikeTheLogsAndMessagesNeed) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},  // printable kept
      {"bad\xff\xfe", "\"bad\\xff\\xfe\""},                                                  // invalid UTF-8
      {"\xc2\xa0|\xe2\x80\x8b", "\"\\u00a0|\\u200b\""},                                      // non-printable
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(FormatTest, QuoteList) {
  const std::vector<std::string> args = {"x", "", "a b"};
  EXPECT_EQ(QuoteList(args), "[\"x\" \"\" \"a b\"]");
  EXPECT_EQ(QuoteList({}), "[]");
}

}  // namespace
}  // namespace framestash::util
