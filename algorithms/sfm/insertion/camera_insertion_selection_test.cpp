#include "algorithms/sfm/insertion/camera_insertion_selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/sfm/core/testing/sfm_metrics.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/insertion/testing/insertion_test_scene.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

// --- The final choice --------------------------------------------------------------------------------------

struct Refined {
  std::int32_t image_id;
  std::int32_t shortlist_rank;
  double cost;           // robust_cost_per_valid
  double network_cost;   // accepted_network_truncated_cost
  double baseline;       // candidate_baseline_median
  std::int32_t future_tracks;
  std::int32_t inliers;  // accepted_network_inliers
};

std::vector<CameraInsertionCandidate> candidatesOf(const std::vector<Refined>& refined) {
  std::vector<CameraInsertionCandidate> candidates;
  for (const Refined& r : refined) {
    CameraInsertionCandidate candidate;
    candidate.image_id = r.image_id;
    candidate.bundle_shortlist_rank = r.shortlist_rank;
    candidate.bundle_shortlisted = r.shortlist_rank >= 0;
    candidate.future_tracks = r.future_tracks;
    CameraInsertionBundleProposal proposal;
    proposal.success = true;
    proposal.valid = 100;
    proposal.robust_cost_per_valid = r.cost;
    proposal.accepted_network_truncated_cost = r.network_cost;
    proposal.candidate_baseline_median = r.baseline;
    proposal.accepted_network_inliers = r.inliers;
    candidate.bundle.proposals = {proposal};
    candidate.bundle.bundle_selected = r.shortlist_rank >= 0 ? 0 : -1;
    candidates.push_back(candidate);
  }
  return candidates;
}

TEST(CameraInsertionFinalChoiceTest, ConfirmedCostOverrideTable) {
  // Candidate 3 is first in the shortlist, candidate 5 second and cheaper at cost 1.0. Defaults: cost
  // ratio 1.5, baseline ratio 1.4, min_pair_correspondences 8, min_corr 6, gross limit 96.
  struct Case {
    const char* name;
    Refined first;
    Refined second;
    std::int32_t winner;
  };
  const std::vector<Case> cases = {
      {"earliest in the shortlist, not the cheapest", {3, 0, 1.2, 5, 1, 10, 50}, {5, 1, 1.0, 5, 1, 10, 50}, 3},
      {"1.6x cost, network not confirmed worse", {3, 0, 1.6, 5, 1, 10, 50}, {5, 1, 1.0, 5, 1, 10, 50}, 3},
      {"1.6x cost, network unavailable", {3, 0, 1.6, -1, 1, 10, 50}, {5, 1, 1.0, 5, 1, 10, 50}, 3},
      {"1.6x cost, network worse", {3, 0, 1.6, 6, 1, 10, 50}, {5, 1, 1.0, 5, 1, 10, 50}, 5},
      {"1.6x cost, more future tracks", {3, 0, 1.6, 6, 1, 8, 50}, {5, 1, 1.0, 5, 1, 7, 50}, 3},
      {"1.6x cost, wider baseline", {3, 0, 1.6, 6, 1.41, 10, 50}, {5, 1, 1.0, 5, 1, 10, 50}, 3},
      {"1.6x cost, baseline exactly 1.4x", {3, 0, 1.6, 6, 1.4, 10, 50}, {5, 1, 1.0, 5, 1, 10, 50}, 5},
      {"gross unsupported reference is dropped", {3, 0, 50.0, 9, 1, 10, 50}, {5, 1, 97.0, 5, 1, 10, 5}, 3},
      {"gross without future and network", {3, 0, 97.0, 9, 1, 0, 0}, {5, 1, 2.0, 5, 1, 10, 50}, 5},
      {"gross cost with network support stays", {3, 0, 97.0, 9, 1, 0, 6}, {5, 1, 200.0, 5, 1, 10, 50}, 3},
  };
  const CameraInsertionSelectionConfig config;
  EXPECT_DOUBLE_EQ(terminalGrossCostLimit(config), 96.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CameraInsertionCandidate> candidates = candidatesOf({c.first, c.second});
    const std::int64_t winner = chooseConfirmedInsertionCandidate(candidates, config);
    ASSERT_GE(winner, 0);
    EXPECT_EQ(candidates[static_cast<std::size_t>(winner)].image_id, c.winner);
  }
}

TEST(CameraInsertionFinalChoiceTest, GrossRejectionAndNoSelectedProposal) {
  const CameraInsertionSelectionConfig config;
  std::vector<CameraInsertionCandidate> candidates =
      candidatesOf({{3, 0, 120.0, 9, 1, 0, 0}, {5, -1, 1.0, 5, 1, 10, 50}});
  EXPECT_EQ(chooseConfirmedInsertionCandidate(candidates, config), -1);
  EXPECT_TRUE(candidates[0].gross_unsupported_rejected);
  EXPECT_FALSE(candidates[1].gross_unsupported_rejected);  // no selected proposal: not judged
  // A selected proposal index outside the proposals breaks the contract.
  candidates[1].bundle_shortlist_rank = 1;
  candidates[1].bundle.bundle_selected = 2;
  EXPECT_THROW(chooseConfirmedInsertionCandidate(candidates, config), RuntimeAssertError);
}

