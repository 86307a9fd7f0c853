#include "algorithms/sfm/rig/rig_bundle_adjustment.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "algorithms/sfm/ba/ba_solve.h"
#include "algorithms/sfm/ba/frame_calibration_group_blocks.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/rig_reprojection_factor.h"
#include "algorithms/sfm/ba/staged_ba_problem.h"
#include "algorithms/sfm/ba/weighted_ba_loss.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/fnv1a.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

using ba::BaParameterBlockType;
using ba::BaProblem;
using ba::BaSolveOptions;
using ba::BaSolveResult;
using ba::ParameterBlockId;

constexpr std::uint64_t kInt32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr std::int32_t kControlGridCells = 100;
constexpr double kControlFirstPassFraction = 0.5;
constexpr std::uint64_t kControlSeed = 2391;
constexpr double kDegenerateBaseline = 1e-9;
constexpr double kFocalRatioMin = 0.5;
constexpr double kFocalRatioMax = 2.0;
constexpr double kPrincipalDimensionMultiplierMax = 3.0;
constexpr double kAffinityAbsMax = 5.0;
constexpr double kRadialAbsMax = 50.0;
constexpr double kTangentialAbsMax = 10.0;
constexpr const char* kDiagnosticOnlyPolicy = "diagnostic_only_trust_successful_ba";

using RigKey = std::pair<std::int32_t, std::int32_t>;  // (rig id, capture id) or (rig id, role id)

struct ActiveAssignment {
  std::int32_t rig_id = 0;
  std::int32_t capture_id = 0;
  std::int32_t role_id = 0;
};

const RigDefinition* findRig(const RigModel& model, std::int32_t rig_id) {
  for (const RigDefinition& rig : model.rigs) {
    if (rig.rig_id == rig_id) {
      return &rig;
    }
  }
  return nullptr;
}

const RigRoleDefinition* findRole(const RigDefinition& rig, std::int32_t role_id) {
  for (const RigRoleDefinition& role : rig.roles) {
    if (role.role_id == role_id) {
      return &role;
    }
  }
  return nullptr;
}

template <class States>
auto* findRigState(States& states, std::int32_t rig_id) {
  for (auto& state : states) {
    if (state.rig_id == rig_id) {
      return &state;
    }
  }
  return static_cast<decltype(&states.front())>(nullptr);
}

template <class State>
auto* findRoleState(State& state, std::int32_t role_id) {
  for (auto& role : state.roles) {
    if (role.role_id == role_id) {
      return &role;
    }
  }
  return static_cast<decltype(&state.roles.front())>(nullptr);
}

