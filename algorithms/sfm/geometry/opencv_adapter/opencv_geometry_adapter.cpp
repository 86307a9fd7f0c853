#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "algorithms/sfm/core/ransac_iteration_limit.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_internal.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

constexpr std::size_t kFundamentalSampleSize = 8;

// Symmetric epipolar errors; a side whose line normal is degenerate contributes degenerate_side.
std::vector<double> epipolarErrors(const Matrix3& f, std::span<const Point2> first, std::span<const Point2> second,
                                   double degenerate_side) {
  std::vector<double> errors;
  errors.reserve(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    const double x1 = first[i][0];
    const double y1 = first[i][1];
    const double x2 = second[i][0];
    const double y2 = second[i][1];
    // Line of x1 in the second image (F x1) and of x2 in the first image (F^T x2).
    const double l2_0 = f[0] * x1 + f[1] * y1 + f[2];
    const double l2_1 = f[3] * x1 + f[4] * y1 + f[5];
    const double l2_2 = f[6] * x1 + f[7] * y1 + f[8];
    const double l1_0 = f[0] * x2 + f[3] * y2 + f[6];
    const double l1_1 = f[1] * x2 + f[4] * y2 + f[7];
    const double l1_2 = f[2] * x2 + f[5] * y2 + f[8];
    const double norm_2 = std::hypot(l2_0, l2_1);
    const double norm_1 = std::hypot(l1_0, l1_1);
    const double d2 = norm_2 > 1e-15 ? std::abs(x2 * l2_0 + y2 * l2_1 + l2_2) / norm_2 : degenerate_side;
    const double d1 = norm_1 > 1e-15 ? std::abs(x1 * l1_0 + y1 * l1_1 + l1_2) / norm_1 : degenerate_side;
    errors.push_back(0.5 * (d1 + d2));
  }
  return errors;
}

// A finite positive focal length, finite principal point and radial terms, and a finite point.
bool usablePinhole(const PinholeIntrinsics& k, double a, double b) {
  return std::isfinite(k.f) && k.f > 0.0 && std::isfinite(k.cx) && std::isfinite(k.cy) && std::isfinite(k.k1) &&
         std::isfinite(k.k2) && std::isfinite(a) && std::isfinite(b);
}

