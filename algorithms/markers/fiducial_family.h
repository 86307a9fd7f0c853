#pragma once

// The fixed table of fiducial families: four AprilTag families, sixteen sized ArUco grid dictionaries,
// the classic ArUco dictionary, four circular coded-target families and QR codes. Ids, order and keys
// are part of the project's vocabulary (the family preference stores the key), so they never change.
//
//   if (const auto family = parseFiducialFamily("tag36h11"); family && !isCircularFiducialFamily(*family)) {
//     const auto dictionary = predefinedArucoDictionary(*family);   // 20
//   }
//
// Lookups never fail: an id without a row gives null, "invalid", false or an empty optional.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace halvestra::algorithms::markers {

// The row id of the family table; values outside 0 .. 25 have no row.
enum class FiducialFamily : std::int32_t {
  Tag16h5 = 0,
  Tag25h9 = 1,
  Tag36h10 = 2,
  Tag36h11 = 3,
  Aruco4x4_50 = 4,
  Aruco4x4_100 = 5,
  Aruco4x4_250 = 6,
  Aruco4x4_1000 = 7,
  Aruco5x5_50 = 8,
  Aruco5x5_100 = 9,
  Aruco5x5_250 = 10,
  Aruco5x5_1000 = 11,
  Aruco6x6_50 = 12,
  Aruco6x6_100 = 13,
  Aruco6x6_250 = 14,
  Aruco6x6_1000 = 15,
  Aruco7x7_50 = 16,
  Aruco7x7_100 = 17,
  Aruco7x7_250 = 18,
  Aruco7x7_1000 = 19,
  ArucoOriginal = 20,
  Circular12Bit = 21,
  Circular14Bit = 22,
  Circular16Bit = 23,
  Circular20Bit = 24,
  Qr = 25,
};

inline constexpr std::size_t kFiducialFamilyCount = 26;

// One constant row of the table.
struct FiducialFamilyDescriptor {
  FiducialFamily family;               // the row id
  std::string_view key;                // machine key, what preferences store
  std::string_view displayName;        // human-readable name
  std::uint32_t arucoMarkerBits;       // side of the ArUco bit grid (4 .. 7); 0 unless a sized ArUco grid
  std::uint32_t arucoDictionarySize;   // markers in that ArUco dictionary; 0 unless a sized ArUco grid
  std::uint32_t circularCodeBits;      // code bits of a circular coded target; 0 otherwise
};

// All 26 rows in id order.
std::span<const FiducialFamilyDescriptor> fiducialFamilyDescriptors();

// The row of the id, null for an id without a row.
const FiducialFamilyDescriptor* fiducialFamilyDescriptor(FiducialFamily family);

// The family whose key equals the text exactly (case-sensitive), else empty.
std::optional<FiducialFamily> parseFiducialFamily(std::string_view key);

// The row's key; "invalid" for an id without a row.
std::string_view fiducialFamilyName(FiducialFamily family);

bool isKnownFiducialFamily(FiducialFamily family);

// The circular code-bit count (ids 21 .. 24), else empty.
std::optional<std::uint32_t> circularFiducialBits(FiducialFamily family);

// True exactly for the four circular coded-target families.
bool isCircularFiducialFamily(FiducialFamily family);

// OpenCV's predefined ArUco dictionary number of the family; empty for circular families, QR and ids
// without a row.
std::optional<std::int32_t> predefinedArucoDictionary(FiducialFamily family);

}  // namespace halvestra::algorithms::markers
