#include "algorithms/sfm/ba/ba_problem.h"

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/reprojection_factor.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using base::rassert::RuntimeAssertError;

constexpr double kPose[7] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
constexpr double kPoint[4] = {0.0, 0.0, 1.0, 1.0};
constexpr double kFrame[13] = {500.0};

std::unique_ptr<Factor> frameFactor() {
  return std::make_unique<MetashapeReprojectionFactor>(1.0, 2.0, 1.0, 640.0, 480.0, CentralCameraProjection::Frame);
}

TEST(BaProblem, EmptyProblemIsSound) {
  const BaProblem problem;
  EXPECT_EQ(problem.validate(), "");
  EXPECT_EQ(problem.schurCompatibilityIssue(), "");
  const BaProblemSummary summary = problem.summary();
  EXPECT_EQ(summary.pose_blocks + summary.point_blocks + summary.intrinsics_blocks + summary.constant_blocks +
                summary.factors + summary.reprojection_factors + summary.prior_factors + summary.residuals,
            0U);
  EXPECT_TRUE(summary.issues.empty());
}

TEST(BaProblem, BlocksCopyTheirValuesAndCheckTheirSize) {
  BaProblem problem;
  double pose[7] = {1.0, 0.0, 0.0, 0.0, 1.0, 2.0, 3.0};
  const ParameterBlockId id = problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, pose, 7, true, "p");
  pose[4] = 99.0;
  EXPECT_EQ(problem.parameterBlock(id).values[4], 1.0);
  EXPECT_TRUE(problem.parameterBlock(id).constant);
  EXPECT_EQ(problem.parameterBlock(id).manifold, kNoManifold);
  EXPECT_THROW(problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, pose, 6, false, "short"),
               RuntimeAssertError);
  // A type outside the table needs zero values and is not reported.
  const ParameterBlockId unknown =
      problem.addParameterBlock(static_cast<BaParameterBlockType>(9), kNoManifold, nullptr, 0, false, "unknown");
  EXPECT_EQ(unknown, 1U);
  EXPECT_TRUE(problem.parameterBlock(unknown).values.empty());
  EXPECT_EQ(problem.validate(), "");
  EXPECT_STREQ(baParameterBlockTypeName(static_cast<BaParameterBlockType>(9)), "Unknown");
}

TEST(BaProblem, FactorsKeepKindIdsAndLoss) {
  BaProblem problem;
  const ParameterBlockId pose =
      problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, kPose, 7, false, "");
  const ParameterBlockId point =
      problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, kNoManifold, kPoint, 4, false, "");
  const ParameterBlockId k =
      problem.addParameterBlock(BaParameterBlockType::IntrinsicsMetashapeFrame, kNoManifold, kFrame, 13, false, "");
  auto loss = std::make_shared<HuberLoss>(1.0);
  const FactorId id = problem.addFactor(frameFactor(), {pose, point, k}, loss, "obs");
  EXPECT_EQ(id, 0U);
  const BaFactor& entry = problem.factor(id);
  EXPECT_EQ(entry.kind, FactorKind::MetashapeReprojection);
  ASSERT_EQ(entry.parameter_blocks.size(), 3U);
  EXPECT_EQ(entry.parameter_blocks[2], k);
  EXPECT_THROW(entry.parameter_blocks[3], RuntimeAssertError);
  EXPECT_EQ(entry.loss.get(), loss.get());
  EXPECT_EQ(entry.name, "obs");
  EXPECT_EQ(problem.addFactor(frameFactor(), {pose, point, k}, "plain"), 1U);
  EXPECT_EQ(problem.factor(1).loss, nullptr);
  EXPECT_THROW(problem.addFactor(nullptr, {pose}, "null"), RuntimeAssertError);
  EXPECT_THROW(problem.addFactor(frameFactor(), {0, 1, 2, 0, 1}, "five"), RuntimeAssertError);
  EXPECT_EQ(problem.factorCount(), 2U);
}

