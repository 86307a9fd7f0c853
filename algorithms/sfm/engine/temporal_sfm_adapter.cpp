#include "algorithms/sfm/engine/temporal_sfm_adapter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/engine/temporal_keypoint_origin.h"
#include "algorithms/weighted_evidence.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

std::size_t sourceCount(const TemporalSfmLayout& layout) { return layout.moment_by_source_image.size(); }

}  // namespace

// --- Layout, key phase and calibration ------------------------------------------------------------------

std::string validateTemporalSfmLayout(const TemporalSfmLayout& layout) {
  if (layout.moment_count < 2U) {
    return "TEMPORAL_LAYOUT_FEWER_THAN_TWO_MOMENTS";
  }
  if (layout.camera_count < 2U) {
    return "TEMPORAL_LAYOUT_FEWER_THAN_TWO_CAMERAS";
  }
  if (layout.moment_by_source_image.size() != layout.camera_by_source_image.size()) {
    return "TEMPORAL_LAYOUT_PARALLEL_ARRAY_MISMATCH";
  }
  if (layout.moment_count > std::numeric_limits<std::uint64_t>::max() / layout.camera_count ||
      layout.moment_count * layout.camera_count != layout.moment_by_source_image.size()) {
    return "TEMPORAL_LAYOUT_NOT_RECTANGULAR";
  }
  std::vector<bool> occupied(layout.moment_by_source_image.size(), false);
  for (std::size_t s = 0; s < layout.moment_by_source_image.size(); ++s) {
    const std::int32_t m = layout.moment_by_source_image[s];
    const std::int32_t c = layout.camera_by_source_image[s];
    if (m < 0 || c < 0 || static_cast<std::uint64_t>(m) >= layout.moment_count ||
        static_cast<std::uint64_t>(c) >= layout.camera_count) {
      return "TEMPORAL_LAYOUT_ID_OUT_OF_RANGE";
    }
    const std::size_t cell = static_cast<std::size_t>(m) * layout.camera_count + static_cast<std::size_t>(c);
    if (occupied[cell]) {
      return "TEMPORAL_LAYOUT_DUPLICATE_CELL";
    }
    occupied[cell] = true;
  }
  return "";
}

TemporalKeyPhaseSelection selectTemporalKeyPhase(const TemporalSfmLayout& layout, std::int32_t declared_moment_count,
                                                 std::span<const std::uint32_t> key_moments, bool full_input) {
  TemporalKeyPhaseSelection result;
  result.error = validateTemporalSfmLayout(layout);
  if (!result.error.empty()) {
    return result;
  }
  const std::uint64_t moments = layout.moment_count;
  const std::size_t n = sourceCount(layout);
  if (declared_moment_count == 0 && key_moments.empty() && !full_input) {
    result.success = true;
    result.selected_source_images.assign(n, true);
    result.admitted_moment_count = moments;
    return result;
  }
  if (declared_moment_count < 0 || static_cast<std::uint64_t>(declared_moment_count) != moments ||
      key_moments.size() < 2U || key_moments.size() > 10U || key_moments.front() != 0U ||
      key_moments.back() != moments - 1U) {
    result.error = "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID";
    return result;
  }
  std::vector<bool> key(static_cast<std::size_t>(moments), false);
  for (std::size_t i = 0; i < key_moments.size(); ++i) {
    const std::uint32_t moment = key_moments[i];
    if (moment >= moments || key[moment] || (i > 0U && moment <= key_moments[i - 1U])) {
      result.error = "TEMPORAL_KEY_PHASE_SELECTION_INVALID";
      return result;
    }
    key[moment] = true;
  }
  result.key_phase_only = !full_input;
  result.selected_source_images.assign(n, true);
  if (result.key_phase_only) {
    for (std::size_t s = 0; s < n; ++s) {
      result.selected_source_images[s] = key[static_cast<std::size_t>(layout.moment_by_source_image[s])];
    }
    result.admitted_moment_count = key_moments.size();
  } else {
    result.admitted_moment_count = moments;
  }
  result.success = true;
  return result;
}

