#pragma once

// Which stored descriptor rows make up a quantization training sample: the plan that the sampling of
// descriptors_quantization.h draws and the training-sample fetch
// (algorithms/keypoints_matching/descriptor_training_sample.h) reads. Records only, no code.

#include <cstdint>
#include <vector>

namespace halvestra::algorithms {

// One planned row: a descriptor row of one image.
struct SelectedDescriptorTrainingRow {
  std::uint64_t image_index = 0;       // position of the image in the per-image counts
  std::uint64_t descriptor_index = 0;  // row within that image

  friend bool operator==(const SelectedDescriptorTrainingRow&, const SelectedDescriptorTrainingRow&) = default;
};

struct DescriptorQuantizationTrainingPlan {
  // The planned rows, strictly increasing by (image_index, descriptor_index).
  std::vector<SelectedDescriptorTrainingRow> rows;
  // The stride used; at least 1.
  std::int32_t training_stride = 1;
  // The per-image cap used; 0 means no cap.
  std::int32_t effective_per_image_cap = 0;
};

}  // namespace halvestra::algorithms
