#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/numeric_diff_cost_function.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "algorithms/sfm/ba/backends/ceres/ceres_reprojection_functors.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {
namespace {

constexpr double kWidth = 1600.0;
constexpr double kHeight = 1200.0;
constexpr double kSigma = 1.7;

using Intrinsics = std::array<double, 13>;

Intrinsics distortedIntrinsics(double f) {
  return {f, 4.0, -3.0, 0.7, -0.4, -0.04, 0.006, -4e-4, 2e-5, 3e-4, -2e-4, 0.015, -0.004};
}

// One evaluation of a cost: residuals and the row-major Jacobian of every block.
struct Evaluation {
  bool ok = false;
  std::array<double, 2> residuals{};
  std::vector<std::vector<double>> jacobians;
};

Evaluation evaluateCost(const ceres::CostFunction& cost, const std::vector<const double*>& blocks) {
  Evaluation e;
  std::vector<double*> pointers;
  for (const int size : cost.parameter_block_sizes()) {
    e.jacobians.emplace_back(static_cast<std::size_t>(2 * size), -99.0);
    pointers.push_back(e.jacobians.back().data());
  }
  e.ok = cost.Evaluate(blocks.data(), e.residuals.data(), pointers.data());
  return e;
}

// Every entry agrees to 1e-8, relative to the larger magnitudes.
void expectSameEvaluation(const Evaluation& a, const Evaluation& b, const std::string& what) {
  ASSERT_TRUE(a.ok) << what;
  ASSERT_TRUE(b.ok) << what;
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(a.residuals[static_cast<std::size_t>(i)], b.residuals[static_cast<std::size_t>(i)], 1e-10) << what;
  }
  ASSERT_EQ(a.jacobians.size(), b.jacobians.size()) << what;
  for (std::size_t block = 0; block < a.jacobians.size(); ++block) {
    for (std::size_t i = 0; i < a.jacobians[block].size(); ++i) {
      const double x = a.jacobians[block][i];
      const double y = b.jacobians[block][i];
      EXPECT_NEAR(x, y, 1e-8 * std::max(1.0, std::max(std::abs(x), std::abs(y))))
          << what << " block " << block << " entry " << i;
    }
  }
}

void expectZeroJacobians(const Evaluation& e, std::size_t blocks, const std::string& what) {
  for (std::size_t block = 0; block < blocks; ++block) {
    for (const double value : e.jacobians[block]) {
      EXPECT_EQ(value, 0.0) << what << " block " << block;
    }
  }
}

struct Geometry {
  std::array<double, 7> pose{};
  std::array<double, 4> point{};
};

// A camera-to-world pose and a homogeneous point whose camera coordinates are the given ones.
Geometry geometryFor(const std::array<double, 3>& camera_point, double w) {
  const std::array<double, 4> q{0.9, 0.12, -0.25, 0.3};  // used unnormalised
  const std::array<double, 9> R{1.0 - 2.0 * (q[2] * q[2] + q[3] * q[3]), 2.0 * (q[1] * q[2] - q[0] * q[3]),
                                2.0 * (q[1] * q[3] + q[0] * q[2]),       2.0 * (q[1] * q[2] + q[0] * q[3]),
                                1.0 - 2.0 * (q[1] * q[1] + q[3] * q[3]), 2.0 * (q[2] * q[3] - q[0] * q[1]),
                                2.0 * (q[1] * q[3] - q[0] * q[2]),       2.0 * (q[2] * q[3] + q[0] * q[1]),
                                1.0 - 2.0 * (q[1] * q[1] + q[2] * q[2])};
  // Solve R^T (P - C) = camera for P with a small linear solve (R is not orthonormal here).
  const std::array<double, 3> centre{0.5, -1.0, 2.0};
  // R^T x = c: solve by Cramer's rule on R^T.
  const double a[3][3] = {{R[0], R[3], R[6]}, {R[1], R[4], R[7]}, {R[2], R[5], R[8]}};
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  double d[3];
  for (int column = 0; column < 3; ++column) {
    double m[3][3];
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        m[r][c] = c == column ? camera_point[static_cast<std::size_t>(r)] : a[r][c];
      }
    }
    d[column] = (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                 m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0])) /
                det;
  }
  Geometry g;
  g.pose = {q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]};
  g.point = {(centre[0] + d[0]) * w, (centre[1] + d[1]) * w, (centre[2] + d[2]) * w, w};
  return g;
}

