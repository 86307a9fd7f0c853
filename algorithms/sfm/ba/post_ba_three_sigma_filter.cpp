#include "algorithms/sfm/ba/post_ba_three_sigma_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

constexpr std::uint64_t kMaxInt32 = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr double kMadScale = 1.4826;
constexpr double kMinimumScaledMad = 1e-9;

struct CameraResiduals {
  std::vector<double> residuals;
  std::int32_t invalid = 0;
  double median = -1.0;
  double scaled_mad = -1.0;
  double threshold = -1.0;
  std::int32_t removed = 0;
};

using ObservationKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // track, image, keypoint

// The middle value, or the mean of the two middle values of an even count; values is not empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

std::optional<std::array<double, 2>> projectPointIntoRegisteredCamera(const RegisteredCamera& camera,
                                                                      const TriangulatedPoint& point,
                                                                      const FrameCalibrationParameters& intrinsics) {
  const auto& pose = camera.pose;
  const double norm = std::sqrt(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] + pose[3] * pose[3]);
  if (!(norm > 0.0) || !std::isfinite(norm)) {
    return std::nullopt;
  }
  const double q[4] = {pose[0] / norm, pose[1] / norm, pose[2] / norm, pose[3] / norm};
  double R[3][3];
  quaternionRotationMatrix(q, R);
  const double d[3] = {point.x - pose[4], point.y - pose[5], point.z - pose[6]};
  double p[3];
  for (int k = 0; k < 3; ++k) {
    p[k] = R[0][k] * d[0] + R[1][k] * d[1] + R[2][k] * d[2];
  }
  if (!(p[2] > 0.0) || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
    return std::nullopt;
  }
  std::array<double, 2> pixel{};
  projectNormalizedFramePoint(p[0] / p[2], p[1] / p[2], intrinsics.data(), &pixel[0], &pixel[1]);
  if (!std::isfinite(pixel[0]) || !std::isfinite(pixel[1])) {
    return std::nullopt;
  }
  return pixel;
}

