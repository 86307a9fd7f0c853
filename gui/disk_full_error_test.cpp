#include "gui/disk_full_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace halvestra::gui {
namespace {

// The application asks the file primitives' test under its own name.
TEST(DiskFullErrorTest, IsTheFilePrimitivesTest) {
  EXPECT_TRUE(isDiskFullError(std::error_code(ENOSPC, std::generic_category())));
  EXPECT_FALSE(isDiskFullError(std::error_code(EIO, std::generic_category())));
}

}  // namespace
}  // namespace halvestra::gui
