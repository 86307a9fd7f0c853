// Track building on synthetic match graphs: time and peak memory of the standalone-quality and the
// matched-only builders, against a plain union-find over the same matches (every detector row a node,
// components as member lists), which is the least any track builder has to do.
//
//   halvestra_sfm_track_bench [--quick]
//
// Graphs: images on a ring, each matched with its neighbours within a window (an orbit of 2,000 images
// with 5 % of all pairs matched, a video of 20,000 images with 0.1 %). Scene points are seen by runs of
// consecutive images (mostly 2 to 4, some up to 40) at random detector rows; a pair's matches are the
// points both images see, each found with probability 0.8, plus 1 % wrong matches between random rows.
// A quarter of the detector rows see a scene point. Pairs with fewer than 10 matches are not verified.
//
// Peak memory is counted by replacing the global allocator: the most bytes held at once during a call,
// above what was held when it started (its input). Times are the best of three runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <numeric>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "algorithms/sfm/tracks/matched_track_builder.h"
#include "algorithms/sfm/tracks/track_builder.h"
#include "bench/counted_allocator.h"

using halvestra::bench::held_bytes;
using halvestra::bench::peak_bytes;

namespace {

using halvestra::algorithms::KeypointMatch;
using halvestra::algorithms::PairwiseMatches;
using halvestra::algorithms::sfm::TrackBuildInput;

struct GraphShape {
  const char* name;
  std::size_t images;
  std::size_t keypoints_per_image;
  std::size_t window;  // each image is paired with the next `window` images on the ring
};

TrackBuildInput syntheticGraph(const GraphShape& shape, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::size_t n = shape.images;
  const std::size_t k = shape.keypoints_per_image;
  TrackBuildInput input;
  input.keypoint_counts_per_image.assign(n, k);

  // Pair records in ring order: (i, i + d) for d = 1 .. window.
  input.fine_matches.reserve(n * shape.window);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t d = 1; d <= shape.window; ++d) {
      PairwiseMatches& pair = input.fine_matches.emplace_back();
      pair.image_index_a = i;
      pair.image_index_b = (i + d) % n;
    }
  }
  const auto pairIndex = [&](std::size_t a, std::size_t d) { return a * shape.window + (d - 1); };

  // Each image hands out its rows in a random order; a quarter of them go to scene points.
  std::vector<std::vector<std::uint32_t>> free_rows(n);
  for (std::vector<std::uint32_t>& rows : free_rows) {
    rows.resize(k);
    std::iota(rows.begin(), rows.end(), 0U);
    std::shuffle(rows.begin(), rows.end(), random);
    rows.resize(k / 4);
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<std::size_t> any_image(0, n - 1);
  const auto spanLength = [&]() -> std::size_t {
    const double u = unit(random);
    if (u < 0.6) {
      return 2 + static_cast<std::size_t>(unit(random) * 3.0);  // 2 to 4
    }
    if (u < 0.9) {
      return 5 + static_cast<std::size_t>(unit(random) * 8.0);  // 5 to 12
    }
    return 13 + static_cast<std::size_t>(unit(random) * 28.0);  // 13 to 40
  };
  std::size_t exhausted_tries = 0;
  std::vector<std::uint32_t> rows;
  while (exhausted_tries < 1000) {
    const std::size_t start = any_image(random);
    const std::size_t length = std::min(spanLength(), shape.window + 1);
    bool available = true;
    for (std::size_t j = 0; j < length; ++j) {
      available = available && !free_rows[(start + j) % n].empty();
    }
    if (!available) {
      ++exhausted_tries;
      continue;
    }
    rows.clear();
    for (std::size_t j = 0; j < length; ++j) {
      rows.push_back(free_rows[(start + j) % n].back());
      free_rows[(start + j) % n].pop_back();
    }
    for (std::size_t a = 0; a < length; ++a) {
      for (std::size_t b = a + 1; b < length; ++b) {
        if (unit(random) < 0.8) {
          KeypointMatch match;
          match.keypoint_index_a = rows[a];
          match.keypoint_index_b = rows[b];
          match.distance = static_cast<float>(40.0 + 120.0 * unit(random));
          input.fine_matches[pairIndex((start + a) % n, b - a)].matches.push_back(match);
        }
      }
    }
  }

  std::uniform_int_distribution<std::size_t> any_row(0, k - 1);
  for (PairwiseMatches& pair : input.fine_matches) {
    const std::size_t wrong = pair.matches.size() / 100 + (unit(random) < 0.01 * static_cast<double>(pair.matches.size() % 100) ? 1 : 0);
    for (std::size_t w = 0; w < wrong; ++w) {
      KeypointMatch match;
      match.keypoint_index_a = any_row(random);
      match.keypoint_index_b = any_row(random);
      match.distance = static_cast<float>(120.0 + 100.0 * unit(random));
      pair.matches.push_back(match);
    }
    std::shuffle(pair.matches.begin(), pair.matches.end(), random);
    pair.verified = pair.matches.size() >= 10;
  }
  return input;
}

