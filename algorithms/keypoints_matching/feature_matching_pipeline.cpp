#include "algorithms/keypoints_matching/feature_matching_pipeline.h"

#include <cmath>

#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "algorithms/keypoints_matching/matching/matching.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms {

std::size_t filterSiftFeaturesByIgnoredMask(std::vector<SiftKeypoint>& keypoints,
                                            std::vector<SiftDescriptor>& descriptors,
                                            const base::image::Image& ignoredMask) {
  RASSERT(keypoints.size() == descriptors.size() && ignoredMask.width() > 0U && ignoredMask.height() > 0U,
          0x8b04e1d7c26a35f9ULL, ignoredMask.width(), ignoredMask.height(), keypoints.size(), descriptors.size());
  const std::size_t channels = base::image::bytesPerPixel(ignoredMask.format());
  std::vector<SiftKeypoint> kept_keypoints;
  std::vector<SiftDescriptor> kept_descriptors;
  kept_keypoints.reserve(keypoints.size());
  kept_descriptors.reserve(keypoints.size());
  std::size_t removed = 0;
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    const double fx = std::floor(static_cast<double>(keypoints[i].x));
    const double fy = std::floor(static_cast<double>(keypoints[i].y));
    const auto x = static_cast<std::int64_t>(std::isfinite(fx) ? fx : -1.0);
    const auto y = static_cast<std::int64_t>(std::isfinite(fy) ? fy : -1.0);
    RASSERT(x >= 0 && y >= 0 && static_cast<std::size_t>(x) < ignoredMask.width() && static_cast<std::size_t>(y) < ignoredMask.height(),
            0x21f6c8a0b5e39d47ULL, i, keypoints[i].x, keypoints[i].y, ignoredMask.width(), ignoredMask.height());
    const std::uint32_t maskValue =
        ignoredMask.data()[(static_cast<std::size_t>(y) * ignoredMask.width() + static_cast<std::size_t>(x)) * channels];
    if (maskValue == 0U) {
      kept_keypoints.push_back(keypoints[i]);
      kept_descriptors.push_back(descriptors[i]);
      continue;
    }
    RASSERT(maskValue == 0U || maskValue == 255U, 0xd5a2093e7c14f86bULL, i, x, y, maskValue);
    ++removed;
  }
  keypoints = std::move(kept_keypoints);
  descriptors = std::move(kept_descriptors);
  return removed;
}

DetectedImageFeatures retainSpatialDetectorRows(DetectedImageFeatures image, std::int32_t image_width,
                                                std::int32_t image_height, std::int32_t maximum_keypoints,
                                                std::uint32_t priority_required_flags) {
  RASSERT(image.keypoints.size() == image.descriptors.size() && (image.semantic_flags.empty() || image.semantic_flags.size() == image.keypoints.size()),
          0x4c97e2b0a51fd836ULL, image.keypoints.size(), image.descriptors.size(), image.semantic_flags.size());
  validateKeypointPriorityFlags(image.semantic_flags, image.keypoints.size(), priority_required_flags);
  if (maximum_keypoints <= 0 || static_cast<std::size_t>(maximum_keypoints) >= image.keypoints.size()) {
    return image;
  }
  const std::vector<std::size_t> selected =
      selectMatchingStageKeypointIndices(image.keypoints, image_width, image_height, maximum_keypoints,
                                         image.semantic_flags, priority_required_flags);
  DetectedImageFeatures retained;
  retained.keypoints.reserve(selected.size());
  retained.descriptors.reserve(selected.size());
  for (const std::size_t row : selected) {
    retained.keypoints.push_back(image.keypoints.at(row));
    retained.descriptors.push_back(image.descriptors.at(row));
    if (!image.semantic_flags.empty()) {
      retained.semantic_flags.push_back(image.semantic_flags.at(row));
    }
  }
  return retained;
}

}  // namespace halvestra::algorithms
