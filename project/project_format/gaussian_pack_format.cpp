#include "project/project_format/gaussian_pack_format.h"

#include <array>
#include <fstream>
#include <limits>
#include <system_error>

#include "base/core/file_offset.h"
#include "project/project_format/pack_bytes.h"
#include "project/project_format/pack_input_file.h"
#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

namespace {

constexpr std::uint64_t kHeaderSize = sizeof(QuorvineBinaryHeader);
constexpr PackMagic kBlockMagic = makePackMagic("BRPLY1");
constexpr std::size_t kCopyChunk = 1U << 20U;

}  // namespace

bool writeGaussianPack(const std::filesystem::path& plyPath, const std::filesystem::path& destinationPath,
                       std::uint32_t splatCount, std::uint32_t shDegree) {
  std::error_code error;
  const std::uint64_t plySize = std::filesystem::file_size(plyPath, error);
  if (error || plySize == 0 || splatCount == 0 || shDegree > kMaxGaussianShDegree ||
      plySize > std::numeric_limits<std::uint64_t>::max() - (kHeaderSize + kGaussianBlockSize)) {
    return false;
  }
  std::ifstream ply(plyPath, std::ios::binary);
  if (!ply) {
    return false;
  }
  std::ofstream destination(destinationPath, std::ios::binary | std::ios::trunc);
  if (!destination) {
    return false;
  }

  const std::uint64_t payloadSize = kGaussianBlockSize + plySize;
  const QuorvineHeaderBytes header = encodeQuorvineBinaryHeader(
      makeQuorvineBinaryHeader(kGaussianPackMagic, 1, 1, kHeaderSize + payloadSize, {}, {kHeaderSize, payloadSize}));
  std::array<std::uint8_t, kGaussianBlockSize> block{};
  storeLe(block.data(), kBlockMagic);
  storeLe(block.data() + 8, splatCount);
  storeLe(block.data() + 12, shDegree);
  storeLe(block.data() + 16, plySize);
  destination.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  destination.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));

  // The block records the size taken above, so the copy must come out at exactly that size: a PLY that
  // changed meanwhile would otherwise give a pack whose block disagrees with its bytes.
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t copied = 0;
  while (destination && ply) {
    ply.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = ply.gcount();
    if (got > 0) {
      destination.write(buffer.data(), got);
      copied += static_cast<std::uint64_t>(got);
    }
  }
  destination.flush();
  return ply.eof() && !ply.bad() && static_cast<bool>(destination) && copied == plySize;
}

std::optional<GaussianPackContents> readGaussianPack(const std::filesystem::path& path) {
  auto file = PackInputFile::open(path);
  if (!file || file->length() < kHeaderSize + kGaussianBlockSize) {
    return std::nullopt;
  }
  const auto header = file->readHeader({kGaussianPackMagic, 1, 1, true});
  // The PLY must end the file: a pack with bytes behind it is not one this format writes.
  if (!header || header->packValue != 1 ||
      !regionInsideFile(header->payloadOffset, header->payloadSize, file->length()) ||
      header->payloadSize < kGaussianBlockSize || header->payloadSize != file->length() - header->payloadOffset) {
    return std::nullopt;
  }
  std::array<std::uint8_t, kGaussianBlockSize> block{};
  if (!file->readAt(header->payloadOffset, block.data(), block.size())) {
    return std::nullopt;
  }
  GaussianPackContents contents;
  contents.splatCount = loadLe<std::uint32_t>(block.data() + 8);
  contents.shDegree = loadLe<std::uint32_t>(block.data() + 12);
  const auto plyByteCount = loadLe<std::uint64_t>(block.data() + 16);
  if (loadLe<PackMagic>(block.data()) != kBlockMagic || contents.splatCount == 0 ||
      contents.shDegree > kMaxGaussianShDegree || plyByteCount > base::kMaximumFileOffset - kGaussianBlockSize ||
      header->payloadSize != kGaussianBlockSize + plyByteCount) {
    return std::nullopt;
  }
  contents.plyBytes.resize(plyByteCount);
  if (!file->readAt(header->payloadOffset + kGaussianBlockSize, contents.plyBytes.data(), plyByteCount)) {
    return std::nullopt;
  }
  return contents;
}

}  // namespace halvestra::format
