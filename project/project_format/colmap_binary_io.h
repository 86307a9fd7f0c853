#pragma once

// The binary form of a COLMAP sparse model: "cameras.bin", "images.bin" and "points3D.bin", without
// header, magic or version, every field little-endian and packed.
//
//   cameras.bin   u64 camera count; per camera: u32 id, i32 model id, u64 width, u64 height,
//                 f64 x parameterCount of the model (smallest record 48 bytes)
//   images.bin    u64 image count; per image: u32 id, f64 x 4 quaternion (w, x, y, z), f64 x 3
//                 translation, u32 camera id, name bytes and a NUL, u64 points2D count; per point2D:
//                 f64 x, f64 y, u64 point3D id (smallest record 73 bytes, 24 per point2D)
//   points3D.bin  u64 point count; per point: u64 id, f64 x 3 position, u8 x 3 colour, f64 error,
//                 u64 track length; per element: u32 image id, u32 point2D index (smallest 51, 8 each)
//
// The readers judge only the layout: every count is bounded by the bytes left in the file before
// anything is reserved for it, every field must arrive whole, names end within 1 MiB, nothing may follow
// the last record, and a model id must be one of the table. Values are the validation's business. Every
// error is the COLMAP model error (colmap_model.h) naming the file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "project/project_format/colmap_model.h"
#include "project/project_fs/regular_file_reader.h"
#include "project/project_fs/synced_file_writer.h"

namespace halvestra::format {

// The smallest sizes of the records, by which declared counts are bounded.
inline constexpr std::uint64_t kColmapMinCameraRecordBytes = 48;
inline constexpr std::uint64_t kColmapMinImageRecordBytes = 73;
inline constexpr std::uint64_t kColmapPoint2DRecordBytes = 24;
inline constexpr std::uint64_t kColmapMinPoint3DRecordBytes = 51;
inline constexpr std::uint64_t kColmapTrackElementBytes = 8;
// A binary image name holds fewer bytes than this before its NUL.
inline constexpr std::size_t kColmapMaxBinaryNameBytes = 1U << 20U;

template <class T>
concept ColmapBinaryFieldKind =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::uint64_t>;

// Reads one little-endian field; "truncated binary field " + label when the file cannot deliver it.
template <ColmapBinaryFieldKind T>
T readColmapBinaryField(fs::RegularFileReader& file, const std::filesystem::path& path, std::string_view label) {
  T value{};
  if (!file.read(&value, sizeof value)) {
    throwColmapModelError(path, std::string("truncated binary field ").append(label));
  }
  return value;
}

// Writes one little-endian field; std::runtime_error("failed to write COLMAP binary payload") when the
// file has failed.
[[noreturn]] void throwColmapBinaryPayloadWriteError();
template <ColmapBinaryFieldKind T>
void writeColmapBinaryField(fs::SyncedFileWriter& file, T value) {
  if (!file.write(&value, sizeof value)) {
    throwColmapBinaryPayloadWriteError();
  }
}

// Returns `count` when the rest of the file can hold that many records of at least `minimumRecordBytes`
// each; otherwise label + " exceeds the remaining binary payload capacity".
std::uint64_t checkColmapRecordCapacity(const fs::RegularFileReader& file, std::uint64_t count,
                                        std::uint64_t minimumRecordBytes, const std::filesystem::path& path,
                                        std::string_view label);

// The next NUL-terminated name (bytes as stored).
std::string readColmapBinaryName(fs::RegularFileReader& file, const std::filesystem::path& path);

// Returns when nothing follows; "unexpected trailing binary data" otherwise.
void expectColmapPayloadEnd(fs::RegularFileReader& file, const std::filesystem::path& path);

std::vector<ColmapCamera> readColmapCamerasBinary(const std::filesystem::path& path);
std::vector<ColmapImage> readColmapImagesBinary(const std::filesystem::path& path);
std::vector<ColmapPoint3D> readColmapPoints3DBinary(const std::filesystem::path& path);

}  // namespace halvestra::format
