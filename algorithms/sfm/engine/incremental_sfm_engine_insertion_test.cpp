#include "algorithms/sfm/engine/incremental_sfm_engine_insertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/insertion/testing/insertion_test_scene.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TriangulatedPoint pointOf(std::int32_t track_id) {
  TriangulatedPoint point;
  point.track_id = track_id;
  return point;
}

std::vector<TriangulatedPoint> pointsOf(const std::vector<std::int32_t>& ids) {
  std::vector<TriangulatedPoint> points;
  for (const std::int32_t id : ids) {
    points.push_back(pointOf(id));
  }
  return points;
}

// Ten dense tracks 0 .. 9.
struct ExclusionFixture {
  std::vector<Track> tracks;
  ExclusionFixture() {
    for (std::uint64_t id = 0; id < 10; ++id) {
      Track track;
      track.track_id = id;
      tracks.push_back(track);
    }
  }
};

TEST(InsertionTrackExclusionTest, RulesCombineIntoOneSortedList) {
  const ExclusionFixture f;
  const FeatureTrackLookup lookup(f.tracks, FeatureTrackIdLayout::DenseCanonical);
  // Current points 7, 2, 5, 2 (a repeated rejected track), good points 5 and 1; stale 2, 8, 9.
  const std::vector<TriangulatedPoint> current = pointsOf({7, 2, 5, 2});
  const std::vector<TriangulatedPoint> good = pointsOf({5, 1, 5});
  const std::unordered_set<std::int32_t> stale{2, 8, 9};

  struct Case {
    bool pnp;
    bool stale;
    std::vector<std::int32_t> ids;
    std::uint64_t pnp_count;
    std::uint64_t stale_count;
  };
  const std::vector<Case> cases = {
      {false, false, {}, 0, 0},
      {true, false, {2, 7}, 2, 0},
      {false, true, {2, 8, 9}, 0, 3},
      {true, true, {2, 7, 8, 9}, 2, 2},  // stale 2 is already a PnP-rejected id: counted there only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pnp=" << c.pnp << " stale=" << c.stale);
    const InsertionTrackExclusion result =
        collectInsertionExcludedTrackIds(current, good, stale, lookup, c.pnp, c.stale);
    EXPECT_EQ(result.excluded_track_ids, c.ids);
    EXPECT_EQ(result.pnp_rejected_existing_tracks, c.pnp_count);
    EXPECT_EQ(result.dormant_stale_tracks, c.stale_count);
    if (c.pnp) {
      EXPECT_GE(result.quality_id_scratch_capacity_bytes, 2U * sizeof(std::int32_t));
    } else {
      EXPECT_EQ(result.quality_id_scratch_capacity_bytes, 0U);
    }
  }
}

TEST(InsertionTrackExclusionTest, UnknownOrNegativeIdsBreakTheContract) {
  const ExclusionFixture f;
  const FeatureTrackLookup lookup(f.tracks, FeatureTrackIdLayout::DenseCanonical);
  const std::vector<TriangulatedPoint> fine = pointsOf({1, 2});
  const std::vector<TriangulatedPoint> unknown = pointsOf({1, 10});
  const std::vector<TriangulatedPoint> negative = pointsOf({-1});
  // A bad good point fails even though it would exclude nothing.
  EXPECT_THROW(collectInsertionExcludedTrackIds(fine, unknown, {}, lookup, true, false), RuntimeAssertError);
  EXPECT_THROW(collectInsertionExcludedTrackIds(negative, fine, {}, lookup, true, false), RuntimeAssertError);
  EXPECT_THROW(collectInsertionExcludedTrackIds(fine, fine, {12}, lookup, false, true), RuntimeAssertError);
  // With both rules off nothing is consulted.
  EXPECT_TRUE(collectInsertionExcludedTrackIds(negative, unknown, {-4}, lookup, false, false)
                  .excluded_track_ids.empty());
}

