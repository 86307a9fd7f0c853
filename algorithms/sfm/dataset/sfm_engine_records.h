#pragma once

// The working records of a reconstruction that the SfM engine, camera insertion and the bundle
// adjustments hand to each other: a registered camera (one image with its pose), a triangulated point
// (the 3D position of one feature track) and the read-only view of a point list. All records are plain
// values, copied member by member. The track lookup by id is in feature_track_lookup.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/tracks/feature_track_lookup.h"

namespace halvestra::algorithms::sfm {

// One registered image. The pose is camera to world: a unit quaternion (w, x, y, z) that rotates camera
// coordinates into the world, then the camera centre C; a world point X lies at R^T (X - C) in the
// camera frame, in front of the camera when the third component is positive.
struct RegisteredCamera {
  std::int32_t image_id = -1;                                // index of the image in the dataset; -1 unset
  std::array<double, 7> pose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // qw, qx, qy, qz, Cx, Cy, Cz

  friend bool operator==(const RegisteredCamera&, const RegisteredCamera&) = default;
};

// One triangulated point; at most one per track.
struct TriangulatedPoint {
  std::int32_t track_id = 0;             // id of the feature track the point triangulates, >= 0
  double x = 0.0;                        // world position
  double y = 0.0;
  double z = 0.0;
  double triangulation_angle_deg = 0.0;  // observing angle of the triangulation, degrees
  std::int32_t observation_count = 0;    // observations the triangulation used
  std::string label;                     // free text of the step that made the point

  friend bool operator==(const TriangulatedPoint&, const TriangulatedPoint&) = default;
};

// A read-only view of the engine's current point list.
struct TriangulatedPointView {
  const TriangulatedPoint* data = nullptr;  // first point
  std::size_t size = 0;                     // number of points
};

inline TriangulatedPointView viewPoints(const std::vector<TriangulatedPoint>& points) {
  return TriangulatedPointView{points.data(), points.size()};
}

}  // namespace halvestra::algorithms::sfm
