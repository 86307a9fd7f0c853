#include "algorithms/sfm/ba/staged_ba.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <unordered_map>

#include "algorithms/sfm/ba/grouped_stage_runner.h"
#include "algorithms/sfm/ba/post_ba_three_sigma_filter.h"
#include "algorithms/sfm/ba/staged_ba_calibration_proposals.h"
#include "algorithms/sfm/ba/staged_ba_distortion_stages.h"
#include "algorithms/sfm/ba/staged_ba_stage0.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using DistortionStageFunction = void (*)(StagedBaStageResult&, const StagedBaConfig&, const PinholeIntrinsics&,
                                         const std::vector<RegisteredCamera>&, const std::vector<TriangulatedPoint>&,
                                         const std::vector<Track>&, const SfmKeypointMap&, std::int32_t, std::int32_t,
                                         const FrameCalibrationByImage&, std::vector<RegisteredCamera>&,
                                         std::vector<TriangulatedPoint>&, PinholeIntrinsics&);

// The driver's working state and the result under construction.
struct WorkingState {
  std::vector<RegisteredCamera> cameras;
  std::vector<TriangulatedPoint> points;
  std::vector<PinholeCalibrationGroup> pinhole_groups;
  std::vector<FrameCalibrationGroup> frame_groups;
  PinholeIntrinsics intrinsics = kZeroPinholeIntrinsics;
  std::vector<FrameCalibrationGroup> frame_groups_before;
  bool skip_intrinsics = false;
  std::int32_t stage_counter = 1;
};

double relativeFocalChange(double focal, double reference) { return std::abs(focal - reference) / std::max(reference, 1.0); }

// The intrinsics skip rules that run before any grouped stage.
void applyIntrinsicsSkipRules(const StagedBaConfig& config, WorkingState& state, StagedBaResult& result) {
  StagedBaStageResult& last = result.stages.back();
  if (config.skip_intrinsics_stages) {
    state.skip_intrinsics = true;
    SfmLogLine(std::cerr) << "[staged-ba] SKIP intrinsics stages: skip_intrinsics_stages=true "
                          << "(intrinsics frozen at bootstrap)\n";
  }
  if (last.final_cost > 0.0 && config.focal_from_max_dim_fallback) {
    state.skip_intrinsics = true;
    SfmLogLine(std::cerr) << "[staged-ba] SKIP intrinsics stages: focal source is max_dim_fallback "
                          << "(bootstrap focal already accurate to ~6%; avoiding sparse-geometry runaway)\n";
    last.warnings.emplace_back("WARN_INTRINSICS_REFINEMENT_SKIPPED_FALLBACK");
  }
  if (last.final_cost > 0.0 && !state.skip_intrinsics &&
      last.active_observations < config.min_active_observations_for_intrinsics) {
    state.skip_intrinsics = true;
    SfmLogLine(std::cerr) << "[staged-ba] SKIP intrinsics stages: active observations=" << last.active_observations
                          << " < threshold=" << config.min_active_observations_for_intrinsics << '\n';
    last.warnings.push_back("WARN_INSUFFICIENT_OBSERVATIONS_FOR_INTRINSICS=" +
                            std::to_string(last.active_observations));
  }
}

