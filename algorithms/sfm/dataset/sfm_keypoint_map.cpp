#include "algorithms/sfm/dataset/sfm_keypoint_map.h"

namespace halvestra::algorithms::sfm {

const SfmKeypointCoordinate* findObservationKeypoint(const SfmKeypointMap& keypoints, std::uint64_t image_id,
                                                     std::uint64_t keypoint_id) {
  if (image_id < keypoints.dense_coordinates.size()) {
    const auto& row = keypoints.dense_coordinates[static_cast<std::size_t>(image_id)];
    if (keypoint_id < row.size()) {
      return &row[static_cast<std::size_t>(keypoint_id)];
    }
  }
  const auto image = keypoints.map.find(image_id);
  if (image == keypoints.map.end()) {
    return nullptr;
  }
  const auto keypoint = image->second.find(keypoint_id);
  return keypoint == image->second.end() ? nullptr : &keypoint->second;
}

}  // namespace halvestra::algorithms::sfm
