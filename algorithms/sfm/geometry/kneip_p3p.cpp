#include "algorithms/sfm/geometry/kneip_p3p.h"

#include <cmath>
#include <complex>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace halvestra::algorithms::sfm::geometry {
namespace {

constexpr double kTiny = 1e-12;

std::array<double, 3> divided(const std::array<double, 3>& a, double divisor) {
  return {a[0] / divisor, a[1] / divisor, a[2] / divisor};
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
  using Eigen::Matrix3d;
  using Eigen::Vector3d;
  const auto vector = [](const std::array<double, 3>& v) { return Vector3d(v[0], v[1], v[2]); };
  Vector3d p1 = vector(points[0]);
  Vector3d p2 = vector(points[1]);
  const Vector3d p3 = vector(points[2]);
  const Vector3d p21 = p2 - p1;
  if (!(p21.cross(p3 - p1).norm() > kTiny)) {
    return;  // collinear or repeated world points
  }
  const double d12 = p21.norm();

  // The frame of the first two bearings: rows f1, e3 x f1, e3 = f1 x f2 normalized.
  Vector3d f1 = vector(unit_bearings[0]);
  Vector3d f2 = vector(unit_bearings[1]);
  const Vector3d f3 = vector(unit_bearings[2]);
  Matrix3d t;
  const auto bearing_frame = [&]() {
    Vector3d e3 = f1.cross(f2);
    const double e3_norm = e3.norm();
    if (!(e3_norm > kTiny)) {
      return false;
    }
    e3 = e3 / e3_norm;
    t.row(0) = f1.transpose();
    t.row(1) = e3.cross(f1).transpose();
    t.row(2) = e3.transpose();
    return true;
  };
  if (!bearing_frame()) {
    return;
  }
  Vector3d f3_local = t * f3;
  if (f3_local(2) > 0.0) {
    // Keep the third bearing on the negative side of the frame's plane: swap the first two.
    std::swap(f1, f2);
    std::swap(p1, p2);
    if (!bearing_frame()) {
      return;
    }
    f3_local = t * f3;
  }

  Vector3d u1 = p2 - p1;
  const double u1_norm = u1.norm();
  if (!(u1_norm > kTiny)) {
    return;
  }
  u1 = u1 / u1_norm;
  Vector3d u3 = u1.cross(p3 - p1);
  const double u3_norm = u3.norm();
  if (!(u3_norm > kTiny)) {
    return;
  }
  u3 = u3 / u3_norm;
  Matrix3d n;
  n.row(0) = u1.transpose();
  n.row(1) = u3.cross(u1).transpose();
  n.row(2) = u3.transpose();
  const Vector3d p3_local = n * (p3 - p1);

  if (!(std::fabs(f3_local(2)) > kTiny)) {
    return;
  }
  const double f_1 = f3_local(0) / f3_local(2);
  const double f_2 = f3_local(1) / f3_local(2);
  if (!(std::fabs(f_2) > kTiny)) {
    return;
  }
  const double p_1 = p3_local(0);
  const double p_2 = p3_local(1);

  const double cos_beta = f1.dot(f2);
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
    const double denominator = -f_1 * cos_theta * p_2 / f_2 + p_1 - d;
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
    Vector3d centre(d * cos_alpha * k, cos_theta * d * sin_alpha * k, sin_theta * d * sin_alpha * k);
    centre = p1 + n.transpose() * centre;
    Matrix3d rk;
    rk << -cos_alpha, -sin_alpha * cos_theta, -sin_alpha * sin_theta,  //
        sin_alpha, -cos_alpha * cos_theta, -cos_alpha * sin_theta,     //
        0.0, -sin_theta, cos_theta;
    // Camera to world; the pose keeps its transpose, stored column-major, which is this matrix stored
    // row-major.
    const Matrix3d camera_to_world = n.transpose() * rk.transpose() * t;
    if (!camera_to_world.allFinite() || !centre.allFinite()) {
      continue;  // only inputs near the overflow range get here
    }
    PnpPose pose;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        pose.rotation[static_cast<std::size_t>(i * 3 + j)] = camera_to_world(i, j);
      }
      pose.center[static_cast<std::size_t>(i)] = centre(i);
    }
    poses->push_back(pose);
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