RigPose poseFromValues(const std::vector<double>& values) {
  RASSERT(values.size() == 7U, 0x1c9e4a7b3d20f856ULL, values.size());
  return {values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
}

bool finitePose(const std::array<double, 7>& pose) {
  return std::all_of(pose.begin(), pose.end(), [](double value) { return std::isfinite(value); });
}

bool anyNonFinitePose(const std::vector<RegisteredCamera>& cameras) {
  return std::any_of(cameras.begin(), cameras.end(),
                     [](const RegisteredCamera& camera) { return !finitePose(camera.pose); });
}

std::array<double, 4> homogeneousPointParameters(const TriangulatedPoint& point) {
  const double norm = std::sqrt(point.x * point.x + point.y * point.y + point.z * point.z + 1.0);
  return {point.x / norm, point.y / norm, point.z / norm, 1.0 / norm};
}

double translationDistance(const std::vector<double>& a, const std::vector<double>& b) {
  RASSERT(a.size() == 7U && b.size() == 7U, 0x5b82e0c6f94a1d37ULL, a.size(), b.size());
  return std::sqrt((a[4] - b[4]) * (a[4] - b[4]) + (a[5] - b[5]) * (a[5] - b[5]) + (a[6] - b[6]) * (a[6] - b[6]));
}

// The values of a block after the solve. A block the back end did not hold (no factor touched it) keeps
// the values it went in with.
const std::vector<double>& solvedBlockValues(const BaProblem& problem, const BaSolveResult& solved,
                                             ParameterBlockId id) {
  RASSERT(id < solved.parameter_values.size(), 0x7fd1a5b03c68e294ULL, id, solved.parameter_values.size());
  const std::vector<double>& values = solved.parameter_values[id];
  return values.empty() ? problem.parameterBlock(id).values : values;
}

bool sameValue(double a, double b) { return a == b && !std::isnan(a) && !std::isnan(b); }

double elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool isTrackedImage(std::uint64_t image_id) { return image_id <= kInt32Max; }

class RigBundleAdjustmentRun {
 public:
  RigBundleAdjustmentRun(const RigModel& rig_model, const std::vector<RigCalibrationState>& rig_states,
                         const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
                         const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
                         const CameraInsertionCalibrationState& calibrations, std::int32_t seed_image_a,
                         std::int32_t seed_image_b, const RigBundleAdjustmentConfig& config,
                         const RigBaRetriangulation& retriangulate, const rig_ba_detail::RigBaSolver& solve)
      : rig_model_(rig_model),
        rig_states_(rig_states),
        cameras_(cameras),
        points_(points),
        tracks_(tracks),
        keypoints_(keypoints),
        calibrations_(calibrations),
        seed_image_a_(seed_image_a),
        seed_image_b_(seed_image_b),
        config_(config),
        retriangulate_(retriangulate),
        solve_(solve),
        report_(result_.report) {}

  RigBundleAdjustmentResult run();

 private:
  bool fail(std::string reason) {
    report_.reason = std::move(reason);
    return false;
  }
  bool validConfiguration() const;
  bool collectActiveCaptures();
  bool chooseControlTracks();
  bool buildProblem();
  bool addCalibrationBlocks();
  bool addRoleBlocks();
  void addWorldPoseBlocks();
  bool addGauge();
  bool addObservationFactors();
  bool judgeSolve();
  bool checkCalibrations();
  bool writeBack();
  bool reconcileStalePoints();
  void writeResultLine() const;

  bool localScope() const { return !variable_images_.empty(); }
  bool registered(std::uint64_t image_id) const {
    return isTrackedImage(image_id) && camera_index_.contains(static_cast<std::int32_t>(image_id));
  }

  const RigModel& rig_model_;
  const std::vector<RigCalibrationState>& rig_states_;
  const std::vector<RegisteredCamera>& cameras_;
  const std::vector<TriangulatedPoint>& points_;
  const std::vector<Track>& tracks_;
  const SfmKeypointMap& keypoints_;
  const CameraInsertionCalibrationState& calibrations_;
  const std::int32_t seed_image_a_;
  const std::int32_t seed_image_b_;
  const RigBundleAdjustmentConfig& config_;
  const RigBaRetriangulation& retriangulate_;
  const rig_ba_detail::RigBaSolver& solve_;

  RigBundleAdjustmentResult result_;
  RigBundleAdjustmentReport& report_;
  std::chrono::steady_clock::time_point start_;
  BoundedTrackLifecyclePolicy policy_;

  std::unordered_set<std::int32_t> variable_images_;
  std::unordered_map<std::int32_t, std::size_t> camera_index_;
  std::unordered_map<std::int32_t, const CameraInsertionCalibrationGroup*> group_index_;

  // Scope.
  std::map<std::int32_t, ActiveAssignment> assignment_by_image_;
  std::map<RigKey, const RigCapture*> active_captures_;
  std::unordered_set<std::int32_t> selected_tracks_;

  // Problem.
  BaProblem problem_;
  ba::ManifoldId pose_manifold_ = 0;
  ba::ManifoldId point_manifold_ = 0;
  std::map<RigKey, ParameterBlockId> role_blocks_;
  std::map<RigKey, ParameterBlockId> capture_blocks_;
  std::unordered_map<std::int32_t, ParameterBlockId> camera_blocks_;
  std::map<std::int32_t, ParameterBlockId> world_pose_blocks_;
  std::unordered_map<std::int32_t, ParameterBlockId> calibration_blocks_;
  std::map<std::int32_t, ParameterBlockId> point_blocks_;
  std::unordered_map<std::int32_t, std::int32_t> factors_by_track_;
  std::unordered_map<std::int32_t, std::unordered_set<std::int32_t>> factor_images_by_track_;
  std::unordered_map<std::int32_t, std::size_t> track_index_;
  ParameterBlockId gauge_first_ = 0;
  ParameterBlockId gauge_second_ = 0;
  BaSolveResult solved_;

  // Solved state.
  CameraInsertionCalibrationState solved_calibrations_;
  std::vector<RigCalibrationState> solved_rig_states_;
  std::vector<RegisteredCamera> solved_cameras_;
  std::vector<TriangulatedPoint> solved_points_;
  std::vector<TriangulatedPoint> committed_points_;
};

bool RigBundleAdjustmentRun::validConfiguration() const {
  if (config_.max_iterations <= 0 || config_.solver_threads <= 0 || !(config_.huber_delta_px > 0.0) ||
      !(config_.initial_gate_px >= 0.0) || config_.target_projections_per_camera < 0) {
    return false;
  }
  if (!policy_.valid ||
      (policy_.bounds_complete_ba_mutable_point_state && !policy_.retains_wide_camera_insertion_point_evidence)) {
    return false;
  }
  return config_.calibration_policy == RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks ||
         config_.calibration_policy == RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks;
}

bool RigBundleAdjustmentRun::collectActiveCaptures() {
  for (const RigCapture& capture : rig_model_.captures) {
    const RigCalibrationState* state = findRigState(rig_states_, capture.rig_id);
    if (state == nullptr || !state->activated || capture.images.empty()) {
      continue;
    }
    bool has_registered = false;
    for (const RigImageAssignment& image : capture.images) {
      if (image.image_id < 0 || !camera_index_.contains(image.image_id)) {
        continue;
      }
      has_registered = true;
      if (!assignment_by_image_.emplace(image.image_id, ActiveAssignment{capture.rig_id, capture.capture_id,
                                                                         image.role_id})
               .second) {
        return fail("DUPLICATE_ACTIVE_RIG_IMAGE_ASSIGNMENT");
      }
    }
    if (has_registered) {
      active_captures_.emplace(RigKey{capture.rig_id, capture.capture_id}, &capture);
    }
  }
  report_.active_rigs = static_cast<std::int32_t>(
      std::count_if(rig_states_.begin(), rig_states_.end(), [](const RigCalibrationState& s) { return s.activated; }));
  report_.active_captures = static_cast<std::int32_t>(active_captures_.size());
  report_.constrained_cameras = static_cast<std::int32_t>(assignment_by_image_.size());
  report_.independent_cameras = static_cast<std::int32_t>(cameras_.size()) - report_.constrained_cameras;
  if (active_captures_.empty()) {
    return fail("NO_ACTIVE_RIG_CAPTURES");
  }
  return true;
}

bool RigBundleAdjustmentRun::chooseControlTracks() {
  // 1. and 2. Eligible point tracks.
  std::unordered_set<std::int32_t> local_tracks;
  if (localScope()) {
    local_tracks.reserve(tracks_.size());
    for (const Track& track : tracks_) {
      if (track.track_id > kInt32Max) {
        continue;
      }
      const bool touches = std::any_of(track.observations.begin(), track.observations.end(),
                                       [this](const Observation& observation) {
                                         return isTrackedImage(observation.image_index) &&
                                                variable_images_.contains(
                                                    static_cast<std::int32_t>(observation.image_index));
                                       });
      if (touches) {
        local_tracks.insert(static_cast<std::int32_t>(track.track_id));
      }
    }
  }
  std::unordered_set<std::int32_t> eligible;
  eligible.reserve(points_.size());
  for (const TriangulatedPoint& point : points_) {
    if (localScope() && !local_tracks.contains(point.track_id)) {
      continue;
    }
    const bool inserted = eligible.insert(point.track_id).second;
    RASSERT(inserted, 0xa4c17e3b5f0982d6ULL, point.track_id);
  }
  report_.control_selection_tracks_before = static_cast<std::int32_t>(eligible.size());
  if (eligible.empty()) {
    return fail("RIG_BA_LOCAL_SCOPE_HAS_NO_POINT_TRACKS");
  }
  selected_tracks_ = eligible;

  if (config_.target_projections_per_camera == 0) {
    std::int64_t projections = 0;
    for (const Track& track : tracks_) {
      if (track.track_id > kInt32Max || !selected_tracks_.contains(static_cast<std::int32_t>(track.track_id))) {
        continue;
      }
      projections += std::count_if(track.observations.begin(), track.observations.end(),
                                   [this](const Observation& observation) { return registered(observation.image_index); });
    }
    report_.control_selection_tracks_after = static_cast<std::int32_t>(selected_tracks_.size());
    report_.control_selection_projections_before = projections;
    report_.control_selection_projections_after = projections;
    sfmLogLine(std::cout) << "[rig-ba] CONTROL_SELECTION" << " enabled=0 target_projections_per_camera=0"
                          << " eligible_tracks=" << selected_tracks_.size()
                          << " selected_tracks=" << selected_tracks_.size() << " eligible_projections=" << projections
                          << " selected_projections=" << projections << " policy=all_eligible_observations" << '\n';
  } else {
    BaControlTrackSelectionOptions options;
    options.target_projections_per_camera = config_.target_projections_per_camera;
    options.target_grid_cells = kControlGridCells;
    options.first_pass_fraction = kControlFirstPassFraction;
    options.seed = kControlSeed;
    options.ranking = config_.control_track_ranking;
    const BaControlTrackSelection selection =
        selectBaControlTracks(tracks_, eligible, buildRigBaControlImages(cameras_, keypoints_, calibrations_), options);
    if (!selection.ok) {
      return fail("RIG_BA_CONTROL_SELECTION_FAILED:" + selection.reason);
    }
    selected_tracks_ = selection.selected_track_ids;
    report_.control_selection_applied = selected_tracks_.size() < eligible.size();
    report_.control_selection_camera_order_hash = selection.camera_order_hash;
    report_.control_selection_tracks_before = static_cast<std::int32_t>(selection.eligible_tracks);
    report_.control_selection_tracks_after = static_cast<std::int32_t>(selection.selected_tracks);
    report_.control_selection_projections_before = static_cast<std::int64_t>(selection.eligible_projections);
    report_.control_selection_projections_after = static_cast<std::int64_t>(selection.selected_projections);
    report_.control_selection_over_budget_cameras = selection.over_budget_cameras;
    report_.control_selection_over_budget_cells = selection.over_budget_cells;
    report_.control_selection_track_id_hash = controlSelectionTrackIdHash(selected_tracks_);
    const CountDistribution& before = selection.projection_distribution_before;
    const CountDistribution& after = selection.projection_distribution_after;
    sfmLogLine(std::cout) << "[rig-ba] CONTROL_SELECTION" << " enabled=1"
                          << " target_projections_per_camera=" << config_.target_projections_per_camera
                          << " target_grid_cells=" << kControlGridCells
                          << " first_pass_fraction=" << kControlFirstPassFraction
                          << " ranking=" << baControlTrackRankingName(config_.control_track_ranking)
                          << " seed=" << kControlSeed << " eligible_tracks=" << selection.eligible_tracks
                          << " selected_tracks=" << selection.selected_tracks
                          << " eligible_projections=" << selection.eligible_projections
                          << " selected_projections=" << selection.selected_projections
                          << " projection_distribution_before=" << before.min << '/' << before.p50 << '/'
                          << before.p90 << '/' << before.max << " projection_distribution_after=" << after.min << '/'
                          << after.p50 << '/' << after.p90 << '/' << after.max
                          << " over_budget_cameras=" << selection.over_budget_cameras
                          << " over_budget_cells=" << selection.over_budget_cells
                          << " missing_keypoints=" << selection.missing_keypoints
                          << " invalid_coordinates=" << selection.invalid_coordinates
                          << " invalid_scales=" << selection.invalid_scales
                          << " invalid_responses=" << selection.invalid_responses
                          << " camera_order_hash=" << selection.camera_order_hash
                          << " selected_track_id_hash=" << report_.control_selection_track_id_hash
                          << " policy=deterministic_two_pass_whole_track" << '\n';
  }
  RASSERT(!selected_tracks_.empty(), 0x2ed96b0417ac5f38ULL);
  report_.control_selection_track_id_hash = controlSelectionTrackIdHash(selected_tracks_);
  if (policy_.bounds_complete_ba_mutable_point_state) {
    std::vector<std::int32_t>& ids = report_.control_selection_selected_track_ids;
    ids.assign(selected_tracks_.begin(), selected_tracks_.end());
    std::sort(ids.begin(), ids.end());
    RASSERT(ids.size() == selected_tracks_.size() && std::is_sorted(ids.begin(), ids.end()), 0x93a0c5e7d21b4f86ULL,
            ids.size(), selected_tracks_.size());
  }
  return true;
}

bool RigBundleAdjustmentRun::addCalibrationBlocks() {
  std::unordered_map<std::int32_t, std::int32_t> group_by_image;
  std::vector<std::int32_t> image_ids;
  image_ids.reserve(cameras_.size());
  for (const RegisteredCamera& camera : cameras_) {
    const auto owner = calibrations_.group_by_image.find(camera.image_id);
    RASSERT(owner != calibrations_.group_by_image.end(), 0x0f73b9d4a62ce185ULL, camera.image_id);
    const bool inserted = group_by_image.emplace(camera.image_id, owner->second).second;
    RASSERT(inserted, 0x64e2a8c1b7f03d59ULL, camera.image_id);
    image_ids.push_back(camera.image_id);
  }
  std::vector<CameraInsertionCalibrationGroup> groups = calibrations_.groups;
  if (config_.calibration_policy == RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks) {
    for (CameraInsertionCalibrationGroup& group : groups) {
      group.free_mask = emptyIntrinsicsMask();
    }
  }
  FrameCalibrationGroupBlocks blocks;
  const std::string error = addFrameCalibrationGroupBlocks(problem_, groups, image_ids, group_by_image, blocks);
  if (!error.empty()) {
    return fail("RIG_BA_CALIBRATION_ROUTING_FAILED:" + error);
  }
  report_.calibration_groups = static_cast<std::int32_t>(blocks.groups.size());
  for (const CameraInsertionCalibrationGroup& group : blocks.groups) {
    const auto block = blocks.block_by_group.find(group.group_id);
    RASSERT(block != blocks.block_by_group.end(), 0xc81f2d6e09b7a453ULL, group.group_id);
    calibration_blocks_.emplace(group.group_id, block->second);
    if (isEmptyIntrinsicsMask(group.free_mask)) {
      ++report_.fixed_calibration_groups;
    } else {
      ++report_.variable_calibration_groups;
    }
  }
  return true;
}

bool RigBundleAdjustmentRun::addRoleBlocks() {
  for (const RigCalibrationState& state : rig_states_) {
    if (!state.activated) {
      continue;
    }
    const RigDefinition* rig = findRig(rig_model_, state.rig_id);
    if (rig == nullptr) {
      return fail("ACTIVE_RIG_DEFINITION_MISSING");
    }
    for (const RigRoleCalibrationState& role_state : state.roles) {
      const RigRoleDefinition* role = findRole(*rig, role_state.role_id);
      if (role == nullptr) {
        return fail("ACTIVE_RIG_ROLE_DEFINITION_MISSING");
      }
      const bool constant = !config_.optimize_role_extrinsics || role->role_id == rig->reference_role_id ||
                            role->extrinsics.has_value();
      const ParameterBlockId block = problem_.addParameterBlock(
          BaParameterBlockType::PoseSE3, pose_manifold_, role_state.extrinsics.data(), role_state.extrinsics.size(),
          constant, "rig_role_" + std::to_string(state.rig_id) + "_" + std::to_string(role_state.role_id));
      const bool inserted = role_blocks_.emplace(RigKey{state.rig_id, role_state.role_id}, block).second;
      RASSERT(inserted, 0xb5d7042f8e1c69a3ULL, state.rig_id, role_state.role_id);
      ++(constant ? report_.fixed_role_extrinsics : report_.variable_role_extrinsics);
    }
  }
  return true;
}

void RigBundleAdjustmentRun::addWorldPoseBlocks() {
  for (const auto& [key, capture] : active_captures_) {
    const RigCalibrationState* state = findRigState(rig_states_, key.first);
    const RigDefinition* rig = findRig(rig_model_, key.first);
    RASSERT(state != nullptr && state->activated && rig != nullptr, 0x38f6a1c07d2e594bULL, key.first, key.second);
    // Anchor: the registered reference-role image, else the registered image with the smallest role id.
    const RigImageAssignment* anchor = nullptr;
    for (const RigImageAssignment& image : capture->images) {
      if (image.image_id < 0 || !camera_index_.contains(image.image_id)) {
        continue;
      }
      if (image.role_id == rig->reference_role_id) {
        anchor = &image;
        break;
      }
      if (anchor == nullptr || image.role_id < anchor->role_id) {
        anchor = &image;
      }
    }
    RASSERT(anchor != nullptr, 0xe0a94c6b27d3f158ULL, key.first, key.second);
    const RigRoleCalibrationState* anchor_role = findRoleState(*state, anchor->role_id);
    RASSERT(anchor_role != nullptr, 0x7b15e9f3a0c84d62ULL, key.first, anchor->role_id);
    const RigPose capture_pose =
        composePoseInverse(cameras_[camera_index_.at(anchor->image_id)].pose, anchor_role->extrinsics);
    bool variable = !localScope();
    if (localScope()) {
      variable = std::any_of(capture->images.begin(), capture->images.end(), [this](const RigImageAssignment& image) {
        return camera_index_.contains(image.image_id) && variable_images_.contains(image.image_id);
      });
    }
    ++(variable ? report_.variable_world_poses : report_.fixed_world_poses);
    const ParameterBlockId block = problem_.addParameterBlock(
        BaParameterBlockType::PoseSE3, pose_manifold_, capture_pose.data(), capture_pose.size(), !variable,
        "rig_capture_" + std::to_string(key.first) + "_" + std::to_string(key.second));
    capture_blocks_.emplace(key, block);
    for (const RigImageAssignment& image : capture->images) {
      if (image.image_id >= 0 && camera_index_.contains(image.image_id)) {
        const bool inserted = world_pose_blocks_.emplace(image.image_id, block).second;
        RASSERT(inserted, 0x4ac0f27e95d31b86ULL, image.image_id);
      }
    }
  }
  for (const RegisteredCamera& camera : cameras_) {
    if (assignment_by_image_.contains(camera.image_id)) {
      continue;
    }
    const bool variable = !localScope() || variable_images_.contains(camera.image_id);
    ++(variable ? report_.variable_world_poses : report_.fixed_world_poses);
    const ParameterBlockId block =
        problem_.addParameterBlock(BaParameterBlockType::PoseSE3, pose_manifold_, camera.pose.data(),
                                   camera.pose.size(), !variable, "camera_" + std::to_string(camera.image_id));
    camera_blocks_.emplace(camera.image_id, block);
    const bool inserted = world_pose_blocks_.emplace(camera.image_id, block).second;
    RASSERT(inserted, 0x9e5b3d08c14f7a26ULL, camera.image_id);
  }
}

bool RigBundleAdjustmentRun::addGauge() {
  std::vector<ParameterBlockId> distinct;
  std::unordered_set<ParameterBlockId> seen;
  for (const auto& [image, block] : world_pose_blocks_) {
    if (seen.insert(block).second) {
      distinct.push_back(block);
    }
  }
  if (distinct.size() < 2) {
    return fail("RIG_BA_REQUIRES_TWO_DISTINCT_WORLD_POSES");
  }
  const auto seed_a = world_pose_blocks_.find(seed_image_a_);
  gauge_first_ = seed_a != world_pose_blocks_.end() ? seed_a->second : distinct.front();
  const auto seed_b = world_pose_blocks_.find(seed_image_b_);
  if (seed_b != world_pose_blocks_.end() && seed_b->second != gauge_first_) {
    gauge_second_ = seed_b->second;
  } else {
    const auto other = std::find_if(distinct.begin(), distinct.end(),
                                    [this](ParameterBlockId block) { return block != gauge_first_; });
    RASSERT(other != distinct.end(), 0x15c8e7a94b0d36f2ULL, distinct.size());
    gauge_second_ = *other;
  }
  const std::vector<double>& first_values = problem_.parameterBlock(gauge_first_).values;
  double baseline = translationDistance(first_values, problem_.parameterBlock(gauge_second_).values);
  if (!std::isfinite(baseline) || baseline <= kDegenerateBaseline) {
    double best = -1.0;
    for (const ParameterBlockId block : distinct) {
      if (block == gauge_first_) {
        continue;
      }
      const double distance = translationDistance(first_values, problem_.parameterBlock(block).values);
      if (distance > best) {
        best = distance;
        gauge_second_ = block;
      }
    }
    baseline = best;
  }
  if (!std::isfinite(baseline) || baseline <= kDegenerateBaseline) {
    return fail("RIG_BA_DEGENERATE_GAUGE_BASELINE");
  }
  problem_.parameterBlock(gauge_first_).constant = true;
  problem_.addFactor(std::make_unique<ba::RigBaselinePriorFactor>(baseline, std::max(baseline * 1e-6, 1e-8)),
                     {gauge_first_, gauge_second_}, "rig_gauge_baseline");
  report_.gauge_baseline_before = baseline;
  return true;
}

bool RigBundleAdjustmentRun::addObservationFactors() {
  const WeightedBaLoss losses(std::make_shared<ba::HuberLoss>(config_.huber_delta_px));
  for (const TriangulatedPoint& point : points_) {
    const auto point_block = point_blocks_.find(point.track_id);
    const auto track_found = track_index_.find(point.track_id);
    if (point_block == point_blocks_.end() || track_found == track_index_.end()) {
      continue;
    }
    const Track& track = tracks_[track_found->second];
    for (const Observation& observation : track.observations) {
      if (!registered(observation.image_index)) {
        continue;
      }
      const auto image_id = static_cast<std::int32_t>(observation.image_index);
      const SfmKeypointCoordinate* pixel =
          findObservationKeypoint(keypoints_, observation.image_index, observation.keypoint_index);
      if (pixel == nullptr) {
        continue;
      }
      const auto owner = calibrations_.group_by_image.find(image_id);
      if (owner == calibrations_.group_by_image.end()) {
        return fail("RIG_BA_INCOMPLETE_CALIBRATION_OWNERSHIP");
      }
      const auto group = group_index_.find(owner->second);
      const auto calibration_block = calibration_blocks_.find(owner->second);
      if (group == group_index_.end() || calibration_block == calibration_blocks_.end()) {
        return fail("RIG_BA_CALIBRATION_GROUP_NOT_FOUND");
      }
      const CentralCameraProjection projection = group->second->calibration.projection;
      std::unique_ptr<ba::Factor> factor;
      std::vector<ParameterBlockId> blocks;
      const auto assignment = assignment_by_image_.find(image_id);
      if (assignment == assignment_by_image_.end()) {
        factor = std::make_unique<ba::MetashapeReprojectionFactor>(pixel->first, pixel->second, 1.0, 0.0, 0.0,
                                                                   projection);
        blocks = {camera_blocks_.at(image_id), point_block->second, calibration_block->second};
      } else {
        const ActiveAssignment& active = assignment->second;
        const auto capture = capture_blocks_.find(RigKey{active.rig_id, active.capture_id});
        const auto role = role_blocks_.find(RigKey{active.rig_id, active.role_id});
        RASSERT(capture != capture_blocks_.end() && role != role_blocks_.end(), 0xd2b84f160ae9c735ULL, image_id,
                active.rig_id, active.capture_id, active.role_id);
        factor = std::make_unique<ba::RigReprojectionFactor>(pixel->first, pixel->second, 1.0, 0.0, 0.0, projection);
        blocks = {capture->second, role->second, point_block->second, calibration_block->second};
      }
      if (config_.initial_gate_px > 0.0) {
        std::vector<const double*> values;
        values.reserve(blocks.size());
        for (const ParameterBlockId block : blocks) {
          values.push_back(problem_.parameterBlock(block).values.data());
        }
        double residuals[2] = {0.0, 0.0};
        const bool evaluated = factor->evaluate(values.data(), residuals, nullptr);
        const double norm = std::hypot(residuals[0], residuals[1]);
        if (!evaluated || !std::isfinite(norm) || norm > config_.initial_gate_px) {
          ++report_.initial_gate_rejected;
          continue;
        }
      }
      const double weight =
          ba::correspondenceWeight(keypoints_.weights, observation.image_index, observation.keypoint_index);
      problem_.addFactor(std::move(factor), blocks, losses.forWeight(weight),
                         "rig_c" + std::to_string(image_id) + "_p" + std::to_string(point.track_id));
      ++report_.observations;
      ++factors_by_track_[point.track_id];
      factor_images_by_track_[point.track_id].insert(image_id);
    }
  }
  return true;
}

bool RigBundleAdjustmentRun::buildProblem() {
  problem_.clear();
  pose_manifold_ = problem_.registerManifold(std::make_unique<ba::SE3Manifold>(), "rig_pose");
  point_manifold_ = problem_.registerManifold(std::make_unique<ba::HomogeneousPoint3DManifold>(), "rig_point");
  if (!addCalibrationBlocks() || !addRoleBlocks()) {
    return false;
  }
  addWorldPoseBlocks();
  if (localScope() && report_.variable_world_poses == 0) {
    return fail("RIG_BA_LOCAL_SCOPE_HAS_NO_VARIABLE_WORLD_POSE");
  }
  if (!addGauge()) {
    return false;
  }
  track_index_.reserve(tracks_.size());
  for (std::size_t index = 0; index < tracks_.size(); ++index) {
    RASSERT(tracks_[index].track_id <= kInt32Max, 0x6c03d7e9b15af428ULL, tracks_[index].track_id);
    track_index_.emplace(static_cast<std::int32_t>(tracks_[index].track_id), index);
  }
  for (const TriangulatedPoint& point : points_) {
    if (!selected_tracks_.contains(point.track_id)) {
      continue;
    }
    const std::array<double, 4> values = homogeneousPointParameters(point);
    const ParameterBlockId block =
        problem_.addParameterBlock(BaParameterBlockType::PointHomogeneous3D, point_manifold_, values.data(),
                                   values.size(), false, "rig_point_" + std::to_string(point.track_id));
    const bool inserted = point_blocks_.emplace(point.track_id, block).second;
    RASSERT(inserted, 0xf18a6c2d40b9e537ULL, point.track_id);
  }
  report_.point_count = static_cast<std::int32_t>(points_.size());
  report_.solver_points = static_cast<std::int32_t>(point_blocks_.size());
  if (!addObservationFactors()) {
    return false;
  }
  for (const auto& [track_id, block] : point_blocks_) {
    const auto count = factors_by_track_.find(track_id);
    if (count == factors_by_track_.end() || count->second < 2) {
      problem_.parameterBlock(block).constant = true;
      ++report_.fixed_underconstrained_points;
    } else {
      report_.solver_point_track_ids.push_back(track_id);
    }
  }
  if (report_.observations == 0) {
    return fail("RIG_BA_NO_ACTIVE_OBSERVATIONS");
  }
  return true;
}

bool RigBundleAdjustmentRun::judgeSolve() {
  const RigBaSolverCostVerdict verdict = evaluateRigSolverCost(solved_.solution_usable, solved_.initial_cost,
                                                               solved_.final_cost);
  if (!verdict.accepted) {
    report_.elapsed_ms = elapsedMs(start_);
    return fail("RIG_BA_SOLVER_OR_COST_INTEGRITY_FAILED:" + verdict.code);
  }
  report_.cost_increase_accepted = verdict.cost_increase;
  if (verdict.cost_increase) {
    sfmLogLine(std::cout) << "[rig-ba] COST_NOT_PRESERVED" << " trigger=" << report_.trigger
                          << " cost_before=" << solved_.initial_cost << " cost_after=" << solved_.final_cost
                          << " cost_delta=" << verdict.cost_delta << " cost_ratio=" << verdict.cost_ratio
                          << " action=accept_if_remaining_integrity_gates_pass"
                          << " cost_gate_policy=" << kDiagnosticOnlyPolicy << '\n';
  }
  return true;
}

bool RigBundleAdjustmentRun::checkCalibrations() {
  solved_calibrations_ = calibrations_;
  report_.calibration_max_abs_change = 0.0;
  for (CameraInsertionCalibrationGroup& group : solved_calibrations_.groups) {
    const auto block = calibration_blocks_.find(group.group_id);
    RASSERT(block != calibration_blocks_.end(), 0x2f9d5c0b63e8a174ULL, group.group_id);
    const std::vector<double>& solved = solvedBlockValues(problem_, solved_, block->second);
    RASSERT(solved.size() == static_cast<std::size_t>(kFrameIntrinsicCount), 0x80e4b6a1d9c5732fULL, solved.size());
    const FrameCalibrationParameters before = makeFrameCalibrationParameters(group.calibration);
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (!std::isfinite(solved[i])) {
        return fail("RIG_BA_NONFINITE_CALIBRATION");
      }
      // The mask as the problem held it: the fix policy holds every intrinsic.
      const bool free = config_.calibration_policy == RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks &&
                        group.free_mask[i];
      if (!free && !sameValue(solved[i], before[i])) {
        return fail("RIG_BA_FIXED_CALIBRATION_CHANGED");
      }
      report_.calibration_max_abs_change = std::max(report_.calibration_max_abs_change, std::abs(solved[i] - before[i]));
    }
    const CentralCameraCalibration candidate = calibrationFromIntrinsics(
        solved.data(), group.calibration.width, group.calibration.height, group.calibration.projection);
    const RigBaCalibrationIntegrityVerdict verdict = evaluateRigCalibrationIntegrity(group.calibration, candidate);
    if (!verdict.accepted) {
      return fail("RIG_BA_CALIBRATION_INTEGRITY_FAILED:" + verdict.code);
    }
    if (verdict.range_warning) {
      ++report_.calibration_range_warning_groups;
      sfmLogLine(std::cout) << "[rig-ba] CALIBRATION_RANGE_WARNING" << " trigger=" << report_.trigger
                            << " group_id=" << group.group_id << " before_f=" << group.calibration.f
                            << " candidate_f=" << candidate.f << " candidate_principal_x=" << candidate.cx
                            << " candidate_principal_y=" << candidate.cy << " candidate_b1=" << candidate.b1
                            << " candidate_b2=" << candidate.b2 << " candidate_k1=" << candidate.k1
                            << " candidate_k2=" << candidate.k2 << " candidate_k3=" << candidate.k3
                            << " candidate_k4=" << candidate.k4 << " candidate_p1=" << candidate.p1
                            << " candidate_p2=" << candidate.p2 << " candidate_p3=" << candidate.p3
                            << " candidate_p4=" << candidate.p4 << " focal_range_warning=" << verdict.focal_range_warning
                            << " principal_range_warning=" << verdict.principal_range_warning
                            << " affinity_range_warning=" << verdict.affinity_range_warning
                            << " radial_range_warning=" << verdict.radial_range_warning
                            << " tangential_range_warning=" << verdict.tangential_range_warning
                            << " focal_ratio_min=" << kFocalRatioMin << " focal_ratio_max=" << kFocalRatioMax
                            << " principal_dimension_multiplier_max=" << kPrincipalDimensionMultiplierMax
                            << " affinity_abs_max=" << kAffinityAbsMax << " radial_abs_max=" << kRadialAbsMax
                            << " tangential_abs_max=" << kTangentialAbsMax
                            << " action=accept_if_remaining_integrity_gates_pass"
                            << " range_gate_policy=" << kDiagnosticOnlyPolicy << '\n';
    }
    group.calibration = candidate;
  }
  if (config_.calibration_policy == RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks) {
    RASSERT(report_.variable_calibration_groups == 0 &&
                report_.fixed_calibration_groups == report_.calibration_groups &&
                report_.calibration_max_abs_change == 0.0,
            0x57a3e1f0c92d6b48ULL, report_.variable_calibration_groups, report_.fixed_calibration_groups,
            report_.calibration_groups, report_.calibration_max_abs_change);
  }
  return true;
}