TEST(BaProblem, LookupsRejectOutOfRangeIds) {
  BaProblem problem;
  problem.registerManifold(std::make_unique<SE3Manifold>(), "se3");
  EXPECT_NO_THROW(problem.manifold(0));
  EXPECT_THROW(problem.manifold(kNoManifold), RuntimeAssertError);
  EXPECT_THROW(problem.manifold(1), RuntimeAssertError);
  EXPECT_THROW(problem.parameterBlock(0), RuntimeAssertError);
  EXPECT_THROW(problem.factor(0), RuntimeAssertError);
  EXPECT_THROW(problem.registerManifold(nullptr, "null"), RuntimeAssertError);
  try {
    problem.parameterBlock(5);
    FAIL();
  } catch (const RuntimeAssertError& error) {
    EXPECT_EQ(error.condition(), "id < static_cast<ParameterBlockId>(param_blocks_.size())");
    EXPECT_EQ(error.message(), "5 0");
  }
}

TEST(BaProblem, ValidateReportsDanglingIdsAndWrongLengths) {
  BaProblem problem;
  for (int i = 0; i < 3; ++i) {
    problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, kPose, 7, false, "");
  }
  problem.addFactor(frameFactor(), {3, 0, 1}, "dangling");
  EXPECT_EQ(problem.validate(), "Factor 0 references invalid param 3; ");
  problem.parameterBlock(1).values.resize(5);
  EXPECT_EQ(problem.validate(),
            "Factor 0 references invalid param 3; Param 1 type=PoseSE3 has data_size=5 expected=7; ");
  const BaProblemSummary summary = problem.summary();
  ASSERT_EQ(summary.issues.size(), 1U);
  EXPECT_EQ(summary.issues[0], problem.validate());
}

TEST(BaProblem, SchurCompatibilityCountsFactorsOnTwoPoints) {
  BaProblem problem;
  const ParameterBlockId pose =
      problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, kPose, 7, false, "");
  const ParameterBlockId a =
      problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, kNoManifold, kPoint, 4, false, "");
  const ParameterBlockId b =
      problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, kNoManifold, kPoint, 4, false, "");
  problem.addFactor(frameFactor(), {pose, a, b}, "two points");
  EXPECT_EQ(problem.schurCompatibilityIssue(),
            "Schur violation: 1 factor(s) couple two point blocks (not Schur-compatible). ");
  problem.addFactor(frameFactor(), {pose, a, a}, "same point twice");
  EXPECT_EQ(problem.schurCompatibilityIssue(),
            "Schur violation: 2 factor(s) couple two point blocks (not Schur-compatible). ");
  problem.addFactor(frameFactor(), {pose, a, 17}, "dangling is ignored");
  EXPECT_NE(problem.schurCompatibilityIssue().find(" 2 factor(s)"), std::string::npos);
}

TEST(BaProblem, SummaryCountsByTypeAndKind) {
  BaProblem problem;
  const ParameterBlockId pose =
      problem.addParameterBlock(BaParameterBlockType::PoseSE3, kNoManifold, kPose, 7, true, "");
  const ParameterBlockId point =
      problem.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, kNoManifold, kPoint, 4, false, "");
  const ParameterBlockId frame =
      problem.addParameterBlock(BaParameterBlockType::IntrinsicsMetashapeFrame, kNoManifold, kFrame, 13, false, "");
  const double pinhole[5] = {500.0, 320.0, 240.0, 0.0, 0.0};
  const ParameterBlockId k =
      problem.addParameterBlock(BaParameterBlockType::IntrinsicsPinhole, kNoManifold, pinhole, 5, true, "");
  problem.addFactor(frameFactor(), {pose, point, frame}, "");
  problem.addFactor(std::make_unique<ReprojectionFactor>(1.0, 1.0, 1.0), {pose, point, k}, "");
  problem.addFactor(std::make_unique<FocalPriorFactor>(500.0, 5.0), {k}, "");
  problem.addFactor(std::make_unique<K1PriorFactor>(0.0, 0.1), {k}, "");
  const BaProblemSummary summary = problem.summary();
  EXPECT_EQ(summary.pose_blocks, 1U);
  EXPECT_EQ(summary.point_blocks, 1U);
  EXPECT_EQ(summary.intrinsics_blocks, 2U);
  EXPECT_EQ(summary.constant_blocks, 2U);
  EXPECT_EQ(summary.factors, 4U);
  EXPECT_EQ(summary.reprojection_factors, 2U);
  EXPECT_EQ(summary.prior_factors, 2U);
  EXPECT_EQ(summary.residuals, 6U);
  problem.clear();
  EXPECT_EQ(problem.parameterBlockCount() + problem.factorCount() + problem.manifoldCount(), 0U);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
