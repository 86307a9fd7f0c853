// The neighbourhood bundle adjustment transaction of camera insertion.

#include "algorithms/sfm/engine/camera_insertion_neighborhood.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/ba/staged_ba.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/held_out_validator.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

struct GaugeFrame {
  InsertionMatrix3 rotation{};  // R_g, camera-to-world rotation of the gauge anchor
  InsertionVector3 centre{};    // c_g
};

InsertionQuaternion quaternionOf(const RegisteredCamera& camera) {
  return {camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]};
}

InsertionVector3 centreOf(const RegisteredCamera& camera) { return {camera.pose[4], camera.pose[5], camera.pose[6]}; }

double squaredDistance(const InsertionVector3& a, const InsertionVector3& b) {
  const double dx = a[0] - b[0];
  const double dy = a[1] - b[1];
  const double dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

RegisteredCamera withPose(const RegisteredCamera& camera, const InsertionMatrix3& rotation,
                          const InsertionVector3& centre) {
  RegisteredCamera moved = camera;
  const InsertionQuaternion q = rotationToQuaternion(rotation);
  moved.pose = {q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]};
  return moved;
}

// World to the gauge frame: R_g^T R and R_g^T (c - c_g).
RegisteredCamera toGaugeFrame(const GaugeFrame& gauge, const RegisteredCamera& camera) {
  const InsertionMatrix3 gauge_t = transposeRotation(gauge.rotation);
  const InsertionVector3 c = centreOf(camera);
  const InsertionVector3 offset{c[0] - gauge.centre[0], c[1] - gauge.centre[1], c[2] - gauge.centre[2]};
  return withPose(camera, multiplyMatrices(gauge_t, quaternionToRotation(quaternionOf(camera))),
                  multiplyMatrixVector(gauge_t, offset));
}

// The gauge frame back to the world: R_g R' and R_g c' + c_g.
RegisteredCamera toWorldFrame(const GaugeFrame& gauge, const RegisteredCamera& camera) {
  const InsertionVector3 c = multiplyMatrixVector(gauge.rotation, centreOf(camera));
  return withPose(camera, multiplyMatrices(gauge.rotation, quaternionToRotation(quaternionOf(camera))),
                  {c[0] + gauge.centre[0], c[1] + gauge.centre[1], c[2] + gauge.centre[2]});
}

TriangulatedPoint pointToGaugeFrame(const GaugeFrame& gauge, const TriangulatedPoint& point) {
  const InsertionVector3 local =
      multiplyMatrixVector(transposeRotation(gauge.rotation),
                           {point.x - gauge.centre[0], point.y - gauge.centre[1], point.z - gauge.centre[2]});
  TriangulatedPoint moved = point;
  moved.x = local[0];
  moved.y = local[1];
  moved.z = local[2];
  return moved;
}

TriangulatedPoint pointToWorldFrame(const GaugeFrame& gauge, const TriangulatedPoint& point) {
  const InsertionVector3 world = multiplyMatrixVector(gauge.rotation, {point.x, point.y, point.z});
  TriangulatedPoint moved = point;
  moved.x = world[0] + gauge.centre[0];
  moved.y = world[1] + gauge.centre[1];
  moved.z = world[2] + gauge.centre[2];
  return moved;
}

void checkArguments(std::int32_t candidate_image_id, const CameraInsertionEvidence& evidence,
                    const CameraInsertionNeighborhoodConfig& c) {
  RASSERT(candidate_image_id >= 0, 0x4e1c9a7b05d3f268ULL, candidate_image_id);
  RASSERT(evidence.valid && evidence.candidate_image_id == candidate_image_id, 0xa37f0d6c2b91e845ULL,
          evidence.candidate_image_id, candidate_image_id);
  RASSERT(c.max_geometry_iterations > 0 && c.max_intrinsics_iterations > 0 && c.solver_num_threads > 0 &&
              c.maximum_anchor_cameras >= 2 && c.anchor_transaction_partition_stride >= 2 &&
              c.minimum_anchor_transaction_tracks >= 3 && c.maximum_anchor_transaction_median_ratio >= 1.0 &&
              c.maximum_anchor_transaction_p95_ratio >= 1.0,
          0x1d6b83e0f7a4c259ULL, c.max_geometry_iterations, c.max_intrinsics_iterations, c.solver_num_threads,
          c.maximum_anchor_cameras, c.anchor_transaction_partition_stride, c.minimum_anchor_transaction_tracks,
          c.maximum_anchor_transaction_median_ratio, c.maximum_anchor_transaction_p95_ratio);
}

