#pragma once

// The depth maps of one camera as the depth-maps manifest records them: how the raster samples the
// camera, the camera's pose, the identity of its depth-map pack and the pack's level-of-detail pyramid.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvestra::domain {

// One level of a camera's depth-map pyramid: the level's pixel grid and intrinsics. Level 0 is the
// full-resolution map; each further level halves the previous one, rounding sizes up, down to 1 × 1.
struct DepthMapLod {
  std::uint32_t level = 0;            // the level's number, equal to its position in the pyramid
  std::uint32_t width = 0;            // pixels per row
  std::uint32_t height = 0;           // rows
  double fx = 0.0;                    // focal length along x for this level's pixel grid
  double fy = 0.0;                    // focal length along y
  double cx = 0.0;                    // principal point x
  double cy = 0.0;                    // principal point y
  std::uint64_t validPixelCount = 0;  // pixels of this level with a valid depth

  friend bool operator==(const DepthMapLod&, const DepthMapLod&) = default;
};

// The depth map pack calls a pyramid level by its own name.
using DepthMapPackLevel = DepthMapLod;

// How a depth raster relates to its camera. Valid combinations (validDepthMapRasterContract): a
// "frame" camera with "camera_z" depth, sampled "virtual_pinhole" or "native_camera"; an "equidistant"
// or "equisolid" camera with "radial_range" depth sampled "native_camera". A virtual pinhole raster is
// free of distortion, so all its coefficients are 0.
struct DepthMapRasterContract {
  std::string projection = "frame";               // "frame", "equidistant" or "equisolid"
  std::string rasterSampling = "virtual_pinhole";  // "virtual_pinhole" or "native_camera"
  std::string depthSemantics = "camera_z";         // "camera_z" (along the viewing axis) or "radial_range"
  double b2 = 0.0;                                 // distortion coefficients of the camera model
  double k1 = 0.0;
  double k2 = 0.0;
  double k3 = 0.0;
  double k4 = 0.0;
  double p1 = 0.0;
  double p2 = 0.0;
  double p3 = 0.0;
  double p4 = 0.0;

  friend bool operator==(const DepthMapRasterContract&, const DepthMapRasterContract&) = default;
};

// Whether the three texts form a valid combination, all nine coefficients are finite, and a virtual
// pinhole raster has all coefficients exactly 0.
bool validDepthMapRasterContract(const DepthMapRasterContract& contract) noexcept;

// One camera of a depth-maps run.
struct DepthMapCamera {
  std::string id;                            // id of the aligned camera; not empty, unique in the run
  std::string name;                          // the camera's name
  DepthMapRasterContract raster;             // how the depth raster samples the camera
  std::array<double, 9> rotation{};          // 3 × 3 rotation, row after row
  std::array<double, 3> center{};            // the camera centre
  std::filesystem::path packPath;            // the camera's depth-map pack; not empty
  std::uint32_t packFormatVersion = 3;       // format version of that pack, 1 to 3
  std::string packSha256;                    // SHA-256 of the pack; not empty
  std::uint64_t packSizeBytes = 0;           // size of the pack; not 0
  std::vector<DepthMapLod> lods;             // the pyramid, level 0 first

  friend bool operator==(const DepthMapCamera&, const DepthMapCamera&) = default;
};

}  // namespace halvestra::domain
