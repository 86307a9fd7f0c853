#include "algorithms/sfm/tracks/track_builder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <limits>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/tracks/track_builder_internal.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNaturalPolicyEvidenceText =
    " external_reference_evidence=0 detected_fiducial_evidence=caller_appended_after_natural_track_policy\n";

bool seesAnImageTwice(const Track& track) {
  const std::vector<Observation>& observations = track.observations;
  return std::adjacent_find(observations.begin(), observations.end(), [](const Observation& a, const Observation& b) {
           return a.image_index == b.image_index;
         }) != observations.end();
}

// The raw union-find: parent per flat id with path halving, union by rank. After grouping, the parent
// array is reused to hold each id's track index, marked by the top bit.
constexpr std::uint64_t kTrackIndexMark = std::uint64_t{1} << 63U;

std::uint64_t findHalving(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

std::vector<std::uint64_t> offsetsOf(const std::vector<std::uint64_t>& counts) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(counts.size() + 1U);
  offsets.push_back(0);
  for (const std::uint64_t count : counts) {
    offsets.push_back(offsets.back() + count);
  }
  return offsets;
}

void writeTrackBuilderLines(const TrackBuildReport& report) {
  sfmLogLine(std::cout) << "[sfm-trackbuilder] images=" << report.image_count << " pairs=" << report.pair_count
                        << " accepted=" << report.accepted_pair_count << " skipped=" << report.skipped_pair_count
                        << " edges=" << report.edge_count << " unions=" << report.union_count
                        << " invalid=" << report.invalid_match_count << " tracks=" << report.output_track_count
                        << " singletons=" << report.singleton_count << " len>=2=" << report.length_ge2_count
                        << " len>=3=" << report.length_ge3_count << " len>=4=" << report.length_ge4_count
                        << " len>=8=" << report.length_ge8_count << " median_len=" << report.median_length
                        << " mean_len=" << report.mean_length << " max_len=" << report.max_length
                        << " elapsed_ms=" << report.elapsed_ms << '\n';
  if (report.output_track_count == 0U) {
    return;
  }
  const double ge4_fraction =
      static_cast<double>(report.length_ge4_count) / static_cast<double>(report.output_track_count);
  if (ge4_fraction < 0.5) {
    sfmLogLine(std::cerr) << "[sfm-trackbuilder] WARN (Zedize \u00a711): only " << std::fixed << std::setprecision(1)
                          << 100.0 * ge4_fraction << "% of tracks have \u22654 observations"
                          << " (threshold 50%). Network may be low-redundancy."
                          << " length_ge4=" << report.length_ge4_count << " total=" << report.output_track_count
                          << '\n';
  }
}

}  // namespace

namespace detail {

std::int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point start) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return static_cast<std::int64_t>(nanoseconds / 1000000);
}

void fillTrackLengthStatistics(const std::vector<Track>& tracks, TrackBuildReport& report) {
  report.singleton_count = 0;
  report.length_ge2_count = 0;
  report.length_ge3_count = 0;
  report.length_ge4_count = 0;
  report.length_ge8_count = 0;
  report.median_length = 0;
  report.mean_length = 0.0;
  report.max_length = 0;
  if (tracks.empty()) {
    return;
  }
  std::vector<std::uint64_t> lengths;
  lengths.reserve(tracks.size());
  std::uint64_t total_length = 0;
  for (const Track& track : tracks) {
    RASSERT(!track.observations.empty(), 0xf33b8cf4549ffb3bULL, track.track_id);
    const std::uint64_t length = track.observations.size();
    lengths.push_back(length);
    total_length += length;
    report.max_length = std::max(report.max_length, length);
    if (length == 1U) {
      ++report.singleton_count;
      continue;
    }
    ++report.length_ge2_count;
    report.length_ge3_count += length >= 3U ? 1U : 0U;
    report.length_ge4_count += length >= 4U ? 1U : 0U;
    report.length_ge8_count += length >= 8U ? 1U : 0U;
  }
  const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2U);
  std::nth_element(lengths.begin(), middle, lengths.end());
  report.median_length = *middle;
  report.mean_length = static_cast<double>(total_length) / static_cast<double>(tracks.size());
}

