#pragma once

// Frame retriangulation and the passive point merge that the engine's loop, the complete and final
// bundle adjustment, the final tie-point filter and the rig bundle adjustment share.
//
//   const TrackTriangulationResult fresh =
//       retriangulateTracksFrame(cameras, passive_tracks, keypoints, calibration_by_image, config);
//   const PassiveRetriangulationMerge merge =
//       mergeRetriangulatedPassivePointsRetainingRejected(&points, passive_ids, fresh);
//
// retriangulateTracksFrame triangulates the given tracks from scratch (none of them counts as having a
// point) against the registered cameras; the calibrations hold their principal point in pixels from the
// image's top-left corner. The merge writes the new positions of the passive tracks into a point list
// and leaves every passive point whose retriangulation was rejected where it was.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "algorithms/sfm/rig_bundle_adjustment.h"
#include "algorithms/sfm/sfm_engine_records.h"
#include "algorithms/sfm/sfm_keypoint_map.h"
#include "algorithms/sfm/track_builder.h"

namespace halvestra::algorithms::sfm {

// What the passive merge did. replaced_points + retained_points is the number of passive ids, and the
// two id lists partition them.
struct PassiveRetriangulationMerge {
  std::uint64_t replaced_points = 0;              // passive tracks whose point received a new position
  std::uint64_t retained_points = 0;              // passive tracks whose point kept its position
  std::vector<std::int32_t> replaced_track_ids;   // ascending
  std::vector<std::int32_t> retained_track_ids;   // ascending
};

// Triangulates `tracks` against `cameras` with the camera-model triangulation (which decides, by
// `config`, what it accepts). A repeated image id in the calibrations cannot happen in a map; the
// re-centred copy asserts it all the same.
TrackTriangulationResult retriangulateTracksFrame(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations_by_image,
    const TrackTriangulationConfig& config);

// Overwrites x, y, z of the points of the retriangulated passive tracks (every other field stays).
// RuntimeAssertError when `points` is null, an input track id repeats, a retriangulated track is not
// passive or repeats or has no point, or a passive track has no point (the list may then hold the
// positions replaced so far).
PassiveRetriangulationMerge mergeRetriangulatedPassivePointsRetainingRejected(
    std::vector<TriangulatedPoint>* points, const std::unordered_set<std::int32_t>& passive_track_ids,
    const TrackTriangulationResult& retriangulation);

// The strict retriangulation settings of the rig bundle adjustment, the passive tracks of the complete
// bundle adjustment and the final tie-point filter: minimum angle 2 degrees, 8 pixels, positive depth,
// conflicted tracks rejected, first camera by image, two observations, one worker, the strict
// observing-track validation (callers change the worker count, the filter also the two limits).
TrackTriangulationConfig strictFrameRetriangulationConfig();

// retriangulateTracksFrame with strictFrameRetriangulationConfig, in the form the rig bundle adjustment
// takes.
RigBaRetriangulation frameRetriangulationForRigBa();

}  // namespace halvestra::algorithms::sfm