TEST(InsertionTrackExclusionTest, SparseOriginalIdsAreLookedUpByBinarySearch) {
  std::vector<Track> tracks(3);
  tracks[0].track_id = 4;
  tracks[1].track_id = 40;
  tracks[2].track_id = 400;
  const FeatureTrackLookup lookup(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
  const InsertionTrackExclusion result =
      collectInsertionExcludedTrackIds(pointsOf({400, 4}), pointsOf({4}), {40}, lookup, true, true);
  EXPECT_EQ(result.excluded_track_ids, (std::vector<std::int32_t>{40, 400}));
  EXPECT_THROW(collectInsertionExcludedTrackIds(pointsOf({5}), {}, {}, lookup, true, false), RuntimeAssertError);
}


// --- The insertion focal policy ----------------------------------------------------------------------------

std::size_t countOf(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Twelve orbit cameras with two identical lenses: 0 to 10 on lens 0 (group 0), 11 on lens 1 (group 1).
// Cameras 0 to 9 are registered at their true poses; every track has its true point. Group 1 starts with
// its focal 1.21 = 1.1^2 times too long.
class FocalPolicyScene : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SyntheticSceneConfig config;
    config.camera_count = 12;
    config.point_count = 500;
    config.noise_sigma_pixels = 0.5;
    config.seed = 17;
    config.lenses = {testing::SyntheticLens{}, testing::SyntheticLens{}};
    config.camera_lens.assign(12, 0U);
    config.camera_lens[11] = 1U;
    s_ = testing::makeInsertionTestScene(config, 10);
    for (CameraInsertionCalibrationGroup& group : s_.calibrations.groups) {
      if (group.group_id == 1) {
        group.calibration.f *= 1.21;
        group.calibration.b1 *= 1.21;
      }
    }
    context_.registered_cameras = &s_.cameras;
    context_.existing_points = &s_.points;
    context_.tracks = &s_.data->tracks;
    context_.keypoint_store = &s_.data->keypoints;
    context_.calibration_state = &s_.calibrations;
    context_.round = 7;
  }

  CameraInsertionPolicyResult run(const CameraInsertionSelectionConfig& config = {}) {
    text_.clear();
    ScopedSfmLogCapture capture([this](std::string_view line) { text_ += line; });
    return runCameraInsertionFocalPolicy(context_, config);
  }

  testing::InsertionTestScene s_;
  CameraInsertionPolicyContext context_;
  std::string text_;
};

TEST_F(FocalPolicyScene, OrdinaryPaths) {
  context_.candidate_image_ids = {10, 11};
  // Policy off: one selection over all candidates, no policy line.
  const CameraInsertionPolicyResult off = run();
  ASSERT_TRUE(off.selection.success) << off.selection.reason;
  EXPECT_EQ(off.selection.candidates.size(), 2U);
  EXPECT_FALSE(off.focal_sweep_used);
  EXPECT_EQ(text_.find("[camera-insertion-focal-policy]"), std::string::npos);
  // Policy on without an established reference: the decision line, then the same ordinary selection.
  context_.first_owner_insertion_focal = true;
  context_.accepted_complete_ba = true;  // without the first complete focal stage it is no reference
  const CameraInsertionPolicyResult before = run();
  EXPECT_EQ(before.selection.image_id, off.selection.image_id);
  EXPECT_EQ(countOf(text_, "[camera-insertion-focal-policy] "), 1U);
  EXPECT_NE(text_.find("[camera-insertion-focal-policy] decision round=7 path=ordinary_before_established_reference"
                       " initial_state_declared_established=0 accepted_complete_ba=1 first_complete_focal_stage=0"
                       " reason=no_focal_established_reference seed=2391\n"),
            std::string::npos);
}

TEST_F(FocalPolicyScene, EmptyCandidateListIsExhaustedWithoutASelection) {
  context_.first_owner_insertion_focal = true;
  context_.initial_state_declared_established = true;
  const CameraInsertionPolicyResult result = run();
  EXPECT_FALSE(result.selection.success);
  EXPECT_EQ(result.selection.reason, "ALL_CAMERA_INSERTION_POLICY_CANDIDATES_EXHAUSTED");
  EXPECT_TRUE(result.selection.candidates.empty());
  EXPECT_TRUE(text_.empty());
}