// The core8 mask: f, principal x and y, k1, k2, k3, p1, p2.
IntrinsicsMask neighborhoodCore8Mask() { return core8IntrinsicsMask(); }

class NeighborhoodTransaction {
 public:
  NeighborhoodTransaction(std::int32_t candidate, const CameraInsertionEvidence& evidence,
                          const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& points,
                          const CameraInsertionCalibrationState& calibrations,
                          const CameraInsertionNeighborhoodConfig& config)
      : candidate_(candidate),
        evidence_(evidence),
        cameras_(cameras),
        points_(points),
        calibrations_(calibrations),
        config_(config) {}

  CameraInsertionNeighborhoodResult run();

 private:
  bool fail(std::string reason) {
    result_.reason = std::move(reason);
    return false;
  }
  bool indexCameras();
  bool chooseAnchors();
  bool buildTracks();
  bool assignCalibrations();
  void canonicalize();
  bool solveAndRestore();
  bool anchorTransaction();
  void commit();

  std::int32_t candidate_;
  const CameraInsertionEvidence& evidence_;
  const std::vector<RegisteredCamera>& cameras_;
  const std::vector<TriangulatedPoint>& points_;
  const CameraInsertionCalibrationState& calibrations_;
  const CameraInsertionNeighborhoodConfig& config_;
  CameraInsertionNeighborhoodResult result_;

  std::unordered_map<std::int32_t, std::size_t> camera_index_;  // image id -> trial camera
  std::map<std::int32_t, std::int32_t> support_;                // anchor image -> support
  std::vector<std::int32_t> neighborhood_;                      // anchors and candidate, ascending
  std::unordered_set<std::int32_t> anchor_set_;
  ba::StagedBaInput input_;
  std::vector<Track> tracks_;  // the adjustment tracks
  BaObservationPartition partition_;
  std::vector<RegisteredCamera> world_snapshot_;  // neighbourhood cameras before, world frame
  GaugeFrame gauge_;
  ba::StagedBaResult solved_;
  std::vector<RegisteredCamera> refined_world_;  // neighbourhood cameras after, world frame
  std::vector<TriangulatedPoint> refined_points_world_;
};

bool NeighborhoodTransaction::indexCameras() {
  for (std::size_t i = 0; i < cameras_.size(); ++i) {
    const auto inserted = camera_index_.emplace(cameras_[i].image_id, i);
    RASSERT(inserted.second, 0x6f20b8d4e1c7a953ULL, cameras_[i].image_id);
  }
  if (camera_index_.count(candidate_) == 0U) {
    return fail("CANDIDATE_CAMERA_NOT_IN_TRIAL_STATE");
  }
  return true;
}