void runWeightedFundamentalRansac(std::span<const Point2> pts_a, std::span<const Point2> pts_b,
                                  const FundamentalMatrixConfig& config,
                                  std::span<const CorrespondenceEvidence> evidence, FundamentalMatrixResult& result) {
  const std::size_t n = pts_a.size();
  const double total_weight = totalEvidenceWeight(evidence);
  RASSERT(total_weight > 0.0, 0x3c8e0d1b7a45f269ULL, total_weight);

  std::uint64_t sampler_state = config.seed;
  std::int32_t limit = config.maximum_iterations;
  double best_weight = -1.0;
  std::int64_t best_count = -1;
  double best_error_sum = std::numeric_limits<double>::infinity();
  Matrix3 best_fundamental{};
  std::vector<std::uint8_t> best_mask;

  std::vector<cv::Point2d> sample_a(kFundamentalSampleSize);
  std::vector<cv::Point2d> sample_b(kFundamentalSampleSize);
  std::vector<std::uint8_t> mask(n);
  for (std::int32_t iteration = 0; iteration < limit; ++iteration) {
    ++result.iterations;
    const std::vector<std::uint64_t> sample =
        sampleCorrespondenceEvidenceWithoutReplacement(evidence, kFundamentalSampleSize, &sampler_state);
    if (distinctFiducialEvidenceGroupsInSample(evidence, sample) < config.minimum_sample_fiducial_groups) {
      continue;
    }
    for (std::size_t slot = 0; slot < sample.size(); ++slot) {
      const std::uint64_t index = sample[slot];
      RASSERT(index < pts_a.size() && index < pts_b.size(), 0x90d4b6e2c1735a8fULL, index, n);
      sample_a[slot] = cv::Point2d(pts_a[index][0], pts_a[index][1]);
      sample_b[slot] = cv::Point2d(pts_b[index][0], pts_b[index][1]);
    }
    const cv::Mat estimate = cv::findFundamentalMat(sample_a, sample_b, cv::FM_8POINT, 3.0, 0.99, cv::noArray());
    if (estimate.empty() || estimate.rows < 3 || estimate.cols < 3) {
      continue;
    }
    const Matrix3 fundamental = detail::fromCvMatrix3(estimate);
    const std::vector<double> errors = symmetricEpipolarErrors(fundamental, pts_a, pts_b);
    RASSERT(errors.size() == evidence.size(), 0x5a17e3c9d08b264eULL, errors.size(), evidence.size());

    std::int64_t count = 0;
    double weight = 0.0;
    double error_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool inlier = std::isfinite(errors[i]) && errors[i] <= config.threshold;
      mask[i] = inlier ? 1U : 0U;
      if (inlier) {
        ++count;
        weight += evidence[i].weight;
        error_sum += evidence[i].weight * errors[i];
      }
    }
    if (distinctFiducialEvidenceGroups(evidence, mask) < config.minimum_inlier_fiducial_groups) {
      continue;
    }
    const bool better = weight > best_weight || (weight == best_weight && count > best_count) ||
                        (weight == best_weight && count == best_count && error_sum < best_error_sum);
    if (!better) {
      continue;
    }
    best_weight = weight;
    best_count = count;
    best_error_sum = error_sum;
    best_fundamental = fundamental;
    best_mask = mask;

    const double p = std::pow(weight / total_weight, static_cast<double>(kFundamentalSampleSize));
    if (p >= 1.0) {
      limit = std::min(limit, iteration + 1);
    } else if (const double a = std::log1p(-p); p > 0.0 && a < 0.0) {
      // A NaN confidence gives no usable estimate: the limit stays.
      const double confidence = std::clamp(config.confidence, 0.0, 1.0);
      const double estimate_required = std::log1p(-confidence) / a;
      if (!std::isnan(estimate_required)) {
        limit = reducedRansacIterationLimit(limit, iteration + 1, estimate_required);
      }
    }
  }

  if (best_count < static_cast<std::int64_t>(kFundamentalSampleSize) || !(best_weight > 0.0)) {
    result.failure_reason = "WEIGHTED_F_ESTIMATION_FAILED";
    return;
  }
  result.fundamental = best_fundamental;
  result.inlier_mask = best_mask;
  result.inlier_count = static_cast<std::int32_t>(best_count);
  result.inlier_ratio = static_cast<double>(best_count) / static_cast<double>(n);
  result.inlier_weight = best_weight;
  result.inlier_weight_ratio = best_weight / total_weight;
  result.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, best_mask);
  const std::vector<double> all_errors = symmetricEpipolarErrors(best_fundamental, pts_a, pts_b);
  std::vector<double> inlier_errors;
  inlier_errors.reserve(static_cast<std::size_t>(best_count));
  for (std::size_t i = 0; i < n; ++i) {
    if (best_mask[i] != 0U) {
      inlier_errors.push_back(all_errors[i]);
    }
  }
  const detail::Percentiles percentiles = detail::sortedPercentiles(inlier_errors);
  result.median_epipolar_error = percentiles.median;
  result.p95_epipolar_error = percentiles.p95;
}

void runOpenCvFundamentalRansac(std::span<const Point2> points_a, std::span<const Point2> points_b,
                                const FundamentalMatrixConfig& config, FundamentalMatrixResult& result) {
  detail::seedOpenCvRandom(config.seed);
  const std::vector<cv::Point2f> a = detail::toCvPoints<float>(points_a);
  const std::vector<cv::Point2f> b = detail::toCvPoints<float>(points_b);
  cv::Mat mask;
  const cv::Mat estimate = cv::findFundamentalMat(a, b, cv::FM_RANSAC, config.threshold, config.confidence, mask);
  if (estimate.empty() || estimate.rows < 3 || estimate.cols < 3) {
    result.failure_reason = "F_ESTIMATION_FAILED";
    return;
  }
  result.fundamental = detail::fromCvMatrix3(estimate);
  result.inlier_mask = detail::maskBytes(mask);
  result.inlier_count =
      static_cast<std::int32_t>(std::count(result.inlier_mask.begin(), result.inlier_mask.end(), std::uint8_t{1}));
  result.inlier_ratio = static_cast<double>(result.inlier_count) / static_cast<double>(points_a.size());
  std::vector<double> errors = epipolarErrors(result.fundamental, points_a, points_b, 0.0);
  const detail::Percentiles percentiles = detail::sortedPercentiles(errors);
  result.median_epipolar_error = percentiles.median;
  result.p95_epipolar_error = percentiles.p95;
}

}  // namespace

