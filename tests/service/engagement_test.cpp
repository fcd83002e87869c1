/*
 * Tests the engagement helpers. orderComments turns a flat comment list into display order,
 * setting each comment's Depth and ReplyTo. decodeEngagement reads info JSON into comments and
 * heatmap bars. LibraryService::GetEngagement reads an item's info.json through both of them.
 * comment() builds inputs and shape() flattens results, so a whole ordering can be checked in one
 * assertion. The cases cover parent ids with odd case or spacing, duplicates, cycles, very deep
 * chains, JSON of the wrong type, and items whose info.json is missing or broken.
 */
#include "service/engagement.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/library_service.h"
#include "support/temp_library.h"

namespace framestash::service {
namespace {

// Sets only ID, Parent and Author. Text is derived from the id, so each test comment has distinct,
// non-empty text.
models::Comment comment(std::string id, std::string parent, std::string author) {
  models::Comment c;
  c.ID = std::move(id);
  c.Parent = std::move(parent);
  c.Author = std::move(author);
  c.Text = "text of " + c.ID;
  return c;
}

// "id:depth:replyTo" per comment, in output order.
std::vector<std::string> shape(const std::vector<models::Comment>& comments) {
  std::vector<std::string> out;
  for (const auto& c : comments) out.push_back(c.ID + ":" + std::to_string(c.Depth) + ":" + c.ReplyTo);
  return out;
}

// "root", "ROOT", " root " and "" all make a top-level comment, and " a " finds "a", so parent ids
// are compared after trimming. A parent id that matches no comment ("gone") also yields a
// top-level comment, which keeps its place in the list.
TEST(OrderCommentsTest, ThreadsRepliesUnderTheirParentsInListOrder) {
  const std::vector<models::Comment> in = {
      comment("a", "root", "A"),      comment("b", "ROOT", "B"), comment("a1", "a", "C"),
      comment("c", " root ", "D"),    comment("b1", "b", "E"),   comment("a2", " a ", "F"),
      comment("d", "", "G"),          comment("a1x", "a1", "H"), comment("orphan", "gone", "I"),
      comment("a", "b", "duplicate"),  // a second "a": the first position counts for its replies
  };
  // Top-level comments keep input order, and each is followed depth-first by its replies. a2 comes
  // after a1's whole subtree because a1 is earlier in the list. ReplyTo holds the parent's author
  // and is empty at the top. The second "a" sits under b with ReplyTo B, but a1 and a2 thread
  // under the first "a".
  EXPECT_EQ(shape(orderComments(in)), (std::vector<std::string>{"a:0:", "a1:1:A", "a1x:2:C", "a2:1:A", "b:0:", "b1:1:B",
                                                                "a:1:B", "c:0:", "d:0:", "orphan:0:"}));
}

// A six-long chain yields depths 0, 1, 2, 3, 4, 4: depth is clamped at 4, so only the last two
// replies share it.
TEST(OrderCommentsTest, DepthStopsAtFourAndDeepChainsNeedNoRecursion) {
  std::vector<models::Comment> chain;
  for (int i = 0; i < 6; ++i) chain.push_back(comment(std::to_string(i), i == 0 ? "root" : std::to_string(i - 1), "U"));
  std::vector<int> depths;
  for (const auto& c : orderComments(chain)) depths.push_back(c.Depth);
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 2, 3, 4, 4}));

  // Far deeper than any call stack would take one frame per level.
  constexpr int kDeep = 200000;
  std::vector<models::Comment> deep;
  deep.reserve(kDeep);
  // The first comment has an empty parent and so becomes top level. Every other comment replies to
  // the one before it, giving a chain 200000 deep.
  for (int i = 0; i < kDeep; ++i) deep.push_back(comment(std::to_string(i), i == 0 ? "" : std::to_string(i - 1), "U"));
  const auto ordered = orderComments(std::move(deep));
  ASSERT_EQ(ordered.size(), static_cast<std::size_t>(kDeep));
  EXPECT_EQ(ordered.back().ID, std::to_string(kDeep - 1));
  // The last link still comes out at the clamped depth, not at 199999.
  EXPECT_EQ(ordered.back().Depth, 4);
}

