#pragma once

// Absolute pose of one camera against known world points (PnP with RANSAC): the one entry through
// which the reconstruction poses a camera. One method table (PnpSolver) picks the minimal solver and
// the RANSAC behind a call: OpenCV's own RANSAC through the OpenCV geometry adapter, our deterministic
// OpenCV-style RANSAC with its own five-point EPnP (serial or batch-parallel), or our RANSAC on bearings
// around our own hardened Kneip P3P (which also takes full-sphere fisheye directions).
//
//   PnpRansacConfig config;
//   config.solver = PnpSolver::OpenCvOwnedParallel;
//   config.maximum_workers = 8;
//   const PnpResult result = solvePnpRansacNormalized(points, rays, config, focal_px, {});
//   if (result.failure_reason.empty()) { use(result.rotation, result.center); }
//
// Expected failures come back as an UPPER_SNAKE code in failure_reason (empty exactly on success; a
// failed result may still carry a pose and inliers). Broken preconditions raise RuntimeAssertError.
// Every call is reproducible from config.seed and keeps no state between calls. Weighted correspondence
// evidence (fiducials) reroutes a call to the implementations that honour weights.
//
// OpenCV stays behind this header; the records hold plain arrays.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/weighted_evidence.h"

namespace halvestra::algorithms::sfm::geometry {

using Bearing = std::array<double, 3>;  // a viewing direction in the camera frame, z forward, any positive length

// The PnP methods. Values are stable: configurations and logs store them.
enum class PnpSolver : std::int32_t {
  OpenCvCurrent = 0,        // OpenCV's RANSAC; minimal solver and refinement chosen by two config flags
  OpenCvIterative = 1,      // OpenCV's RANSAC, iterative minimal solver, refinement on
  OpenCvEpnp = 2,           // OpenCV's RANSAC, EPnP minimal solver, refinement on
  OpenCvOwnedSerial = 3,    // our RANSAC with our five-point EPnP, serial
  OpenCvOwnedParallel = 4,  // the same in speculative batches on worker threads, thread-count independent
  OpenGvKneip = 5,          // our RANSAC on bearings around our hardened Kneip P3P
  OpenGvGao = 6,            // unavailable: the Gao P3P is disabled
  OpenGvEpnp = 7,           // unavailable: the bearing-family EPnP is disabled
  PoseLibDing = 8,          // unavailable: PoseLib is not part of this build
};

struct PnpRansacConfig {
  PnpSolver solver = PnpSolver::OpenCvCurrent;  // method
  double reprojection_error_px = 4.0;           // inlier threshold in pixels (at the given focal length)
  double confidence = 0.99;                     // RANSAC confidence of the adaptive iteration limit
  std::int32_t min_inliers = 12;                // minimum support for success
  std::int32_t max_iterations = 100;            // RANSAC iteration cap
  std::uint64_t seed = 2391;                    // random seed
  std::int32_t maximum_workers = 1;             // worker cap of OpenCvOwnedParallel (at most 32 are used)
  std::int32_t owned_parallel_serial_prefix_iterations = 4;       // iterations always run serially first
  std::int32_t owned_parallel_minimum_remaining_iterations = 96;  // parallel batches only if this many remain
  bool owned_epnp_use_opencv_symmetric_mtm = false;  // OpenCvOwnedParallel: symmetric eigen null space, rechecked
  std::int32_t owned_epnp_source_recheck_inlier_margin = 2;  // hypotheses this close to the best are rechecked
  bool opencv_current_epnp = false;     // OpenCvCurrent uses the EPnP minimal solver inside OpenCV's RANSAC
  bool opencv_current_refine = false;   // OpenCvCurrent refines the RANSAC pose on its inliers
  std::uint64_t min_sample_fiducial_groups = 0;  // weighted sampling: distinct fiducial groups per sample
  std::uint64_t min_inlier_fiducial_groups = 0;  // success needs this many distinct fiducial groups of inliers
};

inline constexpr Matrix3 kIdentityRotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// A pose of the RANSAC implementations: a world point X is seen along rotation * (X - center).
struct PnpPose {
  Matrix3 rotation = kIdentityRotation;  // world to camera, column-major
  std::array<double, 3> center{};        // camera centre, world coordinates
};

// Whether all twelve numbers of the pose are finite.
bool pnpPoseFinite(const PnpPose& pose) noexcept;

struct PnpResult {
  Matrix3 rotation = kIdentityRotation;  // world to camera, column-major
  std::array<double, 3> center{};        // camera centre C; X maps into the camera as rotation * (X - C)
  std::int32_t inlier_count = 0;         // number of inliers
  double inlier_weight = 0.0;            // summed evidence weight of the inliers (bearing RANSAC: the count)
  double inlier_weight_ratio = 0.0;      // inlier_weight over the total evidence weight
  std::uint64_t inlier_fiducial_groups = 0;  // distinct fiducial groups among the inliers (weighted mode)
  std::vector<std::int32_t> inliers;     // inlier correspondence indices, ascending