// A camera at the origin looking along world z and a point exactly on its axis at the given depth.
Geometry axisGeometry(double depth) {
  Geometry g;
  g.pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  g.point = {0.0, 0.0, depth, 1.0};
  return g;
}

// The frame projection with negative depths allowed, for numeric differentiation of the signed-depth
// variant.
struct SignedDepthFrameFunctor {
  double observed_x;
  double observed_y;
  template <class T>
  bool operator()(const T* pose, const T* point, const T* intrinsics, T* residuals) const {
    T u;
    T v;
    if (!projectHomogeneousPoint(CentralCameraProjection::Frame, pose, point, intrinsics, kWidth, kHeight, true, &u,
                                 &v)) {
      residuals[0] = T(observed_x);
      residuals[1] = T(observed_y);
      return true;
    }
    residuals[0] = (T(observed_x) - u) / kSigma;
    residuals[1] = (T(observed_y) - v) / kSigma;
    return true;
  }
};

// Ridders' method from a small first step, so that no probe crosses the radius bound or the optical axis.
ceres::NumericDiffOptions riddersOptions() {
  ceres::NumericDiffOptions options;
  options.ridders_relative_initial_step_size = 1e-4;
  return options;
}

template <class Cost, class Functor>
std::unique_ptr<Cost> numericCost(const Functor& functor) {
  return std::make_unique<Cost>(new Functor(functor), ceres::TAKE_OWNERSHIP, 2, riddersOptions());
}

using AutoFrame = ceres::AutoDiffCostFunction<CeresMetashapeReprojectionFunctor, 2, 7, 4, 13>;
using NumericFrame = ceres::NumericDiffCostFunction<CeresMetashapeReprojectionFunctor, ceres::RIDDERS, 2, 7, 4, 13>;
using AutoFixed = ceres::AutoDiffCostFunction<CeresMetashapeFixedIntrinsicsReprojectionFunctor, 2, 7, 4>;
using NumericFixed =
    ceres::NumericDiffCostFunction<CeresMetashapeFixedIntrinsicsReprojectionFunctor, ceres::RIDDERS, 2, 7, 4>;

CeresMetashapeReprojectionFunctor functorFor(CentralCameraProjection projection) {
  CeresMetashapeReprojectionFunctor f;
  f.observed_x = 812.0;
  f.observed_y = 588.0;
  f.sigma_pixels = kSigma;
  f.width = kWidth;
  f.height = kHeight;
  f.camera_model = static_cast<int>(projection);
  return f;
}

struct PolicyCase {
  const char* name;
  std::array<double, 3> camera_point;
  double w;
  bool valid;  // the projection succeeds
};

// The analytic frame costs agree with automatic differentiation and with Ridders numeric
// differentiation to 1e-8, for valid projections across the radius range and for every kind of invalid
// projection (the constant-fallback policy: raw observation, zero derivatives).
TEST(CeresFrameAnalyticCost, MatchesAutomaticAndNumericDifferentiation) {
  const PolicyCase cases[] = {
      {"centre", {0.01, -0.02, 3.0}, 0.8, true},          {"mid_field", {0.9, -0.6, 2.0}, 1.3, true},
      {"near_radius_bound", {1.35, 1.4, 1.0}, 0.5, true}, {"negative_w", {0.3, 0.2, 4.0}, -0.7, true},
      {"behind_camera", {0.3, 0.2, -4.0}, 1.0, false},    {"beyond_radius_bound", {1.5, 1.4, 1.0}, 1.0, false},
  };
  const Intrinsics k = distortedIntrinsics(1100.0);
  const CeresMetashapeReprojectionFunctor functor = functorFor(CentralCameraProjection::Frame);
  const AutoFrame automatic(new CeresMetashapeReprojectionFunctor(functor));
  const auto numeric_cost = numericCost<NumericFrame>(functor);
  const NumericFrame& numeric = *numeric_cost;
  for (const bool lightweight : {false, true}) {
    const CeresFrameAnalyticCost analytic(functor.observed_x, functor.observed_y, kSigma, kWidth, kHeight, lightweight,
                                          true, false);
    for (const PolicyCase& c : cases) {
      const Geometry g = geometryFor(c.camera_point, c.w);
      const std::vector<const double*> blocks{g.pose.data(), g.point.data(), k.data()};
      const Evaluation a = evaluateCost(analytic, blocks);
      const std::string what = std::string(c.name) + (lightweight ? " lightweight" : "");
      expectSameEvaluation(a, evaluateCost(automatic, blocks), what + " vs autodiff");
      expectSameEvaluation(a, evaluateCost(numeric, blocks), what + " vs numeric");
      if (!c.valid) {
        EXPECT_EQ(a.residuals[0], functor.observed_x) << what;
        EXPECT_EQ(a.residuals[1], functor.observed_y) << what;
        expectZeroJacobians(a, 3, what);
      }
      // The fixed-intrinsics cost is the same without the intrinsics block.
      const CeresFixedFrameAnalyticCost fixed(functor.observed_x, functor.observed_y, kSigma, kWidth, kHeight, k.data(),
                                              false);
      const Evaluation f = evaluateCost(fixed, {g.pose.data(), g.point.data()});
      Evaluation trimmed = a;
      trimmed.jacobians.resize(2);
      expectSameEvaluation(f, trimmed, what + " fixed");
    }
  }
}

