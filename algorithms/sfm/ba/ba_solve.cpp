#include "algorithms/sfm/ba/ba_solve.h"

#include "algorithms/sfm/ba/backends/ceres/ceres_backend.h"
#include "algorithms/sfm/ba/backends/native/native_backend.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

BaSolveResult rejected(const char* message) {
  BaSolveResult result;
  result.status = BaSolveStatus::Rejected;
  result.message = message;
  return result;
}

}  // namespace

BaSolveResult solveBaProblem(const BaProblem& problem, const BaSolveOptions& options) {
  const bool ceres = options.backend == BaBackendKind::Ceres;
  if (options.schur_jacobi_diagnostic && (!ceres || options.linear_solver != BaLinearSolverKind::IterativeSchur)) {
    return rejected("SCHUR_JACOBI diagnostic requires the Ceres IterativeSchur backend");
  }
  if (options.lapack_diagnostic && (!ceres || (options.linear_solver != BaLinearSolverKind::DenseSchur &&
                                               options.linear_solver != BaLinearSolverKind::DenseQr))) {
    return rejected("LAPACK diagnostic requires Ceres DenseSchur or DenseQR");
  }
  switch (options.backend) {
    case BaBackendKind::Ceres: {
      CeresBackend backend;
      return backend.solve(problem, options);
    }
    case BaBackendKind::Native: {
      NativeBackend backend;
      return backend.solve(problem, options);
    }
    default:
      break;
  }
  return rejected("Invalid BA backend enum value");
}

BaSolveResult solveBaWithObserver(const BaProblem& problem, const BaSolveOptions& options,
                                  const BaObservedSolveSettings& settings) {
  BaSolveOptions used = options;
  used.point_euclidean_chart = settings.point_euclidean_chart;
  BaSolveResult result = solveBaProblem(problem, used);
  if (settings.solve_observer) {
    settings.solve_observer(problem, used, result);
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm::ba