bool RigBundleAdjustmentRun::writeBack() {
  solved_rig_states_ = rig_states_;
  for (RigCalibrationState& state : solved_rig_states_) {
    if (!state.activated) {
      continue;
    }
    for (RigRoleCalibrationState& role : state.roles) {
      const auto block = role_blocks_.find(RigKey{state.rig_id, role.role_id});
      if (block == role_blocks_.end()) {
        continue;
      }
      role.extrinsics = poseFromValues(solvedBlockValues(problem_, solved_, block->second));
      role.extrinsics_optimized = !problem_.parameterBlock(block->second).constant;
      if (!finitePose(role.extrinsics)) {
        return fail("RIG_BA_NONFINITE_CAMERA_STATE");
      }
    }
  }
  solved_cameras_ = cameras_;
  for (RegisteredCamera& camera : solved_cameras_) {
    const auto assignment = assignment_by_image_.find(camera.image_id);
    if (assignment == assignment_by_image_.end()) {
      camera.pose = poseFromValues(solvedBlockValues(problem_, solved_, camera_blocks_.at(camera.image_id)));
      continue;
    }
    const ActiveAssignment& active = assignment->second;
    const auto capture = capture_blocks_.find(RigKey{active.rig_id, active.capture_id});
    RigCalibrationState* state = findRigState(solved_rig_states_, active.rig_id);
    RASSERT(capture != capture_blocks_.end() && state != nullptr, 0xa1e73c5b084df926ULL, camera.image_id);
    const RigRoleCalibrationState* role = findRoleState(*state, active.role_id);
    RASSERT(role != nullptr, 0x3d58f2a9e6c01b74ULL, camera.image_id, active.role_id);
    const RigPose capture_pose = poseFromValues(solvedBlockValues(problem_, solved_, capture->second));
    // A pose the solver left non-finite is reported rather than composed (the composition requires a
    // finite quaternion).
    if (!finitePose(capture_pose)) {
      return fail("RIG_BA_NONFINITE_CAMERA_STATE");
    }
    camera.pose = composePose(capture_pose, role->extrinsics);
  }
  if (anyNonFinitePose(solved_cameras_)) {
    return fail("RIG_BA_NONFINITE_CAMERA_STATE");
  }
  solved_points_ = points_;
  for (TriangulatedPoint& point : solved_points_) {
    const auto block = point_blocks_.find(point.track_id);
    if (block == point_blocks_.end()) {
      continue;
    }
    const std::vector<double>& values = solvedBlockValues(problem_, solved_, block->second);
    RASSERT(values.size() == 4U, 0xbc62d0e5471f3a98ULL, values.size());
    if (!(std::abs(values[3]) > 1e-15)) {
      return fail("RIG_BA_POINT_AT_INFINITY");
    }
    point.x = values[0] / values[3];
    point.y = values[1] / values[3];
    point.z = values[2] / values[3];
  }
  return true;
}

