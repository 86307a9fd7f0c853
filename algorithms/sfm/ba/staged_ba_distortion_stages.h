#pragma once

// The distortion stages 2, 3 and 4 of the staged bundle adjustment outside grouped mode: every camera
// pose and point together with one shared set of pinhole intrinsics f, cx, cy, k1, k2, held near their
// incoming values by focal, k1 and k2 priors.
//
//   stage 2  f and k1 free (cx, cy, k2 stay), tight k1 and k2 priors, Huber huber_delta_px
//   stage 3  all five free, the distortion prior sigma on k1 and k2
//   stage 4  as stage 3 with Huber final_huber_delta_px, then plausibility warnings
//
// A stage only proposes: it fills its record and the three outputs (written whenever a solve took
// place, good or not), and the driver decides whether to adopt them. With pose_convention 1 the
// pinhole factors are replaced by frame-model factors on per-image calibration blocks (the solved
// per-image blocks are not read back); the shared intrinsics block then carries only its priors.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/staged_ba_records.h"

namespace halvestra::algorithms::sfm::ba {

// Invariant failures raise with the function name "runStage2", "runStage3" or "runStage4".
void runStage2(StagedBaStageResult& stage, const StagedBaConfig& config, const PinholeIntrinsics& intrinsics,
               const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
               const std::vector<Track>& tracks, const SfmKeypointMap& keypoint_table, std::int32_t seed_image_a,
               std::int32_t seed_image_b, const FrameCalibrationByImage& frame_calibration_by_image,
               std::vector<RegisteredCamera>& out_cameras, std::vector<TriangulatedPoint>& out_points,
               PinholeIntrinsics& out_intrinsics);
void runStage3(StagedBaStageResult& stage, const StagedBaConfig& config, const PinholeIntrinsics& intrinsics,
               const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
               const std::vector<Track>& tracks, const SfmKeypointMap& keypoint_table, std::int32_t seed_image_a,
               std::int32_t seed_image_b, const FrameCalibrationByImage& frame_calibration_by_image,
               std::vector<RegisteredCamera>& out_cameras, std::vector<TriangulatedPoint>& out_points,
               PinholeIntrinsics& out_intrinsics);
void runStage4(StagedBaStageResult& stage, const StagedBaConfig& config, const PinholeIntrinsics& intrinsics,
               const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
               const std::vector<Track>& tracks, const SfmKeypointMap& keypoint_table, std::int32_t seed_image_a,
               std::int32_t seed_image_b, const FrameCalibrationByImage& frame_calibration_by_image,
               std::vector<RegisteredCamera>& out_cameras, std::vector<TriangulatedPoint>& out_points,
               PinholeIntrinsics& out_intrinsics);

// Registers "intr_metashape" (13 values, all free) and adds one block "intr_metashape_<id>" per camera,
// in camera order, with the image's 13 frame intrinsics; fills the image-to-block map. Returns "" or
// "MISSING_METASHAPE_CALIBRATION: image <id>" for the first camera without a calibration, checked before
// anything is added.
std::string addImageFrameCalibrationBlocks(BaProblem& problem, const std::vector<RegisteredCamera>& cameras,
                                           const FrameCalibrationByImage& frame_calibration_by_image,
                                           std::unordered_map<std::int32_t, ParameterBlockId>& block_by_image);

}  // namespace halvestra::algorithms::sfm::ba
