/*
 * Tests how records become template values. A record hands each field to a FieldWriter, through a
 * Describe member or a free Describe function, and ToValue turns the fields into a Map keyed by
 * field name. Optionals, vectors, string-keyed maps and nested records are converted the same way,
 * one level inside another. The second test pins the exact Value kind each C++ type yields and
 * shows that values of different kinds never compare equal.
 */
#include "handler/template_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace framestash::handler {
namespace {

using List = Value::List;
using Map = Value::Map;

// A nested record whose float field still converts to a double value.
struct Segment {
  double Start = 0;
  float Weight = 0;
  void Describe(FieldWriter& w) const {
    w("Start", Start);
    w("Weight", Weight);
  }
};

// One record holding each field type the converter supports, so a single comparison covers them
// all.
struct Item {
  std::string Title;
  // A string_view and a const char* both become plain strings.
  std::string_view Kind;
  const char* Icon = nullptr;
  std::int64_t Size = 0;
  unsigned Count = 0;
  std::size_t Files = 0;
  bool Done = false;
  std::optional<std::string> Note;
  std::optional<Segment> Peak;
  std::vector<Segment> Segments;
  std::map<std::string, int> Tags;
  std::vector<bool> Checks;
  // A field that is already a Value is taken over unchanged, nested list included.
  Value Extra;
  void Describe(FieldWriter& w) const {
    w("Title", Title);
    w("Kind", Kind);
    w("Icon", Icon);
    w("Size", Size);
    w("Count", Count);
    w("Files", Files);
    w("Done", Done);
    w("Note", Note);
    w("Peak", Peak);
    w("Segments", Segments);
    w("Tags", Tags);
    w("Checks", Checks);
    w("Extra", Extra);
  }
};

}  // namespace

// A record of another module, described from outside by a free function
// that argument-dependent lookup finds through FieldWriter.
namespace other {
// It has no Describe member, so it can only be converted through the free function below.
struct Preset {
  std::string Name;
  std::vector<std::string> Flags;
};
}  // namespace other

// It sits in the handler namespace beside FieldWriter rather than in `other`, which is what lets
// the FieldWriter argument lead lookup here.
void Describe(FieldWriter& w, const other::Preset& preset) {
  w("Name", preset.Name);
  w("Flags", preset.Flags);
}

namespace {

// 4000000000 does not fit a 32-bit int, so it is expected as an int64. The size_t 3 equals an int
// value. An empty optional becomes null. A filled optional record becomes a nested Map.
TEST(TemplateValueTest, ConvertsDescribedRecordsAndTheStandardTypesTheyHold) {
  Item item;
  item.Title = "Clip";
  item.Kind = "video";
  item.Icon = "play";
  item.Size = -5;
  item.Count = 4000000000u;
  item.Files = 3;
  item.Done = true;
  item.Peak = Segment{1.5, 0.25f};
  item.Segments = {{0, 0}, {2.5, 1}};
  item.Tags = {{"b", 2}, {"a", 1}};
  item.Checks = {true, false};
  item.Extra = List{"x", nullptr};

  const Value want = Map{
      {"Title", "Clip"},
      {"Kind", "video"},
      {"Icon", "play"},
      {"Size", -5},
      {"Count", std::int64_t{4000000000}},
      {"Files", 3},
      {"Done", true},
      {"Note", nullptr},
      {"Peak", Map{{"Start", 1.5}, {"Weight", 0.25}}},
      {"Segments", List{Map{{"Start", 0.0}, {"Weight", 0.0}}, Map{{"Start", 2.5}, {"Weight", 1.0}}}},
      {"Tags", Map{{"a", 1}, {"b", 2}}},
      {"Checks", List{true, false}},
      {"Extra", List{"x", nullptr}},
  };
  EXPECT_EQ(ToValue(item), want);
  // The kind checks confirm that -5 stays an integer and that the float 0.25 becomes a double.
  EXPECT_EQ(ToValue(item).Find("Size")->kind(), Value::Kind::kInt);
  EXPECT_EQ(ToValue(item).Find("Peak")->Find("Weight")->kind(), Value::Kind::kDouble);
  // Find returns a null pointer for a key the Map lacks.
  EXPECT_EQ(ToValue(item).Find("Missing"), nullptr);

  item.Note = "kept";
  item.Peak.reset();
  EXPECT_EQ(*ToValue(item).Find("Note"), Value("kept"));
  EXPECT_TRUE(ToValue(item).Find("Peak")->IsNull());

  // A vector of records described only by the free function converts like those with a member.
  EXPECT_EQ(ToValue(std::vector<other::Preset>{{"best", {"-f", "b"}}}),
            Value(List{Map{{"Name", "best"}, {"Flags", List{"-f", "b"}}}}));
}

// 2^63 is one past INT64_MAX, so AsInt clamps it to INT64_MAX instead of wrapping. A small
// unsigned value such as 7 comes back unchanged.
TEST(TemplateValueTest, KindsAreExactAndLargeUnsignedValuesSaturate) {
  EXPECT_EQ(Value().kind(), Value::Kind::kNull);
  EXPECT_EQ(Value(false).kind(), Value::Kind::kBool);
  EXPECT_EQ(Value(0).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(std::uint8_t{7}).AsInt(), 7);
  EXPECT_EQ(Value(std::uint64_t{1} << 63).AsInt(), INT64_MAX);
  EXPECT_EQ(Value(0.5f).kind(), Value::Kind::kDouble);
  EXPECT_EQ(Value("text").kind(), Value::Kind::kString);
  EXPECT_EQ(Value(TrustedHtml("<b>")).kind(), Value::Kind::kTrustedHtml);
  EXPECT_EQ(Value(TrustedQuery("a=1")).AsText(), "a=1");
  // A trusted text is not equal to a plain one of the same letters.
  EXPECT_FALSE(Value(TrustedHtml("x")) == Value("x"));
  // An int and a double holding the same number are not equal, because kinds are compared too.
  EXPECT_FALSE(Value(1) == Value(1.0));
}

}  // namespace
}  // namespace framestash::handler
