#include "base/gpu/libgpu/vulkan/utils.h"

#include <gtest/gtest.h>

#include "base/gpu/libgpu/gpu_exceptions.h"

namespace {

TEST(VulkanCheckResultTest, SuccessPasses) { EXPECT_NO_THROW(avk2::checkResult(0, 1, 2, "x")); }

TEST(VulkanCheckResultTest, OutOfDeviceMemoryIsABadAlloc) {
  try {
    avk2::checkResult(-2, 0x7e750a8854c78abdULL, 321, "vmaCreateBuffer(...): ");
    FAIL();
  } catch (const avk2::vk_bad_alloc& e) {
    EXPECT_STREQ(e.what(),
                 "vmaCreateBuffer(...): ErrorOutOfDeviceMemory (-2) with code 9112201001708260029 at line 321");
  }
}

TEST(VulkanCheckResultTest, OtherFailuresAreVkExceptions) {
  struct Row {
    std::int64_t result;
    const char* text;
  };
  const Row rows[] = {
      {-4, "p: ErrorDeviceLost (-4) with code 5 at line 6"},
      {-1, "p: ErrorOutOfHostMemory (-1) with code 5 at line 6"},
      {2, "p: Timeout (2) with code 5 at line 6"},
  };
  for (const Row& row : rows) {
    try {
      avk2::checkResult(row.result, 5, 6, "p: ");
      ADD_FAILURE() << row.result;
    } catch (const avk2::vk_bad_alloc&) {
      ADD_FAILURE() << "not an allocation failure: " << row.result;
    } catch (const avk2::vk_exception& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
  }
}

}  // namespace
