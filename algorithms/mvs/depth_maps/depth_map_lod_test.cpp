#include "algorithms/mvs/depth_maps/depth_map_lod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/failure_text.h"

namespace halvestra::algorithms::mvs::depth_maps {
namespace {

using testing::expectRaise;

DepthMapLevel finestLevel(std::uint32_t width, std::uint32_t height) {
  DepthMapLevel level;
  level.camera.width = width;
  level.camera.height = height;
  level.camera.fx = 1000.0;
  level.camera.fy = 998.0;
  level.camera.cx = width * 0.5 + 1.25;
  level.camera.cy = height * 0.5 - 0.75;
  level.camera.b2 = 0.5;
  level.camera.k1 = -0.05;
  level.camera.p3 = 0.01;
  level.depth.assign(static_cast<std::size_t>(width) * height, 0.0F);
  level.confidence.assign(level.depth.size(), 0U);
  return level;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> levelSizes(const DepthMapPyramid& pyramid) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const DepthMapLevel& level : pyramid.levels) {
    sizes.emplace_back(level.camera.width, level.camera.height);
  }
  return sizes;
}

TEST(DepthMapLodTest, SinglePixelIsItsOwnPyramid) {
  DepthMapLevel finest = finestLevel(1, 1);
  finest.depth[0] = 4.0F;
  finest.confidence[0] = 3;
  std::vector<std::string> lines;
  const DepthMapPyramid pyramid =
      buildCompleteDepthMapPyramid("solo", std::move(finest), [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(pyramid.levels.size(), 1U);
  EXPECT_EQ(pyramid.camera_id, "solo");
  EXPECT_EQ(pyramid.levels[0].depth[0], 4.0F);
  EXPECT_TRUE(lines.empty());
}

// Fine depths 1 to 15 over a 5 × 3 raster: the means show which children each coarser pixel has.
TEST(DepthMapLodTest, OddSizesAverageTheChildrenThatExist) {
  DepthMapLevel finest = finestLevel(5, 3);
  for (std::size_t i = 0; i < finest.depth.size(); ++i) {
    finest.depth[i] = static_cast<float>(i + 1);
    finest.confidence[i] = 10;
  }
  std::vector<std::string> lines;
  const DepthMapPyramid pyramid =
      buildCompleteDepthMapPyramid("odd", std::move(finest), [&](std::string_view line) { lines.emplace_back(line); });
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(levelSizes(pyramid), (Sizes{{5, 3}, {3, 2}, {2, 1}, {1, 1}}));
  EXPECT_EQ(pyramid.levels[1].depth, (std::vector<float>{4.0F, 6.0F, 7.5F, 11.5F, 13.5F, 15.0F}));
  EXPECT_EQ(pyramid.levels[2].depth, (std::vector<float>{8.75F, 11.25F}));
  EXPECT_EQ(pyramid.levels[3].depth, (std::vector<float>{10.0F}));
  EXPECT_EQ(pyramid.levels[3].confidence, (std::vector<std::uint8_t>{10}));
  for (std::size_t i = 0; i < pyramid.levels.size(); ++i) {
    EXPECT_EQ(pyramid.levels[i].level, i);
  }
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0],
            "stage=depth_map_lod_build level=1 finer_width=5 finer_height=3 width=3 height=2 valid_pixels=6 "
            "reduction=valid_arithmetic_mean_2x2");
  EXPECT_EQ(lines[2],
            "stage=depth_map_lod_build level=3 finer_width=2 finer_height=1 width=1 height=1 valid_pixels=1 "
            "reduction=valid_arithmetic_mean_2x2");
}

TEST(DepthMapLodTest, OnlyValidChildrenCount) {
  struct Case {
    std::vector<float> depth;
    std::vector<std::uint8_t> confidence;
    float expected_depth;
    std::uint8_t expected_confidence;
  };
  const std::vector<Case> cases = {
      {{1.0F, 2.0F, 0.0F, 0.0F}, {10, 11, 0, 0}, 1.5F, 11},      // (21 + 1) / 2: a half rounds up
      {{1.0F, 1.0F, 4.0F, 0.0F}, {1, 1, 2, 0}, 2.0F, 1},          // (4 + 1) / 3
      {{0.0F, -0.0F, 0.0F, 0.0F}, {0, 0, 0, 0}, 0.0F, 0},         // no valid child
      {{3.0F, 3.0F, 3.0F, 3.0F}, {255, 255, 255, 255}, 3.0F, 255},
      {{1e38F, 3e38F, 0.0F, 0.0F}, {0, 1, 0, 0}, 2e38F, 1},        // the sum is taken in double
  };
  for (const Case& c : cases) {
    DepthMapLevel finest = finestLevel(2, 2);
    finest.depth = c.depth;
    finest.confidence = c.confidence;
    const DepthMapLevel coarser = buildNextDepthMapLod(viewOf(finest), {});
    EXPECT_EQ(coarser.depth, std::vector<float>{c.expected_depth});
    EXPECT_EQ(coarser.confidence, std::vector<std::uint8_t>{c.expected_confidence});
  }
}

TEST(DepthMapLodTest, LevelCountFollowsTheLongerSide) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t levels;
  };
  for (const Case& c : std::vector<Case>{{1, 1, 1}, {2, 1, 2}, {1, 3, 3}, {4, 1, 3}, {5, 3, 4}, {4000, 1, 13},
                                         {1, 4097, 14}, {17, 2, 6}}) {
    const DepthMapPyramid pyramid = buildCompleteDepthMapPyramid("c", finestLevel(c.width, c.height), {});
    EXPECT_EQ(pyramid.levels.size(), c.levels) << c.width << "x" << c.height;
  }
}

