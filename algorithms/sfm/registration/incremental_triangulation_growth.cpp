#include "algorithms/sfm/registration/incremental_triangulation_growth.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <span>

#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;
using geometry::Matrix34;
using geometry::Point2;
using geometry::PinholeIntrinsics;
using geometry::TriangulationView;
using Vector3 = std::array<double, 3>;

constexpr double kDegreesPerRadian = 180.0 / 3.141592653589793;

double secondsSince(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         1e9;
}

// A usable observation of a track: its pixel (or normalized) position and image.
struct UsableObservation {
  double x = 0.0;
  double y = 0.0;
  std::int32_t image_id = 0;
};

// The keypoint table is keyed by the image id sign-extended to 64 bits.
std::uint64_t keypointImageKey(std::int32_t image_id) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(image_id));
}

Vector3 centreOf(const RegisteredCamera& camera) { return {camera.pose[4], camera.pose[5], camera.pose[6]}; }

// Camera coordinates R^T (X - C) of a world point.
Vector3 cameraCoordinates(const RegisteredCamera& camera, const Vector3& point) {
  const std::array<double, 4> homogeneous{point[0], point[1], point[2], 1.0};
  Vector3 local{};
  worldPointToCamera(camera.pose.data(), homogeneous.data(), local.data());
  return local;
}

double depthIn(const RegisteredCamera& camera, const Vector3& point) { return cameraCoordinates(camera, point)[2]; }

double distance(const Vector3& a, const Vector3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The angle at X between the rays to the two centres, degrees (cosine clamped).
double rayAngleDegrees(const Vector3& point, const Vector3& centre_p, const Vector3& centre_q) {
  const Vector3 to_q{point[0] - centre_q[0], point[1] - centre_q[1], point[2] - centre_q[2]};
  const Vector3 to_p{point[0] - centre_p[0], point[1] - centre_p[1], point[2] - centre_p[2]};
  const double dot = to_q[0] * to_p[0] + to_q[1] * to_p[1] + to_q[2] * to_p[2];
  const double cosine = std::clamp(dot / (distance(point, centre_q) * distance(point, centre_p)), -1.0, 1.0);
  return std::acos(cosine) * kDegreesPerRadian;
}

bool finitePoint(const Vector3& point) {
  return std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]);
}

// World-to-camera transform of a registered camera: R^T and -R^T C.
TriangulationView triangulationViewOf(const RegisteredCamera& camera) {
  double r[3][3];
  quaternionRotationMatrix(camera.pose.data(), r);
  TriangulationView view;
  const Vector3 c = centreOf(camera);
  for (std::size_t row = 0; row < 3U; ++row) {
    for (std::size_t column = 0; column < 3U; ++column) {
      view.rotation[row * 3U + column] = r[column][row];
    }
    view.translation[row] = -(r[0][row] * c[0] + r[1][row] * c[1] + r[2][row] * c[2]);
  }
  return view;
}

// A registered image as the camera-model variant sees it.
struct RegisteredView {
  const RegisteredCamera* camera = nullptr;
  TriangulationView transform;
};

using TrackSlot = TrackTriangulationSlot;
using Status = TrackTriangulationStatus;

void countStatus(TrackTriangulationResult& result, Status status) {
  switch (status) {
    case Status::already:
      ++result.already;
      return;
    case Status::insufficient:
      ++result.insufficient;
      return;
    case Status::conflicted:
      ++result.conflicted;
      return;
    case Status::low_angle:
      ++result.low_angle;
      return;
    case Status::behind:
      ++result.behind;
      return;
    case Status::numerical:
      ++result.numerical;
      return;
    case Status::reprojection:
      ++result.reprojection;
      return;
    case Status::accepted:
      return;
  }
}

TriangulatedPoint makePoint(std::int32_t track_id, const Vector3& point, double angle, std::size_t observations) {
  TriangulatedPoint made;
  made.track_id = track_id;
  made.x = point[0];
  made.y = point[1];
  made.z = point[2];
  made.triangulation_angle_deg = angle;
  made.observation_count = static_cast<std::int32_t>(observations);
  return made;
}

