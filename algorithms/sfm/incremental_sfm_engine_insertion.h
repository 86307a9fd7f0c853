#pragma once

// The engine's side of camera insertion: which tracks must not feed insertion evidence in a round, and
// the insertion focal policy that picks the candidates a selection runs on and, for a candidate whose
// calibration group has no established focal yet, sweeps a ladder of trial focals and keeps the best
// trial. Neither changes engine state: the main loop applies what they return.
//
//   const InsertionTrackExclusion excluded = collectInsertionExcludedTrackIds(
//       points, pnp_good_points, stale_ids, lookup, /*exclude_pnp_rejected=*/true, /*exclude_dormant_stale=*/false);
//   const CameraInsertionTrackExclusion view = sortedOriginalIds(excluded.excluded_track_ids, extent);
//   const CameraInsertionPolicyResult policy = runCameraInsertionFocalPolicy(context, selection_config);
//
// Broken contracts raise RuntimeAssertError with the condition text.

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_track_exclusion.h"
#include "algorithms/sfm/feature_track_lookup.h"
#include "algorithms/sfm/sfm_engine_records.h"

namespace halvestra::algorithms::sfm {

// The tracks left out of insertion evidence in one round.
struct InsertionTrackExclusion {
  std::vector<std::int32_t> excluded_track_ids;           // ascending, no duplicates
  std::uint64_t pnp_rejected_existing_tracks = 0;         // ids the PnP rule contributed
  std::uint64_t dormant_stale_tracks = 0;                 // ids the stale rule added beyond those
  std::uint64_t quality_id_scratch_capacity_bytes = 0;    // bytes of the sorted good-id scratch (0: rule off)
};

// With exclude_pnp_rejected: every track of current_points whose id is not among pnp_good_points; with
// exclude_dormant_stale: every stale track id. Every id looked at must be non-negative and known to
// source_tracks (RuntimeAssertError otherwise), also ids that end up not excluded. With both rules off
// nothing is looked at and the record is empty.
InsertionTrackExclusion collectInsertionExcludedTrackIds(std::span<const TriangulatedPoint> current_points,
                                                         std::span<const TriangulatedPoint> pnp_good_points,
                                                         const std::unordered_set<std::int32_t>& stale_track_ids,
                                                         const FeatureTrackLookup& source_tracks,
                                                         bool exclude_pnp_rejected, bool exclude_dormant_stale);

}  // namespace halvestra::algorithms::sfm
