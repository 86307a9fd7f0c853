#include "algorithms/mvs/cumvs/fusion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/mvs/testing/box_scene.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::mvs::cumvs {
namespace {

using depth_maps::DepthRasterCamera;
using depth_maps::DepthSemantics;
using halvestra::testing::assertMessage;
using sfm::CentralCameraProjection;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::OwnedFusionView;

const testing::BoxOnPlaneScene kScene;

std::vector<OwnedFusionView> pinholeRing(std::size_t count = 6) {
  return testing::castRing(kScene, testing::pinholeCamera(96, 72, 80.0), count);
}

DepthRasterCamera fisheye(CentralCameraProjection projection) {
  DepthRasterCamera camera = testing::pinholeCamera(96, 72, 40.0);
  camera.projection = projection;
  camera.depth_semantics = DepthSemantics::RadialRange;
  camera.k1 = 0.015;
  camera.p1 = 0.001;
  return camera;
}

struct FusionRun {
  FusionResult result;
  std::vector<std::string> lines;
};

FusionRun fuse(const std::vector<FusionView>& views, const std::vector<FusionProblem>& problems,
         const FusionOptions& options = {}) {
  FusionRun run;
  FusionCallbacks callbacks;
  callbacks.log = [&run](std::string_view line) { run.lines.emplace_back(line); };
  run.result = fuseDepthMaps(views, problems, options, callbacks);
  return run;
}

// Every source test ends in exactly one counter, and every reference pixel is tried or skipped.
void expectConsistentStats(const FusionResult& result, const std::vector<FusionView>& views) {
  std::uint64_t emitted = 0;
  for (const FusionReferenceStats& stats : result.reference_stats) {
    const FusionView& view = views[stats.reference];
    EXPECT_EQ(stats.candidates + stats.consumed_or_excluded,
              static_cast<std::uint64_t>(view.camera.width) * view.camera.height);
    EXPECT_EQ(stats.projection_rejected + stats.source_unavailable + stats.depth_rejected +
                  stats.reprojection_rejected + stats.normal_rejected + stats.supporting_relations,
              stats.candidates * stats.sources);
    EXPECT_EQ(stats.emitted + stats.insufficient_support, stats.candidates);
    EXPECT_EQ(stats.required_support, std::min<std::uint64_t>(stats.sources, 2U));
    EXPECT_GE(stats.elapsed_seconds, 0.0);
    emitted += stats.emitted;
  }
  EXPECT_EQ(emitted, result.points.size());
}

TEST(FusionTest, PinholeRingFusesOntoTheTrueSurface) {
  const std::vector<OwnedFusionView> owned = pinholeRing();
  const std::vector<FusionView> views = testing::viewsOf(owned);
  const FusionRun run = fuse(views, testing::ringProblems(6, 1));
  ASSERT_FALSE(run.result.canceled);
  ASSERT_EQ(run.result.reference_stats.size(), 6U);
  EXPECT_GT(run.result.points.size(), 4000U);
  expectConsistentStats(run.result, views);
  double worst = 0.0;
  std::uint64_t previous_reference = 0;
  std::uint64_t previous_pixel = 0;
  for (std::size_t i = 0; i < run.result.points.size(); ++i) {
    const FusedPoint& point = run.result.points[i];
    worst = std::max(worst, testing::relativeSurfaceError(kScene, owned, point));
    EXPECT_GE(point.observations, 3U);
    EXPECT_LE(point.observations, 3U);
    const float length = std::hypot(point.normal[0], point.normal[1], point.normal[2]);
    EXPECT_NEAR(length, 1.0F, 1e-6F);
    if (i > 0) {
      // Problems in order, pixels ascending within a reference.
      EXPECT_TRUE(point.reference > previous_reference ||
                  (point.reference == previous_reference && point.pixel > previous_pixel));
    }
    previous_reference = point.reference;
    previous_pixel = point.pixel;
  }
  EXPECT_LT(worst, 1e-5);
}

TEST(FusionTest, RunsAreByteIdentical) {
  const std::vector<OwnedFusionView> owned = pinholeRing();
  const std::vector<FusionView> views = testing::viewsOf(owned);
  const FusionRun first = fuse(views, testing::ringProblems(6, 2));
  const FusionRun second = fuse(views, testing::ringProblems(6, 2));
  EXPECT_EQ(testing::pointBytes(first.result.points), testing::pointBytes(second.result.points));
  EXPECT_FALSE(first.result.points.empty());
}

// Half-precision normals are widened exactly: the same values given as floats fuse to the same bytes.
TEST(FusionTest, HalfNormalsAreWidenedExactly) {
  std::vector<OwnedFusionView> as_half = pinholeRing();
  std::vector<OwnedFusionView> as_float = as_half;
  for (std::size_t v = 0; v < as_half.size(); ++v) {
    as_half[v].half_normals = testing::halfBits(as_half[v].normals);
    as_half[v].normals.clear();
    as_float[v].normals = testing::halfRounded(as_float[v].normals);
  }
  const FusionRun half = fuse(testing::viewsOf(as_half), testing::ringProblems(6, 1));
  const FusionRun full = fuse(testing::viewsOf(as_float), testing::ringProblems(6, 1));
  EXPECT_GT(half.result.points.size(), 4000U);
  EXPECT_EQ(testing::pointBytes(half.result.points), testing::pointBytes(full.result.points));
}

TEST(FusionTest, FisheyeRingsFuseOntoTheTrueSurface) {
  for (const CentralCameraProjection projection : {CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
    const std::vector<OwnedFusionView> owned = testing::castRing(kScene, fisheye(projection), 6);
    const std::vector<FusionView> views = testing::viewsOf(owned);
    const FusionRun run = fuse(views, testing::ringProblems(6, 1));
    EXPECT_GT(run.result.points.size(), 2000U);
    expectConsistentStats(run.result, views);
    double worst = 0.0;
    for (const FusedPoint& point : run.result.points) {
      worst = std::max(worst, testing::relativeSurfaceError(kScene, owned, point));
    }
    EXPECT_LT(worst, 1e-5);
    EXPECT_THAT(run.lines[1], HasSubstr(" projection=" + std::to_string(static_cast<int>(projection)) +
                                        " depth_semantics=1 pinhole_fast_path=0 sources=2"));
  }
}

// One problem whose sources have different lenses: every depth test compares like with like.
TEST(FusionTest, MixedLensesFuseTogether) {
  std::vector<OwnedFusionView> owned = pinholeRing(3);
  const std::vector<OwnedFusionView> equidistant = testing::castRing(kScene, fisheye(CentralCameraProjection::Equidistant), 3);
  const std::vector<OwnedFusionView> equisolid = testing::castRing(kScene, fisheye(CentralCameraProjection::Equisolid), 3);
  owned[1] = testing::castView(kScene, fisheye(CentralCameraProjection::Equidistant), equidistant[1].camera_to_world,
                               equidistant[1].center, "equidistant");
  owned[2] = testing::castView(kScene, fisheye(CentralCameraProjection::Equisolid), equisolid[2].camera_to_world,
                               equisolid[2].center, "equisolid");
  const std::vector<FusionView> views = testing::viewsOf(owned);
  const FusionRun run = fuse(views, testing::ringProblems(3, 1));
  ASSERT_FALSE(run.result.points.empty());
  for (const FusedPoint& point : run.result.points) {
    EXPECT_LT(testing::relativeSurfaceError(kScene, owned, point), 1e-5);
  }
  expectConsistentStats(run.result, views);
}

TEST(FusionTest, LogLines) {
  const std::vector<OwnedFusionView> owned = pinholeRing(3);
  FusionOptions options;
  options.maximum_relative_depth_error = 0.01F;
  options.maximum_reprojection_error_pixels = 2.0F;
  options.maximum_normal_angle_degrees = 10.0F;
  const FusionRun run = fuse(testing::viewsOf(owned), testing::ringProblems(3, 1), options);
  ASSERT_EQ(run.lines.size(), 5U);
  EXPECT_EQ(run.lines[0],
            "active_config stage=mvs_fusion backend=cpu schedule=serial_greedy rng=none input_views=3 references=3 "
            "max_relative_depth_error=0.01 max_reprojection_pixels=2 max_normal_degrees=10 custom_filters=0 "
            "partial_output=0");
  const FusionReferenceStats& stats = run.result.reference_stats[0];
  EXPECT_THAT(run.lines[1],
              StartsWith("stage=mvs_fusion reference=0 image=ring_0 projection=0 depth_semantics=0 pinhole_fast_path=1 "
                         "sources=2 required_support=2 candidates=" +
                         std::to_string(stats.candidates) + " consumed_or_excluded=" +
                         std::to_string(stats.consumed_or_excluded) + " projection_rejected=" +
                         std::to_string(stats.projection_rejected) + " source_unavailable=" +
                         std::to_string(stats.source_unavailable) + " depth_rejected=" +
                         std::to_string(stats.depth_rejected) + " reprojection_rejected=" +
                         std::to_string(stats.reprojection_rejected) + " normal_rejected=" +
                         std::to_string(stats.normal_rejected) + " supporting_relations=" +
                         std::to_string(stats.supporting_relations) + " insufficient_support=" +
                         std::to_string(stats.insufficient_support) + " emitted=" + std::to_string(stats.emitted) +
                         " elapsed_seconds="));
  EXPECT_EQ(run.lines[4], "stage=mvs_fusion status=success points=" + std::to_string(run.result.points.size()));
}

TEST(FusionTest, ProgressCountsReferencePixels) {
  const std::vector<OwnedFusionView> owned = pinholeRing(3);
  const std::vector<FusionView> views = testing::viewsOf(owned);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  FusionCallbacks callbacks;
  callbacks.progress = [&calls](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
  const std::vector<FusionProblem> problems = testing::ringProblems(3, 1);
  (void)fuseDepthMaps(views, problems, {}, callbacks);
  const std::uint64_t pixels = 96U * 72U;  // 6912: polls at 0 and 4096, then the end of the reference
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {0, 3 * pixels},           {4096, 3 * pixels},          {pixels, 3 * pixels},
      {pixels, 3 * pixels},      {pixels + 4096, 3 * pixels}, {2 * pixels, 3 * pixels},
      {2 * pixels, 3 * pixels},  {2 * pixels + 4096, 3 * pixels}, {3 * pixels, 3 * pixels}};
  EXPECT_EQ(calls, expected);
}

TEST(FusionTest, StopRequestsGiveCanceledResults) {
  const std::vector<OwnedFusionView> owned = pinholeRing(3);
  const std::vector<FusionView> views = testing::viewsOf(owned);
  const std::vector<FusionProblem> problems = testing::ringProblems(3, 1);
  const std::uint64_t total = 3U * 96U * 72U;
  struct Case {
    const char* name;
    std::uint64_t stop_at_done;  // the progress value at which the stop is requested
    bool before;                 // requested before the call
  };
  for (const Case& c : std::vector<Case>{{"before the call", 0, true},
                                         {"at a poll inside the first reference", 4096, false},
                                         {"after the last reference's pixels", total, false}}) {
    std::stop_source stop;
    if (c.before) {
      stop.request_stop();
    }
    std::vector<std::string> lines;
    std::uint64_t progress_calls = 0;
    FusionCallbacks callbacks;
    callbacks.stop_token = stop.get_token();
    callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    callbacks.progress = [&](std::uint64_t done, std::uint64_t) {
      ++progress_calls;
      if (done == c.stop_at_done && !c.before) {
        stop.request_stop();
      }
    };
    const FusionResult result = fuseDepthMaps(views, problems, {}, callbacks);
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(result.canceled);
    EXPECT_TRUE(result.points.empty());
    EXPECT_TRUE(result.reference_stats.empty());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "stage=mvs_fusion status=canceled partial_output=0");
    if (c.before) {
      EXPECT_EQ(progress_calls, 0U);
      EXPECT_EQ(lines.size(), 2U);
    }
  }
}

// A view with every pixel excluded: its pixels are never candidates and never support anything, and
// their depths and normals are not even looked at.
TEST(FusionTest, ExcludedPixelsTakeNoPart) {
  std::vector<OwnedFusionView> owned = pinholeRing(3);
  OwnedFusionView& blind = owned[1];
  std::fill(blind.valid.begin(), blind.valid.end(), 0U);
  std::fill(blind.depth.begin(), blind.depth.end(), std::numeric_limits<float>::quiet_NaN());
  std::fill(blind.normals.begin(), blind.normals.end(), 7.0F);
  const std::vector<FusionView> views = testing::viewsOf(owned);
  FusionProblem problem{0, {1}};
  const FusionRun run = fuse(views, {problem, FusionProblem{1, {0}}});
  ASSERT_EQ(run.result.reference_stats.size(), 2U);
  const FusionReferenceStats& stats = run.result.reference_stats[0];
  EXPECT_EQ(stats.supporting_relations, 0U);
  EXPECT_EQ(stats.source_unavailable + stats.projection_rejected, stats.candidates);
  EXPECT_GT(stats.source_unavailable, 0U);
  EXPECT_EQ(run.result.reference_stats[1].candidates, 0U);
  EXPECT_TRUE(run.result.points.empty());
}

// With one present source, one supporting source suffices; an absent source counts for nothing.
TEST(FusionTest, OnePresentSourceNeedsOneSupporter) {
  const std::vector<OwnedFusionView> owned = pinholeRing(3);
  std::vector<FusionView> views = testing::viewsOf(owned);
  views[2] = owned[2].view(false);
  const FusionRun run = fuse(views, {FusionProblem{0, {2, 1}}});
  ASSERT_FALSE(run.result.points.empty());
  EXPECT_EQ(run.result.reference_stats[0].sources, 1U);
  EXPECT_EQ(run.result.reference_stats[0].required_support, 1U);
  for (const FusedPoint& point : run.result.points) {
    EXPECT_EQ(point.observations, 2U);
  }
  expectConsistentStats(run.result, views);
}

// Pixels consumed as source pixels of an earlier reference are never candidates later.
TEST(FusionTest, ConsumedPixelsAreSkippedLater) {
  const std::vector<OwnedFusionView> owned = pinholeRing(3);
  const std::vector<FusionView> views = testing::viewsOf(owned);
  const FusionRun run = fuse(views, {FusionProblem{0, {1}}, FusionProblem{1, {0}}});
  const std::uint64_t excluded = static_cast<std::uint64_t>(std::count(owned[1].valid.begin(), owned[1].valid.end(), 0));
  ASSERT_GT(run.result.reference_stats[0].emitted, 100U);
  EXPECT_EQ(run.result.reference_stats[1].consumed_or_excluded, excluded + run.result.reference_stats[0].emitted);
}

// Two 8 × 1 rasters on the same pose: the source's principal point sits half a pixel to the right, so
// reference column x projects to source column x + 0.5 exactly.
struct TieViews {
  std::vector<OwnedFusionView> owned;
  std::vector<FusionView> views() const { return testing::viewsOf(owned); }
};

TieViews tieViews() {
  TieViews tie;
  for (int v = 0; v < 2; ++v) {
    OwnedFusionView view;
    view.camera = testing::pinholeCamera(8, 1, 1.0);
    view.camera.cx = v == 0 ? 0.5 : 1.0;
    view.camera.cy = 0.5;
    view.camera_to_world = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    view.image_id = v == 0 ? "reference" : "source";
    view.depth.assign(8, 1.0F);
    for (int p = 0; p < 8; ++p) {
      view.normals.insert(view.normals.end(), {0.0F, 0.0F, -1.0F});
    }
    view.rgb.assign(24, 0U);
    tie.owned.push_back(std::move(view));
  }
  // Only reference columns 2 and 3 take part.
  tie.owned[0].valid = {0, 0, 1, 1, 0, 0, 0, 0};
  return tie;
}

TEST(FusionTest, PixelsAndColoursRoundTiesToEven) {
  TieViews tie = tieViews();
  // Colour channel means 254.5, 253.5 and 0.5.
  tie.owned[0].rgb[6] = 255;
  tie.owned[0].rgb[7] = 254;
  tie.owned[0].rgb[8] = 0;
  tie.owned[1].rgb[6] = 254;
  tie.owned[1].rgb[7] = 253;
  tie.owned[1].rgb[8] = 1;
  const FusionRun run = fuse(tie.views(), {FusionProblem{0, {1}}});
  ASSERT_EQ(run.result.points.size(), 2U);
  // Column 2.5 selects source column 2, whose point lies at x = 1.5; column 3.5 selects column 4 (x = 3.5).
  EXPECT_EQ(run.result.points[0].pixel, 2U);
  EXPECT_FLOAT_EQ(run.result.points[0].position[0], (2.0F + 1.5F) / 2.0F);
  EXPECT_EQ(run.result.points[1].pixel, 3U);
  EXPECT_FLOAT_EQ(run.result.points[1].position[0], (3.0F + 3.5F) / 2.0F);
  EXPECT_EQ(run.result.points[0].rgb, (std::array<std::uint8_t, 3>{254, 254, 0}));
  EXPECT_EQ(run.result.points[0].observations, 2U);
}

// Single-pixel rasters: the reference pixel's centre projects onto the source's only pixel.
TEST(FusionTest, SinglePixelRasters) {
  TieViews tie = tieViews();
  for (OwnedFusionView& view : tie.owned) {
    view.camera = testing::pinholeCamera(1, 1, 1.0);
    view.depth.resize(1);
    view.normals.resize(3);
    view.rgb.assign(3, 10U);
    view.valid.clear();
  }
  const FusionRun run = fuse(tie.views(), {FusionProblem{1, {0}}});
  ASSERT_EQ(run.result.points.size(), 1U);
  EXPECT_EQ(run.result.points[0].observations, 2U);
  EXPECT_EQ(run.result.points[0].rgb, (std::array<std::uint8_t, 3>{10, 10, 10}));
  EXPECT_EQ(run.result.points[0].position, (std::array<float, 3>{0.0F, 0.0F, 1.0F}));
}

TEST(FusionTest, ZeroDegreeNormalLimitNeedsIdenticalNormals) {
  FusionOptions options;
  options.maximum_normal_angle_degrees = 0.0F;
  TieViews tie = tieViews();
  EXPECT_EQ(fuse(tie.views(), {FusionProblem{0, {1}}}, options).result.points.size(), 2U);
  tie.owned[1].normals[2 * 3 + 0] = 0.001F;
  tie.owned[1].normals[2 * 3 + 2] = -std::sqrt(1.0F - 1e-6F);
  const FusionRun run = fuse(tie.views(), {FusionProblem{0, {1}}}, options);
  EXPECT_EQ(run.result.points.size(), 1U);
  EXPECT_EQ(run.result.reference_stats[0].normal_rejected, 1U);
}

TEST(FusionTest, RoundingModeMustBeToNearest) {
  const TieViews tie = tieViews();
  const std::vector<FusionView> views = tie.views();
  const int previous = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  const std::string message = assertMessage([&] { (void)fuseDepthMaps(views, std::vector<FusionProblem>{FusionProblem{0, {1}}}, {}, {}); });
  std::fesetround(previous);
  EXPECT_EQ(message, "MVS nearest-even pixel and RGB rounding requires FE_TONEAREST");
}

TEST(FusionTest, InvalidInputIsRefused) {
  struct Case {
    const char* name;
    void (*edit)(std::vector<OwnedFusionView>&, std::vector<FusionProblem>&, FusionOptions&);
    const char* message;  // start of the assertion's message; empty: any assertion
  };
  using Views = std::vector<OwnedFusionView>;
  using Problems = std::vector<FusionProblem>;
  const std::vector<Case> cases = {
      {"no problems", [](Views&, Problems& p, FusionOptions&) { p.clear(); }, ""},
      {"negative depth error", [](Views&, Problems&, FusionOptions& o) { o.maximum_relative_depth_error = -0.1F; },
       "invalid fusion thresholds"},
      {"NaN reprojection", [](Views&, Problems&, FusionOptions& o) { o.maximum_reprojection_error_pixels = NAN; },
       "invalid fusion thresholds"},
      {"reprojection square overflows",
       [](Views&, Problems&, FusionOptions& o) { o.maximum_reprojection_error_pixels = 1e20F; },
       "invalid fusion thresholds"},
      {"normal angle 90", [](Views&, Problems&, FusionOptions& o) { o.maximum_normal_angle_degrees = 90.0F; },
       "invalid fusion thresholds"},
      {"invalid camera", [](Views& v, Problems&, FusionOptions&) { v[2].camera.fx = 0.0; }, ""},
      {"scaled rotation",
       [](Views& v, Problems&, FusionOptions&) {
         for (double& value : v[1].camera_to_world) value *= 1.001;
       },
       "invalid rigid camera pose"},
      {"reflection",
       [](Views& v, Problems&, FusionOptions&) {
         for (int i = 0; i < 3; ++i) v[1].camera_to_world[static_cast<std::size_t>(i * 3)] *= -1.0;
       },
       "invalid rigid camera pose"},
      {"NaN centre", [](Views& v, Problems&, FusionOptions&) { v[0].center[1] = NAN; }, "invalid rigid camera pose"},
      {"depth array one value short", [](Views& v, Problems&, FusionOptions&) { v[1].depth.pop_back(); },
       "inconsistent raster arrays"},
      {"both normal sets",
       [](Views& v, Problems&, FusionOptions&) { v[1].half_normals = testing::halfBits(v[1].normals); },
       "inconsistent raster arrays"},
      {"no normals", [](Views& v, Problems&, FusionOptions&) { v[1].normals.clear(); }, "inconsistent raster arrays"},
      {"colour short", [](Views& v, Problems&, FusionOptions&) { v[0].rgb.pop_back(); }, "inconsistent raster arrays"},
      {"valid short", [](Views& v, Problems&, FusionOptions&) { v[0].valid.pop_back(); }, "inconsistent raster arrays"},
      {"admitted zero depth",
       [](Views& v, Problems&, FusionOptions&) {
         const auto at = std::find(v[2].valid.begin(), v[2].valid.end(), 1U) - v[2].valid.begin();
         v[2].depth[static_cast<std::size_t>(at)] = 0.0F;
       },
       "invalid admitted depth/unit normal"},
      {"admitted long normal",
       [](Views& v, Problems&, FusionOptions&) {
         const auto at = std::find(v[2].valid.begin(), v[2].valid.end(), 1U) - v[2].valid.begin();
         v[2].normals[3 * static_cast<std::size_t>(at)] += 0.05F;
       },
       "invalid admitted depth/unit normal"},
      {"reference out of range", [](Views&, Problems& p, FusionOptions&) { p[1].reference = 3; }, ""},
      {"two problems with one reference", [](Views&, Problems& p, FusionOptions&) { p[2].reference = 0; },
       "duplicate or missing reference map"},
      {"source out of range", [](Views&, Problems& p, FusionOptions&) { p[0].sources.push_back(9); }, ""},
      {"source is the reference", [](Views&, Problems& p, FusionOptions&) { p[0].sources.push_back(0); }, ""},
      {"duplicate source", [](Views&, Problems& p, FusionOptions&) { p[0].sources.push_back(p[0].sources[0]); },
       "duplicate source"},
      {"no source", [](Views&, Problems& p, FusionOptions&) { p[1].sources.clear(); }, "no available source maps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Views owned = pinholeRing(3);
    Problems problems = testing::ringProblems(3, 1);
    FusionOptions options;
    c.edit(owned, problems, options);
    const std::vector<FusionView> views = testing::viewsOf(owned);
    std::vector<std::string> lines;
    FusionCallbacks callbacks;
    callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    const std::string message = assertMessage([&] { (void)fuseDepthMaps(views, problems, options, callbacks); });
    EXPECT_THAT(message, StartsWith(c.message));
    for (const std::string& line : lines) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("status=success")));
    }
  }
}