// Candidate 10 shares its group with registered cameras, 11 does not: 10 is selected alone.
TEST_F(FocalPolicyScene, ConfidentCandidatesGoFirst) {
  context_.first_owner_insertion_focal = true;
  context_.accepted_complete_ba = true;
  context_.first_complete_focal_stage = true;
  context_.candidate_image_ids = {11, 10};
  const CameraInsertionPolicyResult result = run();
  ASSERT_TRUE(result.selection.success) << result.selection.reason;
  EXPECT_EQ(result.selection.image_id, 10);
  EXPECT_EQ(result.selection.candidates.size(), 1U);
  EXPECT_FALSE(result.focal_sweep_used);
  EXPECT_FALSE(result.focal_trial_group.has_value());
  EXPECT_EQ(countOf(text_, "[camera-insertion-focal-policy] shortlist round=7 "), 2U);
  EXPECT_NE(text_.find(" image_id=11 group_id=1 established_point_support="), std::string::npos);
  EXPECT_NE(text_.find(" group_has_registered_camera=0 scout_or_locked_manual=0 focal_status=uncertain shortlist_k=2"),
            std::string::npos);
  EXPECT_NE(text_.find("decision round=7 path=confident_candidates_only confident_count=1 uncertain_deferred=1"),
            std::string::npos);
  // A group with a scout focal counts as confident too: no sweep for 11 alone.
  context_.candidate_image_ids = {11};
  context_.scout_or_locked_manual_group_ids = {1};
  const CameraInsertionPolicyResult scout = run();
  EXPECT_FALSE(scout.focal_sweep_used);
  EXPECT_NE(text_.find(" scout_or_locked_manual=1 focal_status=confident"), std::string::npos);
}

// The first camera of group 1 is swept over the frame ladder; the trial at 1.1^-2 undoes the 1.21 error.
TEST_F(FocalPolicyScene, SweepFindsTheRightRung) {
  context_.first_owner_insertion_focal = true;
  context_.initial_state_declared_established = true;
  context_.candidate_image_ids = {11};
  context_.total_thread_budget = 8;
  context_.ba_total_thread_budget = 4;
  CameraInsertionSelectionConfig config;
  config.total_thread_budget = 8;
  config.ba_total_thread_budget = 4;
  config.maximum_ba_solver_threads = 4;
  const CameraInsertionPolicyResult result = run(config);
  ASSERT_TRUE(result.selection.success) << result.selection.reason << "\n" << text_;
  EXPECT_EQ(result.selection.image_id, 11);
  EXPECT_TRUE(result.focal_sweep_used);
  EXPECT_EQ(result.focal_sweep_jobs, 13);
  EXPECT_GE(result.focal_sweep_workers, 1);
  EXPECT_LE(result.focal_sweep_workers, 4);
  EXPECT_NE(text_.find("[camera-insertion-focal-sweep] START round=7 cameras=1 jobs=13 outer_workers=4"
                       " total_thread_budget=8 ba_total_thread_budget=4 job_threads=2 job_ba_threads=1"
                       " candidate_selection=top_established_xyz_support seed=2391\n"),
            std::string::npos);
  EXPECT_EQ(countOf(text_, "[camera-insertion-focal-sweep] candidate round=7 image_id=11 group_id=1 "), 13U);
  EXPECT_NE(text_.find("[camera-insertion-focal-sweep] SELECTED round=7 image_id=11 group_id=1 exponent=-2 "),
            std::string::npos)
      << text_;
  ASSERT_TRUE(result.focal_trial_group.has_value());
  EXPECT_EQ(result.focal_trial_group->group_id, 1);
  EXPECT_NEAR(result.focal_trial_group->calibration.f / s_.scene.lens_calibrations[1].f, 1.0, 0.01);
  // The context's calibrations are untouched.
  EXPECT_NEAR(groupById(s_.calibrations, 1)->calibration.f / s_.scene.lens_calibrations[1].f, 1.21, 1e-9);
}

// A focal 1.1^4 times too short is undone by the last rung of the ladder: the SELECTED line carries the
// boundary warning.
TEST_F(FocalPolicyScene, SweepAtTheLadderEndWarns) {
  for (CameraInsertionCalibrationGroup& group : s_.calibrations.groups) {
    if (group.group_id == 1) {
      group.calibration.f = s_.scene.lens_calibrations[1].f / std::pow(1.1, 4);
    }
  }
  context_.first_owner_insertion_focal = true;
  context_.initial_state_declared_established = true;
  context_.candidate_image_ids = {11};
  context_.total_thread_budget = 4;
  context_.ba_total_thread_budget = 4;
  const CameraInsertionPolicyResult result = run();
  ASSERT_TRUE(result.selection.success) << result.selection.reason;
  EXPECT_NE(text_.find("[camera-insertion-focal-sweep] SELECTED round=7 image_id=11 group_id=1 exponent=4 "),
            std::string::npos)
      << text_;
  EXPECT_NE(text_.find(" boundary_warning=1 workers="), std::string::npos);
  ASSERT_TRUE(result.focal_trial_group.has_value());
  EXPECT_NEAR(result.focal_trial_group->calibration.f / s_.scene.lens_calibrations[1].f, 1.0, 1e-9);
}

