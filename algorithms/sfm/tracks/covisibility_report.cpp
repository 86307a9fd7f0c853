#include "algorithms/sfm/tracks/covisibility_report.h"

#include <algorithm>
#include <deque>
#include <iostream>
#include <limits>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/weighted_evidence.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

// Bytes per matrix cell of a dense build: the weighted and raw matrices and the unit accumulator.
constexpr std::uint64_t kDenseBytesPerCell = 3U * sizeof(std::uint64_t);

// Calls add_cell(index, weight) for every diagonal cell and both off-diagonal cells of every pair of
// observations of every track, in track order.
template <class AddCell>
void accumulateTracks(std::span<const Track> tracks, std::uint64_t image_count, AddCell&& add_cell) {
  const std::uint64_t mat_size = image_count * image_count;
  for (const Track& track : tracks) {
    RASSERT(validCorrespondenceEvidence(track.evidence), 0x9140b097550d2a1bULL, track.track_id, track.evidence.weight);
    const double weight = track.evidence.weight;
    const std::vector<Observation>& observations = track.observations;
    for (const Observation& observation : observations) {
      const std::uint64_t img_a = observation.image_index;
      RASSERT(img_a < image_count, 0x2f88f4cbc3e37fa0ULL, track.track_id, img_a, image_count);
      add_cell(img_a * (image_count + 1U), weight);
    }
    for (std::size_t i = 0; i < observations.size(); ++i) {
      const std::uint64_t img_a = observations[i].image_index;
      for (std::size_t j = i + 1U; j < observations.size(); ++j) {
        const std::uint64_t img_b = observations[j].image_index;
        RASSERT(img_b < image_count && img_a != img_b, 0x729cf7b35aaac809ULL, track.track_id, img_a, img_b, image_count);
        for (const std::uint64_t index : {img_a * image_count + img_b, img_b * image_count + img_a}) {
          RASSERT(index < mat_size, 0x9b65dcab8a88fea7ULL, index, mat_size);
          add_cell(index, weight);
        }
      }
    }
  }
}

void noteDenseRefusal(std::uint64_t image_count, std::uint64_t cells, std::uint64_t dense_byte_limit) {
  const std::uint64_t needed = cells > std::numeric_limits<std::uint64_t>::max() / kDenseBytesPerCell
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : cells * kDenseBytesPerCell;
  sfmLogLine(std::cerr) << "[sfm-covisibility] WARN dense_storage_refused images=" << image_count
                        << " dense_bytes=" << needed << " dense_byte_limit=" << dense_byte_limit
                        << " storage=sparse\n";
}

}  // namespace

CovisibilityMatrix CovisibilityMatrix::sparse(std::uint64_t extent) {
  CovisibilityMatrix matrix;
  matrix.storage_ = CovisibilityStorage::Sparse;
  matrix.extent_ = extent;
  return matrix;
}

std::uint64_t CovisibilityMatrix::size() const noexcept {
  return storage_ == CovisibilityStorage::Sparse ? extent_ : dense_.size();
}

std::uint64_t CovisibilityMatrix::storedCellCount() const noexcept {
  return storage_ == CovisibilityStorage::Sparse ? sparse_.size() : dense_.size();
}

std::uint64_t CovisibilityMatrix::at(std::uint64_t index) const {
  RASSERT(index < size(), 0x452f796508ce817eULL, index, size());
  if (storage_ == CovisibilityStorage::Dense) {
    return dense_[index];
  }
  const auto found = sparse_.find(index);
  return found == sparse_.end() ? 0U : found->second;
}

std::uint64_t& CovisibilityMatrix::at(std::uint64_t index) {
  RASSERT(index < size(), 0x22096d7072505576ULL, index, size());
  if (storage_ == CovisibilityStorage::Dense) {
    return dense_[index];
  }
  return sparse_[index];
}

void CovisibilityMatrix::resize(std::uint64_t n) {
  RASSERT(storage_ == CovisibilityStorage::Dense, 0x7f9aac34738a0629ULL, static_cast<std::int32_t>(storage_), n);
  dense_.assign(n, 0U);
}

