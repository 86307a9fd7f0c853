#include "base/core/data_type.h"

#include <gtest/gtest.h>

#include <string>

#include "base/core/rassert.h"

namespace halvestra::base {
namespace {

TEST(DataTypeTest, SizesAndNamesFollowTheTable) {
  struct Row {
    DataType type;
    std::size_t bytes;
    const char* name;
  };
  const Row rows[] = {
      {DataType::Int8, 1, "8i"},    {DataType::UInt8, 1, "8u"},    {DataType::Int16, 2, "16i"},
      {DataType::UInt16, 2, "16u"}, {DataType::Int32, 4, "32i"},   {DataType::UInt32, 4, "32u"},
      {DataType::Float16, 2, "16f"}, {DataType::Float32, 4, "32f"}, {DataType::Int64, 8, "64i"},
      {DataType::UInt64, 8, "64u"}, {DataType::Float64, 8, "64f"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(dataTypeSizeBytes(row.type), row.bytes) << row.name;
    EXPECT_STREQ(dataTypeName(row.type), row.name);
  }
  EXPECT_STREQ(dataTypeName(DataType::Undefined), "undefined");
  EXPECT_STREQ(dataTypeName(static_cast<DataType>(12)), "unknown");
}

TEST(DataTypeTest, UndefinedAndUnknownTypesHaveNoSize) {
  for (const int value : {0, 12, -1}) {
    try {
      dataTypeSizeBytes(static_cast<DataType>(value));
      FAIL() << value;
    } catch (const rassert::RuntimeAssertError& e) {
      EXPECT_EQ(e.condition(), "false");
      EXPECT_EQ(e.message(), std::to_string(value));
    }
  }
}

}  // namespace
}  // namespace halvestra::base
