#include "algorithms/mvs/testing/box_scene.h"

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvestra::algorithms::mvs::testing {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMinimumDistance = 1e-9;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 normalized(const Vec3& v) {
  const double length = std::sqrt(dot(v, v));
  return {v[0] / length, v[1] / length, v[2] / length};
}

Vec3 apply(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Vec3 applyTransposed(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
          m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

// World to box frame: rotate by −yaw about z around the box centre.
Vec3 toBox(const BoxOnPlaneScene& scene, const Vec3& world) {
  const double yaw = scene.box_yaw_degrees * kPi / 180.0;
  const double c = std::cos(yaw);
  const double s = std::sin(yaw);
  const double x = world[0] - scene.box_center[0];
  const double y = world[1] - scene.box_center[1];
  return {c * x + s * y, -s * x + c * y, world[2] - scene.box_center[2]};
}

Vec3 boxDirectionToWorld(const BoxOnPlaneScene& scene, const Vec3& local) {
  const double yaw = scene.box_yaw_degrees * kPi / 180.0;
  const double c = std::cos(yaw);
  const double s = std::sin(yaw);
  return {c * local[0] - s * local[1], s * local[0] + c * local[1], local[2]};
}

std::optional<SurfaceHit> intersectBox(const BoxOnPlaneScene& scene, const Vec3& origin, const Vec3& direction) {
  const Vec3 o = toBox(scene, origin);
  const Vec3 d = toBox(scene, {scene.box_center[0] + direction[0], scene.box_center[1] + direction[1],
                               scene.box_center[2] + direction[2]});
  double enter = -std::numeric_limits<double>::infinity();
  double leave = std::numeric_limits<double>::infinity();
  int enter_axis = -1;
  double enter_sign = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    const double h = scene.box_half_extents[static_cast<std::size_t>(axis)];
    const double oa = o[static_cast<std::size_t>(axis)];
    const double da = d[static_cast<std::size_t>(axis)];
    if (da == 0.0) {
      if (std::abs(oa) > h) {
        return std::nullopt;
      }
      continue;
    }
    double t0 = (-h - oa) / da;
    double t1 = (h - oa) / da;
    double sign = -1.0;
    if (t0 > t1) {
      std::swap(t0, t1);
      sign = 1.0;
    }
    if (t0 > enter) {
      enter = t0;
      enter_axis = axis;
      enter_sign = sign;
    }
    leave = std::min(leave, t1);
  }
  if (enter_axis < 0 || enter > leave || enter <= kMinimumDistance) {
    return std::nullopt;
  }
  Vec3 local{};
  local[static_cast<std::size_t>(enter_axis)] = enter_sign;
  return SurfaceHit{enter, boxDirectionToWorld(scene, local), true};
}

std::optional<SurfaceHit> intersectPlane(const BoxOnPlaneScene& scene, const Vec3& origin, const Vec3& direction) {
  if (direction[2] == 0.0) {
    return std::nullopt;
  }
  const double t = -origin[2] / direction[2];
  if (!(t > kMinimumDistance)) {
    return std::nullopt;
  }
  const double x = origin[0] + t * direction[0];
  const double y = origin[1] + t * direction[1];
  if (std::abs(x) > scene.plane_half_size || std::abs(y) > scene.plane_half_size) {
    return std::nullopt;
  }
  return SurfaceHit{t, {0.0, 0.0, origin[2] > 0.0 ? 1.0 : -1.0}, false};
}

std::array<std::uint8_t, 3> checkerColour(const Vec3& world, bool box) {
  const auto cell = [](double value, double size) { return static_cast<long long>(std::floor(value / size)); };
  const bool odd = ((cell(world[0], 0.25) + cell(world[1], 0.25) + cell(world[2], 0.25)) & 1LL) != 0;
  if (box) {
    return odd ? std::array<std::uint8_t, 3>{200, 40, 20} : std::array<std::uint8_t, 3>{240, 230, 90};
  }
  return odd ? std::array<std::uint8_t, 3>{220, 210, 160} : std::array<std::uint8_t, 3>{40, 70, 100};
}

template <class T>
void appendBytes(std::vector<std::uint8_t>& bytes, const T& value) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(&value);
  bytes.insert(bytes.end(), begin, begin + sizeof(T));
}

}  // namespace

std::optional<SurfaceHit> BoxOnPlaneScene::intersect(const Vec3& origin, const Vec3& direction) const {
  const std::optional<SurfaceHit> plane = intersectPlane(*this, origin, direction);
  const std::optional<SurfaceHit> box = intersectBox(*this, origin, direction);
  if (plane && box) {
    return box->distance <= plane->distance ? box : plane;
  }
  return box ? box : plane;
}

