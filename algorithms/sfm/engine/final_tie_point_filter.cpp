#include "algorithms/sfm/engine/final_tie_point_filter.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>

#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/engine/held_out_validator.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

using Position = std::array<double, 3>;
using CalibrationMap = std::unordered_map<std::int32_t, CentralCameraCalibration>;

struct Index {
  std::unordered_map<std::int32_t, const RegisteredCamera*> cameras;
  std::unordered_map<std::int32_t, const Track*> tracks;
};

struct PreparedObservation {
  std::uint64_t image_index = 0;
  std::uint64_t keypoint_index = 0;
  std::uint64_t ordinal = 0;
  const RegisteredCamera* camera = nullptr;
  const CentralCameraCalibration* calibration = nullptr;
  double x = 0.0;
  double y = 0.0;
};

struct SupportEntry {
  const PreparedObservation* observation = nullptr;
  double error = 0.0;
};
using Support = std::vector<SupportEntry>;

struct Candidate {
  Position position{};
  std::int32_t kind = 0;  // 0 the input position, 1 a pair seed
  std::size_t a = 0;
  std::size_t b = 0;
};

struct ConsensusResult {
  Position position{};
  Support support;
  double angle = 0.0;
  double mean_error = 0.0;
  double max_error = 0.0;
  std::int32_t kind = 0;
  std::size_t a = 0;
  std::size_t b = 0;
};

struct Consensus {
  bool found = false;
  TriangulatedPoint point;
  std::size_t support_size = 0;
  std::uint64_t candidate_seeds = 0;
  std::uint64_t eligible_pair_seeds = 0;
  std::uint64_t selected_pair_seeds = 0;
  std::uint64_t stable_candidate_seeds = 0;
  bool low_angle_support = false;
};

bool finitePoint(const TriangulatedPoint& point) {
  return std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z);
}

bool finiteCalibration(const CentralCameraCalibration& calibration) {
  const FrameCalibrationParameters values = makeFrameCalibrationParameters(calibration);
  return calibration.width > 0 && calibration.height > 0 && calibration.f > 0.0 &&
         std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

bool isFisheyeCentralProjection(CentralCameraProjection projection) {
  return projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
}

CentralCameraCalibration centredCalibration(const CentralCameraCalibration& calibration) {
  CentralCameraCalibration centred = calibration;
  centred.cx -= 0.5 * static_cast<double>(calibration.width);
  centred.cy -= 0.5 * static_cast<double>(calibration.height);
  return centred;
}

Index buildIndex(const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& tracks) {
  Index index;
  index.cameras.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    const auto inserted = index.cameras.emplace(camera.image_id, &camera);
    RASSERT(inserted.second, 0x1c5e9a07d3b2f846ULL, camera.image_id);
    RASSERT(std::all_of(camera.pose.begin(), camera.pose.end(), [](double value) { return std::isfinite(value); }),
            0x84f2b6d0a9e13c57ULL, camera.image_id);
  }
  index.tracks.reserve(tracks.size());
  for (const Track& track : tracks) {
    RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x5b3a1e8f07c6d294ULL,
            track.track_id);
    const auto inserted = index.tracks.emplace(static_cast<std::int32_t>(track.track_id), &track);
    RASSERT(inserted.second, 0xe9d6047a2c5b1f83ULL, track.track_id);
  }
  return index;
}

const Track& requireTrack(const Index& index, std::int32_t track_id) {
  const auto found = index.tracks.find(track_id);
  RASSERT(found != index.tracks.end(), 0x2f7c0d9b64e1a538ULL, track_id);
  return *found->second;
}