// The baseline: a union-find over every detector row with path halving and union by rank, then every
// component as an ascending member list.
std::vector<std::vector<std::uint64_t>> plainUnionFind(const TrackBuildInput& input) {
  std::vector<std::uint64_t> offsets(input.keypoint_counts_per_image.size() + 1, 0);
  for (std::size_t i = 0; i < input.keypoint_counts_per_image.size(); ++i) {
    offsets[i + 1] = offsets[i] + input.keypoint_counts_per_image[i];
  }
  const std::uint64_t total = offsets.back();
  std::vector<std::uint64_t> parent(total);
  std::iota(parent.begin(), parent.end(), 0U);
  std::vector<std::uint8_t> rank(total, 0);
  const auto find = [&parent](std::uint64_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (const PairwiseMatches& pair : input.fine_matches) {
    if (!pair.verified) {
      continue;
    }
    for (const KeypointMatch& match : pair.matches) {
      if (match.keypoint_index_a >= input.keypoint_counts_per_image[pair.image_index_a] ||
          match.keypoint_index_b >= input.keypoint_counts_per_image[pair.image_index_b]) {
        continue;
      }
      std::uint64_t a = find(offsets[pair.image_index_a] + match.keypoint_index_a);
      std::uint64_t b = find(offsets[pair.image_index_b] + match.keypoint_index_b);
      if (a == b) {
        continue;
      }
      if (rank[a] < rank[b]) {
        std::swap(a, b);
      }
      parent[b] = a;
      rank[a] += rank[a] == rank[b] ? 1 : 0;
    }
  }
  std::vector<std::uint64_t> component_of_root(total, UINT64_MAX);
  std::vector<std::vector<std::uint64_t>> components;
  for (std::uint64_t id = 0; id < total; ++id) {
    const std::uint64_t root = find(id);
    if (component_of_root[root] == UINT64_MAX) {
      component_of_root[root] = components.size();
      components.emplace_back();
    }
    components[component_of_root[root]].push_back(id);
  }
  return components;
}

class NullBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
  int_type overflow(int_type character) override { return traits_type::not_eof(character); }
};

struct Measurement {
  double seconds = 0.0;
  double peak_mib = 0.0;
  std::size_t tracks = 0;
};

template <class Build>
Measurement measure(Build&& build, int repeats) {
  Measurement result;
  result.seconds = 1e300;
  for (int run = 0; run < repeats; ++run) {
    const std::int64_t before = held_bytes.load();
    peak_bytes.store(before);
    const auto start = std::chrono::steady_clock::now();
    {
      const std::size_t tracks = build();
      result.tracks = tracks;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.seconds = std::min(result.seconds, seconds);
    if (run == 0) {
      result.peak_mib = static_cast<double>(peak_bytes.load() - before) / (1024.0 * 1024.0);
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int repeats = quick ? 1 : 3;
  const GraphShape shapes[] = {
      {"orbit", 2000, quick ? 400U : 2000U, 50},
      {"video", 20000, quick ? 40U : 200U, 10},
  };
  NullBuffer null;
  bool memory_goal_met = true;
  for (const GraphShape& shape : shapes) {
    const TrackBuildInput input = syntheticGraph(shape, 2391);
    std::size_t matches = 0;
    std::size_t verified = 0;
    for (const PairwiseMatches& pair : input.fine_matches) {
      matches += pair.matches.size();
      verified += pair.verified ? 1 : 0;
    }
    const double all_pairs = static_cast<double>(shape.images) * static_cast<double>(shape.images - 1) / 2.0;
    std::printf("%s: %zu images x %zu keypoints, %zu pairs (%.2f %% of all pairs, %zu verified), %zu matches\n",
                shape.name, shape.images, shape.keypoints_per_image, input.fine_matches.size(),
                100.0 * static_cast<double>(input.fine_matches.size()) / all_pairs, verified, matches);

    std::streambuf* out = std::cout.rdbuf(&null);
    std::streambuf* err = std::cerr.rdbuf(&null);
    const Measurement baseline = measure([&] { return plainUnionFind(input).size(); }, repeats);
    const Measurement standalone = measure(
        [&] {
          return halvestra::algorithms::sfm::buildStandaloneQualityTracks(input, true).conflict_filter.clean_tracks.size();
        },
        repeats);
    std::size_t resident = 0;
    const Measurement matched = measure(
        [&] {
          const auto result = halvestra::algorithms::sfm::buildMatchedOnlyQualityTracks(input, true);
          resident = result.resident_observed_nodes;
          return result.tracks.size() + result.omitted_clean_singletons;
        },
        repeats);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);

    std::printf("  %-22s %10s %12s %14s %16s\n", "builder", "time_ms", "peak_MiB", "time/baseline",
                "peak/baseline");
    const auto row = [&](const char* name, const Measurement& m) {
      std::printf("  %-22s %10.1f %12.1f %14.2f %16.2f\n", name, 1e3 * m.seconds, m.peak_mib,
                  m.seconds / baseline.seconds, m.peak_mib / baseline.peak_mib);
    };
    row("plain_union_find", baseline);
    row("standalone_quality_v2", standalone);
    row("matched_only", matched);
    const double ratio = matched.peak_mib / standalone.peak_mib;
    std::printf("  clean tracks (standalone / matched-only logical): %zu / %zu; observed rows %zu of %zu\n",
                standalone.tracks, matched.tracks, resident, shape.images * shape.keypoints_per_image);
    std::printf("  matched_only/standalone: time %.2f, peak memory %.3f\n", matched.seconds / standalone.seconds,
                ratio);
    if (shape.images == 2000 && !quick) {
      memory_goal_met = ratio <= 1.0 / 3.0;
      std::printf("  memory goal (matched-only peak at most a third of standalone at 2000 images, 5 %% pairs): %s\n",
                  memory_goal_met ? "result=PASS" : "result=FAIL");
    }
  }
  return memory_goal_met ? 0 : 1;
}
