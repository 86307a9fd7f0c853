#pragma once

// A reconstruction state for the complete-BA tests: a synthetic scene's cameras (the estimate anchored
// so that camera 0 has the identity pose, as the seed gauge requires), its points, tracks, dense
// keypoints and one calibration group per lens, plus a console guard that keeps the stage's log lines
// out of the test output and hands them to the test.

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/sfm/ba/testing/staged_ba_scene.h"
#include "algorithms/sfm/calibration/camera_insertion_calibration.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/sfm_engine_records.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"

namespace halvestra::algorithms::sfm::testing {

// Collects what goes to standard output and standard error while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() : out_(std::cout.rdbuf(text_.rdbuf())), err_(std::cerr.rdbuf(errors_.rdbuf())) {}
  ~ConsoleCapture() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string text() const { return text_.str(); }
  std::string errors() const { return errors_.str(); }

 private:
  std::ostringstream text_;
  std::ostringstream errors_;
  std::streambuf* out_;
  std::streambuf* err_;
};

// The line of the captured text that starts with `prefix`, or "".
inline std::string lineStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return line;
    }
  }
  return {};
}

struct SyntheticReconstruction {
  std::unique_ptr<SyntheticSfmDataset> data;          // tracks, keypoints, calibration groups
  std::vector<RegisteredCamera> cameras;               // image i at the estimate's pose i
  std::vector<TriangulatedPoint> points;               // track j at the estimate's point j
  CameraInsertionCalibrationState calibrations;       // the dataset's groups with the core8 mask
};

inline SyntheticReconstruction makeSyntheticReconstruction(const SyntheticScene& scene,
                                                           const SyntheticEstimate& estimate) {
  SyntheticReconstruction reconstruction;
  reconstruction.data = std::make_unique<SyntheticSfmDataset>(scene);
  const SyntheticEstimate anchored = ba::testing::anchoredAtFirstCamera(estimate);
  for (std::size_t i = 0; i < anchored.poses.size(); ++i) {
    RegisteredCamera camera;
    camera.image_id = static_cast<std::int32_t>(i);
    camera.pose = anchored.poses[i];
    reconstruction.cameras.push_back(camera);
  }
  for (std::size_t j = 0; j < anchored.points.size(); ++j) {
    TriangulatedPoint point;
    point.track_id = static_cast<std::int32_t>(j);
    point.x = anchored.points[j][0];
    point.y = anchored.points[j][1];
    point.z = anchored.points[j][2];
    reconstruction.points.push_back(point);
  }
  reconstruction.calibrations =
      makeCameraInsertionCalibrationState(reconstruction.data->calibration_state, core8IntrinsicsMask());
  return reconstruction;
}

// An orbit of frame cameras with the given pixel noise.
inline SyntheticSceneConfig orbitScene(int cameras, int points, double noise_sigma_pixels, std::uint64_t seed) {
  SyntheticSceneConfig config;
  config.camera_count = cameras;
  config.point_count = points;
  config.noise_sigma_pixels = noise_sigma_pixels;
  config.min_observations = 3;
  config.seed = seed;
  return config;
}

}  // namespace halvestra::algorithms::sfm::testing
