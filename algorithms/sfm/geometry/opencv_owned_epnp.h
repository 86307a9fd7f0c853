#pragma once

// Our EPnP solver for exactly five correspondences, the minimal sample of our PnP RANSAC. It follows
// OpenCV's calib3d EPnP step by step (constants, operation order, sign rules, Gauss-Newton iteration
// count, tie-breaks of the three approximations), so that on five points it gives cv::solvePnP's EPnP
// pose to rounding, but it keeps all of its state in fixed-size storage, its QR solver has a fixed
// six-row workspace, and it can take the null space of the 12x12 normal matrix from a symmetric
// eigen-decomposition instead of an SVD. It has no soft failures: degenerate samples give inaccurate
// or non-finite poses, which the RANSAC scoring rejects.
//
// Includes OpenCV: for the geometry library's own sources and tests only.

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>

namespace halvestra::algorithms::sfm::geometry {

struct OpenCvOwnedEpnpResult {
  std::array<double, 3> rotation_vector{};  // axis-angle, world to camera
  std::array<double, 3> translation{};      // world to camera: X maps to R X + t
  std::int32_t selected_approximation = -1;  // 1, 2 or 3: the approximation of the weights that won
};

// Five world points and five normalized image points; the camera matrix is the identity, so errors are
// in normalized units. Always returns true (a failed symmetric decomposition raises).
bool solveOpenCvOwnedEpnp(const std::array<cv::Point3f, 5>& world_points,
                          const std::array<cv::Point2f, 5>& image_points, OpenCvOwnedEpnpResult* result,
                          bool use_symmetric_mtm);

class OpenCvOwnedEpnp {
 public:
  static constexpr int kNumberOfCorrespondences = 5;

  // camera_matrix: 3x3, single or double precision. object_points: five 3D points, image_points: five
  // normalized 2D points, each single or double precision (any mix). Other counts raise.
  OpenCvOwnedEpnp(const cv::Mat& camera_matrix, const cv::Mat& object_points, const cv::Mat& input_image_points);

  // Writes R (3x3 double) and t (3x1 double) and returns the selected approximation (1, 2 or 3).
  int compute_pose(cv::Mat& rotation, cv::Mat& translation, bool use_symmetric_mtm);

  // Householder least squares of A X = b (CV_64F, continuous; A and b are overwritten). An all-zero
  // column ends the solve early and leaves X unwritten. More than six rows or columns raise.
  void qr_solve(cv::Mat& A, cv::Mat& b, cv::Mat& X);

 private:
  using Rotation = std::array<std::array<double, 3>, 3>;

  void chooseControlPoints();
  void computeBarycentricCoordinates();
  // R and t of one weight vector; returns the mean reprojection error in pixels.
  double computeRotationAndTranslation(const double* null_space_rows, const double* betas, Rotation& rotation,
                                       std::array<double, 3>& translation);
  void estimateRotationAndTranslation(Rotation& rotation, std::array<double, 3>& translation);
  double reprojectionError(const Rotation& rotation, const std::array<double, 3>& translation) const;
  void gaussNewton(const double* l_6x10, const double* rho, double* betas);

  double principal_u = 0.0;
  double principal_v = 0.0;
  double focal_u = 0.0;
  double focal_v = 0.0;
  double world_points[kNumberOfCorrespondences][3] = {};
  double image_points[kNumberOfCorrespondences][2] = {};  // pixels: x * focal_u + principal_u, ...
  double barycentric[kNumberOfCorrespondences][4] = {};
  double camera_points[kNumberOfCorrespondences][3] = {};
  std::int32_t correspondence_count = kNumberOfCorrespondences;
  double world_control_points[4][3] = {};
  double camera_control_points[4][3] = {};
  std::array<double, 6> A1{};  // QR workspace: Householder scalars
  std::array<double, 6> A2{};  // QR workspace: diagonal of R
};

}  // namespace halvestra::algorithms::sfm::geometry