// With the consistent-invalid-Jacobian switch off, an invalid projection keeps the analytic intrinsics
// Jacobian while its pose and point Jacobians are zero.
TEST(CeresFrameAnalyticCost, InconsistentPolicyKeepsTheIntrinsicsJacobian) {
  const Intrinsics k = distortedIntrinsics(1100.0);
  const CeresFrameAnalyticCost cost(800.0, 600.0, kSigma, kWidth, kHeight, false, false, false);
  const Geometry beyond = geometryFor({1.5, 1.4, 1.0}, 1.0);
  const Evaluation e = evaluateCost(cost, {beyond.pose.data(), beyond.point.data(), k.data()});
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.residuals[0], 800.0);
  expectZeroJacobians(e, 2, "beyond radius");
  EXPECT_NE(e.jacobians[2][0], 0.0);
  EXPECT_EQ(e.jacobians[2][1], -1.0 / kSigma);
  // Behind the camera the depth test also fails for the intrinsics Jacobian: all zero.
  const Geometry behind = geometryFor({0.3, 0.2, -4.0}, 1.0);
  const Evaluation b = evaluateCost(cost, {behind.pose.data(), behind.point.data(), k.data()});
  expectZeroJacobians(b, 3, "behind");
}

TEST(CeresFrameAnalyticCost, SignedDepthAcceptsPointsBehindTheCamera) {
  const Intrinsics k = distortedIntrinsics(1100.0);
  const CeresFrameAnalyticCost cost(812.0, 588.0, kSigma, kWidth, kHeight, true, true, true);
  const auto numeric_cost =
      numericCost<ceres::NumericDiffCostFunction<SignedDepthFrameFunctor, ceres::RIDDERS, 2, 7, 4, 13>>(
          SignedDepthFrameFunctor{812.0, 588.0});
  const auto& numeric = *numeric_cost;
  const Geometry behind = geometryFor({0.3, 0.2, -4.0}, 1.0);
  const std::vector<const double*> blocks{behind.pose.data(), behind.point.data(), k.data()};
  const Evaluation a = evaluateCost(cost, blocks);
  EXPECT_NE(a.residuals[0], 812.0);
  expectSameEvaluation(a, evaluateCost(numeric, blocks), "behind with signed depth");
  // Zero depth still fails.
  const Geometry on_plane = geometryFor({0.3, 0.2, 0.0}, 1.0);
  const Evaluation z = evaluateCost(cost, {on_plane.pose.data(), on_plane.point.data(), k.data()});
  EXPECT_EQ(z.residuals[0], 812.0);
}

