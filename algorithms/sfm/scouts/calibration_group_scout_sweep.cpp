// The fixed-focal shadow trial, the owner focal sweep and the frame focal three-domain consensus of the
// calibration scouts (declared in calibration_group_scout.h).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <unordered_set>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/calibration/frame_focal_domain_selector.h"
#include "algorithms/sfm/calibration/intrinsics_mask.h"
#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/incremental_final_ba.h"
#include "algorithms/sfm/scouts/calibration_group_scout.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kFocalBase = 1.1;
constexpr double kCore8MaximumP95Px = 20.0;

double secondsSince(SteadyClock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count()) /
         1e9;
}

double focalScale(std::int32_t exponent) { return std::pow(kFocalBase, static_cast<double>(exponent)); }

bool isFisheyeProjection(CentralCameraProjection projection) {
  return projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
}

// Every image the state assigns to the group, ascending.
std::vector<std::int32_t> ownerImages(const SfmCalibrationState& state, std::int32_t group_id) {
  std::vector<std::int32_t> images;
  for (const auto& [image, owner] : state.group_by_image) {
    if (owner == group_id) {
      images.push_back(image);
    }
  }
  std::sort(images.begin(), images.end());
  return images;
}

std::string exponentList(const std::vector<std::int32_t>& exponents) {
  std::string text;
  for (std::size_t i = 0; i < exponents.size(); ++i) {
    text += (i > 0U ? "," : "") + std::to_string(exponents[i]);
  }
  return text;
}

}  // namespace

// --- Fixed-focal shadow trial -----------------------------------------------------------------------------

FixedFocalShadowRankKey::FixedFocalShadowRankKey(const FixedFocalShadowCandidate& candidate)
    : cameras(candidate.cameras),
      reliable_points_20px(candidate.reliable_points_20px),
      negated_p95_px(std::isnan(candidate.p95_px) || candidate.p95_px < 0.0 ? -std::numeric_limits<double>::infinity()
                                                                            : -candidate.p95_px),
      points(candidate.points),
      negated_absolute_exponent(-std::abs(candidate.exponent)),
      negated_candidate_id(-candidate.candidate_id) {}

std::partial_ordering FixedFocalShadowRankKey::operator<=>(const FixedFocalShadowRankKey& other) const {
  if (const auto c = cameras <=> other.cameras; c != 0) {
    return c;
  }
  if (const auto c = reliable_points_20px <=> other.reliable_points_20px; c != 0) {
    return c;
  }
  if (const auto c = negated_p95_px <=> other.negated_p95_px; c != 0) {
    return c;
  }
  if (const auto c = points <=> other.points; c != 0) {
    return c;
  }
  if (const auto c = negated_absolute_exponent <=> other.negated_absolute_exponent; c != 0) {
    return c;
  }
  return negated_candidate_id <=> other.negated_candidate_id;
}