// The two-view DLT of the geometry adapter for one pair: the point, or nothing when none came out or it
// is not finite.
std::optional<Vector3> triangulatePair(const RegisteredView& view_p, const RegisteredView& view_q,
                                       const UsableObservation& p, const UsableObservation& q,
                                       const CentralCameraCalibration& calibration_p,
                                       const CentralCameraCalibration& calibration_q) {
  const std::array<TriangulationView, 2> views{view_p.transform, view_q.transform};
  const std::array<std::vector<Point2>, 2> observations{std::vector<Point2>{Point2{p.x, p.y}},
                                                        std::vector<Point2>{Point2{q.x, q.y}}};
  const std::array<CentralCameraCalibration, 2> calibrations{calibration_p, calibration_q};
  const geometry::TriangulationResult triangulated =
      geometry::triangulatePointsMultiViewDlt(views, observations, calibrations);
  if (triangulated.points.empty()) {
    return std::nullopt;
  }
  const Vector3 point{triangulated.points[0].x, triangulated.points[0].y, triangulated.points[0].z};
  if (!finitePoint(point)) {
    return std::nullopt;
  }
  return point;
}

// The usable observations of a track and the registered images it was seen in. Returns false when an
// observing registered image has no calibration (the caller turns that into `numerical`).
template <class IsRegistered, class Position>
bool gatherUsableObservations(const Track& track, bool reject_conflicted, IsRegistered&& is_registered,
                              Position&& position, std::vector<UsableObservation>& usable,
                              std::unordered_set<std::int32_t>& seen) {
  for (const Observation& observation : track.observations) {
    const auto image_id = static_cast<std::int32_t>(observation.image_index);
    if (!is_registered(image_id)) {
      continue;
    }
    if (reject_conflicted && seen.count(image_id) != 0U) {
      usable.clear();
      break;
    }
    seen.insert(image_id);
    UsableObservation found{0.0, 0.0, image_id};
    switch (position(image_id, observation.keypoint_index, &found.x, &found.y)) {
      case 0:
        usable.push_back(found);
        break;
      case 1:  // no position: the observation is skipped, its image stays seen
        break;
      default:  // no calibration for the image
        return false;
    }
  }
  return true;
}

// Conflict and observation-count rules shared by both variants; nullopt when the track goes on.
std::optional<Status> screenObservations(const TrackTriangulationConfig& config,
                                         const std::vector<UsableObservation>& usable,
                                         const std::unordered_set<std::int32_t>& seen) {
  if (config.reject_conflicted_tracks && usable.empty() && !seen.empty()) {
    return Status::conflicted;
  }
  if (usable.size() < config.minimum_registered_observations) {
    return Status::insufficient;
  }
  return std::nullopt;
}

// The depth rule of the adjacent-pair mode: the point, or its negation, must lie in front of the camera.
std::optional<Vector3> adjacentDepthRule(bool require_positive_depth, const RegisteredCamera& camera,
                                         const Vector3& point) {
  if (!require_positive_depth || depthIn(camera, point) > 0.0) {
    return point;
  }
  const Vector3 negated{-point[0], -point[1], -point[2]};
  if (depthIn(camera, negated) > 0.0) {
    return negated;
  }
  return std::nullopt;
}

// The final check of the adjacent-pair mode over the best pair.
Status adjacentOutcome(const TrackTriangulationConfig& config, const std::vector<RegisteredCamera>& cameras,
                       bool have_best, double best_angle, const Vector3& best_point) {
  if (!have_best) {
    return Status::numerical;
  }
  if (best_angle < config.minimum_angle_deg) {
    return Status::low_angle;
  }
  if (config.require_positive_depth) {
    for (const RegisteredCamera& camera : cameras) {
      if (depthIn(camera, best_point) <= 0.0) {
        return Status::behind;
      }
    }
  }
  return Status::accepted;
}

