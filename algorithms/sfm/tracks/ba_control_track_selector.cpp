#include "algorithms/sfm/tracks/ba_control_track_selector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>

#include "base/core/fnv1a.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {

namespace {

constexpr std::uint64_t kInt32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr double kScoreTolerance = 1e-15;

std::uint64_t signExtended(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// One observation that passed every check: where it counts and how it ranks.
struct ControlObservation {
  std::int32_t virtual_image = 0;
  std::int32_t calibration_group = 0;
  std::int32_t cell = 0;
  double scale = 0.0;
  double response = 0.0;  // absolute value
};

struct CanonicalTrack {
  std::int32_t track_id = 0;
  bool mandatory = false;
  std::vector<ControlObservation> observations;
};

struct Candidate {
  std::uint64_t track_index = 0;
  double scale = 0.0;
  double response = 0.0;
};

struct ImageWork {
  const BaControlImage* image = nullptr;
  BaSquareGrid grid;
  std::vector<std::int32_t> selected_per_cell;
  std::vector<std::vector<Candidate>> candidates_per_cell;
  BaControlImageReport report;
};

BaControlTrackSelection refused(const char* reason) {
  BaControlTrackSelection result;
  result.reason = reason;
  return result;
}

std::int32_t sumOf(const std::vector<std::int32_t>& values) {
  return std::accumulate(values.begin(), values.end(), std::int32_t{0});
}

// True when lhs comes before rhs inside a cell.
class CandidateOrder {
 public:
  CandidateOrder(const std::vector<CanonicalTrack>& tracks, BaControlTrackRanking ranking, std::uint64_t seed)
      : tracks_(tracks), ranking_(ranking), seed_(seed) {}

  bool operator()(const Candidate& lhs, const Candidate& rhs) const {
    const CanonicalTrack& a = tracks_[lhs.track_index];
    const CanonicalTrack& b = tracks_[rhs.track_index];
    const std::size_t length_a = a.observations.size();
    const std::size_t length_b = b.observations.size();
    switch (ranking_) {
      case BaControlTrackRanking::ThreeViewScale:
      case BaControlTrackRanking::ThreeViewResponse:
        if ((length_a >= 3) != (length_b >= 3)) {
          return length_a >= 3;
        }
        [[fallthrough]];
      case BaControlTrackRanking::Scale:
      case BaControlTrackRanking::Response: {
        const bool by_scale =
            ranking_ == BaControlTrackRanking::Scale || ranking_ == BaControlTrackRanking::ThreeViewScale;
        const double value_a = by_scale ? lhs.scale : lhs.response;
        const double value_b = by_scale ? rhs.scale : rhs.response;
        if (value_a != value_b) {
          return value_a > value_b;
        }
        break;
      }
      case BaControlTrackRanking::TrackLength:
        if (length_a != length_b) {
          return length_a > length_b;
        }
        break;
    }
    const std::uint64_t key_a = keyedMix64(seed_, signExtended(a.track_id), 0);
    const std::uint64_t key_b = keyedMix64(seed_, signExtended(b.track_id), 0);
    if (key_a != key_b) {
      return key_a < key_b;
    }
    return a.track_id < b.track_id;
  }

 private:
  const std::vector<CanonicalTrack>& tracks_;
  BaControlTrackRanking ranking_;
  std::uint64_t seed_;
};

// The ids in a seeded random order: MT19937-64 with unbiased rejection, swapping from the front.
std::vector<std::int32_t> shuffledCameraOrder(std::vector<std::int32_t> ids, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const std::uint64_t bound = static_cast<std::uint64_t>(i) + 1;
    std::uint64_t draw = 0;
    do {
      draw = engine();
    } while (!(draw / bound < kMax / bound || kMax % bound == bound - 1));
    const std::size_t j = static_cast<std::size_t>(draw % bound);
    if (j != i) {
      std::swap(ids[i], ids[j]);
    }
  }
  return ids;
}

std::uint64_t cameraOrderHash(const std::vector<std::int32_t>& order) {
  std::uint64_t hash = base::kFnv1aBasis;
  for (const std::int32_t id : order) {
    hash = (hash ^ signExtended(id)) * base::kFnv1aPrime;
  }
  return hash;
}

// One pass over the virtual images in the given order with budget B per image.
void runSelectionPass(std::int32_t budget, const std::vector<std::int32_t>& order, bool first_pass,
                      std::uint64_t seed, const std::vector<CanonicalTrack>& tracks,
                      std::map<std::int32_t, ImageWork>& image_work, BaControlTrackSelection& result) {
  const std::uint64_t quota_seed = signExtended(budget) ^ seed;
  for (const std::int32_t id : order) {
    ImageWork& work = image_work.at(id);
    const std::vector<std::int32_t> quotas = distributeBudget(budget, work.grid.cellCount(), id, quota_seed);
    (first_pass ? work.report.first_pass_projections_before : work.report.second_pass_projections_before) =
        sumOf(work.selected_per_cell);
    std::int32_t new_tracks = 0;
    for (std::size_t cell = 0; cell < quotas.size(); ++cell) {
      for (const Candidate& candidate : work.candidates_per_cell[cell]) {
        if (work.selected_per_cell[cell] >= quotas[cell]) {
          break;
        }
        RASSERT(candidate.track_index < tracks.size(), 0x2b6f0e94c81d7a35ULL, candidate.track_index, tracks.size());
        const CanonicalTrack& track = tracks[candidate.track_index];
        if (!result.selected_track_ids.insert(track.track_id).second) {
          continue;
        }
        for (const ControlObservation& observation : track.observations) {
          ImageWork& touched = image_work.at(observation.virtual_image);
          RASSERT(observation.cell >= 0 && static_cast<std::size_t>(observation.cell) < touched.selected_per_cell.size(),
                  0x7c3e19a05bd42f86ULL, observation.cell, touched.selected_per_cell.size());
          ++touched.selected_per_cell[static_cast<std::size_t>(observation.cell)];
        }
        ++new_tracks;
      }
    }
    if (first_pass) {
      work.report.first_pass_new_tracks = new_tracks;
      result.first_pass_selected_tracks += new_tracks;
    } else {
      work.report.second_pass_new_tracks = new_tracks;
      result.second_pass_selected_tracks += new_tracks;
    }
  }
}

}  // namespace