void runFixedFocalShadowTrial(const FixedFocalShadowTrialContext& context, std::uint64_t index) {
  try {
    const SteadyClock::time_point start = SteadyClock::now();
    const std::int32_t exponent = context.exponents->at(index);
    const double scale = focalScale(exponent);

    SfmCalibrationState candidate_state = *context.candidate_state;
    const auto group = std::find_if(candidate_state.groups.begin(), candidate_state.groups.end(),
                                    [&](const SfmCalibrationGroup& g) { return g.group_id == context.owner_group_id; });
    RASSERT(group != candidate_state.groups.end(), 0x1d6e8b30f5c2a947ULL, context.owner_group_id);
    group->calibration.f *= scale;
    group->calibration.b1 *= scale;

    const std::int32_t image_count = static_cast<std::int32_t>(context.sorted_image_ids->size());
    const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(candidate_state, image_count, true);
    const std::vector<std::int32_t>& domain = *context.domain_image_ids;

    StandaloneQualitySeedResult seed;
    initializeStandaloneQualitySeed(seed, domain, *context.tracks, *context.covisibility,
                                    *context.correspondence_evidence, *context.keypoints, adapters.pinhole_by_image,
                                    adapters.frame_by_image, *context.image_sizes, context.forced_seed_image_a,
                                    context.forced_seed_image_b, 50, 20, 1, true);

    FixedFocalShadowCandidate report;
    report.candidate_id = static_cast<std::int32_t>(index);
    report.exponent = exponent;
    report.scale = scale;
    report.fixed_f = group->calibration.f;
    report.seed_success = seed.success;
    report.seed_image_a = seed.image_a;
    report.seed_image_b = seed.image_b;
    report.domain_images = static_cast<std::int32_t>(domain.size());
    report.reason = seed.success ? "FIXED_FOCAL_SHADOW_ATTEMPTED" : seed.failure_reason;

    if (seed.success && seed.cameras.size() == 2U) {
      IncrementalSfmInput input;
      input.dataset = SfmDataset{image_count,
                                 context.tracks,
                                 context.covisibility,
                                 context.keypoints,
                                 &candidate_state,
                                 &adapters.pinhole_by_image,
                                 &adapters.frame_by_image,
                                 nullptr,
                                 adapters.compatibility_intrinsics};
      input.seed_image_a = seed.image_a;
      input.seed_image_b = seed.image_b;
      input.seed_cameras = seed.cameras;
      input.seed_points = seed.points;

      IncrementalSfmConfig config = makeCalibrationScoutTrialSfmConfig(1);
      config.allowed_image_ids = domain;
      config.complete_ba_camera_interval = 0;
      config.minimum_camera_additions_before_complete_ba = 0;
      config.maximum_remaining_images_before_final_ba = 0;
      config.stall_recovery_full_ba_cycles = 0;
      config.target_projections_per_camera = 0;
      config.final_ba_mandatory = false;
      config.final_ba_required_intrinsics = emptyIntrinsicsMask();
      if (context.camera_insertion_mode.has_value()) {
        config.camera_insertion_mode = *context.camera_insertion_mode;
      }
      const IncrementalSfmResult run = runIncrementalSfm(input, config);

      report.cameras = static_cast<std::int32_t>(run.cameras.size());
      report.points = static_cast<std::int32_t>(run.points.size());
      const ShadowQuality quality =
          evaluateShadowQuality(run.cameras, run.points, *context.tracks, *context.keypoints, adapters.frame_by_image);
      report.reliable_points_20px = quality.reliable_points_20px;
      report.observations = quality.observations;
      report.median_px = quality.median_px;
      report.p95_px = quality.p95_px;
      report.reason = report.cameras == report.domain_images ? "COMPLETE_FIXED_FOCAL_SHADOW"
                                                             : "PARTIAL_FIXED_FOCAL_SHADOW";
      std::optional<ScoutTrialState>& state = context.candidate_states->at(index);
      state = ScoutTrialState{run.cameras, run.points, candidate_state, std::move(seed)};
    }
    report.elapsed_seconds = secondsSince(start);
    context.candidates->at(index) = std::move(report);
  } catch (...) {
    context.failures->at(index) = std::current_exception();
  }
}

// --- Owner focal sweep --------------------------------------------------------------------------------------

std::vector<std::int32_t> ownerFocalSweepExponents(bool frame_policy) {
  std::vector<std::int32_t> exponents;
  for (std::int32_t e = frame_policy ? -8 : -5; e <= 4; ++e) {
    exponents.push_back(e);
  }
  return exponents;
}

std::pair<std::vector<std::int32_t>, std::uint64_t> selectOwnerShadowDomain(
    const std::vector<std::int32_t>& sorted_image_ids, const CovisibilityReport& covisibility,
    const std::vector<std::int32_t>& owner_image_ids, std::size_t maximum_cameras) {
  const std::set<std::int32_t> eligible(owner_image_ids.begin(), owner_image_ids.end());
  std::vector<std::int32_t> dense =
      denseConnectedShadowImagesImpl(sorted_image_ids, eligible, covisibility, maximum_cameras, {});
  if (maximum_cameras == kFastRigCalibrationBootstrapCameras && owner_image_ids.size() > maximum_cameras &&
      owner_image_ids.size() <= 16U) {
    std::vector<std::int32_t> owners = owner_image_ids;
    std::sort(owners.begin(), owners.end());
    CovisibilitySubsetBest best;
    selectBestCovisibilitySubset(owners, maximum_cameras, covisibility, best);
    if (!best.best_subset.empty()) {
      std::vector<std::int32_t> subset = best.best_subset;
      std::sort(subset.begin(), subset.end());
      const std::uint64_t hash = hashImageIdSequence(subset);
      return {std::move(subset), hash};
    }
  }
  const std::uint64_t hash = hashImageIdSequence(dense);
  return {std::move(dense), hash};
}

