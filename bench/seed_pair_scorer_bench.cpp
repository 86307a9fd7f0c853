// Seed pair scoring at 2,000 images: time and peak memory of the scorer with its pair tables kept as
// n x n cells against the same scorer with one entry per touched pair, on the same tracks, and whether
// the two rank the same candidates with the same scores.
//
//   halvestra_sfm_seed_pair_scorer_bench [--quick]
//
// Tracks: images on a ring; each scene point is seen by a run of 2 to 5 consecutive images (a video-like
// sparse pair graph: every image shares tracks with its 4 neighbours on each side). Keypoint positions
// are random within 1920 x 1080 images. Peak memory is counted by replacing the global allocator (the
// most bytes held at once during the call, above what was held before it). Times are the best of runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "algorithms/sfm/seed/seed_pair_scorer.h"
#include "algorithms/sfm/tracks/covisibility_report.h"
#include "bench/counted_allocator.h"
#include "bench/quiet_stdout.h"

namespace {

using namespace halvestra::algorithms::sfm;

struct Measurement {
  double seconds = 1e300;
  double peak_mib = 0.0;
  SeedPairScoring scoring;
};

Measurement measure(const std::vector<Track>& tracks, const CovisibilityReport& report, std::uint64_t n,
                    const SeedCoordinateView& view, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes,
                    SeedPairTableStorage storage, int runs) {
  Measurement result;
  SeedPairScorerOptions options;
  options.table_storage = storage;
  for (int run = 0; run < runs; ++run) {
    result.scoring = {};
    const std::int64_t before = halvestra::bench::held_bytes.load();
    halvestra::bench::peak_bytes.store(before);
    const auto start = std::chrono::steady_clock::now();
    halvestra::bench::quietly([&] { result.scoring = scoreSeedPairs(tracks, report, n, view, sizes, options); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.seconds = std::min(result.seconds, seconds);
    if (run == 0) {
      result.peak_mib = static_cast<double>(halvestra::bench::peak_bytes.load() - before) / (1024.0 * 1024.0);
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::uint64_t n = quick ? 400 : 2000;
  const int points_per_image = 300;
  const int runs = quick ? 1 : 3;

  std::mt19937_64 random(2391);
  std::uniform_real_distribution<double> x_of(0.0, 1920.0);
  std::uniform_real_distribution<double> y_of(0.0, 1080.0);
  std::uniform_int_distribution<int> length_of(2, 5);
  std::vector<std::vector<std::pair<double, double>>> points(n);
  std::vector<Track> tracks;
  for (std::uint64_t first = 0; first < n; ++first) {
    for (int p = 0; p < points_per_image; ++p) {
      Track track;
      track.track_id = tracks.size();
      const int length = length_of(random);
      for (int k = 0; k < length; ++k) {
        const std::uint64_t image = (first + static_cast<std::uint64_t>(k)) % n;
        track.observations.push_back({image, points[image].size()});
        points[image].emplace_back(x_of(random), y_of(random));
      }
      std::sort(track.observations.begin(), track.observations.end());
      tracks.push_back(std::move(track));
    }
  }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(n, {1920, 1080});
  const CovisibilityReport report = computeCovisibilityReport(tracks, n, CovisibilityStorage::Sparse);
  const SeedCoordinateView view(points);

  std::printf("seed pair scoring: %llu images, %zu tracks, %llu candidate pairs\n",
              static_cast<unsigned long long>(n), tracks.size(), static_cast<unsigned long long>(n * (n - 1) / 2));
  const Measurement dense = measure(tracks, report, n, view, sizes, SeedPairTableStorage::Dense, runs);
  const Measurement per_pair = measure(tracks, report, n, view, sizes, SeedPairTableStorage::PerPair, runs);

  bool equal = dense.scoring.candidates.size() == per_pair.scoring.candidates.size() &&
               dense.scoring.rejected == per_pair.scoring.rejected;
  for (std::size_t i = 0; equal && i < dense.scoring.candidates.size(); ++i) {
    const SeedPairCandidate& a = dense.scoring.candidates[i];
    const SeedPairCandidate& b = per_pair.scoring.candidates[i];
    equal = a.img_a == b.img_a && a.img_b == b.img_b && a.score == b.score && a.shared == b.shared &&
            a.covis == b.covis && a.disp_ratio == b.disp_ratio;
  }
  std::printf("  %-10s %10s %12s\n", "tables", "time_ms", "peak_MiB");
  std::printf("  %-10s %10.1f %12.1f\n", "n x n", 1e3 * dense.seconds, dense.peak_mib);
  std::printf("  %-10s %10.1f %12.1f\n", "per pair", 1e3 * per_pair.seconds, per_pair.peak_mib);
  std::printf("  per_pair/n_x_n: time %.2f, peak memory %.3f\n", per_pair.seconds / dense.seconds,
              per_pair.peak_mib / dense.peak_mib);
  std::printf("  equal candidates: %s\n", equal ? "result=PASS" : "result=FAIL");
  return equal ? 0 : 1;
}