TEST(DepthMapLodTest, CamerasAreHalvedLevelByLevel) {
  const DepthMapPyramid pyramid = buildCompleteDepthMapPyramid("c", finestLevel(40, 30), {});
  const DepthRasterCamera& fine = pyramid.levels[0].camera;
  const DepthRasterCamera& coarse = pyramid.levels[1].camera;
  EXPECT_TRUE(nearlyEqual(coarse.fx, fine.fx * 0.5));
  EXPECT_TRUE(nearlyEqual(coarse.cy, fine.cy * 0.5));
  EXPECT_EQ(coarse.k1, fine.k1);
  EXPECT_EQ(coarse.p3, fine.p3);
  EXPECT_EQ(pyramid.levels.back().camera.width, 1U);
  EXPECT_EQ(pyramid.levels.back().camera.height, 1U);
}

TEST(DepthMapLodTest, BadFinestLevelsAreRefusedBeforeAnyBuilding) {
  // The finest level is first turned into a view, whose checks come first.
  const char* pixel_rule =
      "isCanonicalDepth(level.depth[pixel]) && (isValidDepth(level.depth[pixel]) || level.confidence[pixel] == 0U)";
  struct Case {
    void (*edit)(DepthMapLevel&, std::string&);
    const char* condition;
  };
  const std::vector<Case> cases = {
      {[](DepthMapLevel& l, std::string&) { l.confidence[4] = 5; }, pixel_rule},
      {[](DepthMapLevel& l, std::string&) { l.depth[4] = -1.0F; }, pixel_rule},
      {[](DepthMapLevel& l, std::string&) { l.depth[4] = std::numeric_limits<float>::quiet_NaN(); }, pixel_rule},
      {[](DepthMapLevel& l, std::string&) { l.level = 1; }, "finest.level == 0U"},
      {[](DepthMapLevel&, std::string& id) { id.clear(); }, "!camera_id.empty()"},
      {[](DepthMapLevel& l, std::string&) { l.depth.pop_back(); }, "level.depth.size() == pixel_count"},
      {[](DepthMapLevel& l, std::string&) {
         l.camera.width = 0;
         l.depth.clear();
         l.confidence.clear();
       },
       "camera.width > 0U && camera.height > 0U"},
  };
  for (const Case& c : cases) {
    DepthMapLevel finest = finestLevel(3, 3);
    std::string id = "camera";
    c.edit(finest, id);
    std::vector<std::string> lines;
    expectRaise(
        [&] {
          (void)buildCompleteDepthMapPyramid(id, std::move(finest), [&](std::string_view line) { lines.emplace_back(line); });
        },
        c.condition);
    EXPECT_TRUE(lines.empty()) << c.condition;
  }
  DepthMapLevel single = finestLevel(1, 1);
  expectRaise([&] { (void)buildNextDepthMapLod(viewOf(single), {}); },
              "finer.camera.width > 1U || finer.camera.height > 1U");
  // The level check itself, on a view made without viewOf.
  DepthMapLevel bad = finestLevel(2, 2);
  bad.confidence[1] = 3;
  const DepthMapLevelView view{0, bad.camera, bad.depth, bad.confidence};
  expectRaise([&] { validateLevel(view); },
              "isCanonicalDepth(level.depth[index]) && (isValidDepth(level.depth[index]) || level.confidence[index] == 0U)");
  expectRaise([&] { (void)buildNextDepthMapLod(view, {}); },
              "isCanonicalDepth(level.depth[index]) && (isValidDepth(level.depth[index]) || level.confidence[index] == 0U)");
}

