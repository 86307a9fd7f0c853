#pragma once

// Geometric routines shared by camera insertion and the bundle adjustments that use its calibrations:
// unprojection of observations, reprojection residuals, pose perturbation, percentiles, 3 x 3 solves,
// rotation conversions and a few vector and seed utilities. None keeps state; all are re-entrant.
//
// Conventions: a pose is the camera-to-world unit quaternion (w, x, y, z) followed by the camera centre
// C (7 values); rotation matrices are 3 x 3 row-major; a world point X has camera coordinates
// R^T (X - C), R being the quaternion's matrix. Calibrations here carry an absolute principal point
// (measured from the image's top-left corner), as camera insertion keeps them.
//
//   std::array<double, 2> residual{};
//   bool behind = false;
//   if (projectionResidual(pose, point, group.calibration, pixel, &residual, &behind)) { use(residual); }

#include <array>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"

namespace halvestra::algorithms::sfm {

using InsertionPose = std::array<double, kPoseValueCount>;  // qw, qx, qy, qz, Cx, Cy, Cz
using InsertionMatrix3 = std::array<double, 9>;             // row-major
using InsertionVector3 = std::array<double, 3>;
using InsertionQuaternion = std::array<double, 4>;          // w, x, y, z

// Undistorts a pixel through a calibration whose principal point is an absolute pixel position: the
// principal point is moved to the camera model's centre-offset form (cx - width / 2, cy - height / 2)
// and the pixel is undistorted by undistortFramePixel. False (outputs untouched) when that fails.
bool undistortPixelWithAbsolutePrincipalPoint(const CentralCameraCalibration& calibration, double u, double v,
                                              const FrameUndistortOptions& options, double* x, double* y);

// The normalized point and the unit bearing of an observed pixel through a calibration whose principal
// point is an absolute pixel position (50 iterations, tolerance 1e-10). Frame: normalized = (x/z, y/z)
// of the bearing, whose z must exceed 1e-12 (RuntimeAssertError otherwise); fisheye: the camera model's
// undistorted point. False when the pixel does not unproject. Both outputs are required.
bool observationDirections(const CentralCameraCalibration& calibration, const std::array<double, 2>& pixel,
                           std::array<double, 2>* normalized, std::array<double, 3>* unit_bearing);

// Solves A x = b by Gauss-Jordan elimination with partial pivoting (the first of equal pivots kept).
// False when a pivot falls below 1e-10 in magnitude or the solution is not finite. A null output raises
// RuntimeAssertError.
bool solveLinear3x3(const InsertionMatrix3& a, const InsertionVector3& b, InsertionVector3* solution);

// The inverse of A column by column through solveLinear3x3; false when any column fails. A null output
// raises RuntimeAssertError.
bool invert3x3(const InsertionMatrix3& a, InsertionMatrix3* inverse);

// The element at index floor(p (n - 1)) of the ascending sort of the values, without interpolation; -1
// for an empty list. An index outside the list (p outside [0, 1]) raises RuntimeAssertError.
double percentile(const std::vector<double>& values, double p);

// The pose moved along one of its six degrees of freedom: dimensions 0 to 2 multiply the quaternion on
// the right by the rotation of angle step about the x, y or z axis (no renormalization); 3 to 5 add
// step * translation_scale to the centre's x, y or z. Another dimension raises RuntimeAssertError.
InsertionPose perturbPose(const InsertionPose& pose, std::int32_t dimension, double step, double translation_scale);

// Projection of the point minus the observation, in pixels. A frame camera with the point at depth
// <= 1e-10 sets behind and fails; any non-finite camera coordinate, failed projection or non-finite pixel
// fails without behind. Fisheye cameras project points at any depth. Null outputs raise
// RuntimeAssertError.
bool projectionResidual(const InsertionPose& pose, const InsertionVector3& point,
                        const CentralCameraCalibration& calibration, const std::array<double, 2>& observation,
                        std::array<double, 2>* residual, bool* behind);

// The rotation of the normalized quaternion; a norm that is not finite or not above 1e-12 raises
// RuntimeAssertError.
InsertionMatrix3 quaternionToRotation(const InsertionQuaternion& q);

// The unit quaternion of a rotation (Shepperd's method) with w >= 0; a degenerate matrix (length before
// normalization not finite or not above 1e-12) raises RuntimeAssertError.
InsertionQuaternion rotationToQuaternion(const InsertionMatrix3& r);

// The angle of R1^T R2 in degrees, from its trace (cosine clamped to [-1, 1]).
double rotationMatrixAngleDegrees(const InsertionMatrix3& r1, const InsertionMatrix3& r2);

// World-to-camera transform of a pose, row-major 3 x 4: M = R^T, then t = -M C as the last column.
std::array<double, 12> poseProjectionMatrix(const InsertionPose& pose);

InsertionVector3 multiplyMatrixVector(const InsertionMatrix3& m, const InsertionVector3& v);
InsertionMatrix3 multiplyMatrices(const InsertionMatrix3& a, const InsertionMatrix3& b);
InsertionMatrix3 transposeRotation(const InsertionMatrix3& r);
double vectorNorm(const InsertionVector3& v);
// v / |v|, or the zero vector when |v| is not finite or not above 1e-12.
InsertionVector3 normalizeVector(const InsertionVector3& v);

// The unit world direction R(q) d of a camera-frame ray; the zero vector when its length is not finite
// or not above 1e-12.
InsertionVector3 worldRayDirection(const InsertionQuaternion& q, const InsertionVector3& d);

// seed + index * 0x9E3779B97F4A7C15, wrapping modulo 2^64.
std::uint64_t mixIndexIntoSeed(std::uint64_t seed, std::int64_t index);

}  // namespace halvestra::algorithms::sfm
