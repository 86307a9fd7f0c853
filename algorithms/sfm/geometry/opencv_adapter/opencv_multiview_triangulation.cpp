// Multi-view DLT triangulation of the OpenCV geometry adapter, for every lens kind of the camera model.

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_internal.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The process-wide workspace policy: read once, on the first call that gets that far.
class WorkspacePolicy {
 public:
  bool activeStorage() {
    std::call_once(once_, [this] { active_storage_ = read(); });
    return active_storage_;
  }

 private:
  static bool read() {
    const char* value = std::getenv("HALVESTRA_SFM_DLT_ACTIVE_STORAGE");
    const std::string_view text = value == nullptr ? "1" : value;
    if (text != "0" && text != "1") {
      throw std::invalid_argument("HALVESTRA_SFM_DLT_ACTIVE_STORAGE must be 0 or 1");
    }
    const bool active = text == "1";
    sfmLogLine(std::cerr) << "[triangulation-workspace] active_storage=" << (active ? 1 : 0)
                          << " policy=omit_unconsumed_observation_vectors read_once_process=1 production_default=1"
                          << " seed=2391\n";
    return active;
  }

  std::once_flag once_;
  bool active_storage_ = true;
};

WorkspacePolicy& workspacePolicy() {
  static WorkspacePolicy policy;
  return policy;
}

// The unit bearing of an undistorted ideal-plane point of the view's lens, or NaN.
std::array<double, 3> bearingOf(CentralCameraProjection projection, double x, double y) {
  const std::array<double, 3> failed{kNaN, kNaN, kNaN};
  switch (projection) {
    case CentralCameraProjection::Frame: {
      const double norm = std::sqrt(x * x + y * y + 1.0);
      return {x / norm, y / norm, 1.0 / norm};
    }
    case CentralCameraProjection::Equidistant:
    case CentralCameraProjection::Equisolid: {
      const double r = std::hypot(x, y);
      if (!std::isfinite(r)) {
        return failed;
      }
      double theta = r;
      if (projection == CentralCameraProjection::Equisolid) {
        if (!(r < 2.0)) {
          return failed;
        }
        theta = 2.0 * std::asin(r / 2.0);
      }
      if (!std::isfinite(theta) || !(theta < 3.14159265358979323846)) {
        return failed;
      }
      if (theta == 0.0) {
        return {0.0, 0.0, 1.0};
      }
      const std::array<double, 3> bearing{std::sin(theta) * x / r, std::sin(theta) * y / r, std::cos(theta)};
      if (!std::isfinite(bearing[0]) || !std::isfinite(bearing[1]) || !std::isfinite(bearing[2])) {
        return failed;
      }
      return bearing;
    }
  }
  return failed;
}

// Row i of P = [rotation | translation] times (x, y, z, 1).
double projectRow(const TriangulationView& view, int row, double x, double y, double z) {
  const auto r = static_cast<std::size_t>(row);
  return view.rotation[r * 3] * x + view.rotation[r * 3 + 1] * y + view.rotation[r * 3 + 2] * z + view.translation[r];
}

void appendRow(cv::Mat& a, int row, const std::array<double, 4>& values) {
  for (int col = 0; col < 4; ++col) {
    a.at<double>(row, col) = values[static_cast<std::size_t>(col)];
  }
}

std::array<double, 4> rowOf(const TriangulationView& view, int row) {
  const auto r = static_cast<std::size_t>(row);
  return {view.rotation[r * 3], view.rotation[r * 3 + 1], view.rotation[r * 3 + 2], view.translation[r]};
}

std::array<double, 4> combine(double s, const std::array<double, 4>& p, double t, const std::array<double, 4>& q) {
  return {s * p[0] - t * q[0], s * p[1] - t * q[1], s * p[2] - t * q[2], s * p[3] - t * q[3]};
}

}  // namespace

