#include "algorithms/sfm/seed/seed_pair_scorer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <unordered_map>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/seed/standalone_quality_seed.h"
#include "algorithms/weighted_evidence.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

constexpr std::string_view kQualityReference =
    "Quellan00 §10/§11: quality control and network design; weak geometry, low redundancy, and poor overlap "
    "can make gross errors undetectable";

// Largest dense pair table the automatic layout accepts.
constexpr std::uint64_t kDensePairTableByteLimit = std::uint64_t{64} << 20U;

// What the tracks contribute to one unordered pair a < b.
struct PairAccumulator {
  std::uint64_t units_all = 0;                                   // evidence units of all shared tracks
  std::uint64_t units_len3 = 0;                                  // of tracks with >= 3 observations
  std::uint64_t units_len4 = 0;                                  // of tracks with >= 4 observations
  std::vector<std::uint64_t> fiducial_groups;                    // groups met, unsorted, may repeat
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keypoints;  // (keypoint in a, keypoint in b)
};

double ratioScore(double a, double b) { return b <= 0.0 ? 0.0 : clamp01(a / b); }
double logScore(double a, double b) { return a <= 0.0 ? 0.0 : clamp01(std::log1p(a) / std::log1p(std::max(b, 1.0))); }

std::uint64_t gridCell(double x, double y, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) {
    return 0;
  }
  const auto column = std::min<std::uint64_t>(3, static_cast<std::uint64_t>(4.0 * clamp01(x / static_cast<double>(width))));
  const auto row = std::min<std::uint64_t>(3, static_cast<std::uint64_t>(4.0 * clamp01(y / static_cast<double>(height))));
  return column + 4 * row;
}

// The pair tables in one of two layouts, addressed by the unordered pair a < b.
class PairTables {
 public:
  PairTables(std::uint64_t image_count, bool dense) : n_(image_count), dense_(dense) {
    if (dense_) {
      dense_cells_.resize(n_ * n_);
    }
  }
  PairAccumulator& cell(std::uint64_t a, std::uint64_t b) {
    return dense_ ? dense_cells_[a * n_ + b] : per_pair_[a * n_ + b];
  }
  const PairAccumulator* find(std::uint64_t a, std::uint64_t b) const {
    if (dense_) {
      return &dense_cells_[a * n_ + b];
    }
    const auto found = per_pair_.find(a * n_ + b);
    return found == per_pair_.end() ? nullptr : &found->second;
  }

 private:
  std::uint64_t n_;
  bool dense_;
  std::vector<PairAccumulator> dense_cells_;
  std::unordered_map<std::uint64_t, PairAccumulator> per_pair_;
};

bool chooseDenseTables(std::span<const Track> tracks, std::uint64_t n, SeedPairTableStorage storage) {
  if (storage != SeedPairTableStorage::Automatic) {
    return storage == SeedPairTableStorage::Dense;
  }
  const long double cells = static_cast<long double>(n) * static_cast<long double>(n);
  if (cells * sizeof(PairAccumulator) > static_cast<long double>(kDensePairTableByteLimit)) {
    return false;
  }
  long double touched_bound = 0;
  for (const Track& track : tracks) {
    const auto len = static_cast<long double>(track.observations.size());
    touched_bound += len * (len - 1) / 2;
  }
  return cells <= 4 * touched_bound;
}

void writeOptionsLine(const SeedPairScorerOptions& options, std::uint64_t n) {
  sfmLogLine(std::cout) << "[sfm-seedscorer] seed=" << options.seed << " min_shared=" << options.min_shared
                        << " min_len3=" << options.min_len3 << " min_covis=" << options.min_covis
                        << " warn_disp_ratio=" << options.warn_disp_ratio << " warn_grid_cov=" << options.warn_grid_cov
                        << " warn_len3_ratio=" << options.warn_len3_ratio
                        << " warn_len4_ratio=" << options.warn_len4_ratio << " warn_covis=" << options.warn_covis
                        << " images=" << n << '\n';
}

