#pragma once

// Helpers of the OpenCV geometry adapter and of the estimators built on it; includes OpenCV, so it
// stays out of public headers.

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"

namespace halvestra::algorithms::sfm::geometry::detail {

// Sets OpenCV's per-thread random generator to the seed, or to 0xFFFFFFFF for the seed 0 (a zero
// state would make OpenCV's multiply-with-carry generator return zeros forever).
inline void seedOpenCvRandom(std::uint64_t seed) { cv::theRNG().state = seed != 0U ? seed : 0xFFFFFFFFULL; }

// The low 32 bits of a seed as OpenCV's USAC generator state.
inline int usacRandomState(std::uint64_t seed) {
  return static_cast<int>(static_cast<std::uint32_t>(seed & 0xFFFFFFFFULL));
}

template <class T>
std::vector<cv::Point_<T>> toCvPoints(std::span<const Point2> points) {
  std::vector<cv::Point_<T>> converted;
  converted.reserve(points.size());
  for (const Point2& point : points) {
    converted.emplace_back(static_cast<T>(point[0]), static_cast<T>(point[1]));
  }
  return converted;
}

inline std::vector<cv::Point3d> toCvPoints3(std::span<const Point3> points) {
  std::vector<cv::Point3d> converted;
  converted.reserve(points.size());
  for (const Point3& point : points) {
    converted.emplace_back(point[0], point[1], point[2]);
  }
  return converted;
}

// A 3x3 CV_64F matrix from nine row-major values, and back (top-left 3x3 block of any CV_64F matrix).
inline cv::Mat toCvMatrix3(const Matrix3& values) { return cv::Mat(3, 3, CV_64F, const_cast<double*>(values.data())).clone(); }

inline Matrix3 fromCvMatrix3(const cv::Mat& matrix) {
  cv::Mat converted;
  matrix(cv::Rect(0, 0, 3, 3)).convertTo(converted, CV_64F);
  Matrix3 values{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      values[static_cast<std::size_t>(row * 3 + col)] = converted.at<double>(row, col);
    }
  }
  return values;
}

// An OpenCV mask as 0/1 bytes, one per correspondence.
inline std::vector<std::uint8_t> maskBytes(const cv::Mat& mask) {
  std::vector<std::uint8_t> bytes;
  if (mask.empty()) {
    return bytes;
  }
  const cv::Mat flat = mask.reshape(1, 1);
  bytes.reserve(static_cast<std::size_t>(flat.cols));
  for (int i = 0; i < flat.cols; ++i) {
    bytes.push_back(flat.at<std::uint8_t>(0, i) != 0U ? 1U : 0U);
  }
  return bytes;
}

// Median and 95th percentile of a list, sorted in place: element k / 2 and element
// min(k - 1, floor(0.95 k)). Both stay 0 for an empty list.
struct Percentiles {
  double median = 0.0;
  double p95 = 0.0;
};

inline Percentiles sortedPercentiles(std::vector<double>& values) {
  Percentiles percentiles;
  if (values.empty()) {
    return percentiles;
  }
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  percentiles.median = values[count / 2U];
  const auto p95_index = static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(count)));
  percentiles.p95 = values[std::min(count - 1U, p95_index)];
  return percentiles;
}

}  // namespace halvestra::algorithms::sfm::geometry::detail