bool RigBundleAdjustmentRun::reconcileStalePoints() {
  std::vector<RegisteredCamera> before_cameras = cameras_;
  std::vector<TriangulatedPoint> before_points = points_;
  const bool before_canonical = canonicalizeSeedGauge(&before_cameras, &before_points, seed_image_a_);
  RASSERT(before_canonical, 0x0b4e97c3f25d81a6ULL, seed_image_a_);
  std::unordered_map<std::int32_t, const RegisteredCamera*> before_camera_by_image;
  for (const RegisteredCamera& camera : before_cameras) {
    const bool inserted = before_camera_by_image.emplace(camera.image_id, &camera).second;
    RASSERT(inserted, 0xe6a20f8b3c57d419ULL, camera.image_id);
  }
  std::unordered_map<std::int32_t, const TriangulatedPoint*> before_point_by_track;
  for (const TriangulatedPoint& point : before_points) {
    const bool inserted = before_point_by_track.emplace(point.track_id, &point).second;
    RASSERT(inserted, 0x49d1b6e07a3fc582ULL, point.track_id);
  }

  // Moved cameras.
  std::unordered_set<std::int32_t> moved;
  for (const RegisteredCamera& camera : solved_cameras_) {
    const auto found = before_camera_by_image.find(camera.image_id);
    RASSERT(found != before_camera_by_image.end(), 0x86c3a0f5d1e27b49ULL, camera.image_id);
    const std::array<double, 7>& a = camera.pose;
    const std::array<double, 7>& b = found->second->pose;
    const double norm_a = a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3];
    const double norm_b = b[0] * b[0] + b[1] * b[1] + b[2] * b[2] + b[3] * b[3];
    RASSERT(norm_a > 0.0 && norm_b > 0.0, 0x1f7ab4c6e9052d83ULL, camera.image_id, norm_a, norm_b);
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    const double cosine = std::min(std::abs(dot) / std::sqrt(norm_a * norm_b), 1.0);
    const double centre_squared =
        (a[4] - b[4]) * (a[4] - b[4]) + (a[5] - b[5]) * (a[5] - b[5]) + (a[6] - b[6]) * (a[6] - b[6]);
    if (1.0 - cosine > 1e-12 || centre_squared > 1e-24) {
      moved.insert(camera.image_id);
      ++report_.moved_cameras;
    }
  }
  std::unordered_set<std::int32_t> changed_groups;
  for (const CameraInsertionCalibrationGroup& group : solved_calibrations_.groups) {
    const CameraInsertionCalibrationGroup* input = groupById(calibrations_, group.group_id);
    RASSERT(input != nullptr, 0xd70c5a18b4e93f62ULL, group.group_id);
    const FrameCalibrationParameters after = makeFrameCalibrationParameters(group.calibration);
    const FrameCalibrationParameters before = makeFrameCalibrationParameters(input->calibration);
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (!sameValue(after[i], before[i])) {
        changed_groups.insert(group.group_id);
        break;
      }
    }
  }
  if (!changed_groups.empty()) {
    for (const RegisteredCamera& camera : solved_cameras_) {
      const auto owner = solved_calibrations_.group_by_image.find(camera.image_id);
      RASSERT(owner != solved_calibrations_.group_by_image.end(), 0x2a95e4d7c03b6f18ULL, camera.image_id);
      if (changed_groups.contains(owner->second)) {
        moved.insert(camera.image_id);
      }
    }
  }

  // Stale points.
  std::unordered_set<std::int32_t> stale;
  for (const TriangulatedPoint& point : solved_points_) {
    if (policy_.bounds_complete_ba_mutable_point_state && !selected_tracks_.contains(point.track_id)) {
      ++report_.lifecycle_deferred_unselected_points;
      continue;
    }
    const auto track_found = track_index_.find(point.track_id);
    const auto before = before_point_by_track.find(point.track_id);
    RASSERT(track_found != track_index_.end() && before != before_point_by_track.end(), 0x5ef81b3a92c0d674ULL,
            point.track_id);
    const double reference = std::max(
        std::sqrt(before->second->x * before->second->x + before->second->y * before->second->y +
                  before->second->z * before->second->z),
        1.0) * 1e-12;
    const double dx = point.x - before->second->x;
    const double dy = point.y - before->second->y;
    const double dz = point.z - before->second->z;
    const bool point_moved = dx * dx + dy * dy + dz * dz > reference * reference;
    const auto block = point_blocks_.find(point.track_id);
    const bool point_free = block != point_blocks_.end() && !problem_.parameterBlock(block->second).constant;
    const auto factor_images = factor_images_by_track_.find(point.track_id);
    for (const Observation& observation : tracks_[track_found->second].observations) {
      if (!registered(observation.image_index)) {
        continue;
      }
      const auto image_id = static_cast<std::int32_t>(observation.image_index);
      const bool unchanged = !point_moved && !moved.contains(image_id);
      const bool refined = point_free && factor_images != factor_images_by_track_.end() &&
                           factor_images->second.contains(image_id);
      if (!unchanged && !refined) {
        stale.insert(point.track_id);
        break;
      }
    }
  }
  report_.stale_points_detected = static_cast<std::int32_t>(stale.size());
  if (stale.empty()) {
    committed_points_ = solved_points_;
    return true;
  }

  std::vector<Track> stale_tracks;
  for (const Track& track : tracks_) {
    if (track.track_id <= kInt32Max && stale.contains(static_cast<std::int32_t>(track.track_id))) {
      stale_tracks.push_back(track);
    }
  }
  RASSERT(stale_tracks.size() == stale.size(), 0xc3f6087ad21e5b94ULL, stale_tracks.size(), stale.size());
  std::unordered_map<std::int32_t, CentralCameraCalibration> calibration_by_image;
  for (const RegisteredCamera& camera : solved_cameras_) {
    const auto owner = solved_calibrations_.group_by_image.find(camera.image_id);
    RASSERT(owner != solved_calibrations_.group_by_image.end(), 0x71b0d9c4e3a85f26ULL, camera.image_id);
    const CameraInsertionCalibrationGroup* group = groupById(solved_calibrations_, owner->second);
    RASSERT(group != nullptr, 0x98e2a6f1c05d4b37ULL, camera.image_id, owner->second);
    calibration_by_image.emplace(camera.image_id, group->calibration);
  }
  RASSERT(static_cast<bool>(retriangulate_), 0x64a7e3c0b9d15f28ULL, stale.size());
  const std::vector<TriangulatedPoint> retriangulated =
      retriangulate_(solved_cameras_, stale_tracks, keypoints_, calibration_by_image);
  std::unordered_map<std::int32_t, const TriangulatedPoint*> retriangulated_by_track;
  for (const TriangulatedPoint& point : retriangulated) {
    const bool inserted = retriangulated_by_track.emplace(point.track_id, &point).second;
    RASSERT(inserted, 0x3c1f95a7e08d6b42ULL, point.track_id);
  }
  committed_points_.reserve(solved_points_.size());
  for (const TriangulatedPoint& point : solved_points_) {
    if (!stale.contains(point.track_id)) {
      committed_points_.push_back(point);
      continue;
    }
    const auto replacement = retriangulated_by_track.find(point.track_id);
    if (replacement != retriangulated_by_track.end()) {
      committed_points_.push_back(*replacement->second);
      report_.stale_retriangulated_track_ids.push_back(point.track_id);
      ++report_.stale_points_retriangulated;
    } else if (config_.retain_unretriangulated_stale_points) {
      const auto before = before_point_by_track.find(point.track_id);
      RASSERT(before != before_point_by_track.end(), 0xf4086b2dc7a9e135ULL, point.track_id);
      committed_points_.push_back(*before->second);
      report_.stale_retained_track_ids.push_back(point.track_id);
      ++report_.stale_points_retained;
    } else {
      report_.stale_removed_track_ids.push_back(point.track_id);
      ++report_.stale_points_removed;
    }
  }
  std::sort(report_.stale_retriangulated_track_ids.begin(), report_.stale_retriangulated_track_ids.end());
  std::sort(report_.stale_retained_track_ids.begin(), report_.stale_retained_track_ids.end());
  std::sort(report_.stale_removed_track_ids.begin(), report_.stale_removed_track_ids.end());
  RASSERT(report_.stale_points_retriangulated + report_.stale_points_retained + report_.stale_points_removed ==
                  report_.stale_points_detected &&
              report_.stale_retriangulated_track_ids.size() ==
                  static_cast<std::size_t>(report_.stale_points_retriangulated) &&
              report_.stale_retained_track_ids.size() == static_cast<std::size_t>(report_.stale_points_retained) &&
              report_.stale_removed_track_ids.size() == static_cast<std::size_t>(report_.stale_points_removed),
          0x8b27d4f0e61ca953ULL, report_.stale_points_detected, report_.stale_points_retriangulated,
          report_.stale_points_retained, report_.stale_points_removed);
  return true;
}

