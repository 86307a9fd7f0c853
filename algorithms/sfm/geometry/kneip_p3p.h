#pragma once

// The minimal solvers of the bearing RANSAC (solveOpenGv): the adapter that takes one sample of
// correspondences, and our own Kneip P3P with its quartic root finder. The P3P follows the OpenGV
// formulation (the same frames, quartic, root order and pose recovery) with guards added: it never
// divides by a near-zero quantity nor takes the square root of a negative rounding residue, and it
// returns only the solutions that survive (zero to four). Degenerate triples give fewer or no poses,
// never NaN and never an exception. Only the Kneip method is enabled; the Gao P3P and the EPnP of the
// same family are refused.
//
// Poses are world to camera: a world point X is seen along rotation * (X - center).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"

namespace halvestra::algorithms::sfm::geometry {

struct OpenGvMinimalSolveResult {
  std::vector<PnpPose> poses;       // candidate poses, in the order of the quartic's roots
  bool backend_serialized = false;  // always false: the solvers here are reentrant
  std::string failure_reason;       // empty, or why the sample gave no pose
};

// Method indices: 0 Kneip, 1 Gao, 2 EPnP (only 0 is enabled). Checks, first failure wins:
// "INVALID_OPENGV_INPUT_SIZES" (point and bearing counts differ, or an empty sample),
// "OPENGV_SAMPLE_INDEX_OUT_OF_RANGE", "OPENGV_METHOD_DISABLED_UNSAFE_UPSTREAM",
// "OPENGV_KNEIP_REQUIRES_THREE_POINTS", "INVALID_OPENGV_KNEIP_BEARING" (a bearing of norm <= 1e-12 or
// not finite; others are normalized), "NO_FINITE_OPENGV_MODEL" (the P3P found nothing).
OpenGvMinimalSolveResult solveOpenGvMinimalSample(std::int32_t method, std::span<const Point3> points_3d,
                                                  std::span<const Bearing> bearings,
                                                  std::span<const std::int32_t> sample);

// Appends the zero to four poses of three unit bearings and their world points.
void solveKneipP3p(const std::array<Bearing, 3>& unit_bearings, const std::array<Point3, 3>& points,
                   std::vector<PnpPose>* poses);

// The real parts of the four roots of c0 x^4 + c1 x^3 + c2 x^2 + c3 x + c4 by Ferrari's method in complex
// arithmetic, or no roots when c0 is not finite or tiny (|c0| <= 1e-18) or the resolvent degenerates.
std::vector<double> solveQuarticRoots(const std::array<double, 5>& coefficients);

}  // namespace halvestra::algorithms::sfm::geometry
