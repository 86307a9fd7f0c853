// The trial bodies of the equidistant calibration scout: the coarse trial of one hypothesis, the shadow
// reconstruction of a candidate, the micro shadow jobs and the dense finalist workers (declared in
// calibration_group_scout.h).

#include <algorithm>
#include <cmath>

#include "algorithms/sfm/calibration/intrinsics_mask.h"
#include "algorithms/sfm/registration/incremental_camera_registration.h"
#include "algorithms/sfm/registration/pnp_point_quality_filter.h"
#include "algorithms/sfm/scouts/calibration_group_scout.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

constexpr std::size_t kMaximumProbePoints = 4000;

// The first third-view candidate the seed chose, if any.
const StandaloneSeedCandidateReport* chosenThirdView(const StandaloneQualitySeedResult& seed) {
  const auto chosen = std::find_if(seed.candidate_reports.begin(), seed.candidate_reports.end(),
                                   [](const StandaloneSeedCandidateReport& report) { return report.selected; });
  return chosen == seed.candidate_reports.end() ? nullptr : &*chosen;
}

// The diagnostic PnP probes of a coarse trial: probe images registered one by one against the two seed
// cameras.
void runIndependentProbes(const CalibrationGroupScoutTrialContext& context, const StandaloneQualitySeedResult& seed,
                          const PinholeCompatibilityByImage& trial_pinhole,
                          const SfmFrameCalibrationByImage& trial_metashape, CalibrationGroupScoutCandidate& report) {
  std::vector<TrackPoint> pnp_points;
  if (context.fisheye_group) {
    std::int32_t workers = 0;
    pnp_points = buildGoodTrackPointsForIncrementalPnpImpl(seed.points, seed.cameras, *context.tracks,
                                                           *context.keypoints, trial_pinhole, trial_metashape, 1,
                                                           &workers, nullptr);
  } else {
    const std::size_t kept = std::min(seed.points.size(), kMaximumProbePoints);
    pnp_points.reserve(kept);
    for (std::size_t p = 0; p < kept; ++p) {
      const TriangulatedPoint& point = seed.points[p];
      pnp_points.push_back(TrackPoint{point.track_id, point.x, point.y, point.z});
    }
  }
  CameraRegistrationConfig settings;
  settings.min_corr = 6;
  settings.pnp_reprojection_error_px = context.fisheye_group ? 4.0 : 20.0;
  settings.min_inliers = 6;
  settings.pnp_seed = 2391;
  settings.pnp_solver = geometry::PnpSolver::OpenCvCurrent;
  settings.pnp_good_point_filter = false;
  settings.pnp_max_iterations = 100;
  settings.pnp_opencv_epnp = true;
  settings.pnp_refine_inliers = true;

  const auto compatibility = trial_pinhole.find(seed.image_a);
  if (compatibility == trial_pinhole.end()) {
    return;
  }
  const RegistrationKeypointMap registration_keypoints = makeRegistrationKeypointMap(*context.keypoints);
  const std::unordered_map<std::int32_t, CentralCameraCalibration> frame_map(trial_metashape.begin(),
                                                                              trial_metashape.end());
  for (const std::int32_t probe : boundedIndependentProbeImages(context.result->shadow_domain_image_ids, seed.image_a,
                                                                seed.image_b,
                                                                context.maximum_independent_probe_cameras)) {
    ++report.independent_camera_attempts;
    const CameraRegistrationResult registered =
        registerNextCameraWithKeypointsMetashape(seed.cameras, pnp_points, *context.tracks, {probe},
                                                 compatibility->second, registration_keypoints, frame_map, settings);
    if (!registered.success) {
      continue;
    }
    ++report.independent_cameras;
    const auto entry = std::find_if(registered.candidates.begin(), registered.candidates.end(),
                                    [&](const CameraRegistrationCandidate& c) { return c.image_id == probe; });
    if (entry != registered.candidates.end()) {
      report.independent_total_inliers += std::max(0, entry->inliers);
    }
  }
}

}  // namespace

IncrementalSfmInput makeScoutRunInput(const CalibrationGroupScoutTrialContext& context,
                                      const SfmCalibrationState& calibration_state,
                                      const SfmProjectionAdapters& adapters, const PinholeCompatibility& compatibility,
                                      std::int32_t seed_image_a, std::int32_t seed_image_b,
                                      const std::vector<RegisteredCamera>& seed_cameras,
                                      const std::vector<TriangulatedPoint>& seed_points) {
  IncrementalSfmInput input;
  input.dataset = SfmDataset{static_cast<std::int32_t>(context.sorted_image_ids->size()),
                             context.tracks,
                             context.covisibility,
                             context.keypoints,
                             &calibration_state,
                             &adapters.pinhole_by_image,
                             &adapters.frame_by_image,
                             context.config->rig_model,
                             compatibility};
  input.seed_image_a = seed_image_a;
  input.seed_image_b = seed_image_b;
  input.seed_cameras = seed_cameras;
  input.seed_points = seed_points;
  return input;
}