struct MetashapeInputs {
  const std::vector<RegisteredCamera>& cameras;
  const std::vector<Track>& all_tracks;
  const std::unordered_set<std::int32_t>& existing_track_ids;
  const SfmKeypointMap& keypoints;
  const std::unordered_map<std::int32_t, CentralCameraCalibration>& metashape_calibrations;
  const TrackTriangulationConfig& config;
  const std::vector<std::size_t>* track_indices;
  const std::unordered_map<std::int32_t, RegisteredView>& registered_by_image;
};

void judgeStrict(const MetashapeInputs& in, const std::vector<UsableObservation>& usable, TrackSlot& slot) {
  const auto& registered_by_image = in.registered_by_image;
  const auto& metashape_calibrations = in.metashape_calibrations;
  const std::size_t m = usable.size();
  bool have_best = false;
  Vector3 best_point{};
  double best_angle = -1.0;
  double best_mean = std::numeric_limits<double>::infinity();
  double best_worst = std::numeric_limits<double>::infinity();
  bool low_angle = false;
  bool behind = false;
  bool reprojection = false;
  for (std::size_t p = 0; p < m; ++p) {
    for (std::size_t q = p + 1U; q < m; ++q) {
      const auto camera_a = registered_by_image.find(usable[p].image_id);
      const auto camera_b = registered_by_image.find(usable[q].image_id);
      RASSERT(camera_a != registered_by_image.end() && camera_b != registered_by_image.end(), 0x4d8a2f61c03e97b5ULL,
              usable[p].image_id, usable[q].image_id);
      const std::optional<Vector3> point =
          triangulatePair(camera_a->second, camera_b->second, usable[p], usable[q],
                          metashape_calibrations.at(usable[p].image_id), metashape_calibrations.at(usable[q].image_id));
      if (!point.has_value()) {
        continue;
      }
      const Vector3 centre_p = centreOf(*camera_a->second.camera);
      const Vector3 centre_q = centreOf(*camera_b->second.camera);
      if (!(distance(*point, centre_p) > 1e-15) || !(distance(*point, centre_q) > 1e-15)) {
        continue;
      }
      const double angle = rayAngleDegrees(*point, centre_p, centre_q);
      if (angle < in.config.minimum_angle_deg) {
        low_angle = true;
        continue;
      }
      double sum = 0.0;
      double worst = 0.0;
      bool abandoned = false;
      const std::array<double, 4> homogeneous{(*point)[0], (*point)[1], (*point)[2], 1.0};
      for (const UsableObservation& observation : usable) {
        const auto camera = registered_by_image.find(observation.image_id);
        RASSERT(camera != registered_by_image.end(), 0x9e07b35d1a6c48f2ULL, observation.image_id);
        const auto calibration = metashape_calibrations.find(observation.image_id);
        RASSERT(calibration != metashape_calibrations.end(), 0x27c5e9a4f16b03d8ULL, observation.image_id);
        const CentralCameraCalibration& lens = calibration->second;
        if (in.config.require_positive_depth && lens.projection == CentralCameraProjection::Frame &&
            !(depthIn(*camera->second.camera, *point) > 1e-12)) {
          behind = true;
          abandoned = true;
          break;
        }
        const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(lens);
        double u = 0.0;
        double v = 0.0;
        if (!projectHomogeneousPoint(lens.projection, camera->second.camera->pose.data(), homogeneous.data(),
                                     intrinsics.data(), static_cast<double>(lens.width),
                                     static_cast<double>(lens.height), false, &u, &v)) {
          abandoned = true;
          break;
        }
        const double error = std::hypot(u - observation.x, v - observation.y);
        if (!std::isfinite(error)) {
          abandoned = true;
          break;
        }
        sum += error;
        worst = std::max(worst, error);
      }
      if (abandoned) {
        continue;
      }
      const double mean = sum / static_cast<double>(m);
      if (worst > in.config.max_reprojection_error_px) {
        reprojection = true;
        continue;
      }
      // Pairs are visited in (p, q) order, so a full tie keeps the earlier pair.
      const bool better = !have_best || worst < best_worst || (worst == best_worst && mean < best_mean) ||
                          (worst == best_worst && mean == best_mean && angle > best_angle);
      if (better) {
        have_best = true;
        best_point = *point;
        best_angle = angle;
        best_mean = mean;
        best_worst = worst;
      }
    }
  }
  if (have_best) {
    slot.status = Status::accepted;
    slot.point = makePoint(slot.track_id, best_point, best_angle, m);
  } else if (reprojection) {
    slot.status = Status::reprojection;
  } else if (behind) {
    slot.status = Status::behind;
  } else if (low_angle) {
    slot.status = Status::low_angle;
  } else {
    slot.status = Status::numerical;
  }
}

