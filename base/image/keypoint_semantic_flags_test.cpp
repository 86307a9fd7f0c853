#include "base/image/keypoint_semantic_flags.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace halvestra::base {
namespace {

TEST(KeypointSemanticFlagsTest, OnlyZeroOneAndThreeAreValid) {
  EXPECT_TRUE(validKeypointSemanticFlags(0U));
  EXPECT_TRUE(validKeypointSemanticFlags(1U));
  EXPECT_TRUE(validKeypointSemanticFlags(3U));
  // On a person without having been classified, and every undefined bit.
  for (const std::uint32_t flags : {2U, 4U, 5U, 7U, 0x80000001U, 0xFFFFFFFFU}) {
    EXPECT_FALSE(validKeypointSemanticFlags(flags)) << flags;
  }
}

}  // namespace
}  // namespace halvestra::base
