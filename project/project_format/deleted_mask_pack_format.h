#pragma once

// The deletion mask pack ("QVMASK"): one flag byte per row of another asset (a point of an alignment or
// a splat of a scene), 1 for deleted and 0 for kept.
//
//   header (128)  version 1, packValue 1, no index; payload at 128, one byte per row, at least one row

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace halvestra::format {

// The whole pack for the rows; empty when refused (no rows, or a byte above 1).
std::vector<std::uint8_t> makeDeletedMaskPack(std::span<const std::uint8_t> rows);

// True when the first 128 bytes of a file of `length` bytes are the header of a mask whose rows fill
// the file from byte 128 to its end.
bool acceptDeletedMaskHeader(std::span<const std::uint8_t> header, std::uint64_t length);

// The row flags of a pack in memory or in a file; no value when refused.
std::optional<std::vector<std::uint8_t>> parseDeletedMaskPack(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> readDeletedMaskPack(const std::filesystem::path& path);

}  // namespace halvestra::format