TEST_F(FocalPolicyScene, FailedSweepRemovesTheUncertainCandidates) {
  context_.first_owner_insertion_focal = true;
  context_.initial_state_declared_established = true;
  context_.candidate_image_ids = {11};
  std::vector<std::uint8_t> all(s_.data->tracks.size(), 1U);
  context_.track_exclusion_mask = denseTrackExclusion(all);
  const CameraInsertionPolicyResult result = run();
  EXPECT_FALSE(result.selection.success);
  EXPECT_EQ(result.selection.reason, "NO_ADMISSIBLE_FIRST_OWNER_FOCAL_INSERTION");
  EXPECT_FALSE(result.focal_trial_group.has_value());
  EXPECT_EQ(result.focal_sweep_jobs, 13);
  EXPECT_NE(text_.find("[camera-insertion-focal-policy] restart round=7 reason=uncertain_focal_shadows_failed"
                       " failed_count=1 remaining_candidates=0 state_mutated=0 action=rerank_from_clean_state"),
            std::string::npos);
  EXPECT_EQ(sfmSynchronizedOutputDepth(), 0);
}

// --- The shadow evaluation ---------------------------------------------------------------------------------

// Ten orbit cameras registered at their true poses, the shadow evaluation run for image 10.
class ShadowEvaluationScene : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SyntheticSceneConfig config;
    config.camera_count = 12;
    config.point_count = 400;
    config.noise_sigma_pixels = 0.5;
    config.seed = 23;
    s_ = testing::makeInsertionTestScene(config, 10);
    inputs_.image_id = 10;
    inputs_.registered_cameras = &s_.cameras;
    inputs_.information_points = &s_.points;
    inputs_.tracks = &s_.data->tracks;
    inputs_.keypoint_store = &s_.data->keypoints;
    inputs_.calibration_state = &s_.calibrations;
  }

  CameraInsertionShadowEvaluation run() {
    text_.clear();
    ScopedSfmLogCapture capture([this](std::string_view line) { text_ += line; });
    return runCameraInsertionShadowEvaluation(inputs_);
  }

  std::vector<std::string> linesWith(const std::string& piece) const {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text_.size();) {
      const std::size_t end = text_.find('\n', at);
      const std::string line = text_.substr(at, end - at);
      if (line.find(piece) != std::string::npos) {
        lines.push_back(line);
      }
      at = end == std::string::npos ? text_.size() : end + 1;
    }
    return lines;
  }

  testing::InsertionTestScene s_;
  CameraInsertionShadowInputs inputs_;
  std::string text_;
};

TEST_F(ShadowEvaluationScene, EvidenceAndInitializerLinesWithoutBundles) {
  const std::vector<RegisteredCamera> cameras_before = s_.cameras;
  const CameraInsertionShadowEvaluation shadow = run();
  EXPECT_EQ(shadow.evidence, s_.evidence(10));
  ASSERT_TRUE(shadow.evidence.valid);
  ASSERT_EQ(shadow.initializers.size(), 2U);  // metric PnP and bearing: no anchor-retriangulated kind by default
  EXPECT_TRUE(shadow.initializers[0].available) << shadow.initializers[0].reason;
  // Every line is a shadow line that vouches for unchanged geometry.
  EXPECT_EQ(countOf(text_, "\n"), 3U);
  EXPECT_EQ(countOf(text_, "[camera-insertion-shadow] candidate=10 "), 3U);
  EXPECT_EQ(countOf(text_, " accepted_geometry_unchanged=1\n"), 3U);
  const std::vector<std::string> evidence = linesWith(" evidence_valid=");
  ASSERT_EQ(evidence.size(), 1U);
  EXPECT_EQ(evidence[0], "[camera-insertion-shadow] candidate=10 evidence_valid=1 tracks=" +
                             std::to_string(shadow.evidence.tracks.size()) +
                             " existing_points=" + std::to_string(shadow.evidence.existing_points) +
                             " anchors=" + std::to_string(shadow.evidence.anchor_images) +
                             " grid_cells=" + std::to_string(shadow.evidence.grid_cells) +
                             " rejection= accepted_geometry_unchanged=1");
  const std::vector<std::string> initializers = linesWith(" initializer=");
  ASSERT_EQ(initializers.size(), 2U);
  EXPECT_EQ(initializers[0].rfind("[camera-insertion-shadow] candidate=10 initializer=metric_pnp available=1 ", 0), 0U);
  EXPECT_EQ(initializers[1].rfind("[camera-insertion-shadow] candidate=10 initializer=multi_edge_bearing ", 0), 0U);
  EXPECT_NE(initializers[0].find(" center=["), std::string::npos);
  EXPECT_TRUE(linesWith(" bundle_proposals=").empty());
  EXPECT_EQ(s_.cameras, cameras_before);
}