double BoxOnPlaneScene::distanceToSurface(const Vec3& point) const {
  const double dx = std::max(std::abs(point[0]) - plane_half_size, 0.0);
  const double dy = std::max(std::abs(point[1]) - plane_half_size, 0.0);
  const double plane = std::sqrt(dx * dx + dy * dy + point[2] * point[2]);
  const Vec3 local = toBox(*this, point);
  double outside = 0.0;
  double inside = std::numeric_limits<double>::infinity();
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double excess = std::abs(local[axis]) - box_half_extents[axis];
    outside += excess > 0.0 ? excess * excess : 0.0;
    inside = std::min(inside, -excess);
  }
  const double box = outside > 0.0 ? std::sqrt(outside) : std::max(inside, 0.0);
  return std::min(plane, box);
}

cumvs::FusionView OwnedFusionView::view(bool present) const {
  cumvs::FusionView result;
  result.camera = camera;
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t column = 0; column < 3; ++column) {
      result.camera_to_world[column * 3 + row] = static_cast<float>(camera_to_world[row * 3 + column]);
    }
  }
  result.center = {static_cast<float>(center[0]), static_cast<float>(center[1]), static_cast<float>(center[2])};
  result.image_id = image_id;
  if (present) {
    result.depth = depth;
    result.normals = normals;
    result.half_normals = half_normals;
    result.rgb = rgb;
    result.valid = valid;
  }
  return result;
}

Mat3 lookAtRotation(const Vec3& center, const Vec3& target, double roll_degrees) {
  const Vec3 z = normalized({target[0] - center[0], target[1] - center[1], target[2] - center[2]});
  const Vec3 x0 = normalized(cross(z, {0.0, 0.0, 1.0}));
  const Vec3 y0 = cross(z, x0);
  const double roll = roll_degrees * kPi / 180.0;
  const double c = std::cos(roll);
  const double s = std::sin(roll);
  const Vec3 x{c * x0[0] + s * y0[0], c * x0[1] + s * y0[1], c * x0[2] + s * y0[2]};
  const Vec3 y = cross(z, x);
  return {x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]};
}

OwnedFusionView castView(const BoxOnPlaneScene& scene, const depth_maps::DepthRasterCamera& camera,
                         const Mat3& camera_to_world, const Vec3& center, std::string image_id) {
  OwnedFusionView view;
  view.camera = camera;
  view.camera_to_world = camera_to_world;
  view.center = center;
  view.image_id = std::move(image_id);
  const std::uint64_t n = static_cast<std::uint64_t>(camera.width) * camera.height;
  view.depth.assign(n, 0.0F);
  view.normals.assign(3U * n, 0.0F);
  view.rgb.assign(3U * n, 0U);
  const depth_maps::DepthRasterInverse inverse = depth_maps::makeDepthRasterInverse(camera);
  for (std::uint32_t y = 0; y < camera.height; ++y) {
    for (std::uint32_t x = 0; x < camera.width; ++x) {
      const std::uint64_t p = static_cast<std::uint64_t>(y) * camera.width + x;
      const auto [u, v] = depth_maps::depthPixelCenter(x, y);
      const std::optional<std::array<double, 3>> ray = inverse.point(u, v, 1.0);
      if (!ray) {
        continue;
      }
      const Vec3 bearing = normalized(*ray);
      const Vec3 direction = apply(camera_to_world, bearing);
      const std::optional<SurfaceHit> hit = scene.intersect(center, direction);
      if (!hit) {
        continue;
      }
      const double depth =
          camera.depth_semantics == depth_maps::DepthSemantics::CameraZ ? hit->distance * bearing[2] : hit->distance;
      Vec3 normal = applyTransposed(camera_to_world, hit->normal);
      if (dot(normal, bearing) > 0.0) {
        normal = {-normal[0], -normal[1], -normal[2]};
      }
      view.depth[p] = static_cast<float>(depth);
      for (std::size_t i = 0; i < 3; ++i) {
        view.normals[3U * p + i] = static_cast<float>(normal[i]);
      }
      const Vec3 world{center[0] + hit->distance * direction[0], center[1] + hit->distance * direction[1],
                       center[2] + hit->distance * direction[2]};
      const std::array<std::uint8_t, 3> colour = checkerColour(world, hit->box);
      std::copy(colour.begin(), colour.end(), view.rgb.begin() + static_cast<std::ptrdiff_t>(3U * p));
    }
  }
  // Pixels without a surface are excluded rather than given a fake depth.
  view.valid.assign(n, 1U);
  for (std::uint64_t p = 0; p < n; ++p) {
    if (view.depth[p] == 0.0F) {
      view.valid[p] = 0U;
    }
  }
  return view;
}

