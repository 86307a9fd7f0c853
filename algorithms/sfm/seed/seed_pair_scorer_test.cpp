#include "algorithms/sfm/seed/seed_pair_scorer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

Track makeTrack(std::vector<std::pair<std::uint64_t, std::uint64_t>> observations) {
  Track track;
  for (const auto& [image, keypoint] : observations) {
    track.observations.push_back({image, keypoint});
  }
  return track;
}

using Points = std::vector<std::vector<std::pair<double, double>>>;
using Sizes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Three images; 12 tracks through all three, the points of image 1 shifted by `shift` pixels, those of
// image 2 by 0.95 `shift`.
struct ThreeImageScene {
  std::vector<Track> tracks;
  Points points{3};
  Sizes sizes{{100, 80}, {100, 80}, {100, 80}};

  explicit ThreeImageScene(double shift = 10.0) {
    for (std::uint64_t k = 0; k < 12; ++k) {
      const double x = 5.0 + 7.0 * static_cast<double>(k);
      const double y = 4.0 + 6.0 * static_cast<double>(k);
      points[0].emplace_back(x, y);
      points[1].emplace_back(x + shift, y);
      points[2].emplace_back(x + 0.95 * shift, y);
      tracks.push_back(makeTrack({{0, k}, {1, k}, {2, k}}));
    }
  }
};

TEST(SeedPairScorerTest, FewerThanTwoImagesGiveNoCandidates) {
  const std::vector<Track> tracks;
  const Points points(1);
  const CovisibilityReport report = computeCovisibilityReport(tracks, 1, CovisibilityStorage::Dense);
  const SeedPairScoring scoring = scoreSeedPairs(tracks, report, 1, SeedCoordinateView(points), {}, {});
  EXPECT_TRUE(scoring.candidates.empty());
  EXPECT_EQ(scoring.rejected, 0U);
}

TEST(SeedPairScorerTest, ScoresSharedSupportCoverageAndDisplacement) {
  ThreeImageScene scene;
  scene.points.emplace_back();  // image 3 sees nothing
  scene.sizes.emplace_back(100, 80);
  const CovisibilityReport report = computeCovisibilityReport(scene.tracks, 4, CovisibilityStorage::Dense);
  const SeedPairScoring scoring =
      scoreSeedPairs(scene.tracks, report, 4, SeedCoordinateView(scene.points), scene.sizes, {});
  ASSERT_EQ(scoring.candidates.size(), 6U);
  EXPECT_EQ(scoring.rejected, 3U);
  const SeedPairCandidate& best = scoring.candidates.front();
  EXPECT_EQ(best.img_a, 0U);
  EXPECT_EQ(best.img_b, 1U);  // displacement 10 px beats 9.5 px and 0.5 px
  EXPECT_EQ(best.shared, 12U);
  EXPECT_EQ(best.len3, 12U);
  EXPECT_EQ(best.len4, 0U);
  EXPECT_EQ(best.covis, 1U);
  EXPECT_DOUBLE_EQ(best.median_displacement_px, 10.0);
  EXPECT_DOUBLE_EQ(best.disp_ratio, 10.0 / std::hypot(100.0, 80.0));
  EXPECT_TRUE(best.rejections.empty());
  EXPECT_EQ(best.warnings, (std::vector<SeedPairWarning>{SeedPairWarning::LowRedundancy}));
  const SeedPairCandidate& near = scoring.candidates[2];
  EXPECT_EQ(near.img_a, 1U);
  EXPECT_EQ(near.img_b, 2U);
  EXPECT_TRUE(near.near_duplicate);
  // A pair that shares nothing is still a candidate, rejected, with the floor scores.
  const SeedPairCandidate& empty = scoring.candidates.back();
  EXPECT_EQ(empty.img_b, 3U);
  EXPECT_EQ(empty.score, 0.0);
  EXPECT_DOUBLE_EQ(empty.redundancy_score, 0.35);
  EXPECT_EQ(empty.rejections, (std::vector<SeedPairRejection>{SeedPairRejection::TooFewSharedTracks,
                                                              SeedPairRejection::TooFewLen3Tracks}));
}

