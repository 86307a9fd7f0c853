// The fast two-role equidistant rig bootstrap: one trial reconstruction of a two-camera fisheye rig from
// fixed role hypotheses whose refined calibrations move to both role groups together or not at all
// (declared in calibration_group_scout.h).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/scouts/calibration_group_scout.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

constexpr std::size_t kAllRigImagesDomainLimit = 20;
constexpr double kFastRigMaximumP95Px = 20.0;

const SfmCalibrationGroup* findGroup(const SfmCalibrationState& state, std::int32_t group_id) {
  const auto group = std::find_if(state.groups.begin(), state.groups.end(),
                                  [&](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
  return group == state.groups.end() ? nullptr : &*group;
}

// The seed pair grown by covisibility sums to at most limit rig images (ties: the smaller id), stopping
// when no image shares a track with the selection.
std::vector<std::int32_t> growFromSeedPair(const std::vector<std::int32_t>& rig_image_ids,
                                           const CovisibilityReport& covisibility, std::int32_t seed_a,
                                           std::int32_t seed_b, std::size_t limit) {
  std::vector<std::int32_t> selected{seed_a, seed_b};
  while (selected.size() < limit) {
    std::int32_t best = -1;
    std::uint64_t best_score = 0;
    for (const std::int32_t image : rig_image_ids) {
      if (std::find(selected.begin(), selected.end(), image) != selected.end()) {
        continue;
      }
      std::uint64_t score = 0;
      for (const std::int32_t member : selected) {
        score += covisibilityCount(covisibility, image, member);
      }
      if (score > best_score) {  // ascending ids: a tie keeps the smaller one
        best = image;
        best_score = score;
      }
    }
    if (best < 0) {
      break;
    }
    selected.push_back(best);
  }
  std::sort(selected.begin(), selected.end());
  return selected;
}

}  // namespace

std::optional<std::pair<std::int32_t, std::int32_t>> selectFastRigBootstrapRoleGroups(
    const RigModel& rig_model, const SfmCalibrationState& calibration_state,
    const std::vector<std::int32_t>& candidate_group_ids) {
  if (rig_model.rigs.size() != 1U || rig_model.rigs.front().roles.size() != 2U || candidate_group_ids.size() != 2U) {
    return std::nullopt;
  }
  const RigDefinition& rig = rig_model.rigs.front();
  std::array<std::int32_t, 2> roles{rig.roles[0].role_id, rig.roles[1].role_id};
  if (roles[0] == roles[1]) {
    return std::nullopt;
  }
  std::sort(roles.begin(), roles.end());
  std::map<std::int32_t, std::int32_t> group_by_role;
  for (const RigCapture& capture : rig_model.captures) {
    if (capture.rig_id != rig.rig_id) {
      continue;
    }
    for (const RigImageAssignment& member : capture.images) {
      const auto owner = calibration_state.group_by_image.find(member.image_id);
      if (owner == calibration_state.group_by_image.end()) {
        return std::nullopt;
      }
      const auto [entry, inserted] = group_by_role.emplace(member.role_id, owner->second);
      if (!inserted && entry->second != owner->second) {
        return std::nullopt;
      }
    }
  }
  if (group_by_role.size() != 2U || !group_by_role.contains(roles[0]) || !group_by_role.contains(roles[1])) {
    return std::nullopt;
  }
  std::array<const SfmCalibrationGroup*, 2> groups{};
  for (std::size_t index = 0; index < 2U; ++index) {
    const std::int32_t group_id = group_by_role.at(roles[index]);
    if (std::find(candidate_group_ids.begin(), candidate_group_ids.end(), group_id) == candidate_group_ids.end()) {
      return std::nullopt;
    }
    groups[index] = findGroup(calibration_state, group_id);
    if (groups[index] == nullptr) {
      return std::nullopt;
    }
  }
  const SfmFrameCalibration& first = groups[0]->calibration;
  const SfmFrameCalibration& second = groups[1]->calibration;
  if (groups[0]->group_id == groups[1]->group_id || first.projection != CentralCameraProjection::Equidistant ||
      second.projection != CentralCameraProjection::Equidistant || first.width != second.width ||
      first.height != second.height) {
    return std::nullopt;
  }
  return std::make_pair(groups[0]->group_id, groups[1]->group_id);
}

std::pair<std::vector<std::int32_t>, std::uint64_t> selectRigShadowDomain(
    const std::vector<std::int32_t>& sorted_image_ids, const CovisibilityReport& covisibility,
    const std::vector<std::int32_t>& rig_image_ids, std::size_t maximum_cameras) {
  std::vector<std::int32_t> domain =
      denseConnectedShadowImagesImpl(sorted_image_ids, std::set<std::int32_t>(rig_image_ids.begin(), rig_image_ids.end()),
                                     covisibility, maximum_cameras, {});
  const std::uint64_t hash = hashImageIdSequence(domain);
  return {std::move(domain), hash};
}

std::vector<std::int32_t> fastRigBootstrapDomain(const std::vector<std::int32_t>& sorted_image_ids,
                                                 const CovisibilityReport& covisibility,
                                                 const std::vector<std::int32_t>& rig_image_ids, std::int32_t seed_a,
                                                 std::int32_t seed_b) {
  std::vector<std::int32_t> domain =
      rig_image_ids.size() <= kAllRigImagesDomainLimit
          ? rig_image_ids
          : selectRigShadowDomain(sorted_image_ids, covisibility, rig_image_ids, kFastRigCalibrationBootstrapCameras)
                .first;
  const auto holds = [&](std::int32_t image) { return std::binary_search(domain.begin(), domain.end(), image); };
  if (!holds(seed_a) || !holds(seed_b)) {
    domain = growFromSeedPair(rig_image_ids, covisibility, seed_a, seed_b,
                              std::min(rig_image_ids.size(), kFastRigCalibrationBootstrapCameras));
  }
  return domain;
}

FastRigBootstrapResult& runFastTwoRoleEquidistantRigCalibrationBootstrap(
    FastRigBootstrapResult& result, const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks, const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& correspondence_evidence, const SfmKeypointMap& keypoints,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state, const RigModel& rig_model,
    const std::array<std::int32_t, 2>& calibration_group_ids_by_role, std::int32_t total_thread_budget,
    std::int32_t forced_image_a, std::int32_t forced_image_b,
    std::optional<CameraInsertionMode> camera_insertion_mode) {
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  result = FastRigBootstrapResult{};
  result.attempted = true;
  result.calibration_state = initial_calibration_state;
  // clang-format off
  RASSERT(sorted_image_ids.size() == image_sizes.size() && sorted_image_ids.size() == covisibility.image_count &&
              std::is_sorted(sorted_image_ids.begin(), sorted_image_ids.end()) &&
              std::adjacent_find(sorted_image_ids.begin(), sorted_image_ids.end()) == sorted_image_ids.end() &&
              !sorted_image_ids.empty() && sorted_image_ids.front() == 0 &&
              sorted_image_ids.back() == static_cast<int>(sorted_image_ids.size() - 1U) &&
              covisibility.raw_support.size() == sorted_image_ids.size() * sorted_image_ids.size() &&
              total_thread_budget >= 1 && rig_model.rigs.size() == 1U && rig_model.rigs.front().roles.size() == 2U &&
              calibration_group_ids_by_role[0] != calibration_group_ids_by_role[1] &&
              ((forced_image_a < 0 && forced_image_b < 0) ||
               (forced_image_a >= 0 && forced_image_b >= 0 && forced_image_a != forced_image_b)),
          0x6a1d3f08c5e2b947ULL, sorted_image_ids.size(), image_sizes.size(), total_thread_budget, forced_image_a,
          forced_image_b);
  // clang-format on
  std::array<SfmCalibrationGroup*, 2> groups{};
  for (std::size_t index = 0; index < 2U; ++index) {
    const auto group =
        std::find_if(result.calibration_state.groups.begin(), result.calibration_state.groups.end(),
                     [&](const SfmCalibrationGroup& g) { return g.group_id == calibration_group_ids_by_role[index]; });
    RASSERT(group != result.calibration_state.groups.end(), 0x0f5b29e7d3c14a86ULL, calibration_group_ids_by_role[index]);
    groups[index] = &*group;
  }

  const RigDefinition& rig = rig_model.rigs.front();
  std::array<std::int32_t, 2> roles{rig.roles[0].role_id, rig.roles[1].role_id};
  std::sort(roles.begin(), roles.end());
  bool exact_role_ownership = true;
  std::array<std::int32_t, 2> assigned_images_by_role{0, 0};
  std::vector<std::int32_t> rig_image_ids;
  for (const RigCapture& capture : rig_model.captures) {
    if (capture.rig_id != rig.rig_id) {
      continue;
    }
    for (const RigImageAssignment& member : capture.images) {
      const auto role = std::find(roles.begin(), roles.end(), member.role_id);
      const auto owner = initial_calibration_state.group_by_image.find(member.image_id);
      if (role == roles.end() || owner == initial_calibration_state.group_by_image.end() ||
          owner->second != calibration_group_ids_by_role[static_cast<std::size_t>(role - roles.begin())]) {
        exact_role_ownership = false;
        continue;
      }
      ++assigned_images_by_role[static_cast<std::size_t>(role - roles.begin())];
      rig_image_ids.push_back(member.image_id);
    }
  }
  std::sort(rig_image_ids.begin(), rig_image_ids.end());
  // clang-format off
  RASSERT(exact_role_ownership && assigned_images_by_role[0] > 0 && assigned_images_by_role[1] > 0 && rig_image_ids.size() >= 2U && std::adjacent_find(rig_image_ids.begin(), rig_image_ids.end()) == rig_image_ids.end() && std::all_of(rig_image_ids.begin(), rig_image_ids.end(), [&](const int image_id) { return std::binary_search( sorted_image_ids.begin(), sorted_image_ids.end(), image_id); }),
          0xb84e1c6d20f9a357ULL, assigned_images_by_role[0], assigned_images_by_role[1], rig_image_ids.size());
  RASSERT(groups[0] != nullptr && groups[1] != nullptr && groups[0]->calibration.projection == CentralCameraProjection::Equidistant && groups[1]->calibration.projection == CentralCameraProjection::Equidistant && groups[0]->calibration.width == groups[1]->calibration.width && groups[0]->calibration.height == groups[1]->calibration.height && std::isfinite(groups[0]->calibration.f) && groups[0]->calibration.f > 0.0 && std::isfinite(groups[1]->calibration.f) && groups[1]->calibration.f > 0.0,
          0x2c97e0a4f6b5d138ULL, calibration_group_ids_by_role[0], calibration_group_ids_by_role[1]);
  // clang-format on

  const std::array<double, 2> scales{kFastRigRole0FocalScale, kFastRigRole1FocalScale};
  const std::array<double, 2> k1s{0.0, kFastRigRole1K1};
  for (std::size_t index = 0; index < 2U; ++index) {
    SfmFrameCalibration& calibration = groups[index]->calibration;
    calibration.f *= scales[index];
    calibration.b1 *= scales[index];
    calibration.k1 = k1s[index];
    calibration.k2 = 0.0;
    calibration.k3 = 0.0;
    calibration.k4 = 0.0;
  }
  const std::int32_t image_count = static_cast<std::int32_t>(sorted_image_ids.size());
  const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(result.calibration_state, image_count, true);

  StandaloneQualitySeedResult seed;
  initializeStandaloneQualitySeed(seed, rig_image_ids, tracks, covisibility, correspondence_evidence, keypoints,
                                  adapters.pinhole_by_image, adapters.frame_by_image, image_sizes, forced_image_a,
                                  forced_image_b, 50, 20, 1, true);
  if (!seed.success || seed.cameras.size() != 2U) {
    result.reason = "NO_VALID_FAST_RIG_BOOTSTRAP_SEED";
    result.elapsed_seconds = elapsed();
    sfmLogLine(std::cout) << "[calibration-fast-rig-bootstrap] RESULT accepted=0 reason=" << result.reason
                          << " seed_success=" << (seed.success ? 1 : 0) << " seed_reason=" << seed.failure_reason
                          << " elapsed_seconds=" << result.elapsed_seconds << " seed=2391\n";
    return result;
  }
  result.seed_image_a = seed.image_a;
  result.seed_image_b = seed.image_b;

  const std::vector<std::int32_t> domain =
      fastRigBootstrapDomain(sorted_image_ids, covisibility, rig_image_ids, seed.image_a, seed.image_b);
  const auto holds = [&](std::int32_t image) { return std::binary_search(domain.begin(), domain.end(), image); };
  const std::uint64_t domain_hash = hashImageIdSequence(domain);
  result.domain_cameras = static_cast<std::int32_t>(domain.size());
  if (domain.size() < 3U || !holds(seed.image_a) || !holds(seed.image_b)) {
    result.reason = "FAST_RIG_BOOTSTRAP_DOMAIN_MISSES_SEED";
    result.elapsed_seconds = elapsed();
    sfmLogLine(std::cout) << "[calibration-fast-rig-bootstrap] RESULT accepted=0 reason=" << result.reason
                          << " domain_hash=" << domain_hash << " domain_cameras=" << result.domain_cameras
                          << " seed=" << seed.image_a << "," << seed.image_b
                          << " elapsed_seconds=" << result.elapsed_seconds << " deterministic_seed=2391\n";
    return result;
  }
  sfmLogLine(std::cout) << "[calibration-fast-rig-bootstrap] START policy=two_role_equidistant_adjacent_anchors_core8_v1"
                        << " role0_group=" << calibration_group_ids_by_role[0]
                        << " role0_focal_scale=" << kFastRigRole0FocalScale << " role0_k1=" << 0
                        << " role1_group=" << calibration_group_ids_by_role[1]
                        << " role1_focal_scale=" << kFastRigRole1FocalScale << " role1_k1=" << kFastRigRole1K1
                        << " domain_cameras=" << result.domain_cameras << " domain_hash=" << domain_hash
                        << " seed=" << seed.image_a << "," << seed.image_b
                        << " candidate_solver_threads=1 final_solver_threads=1"
                        << " total_thread_budget=" << total_thread_budget
                        << " external_reference_evidence=forbidden detected_fiducial_evidence=source_aware_weighted"
                        << " deterministic_seed=2391\n";

  IncrementalSfmInput input;
  input.dataset = SfmDataset{image_count,
                             &tracks,
                             &covisibility,
                             &keypoints,
                             &result.calibration_state,
                             &adapters.pinhole_by_image,
                             &adapters.frame_by_image,
                             &rig_model,
                             adapters.compatibility_intrinsics};
  input.seed_image_a = seed.image_a;
  input.seed_image_b = seed.image_b;
  input.seed_cameras = seed.cameras;
  input.seed_points = seed.points;
  IncrementalSfmConfig config = makeCalibrationScoutTrialSfmConfig(total_thread_budget);
  config.allowed_image_ids = domain;
  config.solver_threads = 1;
  config.intermediate_ba_solver_threads = 1;
  config.final_ba_solver_threads = 1;
  if (camera_insertion_mode.has_value()) {
    config.camera_insertion_mode = *camera_insertion_mode;
  }
  const IncrementalSfmResult run = runIncrementalSfm(input, config);
  result.cameras = static_cast<std::int32_t>(run.cameras.size());
  result.median_px = run.final_median_reprojection_px;
  result.p95_px = run.final_p95_reprojection_px;
  result.accepted = run.success && result.cameras == result.domain_cameras && run.final_ba_applied &&
                    std::isfinite(result.p95_px) && result.p95_px <= kFastRigMaximumP95Px;
  if (result.accepted) {
    result.reason = "FAST_RIG_BOOTSTRAP_CORE8_ACCEPTED";
    result.calibration_state = run.calibration_state;
  } else {
    result.reason = "FAST_RIG_BOOTSTRAP_CORE8_INCOMPLETE_OR_UNSAFE";
    result.calibration_state = initial_calibration_state;
  }
  result.elapsed_seconds = elapsed();
  sfmLogLine(std::cout) << "[calibration-fast-rig-bootstrap] RESULT accepted=" << (result.accepted ? 1 : 0)
                        << " reason=" << result.reason << " cameras=" << result.cameras << "/" << result.domain_cameras
                        << " final_ba_applied=" << (run.final_ba_applied ? 1 : 0) << " median_px=" << result.median_px
                        << " p95_px=" << result.p95_px << " elapsed_seconds=" << result.elapsed_seconds
                        << " geometry_transfer=discard calibration_transfer=" << (result.accepted ? "atomic" : "none")
                        << " deterministic_seed=2391\n";
  return result;
}

}  // namespace halvestra::algorithms::sfm