  // The re-check of the pose OpenCV returned (OpenCV methods only).
  bool returned_pose_checked = false;       // the check ran
  std::uint64_t input_count = 0;            // correspondences examined
  std::uint64_t ransac_mask_count = 0;      // size of OpenCV's RANSAC inlier list
  std::uint64_t verified_count = 0;         // verified inliers
  std::uint64_t retained_mask_count = 0;    // verified inliers that were RANSAC inliers too
  std::uint64_t nonpositive_depth = 0;      // correspondences with camera depth <= 0
  std::uint64_t nonfinite = 0;              // non-finite pose, point, observation or reprojection
  std::uint64_t reprojection_outliers = 0;  // reprojection error above the threshold
  double gate_solver_units = 0.0;           // threshold of the check, observation units
  double validation_seconds = 0.0;          // duration of the check

  std::string failure_reason;                    // empty on success, else one UPPER_SNAKE code
  PnpSolver solver = PnpSolver::OpenCvCurrent;   // method that ran
  std::int32_t iterations = 0;                   // RANSAC iterations run (-1: OpenCV does not report them)
  std::int32_t hypotheses = 0;                   // candidate poses evaluated (-1 on the OpenCV path)
  bool refinement_attempted = false;             // a final refinement ran
  bool refinement_applied = false;               // the final pose comes from that refinement
  bool backend_serialized = false;               // a minimal solver had to be serialized (never, here)
  bool refinement_deferred_to_bundle = false;    // the pose is left for bundle adjustment to refine
  bool rng_owned = false;                        // our own random stream drove the sampling
  std::uint64_t rng_seed = 0;                    // the seed the stream started from
  std::uint64_t rng_final_state = 0;             // the stream's state after the last committed sample
  std::uint64_t sample_ordered_hash = 0;         // hash of the committed samples in commit order
  std::int32_t workers = 1;                      // workers used
  std::int32_t batch_size = 0;                   // speculative batch size of OpenCvOwnedParallel
  std::int32_t batches = 0;                      // committed batches plus serial iterations
  std::int32_t serial_prefix_iterations = 0;     // iterations OpenCvOwnedParallel ran serially
  std::int32_t parallel_activation_remaining_iterations = 0;  // iterations left after the serial prefix
  std::int32_t minimum_parallel_remaining_iterations = 0;     // the configured activation minimum
  bool parallel_execution_used = false;           // speculative batches ran on worker threads
  bool owned_epnp_opencv_eigen_mtm = false;       // hypotheses took the symmetric eigen null space
  std::int32_t owned_epnp_source_rechecks = 0;    // hypotheses solved again on the source EPnP path
  std::int32_t speculative_iterations_executed = 0;   // hypotheses evaluated by OpenCvOwnedParallel
  std::int32_t speculative_iterations_discarded = 0;  // batch jobs dropped after the limit fell
  double hypothesis_cumulative_seconds = 0.0;     // summed per-hypothesis time
  double hypothesis_wall_seconds = 0.0;           // elapsed time of the hypothesis stage
  double median_residual_px = -1.0;               // median inlier residual, pixels; -1 when not computed
  double p95_residual_px = -1.0;                  // 95th percentile of the inlier residuals; -1 likewise
  double solve_seconds = 0.0;                     // wall time of the call
};

// "opencv_current", ..., "poselib_ding"; "invalid" for values outside the table.
std::string_view pnpMethodName(PnpSolver solver) noexcept;

// Whether a method can run here: true for OpenCvCurrent to OpenGvKneip, false otherwise.
bool pnpSolverAvailable(PnpSolver solver) noexcept;

// The method that poses cameras seeing beyond 90 degrees: OpenGvKneip for OpenCvCurrent, the method
// itself otherwise.
PnpSolver fullSpherePnpSolver(PnpSolver solver) noexcept;

// A fresh result of the given method: identity pose, nothing counted.
PnpResult freshPnpResult(PnpSolver solver);

// ---------------------------------------------------------------------------------------------------
// The entries. evidence is empty or holds one entry per correspondence. Focal lengths are in pixels;
// the bearing and normalized entries use them only to turn the pixel threshold into ray units.

// Bearings of any positive length. OpenCV-family and owned methods need every bearing in front
// (z > 1e-12): "FULL_SPHERE_BEARINGS_REQUIRE_CENTRAL_PNP", or with weighted evidence
// "WEIGHTED_FULL_SPHERE_PNP_REQUIRES_OWNED_CENTRAL_SOLVER".
PnpResult solvePnpRansacBearings(std::span<const Point3> points_3d, std::span<const Bearing> unit_bearings,
                                 const PnpRansacConfig& config, double focal_length_px,
                                 std::span<const CorrespondenceEvidence> evidence);

// Normalized image rays (x / z, y / z).
PnpResult solvePnpRansacNormalized(std::span<const Point3> points_3d, std::span<const Point2> normalized_rays,
                                   const PnpRansacConfig& config, double focal_length_px,
                                   std::span<const CorrespondenceEvidence> evidence);

// Pixels under the program's camera model. Frame cameras go through the normalized entry, fisheye
// cameras through the bearing entry with fullSpherePnpSolver of the configured method. Failures:
// "MISMATCHED_ARRAY_SIZES", "INVALID_CALIBRATION", "UNDISTORT_FAILED", "UNSUPPORTED_PROJECTION".
PnpResult solvePnpRansacCameraModel(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                    const CentralCameraCalibration& camera, const PnpRansacConfig& config,
                                    std::span<const CorrespondenceEvidence> evidence);

// Pixels of a pinhole camera with two radial terms (cx, cy absolute). OpenCV methods without weighted
// evidence hand the pixels and distortion to OpenCV; everything else is undistorted here first
// ("PINHOLE_UNDISTORT_FAILED").
PnpResult solvePnpRansacPinhole(std::span<const Point3> points_3d, std::span<const Point2> pixels, double f,
                                double cx, double cy, double k1, double k2, const PnpRansacConfig& config,
                                std::span<const CorrespondenceEvidence> evidence);

// The PoseLib slot: PoseLib is not part of this build, so these report "POSELIB_NOT_AVAILABLE"
// before looking at their inputs, and the minimal solver yields no pose.
PnpResult solvePoseLibDingRansacBearings(std::span<const Point3> points_3d, std::span<const Bearing> bearings,
                                         const PnpRansacConfig& config, double focal_length_px);
PnpResult solvePoseLibDingRansacNormalized(std::span<const Point3> points_3d, std::span<const Point2> normalized_rays,
                                           const PnpRansacConfig& config, double focal_length_px);
// Sets the four poses to identity and returns 0 solutions.
int solveDingP3p(const std::array<Bearing, 3>& bearings, const std::array<Point3, 3>& points,
                 std::array<PnpPose, 4>* poses);

}  // namespace halvestra::algorithms::sfm::geometry
