#include "algorithms/keypoints_matching/quantization/detector_itq_encoding.h"

#include <cstddef>

#include "base/core/rassert.h"

namespace halvestra::algorithms {

CudaSiftItqEncoding cudaSiftItqEncodingOf(const DescriptorQuantizationModel& model) {
  constexpr std::size_t k = kSiftDescriptorDimension;
  RASSERT(model.descriptor_dim == static_cast<std::int32_t>(k) && model.block_bit_count == static_cast<std::int32_t>(k) && model.mean.size() == k && model.components.size() == k * k && !model.rotations.empty() && model.rotations.front().size() == k * k,
          0x2e7b94d0c1a6f583ULL, model.descriptor_dim, model.block_bit_count, model.mean.size(), model.components.size(),
          model.rotations.size());
  CudaSiftItqEncoding encoding;
  encoding.block_dim = static_cast<std::int32_t>(k);
  encoding.blocks = 1;
  encoding.mean = model.mean;
  encoding.components = model.components;
  // Row col of the encoding holds column col of the model's rotation R(r, c) = rotation[r * k + c].
  const std::vector<float>& rotation = model.rotations.front();
  encoding.rotation.resize(k * k);
  for (std::size_t col = 0; col < k; ++col) {
    for (std::size_t j = 0; j < k; ++j) {
      encoding.rotation[col * k + j] = rotation[j * k + col];
    }
  }
  return encoding;
}

}  // namespace halvestra::algorithms