void judgeAdjacent(const MetashapeInputs& in, const std::vector<UsableObservation>& usable, TrackSlot& slot) {
  const std::size_t m = usable.size();
  bool have_best = false;
  double best_angle = -1.0;
  Vector3 best_point{};
  for (std::size_t p = 0; p < m; ++p) {
    for (std::size_t q = p + 1U; q < m && q <= p + 2U; ++q) {
      const auto view_p = in.registered_by_image.find(usable[p].image_id);
      const auto view_q = in.registered_by_image.find(usable[q].image_id);
      if (view_p == in.registered_by_image.end() || view_q == in.registered_by_image.end()) {
        continue;
      }
      const std::optional<Vector3> triangulated = triangulatePair(
          view_p->second, view_q->second, usable[p], usable[q], in.metashape_calibrations.at(usable[p].image_id),
          in.metashape_calibrations.at(usable[q].image_id));
      if (!triangulated.has_value()) {
        continue;
      }
      const std::optional<Vector3> point =
          adjacentDepthRule(in.config.require_positive_depth, *view_p->second.camera, *triangulated);
      if (!point.has_value()) {
        continue;
      }
      const Vector3 centre_p = centreOf(*view_p->second.camera);
      const Vector3 centre_q = centreOf(*view_q->second.camera);
      if (distance(*point, centre_p) < 1e-15 || distance(*point, centre_q) < 1e-15) {
        continue;
      }
      const double angle = rayAngleDegrees(*point, centre_p, centre_q);
      if (angle > best_angle) {
        have_best = true;
        best_angle = angle;
        best_point = *point;
      }
    }
  }
  slot.status = adjacentOutcome(in.config, in.cameras, have_best, best_angle, best_point);
  if (slot.status == Status::accepted) {
    slot.point = makePoint(slot.track_id, best_point, best_angle, m);
  }
}

void triangulateTrackJob(const MetashapeInputs& in, std::size_t job, TrackSlot& slot) {
  const auto& all_tracks = in.all_tracks;
  const std::size_t track_index = in.track_indices != nullptr ? (*in.track_indices)[job] : job;
  RASSERT(track_index < all_tracks.size(), 0x6b13d0e8a4f29c57ULL, track_index, all_tracks.size());
  const Track& track = all_tracks[track_index];
  slot.track_id = static_cast<std::int32_t>(track.track_id);
  if (in.existing_track_ids.count(slot.track_id) != 0U) {
    slot.status = Status::already;
    return;
  }
  slot.attempted = true;
  std::vector<UsableObservation> usable;
  std::unordered_set<std::int32_t> seen;
  const bool calibrated = gatherUsableObservations(
      track, in.config.reject_conflicted_tracks,
      [&in](std::int32_t image_id) { return in.registered_by_image.count(image_id) != 0U; },
      [&in](std::int32_t image_id, std::uint64_t keypoint, double* x, double* y) {
        if (in.metashape_calibrations.count(image_id) == 0U) {
          return 2;
        }
        const SfmKeypointCoordinate* pixel = findObservationKeypoint(in.keypoints, keypointImageKey(image_id), keypoint);
        if (pixel == nullptr) {
          return 1;
        }
        *x = pixel->first;
        *y = pixel->second;
        return 0;
      },
      usable, seen);
  if (!calibrated) {
    slot.status = Status::numerical;
    return;
  }
  if (const std::optional<Status> screened = screenObservations(in.config, usable, seen)) {
    slot.status = *screened;
    return;
  }
  if (in.config.validation == TrackTriangulationValidation::observing_track_strict) {
    judgeStrict(in, usable, slot);
  } else {
    judgeAdjacent(in, usable, slot);
  }
}

}  // namespace

