#pragma once

// Ceres's own Schur eliminator, compiled from the same fetched source as the Ceres library but under
// another name (ceres::internal::PristineSchurEliminator), in all block-size variants: the yardstick
// against which the tests and benchmarks measure the program's family. The Ceres library itself no
// longer holds Ceres's eliminator (cmake/HalvestraCeres.cmake).

#include <memory>

#include "ceres/linear_solver.h"
#include "ceres/schur_eliminator.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend::testing {

// A new Ceres eliminator of the variant that the options' block sizes select (the variants and the
// order of CreateSchurEliminator, which are Ceres's own), without its log line. Also a
// CeresSchurEliminatorFactory, to run Ceres's solvers on Ceres's own eliminator.
std::unique_ptr<ceres::internal::SchurEliminatorBase> createPristineSchurEliminator(
    const ceres::internal::LinearSolver::Options& options);

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend::testing
