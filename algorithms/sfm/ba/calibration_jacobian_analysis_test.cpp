#include "algorithms/sfm/ba/calibration_jacobian_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One camera at the origin looking down +z, a 13-value calibration block (f 500, principal point 320,
// 240 absolute, some radial distortion) and one frame-model factor per point.
struct AnalysisScene {
  BaProblem problem;
  ParameterBlockId pose = 0;
  ParameterBlockId calibration = 0;
  BaSolveResult result;

  explicit AnalysisScene(const std::vector<std::array<double, 3>>& points, double k1 = -0.05) {
    const double pose_values[7] = {1, 0, 0, 0, 0, 0, 0};
    pose = problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, pose_values, 7, false, "cam");
    const double intrinsics[13] = {500, 320, 240, 0, 0, k1, 0.01, 0, 0, 0, 0, 0, 0};
    calibration =
        problem.addParameterBlock(BaParameterBlockType::IntrinsicsMetashapeFrame, kNoManifold, intrinsics, 13, false, "k");
    for (const auto& p : points) {
      const double point[4] = {p[0], p[1], p[2], 1.0};
      const ParameterBlockId block =
          problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, kNoManifold, point, 4, false, "pt");
      problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(0.0, 0.0, 1.0, 0.0, 0.0,
                                                                      CentralCameraProjection::Frame),
                        {pose, block, calibration}, "fr");
    }
    for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
      result.parameter_values.push_back(problem.parameterBlock(static_cast<ParameterBlockId>(id)).values);
    }
  }
};

std::vector<std::array<double, 3>> gridPoints(int count) {
  std::vector<std::array<double, 3>> points;
  for (int i = 0; i < count; ++i) {
    points.push_back({-0.5 + 0.09 * (i % 12), -0.4 + 0.07 * ((i / 12) % 12), 1.0 + 0.01 * (i % 7)});
  }
  return points;
}

TEST(CalibrationJacobianAnalysis, NothingSelectedNeedsNoProblem) {
  const CalibrationJacobianAnalysis analysis = analyzeCalibrationJacobian(BaProblem{}, BaSolveResult{}, 42, {});
  EXPECT_EQ(analysis.sampled_observations, 0);
  EXPECT_EQ(analysis.near_null, 0);
  EXPECT_EQ(analysis.max_abs_correlation, 0.0);
  EXPECT_EQ(analysis.normalized_gram_condition_proxy, 1.0);
}

TEST(CalibrationJacobianAnalysis, DegenerateSamplesGiveNullDirectionsAndAnInfiniteProxy) {
  AnalysisScene scene(gridPoints(20));
  // A block no factor uses.
  CalibrationJacobianAnalysis unused = analyzeCalibrationJacobian(scene.problem, scene.result, scene.pose, {0, 5});
  EXPECT_EQ(unused.sampled_observations, 0);
  EXPECT_EQ(unused.near_null, 2);
  EXPECT_EQ(unused.normalized_gram_condition_proxy, kInf);

  // Points on the image's horizontal axis: the skew b2 has no influence.
  AnalysisScene flat({{0.1, 0.0, 1.0}, {-0.3, 0.0, 2.0}, {0.5, 0.0, 1.5}});
  const CalibrationJacobianAnalysis skew =
      analyzeCalibrationJacobian(flat.problem, flat.result, flat.calibration, {kFrameF, kFrameB2});
  EXPECT_EQ(skew.sampled_observations, 3);
  EXPECT_EQ(skew.near_null, 1);
  EXPECT_EQ(skew.max_abs_correlation, 0.0);
  EXPECT_EQ(skew.normalized_gram_condition_proxy, kInf);
}

TEST(CalibrationJacobianAnalysis, ProportionalColumnsCorrelateFully) {
  // Every point at the same normalised radius 0.5: the k1 and k2 columns differ by the factor r^2.
  std::vector<std::array<double, 3>> ring;
  for (int i = 0; i < 12; ++i) {
    const double angle = 2.0 * std::numbers::pi * i / 12.0;
    ring.push_back({0.5 * std::cos(angle) * 2.0, 0.5 * std::sin(angle) * 2.0, 2.0});
  }
  AnalysisScene scene(ring);
  const CalibrationJacobianAnalysis radial =
      analyzeCalibrationJacobian(scene.problem, scene.result, scene.calibration, {kFrameK1, kFrameK2});
  EXPECT_EQ(radial.sampled_observations, 12);
  EXPECT_EQ(radial.near_null, 0);
  EXPECT_NEAR(radial.max_abs_correlation, 1.0, 1e-6);
  EXPECT_GT(radial.normalized_gram_condition_proxy, 1e6);
  // One index listed twice is the extreme case.
  const CalibrationJacobianAnalysis twice =
      analyzeCalibrationJacobian(scene.problem, scene.result, scene.calibration, {kFrameF, kFrameF});
  EXPECT_NEAR(twice.max_abs_correlation, 1.0, 1e-12);
}

