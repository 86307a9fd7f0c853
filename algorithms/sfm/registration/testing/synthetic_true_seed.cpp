#include "algorithms/sfm/registration/testing/synthetic_true_seed.h"

#include <array>
#include <cmath>

#include "algorithms/sfm/registration/incremental_triangulation_growth.h"

namespace halvestra::algorithms::sfm::testing {

SyntheticSeed syntheticTrueSeed(const SyntheticScene& scene, const SyntheticSfmDataset& data, std::int32_t a,
                                std::int32_t b) {
  const Pose& pose_a = scene.poses[static_cast<std::size_t>(a)];
  const std::array<double, 9> r_a = rotationFromQuaternion({pose_a[0], pose_a[1], pose_a[2], pose_a[3]});
  const Pose& pose_b = scene.poses[static_cast<std::size_t>(b)];
  const double baseline = std::hypot(pose_b[4] - pose_a[4], pose_b[5] - pose_a[5], pose_b[6] - pose_a[6]);
  // World -> seed frame: x' = R_a^T (x - C_a) / baseline.
  const auto toSeed = [&](const Point3& x) {
    const double d[3] = {x[0] - pose_a[4], x[1] - pose_a[5], x[2] - pose_a[6]};
    Point3 out{};
    for (std::size_t row = 0; row < 3; ++row) {
      out[row] = (r_a[row] * d[0] + r_a[3 + row] * d[1] + r_a[6 + row] * d[2]) / baseline;
    }
    return out;
  };
  SyntheticSeed seed;
  for (const std::int32_t image : {a, b}) {
    const Pose& pose = scene.poses[static_cast<std::size_t>(image)];
    const std::array<double, 9> r = rotationFromQuaternion({pose[0], pose[1], pose[2], pose[3]});
    std::array<double, 9> relative{};  // R_a^T R
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t column = 0; column < 3; ++column) {
        for (std::size_t k = 0; k < 3; ++k) {
          relative[3 * row + column] += r_a[3 * k + row] * r[3 * k + column];
        }
      }
    }
    const std::array<double, 4> q = quaternionFromRotation(relative);
    const Point3 centre = toSeed({pose[4], pose[5], pose[6]});
    RegisteredCamera camera;
    camera.image_id = image;
    camera.pose = image == a ? std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}
                             : std::array<double, 7>{q[0], q[1], q[2], q[3], centre[0], centre[1], centre[2]};
    seed.cameras.push_back(camera);
  }
  const TrackTriangulationResult triangulated = triangulateNewTracksWithKeypointsMetashape(
      seed.cameras, data.tracks, {}, data.keypoints, data.adapters.frame_by_image, TrackTriangulationConfig{});
  seed.points = triangulated.points;
  return seed;
}

}  // namespace halvestra::algorithms::sfm::testing
