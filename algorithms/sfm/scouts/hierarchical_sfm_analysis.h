#pragma once

// A small fingerprint of a reconstruction state: the counts of registered cameras and triangulated
// points with order-sensitive and canonical 64-bit hashes of the cameras, the points and the
// calibration groups. Two runs with the same cameras, points and calibrations give the same canonical
// hashes whatever order their lists came in; the ordered hashes also tell a different order apart.
//
// Every value is folded as one 64-bit word into the program's FNV-1a variant (basis
// base::kFnv1aBasis): h = (h XOR word) * kFnv1aPrime. Ints are sign-extended, bools are 0 or 1 and
// doubles contribute their IEEE-754 bit pattern (so -0.0 and +0.0 differ; NaN and infinity raise).
//
//   const HierarchicalAnalysisCheckpoint checkpoint = buildHierarchicalAnalysisCheckpoint(
//       1, -1, {}, kUnsetCheckpointLabels, cameras, points, insertion_state);

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "base/core/fnv1a.h"

namespace halvestra::algorithms::sfm {

inline constexpr std::size_t kCheckpointFurtherLabelCount = 9;
using CheckpointLabels = std::array<std::int32_t, kCheckpointFurtherLabelCount>;
// The nine further labels all unset, as the pre-fourth audit passes them.
inline constexpr CheckpointLabels kUnsetCheckpointLabels{-1, -1, -1, -1, -1, -1, -1, -1, -1};

struct HierarchicalAnalysisCheckpoint {
  std::int32_t stage_label = 0;                       // first caller label, stored unchanged
  std::int32_t scope_label = 0;                       // second caller label, stored unchanged
  std::vector<std::int32_t> lineage_group_ids;        // ascending, without duplicates
  CheckpointLabels labels = kUnsetCheckpointLabels;   // nine further caller labels, stored unchanged
  std::string decision = "none";                      // free text; the builder leaves it
  std::string detail;                                 // second free text; the builder leaves it
  bool flagged = false;                               // free flag; the builder leaves it
  std::uint64_t cameras = 0;                          // number of registered cameras
  std::uint64_t points = 0;                           // number of triangulated points
  std::uint64_t camera_ordered_hash = base::kFnv1aBasis;         // cameras in the caller's order
  std::uint64_t camera_canonical_hash = base::kFnv1aBasis;       // cameras by ascending image id
  std::uint64_t point_ordered_hash = base::kFnv1aBasis;          // points in the caller's order
  std::uint64_t point_canonical_hash = base::kFnv1aBasis;        // points by ascending track id
  std::uint64_t calibration_canonical_hash = base::kFnv1aBasis;  // groups by ascending group id
};

// One fold step: *hash = (*hash XOR value) * prime. A null hash raises.
void hashValue(std::uint64_t* hash, std::uint64_t value);
// Folds the bit pattern of a finite double; NaN or infinity raises.
void hashDouble(std::uint64_t* hash, double value);

// Image id, then qw, qx, qy, qz, tx, ty, tz of each camera in list order. Ids must be >= 0 and unique.
std::uint64_t hashCameras(const std::vector<RegisteredCamera>& cameras);
// Track id, then x, y, z of each point in list order. Ids must be >= 0 and unique.
std::uint64_t hashPoints(const std::vector<TriangulatedPoint>& points);
// Group id, width, height, the 13 intrinsics and the 13 free flags of each group in list order (the
// projection does not enter). Ids must be >= 0 and unique, sizes positive.
std::uint64_t hashCalibrations(const std::vector<CameraInsertionCalibrationGroup>& groups);

// The checkpoint of a reconstruction state; any broken invariant raises RuntimeAssertError and no
// checkpoint is made. The inputs are read only; the builder sorts its own copies.
HierarchicalAnalysisCheckpoint buildHierarchicalAnalysisCheckpoint(
    std::int32_t stage_label, std::int32_t scope_label, std::vector<std::int32_t> lineage_group_ids,
    const CheckpointLabels& labels, const std::vector<RegisteredCamera>& cameras,
    const std::vector<TriangulatedPoint>& points, const CameraInsertionCalibrationState& calibration_state);

}  // namespace halvestra::algorithms::sfm