TEST(CalibrationJacobianAnalysis, ConditionProxyIsTheEigenvalueRatioOfTheCorrelationMatrix) {
  AnalysisScene scene(gridPoints(60));
  // Two parameters: the eigenvalues of [[1, r], [r, 1]] are 1 + |r| and 1 - |r|.
  const CalibrationJacobianAnalysis two =
      analyzeCalibrationJacobian(scene.problem, scene.result, scene.calibration, {kFrameF, kFrameCx});
  EXPECT_EQ(two.sampled_observations, 60);
  EXPECT_EQ(two.near_null, 0);
  const double r = two.max_abs_correlation;
  ASSERT_GT(r, 0.01);
  EXPECT_NEAR(two.normalized_gram_condition_proxy, (1.0 + r) / (1.0 - r), 1e-9 * (1.0 + r) / (1.0 - r));

  // Three parameters: the eigenvalues of the 3 x 3 correlation matrix in closed form.
  const std::vector<std::int32_t> selected{kFrameF, kFrameK1, kFrameCy};
  const CalibrationJacobianAnalysis three =
      analyzeCalibrationJacobian(scene.problem, scene.result, scene.calibration, selected);
  // Rebuild J^T J with the same central differences to get the correlation matrix.
  double normal[3][3] = {};
  for (std::size_t f = 0; f < scene.problem.factorCount(); ++f) {
    const BaFactor& factor = scene.problem.factor(static_cast<FactorId>(f));
    const double* point = scene.result.parameter_values[factor.parameter_blocks[1]].data();
    double ju[3];
    double jv[3];
    for (int k = 0; k < 3; ++k) {
      std::vector<double> plus = scene.result.parameter_values[scene.calibration];
      std::vector<double> minus = plus;
      const std::size_t index = static_cast<std::size_t>(selected[static_cast<std::size_t>(k)]);
      const double h = std::max(std::abs(plus[index]), 1.0) * 1e-6;
      plus[index] += h;
      minus[index] -= h;
      double up, vp, um, vm;
      const double* pose = scene.result.parameter_values[scene.pose].data();
      ASSERT_TRUE(projectHomogeneousPoint(CentralCameraProjection::Frame, pose, point, plus.data(), 0.0, 0.0, false,
                                          &up, &vp));
      ASSERT_TRUE(projectHomogeneousPoint(CentralCameraProjection::Frame, pose, point, minus.data(), 0.0, 0.0, false,
                                          &um, &vm));
      ju[k] = (up - um) / (2 * h);
      jv[k] = (vp - vm) / (2 * h);
    }
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        normal[a][b] += ju[a] * ju[b] + jv[a] * jv[b];
      }
    }
  }
  double c[3][3];
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      c[a][b] = normal[a][b] / std::sqrt(normal[a][a] * normal[b][b]);
    }
  }
  const double p1 = c[0][1] * c[0][1] + c[0][2] * c[0][2] + c[1][2] * c[1][2];
  const double q = (c[0][0] + c[1][1] + c[2][2]) / 3.0;
  const double p2 = (c[0][0] - q) * (c[0][0] - q) + (c[1][1] - q) * (c[1][1] - q) + (c[2][2] - q) * (c[2][2] - q) +
                    2.0 * p1;
  const double p = std::sqrt(p2 / 6.0);
  double b[3][3];
  for (int a = 0; a < 3; ++a) {
    for (int d = 0; d < 3; ++d) {
      b[a][d] = (c[a][d] - (a == d ? q : 0.0)) / p;
    }
  }
  const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                     b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                     b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
  const double phi = std::acos(std::clamp(det / 2.0, -1.0, 1.0)) / 3.0;
  const double largest = q + 2.0 * p * std::cos(phi);
  const double smallest = q + 2.0 * p * std::cos(phi + 2.0 * std::numbers::pi / 3.0);
  EXPECT_EQ(three.near_null, 0);
  EXPECT_NEAR(three.normalized_gram_condition_proxy, largest / smallest, 1e-6 * largest / smallest);
  EXPECT_NEAR(three.max_abs_correlation, std::max({std::abs(c[0][1]), std::abs(c[0][2]), std::abs(c[1][2])}), 1e-12);
}

TEST(CalibrationJacobianAnalysis, SampleStopsAt4096AndSkipsPointsThatDoNotProject) {
  std::vector<std::array<double, 3>> points = gridPoints(4100);
  points[3] = {0.1, 0.1, -1.0};  // behind the camera
  points[7] = {5.0, 0.0, 1.0};   // beyond the frame model's radius bound
  AnalysisScene scene(points);
  const CalibrationJacobianAnalysis analysis =
      analyzeCalibrationJacobian(scene.problem, scene.result, scene.calibration, {kFrameF});
  EXPECT_EQ(analysis.sampled_observations, 4096);
  AnalysisScene small({{0.1, 0.1, -1.0}, {0.1, 0.1, 1.0}});
  EXPECT_EQ(analyzeCalibrationJacobian(small.problem, small.result, small.calibration, {kFrameF}).sampled_observations,
            1);
}

class NotAFrameFactor final : public Factor {
 public:
  FactorKind kind() const override { return FactorKind::MetashapeReprojection; }
  std::vector<BaParameterBlockType> parameterTypes() const override { return {}; }
  int residualCount() const override { return 2; }
  bool evaluate(double const* const*, double*, double**) const override { return false; }
  std::string name() const override { return "impostor"; }
};

TEST(CalibrationJacobianAnalysis, StructuralFaultsAreInvariantFailures) {
  AnalysisScene scene(gridPoints(3));
  BaSolveResult short_result = scene.result;
  short_result.parameter_values.resize(2);
  halvestra::testing::expectRaise(
      [&] { analyzeCalibrationJacobian(scene.problem, short_result, scene.calibration, {kFrameF}); },
      "static_cast<std::size_t>(block)<result.optimized_parameters.size()");

  scene.problem.addFactor(std::make_unique<NotAFrameFactor>(), {scene.pose, scene.calibration}, "odd");
  const base::rassert::RuntimeAssertError error = halvestra::testing::assertError(
      [&] { analyzeCalibrationJacobian(scene.problem, scene.result, scene.calibration, {kFrameF}); });
  EXPECT_EQ(error.condition(), "metashape_factor != nullptr");
  EXPECT_EQ(error.function(), "analyzeCalibrationJacobian");
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