std::vector<PreparedObservation> prepareObservations(const Index& index, const Track& track,
                                                     const SfmKeypointMap& keypoints,
                                                     const CalibrationMap& calibrations) {
  RASSERT(track.observations.size() >= 2U, 0xa0e83c5f1b7d2964ULL, track.track_id, track.observations.size());
  std::vector<PreparedObservation> prepared;
  prepared.reserve(track.observations.size());
  for (std::size_t ordinal = 0; ordinal < track.observations.size(); ++ordinal) {
    const Observation& observation = track.observations[ordinal];
    RASSERT(observation.image_index <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            0x6d14f8b2e09ca375ULL, observation.image_index);
    const auto image_id = static_cast<std::int32_t>(observation.image_index);
    const auto camera = index.cameras.find(image_id);
    RASSERT(camera != index.cameras.end(), 0xc7a25e1094f3bd68ULL, image_id, track.track_id);
    const auto calibration = calibrations.find(image_id);
    RASSERT(calibration != calibrations.end(), 0x38b9d6f2a1e04c75ULL, image_id);
    RASSERT(finiteCalibration(calibration->second), 0xf5c0a7e38d2b1946ULL, image_id);
    const SfmKeypointCoordinate* keypoint =
        findObservationKeypoint(keypoints, observation.image_index, observation.keypoint_index);
    RASSERT(keypoint != nullptr, 0x4e1d8b7c06a9f253ULL, image_id, observation.keypoint_index);
    RASSERT(std::isfinite(keypoint->first) && std::isfinite(keypoint->second), 0x97f3a0c5d2e64b18ULL, image_id,
            observation.keypoint_index);
    prepared.push_back(PreparedObservation{observation.image_index, observation.keypoint_index, ordinal,
                                           camera->second, &calibration->second, keypoint->first, keypoint->second});
  }
  return prepared;
}

// The pixel error of the observation at P, or nothing when P does not project into its image.
std::optional<double> observationError(const Position& position, const PreparedObservation& observation) {
  const double point[4] = {position[0], position[1], position[2], 1.0};
  double camera_point[3];
  worldPointToCamera(observation.camera->pose.data(), point, camera_point);
  const CentralCameraCalibration& calibration = *observation.calibration;
  double u = 0.0;
  double v = 0.0;
  if (calibration.projection == CentralCameraProjection::Frame) {
    if (!(camera_point[2] > 1e-12)) {
      return std::nullopt;
    }
    const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(calibration);
    projectNormalizedFramePoint(camera_point[0] / camera_point[2], camera_point[1] / camera_point[2],
                                intrinsics.data(), &u, &v);
  } else {
    RASSERT(isFisheyeCentralProjection(calibration.projection), 0x0a6f2d9e5c31b784ULL,
            static_cast<std::uint32_t>(calibration.projection));
    const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(centredCalibration(calibration));
    if (!projectCameraPoint(calibration.projection, camera_point[0], camera_point[1], camera_point[2],
                            intrinsics.data(), static_cast<double>(calibration.width),
                            static_cast<double>(calibration.height), false, &u, &v)) {
      return std::nullopt;
    }
  }
  RASSERT(std::isfinite(u) && std::isfinite(v), 0xd3b84f1a7e06c295ULL, u, v);
  const double error = std::hypot(u - observation.x, v - observation.y);
  RASSERT(std::isfinite(error), 0x71e5c9a2b0f4d836ULL, error);
  return error;
}

double maximumAngleDegrees(const Position& position, const Support& support) {
  RASSERT(support.size() >= 2U, 0xb6a0d3e7f91c2458ULL, support.size());
  double maximum = 0.0;
  for (std::size_t i = 0; i < support.size(); ++i) {
    for (std::size_t j = i + 1; j < support.size(); ++j) {
      const std::array<double, 7>& pi = support[i].observation->camera->pose;
      const std::array<double, 7>& pj = support[j].observation->camera->pose;
      const double a[3] = {position[0] - pi[4], position[1] - pi[5], position[2] - pi[6]};
      const double b[3] = {position[0] - pj[4], position[1] - pj[5], position[2] - pj[6]};
      const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
      const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
      RASSERT(std::isfinite(na) && std::isfinite(nb) && na > 1e-15 && nb > 1e-15, 0x2c7e14b9a5d0f368ULL, na, nb);
      const double cosine = std::clamp((a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb), -1.0, 1.0);
      maximum = std::max(maximum, std::acos(cosine) * 180.0 / 3.141592653589793);
    }
  }
  RASSERT(std::isfinite(maximum), 0x8f0d5a63c2e1b947ULL, maximum);
  return maximum;
}

