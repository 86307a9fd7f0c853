#include "algorithms/sfm/geometry/pnp_solver.h"

#include <chrono>
#include <cmath>

#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"
#include "algorithms/sfm/geometry/pnp_opengv_ransac.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTiny = 1e-12;

double secondsSince(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

bool openGvFamily(PnpSolver solver) {
  return solver == PnpSolver::OpenGvKneip || solver == PnpSolver::OpenGvGao || solver == PnpSolver::OpenGvEpnp;
}

bool openCvFamily(PnpSolver solver) {
  return solver == PnpSolver::OpenCvCurrent || solver == PnpSolver::OpenCvIterative ||
         solver == PnpSolver::OpenCvEpnp;
}

bool weightedEvidence(std::span<const CorrespondenceEvidence> evidence) {
  return !evidence.empty() && hasWeightedCorrespondenceEvidence(evidence);
}

PnpResult failed(PnpSolver solver, const char* reason) {
  PnpResult result = freshPnpResult(solver);
  result.failure_reason = reason;
  return result;
}

PnpResult timed(PnpResult result, Clock::time_point started) {
  result.solve_seconds = secondsSince(started);
  return result;
}

OpenCvPnpConfig openCvAdapterConfig(const PnpRansacConfig& config) {
  OpenCvPnpConfig adapter;
  adapter.reprojection_error_px = config.reprojection_error_px;
  adapter.confidence = config.confidence;
  adapter.min_inliers = config.min_inliers;
  adapter.max_iterations = config.max_iterations;
  adapter.seed = config.seed;
  adapter.use_epnp = config.solver == PnpSolver::OpenCvEpnp ||
                     (config.solver == PnpSolver::OpenCvCurrent && config.opencv_current_epnp);
  adapter.refine_with_inliers = config.solver != PnpSolver::OpenCvCurrent || config.opencv_current_refine;
  adapter.use_usac = false;
  return adapter;
}

PnpResult fromOpenCvResult(const OpenCvPnpResult& adapter, PnpSolver solver, double seconds) {
  PnpResult result = freshPnpResult(solver);
  result.rotation = adapter.rotation;
  result.center = adapter.center;
  result.inlier_count = adapter.inlier_count;
  result.inliers = adapter.inliers;
  result.returned_pose_checked = adapter.returned_pose_checked;
  result.input_count = adapter.input_count;
  result.ransac_mask_count = adapter.ransac_mask_count;
  result.verified_count = adapter.verified_count;
  result.retained_mask_count = adapter.retained_mask_count;
  result.nonpositive_depth = adapter.nonpositive_depth;
  result.nonfinite = adapter.nonfinite;
  result.reprojection_outliers = adapter.reprojection_outliers;
  result.gate_solver_units = adapter.gate_solver_units;
  result.validation_seconds = adapter.validation_seconds;
  result.failure_reason = adapter.failure_reason;
  result.refinement_attempted = adapter.refinement_attempted;
  result.refinement_applied = adapter.refinement_applied;
  result.iterations = -1;
  result.hypotheses = -1;
  result.solve_seconds = seconds;
  return result;
}

// Bearings in front of the camera as normalized rays; false when one is not (z <= 1e-12).
bool centralRays(std::span<const Bearing> bearings, std::vector<Point2>* rays) {
  rays->clear();
  rays->reserve(bearings.size());
  for (const Bearing& bearing : bearings) {
    if (!(bearing[2] > kTiny)) {
      return false;
    }
    rays->push_back({bearing[0] / bearing[2], bearing[1] / bearing[2]});
  }
  return true;
}

// A fisheye ideal-plane point (x, y) as the unit bearing of its angle from the axis.
bool fisheyeBearing(CentralCameraProjection projection, double x, double y, Bearing* bearing) {
  const double r = std::hypot(x, y);
  if (!std::isfinite(r)) {
    return false;
  }
  double angle = r;
  if (projection == CentralCameraProjection::Equisolid) {
    if (!(r < 2.0)) {
      return false;
    }
    angle = 2.0 * std::asin(r / 2.0);
  }
  if (!std::isfinite(angle) || !(angle < std::acos(-1.0))) {
    return false;
  }
  if (angle == 0.0) {
    *bearing = {0.0, 0.0, 1.0};
    return true;
  }
  const double s = std::sin(angle);
  *bearing = {x * s / r, y * s / r, std::cos(angle)};
  return std::isfinite((*bearing)[0]) && std::isfinite((*bearing)[1]) && std::isfinite((*bearing)[2]);
}

}  // namespace

