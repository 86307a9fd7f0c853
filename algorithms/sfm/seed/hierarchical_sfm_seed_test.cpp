#include "algorithms/sfm/seed/hierarchical_sfm_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

std::array<double, 4> conjugate(const std::array<double, 4>& q) { return {q[0], -q[1], -q[2], -q[3]}; }

// A small orbit of cameras of one lens kind, observed without noise.
class HierarchicalSeedSceneTest : public ::testing::Test {
 protected:
  void build(CentralCameraProjection projection, double field_of_view) {
    testing::SyntheticSceneConfig config;
    config.camera_count = 6;
    config.point_count = 400;
    config.projection = projection;
    config.field_of_view_degrees = field_of_view;
    config.noise_sigma_pixels = 0.2;
    config.seed = 5;
    scene_ = testing::makeSyntheticScene(config);
    testing::SyntheticSfmDatasetOptions options;
    options.true_focal = true;
    data_ = std::make_unique<testing::SyntheticSfmDataset>(scene_, options);
    ids_.clear();
    for (std::int32_t i = 0; i < data_->image_count; ++i) {
      ids_.push_back(i);
    }
  }

  HierarchicalMiniGroupSeedResult seed(const HierarchicalMiniGroupSeedConfig& config = {}) const {
    return initializeHierarchicalMiniGroupSeed(ids_, data_->tracks, data_->covisibility, data_->keypoints,
                                               data_->adapters.pinhole_by_image, data_->adapters.frame_by_image,
                                               config);
  }

  // Angle between the seed's second camera orientation and the true one relative to the first camera.
  double relativeRotationErrorDeg(const HierarchicalMiniGroupSeedResult& result) const {
    const testing::Pose& a = scene_.poses[static_cast<std::size_t>(result.image_a)];
    const testing::Pose& b = scene_.poses[static_cast<std::size_t>(result.image_b)];
    const std::array<double, 4> truth = testing::quaternionProduct(conjugate({a[0], a[1], a[2], a[3]}),
                                                                   {b[0], b[1], b[2], b[3]});
    const auto& pose = result.cameras[1].pose;
    return testing::rotationAngleDegrees({pose[0], pose[1], pose[2], pose[3]}, truth);
  }

  // Angle between the seed's second camera centre and the true baseline direction in camera a's frame.
  double baselineDirectionErrorDeg(const HierarchicalMiniGroupSeedResult& result) const {
    const testing::Pose& a = scene_.poses[static_cast<std::size_t>(result.image_a)];
    const testing::Pose& b = scene_.poses[static_cast<std::size_t>(result.image_b)];
    const std::array<double, 9> r = testing::rotationFromQuaternion({a[0], a[1], a[2], a[3]});
    const std::array<double, 3> d{b[4] - a[4], b[5] - a[5], b[6] - a[6]};
    const std::array<double, 3> local{r[0] * d[0] + r[3] * d[1] + r[6] * d[2], r[1] * d[0] + r[4] * d[1] + r[7] * d[2],
                                      r[2] * d[0] + r[5] * d[1] + r[8] * d[2]};
    const auto& c = result.cameras[1].pose;
    const double dot = local[0] * c[4] + local[1] * c[5] + local[2] * c[6];
    const double norms = std::hypot(local[0], local[1], local[2]) * std::hypot(c[4], c[5], c[6]);
    return std::acos(std::clamp(dot / norms, -1.0, 1.0)) * 180.0 / std::acos(-1.0);
  }

  testing::SyntheticScene scene_;
  std::unique_ptr<testing::SyntheticSfmDataset> data_;
  std::vector<std::int32_t> ids_;
};

