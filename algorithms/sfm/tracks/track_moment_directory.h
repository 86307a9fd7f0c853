#pragma once

// The moment of every track of a time series: which moment a track (and so its 3D point) belongs to.
// Immutable once built; copies share one storage, so a directory is cheap to hand to worker threads and
// configurations. Dense storage keeps 4 bytes per id up to the largest id, sorted storage 16 bytes per
// track.
//
//   const TrackMomentDirectory moments = TrackMomentDirectory::sorted(std::move(entries), moment_count);
//   const std::int32_t moment = moments.momentForTrack(track.track_id);  // -1: no entry

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace halvestra::algorithms::sfm {

struct TrackMomentDirectory {
 public:
  struct Entry {
    std::uint64_t track_id = 0;  // the track's own id
    std::int32_t moment = 0;     // its moment, 0 .. count - 1

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  struct Storage {
    std::int32_t kind = 0;                  // 0 dense, 1 sorted
    std::vector<std::int32_t> dense_moments;  // dense: moment of id i at i, -1 without a track
    std::vector<Entry> entries;             // sorted: strictly increasing track_id
    std::uint64_t extent = 0;               // one past the largest id covered
    std::int32_t count = 0;                 // number of moments
  };

  // No storage: every lookup fails its assertion.
  TrackMomentDirectory() = default;

  // moments[i] is the moment of track id i (-1: no track); count > 0 and every value in -1 .. count - 1,
  // else RuntimeAssertError.
  static TrackMomentDirectory dense(std::vector<std::int32_t> moments, std::int32_t count);
  // Strictly increasing ids below the largest 64-bit value, moments in 0 .. count - 1, count > 0, else
  // RuntimeAssertError. An empty list gives extent 0.
  static TrackMomentDirectory sorted(std::vector<Entry> entries, std::int32_t count);

  // The moment of the track, -1 when the id has no entry. Needs storage and an id below the extent.
  std::int32_t momentForTrack(std::size_t original_id) const;
  // One past the largest id covered; 0 without storage.
  std::size_t originalIdExtent() const;
  // Number of moments; 0 without storage.
  std::int32_t momentCount() const;
  // The shared storage (null for a default directory).
  const std::shared_ptr<const Storage>& storage() const { return storage_; }

 private:
  std::shared_ptr<const Storage> storage_;
};

}  // namespace halvestra::algorithms::sfm