// References without a depth map, and problems whose sources all lack one, return no points.
TEST(FusionTest, MissingMapsAreRefused) {
  const std::vector<OwnedFusionView> owned = pinholeRing(3);
  std::vector<FusionView> views = testing::viewsOf(owned);
  views[1] = owned[1].view(false);
  views[2] = owned[2].view(false);
  EXPECT_THAT(assertMessage([&] { (void)fuseDepthMaps(views, std::vector<FusionProblem>{FusionProblem{0, {1, 2}}}, {}, {}); }),
              StartsWith("no available source maps"));
  EXPECT_THAT(assertMessage([&] { (void)fuseDepthMaps(views, std::vector<FusionProblem>{FusionProblem{1, {0}}}, {}, {}); }),
              StartsWith("duplicate or missing reference map"));
  views[1].rgb = owned[1].rgb;
  EXPECT_THAT(assertMessage([&] { (void)fuseDepthMaps(views, std::vector<FusionProblem>{FusionProblem{0, {2}}}, {}, {}); }),
              StartsWith("inconsistent raster arrays"));
  EXPECT_THROW((void)fuseDepthMaps(std::vector<FusionView>{}, std::vector<FusionProblem>{FusionProblem{0, {1}}}, {}, {}),
               base::rassert::RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::mvs::cumvs
