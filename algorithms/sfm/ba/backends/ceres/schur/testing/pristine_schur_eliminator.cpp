#include "algorithms/sfm/ba/backends/ceres/schur/testing/pristine_schur_eliminator_rename.h"

#include "algorithms/sfm/ba/backends/ceres/schur/testing/pristine_schur_eliminator.h"

#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend::testing {

namespace ci = ceres::internal;

std::unique_ptr<ci::SchurEliminatorBase> createPristineSchurEliminator(const ci::LinearSolver::Options& options) {
  return makeSchurEliminatorVariant<ci::PristineSchurEliminator>(
      selectSchurEliminatorVariant({options.row_block_size, options.e_block_size, options.f_block_size}), options);
}

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend::testing
