#include "algorithms/sfm/engine/temporal_keypoint_origin.h"

namespace halvestra::algorithms::sfm {

std::optional<TemporalKeypointOrigin> temporalKeypointOrigin(const TemporalSfmCoordinates& coordinates,
                                                             std::uint64_t camera, std::uint64_t keypoint_id,
                                                             const SfmKeypointMap& directory) {
  const std::int32_t source = keypointSourceViewId(directory, static_cast<std::size_t>(camera),
                                                   static_cast<std::size_t>(keypoint_id));
  if (source < 0) {
    return std::nullopt;
  }
  const auto s = static_cast<std::size_t>(source);
  if (s >= coordinates.keypoint_offset_by_source_image.size() || s >= coordinates.layout.camera_by_source_image.size()) {
    return std::nullopt;
  }
  const std::int32_t source_camera = coordinates.layout.camera_by_source_image[s];
  if (source_camera < 0 || static_cast<std::uint64_t>(source_camera) != camera) {
    return std::nullopt;
  }
  const std::size_t offset = coordinates.keypoint_offset_by_source_image[s];
  if (keypoint_id < offset) {
    return std::nullopt;
  }
  return TemporalKeypointOrigin{source, static_cast<std::size_t>(keypoint_id - offset)};
}

std::optional<TemporalKeypointOrigin> temporalKeypointOrigin(const TemporalSfmCoordinates& coordinates,
                                                             std::uint64_t camera, std::uint64_t keypoint_id) {
  return temporalKeypointOrigin(coordinates, camera, keypoint_id, coordinates.keypoints);
}

}  // namespace halvestra::algorithms::sfm
