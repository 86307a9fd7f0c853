#include "algorithms/markers/fiducial_family.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace halvestra::algorithms::markers {
namespace {

FiducialFamily id(std::int32_t value) { return static_cast<FiducialFamily>(value); }

TEST(FiducialFamilyTest, TableRowsAreInIdOrderWithUniqueKeys) {
  const auto rows = fiducialFamilyDescriptors();
  ASSERT_EQ(rows.size(), 26U);
  std::set<std::string_view> keys;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].family), i);
    EXPECT_TRUE(keys.insert(rows[i].key).second) << rows[i].key;
    EXPECT_EQ(parseFiducialFamily(rows[i].key), rows[i].family);
  }
  EXPECT_EQ(rows[3].displayName, "AprilTag 36h11");
  EXPECT_EQ(rows[15].arucoMarkerBits, 6U);
  EXPECT_EQ(rows[15].arucoDictionarySize, 1000U);
}

TEST(FiducialFamilyTest, KeysParseExactly) {
  EXPECT_EQ(parseFiducialFamily("tag36h11"), FiducialFamily::Tag36h11);
  EXPECT_EQ(parseFiducialFamily("TAG36H11"), std::nullopt);
  EXPECT_EQ(parseFiducialFamily("tag36h11 "), std::nullopt);
  EXPECT_EQ(parseFiducialFamily(""), std::nullopt);
}

TEST(FiducialFamilyTest, LookupsOfIdsWithoutARow) {
  EXPECT_EQ(fiducialFamilyName(id(25)), "qr");
  EXPECT_EQ(fiducialFamilyName(id(26)), "invalid");
  EXPECT_EQ(fiducialFamilyName(id(-1)), "invalid");
  EXPECT_EQ(fiducialFamilyDescriptor(id(26)), nullptr);
  EXPECT_FALSE(isKnownFiducialFamily(id(-1)));
  EXPECT_TRUE(isKnownFiducialFamily(id(0)));
}

TEST(FiducialFamilyTest, CircularFamiliesAreExactly21To24) {
  for (std::int32_t value = -2; value <= 28; ++value) {
    EXPECT_EQ(isCircularFiducialFamily(id(value)), value >= 21 && value <= 24) << value;
  }
  EXPECT_EQ(circularFiducialBits(id(22)), 14U);
  EXPECT_EQ(circularFiducialBits(id(25)), std::nullopt);
}

TEST(FiducialFamilyTest, PredefinedDictionaries) {
  const std::pair<std::int32_t, std::optional<std::int32_t>> cases[] = {
      {0, 17}, {3, 20}, {4, 0}, {19, 15}, {20, 16}, {21, std::nullopt}, {25, std::nullopt}, {26, std::nullopt}};
  for (const auto& [family, dictionary] : cases) {
    EXPECT_EQ(predefinedArucoDictionary(id(family)), dictionary) << family;
  }
}

}  // namespace
}  // namespace halvestra::algorithms::markers