MatchRows::MatchRows(const TrackBuildInput& input) : input_(input), counts_(input.keypoint_counts_per_image) {}

MatchRows::MatchRows(const TrackBuildInput& input, const std::vector<std::vector<std::uint64_t>>& ids)
    : input_(input), ids_(&ids) {
  counts_.reserve(ids.size());
  for (const std::vector<std::uint64_t>& list : ids) {
    counts_.push_back(list.size());
  }
}

bool MatchRows::rows(const PairwiseMatches& pair, const KeypointMatch& match, std::uint64_t* row_a,
                     std::uint64_t* row_b) const {
  const std::vector<std::uint64_t>& stored_counts = input_.keypoint_counts_per_image;
  if (match.keypoint_index_a >= stored_counts[pair.image_index_a] ||
      match.keypoint_index_b >= stored_counts[pair.image_index_b]) {
    return false;
  }
  if (ids_ == nullptr) {
    *row_a = match.keypoint_index_a;
    *row_b = match.keypoint_index_b;
    return true;
  }
  // The position of a stored row in its image's list; the row must be there.
  const auto position = [](const std::vector<std::uint64_t>& selected, std::uint64_t original) {
    const auto found = std::lower_bound(selected.begin(), selected.end(), original);
    RASSERT(found!=selected.end() && *found==original, 0x39dffa0107f4a963ULL, original, selected.size());
    return static_cast<std::uint64_t>(found - selected.begin());
  };
  *row_a = position((*ids_)[pair.image_index_a], match.keypoint_index_a);
  *row_b = position((*ids_)[pair.image_index_b], match.keypoint_index_b);
  return true;
}

TrackBuildResult buildTracks(const MatchRows& rows) {
  const Clock::time_point start = Clock::now();
  TrackBuildResult result;
  TrackBuildReport& report = result.report;
  const std::uint64_t image_count = rows.keypointCounts().size();
  report.image_count = image_count;
  report.pair_count = rows.pairs().size();

  const std::vector<std::uint64_t> offsets = offsetsOf(rows.keypointCounts());
  const std::uint64_t total_keypoints = offsets.back();
  if (total_keypoints == 0U) {
    report.elapsed_ms = elapsedMilliseconds(start);
    return result;
  }
  RASSERT(total_keypoints < kTrackIndexMark, 0x962826b0c57ca29fULL, total_keypoints);

  // Union by rank; on equal ranks the set of flat_b goes under the set of flat_a.
  std::vector<std::uint64_t> parent(total_keypoints);
  for (std::uint64_t id = 0; id < total_keypoints; ++id) {
    parent[id] = id;
  }
  std::vector<std::uint8_t> rank(total_keypoints, 0U);
  for (const PairwiseMatches& pair : rows.pairs()) {
    if (!pair.verified) {
      ++report.skipped_pair_count;
      continue;
    }
    ++report.accepted_pair_count;
    const std::uint64_t img_a = pair.image_index_a;
    const std::uint64_t img_b = pair.image_index_b;
    RASSERT(img_a < image_count, 0xc8d6bd0a7f48d09fULL, img_a, image_count);
    RASSERT(img_b < image_count, 0xed47e706ae421d8aULL, img_b, image_count);
    for (const KeypointMatch& match : pair.matches) {
      ++report.edge_count;
      std::uint64_t row_a = 0;
      std::uint64_t row_b = 0;
      if (!rows.rows(pair, match, &row_a, &row_b)) {
        ++report.invalid_match_count;
        continue;
      }
      const std::uint64_t flat_a = offsets[img_a] + row_a;
      const std::uint64_t flat_b = offsets[img_b] + row_b;
      RASSERT(flat_a < total_keypoints, 0x6529d4619a972a97ULL, flat_a, total_keypoints);
      RASSERT(flat_b < total_keypoints, 0x93cac8d5f6e1f26fULL, flat_b, total_keypoints);
      const std::uint64_t root_a = findHalving(parent, flat_a);
      const std::uint64_t root_b = findHalving(parent, flat_b);
      if (root_a != root_b) {
        if (rank[root_a] < rank[root_b]) {
          parent[root_a] = root_b;
        } else if (rank[root_a] > rank[root_b]) {
          parent[root_b] = root_a;
        } else {
          parent[root_b] = root_a;
          ++rank[root_a];
        }
      }
      ++report.union_count;
    }
  }
  rank = {};

  // Every id points at its root; then, in ascending id order, each root is given the next track index
  // when its set's smallest id is met, so tracks come out ordered by their smallest (image, row), which
  // is the order of their observation lists (tracks are disjoint).
  for (std::uint64_t id = 0; id < total_keypoints; ++id) {
    parent[id] = findHalving(parent, id);
  }
  std::vector<std::uint64_t> track_sizes;
  for (std::uint64_t id = 0; id < total_keypoints; ++id) {
    const std::uint64_t root = parent[id];
    std::uint64_t track_index = 0;
    if ((root & kTrackIndexMark) != 0U) {
      track_index = root & ~kTrackIndexMark;  // id is a root that an earlier member already numbered
    } else if ((parent[root] & kTrackIndexMark) != 0U) {
      track_index = parent[root] & ~kTrackIndexMark;
    } else {
      track_index = track_sizes.size();
      track_sizes.push_back(0);
      parent[root] = kTrackIndexMark | track_index;
    }
    parent[id] = kTrackIndexMark | track_index;
    ++track_sizes[track_index];
  }

  result.tracks.resize(track_sizes.size());
  for (std::uint64_t index = 0; index < track_sizes.size(); ++index) {
    result.tracks[index].track_id = index;
    result.tracks[index].observations.reserve(track_sizes[index]);
  }
  track_sizes = {};
  std::uint64_t img = 0;
  for (std::uint64_t id = 0; id < total_keypoints; ++id) {
    while (img < image_count && offsets[img + 1U] <= id) {
      ++img;
    }
    RASSERT(img < image_count, 0x7678ef0aee8ff101ULL, img, image_count, id);
    result.tracks[parent[id] & ~kTrackIndexMark].observations.push_back({img, id - offsets[img]});
  }
  parent = {};

  report.output_track_count = result.tracks.size();
  fillTrackLengthStatistics(result.tracks, report);
  report.elapsed_ms = elapsedMilliseconds(start);
  writeTrackBuilderLines(report);
  return result;
}

}  // namespace detail