SfmCalibrationState buildTemporalVirtualCalibrationState(const TemporalSfmLayout& layout,
                                                         const SfmCalibrationState& source, std::string* error) {
  RASSERT(error != nullptr, 0x5e03a9c7d1b84f26ULL);
  const auto fail = [error](const char* code) {
    *error = code;
    return SfmCalibrationState{};
  };
  *error = validateTemporalSfmLayout(layout);
  if (!error->empty()) {
    return SfmCalibrationState{};
  }
  std::map<std::int32_t, const SfmCalibrationGroup*> groups;
  for (const SfmCalibrationGroup& group : source.groups) {
    if (!groups.emplace(group.group_id, &group).second) {
      return fail("TEMPORAL_DUPLICATE_CALIBRATION_GROUP");
    }
  }
  // Source images per camera in ascending source index.
  std::vector<std::vector<std::int32_t>> images_by_camera(static_cast<std::size_t>(layout.camera_count));
  for (std::size_t s = 0; s < sourceCount(layout); ++s) {
    images_by_camera[static_cast<std::size_t>(layout.camera_by_source_image[s])].push_back(static_cast<std::int32_t>(s));
  }
  SfmCalibrationState state;
  std::set<std::int32_t> used_groups;
  for (std::size_t c = 0; c < images_by_camera.size(); ++c) {
    std::optional<std::int32_t> owner;
    std::optional<SfmImageExtent> extent;
    for (const std::int32_t image : images_by_camera[c]) {
      const auto image_owner = source.group_by_image.find(image);
      if (image_owner == source.group_by_image.end() || !groups.contains(image_owner->second)) {
        return fail("TEMPORAL_SOURCE_CALIBRATION_OWNER_MISSING");
      }
      const auto image_extent = source.image_extent_by_image.find(image);
      if (image_extent == source.image_extent_by_image.end()) {
        return fail("TEMPORAL_SOURCE_IMAGE_EXTENT_MISSING");
      }
      if (!extent.has_value()) {
        extent = image_extent->second;
      } else if (extent->width != image_extent->second.width || extent->height != image_extent->second.height) {
        return fail("TEMPORAL_CAMERA_IMAGE_EXTENT_MISMATCH");
      }
      if (!owner.has_value()) {
        owner = image_owner->second;
      } else if (*owner != image_owner->second) {
        return fail("TEMPORAL_CAMERA_CALIBRATION_OWNER_MISMATCH");
      }
    }
    // A valid layout gives every camera at least two images, so owner and extent are set here.
    if (*owner < 0) {
      return fail("TEMPORAL_VIRTUAL_CALIBRATION_OWNER_INVALID");
    }
    const auto camera = static_cast<std::int32_t>(c);
    state.group_by_image[camera] = *owner;
    state.image_extent_by_image[camera] = *extent;
    used_groups.insert(*owner);
  }
  for (const std::int32_t group_id : used_groups) {
    state.groups.push_back(*groups.at(group_id));
  }
  error->clear();
  return state;
}

// --- Virtual observations -------------------------------------------------------------------------------

std::size_t sourceKeypointExtent(const SfmKeypointMap& keypoints, std::size_t image_id) {
  std::size_t extent = image_id < keypoints.dense_coordinates.size() ? keypoints.dense_coordinates[image_id].size() : 0U;
  const auto entry = keypoints.map.find(image_id);
  if (entry != keypoints.map.end()) {
    for (const auto& [id, coordinate] : entry->second) {
      if (id == kSizeMax) {
        return kSizeMax;
      }
      extent = std::max<std::size_t>(extent, static_cast<std::size_t>(id) + 1U);
    }
  }
  return extent;
}

