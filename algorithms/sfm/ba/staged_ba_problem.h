#pragma once

// What every stage of the staged bundle adjustment does around its BA problem: reserve the problem once
// from the size of the input, pick each observation's robust loss by its correspondence weight, solve
// through the dispatcher with the configuration's observer, and copy the solver's account into the
// stage record.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

// The observations of every track that is not excluded (whether or not its camera or point takes part).
// A track id beyond the int32 range, or a sum that would overflow, is an invariant failure.
std::uint64_t estimateStagedBaFactorCapacity(const std::vector<Track>& tracks,
                                             const std::unordered_set<std::int32_t>& excluded_track_ids);

// Reserves cameras + points + max(groups, 1) blocks, factor_capacity + max(groups, 1) + 4 factors and
// max(groups, 1) + 3 manifolds; counts whose sums overflow are an invariant failure.
void reserveStagedBaProblem(BaProblem& problem, std::uint64_t camera_count, std::uint64_t point_count,
                            std::uint64_t group_count, std::uint64_t factor_capacity);

// The stored weight of the observation, or the natural weight 1.0 when there is none.
double correspondenceWeight(const CorrespondenceWeightMap& weights, std::uint64_t image_id,
                            std::uint64_t keypoint_id);

// Solves with the configuration's Euclidean point chart switch and observer.
BaSolveResult solveStagedBaProblem(const BaProblem& problem, const BaSolveOptions& options,
                                   const StagedBaConfig& config);

// Overwrites the solver summary fields of the stage record (usability, iterations, costs, terminal
// norms, timings, threads, linear solver, orderings, Schur structure, message); nothing else changes.
void copyStageSolveSummary(const BaSolveResult& result, StagedBaStageResult& stage);

}  // namespace halvestra::algorithms::sfm::ba