TEST(CeresFrameAnalyticCost, TinyWAndTheOpticalAxis) {
  const Intrinsics k = distortedIntrinsics(1100.0);
  const CeresFrameAnalyticCost cost(812.0, 588.0, kSigma, kWidth, kHeight, true, true, false);
  // W = 1e-16: the residual comes from the projection, the Jacobians are zero.
  Geometry tiny = geometryFor({0.2, 0.1, 3.0}, 1.0);
  for (int i = 0; i < 3; ++i) {
    tiny.point[static_cast<std::size_t>(i)] *= 1e-16;
  }
  tiny.point[3] = 1e-16;
  const Evaluation t = evaluateCost(cost, {tiny.pose.data(), tiny.point.data(), k.data()});
  EXPECT_NE(t.residuals[0], 812.0);
  expectZeroJacobians(t, 2, "tiny W");
  // All intrinsics zero except f, a point on the axis at depth 1.
  Intrinsics plain{};
  plain[0] = 1000.0;
  const Geometry axis = geometryFor({0.0, 0.0, 1.0}, 1.0);
  const Evaluation e = evaluateCost(cost, {axis.pose.data(), axis.point.data(), plain.data()});
  EXPECT_NEAR(e.residuals[0], (812.0 - 800.0) / kSigma, 1e-9);
  EXPECT_NEAR(e.residuals[1], (588.0 - 600.0) / kSigma, 1e-9);
  EXPECT_EQ(e.jacobians[2][1], -1.0 / kSigma);
  EXPECT_EQ(e.jacobians[2][13 + 2], -1.0 / kSigma);
  for (int i = 5; i < 13; ++i) {
    EXPECT_NEAR(e.jacobians[2][static_cast<std::size_t>(i)], 0.0, 1e-12) << i;
    EXPECT_NEAR(e.jacobians[2][static_cast<std::size_t>(13 + i)], 0.0, 1e-12) << i;
  }
  EXPECT_THROW(FrameAnalyticEvaluator(1.0, 1.0, 1.0, kWidth, kHeight, nullptr, false),
               base::rassert::RuntimeAssertError);
}

// The fisheye functors (optimised and constant intrinsics) agree with Ridders numeric differentiation
// and with the factor's own forward-mode Jacobian to 1e-8, beyond 90 degrees and for the invalid policy.
TEST(CeresFisheyeFunctors, MatchNumericDifferentiationAndTheFactor) {
  const PolicyCase cases[] = {
      {"centre", {0.01, -0.02, 3.0}, 0.8, true},
      {"wide", {1.5, -1.1, 0.4}, 1.2, true},
      {"behind_image_plane", {1.5, 0.6, -0.3}, 0.9, true},
      {"behind_on_axis", {0.0, 0.0, -2.0}, 1.0, false},
  };
  for (const CentralCameraProjection projection :
       {CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
    const Intrinsics k = distortedIntrinsics(380.0);
    const CeresMetashapeReprojectionFunctor functor = functorFor(projection);
    const AutoFrame automatic(new CeresMetashapeReprojectionFunctor(functor));
    const auto numeric_cost = numericCost<NumericFrame>(functor);
    const NumericFrame& numeric = *numeric_cost;
    CeresMetashapeFixedIntrinsicsReprojectionFunctor fixed_functor;
    fixed_functor.observed_x = functor.observed_x;
    fixed_functor.observed_y = functor.observed_y;
    fixed_functor.sigma_pixels = kSigma;
    fixed_functor.width = kWidth;
    fixed_functor.height = kHeight;
    fixed_functor.intrinsics = k;
    fixed_functor.camera_model = functor.camera_model;
    const AutoFixed fixed_automatic(new CeresMetashapeFixedIntrinsicsReprojectionFunctor(fixed_functor));
    const auto fixed_numeric_cost = numericCost<NumericFixed>(fixed_functor);
    const NumericFixed& fixed_numeric = *fixed_numeric_cost;
    const MetashapeReprojectionFactor factor(functor.observed_x, functor.observed_y, kSigma, kWidth, kHeight,
                                             projection);
    for (const PolicyCase& c : cases) {
      const std::string what = std::string(c.name) + " model " + std::to_string(functor.camera_model);
      const Geometry g = c.camera_point[0] == 0.0 && c.camera_point[1] == 0.0 ? axisGeometry(c.camera_point[2])
                                                                              : geometryFor(c.camera_point, c.w);
      const std::vector<const double*> blocks{g.pose.data(), g.point.data(), k.data()};
      const Evaluation a = evaluateCost(automatic, blocks);
      const Evaluation f = evaluateCost(fixed_automatic, {g.pose.data(), g.point.data()});
      Evaluation trimmed = a;
      trimmed.jacobians.resize(2);
      expectSameEvaluation(f, trimmed, what + " fixed");
      // The only fisheye point that does not project lies on the axis behind the camera, and every
      // neighbour of it projects (near 180 degrees), so differences there measure nothing.
      if (c.valid) {
        expectSameEvaluation(a, evaluateCost(numeric, blocks), what + " vs numeric");
        expectSameEvaluation(f, evaluateCost(fixed_numeric, {g.pose.data(), g.point.data()}), what + " fixed numeric");
      }
      if (c.valid) {
        Evaluation from_factor;
        from_factor.jacobians = {std::vector<double>(14), std::vector<double>(8), std::vector<double>(26)};
        double* jacobians[3] = {from_factor.jacobians[0].data(), from_factor.jacobians[1].data(),
                                from_factor.jacobians[2].data()};
        from_factor.ok = factor.evaluate(blocks.data(), from_factor.residuals.data(), jacobians);
        expectSameEvaluation(a, from_factor, what + " vs factor");
      } else {
        EXPECT_EQ(a.residuals[0], functor.observed_x);
        expectZeroJacobians(a, 3, what);
      }
    }
  }
}

TEST(CeresFisheyeFunctors, AxisPointsCarryOnlyPrincipalPointDerivatives) {
  const Intrinsics k = distortedIntrinsics(380.0);
  const CeresMetashapeReprojectionFunctor functor = functorFor(CentralCameraProjection::Equisolid);
  const AutoFrame automatic(new CeresMetashapeReprojectionFunctor(functor));
  const Geometry g = axisGeometry(2.5);
  const Evaluation e = evaluateCost(automatic, {g.pose.data(), g.point.data(), k.data()});
  EXPECT_NEAR(e.residuals[0], (functor.observed_x - (kWidth / 2.0 + k[1])) / kSigma, 1e-9);
  expectZeroJacobians(e, 2, "axis");
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(e.jacobians[2][static_cast<std::size_t>(i)], i == 1 ? -1.0 / kSigma : 0.0) << i;
    EXPECT_EQ(e.jacobians[2][static_cast<std::size_t>(13 + i)], i == 2 ? -1.0 / kSigma : 0.0) << i;
  }
}

