#pragma once

// The adaptive iteration limit of our RANSAC loops. After a new best hypothesis the loop estimates how
// many iterations the requested confidence still needs; the limit only ever shrinks towards that
// estimate and never below the iterations already run. The estimate is compared with the limit before
// any conversion to an integer, so estimates beyond the int32 range (infinity included) simply leave
// the limit as it is.

#include <cstdint>

namespace halvestra::algorithms::sfm {

// ceil(estimated_required_iterations) when that is below current_limit, but at least
// completed_iterations; otherwise current_limit. Requires current_limit > 0,
// 0 < completed_iterations <= current_limit and an estimate that is neither NaN nor negative.
std::int32_t reducedRansacIterationLimit(std::int32_t current_limit, std::int32_t completed_iterations,
                                         double estimated_required_iterations);

// The limit after a new best hypothesis that explains inlier_share of the data (by count or by weight),
// for minimal samples of sample_size correspondences. p = inlier_share^sample_size is the chance of an
// all-inlier sample: for 0 < p < 1 the estimate log(1 - confidence) / log(1 - p) goes through
// reducedRansacIterationLimit; p >= 1 stops after the completed iterations; anything else (p = 0, NaN,
// an estimate that is not finite) leaves the limit. *oversized_estimate, when given, is set to whether
// the estimate went beyond the int32 range.
std::int32_t ransacLimitAfterNewBest(std::int32_t current_limit, std::int32_t completed_iterations,
                                     double inlier_share, int sample_size, double confidence,
                                     bool* oversized_estimate = nullptr);

}  // namespace halvestra::algorithms::sfm
