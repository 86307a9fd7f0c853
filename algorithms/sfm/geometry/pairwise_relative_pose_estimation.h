#pragma once

// Relative pose of two calibrated views, in two flavours that share one configuration and one result:
//
//   estimateRelativePose          normalized image coordinates (pinhole views, distortion removed):
//                                 OpenCV's essential-matrix RANSAC, or our weighted fundamental-matrix
//                                 RANSAC when the evidence is weighted; the pose from OpenCV's
//                                 cheirality test.
//   estimateRelativePoseBearings  3-D bearing vectors of any central camera (fisheye and full-sphere
//                                 images too): our own RANSAC with reproducible sampling and an
//                                 adaptive limit around OpenGV's Nister five-point model, its residuals
//                                 and its non-linear refinement.
//
// Pose convention: a point X_A in view A's camera frame maps into view B's as
// X_B = rotation * X_A + translation, with translation of unit length (scale is unobservable).
// Evidence is empty or one entry per correspondence; evidence that is entirely natural is treated
// exactly like none. Expected failures come back in `reason` with `success` false (the pose and
// counts may still be filled); broken preconditions raise RuntimeAssertError.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/weighted_evidence.h"

namespace halvestra::algorithms::sfm {

// One match in normalized coordinates: (pixel - principal point) / focal length, undistorted.
struct NormalizedCorrespondence {
  std::array<double, 2> a{};  // (x, y) in view A
  std::array<double, 2> b{};  // (x, y) in view B
};

// One match as directions from each camera centre towards the point, in that camera's frame; they
// need not have unit length.
struct BearingCorrespondence {
  std::array<double, 3> a{};  // direction in view A
  std::array<double, 3> b{};  // direction in view B
};

// Callers fill every field; the defaults are those of two-view seeding.
struct RelativePoseConfig {
  std::int32_t min_inliers = 8;                    // minimum support: total evidence weight before, inlier weight after
  double ransac_threshold_normalized = 0.001;      // inlier threshold, normalized image units
  double ransac_confidence = 0.999;                // RANSAC confidence
  std::int32_t ransac_max_iterations = 1000;       // iteration cap (estimateRelativePose: below 1 means 1000)
  std::uint64_t ransac_seed = 2391;                // seed of every random choice
  bool use_usac = false;                           // unweighted normalized input: OpenCV's USAC estimator
  std::uint64_t minimum_sample_fiducial_groups = 0;  // weighted input: distinct fiducial groups per sample
  std::uint64_t minimum_inlier_fiducial_groups = 0;  // distinct fiducial groups the inliers must cover
};

struct RelativePoseResult {
  bool success = false;                  // true once a pose passed every check
  std::string reason;                    // "OK" on success, else a reason code
  std::int32_t correspondences = 0;      // number of input correspondences
  std::int32_t iterations = 0;           // RANSAC iterations started (bearing estimator only)
  std::int32_t oversized_estimates = 0;  // adaptive-limit estimates above the int32 range (bearing estimator)
  std::int32_t inlier_count = 0;         // inliers of the returned pose
  double inlier_ratio = 0.0;             // inlier_count / max(1, correspondences)
  std::vector<std::int32_t> inliers;     // inlier indices, ascending
  double inlier_weight = 0.0;            // summed evidence weight of the inliers
  double inlier_weight_ratio = 0.0;      // inlier_weight / total evidence weight
  std::uint64_t inlier_fiducial_groups = 0;  // distinct fiducial groups among the inliers (weighted only)
  std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // row-major
  std::array<double, 3> translation{};   // unit length
};

// Failures: "INSUFFICIENT_CORRESPONDENCES", "INSUFFICIENT_WEIGHTED_CORRESPONDENCES",
// "WEIGHTED_ESSENTIAL_MATRIX_FAILED:<inner reason>", "ESSENTIAL_MATRIX_FAILED", "RECOVER_POSE_FAILED",
// "INSUFFICIENT_WEIGHTED_INLIERS", "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS".
RelativePoseResult estimateRelativePose(std::span<const NormalizedCorrespondence> correspondences,
                                        const RelativePoseConfig& config,
                                        std::span<const CorrespondenceEvidence> evidence = {});

// Failures: "INSUFFICIENT_CORRESPONDENCES", "INSUFFICIENT_WEIGHTED_CORRESPONDENCES",
// "ESSENTIAL_MATRIX_FAILED", "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS", "INSUFFICIENT_INLIERS".
// Success needs at least 8 inliers, inlier weight >= min_inliers and enough inlier fiducial groups.
RelativePoseResult estimateRelativePoseBearings(std::span<const BearingCorrespondence> correspondences,
                                                const RelativePoseConfig& config,
                                                std::span<const CorrespondenceEvidence> evidence = {});

// "opengv_nister_owned_ransac": the label of the bearing estimator that callers print in their logs.
std::string_view centralRelativePoseBackendName() noexcept;

// Whether the bearing estimator can run in this build (always).
bool centralRelativePoseBackendAvailable() noexcept;

}  // namespace halvestra::algorithms::sfm