std::string_view pnpMethodName(PnpSolver solver) noexcept {
  switch (solver) {
    case PnpSolver::OpenCvCurrent:
      return "opencv_current";
    case PnpSolver::OpenCvIterative:
      return "opencv_iterative";
    case PnpSolver::OpenCvEpnp:
      return "opencv_epnp";
    case PnpSolver::OpenCvOwnedSerial:
      return "opencv_owned_serial";
    case PnpSolver::OpenCvOwnedParallel:
      return "opencv_owned_parallel";
    case PnpSolver::OpenGvKneip:
      return "opengv_kneip";
    case PnpSolver::OpenGvGao:
      return "opengv_gao";
    case PnpSolver::OpenGvEpnp:
      return "opengv_epnp";
    case PnpSolver::PoseLibDing:
      return "poselib_ding";
  }
  return "invalid";
}

bool pnpSolverAvailable(PnpSolver solver) noexcept {
  switch (solver) {
    case PnpSolver::OpenCvCurrent:
    case PnpSolver::OpenCvIterative:
    case PnpSolver::OpenCvEpnp:
    case PnpSolver::OpenCvOwnedSerial:
    case PnpSolver::OpenCvOwnedParallel:
    case PnpSolver::OpenGvKneip:
      return true;
    case PnpSolver::OpenGvGao:   // disabled: only our hardened Kneip P3P serves the bearing family
    case PnpSolver::OpenGvEpnp:  // disabled likewise
    case PnpSolver::PoseLibDing:  // PoseLib is not part of this build
      return false;
  }
  return false;
}

PnpSolver fullSpherePnpSolver(PnpSolver solver) noexcept {
  return solver == PnpSolver::OpenCvCurrent ? PnpSolver::OpenGvKneip : solver;
}