TEST(SeedPairScorerTest, DenseAndPerPairTablesGiveEqualCandidates) {
  ThreeImageScene scene;
  scene.tracks.push_back(makeTrack({{0, 11}, {2, 3}}));
  const CovisibilityReport report = computeCovisibilityReport(scene.tracks, 3, CovisibilityStorage::Sparse);
  SeedPairScorerOptions dense_options;
  dense_options.table_storage = SeedPairTableStorage::Dense;
  SeedPairScorerOptions per_pair_options;
  per_pair_options.table_storage = SeedPairTableStorage::PerPair;
  const SeedCoordinateView view(scene.points);
  const SeedPairScoring dense = scoreSeedPairs(scene.tracks, report, 3, view, scene.sizes, dense_options);
  const SeedPairScoring per_pair = scoreSeedPairs(scene.tracks, report, 3, view, scene.sizes, per_pair_options);
  ASSERT_EQ(dense.candidates.size(), per_pair.candidates.size());
  for (std::size_t i = 0; i < dense.candidates.size(); ++i) {
    const SeedPairCandidate& x = dense.candidates[i];
    const SeedPairCandidate& y = per_pair.candidates[i];
    EXPECT_EQ(std::tie(x.img_a, x.img_b, x.shared, x.len3, x.covis, x.score, x.grid_cov_a, x.bbox_cov_b),
              std::tie(y.img_a, y.img_b, y.shared, y.len3, y.covis, y.score, y.grid_cov_a, y.bbox_cov_b));
  }
}

TEST(SeedPairScorerTest, KeypointMissingFromSparseRowIsAbsentNotNan) {
  ThreeImageScene scene;
  SfmKeypointMap sparse;
  sparse.source_row_extents = {12, 12, 12};
  for (std::uint64_t image = 0; image < 3; ++image) {
    for (std::uint64_t k = 0; k < 12; ++k) {
      if (!(image == 1 && k % 2 == 0)) {
        sparse.map[image][k] = scene.points[image][k];
      }
    }
  }
  const SeedCoordinateView view(sparse, 3);
  EXPECT_FALSE(view.coordinate(1, 0).has_value());
  EXPECT_FALSE(view.coordinate(0, 12).has_value());
  EXPECT_FALSE(view.coordinate(3, 0).has_value());
  ASSERT_TRUE(view.coordinate(1, 1).has_value());
  const CovisibilityReport report = computeCovisibilityReport(scene.tracks, 3, CovisibilityStorage::Dense);
  const SeedPairScoring scoring = scoreSeedPairs(scene.tracks, report, 3, view, scene.sizes, {});
  for (const SeedPairCandidate& candidate : scoring.candidates) {
    EXPECT_TRUE(std::isfinite(candidate.median_displacement_px));
    EXPECT_TRUE(std::isfinite(candidate.score));
    EXPECT_GT(candidate.grid_cov_a, 0.0);
  }
  SfmKeypointMap wrong_extents;
  EXPECT_THROW(SeedCoordinateView(wrong_extents, 3), RuntimeAssertError);
}

TEST(SeedPairScorerTest, FourFiducialGroupsWaiveTheLen3MinimumAndTiesRankByPair) {
  std::vector<Track> tracks;
  for (std::uint64_t k = 0; k < 12; ++k) {
    Track track = makeTrack({{0, k}, {1, k}});
    track.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, 1.0, 1 + k % 4};
    tracks.push_back(track);
    tracks.push_back(makeTrack({{2, k}, {3, k}}));
  }
  const Points points(4);
  const CovisibilityReport report = computeCovisibilityReport(tracks, 4, CovisibilityStorage::Dense);
  const SeedPairScoring scoring = scoreSeedPairs(tracks, report, 4, SeedCoordinateView(points), {}, {});
  ASSERT_EQ(scoring.candidates.size(), 6U);
  EXPECT_EQ(scoring.candidates[0].img_a, 0U);  // equal scores: the lower pair first
  EXPECT_EQ(scoring.candidates[0].shared_fiducial_groups, 4U);
  EXPECT_TRUE(scoring.candidates[0].rejections.empty());
  EXPECT_EQ(scoring.candidates[1].img_a, 2U);
  EXPECT_EQ(scoring.candidates[1].rejections, (std::vector<SeedPairRejection>{SeedPairRejection::TooFewLen3Tracks}));
  EXPECT_DOUBLE_EQ(scoring.candidates[0].coverage_score, 0.25);
  EXPECT_DOUBLE_EQ(scoring.candidates[0].baseline_proxy_score, 0.2);
}

TEST(SeedPairScorerTest, EvenCountTakesUpperMedian) {
  std::vector<Track> tracks;
  Points points(2);
  const double shifts[] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 40.0};
  for (std::uint64_t k = 0; k < 10; ++k) {
    points[0].emplace_back(10.0, 10.0);
    points[1].emplace_back(10.0 + shifts[k], 10.0);
    tracks.push_back(makeTrack({{0, k}, {1, k}}));
  }
  const CovisibilityReport report = computeCovisibilityReport(tracks, 2, CovisibilityStorage::Dense);
  const Sizes sizes{{100, 100}, {100, 100}};
  const SeedPairScoring scoring = scoreSeedPairs(tracks, report, 2, SeedCoordinateView(points), sizes, {});
  EXPECT_DOUBLE_EQ(scoring.candidates.at(0).median_displacement_px, 6.0);
  EXPECT_DOUBLE_EQ(scoring.candidates.at(0).grid_cov_a, 0.0625);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