std::int32_t keypointSourceViewId(const SfmKeypointMap& keypoints, std::size_t camera, std::size_t keypoint_id) {
  if (camera < keypoints.dense_source_views.size()) {
    const std::vector<std::int32_t>& row = keypoints.dense_source_views[camera];
    if (keypoint_id < row.size() && row[keypoint_id] >= 0) {
      return row[keypoint_id];
    }
  }
  if (camera < keypoints.source_view_ranges.size() && !keypoints.source_view_ranges[camera].empty()) {
    const std::vector<SourceViewRange>& ranges = keypoints.source_view_ranges[camera];
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), keypoint_id,
                                        [](std::size_t id, const SourceViewRange& range) { return id < range.start; });
    if (after == ranges.begin()) {
      return -1;
    }
    const SourceViewRange& range = *std::prev(after);
    if (keypoint_id >= range.end || range.source_view < 0) {
      return -1;
    }
    const auto entry = keypoints.map.find(camera);
    return entry != keypoints.map.end() && entry->second.contains(keypoint_id) ? range.source_view : -1;
  }
  const auto entry = keypoints.sparse_source_views.find(camera);
  if (entry == keypoints.sparse_source_views.end()) {
    return -1;
  }
  const auto found = entry->second.find(keypoint_id);
  return found == entry->second.end() ? -1 : found->second;
}

