#pragma once

// Yardsticks of the synthetic scene kit: how far a reconstruction is from the scene's ground truth.
// A reconstruction is only defined up to a similarity (scale, rotation, translation), so poses are
// compared after the similarity that best takes the estimated camera centres onto the true ones.
//
//   std::vector<std::optional<Pose>> estimated(scene.poses.size());  // filled for registered images
//   const PoseErrors errors = comparePoses(scene.poses, estimated);
//   EXPECT_LT(errors.rotation_max_deg, 0.1);
//   EXPECT_LT(relativeFocalError(refined_f, scene.lens_calibrations[0].f), 1e-3);

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"

namespace halvestra::algorithms::sfm::testing {

// x -> scale * rotation * x + translation.
struct SimilarityTransform {
  double scale = 1.0;                                                          // > 0
  std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // row-major, proper
  Point3 translation{0.0, 0.0, 0.0};

  Point3 apply(const Point3& point) const;
  // A camera-to-world pose moved with the world: rotation * R, centre through apply.
  Pose applyToPose(const Pose& pose) const;
};

// The least-squares similarity taking every from[i] onto to[i] (Umeyama's closed form, reflections
// excluded). None for fewer than three pairs, lists of different lengths or points that span no plane.
std::optional<SimilarityTransform> fitSimilarity(const std::vector<Point3>& from, const std::vector<Point3>& to);

struct PoseErrors {
  bool aligned = false;            // a similarity was found (at least three cameras spanning a plane)
  std::size_t compared = 0;        // images present in both lists
  SimilarityTransform alignment;   // estimated world -> true world
  double rotation_max_deg = 0.0;   // largest rotation error after alignment, degrees
  double rotation_median_deg = 0.0;  // median rotation error, degrees
  double centre_max = 0.0;         // largest centre error after alignment, true scene units
  double centre_rms = 0.0;         // root mean square centre error
  double centre_median = 0.0;      // median centre error
  std::vector<std::size_t> images;         // the compared images, ascending
  std::vector<double> centre_errors;       // per compared image, true scene units
  std::vector<double> rotation_errors_deg;  // per compared image, degrees
};

// Compares the estimated poses (one slot per image; none for an image left unregistered) with the true
// ones after fitting the similarity on the camera centres.
PoseErrors comparePoses(const std::vector<Pose>& truth, const std::vector<std::optional<Pose>>& estimated);

// |estimated / truth - 1|.
double relativeFocalError(double estimated, double truth);

struct ReprojectionErrors {
  std::size_t count = 0;   // observations reprojected
  std::size_t failed = 0;  // observations whose point did not project (behind or outside the model)
  double rms = 0.0;        // root mean square distance to the observed pixel
  double median = 0.0;
  double max = 0.0;
};

// Reprojects every inlier observation of the scene through the estimated poses, points and lens
// calibrations (principal point as the offset from the image centre, like the scene's own calibrations).
// Observations of a missing image or point are skipped.
ReprojectionErrors reprojectionErrors(const SyntheticScene& scene, const std::vector<std::optional<Pose>>& poses,
                                      const std::vector<std::optional<Point3>>& points,
                                      const std::vector<CentralCameraCalibration>& lens_calibrations);

}  // namespace halvestra::algorithms::sfm::testing
