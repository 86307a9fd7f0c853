#include "algorithms/sfm/geometry/kneip_p3p.h"

#include <cmath>
#include <complex>

namespace halvestra::algorithms::sfm::geometry {
namespace {

using Vector3 = std::array<double, 3>;
using Rows3 = std::array<Vector3, 3>;  // a 3x3 matrix by rows

constexpr double kTiny = 1e-12;

Vector3 minus(const Vector3& a, const Vector3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Vector3 cross(const Vector3& a, const Vector3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const Vector3& a, const Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double norm(const Vector3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

Vector3 divided(const Vector3& a, double divisor) { return {a[0] / divisor, a[1] / divisor, a[2] / divisor}; }

Vector3 times(const Rows3& m, const Vector3& v) { return {dot(m[0], v), dot(m[1], v), dot(m[2], v)}; }

// The frame of the first two bearings: rows e1 = f1, e2 = e3 x e1, e3 = f1 x f2 normalized. False
// when f1 and f2 are (anti)parallel.
bool bearingFrame(const Vector3& f1, const Vector3& f2, Rows3* frame) {
  Vector3 e3 = cross(f1, f2);
  const double e3_norm = norm(e3);
  if (!(e3_norm > kTiny)) {
    return false;
  }
  e3 = divided(e3, e3_norm);
  *frame = {f1, cross(e3, f1), e3};
  return true;
}

}  // namespace

std::vector<double> solveQuarticRoots(const std::array<double, 5>& coefficients) {
  using Complex = std::complex<double>;
  const double a = coefficients[0];
  const double b = coefficients[1];
  const double c = coefficients[2];
  const double d = coefficients[3];
  const double e = coefficients[4];
  if (!std::isfinite(a) || std::fabs(a) <= 1e-18) {
    return {};
  }
  const double a2 = a * a;
  const double b2 = b * b;
  const double a3 = a2 * a;
  const double b3 = b2 * b;
  const double a4 = a3 * a;
  const double b4 = b3 * b;

  const double alpha = -3.0 * b2 / (8.0 * a2) + c / a;
  const double beta = b3 / (8.0 * a3) - b * c / (2.0 * a2) + d / a;
  const double gamma = -3.0 * b4 / (256.0 * a4) + b2 * c / (16.0 * a3) - b * d / (4.0 * a2) + e / a;
  const double alpha2 = alpha * alpha;
  const double alpha3 = alpha2 * alpha;

  const Complex p(-alpha2 / 12.0 - gamma, 0.0);
  const Complex q(-alpha3 / 108.0 + alpha * gamma / 3.0 - beta * beta / 8.0, 0.0);
  const Complex r = -q / 2.0 + std::sqrt(std::pow(q, 2.0) / 4.0 + std::pow(p, 3.0) / 27.0);
  const Complex u = std::pow(r, 1.0 / 3.0);
  const Complex y = std::abs(u) <= 1e-18 ? -5.0 * alpha / 6.0 - std::pow(q, 1.0 / 3.0)
                                         : -5.0 * alpha / 6.0 - p / (3.0 * u) + u;
  const Complex w = std::sqrt(alpha + 2.0 * y);
  if (std::abs(w) <= 1e-18) {
    return {};
  }
  const Complex shift(-b / (4.0 * a), 0.0);
  const Complex plus_branch = std::sqrt(-(3.0 * alpha + 2.0 * y + 2.0 * beta / w));
  const Complex minus_branch = std::sqrt(-(3.0 * alpha + 2.0 * y - 2.0 * beta / w));
  return {(shift + 0.5 * (w + plus_branch)).real(), (shift + 0.5 * (w - plus_branch)).real(),
          (shift + 0.5 * (-w + minus_branch)).real(), (shift + 0.5 * (-w - minus_branch)).real()};
}

void solveKneipP3p(const std::array<Bearing, 3>& unit_bearings, const std::array<Point3, 3>& points,
                   std::vector<PnpPose>* poses) {
  Vector3 p1 = points[0];
  Vector3 p2 = points[1];
  const Vector3 p3 = points[2];
  const Vector3 p21 = minus(p2, p1);
  if (!(norm(cross(p21, minus(p3, p1))) > kTiny)) {
    return;  // collinear or repeated world points
  }
  const double d12 = norm(p21);

  Vector3 f1 = unit_bearings[0];
  Vector3 f2 = unit_bearings[1];
  const Vector3& f3 = unit_bearings[2];
  Rows3 t{};
  if (!bearingFrame(f1, f2, &t)) {
    return;
  }
  Vector3 f3_local = times(t, f3);
  if (f3_local[2] > 0.0) {
    // Keep the third bearing on the negative side of the frame's plane: swap the first two.
    std::swap(f1, f2);
    std::swap(p1, p2);
    if (!bearingFrame(f1, f2, &t)) {
      return;
    }
    f3_local = times(t, f3);
  }

  Vector3 u1 = minus(p2, p1);
  const double u1_norm = norm(u1);
  if (!(u1_norm > kTiny)) {
    return;
  }
  u1 = divided(u1, u1_norm);
  Vector3 u3 = cross(u1, minus(p3, p1));
  const double u3_norm = norm(u3);
  if (!(u3_norm > kTiny)) {
    return;
  }
  u3 = divided(u3, u3_norm);
  const Rows3 n{u1, cross(u3, u1), u3};
  const Vector3 p3_local = times(n, minus(p3, p1));

  if (!(std::fabs(f3_local[2]) > kTiny)) {
    return;
  }
  const double f_1 = f3_local[0] / f3_local[2];
  const double f_2 = f3_local[1] / f3_local[2];
  if (!(std::fabs(f_2) > kTiny)) {
    return;
  }
  const double p_1 = p3_local[0];
  const double p_2 = p3_local[1];

  const double cos_beta = dot(f1, f2);
  const double sin_beta_squared = 1.0 - cos_beta * cos_beta;
  if (!(sin_beta_squared > kTiny)) {
    return;
  }
  double b = std::sqrt(std::fmax(1.0 / sin_beta_squared - 1.0, 0.0));
  if (cos_beta < 0.0) {
    b = -b;
  }

  const double d = d12;
  const double f_1_2 = f_1 * f_1;
  const double f_2_2 = f_2 * f_2;
  const double p_1_2 = p_1 * p_1;
  const double p_1_3 = p_1_2 * p_1;
  const double p_1_4 = p_1_3 * p_1;
  const double p_2_2 = p_2 * p_2;
  const double p_2_3 = p_2_2 * p_2;
  const double p_2_4 = p_2_3 * p_2;
  const double d_2 = d * d;
  const double b_2 = b * b;

  std::array<double, 5> factors{};
  factors[0] = -f_2_2 * p_2_4 - p_2_4 * f_1_2 - p_2_4;
  factors[1] = 2.0 * p_2_3 * d * b + 2.0 * f_2_2 * p_2_3 * d * b - 2.0 * f_2 * p_2_3 * f_1 * d;
  factors[2] = -f_2_2 * p_2_2 * p_1_2 - f_2_2 * p_2_2 * d_2 * b_2 - f_2_2 * p_2_2 * d_2 + f_2_2 * p_2_4 +
               p_2_4 * f_1_2 + 2.0 * p_1 * p_2_2 * d + 2.0 * f_1 * f_2 * p_1 * p_2_2 * d * b -
               p_2_2 * p_1_2 * f_1_2 + 2.0 * p_1 * p_2_2 * f_2_2 * d - p_2_2 * d_2 * b_2 - 2.0 * p_1_2 * p_2_2;
  factors[3] = 2.0 * p_1_2 * p_2 * d * b + 2.0 * f_2 * p_2_3 * f_1 * d - 2.0 * f_2_2 * p_2_3 * d * b -
               2.0 * p_1 * p_2 * d_2 * b;
  factors[4] = -2.0 * f_2 * p_2_2 * f_1 * p_1 * d * b + f_2_2 * p_2_2 * d_2 + 2.0 * p_1_3 * d - p_1_2 * d_2 +
               f_2_2 * p_1_2 * p_2_2 - p_1_4 - 2.0 * f_2_2 * p_2_2 * p_1 * d + p_2_2 * f_1_2 * p_1_2 +
               f_2_2 * p_2_2 * d_2 * b_2;

  for (const double cos_theta : solveQuarticRoots(factors)) {
    if (!std::isfinite(cos_theta) || std::fabs(cos_theta) > 1.0) {
      continue;
    }
    const double denominator = p_1 - cos_theta * f_1 * p_2 / f_2 - d;
    if (!(std::fabs(denominator) > kTiny)) {
      continue;
    }
    const double cot_alpha = (-f_1 * p_1 / f_2 - cos_theta * p_2 + d * b) / denominator;
    const double sin_theta = std::sqrt(std::fmax(1.0 - cos_theta * cos_theta, 0.0));
    const double sin_alpha = std::sqrt(1.0 / (cot_alpha * cot_alpha + 1.0));
    double cos_alpha = std::sqrt(std::fmax(1.0 - sin_alpha * sin_alpha, 0.0));
    if (cot_alpha < 0.0) {
      cos_alpha = -cos_alpha;
    }

    const double k = sin_alpha * b + cos_alpha;
    const Vector3 centre_local{d * cos_alpha * k, cos_theta * d * sin_alpha * k, sin_theta * d * sin_alpha * k};
    PnpPose pose;
    for (std::size_t i = 0; i < 3; ++i) {
      // P1 + N^T centre_local
      pose.center[i] = p1[i] + n[0][i] * centre_local[0] + n[1][i] * centre_local[1] + n[2][i] * centre_local[2];
    }
    const Rows3 rk{Vector3{-cos_alpha, -sin_alpha * cos_theta, -sin_alpha * sin_theta},
                   Vector3{sin_alpha, -cos_alpha * cos_theta, -cos_alpha * sin_theta},
                   Vector3{0.0, -sin_theta, cos_theta}};
    // Camera to world M = N^T Rk^T T; the pose keeps its transpose, stored column-major, which is M
    // stored row-major.
    Rows3 nt_rkt{};
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        nt_rkt[i][j] = n[0][i] * rk[j][0] + n[1][i] * rk[j][1] + n[2][i] * rk[j][2];
      }
    }
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        pose.rotation[i * 3 + j] = nt_rkt[i][0] * t[0][j] + nt_rkt[i][1] * t[1][j] + nt_rkt[i][2] * t[2][j];
      }
    }
    bool finite = true;
    for (const double value : pose.rotation) {
      finite = finite && std::isfinite(value);
    }
    for (const double value : pose.center) {
      finite = finite && std::isfinite(value);
    }
    if (finite) {  // only inputs near the overflow range get here with a non-finite pose
      poses->push_back(pose);
    }
  }
}