namespace {

template <class Value>
void moveRaisedNodes(SfmPerKeypointMap<Value>& source_table, SfmPerKeypointMap<Value>& virtual_table,
                     std::uint64_t source_image, std::uint64_t camera, std::uint64_t offset) {
  auto source = source_table.find(source_image);
  if (source == source_table.end()) {
    return;
  }
  auto& target = virtual_table[camera];
  auto& rows = source->second;
  while (!rows.empty()) {
    auto node = rows.extract(rows.begin());
    node.key() += offset;
    target.insert(std::move(node));
  }
  source_table.erase(source);
}

// Everything the move pass needs, computed by the checking pass.
struct VirtualPlan {
  std::vector<std::size_t> extents;  // per source image
  std::vector<std::size_t> offsets;  // per source image
  std::vector<std::size_t> camera_extents;  // final running offset per camera
  std::vector<std::size_t> cell_image;      // m * C + c -> source image
  std::vector<std::int32_t> dense_moments;  // dense policy
  std::vector<TrackMomentDirectory::Entry> entries;  // sorted policy
};

// Runs every check of the virtual observations in their order without changing anything; "" when the
// move pass cannot fail.
std::string planVirtualObservations(const TemporalSfmLayout& layout, const SfmKeypointMap& keypoints,
                                    const std::vector<FeatureTrack>& tracks, std::int32_t track_moment_policy,
                                    VirtualPlan& plan) {
  const std::size_t n = sourceCount(layout);
  const auto cameras = static_cast<std::size_t>(layout.camera_count);
  const auto moments = static_cast<std::size_t>(layout.moment_count);
  if (!keypoints.source_row_extents.empty() && keypoints.source_row_extents.size() != n) {
    return "TEMPORAL_SOURCE_EXTENT_COUNT_MISMATCH";
  }
  const bool compact = keypoints.dense_coordinates.empty() && keypoints.source_row_extents.size() == n;
  plan.extents.assign(n, 0U);
  plan.offsets.assign(n, 0U);
  plan.camera_extents.assign(cameras, 0U);
  plan.cell_image.assign(n, 0U);
  for (std::size_t s = 0; s < n; ++s) {
    plan.cell_image[static_cast<std::size_t>(layout.moment_by_source_image[s]) * cameras +
                    static_cast<std::size_t>(layout.camera_by_source_image[s])] = s;
  }
  for (std::size_t m = 0; m < moments; ++m) {
    for (std::size_t c = 0; c < cameras; ++c) {
      const std::size_t s = plan.cell_image[m * cameras + c];
      std::size_t extent = 0;
      if (compact) {
        extent = static_cast<std::size_t>(keypoints.source_row_extents[s]);
        const auto entry = keypoints.map.find(s);
        if (entry != keypoints.map.end() &&
            std::any_of(entry->second.begin(), entry->second.end(), [extent](const auto& row) { return row.first >= extent; })) {
          return "TEMPORAL_ROW_OUTSIDE_SOURCE_EXTENT";
        }
      } else {
        extent = sourceKeypointExtent(keypoints, s);
      }
      std::size_t& running = plan.camera_extents[c];
      if (extent == kSizeMax || running > kSizeMax - extent) {
        return "TEMPORAL_KEYPOINT_OFFSET_OVERFLOW";
      }
      plan.extents[s] = extent;
      plan.offsets[s] = running;
      running += extent;
      const std::size_t ranking_rows = s < keypoints.dense_ranking_metadata.size() ? keypoints.dense_ranking_metadata[s].size() : 0U;
      if (compact && ranking_rows > 0U) {
        return "TEMPORAL_COMPACT_RANKING_MUST_BE_SPARSE";
      }
      if (ranking_rows > extent) {
        return "TEMPORAL_RANKING_EXTENT_MISMATCH";
      }
    }
  }

  std::uint64_t largest_id = 0;
  for (const FeatureTrack& track : tracks) {
    largest_id = std::max(largest_id, track.track_id);
  }
  if (!tracks.empty() && largest_id == std::numeric_limits<std::uint64_t>::max()) {
    return "TEMPORAL_TRACK_ID_OVERFLOW";
  }
  if (track_moment_policy == kTemporalDenseTrackMoments) {
    plan.dense_moments.assign(tracks.empty() ? 0U : static_cast<std::size_t>(largest_id) + 1U, -1);
  }
  std::vector<bool> seen_camera(cameras, false);
  for (const FeatureTrack& track : tracks) {
    if (track.observations.empty()) {
      return "TEMPORAL_TRACK_EMPTY";
    }
    std::fill(seen_camera.begin(), seen_camera.end(), false);
    std::int32_t moment = -1;
    for (const Observation& observation : track.observations) {
      if (observation.image_index >= n) {
        return "TEMPORAL_TRACK_SOURCE_IMAGE_OUT_OF_RANGE";
      }
      const auto s = static_cast<std::size_t>(observation.image_index);
      if (moment < 0) {
        moment = layout.moment_by_source_image[s];
      } else if (layout.moment_by_source_image[s] != moment) {
        return "TEMPORAL_TRACK_CROSSES_MOMENTS";
      }
      const auto c = static_cast<std::size_t>(layout.camera_by_source_image[s]);
      if (seen_camera[c]) {
        return "TEMPORAL_TRACK_DUPLICATE_PHYSICAL_CAMERA";
      }
      seen_camera[c] = true;
      // After the move the virtual id O(s) + k is present exactly when k is inside the extent and the
      // source image's own entry holds k (the blocks of one camera never overlap).
      const auto entry = keypoints.map.find(s);
      if (observation.keypoint_index >= plan.extents[s] || entry == keypoints.map.end() ||
          !entry->second.contains(observation.keypoint_index)) {
        return "TEMPORAL_TRACK_KEYPOINT_MISSING";
      }
    }
    if (track_moment_policy == kTemporalSortedTrackMoments) {
      plan.entries.push_back({track.track_id, moment});
    } else {
      std::int32_t& slot = plan.dense_moments[static_cast<std::size_t>(track.track_id)];
      if (slot >= 0) {
        return "TEMPORAL_DUPLICATE_TRACK_ID";
      }
      slot = moment;
    }
  }
  if (track_moment_policy == kTemporalSortedTrackMoments) {
    std::stable_sort(plan.entries.begin(), plan.entries.end(),
                     [](const TrackMomentDirectory::Entry& a, const TrackMomentDirectory::Entry& b) {
                       return a.track_id < b.track_id;
                     });
    for (std::size_t i = 1; i < plan.entries.size(); ++i) {
      if (plan.entries[i - 1U].track_id == plan.entries[i].track_id) {
        return "TEMPORAL_DUPLICATE_TRACK_ID";
      }
    }
  }
  return "";
}

}  // namespace

