#include "algorithms/keypoints_matching/matching_types.h"

#include "base/core/rassert.h"

namespace halvestra::algorithms {

std::size_t ImageMatchingData::descriptorCount() const {
  RASSERT(descriptor_bit_count > 0, 0x4c1e9a7f03b28d65ULL, descriptor_bit_count);
  RASSERT(descriptor_bit_count % 8 == 0, 0xa3f06d2b91c7e458ULL, descriptor_bit_count);
  const auto row_bytes = static_cast<std::size_t>(descriptor_bit_count) / 8U;
  for (std::size_t i = 0; i < descriptors_binary_packed.size(); ++i) {
    RASSERT(descriptors_binary_packed[i].size() == row_bytes, 0x7e2b5c90d4a1f836ULL, i,
            descriptors_binary_packed[i].size(), row_bytes);
  }
  if (!basic_bucket_membership_masks.empty()) {
    RASSERT(basic_bucket_membership_masks.size() == descriptors_binary_packed.size(), 0x19d7f4a2c06be583ULL,
            basic_bucket_membership_masks.size(), descriptors_binary_packed.size());
    for (std::size_t i = 0; i < basic_bucket_membership_masks.size(); ++i) {
      RASSERT(basic_bucket_membership_masks[i] != 0U, 0xd58a03e6b2f19c47ULL, i);
    }
  }
  if (additional_descriptor_bit_count > 0) {
    RASSERT(additional_descriptor_bit_count % 8 == 0, 0x62cf1b8e5a9d04f3ULL, additional_descriptor_bit_count);
    RASSERT(additional_descriptors_binary_packed.size() == descriptors_binary_packed.size(), 0xb0e47d3a18c6f529ULL,
            additional_descriptors_binary_packed.size(), descriptors_binary_packed.size());
    const auto add_row_bytes = static_cast<std::size_t>(additional_descriptor_bit_count) / 8U;
    for (std::size_t i = 0; i < additional_descriptors_binary_packed.size(); ++i) {
      RASSERT(additional_descriptors_binary_packed[i].size() == add_row_bytes, 0x3e91c6f07b2a58d4ULL, i,
              additional_descriptors_binary_packed[i].size(), add_row_bytes);
    }
  }
  return descriptors_binary_packed.size();
}

}  // namespace halvestra::algorithms
