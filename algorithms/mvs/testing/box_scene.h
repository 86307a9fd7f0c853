#pragma once

// The scene of the fusion tests and benchmarks: a textured plane z = 0 of 2 · plane_half_size square
// with a box standing on it, the true surface that fused points are measured against. Views of it come
// either from Blender (rendered_box_scene.h) or from the exact ray caster here, which works for every
// projection of the depth raster camera.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/fusion_types.h"
#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

namespace halvestra::algorithms::mvs::testing {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

struct SurfaceHit {
  double distance = 0.0;  // along the unit ray
  Vec3 normal{};          // world-frame unit normal of the surface that was hit
  bool box = false;       // the box was hit (else the plane)
};

struct BoxOnPlaneScene {
  double plane_half_size = 4.0;           // the plane covers |x|, |y| ≤ this
  Vec3 box_center{0.3, -0.2, 0.3};        // world centre of the box
  Vec3 box_half_extents{0.6, 0.4, 0.3};   // half sizes along the box's own axes
  double box_yaw_degrees = 25.0;          // rotation of the box about the world z axis

  // The first surface a ray (origin, unit direction) meets beyond 1e-9, if any.
  std::optional<SurfaceHit> intersect(const Vec3& origin, const Vec3& direction) const;
  // Distance of a point to the visible surface (the plane rectangle and the box's faces).
  double distanceToSurface(const Vec3& point) const;
};

// A view with its own arrays; view() lends them to fusion.
struct OwnedFusionView {
  depth_maps::DepthRasterCamera camera;
  Mat3 camera_to_world{};  // row-major, double
  Vec3 center{};
  std::string image_id;
  std::vector<float> depth;
  std::vector<float> normals;
  std::vector<std::uint16_t> half_normals;
  std::vector<std::uint8_t> rgb;
  std::vector<std::uint8_t> valid;

  // Spans over the arrays; an evicted view (present = false) lends none of them.
  cumvs::FusionView view(bool present = true) const;
};

// Camera-to-world rotation (computer-vision axes: x right, y down, z forward) of a camera at `center`
// looking at `target`, rolled by roll_degrees about its viewing axis.
Mat3 lookAtRotation(const Vec3& center, const Vec3& target, double roll_degrees = 0.0);

// Casts one ray per pixel centre through the camera: depth along the camera's semantics (0 where the
// ray misses), camera-frame normals facing the camera, a checker colour of the world point, every pixel
// admitted.
OwnedFusionView castView(const BoxOnPlaneScene& scene, const depth_maps::DepthRasterCamera& camera,
                         const Mat3& camera_to_world, const Vec3& center, std::string image_id);

// `count` cameras on a ring around the box looking at it, each with the given raster camera.
std::vector<OwnedFusionView> castRing(const BoxOnPlaneScene& scene, const depth_maps::DepthRasterCamera& camera,
                                      std::size_t count);

// A frame camera without distortion, principal point at the raster centre.
depth_maps::DepthRasterCamera pinholeCamera(std::uint32_t width, std::uint32_t height, double focal);

// Each view fused with its `neighbours` nearest views on either side of the ring, in ring order.
std::vector<cumvs::FusionProblem> ringProblems(std::size_t count, std::size_t neighbours);

// The views' spans, all present.
std::vector<cumvs::FusionView> viewsOf(const std::vector<OwnedFusionView>& owned);

// The world point of a view's pixel at its stored depth (double precision), if the pixel has one.
std::optional<Vec3> pixelWorldPoint(const OwnedFusionView& view, std::uint64_t pixel);

// Distance of a fused point to the true surface over the depth of its reference pixel.
double relativeSurfaceError(const BoxOnPlaneScene& scene, const std::vector<OwnedFusionView>& views,
                            const cumvs::FusedPoint& point);

// IEEE 754 half-precision bits of each value (rounded to nearest even).
std::vector<std::uint16_t> halfBits(const std::vector<float>& values);
// Each value rounded to half precision and widened back to float.
std::vector<float> halfRounded(const std::vector<float>& values);

// The points' fields in a fixed byte order, for exact comparisons between runs.
std::vector<std::uint8_t> pointBytes(const std::vector<cumvs::FusedPoint>& points);

}  // namespace halvestra::algorithms::mvs::testing