Matrix3 cameraMatrixFromIntrinsics(double f, double cx, double cy) {
  return {f, 0.0, cx, 0.0, f, cy, 0.0, 0.0, 1.0};
}

InitialPinholeIntrinsics initialPinholeIntrinsicsFromExif(std::uint64_t width, std::uint64_t height,
                                                          std::optional<double> focal_length_mm,
                                                          std::optional<double> focal_plane_pixels_per_mm,
                                                          std::optional<double> focal_length_35mm) {
  InitialPinholeIntrinsics initial;
  initial.intrinsics.cx = static_cast<double>(width) / 2.0;
  initial.intrinsics.cy = static_cast<double>(height) / 2.0;
  initial.intrinsics.k1 = 0.0;
  initial.intrinsics.k2 = 0.0;
  const double longer_side = static_cast<double>(std::max(width, height));

  if (focal_length_mm && focal_plane_pixels_per_mm && *focal_length_mm > 0.0 && *focal_plane_pixels_per_mm > 0.0) {
    const double product = *focal_length_mm * *focal_plane_pixels_per_mm;
    if (std::isfinite(product) && product > 0.0) {
      initial.intrinsics.f = product;
      return initial;
    }
  }
  if (focal_length_35mm && *focal_length_35mm > 0.0) {
    const double candidate = (width == 0U || height == 0U || !std::isfinite(*focal_length_35mm))
                                 ? 0.0
                                 : longer_side * *focal_length_35mm / 36.0;
    if (std::isfinite(candidate) && candidate > 0.0) {
      initial.intrinsics.f = candidate;
      std::ostringstream note;
      note << "35mm-equiv conversion used (sensor=FOV approximated); f=" << candidate << " px";
      initial.note = note.str();
      return initial;
    }
  }
  initial.intrinsics.f = longer_side;
  initial.focal_source = 2;
  initial.fallback = true;
  std::ostringstream note;
  note << "No usable EXIF focal; falling back to max(width,height)=" << longer_side << " px";
  initial.note = note.str();
  return initial;
}

bool undistortPinholePixel(const PinholeIntrinsics& intrinsics, double u, double v, double* x, double* y) {
  const PinholeIntrinsics& k = intrinsics;
  if (x == nullptr || y == nullptr || !usablePinhole(k, u, v)) {
    return false;
  }
  const double dx = (u - k.cx) / k.f;
  const double dy = (v - k.cy) / k.f;
  double px = dx;
  double py = dy;
  double next_x = dx;
  double next_y = dy;
  for (int iteration = 0; iteration < 30; ++iteration) {
    const double r2 = px * px + py * py;
    const double scale = 1.0 + k.k1 * r2 + k.k2 * r2 * r2;
    if (!std::isfinite(scale) || std::abs(scale) < 1e-12) {
      return false;
    }
    next_x = dx / scale;
    next_y = dy / scale;
    if (!std::isfinite(next_x) || !std::isfinite(next_y)) {
      return false;
    }
    if (std::abs(next_x - px) + std::abs(next_y - py) < 1e-14) {
      break;
    }
    px = next_x;
    py = next_y;
  }
  // Acceptance at the final estimate: the model must not fold back there (the distorted radius r * s
  // still grows with r) and must map the estimate back onto the observed point.
  const double r2 = next_x * next_x + next_y * next_y;
  const double scale = 1.0 + k.k1 * r2 + k.k2 * r2 * r2;
  const double slope = 1.0 + 3.0 * k.k1 * r2 + 5.0 * k.k2 * r2 * r2;
  if (!std::isfinite(scale) || !std::isfinite(slope) || std::abs(scale) < 1e-12 || !(slope > 1e-12)) {
    return false;
  }
  const double residual = std::hypot(scale * next_x - dx, scale * next_y - dy);
  if (!std::isfinite(residual) || residual > std::max(std::hypot(dx, dy), 1.0) * 1e-10) {
    return false;
  }
  *x = next_x;
  *y = next_y;
  return true;
}