CalibrationOwnerFocalSweepResult& runCalibrationOwnerFocalSweepThenCore8Impl(
    CalibrationOwnerFocalSweepResult& result, const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks, const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& correspondence_evidence, const SfmKeypointMap& keypoints,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state, std::int32_t group_id, std::int32_t total_thread_budget,
    bool frame_policy, const std::vector<std::int32_t>& explicit_domain_image_ids, std::int32_t forced_seed_image_a,
    std::int32_t forced_seed_image_b, std::optional<CameraInsertionMode> camera_insertion_mode) {
  RASSERT((forced_seed_image_a < 0 && forced_seed_image_b < 0) ||
              (forced_seed_image_a >= 0 && forced_seed_image_b >= 0 && forced_seed_image_a != forced_seed_image_b),
          0x5a3c9f07e1b4d268ULL, forced_seed_image_a, forced_seed_image_b);
  RASSERT(!sorted_image_ids.empty() && sorted_image_ids.size() == image_sizes.size() &&
              sorted_image_ids.size() == covisibility.image_count &&
              std::is_sorted(sorted_image_ids.begin(), sorted_image_ids.end()) && sorted_image_ids.front() == 0 &&
              sorted_image_ids.back() == static_cast<int>(sorted_image_ids.size() - 1U) &&
              covisibility.raw_support.size() == sorted_image_ids.size() * sorted_image_ids.size() &&
              total_thread_budget >= 1,
          0xb8d1e4260c7f93a5ULL, sorted_image_ids.size(), image_sizes.size(), covisibility.image_count,
          total_thread_budget);
  const auto initial_group =
      std::find_if(initial_calibration_state.groups.cbegin(), initial_calibration_state.groups.cend(),
                   [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
  RASSERT(initial_group != initial_calibration_state.groups.cend() && std::isfinite(initial_group->calibration.f) &&
              initial_group->calibration.f > 0.0,
          0x0f6a2d85c9e3b174ULL, group_id);

  const SteadyClock::time_point start = SteadyClock::now();
  result = CalibrationOwnerFocalSweepResult{};
  result.group_id = group_id;
  result.calibration_state = initial_calibration_state;
  const CentralCameraProjection projection = initial_group->calibration.projection;
  const char* policy = frame_policy ? "frame_fallback_focal_only" : "fisheye_winner_core8";

  const bool eligible_projection =
      frame_policy ? projection == CentralCameraProjection::Frame : isFisheyeProjection(projection);
  if (!eligible_projection) {
    result.reason = frame_policy ? "PROJECTION_NOT_FRAME" : "PROJECTION_NOT_FISHEYE";
    result.elapsed_seconds = secondsSince(start);
    sfmLogLine(std::cout) << "[calibration-owner-focal-sweep] RESULT group_id=" << group_id
                          << " attempted=0 accepted=0 reason=" << result.reason
                          << " projection=" << cameraProjectionName(projection)
                          << " eligible_projection=" << (frame_policy ? "frame" : "fisheye") << " policy=" << policy
                          << " calibration_transfer=keep_initial elapsed_seconds=" << result.elapsed_seconds
                          << " seed=2391\n";
    return result;
  }
  result.attempted = true;
  const std::vector<std::int32_t> exponents = ownerFocalSweepExponents(frame_policy);

  const std::vector<std::int32_t> owner_image_ids = ownerImages(initial_calibration_state, group_id);
  RASSERT(owner_image_ids.size() >= 2U &&
              std::adjacent_find(owner_image_ids.begin(), owner_image_ids.end()) == owner_image_ids.end(),
          0x7c2e91b4a06fd538ULL, owner_image_ids.size());

  if (!explicit_domain_image_ids.empty()) {
    RASSERT(explicit_domain_image_ids.size() >= 3U &&
                explicit_domain_image_ids.size() <= kFastRigCalibrationBootstrapCameras &&
                std::is_sorted(explicit_domain_image_ids.begin(), explicit_domain_image_ids.end()) &&
                std::adjacent_find(explicit_domain_image_ids.begin(), explicit_domain_image_ids.end()) ==
                    explicit_domain_image_ids.end(),
            0x93f0a6d1c8b2e457ULL, explicit_domain_image_ids.size());
    for (const std::int32_t image_id : explicit_domain_image_ids) {
      RASSERT(std::binary_search(owner_image_ids.begin(), owner_image_ids.end(), image_id) &&
                  std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), image_id),
              0x24b7e0c95a1f6d83ULL, image_id);
    }
    result.domain_image_ids = explicit_domain_image_ids;
    result.domain_hash = hashImageIdSequence(explicit_domain_image_ids);
  } else {
    auto [domain, hash] =
        selectOwnerShadowDomain(sorted_image_ids, covisibility, owner_image_ids, kFastRigCalibrationBootstrapCameras);
    result.domain_image_ids = std::move(domain);
    result.domain_hash = hash;
  }

  if (result.domain_image_ids.size() < 3U) {
    result.reason = "OWNER_POSITIVE_EDGE_COMPONENT_TOO_SMALL";
    result.elapsed_seconds = secondsSince(start);
    sfmLogLine(std::cout) << "[calibration-owner-focal-sweep] RESULT group_id=" << group_id
                          << " accepted=0 reason=" << result.reason << " owner_images=" << owner_image_ids.size()
                          << " domain_images=" << result.domain_image_ids.size()
                          << " domain_hash=" << result.domain_hash << " elapsed_seconds=" << result.elapsed_seconds
                          << " seed=2391\n";
    return result;
  }

  sfmLogLine(std::cout) << "[calibration-owner-focal-sweep] START group_id=" << group_id
                        << " projection=" << cameraProjectionName(projection)
                        << " initial_f=" << initial_group->calibration.f
                        << " focal_base=1.1 focal_exponents=" << exponentList(exponents)
                        << " candidate_count=" << exponents.size() << " owner_images=" << owner_image_ids.size()
                        << " domain_images=" << result.domain_image_ids.size()
                        << " domain_ids=" << joinImageIds(result.domain_image_ids)
                        << " domain_hash=" << result.domain_hash
                        << " candidate_intrinsics=fixed_non_focal_from_first_hypothesis policy=" << policy
                        << " winner_refinement=" << (frame_policy ? "none_fixed_focal_transfer" : "core8")
                        << " geometry_transfer=discard calibration_owner=exact"
                        << " external_reference_evidence=forbidden detected_fiducial_evidence=source_aware_weighted"
                        << " seed=2391\n";

  result.candidates.assign(exponents.size(), FixedFocalShadowCandidate{});
  std::vector<std::optional<ScoutTrialState>> candidate_states(exponents.size());
  std::vector<std::exception_ptr> failures(exponents.size());
  FixedFocalShadowTrialContext context;
  context.exponents = &exponents;
  context.candidate_state = &initial_calibration_state;
  context.owner_group_id = group_id;
  context.sorted_image_ids = &sorted_image_ids;
  context.domain_image_ids = &result.domain_image_ids;
  context.tracks = &tracks;
  context.covisibility = &covisibility;
  context.correspondence_evidence = &correspondence_evidence;
  context.keypoints = &keypoints;
  context.image_sizes = &image_sizes;
  context.forced_seed_image_a = forced_seed_image_a;
  context.forced_seed_image_b = forced_seed_image_b;
  context.camera_insertion_mode = camera_insertion_mode;
  context.candidates = &result.candidates;
  context.candidate_states = &candidate_states;
  context.failures = &failures;
  std::int32_t worker_count = 1;
  {
    const ScopedSynchronizedSfmLogOutput synchronized_output;
    const std::int32_t requested =
        static_cast<std::int32_t>(std::min<std::size_t>(exponents.size(), static_cast<std::size_t>(total_thread_budget)));
    worker_count = runBoundedIndexedOpenMpJobs(exponents.size(), requested,
                                               [&context](std::uint64_t i) { runFixedFocalShadowTrial(context, i); });
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

  for (const FixedFocalShadowCandidate& candidate : result.candidates) {
    sfmLogLine(std::cerr) << "[calibration-owner-focal-sweep] CANDIDATE group_id=" << group_id
                          << " candidate_id=" << candidate.candidate_id << " exponent=" << candidate.exponent
                          << " scale=" << candidate.scale << " f=" << candidate.fixed_f
                          << " seed_success=" << (candidate.seed_success ? 1 : 0) << " seed=" << candidate.seed_image_a
                          << "," << candidate.seed_image_b << " cameras=" << candidate.cameras << "/"
                          << candidate.domain_images << " points=" << candidate.points
                          << " reliable_points_20px=" << candidate.reliable_points_20px
                          << " observations=" << candidate.observations << " median_px=" << candidate.median_px
                          << " p95_px=" << candidate.p95_px << " reason=" << candidate.reason
                          << " elapsed_seconds=" << candidate.elapsed_seconds << " worker_count=" << worker_count
                          << " deterministic_seed=2391\n";
  }

  std::optional<std::size_t> winner;
  for (std::size_t i = 0; i < result.candidates.size(); ++i) {
    const FixedFocalShadowCandidate& candidate = result.candidates[i];
    const bool viable = candidate.cameras >= 3 && candidate_states[i].has_value() &&
                        (!frame_policy || candidate.cameras == candidate.domain_images);
    if (!viable) {
      continue;
    }
    if (!winner.has_value() ||
        FixedFocalShadowRankKey(candidate) > FixedFocalShadowRankKey(result.candidates[*winner])) {
      winner = i;
    }
  }
  if (!winner.has_value()) {
    result.reason = "NO_VIABLE_FIXED_FOCAL_SHADOW";
    result.elapsed_seconds = secondsSince(start);
    sfmLogLine(std::cout) << "[calibration-owner-focal-sweep] RESULT group_id=" << group_id
                          << " accepted=0 reason=" << result.reason << " candidates=" << exponents.size()
                          << " viable_candidates=0 elapsed_seconds=" << result.elapsed_seconds << " seed=2391\n";
    return result;
  }
  const FixedFocalShadowCandidate& selected = result.candidates[*winner];
  result.selected_candidate_id = selected.candidate_id;
  result.selected_scale = selected.scale;
  ScoutTrialState selected_state = *candidate_states[*winner];

  if (frame_policy) {
    const auto baseline = std::find_if(result.candidates.cbegin(), result.candidates.cend(),
                                       [](const FixedFocalShadowCandidate& c) { return c.exponent == 0; });
    RASSERT(baseline != result.candidates.cend(), 0xd4a7150e93c6b82fULL, result.candidates.size());
    const bool interior = selected.exponent != exponents.front() && selected.exponent != exponents.back();
    const bool strict_baseline_gain = FixedFocalShadowRankKey(*baseline) < FixedFocalShadowRankKey(selected);
    result.accepted = interior && strict_baseline_gain;
    result.reason = !interior                ? "FRAME_FOCAL_SWEEP_UNBRACKETED_BOUNDARY_WINNER"
                    : !strict_baseline_gain ? "FRAME_FOCAL_SWEEP_NO_STRICT_BASELINE_GAIN"
                                            : "FRAME_FOCAL_SWEEP_FIXED_WINNER_ACCEPTED";
    result.cameras = selected.cameras;
    result.reliable_points_20px = selected.reliable_points_20px;
    result.median_px = selected.median_px;
    result.p95_px = selected.p95_px;
    if (result.accepted) {
      const auto outputGroup =
          std::find_if(result.calibration_state.groups.begin(), result.calibration_state.groups.end(),
                       [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
      const auto selectedGroup =
          std::find_if(selected_state.calibration_state.groups.cbegin(), selected_state.calibration_state.groups.cend(),
                       [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
      RASSERT(outputGroup != result.calibration_state.groups.end() &&
                  selectedGroup != selected_state.calibration_state.groups.cend(),
              0x6b9e02f4d7a13c58ULL, group_id);
      outputGroup->calibration.f = selectedGroup->calibration.f;
      outputGroup->calibration.b1 = selectedGroup->calibration.b1;
    }
    result.elapsed_seconds = secondsSince(start);
    sfmLogLine(std::cout) << "[calibration-owner-focal-sweep] RESULT group_id=" << group_id
                          << " policy=frame_fallback_focal_only accepted=" << (result.accepted ? 1 : 0)
                          << " reason=" << result.reason << " selected_candidate_id=" << result.selected_candidate_id
                          << " selected_scale=" << result.selected_scale << " selected_fixed_f=" << selected.fixed_f
                          << " baseline_f=" << baseline->fixed_f << " interior_winner=" << (interior ? 1 : 0)
                          << " complete_winner=" << (selected.cameras == selected.domain_images ? 1 : 0)
                          << " strict_baseline_gain=" << (strict_baseline_gain ? 1 : 0)
                          << " cameras=" << selected.cameras << "/" << selected.domain_images
                          << " reliable_points_20px=" << result.reliable_points_20px
                          << " median_px=" << result.median_px << " p95_px=" << result.p95_px
                          << " calibration_transfer=" << (result.accepted ? "focal_only_exact_owner" : "keep_initial")
                          << " geometry_transfer=discard elapsed_seconds=" << result.elapsed_seconds << " seed=2391\n";
    return result;
  }

  // Fisheye policy: a core-8 refinement of the winner's shadow, the owner group alone freed.
  CameraInsertionCalibrationState calibration_policy =
      makeCameraInsertionCalibrationState(selected_state.calibration_state, emptyIntrinsicsMask());
  IncrementalFinalBaConfig final_ba;
  final_ba.enabled = true;
  final_ba.final_ba_intrinsics_policy = FinalBaIntrinsicsPolicy::Core8;
  final_ba.required_intrinsics = core8IntrinsicsMask();
  final_ba.solver_threads = 1;
  final_ba.target_projections_per_camera = 0;
  final_ba.initial_gate_px = 8.0;
  for (const SfmCalibrationGroup& group : initial_calibration_state.groups) {
    final_ba.explicit_group_free_masks[group.group_id] =
        group.group_id == group_id ? core8IntrinsicsMask() : emptyIntrinsicsMask();
  }
  const SfmProjectionAdapters selected_adapters = buildSfmProjectionAdapters(
      selected_state.calibration_state, static_cast<std::int32_t>(sorted_image_ids.size()), true);
  RASSERT(selected_state.seed.has_value(), 0x8e15c3a0b7d2f469ULL, group_id);
  const auto compatibility = selected_adapters.pinhole_by_image.find(selected_state.seed->image_a);
  RASSERT(compatibility != selected_adapters.pinhole_by_image.end(), 0x39d7f2a6e0c1b854ULL,
          selected_state.seed->image_a);
  std::vector<RegisteredCamera> refined_cameras = selected_state.cameras;
  std::vector<TriangulatedPoint> refined_points = selected_state.points;
  IncrementalFinalBaReport report;
  runIncrementalFinalBaForScout(report, &refined_cameras, &refined_points, &calibration_policy, tracks, keypoints,
                                selected_state.seed->image_a, selected_state.seed->image_b, final_ba, {}, true,
                                IncrementalBaTrigger::CalibrationScout,
                                static_cast<std::int32_t>(selected_state.cameras.size()) - 2, 0);

  SfmCalibrationState fitted_state = selected_state.calibration_state;
  const auto fitted_policy_group =
      std::find_if(calibration_policy.groups.cbegin(), calibration_policy.groups.cend(),
                   [&](const CameraInsertionCalibrationGroup& g) { return g.group_id == group_id; });
  const auto fitted_group = std::find_if(fitted_state.groups.begin(), fitted_state.groups.end(),
                                         [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
  RASSERT(fitted_policy_group != calibration_policy.groups.cend() && fitted_group != fitted_state.groups.end(),
          0xa2c86d14f9e0375bULL, group_id);
  fitted_group->calibration = fitted_policy_group->calibration;
  const SfmProjectionAdapters fitted_adapters =
      buildSfmProjectionAdapters(fitted_state, static_cast<std::int32_t>(sorted_image_ids.size()), true);
  const ShadowQuality refined_quality =
      evaluateShadowQuality(refined_cameras, refined_points, tracks, keypoints, fitted_adapters.frame_by_image);
  result.cameras = static_cast<std::int32_t>(refined_cameras.size());
  result.reliable_points_20px = refined_quality.reliable_points_20px;

  const bool core8_authorized = report.applied && refined_cameras.size() == result.domain_image_ids.size() &&
                                std::isfinite(report.final_p95_reprojection_px) &&
                                report.final_p95_reprojection_px <= kCore8MaximumP95Px;
  const auto owner_group = [&](SfmCalibrationState& state) {
    return std::find_if(state.groups.begin(), state.groups.end(),
                        [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
  };
  const char* calibration_transfer = "none";
  if (core8_authorized) {
    result.accepted = true;
    result.reason = "FOCAL_SWEEP_WINNER_CORE8_ACCEPTED";
    result.median_px = report.final_median_reprojection_px;
    result.p95_px = report.final_p95_reprojection_px;
    const auto output_group = owner_group(result.calibration_state);
    const auto selected_group = std::find_if(
        selected_state.calibration_state.groups.cbegin(), selected_state.calibration_state.groups.cend(),
        [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
    RASSERT(output_group != result.calibration_state.groups.end() &&
                selected_group != selected_state.calibration_state.groups.cend(),
            0x4d0b8e37c2a6f915ULL, group_id);
    output_group->calibration = fitted_group->calibration;
    calibration_transfer = "core8_exact_owner";
  } else if (refined_cameras.size() >= 3U) {
    result.accepted = true;
    result.reason = "FOCAL_SWEEP_FIXED_WINNER_FALLBACK_INCOMPLETE_DOMAIN";
    result.median_px = selected.median_px;
    result.p95_px = selected.p95_px;
    const auto output_group = owner_group(result.calibration_state);
    const auto selected_group = owner_group(selected_state.calibration_state);
    RASSERT(output_group != result.calibration_state.groups.end() &&
                selected_group != selected_state.calibration_state.groups.end(),
            0x4d0b8e37c2a6f915ULL, group_id);
    output_group->calibration = selected_group->calibration;
    calibration_transfer = "fixed_focal_exact_owner";
  } else {
    result.reason = "FOCAL_SWEEP_WINNER_REJECTED";
    result.median_px = selected.median_px;
    result.p95_px = selected.p95_px;
  }
  result.elapsed_seconds = secondsSince(start);
  sfmLogLine(std::cout) << "[calibration-owner-focal-sweep] RESULT group_id=" << group_id
                        << " accepted=" << (result.accepted ? 1 : 0) << " reason=" << result.reason
                        << " selected_candidate_id=" << result.selected_candidate_id
                        << " selected_scale=" << result.selected_scale << " selected_fixed_f=" << selected.fixed_f
                        << " core8_applied=" << (report.applied ? 1 : 0)
                        << " core8_authorized=" << (core8_authorized ? 1 : 0) << " cameras=" << result.cameras << "/"
                        << result.domain_image_ids.size() << " reliable_points_20px=" << result.reliable_points_20px
                        << " median_px=" << result.median_px << " p95_px=" << result.p95_px
                        << " geometry_transfer=discard calibration_transfer=" << calibration_transfer
                        << " elapsed_seconds=" << result.elapsed_seconds << " seed=2391\n";
  return result;
}

CalibrationOwnerFocalSweepResult& runCalibrationOwnerFocalSweepThenCore8(
    CalibrationOwnerFocalSweepResult& result, const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks, const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& correspondence_evidence, const SfmKeypointMap& keypoints,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state, std::int32_t group_id, std::int32_t total_thread_budget,
    bool frame_policy, const std::vector<std::int32_t>& explicit_domain_image_ids,
    std::optional<CameraInsertionMode> camera_insertion_mode) {
  return runCalibrationOwnerFocalSweepThenCore8Impl(result, sorted_image_ids, tracks, covisibility,
                                                    correspondence_evidence, keypoints, image_sizes,
                                                    initial_calibration_state, group_id, total_thread_budget,
                                                    frame_policy, explicit_domain_image_ids, -1, -1,
                                                    camera_insertion_mode);
}

// --- Frame focal three-domain consensus ---------------------------------------------------------------------

FrameFocalSweepConsensus selectFrameFocalSweepConsensus(const std::vector<CalibrationOwnerFocalSweepResult>& domain_results) {
  FrameFocalSweepConsensus verdict;
  verdict.domain_count = domain_results.size();
  if (domain_results.size() != 1U && domain_results.size() != 3U) {
    verdict.reason = "FRAME_FOCAL_UNSUPPORTED_DOMAIN_COUNT";
    return verdict;
  }
  std::vector<std::pair<std::int32_t, std::size_t>> eligible;
  for (std::size_t d = 0; d < domain_results.size(); ++d) {
    const CalibrationOwnerFocalSweepResult& result = domain_results[d];
    if (!result.attempted || result.selected_candidate_id < 0) {
      continue;
    }
    const auto candidate =
        std::find_if(result.candidates.cbegin(), result.candidates.cend(), [&](const FixedFocalShadowCandidate& c) {
          return c.candidate_id == result.selected_candidate_id;
        });
    RASSERT(candidate != result.candidates.cend(), 0xf1e6a9205b3d4c87ULL, d, result.selected_candidate_id);
    if (candidate->seed_success && candidate->cameras == candidate->domain_images && candidate->cameras >= 3 &&
        std::isfinite(candidate->median_px) && std::isfinite(candidate->p95_px)) {
      eligible.emplace_back(candidate->exponent, d);
    }
  }
  verdict.eligible_domains = eligible.size();

  if (domain_results.size() == 1U) {
    if (eligible.empty() || !domain_results.front().accepted) {
      verdict.reason = "FRAME_FOCAL_SINGLE_DOMAIN_REJECTED";
      return verdict;
    }
    verdict.representative = 0;
    verdict.selected_exponent = eligible.front().first;
    verdict.selected_scale = focalScale(verdict.selected_exponent);
    verdict.accepted = verdict.selected_exponent != 0;
    verdict.reason = verdict.accepted ? "FRAME_FOCAL_SINGLE_DOMAIN_ACCEPTED" : "FRAME_FOCAL_SINGLE_DOMAIN_IDENTITY_NO_CHANGE";
    return verdict;
  }

  if (eligible.size() < 3U) {
    verdict.reason = "FRAME_FOCAL_THREE_DOMAIN_INCOMPLETE";
    return verdict;
  }
  const auto [lowest, highest] = std::minmax_element(
      eligible.begin(), eligible.end(), [](const auto& left, const auto& right) { return left.first < right.first; });
  verdict.exponent_span = highest->first - lowest->first;
  std::map<std::int32_t, std::vector<std::size_t>> by_exponent;
  for (const auto& [exponent, domain] : eligible) {
    by_exponent[exponent].push_back(domain);
  }
  const auto majority = std::find_if(by_exponent.begin(), by_exponent.end(),
                                     [](const auto& entry) { return entry.second.size() >= 2U; });
  if (majority == by_exponent.end()) {
    verdict.reason = "FRAME_FOCAL_THREE_DOMAIN_ALL_DIFFERENT_KEEP_INITIAL";
    return verdict;
  }
  RASSERT(!majority->second.empty(), 0x0c5b7e93f2a14d68ULL, majority->first);
  verdict.representative = *std::min_element(majority->second.begin(), majority->second.end());
  verdict.selected_exponent = majority->first;
  verdict.selected_scale = focalScale(majority->first);
  verdict.selected_boundary = majority->first == -8 || majority->first == 4;
  if (majority->first == 0) {
    verdict.reason = "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_INITIAL_NO_CHANGE";
    return verdict;
  }
  verdict.accepted = true;
  verdict.reason = verdict.selected_boundary ? "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_BOUNDARY_ACCEPTED"
                                             : "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_ACCEPTED";
  return verdict;
}

CalibrationOwnerFocalSweepResult& runFrameThreeDomainFocalConsensus(
    CalibrationOwnerFocalSweepResult& result, const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks, const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& correspondence_evidence, const SfmKeypointMap& keypoints,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state, std::int32_t group_id, std::int32_t total_thread_budget,
    std::optional<CameraInsertionMode> camera_insertion_mode) {
  const SteadyClock::time_point start = SteadyClock::now();
  const std::vector<std::int32_t> owner_image_ids = ownerImages(initial_calibration_state, group_id);
  const FrameFocalDomainSelection selected_domains =
      selectSplitStableFrameFocalDomains(owner_image_ids, correspondence_evidence, keypoints, covisibility,
                                         initial_calibration_state, group_id, 3, kFastRigCalibrationBootstrapCameras);
  if (!selected_domains.success || selected_domains.domains.size() != 3U) {
    result = CalibrationOwnerFocalSweepResult{};
    result.attempted = true;
    result.group_id = group_id;
    result.calibration_state = initial_calibration_state;
    result.reason = selected_domains.reason;
    result.elapsed_seconds = secondsSince(start);
    return result;
  }
  RASSERT(selected_domains.seed_pairs.size() == selected_domains.domains.size(), 0x7e3a0c58b1d96f24ULL,
          selected_domains.seed_pairs.size(), selected_domains.domains.size());

  std::vector<CalibrationOwnerFocalSweepResult> domain_results(selected_domains.domains.size());
  for (std::size_t i = 0; i < selected_domains.domains.size(); ++i) {
    const std::vector<std::int32_t>& domain = selected_domains.domains[i];
    sfmLogLine(std::cerr) << "[frame-focal-domain] group_id=" << group_id << " domain_index=" << i
                          << " image_ids=" << joinImageIds(domain) << " ordered_hash=" << hashImageIdSequence(domain)
                          << " seed=2391\n";
    runCalibrationOwnerFocalSweepThenCore8Impl(domain_results[i], sorted_image_ids, tracks, covisibility,
                                               correspondence_evidence, keypoints, image_sizes,
                                               initial_calibration_state, group_id, total_thread_budget, true, domain,
                                               selected_domains.seed_pairs[i].first,
                                               selected_domains.seed_pairs[i].second, camera_insertion_mode);
  }

  const FrameFocalSweepConsensus verdict = selectFrameFocalSweepConsensus(domain_results);
  sfmLogLine(std::cout) << "[frame-focal-consensus] group_id=" << group_id << " domain_count=" << verdict.domain_count
                        << " eligible_domains=" << verdict.eligible_domains
                        << " exponent_span=" << verdict.exponent_span
                        << " selected_exponent=" << verdict.selected_exponent
                        << " selected_scale=" << verdict.selected_scale
                        << " selected_boundary=" << (verdict.selected_boundary ? 1 : 0) << " boundary_warning="
                        << (verdict.selected_boundary ? "SELECTED_FOCAL_IS_SEARCH_GRID_ENDPOINT" : "none")
                        << " accepted=" << (verdict.accepted ? 1 : 0) << " reason=" << verdict.reason
                        << " elapsed_seconds=" << secondsSince(start)
                        << " external_reference_evidence=forbidden detected_fiducial_evidence=source_aware_weighted"
                        << " seed=2391\n";

  const std::size_t representative = verdict.accepted ? verdict.representative : 0U;
  RASSERT(representative < domain_results.size(), 0x52d9f7e06a3b1c84ULL, representative, domain_results.size());
  result = domain_results[representative];
  result.accepted = verdict.accepted;
  result.reason = verdict.reason;
  result.selected_scale = verdict.selected_scale;
  // A verdict that is not accepted hands back the initial calibrations, whatever one domain's own sweep
  // transferred.
  result.calibration_state = initial_calibration_state;
  if (verdict.accepted) {
    const auto selected_candidate =
        std::find_if(result.candidates.cbegin(), result.candidates.cend(),
                     [&](const FixedFocalShadowCandidate& c) { return c.exponent == verdict.selected_exponent; });
    RASSERT(selected_candidate != result.candidates.cend(), 0xe8a41b6d3c07f295ULL, verdict.selected_exponent);
    RASSERT(result.selected_candidate_id == selected_candidate->candidate_id, 0x93b5d0e2f71a4c68ULL,
            result.selected_candidate_id, selected_candidate->candidate_id);
    const auto initial_group =
        std::find_if(initial_calibration_state.groups.cbegin(), initial_calibration_state.groups.cend(),
                     [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
    const auto selected_group =
        std::find_if(result.calibration_state.groups.begin(), result.calibration_state.groups.end(),
                     [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
    RASSERT(initial_group != initial_calibration_state.groups.cend() &&
                selected_group != result.calibration_state.groups.end(),
            0x1a7f4c9e0b2d6358ULL, group_id);
    selected_group->calibration.f = verdict.selected_scale * initial_group->calibration.f;
    selected_group->calibration.b1 = verdict.selected_scale * initial_group->calibration.b1;
  }
  result.elapsed_seconds = secondsSince(start);
  return result;
}

}  // namespace halvestra::algorithms::sfm