// The grouped stages of the schedule; in grouped mode they end it.
void runGroupedSchedule(const StagedBaInput& input, const StagedBaConfig& config, WorkingState& state,
                        StagedBaResult& result) {
  GroupedStageRunner runner{input,
                            config,
                            state.cameras,
                            state.points,
                            state.pinhole_groups,
                            state.frame_groups,
                            state.intrinsics,
                            state.stage_counter,
                            result};
  state.stage_counter = 1;
  const auto run = [&](std::int32_t model, const IntrinsicsMaskByGroup& masks, bool continuation) {
    return runGroupedStageWithRollback(runner, model, masks, continuation);
  };
  bool first = false;
  if (config.explicit_group_free_masks.empty()) {
    first = run(kGroupedModelFocal, {}, false);
  } else if (config.focal_only_before_explicit_masks) {
    RASSERT(config.explicit_focal_only_group_free_masks.empty() || config.explicit_focal_only_group_free_masks.size()== config.explicit_group_free_masks.size(),
            0x5e0c8b2a7f1d4963ULL, config.explicit_focal_only_group_free_masks.size(),
            config.explicit_group_free_masks.size());
    IntrinsicsMaskByGroup continuation_masks;
    for (const auto& [group_id, mask] : config.explicit_group_free_masks) {
      IntrinsicsMask continuation_mask = focalOnlyIntrinsicsMask();
      if (!config.explicit_focal_only_group_free_masks.empty()) {
        const auto selected = config.explicit_focal_only_group_free_masks.find(group_id);
        RASSERT(selected!= config.explicit_focal_only_group_free_masks.end(), 0x1a7d3e95c60b2f84ULL, group_id);
        continuation_mask = selected->second;
      }
      const auto inserted = continuation_masks.emplace(group_id, continuation_mask);
      RASSERT(inserted.second, 0x73c4f0a1e8b9d256ULL, group_id);
    }
    first = run(kGroupedModelAll13, continuation_masks, true);
    if (first) {
      run(kGroupedModelAll13, config.explicit_group_free_masks, false);
    } else {
      SfmLogLine(std::cerr) << "[staged-ba] SKIP requested explicit-mask stage: "
                            << "focal-only continuation stage rejected\n";
    }
  } else {
    first = run(kGroupedModelAll13, config.explicit_group_free_masks, false);
  }

  if (input.calibration_groups.empty()) {
    return;
  }
  const std::int32_t target = config.canonical_mask_runner_target;
  if (config.explicit_group_free_masks.empty() && first && target != kGroupedModelFocal &&
      run(kGroupedModelFocalK1, {}, false)) {
    std::vector<std::int32_t> ladder;
    if (target == kGroupedModelAll13) {
      ladder = {kGroupedModelFocalK1K2, kGroupedModelFocalK1PrincipalAffine, kGroupedModelFocalK1HighRadial,
                kGroupedModelFocalK1TangentialLow, kGroupedModelAll13};
    } else if (target == kGroupedModelFocalK1Tangential) {
      ladder = {kGroupedModelFocalK1TangentialLow, kGroupedModelFocalK1Tangential};
    } else if (target != kGroupedModelFocalK1) {
      ladder = {target};
    }
    for (const std::int32_t model : ladder) {
      if (!run(model, {}, false)) {
        break;
      }
    }
  }
  state.skip_intrinsics = true;
  SfmLogLine(std::cerr) << "[staged-ba] STOP after canonical grouped intrinsics stage="
                        << result.stages.back().stage_index << '\n';
}