TrackTriangulationResult triangulateNewTracksWithKeypointsMetashape(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& all_tracks,
    const std::unordered_set<std::int32_t>& existing_track_ids, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& metashape_calibrations,
    const TrackTriangulationConfig& config, const std::vector<std::size_t>* track_indices) {
  const Clock::time_point start = Clock::now();
  TrackTriangulationResult result;
  result.minimum_angle_deg = config.minimum_angle_deg;
  if (config.validation == TrackTriangulationValidation::observing_track_strict) {
    RASSERT(std::isfinite(config.max_reprojection_error_px) && config.max_reprojection_error_px > 0.0,
            0x0f5e7a2c9d3b8146ULL, config.max_reprojection_error_px);
  }
  std::unordered_set<std::int32_t> registered;
  std::unordered_map<std::int32_t, RegisteredView> registered_by_image;
  registered.reserve(cameras.size());
  registered_by_image.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    const auto inserted = registered.insert(camera.image_id);
    RASSERT(inserted.second, 0xa83c51e7f0264d9bULL, camera.image_id);
    const auto mapped = registered_by_image.emplace(camera.image_id, RegisteredView{&camera, triangulationViewOf(camera)});
    RASSERT(mapped.second, 0x5c92e0b74a1fd836ULL, camera.image_id);
  }
  if (registered.size() < 2U) {
    result.elapsed = secondsSince(start);
    return result;
  }
  RASSERT(config.maximum_workers >= 1, 0xe14d7b3a60c2958fULL, config.maximum_workers);
  const std::size_t n = track_indices != nullptr ? track_indices->size() : all_tracks.size();
  std::vector<TrackSlot> slots(n);
  const MetashapeInputs inputs{cameras, all_tracks, existing_track_ids, keypoints, metashape_calibrations,
                               config, track_indices, registered_by_image};
  const std::int32_t workers = runBoundedIndexedOpenMpJobs(
      n, config.maximum_workers, [&](std::uint64_t job) { triangulateTrackJob(inputs, job, slots[job]); });

  result.attempted = static_cast<std::int32_t>(n);
  result.attempted_track_ids.reserve(n);
  result.points.reserve(n);
  for (TrackSlot& slot : slots) {
    if (slot.attempted) {
      result.attempted_track_ids.push_back(slot.track_id);
    }
    countStatus(result, slot.status);
    if (slot.status == Status::accepted) {
      RASSERT(slot.point.has_value(), 0x73b0f2d9c58e1a46ULL, slot.track_id);
      result.points.push_back(std::move(*slot.point));
    }
  }
  result.accepted = static_cast<std::int32_t>(result.points.size());
  result.elapsed = secondsSince(start);
  sfmLogLine(std::cerr) << "[triangulation_metashape] attempted=" << result.attempted << " workers=" << workers
                        << " accepted=" << result.accepted << " rejected(already=" << result.already
                        << " insufficient=" << result.insufficient << " conflicted=" << result.conflicted
                        << " low_angle=" << result.low_angle << " behind=" << result.behind
                        << " invalid=" << result.invalid << " numerical=" << result.numerical
                        << " reprojection=" << result.reprojection << ")"
                        << " elapsed=" << result.elapsed << "s\n";
  return result;
}