bool pnpPoseFinite(const PnpPose& pose) noexcept {
  for (const double value : pose.rotation) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  for (const double value : pose.center) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

PnpResult freshPnpResult(PnpSolver solver) {
  PnpResult result;
  result.solver = solver;
  return result;
}

PnpResult solvePnpRansacBearings(std::span<const Point3> points_3d, std::span<const Bearing> unit_bearings,
                                 const PnpRansacConfig& config, double focal_length_px,
                                 std::span<const CorrespondenceEvidence> evidence) {
  const Clock::time_point started = Clock::now();
  PnpResult result = freshPnpResult(config.solver);
  RASSERT(points_3d.size() == unit_bearings.size() && config.min_inliers >= 0 && config.max_iterations > 0 &&
              config.maximum_workers >= 1 && std::isfinite(config.reprojection_error_px) &&
              config.reprojection_error_px > 0.0 && std::isfinite(config.confidence) && config.confidence > 0.0 &&
              config.confidence < 1.0 && std::isfinite(focal_length_px) && focal_length_px > 0.0,
          0x1f6b93e4c0a7d258ULL, pnpMethodName(config.solver), points_3d.size(), unit_bearings.size(),
          config.min_inliers, config.max_iterations, config.maximum_workers, config.reprojection_error_px,
          config.confidence, focal_length_px);
  for (const Bearing& bearing : unit_bearings) {
    const double squared_norm = bearing[0] * bearing[0] + bearing[1] * bearing[1] + bearing[2] * bearing[2];
    RASSERT(std::isfinite(squared_norm) && squared_norm > 1e-12, 0xa93c05d7e2f1b864ULL, squared_norm);
  }

  std::vector<Point2> rays;
  if (weightedEvidence(evidence)) {
    RASSERT(evidence.size() == points_3d.size(), 0x58e0c2a9f7b4d316ULL, evidence.size(), points_3d.size());
    if (openGvFamily(config.solver)) {
      return timed(solveOpenGv(points_3d, unit_bearings, config, focal_length_px, evidence), started);
    }
    if (!centralRays(unit_bearings, &rays)) {
      result.failure_reason = "WEIGHTED_FULL_SPHERE_PNP_REQUIRES_OWNED_CENTRAL_SOLVER";
      return timed(result, started);
    }
    return timed(solvePnpRansacNormalized(points_3d, rays, config, focal_length_px, evidence), started);
  }
  if (config.solver == PnpSolver::PoseLibDing) {
    return timed(solvePoseLibDingRansacBearings(points_3d, unit_bearings, config, focal_length_px), started);
  }
  if (openGvFamily(config.solver)) {
    if (!pnpSolverAvailable(config.solver)) {
      result.failure_reason = "OPENGV_METHOD_UNAVAILABLE";
      return timed(result, started);
    }
    return timed(solveOpenGv(points_3d, unit_bearings, config, focal_length_px, evidence), started);
  }
  if (!centralRays(unit_bearings, &rays)) {
    result.failure_reason = "FULL_SPHERE_BEARINGS_REQUIRE_CENTRAL_PNP";
    return timed(result, started);
  }
  return timed(solvePnpRansacNormalized(points_3d, rays, config, focal_length_px, evidence), started);
}

PnpResult solvePnpRansacNormalized(std::span<const Point3> points_3d, std::span<const Point2> normalized_rays,
                                   const PnpRansacConfig& config, double focal_length_px,
                                   std::span<const CorrespondenceEvidence> evidence) {
  const Clock::time_point started = Clock::now();
  PnpResult result = freshPnpResult(config.solver);
  RASSERT(points_3d.size() == normalized_rays.size() && config.min_inliers >= 0 && config.max_iterations > 0 &&
              config.maximum_workers >= 1 && std::isfinite(config.reprojection_error_px) &&
              config.reprojection_error_px > 0.0 && std::isfinite(config.confidence) && config.confidence > 0.0 &&
              config.confidence < 1.0 && std::isfinite(focal_length_px) && focal_length_px > 0.0,
          0x7c41e8b25d09fa36ULL, pnpMethodName(config.solver), points_3d.size(), normalized_rays.size(),
          config.min_inliers, config.max_iterations, config.maximum_workers, config.reprojection_error_px,
          config.confidence, focal_length_px);

  if (weightedEvidence(evidence) && !openGvFamily(config.solver)) {
    // Our serial RANSAC is the one implementation of the OpenCV family that honours weights.
    RASSERT(evidence.size() == points_3d.size(), 0xc3d6a0f1e95b2748ULL, evidence.size(), points_3d.size());
    PnpRansacConfig owned = config;
    owned.solver = PnpSolver::OpenCvOwnedSerial;
    owned.owned_epnp_use_opencv_symmetric_mtm = false;
    return timed(solveOpenCvOwnedPnpRansacNormalized(points_3d, normalized_rays, owned, focal_length_px, evidence),
                 started);
  }
  switch (config.solver) {
    case PnpSolver::OpenGvKneip:
    case PnpSolver::OpenGvGao:
    case PnpSolver::OpenGvEpnp: {
      if (!pnpSolverAvailable(config.solver)) {
        result.failure_reason = "OPENGV_METHOD_UNAVAILABLE";
        return timed(result, started);
      }
      std::vector<Bearing> bearings;
      bearings.reserve(normalized_rays.size());
      for (const Point2& ray : normalized_rays) {
        const double length = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + 1.0);
        bearings.push_back({ray[0] / length, ray[1] / length, 1.0 / length});
      }
      return timed(solveOpenGv(points_3d, bearings, config, focal_length_px, evidence), started);
    }
    case PnpSolver::OpenCvOwnedSerial:
    case PnpSolver::OpenCvOwnedParallel:
      return timed(solveOpenCvOwnedPnpRansacNormalized(points_3d, normalized_rays, config, focal_length_px, evidence),
                   started);
    case PnpSolver::PoseLibDing:
      return timed(solvePoseLibDingRansacNormalized(points_3d, normalized_rays, config, focal_length_px), started);
    case PnpSolver::OpenCvCurrent:
    case PnpSolver::OpenCvIterative:
    case PnpSolver::OpenCvEpnp: {
      const OpenCvPnpResult adapter =
          solvePnpRansacOpenCvNormalized(points_3d, normalized_rays, openCvAdapterConfig(config), focal_length_px);
      return fromOpenCvResult(adapter, config.solver, secondsSince(started));
    }
  }
  RASSERT(false, 0x0d84f7b3a2e6c195ULL, static_cast<int>(config.solver));
  return result;
}

