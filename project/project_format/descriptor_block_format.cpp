#include "project/project_format/descriptor_block_format.h"

#include <algorithm>
#include <cstring>

#include "base/core/rassert.h"
#include "project/project_format/pack_record_cursor.h"

namespace halvestra::format {

namespace {

// Rows × dimension reaching this many values is refused.
constexpr std::uint64_t kMaxDescriptorValues = std::uint64_t{1} << 32U;

}  // namespace

std::vector<std::uint8_t> encodeDescriptorBlob(std::uint32_t imageOrdinal, std::span<const std::uint16_t> values,
                                               std::uint32_t rowCount, std::uint32_t descriptorDim) {
  const std::uint64_t valueCount = std::uint64_t{rowCount} * descriptorDim;
  RASSERT(values.size() == valueCount, 0x803dfe5835d5e23eULL, values.size(), rowCount, descriptorDim);
  const std::uint64_t payloadSize = valueCount * sizeof(std::uint16_t);
  std::array<std::uint8_t, kDescriptorBlockHeaderSize> header{};
  std::copy(kDescriptorBlockMagic.begin(), kDescriptorBlockMagic.end(), header.begin());
  PackRecordWriter(header.data() + kDescriptorBlockMagic.size())
      .put(kDescriptorBlockFormatVersion)
      .put(std::uint16_t{0})
      .put(imageOrdinal)
      .put(rowCount)
      .put(descriptorDim)
      .put(kDescriptorBlockElementCode)
      .put(kDescriptorBlockLayoutCode)
      .put(std::uint64_t{kDescriptorBlockHeaderSize})
      .put(payloadSize);
  std::vector<std::uint8_t> block(header.begin(), header.end());
  block.resize(kDescriptorBlockHeaderSize + payloadSize);
  if (payloadSize != 0) {
    std::memcpy(block.data() + kDescriptorBlockHeaderSize, values.data(), payloadSize);
  }
  return block;
}

std::optional<DecodedDescriptorBlock> decodeDescriptorBlob(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kDescriptorBlockHeaderSize ||
      !std::equal(kDescriptorBlockMagic.begin(), kDescriptorBlockMagic.end(), bytes.begin())) {
    return std::nullopt;
  }
  DecodedDescriptorBlock block;
  std::uint16_t version = 0;
  std::uint32_t elementCode = 0;
  std::uint32_t layoutCode = 0;
  std::uint64_t payloadSize = 0;
  PackRecordReader(bytes.data() + kDescriptorBlockMagic.size())
      .get(version)
      .skip(sizeof(std::uint16_t))
      .get(block.imageOrdinal)
      .get(block.rowCount)
      .get(block.descriptorDim)
      .get(elementCode)
      .get(layoutCode)
      .skip(sizeof(std::uint64_t))
      .get(payloadSize);
  const std::uint64_t valueCount = std::uint64_t{block.rowCount} * block.descriptorDim;
  if (version != kDescriptorBlockFormatVersion || elementCode != kDescriptorBlockElementCode ||
      layoutCode != kDescriptorBlockLayoutCode || valueCount >= kMaxDescriptorValues ||
      payloadSize != valueCount * sizeof(std::uint16_t) ||
      payloadSize > bytes.size() - kDescriptorBlockHeaderSize) {
    return std::nullopt;
  }
  block.values.resize(valueCount);
  if (valueCount != 0) {
    std::memcpy(block.values.data(), bytes.data() + kDescriptorBlockHeaderSize, payloadSize);
  }
  return block;
}

}  // namespace halvestra::format