namespace {

// K [R^T | -R^T C], or [R^T | -R^T C] when K is dropped.
Matrix34 pinholeProjectionMatrix(const RegisteredCamera& camera, const PinholeIntrinsics& intrinsics, bool drop_k) {
  const TriangulationView view = triangulationViewOf(camera);
  const double f = drop_k ? 1.0 : intrinsics.f;
  const double cx = drop_k ? 0.0 : intrinsics.cx;
  const double cy = drop_k ? 0.0 : intrinsics.cy;
  const std::array<std::array<double, 3>, 3> k{{{f, 0.0, cx}, {0.0, f, cy}, {0.0, 0.0, 1.0}}};
  Matrix34 matrix{};
  for (std::size_t row = 0; row < 3U; ++row) {
    for (std::size_t column = 0; column < 4U; ++column) {
      double value = 0.0;
      for (std::size_t i = 0; i < 3U; ++i) {
        value += k[row][i] * (column < 3U ? view.rotation[i * 3U + column] : view.translation[i]);
      }
      matrix[row * 4U + column] = value;
    }
  }
  return matrix;
}

const RegisteredCamera* firstCameraOfImage(const std::vector<RegisteredCamera>& cameras, std::int32_t image_id) {
  const auto found = std::find_if(cameras.begin(), cameras.end(),
                                  [image_id](const RegisteredCamera& camera) { return camera.image_id == image_id; });
  return found == cameras.end() ? nullptr : &*found;
}

}  // namespace

TrackTriangulationResult triangulateNewTracksWithKeypointsPerImage(
    const std::vector<RegisteredCamera>& cameras, const std::vector<Track>& all_tracks,
    const std::unordered_set<std::int32_t>& existing_track_ids,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_by_image, const SfmKeypointMap& keypoints,
    const TrackTriangulationConfig& config, const std::vector<std::size_t>* track_indices) {
  const Clock::time_point start = Clock::now();
  TrackTriangulationResult result;
  result.minimum_angle_deg = config.minimum_angle_deg;
  const bool distorted = std::any_of(pinhole_by_image.begin(), pinhole_by_image.end(), [](const auto& entry) {
    return std::abs(entry.second.k1) > 1e-15 || std::abs(entry.second.k2) > 1e-15;
  });
  std::unordered_map<std::int32_t, Matrix34> projection_by_image;
  std::unordered_set<std::int32_t> registered;
  for (const RegisteredCamera& camera : cameras) {
    const auto intrinsics = pinhole_by_image.find(camera.image_id);
    if (intrinsics == pinhole_by_image.end()) {
      sfmLogLine(std::cerr) << "[triangulation] missing pinhole intrinsics for registered image=" << camera.image_id
                            << "\n";
      continue;
    }
    projection_by_image[camera.image_id] = pinholeProjectionMatrix(camera, intrinsics->second, distorted);
    registered.insert(camera.image_id);
  }
  if (registered.size() < 2U) {
    result.elapsed = secondsSince(start);
    return result;
  }
  const std::size_t n = track_indices != nullptr ? track_indices->size() : all_tracks.size();
  std::vector<UsableObservation> usable;
  std::unordered_set<std::int32_t> seen;
  for (std::size_t job = 0; job < n; ++job) {
    const std::size_t track_index = track_indices != nullptr ? (*track_indices)[job] : job;
    RASSERT(track_index < all_tracks.size(), 0x38e6a1f05b9d7c24ULL, track_index, all_tracks.size());
    ++result.attempted;
    const Track& track = all_tracks[track_index];
    const auto track_id = static_cast<std::int32_t>(track.track_id);
    if (existing_track_ids.count(track_id) != 0U) {
      ++result.already;
      continue;
    }
    result.attempted_track_ids.push_back(track_id);
    usable.clear();
    seen.clear();
    gatherUsableObservations(
        track, config.reject_conflicted_tracks,
        [&registered](std::int32_t image_id) { return registered.count(image_id) != 0U; },
        [&](std::int32_t image_id, std::uint64_t keypoint, double* x, double* y) {
          const SfmKeypointCoordinate* pixel = findObservationKeypoint(keypoints, keypointImageKey(image_id), keypoint);
          if (pixel == nullptr) {
            return 1;
          }
          if (!distorted) {
            *x = pixel->first;
            *y = pixel->second;
            return 0;
          }
          const auto intrinsics = pinhole_by_image.find(image_id);
          if (intrinsics == pinhole_by_image.end() ||
              !geometry::undistortPinholePixel(intrinsics->second, pixel->first, pixel->second, x, y)) {
            return 1;
          }
          return 0;
        },
        usable, seen);
    if (const std::optional<Status> screened = screenObservations(config, usable, seen)) {
      countStatus(result, *screened);
      continue;
    }
    const std::size_t m = usable.size();
    bool have_best = false;
    double best_angle = -1.0;
    Vector3 best_point{};
    for (std::size_t p = 0; p < m; ++p) {
      for (std::size_t q = p + 1U; q < m && q <= p + 2U; ++q) {
        const std::array<Point2, 1> observation_p{Point2{usable[p].x, usable[p].y}};
        const std::array<Point2, 1> observation_q{Point2{usable[q].x, usable[q].y}};
        const geometry::TriangulationResult triangulated =
            geometry::triangulatePoints(projection_by_image.at(usable[p].image_id),
                                        projection_by_image.at(usable[q].image_id), observation_p, observation_q);
        if (triangulated.points.empty()) {
          continue;
        }
        const geometry::TriangulatedHomogeneousPoint& h = triangulated.points[0];
        if (!std::isfinite(h.x) || !std::isfinite(h.y) || !std::isfinite(h.z) || !std::isfinite(h.w) ||
            std::abs(h.w) < 1e-15) {
          continue;
        }
        const RegisteredCamera* first =
            config.locate_first_camera_by_image ? firstCameraOfImage(cameras, usable[p].image_id) : &cameras.front();
        const RegisteredCamera* second = firstCameraOfImage(cameras, usable[q].image_id);
        if (first == nullptr || second == nullptr) {
          continue;
        }
        const std::optional<Vector3> point = adjacentDepthRule(config.require_positive_depth, *first, {h.x, h.y, h.z});
        if (!point.has_value()) {
          continue;
        }
        const Vector3 centre_p = centreOf(*first);
        const Vector3 centre_q = centreOf(*second);
        if (distance(*point, centre_p) < 1e-15 || distance(*point, centre_q) < 1e-15) {
          continue;
        }
        const double angle = rayAngleDegrees(*point, centre_p, centre_q);
        if (angle > best_angle) {
          have_best = true;
          best_angle = angle;
          best_point = *point;
        }
      }
    }
    const Status status = adjacentOutcome(config, cameras, have_best, best_angle, best_point);
    countStatus(result, status);
    if (status == Status::accepted) {
      result.points.push_back(makePoint(track_id, best_point, best_angle, m));
    }
  }
  result.accepted = static_cast<std::int32_t>(result.points.size());
  result.elapsed = secondsSince(start);
  sfmLogLine(std::cerr) << "[triangulation] attempted=" << result.attempted << " accepted=" << result.accepted
                        << " rejected(already=" << result.already << " insufficient=" << result.insufficient
                        << " conflicted=" << result.conflicted << " low_angle=" << result.low_angle
                        << " behind=" << result.behind << " invalid=" << result.invalid
                        << " numerical=" << result.numerical << ")"
                        << " elapsed=" << result.elapsed << "s\n";
  return result;
}

// --- Track observation index and merges --------------------------------------------------------------

TrackObservationIndex buildTrackObservationIndex(const std::vector<Track>& tracks, std::size_t image_count) {
  TrackObservationIndex index;
  index.track_indices_by_image.resize(image_count);
  std::unordered_set<std::uint64_t> images_of_track;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    images_of_track.clear();
    for (const Observation& observation : tracks[t].observations) {
      RASSERT(observation.image_index < image_count, 0x91f4c2a7e05db368ULL, observation.image_index, image_count);
      if (images_of_track.insert(observation.image_index).second) {
        index.track_indices_by_image[observation.image_index].push_back(t);
      }
    }
  }
  return index;
}

std::vector<std::size_t> selectTrackIndicesObservedInImages(std::size_t track_count, const TrackObservationIndex& index,
                                                            const std::vector<std::int32_t>& image_ids) {
  std::vector<std::uint8_t> selected(track_count, 0U);
  std::size_t selected_count = 0;
  for (const std::int32_t image_id : image_ids) {
    RASSERT(image_id >= 0 && static_cast<std::size_t>(image_id) < index.track_indices_by_image.size(),
            0x2db8e6f13a7c0594ULL, image_id, index.track_indices_by_image.size());
    for (const std::size_t track_index : index.track_indices_by_image[static_cast<std::size_t>(image_id)]) {
      RASSERT(track_index < track_count, 0xc4a07d95e2f1b683ULL, track_index, track_count);
      if (selected[track_index] == 0U) {
        selected[track_index] = 1U;
        ++selected_count;
      }
    }
  }
  std::vector<std::size_t> chosen;
  chosen.reserve(selected_count);
  for (std::size_t track_index = 0; track_index < track_count; ++track_index) {
    if (selected[track_index] != 0U) {
      chosen.push_back(track_index);
    }
  }
  return chosen;
}