void measureSpatial(const PairAccumulator& pair, const SeedCoordinateView& coordinates,
                    std::pair<std::uint64_t, std::uint64_t> size_a, std::pair<std::uint64_t, std::uint64_t> size_b,
                    const SeedPairScorerOptions& options, SeedPairCandidate& candidate) {
  std::vector<double> displacements;
  displacements.reserve(pair.keypoints.size());
  bool cells_a[16] = {};
  bool cells_b[16] = {};
  double min_ax = 1e9, min_ay = 1e9, max_ax = -1e9, max_ay = -1e9;
  double min_bx = 1e9, min_by = 1e9, max_bx = -1e9, max_by = -1e9;
  for (const auto& [keypoint_a, keypoint_b] : pair.keypoints) {
    const auto pa = coordinates.coordinate(candidate.img_a, keypoint_a);
    const auto pb = coordinates.coordinate(candidate.img_b, keypoint_b);
    if (!pa || !pb) {
      continue;
    }
    displacements.push_back(std::hypot(pb->first - pa->first, pb->second - pa->second));
    cells_a[gridCell(pa->first, pa->second, size_a.first, size_a.second)] = true;
    cells_b[gridCell(pb->first, pb->second, size_b.first, size_b.second)] = true;
    min_ax = std::min(min_ax, pa->first), max_ax = std::max(max_ax, pa->first);
    min_ay = std::min(min_ay, pa->second), max_ay = std::max(max_ay, pa->second);
    min_bx = std::min(min_bx, pb->first), max_bx = std::max(max_bx, pb->first);
    min_by = std::min(min_by, pb->second), max_by = std::max(max_by, pb->second);
  }
  const std::size_t m = displacements.size();
  if (m > 0) {
    std::sort(displacements.begin(), displacements.end());
    candidate.median_displacement_px = displacements[m / 2];
    candidate.grid_cov_a = static_cast<double>(std::count(std::begin(cells_a), std::end(cells_a), true)) * 0.0625;
    candidate.grid_cov_b = static_cast<double>(std::count(std::begin(cells_b), std::end(cells_b), true)) * 0.0625;
  }
  const auto bboxCoverage = [](double min_x, double max_x, double min_y, double max_y,
                               std::pair<std::uint64_t, std::uint64_t> size) {
    if (size.first == 0 || size.second == 0 || !(max_x >= min_x)) {
      return 0.0;
    }
    return (max_y - min_y) * (max_x - min_x) / (static_cast<double>(size.first) * static_cast<double>(size.second));
  };
  candidate.bbox_cov_a = bboxCoverage(min_ax, max_ax, min_ay, max_ay, size_a);
  candidate.bbox_cov_b = bboxCoverage(min_bx, max_bx, min_by, max_by, size_b);
  const double diagonal = std::hypot(static_cast<double>(size_a.first), static_cast<double>(size_a.second));
  if (candidate.median_displacement_px > 0.0 && diagonal > 0.0) {
    candidate.disp_ratio = candidate.median_displacement_px / diagonal;
    candidate.near_duplicate = candidate.disp_ratio < options.warn_disp_ratio;
  }
}

std::vector<SeedPairWarning> warningsOf(const SeedPairCandidate& c, const SeedPairScorerOptions& options) {
  std::vector<SeedPairWarning> warnings;
  if (c.disp_ratio > 0.0 && c.disp_ratio < options.warn_disp_ratio) {
    warnings.push_back(SeedPairWarning::LowParallaxProxy);
  }
  const double shared = static_cast<double>(c.shared);
  const double len3_ratio = c.shared == 0 ? 0.0 : static_cast<double>(c.len3) / shared;
  const double len4_ratio = c.shared == 0 ? 0.0 : static_cast<double>(c.len4) / shared;
  if (len3_ratio < options.warn_len3_ratio || len4_ratio < options.warn_len4_ratio) {
    warnings.push_back(SeedPairWarning::LowRedundancy);
  }
  if (std::min(c.grid_cov_a, c.grid_cov_b) < options.warn_grid_cov) {
    warnings.push_back(SeedPairWarning::LowSpatialCoverage);
  }
  if (c.covis < options.warn_covis) {
    warnings.push_back(SeedPairWarning::LowNetworkSupport);
  }
  return warnings;
}

}  // namespace

