#pragma once

// The one entry point of every bundle adjustment: refuses option combinations that only one back end
// can honour, runs the chosen back end (Ceres, or the native Levenberg-Marquardt back end) and returns
// its result.
//
//   BaSolveResult result = solveBaProblem(problem, options);
//   if (result.status == BaSolveStatus::Converged && result.solution_usable) { ... }

#include <functional>

#include "algorithms/sfm/ba/ba_backend.h"

namespace halvestra::algorithms::sfm::ba {

// Refusals are results with status Rejected and a message: the Schur-Jacobi diagnostic outside Ceres
// with iterative_schur, the LAPACK diagnostic outside Ceres with dense_schur or dense_qr, a back end
// value that names no back end.
BaSolveResult solveBaProblem(const BaProblem& problem, const BaSolveOptions& options);

// Observer of one solve: the problem, the options as used and the result.
using BaSolveObserver = std::function<void(const BaProblem&, const BaSolveOptions&, const BaSolveResult&)>;

// What a driver hands to solveBaWithObserver: its observer (may be empty) and whether it asks for the
// Euclidean point chart.
struct BaObservedSolveSettings {
  BaSolveObserver solve_observer;      // called once after every solve, also a failed one
  bool point_euclidean_chart = false;  // replaces the caller's point_euclidean_chart option
};

// Solves a copy of the options whose point_euclidean_chart is the settings' flag, then calls the
// observer (when set) with the problem, that copy and the result, and returns the result.
BaSolveResult solveBaWithObserver(const BaProblem& problem, const BaSolveOptions& options,
                                  const BaObservedSolveSettings& settings);

}  // namespace halvestra::algorithms::sfm::ba