const char* baControlTrackRankingName(BaControlTrackRanking ranking) {
  switch (ranking) {
    case BaControlTrackRanking::Scale:
      return "scale";
    case BaControlTrackRanking::Response:
      return "response";
    case BaControlTrackRanking::ThreeViewScale:
      return "three_view_scale";
    case BaControlTrackRanking::ThreeViewResponse:
      return "three_view_response";
    case BaControlTrackRanking::TrackLength:
      return "track_length";
  }
  return "invalid";
}

std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t keyedMix64(std::uint64_t seed, std::uint64_t value, std::uint64_t salt) noexcept {
  return mix64(mix64(value + 0x517cc1b727220a95ULL) ^ mix64(seed + 0x9e3779b97f4a7c15ULL) ^ salt);
}

std::int32_t BaSquareGrid::cellIndex(double x, double y) const {
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0.0 || y < 0.0 || width <= 0 || height <= 0 || columns <= 0 ||
      rows <= 0 || x >= static_cast<double>(width) || y >= static_cast<double>(height)) {
    return -1;
  }
  const auto column = std::min(static_cast<std::int32_t>(static_cast<double>(columns) * x / width), columns - 1);
  const auto row = std::min(static_cast<std::int32_t>(static_cast<double>(rows) * y / height), rows - 1);
  return row * columns + column;
}