TEST_F(HierarchicalSeedSceneTest, FisheyeGroupSeedsOnUnitBearingsWithThirdView) {
  build(CentralCameraProjection::Equidistant, 180.0);
  const HierarchicalMiniGroupSeedResult result = seed();
  ASSERT_TRUE(result.success) << result.failure_reason;
  ASSERT_FALSE(result.candidate_reports.empty());
  std::size_t selected = 0;
  for (const HierarchicalSeedCandidateReport& report : result.candidate_reports) {
    EXPECT_EQ(report.geometry_model, "central_unit_bearing");
    selected += report.selected ? 1U : 0U;
  }
  EXPECT_EQ(selected, 1U);
  EXPECT_GE(result.candidate_reports.size(), 4U);  // the primary candidates always run
  ASSERT_EQ(result.cameras.size(), 2U);
  EXPECT_EQ(result.cameras[0].image_id, result.image_a);
  EXPECT_EQ(result.cameras[0].pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_LT(result.image_a, result.image_b);
  EXPECT_LT(relativeRotationErrorDeg(result), 0.5);
  EXPECT_LT(baselineDirectionErrorDeg(result), 2.0);
  EXPECT_NEAR(std::hypot(result.cameras[1].pose[4], result.cameras[1].pose[5], result.cameras[1].pose[6]), 1.0, 1e-9);
  EXPECT_GE(result.third_image, 0);
  EXPECT_GT(result.third_pnp_inliers, 6);
  EXPECT_GT(result.calibration_validated_points, 100);
  EXPECT_EQ(static_cast<std::int32_t>(result.points.size()), result.triangulated_points);
}

TEST_F(HierarchicalSeedSceneTest, FisheyeGroupSeedsFromDirectVerifiedMatches) {
  build(CentralCameraProjection::Equisolid, 170.0);
  // Every pair's matches straight from the tracks, one record per pair.
  std::vector<PairwiseMatches> pairs;
  for (std::int32_t a = 0; a < data_->image_count; ++a) {
    for (std::int32_t b = a + 1; b < data_->image_count; ++b) {
      // The pair stored in reversed orientation.
      pairs.push_back(testing::pairMatchesFromTracks(data_->tracks, static_cast<std::uint64_t>(b),
                                                     static_cast<std::uint64_t>(a)));
    }
  }
  const HierarchicalMiniGroupSeedResult direct = initializeHierarchicalMiniGroupSeed(
      ids_, data_->tracks, data_->covisibility, data_->keypoints, data_->adapters.pinhole_by_image,
      data_->adapters.frame_by_image, {}, &pairs);
  const HierarchicalMiniGroupSeedResult from_tracks = seed();
  ASSERT_TRUE(direct.success) << direct.failure_reason;
  ASSERT_TRUE(from_tracks.success);
  EXPECT_EQ(direct.image_a, from_tracks.image_a);
  EXPECT_EQ(direct.image_b, from_tracks.image_b);
  EXPECT_EQ(direct.candidate_reports.front().correspondences, from_tracks.candidate_reports.front().correspondences);
  EXPECT_LT(relativeRotationErrorDeg(direct), 0.5);

  // A non-empty list without the pairs gives no correspondences and no fallback to the tracks.
  PairwiseMatches unrelated;
  unrelated.image_index_a = 0;
  unrelated.image_index_b = 0;
  const std::vector<PairwiseMatches> other{unrelated};
  const HierarchicalMiniGroupSeedResult none = initializeHierarchicalMiniGroupSeed(
      ids_, data_->tracks, data_->covisibility, data_->keypoints, data_->adapters.pinhole_by_image,
      data_->adapters.frame_by_image, {}, &other);
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.failure_reason, "NO_VALID_ESSENTIAL_SEED");
  for (const HierarchicalSeedCandidateReport& report : none.candidate_reports) {
    EXPECT_EQ(report.correspondences, 0);
    EXPECT_EQ(report.failure_reason, "INSUFFICIENT_CORRESPONDENCES");
  }
}

TEST_F(HierarchicalSeedSceneTest, FrameGroupSeedsOnNormalizedPoints) {
  build(CentralCameraProjection::Frame, 70.0);
  const HierarchicalMiniGroupSeedResult result = seed();
  ASSERT_TRUE(result.success) << result.failure_reason;
  for (const HierarchicalSeedCandidateReport& report : result.candidate_reports) {
    EXPECT_EQ(report.geometry_model, "normalized_frame");
  }
  EXPECT_LT(relativeRotationErrorDeg(result), 1.0);
  EXPECT_GE(result.third_image, 0);
}

// --- Candidate lists over a hand-made covisibility (no tracks: every candidate fails) ---------------

CovisibilityReport covisibilityOf(std::uint64_t n, const std::vector<std::array<std::uint64_t, 3>>& cells) {
  CovisibilityReport report;
  report.image_count = n;
  report.raw_support.resize(n * n);
  report.weighted_support.resize(n * n);
  for (const auto& [a, b, count] : cells) {
    report.raw_support.at(a * n + b) = count;
    report.raw_support.at(b * n + a) = count;
  }
  return report;
}

std::vector<std::pair<std::int32_t, std::int32_t>> reportPairs(const HierarchicalMiniGroupSeedResult& result) {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  for (const HierarchicalSeedCandidateReport& report : result.candidate_reports) {
    out.emplace_back(report.image_a, report.image_b);
  }
  return out;
}

