#include "algorithms/sfm/insertion/camera_insertion_geometry_audit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <unordered_map>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

std::unordered_map<std::int32_t, InsertionVector3> pointsByTrack(const std::vector<TriangulatedPoint>& points) {
  std::unordered_map<std::int32_t, InsertionVector3> by_track;
  by_track.reserve(points.size());
  for (const TriangulatedPoint& point : points) {
    const auto inserted = by_track.emplace(point.track_id, InsertionVector3{point.x, point.y, point.z});
    RASSERT(inserted.second, 0x80781196fa5bd5a0ULL, point.track_id);
  }
  return by_track;
}

double huberCost(double distance, double huber_px) {
  return distance <= huber_px ? 0.5 * distance * distance : huber_px * (distance - 0.5 * huber_px);
}

bool exactlyEqual(const InsertionVector3& a, const InsertionVector3& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];  // NaN is never equal
}

double distance(const InsertionVector3& a, const InsertionVector3& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

}  // namespace

ProjectionError projectionError(const InsertionPose& pose, const InsertionVector3& point,
                                const CentralCameraCalibration& calibration, const std::array<double, 2>& pixel) {
  ProjectionError error;
  std::array<double, 2> residual{};
  bool behind = false;
  if (projectionResidual(pose, point, calibration, pixel, &residual, &behind)) {
    error.valid = true;
    error.error_px = std::hypot(residual[0], residual[1]);
  }
  error.behind = behind;
  return error;
}

std::string auditTrackCohort(const CameraInsertionEvidenceTrack& track) {
  return (track.has_point ? "old_a" : "new_a") + std::to_string(track.anchors.size());
}

std::string auditAnchorSetKey(const CameraInsertionEvidenceTrack& track) {
  std::vector<std::int32_t> images;
  images.reserve(track.anchors.size());
  for (const CameraInsertionAnchor& anchor : track.anchors) {
    images.push_back(anchor.image_id);
  }
  std::sort(images.begin(), images.end());
  std::string key = auditTrackCohort(track) + "_anchors";
  for (const std::int32_t image : images) {
    key += "_" + std::to_string(image);
  }
  return key;
}

CameraInsertionGeometryAuditTally tallyCameraInsertionGeometryAudit(
    const CameraInsertionEvidence& evidence, const InsertionPose& candidate_pose,
    const std::vector<TriangulatedPoint>& points, const std::vector<RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibrations, double huber_px, double gate_px,
    const std::vector<TriangulatedPoint>& reference_points) {
  const std::unordered_map<std::int32_t, InsertionVector3> point_by_track = pointsByTrack(points);
  const std::unordered_map<std::int32_t, InsertionVector3> reference_by_track = pointsByTrack(reference_points);
  std::unordered_map<std::int32_t, InsertionPose> poses;
  for (const RegisteredCamera& camera : registered) {
    poses.emplace(camera.image_id, camera.pose);  // the first camera of an image wins
  }
  poses[evidence.candidate_image_id] = candidate_pose;

  CameraInsertionGeometryAuditTally tally;
  for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
    const auto found = point_by_track.find(track.track_id);
    RASSERT(found != point_by_track.end(), 0xfd881fa86583dd90ULL, track.track_id);
    const InsertionVector3& point = found->second;
    const std::string cohort = auditTrackCohort(track);
    bool all_valid = true;
    bool all_inliers = true;
    double largest_error = 0.0;

    const auto observe = [&](std::int32_t image_id, const std::array<double, 2>& pixel) {
      const auto pose = poses.find(image_id);
      const CameraInsertionCalibrationGroup* group = groupForImage(calibrations, image_id);
      RASSERT(pose != poses.end() && group != nullptr, 0x2f4e5508b2e58e28ULL, image_id);
      const ProjectionError e = projectionError(pose->second, point, group->calibration, pixel);
      all_valid = all_valid && e.valid;
      all_inliers = all_inliers && e.valid && e.error_px <= gate_px;
      if (e.valid) {
        largest_error = std::max(largest_error, e.error_px);
      }
      for (const std::pair<std::string, std::int32_t>& key :
           {std::pair<std::string, std::int32_t>{"all", -1}, {cohort, -1}, {cohort, image_id}}) {
        AuditPopulationStats& stats = tally.populations[key];
        ++stats.observations;
        if (!e.valid) {
          ++(e.behind ? stats.behind : stats.numerical);
          continue;
        }
        stats.errors_px.push_back(e.error_px);
        stats.valid_weight += track.evidence.weight;
        stats.weighted_robust_cost += track.evidence.weight * huberCost(e.error_px, huber_px);
        if (e.error_px <= gate_px) {
          ++stats.inliers;
        }
      }
    };
    observe(evidence.candidate_image_id, track.pixel);
    for (const CameraInsertionAnchor& anchor : track.anchors) {
      observe(anchor.image_id, anchor.pixel);
    }

    const auto reference = reference_by_track.find(track.track_id);
    for (const std::string& key : {std::string("all"), cohort, auditAnchorSetKey(track)}) {
      AuditTrackCohortStats& stats = tally.track_cohorts[key];
      ++stats.tracks;
      if (all_valid) {
        ++stats.all_valid;
        stats.largest_errors_px.push_back(largest_error);
        stats.all_observations_le_8px += largest_error <= 8.0 ? 1U : 0U;
        stats.all_observations_le_16px += largest_error <= 16.0 ? 1U : 0U;
      }
      if (all_inliers) {
        ++stats.all_observations_inliers;
      }
      if (track.has_point) {
        stats.old_motion.push_back(distance(point, track.point));
        stats.old_xyz_exact += exactlyEqual(point, track.point) ? 1U : 0U;
      }
      if (reference != reference_by_track.end()) {
        stats.reference_motion.push_back(distance(point, reference->second));
        stats.reference_xyz_exact += exactlyEqual(point, reference->second) ? 1U : 0U;
      }
    }
  }
  return tally;
}