BaSquareGrid buildBaSquareGrid(std::int32_t width, std::int32_t height, std::int32_t target_cells) {
  RASSERT(width > 0 && height > 0 && target_cells > 0, 0x4d8a1f6c39e07b52ULL, width, height, target_cells);
  const std::int64_t target = target_cells;
  const std::int64_t min_cells = std::max<std::int64_t>(1, 3 * target / 4);
  const std::int64_t max_cells = std::max<std::int64_t>(min_cells, 5 * target / 4);
  const std::int64_t bound = std::max<std::int64_t>(2, target);
  std::int64_t best_columns = 1;
  std::int64_t best_rows = 1;
  double best_score = std::numeric_limits<double>::infinity();
  const auto triple = [target](std::int64_t columns, std::int64_t rows) {
    return std::make_tuple(std::llabs(columns * rows - target), rows, columns);
  };
  for (std::int64_t columns = 1; columns <= bound; ++columns) {
    // Only the rows whose product lies in [min_cells, max_cells]; the order of the visit is unchanged.
    const std::int64_t first_row = std::max<std::int64_t>(1, (min_cells + columns - 1) / columns);
    const std::int64_t last_row = std::min(bound, max_cells / columns);
    for (std::int64_t rows = first_row; rows <= last_row; ++rows) {
      const double cell_width = static_cast<double>(width) / static_cast<double>(columns);
      const double cell_height = static_cast<double>(height) / static_cast<double>(rows);
      const double score = std::abs(std::log(cell_width / cell_height)) * 100.0 +
                           static_cast<double>(std::llabs(columns * rows - target)) / static_cast<double>(target);
      bool better = score < best_score - kScoreTolerance;
      if (!better && std::abs(score - best_score) <= kScoreTolerance) {
        better = triple(columns, rows) < triple(best_columns, best_rows);
      }
      if (better) {
        best_score = score;
        best_columns = columns;
        best_rows = rows;
      }
    }
  }
  const std::int64_t cells = best_columns * best_rows;
  RASSERT(cells >= min_cells && cells <= max_cells, 0x91c52e7d04af3b68ULL, cells, min_cells, max_cells);
  return BaSquareGrid{width, height, static_cast<std::int32_t>(best_columns), static_cast<std::int32_t>(best_rows)};
}

std::vector<std::int32_t> distributeBudget(std::int32_t total_budget, std::int32_t cell_count, std::int32_t image,
                                           std::uint64_t seed) {
  RASSERT(total_budget >= 0 && cell_count >= 1, 0x05e8b3d7a1c96f24ULL, total_budget, cell_count);
  const auto cells = static_cast<std::size_t>(cell_count);
  std::vector<std::int32_t> quotas(cells, total_budget / cell_count);
  std::vector<std::pair<std::uint64_t, std::int32_t>> ranking;
  ranking.reserve(cells);
  for (std::int32_t cell = 0; cell < cell_count; ++cell) {
    ranking.emplace_back(keyedMix64(seed, signExtended(image), static_cast<std::uint64_t>(cell)), cell);
  }
  std::sort(ranking.begin(), ranking.end());
  const std::int32_t remainder = total_budget % cell_count;
  for (std::int32_t rank = 0; rank < remainder; ++rank) {
    const std::int32_t cell = ranking[static_cast<std::size_t>(rank)].second;
    RASSERT(cell >= 0 && cell < cell_count, 0xa37d60c2e95b1f48ULL, cell, cell_count);
    ++quotas[static_cast<std::size_t>(cell)];
  }
  RASSERT(sumOf(quotas) == total_budget, 0x6fb24a08d3e7c915ULL, sumOf(quotas), total_budget);
  return quotas;
}

CountDistribution countDistribution(std::vector<std::int64_t> counts) {
  CountDistribution distribution;
  if (counts.empty()) {
    return distribution;
  }
  std::sort(counts.begin(), counts.end());
  const auto at = [&counts](double fraction) {
    const auto index = static_cast<std::size_t>(static_cast<double>(counts.size() - 1) * fraction);
    RASSERT(index < counts.size(), 0xe2c8071b5d96a43fULL, index, counts.size());
    return counts[index];
  };
  distribution.min = counts.front();
  distribution.max = counts.back();
  distribution.sum = std::accumulate(counts.begin(), counts.end(), std::int64_t{0});
  distribution.p10 = at(0.1);
  distribution.p50 = at(0.5);
  distribution.p90 = at(0.9);
  return distribution;
}

