#include "util/error.h"

#include <gtest/gtest.h>

namespace framestash::util {
namespace {

TEST(ErrorTest, WrapReadsWhatThenCause) {
  Error e = Error::Wrap("open db", Error::FromErrno("open /x", 2));
  EXPECT_EQ(e.Text(), "open db: open /x: No such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  EXPECT_EQ(e.Errno(), 2);
}

}  // namespace
}  // namespace framestash::util
