#include "algorithms/sfm/standalone_quality_seed.h"

#include <algorithm>
#include <bit>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

void appendId(base::Fnv1a64& hash, std::int32_t id) {
  hash.addUint64LittleEndian(static_cast<std::uint64_t>(static_cast<std::int64_t>(id)));
}

void appendDouble(base::Fnv1a64& hash, double value) { hash.addUint64LittleEndian(std::bit_cast<std::uint64_t>(value)); }

}  // namespace

void populateSeedStateHashes(StandaloneQualitySeedResult* result) {
  RASSERT(result != nullptr, 0x9d41c7a2e5b03f68ULL, "result != nullptr");
  std::vector<const TriangulatedPoint*> points;
  points.reserve(result->points.size());
  for (const TriangulatedPoint& point : result->points) {
    points.push_back(&point);
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const TriangulatedPoint* a, const TriangulatedPoint* b) { return a->track_id < b->track_id; });
  base::Fnv1a64 track_ids;
  base::Fnv1a64 point_states;
  for (const TriangulatedPoint* point : points) {
    appendId(track_ids, point->track_id);
    appendId(point_states, point->track_id);
    appendDouble(point_states, point->x);
    appendDouble(point_states, point->y);
    appendDouble(point_states, point->z);
  }

  std::vector<const RegisteredCamera*> cameras;
  cameras.reserve(result->cameras.size());
  for (const RegisteredCamera& camera : result->cameras) {
    cameras.push_back(&camera);
  }
  std::stable_sort(cameras.begin(), cameras.end(),
                   [](const RegisteredCamera* a, const RegisteredCamera* b) { return a->image_id < b->image_id; });
  base::Fnv1a64 camera_states;
  for (const RegisteredCamera* camera : cameras) {
    appendId(camera_states, camera->image_id);
    for (const double value : camera->pose) {
      appendDouble(camera_states, value);
    }
  }
  result->point_track_id_canonical_hash = track_ids.value();
  result->point_state_canonical_hash = point_states.value();
  result->camera_state_canonical_hash = camera_states.value();
}

}  // namespace halvestra::algorithms::sfm
