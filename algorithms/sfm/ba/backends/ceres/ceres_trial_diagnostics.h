#pragma once

// A diagnostic observer of Ceres solves over frame-model reprojections: at every new trial point it
// re-evaluates each registered residual block on its own, tracks whether each observation's projection
// is valid, and logs where the cost changed because observations crossed the camera model's domain
// (behind the camera, outside the distortion radius, across W = 0) rather than by ordinary decrease.
// It never changes the solve. Ceres calls both callbacks on the solving thread.

#include <ceres/cost_function.h>
#include <ceres/evaluation_callback.h>
#include <ceres/iteration_callback.h>
#include <ceres/loss_function.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/metashape_reprojection_factor.h"

namespace halvestra::algorithms::sfm::ba::ceres_backend {

// The projection state of one observation.
struct CeresTrialGeometry {
  bool valid = false;  // the projection succeeded with a finite pixel
  double r2 = 0.0;     // squared normalised radius (xc/zc)^2 + (yc/zc)^2
  double z = 0.0;      // camera depth
  double w = 0.0;      // W of the point
};

struct CeresTrialFactorRow {
  int factor_id = 0;  // BaProblem factor id
  int pose = 0;       // the three parameter block ids
  int point = 0;
  int intrinsics = 0;
  const MetashapeReprojectionFactor* factor = nullptr;  // camera model and image size
  const ceres::CostFunction* cost = nullptr;            // the cost registered for the factor
  const ceres::LossFunction* loss = nullptr;            // its loss adapter, or none
  const double* pose_data = nullptr;                    // the back end's value copies
  const double* point_data = nullptr;
  const double* intrinsics_data = nullptr;
  std::vector<const double*> registered_parameters;  // 2 (constant intrinsics) or 3 pointers
  double before_cost = 0.0;                          // at the latest accepted step
  double after_cost = 0.0;                           // at the latest trial point
  CeresTrialGeometry before;
  CeresTrialGeometry after;
};

// The geometry of an observation at the given values (the pose quaternion's polynomial rotation, no guards).
CeresTrialGeometry trialGeometry(const MetashapeReprojectionFactor& factor, const double* pose, const double* point,
                                 const double* intrinsics);

class CeresTrialDiagnostics final : public ceres::EvaluationCallback, public ceres::IterationCallback {
 public:
  explicit CeresTrialDiagnostics(std::size_t factor_count);

  void add(int factor_id, const MetashapeReprojectionFactor* factor, const ceres::CostFunction* cost,
           const ceres::LossFunction* loss, const std::vector<int>& ids, const std::vector<const double*>& data,
           const std::vector<const double*>& registered_parameters);

  void PrepareForEvaluation(bool evaluate_jacobians, bool new_evaluation_point) override;
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override;

  const std::vector<CeresTrialFactorRow>& rows() const { return rows_; }

 private:
  std::uint64_t evaluation_count_ = 0;
  bool has_accepted_ = false;
  std::vector<CeresTrialFactorRow> rows_;
  double observed_cost_ = 0.0;
  double accepted_cost_ = 0.0;
};

}  // namespace halvestra::algorithms::sfm::ba::ceres_backend