void runCalibrationGroupScoutCoarseTrial(const CalibrationGroupScoutTrialContext& context, std::uint64_t index) {
  const CalibrationGroupScoutTrial& trial = context.trials->at(index);
  PinholeCompatibilityByImage trial_pinhole = *context.pinhole_by_image;
  SfmFrameCalibrationByImage trial_metashape = *context.frame_calibrations;
  if (!trial.baseline) {
    for (const std::int32_t image_id : *context.geometry_image_ids) {
      const auto calibration = trial_metashape.find(image_id);
      const auto pinhole = trial_pinhole.find(image_id);
      RASSERT(calibration != trial_metashape.end() && pinhole != trial_pinhole.end(), 0x3b81e5f0c9a2d476ULL,
              image_id);
      calibration->second.f *= trial.scale;
      calibration->second.b1 *= trial.scale;
      calibration->second.k1 = trial.k1;
      calibration->second.k2 = trial.k2;
      calibration->second.k3 = trial.k3;
      calibration->second.k4 = trial.k4;
      pinhole->second.f *= trial.scale;
      pinhole->second.k1 = trial.k1;
      pinhole->second.k2 = trial.k2;
    }
  }

  StandaloneQualitySeedResult seed;
  if (trial.baseline) {
    seed = *context.baseline_seed;
  } else {
    initializeStandaloneQualitySeed(seed, context.result->shadow_domain_image_ids, *context.tracks,
                                    *context.covisibility, *context.pair_support, *context.keypoints, trial_pinhole,
                                    trial_metashape, *context.image_sizes, context.baseline_seed->image_a,
                                    context.baseline_seed->image_b, 50, 20, 1, true);
  }

  CalibrationGroupScoutCandidate report;
  report.candidate_id = static_cast<std::int32_t>(index);
  report.scale = trial.scale;
  report.exponent =
      trial.baseline ? 0 : static_cast<std::int32_t>(std::lround(std::log(trial.scale) / std::log(1.1)));
  report.k1 = trial.k1;
  report.k2 = trial.k2;
  report.k3 = trial.k3;
  report.k4 = trial.k4;
  report.baseline = trial.baseline;
  report.seed_success = seed.success;
  report.seed_a = seed.image_a;
  report.seed_b = seed.image_b;
  report.seed_validated_points = seed.calibration_validated_points;
  report.seed_essential_inliers = seed.essential_inliers;
  if (context.config->pair_geometry_diagnostics) {
    report.rotation_cycle_closure = measureRotationCycleClosure(seed.image_a, seed.image_b, *context.third_images,
                                                                *context.tracks, *context.keypoints, trial_metashape);
    report.rig_relative_pose_dispersion =
        rigRelativePoseDispersion(context.config->rig_model, *context.tracks, *context.keypoints, trial_metashape);
  }
  report.third_image = seed.third_image;
  report.failure_reason = seed.failure_reason;
  if (const StandaloneSeedCandidateReport* chosen = chosenThirdView(seed)) {
    report.third_correspondences = chosen->third_correspondences;
    report.third_inliers = chosen->third_pnp_inliers;
    report.third_inlier_ratio = chosen->third_inlier_ratio;
  }
  if (context.config->independent_pnp_probe_diagnostics && seed.success && seed.cameras.size() == 2U) {
    runIndependentProbes(context, seed, trial_pinhole, trial_metashape, report);
  }
  context.result->candidates.at(index) = std::move(report);
  context.trial_seeds->at(index) = std::move(seed);
}

