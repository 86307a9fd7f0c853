#pragma once

// The per-view projection cache of depth-map fusion: world points to pixel-index coordinates and
// depth, and pixels with a depth back to world points. Pixel-index coordinates put the centre of the
// pixel in column c and row r at (c, r), half a pixel off the raster's continuous coordinates.
//
// Frame cameras without distortion take the pinhole fast path through precomputed single-precision
// matrices; every other camera goes through the depth raster camera model. Both paths agree up to
// single-precision rounding. A built camera is read-only, owns no heap memory and refers to its view,
// whose camera and pose must outlive it.

#include <array>
#include <cstdint>
#include <optional>

#include "algorithms/mvs/cumvs/fusion_types.h"
#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

namespace halvestra::algorithms::mvs::cumvs {

// Where a world point falls: pixel-index column and row, and its depth along the view's semantics.
struct FusionProjection {
  float column = 0.0F;
  float row = 0.0F;
  float depth = 0.0F;
};

class FusionCamera {
 public:
  // Raises RuntimeAssertError when the view's raster camera is invalid.
  explicit FusionCamera(const FusionView& view);

  // No value for a point that cannot be placed: non-finite, behind a frame camera, off the model, or
  // with a depth that is not above 0.
  std::optional<FusionProjection> project(const std::array<float, 3>& world) const;
  // The world point at a pixel with a depth; no value when the model cannot form it or it is not finite.
  std::optional<std::array<float, 3>> unproject(std::uint32_t column, std::uint32_t row, float depth) const;

  // A camera-frame direction (a normal) turned into the world frame: camera_to_world × direction.
  std::array<float, 3> directionToWorld(const std::array<float, 3>& direction) const noexcept;

  bool pinholeFastPath() const noexcept { return pinhole_fast_path_; }

 private:
  const FusionView* view_;
  bool pinhole_fast_path_ = false;
  std::array<float, 9> pixel_to_world_{};  // camera_to_world × K⁻¹, row-major
  std::array<float, 9> world_to_pixel_{};  // K × camera_to_worldᵀ, row-major
  std::array<float, 3> world_to_pixel_offset_{};  // −(world_to_pixel × center)
  std::array<float, 9> rotation_{};        // camera_to_world, row-major
  std::array<float, 9> rotation_transposed_{};  // world to camera, row-major
  depth_maps::DepthRasterInverse model_;
};

}  // namespace halvestra::algorithms::mvs::cumvs
