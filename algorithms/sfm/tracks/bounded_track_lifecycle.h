#pragma once

// The bounded-track lifecycle of a reconstruction: when tracks that a bundle adjustment left out of its
// bounded working set come back, and the switches each lifecycle sets for the engine's bundle
// adjustments and camera insertion.
//
//   const BoundedTrackLifecyclePolicy policy = expandBaModeFlags(config.bounded_track_lifecycle);
//   if (!policy.valid) { refuse(); }

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvestra::algorithms::sfm {

// When tracks left out of the bounded working set come back.
enum class BoundedTrackLifecycle : std::int32_t {
  ReconcileEveryCompleteBa = 0,                 // "reconcile_every_complete_ba"
  RestoreAfterFinalAlignment = 1,               // "restore_after_final_alignment"
  SelectedOnly = 2,                             // "selected_only"
  WideInsertionRestoreAfterFinalAlignment = 3,  // "wide_insertion_restore_after_final_alignment"
};

// The name logs print; "unknown" outside the list.
const char* boundedTrackLifecycleName(BoundedTrackLifecycle lifecycle);

// The lifecycle whose name is exactly the text (same bytes, case-sensitive, no trimming); none for any
// other text, "unknown" and the empty text included.
std::optional<BoundedTrackLifecycle> parseBoundedTrackLifecycle(std::string_view text);

// The switches of one lifecycle, all clear for a value outside the list.
struct BoundedTrackLifecyclePolicy {
  bool valid = false;                                         // a known lifecycle
  bool bounds_complete_ba_mutable_point_state = false;        // complete BAs move only selected tracks' points
  bool bounds_camera_insertion_point_evidence = false;        // insertion sees only the bounded points
  bool retains_wide_camera_insertion_point_evidence = false;  // insertion keeps its wide point evidence
  bool restores_after_final_alignment = false;                // left-out tracks come back after the final BA
  bool skips_terminal_track_restore = false;                  // left-out tracks never come back

  friend bool operator==(const BoundedTrackLifecyclePolicy&, const BoundedTrackLifecyclePolicy&) = default;
};

// 0: valid only; 1: bounds both, restores; 2: bounds both, skips the restore; 3: bounds the complete
// BAs, keeps wide insertion evidence, restores.
BoundedTrackLifecyclePolicy expandBaModeFlags(BoundedTrackLifecycle lifecycle);

}  // namespace halvestra::algorithms::sfm