std::vector<std::uint64_t> keypointOffsets(const TrackBuildInput& input) {
  return offsetsOf(input.keypoint_counts_per_image);
}

TrackBuildResult buildTracks(const TrackBuildInput& input) { return detail::buildTracks(detail::MatchRows(input)); }

TrackConflictFilterResult filterConflictedTracks(const std::vector<Track>& tracks, bool keep_conflicted) {
  TrackConflictFilterResult result;
  TrackConflictFilterReport& report = result.report;
  report.input_track_count = tracks.size();
  for (const Track& track : tracks) {
    if (!seesAnImageTwice(track)) {
      result.clean_tracks.push_back(track);
      continue;
    }
    result.conflicted_tracks.push_back(track);
    ++report.conflicted_track_count;
    if (!keep_conflicted) {
      ++report.removed_track_count;
      report.removed_observation_count += track.observations.size();
    }
  }
  if (keep_conflicted) {
    result.clean_tracks.insert(result.clean_tracks.end(), result.conflicted_tracks.begin(),
                               result.conflicted_tracks.end());
  }
  report.clean_track_count = result.clean_tracks.size();
  sfmLogLine(std::cout) << "[sfm-conflict] input=" << report.input_track_count
                        << " conflicted=" << report.conflicted_track_count << " removed=" << report.removed_track_count
                        << " obs_removed=" << report.removed_observation_count
                        << " clean=" << report.clean_track_count << '\n';
  return result;
}