TriangulationResult triangulatePointsMultiViewDlt(std::span<const TriangulationView> views,
                                                  std::span<const std::vector<Point2>> observations,
                                                  std::span<const CentralCameraCalibration> cameras) {
  TriangulationResult result;
  const std::size_t view_count = views.size();
  if (view_count < 2U || observations.size() != view_count || cameras.size() != view_count) {
    return result;
  }
  std::size_t n = observations[0].size();
  for (const std::vector<Point2>& list : observations) {
    n = std::min(n, list.size());
  }
  if (n == 0U) {
    return result;
  }
  bool all_frame = true;
  for (const CentralCameraCalibration& camera : cameras) {
    all_frame = all_frame && camera.projection == CentralCameraProjection::Frame;
  }
  const bool active_storage = workspacePolicy().activeStorage();

  // Per view: normalized points (all-frame form) and unit bearings (the other form). With active
  // storage only the workspace the chosen form reads is allocated.
  const bool keep_points = all_frame || !active_storage;
  const bool keep_bearings = !all_frame || !active_storage;
  std::vector<std::vector<Point2>> points(view_count);
  std::vector<std::vector<std::array<double, 3>>> bearings(view_count);
  const FrameUndistortOptions undistort_options{50, 1e-10};
  for (std::size_t v = 0; v < view_count; ++v) {
    if (keep_points) {
      points[v].reserve(n);
    }
    if (keep_bearings) {
      bearings[v].reserve(n);
    }
    for (std::size_t k = 0; k < n; ++k) {
      double x = kNaN;
      double y = kNaN;
      const bool undistorted =
          undistortFramePixel(cameras[v], observations[v][k][0], observations[v][k][1], undistort_options, &x, &y);
      if (keep_points) {
        points[v].push_back(undistorted ? Point2{x, y} : Point2{kNaN, kNaN});
      }
      if (keep_bearings) {
        bearings[v].push_back(undistorted ? bearingOf(cameras[v].projection, x, y)
                                          : std::array<double, 3>{kNaN, kNaN, kNaN});
      }
    }
  }

  std::vector<FrameCalibrationParameters> parameters;
  parameters.reserve(view_count);
  for (const CentralCameraCalibration& camera : cameras) {
    parameters.push_back(makeFrameCalibrationParameters(camera));
  }

  const int rows_per_view = all_frame ? 2 : 3;
  cv::Mat a(static_cast<int>(view_count) * rows_per_view, 4, CV_64F);
  cv::Mat singular_values;
  cv::Mat u;
  cv::Mat vt;
  result.points.reserve(n);
  result.reprojection_errors.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    bool finite = true;
    for (std::size_t v = 0; v < view_count && finite; ++v) {
      const TriangulationView& view = views[v];
      const int first_row = static_cast<int>(v) * rows_per_view;
      if (all_frame) {
        const Point2& p = points[v][k];
        finite = std::isfinite(p[0]) && std::isfinite(p[1]);
        appendRow(a, first_row, combine(p[0], rowOf(view, 2), 1.0, rowOf(view, 0)));
        appendRow(a, first_row + 1, combine(p[1], rowOf(view, 2), 1.0, rowOf(view, 1)));
      } else {
        const std::array<double, 3>& b = bearings[v][k];
        finite = std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]);
        // The rows of [b]x P.
        appendRow(a, first_row, combine(b[1], rowOf(view, 2), b[2], rowOf(view, 1)));
        appendRow(a, first_row + 1, combine(b[2], rowOf(view, 0), b[0], rowOf(view, 2)));
        appendRow(a, first_row + 2, combine(b[0], rowOf(view, 1), b[1], rowOf(view, 0)));
      }
    }
    if (!finite) {
      continue;
    }
    cv::SVD::compute(a, singular_values, u, vt, cv::SVD::MODIFY_A);
    const double w = vt.at<double>(3, 3);
    if (std::abs(w) < 1e-15) {
      continue;
    }
    const double x = vt.at<double>(3, 0) / w;
    const double y = vt.at<double>(3, 1) / w;
    const double z = vt.at<double>(3, 2) / w;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
      continue;
    }
    result.points.push_back({x, y, z, w});
    ++result.point_count;

    bool in_front = true;
    double error_sum = 0.0;
    int projected = 0;
    for (std::size_t v = 0; v < view_count; ++v) {
      const TriangulationView& view = views[v];
      const CentralCameraCalibration& camera = cameras[v];
      const double camera_x = projectRow(view, 0, x, y, z);
      const double camera_y = projectRow(view, 1, x, y, z);
      const double depth = projectRow(view, 2, x, y, z);
      if (camera.projection == CentralCameraProjection::Frame) {
        if (!(depth > 0.0)) {
          in_front = false;
          continue;
        }
      }
      double pixel_u = 0.0;
      double pixel_v = 0.0;
      if (projectCameraPoint(camera.projection, camera_x, camera_y, depth, parameters[v].data(),
                             static_cast<double>(camera.width), static_cast<double>(camera.height), false, &pixel_u,
                             &pixel_v)) {
        error_sum += std::hypot(pixel_u - observations[v][k][0], pixel_v - observations[v][k][1]);
        ++projected;
      }
    }
    if (in_front) {
      ++result.positive_depth_count;
    }
    result.reprojection_errors.push_back(projected > 0 ? error_sum / projected : kNaN);
  }

  std::vector<double> finite_errors;
  finite_errors.reserve(result.reprojection_errors.size());
  for (const double error : result.reprojection_errors) {
    if (std::isfinite(error)) {
      finite_errors.push_back(error);
    }
  }
  const detail::Percentiles percentiles = detail::sortedPercentiles(finite_errors);
  result.median_reprojection_error = percentiles.median;
  result.p95_reprojection_error = percentiles.p95;
  return result;
}

}  // namespace halvestra::algorithms::sfm::geometry