TemporalVirtualObservations buildTemporalVirtualObservations(const TemporalSfmLayout& layout, SfmKeypointMap& keypoints,
                                                             std::vector<FeatureTrack>& tracks,
                                                             std::int32_t source_view_storage,
                                                             std::int32_t track_moment_policy) {
  TemporalVirtualObservations result;
  result.layout = layout;
  result.error = validateTemporalSfmLayout(layout);
  if (!result.error.empty()) {
    return result;
  }
  if (source_view_storage != kTemporalPerKeypointSourceViews && source_view_storage != kTemporalNamespaceRanges) {
    result.error = "TEMPORAL_VIRTUAL_STORAGE_POLICY_INVALID";
    return result;
  }
  if (track_moment_policy != kTemporalDenseTrackMoments && track_moment_policy != kTemporalSortedTrackMoments) {
    result.error = "TEMPORAL_TRACK_MOMENT_POLICY_INVALID";
    return result;
  }
  const std::size_t n = sourceCount(layout);
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    result.error = "TEMPORAL_SOURCE_VIEW_ID_OVERFLOW";
    return result;
  }
  VirtualPlan plan;
  result.error = planVirtualObservations(layout, keypoints, tracks, track_moment_policy, plan);
  if (!result.error.empty()) {
    return result;
  }

  // Nothing below can fail: the inputs are consumed.
  const auto cameras = static_cast<std::size_t>(layout.camera_count);
  const auto moments = static_cast<std::size_t>(layout.moment_count);
  const bool compact = keypoints.dense_coordinates.empty() && keypoints.source_row_extents.size() == n;
  const bool ranges = source_view_storage == kTemporalNamespaceRanges;
  SfmKeypointMap& out = result.keypoints;
  result.keypoint_offset_by_source_image = plan.offsets;
  out.dense_coordinates.assign(cameras, {});
  out.dense_source_views.assign(cameras, {});
  out.dense_ranking_metadata.assign(cameras, {});
  if (ranges) {
    out.source_view_ranges.assign(cameras, {});
  }
  for (std::size_t c = 0; c < cameras; ++c) {
    out.map[c];
  }
  const SfmKeypointCoordinate kAbsent{std::nan(""), std::nan("")};
  for (std::size_t m = 0; m < moments; ++m) {
    for (std::size_t c = 0; c < cameras; ++c) {
      const std::size_t s = plan.cell_image[m * cameras + c];
      const std::size_t extent = plan.extents[s];
      const std::size_t offset = plan.offsets[s];
      const auto source_view = static_cast<std::int32_t>(s);
      if (ranges && extent > 0U) {
        out.source_view_ranges[c].push_back(SourceViewRange{offset, offset + extent, source_view});
      }
      if (!ranges && !compact) {
        out.dense_coordinates[c].resize(offset + extent, kAbsent);
        out.dense_source_views[c].resize(offset + extent, -1);
      }
      const auto entry = keypoints.map.find(s);
      if (!ranges && entry != keypoints.map.end()) {
        for (const auto& [id, coordinate] : entry->second) {
          const std::size_t virtual_id = offset + static_cast<std::size_t>(id);
          if (compact) {
            out.sparse_source_views[c][virtual_id] = source_view;
          } else {
            out.dense_coordinates[c][virtual_id] = coordinate;
            out.dense_source_views[c][virtual_id] = source_view;
          }
        }
      }
      moveRaisedNodes(keypoints.map, out.map, s, c, offset);
      moveRaisedNodes(keypoints.scales, out.scales, s, c, offset);
      moveRaisedNodes(keypoints.responses, out.responses, s, c, offset);
      moveRaisedNodes(keypoints.weights, out.weights, s, c, offset);
      if (s < keypoints.dense_ranking_metadata.size() && !keypoints.dense_ranking_metadata[s].empty()) {
        std::vector<SfmKeypointRankingRow>& rows = keypoints.dense_ranking_metadata[s];
        std::vector<SfmKeypointRankingRow>& target = out.dense_ranking_metadata[c];
        target.resize(offset + extent);
        std::copy(rows.begin(), rows.end(), target.begin() + static_cast<std::ptrdiff_t>(offset));
        std::vector<SfmKeypointRankingRow>().swap(rows);
      }
      if (s < keypoints.dense_coordinates.size()) {
        std::vector<SfmKeypointCoordinate>().swap(keypoints.dense_coordinates[s]);
      }
    }
  }
  if (compact || ranges) {
    out.source_row_extents.assign(plan.camera_extents.begin(), plan.camera_extents.end());
  }

  result.tracks = std::move(tracks);
  tracks = {};
  for (FeatureTrack& track : result.tracks) {
    for (Observation& observation : track.observations) {
      const auto s = static_cast<std::size_t>(observation.image_index);
      observation.image_index = static_cast<std::uint64_t>(layout.camera_by_source_image[s]);
      observation.keypoint_index += plan.offsets[s];
    }
  }
  const auto moment_count = static_cast<std::int32_t>(layout.moment_count);
  result.track_moments = track_moment_policy == kTemporalSortedTrackMoments
                             ? TrackMomentDirectory::sorted(std::move(plan.entries), moment_count)
                             : TrackMomentDirectory::dense(std::move(plan.dense_moments), moment_count);
  keypoints = SfmKeypointMap{};
  result.success = true;
  return result;
}