TEST(OrderCommentsTest, CyclesAndSelfParentsStillAppearOnce) {
  // x and y answer each other; z hangs below y; s names itself.
  const std::vector<models::Comment> in = {comment("s", "s", "S"), comment("x", "y", "X"), comment("y", "x", "Y"),
                                           comment("z", "y", "Z")};
  // s names itself and is treated as top level. Neither x nor y can reach a top-level comment, so
  // x, the earlier one, is emitted at depth 0. x still keeps ReplyTo "Y", unlike a true top-level
  // comment. y follows at depth 1 and z at depth 2, and each comment appears once.
  EXPECT_EQ(shape(orderComments(in)), (std::vector<std::string>{"s:0:", "x:0:Y", "y:1:X", "z:2:Y"}));

  // A long ring with no way in: all of it, starting at its first member.
  std::vector<models::Comment> ring;
  // Comment i replies to i+1 and 49 replies to 0, so no comment in the ring is top level.
  for (int i = 0; i < 50; ++i) ring.push_back(comment(std::to_string(i), std::to_string((i + 1) % 50), "R"));
  const auto ordered = orderComments(ring);
  ASSERT_EQ(ordered.size(), 50u);
  EXPECT_EQ(ordered.front().ID, "0");
  EXPECT_EQ(ordered.front().Depth, 0);
}

TEST(OrderCommentsTest, SingleCommentIsReturnedUnchanged) {
  const std::vector<models::Comment> one = {comment("a", "unknown", "A")};
  // Whole-struct equality: ordering a lone comment with an unknown parent leaves Depth at 0 and
  // ReplyTo empty.
  EXPECT_EQ(orderComments(one), one);
}

TEST(DecodeEngagementTest, CommentsFromInfoJSON) {
  // Six entries go in. The null entry and entry 3, which has no author, channel or text, are
  // dropped, leaving four. Keys other than "comments" and "heatmap" are ignored however deep they
  // nest.
  const auto decoded = decodeEngagement(R"({"title":"ignored","comments":[
      {"id":"1","parent":"root","author":"","channel":"@chan","text":"first","timestamp":90.5,"like_count":7,
       "author_is_uploader":true},
      {"id":"2","parent":"1","author":"bob","text":"","timestamp":0,"time_text":null},
      {"id":"3","parent":"root","author":"","channel":"","text":""},
      {"id":"4","parent":"root","author":"eve","text":"hi","timestamp":1714568820,"time_text":"2 days ago"},
      {"id":"5","parent":"root","author":"amy","text":"late","timestamp":1714568820},
      null],
      "other":{"deep":[[[1]]]}})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  const auto& c = decoded->Comments;
  ASSERT_EQ(c.size(), 4u);
  // An empty author falls back to the channel name.
  EXPECT_EQ(c[0].Author, "@chan");
  // The 90.5 timestamp becomes 90. With no time_text, TimeText is built from the timestamp as date
  // and minute.
  EXPECT_EQ(c[0].Timestamp, 90);
  EXPECT_EQ(c[0].TimeText, "1970-01-01 00:01");
  EXPECT_EQ(c[0].LikeCount, 7);
  EXPECT_TRUE(c[0].AuthorIsUploader);
  EXPECT_EQ(c[1].ID, "2");  // empty text but an author: kept
  // ReplyTo takes the parent's resolved author, the channel name, not its empty author field.
  EXPECT_EQ(c[1].ReplyTo, "@chan");
  // A zero timestamp with a null time_text leaves TimeText empty instead of formatting the epoch.
  EXPECT_EQ(c[1].TimeText, "");
  // A given time_text wins over the timestamp.
  EXPECT_EQ(c[2].TimeText, "2 days ago");
  EXPECT_EQ(c[3].TimeText, "2024-05-01 13:07");
}

