#include "algorithms/sfm/core/testing/sfm_metrics.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

namespace halvestra::algorithms::sfm::testing {
namespace {

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0.0;
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

Point3 SimilarityTransform::apply(const Point3& p) const {
  const std::array<double, 9>& r = rotation;
  return {scale * (r[0] * p[0] + r[1] * p[1] + r[2] * p[2]) + translation[0],
          scale * (r[3] * p[0] + r[4] * p[1] + r[5] * p[2]) + translation[1],
          scale * (r[6] * p[0] + r[7] * p[1] + r[8] * p[2]) + translation[2]};
}

Pose SimilarityTransform::applyToPose(const Pose& pose) const {
  const std::array<double, 4> q =
      quaternionProduct(quaternionFromRotation(rotation), {pose[0], pose[1], pose[2], pose[3]});
  const Point3 centre = apply({pose[4], pose[5], pose[6]});
  return {q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]};
}

std::optional<SimilarityTransform> fitSimilarity(const std::vector<Point3>& from, const std::vector<Point3>& to) {
  if (from.size() != to.size() || from.size() < 3U) {
    return std::nullopt;
  }
  const auto n = static_cast<Eigen::Index>(from.size());
  Eigen::Matrix3Xd source(3, n);
  Eigen::Matrix3Xd target(3, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    source.col(i) << from[k][0], from[k][1], from[k][2];
    target.col(i) << to[k][0], to[k][1], to[k][2];
  }
  // The centred source must span at least a line with a second direction (rank 2) for a unique fit.
  const Eigen::Matrix3Xd centred = source.colwise() - source.rowwise().mean();
  const Eigen::JacobiSVD<Eigen::Matrix3Xd> svd(centred);
  const Eigen::Vector3d singular = svd.singularValues();
  if (!(singular(0) > 0.0) || singular(1) <= 1e-9 * singular(0)) {
    return std::nullopt;
  }
  const Eigen::Matrix4d transform = Eigen::umeyama(source, target, true);
  if (!transform.allFinite()) {
    return std::nullopt;
  }
  SimilarityTransform result;
  const Eigen::Matrix3d scaled = transform.topLeftCorner<3, 3>();
  result.scale = std::cbrt(scaled.determinant());
  if (!(result.scale > 0.0)) {
    return std::nullopt;
  }
  const Eigen::Matrix3d rotation = scaled / result.scale;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      result.rotation[static_cast<std::size_t>(row * 3 + column)] = rotation(row, column);
    }
    result.translation[static_cast<std::size_t>(row)] = transform(row, 3);
  }
  return result;
}

PoseErrors comparePoses(const std::vector<Pose>& truth, const std::vector<std::optional<Pose>>& estimated) {
  PoseErrors errors;
  std::vector<Point3> from;
  std::vector<Point3> to;
  std::vector<std::size_t> images;
  for (std::size_t image = 0; image < std::min(truth.size(), estimated.size()); ++image) {
    if (estimated[image].has_value()) {
      const Pose& e = *estimated[image];
      from.push_back({e[4], e[5], e[6]});
      to.push_back({truth[image][4], truth[image][5], truth[image][6]});
      images.push_back(image);
    }
  }
  errors.compared = images.size();
  const std::optional<SimilarityTransform> alignment = fitSimilarity(from, to);
  if (!alignment.has_value()) {
    return errors;
  }
  errors.aligned = true;
  errors.alignment = *alignment;
  std::vector<double> rotations;
  double squared_centres = 0.0;
  for (const std::size_t image : images) {
    const Pose aligned = alignment->applyToPose(*estimated[image]);
    const Pose& t = truth[image];
    const double rotation =
        rotationAngleDegrees({aligned[0], aligned[1], aligned[2], aligned[3]}, {t[0], t[1], t[2], t[3]});
    const double centre = std::hypot(aligned[4] - t[4], aligned[5] - t[5], aligned[6] - t[6]);
    rotations.push_back(rotation);
    errors.centre_errors.push_back(centre);
    errors.rotation_max_deg = std::max(errors.rotation_max_deg, rotation);
    errors.centre_max = std::max(errors.centre_max, centre);
    squared_centres += centre * centre;
  }
  errors.rotation_median_deg = median(rotations);
  errors.centre_median = median(errors.centre_errors);
  errors.images = images;
  errors.rotation_errors_deg = rotations;
  errors.centre_rms = std::sqrt(squared_centres / static_cast<double>(images.size()));
  return errors;
}

double relativeFocalError(double estimated, double truth) { return std::abs(estimated / truth - 1.0); }

ReprojectionErrors reprojectionErrors(const SyntheticScene& scene, const std::vector<std::optional<Pose>>& poses,
                                      const std::vector<std::optional<Point3>>& points,
                                      const std::vector<CentralCameraCalibration>& lens_calibrations) {
  ReprojectionErrors errors;
  std::vector<double> distances;
  double squared = 0.0;
  for (const SyntheticObservation& observation : scene.observations) {
    if (observation.outlier || observation.camera >= poses.size() || !poses[observation.camera].has_value() ||
        observation.point >= points.size() || !points[observation.point].has_value()) {
      continue;
    }
    const CentralCameraCalibration& calibration = lens_calibrations.at(scene.image_lens.at(observation.camera));
    const FrameCalibrationParameters intrinsics = makeFrameCalibrationParameters(calibration);
    const Point3& point = *points[observation.point];
    const double homogeneous[4] = {point[0], point[1], point[2], 1.0};
    double camera[3];
    double u = 0.0;
    double v = 0.0;
    if (!homogeneousPointToCamera(poses[observation.camera]->data(), homogeneous, camera) ||
        !projectCameraPoint(calibration.projection, camera[0], camera[1], camera[2], intrinsics.data(),
                            static_cast<double>(calibration.width), static_cast<double>(calibration.height), false,
                            &u, &v)) {
      ++errors.failed;
      continue;
    }
    const double distance = std::hypot(u - observation.u, v - observation.v);
    distances.push_back(distance);
    squared += distance * distance;
    errors.max = std::max(errors.max, distance);
  }
  errors.count = distances.size();
  if (errors.count > 0U) {
    errors.rms = std::sqrt(squared / static_cast<double>(errors.count));
    errors.median = median(distances);
  }
  return errors;
}

}  // namespace halvestra::algorithms::sfm::testing