namespace {

enum class UniteOutcome { Merged = 0, AlreadyConnected = 1, ImageConflict = 2 };

// One valid match as the recovery sees it. Flat ids run in (image, row) order, so ordering by distance
// and then by the flat ids of side a and side b orders by distance, image and row of side a, then of side b.
struct MatchEdge {
  float distance = 0.0F;
  std::uint64_t flat_a = 0;
  std::uint64_t flat_b = 0;
};

bool edgeLess(const MatchEdge& left, const MatchEdge& right) {
  return std::tie(left.distance, left.flat_a, left.flat_b) < std::tie(right.distance, right.flat_a, right.flat_b);
}

// The image owning a flat id: the last image whose offset is at most the id.
std::uint64_t imageOfFlat(const std::vector<std::uint64_t>& offsets, std::uint64_t flat) {
  const std::uint64_t image_count = offsets.size() - 1U;
  const auto upper = std::upper_bound(offsets.begin(), offsets.end(), flat);
  RASSERT(upper != offsets.begin() && upper != offsets.end(), 0xe178065c22590562ULL, flat, offsets.back());
  const std::uint64_t image = static_cast<std::uint64_t>(std::distance(offsets.begin(), upper)) - 1U;
  RASSERT(image < image_count && flat >= offsets[image], 0x2d0f409015975d47ULL, image, image_count, flat);
  return image;
}

// A union-find over the keypoints that valid edges touch, which refuses every union that would put two
// keypoints of one image into one set. Nodes are numbered in creation order. Each root knows the
// ascending images of its set: a set of one keypoint its keypoint's image, a larger set a list of its own
// (lists of absorbed roots are released and their slots reused), so untouched rows and unmerged
// keypoints cost no list.
class ConflictAwareUnionFind {
 public:
  explicit ConflictAwareUnionFind(const std::vector<std::uint64_t>& offsets)
      : offsets_(offsets), node_of_flat_(offsets.back(), kNone) {}

  std::uint64_t add(std::uint64_t flat) {
    RASSERT(flat < node_of_flat_.size(), 0x50b74ef015a3a7f1ULL, flat, node_of_flat_.size());
    std::uint64_t& node = node_of_flat_[flat];
    if (node == kNone) {
      node = parent.size();
      parent.push_back(node);
      size.push_back(1);
      image_of.push_back(imageOfFlat(offsets_, flat));
      list_of.push_back(kNone);
      flat_nodes.push_back(flat);
    }
    return node;
  }

  std::uint64_t find(std::uint64_t value) {
    RASSERT(value < parent.size(), 0x21afd90bbda8a18eULL, value, parent.size());
    std::uint64_t root = value;
    while (parent[root] != root) {
      root = parent[root];
    }
    RASSERT(root < parent.size(), 0x84820c99fe0f6cedULL, root, parent.size());
    while (parent[value] != root) {
      const std::uint64_t next = parent[value];
      parent[value] = root;
      value = next;
    }
    return root;
  }

  UniteOutcome unite(std::uint64_t a, std::uint64_t b) {
    std::uint64_t first = find(a);
    std::uint64_t second = find(b);
    if (first == second) {
      return UniteOutcome::AlreadyConnected;
    }
    RASSERT(first < image_of.size() && second < image_of.size() && first < size.size() && second < size.size(),
            0x92aad0e3e6e36cebULL, first, second, image_of.size(), size.size());
    const std::span<const std::uint64_t> first_images = imagesOf(first);
    const std::span<const std::uint64_t> second_images = imagesOf(second);
    if (sharesAnImage(first_images, second_images)) {
      return UniteOutcome::ImageConflict;
    }
    std::vector<std::uint64_t> merged;
    merged.reserve(first_images.size() + second_images.size());
    std::merge(first_images.begin(), first_images.end(), second_images.begin(), second_images.end(),
               std::back_inserter(merged));
    if (size[second] > size[first] || (size[second] == size[first] && second < first)) {
      std::swap(first, second);
    }
    parent[second] = first;
    size[first] += size[second];
    if (list_of[first] == kNone) {
      std::swap(list_of[first], list_of[second]);  // take over the absorbed root's slot, if it has one
    }
    if (list_of[first] == kNone) {
      if (free_lists_.empty()) {
        list_of[first] = lists_.size();
        lists_.emplace_back();
      } else {
        list_of[first] = free_lists_.back();
        free_lists_.pop_back();
      }
    }
    lists_[list_of[first]] = std::move(merged);
    if (list_of[second] != kNone) {
      lists_[list_of[second]] = {};
      free_lists_.push_back(list_of[second]);
      list_of[second] = kNone;
    }
    return UniteOutcome::Merged;
  }

