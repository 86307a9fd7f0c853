#include "algorithms/sfm/insertion/first_owner_focal_insertion_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

TriangulatedPoint pointOfTrack(std::int32_t id) {
  TriangulatedPoint point;
  point.track_id = id;
  return point;
}

Track trackSeenBy(std::uint64_t id, const std::vector<std::uint64_t>& images) {
  Track track;
  track.track_id = id;
  for (const std::uint64_t image : images) track.observations.push_back(Observation{image, 0});
  return track;
}

TEST(EstablishedPointSupportTest, RanksBySupportThenImageIdAndKeepsTheFirst) {
  // Tracks 0..39 seen by images 3 and 7, tracks 40..51 by image 5, track 52 (no point) by image 9.
  std::vector<Track> tracks;
  std::vector<TriangulatedPoint> points;
  for (std::uint64_t id = 0; id < 53; ++id) {
    tracks.push_back(id < 40 ? trackSeenBy(id, {3, 7}) : id < 52 ? trackSeenBy(id, {5}) : trackSeenBy(id, {9}));
    if (id < 52) points.push_back(pointOfTrack(static_cast<std::int32_t>(id)));
  }
  const std::vector<std::int32_t> candidates{7, 5, 3, 9};
  const std::vector<CameraCandidateSupport> two =
      rankCameraCandidatesByEstablishedPointSupport(candidates, points, tracks, nullptr, 2);
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0].image_id, 3);
  EXPECT_EQ(two[0].established_point_support, 40);
  EXPECT_EQ(two[1].image_id, 7);
  const std::vector<CameraCandidateSupport> all =
      rankCameraCandidatesByEstablishedPointSupport(candidates, points, tracks, nullptr, 10);
  ASSERT_EQ(all.size(), 4U);
  EXPECT_EQ(all[2].image_id, 5);
  EXPECT_EQ(all[2].established_point_support, 12);
  EXPECT_EQ(all[3].image_id, 9);  // seen by no triangulated point, still ranked
  EXPECT_EQ(all[3].established_point_support, 0);

  // The observation index gives the same counts.
  const TrackObservationIndex index = buildTrackObservationIndex(tracks, 10);
  const std::vector<CameraCandidateSupport> indexed =
      rankCameraCandidatesByEstablishedPointSupport(candidates, points, tracks, &index, 10);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(indexed[i].image_id, all[i].image_id);
    EXPECT_EQ(indexed[i].established_point_support, all[i].established_point_support);
  }
  EXPECT_THROW(rankCameraCandidatesByEstablishedPointSupport(candidates, points, tracks, nullptr, 0),
               RuntimeAssertError);
  EXPECT_THROW(rankCameraCandidatesByEstablishedPointSupport({12}, points, tracks, &index, 1), RuntimeAssertError);
}

TEST(EstablishedPointSupportTest, TwoObservationsInOneImageCountOnce) {
  const std::vector<Track> tracks{trackSeenBy(0, {4, 4, 6})};
  const std::vector<TriangulatedPoint> points{pointOfTrack(0)};
  const auto ranked = rankCameraCandidatesByEstablishedPointSupport({4}, points, tracks, nullptr, 1);
  EXPECT_EQ(ranked[0].established_point_support, 1);
}

