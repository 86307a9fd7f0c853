#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

#include <cmath>

#include "base/core/rassert.h"
#include "project/project_format/depth_map_pack_format.h"

namespace halvestra::algorithms::mvs::depth_maps {

namespace {

constexpr std::uint32_t kLargestSide = 0x7fffffffU;
constexpr double kMinimumBearingZ = 1e-12;

// The model's bearing of a pixel: iterative undistortion, then the projection's inverse.
constexpr sfm::FrameUndistortOptions kBearingOptions{50, 1e-10};

bool allFinite(const std::array<double, 3>& values) noexcept {
  return std::isfinite(values[0]) && std::isfinite(values[1]) && std::isfinite(values[2]);
}

}  // namespace

std::array<double, 13> depthRasterCameraParameters(const DepthRasterCamera& camera) noexcept {
  return {camera.fx, camera.fy, camera.cx, camera.cy, camera.b2, camera.k1, camera.k2,
          camera.k3, camera.k4, camera.p1, camera.p2, camera.p3, camera.p4};
}

bool validDepthRasterCamera(const DepthRasterCamera& camera) noexcept {
  if (camera.width == 0U || camera.height == 0U || camera.width > kLargestSide || camera.height > kLargestSide) {
    return false;
  }
  if (!(camera.fx > 0.0) || !(camera.fy > 0.0)) {
    return false;
  }
  switch (camera.projection) {
    case sfm::CentralCameraProjection::Frame:
      if (camera.depth_semantics != DepthSemantics::CameraZ) {
        return false;
      }
      break;
    case sfm::CentralCameraProjection::Equidistant:
    case sfm::CentralCameraProjection::Equisolid:
      if (camera.depth_semantics != DepthSemantics::RadialRange) {
        return false;
      }
      break;
    default:
      return false;
  }
  for (const double value : depthRasterCameraParameters(camera)) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

void validateCamera(const DepthRasterCamera& camera) {
  RASSERT(validDepthRasterCamera(camera), 0x2689f88171622588ULL, camera.width, camera.height, camera.fx, camera.fy, camera.cx,
          camera.cy, camera.b2, camera.k1, camera.k2, camera.k3, camera.k4, camera.p1, camera.p2, camera.p3, camera.p4,
          static_cast<unsigned>(camera.depth_semantics), static_cast<std::uint32_t>(camera.projection));
}

std::array<double, 2> depthPixelCenter(std::uint32_t x, std::uint32_t y) noexcept {
  return {static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5};
}

sfm::CentralCameraCalibration depthRasterCameraIntrinsics(const DepthRasterCamera& camera) {
  sfm::CentralCameraCalibration calibration;
  calibration.projection = camera.projection;
  calibration.width = static_cast<std::int32_t>(camera.width);
  calibration.height = static_cast<std::int32_t>(camera.height);
  calibration.f = camera.fy;
  calibration.b1 = camera.fx - camera.fy;
  calibration.cx = camera.cx - static_cast<double>(camera.width) * 0.5;
  calibration.cy = camera.cy - static_cast<double>(camera.height) * 0.5;
  calibration.b2 = camera.b2;
  calibration.k1 = camera.k1;
  calibration.k2 = camera.k2;
  calibration.k3 = camera.k3;
  calibration.k4 = camera.k4;
  calibration.p1 = camera.p1;
  calibration.p2 = camera.p2;
  calibration.p3 = camera.p3;
  calibration.p4 = camera.p4;
  return calibration;
}

DepthRasterInverse makeDepthRasterInverse(const DepthRasterCamera& camera) {
  validateCamera(camera);
  DepthRasterInverse inverse;
  inverse.calibration_ = depthRasterCameraIntrinsics(camera);
  inverse.semantics_ = camera.depth_semantics;
  return inverse;
}

std::optional<std::array<double, 3>> DepthRasterInverse::point(double x, double y, double depth) const {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(depth) || !(depth > 0.0)) {
    return std::nullopt;
  }
  std::array<double, 3> bearing{};
  if (!sfm::pixelToUnitBearing(calibration_, x, y, kBearingOptions, &bearing)) {
    return std::nullopt;
  }
  double scale = depth;
  if (semantics_ == DepthSemantics::CameraZ) {
    if (!(bearing[2] > kMinimumBearingZ)) {
      return std::nullopt;
    }
    scale = depth / bearing[2];
  }
  const std::array<double, 3> result{bearing[0] * scale, bearing[1] * scale, bearing[2] * scale};
  if (!allFinite(result)) {
    return std::nullopt;
  }
  return result;
}

std::optional<std::array<double, 2>> projectDepthRasterPoint(const DepthRasterCamera& camera,
                                                             const std::array<double, 3>& point) {
  validateCamera(camera);
  if (!allFinite(point)) {
    return std::nullopt;
  }
  double u = 0.0;
  double v = 0.0;
  if (camera.projection == sfm::CentralCameraProjection::Frame) {
    if (!(point[2] > 0.0)) {
      return std::nullopt;
    }
    // The model's frame step with the absolute principal point: f = fy, b1 = fx − fy.
    const double intrinsics[sfm::kFrameIntrinsicCount] = {camera.fy, camera.cx, camera.cy, camera.fx - camera.fy,
                                                          camera.b2, camera.k1, camera.k2, camera.k3,
                                                          camera.k4, camera.p1, camera.p2, camera.p3,
                                                          camera.p4};
    sfm::projectNormalizedFramePoint(point[0] / point[2], point[1] / point[2], intrinsics, &u, &v);
  } else {
    const sfm::FrameCalibrationParameters intrinsics =
        sfm::makeFrameCalibrationParameters(depthRasterCameraIntrinsics(camera));
    if (!sfm::projectCameraPoint(camera.projection, point[0], point[1], point[2], intrinsics.data(),
                                 static_cast<double>(camera.width), static_cast<double>(camera.height), true, &u,
                                 &v)) {
      return std::nullopt;
    }
  }
  if (!std::isfinite(u) || !std::isfinite(v)) {
    return std::nullopt;
  }
  return std::array<double, 2>{u, v};
}

DepthRasterCamera halveDepthRasterCamera(const DepthRasterCamera& camera) {
  validateCamera(camera);
  DepthRasterCamera halved = camera;
  halved.width = format::halvedLevelExtent(camera.width);
  halved.height = format::halvedLevelExtent(camera.height);
  halved.fx = camera.fx * 0.5;
  halved.fy = camera.fy * 0.5;
  halved.cx = camera.cx * 0.5;
  halved.cy = camera.cy * 0.5;
  halved.b2 = camera.b2 * 0.5;
  return halved;
}

}  // namespace halvestra::algorithms::mvs::depth_maps
