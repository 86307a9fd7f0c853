#include "project/project_format/deleted_mask_pack_format.h"

#include <algorithm>
#include <limits>

#include "base/core/file_offset.h"
#include "project/project_format/pack_input_file.h"
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

namespace {

constexpr std::uint64_t kHeaderSize = sizeof(QuorvineBinaryHeader);

bool allFlags(std::span<const std::uint8_t> rows) {
  return std::all_of(rows.begin(), rows.end(), [](std::uint8_t row) { return row <= 1; });
}

}  // namespace

std::vector<std::uint8_t> makeDeletedMaskPack(std::span<const std::uint8_t> rows) {
  if (rows.empty() || !allFlags(rows) || rows.size() > std::numeric_limits<std::uint64_t>::max() - kHeaderSize - 1) {
    return {};
  }
  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(
      makeQuorvineBinaryHeader(kDeletedMaskPackMagic, 1, 1, kHeaderSize + rows.size(), {}, {kHeaderSize, rows.size()}));
  std::vector<std::uint8_t> pack;
  pack.reserve(kHeaderSize + rows.size());
  pack.insert(pack.end(), header.begin(), header.end());
  pack.insert(pack.end(), rows.begin(), rows.end());
  return pack;
}

bool acceptDeletedMaskHeader(std::span<const std::uint8_t> header, std::uint64_t length) {
  if (length <= kHeaderSize) {
    return false;
  }
  const auto decoded = checkQuorvineBinaryHeader(header, length, {kDeletedMaskPackMagic, 1, 1, true});
  return decoded && decoded->packValue == 1 && decoded->payloadOffset == kHeaderSize &&
         decoded->payloadSize <= base::kMaximumFileOffset && length - kHeaderSize == decoded->payloadSize;
}

std::optional<std::vector<std::uint8_t>> parseDeletedMaskPack(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kHeaderSize || !acceptDeletedMaskHeader(bytes, bytes.size())) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> rows = bytes.subspan(kHeaderSize);
  if (!allFlags(rows)) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(rows.begin(), rows.end());
}

std::optional<std::vector<std::uint8_t>> readDeletedMaskPack(const std::filesystem::path& path) {
  auto file = PackInputFile::open(path);
  if (!file || file->length() <= kHeaderSize || file->length() > std::numeric_limits<std::size_t>::max()) {
    return std::nullopt;
  }
  QuorvineHeaderBytes header{};
  if (!file->readAt(0, header.data(), header.size()) || !acceptDeletedMaskHeader(header, file->length())) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->length()));
  if (!file->readAt(0, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  return parseDeletedMaskPack(bytes);
}

}  // namespace halvestra::format