PostBaThreeSigmaFilterResult buildPostBaThreeSigmaFilteredTracks(
    const StagedBaInput& input, const std::vector<RegisteredCamera>& cameras,
    const std::vector<TriangulatedPoint>& points, const std::vector<FrameCalibrationGroup>& calibration_groups,
    const StagedBaConfig& config) {
  RASSERT(config.post_ba_sigma_multiplier > 0.0 && std::isfinite(config.post_ba_sigma_multiplier),
          0x3f9a61c0d5e2b784ULL, config.post_ba_sigma_multiplier);
  RASSERT(config.post_ba_sigma_min_camera_samples >= 2, 0x8c14e07b3a6f59d2ULL, config.post_ba_sigma_min_camera_samples);
  const double k = config.post_ba_sigma_multiplier;
  const auto minimum_samples = static_cast<std::size_t>(config.post_ba_sigma_min_camera_samples);

  PostBaThreeSigmaFilterResult result;
  result.tracks = input.tracks;
  PostBaThreeSigmaReport& report = result.report;
  report.requested = true;
  report.applied = true;
  report.multiplier = k;
  report.minimum_camera_samples = config.post_ba_sigma_min_camera_samples;

  std::unordered_map<std::int32_t, const RegisteredCamera*> camera_by_image;
  camera_by_image.reserve(cameras.size());
  for (const RegisteredCamera& camera : cameras) {
    const auto inserted = camera_by_image.emplace(camera.image_id, &camera);
    RASSERT(inserted.second, 0x51d7ae20c9b3f846ULL, camera.image_id);
  }
  std::unordered_map<std::int32_t, const TriangulatedPoint*> point_by_track;
  point_by_track.reserve(points.size());
  for (const TriangulatedPoint& point : points) {
    const auto inserted = point_by_track.emplace(point.track_id, &point);
    RASSERT(inserted.second, 0x0b6e93f2d84ac517ULL, point.track_id);
  }
  std::unordered_map<std::int32_t, FrameCalibrationParameters> intrinsics_by_group;
  intrinsics_by_group.reserve(calibration_groups.size());
  for (const FrameCalibrationGroup& group : calibration_groups) {
    const auto inserted = intrinsics_by_group.emplace(group.group_id, makeFrameCalibrationParameters(group.calibration));
    RASSERT(inserted.second, 0xe27c05b9a1f6d348ULL, group.group_id);
  }

  std::map<std::int32_t, CameraResiduals> per_camera;
  std::map<ObservationKey, double> residual_by_observation;
  for (const Track& track : input.tracks) {
    if (track.track_id > kMaxInt32) {
      continue;
    }
    const auto track_id = static_cast<std::int32_t>(track.track_id);
    const auto point = point_by_track.find(track_id);
    if (point == point_by_track.end() || input.excluded_track_ids.contains(track_id)) {
      continue;
    }
    for (const Observation& observation : track.observations) {
      if (observation.image_index > kMaxInt32) {
        continue;
      }
      const auto image_id = static_cast<std::int32_t>(observation.image_index);
      const auto camera = camera_by_image.find(image_id);
      if (camera == camera_by_image.end()) {
        continue;
      }
      ++report.input_observations;
      CameraResiduals& entry = per_camera[image_id];
      const auto group = input.calibration_group_by_image.find(image_id);
      const SfmKeypointCoordinate* keypoint =
          findObservationKeypoint(input.keypoint_table, observation.image_index, observation.keypoint_index);
      const auto intrinsics = group == input.calibration_group_by_image.end()
                                  ? intrinsics_by_group.end()
                                  : intrinsics_by_group.find(group->second);
      std::optional<std::array<double, 2>> pixel;
      if (keypoint != nullptr && intrinsics != intrinsics_by_group.end()) {
        pixel = projectPointIntoRegisteredCamera(*camera->second, *point->second, intrinsics->second);
      }
      const double residual =
          pixel.has_value() ? std::hypot((*pixel)[0] - keypoint->first, (*pixel)[1] - keypoint->second)
                            : std::numeric_limits<double>::quiet_NaN();
      if (std::isfinite(residual)) {
        entry.residuals.push_back(residual);
        const auto inserted = residual_by_observation.emplace(
            ObservationKey{track.track_id, observation.image_index, observation.keypoint_index}, residual);
        RASSERT(inserted.second, 0x7a2d58e1c0f94b63ULL, track.track_id, observation.image_index,
                observation.keypoint_index);
      } else {
        ++entry.invalid;
      }
    }
  }

  for (auto& [image_id, entry] : per_camera) {
    report.valid_samples += static_cast<std::int32_t>(entry.residuals.size());
    report.behind_or_invalid += entry.invalid;
    if (entry.residuals.size() < minimum_samples) {
      continue;
    }
    entry.median = median(entry.residuals);
    std::vector<double> deviations;
    deviations.reserve(entry.residuals.size());
    for (const double r : entry.residuals) {
      deviations.push_back(std::abs(r - entry.median));
    }
    const double scaled = kMadScale * median(std::move(deviations));
    entry.scaled_mad = scaled > kMinimumScaledMad ? scaled : kMinimumScaledMad;  // NaN gives the floor
    entry.threshold = entry.median + k * entry.scaled_mad;
  }

  for (Track& track : result.tracks) {
    const std::size_t before = track.observations.size();
    std::erase_if(track.observations, [&](const Observation& observation) {
      if (observation.image_index > kMaxInt32) {
        return false;
      }
      const auto entry = per_camera.find(static_cast<std::int32_t>(observation.image_index));
      if (entry == per_camera.end() || !(entry->second.threshold >= 0.0)) {
        return false;
      }
      const auto residual = residual_by_observation.find(
          ObservationKey{track.track_id, observation.image_index, observation.keypoint_index});
      if (residual == residual_by_observation.end() || !(residual->second > entry->second.threshold)) {
        return false;
      }
      ++entry->second.removed;
      ++report.removed;
      return true;
    });
    if (track.observations.size() != before) {
      ++report.affected_tracks;
      if (track.observations.size() < 2U) {
        ++report.underconstrained_tracks;
      }
    }
  }

  report.cameras.reserve(per_camera.size());
  for (const auto& [image_id, entry] : per_camera) {
    PostBaThreeSigmaCameraReport camera;
    camera.image_id = image_id;
    camera.samples = static_cast<std::int32_t>(entry.residuals.size());
    camera.invalid = entry.invalid;
    camera.removed = entry.removed;
    camera.median_px = entry.median;
    camera.scaled_mad_px = entry.scaled_mad;
    camera.threshold_px = entry.threshold;
    report.cameras.push_back(camera);
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm::ba