TEST(CameraInsertionFinalChoiceTest, EqualShortlistRanksFallBackToCostInformationAndImage) {
  const CameraInsertionSelectionConfig config;
  std::vector<CameraInsertionCandidate> candidates =
      candidatesOf({{7, 0, 1.0, 5, 1, 10, 50}, {4, 0, 1.0 + 1e-13, 5, 1, 10, 50}});
  candidates[0].bundle.proposals[0].weakest_information = 2.0;
  candidates[1].bundle.proposals[0].weakest_information = 2.0 + 1e-13;
  EXPECT_EQ(candidates[static_cast<std::size_t>(chooseConfirmedInsertionCandidate(candidates, config))].image_id, 4);
  candidates[0].bundle.proposals[0].weakest_information = 3.0;
  EXPECT_EQ(candidates[static_cast<std::size_t>(chooseConfirmedInsertionCandidate(candidates, config))].image_id, 7);
  candidates[1].bundle.proposals[0].valid = 101;
  EXPECT_EQ(candidates[static_cast<std::size_t>(chooseConfirmedInsertionCandidate(candidates, config))].image_id, 4);
}


// --- The funnel on the synthetic kit -------------------------------------------------------------------------

// Twelve orbit cameras, 0 to 9 registered at their true poses, every track with its true point.
class SelectionScene : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SyntheticSceneConfig config;
    config.camera_count = 12;
    config.point_count = 500;
    config.noise_sigma_pixels = 0.5;
    config.seed = 17;
    s_ = testing::makeInsertionTestScene(config, 10);
    index_ = buildTrackObservationIndex(s_.data->tracks, static_cast<std::size_t>(s_.data->image_count));
  }

  CameraInsertionSelectionResult select(const std::vector<std::int32_t>& candidates,
                                        const CameraInsertionSelectionConfig& config,
                                        CameraInsertionTrackExclusion exclusion = {}) const {
    return selectAndRefineCameraInsertion(candidates, s_.cameras, s_.points, s_.data->tracks, s_.data->keypoints,
                                          s_.calibrations, config, &index_, exclusion);
  }

  testing::InsertionTestScene s_;
  TrackObservationIndex index_;
};

CameraInsertionSelectionConfig budgetConfig(std::uint64_t threads) {
  CameraInsertionSelectionConfig config;
  config.total_thread_budget = threads;
  config.ba_total_thread_budget = threads;
  config.maximum_ba_solver_threads = static_cast<std::int32_t>(threads);
  config.cheap_evidence_workers = threads;
  config.bitset_cheap_evidence_connectivity = true;
  config.dense_cheap_evidence_image_lookup = true;
  return config;
}

TEST_F(SelectionScene, SelectsAndPosesTheNextCamera) {
  const CameraInsertionSelectionResult result = select({11, 10, 11}, budgetConfig(1));
  ASSERT_TRUE(result.success) << result.reason;
  EXPECT_EQ(result.reason, "NON_DOMINATED_DIVERSITY_RANK_WITH_CONFIRMED_COST_OVERRIDE");
  ASSERT_EQ(result.candidates.size(), 2U);  // one per distinct image, ascending
  EXPECT_EQ(result.candidates[0].image_id, 10);
  EXPECT_EQ(result.candidates[1].image_id, 11);
  EXPECT_EQ(result.evidence_screened_candidates, 2);
  EXPECT_EQ(result.valid_evidence_candidates, 2);
  EXPECT_EQ(result.initializer_candidates, 2);
  EXPECT_GE(result.bundle_candidates, 1);
  EXPECT_EQ(result.candidates_before_adaptive, result.bundle_candidates);
  EXPECT_TRUE(result.image_id == 10 || result.image_id == 11);
  const testing::Pose& truth = s_.scene.poses[static_cast<std::size_t>(result.image_id)];
  EXPECT_LT(testing::rotationAngleDegrees({result.pose[0], result.pose[1], result.pose[2], result.pose[3]},
                                          {truth[0], truth[1], truth[2], truth[3]}),
            0.5);
  EXPECT_LT(std::hypot(result.pose[4] - truth[4], result.pose[5] - truth[5], result.pose[6] - truth[6]), 0.1);
  EXPECT_FALSE(result.points.empty());
  for (const CameraInsertionCandidate& candidate : result.candidates) {
    EXPECT_GT(candidate.future_cameras, 0);  // 10 and 11 share tracks
    EXPECT_GT(candidate.future_tracks, 0);
    EXPECT_EQ(candidate.evidence_moment_id, -1);
  }
}

