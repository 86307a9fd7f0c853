#include "algorithms/sfm/incremental_final_ba.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <unordered_map>
#include <utility>

#include "algorithms/sfm/ba/staged_ba.h"
#include "algorithms/sfm/incremental_sfm_engine.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void writeResultLine(const IncrementalFinalBaReport& report) {
  SfmLogLine(std::cout) << "[incremental-final-ba] RESULT trigger=" << incrementalBaTriggerName(report.trigger)
                        << " accepted_camera_additions=" << report.accepted_camera_additions
                        << " configured_camera_interval=" << report.configured_camera_interval
                        << " state=" << report.state << " enabled=" << report.enabled
                        << " attempted=" << report.attempted << " solver_success=" << report.solver_success
                        << " intrinsics_stage_attempted=" << report.intrinsics_stage_attempted
                        << " intrinsics_stage_applied=" << report.intrinsics_stage_applied
                        << " applied=" << report.applied << " rolled_back=" << report.rolled_back
                        << " joint_rig_transaction=" << report.joint_rig_transaction << " reason=" << report.reason
                        << " cameras=" << report.cameras << " points=" << report.points << " tracks=" << report.tracks
                        << " observations=" << report.observations
                        << " calibration_groups=" << report.calibration_groups
                        << " final_ba_verified_points=" << report.final_ba_verified_points.size()
                        << " requested_policy=" << report.requested_policy << " stages=" << report.stages
                        << " cost=" << report.cost_before << "->" << report.cost_after
                        << " final_median_reprojection_px=" << report.final_median_reprojection_px
                        << " final_p95_reprojection_px=" << report.final_p95_reprojection_px
                        << " final_active_observations=" << report.final_active_observations
                        << " elapsed_ms=" << report.elapsed_ms << '\n';
}

void rollBack(IncrementalFinalBaReport& report, std::string reason) {
  report.applied = false;
  report.rolled_back = true;
  report.state = "ROLLED_BACK";
  report.reason = std::move(reason);
}

}  // namespace

const char* incrementalBaTriggerName(IncrementalBaTrigger trigger) {
  switch (trigger) {
    case IncrementalBaTrigger::CalibrationScout:
      return "calibration_scout";
    case IncrementalBaTrigger::Periodic:
      return "periodic";
    case IncrementalBaTrigger::StallRecovery:
      return "stall_recovery";
    case IncrementalBaTrigger::Final:
      return "final";
  }
  return "unknown";
}