bool projectNormalizedPinholePoint(const PinholeIntrinsics& intrinsics, double x, double y, double* u, double* v) {
  const PinholeIntrinsics& k = intrinsics;
  if (u == nullptr || v == nullptr || !usablePinhole(k, x, y)) {
    return false;
  }
  FrameCalibrationParameters parameters{};
  parameters[kFrameF] = k.f;
  parameters[kFrameCx] = k.cx;  // absolute: projectNormalizedFramePoint adds no image centre
  parameters[kFrameCy] = k.cy;
  parameters[kFrameK1] = k.k1;
  parameters[kFrameK2] = k.k2;
  projectNormalizedFramePoint(x, y, parameters.data(), u, v);
  return std::isfinite(*u) && std::isfinite(*v);
}

std::vector<double> symmetricEpipolarErrors(const Matrix3& fundamental, std::span<const Point2> first,
                                            std::span<const Point2> second) {
  RASSERT(first.size() == second.size(), 0xe61b49a07c2d5f83ULL, first.size(), second.size());
  return epipolarErrors(fundamental, first, second, std::numeric_limits<double>::infinity());
}

FundamentalMatrixResult estimateFundamentalMatrix(std::span<const Point2> points_a, std::span<const Point2> points_b,
                                                  const FundamentalMatrixConfig& config,
                                                  std::span<const CorrespondenceEvidence> evidence) {
  FundamentalMatrixResult result;
  const std::size_t n = points_a.size();
  if (n < kFundamentalSampleSize) {
    result.failure_reason = "NOT_ENOUGH_MATCHES";
    return result;
  }
  if (points_b.size() != n) {
    result.failure_reason = "MISMATCHED_ARRAY_SIZES";
    return result;
  }
  RASSERT(config.maximum_iterations > 0, 0x1d6c83f5a92e07b4ULL, config.maximum_iterations);
  if (!evidence.empty()) {
    RASSERT(evidence.size() == n, 0x7b20e49c5d1a36f8ULL, evidence.size(), n);
  }
  const bool weighted = !evidence.empty() &&
                        (hasWeightedCorrespondenceEvidence(evidence) || config.minimum_sample_fiducial_groups != 0U ||
                         config.minimum_inlier_fiducial_groups != 0U);
  if (weighted) {
    runWeightedFundamentalRansac(points_a, points_b, config, evidence, result);
  } else {
    runOpenCvFundamentalRansac(points_a, points_b, config, result);
  }
  return result;
}

EssentialPoseResult recoverPoseFromEssential(const Matrix3& essential, std::span<const Point2> points_a,
                                             std::span<const Point2> points_b, const PinholeIntrinsics& intrinsics_a,
                                             const PinholeIntrinsics& intrinsics_b) {
  EssentialPoseResult result;
  if (points_a.size() != points_b.size()) {
    result.failure_reason = "MISMATCHED_ARRAY_SIZES";
    return result;
  }
  const auto valid_focal = [](double f) { return std::isfinite(f) && f > 0.0; };
  if (!valid_focal(intrinsics_a.f) || !valid_focal(intrinsics_b.f)) {
    result.failure_reason = "INVALID_INTRINSICS";
    return result;
  }
  const auto normalize = [](std::span<const Point2> points, const PinholeIntrinsics& k) {
    std::vector<cv::Point2f> normalized;
    normalized.reserve(points.size());
    for (const Point2& point : points) {
      normalized.emplace_back(static_cast<float>((point[0] - k.cx) / k.f), static_cast<float>((point[1] - k.cy) / k.f));
    }
    return normalized;
  };
  const std::vector<cv::Point2f> a = normalize(points_a, intrinsics_a);
  const std::vector<cv::Point2f> b = normalize(points_b, intrinsics_b);
  cv::Mat rotation;
  cv::Mat translation;
  cv::Mat mask;
  const int count = cv::recoverPose(detail::toCvMatrix3(essential), a, b, cv::Mat::eye(3, 3, CV_64F), rotation,
                                    translation, mask);
  if (count <= 0) {
    result.failure_reason = "RECOVER_POSE_FAILED";
    return result;
  }
  result.inlier_count = count;
  result.inlier_mask = detail::maskBytes(mask);
  result.rotation = detail::fromCvMatrix3(rotation);
  for (int i = 0; i < 3; ++i) {
    result.translation[static_cast<std::size_t>(i)] = translation.at<double>(i);
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm::geometry
