#pragma once

// The control-selection line of the complete bundle adjustment and the bounded track working set of the
// engine: after an applied complete adjustment, under the bounding lifecycles, the engine's mutable
// point state shrinks to the control-selected tracks (and, when the lifecycle bounds the insertion
// graph, its tracks, covisibility and track observation index too), while a point archive may keep the
// wider point evidence for camera insertion.
//
//   BoundedTrackWorkingState state{...references into the engine...};
//   applyBoundedTrackWorkingSet("periodic", report, state);

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/engine/incremental_final_ba.h"
#include "algorithms/sfm/registration/incremental_triangulation_growth.h"
#include "algorithms/sfm/tracks/ba_control_track_selector.h"
#include "algorithms/sfm/tracks/bounded_track_lifecycle.h"
#include "algorithms/sfm/tracks/covisibility_report.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// Writes "[incremental-final-ba] CONTROL_SELECTION" for one selection (domain "full" or "training").
void logFinalBaControlSelection(IncrementalBaTrigger trigger, std::string_view domain,
                                const BaControlTrackSelectionOptions& options, const BaControlTrackSelection& selection,
                                std::size_t input_tracks);

// References into the engine's working state (none owned; all must outlive the call).
struct BoundedTrackWorkingState {
  BoundedTrackLifecycle mode = BoundedTrackLifecycle::ReconcileEveryCompleteBa;  // configured lifecycle
  std::vector<TriangulatedPoint>* points = nullptr;          // sorted by track id
  std::vector<TriangulatedPoint>* point_archive = nullptr;   // sorted by track id; wide insertion evidence
  std::unordered_set<std::int32_t>* triangulated_track_ids = nullptr;  // one per point
  std::unordered_set<std::int32_t>* stale_track_ids = nullptr;
  const std::vector<Track>** current_tracks = nullptr;       // the tracks the loop reads (switchable)
  std::vector<Track>* bounded_tracks = nullptr;              // engine-owned bounded copy
  const CovisibilityReport** current_covisibility = nullptr;  // the covisibility the loop reads (switchable)
  CovisibilityReport* bounded_covisibility = nullptr;        // engine-owned bounded copy
  TrackObservationIndex* track_observation_index = nullptr;  // null when the run keeps none
  std::uint64_t image_count = 0;                             // images of the run
  bool* bounded_working_set_applied = nullptr;               // set once the set was restricted
};

// Restricts the working state to the report's selected control tracks when the lifecycle bounds the
// complete adjustment's point state and the report is applied, and writes
// "[incremental-sfm-engine] BOUNDED_TRACK_WORKING_SET". Broken checks raise RuntimeAssertError.
void applyBoundedTrackWorkingSet(std::string_view trigger, const IncrementalFinalBaReport& report,
                                 BoundedTrackWorkingState& state);

// Both lists strictly ascending by track id (else RuntimeAssertError); the union, current points
// overriding baseline ones.
std::vector<TriangulatedPoint> mergeBaselineWithCurrentPoints(const std::vector<TriangulatedPoint>& baseline,
                                                              const std::vector<TriangulatedPoint>& current);

// The points whose track is not excluded (all of them when keep_all is set or nothing is excluded).
std::vector<TriangulatedPoint> excludeTrackIdsFromPoints(const std::vector<TriangulatedPoint>& points,
                                                         const std::unordered_set<std::int32_t>& excluded,
                                                         bool keep_all);

}  // namespace halvestra::algorithms::sfm
