#include "algorithms/keypoints_matching/testing/stage_image_inputs.h"

#include <Eigen/Core>

#include <algorithm>
#include <random>

#include "base/image/keypoint_semantic_flags.h"

namespace halvestra::algorithms::testing {

DescriptorQuantizationModel identityQuantizationModel(std::int32_t bits) {
  DescriptorQuantizationModel model;
  model.config.bit_count = bits;
  model.generated_bit_counts = {bits};
  if (bits == 256) {
    model.generated_bit_counts.push_back(128);
  }
  model.mean.assign(128, 0.5F);
  model.components.assign(128 * 128, 0.0F);
  for (int i = 0; i < 128; ++i) {
    model.components[static_cast<std::size_t>(i) * 128 + static_cast<std::size_t>(i)] = 1.0F;
  }
  model.rotations.assign(static_cast<std::size_t>(std::max(1, bits / 128)), model.components);
  model.cpu_apply = true;
  return model;
}

MatchingSourceImage gridSourceImage(std::size_t count, bool flagged, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(0.0F, 1.0F);
  MatchingSourceImage image;
  for (std::size_t i = 0; i < count; ++i) {
    SiftKeypoint keypoint;
    keypoint.x = 5.0F + 19.0F * static_cast<float>(i % 10);
    keypoint.y = 5.0F + 19.0F * static_cast<float>(i / 10);
    keypoint.response = 1.0F + value(random);
    image.keypoints.push_back(keypoint);
    SiftDescriptor row;
    for (std::uint16_t& half : row) {
      half = Eigen::numext::bit_cast<std::uint16_t>(Eigen::half(value(random)));
    }
    image.descriptors.push_back(row);
    if (flagged) {
      image.semantic_flags.push_back(i % 3 == 0 ? (base::kKeypointPersonClassified | base::kKeypointPerson)
                                                : base::kKeypointPersonClassified);
    }
  }
  return image;
}

}  // namespace halvestra::algorithms::testing
