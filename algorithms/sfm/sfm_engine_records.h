#pragma once

// The working records of a reconstruction that the SfM engine, camera insertion and the bundle
// adjustments hand to each other: a registered camera (one image with its pose), a triangulated point
// (the 3D position of one feature track), the read-only view of a point list, and the track lookup by
// id under the two track-id layouts. All records are plain values, copied member by member.
//
//   const FeatureTrackLookup lookup(tracks, FeatureTrackIdLayout::OrderedOriginalIds);
//   if (const Track* track = lookup.find(point.track_id)) { ... }

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/track_builder.h"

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

// Which track ids a track list holds.
enum class FeatureTrackIdLayout : std::int32_t {
  DenseCanonical = 0,      // the row at position r has id r
  OrderedOriginalIds = 1,  // strictly increasing ids, gaps allowed
};

// A non-owning index over a track list ordered by strictly increasing track id. The list must outlive
// the lookup; rows appended later are found as long as they keep the layout (a larger id than every
// present one, and for a dense list the current row count). Read-only after construction: any number
// of threads may call find while the list does not change.
class FeatureTrackLookup {
 public:
  // Raises RuntimeAssertError when the list breaks the layout (an id above the int32 range, ids not
  // strictly increasing, or a DenseCanonical id that differs from its row) or the layout is unknown.
  FeatureTrackLookup(const std::vector<Track>& tracks, FeatureTrackIdLayout layout);

  // The row with that id, or null; a negative id gives null. O(1) for dense ids, else a binary search.
  const Track* find(std::int32_t track_id) const;

  // Every row's id equals its position.
  bool dense() const noexcept { return dense_; }
  const std::vector<Track>& tracks() const noexcept { return *tracks_; }

 private:
  const std::vector<Track>* tracks_;
  bool dense_ = true;
};

}  // namespace halvestra::algorithms::sfm
