#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/mvs/cumvs/fusion.h"
#include "algorithms/mvs/testing/box_scene.h"
#include "algorithms/mvs/testing/streaming_replay.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::mvs::cumvs {
namespace {

using halvestra::testing::assertCondition;
using halvestra::testing::assertMessage;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::OwnedFusionView;

const testing::BoxOnPlaneScene kScene;

std::vector<OwnedFusionView> ring(std::size_t count = 6) {
  return testing::castRing(kScene, testing::pinholeCamera(96, 72, 80.0), count);
}

// The views lent to a batch: only the listed ones carry their maps.
std::vector<FusionView> lend(const std::vector<OwnedFusionView>& owned, const std::vector<std::uint64_t>& resident) {
  std::vector<FusionView> views;
  for (std::size_t v = 0; v < owned.size(); ++v) {
    views.push_back(owned[v].view(std::find(resident.begin(), resident.end(), v) != resident.end()));
  }
  return views;
}

TEST(StreamingFusionTest, BeladyReplayGivesTheGreedyPoints) {
  for (const std::size_t neighbours : {std::size_t{1}, std::size_t{2}}) {
    const std::vector<OwnedFusionView> owned = ring(6);
    const std::vector<FusionProblem> problems = testing::ringProblems(6, neighbours);
    const FusionResult greedy = fuseDepthMaps(testing::viewsOf(owned), problems, {}, {});
    const std::uint64_t capacity = 2 * neighbours + 1;
    const testing::StreamingReplay replay = testing::replayStreamingFusion(owned, problems, {}, capacity);
    SCOPED_TRACE(neighbours);
    EXPECT_EQ(replay.plan_faults, 0U);
    EXPECT_LE(replay.most_resident, capacity);
    EXPECT_GT(replay.plan.planned_loads, 6U);  // views were evicted and loaded again
    ASSERT_FALSE(greedy.points.empty());
    EXPECT_EQ(testing::pointBytes(replay.result.points), testing::pointBytes(greedy.points));
    ASSERT_EQ(replay.result.reference_stats.size(), greedy.reference_stats.size());
    for (std::size_t i = 0; i < greedy.reference_stats.size(); ++i) {
      EXPECT_EQ(replay.result.reference_stats[i].emitted, greedy.reference_stats[i].emitted);
      EXPECT_EQ(replay.result.reference_stats[i].consumed_or_excluded, greedy.reference_stats[i].consumed_or_excluded);
      EXPECT_EQ(replay.result.reference_stats[i].source_unavailable, greedy.reference_stats[i].source_unavailable);
    }
  }
}

// A view evicted and reloaded keeps its consumed pixels: after 0 was fused with source 1, fusing 1 (now
// beside 2, with 0 evicted) skips exactly the pixels of 1 that the first batch consumed.
TEST(StreamingFusionTest, ReloadedViewsKeepTheirConsumedPixels) {
  const std::vector<OwnedFusionView> owned = ring(3);
  StreamingFusion fusion(3, {});
  const FusionResult first = fusion.fuse(lend(owned, {0, 1}), {{FusionProblem{0, {1}}}}, {});
  ASSERT_GT(first.reference_stats[0].emitted, 100U);
  const FusionResult second = fusion.fuse(lend(owned, {1, 2}), {{FusionProblem{1, {2}}}}, {});
  const auto excluded = static_cast<std::uint64_t>(std::count(owned[1].valid.begin(), owned[1].valid.end(), 0));
  EXPECT_EQ(second.reference_stats[0].consumed_or_excluded, excluded + first.reference_stats[0].emitted);
  EXPECT_EQ(second.reference_stats[0].required_support, 1U);
}

TEST(StreamingFusionTest, SinkTakesThePoints) {
  const std::vector<OwnedFusionView> owned = ring(3);
  std::vector<FusedPoint> sunk;
  std::vector<std::string> lines;
  FusionCallbacks callbacks;
  callbacks.point_sink = [&sunk](const FusedPoint& point) { sunk.push_back(point); };
  callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  StreamingFusion fusion(3, {});
  const FusionResult result = fusion.fuse(lend(owned, {0, 1, 2}), testing::ringProblems(3, 1), callbacks);
  EXPECT_TRUE(result.points.empty());
  ASSERT_EQ(result.reference_stats.size(), 3U);
  EXPECT_FALSE(sunk.empty());
  const FusionResult greedy = fuseDepthMaps(testing::viewsOf(owned), testing::ringProblems(3, 1), {}, {});
  EXPECT_EQ(testing::pointBytes(sunk), testing::pointBytes(greedy.points));
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_THAT(lines[0], StartsWith("stage=mvs_streaming_fusion reference=0 image=ring_0 sources=2 required_support=2 "
                                   "candidates="));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("projection=")));
  EXPECT_EQ(lines[3], "stage=mvs_streaming_fusion batch_status=success references=3 points=0 external_sink=1");
}

