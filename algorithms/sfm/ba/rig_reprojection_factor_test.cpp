#include "algorithms/sfm/ba/rig_reprojection_factor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/testing/factor_checks.h"
#include "algorithms/sfm/core/rig_model.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using base::rassert::RuntimeAssertError;

constexpr double kWidth = 1200.0;
constexpr double kHeight = 900.0;
constexpr double kSentinel = -12345.0;

// A capture looking down +z from behind the point, a role turned and shifted inside the rig.
struct RigBlocks {
  std::array<double, 7> capture{0.98, 0.05, -0.12, 0.1, 0.3, -0.2, -4.0};
  std::array<double, 7> role{0.99, -0.04, 0.08, 0.02, 0.25, -0.05, 0.1};
  std::array<double, 4> point{0.2, -0.1, 0.5, 0.8};
  std::array<double, 13> intrinsics{700.0, 3.0, -2.0, 0.5, -0.2, -0.05, 0.01, -1e-3, 1e-4, 2e-4, -3e-4, 0.02, -0.01};

  RigBlocks() {
    normalize(capture);
    normalize(role);
  }
  static void normalize(std::array<double, 7>& pose) {
    const double n = std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
    for (int i = 0; i < 4; ++i) {
      pose[static_cast<std::size_t>(i)] /= n;
    }
  }
  std::array<const double*, 4> parameters() const {
    return {capture.data(), role.data(), point.data(), intrinsics.data()};
  }
};