CovisibilityReport computeCovisibilityReport(std::span<const Track> tracks, std::uint64_t image_count,
                                             CovisibilityStorage storage, std::uint64_t dense_byte_limit) {
  RASSERT(image_count == 0U || image_count <= std::numeric_limits<std::size_t>::max() / image_count, 0x6ac64bb5a5dd5c15ULL,
          image_count);
  RASSERT(storage == CovisibilityStorage::Dense || storage == CovisibilityStorage::Sparse, 0x3b7fcdafacf2826fULL,
          static_cast<std::int32_t>(storage));
  CovisibilityReport report;
  report.image_count = image_count;
  const std::uint64_t n = image_count;
  const std::uint64_t mat_size = n * n;
  if (storage == CovisibilityStorage::Dense && mat_size > dense_byte_limit / kDenseBytesPerCell) {
    noteDenseRefusal(n, mat_size, dense_byte_limit);
    storage = CovisibilityStorage::Sparse;
  }

  // Off-diagonal cells with row < column, for the weak-edge count; and per image its linked images.
  std::vector<std::uint64_t> upper_cells;
  std::vector<std::vector<std::uint64_t>> neighbors;
  if (storage == CovisibilityStorage::Sparse) {
    report.weighted_support = CovisibilityMatrix::sparse(mat_size);
    report.raw_support = CovisibilityMatrix::sparse(mat_size);
    std::unordered_map<std::uint64_t, std::uint64_t> units;
    accumulateTracks(tracks, n, [&](std::uint64_t index, double weight) {
      std::uint64_t& cell = units[index];
      cell = addCorrespondenceWeightUnits(cell, weight);
      ++report.raw_support.at(index);
    });
    neighbors.resize(n);
    for (const auto& [index, total] : units) {
      report.weighted_support.at(index) = materializeCorrespondenceSupport(total);
      const std::uint64_t row = index / n;
      const std::uint64_t column = index % n;
      if (row != column) {
        neighbors[row].push_back(column);
      }
      if (row < column) {
        upper_cells.push_back(index);
      }
    }
    for (std::vector<std::uint64_t>& list : neighbors) {
      std::sort(list.begin(), list.end());
    }
  } else {
    report.weighted_support.resize(mat_size);
    report.raw_support.resize(mat_size);
    std::vector<std::uint64_t> units(mat_size, 0U);
    accumulateTracks(tracks, n, [&](std::uint64_t index, double weight) {
      units[index] = addCorrespondenceWeightUnits(units[index], weight);
      ++report.raw_support.at(index);
    });
    for (std::uint64_t index = 0; index < mat_size; ++index) {
      report.weighted_support.at(index) = materializeCorrespondenceSupport(units[index]);
    }
  }

  // Components, breadth first, candidates in ascending order.
  std::vector<std::uint8_t> visited(n, 0U);
  std::deque<std::uint64_t> queue;
  for (std::uint64_t image = 0; image < n; ++image) {
    if (visited[image] != 0U) {
      continue;
    }
    std::vector<std::uint64_t> component;
    visited[image] = 1U;
    queue.push_back(image);
    while (!queue.empty()) {
      const std::uint64_t u = queue.front();
      queue.pop_front();
      component.push_back(u);
      const auto consider = [&](std::uint64_t v) {
        if (visited[v] == 0U && report.raw_support.at(u * n + v) != 0U) {
          visited[v] = 1U;
          queue.push_back(v);
        }
      };
      if (storage == CovisibilityStorage::Sparse) {
        for (const std::uint64_t v : neighbors[u]) {
          consider(v);
        }
      } else {
        for (std::uint64_t v = 0; v < n; ++v) {
          consider(v);
        }
      }
    }
    report.largest_component_size = std::max<std::uint64_t>(report.largest_component_size, component.size());
    if (component.size() == 1U) {
      report.isolated_images.push_back(component.front());
      ++report.isolated_image_count;
    }
    report.components.push_back(std::move(component));
  }
  if (n != 0U) {
    report.largest_component_percent =
        static_cast<double>(report.largest_component_size) * 100.0 / static_cast<double>(n);
  }

  const auto countWeak = [&report](std::uint64_t index) {
    const std::uint64_t support = report.weighted_support.at(index);
    if (support != 0U && support < report.weak_edge_support_threshold) {
      ++report.weak_edge_count;
    }
  };
  if (storage == CovisibilityStorage::Sparse) {
    for (const std::uint64_t index : upper_cells) {
      countWeak(index);
    }
  } else {
    for (std::uint64_t row = 0; row < n; ++row) {
      for (std::uint64_t column = row + 1U; column < n; ++column) {
        countWeak(row * n + column);
      }
    }
  }

  if (report.minimum_largest_component_percent > report.largest_component_percent) {
    report.warnings.push_back(CovisibilityWarning::LargestComponentBelowThreshold);
  }
  if (report.isolated_image_count != 0U) {
    report.warnings.push_back(CovisibilityWarning::IsolatedImages);
  }
  if (report.weak_edge_count != 0U) {
    report.warnings.push_back(CovisibilityWarning::WeakEdges);
  }
  return report;
}

}  // namespace halvestra::algorithms::sfm