// The same image and pose, and the same candidate records, for thread budgets 1, 4 and 8.
TEST_F(SelectionScene, ChoiceDoesNotDependOnTheBudget) {
  const CameraInsertionSelectionResult one = select({10, 11}, budgetConfig(1));
  ASSERT_TRUE(one.success) << one.reason;
  for (const std::uint64_t threads : {4U, 8U}) {
    SCOPED_TRACE(threads);
    const CameraInsertionSelectionResult many = select({10, 11}, budgetConfig(threads));
    ASSERT_TRUE(many.success) << many.reason;
    EXPECT_EQ(many.image_id, one.image_id);
    EXPECT_EQ(many.pose, one.pose);
    ASSERT_EQ(many.points.size(), one.points.size());
    EXPECT_GT(many.cheap_evidence_workers, 1U);
    EXPECT_TRUE(many.bitset_connectivity);
    for (std::size_t i = 0; i < one.candidates.size(); ++i) {
      const CameraInsertionCandidate& a = one.candidates[i];
      const CameraInsertionCandidate& b = many.candidates[i];
      EXPECT_EQ(a.future_cameras, b.future_cameras);
      EXPECT_EQ(a.future_tracks, b.future_tracks);
      EXPECT_EQ(a.future_observations, b.future_observations);
      EXPECT_EQ(a.evidence, b.evidence);
      EXPECT_EQ(a.bundle_shortlist_rank, b.bundle_shortlist_rank);
      EXPECT_EQ(a.bundle.bundle_selected, b.bundle.bundle_selected);
    }
  }
}

TEST_F(SelectionScene, AdaptiveCutKeepsOnlyThePrimary) {
  CameraInsertionSelectionConfig config = budgetConfig(2);
  config.maximum_shortlisted_candidates = 2;
  config.adaptive_bundle = {true, 1, 1};
  const CameraInsertionSelectionResult cut = select({10, 11}, config);
  EXPECT_EQ(cut.candidates_before_adaptive, 2);
  EXPECT_TRUE(cut.adaptive_applied);
  EXPECT_EQ(cut.bundle_candidates, 1);
  EXPECT_GT(cut.adaptive_primary_factor_observations, 0U);
  EXPECT_GT(cut.primary_existing_points, 0);
  // A one-entry shortlist is never cut.
  const CameraInsertionSelectionResult single = select({10}, config);
  EXPECT_FALSE(single.adaptive_applied);
  EXPECT_EQ(single.bundle_candidates, 1);
}

TEST_F(SelectionScene, NothingToSelect) {
  const CameraInsertionSelectionResult empty = select({}, budgetConfig(4));
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.image_id, -1);
  EXPECT_EQ(empty.reason, "NO_ADMISSIBLE_SHORTLISTED_CAMERA_INSERTION");
  EXPECT_EQ(empty.cheap_evidence_workers, 1U);
  EXPECT_EQ(empty.evidence_screened_candidates, 0);
  EXPECT_EQ(empty.bundle_candidates, 0);
  // Every track excluded: no evidence, no camera; the records are still there.
  std::vector<std::uint8_t> all(s_.data->tracks.size(), 1U);
  const CameraInsertionSelectionResult excluded = select({10, 11}, budgetConfig(1), denseTrackExclusion(all));
  EXPECT_FALSE(excluded.success);
  EXPECT_EQ(excluded.candidates.size(), 2U);
  EXPECT_EQ(excluded.valid_evidence_candidates, 0);
  EXPECT_EQ(excluded.candidates[0].future_tracks, 0);
}

TEST_F(SelectionScene, BrokenConfigurationsRaise) {
  const std::vector<std::function<void(CameraInsertionSelectionConfig&)>> breaks = {
      [](CameraInsertionSelectionConfig& c) { c.total_thread_budget = 0; },
      [](CameraInsertionSelectionConfig& c) { c.maximum_ba_solver_threads = 0; },
      [](CameraInsertionSelectionConfig& c) { c.maximum_shortlisted_candidates = 5; },  // above the screen
      [](CameraInsertionSelectionConfig& c) { c.primary_initializer_candidate_count = 0; },
      [](CameraInsertionSelectionConfig& c) { c.adaptive_bundle = {true, 0, 1}; },
      [](CameraInsertionSelectionConfig& c) { c.maximum_shortlisted_candidate_cost_ratio = 0.9; },
      [](CameraInsertionSelectionConfig& c) { c.minimum_primary_baseline_expansion_ratio = 1.0; },
      [](CameraInsertionSelectionConfig& c) { c.verify_dense_cheap_evidence_image_lookup = true; },
      // Several cheap workers need bitsets.
      [](CameraInsertionSelectionConfig& c) { c.bitset_cheap_evidence_connectivity = false; },
  };
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    SCOPED_TRACE(i);
    CameraInsertionSelectionConfig config = budgetConfig(2);
    config.dense_cheap_evidence_image_lookup = false;
    breaks[i](config);
    EXPECT_THROW(select({10, 11}, config), RuntimeAssertError);
  }
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
