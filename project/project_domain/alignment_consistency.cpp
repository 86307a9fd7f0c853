#include "project/project_domain/alignment_consistency.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <set>
#include <string>

namespace halvestra::domain {

namespace {

bool allFinite(std::initializer_list<double> values) {
  for (const double value : values) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

bool validGroup(const Alignment::CalibrationGroup& group) {
  return !group.id.empty() && isSupportedProjectionName(group.projection) && group.width > 0 && group.height > 0 &&
         group.f > 0.0 &&
         allFinite({group.f, group.principalX, group.principalY, group.b1, group.b2, group.k1, group.k2, group.k3,
                    group.k4, group.p1, group.p2, group.p3, group.p4});
}

bool validGeometry(const Alignment::FiducialGeometry& geometry) {
  if (geometry.markerId.empty() || !allFinite({geometry.center[0], geometry.center[1], geometry.center[2]}) ||
      geometry.semanticPoints.size() > kMaxFiducialSemanticPoints || geometry.cornerMask >= 16) {
    return false;
  }
  for (const auto& corner : geometry.corners) {
    if (!allFinite({corner[0], corner[1], corner[2]})) {
      return false;
    }
  }
  std::array<bool, 256> usedIndex{};
  for (const Alignment::SemanticPoint& point : geometry.semanticPoints) {
    if (usedIndex[point.semanticIndex] || !allFinite({point.x, point.y, point.z})) {
      return false;
    }
    usedIndex[point.semanticIndex] = true;
  }
  return true;
}

}  // namespace

bool Alignment::Timing::partitionHolds() const noexcept {
  std::uint64_t remainder = totalElapsedMs;
  for (const std::uint64_t stage :
       {inputPreparationElapsedMs, calibrationElapsedMs, seedInitializationElapsedMs, incrementalReconstructionElapsedMs}) {
    if (remainder < stage) {
      return false;
    }
    remainder -= stage;
  }
  return remainder == resultPreparationElapsedMs;
}

bool validAlignmentPointOwnership(const Alignment& alignment, std::uint64_t pointCount) noexcept {
  if (alignment.temporalPointRanges.empty()) {
    return alignment.formatVersion < kFirstAlignmentVersionWithPointRanges ||
           alignment.formatVersion == kAlignmentVersionWithObservationCoordinates || pointCount == 0;
  }
  std::uint64_t start = 0;
  for (const Alignment::TemporalPointRange& range : alignment.temporalPointRanges) {
    if (range.timeMomentId.empty() || range.firstPoint != start || range.pointCount == 0 ||
        range.pointCount > pointCount - start) {
      return false;
    }
    start += range.pointCount;
  }
  return start == pointCount && alignment.formatVersion >= kFirstAlignmentVersionWithPointRanges;
}

bool calibrationStateConsistent(const Alignment& alignment) {
  if (alignment.calibrationGroups.empty() || alignment.calibrationOwners.empty() ||
      alignment.calibrationOwners.size() != alignment.totalImages) {
    return false;
  }
  std::set<std::string> groupIds;
  for (const Alignment::CalibrationGroup& group : alignment.calibrationGroups) {
    if (!validGroup(group) || !groupIds.insert(group.id).second) {
      return false;
    }
  }
  std::set<std::string> imageIds;
  std::set<std::uint32_t> ordinals;
  for (const Alignment::CalibrationOwner& owner : alignment.calibrationOwners) {
    if (owner.imageId.empty() || !imageIds.insert(owner.imageId).second || !ordinals.insert(owner.imageOrdinal).second ||
        groupIds.count(owner.cameraGroupId) == 0) {
      return false;
    }
  }
  for (const Alignment::CameraPose& pose : alignment.cameraPoses) {
    if (pose.aligned && groupIds.count(pose.cameraGroupId) == 0) {
      return false;
    }
  }
  return true;
}

bool fiducialGeometriesConsistent(const Alignment& alignment) {
  std::set<std::string> identities;
  for (const Alignment::FiducialGeometry& geometry : alignment.fiducialGeometries) {
    if (!validGeometry(geometry)) {
      return false;
    }
    std::string identity = geometry.markerId;
    identity += '\x1F';
    identity += geometry.timeMomentId;
    if (!identities.insert(std::move(identity)).second) {
      return false;
    }
  }
  return true;
}

bool isSupportedProjectionName(std::string_view name) noexcept {
  return name == "frame" || name == "equidistant" || name == "equisolid";
}

}  // namespace halvestra::domain
