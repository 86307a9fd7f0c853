#pragma once

// The Gaussian-splat pack ("QVGAUSS", ".qvgauss"): a binary 3DGS PLY file wrapped unchanged behind the
// pack header and a 24-byte block.
//
//   header (128)  version 1, packValue 1, no index; payload at 128 of 24 + PLY length bytes
//   payload       "BRPLY1" + two NULs, splatCount (u32, non-zero), shDegree (u32, 0 to 3),
//                 plyByteCount (u64), then the PLY bytes

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace halvestra::format {

inline constexpr std::uint64_t kGaussianBlockSize = 24;
inline constexpr std::uint32_t kMaxGaussianShDegree = 3;

struct GaussianPackContents {
  std::uint32_t splatCount = 0;        // splats in the embedded PLY
  std::uint32_t shDegree = 0;          // spherical-harmonics degree, 0 to 3
  std::vector<std::uint8_t> plyBytes;  // the PLY file, byte for byte
};

// Wraps the PLY file at `plyPath` into a pack at `destinationPath`, copying it through a 1 MiB buffer.
// False for an empty PLY, a zero count, a degree above 3 or any I/O failure; the destination is not
// created when the arguments are refused, and a partly written one is left for the caller to discard.
bool writeGaussianPack(const std::filesystem::path& plyPath, const std::filesystem::path& destinationPath,
                       std::uint32_t splatCount, std::uint32_t shDegree);

// The contents of a pack; no value for a file that fails any check.
std::optional<GaussianPackContents> readGaussianPack(const std::filesystem::path& path);

}  // namespace halvestra::format
