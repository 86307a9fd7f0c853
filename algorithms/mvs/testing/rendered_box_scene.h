#pragma once

// The box-on-a-plane views rendered by Blender (render_box_scene.py): per view the camera-z depth, the
// camera-frame normal and the colour at the pixel centres of a frame camera, read back as fusion views.

#include <filesystem>
#include <vector>

#include "algorithms/mvs/testing/box_scene.h"

namespace halvestra::algorithms::mvs::testing {

struct RenderedBoxScene {
  BoxOnPlaneScene scene;               // the true surface, as the script wrote it
  std::vector<OwnedFusionView> views;  // in the script's order
};

// Reads a render folder (cameras.txt, scene.txt, view_NN.exr, view_NN_color.exr). Pixels where the
// rays met nothing (depth 0) are excluded through `valid`. With half_normals the normals are lent to
// fusion as IEEE half-precision values, else as floats. Throws std::runtime_error on a missing or
// malformed file.
RenderedBoxScene loadRenderedBoxScene(const std::filesystem::path& folder, bool half_normals);

// The committed 6-view 640 × 480 render of the tests.
std::filesystem::path committedBoxRenderFolder();

// The render script.
std::filesystem::path boxRenderScript();

}  // namespace halvestra::algorithms::mvs::testing
