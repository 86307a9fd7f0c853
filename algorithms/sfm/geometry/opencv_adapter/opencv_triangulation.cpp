// Triangulation of the OpenCV geometry adapter.

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>

#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_internal.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

// (u, v) of the homogeneous point through a row-major 3x4 matrix; a denominator below 1e-15 in
// magnitude gives NaN.
Point2 projectThrough(const Matrix34& p, double x, double y, double z) {
  const double numerator_u = p[0] * x + p[1] * y + p[2] * z + p[3];
  const double numerator_v = p[4] * x + p[5] * y + p[6] * z + p[7];
  const double denominator = p[8] * x + p[9] * y + p[10] * z + p[11];
  if (std::abs(denominator) < 1e-15) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
  }
  return {numerator_u / denominator, numerator_v / denominator};
}

}  // namespace

TriangulationResult triangulatePoints(const Matrix34& projection_1, const Matrix34& projection_2,
                                      std::span<const Point2> points_1, std::span<const Point2> points_2) {
  TriangulationResult result;
  if (points_1.empty() && points_2.empty()) {
    return result;
  }
  const cv::Mat p1(3, 4, CV_64F, const_cast<double*>(projection_1.data()));
  const cv::Mat p2(3, 4, CV_64F, const_cast<double*>(projection_2.data()));
  cv::Mat pts4d;
  cv::triangulatePoints(p1, p2, detail::toCvPoints<double>(points_1), detail::toCvPoints<double>(points_2), pts4d);
  RASSERT(pts4d.type() == CV_64F, 0x4e97a0c3b5d21f68ULL, pts4d.type());

  result.points.reserve(static_cast<std::size_t>(pts4d.cols));
  result.reprojection_errors.reserve(static_cast<std::size_t>(pts4d.cols));
  for (int i = 0; i < pts4d.cols; ++i) {
    const double w = pts4d.at<double>(3, i);
    const double x = pts4d.at<double>(0, i) / w;
    const double y = pts4d.at<double>(1, i) / w;
    const double z = pts4d.at<double>(2, i) / w;
    result.points.push_back({x, y, z, w});
    ++result.point_count;
    if (!(z > 0.0)) {
      continue;
    }
    ++result.positive_depth_count;
    const Point2 in_1 = projectThrough(projection_1, x, y, z);
    const Point2 in_2 = projectThrough(projection_2, x, y, z);
    if (!std::isfinite(in_1[0]) || !std::isfinite(in_1[1]) || !std::isfinite(in_2[0]) || !std::isfinite(in_2[1])) {
      continue;
    }
    const auto index = static_cast<std::size_t>(i);
    const double error_1 = std::hypot(in_1[0] - points_1[index][0], in_1[1] - points_1[index][1]);
    const double error_2 = std::hypot(in_2[0] - points_2[index][0], in_2[1] - points_2[index][1]);
    result.reprojection_errors.push_back(0.5 * (error_1 + error_2));
  }
  std::vector<double> sorted = result.reprojection_errors;
  const detail::Percentiles percentiles = detail::sortedPercentiles(sorted);
  result.median_reprojection_error = percentiles.median;
  result.p95_reprojection_error = percentiles.p95;
  return result;
}

}  // namespace halvestra::algorithms::sfm::geometry