OpenGvMinimalSolveResult solveOpenGvMinimalSample(std::int32_t method, std::span<const Point3> points_3d,
                                                  std::span<const Bearing> bearings,
                                                  std::span<const std::int32_t> sample) {
  OpenGvMinimalSolveResult result;
  if (points_3d.size() != bearings.size() || sample.empty()) {
    result.failure_reason = "INVALID_OPENGV_INPUT_SIZES";
    return result;
  }
  for (const std::int32_t index : sample) {
    if (index < 0 || static_cast<std::size_t>(index) >= points_3d.size()) {
      result.failure_reason = "OPENGV_SAMPLE_INDEX_OUT_OF_RANGE";
      return result;
    }
  }
  if (method != 0) {
    result.failure_reason = "OPENGV_METHOD_DISABLED_UNSAFE_UPSTREAM";
    return result;
  }
  if (sample.size() != 3U) {
    result.failure_reason = "OPENGV_KNEIP_REQUIRES_THREE_POINTS";
    return result;
  }
  std::array<Bearing, 3> unit_bearings{};
  std::array<Point3, 3> points{};
  for (std::size_t k = 0; k < 3U; ++k) {
    const auto index = static_cast<std::size_t>(sample[k]);
    const Bearing& bearing = bearings[index];
    const double length = std::sqrt((bearing[1] * bearing[1] + bearing[0] * bearing[0]) + bearing[2] * bearing[2]);
    if (!std::isfinite(length) || length <= kTiny) {
      result.failure_reason = "INVALID_OPENGV_KNEIP_BEARING";
      return result;
    }
    unit_bearings[k] = divided(bearing, length);
    points[k] = points_3d[index];
  }
  solveKneipP3p(unit_bearings, points, &result.poses);
  if (result.poses.empty()) {
    result.failure_reason = "NO_FINITE_OPENGV_MODEL";
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm::geometry
