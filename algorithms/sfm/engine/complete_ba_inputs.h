#pragma once

// The engine's adapters between its working state and the consumers around a complete bundle
// adjustment: the track view and calibration map of the final tie-point filter (and the intermediate
// stable-observation consensus that runs it after an accepted complete adjustment), the control images
// of the control-track selection, the centre-offset calibration map of the PnP point-quality filter, and
// the finiteness checks and keypoint attribute lookups of the final bundle adjustment.
//
//   const FinalTiePointFilterReport counters = applyIntermediateStableConsensus(
//       "periodic", cameras, &points, tracks, keypoints, calibrations, &stale_track_ids);
//
// Broken preconditions raise RuntimeAssertError; the finiteness checks return false instead.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/sfm_keypoint_map.h"
#include "algorithms/sfm/engine/final_tie_point_filter.h"
#include "algorithms/sfm/tracks/ba_control_track_selector.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm {

// The fixed options of the intermediate consensus: the filter's defaults with one worker.
FinalTiePointFilterConfig stableConsensusFilterConfig();

// Runs the final tie-point filter over the current state, moves every kept point to its consensus
// position (and out of the stale set), makes every dormant point stale (it stays in the list), writes
// "[stable-observation-consensus] intermediate_apply" and returns the filter's report.
FinalTiePointFilterReport applyIntermediateStableConsensus(std::string_view trigger,
                                                           const std::vector<RegisteredCamera>& cameras,
                                                           std::vector<TriangulatedPoint>* points,
                                                           const std::vector<Track>& tracks,
                                                           const SfmKeypointMap& keypoints,
                                                           const CameraInsertionCalibrationState& calibrations,
                                                           std::unordered_set<std::int32_t>* stale_track_ids);

// One track per point, in track order, each keeping only the observations of registered images.
std::vector<Track> finalFilterTrackView(const std::vector<RegisteredCamera>& cameras,
                                        const std::vector<TriangulatedPoint>& points,
                                        const std::vector<Track>& tracks);

// Image id -> the owning group's frame calibration (principal point from the top-left corner).
std::unordered_map<std::int32_t, CentralCameraCalibration> frameCalibrationsByImage(
    const std::vector<RegisteredCamera>& cameras, const std::unordered_map<std::int32_t, std::int32_t>& group_by_image,
    const std::vector<CameraInsertionCalibrationGroup>& groups);

// The same with the principal point as an offset from the image centre; a repeated camera is skipped.
std::unordered_map<std::int32_t, CentralCameraCalibration> buildCurrentMetashapeCalibrationMap(
    const CameraInsertionCalibrationState& state, const std::vector<RegisteredCamera>& cameras);

// One control image per camera, in camera order (the rig bundle adjustment builds its own the same
// way): the group's size and id and every keypoint of the image with its scale and response (NaN where
// unknown).
std::vector<BaControlImage> buildCompleteBaControlImages(const CameraInsertionCalibrationState& calibrations,
                                                         const SfmKeypointMap& keypoints,
                                                         const std::vector<RegisteredCamera>& cameras);

bool allCameraPosesFinite(const std::vector<RegisteredCamera>& cameras);
bool allPointsFinite(const std::vector<TriangulatedPoint>& points);
// Width and height at least 1 and all 13 intrinsics finite.
bool allCalibrationGroupsFinite(const std::vector<CameraInsertionCalibrationGroup>& groups);

// The keypoint's detector scale or response, when the store has one.
std::optional<double> keypointScale(const SfmKeypointMap& keypoints, std::uint64_t image_id, std::uint64_t keypoint_id);
std::optional<double> keypointResponse(const SfmKeypointMap& keypoints, std::uint64_t image_id,
                                       std::uint64_t keypoint_id);

}  // namespace halvestra::algorithms::sfm
