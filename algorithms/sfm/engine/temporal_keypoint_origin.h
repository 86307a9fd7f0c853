#pragma once

// Where a keypoint of a time series' virtual image comes from. A physical camera's keypoints form one
// numbered space over all its shots; matches and tracks of the source data name a shot (source image)
// and a keypoint index inside it. temporalKeypointOrigin translates the first address into the second.
//
//   if (const auto origin = temporalKeypointOrigin(coordinates, camera, keypoint_id)) {
//     use(origin->source_image_id, origin->keypoint_index);
//   }

#include <cstddef>
#include <cstdint>
#include <optional>

#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/engine/temporal_sfm_adapter.h"

namespace halvestra::algorithms::sfm {

struct TemporalKeypointOrigin {
  std::int32_t source_image_id = -1;  // the shot that holds the keypoint
  std::size_t keypoint_index = 0;     // the keypoint's index inside that shot

  friend bool operator==(const TemporalKeypointOrigin&, const TemporalKeypointOrigin&) = default;
};

// The origin of keypoint_id of the physical camera as the directory records it; empty when the directory
// does not know the keypoint, names a shot of another camera or an offset above the id.
std::optional<TemporalKeypointOrigin> temporalKeypointOrigin(const TemporalSfmCoordinates& coordinates,
                                                             std::uint64_t camera, std::uint64_t keypoint_id,
                                                             const SfmKeypointMap& directory);

// The same, consulting the coordinates' own keypoint directory.
std::optional<TemporalKeypointOrigin> temporalKeypointOrigin(const TemporalSfmCoordinates& coordinates,
                                                             std::uint64_t camera, std::uint64_t keypoint_id);

}  // namespace halvestra::algorithms::sfm
