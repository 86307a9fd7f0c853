#include "algorithms/keypoints_matching/matching_types.h"

#include <limits>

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

namespace halvestra::algorithms {
namespace {

// Accounted sizes of the elements; fixed so that the accounting does not follow the host's layout.
constexpr std::uint64_t kKeypointBytes = 36;
constexpr std::uint64_t kDescriptorBytes = 256;
constexpr std::uint64_t kListSlotBytes = 24;
constexpr std::uint64_t kImageSlotBytes = 152;
constexpr std::uint64_t kPairSlotBytes = 80;
constexpr std::uint64_t kMatchBytes = 48;

class ByteTotal {
 public:
  void add(std::uint64_t count, std::uint64_t element_bytes) {
    RASSERT(element_bytes == 0U || count <= std::numeric_limits<std::uint64_t>::max() / element_bytes,
            0x8d2f61c0a7e4b359ULL, count, element_bytes);
    add(count * element_bytes);
  }
  void add(std::uint64_t bytes) {
    RASSERT(bytes <= std::numeric_limits<std::uint64_t>::max() - total_, 0x27b9e05d4c1a8f63ULL, bytes, total_);
    total_ += bytes;
  }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

void addRowBytes(ByteTotal& total, const std::vector<std::vector<std::uint8_t>>& rows) {
  total.add(rows.capacity(), kListSlotBytes);
  for (const std::vector<std::uint8_t>& row : rows) {
    total.add(row.capacity());
  }
}

}  // namespace

std::uint64_t PayloadSize::operator()(const MatchingSourceImage& image) const {
  ByteTotal total;
  total.add(image.keypoints.capacity(), kKeypointBytes);
  total.add(image.descriptors.capacity(), kDescriptorBytes);
  total.add(image.semantic_flags.capacity(), sizeof(std::uint32_t));
  return total.total();
}

std::uint64_t PayloadSize::operator()(const ImageMatchingData& image) const {
  ByteTotal total;
  total.add(image.keypoints.capacity(), kKeypointBytes);
  total.add(image.semantic_flags.capacity(), sizeof(std::uint32_t));
  total.add(image.basic_bucket_membership_masks.capacity(), sizeof(std::uint64_t));
  addRowBytes(total, image.descriptors_binary_packed);
  addRowBytes(total, image.additional_descriptors_binary_packed);
  return total.total();
}

std::uint64_t PayloadSize::operator()(const MatchingStageImage& image) const {
  ByteTotal total;
  total.add((*this)(image.features));
  total.add(image.detector_rows.capacity(), sizeof(std::uint64_t));
  return total.total();
}

std::uint64_t PayloadSize::operator()(const std::array<MatchingStageImage, 3>& stages) const {
  ByteTotal total;
  for (const MatchingStageImage& stage : stages) {
    total.add((*this)(stage));
  }
  return total.total();
}

std::uint64_t PayloadSize::operator()(const std::vector<PairwiseMatches>& pairs) const {
  ByteTotal total;
  total.add(pairs.capacity(), kPairSlotBytes);
  for (const PairwiseMatches& pair : pairs) {
    total.add(pair.matches.capacity(), kMatchBytes);
  }
  return total.total();
}

std::uint64_t PayloadSize::operator()(const LoadedPairBatch& batch) const {
  ByteTotal total;
  total.add(batch.endpoints.capacity(), sizeof(std::uint64_t));
  total.add(batch.images.capacity(), kImageSlotBytes);
  total.add(batch.guides.capacity(), kImageSlotBytes);
  total.add(batch.detector_rows.capacity(), kListSlotBytes);
  total.add(batch.guide_row_maps.capacity(), kListSlotBytes);
  total.add(batch.local_pairs.capacity(), 2 * sizeof(std::uint64_t));
  total.add((*this)(batch.guide_pairs));
  for (const ImageMatchingData& image : batch.images) {
    total.add((*this)(image));
  }
  for (const ImageMatchingData& guide : batch.guides) {
    total.add((*this)(guide));
  }
  for (const std::vector<std::size_t>& rows : batch.detector_rows) {
    total.add(rows.capacity(), sizeof(std::uint64_t));
  }
  for (const std::vector<std::size_t>& map : batch.guide_row_maps) {
    total.add(map.capacity(), sizeof(std::uint64_t));
  }
  return total.total();
}

}  // namespace halvestra::algorithms
