#pragma once

// Real photo pairs with surveyed cameras (the multiview folder of the shared test data), matched with
// OpenCV's SIFT and a ratio test: a yardstick source of correspondences for the two-view tests and
// benchmarks until our own matcher serves them. Header-only; the user links OpenCV (core, features2d,
// imgcodecs).
//
// The camera files are read by algorithms/keypoints_matching/testing/surveyed_views.h.

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/testing/surveyed_views.h"
#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"

namespace halvestra::algorithms::sfm::testing {

using halvestra::algorithms::testing::readSurveyedCamera;
using halvestra::algorithms::testing::SurveyedCamera;

struct SurveyedPair {
  std::string name;  // "<set> <first>-<second>"
  SurveyedCamera a;
  SurveyedCamera b;
  std::vector<NormalizedCorrespondence> normalized;  // matches in normalized coordinates
  std::vector<BearingCorrespondence> bearings;       // the same matches as (x, y, 1)

  // X_B = R_B^T (R_A X_A + C_A - C_B): the rotation R_B^T R_A, row-major.
  std::array<double, 9> relativeRotation() const {
    std::array<double, 9> rotation{};
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t m = 0; m < 3; ++m) {
          rotation[i * 3 + j] += b.camera_to_world[m * 3 + i] * a.camera_to_world[m * 3 + j];
        }
      }
    }
    return rotation;
  }

  // The direction of the translation, R_B^T (C_A - C_B).
  std::array<double, 3> translationDirection() const {
    std::array<double, 3> direction{};
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t m = 0; m < 3; ++m) {
        direction[i] += b.camera_to_world[m * 3 + i] * (a.centre[m] - b.centre[m]);
      }
    }
    return direction;
  }
};

// SIFT (feature_count features per image) and Lowe's ratio test of the two photos of a set.
inline SurveyedPair matchSurveyedPair(const std::filesystem::path& data_dir, const std::string& set,
                                      const std::string& first, const std::string& second,
                                      int feature_count = 4000, float ratio = 0.8F) {
  SurveyedPair pair;
  pair.name = set + " " + first + "-" + second;
  const std::filesystem::path root = data_dir / "multiview" / set;
  pair.a = readSurveyedCamera(root / "cameras" / (first + ".jpg.camera"));
  pair.b = readSurveyedCamera(root / "cameras" / (second + ".jpg.camera"));
  const cv::Mat image_a = cv::imread((root / "images" / (first + ".jpg")).string(), cv::IMREAD_GRAYSCALE);
  const cv::Mat image_b = cv::imread((root / "images" / (second + ".jpg")).string(), cv::IMREAD_GRAYSCALE);
  if (image_a.empty() || image_b.empty()) {
    throw std::runtime_error("cannot read the photos of " + pair.name);
  }
  const halvestra::algorithms::testing::OpenCvSiftFeatures features_a =
      halvestra::algorithms::testing::detectOpenCvSift(image_a, feature_count);
  const halvestra::algorithms::testing::OpenCvSiftFeatures features_b =
      halvestra::algorithms::testing::detectOpenCvSift(image_b, feature_count);
  const std::vector<cv::KeyPoint>& keypoints_a = features_a.keypoints;
  const std::vector<cv::KeyPoint>& keypoints_b = features_b.keypoints;
  std::vector<std::vector<cv::DMatch>> knn;
  cv::BFMatcher(cv::NORM_L2).knnMatch(features_a.descriptors, features_b.descriptors, knn, 2);

  const auto normalize = [](const SurveyedCamera& camera, const cv::Point2f& pixel) {
    const std::array<double, 9>& k = camera.k;
    const double y = (pixel.y - k[5]) / k[4];
    return std::array<double, 2>{(pixel.x - k[2] - k[1] * y) / k[0], y};
  };
  for (const std::vector<cv::DMatch>& candidates : knn) {
    if (candidates.size() < 2 || candidates[0].distance > ratio * candidates[1].distance) {
      continue;
    }
    const auto a = normalize(pair.a, keypoints_a[static_cast<std::size_t>(candidates[0].queryIdx)].pt);
    const auto b = normalize(pair.b, keypoints_b[static_cast<std::size_t>(candidates[0].trainIdx)].pt);
    pair.normalized.push_back({a, b});
    pair.bearings.push_back({{a[0], a[1], 1.0}, {b[0], b[1], 1.0}});
  }
  return pair;
}

// A photo set as the reconstruction would receive it: every photo downscaled, its OpenCV SIFT keypoints,
// and the mutual ratio-test matches of every pair at most max_gap photos apart (no geometric filter, so
// the matches keep their outliers). Needs OpenCV's imgproc too.
struct SurveyedSet {
  std::vector<SurveyedCamera> cameras;                              // scaled to the downscaled photos
  std::vector<std::vector<std::pair<double, double>>> keypoints;    // pixel positions per photo, by row
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;       // (width, height) per photo
  std::vector<halvestra::algorithms::PairwiseMatches> pair_matches;  // verified when holding >= 24 matches
};

inline SurveyedSet matchSurveyedSet(const std::filesystem::path& data_dir, const std::string& set,
                                    const std::vector<std::string>& names, int downscale, int feature_count,
                                    std::size_t max_gap, float ratio = 0.8F) {
  SurveyedSet surveyed;
  std::vector<cv::Mat> descriptors;
  for (const std::string& name : names) {
    const halvestra::algorithms::testing::SurveyedView view =
        halvestra::algorithms::testing::readSurveyedView(data_dir, set, name, downscale);
    const halvestra::algorithms::testing::OpenCvSiftFeatures features =
        halvestra::algorithms::testing::detectOpenCvSift(view.gray, feature_count);
    surveyed.cameras.push_back(view.camera);
    surveyed.sizes.emplace_back(static_cast<std::uint64_t>(view.gray.cols), static_cast<std::uint64_t>(view.gray.rows));
    std::vector<std::pair<double, double>> pixels;
    for (const cv::KeyPoint& keypoint : features.keypoints) {
      pixels.emplace_back(keypoint.pt.x, keypoint.pt.y);
    }
    surveyed.keypoints.push_back(std::move(pixels));
    descriptors.push_back(features.descriptors);
  }
  for (std::size_t a = 0; a < names.size(); ++a) {
    for (std::size_t b = a + 1; b < names.size() && b - a <= max_gap; ++b) {
      halvestra::algorithms::PairwiseMatches pair;
      pair.image_index_a = a;
      pair.image_index_b = b;
      for (const cv::DMatch& match :
           halvestra::algorithms::testing::matchOpenCvL2RatioMutual(descriptors[a], descriptors[b], ratio)) {
        halvestra::algorithms::KeypointMatch keypoint_match;
        keypoint_match.keypoint_index_a = static_cast<std::size_t>(match.queryIdx);
        keypoint_match.keypoint_index_b = static_cast<std::size_t>(match.trainIdx);
        keypoint_match.distance = match.distance;
        pair.matches.push_back(keypoint_match);
      }
      pair.verified = pair.matches.size() >= 24;
      surveyed.pair_matches.push_back(std::move(pair));
    }
  }
  return surveyed;
}

}  // namespace halvestra::algorithms::sfm::testing
