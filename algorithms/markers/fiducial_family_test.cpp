#include "algorithms/markers/fiducial_family.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/core/rassert.h"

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

TEST(FiducialFamilyTest, DetectionFamilies) {
  using V = std::vector<FiducialFamily>;
  EXPECT_EQ(makeFiducialDetectionFamilies(id(25), true), V{id(25)});
  EXPECT_EQ(makeFiducialDetectionFamilies(id(6), true), (V{id(6), id(25)}));
  EXPECT_EQ(makeFiducialDetectionFamilies(id(6), false), V{id(6)});
  EXPECT_EQ(makeFiducialDetectionFamilies(std::nullopt, true), V{id(25)});
  EXPECT_TRUE(makeFiducialDetectionFamilies(std::nullopt, false).empty());
}

TEST(FiducialFamilyTest, AutoSamplePlans) {
  using U = std::vector<std::uint64_t>;
  EXPECT_EQ(planFiducialAutoSamples(1).uniqueIndices, U{0});
  EXPECT_EQ(planFiducialAutoSamples(2).uniqueIndices, (U{0, 1}));
  EXPECT_EQ(planFiducialAutoSamples(3).uniqueIndices, (U{0, 1, 2}));
  const FiducialAutoSamplePlan ten = planFiducialAutoSamples(10);
  EXPECT_EQ(ten.uniqueIndices, (U{0, 5, 9}));
  EXPECT_EQ(ten.median, 5U);
  EXPECT_THROW(planFiducialAutoSamples(0), base::rassert::RuntimeAssertError);
}

TEST(FiducialFamilyTest, AutomaticChoice) {
  const auto counts = [](std::initializer_list<std::pair<std::int32_t, std::uint64_t>> totals) {
    std::vector<FiducialFamilyCounts> rows;
    for (const auto& [family, total] : totals) {
      rows.push_back({id(family), {total, 0}});
    }
    return rows;
  };
  using S = FiducialAutoSelectionStatus;
  using V = std::vector<FiducialFamily>;
  const FiducialAutoSelection nested = selectAutomaticFiducialFamily(counts({{4, 12}, {5, 12}, {6, 12}, {0, 3}}));
  EXPECT_EQ(nested.status, S::Selected);
  EXPECT_EQ(nested.family, id(4));
  EXPECT_TRUE(nested.nestedTieResolved);
  EXPECT_EQ(nested.tiedFamilies, (V{id(4), id(5), id(6)}));
  const FiducialAutoSelection grids = selectAutomaticFiducialFamily(counts({{4, 12}, {8, 12}}));
  EXPECT_EQ(grids.status, S::Tied);
  EXPECT_EQ(grids.family, std::nullopt);
  EXPECT_EQ(grids.tiedFamilies, (V{id(4), id(8)}));
  EXPECT_EQ(selectAutomaticFiducialFamily(counts({{3, 7}, {6, 7}})).status, S::Tied);
  const FiducialAutoSelection qr_only = selectAutomaticFiducialFamily(counts({{25, 9}, {4, 0}}));
  EXPECT_EQ(qr_only.status, S::NoDetections);
  EXPECT_TRUE(qr_only.tiedFamilies.empty());
  EXPECT_EQ(qr_only.admittedTotal, 0U);
  EXPECT_EQ(selectAutomaticFiducialFamily({}).status, S::NoDetections);
  const FiducialAutoSelection clear = selectAutomaticFiducialFamily(counts({{4, 3}, {14, 8}, {0, 2}}));
  EXPECT_EQ(clear.status, S::Selected);
  EXPECT_EQ(clear.family, id(14));
  EXPECT_FALSE(clear.nestedTieResolved);
  EXPECT_EQ(clear.tiedFamilies, V{id(14)});
  EXPECT_EQ(clear.admittedTotal, 8U);

  std::vector<FiducialFamilyCounts> uneven = counts({{4, 1}, {5, 1}});
  uneven[1].admittedCounts.push_back(0);
  EXPECT_THROW(selectAutomaticFiducialFamily(uneven), base::rassert::RuntimeAssertError);
  EXPECT_THROW(selectAutomaticFiducialFamily(counts({{4, 1}, {4, 2}})), base::rassert::RuntimeAssertError);
  EXPECT_THROW(selectAutomaticFiducialFamily(counts({{26, 1}})), base::rassert::RuntimeAssertError);
  EXPECT_THROW(selectAutomaticFiducialFamily({{id(4), {~std::uint64_t{0}, 1}}}), base::rassert::RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::markers