// Per image the best supporting observation at the position, in ascending image order.
Support supportAt(const Position& position, const std::vector<PreparedObservation>& observations,
                  double maximum_error) {
  std::map<std::uint64_t, SupportEntry> best_by_image;
  for (const PreparedObservation& observation : observations) {
    const std::optional<double> error = observationError(position, observation);
    if (!error.has_value() || *error > maximum_error) {
      continue;
    }
    const SupportEntry entry{&observation, *error};
    const auto [slot, inserted] = best_by_image.emplace(observation.image_index, entry);
    if (inserted) {
      continue;
    }
    const SupportEntry& held = slot->second;
    const bool better = entry.error < held.error ||
                        (entry.error == held.error &&
                         (observation.keypoint_index < held.observation->keypoint_index ||
                          (observation.keypoint_index == held.observation->keypoint_index &&
                           observation.ordinal < held.observation->ordinal)));
    if (better) {
      slot->second = entry;
    }
  }
  Support support;
  support.reserve(best_by_image.size());
  for (const auto& [image, entry] : best_by_image) {
    support.push_back(entry);
  }
  return support;
}

geometry::TriangulationView triangulationViewOf(const RegisteredCamera& camera) {
  double rotation[3][3];
  quaternionRotationMatrix(camera.pose.data(), rotation);
  geometry::TriangulationView view;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      view.rotation[static_cast<std::size_t>(row * 3 + column)] = rotation[column][row];  // R^T
    }
    view.translation[static_cast<std::size_t>(row)] =
        -(rotation[0][row] * camera.pose[4] + rotation[1][row] * camera.pose[5] + rotation[2][row] * camera.pose[6]);
  }
  return view;
}

std::optional<Position> triangulateSupport(const Support& support) {
  if (support.size() < 2U) {
    return std::nullopt;
  }
  std::vector<geometry::TriangulationView> views;
  std::vector<std::vector<geometry::Point2>> pixels;
  std::vector<CentralCameraCalibration> calibrations;
  views.reserve(support.size());
  pixels.reserve(support.size());
  calibrations.reserve(support.size());
  for (const SupportEntry& entry : support) {
    views.push_back(triangulationViewOf(*entry.observation->camera));
    pixels.push_back({geometry::Point2{entry.observation->x, entry.observation->y}});
    calibrations.push_back(centredCalibration(*entry.observation->calibration));
  }
  const geometry::TriangulationResult triangulated =
      geometry::triangulatePointsMultiViewDlt(views, pixels, calibrations);
  if (triangulated.points.empty()) {
    return std::nullopt;
  }
  const Position position{triangulated.points[0].x, triangulated.points[0].y, triangulated.points[0].z};
  if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2])) {
    return std::nullopt;
  }
  return position;
}

bool sameObservations(const Support& a, const Support& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].observation->image_index != b[i].observation->image_index ||
        a[i].observation->keypoint_index != b[i].observation->keypoint_index) {
      return false;
    }
  }
  return true;
}

// True when `candidate` beats `best` by support size, maximum and mean error, angle, seed kind and pair.
bool strictlyBetter(const ConsensusResult& candidate, const ConsensusResult& best) {
  if (candidate.support.size() != best.support.size()) {
    return candidate.support.size() > best.support.size();
  }
  if (candidate.max_error != best.max_error) {
    return candidate.max_error < best.max_error;
  }
  if (candidate.mean_error != best.mean_error) {
    return candidate.mean_error < best.mean_error;
  }
  if (candidate.angle != best.angle) {
    return candidate.angle > best.angle;
  }
  if (candidate.kind != best.kind) {
    return candidate.kind < best.kind;
  }
  if (candidate.a != best.a) {
    return candidate.a < best.a;
  }
  return candidate.b < best.b;
}

