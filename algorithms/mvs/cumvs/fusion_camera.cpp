#include "algorithms/mvs/cumvs/fusion_camera.h"

#include <cmath>

namespace halvestra::algorithms::mvs::cumvs {

namespace {

using Matrix3 = std::array<float, 9>;  // row-major

float at(const Matrix3& m, int row, int column) { return m[static_cast<std::size_t>(row * 3 + column)]; }

Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 product{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      product[static_cast<std::size_t>(r * 3 + c)] = at(a, r, 0) * at(b, 0, c) + at(a, r, 1) * at(b, 1, c) +
                                                     at(a, r, 2) * at(b, 2, c);
    }
  }
  return product;
}

std::array<float, 3> apply(const Matrix3& m, float x, float y, float z) {
  return {at(m, 0, 0) * x + at(m, 0, 1) * y + at(m, 0, 2) * z, at(m, 1, 0) * x + at(m, 1, 1) * y + at(m, 1, 2) * z,
          at(m, 2, 0) * x + at(m, 2, 1) * y + at(m, 2, 2) * z};
}

// The general inverse (adjugate over determinant) in single precision.
Matrix3 inverse(const Matrix3& m) {
  const float a = at(m, 0, 0), b = at(m, 0, 1), c = at(m, 0, 2);
  const float d = at(m, 1, 0), e = at(m, 1, 1), f = at(m, 1, 2);
  const float g = at(m, 2, 0), h = at(m, 2, 1), i = at(m, 2, 2);
  const float A = e * i - f * h;
  const float B = -(d * i - f * g);
  const float C = d * h - e * g;
  const float determinant = a * A + b * B + c * C;
  const Matrix3 adjugate{A, -(b * i - c * h), b * f - c * e, B, a * i - c * g, -(a * f - c * d), C, -(a * h - b * g),
                         a * e - b * d};
  Matrix3 result{};
  for (std::size_t k = 0; k < 9; ++k) {
    result[k] = adjugate[k] / determinant;
  }
  return result;
}

Matrix3 transpose(const Matrix3& m) {
  return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

bool allFinite(const std::array<float, 3>& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

FusionCamera::FusionCamera(const FusionView& view)
    : view_(&view), model_(depth_maps::makeDepthRasterInverse(view.camera)) {
  const depth_maps::DepthRasterCamera& camera = view.camera;
  pinhole_fast_path_ = camera.projection == sfm::CentralCameraProjection::Frame && camera.b2 == 0.0 &&
                       camera.k1 == 0.0 && camera.k2 == 0.0 && camera.k3 == 0.0 && camera.k4 == 0.0 &&
                       camera.p1 == 0.0 && camera.p2 == 0.0 && camera.p3 == 0.0 && camera.p4 == 0.0;
  const Matrix3 k{static_cast<float>(camera.fx), 0.0F, static_cast<float>(camera.cx - 0.5),
                  0.0F, static_cast<float>(camera.fy), static_cast<float>(camera.cy - 0.5),
                  0.0F, 0.0F, 1.0F};
  // The view stores its rotation column by column, which is its transpose read row by row.
  rotation_transposed_ = view.camera_to_world;
  rotation_ = transpose(rotation_transposed_);
  pixel_to_world_ = multiply(rotation_, inverse(k));
  world_to_pixel_ = multiply(k, rotation_transposed_);
  const std::array<float, 3> moved = apply(world_to_pixel_, view.center[0], view.center[1], view.center[2]);
  world_to_pixel_offset_ = {-moved[0], -moved[1], -moved[2]};
}

std::optional<FusionProjection> FusionCamera::project(const std::array<float, 3>& world) const {
  if (pinhole_fast_path_) {
    const std::array<float, 3> moved = apply(world_to_pixel_, world[0], world[1], world[2]);
    const std::array<float, 3> h{moved[0] + world_to_pixel_offset_[0], moved[1] + world_to_pixel_offset_[1],
                                 moved[2] + world_to_pixel_offset_[2]};
    if (!allFinite(h) || !(h[2] > 0.0F)) {
      return std::nullopt;
    }
    const FusionProjection result{h[0] / h[2], h[1] / h[2], h[2]};
    if (!std::isfinite(result.column) || !std::isfinite(result.row)) {
      return std::nullopt;
    }
    return result;
  }
  const std::array<float, 3>& center = view_->center;
  const std::array<float, 3> p = apply(rotation_transposed_, world[0] - center[0], world[1] - center[1],
                                       world[2] - center[2]);
  const std::array<double, 3> wide{p[0], p[1], p[2]};
  const auto pixel = depth_maps::projectDepthRasterPoint(view_->camera, wide);
  if (!pixel) {
    return std::nullopt;
  }
  const double depth = view_->camera.depth_semantics == depth_maps::DepthSemantics::CameraZ
                           ? wide[2]
                           : std::sqrt(wide[0] * wide[0] + wide[1] * wide[1] + wide[2] * wide[2]);
  const FusionProjection result{static_cast<float>((*pixel)[0] - 0.5), static_cast<float>((*pixel)[1] - 0.5),
                                static_cast<float>(depth)};
  if (!std::isfinite(result.column) || !std::isfinite(result.row) || !std::isfinite(result.depth) ||
      !(result.depth > 0.0F)) {
    return std::nullopt;
  }
  return result;
}

std::array<float, 3> FusionCamera::directionToWorld(const std::array<float, 3>& direction) const noexcept {
  return apply(rotation_, direction[0], direction[1], direction[2]);
}

std::optional<std::array<float, 3>> FusionCamera::unproject(std::uint32_t column, std::uint32_t row, float depth) const {
  const std::array<float, 3>& center = view_->center;
  if (pinhole_fast_path_) {
    const float c = static_cast<float>(column);
    const float r = static_cast<float>(row);
    const std::array<float, 3> moved = apply(pixel_to_world_, c * depth, r * depth, depth);
    const std::array<float, 3> world{moved[0] + center[0], moved[1] + center[1], moved[2] + center[2]};
    if (!allFinite(world)) {
      return std::nullopt;
    }
    return world;
  }
  const auto point = model_.point(static_cast<double>(column) + 0.5, static_cast<double>(row) + 0.5, depth);
  if (!point) {
    return std::nullopt;
  }
  const std::array<float, 3> moved = apply(rotation_, static_cast<float>((*point)[0]),
                                           static_cast<float>((*point)[1]), static_cast<float>((*point)[2]));
  const std::array<float, 3> world{moved[0] + center[0], moved[1] + center[1], moved[2] + center[2]};
  if (!allFinite(world)) {
    return std::nullopt;
  }
  return world;
}

}  // namespace halvestra::algorithms::mvs::cumvs