SeedCoordinateView::SeedCoordinateView(const std::vector<std::vector<std::pair<double, double>>>& dense)
    : dense_(&dense), image_count_(dense.size()) {}

SeedCoordinateView::SeedCoordinateView(const SfmKeypointMap& sparse, std::uint64_t image_count)
    : sparse_(&sparse), image_count_(image_count) {
  RASSERT(sparse.source_row_extents.size() == image_count, 0x5e3d9a0c7b41f286ULL,
          "sparse.source_row_extents.size()==imageCount", sparse.source_row_extents.size(), image_count);
}

std::optional<std::pair<double, double>> SeedCoordinateView::coordinate(std::uint64_t image,
                                                                        std::uint64_t keypoint) const {
  if (image >= image_count_) {
    return std::nullopt;
  }
  if (dense_ != nullptr) {
    const auto& points = (*dense_)[image];
    if (keypoint >= points.size()) {
      return std::nullopt;
    }
    return points[keypoint];
  }
  if (keypoint >= sparse_->source_row_extents[image]) {
    return std::nullopt;
  }
  const auto row = sparse_->map.find(image);
  if (row == sparse_->map.end()) {
    return std::nullopt;
  }
  const auto point = row->second.find(keypoint);
  if (point == row->second.end()) {
    return std::nullopt;
  }
  return point->second;
}

std::string_view seedPairRejectionText(SeedPairRejection rejection) {
  switch (rejection) {
    case SeedPairRejection::TooFewSharedTracks:
      return "TOO_FEW_SHARED_TRACKS";
    case SeedPairRejection::TooFewLen3Tracks:
      return "TOO_FEW_LEN3_TRACKS";
    case SeedPairRejection::LowCovisibilitySupport:
      return "LOW_COVISIBILITY_SUPPORT";
    case SeedPairRejection::NearDuplicateLowBaseline:
      return "NEAR_DUPLICATE_LOW_BASELINE";
    default:
      return "NONE";
  }
}

std::string_view seedPairWarningText(SeedPairWarning warning) {
  switch (warning) {
    case SeedPairWarning::LowParallaxProxy:
      return "LOW_PARALLAX_PROXY";
    case SeedPairWarning::LowRedundancy:
      return "LOW_REDUNDANCY";
    case SeedPairWarning::LowSpatialCoverage:
      return "LOW_SPATIAL_COVERAGE";
    case SeedPairWarning::LowNetworkSupport:
      return "LOW_NETWORK_SUPPORT";
    default:
      return "UNKNOWN";
  }
}

