#include "algorithms/sfm/ba/backends/ceres/ceres_backend.h"

// Ceres 2.1 keeps the local parameterization interface that the adapters implement; its deprecation
// notice is silenced for this unit.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <ceres/autodiff_cost_function.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <ceres/types.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <unordered_map>

#include "algorithms/sfm/ba/backends/ceres/ceres_adapters.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_log_line.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_reprojection_functors.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_trial_diagnostics.h"
#include "algorithms/sfm/ba/backends/ceres/schur/schur_eliminator_switches.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/rig_reprojection_factor.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

using ceres_backend::CeresEuclideanPointChart;
using ceres_backend::CeresFactorAdapter;
using ceres_backend::CeresFixedFrameAnalyticCost;
using ceres_backend::CeresFrameAnalyticCost;
using ceres_backend::CeresLossAdapter;
using ceres_backend::CeresManifoldAdapter;
using ceres_backend::CeresMetashapeFixedIntrinsicsReprojectionFunctor;
using ceres_backend::CeresMetashapeReprojectionFunctor;
using ceres_backend::CeresTrialDiagnostics;
using ceres_backend::writeCeresLogLine;

// Members in this order so that destruction runs problem, diagnostics, adapters, values, index: the
// problem refers to the adapters, the diagnostics and the value copies.
struct CeresBackendState {
  std::unordered_map<int, std::size_t> block_index;
  std::vector<std::vector<double>> block_values;
  std::vector<std::unique_ptr<ceres::LocalParameterization>> manifold_adapters;
  std::unique_ptr<CeresTrialDiagnostics> trial_diagnostics;
  std::unique_ptr<ceres::Problem> problem;

  std::string build(const BaProblem& problem, const BaSolveOptions& options);
};

namespace {

// One switch: absent, "0" or "1"; anything else is the build text "<name> must be 0 or 1".
struct Switch {
  bool present = false;
  bool value = false;
};

bool readSwitch(const char* name, Switch* out, std::string* error) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    out->present = false;
    return true;
  }
  const std::string value(text);
  if (value != "0" && value != "1") {
    *error = std::string(name) + " must be 0 or 1";
    return false;
  }
  out->present = true;
  out->value = value == "1";
  return true;
}

int asBit(bool value) { return value ? 1 : 0; }

// The factor's slots must name blocks of the sizes it reads; Ceres would abort on a size mismatch and a
// factor would read past a short block.
bool blocksMatchSlots(const Factor& factor, const std::vector<int>& sizes) {
  const std::vector<BaParameterBlockType> types = factor.parameterTypes();
  if (types.size() != sizes.size()) {
    return false;
  }
  for (std::size_t slot = 0; slot < types.size(); ++slot) {
    if (baParameterBlockTypeSize(types[slot]) != sizes[slot]) {
      return false;
    }
  }
  return true;
}

// The functors' copy of a frame-model factor's observation, sigma, image size and camera model.
ceres_backend::CeresReprojectionObservation observationOf(const MetashapeReprojectionFactor& factor) {
  ceres_backend::CeresReprojectionObservation observation;
  observation.observed_x = factor.observedU();
  observation.observed_y = factor.observedV();
  observation.sigma_pixels = factor.sigmaPixels();
  observation.width = factor.width();
  observation.height = factor.height();
  observation.camera_model = static_cast<int>(factor.projection());
  return observation;
}

ceres::LinearSolverType linearSolverType(BaLinearSolverKind kind, ceres::LinearSolverType fallback) {
  switch (kind) {
    case BaLinearSolverKind::SparseSchur:
      return ceres::SPARSE_SCHUR;
    case BaLinearSolverKind::DenseSchur:
      return ceres::DENSE_SCHUR;
    case BaLinearSolverKind::IterativeSchur:
      return ceres::ITERATIVE_SCHUR;
    case BaLinearSolverKind::DenseQr:
      return ceres::DENSE_QR;
  }
  return fallback;
}

}  // namespace

