#pragma once

// The Ceres back end of bundle adjustment: translates a BaProblem into a ceres::Problem over copies of
// the block values (analytic costs for frame-model reprojections, automatic differentiation for the
// fisheye ones, adapters for everything else), solves it and maps the summary and the solved values
// into a BaSolveResult. Environment switches, each absent, "0" or "1":
//   HALVESTRA_CERES_FRAME_LIGHTWEIGHT                   frame costs skip the temporary cost object (off)
//   HALVESTRA_CERES_FRAME_CONSISTENT_INVALID_JACOBIAN   invalid projections zero the intrinsics Jacobian (on)
//   HALVESTRA_CERES_FRAME_SIGNED_DEPTH_PROOF            frame costs accept negative depths (off)
//   HALVESTRA_CERES_POINT_EUCLIDEAN_CHART               overrides the point_euclidean_chart option
//   HALVESTRA_CERES_TRIAL_DIAGNOSTICS                   installs the trial diagnostics (off)
// Any other value refuses the solve with status 4, "Ceres build failed: <NAME> must be 0 or 1".

#include <memory>
#include <string>

#include "algorithms/sfm/ba/ba_backend.h"

namespace ceres {
class Problem;
}  // namespace ceres

namespace halvestra::algorithms::sfm::ba {

struct CeresBackendState;

class CeresBackend final : public BaBackend {
 public:
  CeresBackend();
  ~CeresBackend() override;
  CeresBackend(const CeresBackend&) = delete;
  CeresBackend& operator=(const CeresBackend&) = delete;

  BaSolveResult solve(const BaProblem& problem, const BaSolveOptions& options) override;
  std::string name() const override { return "CeresBackend (Ceres 2.0.0)"; }

  // The Ceres problem of the latest translation (null before the first); for inspection.
  const ceres::Problem* ceresProblem() const;

 private:
  std::unique_ptr<CeresBackendState> state_;
};

}  // namespace halvestra::algorithms::sfm::ba
