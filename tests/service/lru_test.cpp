/*
 * Checks the Lru cache with string keys. When the cache is full it drops the entry used longest
 * ago, and both Get and an update through Put count as use. Delete touches only its own key and
 * ignores unknown ones. Four threads mixing Put, Get and Delete never push Size past the capacity.
 */
#include "service/lru.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace framestash::service {
namespace {

TEST(LruTest, ForgetsTheLeastRecentlyUsedEntry) {
  Lru<int> lru(3);
  lru.Put("a", 1);
  lru.Put("b", 2);
  lru.Put("c", 3);
  EXPECT_EQ(lru.Get("a"), 1);  // a is now the most recently used
  lru.Put("b", 20);            // an update counts as use too
  // After the calls above the order of use is c (oldest), then a, then b, so putting a fourth key
  // into a cache of three evicts c.
  lru.Put("d", 4);             // pushes out c
  EXPECT_EQ(lru.Get("c"), std::nullopt);
  EXPECT_EQ(lru.Get("a"), 1);
  EXPECT_EQ(lru.Get("b"), 20);
  EXPECT_EQ(lru.Get("d"), 4);
  EXPECT_EQ(lru.Size(), 3u);
}

TEST(LruTest, DeleteRemovesOnlyThatKey) {
  Lru<int> lru(2);
  lru.Put("a", 1);
  lru.Put("b", 2);
  lru.Delete("a");
  lru.Delete("missing");
  EXPECT_EQ(lru.Get("a"), std::nullopt);
  EXPECT_EQ(lru.Get("b"), 2);
  lru.Put("c", 3);
  lru.Put("d", 4);  // b is the oldest now
  EXPECT_EQ(lru.Get("b"), std::nullopt);
  EXPECT_EQ(lru.Size(), 2u);
}

TEST(LruTest, StaysConsistentUnderConcurrentUse) {
  Lru<int> lru(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&lru, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 40);
        lru.Put(key, i);
        (void)lru.Get(std::to_string(i % 40));
        if (i % 5 == 0) lru.Delete(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(lru.Size(), 16u);
}

}  // namespace
}  // namespace framestash::service