BaControlTrackSelection selectBaControlTracks(const std::vector<Track>& tracks,
                                              const std::unordered_set<std::int32_t>& training_track_ids,
                                              const std::vector<BaControlImage>& images,
                                              const BaControlTrackSelectionOptions& options) {
  // 1. Options.
  if (options.target_projections_per_camera <= 0) {
    return refused("NON_POSITIVE_TARGET_PROJECTIONS_PER_CAMERA");
  }
  if (options.target_grid_cells <= 0) {
    return refused("NON_POSITIVE_TARGET_GRID_CELLS");
  }
  if (!std::isfinite(options.first_pass_fraction) || options.first_pass_fraction <= 0.0 ||
      options.first_pass_fraction >= 1.0) {
    return refused("INVALID_FIRST_PASS_FRACTION");
  }
  const auto ranking_value = static_cast<std::int32_t>(options.ranking);
  if (ranking_value < 0 || ranking_value > 4) {
    return refused("INVALID_TRACK_RANKING");
  }
  if (images.empty() || training_track_ids.empty()) {
    return refused("EMPTY_IMAGES_OR_TRAINING_TRACKS");
  }

  // 2. Images and their virtual images.
  std::unordered_map<std::int32_t, const BaControlImage*> image_by_index;
  image_by_index.reserve(images.size());
  std::map<std::int32_t, ImageWork> image_work;
  for (const BaControlImage& image : images) {
    if (image.image_index < 0 || image.calibration_group < 0 || image.width <= 0 || image.height <= 0) {
      return refused("INVALID_IMAGE_INPUT");
    }
    if (!image_by_index.emplace(image.image_index, &image).second) {
      return refused("DUPLICATE_VIRTUAL_IMAGE_INPUT");
    }
  }
  for (const BaControlImage& image : images) {
    std::vector<std::int32_t> virtual_ids;
    for (const BaControlKeypoint& keypoint : image.keypoints) {
      if (keypoint.usable && keypoint.virtual_image >= 0) {
        virtual_ids.push_back(keypoint.virtual_image);
      }
    }
    std::sort(virtual_ids.begin(), virtual_ids.end());
    virtual_ids.erase(std::unique(virtual_ids.begin(), virtual_ids.end()), virtual_ids.end());
    if (virtual_ids.empty()) {
      virtual_ids.push_back(image.image_index);
    }
    for (const std::int32_t id : virtual_ids) {
      ImageWork work;
      work.image = &image;
      work.grid = buildBaSquareGrid(image.width, image.height, options.target_grid_cells);
      const auto cells = static_cast<std::size_t>(work.grid.cellCount());
      work.selected_per_cell.assign(cells, 0);
      work.candidates_per_cell.resize(cells);
      work.report.virtual_image = id;
      work.report.calibration_group = image.calibration_group;
      work.report.width = image.width;
      work.report.height = image.height;
      work.report.grid_columns = work.grid.columns;
      work.report.grid_rows = work.grid.rows;
      work.report.grid_cells = work.grid.cellCount();
      const bool inserted = image_work.emplace(id, std::move(work)).second;
      RASSERT(inserted, 0x18d4f7a2b6e3c059ULL, id, image.image_index);
    }
  }

  // 3. Tracks: unique int32 ids; the training ids in ascending order.
  std::unordered_map<std::int32_t, const Track*> track_by_id;
  track_by_id.reserve(tracks.size());
  for (const Track& track : tracks) {
    RASSERT(track.track_id <= kInt32Max, 0xc4a9253e7f10d86bULL, track.track_id);
    const bool inserted = track_by_id.emplace(static_cast<std::int32_t>(track.track_id), &track).second;
    RASSERT(inserted, 0x3e7b90d2c5a1f648ULL, track.track_id);
  }
  std::vector<std::int32_t> training_ids(training_track_ids.begin(), training_track_ids.end());
  std::sort(training_ids.begin(), training_ids.end());

  BaControlTrackSelection result;
  // 4. Control observations.
  std::vector<CanonicalTrack> canonical_tracks;
  canonical_tracks.reserve(training_ids.size());
  for (const std::int32_t track_id : training_ids) {
    const auto found = track_by_id.find(track_id);
    RASSERT(found != track_by_id.end(), 0x9a0c6e1f47b3d285ULL, track_id);
    const Track& track = *found->second;
    CanonicalTrack canonical;
    canonical.track_id = track_id;
    canonical.mandatory = track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry;
    std::unordered_set<std::int32_t> seen_virtual_images;
    for (const Observation& observation : track.observations) {
      RASSERT(observation.image_index <= kInt32Max, 0x52f1c8e09d6b7a34ULL, track_id, observation.image_index);
      const auto image_found = image_by_index.find(static_cast<std::int32_t>(observation.image_index));
      if (image_found == image_by_index.end()) {
        continue;
      }
      const BaControlImage& image = *image_found->second;
      if (observation.keypoint_index >= image.keypoints.size() ||
          !image.keypoints[static_cast<std::size_t>(observation.keypoint_index)].usable) {
        ++result.missing_keypoints;
        continue;
      }
      const BaControlKeypoint& keypoint = image.keypoints[static_cast<std::size_t>(observation.keypoint_index)];
      const std::int32_t virtual_image = keypoint.virtual_image >= 0 ? keypoint.virtual_image : image.image_index;
      const auto work_found = image_work.find(virtual_image);
      RASSERT(work_found != image_work.end(), 0xb81e3d57a0c4692fULL, virtual_image, image.image_index);
      if (!seen_virtual_images.insert(virtual_image).second) {
        ++result.duplicate_image_observations;
      }
      const std::int32_t cell = work_found->second.grid.cellIndex(keypoint.x, keypoint.y);
      if (cell < 0) {
        ++result.invalid_coordinates;
        continue;
      }
      ControlObservation control;
      control.virtual_image = virtual_image;
      control.calibration_group = image.calibration_group;
      control.cell = cell;
      control.scale = keypoint.scale;
      if (!std::isfinite(keypoint.scale)) {
        ++result.invalid_scales;
        control.scale = -std::numeric_limits<double>::infinity();
      }
      control.response = std::abs(keypoint.response);
      if (!std::isfinite(keypoint.response)) {
        ++result.invalid_responses;
        control.response = -std::numeric_limits<double>::infinity();
      }
      ++work_found->second.report.candidate_projections;
      canonical.observations.push_back(control);
    }
    if (!canonical.observations.empty()) {
      canonical_tracks.push_back(std::move(canonical));
    }
  }
  result.eligible_tracks = static_cast<std::uint32_t>(canonical_tracks.size());

  // 5. Candidates per cell, sorted.
  for (std::size_t index = 0; index < canonical_tracks.size(); ++index) {
    for (const ControlObservation& observation : canonical_tracks[index].observations) {
      image_work.at(observation.virtual_image)
          .candidates_per_cell[static_cast<std::size_t>(observation.cell)]
          .push_back(Candidate{index, observation.scale, observation.response});
    }
  }
  const CandidateOrder order(canonical_tracks, options.ranking, options.seed);
  for (auto& [id, work] : image_work) {
    for (std::vector<Candidate>& cell : work.candidates_per_cell) {
      std::sort(cell.begin(), cell.end(), order);
    }
  }

  // 6. Camera order.
  std::vector<std::int32_t> ids;
  ids.reserve(image_work.size());
  for (const auto& [id, work] : image_work) {
    ids.push_back(id);
  }
  result.camera_order = shuffledCameraOrder(std::move(ids), options.seed);
  result.camera_order_hash = cameraOrderHash(result.camera_order);

  // 7. Fiducial tracks, free of quota.
  result.selected_track_ids.reserve(canonical_tracks.size());
  for (const CanonicalTrack& track : canonical_tracks) {
    if (track.mandatory && result.selected_track_ids.insert(track.track_id).second) {
      ++result.mandatory_fiducial_tracks;
      result.mandatory_fiducial_projections += track.observations.size();
    }
  }

  // 8. and 9. The two passes.
  const auto first_budget = static_cast<std::int32_t>(
      std::llround(static_cast<double>(options.target_projections_per_camera) * options.first_pass_fraction));
  runSelectionPass(first_budget, result.camera_order, true, options.seed, canonical_tracks, image_work, result);
  for (auto& [id, work] : image_work) {
    work.report.projections_after_first_pass = sumOf(work.selected_per_cell);
  }
  const std::vector<std::int32_t> reversed(result.camera_order.rbegin(), result.camera_order.rend());
  runSelectionPass(options.target_projections_per_camera, reversed, false, options.seed, canonical_tracks, image_work,
                   result);

  // 10. Final reports.
  const std::int32_t target = options.target_projections_per_camera;
  const std::uint64_t final_seed = signExtended(target) ^ options.seed;
  std::vector<std::int64_t> before;
  std::vector<std::int64_t> after_first;
  std::vector<std::int64_t> after;
  for (auto& [id, work] : image_work) {
    BaControlImageReport& report = work.report;
    report.selected_projections = sumOf(work.selected_per_cell);
    report.over_budget_projections = std::max(report.selected_projections - target, 0);
    if (report.over_budget_projections > 0) {
      ++result.over_budget_cameras;
    }
    const std::vector<std::int32_t> quotas = distributeBudget(target, work.grid.cellCount(), id, final_seed);
    report.cells.reserve(quotas.size());
    for (std::size_t cell = 0; cell < quotas.size(); ++cell) {
      BaControlCellReport entry;
      entry.cell = static_cast<std::int32_t>(cell);
      entry.quota = quotas[cell];
      entry.candidates = static_cast<std::int32_t>(work.candidates_per_cell[cell].size());
      entry.selected = work.selected_per_cell[cell];
      entry.over_quota = std::max(entry.selected - entry.quota, 0);
      entry.under_quota = std::max(entry.quota - entry.selected, 0);
      if (entry.under_quota > 0) {
        ++report.cells_under_quota;
        report.quota_deficit += entry.under_quota;
      } else if (entry.over_quota > 0) {
        ++result.over_budget_cells;
      }
      report.cells.push_back(entry);
    }
    before.push_back(report.candidate_projections);
    after_first.push_back(report.projections_after_first_pass);
    after.push_back(report.selected_projections);
    result.images.push_back(report);
  }

  // 11. Distributions.
  result.projection_distribution_before = countDistribution(std::move(before));
  result.projection_distribution_after_first_pass = countDistribution(std::move(after_first));
  result.projection_distribution_after = countDistribution(std::move(after));
  result.eligible_projections = static_cast<std::uint64_t>(result.projection_distribution_before.sum);
  result.selected_projections = static_cast<std::uint64_t>(result.projection_distribution_after.sum);
  result.selected_tracks = static_cast<std::uint32_t>(result.selected_track_ids.size());

  // 12. Per selected track and per group.
  std::unordered_map<std::int32_t, std::size_t> canonical_index;
  canonical_index.reserve(canonical_tracks.size());
  for (std::size_t index = 0; index < canonical_tracks.size(); ++index) {
    canonical_index.emplace(canonical_tracks[index].track_id, index);
  }
  std::vector<std::int64_t> lengths;
  lengths.reserve(result.selected_track_ids.size());
  for (const std::int32_t track_id : result.selected_track_ids) {
    const auto found = canonical_index.find(track_id);
    RASSERT(found != canonical_index.end(), 0x4f06b9e2d817ca53ULL, track_id);
    const CanonicalTrack& track = canonical_tracks[found->second];
    lengths.push_back(static_cast<std::int64_t>(track.observations.size()));
    std::unordered_set<std::int32_t> groups;
    for (const ControlObservation& observation : track.observations) {
      ++result.selected_projections_by_group[observation.calibration_group];
      groups.insert(observation.calibration_group);
    }
    for (const std::int32_t group : groups) {
      ++result.selected_tracks_by_group[group];
    }
  }
  result.selected_track_length_distribution = countDistribution(std::move(lengths));

  // 13.
  result.ok = !result.selected_track_ids.empty();
  if (!result.ok) {
    result.reason = "NO_CONTROL_TRACKS_SELECTED";
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm
