#include "algorithms/sfm/engine/track_reactivation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;

// One observation the registered cameras can explain.
struct RegisteredObservation {
  const RegisteredCamera* camera = nullptr;
  const CentralCameraCalibration* calibration = nullptr;  // centred principal point
  std::uint64_t image_id = 0;
  std::uint64_t keypoint_index = 0;
  geometry::Point2 pixel{};
};

// World to camera of a camera-to-world pose: rotation R^T (row-major) and translation -R^T c.
geometry::TriangulationView worldToCamera(const RegisteredCamera& camera) {
  const std::array<double, 12> projection = poseProjectionMatrix(camera.pose);
  geometry::TriangulationView view;
  for (std::size_t row = 0; row < 3U; ++row) {
    for (std::size_t column = 0; column < 3U; ++column) {
      view.rotation[row * 3U + column] = projection[row * 4U + column];
    }
    view.translation[row] = projection[row * 4U + 3U];
  }
  return view;
}

// The widest angle between the rays from the point to the camera centres, degrees.
double widestRayAngle(const std::array<double, 3>& point, const std::vector<const RegisteredCamera*>& cameras) {
  double widest = 0.0;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    for (std::size_t j = i + 1U; j < cameras.size(); ++j) {
      std::array<double, 3> a{};
      std::array<double, 3> b{};
      for (std::size_t k = 0; k < 3U; ++k) {
        a[k] = cameras[i]->pose[4U + k] - point[k];
        b[k] = cameras[j]->pose[4U + k] - point[k];
      }
      const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
      const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
      if (na == 0.0 || nb == 0.0) {
        continue;
      }
      const double cosine = std::clamp((a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb), -1.0, 1.0);
      widest = std::max(widest, std::acos(cosine) * kRadiansToDegrees);
    }
  }
  return widest;
}

}  // namespace

