#include "algorithms/sfm/engine/held_out_validator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "algorithms/sfm/ba/held_out_track_hash.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

constexpr std::uint64_t kFnvBasis = 1469598103934665603ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

std::uint64_t foldAssignment(std::uint64_t hash, std::uint64_t track_id, bool held_out) {
  hash = (hash ^ track_id) * kFnvPrime;
  return (hash ^ (held_out ? 1ULL : 0ULL)) * kFnvPrime;
}

// Natural evidence and hash % stride == stride - 1 (stride >= 2).
bool isHeldOutByPartitionRule(const Track& track, std::uint64_t seed, std::int32_t stride) {
  if (track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry || stride < 2) {
    return false;
  }
  const std::uint64_t hash = ba::heldOutTrackHash(seed, track.track_id);
  return hash % static_cast<std::uint64_t>(stride) == static_cast<std::uint64_t>(stride - 1);
}

std::int32_t checkedTrackId(const Track& track) {
  RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x7657d2f90a9e9f3eULL,
          track.track_id);
  return static_cast<std::int32_t>(track.track_id);
}

// The camera model takes the principal point as an offset from the image centre.
std::unordered_map<std::int32_t, CentralCameraCalibration> recentredCalibrations(
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& calibrations, const char* caller) {
  std::unordered_map<std::int32_t, CentralCameraCalibration> centred;
  centred.reserve(calibrations.size());
  for (const auto& [image_id, calibration] : calibrations) {
    CentralCameraCalibration copy = calibration;
    copy.cx = calibration.cx - 0.5 * static_cast<double>(calibration.width);
    copy.cy = calibration.cy - 0.5 * static_cast<double>(calibration.height);
    const auto inserted = centred.emplace(image_id, copy);
    RASSERT(inserted.second, 0x5b13d03f654289f9ULL, caller, image_id);
  }
  return centred;
}

// The element at floor((n - 1) q) of the ascending values; -1 for none.
double heldOutQuantile(std::vector<double> values, double q) {
  if (values.empty()) {
    return -1.0;
  }
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(static_cast<double>(values.size() - 1U) * q);
  return values[std::min(index, values.size() - 1U)];
}

double positiveRatio(double candidate, double baseline) { return baseline > 0.0 ? candidate / baseline : -1.0; }

struct ErrorStatistics {
  double baseline_median = -1.0;
  double baseline_p95 = -1.0;
  double baseline_max = -1.0;
  double candidate_median = -1.0;
  double candidate_p95 = -1.0;
  double candidate_max = -1.0;
  double median_ratio = -1.0;
  double p95_ratio = -1.0;
};

ErrorStatistics errorStatistics(const std::vector<double>& baseline, const std::vector<double>& candidate) {
  ErrorStatistics stats;
  stats.baseline_median = heldOutQuantile(baseline, 0.5);
  stats.baseline_p95 = heldOutQuantile(baseline, 0.95);
  stats.baseline_max = heldOutQuantile(baseline, 1.0);
  stats.candidate_median = heldOutQuantile(candidate, 0.5);
  stats.candidate_p95 = heldOutQuantile(candidate, 0.95);
  stats.candidate_max = heldOutQuantile(candidate, 1.0);
  stats.median_ratio = positiveRatio(stats.candidate_median, stats.baseline_median);
  stats.p95_ratio = positiveRatio(stats.candidate_p95, stats.baseline_p95);
  return stats;
}

template <class Record>
void copyStatistics(const ErrorStatistics& stats, Record* record) {
  record->baseline_median = stats.baseline_median;
  record->baseline_p95 = stats.baseline_p95;
  record->baseline_max = stats.baseline_max;
  record->candidate_median = stats.candidate_median;
  record->candidate_p95 = stats.candidate_p95;
  record->candidate_max = stats.candidate_max;
  record->median_ratio = stats.median_ratio;
  record->p95_ratio = stats.p95_ratio;
}