void RigBundleAdjustmentRun::writeResultLine() const {
  const RigBundleAdjustmentReport& r = report_;
  const BaSolveResult& s = r.solve_result;
  sfmLogLine(std::cout) << "[rig-ba] RESULT" << " applied=1" << " active_rigs=" << r.active_rigs
                        << " active_captures=" << r.active_captures << " constrained_cameras=" << r.constrained_cameras
                        << " independent_cameras=" << r.independent_cameras
                        << " requested_variable_images=" << r.requested_variable_images
                        << " variable_world_poses=" << r.variable_world_poses
                        << " fixed_world_poses=" << r.fixed_world_poses
                        << " optimize_role_extrinsics=" << config_.optimize_role_extrinsics
                        << " variable_role_extrinsics=" << r.variable_role_extrinsics
                        << " fixed_role_extrinsics=" << r.fixed_role_extrinsics
                        << " calibration_groups=" << r.calibration_groups
                        << " calibration_policy=" << r.calibration_policy
                        << " variable_calibration_groups=" << r.variable_calibration_groups
                        << " calibration_max_abs_change=" << r.calibration_max_abs_change
                        << " calibration_range_warning_groups=" << r.calibration_range_warning_groups
                        << " cost_increase_accepted=" << r.cost_increase_accepted
                        << " cost_gate_policy=" << kDiagnosticOnlyPolicy
                        << " calibration_range_gate_policy=" << kDiagnosticOnlyPolicy << " points=" << r.point_count
                        << " solver_points=" << r.solver_points << " observations=" << r.observations
                        << " target_projections_per_camera=" << r.target_projections_per_camera
                        << " control_selection_enabled=" << r.control_selection_enabled
                        << " control_selection_applied=" << r.control_selection_applied
                        << " control_selection_camera_order_hash=" << r.control_selection_camera_order_hash
                        << " control_selection_track_id_hash=" << r.control_selection_track_id_hash
                        << " control_selection_tracks=" << r.control_selection_tracks_before << "->"
                        << r.control_selection_tracks_after
                        << " control_selection_projections=" << r.control_selection_projections_before << "->"
                        << r.control_selection_projections_after
                        << " control_selection_over_budget_cameras=" << r.control_selection_over_budget_cameras
                        << " control_selection_over_budget_cells=" << r.control_selection_over_budget_cells
                        << " initial_gate_rejected=" << r.initial_gate_rejected
                        << " final_valid_observations=" << r.final_valid_observations
                        << " final_invalid_observations=" << r.final_invalid_observations
                        << " final_median_reprojection_px=" << r.final_median_reprojection_px
                        << " final_p95_reprojection_px=" << r.final_p95_reprojection_px
                        << " fixed_underconstrained_points=" << r.fixed_underconstrained_points
                        << " moved_cameras=" << r.moved_cameras
                        << " bounded_track_lifecycle=" << boundedTrackLifecycleName(config_.bounded_track_lifecycle)
                        << " lifecycle_deferred_unselected_points=" << r.lifecycle_deferred_unselected_points
                        << " stale_points_detected=" << r.stale_points_detected
                        << " stale_points_retriangulated=" << r.stale_points_retriangulated
                        << " stale_points_retained=" << r.stale_points_retained
                        << " stale_points_removed=" << r.stale_points_removed
                        << " committed_points=" << result_.points.size() << " gauge_baseline=" << r.gauge_baseline_before
                        << "->" << r.gauge_baseline_after << " seed_gauge_canonicalized=" << r.seed_gauge_canonicalized
                        << " cost=" << r.cost_before << "->" << r.cost_after
                        << " solver_backend=" << ba::baBackendKindName(config_.solver_backend)
                        << " solver_threads=" << config_.solver_threads << "->" << s.threads_used
                        << " linear_solver=" << s.linear_solver_used << " solver_total_seconds=" << s.total_seconds
                        << " solver_linear_seconds=" << s.linear_solver_seconds
                        << " solver_residual_seconds=" << s.residual_seconds
                        << " solver_jacobian_seconds=" << s.jacobian_seconds << " solver_message=" << s.message
                        << " elapsed_ms=" << r.elapsed_ms << '\n';
}

