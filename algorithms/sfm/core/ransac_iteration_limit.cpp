#include "algorithms/sfm/core/ransac_iteration_limit.h"

#include <algorithm>
#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

std::int32_t reducedRansacIterationLimit(std::int32_t current_limit, std::int32_t completed_iterations,
                                         double estimated_required_iterations) {
  RASSERT(current_limit > 0 && completed_iterations > 0 && completed_iterations <= current_limit &&
              !std::isnan(estimated_required_iterations) && estimated_required_iterations >= 0.0,
          0x2f9a51c7e04b3d68ULL, current_limit, completed_iterations, estimated_required_iterations);
  const double required = std::ceil(estimated_required_iterations);
  if (required >= static_cast<double>(current_limit)) {
    return current_limit;
  }
  return std::max(completed_iterations, static_cast<std::int32_t>(required));
}

std::int32_t ransacLimitAfterNewBest(std::int32_t current_limit, std::int32_t completed_iterations,
                                     double inlier_share, int sample_size, double confidence,
                                     bool* oversized_estimate) {
  if (oversized_estimate != nullptr) {
    *oversized_estimate = false;
  }
  const double p = std::pow(inlier_share, static_cast<double>(sample_size));
  if (p >= 1.0) {
    return completed_iterations;
  }
  if (!(p > 0.0)) {
    return current_limit;
  }
  const double a = std::log1p(-p);
  const double b = std::log1p(-confidence);
  if (!std::isfinite(a) || !(a < 0.0) || !std::isfinite(b)) {
    return current_limit;
  }
  const double estimate = b / a;
  if (oversized_estimate != nullptr) {
    *oversized_estimate = estimate > 2147483647.0;
  }
  return reducedRansacIterationLimit(current_limit, completed_iterations, estimate);
}

}  // namespace halvestra::algorithms::sfm
