// PnP of the OpenCV geometry adapter: OpenCV's RANSAC, optional refinement on its inliers, and the
// independent re-check of the returned pose.

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_internal.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

// Inputs of one OpenCV PnP call.
struct PnpProblem {
  std::vector<cv::Point3d> points;
  std::vector<cv::Point2d> observations;
  cv::Mat camera_matrix;
  cv::Mat distortion;
};

// "NOT_ENOUGH_POINTS" below four points, "MISMATCHED_ARRAY_SIZES" for unequal counts, else empty.
std::string sizeFailure(std::size_t points, std::size_t observations) {
  if (points < 4U) {
    return "NOT_ENOUGH_POINTS";
  }
  return observations != points ? "MISMATCHED_ARRAY_SIZES" : "";
}

bool classicRansac(const PnpProblem& problem, const OpenCvPnpConfig& config, float threshold, cv::Mat& rvec,
                   cv::Mat& tvec, std::vector<int>& inliers) {
  detail::seedOpenCvRandom(config.seed);
  return cv::solvePnPRansac(problem.points, problem.observations, problem.camera_matrix, problem.distortion, rvec,
                            tvec, false, std::max(1, config.max_iterations), threshold, config.confidence, inliers,
                            config.use_epnp ? cv::SOLVEPNP_EPNP : cv::SOLVEPNP_ITERATIVE);
}

// Everything after the RANSAC call: failure on an empty pose, refinement on the RANSAC inliers, the
// pose in our convention and the re-check against the caller's observations.
void completePnp(const PnpProblem& problem, const OpenCvPnpConfig& config, bool found, cv::Mat rvec, cv::Mat tvec,
                 const std::vector<int>& ransac_inliers, std::span<const Point3> points_3d,
                 std::span<const Point2> observations, const PinholeIntrinsics& check_intrinsics,
                 double check_threshold, OpenCvPnpResult& result) {
  if (!found || rvec.empty() || tvec.empty()) {
    result.failure_reason = "PNP_FAILED";
    return;
  }
  if (config.refine_with_inliers && ransac_inliers.size() >= 4U) {
    std::vector<cv::Point3d> inlier_points;
    std::vector<cv::Point2d> inlier_observations;
    for (const int index : ransac_inliers) {
      if (index < 0 || static_cast<std::size_t>(index) >= problem.points.size()) {
        continue;
      }
      inlier_points.push_back(problem.points[static_cast<std::size_t>(index)]);
      inlier_observations.push_back(problem.observations[static_cast<std::size_t>(index)]);
    }
    if (inlier_points.size() >= 4U) {
      result.refinement_attempted = true;
      cv::Mat refined_rvec = rvec.clone();
      cv::Mat refined_tvec = tvec.clone();
      bool refined = false;
      try {
        refined = cv::solvePnP(inlier_points, inlier_observations, problem.camera_matrix, problem.distortion,
                               refined_rvec, refined_tvec, true, cv::SOLVEPNP_ITERATIVE);
      } catch (const cv::Exception&) {
        refined = false;  // the RANSAC pose stands
      }
      if (refined) {
        rvec = refined_rvec;
        tvec = refined_tvec;
        result.refinement_applied = true;
      }
    }
  }
  cv::Mat rotation;
  cv::Rodrigues(rvec, rotation);
  rotation.convertTo(rotation, CV_64F);
  cv::Mat translation;
  tvec.reshape(1, 3).convertTo(translation, CV_64F);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      result.rotation[static_cast<std::size_t>(col * 3 + row)] = rotation.at<double>(row, col);
    }
  }
  for (int i = 0; i < 3; ++i) {
    // C = -R^T t
    result.center[static_cast<std::size_t>(i)] =
        -(rotation.at<double>(0, i) * translation.at<double>(0) + rotation.at<double>(1, i) * translation.at<double>(1) +
          rotation.at<double>(2, i) * translation.at<double>(2));
  }
  result.inliers.assign(ransac_inliers.begin(), ransac_inliers.end());
  revalidatePnpSupport(points_3d, observations, check_intrinsics, check_threshold, config.min_inliers, result);
}

}  // namespace

