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

}  // namespace halvestra::algorithms::sfm