template <class Record>
HeldOutComparison comparisonOf(const Record& record) {
  HeldOutComparison comparison;
  comparison.common_valid_observations = record.common_valid_observations;
  comparison.baseline_valid_tracks = record.baseline_valid_tracks;
  comparison.candidate_valid_tracks = record.candidate_valid_tracks;
  comparison.baseline_valid_observations = record.baseline_valid_observations;
  comparison.candidate_valid_observations = record.candidate_valid_observations;
  comparison.baseline_behind_observations = record.baseline_behind_observations;
  comparison.candidate_behind_observations = record.candidate_behind_observations;
  comparison.baseline_numerical_failures = record.baseline_numerical_failures;
  comparison.candidate_numerical_failures = record.candidate_numerical_failures;
  comparison.baseline_median = record.baseline_median;
  comparison.candidate_median = record.candidate_median;
  comparison.baseline_p95 = record.baseline_p95;
  comparison.candidate_p95 = record.candidate_p95;
  return comparison;
}

// The held-out tracks of the partition, ascending id.
std::vector<Track> collectHeldOutTracks(const std::vector<Track>& tracks, const BaObservationPartition& partition) {
  std::vector<Track> held_out;
  for (const Track& track : tracks) {
    if (partition.held_out_track_ids.count(checkedTrackId(track)) != 0U) {
      held_out.push_back(track);
    }
  }
  std::sort(held_out.begin(), held_out.end(), [](const Track& a, const Track& b) { return a.track_id < b.track_id; });
  return held_out;
}

std::unordered_map<std::int32_t, std::array<double, 3>> pointMap(const TrackTriangulationResult& triangulation) {
  std::unordered_map<std::int32_t, std::array<double, 3>> points;
  points.reserve(triangulation.points.size());
  for (const TriangulatedPoint& point : triangulation.points) {
    const auto inserted = points.emplace(point.track_id, std::array<double, 3>{point.x, point.y, point.z});
    RASSERT(inserted.second, 0x0fda0e0fa1a0831aULL, point.track_id);
  }
  return points;
}

std::unordered_map<std::int32_t, const RegisteredCamera*> cameraIndex(const std::vector<RegisteredCamera>& cameras) {
  std::unordered_map<std::int32_t, const RegisteredCamera*> index;
  index.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    index.emplace(camera.image_id, &camera);
  }
  return index;
}

bool imageIdFits(std::uint64_t image_index) {
  return image_index <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}

// The group rows and their bookkeeping of one by-group evaluation.
struct GroupRows {
  std::map<std::int32_t, std::size_t> index;          // group id -> row
  std::vector<std::vector<double>> baseline_errors;   // per row
  std::vector<std::vector<double>> candidate_errors;  // per row
};

void invalidateOwnership(HeldOutProposalEvaluation* result, const char* detail, std::int64_t id) {
  result->ownership_valid = false;
  result->ownership_reason = detail + std::to_string(id);
}

