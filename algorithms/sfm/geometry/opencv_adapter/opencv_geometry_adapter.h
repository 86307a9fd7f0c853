#pragma once

// The reconstruction code's way into OpenCV's geometry: fundamental matrices and their epipolar
// errors, pose recovery from an essential matrix, two-view triangulation, PnP with OpenCV's RANSAC
// and an independent re-check of the pose it returns, and the small pinhole camera (focal length,
// principal point, two radial terms) that these paths share.
//
// Expected failures come back in a result's failure_reason (empty on success); broken preconditions
// raise RuntimeAssertError; exceptions thrown by OpenCV reach the caller unless a function says
// otherwise. OpenCV stays behind this header: callers see plain arrays and vectors only.
//
// Randomised calls set OpenCV's random generator (kept per thread by OpenCV) to the call's seed, or
// to 0xFFFFFFFF for the seed 0, so equal inputs and seeds give equal results on every run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/weighted_evidence.h"

namespace halvestra::algorithms::sfm::geometry {

using Point2 = std::array<double, 2>;    // an image point: pixels, or normalized coordinates
using Point3 = std::array<double, 3>;    // a world point
using Matrix3 = std::array<double, 9>;   // a 3x3 matrix; each field says row- or column-major
using Matrix34 = std::array<double, 12>; // a 3x4 matrix, row-major

// ---------------------------------------------------------------------------------------------------
// The pinhole camera with two radial terms.

// A normalized point (x, y) is distorted to (x, y) * (1 + k1 r^2 + k2 r^4), r^2 = x^2 + y^2, and
// pixel = f * distorted + (cx, cy).
struct PinholeIntrinsics {
  double f = 1.0;   // focal length, pixels
  double cx = 0.0;  // principal point x, absolute pixel coordinates
  double cy = 0.0;  // principal point y, absolute pixel coordinates
  double k1 = 0.0;  // radial coefficient of r^2
  double k2 = 0.0;  // radial coefficient of r^4
};

// A first guess of the intrinsics from EXIF data.
struct InitialPinholeIntrinsics {
  PinholeIntrinsics intrinsics;  // f as chosen, principal point at the image centre, no distortion
  std::int32_t focal_source = 0; // 0: f from EXIF data; 2: the image-size fallback
  bool fallback = false;         // true for the image-size fallback
  std::string note;              // empty, or why f is only approximate
};

// (f, 0, cx; 0, f, cy; 0, 0, 1), row-major; (1, 0, 0) gives the identity.
Matrix3 cameraMatrixFromIntrinsics(double f, double cx, double cy);

// The focal length from EXIF data, first rule that applies: focal length in mm times the focal-plane
// resolution in pixels per mm; the 35 mm equivalent with the longer image side mapped onto 36 mm;
// else the longer image side itself (marked as fallback).
InitialPinholeIntrinsics initialPinholeIntrinsicsFromExif(std::uint64_t width, std::uint64_t height,
                                                          std::optional<double> focal_length_mm,
                                                          std::optional<double> focal_plane_pixels_per_mm,
                                                          std::optional<double> focal_length_35mm);

// Pixel to undistorted normalized coordinates by fixed-point iteration. Refuses (false, outputs
// untouched) non-finite input, a missing output, and solutions where the radial model folds back
// (the distorted radius no longer grows with the radius) or the residual is not tiny.
bool undistortPinholePixel(const PinholeIntrinsics& intrinsics, double u, double v, double* x, double* y);

// Normalized (x, y) to pixel through the camera model's frame distortion with k1, k2 as its only terms.
// Refuses (false) a missing output, a focal length that is not finite and positive, and non-finite
// input; otherwise writes u, v and returns whether both are finite.
bool projectNormalizedPinholePoint(const PinholeIntrinsics& intrinsics, double x, double y, double* u, double* v);

// ---------------------------------------------------------------------------------------------------
// Fundamental matrix, epipolar errors and pose recovery.

struct FundamentalMatrixConfig {
  double threshold = 1.0;                         // inlier bound on the symmetric epipolar distance, input units
  double confidence = 0.99;                       // RANSAC confidence
  std::uint64_t seed = 2391;                      // seed of the random choices
  std::int32_t maximum_iterations = 1000;         // iteration cap of the weighted RANSAC; must be > 0
  std::uint64_t minimum_sample_fiducial_groups = 0;  // distinct fiducial groups a weighted sample must cover
  std::uint64_t minimum_inlier_fiducial_groups = 0;  // distinct fiducial groups the inliers must cover
};

struct FundamentalMatrixResult {
  Matrix3 fundamental{};                  // row-major; meaningful only without failure_reason
  std::vector<std::uint8_t> inlier_mask;  // one entry per correspondence, 1 = inlier
  std::int32_t inlier_count = 0;          // number of inliers
  double inlier_weight = 0.0;             // summed evidence weight of the inliers (weighted path)
  double inlier_weight_ratio = 0.0;       // inlier_weight / total evidence weight (weighted path)
  std::uint64_t inlier_fiducial_groups = 0;  // distinct fiducial groups among the inliers (weighted path)
  double inlier_ratio = 0.0;              // inlier_count / correspondences
  double median_epipolar_error = 0.0;     // weighted path: over the inliers; OpenCV path: over all
  double p95_epipolar_error = 0.0;        // 95th percentile of the same list
  std::int32_t iterations = 0;            // iterations of the weighted RANSAC (0 on the OpenCV path)
  std::string failure_reason;             // empty on success
};

// Without weighted evidence (and without fiducial-group requirements) OpenCV's RANSAC estimates F;
// otherwise our own RANSAC samples eight correspondences in proportion to their weights, fits them
// with OpenCV's eight-point solver and keeps the hypothesis with the largest inlier weight. evidence
// is empty or one entry per correspondence. Failures: "NOT_ENOUGH_MATCHES", "MISMATCHED_ARRAY_SIZES",
// "WEIGHTED_F_ESTIMATION_FAILED", "F_ESTIMATION_FAILED".
FundamentalMatrixResult estimateFundamentalMatrix(std::span<const Point2> points_a,
                                                  std::span<const Point2> points_b,
                                                  const FundamentalMatrixConfig& config,
                                                  std::span<const CorrespondenceEvidence> evidence = {});

// Per correspondence, the mean of the distances of each point to the epipolar line of the other
// (F row-major, mapping first-view points to second-view lines). A line with a degenerate normal
// (norm at most 1e-15) makes the error +infinity.
std::vector<double> symmetricEpipolarErrors(const Matrix3& fundamental, std::span<const Point2> first,
                                            std::span<const Point2> second);

// X_B = rotation * X_A + translation, translation of unit length.
struct EssentialPoseResult {
  Matrix3 rotation{};                     // row-major; meaningful only on success
  std::array<double, 3> translation{};    // unit length; meaningful only on success
  std::vector<std::uint8_t> inlier_mask;  // 1 = passed the cheirality test
  std::int32_t inlier_count = 0;          // number of such correspondences
  std::string failure_reason;             // empty on success
};

// Rotation and translation from E (row-major) and the pixel correspondences of two pinhole views
// (k1, k2 are not applied). Failures: "MISMATCHED_ARRAY_SIZES", "INVALID_INTRINSICS",
// "RECOVER_POSE_FAILED".
EssentialPoseResult recoverPoseFromEssential(const Matrix3& essential, std::span<const Point2> points_a,
                                             std::span<const Point2> points_b,
                                             const PinholeIntrinsics& intrinsics_a,
                                             const PinholeIntrinsics& intrinsics_b);

// ---------------------------------------------------------------------------------------------------
// Triangulation.

// A triangulated point: (x, y, z) dehomogenised, w the homogeneous scale before that.
struct TriangulatedHomogeneousPoint {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 0.0;
};

struct TriangulationResult {
  std::vector<TriangulatedHomogeneousPoint> points;  // in input order
  std::uint64_t positive_depth_count = 0;            // points in front of the cameras
  std::uint64_t point_count = 0;                     // entries of points
  std::vector<double> reprojection_errors;           // one mean error per evaluated point
  double median_reprojection_error = 0.0;            // over the finite errors
  double p95_reprojection_error = 0.0;               // over the finite errors
};

// Two views with 3x4 projection matrices (row-major) through OpenCV's linear triangulation. The
// points are in the coordinates the matrices map to (normalized for [R | t], pixels for K [R | t]).
// Every point is appended; points with z <= 0 (depth in view 1 when P1 = [I | 0]) or a non-finite
// reprojection get no error and are not counted as in front.
TriangulationResult triangulatePoints(const Matrix34& projection_1, const Matrix34& projection_2,
                                      std::span<const Point2> points_1, std::span<const Point2> points_2);

// A posed view of the multi-view triangulation: X_cam = rotation * X + translation, so that
// P = [rotation | translation] in normalized (focal-length-free) camera units.
struct TriangulationView {
  Matrix3 rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // world to camera, row-major
  std::array<double, 3> translation{};                           // world to camera
};

// Points seen in two or more posed views of any lens kind of the camera model, by a linear DLT:
// observations[v][k] is the pixel of point k in view v (the shortest list decides how many points),
// cameras[v] the calibration of view v. All-frame view sets use two rows per view from the
// undistorted normalized point, others three rows per view from the unit bearing. Points with an
// observation that cannot be undistorted, or whose solution lies at infinity, are left out. A point
// counts as in front when its depth is positive in every frame view (fisheye views are not tested);
// its error is the mean pixel distance over the views it projects into (NaN when none). Fewer than two
// views, or lists of different counts, give the empty result.
//
// On its first use in a process the call reads HALVESTRA_SFM_DLT_ACTIVE_STORAGE ("1" when unset):
// "1" allocates only the observation workspace the chosen form reads, "0" both; results do not depend
// on it. Any other value throws std::invalid_argument, and the next call reads it again.
TriangulationResult triangulatePointsMultiViewDlt(std::span<const TriangulationView> views,
                                                  std::span<const std::vector<Point2>> observations,
                                                  std::span<const CentralCameraCalibration> cameras);

// ---------------------------------------------------------------------------------------------------
// PnP through OpenCV's RANSAC, and the re-check of the pose it returns.

struct OpenCvPnpConfig {
  double reprojection_error_px = 4.0;  // inlier threshold, pixels
  double confidence = 0.999;           // RANSAC confidence
  std::int32_t min_inliers = 6;        // minimum verified inliers of the returned pose
  std::int32_t max_iterations = 1000;  // RANSAC iteration cap; values below 1 are raised to 1
  std::uint64_t seed = 2391;           // random seed
  bool use_epnp = false;               // classic RANSAC with the EPnP minimal solver, not the iterative one
  bool refine_with_inliers = true;     // refine the RANSAC pose on its inliers
  bool use_usac = false;               // normalized entry only: OpenCV's USAC variant
};

// A world point X maps into the camera as rotation * (X - center).
struct OpenCvPnpResult {
  Matrix3 rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // world to camera, column-major
  std::array<double, 3> center{};    // camera centre, world coordinates
  std::int32_t inlier_count = 0;     // verified inliers of the returned pose
  std::vector<std::int32_t> inliers; // verified inlier indices, ascending
  bool returned_pose_checked = false;  // the returned pose went through revalidatePnpSupport
  std::uint64_t input_count = 0;       // correspondences examined by the check
  std::uint64_t ransac_mask_count = 0; // size of OpenCV's RANSAC inlier list
  std::uint64_t verified_count = 0;    // verified inliers (equals inlier_count)
  std::uint64_t retained_mask_count = 0;    // verified inliers that were also RANSAC inliers
  std::uint64_t nonpositive_depth = 0;      // correspondences with camera depth <= 0
  std::uint64_t nonfinite = 0;              // non-finite pose, point, observation or reprojection
  std::uint64_t reprojection_outliers = 0;  // reprojection error above the threshold
  double gate_solver_units = 0.0;      // threshold of the check, in the units of the observations
  double validation_seconds = 0.0;     // duration of the check
  bool refinement_attempted = false;   // inlier refinement was started
  bool refinement_applied = false;     // the refined pose replaced the RANSAC pose
  std::string failure_reason;          // empty on success
};

// Pose from world points and pixels of a pinhole camera with two radial terms. Failures:
// "NOT_ENOUGH_POINTS", "MISMATCHED_ARRAY_SIZES", "PNP_FAILED", and those of revalidatePnpSupport.
OpenCvPnpResult solvePnpRansacPinholePixels(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                            const PinholeIntrinsics& intrinsics, const OpenCvPnpConfig& config);

// Pose from world points and normalized image rays (identity camera matrix). The pixel threshold is
// divided by focal_length_px (taken as 1 when not finite and positive). Adds the failures
// "NON_FINITE_3D_POINT" and "NON_FINITE_NORMALIZED_RAY".
OpenCvPnpResult solvePnpRansacOpenCvNormalized(std::span<const Point3> points_3d,
                                               std::span<const Point2> normalized_rays,
                                               const OpenCvPnpConfig& config, double focal_length_px);

// Re-measures the support of the result's pose independently of the RANSAC inlier list in
// result.inliers: every correspondence is reprojected with the pinhole model, and the inliers,
// counters and failure_reason are rewritten ("NON_FINITE_PNP_POSE",
// "INSUFFICIENT_RETURNED_POSE_INLIERS").
void revalidatePnpSupport(std::span<const Point3> points_3d, std::span<const Point2> observations,
                          const PinholeIntrinsics& intrinsics, double threshold, std::int32_t minimum_inliers,
                          OpenCvPnpResult& result);

}  // namespace halvestra::algorithms::sfm::geometry
