#pragma once

// Our RANSAC on bearings for the bearing family of PnpSolver (OpenGvKneip; OpenGvGao and OpenGvEpnp
// have no enabled solver and end in "PNP_FAILED"). It takes full-sphere directions, so fisheye cameras
// seeing beyond 90 degrees are posed here. Errors are angular, shown in pixels as
// tan(angle) * focal_length_px; a direction at 90 degrees or more from its bearing is an outlier.
//
// Unweighted sampling is a partial Fisher-Yates shuffle driven by a 64-bit Mersenne Twister; with
// weighted evidence samples are drawn in proportion to weight and hypotheses are ranked by the summed
// weight of their inliers (then count, then truncated cost). The best pose is not refined here: bundle
// adjustment does that.

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"

namespace halvestra::algorithms::sfm::geometry {

// The support of one pose.
struct OpenGvModelScore {
  std::int32_t count = 0;  // inliers
  double weight = 0.0;     // summed evidence weight of the inliers, or the count without evidence
  double cost = 0.0;       // sum of min(threshold^2, error^2) times the weight
};

// Minimal sample size and solver index of a bearing-family method; any other method is an assertion
// failure.
int sampleSize(PnpSolver solver);
std::int32_t openGvMethod(PnpSolver solver);

OpenGvModelScore scoreModel(const PnpPose& pose, std::span<const Point3> points_3d, std::span<const Bearing> bearings,
                            double focal_length_px, double threshold_px,
                            std::span<const CorrespondenceEvidence> evidence);

// The ascending indices with an error of at most threshold_px, and their errors.
void collectInliers(const PnpPose& pose, std::span<const Point3> points_3d, std::span<const Bearing> bearings,
                    double focal_length_px, double threshold_px, std::vector<std::int32_t>* inliers,
                    std::vector<double>* residuals);

// Linear interpolation between the sorted values around p * (count - 1); -1 for no values.
double percentile(std::vector<double> values, double p);

// The whole RANSAC. Failures: "NOT_ENOUGH_POINTS", "NON_FINITE_NORMALIZED_RAY" (a bearing of norm
// <= 1e-12 or not finite), "NON_FINITE_3D_POINT", "PNP_FAILED", "INSUFFICIENT_INLIERS".
PnpResult solveOpenGv(std::span<const Point3> points_3d, std::span<const Bearing> bearings,
                      const PnpRansacConfig& config, double focal_length_px,
                      std::span<const CorrespondenceEvidence> evidence);

}  // namespace halvestra::algorithms::sfm::geometry