// --- Tracks and pairs -------------------------------------------------------------------------------------

CompactNaturalTracks compactMatchedTemporalNaturalTracks(MatchedOnlyTrackResult&& built) {
  const std::uint64_t logical = built.conflict_report.clean_track_count;
  RASSERT(built.omitted_clean_singletons <= logical && built.tracks.size() == logical - built.omitted_clean_singletons,
          0x6f2a81c5e9d03b47ULL, built.omitted_clean_singletons, logical, built.tracks.size());
  CompactNaturalTracks result;
  result.omitted_clean_singletons = static_cast<std::size_t>(built.omitted_clean_singletons);
  for (std::size_t r = 0; r < built.tracks.size(); ++r) {
    FeatureTrack& track = built.tracks[r];
    RASSERT(track.observations.size() >= 2U && track.track_id < logical &&
                (r == 0U || track.track_id > built.tracks[r - 1U].track_id),
            0x0c94d7b2a6e15f38ULL, r, track.track_id, track.observations.size());
    RASSERT(result.retained_observations <= kSizeMax - track.observations.size(), 0x43b8e0f17a5c2d96ULL, r);
    result.retained_observations += track.observations.size();
  }
  for (std::size_t r = 0; r < built.tracks.size(); ++r) {
    built.tracks[r].track_id = r;
  }
  result.tracks = std::move(built.tracks);
  built.tracks = {};
  return result;
}

namespace {

void rassertObservationsUsable(const TemporalVirtualObservations& observations) {
  RASSERT(observations.success && validateTemporalSfmLayout(observations.layout).empty() &&
              observations.keypoint_offset_by_source_image.size() == sourceCount(observations.layout),
          0x2a7c5f91d4e03b68ULL, observations.error);
}

}  // namespace

