#include "algorithms/markers/fiducial_family.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/core/rassert.h"

namespace halvestra::algorithms::markers {
namespace {

using F = FiducialFamily;

constexpr std::array<FiducialFamilyDescriptor, kFiducialFamilyCount> kFamilies{{
    {F::Tag16h5, "tag16h5", "AprilTag 16h5", 0, 0, 0},
    {F::Tag25h9, "tag25h9", "AprilTag 25h9", 0, 0, 0},
    {F::Tag36h10, "tag36h10", "AprilTag 36h10", 0, 0, 0},
    {F::Tag36h11, "tag36h11", "AprilTag 36h11", 0, 0, 0},
    {F::Aruco4x4_50, "aruco4x4_50", "ArUco 4x4 50", 4, 50, 0},
    {F::Aruco4x4_100, "aruco4x4_100", "ArUco 4x4 100", 4, 100, 0},
    {F::Aruco4x4_250, "aruco4x4_250", "ArUco 4x4 250", 4, 250, 0},
    {F::Aruco4x4_1000, "aruco4x4_1000", "ArUco 4x4 1000", 4, 1000, 0},
    {F::Aruco5x5_50, "aruco5x5_50", "ArUco 5x5 50", 5, 50, 0},
    {F::Aruco5x5_100, "aruco5x5_100", "ArUco 5x5 100", 5, 100, 0},
    {F::Aruco5x5_250, "aruco5x5_250", "ArUco 5x5 250", 5, 250, 0},
    {F::Aruco5x5_1000, "aruco5x5_1000", "ArUco 5x5 1000", 5, 1000, 0},
    {F::Aruco6x6_50, "aruco6x6_50", "ArUco 6x6 50", 6, 50, 0},
    {F::Aruco6x6_100, "aruco6x6_100", "ArUco 6x6 100", 6, 100, 0},
    {F::Aruco6x6_250, "aruco6x6_250", "ArUco 6x6 250", 6, 250, 0},
    {F::Aruco6x6_1000, "aruco6x6_1000", "ArUco 6x6 1000", 6, 1000, 0},
    {F::Aruco7x7_50, "aruco7x7_50", "ArUco 7x7 50", 7, 50, 0},
    {F::Aruco7x7_100, "aruco7x7_100", "ArUco 7x7 100", 7, 100, 0},
    {F::Aruco7x7_250, "aruco7x7_250", "ArUco 7x7 250", 7, 250, 0},
    {F::Aruco7x7_1000, "aruco7x7_1000", "ArUco 7x7 1000", 7, 1000, 0},
    {F::ArucoOriginal, "aruco_original", "ArUco Original", 0, 0, 0},
    {F::Circular12Bit, "metashape_circular_12bit", "Metashape circular 12-bit", 0, 0, 12},
    {F::Circular14Bit, "metashape_circular_14bit", "Metashape circular 14-bit", 0, 0, 14},
    {F::Circular16Bit, "metashape_circular_16bit", "Metashape circular 16-bit", 0, 0, 16},
    {F::Circular20Bit, "metashape_circular_20bit", "Metashape circular 20-bit", 0, 0, 20},
    {F::Qr, "qr", "QR", 0, 0, 0},
}};

// OpenCV's predefined dictionary of each non-circular, non-QR row: 4x4_50 .. 7x7_1000 are 0 .. 15, the
// classic dictionary 16, AprilTag 16h5 .. 36h11 are 17 .. 20.
constexpr std::int32_t kAprilTagDictionaryBase = 17;
constexpr std::int32_t kArucoOriginalDictionary = 16;

}  // namespace

std::span<const FiducialFamilyDescriptor> fiducialFamilyDescriptors() { return kFamilies; }

const FiducialFamilyDescriptor* fiducialFamilyDescriptor(FiducialFamily family) {
  for (const FiducialFamilyDescriptor& row : kFamilies) {
    if (row.family == family) {
      return &row;
    }
  }
  return nullptr;
}

std::optional<FiducialFamily> parseFiducialFamily(std::string_view key) {
  for (const FiducialFamilyDescriptor& row : kFamilies) {
    if (row.key == key) {
      return row.family;
    }
  }
  return std::nullopt;
}

std::string_view fiducialFamilyName(FiducialFamily family) {
  const FiducialFamilyDescriptor* row = fiducialFamilyDescriptor(family);
  return row != nullptr ? row->key : std::string_view("invalid");
}

bool isKnownFiducialFamily(FiducialFamily family) { return fiducialFamilyDescriptor(family) != nullptr; }

std::optional<std::uint32_t> circularFiducialBits(FiducialFamily family) {
  const FiducialFamilyDescriptor* row = fiducialFamilyDescriptor(family);
  if (row == nullptr || row->circularCodeBits == 0U) {
    return std::nullopt;
  }
  return row->circularCodeBits;
}

bool isCircularFiducialFamily(FiducialFamily family) { return circularFiducialBits(family).has_value(); }

std::optional<std::int32_t> predefinedArucoDictionary(FiducialFamily family) {
  if (isCircularFiducialFamily(family) || family == FiducialFamily::Qr || !isKnownFiducialFamily(family)) {
    return std::nullopt;
  }
  const auto id = static_cast<std::int32_t>(family);
  if (id <= static_cast<std::int32_t>(FiducialFamily::Tag36h11)) {
    return kAprilTagDictionaryBase + id;
  }
  if (family == FiducialFamily::ArucoOriginal) {
    return kArucoOriginalDictionary;
  }
  return id - static_cast<std::int32_t>(FiducialFamily::Aruco4x4_50);
}

std::vector<FiducialFamily> makeFiducialDetectionFamilies(std::optional<FiducialFamily> family, bool include_qr) {
  std::vector<FiducialFamily> families;
  if (family.has_value()) {
    families.push_back(*family);
  }
  if (include_qr && family != FiducialFamily::Qr) {
    families.push_back(FiducialFamily::Qr);
  }
  return families;
}

FiducialAutoSamplePlan planFiducialAutoSamples(std::uint64_t imageCount) {
  RASSERT(imageCount > 0U, 0x1f7c3a5e92d0b468ULL, imageCount);
  FiducialAutoSamplePlan plan;
  plan.first = 0;
  plan.median = imageCount / 2;
  plan.last = imageCount - 1;
  for (const std::uint64_t index : {plan.first, plan.median, plan.last}) {
    if (std::find(plan.uniqueIndices.begin(), plan.uniqueIndices.end(), index) == plan.uniqueIndices.end()) {
      plan.uniqueIndices.push_back(index);
    }
  }
  return plan;
}

FiducialAutoSelection selectAutomaticFiducialFamily(const std::vector<FiducialFamilyCounts>& familyCounts) {
  FiducialAutoSelection result;
  std::optional<std::size_t> sampleCount;
  for (std::size_t lhs = 0; lhs < familyCounts.size(); ++lhs) {
    const FiducialFamilyCounts& row = familyCounts[lhs];
    RASSERT(fiducialFamilyDescriptor(row.family) != nullptr, 0x6b2e90d4c15a7f83ULL, static_cast<std::int32_t>(row.family));
    if (!sampleCount.has_value()) {
      sampleCount = row.admittedCounts.size();
    }
    RASSERT(row.admittedCounts.size() == *sampleCount, 0x3d5f18b7a2c9e041ULL, row.admittedCounts.size(), *sampleCount);
    for (std::size_t rhs = lhs + 1; rhs < familyCounts.size(); ++rhs) {
      RASSERT(familyCounts[rhs].family != row.family, 0x58a4c7e1f09b3d26ULL, static_cast<std::int32_t>(row.family));
    }
    if (row.family == FiducialFamily::Qr) {
      continue;
    }
    std::uint64_t total = 0;
    for (const std::uint64_t count : row.admittedCounts) {
      RASSERT(count <= std::numeric_limits<std::size_t>::max() - total, 0x0c93e6a8b47d152fULL, count, total);
      total += count;
    }
    if (total > result.admittedTotal) {
      result.admittedTotal = total;
      result.tiedFamilies = {row.family};
    } else if (total == result.admittedTotal && total != 0U) {
      result.tiedFamilies.push_back(row.family);
    }
  }
  if (result.admittedTotal == 0U) {
    result.tiedFamilies.clear();
    return result;
  }
  if (result.tiedFamilies.size() == 1U) {
    result.status = FiducialAutoSelectionStatus::Selected;
    result.family = result.tiedFamilies.front();
    return result;
  }
  RASSERT(result.tiedFamilies.size() > 1U, 0x7e0d2b96c3f5a418ULL, result.tiedFamilies.size());
  const FiducialFamilyDescriptor* kept = nullptr;
  for (const FiducialFamily family : result.tiedFamilies) {
    const FiducialFamilyDescriptor* row = fiducialFamilyDescriptor(family);
    if (row->arucoMarkerBits == 0U || (kept != nullptr && row->arucoMarkerBits != kept->arucoMarkerBits)) {
      result.status = FiducialAutoSelectionStatus::Tied;
      return result;
    }
    if (kept == nullptr || row->arucoDictionarySize < kept->arucoDictionarySize) {
      kept = row;
    }
  }
  result.status = FiducialAutoSelectionStatus::Selected;
  result.family = kept->family;
  result.nestedTieResolved = true;
  return result;
}

}  // namespace halvestra::algorithms::markers
