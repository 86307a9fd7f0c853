#pragma once

// The synthetic scene as a COLMAP text model (cameras.txt, images.txt, points3D.txt) with one RADIAL
// camera, for refining the same problem with COLMAP's bundle_adjuster as a yardstick, and the refined
// model read back. RADIAL is the frame model with f, an absolute principal point, k1 and k2 only, so
// the scene's other intrinsics must be zero.

#include <filesystem>
#include <optional>
#include <string>

#include "algorithms/sfm/core/testing/synthetic_scene.h"

namespace halvestra::algorithms::sfm::ba::testing {

using sfm::testing::SyntheticEstimate;
using sfm::testing::SyntheticScene;

// Writes the estimate with the scene's observations into folder (created when missing).
void writeColmapTextModel(const std::filesystem::path& folder, const SyntheticScene& scene,
                          const SyntheticEstimate& estimate);

// Reads a text model written by COLMAP for this scene (same image and point ids); nothing when a file
// is missing or does not parse.
std::optional<SyntheticEstimate> readColmapTextModel(const std::filesystem::path& folder, const SyntheticScene& scene);

struct ColmapRun {
  bool ran = false;                          // colmap started and both commands exited with status 0
  double seconds = 0.0;                      // wall time of bundle_adjuster alone
  std::string output;                        // what the commands printed
  std::optional<SyntheticEstimate> refined;  // the refined model
};

// Writes the model under work/input, runs `colmap bundle_adjuster` with the given iteration limit and
// tolerances, refining f, the principal point and k1, k2, then converts the result to text and reads it.
ColmapRun runColmapBundleAdjuster(const std::filesystem::path& work, const SyntheticScene& scene,
                                  const SyntheticEstimate& initial, int max_iterations, double function_tolerance,
                                  double gradient_tolerance, double parameter_tolerance);

}  // namespace halvestra::algorithms::sfm::ba::testing
