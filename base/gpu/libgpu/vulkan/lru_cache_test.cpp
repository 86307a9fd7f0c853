#include "base/gpu/libgpu/vulkan/lru_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LruCacheTest, EvictsTheLeastRecentlyUsed) {
  avk2::LruCache<std::string, int> cache(2);
  EXPECT_EQ(cache.put("a", 1), 1);
  EXPECT_EQ(cache.put("b", 2), 2);
  ASSERT_NE(cache.get("a"), nullptr);
  EXPECT_EQ(cache.put("c", 3), 3);
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_EQ(*cache.get("a"), 1);
  EXPECT_EQ(*cache.get("c"), 3);
  EXPECT_EQ(cache.size(), 2U);

  // Replacing a value makes it the most recent: "c" is evicted next, not "a".
  EXPECT_EQ(cache.put("a", 10), 10);
  cache.put("d", 4);
  EXPECT_EQ(cache.get("c"), nullptr);
  EXPECT_EQ(*cache.get("a"), 10);
}

TEST(LruCacheTest, CapacityZeroStoresNothing) {
  avk2::LruCache<std::string, int> cache(0);
  EXPECT_EQ(cache.put("a", 7), 7);
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(cache.size(), 0U);
}

}  // namespace
