#include "algorithms/sfm/registration/pnp_point_quality_filter.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>

#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One registered camera with its calibration resolved once per call.
struct PreparedRegisteredView {
  const RegisteredCamera* camera = nullptr;                  // null in the slot of an unregistered image
  const CentralCameraCalibration* calibration = nullptr;     // the frame calibration, or null
  const geometry::PinholeIntrinsics* pinhole = nullptr;      // looked up only without a frame calibration
  FrameCalibrationParameters intrinsics{};                   // the frame calibration's 13 intrinsics
};

// Dense slots below the keypoint table's dense image capacity, a hash map above it.
class PreparedViews {
 public:
  PreparedViews(std::size_t dense_capacity, std::size_t registered_count) : dense_(dense_capacity) {
    sparse_.reserve(registered_count);
  }

  PreparedRegisteredView& slot(std::int32_t image_id) {
    if (image_id >= 0 && static_cast<std::size_t>(image_id) < dense_.size()) {
      return dense_[static_cast<std::size_t>(image_id)];
    }
    return sparse_[image_id];
  }

  const PreparedRegisteredView* find(std::uint64_t image_index) const {
    if (image_index < dense_.size()) {
      return &dense_[image_index];
    }
    const auto found = sparse_.find(static_cast<std::int32_t>(image_index));
    return found == sparse_.end() ? nullptr : &found->second;
  }

  std::size_t denseCapacity() const { return dense_.size(); }
  std::size_t sparseEntries() const { return sparse_.size(); }

 private:
  std::vector<PreparedRegisteredView> dense_;
  std::unordered_map<std::int32_t, PreparedRegisteredView> sparse_;
};

// The pixel of the point in the view, or nothing when the whole point is to be rejected.
std::optional<std::array<double, 2>> projectInView(const PreparedRegisteredView& view, const TriangulatedPoint& point) {
  const std::array<double, 4> homogeneous{point.x, point.y, point.z, 1.0};
  double u = 0.0;
  double v = 0.0;
  if (view.calibration != nullptr) {
    if (!projectHomogeneousPoint(view.calibration->projection, view.camera->pose.data(), homogeneous.data(),
                                 view.intrinsics.data(), static_cast<double>(view.calibration->width),
                                 static_cast<double>(view.calibration->height), false, &u, &v)) {
      return std::nullopt;
    }
    return std::array<double, 2>{u, v};
  }
  if (view.pinhole == nullptr) {
    return std::nullopt;
  }
  double local[3];
  worldPointToCamera(view.camera->pose.data(), homogeneous.data(), local);
  if (!(local[2] > kPnpPointMinimumPinholeDepth)) {
    return std::nullopt;
  }
  if (!geometry::projectNormalizedPinholePoint(*view.pinhole, local[0] / local[2], local[1] / local[2], &u, &v)) {
    return std::nullopt;
  }
  return std::array<double, 2>{u, v};
}

bool goodPoint(const TriangulatedPoint& point, const FeatureTrackLookup& lookup, const PreparedViews& views,
               const SfmKeypointMap& keypoints) {
  const Track* track = lookup.find(point.track_id);
  if (track == nullptr || track->observations.empty()) {
    return false;
  }
  double sum = 0.0;
  std::int32_t count = 0;
  for (const Observation& observation : track->observations) {
    const PreparedRegisteredView* view = views.find(observation.image_index);
    if (view == nullptr || view->camera == nullptr) {
      continue;
    }
    const SfmKeypointCoordinate* pixel =
        findObservationKeypoint(keypoints, observation.image_index, observation.keypoint_index);
    if (pixel == nullptr) {
      continue;
    }
    const std::optional<std::array<double, 2>> projected = projectInView(*view, point);
    if (!projected.has_value()) {
      return false;
    }
    sum += std::hypot((*projected)[0] - pixel->first, (*projected)[1] - pixel->second);
    ++count;
  }
  return count >= kPnpPointMinimumMeasuredObservations && sum / count <= kPnpPointMeanErrorGatePx;
}

}  // namespace

std::vector<TrackPoint> buildGoodTrackPointsForIncrementalPnpImpl(
    const std::vector<TriangulatedPoint>& points, const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, geometry::PinholeIntrinsics>& pinhole_by_image,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations,
    std::int32_t maximum_workers, std::int32_t* workers_used, const FeatureTrackLookup* lookup) {
  RASSERT(maximum_workers >= 1, 0x4f0b8e2d71c6a953ULL, maximum_workers);
  const Clock::time_point start = Clock::now();
  std::optional<FeatureTrackLookup> local_lookup;
  if (lookup == nullptr) {
    local_lookup.emplace(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
    lookup = &*local_lookup;
  }
  PreparedViews views(keypoints.dense_coordinates.size(), registered_cameras.size());
  for (const RegisteredCamera& camera : registered_cameras) {
    PreparedRegisteredView& view = views.slot(camera.image_id);
    view.camera = &camera;
    if (const auto calibration = frame_calibrations.find(camera.image_id); calibration != frame_calibrations.end()) {
      view.calibration = &calibration->second;
      view.intrinsics = makeFrameCalibrationParameters(calibration->second);
    } else if (const auto pinhole = pinhole_by_image.find(camera.image_id); pinhole != pinhole_by_image.end()) {
      view.pinhole = &pinhole->second;
    }
  }
  const double preparation_ms = millisecondsSince(start);

  const std::int32_t bound = points.size() < kPnpPointParallelMinimumPoints ? 1 : maximum_workers;
  std::vector<std::uint8_t> accepted(points.size(), 0U);
  const std::int32_t workers = runBoundedIndexedOpenMpJobs(points.size(), bound, [&](std::uint64_t i) {
    accepted[i] = goodPoint(points[i], *lookup, views, keypoints) ? 1U : 0U;
  });
  if (workers_used != nullptr) {
    *workers_used = workers;
  }
  std::vector<TrackPoint> good;
  good.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (accepted[i] != 0U) {
      good.push_back(TrackPoint{points[i].track_id, points[i].x, points[i].y, points[i].z});
    }
  }
  sfmLogLine(std::cerr) << "[pnp-point-quality] calibration_lookup=prepared_per_registered_view"
                        << " cache_lifetime=one_immutable_validation cameras=" << registered_cameras.size()
                        << " points=" << points.size() << " dense_image_capacity=" << views.denseCapacity()
                        << " sparse_view_entries=" << views.sparseEntries() << " accepted=" << good.size()
                        << " mean_error_gate_px=" << kPnpPointMeanErrorGatePx << " workers=" << workers
                        << " preparation_ms=" << preparation_ms << " elapsed_ms=" << millisecondsSince(start) << "\n";
  return good;
}

std::vector<TrackPoint> buildGoodTrackPointsForIncrementalPnp(
    const std::vector<TriangulatedPoint>& points, const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<Track>& tracks, const SfmKeypointMap& keypoints,
    const std::unordered_map<std::int32_t, geometry::PinholeIntrinsics>& pinhole_by_image,
    const std::unordered_map<std::int32_t, CentralCameraCalibration>& frame_calibrations,
    std::int32_t maximum_workers, std::int32_t* workers_used) {
  return buildGoodTrackPointsForIncrementalPnpImpl(points, registered_cameras, tracks, keypoints, pinhole_by_image,
                                                   frame_calibrations, maximum_workers, workers_used, nullptr);
}

}  // namespace halvestra::algorithms::sfm