std::vector<PairwiseMatches> poolTemporalPairs(const TemporalVirtualObservations& observations,
                                               std::span<const PairwiseMatches> source_pairs) {
  rassertObservationsUsable(observations);
  const TemporalSfmLayout& layout = observations.layout;
  const std::size_t n = sourceCount(layout);
  std::set<std::pair<std::size_t, std::size_t>> seen;
  std::map<std::pair<std::size_t, std::size_t>, PairwiseMatches> pooled;
  for (const PairwiseMatches& pair : source_pairs) {
    const std::size_t a = pair.image_index_a;
    const std::size_t b = pair.image_index_b;
    RASSERT(a < n && b < n && a != b && layout.moment_by_source_image[a] == layout.moment_by_source_image[b] &&
                seen.emplace(std::min(a, b), std::max(a, b)).second,
            0x7b15e3c8d90a4f62ULL, a, b);
    if (!pair.verified) {
      continue;
    }
    const auto ca = static_cast<std::size_t>(layout.camera_by_source_image[a]);
    const auto cb = static_cast<std::size_t>(layout.camera_by_source_image[b]);
    const std::size_t oa = observations.keypoint_offset_by_source_image[a];
    const std::size_t ob = observations.keypoint_offset_by_source_image[b];
    const bool reverse = cb < ca;
    const std::size_t lower = std::min(ca, cb);
    const std::size_t higher = std::max(ca, cb);
    const std::size_t lower_source = reverse ? b : a;
    const std::size_t higher_source = reverse ? a : b;
    PairwiseMatches& out = pooled[{lower, higher}];
    for (const KeypointMatch& match : pair.matches) {
      RASSERT(match.keypoint_index_a <= kSizeMax - oa && match.keypoint_index_b <= kSizeMax - ob,
              0x18d6a4f05c3e92b7ULL, match.keypoint_index_a, match.keypoint_index_b);
      KeypointMatch remapped = match;
      remapped.keypoint_index_a = reverse ? ob + match.keypoint_index_b : oa + match.keypoint_index_a;
      remapped.keypoint_index_b = reverse ? oa + match.keypoint_index_a : ob + match.keypoint_index_b;
      const auto origin_lower = temporalKeypointOrigin(observations, lower, remapped.keypoint_index_a);
      const auto origin_higher = temporalKeypointOrigin(observations, higher, remapped.keypoint_index_b);
      RASSERT(origin_lower.has_value() && origin_higher.has_value() &&
                  static_cast<std::size_t>(origin_lower->source_image_id) == lower_source &&
                  static_cast<std::size_t>(origin_higher->source_image_id) == higher_source,
              0x64e2b9c07a1d5f83ULL, a, b, match.keypoint_index_a, match.keypoint_index_b);
      out.matches.push_back(remapped);
    }
  }
  std::vector<PairwiseMatches> result;
  result.reserve(pooled.size());
  for (auto& [cameras, pair] : pooled) {
    pair.image_index_a = cameras.first;
    pair.image_index_b = cameras.second;
    std::sort(pair.matches.begin(), pair.matches.end(), [](const KeypointMatch& x, const KeypointMatch& y) {
      return x.keypoint_index_a != y.keypoint_index_a ? x.keypoint_index_a < y.keypoint_index_a
                                                      : x.keypoint_index_b < y.keypoint_index_b;
    });
    std::unordered_set<std::uint64_t> tags;
    std::uint64_t units = 0;
    for (std::size_t i = 0; i < pair.matches.size(); ++i) {
      const KeypointMatch& match = pair.matches[i];
      RASSERT(i == 0U || pair.matches[i - 1U].keypoint_index_a != match.keypoint_index_a ||
                  pair.matches[i - 1U].keypoint_index_b != match.keypoint_index_b,
              0x3f91c6d8e2b07a54ULL, cameras.first, cameras.second, match.keypoint_index_a, match.keypoint_index_b);
      if (match.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
        ++pair.fiducial_correspondence_count;
        tags.insert(match.evidence.semantic_group);
      }
      units = addCorrespondenceWeightUnits(units, match.evidence.weight);
    }
    pair.distinct_fiducial_tag_count = tags.size();
    pair.effective_support = materializeCorrespondenceSupport(units);
    pair.selection_score = -1;
    pair.verified = true;
    result.push_back(std::move(pair));
  }
  return result;
}

std::vector<PairwiseMatches> remapTemporalPairsForMoment(const TemporalVirtualObservations& observations,
                                                         std::span<const PairwiseMatches> source_pairs,
                                                         std::int32_t moment) {
  const TemporalSfmLayout& layout = observations.layout;
  const std::size_t n = std::min(sourceCount(layout), observations.keypoint_offset_by_source_image.size());
  std::vector<PairwiseMatches> result;
  for (const PairwiseMatches& pair : source_pairs) {
    const std::size_t a = pair.image_index_a;
    const std::size_t b = pair.image_index_b;
    RASSERT(a < n && b < n, 0x51c0a7e3f82d9b64ULL, a, b, n);
    if (layout.moment_by_source_image[a] != moment || layout.moment_by_source_image[b] != moment) {
      continue;
    }
    const std::size_t oa = observations.keypoint_offset_by_source_image[a];
    const std::size_t ob = observations.keypoint_offset_by_source_image[b];
    PairwiseMatches out = pair;
    out.image_index_a = static_cast<std::size_t>(layout.camera_by_source_image[a]);
    out.image_index_b = static_cast<std::size_t>(layout.camera_by_source_image[b]);
    for (KeypointMatch& match : out.matches) {
      RASSERT(match.keypoint_index_a <= kSizeMax - oa && match.keypoint_index_b <= kSizeMax - ob,
              0x0d83f2b6c5a1e947ULL, match.keypoint_index_a, match.keypoint_index_b);
      match.keypoint_index_a += oa;
      match.keypoint_index_b += ob;
    }
    result.push_back(std::move(out));
  }
  return result;
}