std::vector<TriangulatedPoint> mergeRetriangulatedTrackIndexSubset(const std::vector<Track>& all_tracks,
                                                                   const std::vector<TriangulatedPoint>& existing_points,
                                                                   const std::vector<std::size_t>& track_indices,
                                                                   const std::vector<TriangulatedPoint>& new_points) {
  std::unordered_set<std::int32_t> affected_ids;
  affected_ids.reserve(track_indices.size());
  for (const std::size_t track_index : track_indices) {
    RASSERT(track_index < all_tracks.size(), 0x5f1e93b0d7a2c648ULL, track_index, all_tracks.size());
    const std::uint64_t track_id = all_tracks[track_index].track_id;
    RASSERT(track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x86c3d1a9f47e205bULL, track_id);
    const auto inserted = affected_ids.insert(static_cast<std::int32_t>(track_id));
    RASSERT(inserted.second, 0x1a9b6e4c07d3f285ULL, track_id);
  }
  return mergeRetriangulatedTrackIdSubset(all_tracks, existing_points, affected_ids, new_points);
}

std::vector<TriangulatedPoint> mergeRetriangulatedTrackIdSubset(const std::vector<Track>& all_tracks,
                                                                const std::vector<TriangulatedPoint>& existing_points,
                                                                const std::unordered_set<std::int32_t>& affected_ids,
                                                                const std::vector<TriangulatedPoint>& new_points) {
  std::unordered_map<std::int32_t, const TriangulatedPoint*> existing_by_id;
  existing_by_id.reserve(existing_points.size());
  for (const TriangulatedPoint& point : existing_points) {
    const auto inserted = existing_by_id.emplace(point.track_id, &point);
    RASSERT(inserted.second, 0xe7d40a2b3c91f56eULL, point.track_id);
  }
  std::unordered_map<std::int32_t, const TriangulatedPoint*> new_by_id;
  new_by_id.reserve(new_points.size());
  for (const TriangulatedPoint& point : new_points) {
    RASSERT(affected_ids.count(point.track_id) == 1U, 0x4b8f2c61a0e7d93cULL, point.track_id);
    const auto inserted = new_by_id.emplace(point.track_id, &point);
    RASSERT(inserted.second, 0xa05c7e3d92b1f846ULL, point.track_id);
  }
  std::vector<TriangulatedPoint> merged;
  merged.reserve(existing_points.size() + new_points.size());
  std::unordered_set<std::int32_t> canonical_ids;
  canonical_ids.reserve(all_tracks.size());
  for (const Track& track : all_tracks) {
    RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x7c2e95f0b4a1d368ULL,
            track.track_id);
    const auto track_id = static_cast<std::int32_t>(track.track_id);
    const auto canonical_inserted = canonical_ids.insert(track_id);
    RASSERT(canonical_inserted.second, 0xd391a6f28e5c0b47ULL, track.track_id);
    if (affected_ids.count(track_id) != 0U) {
      if (const auto found = new_by_id.find(track_id); found != new_by_id.end()) {
        merged.push_back(*found->second);
      }
    } else if (const auto found = existing_by_id.find(track_id); found != existing_by_id.end()) {
      merged.push_back(*found->second);
    }
  }
  return merged;
}

}  // namespace halvestra::algorithms::sfm