PnpResult solvePnpRansacCameraModel(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                    const CentralCameraCalibration& camera, const PnpRansacConfig& config,
                                    std::span<const CorrespondenceEvidence> evidence) {
  if (pixels.size() != points_3d.size()) {
    return failed(config.solver, "MISMATCHED_ARRAY_SIZES");
  }
  if (!std::isfinite(camera.f) || !(camera.f > 0.0)) {
    return failed(config.solver, "INVALID_CALIBRATION");
  }
  const FrameUndistortOptions options{50, 1e-10};
  switch (camera.projection) {
    case CentralCameraProjection::Frame: {
      std::vector<Point2> rays(pixels.size());
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (!undistortFramePixel(camera, pixels[i][0], pixels[i][1], options, &rays[i][0], &rays[i][1])) {
          return failed(config.solver, "UNDISTORT_FAILED");
        }
      }
      return solvePnpRansacNormalized(points_3d, rays, config, camera.f, evidence);
    }
    case CentralCameraProjection::Equidistant:
    case CentralCameraProjection::Equisolid: {
      std::vector<Bearing> bearings(pixels.size());
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        double x = 0.0;
        double y = 0.0;
        if (!undistortFramePixel(camera, pixels[i][0], pixels[i][1], options, &x, &y) ||
            !fisheyeBearing(camera.projection, x, y, &bearings[i])) {
          return failed(config.solver, "UNDISTORT_FAILED");
        }
      }
      PnpRansacConfig full_sphere = config;
      full_sphere.solver = fullSpherePnpSolver(config.solver);
      return solvePnpRansacBearings(points_3d, bearings, full_sphere, camera.f, evidence);
    }
  }
  return failed(config.solver, "UNSUPPORTED_PROJECTION");
}

PnpResult solvePnpRansacPinhole(std::span<const Point3> points_3d, std::span<const Point2> pixels, double f,
                                double cx, double cy, double k1, double k2, const PnpRansacConfig& config,
                                std::span<const CorrespondenceEvidence> evidence) {
  if (openCvFamily(config.solver) && !weightedEvidence(evidence)) {
    const Clock::time_point started = Clock::now();
    const OpenCvPnpResult adapter =
        solvePnpRansacPinholePixels(points_3d, pixels, PinholeIntrinsics{f, cx, cy, k1, k2}, openCvAdapterConfig(config));
    return fromOpenCvResult(adapter, config.solver, secondsSince(started));
  }
  // Fixed-point undistortion with exactly twelve passes.
  std::vector<Point2> rays;
  rays.reserve(pixels.size());
  for (const Point2& pixel : pixels) {
    const double x_d = (pixel[0] - cx) / f;
    const double y_d = (pixel[1] - cy) / f;
    double x = x_d;
    double y = y_d;
    for (int pass = 0; pass < 12; ++pass) {
      const double r2 = x * x + y * y;
      const double factor = 1.0 + k1 * r2 + k2 * r2 * r2;
      if (!std::isfinite(factor) || std::fabs(factor) <= kTiny) {
        return failed(config.solver, "PINHOLE_UNDISTORT_FAILED");
      }
      x = x_d / factor;
      y = y_d / factor;
    }
    if (!std::isfinite(x) || !std::isfinite(y)) {
      return failed(config.solver, "PINHOLE_UNDISTORT_FAILED");
    }
    rays.push_back({x, y});
  }
  return solvePnpRansacNormalized(points_3d, rays, config, f, evidence);
}

PnpResult solvePoseLibDingRansacBearings(std::span<const Point3> /*points_3d*/, std::span<const Bearing> /*bearings*/,
                                         const PnpRansacConfig& config, double /*focal_length_px*/) {
  PnpResult result = freshPnpResult(config.solver);
  result.batch_size = 32;
  result.refinement_deferred_to_bundle = true;
  result.failure_reason = "POSELIB_NOT_AVAILABLE";
  return result;
}

PnpResult solvePoseLibDingRansacNormalized(std::span<const Point3> points_3d, std::span<const Point2> normalized_rays,
                                           const PnpRansacConfig& config, double focal_length_px) {
  std::vector<Bearing> bearings;
  bearings.reserve(normalized_rays.size());
  for (const Point2& ray : normalized_rays) {
    const double norm = std::hypot(std::hypot(ray[0], ray[1]), 1.0);
    RASSERT(std::isfinite(norm) && norm > 1e-12, 0x6ab1d84e03f9c725ULL, ray[0], ray[1]);
    bearings.push_back({ray[0] / norm, ray[1] / norm, 1.0 / norm});
  }
  return solvePoseLibDingRansacBearings(points_3d, bearings, config, focal_length_px);
}

int solveDingP3p(const std::array<Bearing, 3>& /*bearings*/, const std::array<Point3, 3>& /*points*/,
                 std::array<PnpPose, 4>* poses) {
  RASSERT(poses != nullptr, 0xe27f5c0a9b3d1864ULL);
  poses->fill(PnpPose{});
  return 0;
}

}  // namespace halvestra::algorithms::sfm::geometry