Consensus findConsensus(const TriangulatedPoint& point, const std::vector<PreparedObservation>& observations,
                        const FinalTiePointFilterConfig& config) {
  Consensus consensus;
  std::vector<Candidate> candidates;
  candidates.push_back(Candidate{Position{point.x, point.y, point.z}, 0, 0, 0});

  struct Pair {
    std::size_t a;
    std::size_t b;
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    for (std::size_t j = i + 1; j < observations.size(); ++j) {
      if (observations[i].image_index != observations[j].image_index) {
        pairs.push_back(Pair{i, j});
      }
    }
  }
  consensus.eligible_pair_seeds = pairs.size();
  const auto maximum_pairs = static_cast<std::size_t>(config.maximum_pair_seed_count);
  if (pairs.size() > maximum_pairs) {
    std::mt19937 generator = finalTiePointPairSampler(config.seed, point.track_id);
    const std::vector<std::size_t> order = sampleWithoutReplacement(pairs.size(), maximum_pairs, generator);
    std::vector<Pair> sampled;
    sampled.reserve(order.size());
    for (const std::size_t index : order) {
      sampled.push_back(pairs[index]);
    }
    pairs = std::move(sampled);
  }
  consensus.selected_pair_seeds = pairs.size();
  for (const Pair& selected : pairs) {
    RASSERT(selected.a < selected.b && selected.b < observations.size(), 0x5e92c0d7b3a1f486ULL, selected.a,
            selected.b);
    const Support two{SupportEntry{&observations[selected.a], 0.0}, SupportEntry{&observations[selected.b], 0.0}};
    const std::optional<Position> seeded = triangulateSupport(two);
    if (seeded.has_value()) {
      candidates.push_back(Candidate{*seeded, 1, selected.a, selected.b});
    }
  }
  consensus.candidate_seeds = candidates.size();

  const double limit = config.maximum_reprojection_error_pixels;
  std::optional<ConsensusResult> best;
  for (const Candidate& candidate : candidates) {
    Position current = candidate.position;
    std::optional<std::pair<Position, Support>> converged;
    for (std::int32_t iteration = 0; iteration < config.maximum_support_refinement_iterations; ++iteration) {
      const Support support = supportAt(current, observations, limit);
      if (support.size() < 2U) {
        break;
      }
      const std::optional<Position> refined = triangulateSupport(support);
      if (!refined.has_value()) {
        break;
      }
      Support reproduced = supportAt(*refined, observations, limit);
      if (sameObservations(support, reproduced)) {
        converged.emplace(*refined, std::move(reproduced));
        break;
      }
      current = *refined;
    }
    if (!converged.has_value()) {
      continue;
    }
    ++consensus.stable_candidate_seeds;
    const auto& [position, support] = *converged;
    const double angle = maximumAngleDegrees(position, support);
    if (angle < config.minimum_observing_angle_degrees) {
      consensus.low_angle_support = true;
      continue;
    }
    ConsensusResult result{position, support, angle, 0.0, 0.0, candidate.kind, candidate.a, candidate.b};
    double sum = 0.0;
    for (const SupportEntry& entry : support) {
      sum += entry.error;
      result.max_error = std::max(result.max_error, entry.error);
    }
    result.mean_error = sum / static_cast<double>(support.size());
    if (!best.has_value() || strictlyBetter(result, *best)) {
      best = std::move(result);
    }
  }
  if (best.has_value()) {
    consensus.found = true;
    consensus.point = point;
    consensus.point.x = best->position[0];
    consensus.point.y = best->position[1];
    consensus.point.z = best->position[2];
    consensus.point.triangulation_angle_deg = best->angle;
    consensus.point.observation_count = static_cast<std::int32_t>(best->support.size());
    consensus.support_size = best->support.size();
  }
  return consensus;
}