TEST(HierarchicalSeedCandidatesTest, CandidateListFollowsSupportThresholdsAndConfiguration) {
  const std::vector<std::int32_t> ids{2, 3, 4, 9};
  const CovisibilityReport covisibility =
      covisibilityOf(10, {{2, 9, 20}, {3, 4, 20}, {2, 3, 8}, {4, 9, 7}, {3, 9, 30}, {2, 4, 9}});
  const SeedPinholeByImage pinhole;
  const SeedCalibrationByImage calibrations;
  const SfmKeypointMap keypoints;
  using Pairs = std::vector<std::pair<std::int32_t, std::int32_t>>;
  struct Case {
    const char* name;
    HierarchicalMiniGroupSeedConfig config;
    Pairs expected;
    const char* failure;
  };
  HierarchicalMiniGroupSeedConfig required;
  required.required_image = 4;
  HierarchicalMiniGroupSeedConfig forced;
  forced.forced_image_a = 9;
  forced.forced_image_b = 2;
  forced.max_pair_candidates = 4;
  HierarchicalMiniGroupSeedConfig forced_weak;
  forced_weak.forced_image_a = 4;
  forced_weak.forced_image_b = 9;
  HierarchicalMiniGroupSeedConfig forced_outside_required = forced;
  forced_outside_required.required_image = 4;
  HierarchicalMiniGroupSeedConfig cut;
  cut.primary_pair_candidates = 2;
  cut.max_pair_candidates = 3;
  HierarchicalMiniGroupSeedConfig strict;
  strict.min_shared_tracks = 31;
  const std::vector<Case> cases{
      {"support order, ties by image a then b, 8 in and 7 out", {}, Pairs{{3, 9}, {2, 9}, {3, 4}, {2, 4}, {2, 3}},
       "NO_VALID_ESSENTIAL_SEED"},
      {"required image", required, Pairs{{3, 4}, {2, 4}}, "NO_VALID_ESSENTIAL_SEED"},
      {"forced pair in reversed order", forced, Pairs{{2, 9}}, "NO_VALID_ESSENTIAL_SEED"},
      {"forced pair below the minimum", forced_weak, Pairs{}, "FORCED_SEED_PAIR_HAS_INSUFFICIENT_SUPPORT"},
      {"forced pair without the required image", forced_outside_required, Pairs{},
       "FORCED_SEED_PAIR_HAS_INSUFFICIENT_SUPPORT"},
      {"list cut to the maximum", cut, Pairs{{3, 9}, {2, 9}, {3, 4}}, "NO_VALID_ESSENTIAL_SEED"},
      {"no pair reaches the minimum", strict, Pairs{}, "NO_PAIR_WITH_MINIMUM_SHARED_TRACKS"},
  };
  for (const Case& c : cases) {
    const HierarchicalMiniGroupSeedResult result =
        initializeHierarchicalMiniGroupSeed(ids, {}, covisibility, keypoints, pinhole, calibrations, c.config);
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.failure_reason, c.failure) << c.name;
    EXPECT_EQ(reportPairs(result), c.expected) << c.name;
    for (const HierarchicalSeedCandidateReport& report : result.candidate_reports) {
      EXPECT_EQ(report.geometry_model, "normalized_frame") << c.name;
      EXPECT_FALSE(report.essential_success) << c.name;
      EXPECT_FALSE(report.failure_reason.empty()) << c.name;
      EXPECT_FALSE(report.selected) << c.name;
    }
  }
}

TEST(HierarchicalSeedCandidatesTest, BearingModelNeedsAPositiveMeanFocal) {
  const std::vector<std::int32_t> ids{0, 1, 2};
  const CovisibilityReport covisibility = covisibilityOf(3, {{0, 1, 10}, {1, 2, 9}});
  CentralCameraCalibration fisheye;
  fisheye.projection = CentralCameraProjection::Equidistant;
  fisheye.width = 100;
  fisheye.height = 100;
  fisheye.f = 0.0;
  SeedCalibrationByImage calibrations{{1, fisheye}};
  SeedPinholeByImage pinhole{{2, geometry::PinholeIntrinsics{600.0, 50.0, 50.0, 0.0, 0.0}}};
  const HierarchicalMiniGroupSeedResult result =
      initializeHierarchicalMiniGroupSeed(ids, {}, covisibility, {}, pinhole, calibrations, {});
  ASSERT_EQ(result.candidate_reports.size(), 2U);
  EXPECT_EQ(result.candidate_reports[0].failure_reason, "INVALID_FULL_SPHERE_SEED_FOCAL");  // (0, 1): 0 and 0
  EXPECT_EQ(result.candidate_reports[0].geometry_model, "central_unit_bearing");
  EXPECT_EQ(result.candidate_reports[1].failure_reason, "INSUFFICIENT_CORRESPONDENCES");  // (1, 2): mean 300
}