RigBundleAdjustmentResult RigBundleAdjustmentRun::run() {
  // 1.
  start_ = std::chrono::steady_clock::now();
  result_.cameras = cameras_;
  result_.points = points_;
  result_.calibrations = calibrations_;
  result_.rig_states = rig_states_;
  report_.attempted = true;
  report_.calibration_policy = rigBaCalibrationPolicyName(config_.calibration_policy);
  report_.target_projections_per_camera = config_.target_projections_per_camera;
  report_.control_selection_enabled = config_.target_projections_per_camera > 0;

  // 2. and 3.
  policy_ = expandBaModeFlags(config_.bounded_track_lifecycle);
  if (!validConfiguration()) {
    fail("INVALID_RIG_BA_CONFIGURATION");
    return std::move(result_);
  }
  if (cameras_.size() < 2 || points_.empty() || tracks_.empty()) {
    fail("INSUFFICIENT_RIG_BA_GEOMETRY");
    return std::move(result_);
  }

  // 4. and 5.
  const std::vector<std::int32_t>& variable_ids = config_.variable_image_ids;
  for (std::size_t i = 1; i < variable_ids.size(); ++i) {
    RASSERT(variable_ids[i - 1] < variable_ids[i], 0xa9c40e7b2d15f683ULL, i, variable_ids[i - 1], variable_ids[i]);
  }
  variable_images_.insert(variable_ids.begin(), variable_ids.end());
  report_.requested_variable_images = static_cast<std::int32_t>(variable_images_.size());
  camera_index_.reserve(cameras_.size());
  for (std::size_t index = 0; index < cameras_.size(); ++index) {
    const RegisteredCamera& camera = cameras_[index];
    RASSERT(camera.image_id >= 0 && finitePose(camera.pose), 0x70d5b8e21fa4c396ULL, camera.image_id);
    const bool inserted = camera_index_.emplace(camera.image_id, index).second;
    RASSERT(inserted, 0x1e83f6d09c2ba457ULL, camera.image_id);
  }
  for (const std::int32_t image : variable_ids) {
    RASSERT(camera_index_.contains(image), 0xc5a27f4e10b8d936ULL, image);
  }

  // 6. and 7.
  if (!camera_index_.contains(seed_image_a_)) {
    fail("RIG_BA_MISSING_CANONICAL_SEED_CAMERA");
    return std::move(result_);
  }
  for (const CameraInsertionCalibrationGroup& group : calibrations_.groups) {
    if (!group_index_.emplace(group.group_id, &group).second) {
      fail("DUPLICATE_RIG_BA_CALIBRATION_GROUP");
      return std::move(result_);
    }
  }

  // 8. to 10.
  if (!collectActiveCaptures() || !chooseControlTracks() || !buildProblem()) {
    return std::move(result_);
  }

  // 11.
  BaSolveOptions options;
  options.backend = config_.solver_backend;
  options.max_iterations = config_.max_iterations;
  options.num_threads = config_.solver_threads;
  options.linear_solver = config_.linear_solver;
  options.function_tolerance = 1e-8;
  options.point_euclidean_chart = true;
  solved_ = solve_(problem_, options);
  report_.solve_result = solved_;
  report_.solution_usable = solved_.solution_usable;
  report_.cost_before = solved_.initial_cost;
  report_.cost_after = solved_.final_cost;

  // 12. to 14.
  if (!judgeSolve()) {
    return std::move(result_);
  }
  evaluateSolvedRigReprojectionFactors(problem_, solved_, &report_);
  report_.gauge_baseline_after = translationDistance(solvedBlockValues(problem_, solved_, gauge_first_),
                                                     solvedBlockValues(problem_, solved_, gauge_second_));
  if (!checkCalibrations()) {
    return std::move(result_);
  }

  // 15. to 17.
  if (!writeBack()) {
    return std::move(result_);
  }
  report_.seed_gauge_canonicalized = canonicalizeSeedGauge(&solved_cameras_, &solved_points_, seed_image_a_);
  if (!report_.seed_gauge_canonicalized) {
    fail("RIG_BA_SEED_GAUGE_CANONICALIZATION_FAILED");
    return std::move(result_);
  }
  if (anyNonFinitePose(solved_cameras_)) {
    fail("RIG_BA_NONFINITE_CAMERA_STATE");
    return std::move(result_);
  }
  reconcileStalePoints();

  // 18.
  result_.cameras = std::move(solved_cameras_);
  result_.points = std::move(committed_points_);
  result_.calibrations = std::move(solved_calibrations_);
  result_.rig_states = std::move(solved_rig_states_);
  result_.success = true;
  report_.applied = true;
  report_.reason = "RIG_BA_APPLIED";
  report_.elapsed_ms = elapsedMs(start_);
  writeResultLine();
  return std::move(result_);
}

}  // namespace

