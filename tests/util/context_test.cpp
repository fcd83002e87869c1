/*
 * Checks the cancellation tree of Context: cancelling reaches a context and its descendants,
 * deadlines fire like a cancel but report their own error, and OnCancel registrations run once. It
 * also checks that WaitFor returns whether the context ended within the wait.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace framestash::util {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  Context root = Context::Background();
  Context mid = Context::WithCancel(root);
  Context leaf = Context::WithCancel(mid);
  EXPECT_FALSE(leaf.Done());
  EXPECT_FALSE(leaf.Err().has_value());

  // Cancelling the middle context ends the leaf below it, but the root it was made from stays
  // running.
  mid.Cancel();
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_FALSE(root.Done());
  ASSERT_TRUE(leaf.Err().has_value());
  EXPECT_TRUE(leaf.Err()->Is(ErrorKind::kCancelled));
  EXPECT_EQ(leaf.Err()->Text(), "context canceled");
}

TEST(ContextTest, ChildOfADoneParentIsDoneAtOnce) {
  Context root = Context::Background();
  root.Cancel();
  EXPECT_TRUE(Context::WithCancel(root).Done());
  // A timeout child of a cancelled parent takes over the parent's cancellation error, not a
  // deadline error of its own.
  EXPECT_TRUE(Context::WithTimeout(root, 1h).Err()->Is(ErrorKind::kCancelled));
}

TEST(ContextTest, DeadlineFiresCallbacksAndReportsDeadlineExceeded) {
  Context ctx = Context::WithTimeout(Context::Background(), 50ms);
  Context child = Context::WithCancel(ctx);
  std::atomic<bool> fired{false};
  // reg is kept alive for the whole test, because dropping a registration unregisters its
  // callback.
  auto reg = child.OnCancel([&] { fired = true; });
  EXPECT_TRUE(child.WaitFor(60s));  // a deadline that never fired would time out here
  EXPECT_TRUE(fired.load());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  Context parent = Context::WithTimeout(Context::Background(), 1h);
  Context child = Context::WithTimeout(parent, 2h);
  // A 2h timeout under a 1h parent keeps the parent's deadline; a sooner timeout of 1min replaces
  // it.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  Context sooner = Context::WithTimeout(parent, 1min);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
}

TEST(ContextTest, WaitForTimesOutWhileRunning) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.WaitFor(20ms));
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterUnregistering) {
  Context ctx = Context::Background();
  int calls = 0;
  {
    // This registration ends with its scope, so only the second one can count.
    auto reg = ctx.OnCancel([&] { ++calls; });
  }
  auto reg = ctx.OnCancel([&] { ++calls; });
  ctx.Cancel();
  // A second Cancel finds the context done and runs no callback again.
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  // Registering on a done context runs the callback at once.
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, ConcurrentCancelAndWaitersAgree) {
  Context ctx = Context::Background();
  std::vector<std::thread> threads;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (ctx.WaitFor(60s)) ++woke;
    });
  }
  // Four threads cancel concurrently; every waiter must see the cancel and return true, and the
  // extra cancels must do nothing.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.Cancel(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 8);
}

}  // namespace
}  // namespace framestash::util
