#include "algorithms/sfm/ba/staged_ba_problem.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms::sfm::ba {
namespace {

using halvestra::testing::assertCondition;

Track track(std::uint64_t id, std::size_t observations) {
  Track t;
  t.track_id = id;
  for (std::size_t i = 0; i < observations; ++i) {
    t.observations.push_back(Observation{i, 0});
  }
  return t;
}

TEST(StagedBaProblem, FactorCapacityCountsObservationsOfKeptTracks) {
  EXPECT_EQ(estimateStagedBaFactorCapacity({}, {}), 0U);
  const std::vector<Track> tracks = {track(0, 3), track(4, 2), track(9, 5)};
  EXPECT_EQ(estimateStagedBaFactorCapacity(tracks, {}), 10U);
  EXPECT_EQ(estimateStagedBaFactorCapacity(tracks, {4, 77}), 8U);
  EXPECT_EQ(estimateStagedBaFactorCapacity(tracks, {0, 4, 9}), 0U);
  const std::string condition =
      "track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()) && observation_count <= "
      "std::numeric_limits<std::size_t>::max() - track.observations.size()";
  // The range check comes before the exclusion.
  const std::vector<Track> too_large = {track(0, 1), track(2147483648ULL, 1)};
  EXPECT_EQ(halvestra::testing::expectRaise(
                [&] { estimateStagedBaFactorCapacity(too_large, {static_cast<std::int32_t>(-2147483647 - 1)}); },
                condition),
            "2147483648 1 1");
  EXPECT_NO_THROW(estimateStagedBaFactorCapacity({track(2147483647ULL, 1)}, {}));
}

TEST(StagedBaProblem, ReservationCountsGroupsAtLeastOnce) {
  for (const std::uint64_t groups : {0U, 1U}) {
    BaProblem problem;
    reserveStagedBaProblem(problem, 4, 10, groups, 33);
    EXPECT_EQ(problem.parameterBlockCapacity(), 15U) << groups;
    EXPECT_EQ(problem.factorCapacity(), 38U) << groups;
    EXPECT_EQ(problem.manifoldCapacity(), 4U) << groups;
  }
  BaProblem problem;
  reserveStagedBaProblem(problem, 2, 3, 6, 0);
  EXPECT_EQ(problem.parameterBlockCapacity(), 11U);
  EXPECT_EQ(problem.factorCapacity(), 10U);
  EXPECT_EQ(problem.manifoldCapacity(), 9U);

  const std::size_t max = std::numeric_limits<std::size_t>::max();
  const std::string condition =
      "camera_count <= std::numeric_limits<std::size_t>::max() - point_count && camera_count + point_count <= "
      "std::numeric_limits<std::size_t>::max() - effective_group_count && effective_group_count <= "
      "std::numeric_limits<std::size_t>::max() - 4U && factor_capacity <= std::numeric_limits<std::size_t>::max() - "
      "effective_group_count - 4U";
  EXPECT_EQ(assertCondition([&] { reserveStagedBaProblem(problem, 0, 0, max - 3, 0); }), condition);
  EXPECT_EQ(assertCondition([&] { reserveStagedBaProblem(problem, max, 1, 0, 0); }), condition);
  EXPECT_EQ(assertCondition([&] { reserveStagedBaProblem(problem, 0, 0, 1, max - 4); }), condition);
  // SIZE_MAX - 4 groups pass the test; the reservation itself then fails with the container's error.
  BaProblem fresh;
  EXPECT_THROW(reserveStagedBaProblem(fresh, 0, 0, max - 4, 0), std::length_error);
}

TEST(StagedBaProblem, CorrespondenceWeightDefaultsToTheNaturalWeight) {
  CorrespondenceWeightMap weights;
  weights[3][7] = 20.0;
  EXPECT_EQ(correspondenceWeight(weights, 3, 7), 20.0);
  EXPECT_EQ(correspondenceWeight(weights, 3, 8), 1.0);
  EXPECT_EQ(correspondenceWeight(weights, 4, 7), 1.0);
  EXPECT_EQ(correspondenceWeight({}, 0, 0), 1.0);
}

TEST(StagedBaProblem, SummaryCopyReplacesOnlyTheSolverFields) {
  BaSolveResult result;
  result.solution_usable = true;
  result.iterations = 12;
  result.initial_cost = 40.0;
  result.final_cost = 2.0;
  result.terminal_gradient_inf = 1e-7;
  result.terminal_step_norm = 1e-9;
  result.total_seconds = 0.5;
  result.linear_solver_seconds = 0.1;
  result.residual_seconds = 0.2;
  result.jacobian_seconds = 0.3;
  result.preprocess_seconds = 0.01;
  result.postprocess_seconds = 0.02;
  result.threads_given = 2;
  result.threads_used = 1;
  result.linear_solver_given = "SPARSE_SCHUR";
  result.linear_solver_used = "DENSE_SCHUR";
  result.dense_linear_algebra = "EIGEN";
  result.ordering_given = {3, 4};
  result.ordering_used = {7};
  result.schur_structure_given = "2,3,6";
  result.schur_structure_used = "2,d,d";
  result.message = "done";
  result.reprojection_squared_sum = 99.0;

  StagedBaStageResult stage;
  stage.name = "kept";
  stage.active_observations = 17;
  stage.warnings = {"W"};
  stage.calibration_groups.resize(2);
  copyStageSolveSummary(result, stage);
  EXPECT_TRUE(stage.solution_usable);
  EXPECT_EQ(stage.iterations, 12);
  EXPECT_EQ(stage.initial_cost, 40.0);
  EXPECT_EQ(stage.final_cost, 2.0);
  EXPECT_EQ(stage.final_gradient_max_norm, 1e-7);
  EXPECT_EQ(stage.final_step_norm, 1e-9);
  EXPECT_EQ(stage.total_time_seconds, 0.5);
  EXPECT_EQ(stage.linear_solver_time_seconds, 0.1);
  EXPECT_EQ(stage.residual_evaluation_time_seconds, 0.2);
  EXPECT_EQ(stage.jacobian_evaluation_time_seconds, 0.3);
  EXPECT_EQ(stage.preprocessor_time_seconds, 0.01);
  EXPECT_EQ(stage.postprocessor_time_seconds, 0.02);
  EXPECT_EQ(stage.num_threads_given, 2);
  EXPECT_EQ(stage.num_threads_used, 1);
  EXPECT_EQ(stage.linear_solver_given, "SPARSE_SCHUR");
  EXPECT_EQ(stage.linear_solver_used, "DENSE_SCHUR");
  EXPECT_EQ(stage.dense_linear_algebra_library, "EIGEN");
  EXPECT_EQ(stage.linear_solver_ordering_given, (std::vector<int>{3, 4}));
  EXPECT_EQ(stage.linear_solver_ordering_used, (std::vector<int>{7}));
  EXPECT_EQ(stage.schur_structure_given, "2,3,6");
  EXPECT_EQ(stage.schur_structure_used, "2,d,d");
  EXPECT_EQ(stage.message, "done");
  EXPECT_EQ(stage.name, "kept");
  EXPECT_EQ(stage.active_observations, 17);
  EXPECT_EQ(stage.data_cost, -1.0);
  EXPECT_EQ(stage.warnings, (std::vector<std::string>{"W"}));
  EXPECT_EQ(stage.calibration_groups.size(), 2U);

  // A result refused before solving leaves empty texts and orderings and its costs as they are.
  BaSolveResult refused;
  refused.status = BaSolveStatus::Rejected;
  copyStageSolveSummary(refused, stage);
  EXPECT_FALSE(stage.solution_usable);
  EXPECT_EQ(stage.iterations, 0);
  EXPECT_EQ(stage.final_cost, 0.0);
  EXPECT_TRUE(stage.linear_solver_given.empty() && stage.linear_solver_used.empty());
  EXPECT_TRUE(stage.linear_solver_ordering_given.empty() && stage.linear_solver_ordering_used.empty());
  EXPECT_EQ(stage.total_time_seconds, -1.0);
}

TEST(StagedBaProblem, SolveUsesTheConfigurationsChartAndObserver) {
  BaProblem problem;
  const ManifoldId euclidean = problem.registerManifold(std::make_unique<EuclideanManifold>(13), "e");
  const double intrinsics[13] = {500, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  problem.addParameterBlock(BaParameterBlockType::IntrinsicsMetashapeFrame, euclidean, intrinsics, 13, true, "k");
  StagedBaConfig config;
  config.euclidean_point_chart = true;
  int calls = 0;
  bool chart_seen = false;
  config.solve_observer = [&](const BaProblem& seen, const BaSolveOptions& options, const BaSolveResult&) {
    ++calls;
    chart_seen = options.point_euclidean_chart;
    EXPECT_EQ(&seen, &problem);
  };
  BaSolveOptions options;
  options.backend = static_cast<BaBackendKind>(9);
  const BaSolveResult result = solveStagedBaProblem(problem, options, config);
  EXPECT_EQ(result.status, BaSolveStatus::Rejected);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(chart_seen);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm::ba