std::string CeresBackendState::build(const BaProblem& ba_problem, const BaSolveOptions& options) {
  // The Schur eliminator reads its own switches at every Init inside ceres::Solve; a bad value is
  // refused here, before Ceres starts.
  std::string error = ceres_backend::schurEliminatorSwitchError();
  if (!error.empty()) {
    return error;
  }
  Switch lightweight;
  Switch consistent;
  Switch signed_depth;
  Switch chart;
  Switch trial;
  if (!readSwitch("HALVESTRA_CERES_FRAME_LIGHTWEIGHT", &lightweight, &error) ||
      !readSwitch("HALVESTRA_CERES_FRAME_CONSISTENT_INVALID_JACOBIAN", &consistent, &error)) {
    return error;
  }
  const bool consistent_on = consistent.present ? consistent.value : true;
  const bool lightweight_on = lightweight.present && lightweight.value;
  writeCeresLogLine("[ceres-frame-invalid-jacobian] enabled=" + std::to_string(asBit(consistent_on)) +
                    " policy=constant_fallback_zero_derivative production_default=1 seed=2391\n");

  if (!readSwitch("HALVESTRA_CERES_FRAME_SIGNED_DEPTH_PROOF", &signed_depth, &error)) {
    return error;
  }
  const bool signed_depth_on = signed_depth.present && signed_depth.value;
  if (signed_depth_on && !consistent_on) {
    return "Signed-depth proof requires the consistent-invalid-Jacobian diagnostic";
  }
  if (signed_depth.present) {
    writeCeresLogLine("[ceres-frame-signed-depth] enabled=" + std::to_string(asBit(signed_depth_on)) +
                      " proof_fix=allow_negative_world_z canonical_geometry_and_visibility=unchanged"
                      " production_compatible=0 seed=2391\n");
  }

  if (!readSwitch("HALVESTRA_CERES_POINT_EUCLIDEAN_CHART", &chart, &error)) {
    return error;
  }
  const bool chart_on = chart.present ? chart.value : options.point_euclidean_chart;
  const auto is_homogeneous_manifold = [&ba_problem](ManifoldId id) {
    return id < ba_problem.manifoldCount() &&
           dynamic_cast<const HomogeneousPoint3DManifold*>(&ba_problem.manifold(id)) != nullptr;
  };
  if (chart_on) {
    for (std::size_t index = 0; index < ba_problem.parameterBlockCount(); ++index) {
      const BaParameterBlock& block = ba_problem.parameterBlock(static_cast<ParameterBlockId>(index));
      if (block.manifold == kNoManifold || !is_homogeneous_manifold(block.manifold)) {
        continue;
      }
      if (block.type != BaParameterBlockType::PointHomogeneous3D || block.values.size() != 4 ||
          !std::isfinite(block.values[3]) || block.values[3] == 0.0) {
        return "Euclidean point chart requires finite non-infinite homogeneous point blocks";
      }
      if (!ceres_backend::isNormalizedFiniteHomogeneous(block.values.data())) {
        return "Euclidean point chart requires normalized homogeneous storage and finite XYZ; block=" +
               std::to_string(index);
      }
    }
  }
  writeCeresLogLine("[ceres-point-chart] euclidean=" + std::to_string(asBit(chart_on)) +
                    " global_storage=unchanged_normalized_homogeneous local=finite_world_xyz"
                    " residual_domain=unchanged owner_requested=" +
                    std::to_string(asBit(options.point_euclidean_chart)) +
                    " environment_override=" + std::to_string(asBit(chart.present)) + " seed=2391\n");

  if (!readSwitch("HALVESTRA_CERES_TRIAL_DIAGNOSTICS", &trial, &error)) {
    return error;
  }
  const bool trial_on = trial.present && trial.value;
  if (trial_on) {
    for (std::size_t index = 0; index < ba_problem.factorCount(); ++index) {
      const Factor* implementation = ba_problem.factor(static_cast<FactorId>(index)).implementation.get();
      if (dynamic_cast<const MetashapeReprojectionFactor*>(implementation) == nullptr) {
        return "Trial diagnostics support only canonical central reprojection factors";
      }
    }
  }

  // Reset: the old problem goes before the adapters and diagnostics it refers to.
  problem.reset();
  trial_diagnostics.reset();
  manifold_adapters.clear();
  if (trial_on) {
    trial_diagnostics = std::make_unique<CeresTrialDiagnostics>(ba_problem.factorCount());
    writeCeresLogLine("[ceres-trial-config] enabled=1 factors=" + std::to_string(ba_problem.factorCount()) +
                      " state=actual_trial costs=actual_registered serial_observer=1 diagnostic_only=1"
                      " timing_authority=none seed=2391\n");
  }
  ceres::Problem::Options problem_options;
  problem_options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  problem_options.loss_function_ownership = ceres::TAKE_OWNERSHIP;
  problem_options.local_parameterization_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.enable_fast_removal = false;
  problem_options.disable_all_safety_checks = false;
  problem_options.context = nullptr;
  problem_options.evaluation_callback = trial_diagnostics.get();
  problem = std::make_unique<ceres::Problem>(problem_options);

  block_index.clear();
  block_values.clear();
  block_index.reserve(ba_problem.parameterBlockCount());
  block_values.reserve(ba_problem.parameterBlockCount());
  manifold_adapters.reserve(ba_problem.manifoldCount());

  for (std::size_t id = 0; id < ba_problem.manifoldCount(); ++id) {
    if (chart_on && is_homogeneous_manifold(static_cast<ManifoldId>(id))) {
      manifold_adapters.push_back(std::make_unique<CeresEuclideanPointChart>());
    } else {
      manifold_adapters.push_back(
          std::make_unique<CeresManifoldAdapter>(&ba_problem.manifold(static_cast<ManifoldId>(id))));
    }
  }

  for (std::size_t id = 0; id < ba_problem.parameterBlockCount(); ++id) {
    const BaParameterBlock& block = ba_problem.parameterBlock(static_cast<ParameterBlockId>(id));
    block_values.push_back(block.values);
    block_index.emplace(static_cast<int>(id), block_values.size() - 1);
    double* data = block_values.back().data();
    const int size = static_cast<int>(block_values.back().size());
    if (size == 0) {
      // A block of no values (a type outside the table) gives Ceres nothing to hold.
      continue;
    }
    if (block.manifold != kNoManifold) {
      RASSERT(block.manifold < manifold_adapters.size(), 0x01f55ed089815534ULL, block.manifold,
              manifold_adapters.size());
      ceres::LocalParameterization* adapter = manifold_adapters[block.manifold].get();
      // Ceres aborts when a parameterization does not fit its block: refuse instead.
      if (adapter->GlobalSize() != size) {
        return "Param " + std::to_string(id) + " manifold global size " + std::to_string(adapter->GlobalSize()) +
               " does not match data size " + std::to_string(size);
      }
      problem->AddParameterBlock(data, size, adapter);
    } else {
      problem->AddParameterBlock(data, size);
    }
    if (block.constant) {
      problem->SetParameterBlockConstant(data);
    }
  }

  std::unordered_map<const ba::LossFunction*, CeresLossAdapter*> loss_adapters;
  int variable_frame_factors = 0;
  for (std::size_t factor_index = 0; factor_index < ba_problem.factorCount(); ++factor_index) {
    const BaFactor& entry = ba_problem.factor(static_cast<FactorId>(factor_index));
    const std::string id_text = std::to_string(factor_index);
    if (entry.implementation == nullptr) {
      return "Factor " + id_text + " has null implementation";
    }
    std::vector<double*> data;
    std::vector<int> sizes;
    std::vector<int> ids;
    for (const ParameterBlockId block_id : entry.parameter_blocks) {
      const auto found = block_index.find(static_cast<int>(block_id));
      if (found == block_index.end()) {
        return "Factor " + id_text + " references unknown parameter block " + std::to_string(block_id);
      }
      // Ceres aborts on a residual that names one block twice: refuse instead.
      if (std::find(ids.begin(), ids.end(), static_cast<int>(block_id)) != ids.end()) {
        return "Factor " + id_text + " references parameter block " + std::to_string(block_id) + " twice";
      }
      data.push_back(block_values[found->second].data());
      sizes.push_back(static_cast<int>(block_values[found->second].size()));
      ids.push_back(static_cast<int>(block_id));
    }

    ceres::CostFunction* cost = nullptr;
    std::vector<double*> registered = data;
    const MetashapeReprojectionFactor* frame_factor = nullptr;
    if (entry.kind == FactorKind::MetashapeReprojection) {
      frame_factor = dynamic_cast<const MetashapeReprojectionFactor*>(entry.implementation.get());
      if (frame_factor == nullptr) {
        return "Factor " + id_text + " is MetashapeReprojection but cannot cast";
      }
      if (data.size() != 3 || !blocksMatchSlots(*frame_factor, sizes)) {
        return "MetashapeReprojection factor " + id_text + " must have pose, point, and intrinsics blocks";
      }
      const bool intrinsics_constant = ba_problem.parameterBlock(entry.parameter_blocks[2]).constant;
      const CentralCameraProjection projection = frame_factor->projection();
      const bool fisheye =
          projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
      if (intrinsics_constant && !fisheye) {
        cost = new CeresFixedFrameAnalyticCost(frame_factor->observedU(), frame_factor->observedV(),
                                               frame_factor->sigmaPixels(), frame_factor->width(),
                                               frame_factor->height(), data[2], signed_depth_on);
        registered.resize(2);
      } else if (intrinsics_constant) {
        CeresMetashapeFixedIntrinsicsReprojectionFunctor functor;
        static_cast<ceres_backend::CeresReprojectionObservation&>(functor) = observationOf(*frame_factor);
        for (int i = 0; i < kFrameIntrinsicCount; ++i) {
          functor.intrinsics[static_cast<std::size_t>(i)] = data[2][i];
        }
        cost = new ceres::AutoDiffCostFunction<CeresMetashapeFixedIntrinsicsReprojectionFunctor, 2, 7, 4>(
            new CeresMetashapeFixedIntrinsicsReprojectionFunctor(functor));
        registered.resize(2);
      } else if (fisheye) {
        CeresMetashapeReprojectionFunctor functor;
        static_cast<ceres_backend::CeresReprojectionObservation&>(functor) = observationOf(*frame_factor);
        cost = new ceres::AutoDiffCostFunction<CeresMetashapeReprojectionFunctor, 2, 7, 4, 13>(
            new CeresMetashapeReprojectionFunctor(functor));
      } else {
        cost = new CeresFrameAnalyticCost(frame_factor->observedU(), frame_factor->observedV(),
                                          frame_factor->sigmaPixels(), frame_factor->width(), frame_factor->height(),
                                          lightweight_on, consistent_on, signed_depth_on);
        ++variable_frame_factors;
      }
    } else if (entry.kind == FactorKind::RigReprojection) {
      const auto* rig_factor = dynamic_cast<const RigReprojectionFactor*>(entry.implementation.get());
      if (rig_factor == nullptr) {
        return "Factor " + id_text + " is RigReprojection but cannot cast";
      }
      if (data.size() != 4 || !blocksMatchSlots(*rig_factor, sizes)) {
        return "RigReprojection factor " + id_text + " must have capture pose, role pose, point, and intrinsics blocks";
      }
      ceres_backend::CeresRigReprojectionFunctor functor;
      functor.observed_x = rig_factor->observedX();
      functor.observed_y = rig_factor->observedY();
      functor.sigma_pixels = rig_factor->sigmaPixels();
      functor.width = rig_factor->width();
      functor.height = rig_factor->height();
      functor.camera_model = static_cast<int>(rig_factor->projection());
      cost = new ceres::AutoDiffCostFunction<ceres_backend::CeresRigReprojectionFunctor, 2, 7, 7, 4, kFrameIntrinsicCount>(
          new ceres_backend::CeresRigReprojectionFunctor(functor));
    } else {
      if (!blocksMatchSlots(*entry.implementation, sizes)) {
        return "Factor " + id_text + " parameter blocks do not match its slots";
      }
      cost = new CeresFactorAdapter(entry.implementation.get(), sizes);
    }

    CeresLossAdapter* loss = nullptr;
    if (entry.loss != nullptr) {
      const auto found = loss_adapters.find(entry.loss.get());
      if (found != loss_adapters.end()) {
        loss = found->second;
      } else {
        loss = new CeresLossAdapter(entry.loss.get());
        const auto inserted = loss_adapters.emplace(entry.loss.get(), loss);
        RASSERT(inserted.second, 0x57156d88b3701e41ULL);
      }
    }
    problem->AddResidualBlock(cost, loss, registered);
    if (trial_diagnostics != nullptr) {
      trial_diagnostics->add(static_cast<int>(factor_index), frame_factor, cost, loss, ids, {data[0], data[1], data[2]},
                             {registered.begin(), registered.end()});
    }
  }

  if (lightweight.present) {
    writeCeresLogLine("[ceres-frame-evaluator] lightweight=" + std::to_string(asBit(lightweight_on)) +
                      " variable_frame_factors=" + std::to_string(variable_frame_factors) +
                      " equations=shared_unchanged fixed_and_fisheye_policy=unchanged diagnostic_only=1\n");
  }
  return {};
}