TEST(HierarchicalSeedCandidatesTest, BrokenPreconditionsRaise) {
  const CovisibilityReport covisibility = covisibilityOf(4, {});
  const auto run = [&](const std::vector<std::int32_t>& ids, const HierarchicalMiniGroupSeedConfig& config) {
    return initializeHierarchicalMiniGroupSeed(ids, {}, covisibility, {}, {}, {}, config);
  };
  HierarchicalMiniGroupSeedConfig bad_seed;
  bad_seed.deterministic_seed = 1;
  HierarchicalMiniGroupSeedConfig half_forced;
  half_forced.forced_image_a = 1;
  HierarchicalMiniGroupSeedConfig foreign_required;
  foreign_required.required_image = 3;
  HierarchicalMiniGroupSeedConfig few_shared;
  few_shared.min_shared_tracks = 7;
  EXPECT_THROW(run({1}, {}), RuntimeAssertError);
  EXPECT_THROW(run({2, 1}, {}), RuntimeAssertError);
  EXPECT_THROW(run({1, 1}, {}), RuntimeAssertError);
  EXPECT_THROW(run({1, 2}, bad_seed), RuntimeAssertError);
  EXPECT_THROW(run({1, 2}, half_forced), RuntimeAssertError);
  EXPECT_THROW(run({1, 2}, foreign_required), RuntimeAssertError);
  EXPECT_THROW(run({1, 2}, few_shared), RuntimeAssertError);
  EXPECT_THROW(run({1, 4}, {}), RuntimeAssertError);  // beyond the covisibility
  EXPECT_NO_THROW(run({1, 2}, {}));
}

// --- Correspondences -----------------------------------------------------------------------------

class SeedCorrespondenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keypoints_.map[0] = {{0, {60.0, 40.0}}, {1, {10.0, 90.0}}, {2, {50.0, 50.0}}};
    keypoints_.map[1] = {{0, {70.0, 45.0}}, {1, {20.0, 80.0}}, {5, {50.0, 50.0}}};
    pinhole_[0] = geometry::PinholeIntrinsics{100.0, 50.0, 50.0, 0.0, 0.0};
    pinhole_[1] = geometry::PinholeIntrinsics{100.0, 50.0, 50.0, 0.0, 0.0};
  }

  SfmKeypointMap keypoints_;
  SeedPinholeByImage pinhole_;
  SeedCalibrationByImage calibrations_;
};

TEST_F(SeedCorrespondenceTest, TracksSeeingAnImageTwiceOrNotAtAllAreSkipped) {
  Track good;
  good.observations = {{0, 0}, {1, 0}, {2, 3}};
  Track twice;
  twice.observations = {{0, 1}, {0, 2}, {1, 1}};
  Track missing;
  missing.observations = {{0, 1}, {2, 1}};
  Track fiducial;
  fiducial.observations = {{0, 2}, {1, 5}};
  fiducial.evidence = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 7};
  const std::vector<Track> tracks{good, twice, missing, fiducial};
  std::vector<CorrespondenceEvidence> evidence;
  const auto normalized = pairCorrespondences(0, 1, tracks, keypoints_, pinhole_, calibrations_, &evidence);
  ASSERT_EQ(normalized.size(), 2U);
  EXPECT_DOUBLE_EQ(normalized[0].a[0], 0.1);
  EXPECT_DOUBLE_EQ(normalized[0].b[1], -0.05);
  EXPECT_EQ(evidence, (std::vector<CorrespondenceEvidence>{{}, fiducial.evidence}));

  std::vector<CorrespondenceEvidence> bearing_evidence;
  const auto bearings = pairBearingCorrespondences(0, 1, tracks, keypoints_, pinhole_, calibrations_, &bearing_evidence);
  ASSERT_EQ(bearings.size(), 2U);
  EXPECT_EQ(bearings[1].a, (std::array<double, 3>{0.0, 0.0, 1.0}));
  EXPECT_NEAR(std::hypot(bearings[0].a[0], bearings[0].a[1], bearings[0].a[2]), 1.0, 1e-15);
  EXPECT_THROW(pairCorrespondences(0, 1, tracks, keypoints_, pinhole_, calibrations_, nullptr), RuntimeAssertError);
  EXPECT_THROW(pairBearingCorrespondences(0, 1, tracks, keypoints_, pinhole_, calibrations_, nullptr),
               RuntimeAssertError);
}