  std::size_t nodeCount() const { return parent.size(); }
  std::uint64_t flatOf(std::uint64_t node) const { return flat_nodes[node]; }
  std::uint64_t imageOf(std::uint64_t node) const { return image_of[node]; }
  std::uint64_t setSize(std::uint64_t root) const { return size[root]; }

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  std::span<const std::uint64_t> imagesOf(std::uint64_t root) const {
    if (list_of[root] == kNone) {
      return {&image_of[root], 1};
    }
    return lists_[list_of[root]];
  }

  static bool sharesAnImage(std::span<const std::uint64_t> left, std::span<const std::uint64_t> right) {
    auto l = left.begin();
    auto r = right.begin();
    while (l != left.end() && r != right.end()) {
      if (*l == *r) {
        return true;
      }
      if (*l < *r) {
        ++l;
      } else {
        ++r;
      }
    }
    return false;
  }

  const std::vector<std::uint64_t>& offsets_;
  std::vector<std::uint64_t> node_of_flat_;  // the flat-id index: node of each flat id, or kNone
  std::vector<std::uint64_t> parent;
  std::vector<std::uint64_t> size;
  std::vector<std::uint64_t> image_of;  // image of each node's keypoint
  std::vector<std::uint64_t> list_of;   // per root with more than one keypoint, its slot in lists_
  std::vector<std::uint64_t> flat_nodes;
  std::vector<std::vector<std::uint64_t>> lists_;  // ascending images of the sets of larger roots
  std::vector<std::uint64_t> free_lists_;
};

}  // namespace

bool recoveredTrackLess(const Track& first, const Track& second) {
  RASSERT(!first.observations.empty() && !second.observations.empty(), 0xcd8dba601f814842ULL,
          first.observations.size(), second.observations.size());
  const Observation& a = first.observations.front();
  const Observation& b = second.observations.front();
  if (a.image_index != b.image_index) {
    return a.image_index < b.image_index;
  }
  if (a.keypoint_index != b.keypoint_index) {
    return a.keypoint_index < b.keypoint_index;
  }
  if (first.observations.size() != second.observations.size()) {
    return first.observations.size() < second.observations.size();
  }
  return first.observations < second.observations;
}

bool isConnectedWithoutBridge(std::uint64_t vertex_count,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges) {
  if (vertex_count < 3U || edges.size() < vertex_count) {
    return false;
  }
  // Adjacency in compressed rows; edge i = (u, v) adds (v, i) to u's row and (u, i) to v's row, in edge
  // order, so each row lists its entries in the order of the edges.
  std::vector<std::uint64_t> row_start(vertex_count + 1U, 0U);
  for (const auto& [first, second] : edges) {
    RASSERT(first < vertex_count && second < vertex_count && first != second, 0x9986fdd46a61e78fULL, first, second,
            vertex_count);
    ++row_start[first + 1U];
    ++row_start[second + 1U];
  }
  for (std::uint64_t v = 0; v < vertex_count; ++v) {
    row_start[v + 1U] += row_start[v];
  }
  struct AdjacencyEntry {
    std::uint64_t neighbor;
    std::uint64_t edge;
  };
  std::vector<AdjacencyEntry> adjacency(row_start.back());
  {
    std::vector<std::uint64_t> fill(row_start.begin(), row_start.end() - 1);
    for (std::uint64_t i = 0; i < edges.size(); ++i) {
      const auto [u, v] = edges[i];
      adjacency[fill[u]++] = {v, i};
      adjacency[fill[v]++] = {u, i};
    }
  }

  // Depth-first search from vertex 0 with an explicit stack: one frame per vertex on the current path,
  // holding the edge it was entered by and its next adjacency entry. The visiting order and the low-link
  // updates are those of the recursive search; a parallel edge to the parent is a back edge.
  std::vector<std::int64_t> discovery(vertex_count, -1);
  std::vector<std::int64_t> low(vertex_count, -1);
  struct Frame {
    std::uint64_t vertex;
    std::uint64_t parent_edge;
    std::uint64_t next;  // position in adjacency
  };
  std::vector<Frame> stack;
  std::int64_t timer = 0;
  bool bridge_found = false;
  const auto enter = [&](std::uint64_t vertex, std::uint64_t parent_edge) {
    RASSERT(vertex < discovery.size() && vertex < low.size() && vertex + 1U < row_start.size(),
            0x6bbdb8f6516a4e07ULL, vertex, discovery.size());
    discovery[vertex] = timer;
    low[vertex] = timer;
    ++timer;
    stack.push_back({vertex, parent_edge, row_start[vertex]});
  };
  enter(0, edges.size());
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::uint64_t v = frame.vertex;
    if (frame.next < row_start[v + 1U]) {
      const AdjacencyEntry entry = adjacency[frame.next++];
      if (entry.edge == frame.parent_edge) {
        continue;
      }
      const std::uint64_t neighbor = entry.neighbor;
      RASSERT(neighbor < discovery.size() && neighbor < low.size(), 0x4ea87c54874d406bULL, neighbor,
              discovery.size());
      if (discovery[neighbor] < 0) {
        enter(neighbor, entry.edge);  // invalidates frame
      } else {
        low[v] = std::min(low[v], discovery[neighbor]);
      }
      continue;
    }
    stack.pop_back();
    if (!stack.empty()) {
      const std::uint64_t parent_vertex = stack.back().vertex;
      low[parent_vertex] = std::min(low[parent_vertex], low[v]);
      if (discovery[parent_vertex] < low[v]) {
        bridge_found = true;
      }
    }
  }
  return !bridge_found && static_cast<std::uint64_t>(timer) == vertex_count;
}

