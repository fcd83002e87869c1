#include "util/text.h"

#include <gtest/gtest.h>

namespace framestash::util {
namespace {

TEST(TextTest, ToLowerUsesUnicodeCaseMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ÉCOLE", "école"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},  // simple mapping: no final-sigma rule
      {"ПРИВЕТ", "привет"},
      {"İ", "i"},  // simple mapping, as one character
      {"straße", "straße"},
      {"日本語", "日本語"},
      {"bad \xff byte", "bad \xff byte"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLower(in), want) << in;
}

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u3000name\u2003\u202f", "name"},
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not white space
      {" \u3000 \t", ""},
      {"", ""},
      {" \xff ", "\xff"},
      {"\xe3\x80", "\xe3\x80"},  // a cut-off character is kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace framestash::util
