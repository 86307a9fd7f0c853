#pragma once

// The starting point of the camera-insertion tests: a synthetic scene, its SfM dataset, the insertion
// calibration state (no intrinsic free), the first `registered` cameras at their true poses and every
// track's true point.
//
//   const InsertionTestScene s = makeInsertionTestScene(config, 10);
//   const CameraInsertionEvidence evidence = s.evidence(10);

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/geometry/camera_insertion_geometry.h"
#include "algorithms/sfm/insertion/camera_insertion_evidence.h"

namespace halvestra::algorithms::sfm::testing {

struct InsertionTestScene {
  SyntheticScene scene;
  std::unique_ptr<SyntheticSfmDataset> data;
  CameraInsertionCalibrationState calibrations;
  std::vector<RegisteredCamera> cameras;   // images 0 .. registered - 1
  std::vector<TriangulatedPoint> points;   // every track's true point

  // The full evidence of a candidate over every track.
  CameraInsertionEvidence evidence(std::int32_t candidate) const {
    return buildCameraInsertionEvidence(candidate, cameras, points, data->tracks, data->keypoints, calibrations,
                                        nullptr, {});
  }
};

inline InsertionTestScene makeInsertionTestScene(const SyntheticSceneConfig& config, std::int32_t registered) {
  InsertionTestScene s;
  s.scene = makeSyntheticScene(config);
  s.data = std::make_unique<SyntheticSfmDataset>(s.scene);
  s.calibrations = makeCameraInsertionCalibrationState(s.data->calibration_state, emptyIntrinsicsMask());
  for (std::int32_t i = 0; i < registered; ++i) {
    s.cameras.push_back(RegisteredCamera{i, s.scene.poses[static_cast<std::size_t>(i)]});
  }
  for (const Track& track : s.data->tracks) {
    TriangulatedPoint point;
    point.track_id = static_cast<std::int32_t>(track.track_id);
    const Point3& p = s.scene.points[track.track_id];
    point.x = p[0];
    point.y = p[1];
    point.z = p[2];
    s.points.push_back(point);
  }
  return s;
}

// Evidence of a candidate over the given points with every observation exact (the calibration state's first
// group for every image), anchors in every registered camera that sees the point inside its image; a point
// the candidate does not see, or no anchor sees, gives no track.
inline CameraInsertionEvidence exactInsertionEvidence(std::int32_t candidate_id, const InsertionPose& candidate_pose,
                                                     const std::vector<InsertionVector3>& points,
                                                     const std::vector<RegisteredCamera>& registered,
                                                     const CameraInsertionCalibrationState& calibrations,
                                                     bool has_points) {
  const CentralCameraCalibration& calibration = calibrations.groups.front().calibration;
  const auto project = [&](const InsertionPose& pose, const InsertionVector3& point, std::array<double, 2>* pixel) {
    bool behind = false;
    return projectionResidual(pose, point, calibration, {0.0, 0.0}, pixel, &behind) && (*pixel)[0] >= 0.0 &&
           (*pixel)[1] >= 0.0 && (*pixel)[0] < calibration.width && (*pixel)[1] < calibration.height;
  };
  CameraInsertionEvidence evidence;
  evidence.candidate_image_id = candidate_id;
  std::set<std::int32_t> anchor_images;
  for (std::size_t i = 0; i < points.size(); ++i) {
    CameraInsertionEvidenceTrack track;
    track.track_id = static_cast<std::int32_t>(i);
    if (!project(candidate_pose, points[i], &track.pixel) ||
        !observationDirections(calibration, track.pixel, &track.normalized, &track.unit_bearing)) {
      continue;
    }
    track.has_point = has_points;
    track.point = points[i];
    for (const RegisteredCamera& camera : registered) {
      CameraInsertionAnchor anchor;
      anchor.image_id = camera.image_id;
      if (project(camera.pose, points[i], &anchor.pixel) &&
          observationDirections(calibration, anchor.pixel, &anchor.normalized, &anchor.unit_bearing)) {
        track.anchors.push_back(anchor);
        anchor_images.insert(camera.image_id);
      }
    }
    if (!track.anchors.empty()) {
      evidence.existing_points += has_points ? 1 : 0;
      evidence.tracks.push_back(track);
    }
  }
  evidence.anchor_images = static_cast<std::uint32_t>(anchor_images.size());
  evidence.valid = !evidence.tracks.empty();
  return evidence;
}

}  // namespace halvestra::algorithms::sfm::testing
