#pragma once

// The starting point of the camera-insertion tests: a synthetic scene, its SfM dataset, the insertion
// calibration state (no intrinsic free), the first `registered` cameras at their true poses and every
// track's true point.
//
//   const InsertionTestScene s = makeInsertionTestScene(config, 10);
//   const CameraInsertionEvidence evidence = s.evidence(10);

#include <cstdint>
#include <memory>
#include <vector>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/camera_insertion_evidence.h"
#include "algorithms/sfm/sfm_engine_records.h"
#include "algorithms/sfm/testing/synthetic_scene.h"
#include "algorithms/sfm/testing/synthetic_sfm_dataset.h"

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

}  // namespace halvestra::algorithms::sfm::testing