TEST(DecodeEngagementTest, HeatmapBars) {
  // Only the first two segments are kept. The third has zero length, the fourth a negative start
  // and the fifth a negative value. The kept bars come out sorted by start time.
  const auto decoded = decodeEngagement(R"({"heatmap":[
      {"start_time":10,"end_time":20,"value":1.0},
      {"start_time":0,"end_time":10,"value":0.5},
      {"start_time":20,"end_time":20,"value":3},
      {"start_time":-1,"end_time":5,"value":0.2},
      {"start_time":5,"end_time":6,"value":-0.1}]})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  const auto& h = decoded->Heatmap;
  ASSERT_EQ(h.size(), 2u);
  // The dropped segments still count for the largest value (3) and end (20).
  EXPECT_EQ(h[0].StartTime, 0);
  // Width is the bar's share of the last end time, in percent: 10 / 20 * 100 = 50.
  EXPECT_DOUBLE_EQ(h[0].Width, 50);
  // Height is value / largest value * 92 + 8, so every bar is between 8 and 100 high. The largest
  // value here is 3, from the dropped zero-length segment.
  EXPECT_DOUBLE_EQ(h[0].Height, 0.5 / 3 * 92 + 8);
  EXPECT_EQ(h[1].StartTime, 10);
  EXPECT_DOUBLE_EQ(h[1].Width, 50);
  EXPECT_DOUBLE_EQ(h[1].Height, 1.0 / 3 * 92 + 8);

  const auto scaled = decodeEngagement(R"({"heatmap":[{"start_time":0,"end_time":10,"value":0.5},
      {"start_time":10,"end_time":20,"value":1.0}]})");
  ASSERT_TRUE(scaled.ok());
  // With 1.0 as the largest value: 0.5 * 92 + 8 = 54 and 1.0 * 92 + 8 = 100.
  EXPECT_DOUBLE_EQ(scaled->Heatmap[0].Height, 54);
  EXPECT_DOUBLE_EQ(scaled->Heatmap[1].Height, 100);

  const auto flat = decodeEngagement(R"({"heatmap":[{"start_time":0,"end_time":10,"value":0},
      {"start_time":10,"end_time":20,"value":0}]})");
  ASSERT_TRUE(flat.ok());
  // When every value is 0, bars get the base height of 8 rather than a division by zero.
  EXPECT_DOUBLE_EQ(flat->Heatmap[0].Height, 8);
  EXPECT_DOUBLE_EQ(flat->Heatmap[1].Height, 8);
}

TEST(DecodeEngagementTest, WrongTypesFailTheWholeRead) {
  // The cases are a non-array comments field, a non-string text, a fractional like_count, a string
  // heatmap value, an object heatmap, a top-level array and truncated JSON. Each one fails the
  // whole decode, none is skipped, and all share the same error prefix.
  for (const char* json :
       {R"({"comments":"none"})", R"({"comments":[{"text":5}]})", R"({"comments":[{"like_count":1.5}]})",
        R"({"heatmap":[{"value":"high"}]})", R"({"heatmap":{}})", R"([1,2])", R"({"comments":[)"}) {
    const auto decoded = decodeEngagement(json);
    ASSERT_FALSE(decoded.ok()) << json;
    EXPECT_TRUE(decoded.error().Text().starts_with("parse engagement info JSON: ")) << decoded.error().Text();
  }
}

TEST(GetEngagementTest, ReadsTheItemsInfoJSON) {
  testing::TempLibrary lib;
  LibraryService svc(lib.root(), "ffmpeg", "ffprobe");
  lib.Item("plain", "name = \"Plain\"\n");
  lib.Write("plain/v.mp4", "x");
  // An item with media but no info.json reads as empty engagement, not as an error.
  auto empty = svc.GetEngagement("plain");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(empty->Comments.empty());
  EXPECT_TRUE(empty->Heatmap.empty());

  lib.Item("talk", "name = \"Talk\"\n");
  lib.Write("talk/info.json", R"({"comments":[{"id":"1","author":"a","text":"t"}],
      "heatmap":[{"start_time":0,"end_time":1,"value":1}]})");
  // Leading and trailing slashes in the item path are accepted.
  auto read = svc.GetEngagement("/talk/");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read->Comments.size(), 1u);
  EXPECT_EQ(read->Heatmap.size(), 1u);

  lib.Item("broken", "name = \"Broken\"\n");
  lib.Write("broken/info.json", R"({"comments":"text"})");
  auto broken = svc.GetEngagement("broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Text().starts_with("parse engagement info JSON: "));

  // A missing item and a path leaving the library both give the same "item not found" error.
  EXPECT_EQ(svc.GetEngagement("missing").error().Text(), "item not found");
  EXPECT_EQ(svc.GetEngagement("../outside").error().Text(), "item not found");
}

}  // namespace
}  // namespace framestash::service