const char* rigBaCalibrationPolicyName(RigBaCalibrationPolicy policy) {
  switch (policy) {
    case RigBaCalibrationPolicy::OptimizeAcceptedFreeMasks:
      return "optimize_accepted_free_masks";
    case RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks:
      return "fix_values_preserve_accepted_masks";
  }
  return "invalid";
}

std::vector<BaControlImage> buildRigBaControlImages(const std::vector<RegisteredCamera>& cameras,
                                                    const SfmKeypointMap& keypoints,
                                                    const CameraInsertionCalibrationState& calibrations) {
  std::unordered_map<std::int32_t, const CameraInsertionCalibrationGroup*> groups;
  for (const CameraInsertionCalibrationGroup& group : calibrations.groups) {
    const bool inserted = groups.emplace(group.group_id, &group).second;
    RASSERT(inserted, 0x4b9f0c3e7a61d528ULL, group.group_id);
  }
  std::vector<BaControlImage> images;
  images.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    const auto owner = calibrations.group_by_image.find(camera.image_id);
    RASSERT(owner != calibrations.group_by_image.end(), 0xe7d21a6f05c3b984ULL, camera.image_id);
    const auto group = groups.find(owner->second);
    RASSERT(group != groups.end(), 0x0c6e84b9f3a21d57ULL, camera.image_id, owner->second);
    const auto image_key = static_cast<std::uint64_t>(camera.image_id);
    const bool dense = image_key < keypoints.dense_coordinates.size() &&
                       !keypoints.dense_coordinates[image_key].empty();
    const auto sparse = keypoints.map.find(image_key);
    RASSERT(dense || sparse != keypoints.map.end(), 0x5d13a8e7c0f96b42ULL, camera.image_id);

    BaControlImage image;
    image.image_index = camera.image_id;
    image.width = group->second->calibration.width;
    image.height = group->second->calibration.height;
    image.calibration_group = owner->second;
    const auto fill = [&](std::uint64_t keypoint_id, const SfmKeypointCoordinate& pixel) {
      RASSERT(keypoint_id < image.keypoints.size(), 0x93f5c1a2e8d074b6ULL, keypoint_id, image.keypoints.size());
      BaControlKeypoint& slot = image.keypoints[static_cast<std::size_t>(keypoint_id)];
      slot = BaControlKeypoint{pixel.first, pixel.second, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::quiet_NaN(), true, -1};
      const auto scales = keypoints.scales.find(image_key);
      if (scales != keypoints.scales.end()) {
        const auto scale = scales->second.find(keypoint_id);
        if (scale != scales->second.end()) {
          slot.scale = scale->second;
        }
      }
      const auto responses = keypoints.responses.find(image_key);
      if (responses != keypoints.responses.end()) {
        const auto response = responses->second.find(keypoint_id);
        if (response != responses->second.end()) {
          slot.response = response->second;
        }
      }
    };
    if (dense) {
      const std::vector<SfmKeypointCoordinate>& coordinates = keypoints.dense_coordinates[image_key];
      image.keypoints.resize(coordinates.size());
      for (std::size_t id = 0; id < coordinates.size(); ++id) {
        fill(id, coordinates[id]);
      }
    } else {
      std::uint64_t extent = 0;
      for (const auto& [id, pixel] : sparse->second) {
        extent = std::max(extent, id + 1);
      }
      image.keypoints.resize(static_cast<std::size_t>(extent));
      for (const auto& [id, pixel] : sparse->second) {
        fill(id, pixel);
      }
    }
    images.push_back(std::move(image));
  }
  return images;
}

