#pragma once

// One grouped intrinsics stage of the staged bundle adjustment: all camera poses and points together
// with one frame-model calibration block per calibration group, each block free in the intrinsics of one
// rung of the camera-model ladder (or of an explicit per-group mask) when the group's evidence supports
// them. The gauge sits on the seed pair, observations are weighted by their correspondence weight under
// a Huber loss, and each group's new calibration passes the calibration bound gate. The stage only
// reads the current state; its candidate state goes into the four output vectors, which are written
// only when the stage reaches its solve.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

// Expected failures become codes in stage.warnings with solution_usable false; invariant failures raise
// with the function name "runGroupedIntrinsicsStage".
void runGroupedIntrinsicsStage(StagedBaStageResult& stage, const StagedBaConfig& config, std::int32_t model,
                               const IntrinsicsMaskByGroup& explicit_free_masks, std::int32_t stage_index,
                               bool focal_continuation, const std::vector<PinholeCalibrationGroup>& calibration_groups,
                               const std::vector<FrameCalibrationGroup>& frame_groups,
                               const std::unordered_map<std::int32_t, std::int32_t>& image_to_group,
                               const std::unordered_set<std::int32_t>& excluded_track_ids,
                               const std::unordered_set<std::int32_t>& fixed_camera_ids,
                               const std::unordered_set<std::int32_t>& fixed_point_track_ids,
                               const std::vector<RegisteredCamera>& cameras,
                               const std::vector<TriangulatedPoint>& points, const std::vector<Track>& tracks,
                               const SfmKeypointMap& keypoint_table, std::int32_t seed_image_a,
                               std::int32_t seed_image_b, std::vector<RegisteredCamera>& out_cameras,
                               std::vector<TriangulatedPoint>& out_points,
                               std::vector<PinholeCalibrationGroup>& out_calibration_groups,
                               std::vector<FrameCalibrationGroup>& out_frame_groups);

}  // namespace halvestra::algorithms::sfm::ba