SeedPairScoring scoreSeedPairs(std::span<const Track> tracks, const CovisibilityReport& covisibility,
                               std::uint64_t image_count, const SeedCoordinateView& coordinates,
                               std::span<const std::pair<std::uint64_t, std::uint64_t>> image_sizes,
                               const SeedPairScorerOptions& options) {
  const std::uint64_t n = image_count;
  SeedPairScoring result;
  result.options = options;
  writeOptionsLine(options, n);

  const std::uint64_t mat_size = n * n;
  RASSERT(covisibility.raw_support.size() >= mat_size, 0x8c2f5b07e1d4a963ULL,
          "covisibility.covisibility_matrix.size() >= mat_size", covisibility.raw_support.size(), mat_size);
  const bool spatial = coordinates.imageCount() == n && !image_sizes.empty() && image_sizes.size() == n;

  PairTables tables(n, chooseDenseTables(tracks, n, options.table_storage));
  for (const Track& track : tracks) {
    const std::size_t len = track.observations.size();
    RASSERT(len > 0, 0x31b7e6d0a9f24c58ULL, track.track_id);
    RASSERT(validCorrespondenceEvidence(track.evidence), 0xd46a18c3f05b7e92ULL, track.track_id);
    const bool fiducial = track.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry;
    for (std::size_t p = 0; p < len; ++p) {
      for (std::size_t q = p + 1; q < len; ++q) {
        const Observation& first = track.observations[p];
        const Observation& second = track.observations[q];
        RASSERT(first.image_index < image_count, 0x6f0e3a92c4d1b857ULL, "img_a < image_count", first.image_index);
        RASSERT(second.image_index < image_count, 0x2a95d7c1e80f3b64ULL, "img_b < image_count", second.image_index);
        RASSERT(first.image_index != second.image_index, 0xb3c84f1d6e27a095ULL, "img_a != img_b",
                first.image_index);
        const bool ordered = first.image_index < second.image_index;
        const Observation& low = ordered ? first : second;
        const Observation& high = ordered ? second : first;
        PairAccumulator& cell = tables.cell(low.image_index, high.image_index);
        cell.units_all = addCorrespondenceWeightUnits(cell.units_all, track.evidence.weight);
        if (len >= 3) {
          cell.units_len3 = addCorrespondenceWeightUnits(cell.units_len3, track.evidence.weight);
        }
        if (len >= 4) {
          cell.units_len4 = addCorrespondenceWeightUnits(cell.units_len4, track.evidence.weight);
        }
        if (fiducial) {
          cell.fiducial_groups.push_back(track.evidence.semantic_group);
        }
        cell.keypoints.emplace_back(low.keypoint_index, high.keypoint_index);
      }
    }
  }

  // Sorted covisible neighbours of every image.
  std::vector<std::vector<std::uint64_t>> neighbours(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j != i && covisibility.raw_support.at(i * n + j) != 0) {
        neighbours[i].push_back(j);
      }
    }
  }

  result.candidates.reserve(n < 2 ? 0 : n * (n - 1) / 2);
  for (std::uint64_t a = 0; a < n; ++a) {
    for (std::uint64_t b = a + 1; b < n; ++b) {
      SeedPairCandidate candidate;
      candidate.img_a = a;
      candidate.img_b = b;
      const PairAccumulator* pair = tables.find(a, b);
      if (pair != nullptr) {
        candidate.shared = materializeCorrespondenceSupport(pair->units_all);
        candidate.len3 = materializeCorrespondenceSupport(pair->units_len3);
        candidate.len4 = materializeCorrespondenceSupport(pair->units_len4);
        if (!pair->fiducial_groups.empty()) {
          std::vector<std::uint64_t> groups = pair->fiducial_groups;
          std::sort(groups.begin(), groups.end());
          candidate.shared_fiducial_groups =
              static_cast<std::uint64_t>(std::unique(groups.begin(), groups.end()) - groups.begin());
        }
      }
      const auto& na = neighbours[a];
      const auto& nb = neighbours[b];
      for (std::size_t i = 0, j = 0; i < na.size() && j < nb.size();) {
        if (na[i] < nb[j]) {
          ++i;
        } else if (nb[j] < na[i]) {
          ++j;
        } else {
          candidate.covis += na[i] != b ? 1 : 0;
          ++i, ++j;
        }
      }
      if (spatial && pair != nullptr && !pair->keypoints.empty()) {
        measureSpatial(*pair, coordinates, image_sizes[a], image_sizes[b], options, candidate);
      }
      if (candidate.shared < options.min_shared) {
        candidate.rejections.push_back(SeedPairRejection::TooFewSharedTracks);
      }
      if (candidate.len3 < options.min_len3 && candidate.shared_fiducial_groups < 4) {
        candidate.rejections.push_back(SeedPairRejection::TooFewLen3Tracks);
      }
      if (candidate.covis < options.min_covis) {
        candidate.rejections.push_back(SeedPairRejection::LowCovisibilitySupport);
      }
      if (!candidate.rejections.empty()) {
        ++result.rejected;
      }
      const double shared = static_cast<double>(candidate.shared);
      const double len3_ratio = candidate.shared == 0 ? 0.0 : static_cast<double>(candidate.len3) / shared;
      const double len4_ratio = candidate.shared == 0 ? 0.0 : static_cast<double>(candidate.len4) / shared;
      candidate.support_score = logScore(shared, 3000.0);
      candidate.redundancy_score = 0.35 + 0.45 * clamp01(len3_ratio) + 0.2 * clamp01(len4_ratio);
      candidate.network_score = 0.5 + 0.5 * logScore(static_cast<double>(candidate.covis), static_cast<double>(n));
      candidate.coverage_score = 0.25 + 0.35 * clamp01(std::min(candidate.bbox_cov_a, candidate.bbox_cov_b)) +
                                 0.4 * clamp01(std::min(candidate.grid_cov_a, candidate.grid_cov_b));
      candidate.baseline_proxy_score =
          0.2 + 0.8 * ratioScore(candidate.disp_ratio, std::max(1e-6, 4.0 * options.warn_disp_ratio));
      candidate.score = candidate.support_score * 1000.0 * candidate.redundancy_score * candidate.network_score *
                        candidate.coverage_score * candidate.baseline_proxy_score;
      result.candidates.push_back(std::move(candidate));
    }
  }

  // Higher score first, then the lower pair; a not-a-number score ranks after every number.
  std::sort(result.candidates.begin(), result.candidates.end(),
            [](const SeedPairCandidate& x, const SeedPairCandidate& y) {
              const bool x_nan = std::isnan(x.score);
              const bool y_nan = std::isnan(y.score);
              if (x_nan != y_nan) {
                return y_nan;
              }
              if (!x_nan && x.score != y.score) {
                return x.score > y.score;
              }
              return std::tie(x.img_a, x.img_b) < std::tie(y.img_a, y.img_b);
            });

  if (!result.candidates.empty()) {
    auto selected = std::find_if(result.candidates.begin(), result.candidates.end(),
                                 [](const SeedPairCandidate& c) { return c.rejections.empty(); });
    if (selected == result.candidates.end()) {
      selected = result.candidates.begin();
    }
    SeedPairCandidate& c = *selected;
    c.warnings = warningsOf(c, options);
    sfmLogLine(std::cout) << "[sfm-seedscorer] selected_pair img_a=" << c.img_a << " img_b=" << c.img_b
                          << " score=" << c.score << " support_score=" << c.support_score
                          << " redundancy_score=" << c.redundancy_score << " network_score=" << c.network_score
                          << " coverage_score=" << c.coverage_score
                          << " baseline_proxy_score=" << c.baseline_proxy_score << " shared=" << c.shared
                          << " len3=" << c.len3 << " len4=" << c.len4 << " covis=" << c.covis
                          << " disp_ratio=" << c.disp_ratio << " grid_cov_a=" << c.grid_cov_a
                          << " grid_cov_b=" << c.grid_cov_b << '\n';
    for (const SeedPairWarning warning : c.warnings) {
      sfmLogLine(std::cout) << "[sfm-seedscorer] WARNING selected_seed_pair_concern=" << seedPairWarningText(warning)
                            << " img_a=" << c.img_a << " img_b=" << c.img_b << " quellan_ref=\"" << kQualityReference
                            << "\"\n";
    }
  }

  SfmLogLine summary(std::cout);
  summary << "[sfm-seedscorer] total_candidates=" << result.candidates.size() << " rejected=" << result.rejected
          << " top5: ";
  for (std::size_t i = 0; i < std::min<std::size_t>(5, result.candidates.size()); ++i) {
    const SeedPairCandidate& c = result.candidates[i];
    summary << "(" << c.img_a << "," << c.img_b << " s=" << c.shared << " l3=" << c.len3 << " l4=" << c.len4
            << " cs=" << c.covis << " cov=" << std::min(c.grid_cov_a, c.grid_cov_b) << " dr=" << c.disp_ratio
            << " sc=" << c.score;
    if (!c.rejections.empty()) {
      summary << " rej=" << seedPairRejectionText(c.rejections.front());
    }
    summary << ") ";
  }
  summary << '\n';
  return result;
}

}  // namespace halvestra::algorithms::sfm