TrackMomentDirectory remapTemporalTrackView(const TemporalVirtualObservations& observations,
                                            std::span<FeatureTrack> tracks) {
  rassertObservationsUsable(observations);
  const TemporalSfmLayout& layout = observations.layout;
  const std::size_t n = sourceCount(layout);
  std::vector<TrackMomentDirectory::Entry> entries;
  entries.reserve(tracks.size());
  std::vector<bool> seen_camera(static_cast<std::size_t>(layout.camera_count), false);
  for (FeatureTrack& track : tracks) {
    RASSERT(!track.observations.empty(), 0x7e4a1b95c3d06f28ULL, track.track_id);
    std::fill(seen_camera.begin(), seen_camera.end(), false);
    const auto first = static_cast<std::size_t>(track.observations.front().image_index);
    RASSERT(first < n, 0x2c69f0e8b1a57d43ULL, track.track_id, first);
    const std::int32_t moment = layout.moment_by_source_image[first];
    for (Observation& observation : track.observations) {
      const auto s = static_cast<std::size_t>(observation.image_index);
      RASSERT(s < n, 0x45b7d3a9e0f61c82ULL, track.track_id, s);
      const auto c = static_cast<std::size_t>(layout.camera_by_source_image[s]);
      const std::size_t offset = observations.keypoint_offset_by_source_image[s];
      RASSERT(layout.moment_by_source_image[s] == moment && !seen_camera[c] &&
                  observation.keypoint_index <= kSizeMax - offset,
              0x6d2e8c07f4b9a153ULL, track.track_id, s, observation.keypoint_index);
      seen_camera[c] = true;
      const std::size_t virtual_id = offset + static_cast<std::size_t>(observation.keypoint_index);
      const auto entry = observations.keypoints.map.find(c);
      RASSERT(entry != observations.keypoints.map.end() && entry->second.contains(virtual_id) &&
                  keypointSourceViewId(observations.keypoints, c, virtual_id) == static_cast<std::int32_t>(s),
              0x19f4c2a6d8e37b05ULL, track.track_id, s, virtual_id);
      observation.image_index = c;
      observation.keypoint_index = virtual_id;
    }
    entries.push_back({track.track_id, moment});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TrackMomentDirectory::Entry& a, const TrackMomentDirectory::Entry& b) {
                     return a.track_id < b.track_id;
                   });
  return TrackMomentDirectory::sorted(std::move(entries), static_cast<std::int32_t>(layout.moment_count));
}

std::vector<FeatureTrack> temporalTracksForMoment(const TemporalVirtualObservations& observations, std::int32_t moment,
                                                  const std::vector<FeatureTrack>& tracks) {
  std::vector<FeatureTrack> result;
  const auto moment_count = static_cast<std::int64_t>(observations.layout.moment_count);
  for (const FeatureTrack& track : tracks) {
    RASSERT(track.track_id < observations.track_moments.originalIdExtent(), 0x58a0e6f3c2b1d974ULL, track.track_id);
    const std::int32_t track_moment = observations.track_moments.momentForTrack(static_cast<std::size_t>(track.track_id));
    RASSERT(track_moment >= 0 && track_moment < moment_count, 0x0fb3d7c1e59a2864ULL, track.track_id, track_moment);
    if (track_moment == moment) {
      result.push_back(track);
    }
  }
  return result;
}

TrackTriangulationConfig temporalFixedPoseTriangulationConfig(std::int32_t maximum_workers) {
  RASSERT(maximum_workers >= 1, 0x73c9e2a05b4d18f6ULL, maximum_workers);
  TrackTriangulationConfig config;
  config.minimum_angle_deg = 2.0;
  config.max_reprojection_error_px = 8.0;
  config.require_positive_depth = true;
  config.reject_conflicted_tracks = true;
  config.locate_first_camera_by_image = true;
  config.minimum_registered_observations = 2;
  config.maximum_workers = maximum_workers;
  config.validation = TrackTriangulationValidation::observing_track_strict;
  return config;
}

}  // namespace halvestra::algorithms::sfm