void runCalibrationGroupScoutShadowTrial(const CalibrationGroupScoutTrialContext& context, std::uint64_t report_index,
                                         const std::vector<std::int32_t>& image_ids, bool dense,
                                         std::int32_t dense_rank, std::int32_t inner_thread_budget) {
  CalibrationGroupScoutResult& result = *context.result;
  const std::vector<CalibrationGroupScoutTrial>& trials = *context.trials;
  const std::vector<StandaloneQualitySeedResult>& trial_seeds = *context.trial_seeds;
  RASSERT(report_index < result.candidates.size() && report_index < trials.size() &&
              report_index < trial_seeds.size() && inner_thread_budget >= 1,
          0x6f20c4d9b8e13a57ULL, report_index, result.candidates.size(), trials.size(), trial_seeds.size(),
          inner_thread_budget);
  const StandaloneQualitySeedResult& seed = trial_seeds[report_index];
  if (!seed.success || seed.cameras.size() != 2U) {
    return;
  }
  SfmCalibrationState calibration_state = *context.calibration_state;
  const CalibrationGroupScoutTrial& trial = trials[report_index];
  if (!trial.baseline) {
    for (SfmCalibrationGroup& group : calibration_state.groups) {
      if (context.scalable_group_ids->contains(group.group_id)) {
        group.calibration.f *= trial.scale;
        group.calibration.b1 *= trial.scale;
        group.calibration.k1 = trial.k1;
        group.calibration.k2 = trial.k2;
        group.calibration.k3 = trial.k3;
        group.calibration.k4 = trial.k4;
      }
    }
  }
  const std::int32_t image_count = static_cast<std::int32_t>(context.sorted_image_ids->size());
  const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(calibration_state, image_count, true);
  const auto compatibility = adapters.pinhole_by_image.find(seed.image_a);
  RASSERT(compatibility != adapters.pinhole_by_image.end(), 0xd07a2b6e95c41f38ULL, seed.image_a);

  const IncrementalSfmInput input = makeScoutRunInput(context, calibration_state, adapters, compatibility->second,
                                                      seed.image_a, seed.image_b, seed.cameras, seed.points);

  IncrementalSfmConfig config = makeCalibrationScoutTrialSfmConfig(inner_thread_budget);
  config.allowed_image_ids = image_ids;
  config.camera_insertion_maximum_initializer_candidates = dense ? 4 : 2;
  config.camera_insertion_maximum_bundle_candidates = dense ? 2 : 1;
  config.solver_threads = inner_thread_budget;
  config.candidate_ba_solver_threads = dense ? inner_thread_budget : 1;
  config.complete_ba_camera_interval = 0;
  config.minimum_camera_additions_before_complete_ba = 0;
  config.maximum_remaining_images_before_final_ba = 0;
  config.stall_recovery_full_ba_cycles = 1;
  config.target_projections_per_camera = 4000;
  config.final_ba_mandatory = false;
  config.final_ba_required_intrinsics = emptyIntrinsicsMask();
  if (context.camera_insertion_mode.has_value()) {
    config.camera_insertion_mode = *context.camera_insertion_mode;
  }
  const IncrementalSfmResult run = runIncrementalSfm(input, config);

  CalibrationGroupScoutCandidate& report = result.candidates[report_index];
  const std::int32_t cameras = static_cast<std::int32_t>(run.cameras.size());
  report.shadow_evaluated = true;
  report.unified_micro_attempted = true;
  if (dense) {
    report.unified_dense_shortlisted = true;
    report.unified_dense_rank = dense_rank;
  } else {
    report.unified_micro_cameras = cameras;
  }
  report.shadow_rounds = std::max(cameras - 2, 0);
  report.shadow_cameras = cameras;
  report.shadow_points = static_cast<std::int32_t>(run.points.size());
  const ShadowQuality quality =
      evaluateShadowQuality(run.cameras, run.points, *context.tracks, *context.keypoints, adapters.frame_by_image);
  report.quality_before = quality;
  report.shadow_reliable_points_20px = quality.reliable_points_20px;
  report.shadow_observations = quality.observations;
  report.shadow_median_px = quality.median_px;
  report.shadow_p95_px = quality.p95_px;
  context.candidate_states->at(report_index) = ScoutTrialState{run.cameras, run.points, calibration_state, std::nullopt};
}

void runCalibrationGroupScoutMicroShadowJobs(const CalibrationGroupScoutTrialContext& context, std::uint64_t index) {
  const StandaloneQualitySeedResult& seed = context.trial_seeds->at(index);
  if (!seed.success || seed.cameras.size() != 2U) {
    return;
  }
  std::vector<std::int32_t> images{seed.image_a, seed.image_b};
  const std::vector<std::int32_t> probes =
      boundedIndependentProbeImages(context.result->shadow_domain_image_ids, seed.image_a, seed.image_b,
                                    context.config->maximum_micro_probe_cameras);
  images.insert(images.end(), probes.begin(), probes.end());
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  runCalibrationGroupScoutShadowTrial(context, index, images, false, -1, 1);
}

void runCalibrationGroupScoutDenseShadowWorker(const CalibrationGroupScoutTrialContext& context,
                                               const std::vector<std::int32_t>& finalists,
                                               std::atomic<std::size_t>& next,
                                               base::parallel::ExceptionDispatcher& dispatcher) {
  const CalibrationGroupScoutResult& result = *context.result;
  while (!dispatcher.failed()) {
    const std::size_t k = next.fetch_add(1U);
    if (k >= finalists.size()) {
      return;
    }
    try {
      const std::int32_t id = finalists.at(k);
      RASSERT(id >= 0 && static_cast<std::size_t>(id) < result.candidates.size(), 0x45e9a1d3f7c0b826ULL, id,
              result.candidates.size());
      runCalibrationGroupScoutShadowTrial(context, static_cast<std::uint64_t>(id), result.shadow_domain_image_ids,
                                          true, static_cast<std::int32_t>(k), result.dense_threads_per_finalist);
    } catch (...) {
      dispatcher.dispatchCurrentException();
      return;
    }
  }
}

}  // namespace halvestra::algorithms::sfm
