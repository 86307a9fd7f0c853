#pragma once

// The solve options, the solve result and the abstract back end shared by every bundle adjustment.
// solveBaProblem (ba_solve.h) picks the back end; evaluateSolvedFactors fills the robust statistics
// of a result by re-evaluating every factor at the solved values.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"

namespace halvestra::algorithms::sfm::ba {

enum class BaBackendKind : std::int32_t {
  Ceres = 0,
  Native = 1,
};

enum class BaLinearSolverKind : std::int32_t {
  SparseSchur = 0,
  DenseSchur = 1,
  IterativeSchur = 2,
  DenseQr = 3,
};

// "ceres", "native", else "invalid".
const char* baBackendKindName(BaBackendKind kind);
// "sparse_schur", "dense_schur", "iterative_schur", "dense_qr", else "invalid".
const char* baLinearSolverKindName(BaLinearSolverKind kind);

struct BaSolveOptions {
  BaBackendKind backend = BaBackendKind::Ceres;                        // which back end solves
  std::int32_t max_iterations = 50;                                    // iteration limit of the solver
  std::int32_t num_threads = 1;                                        // solver threads (Ceres uses at least 1)
  bool allow_uphill_steps = false;                                     // accept steps that temporarily raise the cost
  double function_tolerance = 1e-6;                                    // relative cost-change stop
  double gradient_tolerance = 1e-6;                                    // gradient stop
  double parameter_tolerance = 1e-8;                                   // step-size stop
  BaLinearSolverKind linear_solver = BaLinearSolverKind::SparseSchur;  // linear solver of each step
  std::int32_t trust_region_strategy = 0;                              // 0 Levenberg-Marquardt, 1 dogleg
  bool verbose = false;                                                // per-iteration output, full report in message
  bool schur_jacobi_diagnostic = false;  // Schur-Jacobi preconditioner (Ceres with iterative_schur only)
  bool lapack_diagnostic = false;        // LAPACK dense algebra (Ceres with dense_schur or dense_qr only)
  bool point_euclidean_chart = false;    // Ceres: step homogeneous points in world XYZ instead of on the sphere
};

enum class BaSolveStatus : std::int32_t {
  NotSolved = 0,
  Converged = 1,
  NoConvergence = 2,  // stopped without meeting the convergence criteria, e.g. at the iteration limit
  Failure = 3,        // the solver failed
  Rejected = 4,       // the problem or the options were refused before solving
};

struct BaIterationRecord {
  std::int32_t iteration = 0;                 // iteration number (0 is the initial state)
  bool step_is_valid = false;                 // the step was computed
  bool step_is_successful = false;            // the step was accepted
  double cost = 0.0;                          // cost after the iteration
  double cost_change = 0.0;                   // cost reduction of the step
  double gradient_max_norm = 0.0;             // max-norm of the gradient
  double gradient_norm = 0.0;                 // 2-norm of the gradient
  double step_norm = 0.0;                     // 2-norm of the step
  double relative_decrease = 0.0;             // actual over predicted decrease
  double trust_region_radius = 0.0;           // radius after the iteration
  std::int32_t linear_solver_iterations = 0;  // inner iterations of the linear solver
  double iteration_seconds = 0.0;             // time of the iteration
  double step_solver_seconds = 0.0;           // time of the step computation
};

struct BaSolveResult {
  BaSolveStatus status = BaSolveStatus::NotSolved;  // outcome
  bool solution_usable = false;                     // the solved values may be used
  std::int32_t iterations = 0;                      // recorded solver iterations (the initial entry counts)
  double initial_cost = 0.0;                        // cost before
  double final_cost = 0.0;                          // cost after
  double terminal_gradient_inf = 0.0;               // gradient max-norm at the last iteration
  double terminal_step_norm = 0.0;                  // step norm of the last iteration
  double total_seconds = -1.0;                      // solver timings, -1 when not solved
  double linear_solver_seconds = -1.0;
  double residual_seconds = -1.0;
  double jacobian_seconds = -1.0;
  double preprocess_seconds = -1.0;
  double postprocess_seconds = -1.0;
  std::int32_t threads_given = -1;               // requested threads
  std::int32_t threads_used = -1;                // used threads
  std::string linear_solver_given;               // linear solver requested
  std::string linear_solver_used;                // linear solver that ran
  std::string dense_linear_algebra;              // dense linear algebra library
  std::vector<int> ordering_given;               // elimination group sizes requested
  std::vector<int> ordering_used;                // elimination group sizes used
  std::string schur_structure_given;             // Schur block structure requested
  std::string schur_structure_used;              // Schur block structure used
  std::vector<BaIterationRecord> iteration_log;  // one record per solver iteration
  std::string message;                           // solver or rejection message
  bool gauge_recorded = true;                    // the gauge fields below describe the solve
  bool gauge_first_pose_fixed = true;            // description of the caller's gauge
  bool gauge_scale_fixed = false;
  std::uint64_t gauge_counter_1 = 0;
  std::uint64_t gauge_counter_2 = 0;
  std::int32_t gauge_dof = 6;
  std::string gauge_description = "fix_first_pose (6 DOF)";
  std::uint32_t parameter_block_count = 0;            // blocks in the problem
  std::uint32_t active_local_size = 0;                // tangent size of the non-constant blocks (native back end)
  std::uint32_t residual_count = 0;                   // residuals in the problem
  double reprojection_squared_sum = -1.0;             // squared residuals of reprojection factors; -1: not computed
  double prior_squared_sum = -1.0;                    // squared residuals of all priors
  double intrinsics_prior_squared_sum = -1.0;         // squared residuals of intrinsics priors
  std::int32_t inlier_observations = -1;              // reprojections whose loss slope is at least 0.5
  std::int32_t downweighted_observations = -1;        // reprojections whose loss slope is below 0.5
  std::int32_t points_without_inlier = -1;            // observed points without an inlier observation
  std::vector<std::vector<double>> parameter_values;  // solved ambient values, by parameter block id
};

class BaBackend {
 public:
  virtual ~BaBackend() = default;
  virtual BaSolveResult solve(const BaProblem& problem, const BaSolveOptions& options) = 0;
  virtual std::string name() const = 0;
};

// Fills the six statistics fields of the result by evaluating every factor (residuals only) at the
// result's parameter_values; factors whose evaluation fails are skipped.
void evaluateSolvedFactors(const BaProblem& problem, BaSolveResult& result);

}  // namespace halvestra::algorithms::sfm::ba