TEST(StreamingFusionTest, BatchLineCountsHeldPointsAndProgressRestartsPerCall) {
  const std::vector<OwnedFusionView> owned = ring(3);
  StreamingFusion fusion(3, {});
  std::vector<std::string> lines;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  FusionCallbacks callbacks;
  callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  callbacks.progress = [&progress](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
  const FusionResult first = fusion.fuse(lend(owned, {0, 1, 2}), {{FusionProblem{0, {1, 2}}}}, callbacks);
  EXPECT_EQ(lines.back(), "stage=mvs_streaming_fusion batch_status=success references=1 points=" +
                              std::to_string(first.points.size()) + " external_sink=0");
  const std::uint64_t pixels = 96U * 72U;
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, pixels}, {4096, pixels}, {pixels, pixels}}));
  progress.clear();
  (void)fusion.fuse(lend(owned, {0, 1, 2}), {{FusionProblem{1, {0, 2}}}}, callbacks);
  EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>{0, pixels}));
}

struct Refusal {
  const char* name;
  const char* condition;  // exact condition text, or empty
  const char* message;    // start of the message, or empty
};

TEST(StreamingFusionTest, RefusesWhatCannotBeStreamed) {
  const std::vector<OwnedFusionView> owned = ring(3);
  const std::vector<FusionView> all = lend(owned, {0, 1, 2});
  const char* reference_rule =
      "problem.reference<views.size()&&!seen_[problem.reference]&&cameras[problem.reference].has_value()";
  const char* source_rule =
      "source<views.size()&&source!=problem.reference&&!sourceSeen[source]&&cameras[source].has_value()";
  struct Case {
    Refusal refusal;
    void (*run)(StreamingFusion&, const std::vector<OwnedFusionView>&);
  };
  const std::vector<Case> cases = {
      {{"reference fused in an earlier call", reference_rule, ""},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         (void)f.fuse(lend(o, {0, 1}), {{FusionProblem{0, {1}}}}, {});
         (void)f.fuse(lend(o, {0, 1}), {{FusionProblem{0, {1}}}}, {});
       }},
      {{"reference listed twice in one call", reference_rule, ""},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         (void)f.fuse(lend(o, {0, 1, 2}), {{FusionProblem{0, {1}}, FusionProblem{0, {2}}}}, {});
       }},
      {{"reference without a map", reference_rule, ""},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         (void)f.fuse(lend(o, {1, 2}), {{FusionProblem{0, {1}}}}, {});
       }},
      {{"absent source", source_rule, ""},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         (void)f.fuse(lend(o, {0, 1}), {{FusionProblem{0, {1, 2}}}}, {});
       }},
      {{"duplicate source", source_rule, ""},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         (void)f.fuse(lend(o, {0, 1}), {{FusionProblem{0, {1, 1}}}}, {});
       }},
      {{"source is the reference", source_rule, ""},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         (void)f.fuse(lend(o, {0, 1}), {{FusionProblem{0, {0}}}}, {});
       }},
      {{"problem without a source", "", "no available source maps"},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         (void)f.fuse(lend(o, {0, 1}), {{FusionProblem{0, {}}}}, {});
       }},
      {{"reloaded with another pixel count", "pixels_[i]==n", ""},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         (void)f.fuse(lend(o, {0, 1}), {{FusionProblem{0, {1}}}}, {});
         std::vector<OwnedFusionView> resized = o;
         resized[1] = testing::castView(kScene, testing::pinholeCamera(48, 36, 40.0), o[1].camera_to_world, o[1].center,
                                        "smaller");
         (void)f.fuse(lend(resized, {1, 2}), {{FusionProblem{2, {1}}}}, {});
       }},
      {{"wrong view count", "!failed_&&views.size()==consumed_.size()&&!problems.empty()", ""},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         std::vector<FusionView> views = lend(o, {0, 1});
         views.pop_back();
         (void)f.fuse(views, {{FusionProblem{0, {1}}}}, {});
       }},
      {{"no problems", "!failed_&&views.size()==consumed_.size()&&!problems.empty()", ""},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) { (void)f.fuse(lend(o, {0, 1}), {}, {}); }},
      {{"depth array one value short", "", "inconsistent raster arrays"},
       [](StreamingFusion& f, const std::vector<OwnedFusionView>& o) {
         std::vector<FusionView> views = lend(o, {0, 1});
         views[1].depth = views[1].depth.first(views[1].depth.size() - 1);
         (void)f.fuse(views, {{FusionProblem{0, {1}}}}, {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.name);
    StreamingFusion fusion(3, {});
    const base::rassert::RuntimeAssertError error = halvestra::testing::assertError([&] { c.run(fusion, owned); });
    if (*c.refusal.condition != '\0') {
      EXPECT_EQ(error.condition(), c.refusal.condition);
    }
    EXPECT_THAT(error.message(), StartsWith(c.refusal.message));
    // The object is failed now: even a valid call is refused.
    EXPECT_EQ(assertCondition([&] { (void)fusion.fuse(all, {{FusionProblem{2, {0}}}}, {}); }),
              "!failed_&&views.size()==consumed_.size()&&!problems.empty()");
  }
}

TEST(StreamingFusionTest, StopFailsTheObject) {
  const std::vector<OwnedFusionView> owned = ring(3);
  const std::vector<FusionView> all = lend(owned, {0, 1, 2});
  for (const bool before : {true, false}) {
    StreamingFusion fusion(3, {});
    std::stop_source stop;
    std::vector<std::string> lines;
    std::vector<FusedPoint> sunk;
    FusionCallbacks callbacks;
    callbacks.stop_token = stop.get_token();
    callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    callbacks.point_sink = [&sunk](const FusedPoint& point) { sunk.push_back(point); };
    if (before) {
      stop.request_stop();
    } else {
      // Requested at the first poll of the second reference: the first reference's points stay sunk.
      callbacks.progress = [&stop](std::uint64_t done, std::uint64_t) {
        if (done == 96U * 72U) {
          stop.request_stop();
        }
      };
    }
    const FusionResult result = fusion.fuse(all, testing::ringProblems(3, 1), callbacks);
    EXPECT_TRUE(result.canceled);
    EXPECT_TRUE(result.points.empty());
    EXPECT_TRUE(result.reference_stats.empty());
    EXPECT_EQ(lines.back(), "stage=mvs_fusion status=canceled partial_output=0");
    EXPECT_EQ(sunk.empty(), before);
    EXPECT_EQ(assertCondition([&] { (void)fusion.fuse(all, {{FusionProblem{2, {0}}}}, {}); }),
              "!failed_&&views.size()==consumed_.size()&&!problems.empty()");
  }
}

TEST(StreamingFusionTest, ConstructionChecks) {
  EXPECT_EQ(assertCondition([] { StreamingFusion fusion(0, {}); }), "view_count>0");
  FusionOptions bad;
  bad.maximum_normal_angle_degrees = 90.0F;
  EXPECT_THAT(assertMessage([&] { StreamingFusion fusion(2, bad); }), StartsWith("invalid streaming fusion thresholds"));
  bad = {};
  bad.maximum_relative_depth_error = NAN;
  EXPECT_THAT(assertMessage([&] { StreamingFusion fusion(2, bad); }), StartsWith("invalid streaming fusion thresholds"));
}

// A reprojection limit whose square overflows is accepted here (unlike the greedy call); then every
// reprojection passes.
TEST(StreamingFusionTest, OverflowingReprojectionLimitPassesEverything) {
  const std::vector<OwnedFusionView> owned = ring(3);
  FusionOptions options;
  options.maximum_reprojection_error_pixels = 1e20F;
  options.maximum_relative_depth_error = 0.2F;
  StreamingFusion fusion(3, options);
  const FusionResult result = fusion.fuse(lend(owned, {0, 1, 2}), testing::ringProblems(3, 1), {});
  EXPECT_FALSE(result.points.empty());
  for (const FusionReferenceStats& stats : result.reference_stats) {
    EXPECT_EQ(stats.reprojection_rejected, 0U);
  }
  EXPECT_THAT(assertMessage([&] { (void)fuseDepthMaps(testing::viewsOf(owned), testing::ringProblems(3, 1), options, {}); }),
              StartsWith("invalid fusion thresholds"));
}

// Made on one thread, fed on another, released on a third: the object has no ties to a thread.
TEST(StreamingFusionTest, ServesOneCallerAtATimeOnAnyThread) {
  const std::vector<OwnedFusionView> owned = ring(3);
  auto fusion = std::make_unique<StreamingFusion>(3, FusionOptions{});
  std::size_t points = 0;
  std::thread([&] { points += fusion->fuse(lend(owned, {0, 1}), {{FusionProblem{0, {1}}}}, {}).points.size(); }).join();
  std::thread([&] { points += fusion->fuse(lend(owned, {1, 2}), {{FusionProblem{2, {1}}}}, {}).points.size(); }).join();
  std::thread([&] { fusion.reset(); }).join();
  const FusionResult greedy =
      fuseDepthMaps(testing::viewsOf(owned), std::vector<FusionProblem>{{0, {1}}, {2, {1}}}, {}, {});
  EXPECT_EQ(points, greedy.points.size());
  EXPECT_GT(points, 0U);
}

TEST(StreamingFusionTest, MovedFromObjectRefusesCalls) {
  const std::vector<OwnedFusionView> owned = ring(3);
  StreamingFusion fusion(3, {});
  StreamingFusion moved = std::move(fusion);
  EXPECT_THROW((void)fusion.fuse(lend(owned, {0, 1}), {{FusionProblem{0, {1}}}}, {}),  // NOLINT(bugprone-use-after-move)
               base::rassert::RuntimeAssertError);
  EXPECT_NO_THROW((void)moved.fuse(lend(owned, {0, 1}), {{FusionProblem{0, {1}}}}, {}));
}

}  // namespace
}  // namespace halvestra::algorithms::mvs::cumvs
