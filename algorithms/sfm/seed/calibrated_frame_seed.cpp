#include "algorithms/sfm/seed/calibrated_frame_seed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "algorithms/sfm/geometry/pairwise_relative_pose_estimation.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

bool validCalibratedFrameSeedCalibration(const CentralCameraCalibration& calibration) {
  const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(calibration);
  return calibration.projection == CentralCameraProjection::Frame && calibration.f > 0.0 &&
         calibration.f + calibration.b1 > 0.0 &&
         std::all_of(intrinsics.begin(), intrinsics.end(), [](double value) { return std::isfinite(value); });
}

CalibratedFrameSeed estimateCalibratedFrameSeed(std::span<const geometry::Point2> pixels_a,
                                                std::span<const geometry::Point2> pixels_b,
                                                const CentralCameraCalibration& calibration_a,
                                                const CentralCameraCalibration& calibration_b,
                                                std::span<const CorrespondenceEvidence> evidence) {
  const auto started = std::chrono::steady_clock::now();
  RASSERT(pixels_a.size() == pixels_b.size() && (evidence.empty() || evidence.size() == pixels_a.size()),
          0x2f6b91c04ad7e358ULL,
          "pixels_a.size() == pixels_b.size() && (evidence.empty() || evidence.size() == pixels_a.size())",
          pixels_a.size(), pixels_b.size(), evidence.size());
  RASSERT(validCalibratedFrameSeedCalibration(calibration_a) && validCalibratedFrameSeedCalibration(calibration_b),
          0x86d3a5e17c20b94fULL, "valid_calibration(calibration_a) && valid_calibration(calibration_b)",
          calibration_a.f, calibration_a.b1, calibration_b.f, calibration_b.b1);

  CalibratedFrameSeed seed;
  seed.inlier_mask.assign(pixels_a.size(), 0);

  // The invertible rows: both pixels undistort.
  const FrameUndistortOptions undistort{50, 1e-10};
  std::vector<BearingCorrespondence> bearings;
  std::vector<geometry::Point2> normalized_a;
  std::vector<geometry::Point2> normalized_b;
  std::vector<std::uint64_t> input_rows;
  std::vector<CorrespondenceEvidence> compact_evidence;
  for (std::size_t i = 0; i < pixels_a.size(); ++i) {
    RASSERT(std::isfinite(pixels_a[i][0]) && std::isfinite(pixels_a[i][1]) && std::isfinite(pixels_b[i][0]) &&
                std::isfinite(pixels_b[i][1]),
            0x5c0e7b2d94a1f683ULL,
            "std::isfinite(pixels_a[i].x) && std::isfinite(pixels_a[i].y) && std::isfinite(pixels_b[i].x) && "
            "std::isfinite(pixels_b[i].y)",
            i, pixels_a[i][0], pixels_a[i][1], pixels_b[i][0], pixels_b[i][1]);
    double xa = 0.0;
    double ya = 0.0;
    double xb = 0.0;
    double yb = 0.0;
    if (!undistortPixelWithAbsolutePrincipalPoint(calibration_a, pixels_a[i][0], pixels_a[i][1], undistort, &xa, &ya) ||
        !undistortPixelWithAbsolutePrincipalPoint(calibration_b, pixels_b[i][0], pixels_b[i][1], undistort, &xb, &yb)) {
      ++seed.unprojection_rejected;
      continue;
    }
    bearings.push_back({{xa, ya, 1.0}, {xb, yb, 1.0}});
    normalized_a.push_back({xa, ya});
    normalized_b.push_back({xb, yb});
    input_rows.push_back(i);
    compact_evidence.push_back(evidence.empty() ? CorrespondenceEvidence{} : evidence[i]);
  }

  const auto natural = std::count_if(compact_evidence.begin(), compact_evidence.end(), [](const CorrespondenceEvidence& e) {
    return e.source == CorrespondenceEvidenceSource::NaturalFeature;
  });
  const bool tag_dependent = natural < 10;
  RelativePoseConfig config;
  config.min_inliers = 8;
  config.ransac_threshold_normalized =
      kCalibratedFrameSeedPixelGate / std::max({calibration_a.f, calibration_a.f + calibration_a.b1, calibration_b.f,
                                                calibration_b.f + calibration_b.b1});
  config.ransac_confidence = 0.99;
  config.ransac_max_iterations = 1000;
  config.ransac_seed = 2391;
  config.minimum_sample_fiducial_groups = tag_dependent ? 4 : 0;
  config.minimum_inlier_fiducial_groups = tag_dependent ? 4 : 0;
  const RelativePoseResult pose = estimateRelativePoseBearings(bearings, config, compact_evidence);
  seed.angular_mask_inliers = pose.inlier_count;

  if (!pose.success) {
    seed.failure = pose.reason;
  } else {
    seed.rotation = pose.rotation;
    seed.translation = pose.translation;
    const auto& r = seed.rotation;
    const auto& t = seed.translation;
    const geometry::Matrix34 projection_a{1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    const geometry::Matrix34 projection_b{r[0], r[1], r[2], t[0], r[3], r[4], r[5], t[1], r[6], r[7], r[8], t[2]};
    const geometry::TriangulationResult all =
        geometry::triangulatePoints(projection_a, projection_b, normalized_a, normalized_b);
    RASSERT(all.points.size() == input_rows.size() && compact_evidence.size() == input_rows.size(),
            0xb17e4c08d2a93f65ULL,
            "all.points.size() == input_rows.size() && compact_evidence.size() == input_rows.size()",
            all.points.size(), compact_evidence.size(), input_rows.size());

    const FrameCalibrationParameters intrinsics_a = makeFrameCalibrationParameters(calibration_a);
    const FrameCalibrationParameters intrinsics_b = makeFrameCalibrationParameters(calibration_b);
    for (std::size_t k = 0; k < input_rows.size(); ++k) {
      const std::uint64_t row = input_rows[k];
      RASSERT(row < pixels_a.size(), 0x49a2f0e6c81d5b37ULL, "row < pixels_a.size()", row, pixels_a.size());
      const geometry::TriangulatedHomogeneousPoint& point = all.points[k];
      const double in_b[3] = {r[0] * point.x + r[1] * point.y + r[2] * point.z + t[0],
                              r[3] * point.x + r[4] * point.y + r[5] * point.z + t[1],
                              r[6] * point.x + r[7] * point.y + r[8] * point.z + t[2]};
      if (!(point.z > 0.0) || !(in_b[2] > 0.0) || !std::isfinite(point.x) || !std::isfinite(point.y) ||
          !std::isfinite(point.z) || !std::isfinite(point.w) || !std::isfinite(in_b[0]) || !std::isfinite(in_b[1])) {
        ++seed.invalid_depth_or_numeric;
        continue;
      }
      double ua = 0.0;
      double va = 0.0;
      double ub = 0.0;
      double vb = 0.0;
      projectNormalizedFramePoint(point.x / point.z, point.y / point.z, intrinsics_a.data(), &ua, &va);
      projectNormalizedFramePoint(in_b[0] / in_b[2], in_b[1] / in_b[2], intrinsics_b.data(), &ub, &vb);
      const double error = 0.5 * (std::hypot(ua - pixels_a[row][0], va - pixels_a[row][1]) +
                                  std::hypot(ub - pixels_b[row][0], vb - pixels_b[row][1]));
      if (!std::isfinite(error)) {
        ++seed.invalid_depth_or_numeric;
        continue;
      }
      if (error > kCalibratedFrameSeedPixelGate) {
        ++seed.pixel_rejected;
        continue;
      }
      seed.verified_rows.push_back(row);
      seed.verified_points.points.push_back(point);
      seed.verified_points.reprojection_errors.push_back(error);
      seed.inlier_mask[row] = 1;
      seed.weighted_support += compact_evidence[k].weight;
    }

    const std::size_t verified = seed.verified_rows.size();
    seed.inlier_count = static_cast<std::uint32_t>(verified);
    seed.verified_points.point_count = verified;
    seed.verified_points.positive_depth_count = verified;
    if (verified > 0) {
      std::vector<double> errors = seed.verified_points.reprojection_errors;
      std::sort(errors.begin(), errors.end());
      seed.verified_points.median_reprojection_error = errors[(verified - 1) / 2];
      seed.verified_points.p95_reprojection_error =
          errors[static_cast<std::size_t>(std::floor(static_cast<double>(verified - 1) * 0.95))];
    }
    if (verified < 8) {
      seed.failure = "INSUFFICIENT_RETURNED_POSE_PIXEL_SUPPORT";
    } else if (tag_dependent && !evidence.empty() && distinctFiducialEvidenceGroups(evidence, seed.inlier_mask) < 4) {
      seed.failure = "TAG_DEPENDENT_RETURNED_POSE_REQUIRES_FOUR_TAGS";
    }
  }

  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  sfmLogLine(std::cout) << "[calibrated-frame-seed] backend=" << centralRelativePoseBackendName()
                        << " input=" << pixels_a.size() << " invertible=" << input_rows.size()
                        << " unprojection_rejected=" << seed.unprojection_rejected
                        << " angular_mask_inliers=" << seed.angular_mask_inliers
                        << " verified=" << seed.verified_rows.size() << " weighted_support=" << seed.weighted_support
                        << " invalid_depth_or_numeric=" << seed.invalid_depth_or_numeric
                        << " pixel_rejected=" << seed.pixel_rejected << " mean_pixel_gate=" << kCalibratedFrameSeedPixelGate
                        << " normalized_threshold=" << config.ransac_threshold_normalized
                        << " tag_dependent=" << (tag_dependent ? 1 : 0) << " final_four_tag_check=1"
                        << " ransac_iterations=" << pose.iterations << " failure=" << seed.failure
                        << " fallback=0 seed=2391 elapsed_ms=" << elapsed_ms << '\n';
  return seed;
}

}  // namespace halvestra::algorithms::sfm
