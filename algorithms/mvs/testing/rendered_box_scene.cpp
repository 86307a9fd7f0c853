#include "algorithms/mvs/testing/rendered_box_scene.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#ifndef HALVESTRA_MVS_TESTING_DIR
#error "HALVESTRA_MVS_TESTING_DIR names algorithms/mvs/testing"
#endif

namespace halvestra::algorithms::mvs::testing {

namespace {

// The four float planes of an RGBA image, rows top to bottom.
std::vector<float> readRgba(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  Imf::InputFile file(path.c_str());
  const Imath::Box2i window = file.header().dataWindow();
  if (window.min.x != 0 || window.min.y != 0 || window.max.x + 1 != static_cast<int>(width) ||
      window.max.y + 1 != static_cast<int>(height)) {
    throw std::runtime_error("unexpected data window in " + path.string());
  }
  std::vector<float> pixels(static_cast<std::size_t>(width) * height * 4U);
  Imf::FrameBuffer buffer;
  const char* channels[] = {"R", "G", "B", "A"};
  for (std::size_t c = 0; c < 4; ++c) {
    if (file.header().channels().findChannel(channels[c]) == nullptr) {
      throw std::runtime_error(std::string("missing channel ") + channels[c] + " in " + path.string());
    }
    buffer.insert(channels[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(pixels.data() + c), 4 * sizeof(float),
                                          4 * sizeof(float) * width));
  }
  file.setFrameBuffer(buffer);
  file.readPixels(0, static_cast<int>(height) - 1);
  return pixels;
}

std::ifstream openText(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return in;
}

BoxOnPlaneScene readScene(const std::filesystem::path& path) {
  std::ifstream in = openText(path);
  BoxOnPlaneScene scene;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "plane") {
      fields >> scene.plane_half_size;
    } else if (key == "box") {
      fields >> scene.box_center[0] >> scene.box_center[1] >> scene.box_center[2] >> scene.box_half_extents[0] >>
          scene.box_half_extents[1] >> scene.box_half_extents[2] >> scene.box_yaw_degrees;
    } else {
      throw std::runtime_error("unknown line in " + path.string() + ": " + line);
    }
    if (!fields) {
      throw std::runtime_error("malformed line in " + path.string() + ": " + line);
    }
  }
  return scene;
}

}  // namespace

RenderedBoxScene loadRenderedBoxScene(const std::filesystem::path& folder, bool half_normals) {
  RenderedBoxScene result;
  result.scene = readScene(folder / "scene.txt");
  std::ifstream cameras = openText(folder / "cameras.txt");
  std::string line;
  while (std::getline(cameras, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    OwnedFusionView view;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    fields >> view.image_id >> width >> height >> fx >> fy >> cx >> cy;
    for (double& value : view.camera_to_world) {
      fields >> value;
    }
    fields >> view.center[0] >> view.center[1] >> view.center[2];
    if (!fields) {
      throw std::runtime_error("malformed camera line: " + line);
    }
    view.camera = pinholeCamera(width, height, fx);
    view.camera.fy = fy;
    view.camera.cx = cx;
    view.camera.cy = cy;

    const std::vector<float> geometry = readRgba(folder / (view.image_id + ".exr"), width, height);
    const std::vector<float> colour = readRgba(folder / (view.image_id + "_color.exr"), width, height);
    const std::size_t n = static_cast<std::size_t>(width) * height;
    view.depth.resize(n);
    view.valid.resize(n);
    std::vector<float> normals(3U * n);
    view.rgb.resize(3U * n);
    for (std::size_t p = 0; p < n; ++p) {
      view.depth[p] = geometry[4U * p];
      view.valid[p] = view.depth[p] > 0.0F ? 1U : 0U;
      for (std::size_t i = 0; i < 3; ++i) {
        normals[3U * p + i] = geometry[4U * p + 1U + i];
        const float value = std::round(colour[4U * p + i] * 255.0F);
        view.rgb[3U * p + i] = static_cast<std::uint8_t>(std::fmin(std::fmax(value, 0.0F), 255.0F));
      }
    }
    if (half_normals) {
      view.half_normals = halfBits(normals);
    } else {
      view.normals = std::move(normals);
    }
    result.views.push_back(std::move(view));
  }
  if (result.views.empty()) {
    throw std::runtime_error("no views in " + folder.string());
  }
  return result;
}

std::filesystem::path committedBoxRenderFolder() {
  return std::filesystem::path(HALVESTRA_MVS_TESTING_DIR) / "data" / "box_on_plane_640x480";
}

std::filesystem::path boxRenderScript() { return std::filesystem::path(HALVESTRA_MVS_TESTING_DIR) / "render_box_scene.py"; }

}  // namespace halvestra::algorithms::mvs::testing
