// The standalone-quality seed on real photos with surveyed cameras: fountain-p11 with OpenCV SIFT
// matches of nearby photos (outliers kept) joined into quality tracks. The default run seeds the
// photos at half their stored size through the calibrated frame seed; the slow suite seeds them at the
// stored size through both evaluations (at half size the fundamental-matrix path, whose 3-pixel
// threshold is then twice as loose, lands about 0.8 degree off).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "algorithms/sfm/geometry/testing/surveyed_pairs.h"
#include "algorithms/sfm/seed/standalone_quality_seed.h"
#include "algorithms/sfm/tracks/covisibility_report.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {
namespace {

const std::filesystem::path kDataDir = HALVESTRA_TEST_DATA_DIR;

struct FountainInput {
  testing::SurveyedSet set;
  std::vector<Track> tracks;
  SfmKeypointMap keypoints;
  PinholeByImage pinhole;
  CovisibilityReport covisibility;
  std::vector<std::int32_t> owners;
};

FountainInput matchFountain(int downscale) {
  FountainInput built;
  std::vector<std::string> names;
  for (int i = 0; i < 11; ++i) {
    names.push_back((i < 10 ? std::string("000") : std::string("00")) + std::to_string(i));
  }
  built.set = testing::matchSurveyedSet(kDataDir, "fountain-p11", names, downscale, 1500, 2);
  TrackBuildInput tracks_input;
  for (const auto& keypoints : built.set.keypoints) {
    tracks_input.keypoint_counts_per_image.push_back(keypoints.size());
  }
  tracks_input.fine_matches = built.set.pair_matches;
  built.tracks = buildStandaloneQualityTracks(tracks_input, true).conflict_filter.clean_tracks;
  built.keypoints.dense_coordinates = built.set.keypoints;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& k = built.set.cameras[i].k;
    built.pinhole[static_cast<std::int32_t>(i)] = {k[0], k[2], k[5], 0.0, 0.0};
    built.owners.push_back(static_cast<std::int32_t>(i));
  }
  built.covisibility = computeCovisibilityReport(built.tracks, names.size(), CovisibilityStorage::Dense);
  return built;
}

// R_b^T R_a of the surveyed cameras (camera-to-world rotations): x_b = R x_a + t.
geometry::Matrix3 surveyedRelativeRotation(const testing::SurveyedCamera& a, const testing::SurveyedCamera& b) {
  geometry::Matrix3 rotation{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int m = 0; m < 3; ++m) {
        rotation[i * 3 + j] += b.camera_to_world[m * 3 + i] * a.camera_to_world[m * 3 + j];
      }
    }
  }
  return rotation;
}

// x_b = R x_a of a seed's second camera, stored camera to world in the first camera's frame.
geometry::Matrix3 seedRelativeRotation(const RegisteredCamera& camera) {
  const double w = camera.pose[0], x = camera.pose[1], y = camera.pose[2], z = camera.pose[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),
          2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
          2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y)};
}

double angleBetween(const geometry::Matrix3& a, const geometry::Matrix3& b) {
  double trace = 0.0;  // of a b^T
  for (int i = 0; i < 9; ++i) {
    trace += a[i] * b[i];
  }
  return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
}

void expectSurveyedSeedRotation(const FountainInput& input, bool calibrated_frame_seed) {
  ASSERT_GT(input.tracks.size(), 1000U);
  StandaloneQualitySeedResult result;
  initializeStandaloneQualitySeed(result, input.owners, input.tracks, input.covisibility, input.set.pair_matches,
                                  input.keypoints, input.pinhole, {}, input.set.sizes, -1, -1, 50, 20, 4,
                                  calibrated_frame_seed);
  ASSERT_TRUE(result.success) << result.failure_reason;
  ASSERT_EQ(result.cameras.size(), 2U);
  EXPECT_GE(result.third_image, 0);
  EXPECT_GT(result.calibration_validated_points, 100);
  const auto a = static_cast<std::size_t>(result.image_a);
  const auto b = static_cast<std::size_t>(result.image_b);
  const double error = angleBetween(seedRelativeRotation(result.cameras[1]),
                                    surveyedRelativeRotation(input.set.cameras[a], input.set.cameras[b]));
  EXPECT_LT(error, 0.5) << "pair " << a << "-" << b;
}

TEST(StandaloneQualitySeedFountainTest, CalibratedFrameSeedPairRotationMatchesTheSurveyedCameras) {
  expectSurveyedSeedRotation(matchFountain(2), true);
}

TEST(StandaloneQualitySeedFountainSlowTest, SeedPairRotationMatchesTheSurveyedCamerasAtTheStoredSize) {
  const FountainInput input = matchFountain(1);
  expectSurveyedSeedRotation(input, false);
  expectSurveyedSeedRotation(input, true);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