void runIncrementalFinalBa(IncrementalFinalBaReport& report, std::vector<RegisteredCamera>* cameras,
                           std::vector<TriangulatedPoint>* points, CameraInsertionCalibrationState* calibrations,
                           const std::vector<Track>& tracks, const SfmKeypointMap& keypoints, std::int32_t seed_image_a,
                           std::int32_t seed_image_b, const IncrementalFinalBaConfig& config,
                           const std::unordered_set<std::int32_t>& stale_track_ids, bool use_retained_points,
                           IncrementalBaTrigger trigger, std::int32_t accepted_camera_additions,
                           std::int32_t configured_camera_interval) {
  RASSERT(cameras != nullptr && points != nullptr && calibrations != nullptr, 0x3d6f0e2b9a71c548ULL);
  const Clock::time_point start = Clock::now();
  report = IncrementalFinalBaReport{};
  report.trigger = trigger;
  report.accepted_camera_additions = accepted_camera_additions;
  report.configured_camera_interval = configured_camera_interval;
  report.enabled = config.enabled;
  report.requested_policy = finalBaIntrinsicsPolicyName(config.final_ba_intrinsics_policy);
  report.cameras = static_cast<std::int32_t>(cameras->size());
  report.points = static_cast<std::int32_t>(points->size());
  if (!config.enabled) {
    report.state = "SKIPPED_DISABLED";
    report.reason = "SKIPPED_DISABLED";
    report.elapsed_ms = millisecondsSince(start);
    writeResultLine(report);
    return;
  }
  report.attempted = true;

  // The problem: registered cameras, points and the observations of their tracks in registered images.
  std::unordered_set<std::int32_t> registered;
  for (const RegisteredCamera& camera : *cameras) {
    registered.insert(camera.image_id);
  }
  std::unordered_map<std::int32_t, const Track*> track_by_id;
  for (const Track& track : tracks) {
    track_by_id.emplace(static_cast<std::int32_t>(track.track_id), &track);
  }
  ba::StagedBaInput input;
  input.cameras = *cameras;
  input.points = *points;
  input.keypoint_table = keypoints;
  input.seed_image_a = seed_image_a;
  input.seed_image_b = seed_image_b;
  for (const TriangulatedPoint& point : *points) {
    const auto found = track_by_id.find(point.track_id);
    if (found == track_by_id.end()) {
      continue;
    }
    Track kept = *found->second;
    kept.observations.clear();
    for (const Observation& observation : found->second->observations) {
      if (registered.contains(static_cast<std::int32_t>(observation.image_index))) {
        kept.observations.push_back(observation);
      }
    }
    const bool passive = !use_retained_points && stale_track_ids.contains(point.track_id);
    if (kept.observations.size() >= 2U && !passive) {
      report.tracks += 1;
      report.observations += static_cast<std::int64_t>(kept.observations.size());
    }
    if (passive) {
      input.excluded_track_ids.insert(point.track_id);
    }
    input.tracks.push_back(std::move(kept));
  }
  std::unordered_set<std::int32_t> used_groups;
  for (const RegisteredCamera& camera : *cameras) {
    const auto owner = calibrations->group_by_image.find(camera.image_id);
    const CameraInsertionCalibrationGroup* group = groupForImage(*calibrations, camera.image_id);
    if (owner == calibrations->group_by_image.end() || group == nullptr) {
      rollBack(report, "MISSING_CALIBRATION_GROUP");
      report.elapsed_ms = millisecondsSince(start);
      writeResultLine(report);
      return;
    }
    input.calibration_group_by_image[camera.image_id] = owner->second;
    input.frame_calibration_by_image[camera.image_id] = centredFrameCalibration(group->calibration);
    used_groups.insert(owner->second);
  }
  for (const CameraInsertionCalibrationGroup& group : calibrations->groups) {
    if (used_groups.contains(group.group_id)) {
      input.frame_calibration_groups.push_back(group);
    }
  }
  std::sort(input.frame_calibration_groups.begin(), input.frame_calibration_groups.end(),
            [](const auto& a, const auto& b) { return a.group_id < b.group_id; });
  report.calibration_groups = static_cast<std::int32_t>(input.frame_calibration_groups.size());
  if (!input.frame_calibration_groups.empty()) {
    const CentralCameraCalibration& first = input.frame_calibration_groups.front().calibration;
    input.initial_intrinsics = geometry::PinholeIntrinsics{first.f, first.cx, first.cy, first.k1, first.k2};
  }

  ba::StagedBaConfig staged;
  staged.backend = config.ba_backend;
  staged.linear_solver = config.requested_linear_solver;
  staged.num_threads = std::max(1, config.solver_threads);
  staged.initial_reprojection_gate_px = config.initial_gate_px;
  staged.huber_delta_px = config.huber_delta_px;
  staged.max_iterations_stage0 = std::max(1, config.geometry_iterations);
  staged.max_iterations_focal = std::max(1, config.intrinsics_iterations);
  staged.max_iterations_focal_k1 = std::max(1, config.intrinsics_iterations);
  staged.max_iterations_distortion = std::max(1, config.intrinsics_iterations);
  staged.max_iterations_final = std::max(1, config.intrinsics_iterations);
  staged.post_ba_three_sigma_refit = config.post_ba_three_sigma_refit_requested;
  staged.seed_a = seed_image_a;
  staged.seed_b = seed_image_b;
  staged.pose_convention = 1;
  if (config.final_ba_intrinsics_policy == FinalBaIntrinsicsPolicy::Core8) {
    for (const CameraInsertionCalibrationGroup& group : input.frame_calibration_groups) {
      const auto explicit_mask = config.explicit_group_free_masks.find(group.group_id);
      staged.explicit_group_free_masks[group.group_id] =
          explicit_mask != config.explicit_group_free_masks.end() ? explicit_mask->second : config.required_intrinsics;
    }
  } else {
    staged.skip_intrinsics_stages = true;
  }

  const ba::StagedBaResult result = ba::runStagedBA(input, staged);
  report.solver_success = result.success;
  report.stages = static_cast<std::int32_t>(result.stages.size());
  if (!result.stages.empty()) {
    report.cost_before = result.stages.front().initial_cost;
  }
  for (const ba::StagedBaStageResult& stage : result.stages) {
    report.intrinsics_stage_attempted = report.intrinsics_stage_attempted || stage.stage_index > 0;
    if (stage.solution_usable && !stage.rejected) {
      report.intrinsics_stage_applied = report.intrinsics_stage_applied || stage.stage_index > 0;
      report.cost_after = stage.final_cost;
      report.final_median_reprojection_px = stage.median_reprojection_px;
      report.final_p95_reprojection_px = stage.p95_reprojection_px;
      report.final_active_observations = stage.active_observations;
    }
  }
  CameraInsertionCalibrationState used_calibrations;
  used_calibrations.groups = input.frame_calibration_groups;
  if (!result.success) {
    rollBack(report, result.reason.empty() ? "STAGED_BA_FAILED" : "STAGED_BA_FAILED:" + result.reason);
  } else if (!isStructurallyValidBaCandidate(used_calibrations, *cameras, *points, result)) {
    rollBack(report, "STRUCTURALLY_INVALID_RESULT");
  } else {
    *cameras = result.optimized_cameras;
    *points = result.optimized_points;
    for (const CameraInsertionCalibrationGroup& refined : result.optimized_frame_calibration_groups) {
      for (CameraInsertionCalibrationGroup& group : calibrations->groups) {
        if (group.group_id == refined.group_id) {
          group.calibration = refined.calibration;
        }
      }
    }
    report.applied = true;
    report.state = "APPLIED";
    report.reason = "APPLIED";
    for (const TriangulatedPoint& point : *points) {
      if (!stale_track_ids.contains(point.track_id)) {
        report.final_ba_verified_points.push_back(point.track_id);
      }
    }
    std::sort(report.final_ba_verified_points.begin(), report.final_ba_verified_points.end());
  }
  report.elapsed_ms = millisecondsSince(start);
  writeResultLine(report);
}

}  // namespace halvestra::algorithms::sfm