TEST(CeresRigReprojectionFunctor, ComposesCaptureAndRolePoses) {
  const Intrinsics k = distortedIntrinsics(900.0);
  CeresRigReprojectionFunctor rig;
  rig.observed_x = 700.0;
  rig.observed_y = 650.0;
  rig.sigma_pixels = kSigma;
  rig.width = kWidth;
  rig.height = kHeight;
  rig.camera_model = 0;
  CeresMetashapeReprojectionFunctor plain = functorFor(CentralCameraProjection::Frame);
  plain.observed_x = 700.0;
  plain.observed_y = 650.0;
  const Geometry g = geometryFor({0.4, -0.2, 3.0}, 1.0);
  const double identity[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  double a[2];
  double b[2];
  ASSERT_TRUE(rig(g.pose.data(), identity, g.point.data(), k.data(), a));
  ASSERT_TRUE(plain(g.pose.data(), g.point.data(), k.data(), b));
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  // A capture quaternion of norm 2 rotates the role offset by its normalised form while the composed
  // quaternion keeps the product as it is.
  const double s = std::sqrt(0.5);
  const double capture[7] = {2.0 * s, 0.0, 0.0, 2.0 * s, 1.0, 2.0, 3.0};  // 90 degrees about z, norm 2
  const double role[7] = {1.0, 0.0, 0.0, 0.0, 0.5, 0.0, 0.0};
  const double composed[7] = {2.0 * s, 0.0, 0.0, 2.0 * s, 1.0, 2.5, 3.0};
  ASSERT_TRUE(rig(capture, role, g.point.data(), k.data(), a));
  ASSERT_TRUE(plain(composed, g.point.data(), k.data(), b));
  EXPECT_NEAR(a[0], b[0], 1e-9);
  EXPECT_NEAR(a[1], b[1], 1e-9);
  // Automatic differentiation of the rig functor agrees with numeric differentiation.
  const ceres::AutoDiffCostFunction<CeresRigReprojectionFunctor, 2, 7, 7, 4, 13> automatic(
      new CeresRigReprojectionFunctor(rig));
  const auto numeric =
      numericCost<ceres::NumericDiffCostFunction<CeresRigReprojectionFunctor, ceres::RIDDERS, 2, 7, 7, 4, 13>>(rig);
  const double role_pose[7] = {0.99, 0.05, -0.03, 0.02, 0.1, -0.05, 0.02};
  const std::vector<const double*> blocks{g.pose.data(), role_pose, g.point.data(), k.data()};
  expectSameEvaluation(evaluateCost(automatic, blocks), evaluateCost(*numeric, blocks), "rig");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