TEST_F(SeedCorrespondenceTest, CalibrationTakesPrecedenceAndFisheyeCentreIsTheAxis) {
  CentralCameraCalibration fisheye;
  fisheye.projection = CentralCameraProjection::Equisolid;
  fisheye.width = 100;
  fisheye.height = 100;
  fisheye.f = 20.0;
  calibrations_[0] = fisheye;
  std::array<double, 3> bearing{};
  ASSERT_TRUE(bearingObservation(0, 2, keypoints_, pinhole_, calibrations_, &bearing));
  EXPECT_EQ(bearing, (std::array<double, 3>{0.0, 0.0, 1.0}));
  // (60, 40) is 10 px off the centre: r = 0.5 under f = 20, not 0.1 as the pinhole intrinsics would say.
  std::array<double, 2> normalized{};
  ASSERT_TRUE(normalizedObservation(0, 0, keypoints_, pinhole_, calibrations_, &normalized));
  EXPECT_DOUBLE_EQ(normalized[0], 0.5);
  // (10, 90) lies 40 px off on both axes: r = 2.83 >= 2 has no equisolid angle.
  EXPECT_FALSE(bearingObservation(0, 1, keypoints_, pinhole_, calibrations_, &bearing));
  EXPECT_FALSE(bearingObservation(0, 9, keypoints_, pinhole_, calibrations_, &bearing));  // no such keypoint
  EXPECT_FALSE(bearingObservation(4, 0, keypoints_, pinhole_, calibrations_, &bearing));  // no calibration
  EXPECT_THROW(bearingObservation(0, 0, keypoints_, pinhole_, calibrations_, nullptr), RuntimeAssertError);
}

TEST_F(SeedCorrespondenceTest, DirectMatchesReadEitherOrientationOfTheVerifiedRecord) {
  PairwiseMatches forward;
  forward.image_index_a = 0;
  forward.image_index_b = 1;
  forward.matches = {{0, 0, 0.0F, {}}, {1, 1, 0.0F, {}}, {2, 9, 0.0F, {}}};
  PairwiseMatches backward = forward;
  std::swap(backward.image_index_a, backward.image_index_b);
  for (KeypointMatch& match : backward.matches) {
    std::swap(match.keypoint_index_a, match.keypoint_index_b);
  }
  PairwiseMatches unverified = forward;
  unverified.verified = false;

  std::vector<CorrespondenceEvidence> ev_forward;
  std::vector<CorrespondenceEvidence> ev_backward;
  const auto a = directPairBearingCorrespondences(0, 1, {forward}, keypoints_, pinhole_, calibrations_, &ev_forward);
  const auto b =
      directPairBearingCorrespondences(0, 1, {unverified, backward}, keypoints_, pinhole_, calibrations_, &ev_backward);
  ASSERT_EQ(a.size(), 2U);  // keypoint 9 of image 1 does not exist
  ASSERT_EQ(b.size(), 2U);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].a, b[i].a);
    EXPECT_EQ(a[i].b, b[i].b);
  }
  std::vector<CorrespondenceEvidence> ev;
  EXPECT_TRUE(directPairBearingCorrespondences(0, 1, {unverified}, keypoints_, pinhole_, calibrations_, &ev).empty());
  EXPECT_THROW(directPairBearingCorrespondences(0, 1, {forward, backward}, keypoints_, pinhole_, calibrations_, &ev),
               RuntimeAssertError);
  EXPECT_THROW(directPairBearingCorrespondences(0, 1, {forward}, keypoints_, pinhole_, calibrations_, nullptr),
               RuntimeAssertError);
}

TEST(SecondCameraQuaternionTest, ConjugateOfTheRelativeRotation) {
  // A quarter turn about z: x_b = R x_a, so camera b's orientation in a's frame is R^T.
  const std::array<double, 9> quarter{0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0};
  const std::array<double, 4> q = secondCameraQuaternion(quarter);
  const double h = std::sqrt(0.5);
  EXPECT_NEAR(q[0], h, 1e-15);
  EXPECT_NEAR(q[3], -h, 1e-15);
  // Half turn about x: trace -1, the branch of the largest diagonal entry.
  const std::array<double, 4> half = secondCameraQuaternion({1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0});
  EXPECT_NEAR(std::abs(half[1]), 1.0, 1e-15);
  const double nan = std::nan("");
  EXPECT_EQ(secondCameraQuaternion({nan, 0, 0, 0, nan, 0, 0, 0, nan}), (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