DeferredTrackValidationResult& validateDeferredTracks(DeferredTrackValidationResult& result,
                                                      const std::vector<FeatureTrack>& deferred_tracks,
                                                      const std::vector<RegisteredCamera>& cameras,
                                                      const SfmKeypointMap& keypoints,
                                                      const CameraInsertionCalibrationState& calibrations,
                                                      std::int32_t next_track_id,
                                                      const DeferredTrackValidationConfig& config) {
  RASSERT(config.minimum_registered_observations >= 3 && config.minimum_triangulation_angle_deg > 0.0 &&
              config.maximum_mean_reprojection_px > 0.0 &&
              config.maximum_reprojection_px >= config.maximum_mean_reprojection_px &&
              config.maximum_held_out_reprojection_px > 0.0 && config.deterministic_seed == 2391U && next_track_id >= 0,
          0x3e6b0d9c2a7f5148ULL, config.minimum_registered_observations, next_track_id);
  const auto start = std::chrono::steady_clock::now();
  result = DeferredTrackValidationResult{};
  result.input_pending = deferred_tracks.size();

  std::unordered_map<std::uint64_t, const RegisteredCamera*> camera_by_image;
  for (const RegisteredCamera& camera : cameras) {
    const bool inserted = camera_by_image.emplace(static_cast<std::uint64_t>(camera.image_id), &camera).second;
    RASSERT(inserted, 0x71c4a8e2d05b3f96ULL, camera.image_id);
  }
  std::unordered_map<std::uint64_t, CentralCameraCalibration> calibration_by_image;
  for (const RegisteredCamera& camera : cameras) {
    const auto owner = calibrations.group_by_image.find(camera.image_id);
    if (owner == calibrations.group_by_image.end()) {
      ++result.rejection_counts["missing_calibration_owner"];
      continue;
    }
    const auto group = std::find_if(calibrations.groups.begin(), calibrations.groups.end(),
                                    [&](const CameraInsertionCalibrationGroup& g) { return g.group_id == owner->second; });
    if (group == calibrations.groups.end()) {
      ++result.rejection_counts["missing_calibration_group"];
      continue;
    }
    calibration_by_image.emplace(static_cast<std::uint64_t>(camera.image_id),
                                 centredFrameCalibration(group->calibration));
  }

  const auto reject = [&result](const char* reason) { ++result.rejection_counts[reason]; };
  std::vector<RegisteredObservation> observed;
  std::unordered_set<std::uint64_t> images;
  for (const FeatureTrack& track : deferred_tracks) {
    observed.clear();
    observed.reserve(track.observations.size());
    images.clear();
    bool duplicate = false;
    for (const Observation& observation : track.observations) {
      if (!images.insert(observation.image_index).second) {
        duplicate = true;
        break;
      }
      const auto camera = camera_by_image.find(observation.image_index);
      const auto calibration = calibration_by_image.find(observation.image_index);
      if (camera == camera_by_image.end() || calibration == calibration_by_image.end()) {
        continue;
      }
      const SfmKeypointCoordinate* pixel =
          findObservationKeypoint(keypoints, observation.image_index, observation.keypoint_index);
      if (pixel == nullptr) {
        continue;
      }
      observed.push_back(RegisteredObservation{camera->second, &calibration->second, observation.image_index,
                                               observation.keypoint_index, {pixel->first, pixel->second}});
    }
    if (duplicate) {
      reject("duplicate_image");
      continue;
    }
    std::sort(observed.begin(), observed.end(), [](const RegisteredObservation& a, const RegisteredObservation& b) {
      return a.image_id != b.image_id ? a.image_id < b.image_id : a.keypoint_index < b.keypoint_index;
    });
    const std::size_t n = observed.size();
    if (n < static_cast<std::size_t>(config.minimum_registered_observations)) {
      reject("insufficient_registered_observations");
      continue;
    }
    ++result.eligible;
    const std::uint64_t mixed = static_cast<std::uint64_t>(config.deterministic_seed) + track.track_id * 0x9E3779B97F4A7C15ULL;
    const std::size_t held_out = static_cast<std::size_t>(mixed % n);

    std::vector<geometry::TriangulationView> views;
    std::vector<std::vector<geometry::Point2>> pixels;
    std::vector<CentralCameraCalibration> view_calibrations;
    std::vector<const RegisteredCamera*> used_cameras;
    views.reserve(n - 1U);
    pixels.reserve(n - 1U);
    view_calibrations.reserve(n - 1U);
    used_cameras.reserve(n - 1U);
    for (std::size_t i = 0; i < n; ++i) {
      if (i == held_out) {
        continue;
      }
      views.push_back(worldToCamera(*observed[i].camera));
      pixels.push_back({observed[i].pixel});
      view_calibrations.push_back(*observed[i].calibration);
      used_cameras.push_back(observed[i].camera);
    }
    const geometry::TriangulationResult triangulated =
        geometry::triangulatePointsMultiViewDlt(views, pixels, view_calibrations);
    if (triangulated.points.size() != 1U) {
      reject("triangulation_failed");
      continue;
    }
    const std::array<double, 3> point{triangulated.points[0].x, triangulated.points[0].y, triangulated.points[0].z};
    if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2])) {
      reject("nonfinite_point");
      continue;
    }
    const double angle = widestRayAngle(point, used_cameras);
    if (angle < config.minimum_triangulation_angle_deg) {
      reject("low_angle");
      continue;
    }
    const std::array<double, 4> homogeneous{point[0], point[1], point[2], 1.0};
    const char* failure = nullptr;
    double held_out_error = 0.0;
    double maximum_error = 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n && failure == nullptr; ++i) {
      const CentralCameraCalibration& calibration = *observed[i].calibration;
      const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(calibration);
      double u = 0.0;
      double v = 0.0;
      if (!projectHomogeneousPoint(calibration.projection, observed[i].camera->pose.data(), homogeneous.data(),
                                   intrinsics.data(), static_cast<double>(calibration.width),
                                   static_cast<double>(calibration.height), false, &u, &v)) {
        failure = calibration.projection == CentralCameraProjection::Frame ? "nonpositive_depth" : "invalid_projection";
        break;
      }
      const double error = std::hypot(u - observed[i].pixel[0], v - observed[i].pixel[1]);
      if (!std::isfinite(error)) {
        failure = "nonfinite_reprojection";
        break;
      }
      if (i == held_out) {
        held_out_error = error;
      }
      maximum_error = std::max(maximum_error, error);
      sum += error;
    }
    if (failure != nullptr) {
      reject(failure);
      continue;
    }
    if (held_out_error > config.maximum_held_out_reprojection_px) {
      reject("held_out_error");
      continue;
    }
    if (sum / static_cast<double>(n) > config.maximum_mean_reprojection_px) {
      reject("mean_error");
      continue;
    }
    if (maximum_error > config.maximum_reprojection_px) {
      reject("max_error");
      continue;
    }
    FeatureTrack accepted = track;
    accepted.track_id = static_cast<std::uint64_t>(next_track_id);
    result.accepted_tracks.push_back(std::move(accepted));
    result.source_track_ids.push_back(track.track_id);
    TriangulatedPoint accepted_point;
    accepted_point.track_id = next_track_id;
    accepted_point.x = point[0];
    accepted_point.y = point[1];
    accepted_point.z = point[2];
    accepted_point.triangulation_angle_deg = angle;
    accepted_point.observation_count = static_cast<std::int32_t>(n);
    result.accepted_points.push_back(std::move(accepted_point));
    ++next_track_id;
  }
  result.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace halvestra::algorithms::sfm