OpenCvPnpResult solvePnpRansacPinholePixels(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                            const PinholeIntrinsics& intrinsics, const OpenCvPnpConfig& config) {
  OpenCvPnpResult result;
  result.failure_reason = sizeFailure(points_3d.size(), pixels.size());
  if (!result.failure_reason.empty()) {
    return result;
  }
  PnpProblem problem;
  problem.points = detail::toCvPoints3(points_3d);
  problem.observations = detail::toCvPoints<double>(pixels);
  problem.camera_matrix = detail::toCvMatrix3(cameraMatrixFromIntrinsics(intrinsics.f, intrinsics.cx, intrinsics.cy));
  problem.distortion = (cv::Mat_<double>(1, 5) << intrinsics.k1, intrinsics.k2, 0.0, 0.0, 0.0);

  cv::Mat rvec;
  cv::Mat tvec;
  std::vector<int> inliers;
  const bool found =
      classicRansac(problem, config, static_cast<float>(config.reprojection_error_px), rvec, tvec, inliers);
  completePnp(problem, config, found, rvec, tvec, inliers, points_3d, pixels, intrinsics,
              config.reprojection_error_px, result);
  return result;
}

OpenCvPnpResult solvePnpRansacOpenCvNormalized(std::span<const Point3> points_3d,
                                               std::span<const Point2> normalized_rays, const OpenCvPnpConfig& config,
                                               double focal_length_px) {
  OpenCvPnpResult result;
  result.failure_reason = sizeFailure(points_3d.size(), normalized_rays.size());
  if (!result.failure_reason.empty()) {
    return result;
  }
  for (std::size_t k = 0; k < points_3d.size(); ++k) {
    const Point3& point = points_3d[k];
    if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2])) {
      result.failure_reason = "NON_FINITE_3D_POINT";
      return result;
    }
    if (!std::isfinite(normalized_rays[k][0]) || !std::isfinite(normalized_rays[k][1])) {
      result.failure_reason = "NON_FINITE_NORMALIZED_RAY";
      return result;
    }
  }
  const double focal = std::isfinite(focal_length_px) && focal_length_px > 0.0 ? focal_length_px : 1.0;
  double threshold = config.reprojection_error_px / focal;
  if (!std::isfinite(threshold) || threshold <= 0.0) {
    threshold = config.reprojection_error_px;
  }

  PnpProblem problem;
  problem.points = detail::toCvPoints3(points_3d);
  problem.observations = detail::toCvPoints<double>(normalized_rays);
  problem.camera_matrix = cv::Mat::eye(3, 3, CV_64F);
  problem.distortion = cv::Mat();

  cv::Mat rvec;
  cv::Mat tvec;
  std::vector<int> inliers;
  bool found = false;
  if (config.use_usac) {
    cv::UsacParams params;
    params.confidence = config.confidence;
    params.isParallel = false;
    params.maxIterations = std::max(1, config.max_iterations);
    params.randomGeneratorState = detail::usacRandomState(config.seed);
    params.sampler = cv::SAMPLING_UNIFORM;
    params.score = cv::SCORE_METHOD_RANSAC;
    params.threshold = threshold;
    found = cv::solvePnPRansac(problem.points, problem.observations, problem.camera_matrix, problem.distortion, rvec,
                               tvec, inliers, params);
  } else {
    found = classicRansac(problem, config, static_cast<float>(threshold), rvec, tvec, inliers);
  }
  PinholeIntrinsics identity;
  identity.f = 1.0;
  completePnp(problem, config, found, rvec, tvec, inliers, points_3d, normalized_rays, identity, threshold, result);
  return result;
}