TEST_F(ShadowEvaluationScene, BundleProposalLinesFollowTheInitializers) {
  inputs_.bundle = true;
  inputs_.solver_num_threads = 2;
  const CameraInsertionShadowEvaluation shadow = run();
  std::size_t available = 0;
  for (const CameraInsertionInitializer& initializer : shadow.initializers) {
    available += initializer.available ? 1U : 0U;
  }
  ASSERT_GE(available, 1U);
  const std::vector<std::string> summary = linesWith(" bundle_proposals=");
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_EQ(summary[0].rfind("[camera-insertion-shadow] candidate=10 bundle_proposals=" + std::to_string(available) +
                                 " selected=",
                             0),
            0U)
      << summary[0];
  EXPECT_NE(summary[0].find(" selection_reason=SHADOW_LOWEST_COMMON_ROBUST_COST "), std::string::npos) << summary[0];
  const std::vector<std::string> proposals = linesWith(" refined_index=");
  ASSERT_EQ(proposals.size(), available);
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    const std::string& line = proposals[i];
    EXPECT_NE(line.find(" refined_index=" + std::to_string(i) + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" solved=1 "), std::string::npos) << line;
    EXPECT_NE(line.find(" pose_info_rank=6 "), std::string::npos) << line;
    // Six eigenvalues and seven pose values, comma separated.
    const std::size_t eigen = line.find(" pose_info_eigenvalues=[");
    const std::size_t pose = line.find(" pose=[");
    ASSERT_NE(eigen, std::string::npos);
    ASSERT_NE(pose, std::string::npos);
    const std::string eigen_list = line.substr(eigen, line.find(']', eigen) - eigen);
    const std::string pose_list = line.substr(pose, line.find(']', pose) - pose);
    EXPECT_EQ(std::count(eigen_list.begin(), eigen_list.end(), ','), 5) << line;
    EXPECT_EQ(std::count(pose_list.begin(), pose_list.end(), ','), 6) << line;
    EXPECT_TRUE(line.ends_with(" accepted_geometry_unchanged=1")) << line;
  }
}

// An image without evidence (no calibration group) still gets its lines, with the rejection.
TEST_F(ShadowEvaluationScene, ImageWithoutEvidenceReportsTheRejection) {
  s_.calibrations.group_by_image.erase(10);
  inputs_.bundle = true;
  const CameraInsertionShadowEvaluation shadow = run();
  EXPECT_FALSE(shadow.evidence.valid);
  EXPECT_EQ(linesWith(" evidence_valid=0 ").size(), 1U);
  EXPECT_NE(text_.find(" rejection=" + shadow.evidence.reason + " "), std::string::npos);
  EXPECT_FALSE(shadow.evidence.reason.empty());
  EXPECT_EQ(linesWith(" available=0 ").size(), shadow.initializers.size());
  EXPECT_NE(text_.find(" bundle_proposals=0 selected=-1 "), std::string::npos) << text_;
  EXPECT_TRUE(linesWith(" refined_index=").empty());
}

TEST_F(ShadowEvaluationScene, BrokenInputsRaise) {
  inputs_.image_id = -1;
  EXPECT_THROW(run(), RuntimeAssertError);
  inputs_.image_id = 10;
  inputs_.solver_num_threads = 0;
  EXPECT_THROW(run(), RuntimeAssertError);
  inputs_.solver_num_threads = 1;
  inputs_.tracks = nullptr;
  EXPECT_THROW(run(), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