void logCameraInsertionGeometryAudit(const std::string& stage, const CameraInsertionEvidence& evidence,
                                     const InsertionPose& candidate_pose,
                                     const std::vector<TriangulatedPoint>& points,
                                     const std::vector<RegisteredCamera>& registered,
                                     const CameraInsertionCalibrationState& calibrations, double huber_px,
                                     double gate_px, const std::vector<TriangulatedPoint>& reference_points) {
  const Clock::time_point start = Clock::now();
  const CameraInsertionGeometryAuditTally tally = tallyCameraInsertionGeometryAudit(
      evidence, candidate_pose, points, registered, calibrations, huber_px, gate_px, reference_points);
  const std::int32_t candidate = evidence.candidate_image_id;
  for (const auto& [key, stats] : tally.populations) {
    sfmLogLine(std::cout) << "[camera-insertion-population] stage=" << stage << " candidate=" << candidate
                          << " cohort=" << key.first << " image=" << key.second
                          << " observations=" << stats.observations << " valid=" << stats.errors_px.size()
                          << " behind=" << stats.behind << " numerical=" << stats.numerical
                          << " inliers=" << stats.inliers << " median_px=" << percentile(stats.errors_px, 0.5)
                          << " p95_px=" << percentile(stats.errors_px, 0.95)
                          << " weighted_robust_cost=" << stats.weighted_robust_cost
                          << " valid_weight=" << stats.valid_weight << " cost_per_valid="
                          << (stats.valid_weight > 0.0 ? stats.weighted_robust_cost / stats.valid_weight : -1.0)
                          << " huber_px=" << huber_px << " gate_px=" << gate_px
                          << " seed=2391 mode=observational_only\n";
  }
  for (const auto& [cohort, stats] : tally.track_cohorts) {
    sfmLogLine(std::cout) << "[camera-insertion-population-tracks] stage=" << stage << " candidate=" << candidate
                          << " cohort=" << cohort << " tracks=" << stats.tracks << " all_valid=" << stats.all_valid
                          << " all_observations_inliers=" << stats.all_observations_inliers
                          << " all_observations_le_8px=" << stats.all_observations_le_8px
                          << " all_observations_le_16px=" << stats.all_observations_le_16px
                          << " max_residual_median_px=" << percentile(stats.largest_errors_px, 0.5)
                          << " old_xyz_exact=" << stats.old_xyz_exact << " old_xyz_count=" << stats.old_motion.size()
                          << " old_motion_median=" << percentile(stats.old_motion, 0.5)
                          << " reference_xyz_exact=" << stats.reference_xyz_exact
                          << " reference_xyz_count=" << stats.reference_motion.size()
                          << " reference_motion_median=" << percentile(stats.reference_motion, 0.5)
                          << " gate_px=" << gate_px << " seed=2391 mode=observational_only\n";
  }
  sfmLogLine(std::cout) << "[camera-insertion-population-end] stage=" << stage << " candidate=" << candidate
                        << " elapsed_seconds=" << std::chrono::duration<double>(Clock::now() - start).count()
                        << " seed=2391 mode=observational_only\n";
}

}  // namespace halvestra::algorithms::sfm
