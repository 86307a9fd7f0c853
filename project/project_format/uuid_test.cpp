#include "project/project_format/uuid.h"

#include <gtest/gtest.h>

#include <string>

namespace halvestra::format {
namespace {

TEST(UuidTest, FormatsTheHalvesAsGroups) {
  const Uuid uuid{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};
  EXPECT_EQ(formatUuid(uuid), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(parseUuid("01234567-89ab-cdef-fedc-ba9876543210"), uuid);
  EXPECT_EQ(parseUuid("01234567-89AB-CDEF-FEDC-BA9876543210"), uuid);
  EXPECT_EQ(formatUuid(Uuid{}), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(parseUuid("00000000-0000-0000-0000-000000000000").isNil());
}

TEST(UuidTest, MalformedTextIsNil) {
  const std::string good = "01234567-89ab-cdef-fedc-ba9876543210";
  for (const std::string& text :
       {good.substr(1), good + "0", std::string("0123456-789ab-cdef-fedc-ba9876543210"),
        std::string("01234567-89ab-cdef-fedc-ba987654321g"), std::string("0x234567-89ab-cdef-fedc-ba9876543210"),
        std::string("01234567-89ab-cdef-fedc+ba9876543210"), std::string(" 1234567-89ab-cdef-fedc-ba9876543210"),
        std::string()}) {
    EXPECT_TRUE(parseUuid(text).isNil()) << text;
  }
}

}  // namespace
}  // namespace halvestra::format