namespace detail {

BridgeFreeRecoveryResult recoverBridgeFreeConflictTracks(const MatchRows& rows, const TrackBuildResult& raw) {
  const Clock::time_point start = Clock::now();
  BridgeFreeRecoveryResult result;
  const std::vector<std::uint64_t> offsets = offsetsOf(rows.keypointCounts());
  const std::uint64_t total_keypoints = offsets.back();
  const std::uint64_t image_count = rows.keypointCounts().size();

  // Valid matches of verified pairs, best distance first.
  std::vector<MatchEdge> edges;
  {
    std::size_t match_count = 0;
    for (const PairwiseMatches& pair : rows.pairs()) {
      match_count += pair.verified ? pair.matches.size() : 0U;
    }
    edges.reserve(match_count);
  }
  for (const PairwiseMatches& pair : rows.pairs()) {
    if (!pair.verified) {
      continue;
    }
    RASSERT(pair.image_index_a < image_count && pair.image_index_b < image_count, 0xcf8c5497db9a854fULL,
            pair.image_index_a, pair.image_index_b, image_count);
    RASSERT(pair.image_index_a != pair.image_index_b, 0xe9869355062adef0ULL, pair.image_index_a);
    for (const KeypointMatch& match : pair.matches) {
      RASSERT(std::isfinite(static_cast<double>(match.distance)), 0x3ec9600336290e42ULL, match.distance);
      std::uint64_t row_a = 0;
      std::uint64_t row_b = 0;
      if (!rows.rows(pair, match, &row_a, &row_b)) {
        continue;
      }
      const std::uint64_t flat_a = offsets[pair.image_index_a] + row_a;
      const std::uint64_t flat_b = offsets[pair.image_index_b] + row_b;
      RASSERT(flat_a < total_keypoints && flat_b < total_keypoints, 0x93f86dfbe53fa170ULL, flat_a, flat_b,
              total_keypoints);
      edges.push_back({match.distance, flat_a, flat_b});
    }
  }
  std::sort(edges.begin(), edges.end(), edgeLess);
  result.valid_edges = edges.size();

  ConflictAwareUnionFind sets(offsets);
  for (const MatchEdge& edge : edges) {
    const std::uint64_t node_a = sets.add(edge.flat_a);
    const std::uint64_t node_b = sets.add(edge.flat_b);
    switch (sets.unite(node_a, node_b)) {
      case UniteOutcome::Merged:
        ++result.merged_edges;
        break;
      case UniteOutcome::AlreadyConnected:
        ++result.already_connected_edges;
        break;
      case UniteOutcome::ImageConflict:
        ++result.image_conflict_edges;
        break;
    }
  }

  // Raw tracks that are clean and span two or more observations, ordered by their observation lists.
  const auto observationListPointerLess = [](const std::vector<Observation>* left,
                                             const std::vector<Observation>* right) { return *left < *right; };
  std::set<const std::vector<Observation>*, decltype(observationListPointerLess)> existing(observationListPointerLess);
  for (const Track& track : raw.tracks) {
    if (track.observations.size() >= 2U && !seesAnImageTwice(track)) {
      const auto inserted = existing.insert(&track.observations);
      RASSERT(inserted.second, 0xe3e2c1f8c6e2e7f2ULL, track.track_id);
    }
  }
  result.existing_clean_tracks = existing.size();

  // Candidates: the sets of two or more keypoints.
  std::vector<Track> candidates;
  {
    std::vector<std::uint64_t> candidate_of_root(sets.nodeCount(), std::numeric_limits<std::uint64_t>::max());
    for (std::uint64_t node = 0; node < sets.nodeCount(); ++node) {
      const std::uint64_t root = sets.find(node);
      const std::uint64_t set_size = sets.setSize(root);
      if (set_size < 2U) {
        continue;
      }
      if (candidate_of_root[root] == std::numeric_limits<std::uint64_t>::max()) {
        candidate_of_root[root] = candidates.size();
        candidates.emplace_back().observations.reserve(set_size);
      }
      const std::uint64_t flat = sets.flatOf(node);
      const std::uint64_t image = sets.imageOf(node);
      candidates[candidate_of_root[root]].observations.push_back({image, flat - offsets[image]});
    }
  }
  std::vector<Track> kept;
  kept.reserve(candidates.size());
  for (Track& candidate : candidates) {
    std::sort(candidate.observations.begin(), candidate.observations.end());
    if (!existing.contains(&candidate.observations)) {
      kept.push_back(std::move(candidate));
    }
  }
  candidates = std::move(kept);
  std::sort(candidates.begin(), candidates.end(), recoveredTrackLess);
  for (std::uint64_t index = 0; index < candidates.size(); ++index) {
    candidates[index].track_id = index;
    result.recovered_candidate_observations += candidates[index].observations.size();
  }
  result.recovered_candidates = candidates.size();
  result.conflict_aware_tracks = result.recovered_candidates + result.existing_clean_tracks;

  // Where each candidate keypoint sits: (candidate, position in its observation list).
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> position_of_flat;
  position_of_flat.reserve(result.recovered_candidate_observations);
  for (std::uint64_t candidate_index = 0; candidate_index < candidates.size(); ++candidate_index) {
    const std::vector<Observation>& observations = candidates[candidate_index].observations;
    for (std::uint64_t position = 0; position < observations.size(); ++position) {
      const Observation& observation = observations[position];
      RASSERT(observation.image_index < image_count, 0x676efbc068177fdcULL, observation.image_index, image_count);
      const std::uint64_t flat = offsets[observation.image_index] + observation.keypoint_index;
      const auto inserted = position_of_flat.try_emplace(flat, candidate_index, position);
      RASSERT(inserted.second, 0x9e761116c825dd54ULL, flat, candidate_index);
    }
  }

  // The edges inside each candidate, as pairs of positions.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> induced_edges(candidates.size());
  for (const MatchEdge& edge : edges) {
    const auto found_a = position_of_flat.find(edge.flat_a);
    const auto found_b = position_of_flat.find(edge.flat_b);
    if (found_a == position_of_flat.end() || found_b == position_of_flat.end()) {
      continue;
    }
    const auto [candidate_index, position_a] = found_a->second;
    const auto [candidate_b, position_b] = found_b->second;
    if (candidate_index != candidate_b || position_a == position_b) {
      continue;
    }
    RASSERT(candidate_index < induced_edges.size(), 0x1108a368592f0ff2ULL, candidate_index, induced_edges.size());
    induced_edges[candidate_index].emplace_back(std::min(position_a, position_b), std::max(position_a, position_b));
  }
  edges = {};
  position_of_flat = {};

  for (std::uint64_t candidate_index = 0; candidate_index < candidates.size(); ++candidate_index) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& induced = induced_edges[candidate_index];
    std::sort(induced.begin(), induced.end());
    induced.erase(std::unique(induced.begin(), induced.end()), induced.end());
    Track& candidate = candidates[candidate_index];
    if (isConnectedWithoutBridge(candidate.observations.size(), induced)) {
      candidate.track_id = result.tracks.size();
      result.selected_observations += candidate.observations.size();
      result.tracks.push_back(std::move(candidate));
    }
    induced = {};
  }
  result.selected_tracks = result.tracks.size();
  result.elapsed_ms = elapsedMilliseconds(start);

