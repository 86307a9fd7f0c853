#include "project/project_fs/disk_full_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

namespace halvestra::fs {
namespace {

TEST(DiskFullErrorTest, OnlyNoSpaceAndQuotaCount) {
  EXPECT_TRUE(isDiskFullError(std::error_code(ENOSPC, std::generic_category())));
  EXPECT_TRUE(isDiskFullError(std::error_code(ENOSPC, std::system_category())));
  EXPECT_TRUE(isDiskFullError(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_TRUE(isDiskFullError(std::error_code(EDQUOT, std::system_category())));
  EXPECT_TRUE(isDiskFullError(std::error_code(EDQUOT, std::generic_category())));

  EXPECT_FALSE(isDiskFullError(std::error_code()));
  EXPECT_FALSE(isDiskFullError(std::error_code(0, std::generic_category())));
  EXPECT_FALSE(isDiskFullError(std::error_code(EIO, std::system_category())));
  // The values that mean a full disk on other systems are unrelated errors here.
  EXPECT_FALSE(isDiskFullError(std::error_code(112, std::system_category())));  // EHOSTDOWN
  EXPECT_FALSE(isDiskFullError(std::error_code(39, std::system_category())));   // ENOTEMPTY
  EXPECT_FALSE(isDiskFullError(std::error_code(ENOSPC, std::future_category())));
}

}  // namespace
}  // namespace halvestra::fs