// A 1000 × 750 map: eleven levels down to 1 × 1 that the validator accepts, and about 4/3 of the finest
// pixel count in all. Rounding sizes up adds a little: the exact bound is the sum of
// (w / 2^i + 1)(h / 2^i + 1), below 4/3 · w · h + 2 (w + h) + levels.
TEST(DepthMapLodTest, ThousandByThreeQuartersPyramid) {
  DepthMapLevel finest = finestLevel(1000, 750);
  for (std::size_t i = 0; i < finest.depth.size(); ++i) {
    finest.depth[i] = (i % 7U == 0U) ? 0.0F : 1.0F + static_cast<float>(i % 1000U) * 1e-3F;
    finest.confidence[i] = finest.depth[i] > 0.0F ? static_cast<std::uint8_t>(i % 251U) : 0U;
  }
  const DepthMapPyramid pyramid = buildCompleteDepthMapPyramid("big", std::move(finest), {});
  ASSERT_EQ(pyramid.levels.size(), 11U);
  std::uint64_t total = 0;
  for (const DepthMapLevel& level : pyramid.levels) {
    total += level.depth.size();
  }
  EXPECT_EQ(total, 1000236U);  // 4/3 × 750,000 = 1,000,000, plus 236 from the rounded-up sizes
  EXPECT_LE(static_cast<double>(total), 4.0 / 3.0 * 750000.0 * 1.001);
  EXPECT_LE(total, 1000000U + 2U * (1000U + 750U) + 11U);
  EXPECT_NO_THROW(validateDepthMapPyramid(pyramid));
}

TEST(DepthMapLodTest, ValidatorRefusesBrokenPyramids) {
  const DepthMapPyramid good = buildCompleteDepthMapPyramid("ok", finestLevel(9, 6), {});
  ASSERT_NO_THROW(validateDepthMapPyramid(good));
  const char* camera_rule = "level.camera.projection == expected.projection && level.camera.depth_semantics == "
                            "expected.depth_semantics && parameters_match";
  struct Case {
    const char* name;
    void (*edit)(DepthMapPyramid&);
    const char* condition;
  };
  const std::vector<Case> cases = {
      {"empty id", [](DepthMapPyramid& p) { p.camera_id.clear(); }, "!pyramid.camera_id.empty()"},
      {"no levels", [](DepthMapPyramid& p) { p.levels.clear(); }, "!pyramid.levels.empty()"},
      {"level of the wrong size",
       [](DepthMapPyramid& p) {
         DepthMapLevel& level = p.levels[2];
         level.camera.width += 1;
         level.depth.assign(static_cast<std::size_t>(level.camera.width) * level.camera.height, 0.0F);
         level.confidence.assign(level.depth.size(), 0U);
       },
       "level.camera.width == expected.width && level.camera.height == expected.height"},
      {"wrong level number", [](DepthMapPyramid& p) { p.levels[1].level = 2; }, "level.level == index"},
      {"focal length off", [](DepthMapPyramid& p) { p.levels[1].camera.fx *= 1.000001; }, camera_rule},
      {"distortion changed", [](DepthMapPyramid& p) { p.levels[3].camera.k2 = 1e-9; }, camera_rule},
      {"projection changed",
       [](DepthMapPyramid& p) {
         p.levels[1].camera.projection = sfm::CentralCameraProjection::Equidistant;
         p.levels[1].camera.depth_semantics = DepthSemantics::RadialRange;
       },
       camera_rule},
      {"no terminal level", [](DepthMapPyramid& p) { p.levels.pop_back(); },
       "terminal.camera.width == 1U && terminal.camera.height == 1U"},
      {"confidence without depth", [](DepthMapPyramid& p) { p.levels[1].confidence[0] = 1; },
       "isCanonicalDepth(level.depth[pixel]) && (isValidDepth(level.depth[pixel]) || level.confidence[pixel] == 0U)"},
      {"array one short", [](DepthMapPyramid& p) { p.levels[2].confidence.pop_back(); },
       "level.confidence.size() == pixel_count"},
  };
  for (const Case& c : cases) {
    DepthMapPyramid broken = good;
    c.edit(broken);
    SCOPED_TRACE(c.name);
    expectRaise([&] { validateDepthMapPyramid(broken); }, c.condition);
  }
  // A tolerance of 1e-12 relative: rounding noise in a parameter is accepted.
  DepthMapPyramid noisy = good;
  noisy.levels[1].camera.fx *= 1.0 + 1e-15;
  EXPECT_NO_THROW(validateDepthMapPyramid(noisy));
}

}  // namespace
}  // namespace halvestra::algorithms::mvs::depth_maps