// Whole-track policy: every observation in its own image, each reprojecting within the limit, at least two,
// seen under the minimum angle.
bool passesWholeTrackTest(const TriangulatedPoint& point, const std::vector<PreparedObservation>& observations,
                          const FinalTiePointFilterConfig& config) {
  const Position position{point.x, point.y, point.z};
  std::unordered_set<std::uint64_t> images;
  Support support;
  for (const PreparedObservation& observation : observations) {
    if (!images.insert(observation.image_index).second) {
      return false;
    }
    const std::optional<double> error = observationError(position, observation);
    if (!error.has_value() || *error > config.maximum_reprojection_error_pixels) {
      return false;
    }
    support.push_back(SupportEntry{&observation, *error});
  }
  return support.size() >= 2U && maximumAngleDegrees(position, support) >= config.minimum_observing_angle_degrees;
}

void sortUnique(std::vector<std::int32_t>* values) {
  RASSERT(values != nullptr, 0x13c8f5e0a7d29b64ULL);
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
}

}  // namespace

std::mt19937 finalTiePointPairSampler(std::uint32_t seed, std::int32_t track_id) {
  std::seed_seq sequence{seed, static_cast<std::uint32_t>(track_id)};
  return std::mt19937(sequence);
}

std::uint32_t drawBoundedUniform(std::mt19937& generator, std::uint32_t bound) {
  RASSERT(bound > 0U, 0x7b2e9d4c10f6a583ULL);
  constexpr std::uint32_t kMaximum = 4294967295U;
  while (true) {
    const auto r = static_cast<std::uint32_t>(generator());
    if (r / bound < kMaximum / bound || kMaximum % bound == bound - 1U) {
      return r % bound;
    }
  }
}

std::vector<std::size_t> sampleWithoutReplacement(std::size_t count, std::size_t keep, std::mt19937& generator) {
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = i;
  }
  for (std::size_t t = 1; t < count; ++t) {
    const std::size_t j = drawBoundedUniform(generator, static_cast<std::uint32_t>(t + 1U));
    if (j != t) {
      std::swap(order[t], order[j]);
    }
  }
  order.resize(std::min(keep, count));
  return order;
}

