#include "algorithms/keypoints_detector/sift_stable_emission.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

TEST(SiftStableEmission, PlansFourSlotsPerPixelInTilesOf256) {
  const SiftEmissionPlan large = planSiftStableEmission(SiftEmissionOrder::StableSourceRaster, 8192, 8192);
  EXPECT_EQ(large.maximumInputSlots, 268435456U);
  EXPECT_EQ(large.maximumTiles, 1048576U);
  EXPECT_EQ(large.deviceTilePayloadBytes, 8388608U);
  EXPECT_EQ(large.hostTilePayloadBytes, 8388608U);
  const SiftEmissionPlan strip = planSiftStableEmission(SiftEmissionOrder::StableSourceRaster, 255, 1);
  EXPECT_EQ(strip.maximumInputSlots, 1020U);
  EXPECT_EQ(strip.maximumTiles, 4U);
  const SiftEmissionPlan legacy = planSiftStableEmission(SiftEmissionOrder::LegacyRowAtomic, 8192, 8192);
  EXPECT_EQ(legacy.maximumInputSlots, 0U);
  EXPECT_EQ(legacy.maximumTiles, 0U);
  EXPECT_EQ(legacy.deviceTilePayloadBytes, 0U);
  EXPECT_EQ(legacy.hostTilePayloadBytes, 0U);
  EXPECT_NO_THROW(planSiftStableEmission(SiftEmissionOrder::StableSourceRaster, 10922, 8192));
}

TEST(SiftStableEmission, RefusesSizesBeyondTheSlotLimitAndUnknownOrders) {
  for (const auto& [width, height] : {std::pair{10923, 8192}, std::pair{0, 5}, std::pair{5, 0}}) {
    halvestra::testing::expectRaise(
        [&] { planSiftStableEmission(SiftEmissionOrder::StableSourceRaster, width, height); },
        "width>0U && height>0U && width<=limit/4U/height");
  }
  halvestra::testing::expectRaise([] { planSiftStableEmission(static_cast<SiftEmissionOrder>(3), 4, 4); },
                                  "validSiftEmissionOrder(order)");
  EXPECT_EQ(siftCompactTiles(0), 0U);
  EXPECT_EQ(siftCompactTiles(256), 1U);
  EXPECT_EQ(siftCompactTiles(257), 2U);
}

TEST(SiftStableEmission, BuildsExclusiveTileOffsets) {
  const std::vector<std::int32_t> counts = {256, 0, 3};
  std::vector<std::int32_t> offsets(3, -1);
  buildSiftStableTileOffsets(counts, offsets, 515, 259);
  EXPECT_EQ(offsets, (std::vector<std::int32_t>{0, 256, 256}));
}

TEST(SiftStableEmission, RefusesCountsThatDoNotFitTheirTilesOrTheTotal) {
  std::vector<std::int32_t> offsets(3);
  const char* const kCountCondition = "value>=0 && static_cast<std::size_t>(value)<=capacity && value<=expectedTotal-sum";
  const std::vector<std::int32_t> over_capacity = {256, 0, 4};
  halvestra::testing::expectRaise([&] { buildSiftStableTileOffsets(over_capacity, offsets, 515, 260); }, kCountCondition);
  const std::vector<std::int32_t> negative = {-1, 0, 0};
  halvestra::testing::expectRaise([&] { buildSiftStableTileOffsets(negative, offsets, 515, 0); }, kCountCondition);
  const std::vector<std::int32_t> beyond_total = {200, 0, 3};
  halvestra::testing::expectRaise([&] { buildSiftStableTileOffsets(beyond_total, offsets, 515, 100); }, kCountCondition);
  const std::vector<std::int32_t> short_total = {256, 0, 2};
  halvestra::testing::expectRaise([&] { buildSiftStableTileOffsets(short_total, offsets, 515, 259); }, "sum==expectedTotal");
  const std::vector<std::int32_t> wrong_tiles = {1, 1};
  std::vector<std::int32_t> two(2);
  halvestra::testing::expectRaise(
      [&] { buildSiftStableTileOffsets(wrong_tiles, two, 515, 2); },
      "inputCount<=static_cast<std::size_t>(std::numeric_limits<int>::max()) && counts.size()==siftCompactTiles(inputCount) && "
      "offsets.size()==counts.size() && expectedTotal>=0 && static_cast<std::size_t>(expectedTotal)<=inputCount");
}

TEST(SiftStableEmission, FormatsThePlanLine) {
  const SiftEmissionPlan plan = planSiftStableEmission(SiftEmissionOrder::StableSourceRaster, 255, 1);
  EXPECT_EQ(siftEmissionPlanLogLine("vulkan", plan, SiftHistogramSchedule::Repeatable),
            "stage=sift_emission_plan backend=vulkan seed=2391 policy=stable_source_raster max_input_slots=1020 "
            "max_tiles=4 host_tile_payload_bytes=32 device_tile_payload_bytes=32 shared_bytes=1024 legacy_default=1 "
            "histogram=2");
}

}  // namespace
}  // namespace halvestra::algorithms