std::vector<OwnedFusionView> castRing(const BoxOnPlaneScene& scene, const depth_maps::DepthRasterCamera& camera,
                                      std::size_t count) {
  std::vector<OwnedFusionView> views;
  for (std::size_t i = 0; i < count; ++i) {
    const double angle = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(count) + 0.3;
    const Vec3 center{3.2 * std::cos(angle), 3.2 * std::sin(angle), 2.2 + 0.3 * std::sin(3.0 * angle)};
    const Mat3 rotation = lookAtRotation(center, {0.2, -0.1, 0.25}, 5.0 * std::sin(5.0 * angle));
    views.push_back(castView(scene, camera, rotation, center, "ring_" + std::to_string(i)));
  }
  return views;
}

depth_maps::DepthRasterCamera pinholeCamera(std::uint32_t width, std::uint32_t height, double focal) {
  depth_maps::DepthRasterCamera camera;
  camera.width = width;
  camera.height = height;
  camera.fx = focal;
  camera.fy = focal;
  camera.cx = static_cast<double>(width) * 0.5;
  camera.cy = static_cast<double>(height) * 0.5;
  return camera;
}

std::vector<cumvs::FusionProblem> ringProblems(std::size_t count, std::size_t neighbours) {
  std::vector<cumvs::FusionProblem> problems;
  for (std::size_t i = 0; i < count; ++i) {
    cumvs::FusionProblem problem;
    problem.reference = i;
    for (std::size_t k = 1; k <= neighbours; ++k) {
      problem.sources.push_back((i + count - k) % count);
      problem.sources.push_back((i + k) % count);
    }
    problems.push_back(std::move(problem));
  }
  return problems;
}

std::vector<cumvs::FusionView> viewsOf(const std::vector<OwnedFusionView>& owned) {
  std::vector<cumvs::FusionView> views;
  views.reserve(owned.size());
  for (const OwnedFusionView& view : owned) {
    views.push_back(view.view());
  }
  return views;
}

std::optional<Vec3> pixelWorldPoint(const OwnedFusionView& view, std::uint64_t pixel) {
  const float depth = view.depth[pixel];
  if (!(depth > 0.0F)) {
    return std::nullopt;
  }
  const auto x = static_cast<std::uint32_t>(pixel % view.camera.width);
  const auto y = static_cast<std::uint32_t>(pixel / view.camera.width);
  const auto [u, v] = depth_maps::depthPixelCenter(x, y);
  const std::optional<std::array<double, 3>> point = depth_maps::makeDepthRasterInverse(view.camera).point(u, v, depth);
  if (!point) {
    return std::nullopt;
  }
  const Vec3 moved = apply(view.camera_to_world, *point);
  return Vec3{moved[0] + view.center[0], moved[1] + view.center[1], moved[2] + view.center[2]};
}

double relativeSurfaceError(const BoxOnPlaneScene& scene, const std::vector<OwnedFusionView>& views,
                            const cumvs::FusedPoint& point) {
  const double depth = views[point.reference].depth[point.pixel];
  const Vec3 position{point.position[0], point.position[1], point.position[2]};
  return scene.distanceToSurface(position) / depth;
}

std::vector<std::uint16_t> halfBits(const std::vector<float>& values) {
  std::vector<std::uint16_t> bits(values.size());
  std::transform(values.begin(), values.end(), bits.begin(), [](float value) { return imath_float_to_half(value); });
  return bits;
}

std::vector<float> halfRounded(const std::vector<float>& values) {
  std::vector<float> rounded(values.size());
  std::transform(values.begin(), values.end(), rounded.begin(),
                 [](float value) { return imath_half_to_float(imath_float_to_half(value)); });
  return rounded;
}

std::vector<std::uint8_t> pointBytes(const std::vector<cumvs::FusedPoint>& points) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(points.size() * 51U);
  for (const cumvs::FusedPoint& point : points) {
    appendBytes(bytes, point.position);
    appendBytes(bytes, point.normal);
    appendBytes(bytes, point.rgb);
    appendBytes(bytes, point.reference);
    appendBytes(bytes, point.pixel);
    appendBytes(bytes, point.observations);
  }
  return bytes;
}

}  // namespace halvestra::algorithms::mvs::testing
