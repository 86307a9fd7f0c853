#pragma once

// The fixed table of fiducial families: four AprilTag families, sixteen sized ArUco grid dictionaries,
// the classic ArUco dictionary, four circular coded-target families and QR codes. Ids, order and keys
// are part of the project's vocabulary (the family preference stores the key), so they never change.
//
//   if (const auto family = parseFiducialFamily("tag36h11"); family && !isCircularFiducialFamily(*family)) {
//     const auto dictionary = predefinedArucoDictionary(*family);   // 20
//   }
//
// Lookups never fail: an id without a row gives null, "invalid", false or an empty optional. Beside the
// table, the automatic family choice ("Auto"): which few images are probed, and how the per-family
// detection counts on them pick one family or none.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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

// The families detection runs: the family when given, then QR when include_qr and the family is not QR.
std::vector<FiducialFamily> makeFiducialDetectionFamilies(std::optional<FiducialFamily> family, bool include_qr);

// The images the automatic choice probes.
struct FiducialAutoSamplePlan {
  std::uint64_t first = 0;                   // 0
  std::uint64_t median = 0;                  // imageCount / 2
  std::uint64_t last = 0;                    // imageCount - 1
  std::vector<std::uint64_t> uniqueIndices;  // first, median, last without repeats
};

// imageCount must be positive (RuntimeAssertError otherwise).
FiducialAutoSamplePlan planFiducialAutoSamples(std::uint64_t imageCount);

// One probed family: its detection count on each unique sample image.
struct FiducialFamilyCounts {
  FiducialFamily family = FiducialFamily::Tag16h5;  // the family probed
  std::vector<std::uint64_t> admittedCounts;        // one per sample image, in plan order
};

enum class FiducialAutoSelectionStatus : std::int32_t {
  Selected = 0,
  NoDetections = 1,
  Tied = 2,
};

struct FiducialAutoSelection {
  FiducialAutoSelectionStatus status = FiducialAutoSelectionStatus::NoDetections;  // the outcome
  std::optional<FiducialFamily> family;         // engaged only when Selected
  std::uint64_t admittedTotal = 0;              // the largest per-family sum
  std::vector<FiducialFamily> tiedFamilies;     // families reaching admittedTotal, input order
  bool nestedTieResolved = false;               // a tie among one ArUco grid went to its smallest dictionary
};

// The family with the most detections over the samples (QR never competes). A tie among dictionaries of
// one ArUco grid size resolves to the smallest dictionary; any other tie stays Tied. A family without a
// row, counts of unequal lengths, a repeated family or an overflowing sum raise RuntimeAssertError.
FiducialAutoSelection selectAutomaticFiducialFamily(const std::vector<FiducialFamilyCounts>& familyCounts);

}  // namespace halvestra::algorithms::markers
