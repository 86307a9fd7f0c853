#pragma once

// The final tie-point filter of the incremental SfM engine: its options, whose defaults are the ones the
// engine runs the filter with (the engine passes its total thread budget as maximum_workers).

#include <cstdint>

namespace halvestra::algorithms::sfm {

struct FinalTiePointFilterConfig {
  double minimum_observing_angle_degrees = 2.0;        // finite, > 0
  double maximum_reprojection_error_pixels = 8.0;      // finite, > 0
  std::int32_t maximum_support_refinement_iterations = 8;  // > 0
  std::int32_t maximum_pair_seed_count = 10;           // > 0
  std::uint32_t seed = 2391;                           // seed of the pair sampling
  std::int32_t maximum_workers = 1;                    // > 0
};

}  // namespace halvestra::algorithms::sfm
