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
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/testing/surveyed_views.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"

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

}  // namespace halvestra::algorithms::sfm::testing