  sfmLogLine(std::cout) << "[sfm-track-recovery] policy=bridge_free_conflict_subtracks"
                        << " valid_edges=" << result.valid_edges << " merged_edges=" << result.merged_edges
                        << " already_connected_edges=" << result.already_connected_edges
                        << " image_conflict_edges=" << result.image_conflict_edges
                        << " conflict_aware_tracks=" << result.conflict_aware_tracks
                        << " existing_clean_tracks=" << result.existing_clean_tracks
                        << " recovered_candidates=" << result.recovered_candidates
                        << " recovered_candidate_observations=" << result.recovered_candidate_observations
                        << " selected_tracks=" << result.selected_tracks
                        << " selected_observations=" << result.selected_observations
                        << " elapsed_ms=" << result.elapsed_ms << kNaturalPolicyEvidenceText;
  return result;
}

QualityTrackResult buildStandaloneQualityTracks(const MatchRows& rows, bool bridge_free_recovery) {
  QualityTrackResult result;
  result.track_build = buildTracks(rows);
  result.bridge_free_recovery = bridge_free_recovery;
  std::vector<Track>& raw_tracks = result.track_build.tracks;
  if (bridge_free_recovery) {
    BridgeFreeRecoveryResult recovery = recoverBridgeFreeConflictTracks(rows, result.track_build);
    result.recovery = recovery;
    const std::uint64_t raw_count = raw_tracks.size();
    raw_tracks.reserve(raw_count + recovery.tracks.size());
    for (std::uint64_t i = 0; i < recovery.tracks.size(); ++i) {
      recovery.tracks[i].track_id = raw_count + i;
      raw_tracks.push_back(std::move(recovery.tracks[i]));
    }
  }
  TrackBuildReport& report = result.track_build.report;
  report.output_track_count = raw_tracks.size();
  fillTrackLengthStatistics(raw_tracks, report);

  result.conflict_filter = filterConflictedTracks(raw_tracks, false);
  std::vector<Track>& clean_tracks = result.conflict_filter.clean_tracks;
  for (std::uint64_t index = 0; index < clean_tracks.size(); ++index) {
    clean_tracks[index].track_id = index;
  }
  for (std::uint64_t index = 0; index < clean_tracks.size(); ++index) {
    RASSERT(result.conflict_filter.clean_tracks[index].track_id == index, 0x0bf88aed6a9e953fULL, index);
  }

  sfmLogLine(std::cout) << "[sfm-track-policy] profile=standalone_quality_v2"
                        << " bridge_free_recovery=" << (bridge_free_recovery ? 1 : 0)
                        << " legacy_tracks=" << report.output_track_count - result.recovery.selected_tracks
                        << " recovered_tracks=" << result.recovery.selected_tracks
                        << " raw_tracks=" << report.output_track_count
                        << " clean_tracks=" << result.conflict_filter.report.clean_track_count
                        << " conflicted_tracks=" << result.conflict_filter.report.conflicted_track_count
                        << " seed=2391" << kNaturalPolicyEvidenceText;
  return result;
}

}  // namespace detail

BridgeFreeRecoveryResult recoverBridgeFreeConflictTracks(const TrackBuildInput& input, const TrackBuildResult& raw) {
  return detail::recoverBridgeFreeConflictTracks(detail::MatchRows(input), raw);
}

QualityTrackResult buildStandaloneQualityTracks(const TrackBuildInput& input, bool bridge_free_recovery) {
  return detail::buildStandaloneQualityTracks(detail::MatchRows(input), bridge_free_recovery);
}

}  // namespace halvestra::algorithms::sfm
