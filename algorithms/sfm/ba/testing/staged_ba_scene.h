#pragma once

// Staged bundle-adjustment inputs from the synthetic scene kit: the world is re-expressed in the frame
// of camera 0 (identity pose at the origin, the exact seed gauge), camera i is image i, point j is track
// j with one keypoint per observation, and the calibration keeps its principal point as an absolute
// pixel position, as the staged adjustment expects.
//
//   const SyntheticScene scene = makeSyntheticScene(config);
//   StagedBaInput input = makeStagedBaInput(scene, perturbScene(scene, perturbation), {});

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "algorithms/sfm/ba/staged_ba_records.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"

namespace halvestra::algorithms::sfm::ba::testing {

using sfm::testing::SyntheticEstimate;
using sfm::testing::SyntheticScene;

struct StagedBaSceneOptions {
  bool pinhole_group = true;        // one pinhole group 0 (bootstrap = current = the estimate's intrinsics)
  bool image_group_map = true;      // every camera mapped to group 0
  bool frame_group = false;         // also a frame calibration group 0 at the image size
  std::int32_t seed_image_a = 0;    // gauge camera
  std::int32_t seed_image_b = 1;    // scale camera
};

// Collects what is written to the standard error stream while it lives (the stages' log lines and the
// solver's messages), so that tests can read it and keep their output clean.
class StderrCapture {
 public:
  StderrCapture() : previous_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~StderrCapture() { std::cerr.rdbuf(previous_); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

// What a stage hands back: its record, the candidate state it wrote and its log text.
struct StagedBaStageRun {
  StagedBaStageResult stage;
  std::vector<RegisteredCamera> cameras;
  std::vector<TriangulatedPoint> points;
  std::vector<PinholeCalibrationGroup> pinhole_groups;
  std::vector<FrameCalibrationGroup> frame_groups;
  std::string log;
};

// Cameras on an orbit around a ball of points with Gaussian pixel noise and no decentring (pinhole
// groups carry f, cx, cy, k1 and k2 only).
sfm::testing::SyntheticSceneConfig pinholeOrbitConfig(int cameras, int points, double noise_sigma_pixels,
                                                      std::uint64_t seed);

// The estimate's poses and points re-expressed in the frame of its camera 0.
SyntheticEstimate anchoredAtFirstCamera(const SyntheticEstimate& estimate);

// The staged input of the (anchored) estimate, with the scene's observations.
StagedBaInput makeStagedBaInput(const SyntheticScene& scene, const SyntheticEstimate& estimate,
                                const StagedBaSceneOptions& options);

// The estimate's intrinsics as the staged adjustment holds them: f, cx, cy (absolute), k1, k2.
PinholeIntrinsics absolutePinholeIntrinsics(const SyntheticScene& scene, const SyntheticEstimate& estimate);

// The frame calibration of the estimate's intrinsics with the principal point made absolute.
CentralCameraCalibration absoluteFrameCalibration(const SyntheticScene& scene, const SyntheticEstimate& estimate);

}  // namespace halvestra::algorithms::sfm::ba::testing
