#include "base/gpu/libgpu/work_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/rassert.h"

namespace {

using ::testing::ElementsAre;

TEST(WorkSizeTest, AxesRoundUpToWholeGroups) {
  const gpu::WorkSize one(256, 1000);
  EXPECT_EQ(one.dimensions, 1U);
  EXPECT_THAT(one.group_count, ElementsAre(4U, 1U, 1U));
  EXPECT_THAT(one.global_size, ElementsAre(1024U, 1U, 1U));

  const gpu::WorkSize two(16, 8, 100, 17);
  EXPECT_EQ(two.dimensions, 2U);
  EXPECT_THAT(two.vkGroupSize(), ElementsAre(16U, 8U, 1U));
  EXPECT_THAT(two.local_size, ElementsAre(16U, 8U, 1U));
  EXPECT_THAT(two.group_count, ElementsAre(7U, 3U, 1U));
  EXPECT_THAT(two.global_size, ElementsAre(112U, 24U, 1U));
  EXPECT_THAT(two.block_dim, ElementsAre(16U, 8U, 1U));
  EXPECT_THAT(two.grid_dim, ElementsAre(7U, 3U, 1U));

  const gpu::WorkSize three(4, 4, 4, 9, 0, 4);
  EXPECT_EQ(three.dimensions, 3U);
  EXPECT_THAT(three.group_count, ElementsAre(3U, 0U, 1U));
  EXPECT_THROW(gpu::WorkSize(0, 1, 10, 10), halvestra::base::rassert::RuntimeAssertError);
}

TEST(WorkSizeTest, LinearRangesFoldIntoRows) {
  const gpu::WorkSize million = gpu::WorkSize1DTo2D(256, 1000000, 65535);
  EXPECT_EQ(million.dimensions, 2U);
  EXPECT_THAT(million.group_size, ElementsAre(256U, 1U, 1U));
  EXPECT_THAT(million.group_count, ElementsAre(3907U, 1U, 1U));
  EXPECT_THAT(million.global_size, ElementsAre(256U * 3907U, 1U, 1U));

  const gpu::WorkSize twenty_million = gpu::WorkSize1DTo2D(256, 20000000);
  EXPECT_THAT(twenty_million.group_count, ElementsAre(65535U, 2U, 1U));

  const gpu::WorkSize single = gpu::WorkSize1DTo2D(1, 70000);
  EXPECT_THAT(single.group_count, ElementsAre(65535U, 2U, 1U));

  try {
    gpu::WorkSize1DTo2D(256, 0);
    FAIL();
  } catch (const halvestra::base::rassert::RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "divisor > 0");
  }
  try {
    gpu::WorkSize1DTo2D(256, 10, 0);
    FAIL();
  } catch (const halvestra::base::rassert::RuntimeAssertError& e) {
    EXPECT_EQ(e.condition(), "maxGroupCountX > 0");
  }
}

}  // namespace
