#pragma once

// The assembly, gauge, solve and read-back steps that stage 0 and the grouped intrinsics stages share:
// pose blocks in the camera-to-world convention with their depth planes, unit-norm homogeneous point
// blocks, one frame-model reprojection factor per usable observation on its group's calibration block,
// the classification of points by their factor count, the seed-pair gauge with its local fallback, and
// the statistics and values read back from the solve. Invariant failures carry the calling stage's
// function name.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/ba/ba_backend.h"
#include "algorithms/sfm/ba/frame_calibration_group_blocks.h"
#include "algorithms/sfm/ba/staged_ba_records.h"
#include "algorithms/sfm/ba/weighted_ba_loss.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba::staged_detail {

// Raises RuntimeAssertError with the condition text and the values, named after the calling stage.
template <class... Args>
[[noreturn]] void raiseStageInvariant(const char* function, std::string_view condition, std::uint64_t code,
                                      const Args&... values) {
  base::rassert::raiseWithValues(condition, code, __FILE__, __LINE__, function, values...);
}

struct StageCamera {
  std::int32_t image_id = 0;
  ParameterBlockId block = 0;
  std::array<double, 3> depth_axis{};
  double depth_offset = 0.0;
  std::size_t report = 0;  // position of the camera's group report in the stage record
};

struct StagePoint {
  std::int32_t track_id = 0;
  ParameterBlockId block = 0;
  std::size_t input_index = 0;   // position in the stage's input points
  const Track* track = nullptr;  // the point's track, or null
  std::int32_t factors = 0;      // reprojection factors added for the point
};

// The stage's problem and what it knows about its blocks.
struct StageAssembly {
  BaProblem problem;
  ManifoldId pose_manifold = 0;
  ManifoldId fixed_norm_manifold = 0;
  ManifoldId point_manifold = 0;
  std::vector<StageCamera> cameras;                           // input order
  std::unordered_map<std::int32_t, std::size_t> camera_by_image;  // image id -> cameras index
  std::vector<StagePoint> points;                             // kept points, input order
  std::unordered_map<std::uint64_t, const Track*> track_by_id;
};

// f, cx, cy, k1, k2 of a frame calibration.
PinholeIntrinsics pinholeIntrinsicsOf(const CentralCameraCalibration& calibration);

// Every requested fixed boundary point must be one of the points.
void requireBoundaryPointsExist(const std::vector<TriangulatedPoint>& points,
                                const std::unordered_set<std::int32_t>& fixed_point_track_ids, const char* function);

// Indexes the tracks, registers "pose", "pose_fixed_translation_norm" and "pt" in this order.
void beginStageAssembly(StageAssembly& assembly, const std::vector<Track>& tracks);

// One pose block "cam_<id>" per camera in the pose convention (1: camera to world, else world to
// camera) with its depth plane; `report` stays 0.
void addStagePoseBlocks(StageAssembly& assembly, const std::vector<RegisteredCamera>& cameras,
                        std::int32_t pose_convention = 1);

enum class StagePointBlockName {
  Plain,        // "pt"
  WithTrackId,  // "pt_<track id>"
};

// One point block per point that is not excluded; excluded ones count as partition-excluded.
void addStagePointBlocks(StageAssembly& assembly, const std::vector<TriangulatedPoint>& points,
                         const std::unordered_set<std::int32_t>& excluded_track_ids, StagedBaStageResult& stage,
                         StagePointBlockName naming = StagePointBlockName::Plain);

struct ObservationFactorOptions {
  const SfmKeypointMap* keypoints = nullptr;
  const FrameCalibrationGroupBlocks* blocks = nullptr;
  const WeightedBaLoss* loss = nullptr;
  double initial_gate_px = 0.0;
  const char* function = "";
  // Called for every observation that passed the gate, before its factor is added.
  std::function<void(std::int32_t group_id, double u, double v)> on_accepted;
};

struct ObservationFactorCounts {
  std::int32_t factors = 0;
  std::int32_t behind_camera = 0;
};

// One frame-model factor "fr" per usable observation of every kept point (sigma 1, image size 0, the
// calibration's principal point absolute), counted in the camera's group report and the point.
ObservationFactorCounts addStageObservationFactors(StageAssembly& assembly, const std::vector<TriangulatedPoint>& points,
                                                   const ObservationFactorOptions& options, StagedBaStageResult& stage);

// Holds requested boundary points, then points with 0 or 1 factors; the others stay free.
void classifyStagePoints(StageAssembly& assembly, const std::unordered_set<std::int32_t>& fixed_point_track_ids,
                         StagedBaStageResult& stage, const char* function);

std::string underconstrainedPointsWarning(const StagedBaStageResult& stage);  // "" when nothing was held
std::string initialGateWarning(const StagedBaStageResult& stage, double gate_px);  // "" when nothing was dropped

struct StageGaugeTexts {
  const char* fallback_warning = "";
  const char* fallback_gauge = "";
};

// Seed A constant and seed B on the fixed-translation-norm manifold when both have blocks; else the
// fallback (first camera and the farthest pair constant). Then every fixed camera is held.
void fixStageGauge(StageAssembly& assembly, const std::vector<RegisteredCamera>& cameras, std::int32_t seed_a,
                   std::int32_t seed_b, const std::unordered_set<std::int32_t>& fixed_camera_ids,
                   const StageGaugeTexts& texts, StagedBaStageResult& stage, const char* function);

// Solves, copies the summary and the factor sums into the stage record.
BaSolveResult solveStage(const BaProblem& problem, const BaSolveOptions& options, const StagedBaConfig& config,
                         StagedBaStageResult& stage);

// Median (element n/2) and 95th percentile (element min(floor(0.95 n), n - 1)) of the reprojection
// errors of the pinhole and frame-model factors at the solved values; unchanged when there are none.
void computeStageReprojectionStatistics(const BaProblem& problem, const BaSolveResult& result,
                                        StagedBaStageResult& stage);

// The input cameras with the solved poses of blocks that hold at least 7 values (blocks in the pose
// convention of addStagePoseBlocks).
std::vector<RegisteredCamera> readBackStageCameras(const StageAssembly& assembly,
                                                   const std::vector<RegisteredCamera>& cameras,
                                                   const BaSolveResult& result, std::int32_t pose_convention = 1);
// The input points with the solved positions of blocks that hold at least 4 values ((x, y, z) when w is 0).
std::vector<TriangulatedPoint> readBackStagePoints(const StageAssembly& assembly,
                                                   const std::vector<TriangulatedPoint>& points,
                                                   const BaSolveResult& result);

// The solver settings that every stage takes from the configuration.
BaSolveOptions stageSolveOptions(const StagedBaConfig& config);

// The solver part of a stage summary line, from " solver_iterations:" to the last timing.
std::string stageSolverSummaryText(const StagedBaStageResult& stage);

}  // namespace halvestra::algorithms::sfm::ba::staged_detail
