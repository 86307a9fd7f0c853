#include "algorithms/sfm/tracks/track_moment_directory.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

TrackMomentDirectory TrackMomentDirectory::dense(std::vector<std::int32_t> moments, std::int32_t count) {
  RASSERT(count > 0, 0x4d1e8a37c06bf259ULL, count);
  for (const std::int32_t moment : moments) {
    RASSERT(moment >= -1 && moment < count, 0x68b0f4c2e3a9d175ULL, moment, count);
  }
  auto storage = std::make_shared<Storage>();
  storage->kind = 0;
  storage->extent = moments.size();
  storage->dense_moments = std::move(moments);
  storage->count = count;
  TrackMomentDirectory directory;
  directory.storage_ = std::move(storage);
  return directory;
}

TrackMomentDirectory TrackMomentDirectory::sorted(std::vector<Entry> entries, std::int32_t count) {
  RASSERT(count > 0, 0x1c7f3e09b5d28a64ULL, count);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    RASSERT(entry.track_id < std::numeric_limits<std::uint64_t>::max(), 0x57a2d9e1f04c3b86ULL, entry.track_id);
    RASSERT(entry.moment >= 0 && entry.moment < count, 0x2be84f6a1d903c57ULL, entry.track_id, entry.moment, count);
    RASSERT(i == 0U || entries[i - 1U].track_id < entry.track_id, 0x7f05c3b8e2a6d491ULL, entry.track_id);
  }
  auto storage = std::make_shared<Storage>();
  storage->kind = 1;
  storage->extent = entries.empty() ? 0U : entries.back().track_id + 1U;
  storage->entries = std::move(entries);
  storage->count = count;
  TrackMomentDirectory directory;
  directory.storage_ = std::move(storage);
  return directory;
}

std::int32_t TrackMomentDirectory::momentForTrack(std::size_t original_id) const {
  RASSERT(storage_ != nullptr && original_id < storage_->extent, 0x39e6b1a4c85f0d72ULL, original_id);
  if (storage_->kind == 0) {
    return storage_->dense_moments[original_id];
  }
  const auto found = std::lower_bound(storage_->entries.begin(), storage_->entries.end(), original_id,
                                      [](const Entry& entry, std::size_t id) { return entry.track_id < id; });
  return found != storage_->entries.end() && found->track_id == original_id ? found->moment : -1;
}

std::size_t TrackMomentDirectory::originalIdExtent() const {
  return storage_ == nullptr ? 0U : static_cast<std::size_t>(storage_->extent);
}

std::int32_t TrackMomentDirectory::momentCount() const { return storage_ == nullptr ? 0 : storage_->count; }

}  // namespace halvestra::algorithms::sfm
