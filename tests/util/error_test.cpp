/*
 * Checks the error type: Wrap and Embed put the outer context around the cause's text, and Join
 * puts each error on its own line. The kind, errno and cause of the innermost error stay visible
 * through every layer. ErrorList keeps only the failed statuses it is given, and Result holds
 * either a value or an error that fmt can format.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "util/context.h"

namespace framestash::util {
namespace {

TEST(ErrorTest, WrapReadsWhatThenCauseAndKeepsItInspectable) {
  // Three layers deep: Is and Errno look through both Wraps to the ENOENT at the bottom, while
  // Cause peels off only one layer.
  Error e = Error::Wrap("migrate", Error::Wrap("open db", Error::FromErrno("open /x", ENOENT)));
  EXPECT_EQ(e.Text(), "migrate: open db: open /x: No such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(e.Is(ErrorKind::kCancelled));
  EXPECT_EQ(e.Errno(), ENOENT);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "open db: open /x: No such file or directory");
}

TEST(ErrorTest, EmbedPutsTheCauseInTheMiddle) {
  Error e = Error::Embed("yt-dlp -J failed: ", Error("exit status 1"), "\nERROR: unsupported URL");
  EXPECT_EQ(e.Text(), "yt-dlp -J failed: exit status 1\nERROR: unsupported URL");
}

TEST(ErrorTest, JoinListsOnePerLineAndSeesEveryKind) {
  Error e = Error::Join({Error("yt-dlp: exit status 1"), Error::Wrap("deno", CancelledError())});
  EXPECT_EQ(e.Text(), "yt-dlp: exit status 1\ndeno: context canceled");
  EXPECT_TRUE(e.Is(ErrorKind::kCancelled));
  // A one-element Join adds no newline, so its text equals that error's text.
  EXPECT_EQ(Error::Join({Error("only")}).Text(), "only");
}

TEST(ErrorTest, ErrorListJoinsOnlyFailures) {
  ErrorList list;
  list.Add(Ok());
  EXPECT_TRUE(ErrorList().ToStatus().ok());
  list.Add(Status(Error("a")));
  list.Add(Error("b"));
  Status s = std::move(list).ToStatus();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "a\nb");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Errorf("download {} is not running", 12);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "download 12 is not running");
  EXPECT_EQ(bad.value_or(3), 3);
  EXPECT_EQ(fmt::format("x: {}", bad.error()), "x: download 12 is not running");
}

}  // namespace
}  // namespace framestash::util