TEST(FocalSweepExponentsTest, LaddersPerProjection) {
  const auto frame = focalSweepExponentsForProjection(CentralCameraProjection::Frame);
  ASSERT_EQ(frame.size(), 13U);
  EXPECT_EQ(frame.front(), -8);
  EXPECT_EQ(frame.back(), 4);
  EXPECT_NEAR(std::pow(1.1, frame.front()), 0.4665, 1e-4);
  EXPECT_TRUE(std::is_sorted(frame.begin(), frame.end()));
  for (const CentralCameraProjection fisheye : {CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
    const auto ladder = focalSweepExponentsForProjection(fisheye);
    ASSERT_EQ(ladder.size(), 10U);
    EXPECT_EQ(ladder.front(), -5);
    EXPECT_NEAR(std::pow(1.1, ladder.front()), 0.6209, 1e-4);
    EXPECT_NEAR(std::pow(1.1, ladder.back()), 1.4641, 1e-4);
  }
  EXPECT_THROW(focalSweepExponentsForProjection(static_cast<CentralCameraProjection>(7)), RuntimeAssertError);
}

// A trial whose selection chose a proposal with the given accepted-network figures.
FirstOwnerFocalSweepJob trial(std::int32_t image, std::int32_t exponent, std::int32_t inliers = -1,
                              double ratio = 0.9, double truncated = 1.0, double median = 1.0) {
  FirstOwnerFocalSweepJob job;
  job.image_id = image;
  job.exponent = exponent;
  job.scale = std::pow(1.1, exponent);
  if (inliers < 0) return job;  // no proposal
  CameraInsertionCandidate candidate;
  candidate.image_id = image;
  CameraInsertionBundleProposal proposal;
  proposal.success = true;
  proposal.accepted_network_inliers = inliers;
  proposal.accepted_network_inlier_ratio = ratio;
  proposal.accepted_network_truncated_cost = truncated;
  proposal.accepted_network_median_px = median;
  proposal.accepted_network_p95_px = 2.0;
  proposal.robust_cost_per_valid = 0.5;
  candidate.bundle.proposals = {CameraInsertionBundleProposal{}, proposal};
  candidate.bundle.bundle_selected = 1;
  job.result.success = true;
  job.result.image_id = image;
  job.result.candidates = {candidate};
  return job;
}

TEST(SelectedInsertionProposalTest, FollowsTheSelection) {
  const FirstOwnerFocalSweepJob job = trial(4, 0, 50);
  const CameraInsertionBundleProposal* chosen = selectedInsertionProposal(job.result);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->accepted_network_inliers, 50);
  CameraInsertionSelectionResult failed = job.result;
  failed.success = false;
  EXPECT_EQ(selectedInsertionProposal(failed), nullptr);
  CameraInsertionSelectionResult other = job.result;
  other.image_id = 5;
  EXPECT_EQ(selectedInsertionProposal(other), nullptr);
  CameraInsertionSelectionResult unselected = job.result;
  unselected.candidates[0].bundle.bundle_selected = -1;
  EXPECT_EQ(selectedInsertionProposal(unselected), nullptr);
  CameraInsertionSelectionResult broken = job.result;
  broken.candidates[0].bundle.bundle_selected = 2;
  EXPECT_THROW(selectedInsertionProposal(broken), RuntimeAssertError);
}

TEST(FocalSweepJobPrecedesTest, AcceptedNetworkLexicographic) {
  // A proposal beats none.
  EXPECT_TRUE(focalSweepJobPrecedes(trial(4, 3, 1), trial(4, 0)));
  EXPECT_FALSE(focalSweepJobPrecedes(trial(4, 0), trial(4, 3, 1)));
  // More inliers win whatever the costs.
  EXPECT_TRUE(focalSweepJobPrecedes(trial(4, 2, 120, 0.5, 9.0, 9.0), trial(4, 0, 119, 0.99, 0.1, 0.1)));
  // Then the higher ratio; a NaN ratio is lowest.
  EXPECT_TRUE(focalSweepJobPrecedes(trial(4, 2, 100, 0.8), trial(4, 0, 100, 0.7)));
  EXPECT_TRUE(focalSweepJobPrecedes(trial(4, 2, 100, 0.1), trial(4, 0, 100, std::nan(""))));
  // Then the lower costs; -1 (not available) counts as +infinity.
  EXPECT_TRUE(focalSweepJobPrecedes(trial(4, 2, 100, 0.8, 5.0), trial(4, 0, 100, 0.8, -1.0)));
  EXPECT_TRUE(focalSweepJobPrecedes(trial(4, 2, 100, 0.8, 1.0, 0.5), trial(4, 0, 100, 0.8, 1.0, 0.6)));
  // Ties and failures: smaller |exponent|, smaller image, smaller exponent.
  std::vector<FirstOwnerFocalSweepJob> failed;
  for (const std::int32_t exponent : {2, -2, 0, 1, -8}) failed.push_back(trial(6, exponent));
  failed.push_back(trial(3, 2));
  std::sort(failed.begin(), failed.end(), focalSweepJobPrecedes);
  const std::vector<std::pair<std::int32_t, std::int32_t>> expected{{6, 0}, {6, 1}, {3, 2}, {6, -2}, {6, 2}, {6, -8}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(failed[i].image_id, expected[i].first) << i;
    EXPECT_EQ(failed[i].exponent, expected[i].second) << i;
  }
  EXPECT_FALSE(focalSweepJobPrecedes(trial(6, 1, 10), trial(6, 1, 10)));  // irreflexive
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