CeresBackend::CeresBackend() : state_(std::make_unique<CeresBackendState>()) {}

CeresBackend::~CeresBackend() = default;

const ceres::Problem* CeresBackend::ceresProblem() const { return state_->problem.get(); }

BaSolveResult CeresBackend::solve(const BaProblem& problem, const BaSolveOptions& options) {
  BaSolveResult result;
  if (options.lapack_diagnostic && !ceres::IsDenseLinearAlgebraLibraryTypeAvailable(ceres::LAPACK)) {
    result.status = BaSolveStatus::Rejected;
    result.message = "Requested LAPACK is unavailable in the linked Ceres provider";
    return result;
  }
  const std::string issues = problem.validate();
  if (!issues.empty()) {
    result.status = BaSolveStatus::Rejected;
    result.message = "BaProblem validation failed: " + issues;
    return result;
  }
  const std::string build_error = state_->build(problem, options);
  if (!build_error.empty()) {
    result.status = BaSolveStatus::Rejected;
    result.message = "Ceres build failed: " + build_error;
    return result;
  }

  ceres::Solver::Options solver_options;
  if (options.trust_region_strategy == 0) {
    solver_options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  } else if (options.trust_region_strategy == 1) {
    solver_options.trust_region_strategy_type = ceres::DOGLEG;
  }
  solver_options.dense_linear_algebra_library_type = options.lapack_diagnostic ? ceres::LAPACK : ceres::EIGEN;
  solver_options.linear_solver_type = linearSolverType(options.linear_solver, solver_options.linear_solver_type);
  if (options.linear_solver == BaLinearSolverKind::IterativeSchur) {
    solver_options.preconditioner_type = options.schur_jacobi_diagnostic ? ceres::SCHUR_JACOBI : ceres::JACOBI;
  }
  solver_options.max_num_iterations = options.max_iterations;
  solver_options.num_threads = std::max(1, options.num_threads);
  solver_options.function_tolerance = options.function_tolerance;
  solver_options.gradient_tolerance = options.gradient_tolerance;
  solver_options.parameter_tolerance = options.parameter_tolerance;
  solver_options.use_nonmonotonic_steps = options.allow_uphill_steps;
  solver_options.minimizer_progress_to_stdout = options.verbose;
  solver_options.logging_type = options.verbose ? ceres::PER_MINIMIZER_ITERATION : ceres::SILENT;
  if (state_->trial_diagnostics != nullptr) {
    solver_options.callbacks.push_back(state_->trial_diagnostics.get());
  }

  ceres::Solver::Summary summary;
  ceres::Solve(solver_options, state_->problem.get(), &summary);

  result.solution_usable = summary.IsSolutionUsable();
  if (result.solution_usable) {
    result.status =
        summary.termination_type == ceres::CONVERGENCE ? BaSolveStatus::Converged : BaSolveStatus::NoConvergence;
  } else {
    result.status = summary.termination_type == ceres::FAILURE ? BaSolveStatus::Failure : BaSolveStatus::NoConvergence;
  }
  result.iterations = static_cast<std::int32_t>(summary.iterations.size());
  result.initial_cost = summary.initial_cost;
  result.final_cost = summary.final_cost;
  result.total_seconds = summary.total_time_in_seconds;
  result.linear_solver_seconds = summary.linear_solver_time_in_seconds;
  result.residual_seconds = summary.residual_evaluation_time_in_seconds;
  result.jacobian_seconds = summary.jacobian_evaluation_time_in_seconds;
  result.preprocess_seconds = summary.preprocessor_time_in_seconds;
  result.postprocess_seconds = summary.postprocessor_time_in_seconds;
  result.threads_given = summary.num_threads_given;
  result.threads_used = summary.num_threads_used;
  result.linear_solver_given = ceres::LinearSolverTypeToString(summary.linear_solver_type_given);
  result.linear_solver_used = ceres::LinearSolverTypeToString(summary.linear_solver_type_used);
  result.dense_linear_algebra = ceres::DenseLinearAlgebraLibraryTypeToString(summary.dense_linear_algebra_library_type);
  result.ordering_given = summary.linear_solver_ordering_given;
  result.ordering_used = summary.linear_solver_ordering_used;
  result.schur_structure_given = summary.schur_structure_given;
  result.schur_structure_used = summary.schur_structure_used;
  result.iteration_log.reserve(summary.iterations.size());
  for (const ceres::IterationSummary& iteration : summary.iterations) {
    BaIterationRecord record;
    record.iteration = iteration.iteration;
    record.step_is_valid = iteration.step_is_valid;
    record.step_is_successful = iteration.step_is_successful;
    record.cost = iteration.cost;
    record.cost_change = iteration.cost_change;
    record.gradient_max_norm = iteration.gradient_max_norm;
    record.gradient_norm = iteration.gradient_norm;
    record.step_norm = iteration.step_norm;
    record.relative_decrease = iteration.relative_decrease;
    record.trust_region_radius = iteration.trust_region_radius;
    record.linear_solver_iterations = iteration.linear_solver_iterations;
    record.iteration_seconds = iteration.iteration_time_in_seconds;
    record.step_solver_seconds = iteration.step_solver_time_in_seconds;
    result.iteration_log.push_back(record);
  }
  if (!result.iteration_log.empty()) {
    result.terminal_gradient_inf = result.iteration_log.back().gradient_max_norm;
    result.terminal_step_norm = result.iteration_log.back().step_norm;
  }
  result.message = summary.message;
  result.parameter_block_count = static_cast<std::uint32_t>(problem.parameterBlockCount());
  result.residual_count = static_cast<std::uint32_t>(summary.num_residuals);
  if (options.verbose) {
    result.message += "\n" + summary.FullReport();
  }
  result.parameter_values.resize(problem.parameterBlockCount());
  for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
    const auto found = state_->block_index.find(static_cast<int>(id));
    if (found != state_->block_index.end()) {
      result.parameter_values[id] = state_->block_values[found->second];
    }
  }
  evaluateSolvedFactors(problem, result);
  return result;
}

}  // namespace halvestra::algorithms::sfm::ba