FinalTiePointFilterReport filterFinalTiePoints(const std::vector<RegisteredCamera>& cameras,
                                               const std::vector<TriangulatedPoint>& points,
                                               const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
                                               const CalibrationMap& frame_calibrations_by_image,
                                               const FinalTiePointFilterConfig& config) {
  RASSERT(cameras.size() >= 2U, 0xe1a7c93f05d2b864ULL, cameras.size());
  RASSERT(std::isfinite(config.minimum_observing_angle_degrees) && config.minimum_observing_angle_degrees > 0.0,
          0x46d0f2b8e9a31c57ULL, config.minimum_observing_angle_degrees);
  RASSERT(std::isfinite(config.maximum_reprojection_error_pixels) && config.maximum_reprojection_error_pixels > 0.0,
          0x9c3b5e1a7f024d86ULL, config.maximum_reprojection_error_pixels);
  RASSERT(config.maximum_support_refinement_iterations > 0, 0x2a8f6d0c4b1e7935ULL,
          config.maximum_support_refinement_iterations);
  RASSERT(config.maximum_pair_seed_count > 0, 0xd5e1038a9c7f2b64ULL, config.maximum_pair_seed_count);
  RASSERT(config.maximum_workers > 0, 0x60b7c4f2e8d1a395ULL, config.maximum_workers);
  sfmLogLine(std::cout) << "[final-tie-point-filter] pair_seed_policy" << " maximum_pairs="
                        << config.maximum_pair_seed_count << " sampling=deterministic_without_replacement"
                        << " seed=" << config.seed << " maximum_workers=" << config.maximum_workers
                        << " all_pairs_at_or_below_limit=1" << '\n';

  const Index index = buildIndex(cameras, tracks);
  std::vector<std::vector<PreparedObservation>> prepared(points.size());
  std::unordered_set<std::int32_t> previous_policy;
  std::vector<Track> retriangulation_tracks;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const TriangulatedPoint& point = points[i];
    RASSERT(finitePoint(point), 0xa3f6e0d19b5c2847ULL, point.track_id);
    const Track& track = requireTrack(index, point.track_id);
    prepared[i] = prepareObservations(index, track, keypoints, frame_calibrations_by_image);
    if (passesWholeTrackTest(point, prepared[i], config)) {
      previous_policy.insert(point.track_id);
    } else {
      retriangulation_tracks.push_back(track);
    }
  }
  if (!retriangulation_tracks.empty()) {
    TrackTriangulationConfig triangulation = strictFrameRetriangulationConfig();
    triangulation.minimum_angle_deg = config.minimum_observing_angle_degrees;
    triangulation.max_reprojection_error_px = config.maximum_reprojection_error_pixels;
    triangulation.maximum_workers = config.maximum_workers;
    const TrackTriangulationResult retriangulated =
        retriangulateTracksFrame(cameras, retriangulation_tracks, keypoints, frame_calibrations_by_image, triangulation);
    for (const TriangulatedPoint& accepted : retriangulated.points) {
      previous_policy.insert(accepted.track_id);
    }
  }

  std::vector<Consensus> slots(points.size());
  std::int32_t workers = 0;
  {
    const ScopedSynchronizedSfmLogOutput synchronized;
    workers = runBoundedIndexedOpenMpJobs(points.size(), config.maximum_workers, [&](std::uint64_t i) {
      slots[i] = findConsensus(points[i], prepared[i], config);
    });
  }
  sfmLogLine(std::cout) << "[final-tie-point-filter] consensus_execution" << " points=" << points.size()
                        << " workers=" << workers << '\n';

  FinalTiePointFilterReport report;
  report.input_points = points.size();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Consensus& slot = slots[i];
    const std::int32_t track_id = points[i].track_id;
    const std::uint64_t prepared_count = prepared[i].size();
    report.input_observations += prepared_count;
    report.candidate_seeds += slot.candidate_seeds;
    report.eligible_pair_seeds += slot.eligible_pair_seeds;
    report.selected_pair_seeds += slot.selected_pair_seeds;
    report.stable_candidate_seeds += slot.stable_candidate_seeds;
    if (slot.selected_pair_seeds < slot.eligible_pair_seeds) {
      ++report.points_with_sampled_pair_seeds;
    }
    if (slot.found) {
      report.points.push_back(slot.point);
      report.retained_track_ids.push_back(track_id);
      report.consensus_track_ids.push_back(track_id);
      report.retained_support_observations += slot.support_size;
      const std::uint64_t excluded = prepared_count - slot.support_size;
      report.excluded_observations += excluded;
      if (excluded != 0U) {
        ++report.points_with_excluded_observations;
      }
      if (previous_policy.count(track_id) == 0U) {
        report.restored_track_ids.push_back(track_id);
      }
    } else {
      report.removed_point_observations += prepared_count;
      report.removed_track_ids.push_back(track_id);
      if (slot.low_angle_support) {
        ++report.removed_low_angle_support_points;
      } else {
        ++report.removed_no_stable_support_points;
      }
    }
  }
  report.retained_points = report.points.size();
  report.removed_points = report.input_points - report.retained_points;
  report.restored_points = report.restored_track_ids.size();
  const std::unordered_set<std::int32_t> retained(report.retained_track_ids.begin(), report.retained_track_ids.end());
  for (const std::int32_t track_id : previous_policy) {
    if (retained.count(track_id) == 0U) {
      ++report.lost_vs_previous_policy_points;
    }
  }
  RASSERT(report.input_observations ==
              report.retained_support_observations + report.excluded_observations + report.removed_point_observations,
          0x0f4d7b2e9a6c1538ULL, report.input_observations);
  RASSERT(report.removed_points == report.removed_no_stable_support_points + report.removed_low_angle_support_points,
          0xc9e2a51f3d08b746ULL, report.removed_points);
  sortUnique(&report.retained_track_ids);
  sortUnique(&report.removed_track_ids);
  sortUnique(&report.restored_track_ids);
  sortUnique(&report.consensus_track_ids);
  return report;
}

}  // namespace halvestra::algorithms::sfm