std::uint64_t controlSelectionTrackIdHash(const std::unordered_set<std::int32_t>& track_ids) {
  std::vector<std::int32_t> sorted(track_ids.begin(), track_ids.end());
  std::sort(sorted.begin(), sorted.end());
  base::Fnv1a64 hash;
  for (const std::int32_t id : sorted) {
    const auto bits = static_cast<std::uint32_t>(id);
    for (int shift = 0; shift < 32; shift += 8) {
      hash.addByte(static_cast<std::uint8_t>(bits >> shift));
    }
  }
  return hash.value();
}

RigBaSolverCostVerdict evaluateRigSolverCost(bool solution_usable, double cost_before, double cost_after) {
  RigBaSolverCostVerdict verdict;
  verdict.cost_delta = cost_after - cost_before;
  verdict.cost_ratio = cost_before == 0.0 ? std::numeric_limits<double>::infinity() : cost_after / cost_before;
  if (!solution_usable) {
    verdict.code = "SOLVER_SOLUTION_UNUSABLE";
    return verdict;
  }
  if (!std::isfinite(cost_before) || !std::isfinite(cost_after) || cost_before < 0.0 || cost_after < 0.0) {
    verdict.code = "INVALID_COST";
    return verdict;
  }
  verdict.accepted = true;
  verdict.cost_increase = cost_before < cost_after;
  verdict.code = verdict.cost_increase ? "COST_INCREASE_ACCEPTED_DIAGNOSTIC" : "FINITE_SOLVER_COST_ACCEPTED";
  return verdict;
}

RigBaCalibrationIntegrityVerdict evaluateRigCalibrationIntegrity(const CentralCameraCalibration& before,
                                                                 const CentralCameraCalibration& candidate) {
  RigBaCalibrationIntegrityVerdict verdict;
  if (before.projection != candidate.projection || before.width != candidate.width ||
      before.height != candidate.height) {
    verdict.code = "MODEL_OR_DIMENSIONS_CHANGED";
    return verdict;
  }
  const FrameCalibrationParameters values = makeFrameCalibrationParameters(candidate);
  if (!std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); })) {
    verdict.code = "NONFINITE_CALIBRATION";
    return verdict;
  }
  if (!(candidate.f > 0.0)) {
    verdict.code = "NONPOSITIVE_FOCAL";
    return verdict;
  }
  verdict.accepted = true;
  verdict.focal_range_warning = candidate.f < kFocalRatioMin * before.f || candidate.f > kFocalRatioMax * before.f;
  verdict.principal_range_warning = std::abs(candidate.cx) > kPrincipalDimensionMultiplierMax * candidate.width ||
                                    std::abs(candidate.cy) > kPrincipalDimensionMultiplierMax * candidate.height;
  verdict.affinity_range_warning = std::abs(candidate.b1) > kAffinityAbsMax || std::abs(candidate.b2) > kAffinityAbsMax;
  verdict.radial_range_warning = std::abs(candidate.k1) > kRadialAbsMax || std::abs(candidate.k2) > kRadialAbsMax ||
                                 std::abs(candidate.k3) > kRadialAbsMax || std::abs(candidate.k4) > kRadialAbsMax;
  verdict.tangential_range_warning =
      std::abs(candidate.p1) > kTangentialAbsMax || std::abs(candidate.p2) > kTangentialAbsMax ||
      std::abs(candidate.p3) > kTangentialAbsMax || std::abs(candidate.p4) > kTangentialAbsMax;
  verdict.range_warning = verdict.focal_range_warning || verdict.principal_range_warning ||
                          verdict.affinity_range_warning || verdict.radial_range_warning ||
                          verdict.tangential_range_warning;
  verdict.code =
      verdict.range_warning ? "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC" : "CALIBRATION_INTEGRITY_ACCEPTED";
  return verdict;
}

void evaluateSolvedRigReprojectionFactors(const BaProblem& problem, const BaSolveResult& solved,
                                          RigBundleAdjustmentReport* report) {
  RASSERT(report != nullptr, 0x2c7e05b9a4d1f386ULL);
  std::vector<double> norms;
  norms.reserve(static_cast<std::size_t>(std::max(report->observations, 0)));
  std::vector<const double*> values;
  for (std::size_t id = 0; id < problem.factorCount(); ++id) {
    const ba::BaFactor& entry = problem.factor(static_cast<ba::FactorId>(id));
    if (!ba::isReprojectionKind(entry.kind)) {
      continue;
    }
    RASSERT(entry.implementation != nullptr && entry.implementation->residualCount() == 2, 0xf0b83d6e15a9c247ULL, id);
    values.clear();
    for (const ParameterBlockId block : entry.parameter_blocks) {
      values.push_back(solvedBlockValues(problem, solved, block).data());
    }
    double residuals[2] = {0.0, 0.0};
    const bool evaluated = entry.implementation->evaluate(values.data(), residuals, nullptr);
    const double norm = std::hypot(residuals[0], residuals[1]);
    if (evaluated && std::isfinite(norm)) {
      norms.push_back(norm);
    } else {
      ++report->final_invalid_observations;
    }
  }
  report->final_valid_observations = static_cast<std::int32_t>(norms.size());
  if (!norms.empty()) {
    std::sort(norms.begin(), norms.end());
    const auto at = [&norms](double fraction) {
      return norms[static_cast<std::size_t>(static_cast<double>(norms.size() - 1) * fraction)];
    };
    report->final_median_reprojection_px = at(0.5);
    report->final_p95_reprojection_px = at(0.95);
  }
}

bool canonicalizeSeedGauge(std::vector<RegisteredCamera>* cameras, std::vector<TriangulatedPoint>* points,
                           std::int32_t seed_image) {
  RASSERT(cameras != nullptr && points != nullptr, 0x86d2a4f0c7e39b15ULL);
  const auto seed = std::find_if(cameras->begin(), cameras->end(),
                                 [seed_image](const RegisteredCamera& camera) { return camera.image_id == seed_image; });
  if (seed == cameras->end()) {
    return false;
  }
  const RigQuaternion raw = poseQuaternion(seed->pose);
  const double norm = std::sqrt(raw[0] * raw[0] + raw[1] * raw[1] + raw[2] * raw[2] + raw[3] * raw[3]);
  RASSERT(std::isfinite(norm) && norm > 1e-12, 0x3ae95c07d1b48f62ULL, norm);
  const RigQuaternion inverse = conjugateQuaternion(normalizedQuaternion(raw));
  const RigVector3 centre = poseTranslation(seed->pose);
  for (RegisteredCamera& camera : *cameras) {
    const RigQuaternion q = multiplyQuaternions(inverse, normalizedQuaternion(poseQuaternion(camera.pose)));
    const RigVector3 c =
        rotateVector(inverse, {camera.pose[4] - centre[0], camera.pose[5] - centre[1], camera.pose[6] - centre[2]});
    camera.pose = {q[0], q[1], q[2], q[3], c[0], c[1], c[2]};
  }
  for (TriangulatedPoint& point : *points) {
    const RigVector3 p = rotateVector(inverse, {point.x - centre[0], point.y - centre[1], point.z - centre[2]});
    point.x = p[0];
    point.y = p[1];
    point.z = p[2];
  }
  seed->pose = kIdentityRigPose;
  return true;
}

RigBundleAdjustmentResult runRigBundleAdjustment(const RigModel& rig_model,
                                                 const std::vector<RigCalibrationState>& rig_states,
                                                 const std::vector<RegisteredCamera>& cameras,
                                                 const std::vector<TriangulatedPoint>& points,
                                                 const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
                                                 const CameraInsertionCalibrationState& calibrations,
                                                 std::int32_t seed_image_a, std::int32_t seed_image_b,
                                                 const RigBundleAdjustmentConfig& config,
                                                 const RigBaRetriangulation& retriangulate) {
  return rig_ba_detail::runRigBundleAdjustmentWithSolver(rig_model, rig_states, cameras, points, tracks, keypoints,
                                                         calibrations, seed_image_a, seed_image_b, config,
                                                         retriangulate, ba::solveBaProblem);
}

namespace rig_ba_detail {

RigBundleAdjustmentResult runRigBundleAdjustmentWithSolver(
    const RigModel& rig_model, const std::vector<RigCalibrationState>& rig_states,
    const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const CameraInsertionCalibrationState& calibrations, std::int32_t seed_image_a, std::int32_t seed_image_b,
    const RigBundleAdjustmentConfig& config, const RigBaRetriangulation& retriangulate, const RigBaSolver& solve) {
  RigBundleAdjustmentRun run(rig_model, rig_states, cameras, points, tracks, keypoints, calibrations, seed_image_a,
                             seed_image_b, config, retriangulate, solve);
  return run.run();
}

}  // namespace rig_ba_detail

}  // namespace halvestra::algorithms::sfm