TEST(RigReprojectionFactor, ComposesCaptureAndRoleLikeTheFrameFactorOnTheComposedPose) {
  const RigBlocks b;
  const RigPose camera = composePose(b.capture, b.role);
  const MetashapeReprojectionFactor frame(600.0, 450.0, 2.0, kWidth, kHeight, CentralCameraProjection::Equidistant);
  const RigReprojectionFactor rig(600.0, 450.0, 2.0, kWidth, kHeight, CentralCameraProjection::Equidistant);
  const double* frame_parameters[3] = {camera.data(), b.point.data(), b.intrinsics.data()};
  std::array<double, 2> expected{};
  std::array<double, 2> actual{};
  ASSERT_TRUE(frame.evaluate(frame_parameters, expected.data(), nullptr));
  ASSERT_TRUE(rig.evaluate(b.parameters().data(), actual.data(), nullptr));
  EXPECT_NEAR(actual[0], expected[0], 1e-9);
  EXPECT_NEAR(actual[1], expected[1], 1e-9);

  // With the identity role the rig factor is the frame factor on the capture pose itself.
  RigBlocks identity;
  identity.role = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const double* capture_parameters[3] = {identity.capture.data(), identity.point.data(), identity.intrinsics.data()};
  ASSERT_TRUE(frame.evaluate(capture_parameters, expected.data(), nullptr));
  ASSERT_TRUE(rig.evaluate(identity.parameters().data(), actual.data(), nullptr));
  EXPECT_NEAR(actual[0], expected[0], 1e-12);
  EXPECT_NEAR(actual[1], expected[1], 1e-12);

  EXPECT_EQ(rig.kind(), FactorKind::RigReprojection);
  EXPECT_EQ(rig.parameterSlots(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(rig.residualCount(), 2);
  EXPECT_TRUE(rig.isReprojection());
  EXPECT_EQ(rig.name(), "RigReprojection");
  EXPECT_EQ(rig.sigmaPixels(), 2.0);
}

// The quaternion columns differentiate the unnormalised composition, so they agree with differences of
// the residual only along the pose manifold (which keeps quaternions unit): J * dPlus/ddelta is compared
// with central differences of r(x [+] delta) for the pose blocks, raw columns for the point and intrinsics.
void expectTangentJacobiansMatch(const RigReprojectionFactor& factor, RigBlocks b, const std::string& label) {
  constexpr std::array<int, 4> kSizes{7, 7, 4, 13};
  std::array<std::vector<double>, 4> raw;
  double* jacobians[4];
  for (std::size_t slot = 0; slot < 4; ++slot) {
    raw[slot].assign(static_cast<std::size_t>(2 * kSizes[slot]), 0.0);
    jacobians[slot] = raw[slot].data();
  }
  std::array<double, 2> r{};
  ASSERT_TRUE(factor.evaluate(b.parameters().data(), r.data(), jacobians));
  const SE3Manifold se3;
  std::array<double*, 4> values{b.capture.data(), b.role.data(), b.point.data(), b.intrinsics.data()};
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const int global = kSizes[slot];
    const int local = slot < 2 ? 6 : global;
    std::vector<double> plus_jacobian(static_cast<std::size_t>(global * local), 0.0);
    if (slot < 2) {
      se3.PlusJacobian(values[slot], plus_jacobian.data());
    } else {
      for (int i = 0; i < global; ++i) {
        plus_jacobian[static_cast<std::size_t>(i * local + i)] = 1.0;
      }
    }
    const std::vector<double> saved(values[slot], values[slot] + global);
    for (int column = 0; column < local; ++column) {
      const double step = slot < 2 ? 1e-6 : std::max(1e-6, 1e-6 * std::abs(saved[static_cast<std::size_t>(column)]));
      std::array<std::array<double, 2>, 2> sides{};
      for (int side = 0; side < 2; ++side) {
        std::vector<double> delta(static_cast<std::size_t>(local), 0.0);
        delta[static_cast<std::size_t>(column)] = side == 0 ? step : -step;
        if (slot < 2) {
          se3.Plus(saved.data(), delta.data(), values[slot]);
        } else {
          for (int i = 0; i < global; ++i) {
            values[slot][i] = saved[static_cast<std::size_t>(i)] + delta[static_cast<std::size_t>(i)];
          }
        }
        ASSERT_TRUE(factor.evaluate(b.parameters().data(), sides[static_cast<std::size_t>(side)].data(), nullptr));
      }
      std::copy(saved.begin(), saved.end(), values[slot]);
      for (int row = 0; row < 2; ++row) {
        double analytic = 0.0;
        for (int k = 0; k < global; ++k) {
          analytic += raw[slot][static_cast<std::size_t>(row * global + k)] *
                      plus_jacobian[static_cast<std::size_t>(k * local + column)];
        }
        const double numeric = (sides[0][static_cast<std::size_t>(row)] - sides[1][static_cast<std::size_t>(row)]) /
                               (2.0 * step);
        EXPECT_NEAR(analytic, numeric, 1e-4 * std::max(1.0, std::abs(numeric)))
            << label << " slot " << slot << " column " << column << " row " << row;
      }
    }
  }
}

TEST(RigReprojectionFactor, JacobiansMatchCentralDifferencesOnTheManifoldForEveryProjection) {
  for (const CentralCameraProjection projection :
       {CentralCameraProjection::Frame, CentralCameraProjection::Equidistant, CentralCameraProjection::Equisolid}) {
    const RigReprojectionFactor factor(610.0, 440.0, 1.5, kWidth, kHeight, projection);
    expectTangentJacobiansMatch(factor, RigBlocks(), cameraProjectionName(projection));
  }
}

// Each request fills exactly the requested blocks and gives the same numbers as the full request.
TEST(RigReprojectionFactor, PartialJacobianRequestsFillOnlyTheirBlocks) {
  const RigBlocks b;
  const RigReprojectionFactor factor(610.0, 440.0, 1.0, kWidth, kHeight, CentralCameraProjection::Frame);
  constexpr std::array<int, 4> kSizes{7, 7, 4, 13};
  std::array<std::array<double, 26>, 4> full{};
  double* all[4] = {full[0].data(), full[1].data(), full[2].data(), full[3].data()};
  std::array<double, 2> residuals{};
  ASSERT_TRUE(factor.evaluate(b.parameters().data(), residuals.data(), all));

  const std::vector<std::vector<int>> requests = {{}, {2}, {3}, {1}, {0, 2}, {1, 3}};
  for (const std::vector<int>& request : requests) {
    std::array<std::array<double, 26>, 4> partial{};
    for (auto& block : partial) {
      block.fill(kSentinel);
    }
    double* jacobians[4] = {nullptr, nullptr, nullptr, nullptr};
    for (const int slot : request) {
      jacobians[slot] = partial[static_cast<std::size_t>(slot)].data();
    }
    std::array<double, 2> r{};
    ASSERT_TRUE(factor.evaluate(b.parameters().data(), r.data(), jacobians));
    EXPECT_EQ(r, residuals);
    for (int slot = 0; slot < 4; ++slot) {
      const bool requested = jacobians[slot] != nullptr;
      for (int i = 0; i < 2 * kSizes[static_cast<std::size_t>(slot)]; ++i) {
        const double value = partial[static_cast<std::size_t>(slot)][static_cast<std::size_t>(i)];
        if (requested) {
          EXPECT_NEAR(value, full[static_cast<std::size_t>(slot)][static_cast<std::size_t>(i)], 1e-12)
              << "slot " << slot;
        } else {
          EXPECT_EQ(value, kSentinel) << "slot " << slot;
        }
      }
    }
  }
}

TEST(RigReprojectionFactor, FailedProjectionsAndBadInputs) {
  RigBlocks b;
  const RigReprojectionFactor factor(610.0, 440.0, 1.0, kWidth, kHeight, CentralCameraProjection::Frame);
  // The point behind the composed camera.
  b.point = {0.0, 0.0, -40.0, 1.0};
  std::array<double, 2> r{};
  EXPECT_FALSE(factor.evaluate(b.parameters().data(), r.data(), nullptr));
  std::array<double, 2> raw{};
  EXPECT_TRUE(factor.invalidProjectionResiduals(2, raw.data()));
  EXPECT_EQ(raw, (std::array<double, 2>{610.0, 440.0}));

  b = RigBlocks();
  b.capture[0] = b.capture[1] = b.capture[2] = b.capture[3] = 0.0;
  EXPECT_THROW(factor.evaluate(b.parameters().data(), r.data(), nullptr), RuntimeAssertError);
  EXPECT_THROW(factor.evaluate(nullptr, r.data(), nullptr), RuntimeAssertError);

  double observed[3] = {0.0, 0.0, 0.0};
  EXPECT_FALSE(factor.observation(3, observed));
  EXPECT_TRUE(factor.observation(2, observed));
  EXPECT_EQ(observed[0], 610.0);
  EXPECT_EQ(observed[1], 440.0);

  EXPECT_THROW(RigReprojectionFactor(1.0, 1.0, 0.0, kWidth, kHeight, CentralCameraProjection::Frame),
               RuntimeAssertError);
  EXPECT_THROW(RigReprojectionFactor(1.0, 1.0, std::numeric_limits<double>::quiet_NaN(), kWidth, kHeight,
                                     CentralCameraProjection::Frame),
               RuntimeAssertError);
}

TEST(RigBaselinePriorFactor, HoldsTheDistanceOfTwoPosePositions) {
  const RigBaselinePriorFactor prior(2.0, 0.5);
  std::array<double, 7> a{0.3, 0.1, 0.2, 0.4, 1.0, 1.0, 1.0};
  std::array<double, 7> b{1.0, 0.0, 0.0, 0.0, 1.0, 1.0, 4.0};
  const double* parameters[2] = {a.data(), b.data()};
  double residual = 0.0;
  ASSERT_TRUE(prior.evaluate(parameters, &residual, nullptr));
  EXPECT_DOUBLE_EQ(residual, 2.0);  // (3 - 2) / 0.5

  std::array<double, 7> ja{};
  std::array<double, 7> jb{};
  jb.fill(kSentinel);
  double* jacobians[2] = {ja.data(), nullptr};
  ASSERT_TRUE(prior.evaluate(parameters, &residual, jacobians));
  EXPECT_EQ(ja, (std::array<double, 7>{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -2.0}));
  testing::expectJacobiansMatchCentralDifferences(prior, {a.data(), b.data()}, {7, 7}, 1e-6, "baseline");
  EXPECT_EQ(prior.kind(), FactorKind::RigBaselinePrior);
  EXPECT_EQ(prior.name(), "RigBaselinePrior");
  EXPECT_FALSE(prior.isReprojection());

  b = a;
  EXPECT_FALSE(prior.evaluate(parameters, &residual, nullptr));
  b[6] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(prior.evaluate(parameters, &residual, nullptr));

  EXPECT_THROW(RigBaselinePriorFactor(0.0, 1.0), RuntimeAssertError);
  EXPECT_THROW(RigBaselinePriorFactor(1.0, std::numeric_limits<double>::quiet_NaN()), RuntimeAssertError);
  EXPECT_THROW(prior.evaluate(parameters, nullptr, nullptr), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