HeldOutProposalEvaluation evaluateHeldOut(
    const std::vector<RegisteredCamera>& baseline_cameras, const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints, const BaObservationPartition& partition,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& baseline_calibrations,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& candidate_calibrations,
    const std::unordered_map<std::int32_t, std::int32_t>* group_by_image, const TrackTriangulationConfig& triangulation,
    const HeldOutAcceptanceThresholds& thresholds, const char* caller) {
  const auto started = std::chrono::steady_clock::now();
  const auto baseline_centred = recentredCalibrations(baseline_calibrations, caller);
  const auto candidate_centred = recentredCalibrations(candidate_calibrations, caller);
  const std::vector<Track> held_out = collectHeldOutTracks(tracks, partition);
  const std::unordered_set<std::int32_t> no_existing_points;
  const TrackTriangulationResult baseline_triangulation = triangulateNewTracksWithKeypointsMetashape(
      baseline_cameras, held_out, no_existing_points, keypoints, baseline_centred, triangulation, nullptr);
  const TrackTriangulationResult candidate_triangulation = triangulateNewTracksWithKeypointsMetashape(
      candidate_cameras, held_out, no_existing_points, keypoints, candidate_centred, triangulation, nullptr);

  HeldOutProposalEvaluation result;
  result.thresholds = thresholds;
  result.training_tracks = static_cast<std::uint32_t>(partition.training_track_ids.size());
  result.held_out_tracks = static_cast<std::uint32_t>(partition.held_out_track_ids.size());
  result.seed = partition.seed;
  result.stride = partition.stride;
  result.ordered_hash = partition.ordered_hash;
  result.canonical_hash = partition.canonical_hash;

  const auto baseline_points = pointMap(baseline_triangulation);
  const auto candidate_points = pointMap(candidate_triangulation);
  const auto baseline_index = cameraIndex(baseline_cameras);
  const auto candidate_index = cameraIndex(candidate_cameras);

  GroupRows rows;
  if (group_by_image != nullptr) {
    std::map<std::int32_t, std::set<std::int32_t>> cameras_by_group;
    for (const std::vector<RegisteredCamera>* cameras : {&baseline_cameras, &candidate_cameras}) {
      for (const RegisteredCamera& camera : *cameras) {
        const auto group = group_by_image->find(camera.image_id);
        if (group == group_by_image->end() || group->second < 0) {
          invalidateOwnership(&result, "MISSING_CALIBRATION_GROUP_FOR_CAMERA_", camera.image_id);
          continue;
        }
        cameras_by_group[group->second].insert(camera.image_id);
      }
    }
    for (const auto& [group_id, images] : cameras_by_group) {
      HeldOutGroupEvaluation row;
      row.group_id = group_id;
      row.camera_count = static_cast<std::int32_t>(images.size());
      rows.index.emplace(group_id, result.groups.size());
      result.groups.push_back(row);
    }
    rows.baseline_errors.resize(result.groups.size());
    rows.candidate_errors.resize(result.groups.size());

    for (const Track& track : tracks) {
      const std::int32_t track_id = checkedTrackId(track);
      const bool training = partition.training_track_ids.count(track_id) != 0U;
      const bool held = partition.held_out_track_ids.count(track_id) != 0U;
      std::set<std::int32_t> track_groups;
      for (const Observation& observation : track.observations) {
        const bool fits = imageIdFits(observation.image_index);
        const auto image_id = static_cast<std::int32_t>(observation.image_index);
        const auto group = fits ? group_by_image->find(image_id) : group_by_image->end();
        if (group == group_by_image->end()) {
          const bool has_camera =
              fits && (baseline_index.count(image_id) != 0U || candidate_index.count(image_id) != 0U);
          if (has_camera) {
            invalidateOwnership(&result, "MISSING_CALIBRATION_GROUP_FOR_OBSERVATION_CAMERA_", image_id);
          }
          continue;
        }
        const auto row = rows.index.find(group->second);
        if (row == rows.index.end()) {
          continue;
        }
        if (training) {
          ++result.groups[row->second].training_observations;
        } else if (held) {
          ++result.groups[row->second].held_out_observations;
        }
        track_groups.insert(group->second);
      }
      for (const std::int32_t group_id : track_groups) {
        const auto index = rows.index.find(group_id);
        RASSERT(index != rows.index.end(), 0x88d630931576206eULL, group_id);
        if (training) {
          ++result.groups[index->second].training_tracks;
        } else if (held) {
          ++result.groups[index->second].held_out_tracks;
        }
      }
    }
  }

  std::vector<double> baseline_errors;
  std::vector<double> candidate_errors;
  for (const Track& track : held_out) {
    HeldOutTrackEvaluation row;
    row.track_id = checkedTrackId(track);
    const auto baseline_point = baseline_points.find(row.track_id);
    const auto candidate_point = candidate_points.find(row.track_id);
    row.baseline_triangulated = baseline_point != baseline_points.end();
    row.candidate_triangulated = candidate_point != candidate_points.end();
    if (row.baseline_triangulated) {
      row.baseline_position = baseline_point->second;
      ++result.baseline_valid_tracks;
    }
    if (row.candidate_triangulated) {
      row.candidate_position = candidate_point->second;
      ++result.candidate_valid_tracks;
    }
    if (row.baseline_triangulated && row.candidate_triangulated) {
      ++result.common_valid_tracks;
    }
    std::set<std::int32_t> evaluated_groups;
    for (const Observation& observation : track.observations) {
      if (!imageIdFits(observation.image_index)) {
        continue;
      }
      const auto image_id = static_cast<std::int32_t>(observation.image_index);
      const auto baseline_camera = baseline_index.find(image_id);
      const auto candidate_camera = candidate_index.find(image_id);
      const auto baseline_calibration = baseline_centred.find(image_id);
      const auto candidate_calibration = candidate_centred.find(image_id);
      const SfmKeypointCoordinate* pixel =
          findObservationKeypoint(keypoints, observation.image_index, observation.keypoint_index);
      if (baseline_camera == baseline_index.end() || candidate_camera == candidate_index.end() ||
          baseline_calibration == baseline_centred.end() || candidate_calibration == candidate_centred.end() ||
          pixel == nullptr) {
        continue;
      }
      HeldOutGroupEvaluation* group_row = nullptr;
      std::size_t group_position = 0;
      if (group_by_image != nullptr) {
        const auto group = group_by_image->find(image_id);
        if (group == group_by_image->end()) {
          invalidateOwnership(&result, "MISSING_CALIBRATION_GROUP_FOR_EVALUATED_CAMERA_", image_id);
        } else if (const auto known = rows.index.find(group->second); known == rows.index.end()) {
          invalidateOwnership(&result, "UNKNOWN_CALIBRATION_GROUP_", group->second);
        } else {
          group_position = known->second;
          group_row = &result.groups[group_position];
          evaluated_groups.insert(group->second);
        }
      }
      double u_b = 0.0;
      double v_b = 0.0;
      double u_c = 0.0;
      double v_c = 0.0;
      const std::int32_t baseline_code =
          row.baseline_triangulated ? evaluateHeldOutObservation(*baseline_camera->second, baseline_calibration->second,
                                                                 row.baseline_position, &u_b, &v_b)
                                    : 2;
      const std::int32_t candidate_code =
          row.candidate_triangulated
              ? evaluateHeldOutObservation(*candidate_camera->second, candidate_calibration->second,
                                           row.candidate_position, &u_c, &v_c)
              : 2;
      const auto count = [&](std::int32_t code, std::int32_t* valid, std::int32_t* behind, std::int32_t* numerical,
                             std::int32_t* track_behind, std::int32_t* track_numerical, std::int32_t* group_valid,
                             std::int32_t* group_behind, std::int32_t* group_numerical) {
        std::int32_t* result_counter = code == 0 ? valid : (code == 1 ? behind : numerical);
        ++*result_counter;
        if (code == 1) {
          ++*track_behind;
        } else if (code == 2) {
          ++*track_numerical;
        }
        if (group_row != nullptr) {
          ++*(code == 0 ? group_valid : (code == 1 ? group_behind : group_numerical));
        }
      };
      HeldOutGroupEvaluation unused;
      HeldOutGroupEvaluation& g = group_row != nullptr ? *group_row : unused;
      count(baseline_code, &result.baseline_valid_observations, &result.baseline_behind_observations,
            &result.baseline_numerical_failures, &row.baseline_behind_observations, &row.baseline_numerical_failures,
            &g.baseline_valid_observations, &g.baseline_behind_observations, &g.baseline_numerical_failures);
      count(candidate_code, &result.candidate_valid_observations, &result.candidate_behind_observations,
            &result.candidate_numerical_failures, &row.candidate_behind_observations, &row.candidate_numerical_failures,
            &g.candidate_valid_observations, &g.candidate_behind_observations, &g.candidate_numerical_failures);
      if (baseline_code == 0 && candidate_code == 0) {
        const double baseline_error = std::hypot(u_b - pixel->first, v_b - pixel->second);
        const double candidate_error = std::hypot(u_c - pixel->first, v_c - pixel->second);
        row.baseline_errors.push_back(baseline_error);
        row.candidate_errors.push_back(candidate_error);
        row.common_valid_image_ids.push_back(image_id);
        baseline_errors.push_back(baseline_error);
        candidate_errors.push_back(candidate_error);
        if (group_row != nullptr) {
          rows.baseline_errors[group_position].push_back(baseline_error);
          rows.candidate_errors[group_position].push_back(candidate_error);
          ++group_row->common_valid_observations;
        }
        ++row.common_valid_observations;
        ++result.common_valid_observations;
      }
    }
    for (const std::int32_t group_id : evaluated_groups) {
      const auto index = rows.index.find(group_id);
      RASSERT(index != rows.index.end(), 0x01f2697b74c7e46fULL, group_id);
      HeldOutGroupEvaluation& group = result.groups[index->second];
      group.baseline_valid_tracks += row.baseline_triangulated ? 1 : 0;
      group.candidate_valid_tracks += row.candidate_triangulated ? 1 : 0;
      group.common_valid_tracks += row.baseline_triangulated && row.candidate_triangulated ? 1 : 0;
    }
    result.tracks.push_back(std::move(row));
  }

  copyStatistics(errorStatistics(baseline_errors, candidate_errors), &result);
  const HeldOutAcceptance verdict = evaluateHeldOutAcceptance(comparisonOf(result), thresholds);
  result.accepted = verdict.accepted;
  result.reason = verdict.reason;
  for (std::size_t i = 0; i < result.groups.size(); ++i) {
    HeldOutGroupEvaluation& group = result.groups[i];
    copyStatistics(errorStatistics(rows.baseline_errors[i], rows.candidate_errors[i]), &group);
    const HeldOutAcceptance group_verdict = evaluateHeldOutAcceptance(comparisonOf(group), thresholds);
    group.accepted = group_verdict.accepted;
    group.reason = group_verdict.reason;
  }
  if (!result.ownership_valid) {
    result.accepted = false;
    result.reason = "INVALID_CALIBRATION_GROUP_OWNERSHIP";
  }

  for (const Track& track : tracks) {
    const std::int32_t track_id = checkedTrackId(track);
    const auto observations = static_cast<std::uint32_t>(track.observations.size());
    if (partition.training_track_ids.count(track_id) != 0U) {
      result.training_observations += observations;
    } else if (partition.held_out_track_ids.count(track_id) != 0U) {
      result.held_out_observations += observations;
    }
  }
  result.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace

BaObservationPartition buildBaObservationPartition(const std::vector<Track>& tracks, std::uint64_t seed,
                                                   std::int32_t stride, bool require_held_out) {
  RASSERT(stride >= 2, 0x07ceb4ea7b7d319bULL, stride);
  BaObservationPartition partition;
  partition.seed = seed;
  partition.stride = stride;
  partition.ordered_hash = kFnvBasis;
  partition.canonical_hash = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> assignments;
  assignments.reserve(tracks.size());
  std::size_t natural_track_count = 0;
  for (const Track& track : tracks) {
    const std::int32_t track_id = checkedTrackId(track);
    if (track.evidence.source == CorrespondenceEvidenceSource::NaturalFeature) {
      ++natural_track_count;
    }
    const bool held_out = isHeldOutByPartitionRule(track, seed, stride);
    const auto inserted =
        held_out ? partition.held_out_track_ids.insert(track_id) : partition.training_track_ids.insert(track_id);
    RASSERT(inserted.second, 0xc6787050f226cf19ULL, track_id);
    RASSERT(!(held_out ? partition.training_track_ids : partition.held_out_track_ids).count(track_id),
            0xe8e76cf53276ddc9ULL, track_id);
    partition.ordered_hash = foldAssignment(partition.ordered_hash, track.track_id, held_out);
    assignments.emplace_back(track.track_id, held_out ? 1U : 0U);
  }
  std::sort(assignments.begin(), assignments.end());
  partition.canonical_hash = kFnvBasis;
  for (const auto& [track_id, flag] : assignments) {
    partition.canonical_hash = foldAssignment(partition.canonical_hash, track_id, flag != 0U);
  }
  const std::size_t total = partition.training_track_ids.size() + partition.held_out_track_ids.size();
  RASSERT(total == tracks.size(), 0xce0f05adac68ff9cULL, total, tracks.size());
  RASSERT(!require_held_out || !partition.held_out_track_ids.empty() ||
              natural_track_count < static_cast<std::size_t>(stride * 2),
          0xceadbdb037e86b81ULL, natural_track_count, stride);
  return partition;
}

HeldOutAcceptance evaluateHeldOutAcceptance(const HeldOutComparison& comparison,
                                            const HeldOutAcceptanceThresholds& thresholds) {
  const HeldOutAcceptanceThresholds& t = thresholds;
  RASSERT(std::isfinite(t.minimum_valid_tracks_ratio) && t.minimum_valid_tracks_ratio >= 0.0 &&
              t.minimum_valid_tracks_ratio <= 1.0 && std::isfinite(t.minimum_valid_observations_ratio) &&
              t.minimum_valid_observations_ratio >= 0.0 && t.minimum_valid_observations_ratio <= 1.0 &&
              std::isfinite(t.maximum_behind_observations_ratio) && t.maximum_behind_observations_ratio >= 0.0 &&
              std::isfinite(t.maximum_numerical_failures_ratio) && t.maximum_numerical_failures_ratio >= 0.0 &&
              std::isfinite(t.maximum_median_reprojection_ratio) && t.maximum_median_reprojection_ratio > 0.0 &&
              std::isfinite(t.maximum_p95_reprojection_ratio) && t.maximum_p95_reprojection_ratio > 0.0,
          0x1324c1bc74519ddcULL, t.minimum_valid_tracks_ratio, t.minimum_valid_observations_ratio,
          t.maximum_behind_observations_ratio, t.maximum_numerical_failures_ratio, t.maximum_median_reprojection_ratio,
          t.maximum_p95_reprojection_ratio);
  const auto d = [](std::int32_t value) { return static_cast<double>(value); };
  const HeldOutComparison& c = comparison;
  HeldOutAcceptance acceptance;
  if (c.common_valid_observations <= 0) {
    acceptance.reason = "NO_COMMON_VALID_HELD_OUT_OBSERVATIONS";
  } else if (d(c.baseline_valid_tracks) * t.minimum_valid_tracks_ratio > d(c.candidate_valid_tracks)) {
    acceptance.reason = "FEWER_HELD_OUT_VALID_TRACKS";
  } else if (d(c.baseline_valid_observations) * t.minimum_valid_observations_ratio >
             d(c.candidate_valid_observations)) {
    acceptance.reason = "FEWER_HELD_OUT_VALID_OBSERVATIONS";
  } else if (d(c.candidate_behind_observations) >
             d(c.baseline_behind_observations) * t.maximum_behind_observations_ratio) {
    acceptance.reason = "MORE_HELD_OUT_BEHIND_OBSERVATIONS";
  } else if (d(c.candidate_numerical_failures) >
             d(c.baseline_numerical_failures) * t.maximum_numerical_failures_ratio) {
    acceptance.reason = "MORE_HELD_OUT_NUMERICAL_FAILURES";
  } else if (!(c.baseline_median > 0.0 &&
               c.candidate_median < c.baseline_median * t.maximum_median_reprojection_ratio)) {
    acceptance.reason = "HELD_OUT_MEDIAN_NOT_IMPROVED";
  } else if (!(c.candidate_p95 < c.baseline_p95 * t.maximum_p95_reprojection_ratio)) {
    acceptance.reason = "HELD_OUT_P95_NOT_IMPROVED";
  } else {
    acceptance.accepted = true;
  }
  return acceptance;
}

HeldOutProposalEvaluation evaluateHeldOutProposalFrame(
    const std::vector<RegisteredCamera>& baseline_cameras, const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints, const BaObservationPartition& partition,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& baseline_calibrations,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& candidate_calibrations,
    const TrackTriangulationConfig& triangulation, const HeldOutAcceptanceThresholds& thresholds) {
  return evaluateHeldOut(baseline_cameras, candidate_cameras, tracks, keypoints, partition, baseline_calibrations,
                         candidate_calibrations, nullptr, triangulation, thresholds, "evaluateHeldOutProposalFrame");
}

HeldOutProposalEvaluation evaluateHeldOutProposalFrameByGroup(
    const std::vector<RegisteredCamera>& baseline_cameras, const std::vector<RegisteredCamera>& candidate_cameras,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints, const BaObservationPartition& partition,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& baseline_calibrations,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& candidate_calibrations,
    const std::unordered_map<std::int32_t, std::int32_t>& group_by_image, const TrackTriangulationConfig& triangulation,
    const HeldOutAcceptanceThresholds& thresholds) {
  return evaluateHeldOut(baseline_cameras, candidate_cameras, tracks, keypoints, partition, baseline_calibrations,
                         candidate_calibrations, &group_by_image, triangulation, thresholds,
                         "evaluateHeldOutProposalFrameByGroup");
}

std::int32_t evaluateHeldOutObservation(const RegisteredCamera& camera, const CentralCameraCalibration& centred,
                                        const std::array<double, 3>& point, double* u, double* v) {
  const double homogeneous[4] = {point[0], point[1], point[2], 1.0};
  if (centred.projection == CentralCameraProjection::Frame) {
    double local[3];
    worldPointToCamera(camera.pose.data(), homogeneous, local);
    if (!std::isfinite(local[2]) || !(local[2] > 1e-10)) {
      return 1;
    }
    if (!std::isfinite(local[0] / local[2]) || !std::isfinite(local[1] / local[2])) {
      return 1;
    }
  }
  const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(centred);
  double pixel_u = 0.0;
  double pixel_v = 0.0;
  if (!projectHomogeneousPoint(centred.projection, camera.pose.data(), homogeneous, intrinsics.data(),
                               static_cast<double>(centred.width), static_cast<double>(centred.height), false, &pixel_u,
                               &pixel_v) ||
      !std::isfinite(pixel_u) || !std::isfinite(pixel_v)) {
    return 2;
  }
  *u = pixel_u;
  *v = pixel_v;
  return 0;
}

TrackTriangulationResult retriangulateTracksFrame(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations_by_image,
    const TrackTriangulationConfig& config) {
  const std::unordered_map<std::int32_t, CentralCameraCalibration> centred =
      recentredCalibrations(frame_calibrations_by_image, "retriangulateTracksFrame");
  const std::unordered_set<std::int32_t> no_existing_points;
  return triangulateNewTracksWithKeypointsMetashape(cameras, tracks, no_existing_points, keypoints, centred, config,
                                                    nullptr);
}

PassiveRetriangulationMerge mergeRetriangulatedPassivePointsRetainingRejected(
    std::vector<TriangulatedPoint>* points, const std::unordered_set<std::int32_t>& passive_track_ids,
    const TrackTriangulationResult& retriangulation) {
  RASSERT(points != nullptr, 0x9b2e04c7d1f5a386ULL);
  std::unordered_map<std::int32_t, TriangulatedPoint*> candidate_by_track;
  candidate_by_track.reserve(points->size());
  for (TriangulatedPoint& point : *points) {
    const auto inserted = candidate_by_track.emplace(point.track_id, &point);
    RASSERT(inserted.second, 0x61d7a3f0c8e25b94ULL, point.track_id);
  }
  PassiveRetriangulationMerge merge;
  std::unordered_set<std::int32_t> replaced;
  replaced.reserve(retriangulation.points.size());
  for (const TriangulatedPoint& point : retriangulation.points) {
    RASSERT(passive_track_ids.count(point.track_id) == 1U, 0xc4a9e1d6b7203f58ULL, point.track_id);
    const auto unique_replacement = replaced.insert(point.track_id);
    RASSERT(unique_replacement.second, 0x0e5b8c3a7f9d1264ULL, point.track_id);
    const auto candidate = candidate_by_track.find(point.track_id);
    RASSERT(candidate != candidate_by_track.end(), 0x7ad2f6091e4c3b85ULL, point.track_id);
    candidate->second->x = point.x;
    candidate->second->y = point.y;
    candidate->second->z = point.z;
  }
  for (const std::int32_t track_id : passive_track_ids) {
    RASSERT(candidate_by_track.count(track_id) == 1U, 0x25f9b0e4d8a6c173ULL, track_id);
    if (replaced.count(track_id) == 1U) {
      merge.replaced_track_ids.push_back(track_id);
    } else {
      merge.retained_track_ids.push_back(track_id);
    }
  }
  std::sort(merge.replaced_track_ids.begin(), merge.replaced_track_ids.end());
  std::sort(merge.retained_track_ids.begin(), merge.retained_track_ids.end());
  merge.replaced_points = merge.replaced_track_ids.size();
  merge.retained_points = passive_track_ids.size() - merge.replaced_points;
  return merge;
}

TrackTriangulationConfig strictFrameRetriangulationConfig() {
  TrackTriangulationConfig config;
  config.minimum_angle_deg = 2.0;
  config.max_reprojection_error_px = 8.0;
  config.require_positive_depth = true;
  config.reject_conflicted_tracks = true;
  config.locate_first_camera_by_image = true;
  config.minimum_registered_observations = 2;
  config.maximum_workers = 1;
  config.validation = TrackTriangulationValidation::observing_track_strict;
  return config;
}

RigBaRetriangulation frameRetriangulationForRigBa() {
  return [](const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& tracks,
            const SfmKeypointMap& keypoints,
            const std::unordered_map<std::int32_t, CentralCameraCalibration>& calibration_by_image) {
    return retriangulateTracksFrame(cameras, tracks, keypoints, calibration_by_image,
                                    strictFrameRetriangulationConfig())
        .points;
  };
}

}  // namespace halvestra::algorithms::sfm
