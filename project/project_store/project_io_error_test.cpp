#include "project/project_store/project_io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace halvestra::store {
namespace {

TEST(PercentEncodePathTest, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percentEncodePath("/data/My Project~/c_ab12-v3.xml"), "%2Fdata%2FMy%20Project%7E%2Fc_ab12-v3.xml");
  EXPECT_EQ(percentEncodePath("a\\b"), "a%2Fb");
  EXPECT_EQ(percentEncodePath(std::filesystem::path(u8"caf\u00e9")), "caf%C3%A9");
  EXPECT_EQ(percentEncodePath(""), "");
}

std::string textOf(std::error_code error, std::error_code* carried = nullptr) {
  try {
    throwProjectIoError(error, "/w root", "/w root/t.bin", "publish_durable_asset");
  } catch (const std::system_error& thrown) {
    if (carried != nullptr) {
      *carried = thrown.code();
    }
    return thrown.what();
  }
  return "<not thrown>";
}

TEST(ThrowProjectIoErrorTest, ComposesTheTextAndCarriesTheCode) {
  const std::error_code full(ENOSPC, std::generic_category());
  EXPECT_EQ(textOf(full),
            "insufficient_disk_space:operation=publish_durable_asset"
            " working_root_percent_encoded=%2Fw%20root"
            " target_percent_encoded=%2Fw%20root%2Ft.bin"
            " error_category=generic error_code=28 system_message=" +
                full.message());
  std::error_code carried;
  const std::string io = textOf(std::error_code(EIO, std::system_category()), &carried);
  EXPECT_EQ(io.rfind("project_io_failure:operation=publish_durable_asset ", 0), 0U) << io;
  EXPECT_EQ(carried, std::error_code(EIO, std::system_category()));
  EXPECT_NE(textOf(std::error_code(), &carried).find(" error_category=generic error_code=5 "), std::string::npos);
  EXPECT_EQ(carried, std::error_code(5, std::generic_category()));
}

}  // namespace
}  // namespace halvestra::store
