#pragma once

// The camera of every dense raster (gray inputs and masks of depth estimation, depth, normal and
// confidence maps, pyramid levels, remap targets): a central camera of the program-wide model, its
// pixel grid and what its depth values measure.
//
// Continuous raster coordinates: the pixel in column x and row y covers [x, x + 1) × [y, y + 1) and has
// its centre at (x + 0.5, y + 0.5); the principal point (cx, cy) is given in the same coordinates.
// Rasters are stored row-major, index = y · width + x.
//
//   const DepthRasterInverse inverse = makeDepthRasterInverse(camera);
//   const auto [u, v] = depthPixelCenter(x, y);
//   if (const auto point = inverse.point(u, v, depth)) { ... }      // camera-frame point
//   if (const auto pixel = projectDepthRasterPoint(camera, *point)) { ... }
//
// Everything here is a pure function of its arguments; invalid cameras raise RuntimeAssertError, while
// geometric failures (a ray that cannot be formed, a point behind a frame camera) answer no value.

#include <array>
#include <cstdint>
#include <optional>

#include "algorithms/sfm/core/camera_model.h"

namespace halvestra::algorithms::mvs::depth_maps {

// What a depth value of a raster measures.
enum class DepthSemantics : std::uint8_t {
  CameraZ = 0,      // "camera_z": the z coordinate in the camera frame (frame cameras)
  RadialRange = 1,  // "radial_range": the distance from the camera centre (fisheye cameras)
};

struct DepthRasterCamera {
  sfm::CentralCameraProjection projection = sfm::CentralCameraProjection::Frame;  // lens model
  DepthSemantics depth_semantics = DepthSemantics::CameraZ;  // meaning of the raster's depth values
  std::uint32_t width = 0;   // pixels per row
  std::uint32_t height = 0;  // rows
  double fx = 0.0;           // focal length along x, pixels
  double fy = 0.0;           // focal length along y, pixels
  double cx = 0.0;           // principal point x, continuous raster coordinates
  double cy = 0.0;           // principal point y, continuous raster coordinates
  double b2 = 0.0;           // skew, x pixels per unit of distorted y
  double k1 = 0.0;           // radial r^2
  double k2 = 0.0;           // radial r^4
  double k3 = 0.0;           // radial r^6
  double k4 = 0.0;           // radial r^8
  double p1 = 0.0;           // decentring
  double p2 = 0.0;           // decentring
  double p3 = 0.0;           // decentring scale r^2
  double p4 = 0.0;           // decentring scale r^4

  friend bool operator==(const DepthRasterCamera&, const DepthRasterCamera&) = default;
};

// The 13 parameters in their fixed order: fx, fy, cx, cy, b2, k1..k4, p1..p4.
std::array<double, 13> depthRasterCameraParameters(const DepthRasterCamera& camera) noexcept;

// Valid: width and height in [1, 2^31), fx and fy above 0, all 13 parameters finite, and the pairs
// Frame with CameraZ or Equidistant / Equisolid with RadialRange (any other projection is invalid).
bool validDepthRasterCamera(const DepthRasterCamera& camera) noexcept;

// Raises RuntimeAssertError "validDepthRasterCamera(camera)" with the camera's values when invalid.
void validateCamera(const DepthRasterCamera& camera);

// The centre (x + 0.5, y + 0.5) of a pixel in continuous raster coordinates.
std::array<double, 2> depthPixelCenter(std::uint32_t x, std::uint32_t y) noexcept;

// The raster camera as a calibration of the program-wide camera model: f = fy, b1 = fx − fy, the other
// parameters copied. The model keeps its principal point as an offset from the image centre, so cx and
// cy become cx − width / 2 and cy − height / 2 (the model adds the half sizes back where it needs
// absolute coordinates).
sfm::CentralCameraCalibration depthRasterCameraIntrinsics(const DepthRasterCamera& camera);

// Pixel and depth to camera-frame point for one validated raster camera. Immutable, cheap to copy.
class DepthRasterInverse {
 public:
  // No value when x, y or depth is not finite, depth ≤ 0, the model cannot form the unit bearing of the
  // pixel (iterative undistortion, at most 50 iterations, tolerance 1e-10), under CameraZ a bearing
  // whose z is at most 1e-12, or a non-finite point. CameraZ: the bearing scaled to z = depth;
  // RadialRange: the unit bearing × depth.
  std::optional<std::array<double, 3>> point(double x, double y, double depth) const;

  DepthSemantics semantics() const noexcept { return semantics_; }

 private:
  friend DepthRasterInverse makeDepthRasterInverse(const DepthRasterCamera& camera);

  sfm::CentralCameraCalibration calibration_;
  DepthSemantics semantics_ = DepthSemantics::CameraZ;
};

// Validates the camera (raising as validateCamera does) and prepares its inverse.
DepthRasterInverse makeDepthRasterInverse(const DepthRasterCamera& camera);

// Camera-frame point to continuous raster coordinates; validates the camera first. No value for a
// non-finite point, a frame-camera point with z ≤ 0, a fisheye point on the optical axis with z ≤ 0,
// or a non-finite pixel. Frame rasters apply the distortion without any bound on the radius.
std::optional<std::array<double, 2>> projectDepthRasterPoint(const DepthRasterCamera& camera,
                                                             const std::array<double, 3>& point);

// The camera of the next coarser level: ⌈width / 2⌉ × ⌈height / 2⌉ with fx, fy, cx, cy and b2 halved,
// projection, semantics and distortion unchanged. Validates the camera first.
DepthRasterCamera halveDepthRasterCamera(const DepthRasterCamera& camera);

}  // namespace halvestra::algorithms::mvs::depth_maps
