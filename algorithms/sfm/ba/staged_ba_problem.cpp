#include "algorithms/sfm/ba/staged_ba_problem.h"

#include <algorithm>
#include <limits>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

std::uint64_t estimateStagedBaFactorCapacity(const std::vector<Track>& tracks,
                                             const std::unordered_set<std::int32_t>& excluded_track_ids) {
  std::size_t observation_count = 0;
  for (const Track& track : tracks) {
    if (!(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
          observation_count <= std::numeric_limits<std::size_t>::max() - track.observations.size())) [[unlikely]] {
      base::rassert::raiseWithValues(
          "track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()) && observation_count <= "
          "std::numeric_limits<std::size_t>::max() - track.observations.size()",
          0x5e2a7c41d09b836fULL, __FILE__, __LINE__, __func__, track.track_id, observation_count,
          track.observations.size());
    }
    if (!excluded_track_ids.contains(static_cast<std::int32_t>(track.track_id))) {
      observation_count += track.observations.size();
    }
  }
  return observation_count;
}

void reserveStagedBaProblem(BaProblem& problem, std::uint64_t camera_count, std::uint64_t point_count,
                            std::uint64_t group_count, std::uint64_t factor_capacity) {
  const std::uint64_t effective_group_count = std::max<std::uint64_t>(group_count, 1U);
  RASSERT(camera_count <= std::numeric_limits<std::size_t>::max() - point_count &&
              camera_count + point_count <= std::numeric_limits<std::size_t>::max() - effective_group_count &&
              effective_group_count <= std::numeric_limits<std::size_t>::max() - 4U &&
              factor_capacity <= std::numeric_limits<std::size_t>::max() - effective_group_count - 4U,
          0x0c6b9d3e2f71a845ULL, camera_count, point_count, effective_group_count, factor_capacity);
  problem.reserve(camera_count + point_count + effective_group_count, factor_capacity + effective_group_count + 4U,
                  effective_group_count + 3U);
}

double correspondenceWeight(const CorrespondenceWeightMap& weights, std::uint64_t image_id,
                            std::uint64_t keypoint_id) {
  const auto image = weights.find(image_id);
  if (image == weights.end()) {
    return 1.0;
  }
  const auto keypoint = image->second.find(keypoint_id);
  return keypoint == image->second.end() ? 1.0 : keypoint->second;
}

BaSolveResult solveStagedBaProblem(const BaProblem& problem, const BaSolveOptions& options,
                                   const StagedBaConfig& config) {
  BaObservedSolveSettings settings;
  settings.solve_observer = config.solve_observer;
  settings.point_euclidean_chart = config.euclidean_point_chart;
  return solveBaWithObserver(problem, options, settings);
}

void copyStageSolveSummary(const BaSolveResult& result, StagedBaStageResult& stage) {
  stage.solution_usable = result.solution_usable;
  stage.iterations = result.iterations;
  stage.initial_cost = result.initial_cost;
  stage.final_cost = result.final_cost;
  stage.final_gradient_max_norm = result.terminal_gradient_inf;
  stage.final_step_norm = result.terminal_step_norm;
  stage.total_time_seconds = result.total_seconds;
  stage.linear_solver_time_seconds = result.linear_solver_seconds;
  stage.residual_evaluation_time_seconds = result.residual_seconds;
  stage.jacobian_evaluation_time_seconds = result.jacobian_seconds;
  stage.preprocessor_time_seconds = result.preprocess_seconds;
  stage.postprocessor_time_seconds = result.postprocess_seconds;
  stage.num_threads_given = result.threads_given;
  stage.num_threads_used = result.threads_used;
  stage.linear_solver_given = result.linear_solver_given;
  stage.linear_solver_used = result.linear_solver_used;
  stage.dense_linear_algebra_library = result.dense_linear_algebra;
  stage.linear_solver_ordering_given = result.ordering_given;
  stage.linear_solver_ordering_used = result.ordering_used;
  stage.schur_structure_given = result.schur_structure_given;
  stage.schur_structure_used = result.schur_structure_used;
  stage.message = result.message;
}

}  // namespace halvestra::algorithms::sfm::ba