void revalidatePnpSupport(std::span<const Point3> points_3d, std::span<const Point2> observations,
                          const PinholeIntrinsics& intrinsics, double threshold, std::int32_t minimum_inliers,
                          OpenCvPnpResult& result) {
  RASSERT(points_3d.size() == observations.size() &&
              points_3d.size() <= static_cast<std::size_t>(
                  std::numeric_limits<int>::max()) &&
              std::isfinite(threshold) && threshold > 0.0 && minimum_inliers >= 0 &&
              std::isfinite(intrinsics.f) && intrinsics.f > 0.0 && std::isfinite(intrinsics.cx) &&
              std::isfinite(intrinsics.cy) && std::isfinite(intrinsics.k1) && std::isfinite(intrinsics.k2),
          0xa84c2e6f1b3d7095ULL, points_3d.size(), observations.size(), threshold, minimum_inliers, intrinsics.f,
          intrinsics.cx, intrinsics.cy, intrinsics.k1, intrinsics.k2);
  const auto started = std::chrono::steady_clock::now();
  const std::size_t n = points_3d.size();
  result.returned_pose_checked = true;
  result.input_count = n;
  result.ransac_mask_count = result.inliers.size();
  result.gate_solver_units = threshold;
  result.verified_count = 0;
  result.retained_mask_count = 0;
  result.nonpositive_depth = 0;
  result.nonfinite = 0;
  result.reprojection_outliers = 0;

  std::vector<bool> ransac_mask(n, false);
  for (const std::int32_t index : result.inliers) {
    RASSERT(index >= 0 && static_cast<std::size_t>(index) < ransac_mask.size() &&
                !ransac_mask[static_cast<std::size_t>(index)],
            0x2c71f5d8e9a40b36ULL, index, n);
    ransac_mask[static_cast<std::size_t>(index)] = true;
  }
  result.inliers.clear();
  result.inlier_count = 0;
  result.failure_reason.clear();

  const Matrix3& r = result.rotation;  // column-major: r[col * 3 + row]
  const std::array<double, 3>& c = result.center;
  bool pose_finite = true;
  for (const double value : r) {
    pose_finite = pose_finite && std::isfinite(value);
  }
  for (const double value : c) {
    pose_finite = pose_finite && std::isfinite(value);
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!pose_finite) {
      ++result.nonfinite;
      continue;
    }
    const double dx = points_3d[j][0] - c[0];
    const double dy = points_3d[j][1] - c[1];
    const double dz = points_3d[j][2] - c[2];
    const double px = r[0] * dx + r[3] * dy + r[6] * dz;
    const double py = r[1] * dx + r[4] * dy + r[7] * dz;
    const double pz = r[2] * dx + r[5] * dy + r[8] * dz;
    const Point2& observed = observations[j];
    if (!std::isfinite(px) || !std::isfinite(py) || !std::isfinite(pz) || !std::isfinite(observed[0]) ||
        !std::isfinite(observed[1])) {
      ++result.nonfinite;
      continue;
    }
    if (pz <= 0.0) {
      ++result.nonpositive_depth;
      continue;
    }
    const double x = px / pz;
    const double y = py / pz;
    const double r2 = x * x + y * y;
    const double scale = 1.0 + intrinsics.k1 * r2 + intrinsics.k2 * r2 * r2;
    const double u = intrinsics.f * x * scale + intrinsics.cx;
    const double v = intrinsics.f * y * scale + intrinsics.cy;
    const double error = std::hypot(u - observed[0], v - observed[1]);
    if (!std::isfinite(error)) {
      ++result.nonfinite;
    } else if (error > threshold) {
      ++result.reprojection_outliers;
    } else {
      result.inliers.push_back(static_cast<std::int32_t>(j));
      if (ransac_mask[j]) {
        ++result.retained_mask_count;
      }
    }
  }
  result.inlier_count = static_cast<std::int32_t>(result.inliers.size());
  result.verified_count = result.inliers.size();
  if (!pose_finite) {
    result.failure_reason = "NON_FINITE_PNP_POSE";
  } else if (result.inlier_count == 0 || result.inlier_count < minimum_inliers) {
    result.failure_reason = "INSUFFICIENT_RETURNED_POSE_INLIERS";
  }
  result.validation_seconds =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
      1e9;
}

}  // namespace halvestra::algorithms::sfm::geometry