// Stages 2, 3 and 4 on the shared intrinsics; a rejected stage restores the state and ends the sequence.
void runDistortionSchedule(const StagedBaInput& input, const StagedBaConfig& config, WorkingState& state,
                           StagedBaResult& result) {
  struct ScheduledStage {
    std::int32_t index;
    DistortionStageFunction run;
  };
  const ScheduledStage schedule[] = {{2, &runStage2}, {3, &runStage3}, {4, &runStage4}};
  const double f0 = input.initial_intrinsics.f;
  for (const ScheduledStage& scheduled : schedule) {
    const StagedBaStageResult& last = result.stages.back();
    if (!(last.final_cost > 0.0) || last.rejected || state.skip_intrinsics) {
      return;
    }
    const std::string tag = "stage" + std::to_string(scheduled.index);
    if (scheduled.index >= 3) {
      const double focal_rel = relativeFocalChange(state.intrinsics.f, f0);
      if (focal_rel > config.runaway_focal_change_limit || std::abs(state.intrinsics.k1) > config.distortion_abs_limit ||
          std::abs(state.intrinsics.k2) > config.distortion_abs_limit) {
        SfmLogLine(std::cerr) << "[staged-ba] SKIP " << tag << ": pre-guard rejects (focal_rel=" << focal_rel
                              << " k1=" << state.intrinsics.k1 << " k2=" << state.intrinsics.k2 << ")\n";
        continue;
      }
    }
    const std::vector<RegisteredCamera> saved_cameras = state.cameras;
    const std::vector<TriangulatedPoint> saved_points = state.points;
    const PinholeIntrinsics saved_intrinsics = state.intrinsics;
    StagedBaStageResult stage;
    std::vector<RegisteredCamera> candidate_cameras;
    std::vector<TriangulatedPoint> candidate_points;
    PinholeIntrinsics candidate_intrinsics = state.intrinsics;
    scheduled.run(stage, config, state.intrinsics, state.cameras, state.points, input.tracks, input.keypoint_table,
                  input.seed_image_a, input.seed_image_b, input.frame_calibration_by_image, candidate_cameras,
                  candidate_points, candidate_intrinsics);
    const bool unusable = !stage.solution_usable;
    const bool runaway = !unusable && isIntrinsicsRunaway(stage, f0, config);
    if (unusable || runaway) {
      stage.warnings.emplace_back(unusable ? "REJECTED_SOLVER_SOLUTION_UNUSABLE" : "REJECTED_INTRINSICS_RUNAWAY");
      stage.rejected = true;
      const double focal_rel = relativeFocalChange(stage.final_focal, f0);
      const double k1 = stage.final_k1;
      const double k2 = stage.final_k2;
      state.cameras = saved_cameras;
      state.points = saved_points;
      state.intrinsics = saved_intrinsics;
      stage.final_focal = saved_intrinsics.f;
      stage.final_k1 = saved_intrinsics.k1;
      stage.final_k2 = saved_intrinsics.k2;
      if (unusable) {
        SfmLogLine(std::cerr) << "[staged-ba] REJECT " << tag << ": solver solution unusable\n";
      } else if (scheduled.index == 2) {
        SfmLogLine(std::cerr) << "[staged-ba] REJECT stage2: intrinsics runaway (focal_rel=" << focal_rel
                              << " k1=" << k1 << " k2=" << k2 << ")\n";
      }
    } else {
      state.cameras = std::move(candidate_cameras);
      state.points = std::move(candidate_points);
      state.intrinsics = candidate_intrinsics;
    }
    result.stages.push_back(std::move(stage));
  }
}

void logThreeSigmaReport(const PostBaThreeSigmaReport& report) {
  SfmLogLine(std::cerr) << "[staged-ba:post-three-sigma] summary" << " statistic=median_plus_scaled_mad"
                        << " multiplier=" << report.multiplier
                        << " minimum_camera_samples=" << report.minimum_camera_samples
                        << " input_observations=" << report.input_observations
                        << " valid_samples=" << report.valid_samples
                        << " behind_or_invalid=" << report.behind_or_invalid << " removed=" << report.removed
                        << " affected_tracks=" << report.affected_tracks
                        << " underconstrained_tracks=" << report.underconstrained_tracks
                        << " first_pass_ms=" << report.first_pass_ms << '\n';
  for (const PostBaThreeSigmaCameraReport& camera : report.cameras) {
    SfmLogLine(std::cerr) << "[staged-ba:post-three-sigma] camera" << " image_id=" << camera.image_id
                          << " samples=" << camera.samples << " invalid=" << camera.invalid
                          << " median_px=" << camera.median_px << " scaled_mad_px=" << camera.scaled_mad_px
                          << " threshold_px=" << camera.threshold_px << " removed=" << camera.removed << '\n';
  }
}

// The refit's proposals keep the first pass's before calibrations and the union of both free masks.
void carryFirstPassProposals(const StagedBaResult& first_pass, StagedBaResult& refit) {
  if (refit.calibration_proposals.groups.empty()) {
    return;  // nothing was proposed (the schedule ended with a distortion stage)
  }
  std::unordered_map<std::int32_t, const CalibrationProposalGroup*> original_proposal_by_group;
  for (const CalibrationProposalGroup& group : first_pass.calibration_proposals.groups) {
    const auto inserted = original_proposal_by_group.emplace(group.group_id, &group);
    RASSERT(inserted.second, 0x28e6b1f3a0c57d94ULL, group.group_id);
  }
  for (CalibrationProposalGroup& group : refit.calibration_proposals.groups) {
    const auto original = original_proposal_by_group.find(group.group_id);
    RASSERT(original != original_proposal_by_group.end(), 0x4d91c7e05b2a8f36ULL, group.group_id);
    group.before = original->second->before;
    mergeIntrinsicsMasks(group.free_mask, original->second->free_mask);
  }
  std::vector<std::int32_t> image_ids;
  image_ids.reserve(refit.optimized_cameras.size());
  for (const RegisteredCamera& camera : refit.optimized_cameras) {
    image_ids.push_back(camera.image_id);
  }
  refit.calibration_proposals = canonicalizeCalibrationProposalState(std::move(refit.calibration_proposals), image_ids);
}

}  // namespace

