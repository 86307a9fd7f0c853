#pragma once

// The reactivation of deferred tracks by the incremental SfM engine: the options of their validation,
// whose defaults are the engine's (it takes minimum_registered_observations from its configuration).

#include <cstdint>

namespace halvestra::algorithms::sfm {

struct DeferredTrackValidationConfig {
  std::int32_t minimum_registered_observations = 3;  // >= 3
  double minimum_triangulation_angle_deg = 2.0;      // > 0
  double maximum_mean_reprojection_px = 3.0;         // > 0
  double maximum_reprojection_px = 8.0;              // >= maximum_mean_reprojection_px
  double maximum_held_out_reprojection_px = 4.0;     // > 0
  std::uint32_t deterministic_seed = 2391;           // must be 2391
};

}  // namespace halvestra::algorithms::sfm