bool NeighborhoodTransaction::chooseAnchors() {
  for (const CameraInsertionEvidenceTrack& track : evidence_.tracks) {
    for (const CameraInsertionAnchor& anchor : track.anchors) {
      ++support_[anchor.image_id];
    }
  }
  if (support_.size() < 2U) {
    return fail("NEIGHBORHOOD_BA_REQUIRES_TWO_DISTINCT_ANCHORS");
  }
  for (const auto& [image_id, count] : support_) {
    if (camera_index_.count(image_id) == 0U) {
      return fail("ANCHOR_CAMERA_NOT_IN_TRIAL_STATE");
    }
  }
  result_.anchors_available = static_cast<std::int32_t>(support_.size());

  // Gauge: the largest support, the smaller id on ties (the map runs in ascending id).
  std::int32_t gauge = -1;
  std::int32_t gauge_support = -1;
  for (const auto& [image_id, count] : support_) {
    if (count > gauge_support) {
      gauge = image_id;
      gauge_support = count;
    }
  }
  result_.gauge_anchor_image_id = gauge;

  // Scale: the farthest from the gauge; near-equal distances go to the larger support, then the smaller id.
  const InsertionVector3 gauge_centre = centreOf(cameras_[camera_index_.at(gauge)]);
  std::int32_t scale = -1;
  std::int32_t scale_support = -1;
  double best = -1.0;
  for (const auto& [image_id, count] : support_) {
    if (image_id == gauge) {
      continue;
    }
    const double d2 = squaredDistance(centreOf(cameras_[camera_index_.at(image_id)]), gauge_centre);
    bool wins = false;
    if (d2 > best + 1e-15) {
      wins = true;
    } else if (std::abs(d2 - best) <= 1e-15) {
      wins = scale < 0 || count > scale_support || (count == scale_support && image_id < scale);
    }
    if (wins) {
      scale = image_id;
      scale_support = count;
      best = d2;
    }
  }
  if (scale < 0 || scale == gauge || !std::isfinite(best) || !(best > 1e-18)) {
    return fail("NO_DISTINCT_NONZERO_SCALE_ANCHOR");
  }
  result_.scale_anchor_image_id = scale;
  result_.baseline_before = std::sqrt(best);

  std::vector<std::pair<std::int32_t, std::int32_t>> others;  // (support, id)
  for (const auto& [image_id, count] : support_) {
    if (image_id != gauge && image_id != scale) {
      others.emplace_back(count, image_id);
    }
  }
  std::sort(others.begin(), others.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<std::int32_t> anchors{gauge, scale};
  for (const auto& [count, image_id] : others) {
    if (static_cast<std::int32_t>(anchors.size()) >= config_.maximum_anchor_cameras) {
      break;
    }
    anchors.push_back(image_id);
  }
  std::sort(anchors.begin(), anchors.end());
  result_.anchor_image_ids = anchors;
  result_.anchors_selected = static_cast<std::int32_t>(anchors.size());
  anchor_set_.insert(anchors.begin(), anchors.end());

  std::set<std::int32_t> neighborhood(anchors.begin(), anchors.end());
  neighborhood.insert(candidate_);
  neighborhood_.assign(neighborhood.begin(), neighborhood.end());
  std::set<std::int32_t> fixed{gauge, scale};
  for (const std::int32_t image_id : config_.fixed_image_ids) {
    if (neighborhood.count(image_id) != 0U) {
      fixed.insert(image_id);
    }
  }
  if (config_.freeze_existing_anchors) {
    fixed.insert(anchors.begin(), anchors.end());
  }
  input_.fixed_boundary_camera_ids.insert(fixed.begin(), fixed.end());
  result_.fixed_cameras = static_cast<std::int32_t>(fixed.size());
  for (const std::int32_t image_id : neighborhood_) {
    input_.cameras.push_back(cameras_[camera_index_.at(image_id)]);
  }
  result_.cameras = static_cast<std::int32_t>(input_.cameras.size());
  // A non-finite pose would abort the solver; the transaction rejects it instead.
  for (const RegisteredCamera& camera : input_.cameras) {
    if (!std::all_of(camera.pose.begin(), camera.pose.end(), [](double value) { return std::isfinite(value); })) {
      return fail("NONFINITE_NEIGHBORHOOD_CAMERA_POSE");
    }
  }
  return true;
}

bool NeighborhoodTransaction::buildTracks() {
  std::unordered_map<std::int32_t, const TriangulatedPoint*> point_by_track;
  point_by_track.reserve(points_.size());
  for (const TriangulatedPoint& point : points_) {
    const auto inserted = point_by_track.emplace(point.track_id, &point);
    RASSERT(inserted.second, 0xb4d2e9015c8a7f36ULL, point.track_id);
  }
  SfmKeypointMap& keypoints = input_.keypoint_table;
  for (const CameraInsertionEvidenceTrack& evidence_track : evidence_.tracks) {
    const auto point = point_by_track.find(evidence_track.track_id);
    if (point == point_by_track.end()) {
      continue;
    }
    Track track;
    track.track_id = static_cast<std::uint64_t>(evidence_track.track_id);
    track.evidence = evidence_track.evidence;
    const bool fiducial = evidence_track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry;
    const auto record = [&](std::int32_t image_id, std::uint64_t keypoint, const std::array<double, 2>& pixel) {
      const auto image = static_cast<std::uint64_t>(image_id);
      track.observations.push_back(Observation{image, keypoint});
      keypoints.map[image][keypoint] = {pixel[0], pixel[1]};
      if (fiducial) {
        keypoints.weights[image][keypoint] = evidence_track.evidence.weight;
      }
    };
    record(candidate_, evidence_track.keypoint_index, evidence_track.pixel);
    for (const CameraInsertionAnchor& anchor : evidence_track.anchors) {
      if (anchor_set_.count(anchor.image_id) != 0U) {
        record(anchor.image_id, anchor.keypoint_index, anchor.pixel);
      }
    }
    std::sort(track.observations.begin(), track.observations.end());
    track.observations.erase(std::unique(track.observations.begin(), track.observations.end()),
                             track.observations.end());
    if (track.observations.size() >= 2U) {
      tracks_.push_back(std::move(track));
      input_.points.push_back(*point->second);
    }
  }
  result_.points = static_cast<std::int32_t>(input_.points.size());
  result_.tracks = static_cast<std::int32_t>(tracks_.size());
  if (result_.points < 3 || result_.tracks < 3) {
    return fail("INSUFFICIENT_NEIGHBORHOOD_POINTS");
  }
  input_.tracks = tracks_;
  if (config_.anchor_transaction_enabled) {
    // A small neighbourhood may hold none of its natural tracks out; the evidence test then finds too few
    // held-out tracks and rejects, rather than the partition failing its non-empty check.
    partition_ = buildBaObservationPartition(tracks_, config_.seed, config_.anchor_transaction_partition_stride, false);
    input_.excluded_track_ids = partition_.held_out_track_ids;
  }
  return true;
}

bool NeighborhoodTransaction::assignCalibrations() {
  std::set<std::int32_t> owners;
  for (const std::int32_t image_id : neighborhood_) {
    const auto owner = calibrations_.group_by_image.find(image_id);
    if (owner == calibrations_.group_by_image.end()) {
      return fail("INCOMPLETE_NEIGHBORHOOD_CALIBRATION_OWNERSHIP");
    }
    input_.calibration_group_by_image[image_id] = owner->second;
    owners.insert(owner->second);
  }
  for (const std::int32_t group_id : owners) {
    const CameraInsertionCalibrationGroup* group = groupById(calibrations_, group_id);
    if (group == nullptr) {
      return fail("MISSING_NEIGHBORHOOD_CALIBRATION_GROUP");
    }
    CameraInsertionCalibrationGroup fixed = *group;
    fixed.free_mask = emptyIntrinsicsMask();
    input_.frame_calibration_groups.push_back(fixed);
    const CentralCameraCalibration& c = group->calibration;
    const ba::PinholeIntrinsics pinhole{c.f, c.cx, c.cy, c.k1, c.k2};
    input_.calibration_groups.push_back(ba::PinholeCalibrationGroup{group_id, pinhole, pinhole});
    if (input_.calibration_groups.size() == 1U) {
      input_.initial_intrinsics = pinhole;
    }
  }
  RASSERT(!input_.frame_calibration_groups.empty(), 0x83e5c1a9d0b47f62ULL);
  for (const std::int32_t image_id : neighborhood_) {
    CentralCameraCalibration centred =
        groupById(calibrations_, input_.calibration_group_by_image.at(image_id))->calibration;
    centred.cx -= 0.5 * static_cast<double>(centred.width);
    centred.cy -= 0.5 * static_cast<double>(centred.height);
    input_.frame_calibration_by_image[image_id] = centred;
  }
  return true;
}

void NeighborhoodTransaction::canonicalize() {
  world_snapshot_ = input_.cameras;
  const RegisteredCamera& gauge = cameras_[camera_index_.at(result_.gauge_anchor_image_id)];
  gauge_.rotation = quaternionToRotation(quaternionOf(gauge));
  gauge_.centre = centreOf(gauge);
  for (RegisteredCamera& camera : input_.cameras) {
    camera = toGaugeFrame(gauge_, camera);
    if (camera.image_id == result_.gauge_anchor_image_id) {
      const auto& p = camera.pose;
      RASSERT(std::abs(std::abs(p[0]) - 1.0) <= 1e-8 && std::abs(p[1]) <= 1e-8 && std::abs(p[2]) <= 1e-8 &&
                  std::abs(p[3]) <= 1e-8 && std::abs(p[4]) <= 1e-8 && std::abs(p[5]) <= 1e-8 && std::abs(p[6]) <= 1e-8,
              0x29fa6e13c08d5b74ULL, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    }
  }
  for (TriangulatedPoint& point : input_.points) {
    point = pointToGaugeFrame(gauge_, point);
  }
  input_.seed_image_a = result_.gauge_anchor_image_id;
  input_.seed_image_b = result_.scale_anchor_image_id;
}

bool NeighborhoodTransaction::solveAndRestore() {
  ba::StagedBaConfig staged;
  staged.seed_a = result_.gauge_anchor_image_id;
  staged.seed_b = result_.scale_anchor_image_id;
  staged.max_iterations_stage0 = config_.max_geometry_iterations;
  staged.max_iterations_focal = config_.max_intrinsics_iterations;
  staged.max_iterations_focal_k1 = config_.max_intrinsics_iterations;
  staged.max_iterations_distortion = config_.max_intrinsics_iterations;
  staged.max_iterations_final = config_.max_intrinsics_iterations;
  staged.num_threads = config_.solver_num_threads;
  staged.initial_reprojection_gate_px = 100.0;
  staged.canonical_mask_runner_target = ba::kGroupedModelCore8;
  staged.skip_intrinsics_stages = !config_.core8_requested;
  if (config_.core8_requested) {
    for (const ba::FrameCalibrationGroup& group : input_.frame_calibration_groups) {
      staged.explicit_group_free_masks.emplace(group.group_id, neighborhoodCore8Mask());
    }
  }
  solved_ = ba::runStagedBA(input_, staged);
  result_.stages = static_cast<std::int32_t>(solved_.stages.size());
  if (!solved_.success) {
    return fail("NEIGHBORHOOD_STAGED_BA_FAILED:" + solved_.reason);
  }
  if (solved_.optimized_cameras.size() != input_.cameras.size()) {
    return fail("NEIGHBORHOOD_CAMERA_SET_CHANGED");
  }
  RASSERT(solved_.optimized_points.size() == input_.points.size(), 0x5a0c7e3d91f2b468ULL,
          solved_.optimized_points.size(), input_.points.size());
  const RegisteredCamera* gauge = nullptr;
  const RegisteredCamera* scale = nullptr;
  for (const RegisteredCamera& camera : solved_.optimized_cameras) {
    refined_world_.push_back(toWorldFrame(gauge_, camera));
  }
  for (const RegisteredCamera& camera : refined_world_) {
    if (camera.image_id == result_.gauge_anchor_image_id) {
      gauge = &camera;
    } else if (camera.image_id == result_.scale_anchor_image_id) {
      scale = &camera;
    }
  }
  RASSERT(gauge != nullptr && scale != nullptr, 0xe7b3094c6a1d58f2ULL);
  for (const TriangulatedPoint& point : solved_.optimized_points) {
    refined_points_world_.push_back(pointToWorldFrame(gauge_, point));
  }
  result_.baseline_after = std::sqrt(squaredDistance(centreOf(*gauge), centreOf(*scale)));
  if (!std::isfinite(result_.baseline_after) ||
      std::abs(result_.baseline_after - result_.baseline_before) / std::max(1e-15, result_.baseline_before) > 1e-8) {
    return fail("NEIGHBORHOOD_GAUGE_BASELINE_CHANGED");
  }
  for (const RegisteredCamera& camera : solved_.optimized_cameras) {
    if (input_.calibration_group_by_image.count(camera.image_id) == 0U) {
      return fail("NEIGHBORHOOD_CALIBRATION_OWNERSHIP_CHANGED");
    }
  }
  return true;
}

bool NeighborhoodTransaction::anchorTransaction() {
  const auto reject = [&](const std::string& code) {
    result_.anchor_transaction_reason = code;
    return fail("ANCHOR_TRANSACTION_REJECTED:" + code);
  };
  std::vector<Track> held_out;
  BaObservationPartition evidence_partition;
  evidence_partition.seed = config_.seed;
  evidence_partition.stride = 1;
  for (const Track& track : tracks_) {
    const auto track_id = static_cast<std::int32_t>(track.track_id);
    if (partition_.held_out_track_ids.count(track_id) == 0U) {
      continue;
    }
    Track copy;
    copy.track_id = track.track_id;
    for (const Observation& observation : track.observations) {
      if (observation.image_index != static_cast<std::uint64_t>(candidate_)) {
        copy.observations.push_back(observation);
      }
    }
    if (copy.observations.size() >= 2U) {
      evidence_partition.held_out_track_ids.insert(track_id);
      held_out.push_back(std::move(copy));
    }
  }
  result_.held_out_tracks = static_cast<std::int32_t>(held_out.size());
  if (result_.held_out_tracks < config_.minimum_anchor_transaction_tracks) {
    return reject("INSUFFICIENT_INDEPENDENT_ANCHOR_TRACKS");
  }
  std::vector<RegisteredCamera> before;
  std::vector<RegisteredCamera> after;
  for (const RegisteredCamera& camera : world_snapshot_) {
    if (anchor_set_.count(camera.image_id) != 0U) {
      before.push_back(camera);
    }
  }
  for (const RegisteredCamera& camera : refined_world_) {
    if (anchor_set_.count(camera.image_id) != 0U) {
      after.push_back(camera);
    }
  }
  if (before.size() != anchor_set_.size() || after.size() != anchor_set_.size()) {
    return reject("ANCHOR_CAMERA_SET_CHANGED");
  }
  std::unordered_map<std::int32_t, const CameraInsertionCalibrationGroup*> refined_groups;
  for (const ba::FrameCalibrationGroup& group : solved_.optimized_frame_calibration_groups) {
    refined_groups.emplace(group.group_id, &group);
  }
  std::unordered_map<std::int32_t, CentralCameraCalibration> before_calibrations;
  std::unordered_map<std::int32_t, CentralCameraCalibration> after_calibrations;
  for (const std::int32_t image_id : result_.anchor_image_ids) {
    const std::int32_t group_id = input_.calibration_group_by_image.at(image_id);
    const CameraInsertionCalibrationGroup* input_group = groupById(calibrations_, group_id);
    const auto refined = refined_groups.find(group_id);
    if (input_group == nullptr || refined == refined_groups.end()) {
      return reject("ANCHOR_CALIBRATION_SET_CHANGED");
    }
    before_calibrations[image_id] = input_group->calibration;
    after_calibrations[image_id] = refined->second->calibration;
  }
  TrackTriangulationConfig triangulation;
  triangulation.minimum_angle_deg = 0.0;
  triangulation.max_reprojection_error_px = std::numeric_limits<double>::max();
  triangulation.require_positive_depth = false;
  triangulation.reject_conflicted_tracks = true;
  triangulation.locate_first_camera_by_image = true;
  triangulation.minimum_registered_observations = 2;
  triangulation.maximum_workers = 1;
  HeldOutAcceptanceThresholds thresholds;
  thresholds.minimum_valid_tracks_ratio = 1.0;
  thresholds.minimum_valid_observations_ratio = 1.0;
  thresholds.maximum_behind_observations_ratio = 1.0;
  thresholds.maximum_numerical_failures_ratio = 1.0;
  thresholds.maximum_median_reprojection_ratio = config_.maximum_anchor_transaction_median_ratio;
  thresholds.maximum_p95_reprojection_ratio = config_.maximum_anchor_transaction_p95_ratio;
  const HeldOutProposalEvaluation evaluation =
      evaluateHeldOutProposalFrame(before, after, held_out, input_.keypoint_table, evidence_partition,
                                   before_calibrations, after_calibrations, triangulation, thresholds);
  result_.anchor_transaction_evaluated = true;
  result_.anchor_transaction_accepted = evaluation.accepted;
  result_.common_observations = evaluation.common_valid_observations;
  result_.median_px_before = evaluation.baseline_median;
  result_.median_px_after = evaluation.candidate_median;
  result_.p95_px_before = evaluation.baseline_p95;
  result_.p95_px_after = evaluation.candidate_p95;
  if (!evaluation.accepted) {
    return reject(evaluation.reason);
  }
  result_.anchor_transaction_reason = "INDEPENDENT_ANCHOR_EVIDENCE_ACCEPTED";
  return true;
}

void NeighborhoodTransaction::commit() {
  std::unordered_map<std::int32_t, const RegisteredCamera*> refined_by_image;
  for (const RegisteredCamera& camera : refined_world_) {
    refined_by_image.emplace(camera.image_id, &camera);
  }
  result_.refined_cameras = cameras_;
  for (RegisteredCamera& camera : result_.refined_cameras) {
    const auto refined = refined_by_image.find(camera.image_id);
    if (refined != refined_by_image.end()) {
      camera.pose = refined->second->pose;
    }
  }
  std::unordered_map<std::int32_t, const TriangulatedPoint*> refined_points;
  for (const TriangulatedPoint& point : refined_points_world_) {
    refined_points.emplace(point.track_id, &point);
  }
  result_.refined_points = points_;
  for (TriangulatedPoint& point : result_.refined_points) {
    const auto refined = refined_points.find(point.track_id);
    if (refined != refined_points.end()) {
      point = *refined->second;
    }
  }
  result_.refined_calibration_groups.assign(solved_.optimized_frame_calibration_groups.begin(),
                                            solved_.optimized_frame_calibration_groups.end());
  RASSERT(result_.gauge_anchor_image_id != result_.scale_anchor_image_id, 0x0c94f2b7a5e31d86ULL);
  result_.success = true;
  result_.reason = "CANONICAL_NEIGHBORHOOD_GROUPED_BA_ACCEPTED";
}

CameraInsertionNeighborhoodResult NeighborhoodTransaction::run() {
  checkArguments(candidate_, evidence_, config_);
  result_.candidate_image_id = candidate_;
  if (!indexCameras() || !chooseAnchors() || !buildTracks() || !assignCalibrations()) {
    return result_;
  }
  canonicalize();
  if (!solveAndRestore()) {
    return result_;
  }
  if (config_.anchor_transaction_enabled && !anchorTransaction()) {
    return result_;
  }
  commit();
  return result_;
}

}  // namespace

CameraInsertionNeighborhoodResult refineCameraInsertionNeighborhood(
    std::int32_t candidate_image_id, const CameraInsertionEvidence& evidence,
    const std::vector<RegisteredCamera>& trial_cameras, const std::vector<TriangulatedPoint>& trial_points,
    const CameraInsertionCalibrationState& calibration_state, const CameraInsertionNeighborhoodConfig& config) {
  NeighborhoodTransaction transaction(candidate_image_id, evidence, trial_cameras, trial_points, calibration_state,
                                      config);
  return transaction.run();
}

CameraInsertionNeighborhoodConfig engineNeighborhoodConfig(const IncrementalSfmEngineConfig& config,
                                                           std::int32_t seed_image_a, std::int32_t seed_image_b) {
  CameraInsertionNeighborhoodConfig neighborhood;
  neighborhood.max_geometry_iterations = 30;
  neighborhood.max_intrinsics_iterations = 10;
  const std::uint64_t threads =
      std::min<std::uint64_t>(config.ba_total_thread_budget,
                              static_cast<std::uint64_t>(std::max<std::int32_t>(1, config.maximum_ba_solver_threads)));
  neighborhood.solver_num_threads = static_cast<std::int32_t>(std::max<std::uint64_t>(1U, threads));
  neighborhood.core8_requested = config.camera_insertion_neighborhood_core8;
  neighborhood.freeze_existing_anchors = config.camera_insertion_anchor_freeze;
  neighborhood.anchor_transaction_enabled =
      config.camera_insertion_anchor_transaction && !config.camera_insertion_anchor_freeze;
  neighborhood.fixed_image_ids = {seed_image_a, seed_image_b};
  return neighborhood;
}

CameraInsertionNeighborhoodOutcome refineCameraInsertionNeighborhoodWithAnchorGuard(
    std::int32_t candidate_image_id, const CameraInsertionEvidence& evidence,
    const std::vector<RegisteredCamera>& trial_cameras, const std::vector<TriangulatedPoint>& trial_points,
    const CameraInsertionCalibrationState& calibration_state, const CameraInsertionNeighborhoodConfig& config) {
  CameraInsertionNeighborhoodOutcome outcome;
  outcome.config = config;
  outcome.result = refineCameraInsertionNeighborhood(candidate_image_id, evidence, trial_cameras, trial_points,
                                                     calibration_state, config);
  const CameraInsertionNeighborhoodResult& first = outcome.result;
  if (!first.success && config.anchor_transaction_enabled &&
      first.reason.rfind("ANCHOR_TRANSACTION_REJECTED:", 0) == 0U) {
    sfmLogLine(std::cerr) << "[camera-insertion] anchor_transaction"
                          << " candidate=" << candidate_image_id << " accepted=0"
                          << " held_out_tracks=" << first.held_out_tracks
                          << " common_observations=" << first.common_observations
                          << " median_px=" << first.median_px_before << "->" << first.median_px_after
                          << " p95_px=" << first.p95_px_before << "->" << first.p95_px_after
                          << " reason=" << first.anchor_transaction_reason
                          << " fallback=freeze_existing_anchors_and_intrinsics"
                          << " seed=" << config.seed << '\n';
    outcome.anchor_guard_fallback_used = true;
    outcome.anchor_guard_primary_rejection = first.reason;
    outcome.config.core8_requested = false;
    outcome.config.anchor_transaction_enabled = false;
    outcome.config.freeze_existing_anchors = true;
    outcome.result = refineCameraInsertionNeighborhood(candidate_image_id, evidence, trial_cameras, trial_points,
                                                       calibration_state, outcome.config);
  }
  const CameraInsertionNeighborhoodResult& r = outcome.result;
  const CameraInsertionNeighborhoodConfig& used = outcome.config;
  sfmLogLine(std::cerr) << "[camera-insertion] neighborhood_grouped_ba"
                        << " candidate=" << candidate_image_id << " success=" << (r.success ? 1 : 0)
                        << " gauge_anchor=" << r.gauge_anchor_image_id << " scale_anchor=" << r.scale_anchor_image_id
                        << " baseline=" << r.baseline_before << "->" << r.baseline_after
                        << " anchors_available=" << r.anchors_available << " anchors_selected=" << r.anchors_selected
                        << " fixed_cameras=" << r.fixed_cameras
                        << " freeze_existing_anchors=" << (used.freeze_existing_anchors ? 1 : 0)
                        << " anchor_transaction_enabled=" << (used.anchor_transaction_enabled ? 1 : 0)
                        << " anchor_transaction_evaluated=" << (r.anchor_transaction_evaluated ? 1 : 0)
                        << " anchor_transaction_accepted=" << (r.anchor_transaction_accepted ? 1 : 0)
                        << " anchor_guard_fallback_used=" << (outcome.anchor_guard_fallback_used ? 1 : 0)
                        << " anchor_guard_primary_rejection=" << outcome.anchor_guard_primary_rejection
                        << " cameras=" << r.cameras << " points=" << r.points << " tracks=" << r.tracks
                        << " stages=" << r.stages << " core8_requested=" << (used.core8_requested ? 1 : 0)
                        << " reason=" << r.reason << '\n';
  return outcome;
}

}  // namespace halvestra::algorithms::sfm