StagedBaResult runStagedBA(const StagedBaInput& input, const StagedBaConfig& config) {
  RASSERT(config.focal_continuation_max_iterations >= 0, 0x0f5a2d7c91e3b846ULL,
          config.focal_continuation_max_iterations);
  const Clock::time_point start = Clock::now();
  StagedBaResult result;

  SfmLogLine(std::cerr) << "[staged-ba:active-config] cameras=" << input.cameras.size()
                        << " points=" << input.points.size()
                        << " calibration_groups=" << input.calibration_groups.size() << " seed_a=" << config.seed_a
                        << " seed_b=" << config.seed_b
                        << " accept_unbounded_calibration=" << (config.accept_unbounded_calibration ? 1 : 0)
                        << " focal_only_before_explicit_masks=" << (config.focal_only_before_explicit_masks ? 1 : 0)
                        << " hard_reject_nonfinite=1 hard_reject_nonpositive_focal=1" << " production_default=1"
                        << '\n';

  if (input.cameras.size() < static_cast<std::size_t>(std::max(config.min_cameras, 0))) {
    result.reason = "INSUFFICIENT_CAMERAS";
  } else if (input.points.size() < static_cast<std::size_t>(std::max(config.min_points, 0))) {
    result.reason = "INSUFFICIENT_POINTS";
  }
  if (!result.reason.empty()) {
    result.status = kStagedBaInsufficientInput;
    result.elapsed_ms = millisecondsSince(start);
    return result;
  }

  WorkingState state;
  StagedBaStageResult stage0;
  runStage0(input, config, stage0, state.cameras, state.points, state.pinhole_groups, state.frame_groups);
  state.frame_groups_before = !input.frame_calibration_groups.empty() ? input.frame_calibration_groups : state.frame_groups;
  result.stages.push_back(stage0);
  if (!stage0.solution_usable || !(stage0.final_cost >= 0.0) || !std::isfinite(stage0.final_cost)) {
    if (!stage0.warnings.empty()) {
      result.reason = stage0.warnings.front();
    } else {
      result.reason = stage0.solution_usable ? "STAGE0_NEGATIVE_OR_NONFINITE_COST" : "STAGE0_SOLVER_SOLUTION_UNUSABLE";
    }
    result.status = kStagedBaNoValidState;
    result.elapsed_ms = millisecondsSince(start);
    return result;
  }

  if (state.pinhole_groups.empty()) {
    state.intrinsics = input.initial_intrinsics;
  } else if (state.pinhole_groups.size() == 1U) {
    state.intrinsics = state.pinhole_groups.front().current_intrinsics;
  }
  if (!input.calibration_groups.empty()) {
    SfmLogLine(std::cerr) << "[staged-ba] grouped-intrinsics: group_count=" << state.pinhole_groups.size()
                          << " canonical_mask_runner=enabled target=" << config.canonical_mask_runner_target << '\n';
  }

  applyIntrinsicsSkipRules(config, state, result);
  if (result.stages.back().final_cost > 0.0 && !state.skip_intrinsics) {
    runGroupedSchedule(input, config, state, result);
  }

  StagedBaStageResult& last = result.stages.back();
  if (last.final_cost > 0.0 && !last.rejected && !state.skip_intrinsics && config.min_cameras_for_distortion_stages > 0 &&
      state.cameras.size() < static_cast<std::size_t>(config.min_cameras_for_distortion_stages)) {
    state.skip_intrinsics = true;
    SfmLogLine(std::cerr) << "[staged-ba] SKIP distortion stages (2-4): registered cameras=" << state.cameras.size()
                          << " < threshold=" << config.min_cameras_for_distortion_stages << '\n';
    last.warnings.push_back("WARN_DISTORTION_UNOBSERVABLE=" + std::to_string(state.cameras.size()) + "_required=" +
                            std::to_string(config.min_cameras_for_distortion_stages));
  }
  runDistortionSchedule(input, config, state, result);

  if (!result.stages.empty() && !result.stages.back().calibration_groups.empty()) {
    result.calibration_proposals = buildCanonicalCalibrationProposalState(
        input, state.frame_groups_before, state.frame_groups, state.cameras, result.stages);
  }
  result.optimized_cameras = std::move(state.cameras);
  result.optimized_points = std::move(state.points);
  result.optimized_intrinsics = state.intrinsics;
  result.optimized_calibration_groups = state.pinhole_groups;
  result.optimized_frame_calibration_groups = state.frame_groups;

  const StagedBaStageResult& first_stage = result.stages.front();
  result.success = first_stage.solution_usable && std::isfinite(first_stage.final_cost) &&
                   !result.optimized_cameras.empty() && !result.optimized_points.empty();
  result.status = result.success ? kStagedBaSuccess : kStagedBaNoValidState;
  if (!result.success && result.reason.empty()) {
    result.reason = "NO_VALID_ACCEPTED_STAGED_BA_STATE";
  }
  const double first_pass_ms = millisecondsSince(start);

  if (config.post_ba_three_sigma_refit && result.success) {
    if (result.optimized_frame_calibration_groups.empty()) {
      result.three_sigma.requested = true;
      result.three_sigma.applied = false;
      result.three_sigma.status = "NO_CANONICAL_FRAME_CALIBRATION_GROUPS";
    } else {
      PostBaThreeSigmaFilterResult filtered =
          buildPostBaThreeSigmaFilteredTracks(input, result.optimized_cameras, result.optimized_points,
                                              result.optimized_frame_calibration_groups, config);
      PostBaThreeSigmaReport& report = filtered.report;
      report.first_pass_ms = first_pass_ms;
      logThreeSigmaReport(report);
      if (report.removed == 0) {
        report.result_valid = true;
        report.status = "NO_THREE_SIGMA_OUTLIERS";
        result.three_sigma = std::move(report);
      } else {
        StagedBaInput refit_input = input;
        refit_input.cameras = result.optimized_cameras;
        refit_input.points = result.optimized_points;
        refit_input.tracks = std::move(filtered.tracks);
        refit_input.initial_intrinsics = result.optimized_intrinsics;
        refit_input.frame_calibration_groups = result.optimized_frame_calibration_groups;
        for (PinholeCalibrationGroup& group : refit_input.calibration_groups) {
          const auto frame = std::find_if(
              result.optimized_frame_calibration_groups.begin(), result.optimized_frame_calibration_groups.end(),
              [&](const FrameCalibrationGroup& candidate) { return candidate.group_id == group.group_id; });
          RASSERT(frame != result.optimized_frame_calibration_groups.end(), 0x61f8a3c2d90e7b45ULL, group.group_id);
          const CentralCameraCalibration& calibration = frame->calibration;
          group.current_intrinsics =
              PinholeIntrinsics{calibration.f, calibration.cx, calibration.cy, calibration.k1, calibration.k2};
        }
        StagedBaConfig refit_config = config;
        refit_config.post_ba_three_sigma_refit = false;
        StagedBaResult refit = runStagedBA(refit_input, refit_config);
        report.refit_ms = refit.elapsed_ms;
        report.result_valid = refit.success;
        report.status = refit.success ? "THREE_SIGMA_REFIT_ACCEPTED" : "THREE_SIGMA_REFIT_FAILED_KEEP_FIRST_PASS";
        if (refit.success) {
          carryFirstPassProposals(result, refit);
          refit.elapsed_ms += first_pass_ms;
          refit.three_sigma = std::move(report);
          return refit;
        }
        result.three_sigma = std::move(report);
      }
    }
  }
  result.elapsed_ms = first_pass_ms;
  return result;
}

}  // namespace halvestra::algorithms::sfm::ba
