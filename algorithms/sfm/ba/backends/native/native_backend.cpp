#include "algorithms/sfm/ba/backends/native/native_backend.h"

#include <Eigen/Cholesky>
#include <Eigen/SparseCholesky>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "algorithms/sfm/core/indexed_parallel_jobs.h"
#include "base/core/rassert.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::algorithms::sfm::ba {

namespace {

using Clock = std::chrono::steady_clock;
using base::time::secondsSince;

constexpr const char* kSparseModeName = "NATIVE_SPARSE_NORMAL_LDLT";
constexpr const char* kPointSchurModeName = "NATIVE_DENSE_POINT_SCHUR";
constexpr double kFiniteDifferenceStep = 1e-7;
constexpr double kMinimumDamping = 1e-6;
constexpr double kMaximumDamping = 1e32;
constexpr std::int32_t kMaximumPointWorkers = 4;
constexpr std::size_t kParallelPointThreshold = 20000;
constexpr std::int32_t kParallelRetainedThreshold = 512;

// The ambient-coordinate manifold of a block without one: one object per value count, created once.
const Manifold& ambientManifold(int size) {
  static const std::vector<std::unique_ptr<EuclideanManifold>> manifolds = [] {
    std::vector<std::unique_ptr<EuclideanManifold>> made;
    for (int dimension = 1; dimension <= 64; ++dimension) {
      made.push_back(std::make_unique<EuclideanManifold>(dimension));
    }
    return made;
  }();
  RASSERT(size >= 1 && static_cast<std::size_t>(size) <= manifolds.size(), 0x3a5f0e8c2d914b71ULL, size);
  return *manifolds[static_cast<std::size_t>(size - 1)];
}

double dampingOf(double diagonal) { return std::clamp(std::abs(diagonal), kMinimumDamping, kMaximumDamping); }

bool allFinite(const Eigen::VectorXd& vector) { return vector.allFinite(); }

// The W of every parallel linearization: one contiguous factor range per worker, at least one range.
std::uint64_t linearizationWorkerCount(std::int32_t maximum_workers, std::uint64_t factor_count) {
  return std::max<std::uint64_t>(1U, std::min<std::uint64_t>(static_cast<std::uint64_t>(maximum_workers),
                                                             std::max<std::uint64_t>(1U, factor_count)));
}

// Range i of W over N items: [floor(i N / W), floor((i + 1) N / W)), in 64-bit arithmetic (N and W are
// 32-bit counts here).
std::uint64_t rangeBound(std::uint64_t index, std::uint64_t count, std::uint64_t workers) {
  return index * count / workers;
}

// Calls visit(i, j) for every factor pair of the factor: parameter positions i (outer) and j (inner),
// both blocks active, offset of j's block at most that of i's.
template <class Visit>
void forEachFactorPair(const BaFactor& factor, const std::vector<NativeBlockLayout>& layout, Visit&& visit) {
  const std::size_t count = factor.parameter_blocks.size();
  for (std::size_t i = 0; i < count; ++i) {
    const ParameterBlockId lhs = factor.parameter_blocks[i];
    RASSERT(lhs < layout.size(), 0x8d17c6f02b3e5a94ULL, factor.id, lhs, layout.size());
    if (layout[lhs].offset < 0) {
      continue;
    }
    for (std::size_t j = 0; j < count; ++j) {
      const ParameterBlockId rhs = factor.parameter_blocks[j];
      RASSERT(rhs < layout.size(), 0x2f64b9a18c0d7e53ULL, factor.id, rhs, layout.size());
      if (layout[rhs].offset < 0 || layout[rhs].offset > layout[lhs].offset) {
        continue;
      }
      visit(i, j);
    }
  }
}

std::uint64_t blockKey(std::uint32_t lhs, std::uint32_t rhs) {
  return (static_cast<std::uint64_t>(lhs) << 32U) | static_cast<std::uint64_t>(rhs);
}

// The value at 0-based position floor(n (P - 1) / d) of the ascending counts that the histogram holds.
std::uint64_t histogramQuantile(const std::vector<std::uint64_t>& histogram, std::uint64_t point_count,
                                std::uint64_t numerator, std::uint64_t denominator) {
  RASSERT(numerator > 0U && numerator < denominator, 0x6c2e91d04af7b835ULL, numerator, denominator, point_count);
  const std::uint64_t last = point_count - 1U;
  const std::uint64_t rank = ((last % denominator) * numerator) / denominator + (last / denominator) * numerator;
  std::uint64_t cumulative = 0;
  for (std::size_t bin = 0; bin < histogram.size(); ++bin) {
    const std::uint64_t count = histogram[bin];
    RASSERT(cumulative <= std::numeric_limits<std::size_t>::max() - count, 0x11d8f4a7e26c903bULL, bin, cumulative,
            count, point_count);
    cumulative += count;
    if (rank < cumulative) {
      return bin;
    }
  }
  RASSERT(false, 0x7b3c0e5d9a18f426ULL, rank, cumulative, point_count, histogram.size());
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Layouts.

std::vector<NativeBlockLayout> buildNativeBlockLayout(const BaProblem& problem, std::int32_t* total_local_size) {
  RASSERT(total_local_size != nullptr, 0x4e0b7d2a96c1f358ULL);
  std::vector<NativeBlockLayout> layout(problem.parameterBlockCount());
  std::int64_t total = 0;
  for (std::size_t id = 0; id < layout.size(); ++id) {
    const BaParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
    NativeBlockLayout& entry = layout[id];
    entry.global_size = static_cast<std::int32_t>(block.values.size());
    if (block.constant || block.values.empty()) {
      continue;
    }
    const Manifold& manifold =
        block.manifold == kNoManifold ? ambientManifold(entry.global_size) : problem.manifold(block.manifold);
    const int local = manifold.LocalSize();
    // A block without tangent coordinates cannot move: it is laid out as a constant one.
    if (local <= 0) {
      continue;
    }
    entry.offset = static_cast<std::int32_t>(total);
    entry.local_size = local;
    entry.manifold = &manifold;
    total += local;
    RASSERT(total <= std::numeric_limits<std::int32_t>::max(), 0x9a47c3e1b05d2f86ULL, id, total);
  }
  *total_local_size = static_cast<std::int32_t>(total);
  return layout;
}

PointSchurLayout buildPointSchurLayout(const BaProblem& problem, const std::vector<NativeBlockLayout>& layout,
                                       std::int32_t total_local_size) {
  RASSERT(total_local_size >= 0 && layout.size() == problem.parameterBlockCount(), 0x2c81f5d07e9a4b63ULL,
          total_local_size, layout.size(), problem.parameterBlockCount());
  PointSchurLayout result;
  result.coordinates.assign(static_cast<std::size_t>(total_local_size), PointSchurCoordinate{});
  const auto coordinate = [&result](std::size_t block_id, std::int32_t offset,
                                    std::int32_t local) -> PointSchurCoordinate& {
    RASSERT(offset >= 0 && local >= 0 && static_cast<std::size_t>(offset) < result.coordinates.size() &&
                static_cast<std::size_t>(local) < result.coordinates.size() - static_cast<std::size_t>(offset),
            0x5f9e0a3c1d7b4826ULL, block_id, offset, local, result.coordinates.size());
    return result.coordinates[static_cast<std::size_t>(offset) + static_cast<std::size_t>(local)];
  };
  for (std::size_t id = 0; id < layout.size(); ++id) {
    const NativeBlockLayout& block_layout = layout[id];
    if (block_layout.offset < 0) {
      continue;
    }
    if (problem.parameterBlock(static_cast<ParameterBlockId>(id)).type == BaParameterBlockType::PointHomogeneous3D) {
      RASSERT(block_layout.local_size == 3 &&
                  result.point_blocks.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
              0xb3d6e1f4087a2c95ULL, id, block_layout.local_size, result.point_blocks.size());
      const auto slot = static_cast<std::int32_t>(result.point_blocks.size());
      result.point_blocks.push_back(static_cast<std::uint32_t>(id));
      for (std::int32_t c = 0; c < 3; ++c) {
        PointSchurCoordinate& entry = coordinate(id, block_layout.offset, c);
        entry.point_slot = slot;
        entry.point_coordinate = c;
      }
    } else {
      for (std::int32_t c = 0; c < block_layout.local_size; ++c) {
        coordinate(id, block_layout.offset, c).retained_index = result.retained_dimension++;
      }
    }
  }
  return result;
}

std::int32_t pointSlotForParameterBlock(std::int32_t block_id, const std::vector<NativeBlockLayout>& layout,
                                        const PointSchurLayout& schur_layout) {
  RASSERT(static_cast<std::size_t>(block_id) < layout.size(), 0x0e7c4b9d3a2f6158ULL, block_id, layout.size());
  const NativeBlockLayout& block_layout = layout[static_cast<std::size_t>(block_id)];
  if (block_layout.offset < 0) {
    return -1;
  }
  RASSERT(static_cast<std::size_t>(block_layout.offset) < schur_layout.coordinates.size(), 0xd28a5f01c7e3b496ULL,
          block_id, block_layout.offset, schur_layout.coordinates.size());
  return schur_layout.coordinates[static_cast<std::size_t>(block_layout.offset)].point_slot;
}

void addCheckedBytes(std::uint64_t count, std::uint64_t element_size, const char* category, std::uint64_t* total) {
  RASSERT(total != nullptr, 0x83f0b6d2e4a1c579ULL, count, element_size);
  RASSERT(category != nullptr && element_size > 0U && count <= std::numeric_limits<std::size_t>::max() / element_size &&
              *total <= std::numeric_limits<std::size_t>::max() - count * element_size,
          0x47a9e2c5d0b83f16ULL, category != nullptr ? category : "null", count, element_size, *total);
  *total += count * element_size;
}

StructuredPointSchurPattern buildStructuredPointSchurPattern(const BaProblem& problem,
                                                             const std::vector<NativeBlockLayout>& layout,
                                                             const PointSchurLayout& schur_layout,
                                                             std::int32_t maximum_workers) {
  RASSERT(maximum_workers >= 1 && schur_layout.retained_dimension > 0 &&
              layout.size() == problem.parameterBlockCount() &&
              schur_layout.coordinates.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
          0x1b6d9f3e0c5a7248ULL, maximum_workers, layout.size(), problem.parameterBlockCount(),
          schur_layout.coordinates.size());
  const std::uint64_t factor_count = problem.factorCount();
  const std::uint64_t worker_count = linearizationWorkerCount(maximum_workers, factor_count);
  const auto point_slot_of = [&](std::uint32_t id) {
    return pointSlotForParameterBlock(static_cast<std::int32_t>(id), layout, schur_layout);
  };
  const auto is_point = [&](std::uint32_t id) {
    return problem.parameterBlock(id).type == BaParameterBlockType::PointHomogeneous3D;
  };

  StructuredPointSchurPattern result;
  result.workers.resize(static_cast<std::size_t>(worker_count));
  for (std::uint64_t worker = 0; worker < worker_count; ++worker) {
    StructuredWorkerPattern& worker_pattern = result.workers[static_cast<std::size_t>(worker)];
    worker_pattern.factor_begin = rangeBound(worker, factor_count, worker_count);
    worker_pattern.factor_end = rangeBound(worker + 1U, factor_count, worker_count);

    // First pass: slots in order of first appearance.
    std::unordered_map<std::uint64_t, std::uint32_t> block_slot_by_key;
    std::uint64_t factor_pair_count = 0;
    for (std::uint64_t f = worker_pattern.factor_begin; f < worker_pattern.factor_end; ++f) {
      const BaFactor& factor = problem.factor(static_cast<FactorId>(f));
      forEachFactorPair(factor, layout, [&](std::size_t i, std::size_t j) {
        RASSERT(factor_pair_count < std::numeric_limits<std::size_t>::max(), 0xa05c7e3d91f42b68ULL, worker, f,
                factor_pair_count);
        ++factor_pair_count;
        const std::uint64_t key = blockKey(factor.parameter_blocks[i], factor.parameter_blocks[j]);
        if (block_slot_by_key.find(key) == block_slot_by_key.end()) {
          RASSERT(block_slot_by_key.size() < static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()),
                  0x6e3f1a8c5b0d9274ULL, worker, f, factor.parameter_blocks[i], factor.parameter_blocks[j],
                  block_slot_by_key.size());
          block_slot_by_key.emplace(key, static_cast<std::uint32_t>(block_slot_by_key.size()));
        }
      });
    }
    worker_pattern.blocks.resize(block_slot_by_key.size());
    std::vector<std::uint64_t> key_by_slot(block_slot_by_key.size());
    for (const auto& [key, slot] : block_slot_by_key) {
      RASSERT(static_cast<std::size_t>(slot) < key_by_slot.size(), 0xc9b2d40e7f1a5386ULL, worker, key, slot,
              key_by_slot.size());
      key_by_slot[slot] = key;
    }
    for (std::size_t slot = 0; slot < key_by_slot.size(); ++slot) {
      StructuredBlock& block = worker_pattern.blocks[slot];
      block.lhs_id = static_cast<std::uint32_t>(key_by_slot[slot] >> 32U);
      block.rhs_id = static_cast<std::uint32_t>(key_by_slot[slot] & 0xffffffffULL);
      RASSERT(static_cast<std::size_t>(block.lhs_id) < layout.size() &&
                  static_cast<std::size_t>(block.rhs_id) < layout.size(),
              0x38e5a9f2c61d0b47ULL, worker, slot, block.lhs_id, block.rhs_id, layout.size());
      const NativeBlockLayout& lhs_layout = layout[block.lhs_id];
      const NativeBlockLayout& rhs_layout = layout[block.rhs_id];
      RASSERT(lhs_layout.local_size > 0 && rhs_layout.local_size > 0, 0xf71c3b8e0a5d2964ULL, worker, slot, block.lhs_id,
              block.rhs_id, lhs_layout.local_size, rhs_layout.local_size);
      const auto lhs_size = static_cast<std::size_t>(lhs_layout.local_size);
      const auto rhs_size = static_cast<std::size_t>(rhs_layout.local_size);
      RASSERT(lhs_size <= std::numeric_limits<std::size_t>::max() / rhs_size &&
                  worker_pattern.value_count <= std::numeric_limits<std::size_t>::max() - lhs_size * rhs_size,
              0x25d08f6b3e9c7a14ULL, worker, block.lhs_id, block.rhs_id, lhs_size, rhs_size,
              worker_pattern.value_count);
      block.value_offset = worker_pattern.value_count;
      worker_pattern.value_count += lhs_size * rhs_size;
      const bool lhs_is_point = is_point(block.lhs_id);
      const bool rhs_is_point = is_point(block.rhs_id);
      RASSERT(!(lhs_is_point && rhs_is_point) || block.lhs_id == block.rhs_id, 0x9f4b2e7d1c0a6583ULL, worker, slot,
              block.lhs_id, block.rhs_id, lhs_is_point, rhs_is_point);
      for (const std::uint32_t point_id : {block.lhs_id, block.rhs_id}) {
        if (is_point(point_id)) {
          RASSERT(pointSlotForParameterBlock(static_cast<std::int32_t>(point_id), layout, schur_layout) >= 0,
                  0x4d7a0c9e3f6b1258ULL, worker, slot, point_id);
        }
      }
    }
    // Second pass: the slot of every factor pair.
    worker_pattern.factor_pair_block_slots.resize(static_cast<std::size_t>(factor_pair_count));
    std::size_t factor_pair_slot = 0;
    for (std::uint64_t f = worker_pattern.factor_begin; f < worker_pattern.factor_end; ++f) {
      const BaFactor& factor = problem.factor(static_cast<FactorId>(f));
      forEachFactorPair(factor, layout, [&](std::size_t i, std::size_t j) {
        const auto found = block_slot_by_key.find(blockKey(factor.parameter_blocks[i], factor.parameter_blocks[j]));
        RASSERT(found != block_slot_by_key.end() && factor_pair_slot < worker_pattern.factor_pair_block_slots.size(),
                0xe8c16b4f2a9d0735ULL, worker, f, factor.parameter_blocks[i], factor.parameter_blocks[j],
                factor_pair_slot, worker_pattern.factor_pair_block_slots.size());
        worker_pattern.factor_pair_block_slots[factor_pair_slot++] = found->second;
      });
    }
    RASSERT(factor_pair_slot == factor_pair_count, 0x736f9d0b4e2c1a58ULL, worker, factor_pair_slot, factor_pair_count);
  }

  // Coupling rows per point.
  const std::size_t point_count = schur_layout.point_blocks.size();
  std::vector<std::vector<std::int32_t>> retained_rows_by_point(point_count);
  for (std::size_t worker = 0; worker < result.workers.size(); ++worker) {
    for (const StructuredBlock& block : result.workers[worker].blocks) {
      const std::int32_t lhs_point_slot = point_slot_of(block.lhs_id);
      const std::int32_t rhs_point_slot = point_slot_of(block.rhs_id);
      const std::int32_t point_slot = lhs_point_slot >= 0 ? lhs_point_slot : rhs_point_slot;
      if (point_slot < 0 || block.lhs_id == block.rhs_id) {
        continue;
      }
      RASSERT((lhs_point_slot >= 0) != (rhs_point_slot >= 0) &&
                  static_cast<std::size_t>(point_slot) < retained_rows_by_point.size(),
              0x0b95e3a7d2f4c816ULL, point_slot, point_count, block.lhs_id, block.rhs_id, lhs_point_slot,
              rhs_point_slot);
      const std::uint32_t retained = lhs_point_slot >= 0 ? block.rhs_id : block.lhs_id;
      const NativeBlockLayout& retained_layout = layout[retained];
      for (std::int32_t c = 0; c < retained_layout.local_size; ++c) {
        const std::int64_t global = static_cast<std::int64_t>(retained_layout.offset) + c;
        RASSERT(global >= 0 && static_cast<std::size_t>(global) < schur_layout.coordinates.size(),
                0x5ac2f87e0d1b9364ULL, retained, retained_layout.offset, c, schur_layout.coordinates.size());
        retained_rows_by_point[static_cast<std::size_t>(point_slot)].push_back(
            schur_layout.coordinates[static_cast<std::size_t>(global)].retained_index);
      }
    }
  }

  // Row statistics.
  result.point_coupling_offsets.assign(point_count + 1U, 0U);
  std::vector<std::uint64_t> point_coupling_row_histogram(
      static_cast<std::size_t>(schur_layout.retained_dimension) + 1U, 0U);
  std::size_t retained_row_count = 0;
  for (std::size_t point_slot = 0; point_slot < point_count; ++point_slot) {
    std::vector<std::int32_t>& rows = retained_rows_by_point[point_slot];
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    RASSERT(std::is_sorted(rows.cbegin(), rows.cend()) && std::adjacent_find(rows.cbegin(), rows.cend()) == rows.cend(),
            0xf3a8016c9e2d5b47ULL, point_slot, rows.size());
    RASSERT(std::all_of(rows.begin(), rows.end(),
                        [&schur_layout](const int row) { return row >= 0 && row < schur_layout.retained_dimension; }) &&
                retained_row_count <= std::numeric_limits<std::size_t>::max() - rows.size(),
            0x8e17c5b2a0f6d493ULL, point_slot, rows.size(), schur_layout.retained_dimension, retained_row_count);
    result.point_coupling_offsets[point_slot] = retained_row_count;
    const std::size_t row_count = rows.size();
    retained_row_count += row_count;
    RASSERT(row_count < std::numeric_limits<std::size_t>::max() &&
                (row_count == 0U || row_count <= std::numeric_limits<std::size_t>::max() / (row_count + 1U)),
            0x2d6b9e04f3c8a175ULL, point_slot, row_count);
    const std::uint64_t pair_products = row_count * (row_count + 1U) / 2U;
    RASSERT(result.point_clique_pair_product_count <= std::numeric_limits<std::size_t>::max() - pair_products,
            0xa4f0d73e9b1c2586ULL, point_slot, row_count, pair_products, result.point_clique_pair_product_count);
    result.point_clique_pair_product_count += pair_products;
    RASSERT(row_count < point_coupling_row_histogram.size() &&
                point_coupling_row_histogram[row_count] < std::numeric_limits<std::size_t>::max(),
            0x61c9a2e8d4f0b735ULL, point_slot, row_count, point_coupling_row_histogram.size(),
            row_count < point_coupling_row_histogram.size() ? point_coupling_row_histogram[row_count] : 0U);
    ++point_coupling_row_histogram[row_count];
    result.point_coupling_rows_maximum = std::max<std::uint64_t>(result.point_coupling_rows_maximum, row_count);
  }
  result.point_coupling_offsets[point_count] = retained_row_count;
  if (point_count > 0U) {
    result.point_coupling_rows_p50 = histogramQuantile(point_coupling_row_histogram, point_count, 1U, 2U);
    result.point_coupling_rows_p95 = histogramQuantile(point_coupling_row_histogram, point_count, 19U, 20U);
  }
  result.point_coupling_retained_rows.resize(retained_row_count);
  std::size_t retained_row_slot = 0;
  for (const std::vector<std::int32_t>& rows : retained_rows_by_point) {
    std::copy(rows.begin(), rows.end(),
              result.point_coupling_retained_rows.begin() + static_cast<std::ptrdiff_t>(retained_row_slot));
    retained_row_slot += rows.size();
  }
  RASSERT(retained_row_slot == retained_row_count, 0x37e4b0a9c6d15f82ULL, retained_row_slot, retained_row_count);
  retained_rows_by_point = {};

  // Coupling destinations: count, then fill.
  std::size_t coupling_destination_count = 0;
  for (const StructuredWorkerPattern& worker_pattern : result.workers) {
    for (const StructuredBlock& block : worker_pattern.blocks) {
      const std::int32_t lhs_point_slot = point_slot_of(block.lhs_id);
      const std::int32_t rhs_point_slot = point_slot_of(block.rhs_id);
      if ((lhs_point_slot >= 0) == (rhs_point_slot >= 0)) {
        continue;
      }
      const auto retained_size =
          static_cast<std::size_t>(layout[lhs_point_slot >= 0 ? block.rhs_id : block.lhs_id].local_size);
      RASSERT(coupling_destination_count <= std::numeric_limits<std::size_t>::max() - retained_size,
              0xc0d59f3b7a8e2146ULL, block.lhs_id, block.rhs_id, coupling_destination_count, retained_size);
      coupling_destination_count += retained_size;
    }
  }
  result.coupling_destination_slots.resize(coupling_destination_count);
  std::size_t coupling_destination_slot = 0;
  for (StructuredWorkerPattern& worker_pattern : result.workers) {
    for (StructuredBlock& block : worker_pattern.blocks) {
      const std::int32_t lhs_point_slot = point_slot_of(block.lhs_id);
      const std::int32_t rhs_point_slot = point_slot_of(block.rhs_id);
      if ((lhs_point_slot < 0 && rhs_point_slot < 0) || block.lhs_id == block.rhs_id) {
        continue;
      }
      RASSERT((lhs_point_slot >= 0) != (rhs_point_slot >= 0), 0x94a1e6c03b7f5d28ULL, block.lhs_id, block.rhs_id,
              lhs_point_slot, rhs_point_slot);
      const std::int32_t point_slot = lhs_point_slot >= 0 ? lhs_point_slot : rhs_point_slot;
      const std::uint32_t retained_block = lhs_point_slot >= 0 ? block.rhs_id : block.lhs_id;
      const NativeBlockLayout& retained_layout = layout[retained_block];
      block.coupling_destination_offset = coupling_destination_slot;
      const auto begin =
          result.point_coupling_retained_rows.begin() +
          static_cast<std::ptrdiff_t>(result.point_coupling_offsets[static_cast<std::size_t>(point_slot)]);
      const auto end =
          result.point_coupling_retained_rows.begin() +
          static_cast<std::ptrdiff_t>(result.point_coupling_offsets[static_cast<std::size_t>(point_slot) + 1U]);
      for (std::int32_t c = 0; c < retained_layout.local_size; ++c) {
        const std::int32_t retained =
            schur_layout.coordinates[static_cast<std::size_t>(retained_layout.offset + c)].retained_index;
        const auto found = std::lower_bound(begin, end, retained);
        RASSERT(found != end && *found == retained &&
                    result.point_coupling_retained_rows.size() <=
                        static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()),
                0x0f8b3d6a2e9c4571ULL, point_slot, retained_block, c, retained,
                begin - result.point_coupling_retained_rows.begin(), end - result.point_coupling_retained_rows.begin());
        RASSERT(coupling_destination_slot < result.coupling_destination_slots.size(), 0x5e2c9a0f7b4d1836ULL,
                coupling_destination_slot, result.coupling_destination_slots.size(), point_slot, retained_block, c);
        result.coupling_destination_slots[coupling_destination_slot++] =
            static_cast<std::uint32_t>(found - result.point_coupling_retained_rows.begin());
      }
    }
  }
  RASSERT(coupling_destination_slot == coupling_destination_count, 0xb61f4e8d0c3a7295ULL, coupling_destination_slot,
          coupling_destination_count);

  // Byte accounting (every array was created at its exact size).
  addCheckedBytes(result.workers.capacity(), sizeof(StructuredWorkerPattern), "workers",
                  &result.structured_pattern_bytes);
  addCheckedBytes(result.point_coupling_offsets.capacity(), sizeof(std::uint64_t), "point_coupling_offsets",
                  &result.structured_pattern_bytes);
  addCheckedBytes(result.point_coupling_retained_rows.capacity(), sizeof(std::int32_t), "point_coupling_retained_rows",
                  &result.structured_pattern_bytes);
  addCheckedBytes(result.coupling_destination_slots.capacity(), sizeof(std::uint32_t), "coupling_destination_slots",
                  &result.structured_pattern_bytes);
  for (const StructuredWorkerPattern& worker_pattern : result.workers) {
    addCheckedBytes(worker_pattern.factor_pair_block_slots.capacity(), sizeof(std::uint32_t), "factor_pair_block_slots",
                    &result.structured_pattern_bytes);
    addCheckedBytes(worker_pattern.blocks.capacity(), sizeof(StructuredBlock), "structured_blocks",
                    &result.structured_pattern_bytes);
    addCheckedBytes(worker_pattern.value_count, sizeof(double), "worker_values", &result.structured_worker_value_bytes);
  }
  return result;
}

PointSchurNormal reduceStructuredPointSchurNormalInSlotOrder(const std::vector<std::vector<double>>& partial,
                                                             const StructuredPointSchurPattern& pattern,
                                                             const std::vector<NativeBlockLayout>& layout,
                                                             const PointSchurLayout& schur_layout,
                                                             SparseMergeTiming* timing) {
  const std::size_t point_count = schur_layout.point_blocks.size();
  RASSERT(timing != nullptr && partial.size() == pattern.workers.size() &&
              pattern.point_coupling_offsets.size() == schur_layout.point_blocks.size() + 1U &&
              pattern.point_coupling_offsets.back() == pattern.point_coupling_retained_rows.size(),
          0x7c03e9b5f1a2d468ULL, partial.size(), pattern.workers.size(), pattern.point_coupling_offsets.size(),
          pattern.point_coupling_retained_rows.size(), point_count, timing == nullptr);
  const auto start = Clock::now();
  const auto retained = static_cast<Eigen::Index>(schur_layout.retained_dimension);
  PointSchurNormal result;
  result.retained_lower = NativeRowMajorMatrix::Zero(retained, retained);
  result.point_hessians.assign(point_count, Eigen::Matrix3d::Zero());
  result.point_coupling_offsets = pattern.point_coupling_offsets;
  result.point_couplings.resize(pattern.point_coupling_retained_rows.size());
  for (std::size_t k = 0; k < result.point_couplings.size(); ++k) {
    result.point_couplings[k].retained_row = pattern.point_coupling_retained_rows[k];
  }
  const auto point_slot_of = [&](std::uint32_t id) {
    return pointSlotForParameterBlock(static_cast<std::int32_t>(id), layout, schur_layout);
  };
  for (std::size_t worker = 0; worker < partial.size(); ++worker) {
    const std::vector<double>& values = partial[worker];
    const StructuredWorkerPattern& worker_pattern = pattern.workers[worker];
    RASSERT(values.size() == worker_pattern.value_count, 0xe25a7f0c8d3b1964ULL, worker, values.size(),
            worker_pattern.value_count, worker_pattern.blocks.size());
    for (const StructuredBlock& block : worker_pattern.blocks) {
      RASSERT(static_cast<std::size_t>(block.lhs_id) < layout.size() &&
                  static_cast<std::size_t>(block.rhs_id) < layout.size() && block.value_offset <= values.size(),
              0x19d4b8e3a6f0c752ULL, worker, block.lhs_id, block.rhs_id, block.value_offset, values.size(),
              layout.size());
      const NativeBlockLayout& lhs_layout = layout[block.lhs_id];
      const NativeBlockLayout& rhs_layout = layout[block.rhs_id];
      const std::int32_t lhs_point_slot = point_slot_of(block.lhs_id);
      const std::int32_t rhs_point_slot = point_slot_of(block.rhs_id);
      const std::int32_t point_slot = lhs_point_slot >= 0 ? lhs_point_slot : rhs_point_slot;
      const double* v = values.data() + block.value_offset;
      if (point_slot < 0) {
        const bool same = block.lhs_id == block.rhs_id;
        for (std::int32_t l = 0; l < lhs_layout.local_size; ++l) {
          const std::int32_t row =
              schur_layout.coordinates[static_cast<std::size_t>(lhs_layout.offset + l)].retained_index;
          for (std::int32_t m = 0; m < rhs_layout.local_size; ++m) {
            if (same && m > l) {
              break;
            }
            const std::int32_t column =
                schur_layout.coordinates[static_cast<std::size_t>(rhs_layout.offset + m)].retained_index;
            const std::int32_t retained_row = row;
            const std::int32_t retained_column = column;
            RASSERT(retained_row >= retained_column && retained_column >= 0, 0xa8c2f5d19e07b346ULL, worker,
                    block.lhs_id, block.rhs_id, l, m, row, column);
            result.retained_lower(row, column) += v[l * rhs_layout.local_size + m];
          }
        }
        continue;
      }
      RASSERT(static_cast<std::size_t>(point_slot) < result.point_hessians.size(), 0x3f6e0b9c2d5a8714ULL, worker,
              point_slot, point_count, block.lhs_id, block.rhs_id, lhs_point_slot, rhs_point_slot);
      if (block.lhs_id == block.rhs_id) {
        RASSERT(lhs_layout.local_size == 3 && rhs_layout.local_size == 3, 0xd70a4c1e8b3f5692ULL, worker, point_slot,
                lhs_layout.local_size, rhs_layout.local_size);
        Eigen::Matrix3d& hessian = result.point_hessians[static_cast<std::size_t>(point_slot)];
        for (int l = 0; l < 3; ++l) {
          for (int m = 0; m <= l; ++m) {
            const double x = v[3 * l + m];
            hessian(l, m) += x;
            if (l != m) {
              hessian(m, l) += x;
            }
          }
        }
        continue;
      }
      RASSERT((lhs_point_slot >= 0) != (rhs_point_slot >= 0), 0x6b9d2a07f4e1c358ULL, worker, block.lhs_id, block.rhs_id,
              lhs_point_slot, rhs_point_slot);
      const bool point_is_lhs = lhs_point_slot >= 0;
      const NativeBlockLayout& point_layout = point_is_lhs ? lhs_layout : rhs_layout;
      const NativeBlockLayout& retained_layout = point_is_lhs ? rhs_layout : lhs_layout;
      const std::int32_t point_size = point_layout.local_size;
      RASSERT(point_size == 3 && block.coupling_destination_offset <= pattern.coupling_destination_slots.size() &&
                  static_cast<std::size_t>(retained_layout.local_size) <=
                      pattern.coupling_destination_slots.size() - block.coupling_destination_offset,
              0x24f8c6e1a9b0d375ULL, worker, point_slot, point_is_lhs ? block.rhs_id : block.lhs_id, point_size,
              retained_layout.local_size, block.coupling_destination_offset, pattern.coupling_destination_slots.size());
      const std::int32_t retained_size = retained_layout.local_size;
      for (std::int32_t k = 0; k < retained_size; ++k) {
        const std::uint32_t coupling_slot =
            pattern.coupling_destination_slots[block.coupling_destination_offset + static_cast<std::uint64_t>(k)];
        RASSERT(static_cast<std::size_t>(coupling_slot) < result.point_couplings.size(), 0x8a1e5c3f0d7b2964ULL, worker,
                point_slot, k, coupling_slot, result.point_couplings.size());
        std::array<double, 3>& destination = result.point_couplings[coupling_slot].values;
        for (int c = 0; c < 3; ++c) {
          destination[static_cast<std::size_t>(c)] += point_is_lhs ? v[c * retained_size + k] : v[k * 3 + c];
        }
      }
    }
  }
  timing->sparse_merge_kway_seconds = 0.0;
  timing->sparse_merge_distribution_seconds = secondsSince(start);
  timing->sparse_merge_materialization_seconds = 0.0;
  return result;
}

// ---------------------------------------------------------------------------------------------------
// Slot-order merge.

std::vector<std::vector<Eigen::Triplet<double, int>>> mergeLowerHessianEntriesInSlotOrder(
    std::vector<NativeSparseMatrix>* partial, std::int32_t dimension, SparseMergeTiming* timing) {
  RASSERT(partial != nullptr && !partial->empty() && dimension >= 0 && timing != nullptr, 0x50b7e2d9c4a31f86ULL,
          partial != nullptr ? partial->size() : 0U, dimension, timing == nullptr);
  const std::uint64_t slots = partial->size();
  std::vector<std::vector<Eigen::Triplet<double, int>>> lists(static_cast<std::size_t>(slots));
  const auto start = Clock::now();
  const std::vector<NativeSparseMatrix>& inputs = *partial;
  runBoundedIndexedOpenMpJobs(slots, static_cast<std::int32_t>(slots), [&](std::uint64_t slot) {
    const auto c0 = static_cast<int>(rangeBound(slot, static_cast<std::uint64_t>(dimension), slots));
    const auto c1 = static_cast<int>(rangeBound(slot + 1U, static_cast<std::uint64_t>(dimension), slots));
    std::size_t reserved = 0;
    for (const NativeSparseMatrix& hessian : inputs) {
      RASSERT(hessian.isCompressed() && hessian.cols() == dimension && hessian.rows() == dimension,
              0xf2c8a6e04b9d1735ULL, hessian.rows(), hessian.cols(), dimension);
      reserved += static_cast<std::size_t>(hessian.outerIndexPtr()[c1] - hessian.outerIndexPtr()[c0]);
    }
    std::vector<Eigen::Triplet<double, int>>& list = lists[static_cast<std::size_t>(slot)];
    list.reserve(reserved);
    std::vector<int> cursor(inputs.size());
    std::vector<int> end(inputs.size());
    // Min-heap of (row, slot): rows ascending, on equal rows the lower slot first.
    std::vector<std::pair<int, std::size_t>> heap;
    heap.reserve(inputs.size());
    const auto later = std::greater<std::pair<int, std::size_t>>();
    for (int column = c0; column < c1; ++column) {
      heap.clear();
      for (std::size_t p = 0; p < inputs.size(); ++p) {
        cursor[p] = inputs[p].outerIndexPtr()[column];
        end[p] = inputs[p].outerIndexPtr()[column + 1];
        if (cursor[p] < end[p]) {
          heap.emplace_back(inputs[p].innerIndexPtr()[cursor[p]], p);
          std::push_heap(heap.begin(), heap.end(), later);
        }
      }
      const auto advance = [&](std::size_t p) {
        ++cursor[p];
        if (cursor[p] < end[p]) {
          heap.emplace_back(inputs[p].innerIndexPtr()[cursor[p]], p);
          std::push_heap(heap.begin(), heap.end(), later);
        }
      };
      while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const auto [row, p] = heap.back();
        heap.pop_back();
        double sum = 0.0;
        sum = sum + inputs[p].valuePtr()[cursor[p]];
        advance(p);
        while (!heap.empty() && heap.front().first == row) {
          std::pop_heap(heap.begin(), heap.end(), later);
          const std::size_t q = heap.back().second;
          heap.pop_back();
          sum = sum + inputs[q].valuePtr()[cursor[q]];
          advance(q);
        }
        list.emplace_back(row, column, sum);
      }
    }
  });
  timing->sparse_merge_kway_seconds = secondsSince(start);
  for (NativeSparseMatrix& hessian : *partial) {
    hessian = NativeSparseMatrix();
  }
  return lists;
}

NativeSparseMatrix mergeSparseHessiansInSlotOrder(std::vector<NativeSparseMatrix>* partial, std::int32_t dimension,
                                                  SparseMergeTiming* timing) {
  std::vector<std::vector<Eigen::Triplet<double, int>>> lists =
      mergeLowerHessianEntriesInSlotOrder(partial, dimension, timing);
  const auto columns = static_cast<std::size_t>(dimension);

  auto start = Clock::now();
  std::vector<std::uint64_t> counts(columns, 0U);
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      ++counts[static_cast<std::size_t>(entry.col())];
      if (entry.row() != entry.col()) {
        ++counts[static_cast<std::size_t>(entry.row())];
      }
    }
  }
  std::vector<std::vector<std::pair<int, double>>> column_entries(columns);
  for (std::size_t column = 0; column < columns; ++column) {
    column_entries[column].reserve(static_cast<std::size_t>(counts[column]));
  }
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      column_entries[static_cast<std::size_t>(entry.col())].emplace_back(entry.row(), entry.value());
      if (entry.row() != entry.col()) {
        column_entries[static_cast<std::size_t>(entry.row())].emplace_back(entry.col(), entry.value());
      }
    }
  }
  lists = {};
  timing->sparse_merge_distribution_seconds = secondsSince(start);

  start = Clock::now();
  std::size_t full_nonzero_count = 0;
  for (const std::uint64_t count : counts) {
    RASSERT(full_nonzero_count <= std::numeric_limits<std::size_t>::max() - count, 0x0c6e3b9f5a2d8147ULL,
            full_nonzero_count, count, dimension);
    full_nonzero_count += count;
  }
  RASSERT(full_nonzero_count <= static_cast<std::size_t>(std::numeric_limits<int>::max()), 0x9d4a1f7c3e0b6528ULL,
          full_nonzero_count, dimension);
  for (std::size_t column = 0; column < columns; ++column) {
    const std::vector<std::pair<int, double>>& entries = column_entries[column];
    RASSERT(entries.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& lhs, const auto& rhs) { return lhs.first < rhs.first; }) &&
                std::adjacent_find(entries.begin(), entries.end(),
                                   [](const auto& lhs, const auto& rhs) { return lhs.first == rhs.first; }) ==
                    entries.end(),
            0x7f2b8d0e4c6a1935ULL, column, entries.size(), dimension);
  }
  NativeSparseMatrix result(dimension, dimension);
  result.reserve(static_cast<Eigen::Index>(full_nonzero_count));
  for (std::size_t column = 0; column < columns; ++column) {
    result.startVec(static_cast<Eigen::Index>(column));
    for (const auto& [row, value] : column_entries[column]) {
      result.insertBack(row, static_cast<Eigen::Index>(column)) = value;
    }
  }
  result.finalize();
  timing->sparse_merge_materialization_seconds = secondsSince(start);
  return result;
}

// ---------------------------------------------------------------------------------------------------
// Linearization.

namespace {

// Buffers of one range, reused from factor to factor.
struct RangeScratch {
  std::array<const double*, InlineParameterIds::kInlineCapacity> parameters{};
  std::array<const double*, InlineParameterIds::kInlineCapacity> perturbed_parameters{};
  std::array<double*, InlineParameterIds::kInlineCapacity> jacobian_request{};
  std::array<std::vector<double>, InlineParameterIds::kInlineCapacity> global_jacobians;
  std::array<std::vector<double>, InlineParameterIds::kInlineCapacity> local_jacobians;  // R x L row-major
  std::vector<double> residuals;
  std::vector<double> scaled_residuals;
  std::vector<double> plus_residuals;
  std::vector<double> minus_residuals;
  std::vector<double> plus_values;
  std::vector<double> minus_values;
  std::vector<double> delta;
  std::vector<double> plus_jacobian;
  std::unordered_map<std::uint32_t, std::vector<double>> pose_plus_jacobians;
  std::vector<Eigen::Triplet<double, int>> entries;
};

}  // namespace

NativeLinearization linearizeRange(const BaProblem& problem, const NativeBlockValues& values,
                                   const std::vector<NativeBlockLayout>& layout, std::int32_t total_local_size,
                                   bool build_normal, bool add_diagonal, std::uint64_t factor_begin,
                                   std::uint64_t factor_end, const StructuredWorkerPattern* worker_pattern) {
  NativeLinearization output;
  const StructuredWorkerPattern* structured_pattern = worker_pattern;
  if (build_normal) {
    output.gradient = Eigen::VectorXd::Zero(total_local_size);
  }
  if (structured_pattern != nullptr) {
    RASSERT(structured_pattern->factor_begin == factor_begin && structured_pattern->factor_end == factor_end,
            0x2e9f6c4a0d8b1753ULL, factor_begin, factor_end, structured_pattern->factor_begin,
            structured_pattern->factor_end);
    output.structured_normal_values.assign(static_cast<std::size_t>(structured_pattern->value_count), 0.0);
  }
  RASSERT(factor_begin <= factor_end && factor_end <= problem.factorCount(), 0xb5d1e8a37c0f2946ULL, factor_begin,
          factor_end, problem.factorCount());

  RangeScratch scratch;
  scratch.pose_plus_jacobians.reserve(32);
  const auto active_layout = [&layout](ParameterBlockId id) -> const NativeBlockLayout* {
    return id < layout.size() && layout[id].offset >= 0 ? &layout[id] : nullptr;
  };
  if (build_normal && structured_pattern == nullptr) {
    std::size_t required_triplets = 0;
    for (std::uint64_t f = factor_begin; f < factor_end; ++f) {
      std::size_t active_local_size = 0;
      for (const ParameterBlockId id : problem.factor(static_cast<FactorId>(f)).parameter_blocks) {
        if (const NativeBlockLayout* block = active_layout(id)) {
          active_local_size += static_cast<std::size_t>(block->local_size);
        }
      }
      RASSERT(active_local_size < std::numeric_limits<std::size_t>::max(), 0x4c7a2f9e1b0d6385ULL, f, active_local_size);
      const std::size_t active_plus_one = active_local_size + 1U;
      RASSERT(active_local_size == 0U || active_plus_one <= std::numeric_limits<std::size_t>::max() / active_local_size,
              0x93e0b5c7d2a4f168ULL, f, active_local_size, active_plus_one);
      const std::size_t factor_triplets = active_local_size * active_plus_one / 2U;
      RASSERT(required_triplets <= std::numeric_limits<std::size_t>::max() - factor_triplets, 0x1f8d4b6a3e9c0257ULL, f,
              required_triplets, factor_triplets);
      required_triplets += factor_triplets;
    }
    scratch.entries.reserve(required_triplets + (add_diagonal ? static_cast<std::size_t>(total_local_size) : 0U));
  }

  std::size_t structured_pair_cursor = 0;
  for (std::uint64_t f = factor_begin; f < factor_end; ++f) {
    const BaFactor& entry = problem.factor(static_cast<FactorId>(f));
    const Factor* factor = entry.implementation.get();
    const std::size_t parameter_count = entry.parameter_blocks.size();
    if (factor == nullptr) {
      return output;
    }
    const int residual_count = factor->residualCount();
    if (residual_count < 1 || factor->parameterTypes().size() != parameter_count) {
      return output;
    }
    const auto rows = static_cast<std::size_t>(residual_count);
    bool any_active = false;
    for (std::size_t k = 0; k < parameter_count; ++k) {
      const ParameterBlockId id = entry.parameter_blocks[k];
      if (id >= values.size() || id >= layout.size()) {
        return output;
      }
      scratch.parameters[k] = values[id].data();
      scratch.jacobian_request[k] = nullptr;
      any_active = any_active || layout[id].offset >= 0;
    }
    scratch.residuals.assign(rows, 0.0);
    const bool exact = build_normal && any_active && factor->hasExactJacobians();
    if (exact) {
      for (std::size_t k = 0; k < parameter_count; ++k) {
        if (const NativeBlockLayout* block = active_layout(entry.parameter_blocks[k])) {
          scratch.global_jacobians[k].assign(rows * static_cast<std::size_t>(block->global_size), 0.0);
          scratch.jacobian_request[k] = scratch.global_jacobians[k].data();
        }
      }
    }
    const bool evaluated = factor->evaluate(scratch.parameters.data(), scratch.residuals.data(),
                                            exact ? scratch.jacobian_request.data() : nullptr);
    bool invalid = false;
    if (!evaluated) {
      if (!factor->invalidProjectionResiduals(residual_count, scratch.residuals.data())) {
        output.message = "FACTOR_BASE_EVALUATION_FAILED:factor=" + std::to_string(f) + ":name=" + entry.name;
        return output;
      }
      invalid = true;
      ++output.invalid_projection_factors;
    }
    double s = 0.0;
    for (const double r : scratch.residuals) {
      if (!std::isfinite(r)) {
        return output;
      }
      s += r * r;
    }
    const std::array<double, 3> rho =
        entry.loss != nullptr ? entry.loss->evaluate(s) : std::array<double, 3>{s, 1.0, 0.0};
    if (!std::isfinite(rho[0]) || !std::isfinite(rho[1]) || rho[1] < 0.0) {
      return output;
    }
    output.cost += 0.5 * rho[0];
    output.residual_count += residual_count;
    if (entry.loss != nullptr) {
      ++output.robust_loss_factors;
      output.minimum_robust_rho1 = std::min(output.minimum_robust_rho1, rho[1]);
      if (rho[1] < 1.0) {
        ++output.robust_downweighted_factors;
      }
      if (!std::isfinite(rho[2])) {
        ++output.robust_nonfinite_curvature_factors;
      } else {
        if (rho[2] != 0.0) {
          ++output.robust_nonzero_curvature_factors;
        }
        const double curvature = 2.0 * s * rho[2] + rho[1];
        output.minimum_robust_radial_curvature = std::min(output.minimum_robust_radial_curvature, curvature);
        if (curvature <= 0.0) {
          ++output.robust_nonpositive_radial_factors;
        }
      }
    }
    if (!build_normal) {
      continue;
    }

    const double q = std::sqrt(rho[1]);
    if (exact && evaluated) {
      ++output.exact_jacobian_factors;
    } else if (any_active && !invalid) {
      ++output.finite_difference_factors;
    }
    for (std::size_t k = 0; k < parameter_count; ++k) {
      const ParameterBlockId id = entry.parameter_blocks[k];
      const NativeBlockLayout* block = active_layout(id);
      if (block == nullptr) {
        continue;
      }
      const auto local = static_cast<std::size_t>(block->local_size);
      const auto global = static_cast<std::size_t>(block->global_size);
      std::vector<double>& jacobian = scratch.local_jacobians[k];
      jacobian.assign(rows * local, 0.0);
      if (invalid) {
        continue;
      }
      if (exact) {
        const double* plus_jacobian = nullptr;
        if (problem.parameterBlock(id).type == BaParameterBlockType::PoseSE3) {
          auto found = scratch.pose_plus_jacobians.find(id);
          if (found == scratch.pose_plus_jacobians.end()) {
            std::vector<double> computed(global * local, 0.0);
            block->manifold->PlusJacobian(values[id].data(), computed.data());
            found = scratch.pose_plus_jacobians.emplace(id, std::move(computed)).first;
            ++output.pose_manifold_jacobian_cache_misses;
          } else {
            ++output.pose_manifold_jacobian_cache_hits;
          }
          plus_jacobian = found->second.data();
        } else {
          scratch.plus_jacobian.assign(global * local, 0.0);
          block->manifold->PlusJacobian(values[id].data(), scratch.plus_jacobian.data());
          plus_jacobian = scratch.plus_jacobian.data();
        }
        const double* global_jacobian = scratch.global_jacobians[k].data();
        for (std::size_t r = 0; r < rows; ++r) {
          for (std::size_t c = 0; c < local; ++c) {
            double sum = 0.0;
            for (std::size_t g = 0; g < global; ++g) {
              sum += global_jacobian[r * global + g] * plus_jacobian[g * local + c];
            }
            jacobian[r * local + c] = q * sum;
          }
        }
        continue;
      }
      // Central differences in the tangent space, one-sided where one perturbed evaluation fails.
      scratch.delta.assign(local, 0.0);
      scratch.plus_values.assign(global, 0.0);
      scratch.minus_values.assign(global, 0.0);
      scratch.plus_residuals.assign(rows, 0.0);
      scratch.minus_residuals.assign(rows, 0.0);
      scratch.perturbed_parameters = scratch.parameters;
      for (std::size_t c = 0; c < local; ++c) {
        scratch.delta[c] = kFiniteDifferenceStep;
        block->manifold->Plus(values[id].data(), scratch.delta.data(), scratch.plus_values.data());
        scratch.delta[c] = -kFiniteDifferenceStep;
        block->manifold->Plus(values[id].data(), scratch.delta.data(), scratch.minus_values.data());
        scratch.delta[c] = 0.0;
        std::fill(scratch.plus_residuals.begin(), scratch.plus_residuals.end(), 0.0);
        std::fill(scratch.minus_residuals.begin(), scratch.minus_residuals.end(), 0.0);
        scratch.perturbed_parameters[k] = scratch.plus_values.data();
        const bool plus_valid =
            factor->evaluate(scratch.perturbed_parameters.data(), scratch.plus_residuals.data(), nullptr);
        scratch.perturbed_parameters[k] = scratch.minus_values.data();
        const bool minus_valid =
            factor->evaluate(scratch.perturbed_parameters.data(), scratch.minus_residuals.data(), nullptr);
        scratch.perturbed_parameters[k] = scratch.parameters[k];
        if (!plus_valid && !minus_valid) {
          output.message = "FACTOR_PERTURBATION_EVALUATION_FAILED:factor=" + std::to_string(f) + ":name=" + entry.name +
                           ":block=" + std::to_string(id) + ":column=" + std::to_string(static_cast<std::int32_t>(c)) +
                           ":plus_valid=0:minus_valid=0";
          return output;
        }
        if (plus_valid != minus_valid) {
          ++output.one_sided_derivatives;
        }
        for (std::size_t r = 0; r < rows; ++r) {
          double derivative = 0.0;
          if (plus_valid && minus_valid) {
            derivative = (scratch.plus_residuals[r] - scratch.minus_residuals[r]) / (2.0 * kFiniteDifferenceStep);
          } else if (plus_valid) {
            derivative = (scratch.plus_residuals[r] - scratch.residuals[r]) / kFiniteDifferenceStep;
          } else {
            derivative = (scratch.residuals[r] - scratch.minus_residuals[r]) / kFiniteDifferenceStep;
          }
          jacobian[r * local + c] = derivative * q;
        }
      }
    }
    scratch.scaled_residuals.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      scratch.scaled_residuals[r] = q * scratch.residuals[r];
    }
    for (std::size_t i = 0; i < parameter_count; ++i) {
      const ParameterBlockId lhs_id = entry.parameter_blocks[i];
      const NativeBlockLayout* lhs = active_layout(lhs_id);
      if (lhs == nullptr) {
        continue;
      }
      const auto lhs_size = static_cast<std::size_t>(lhs->local_size);
      const double* lhs_jacobian = scratch.local_jacobians[i].data();
      for (std::size_t l = 0; l < lhs_size; ++l) {
        double sum = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
          sum += lhs_jacobian[r * lhs_size + l] * scratch.scaled_residuals[r];
        }
        output.gradient[lhs->offset + static_cast<Eigen::Index>(l)] += sum;
      }
      for (std::size_t j = 0; j < parameter_count; ++j) {
        const ParameterBlockId rhs_id = entry.parameter_blocks[j];
        const NativeBlockLayout* rhs = active_layout(rhs_id);
        if (rhs == nullptr || rhs->offset > lhs->offset) {
          continue;
        }
        const auto rhs_size = static_cast<std::size_t>(rhs->local_size);
        const double* rhs_jacobian = scratch.local_jacobians[j].data();
        const bool diagonal_block = rhs->offset == lhs->offset;
        double* destination = nullptr;
        if (structured_pattern != nullptr) {
          RASSERT(structured_pair_cursor < structured_pattern->factor_pair_block_slots.size(), 0x6a3c9e1f0b7d4258ULL, f,
                  lhs_id, rhs_id, structured_pair_cursor, structured_pattern->factor_pair_block_slots.size());
          const std::uint32_t block_slot = structured_pattern->factor_pair_block_slots[structured_pair_cursor];
          RASSERT(static_cast<std::size_t>(block_slot) < structured_pattern->blocks.size(), 0xd0e7b4a2c9f13586ULL, f,
                  block_slot, structured_pattern->blocks.size());
          const StructuredBlock& destination_block = structured_pattern->blocks[block_slot];
          RASSERT(destination_block.lhs_id == lhs_id && destination_block.rhs_id == rhs_id, 0x37b1f8d6e0a2c495ULL, f,
                  lhs_id, rhs_id, destination_block.lhs_id, destination_block.rhs_id, lhs_size, rhs_size);
          const std::uint64_t last_value = destination_block.value_offset + lhs_size * rhs_size;
          const std::uint64_t value_slot = last_value - 1U;
          RASSERT(value_slot < output.structured_normal_values.size(), 0x8c4e2a6f1d9b0375ULL, f, block_slot, lhs_size,
                  rhs_size, value_slot, output.structured_normal_values.size());
          destination = output.structured_normal_values.data() + destination_block.value_offset;
          ++structured_pair_cursor;
        }
        for (std::size_t l = 0; l < lhs_size; ++l) {
          for (std::size_t m = 0; m < rhs_size; ++m) {
            if (diagonal_block && m > l) {
              break;
            }
            double value = 0.0;
            for (std::size_t r = 0; r < rows; ++r) {
              value += lhs_jacobian[r * lhs_size + l] * rhs_jacobian[r * rhs_size + m];
            }
            if (destination != nullptr) {
              destination[l * rhs_size + m] += value;
            } else if (value != 0.0) {
              scratch.entries.emplace_back(lhs->offset + static_cast<int>(l), rhs->offset + static_cast<int>(m), value);
            }
          }
        }
      }
    }
  }
  RASSERT(structured_pattern == nullptr || structured_pair_cursor == structured_pattern->factor_pair_block_slots.size(),
          0x5d92c0e7a4b3f816ULL, factor_begin, factor_end, structured_pair_cursor,
          structured_pattern != nullptr ? structured_pattern->factor_pair_block_slots.size() : 0U);
  if (!std::isfinite(output.cost) || (build_normal && !allFinite(output.gradient))) {
    return output;
  }
  if (build_normal) {
    if (add_diagonal) {
      for (int j = 0; j < total_local_size; ++j) {
        scratch.entries.emplace_back(j, j, 0.0);
      }
    }
    if (structured_pattern == nullptr) {
      output.hessian.resize(total_local_size, total_local_size);
      output.hessian.setFromTriplets(scratch.entries.begin(), scratch.entries.end());
      output.hessian.makeCompressed();
    }
  }
  output.success = true;
  return output;
}

NativeLinearization linearize(const BaProblem& problem, const NativeBlockValues& values,
                              const std::vector<NativeBlockLayout>& layout, std::int32_t total_local_size,
                              bool build_normal, std::int32_t maximum_workers,
                              const PointSchurLayout* point_schur_layout,
                              const StructuredPointSchurPattern* structured_pattern) {
  RASSERT(maximum_workers >= 1 && (structured_pattern == nullptr || point_schur_layout != nullptr),
          0xa7f3d1c05e8b2649ULL, maximum_workers, point_schur_layout == nullptr, structured_pattern == nullptr);
  const std::uint64_t factor_count = problem.factorCount();
  const std::uint64_t worker_count = linearizationWorkerCount(maximum_workers, factor_count);
  RASSERT(structured_pattern == nullptr || structured_pattern->workers.size() == worker_count, 0x14c8e6b29f0d3a57ULL,
          worker_count, structured_pattern != nullptr ? structured_pattern->workers.size() : 0U);
  std::vector<NativeLinearization> records(static_cast<std::size_t>(worker_count));
  const auto t0 = Clock::now();
  const std::int32_t team_size =
      runBoundedIndexedOpenMpJobs(worker_count, static_cast<std::int32_t>(worker_count), [&](std::uint64_t i) {
        const std::uint64_t begin = rangeBound(i, factor_count, worker_count);
        const std::uint64_t end = rangeBound(i + 1U, factor_count, worker_count);
        const StructuredWorkerPattern* worker_pattern = build_normal && structured_pattern != nullptr
                                                            ? &structured_pattern->workers[static_cast<std::size_t>(i)]
                                                            : nullptr;
        const bool add_diagonal = build_normal && i == 0U && point_schur_layout == nullptr;
        records[static_cast<std::size_t>(i)] = linearizeRange(problem, values, layout, total_local_size, build_normal,
                                                              add_diagonal, begin, end, worker_pattern);
      });
  NativeLinearization result;
  result.linearization_workers = team_size;
  result.factor_parallel_seconds = secondsSince(t0);
  if (build_normal) {
    result.gradient = Eigen::VectorXd::Zero(total_local_size);
  }
  const auto t1 = Clock::now();
  for (const NativeLinearization& record : records) {
    if (!record.success) {
      result.message = record.message;
      return result;
    }
    result.cost += record.cost;
    result.residual_count += record.residual_count;
    result.one_sided_derivatives += record.one_sided_derivatives;
    result.invalid_projection_factors += record.invalid_projection_factors;
    result.exact_jacobian_factors += record.exact_jacobian_factors;
    result.finite_difference_factors += record.finite_difference_factors;
    result.pose_manifold_jacobian_cache_hits += record.pose_manifold_jacobian_cache_hits;
    result.pose_manifold_jacobian_cache_misses += record.pose_manifold_jacobian_cache_misses;
    result.robust_loss_factors += record.robust_loss_factors;
    result.robust_downweighted_factors += record.robust_downweighted_factors;
    result.robust_nonzero_curvature_factors += record.robust_nonzero_curvature_factors;
    result.robust_nonpositive_radial_factors += record.robust_nonpositive_radial_factors;
    result.robust_nonfinite_curvature_factors += record.robust_nonfinite_curvature_factors;
    result.minimum_robust_rho1 = std::min(result.minimum_robust_rho1, record.minimum_robust_rho1);
    result.minimum_robust_radial_curvature =
        std::min(result.minimum_robust_radial_curvature, record.minimum_robust_radial_curvature);
    if (build_normal) {
      result.gradient += record.gradient;
    }
  }
  if (build_normal) {
    if (point_schur_layout == nullptr) {
      std::vector<NativeSparseMatrix> partial(records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        partial[i] = std::move(records[i].hessian);
      }
      result.hessian = mergeSparseHessiansInSlotOrder(&partial, total_local_size, &result.merge_timing);
    } else {
      RASSERT(structured_pattern != nullptr, 0xe9a05c3b7d1f4862ULL, total_local_size,
              point_schur_layout->retained_dimension, point_schur_layout->point_blocks.size(), worker_count);
      std::vector<std::vector<double>> partial(records.size());
      for (std::size_t i = 0; i < records.size(); ++i) {
        partial[i] = std::move(records[i].structured_normal_values);
      }
      result.point_schur_normal = reduceStructuredPointSchurNormalInSlotOrder(
          partial, *structured_pattern, layout, *point_schur_layout, &result.merge_timing);
    }
  }
  result.factor_reduction_seconds = secondsSince(t1);
  result.success = std::isfinite(result.cost) && (!build_normal || allFinite(result.gradient));
  return result;
}

// ---------------------------------------------------------------------------------------------------
// The point-Schur step.

namespace {

// What one solvePointSchur call shares with its point ranges.
struct PointEliminationInputs {
  const std::vector<NativeBlockLayout>* layout = nullptr;
  const PointSchurLayout* schur_layout = nullptr;
  const PointSchurNormal* normal = nullptr;
  const Eigen::VectorXd* gradient = nullptr;
  double trust_region_radius = 0.0;
  std::vector<Eigen::Matrix3d>* point_inverses = nullptr;
};

// Eliminates the points [point_begin, point_end) into the range's reduced lower triangle and right-hand
// side; false when a damped point block cannot be inverted to finite values.
bool eliminatePointRange(const PointEliminationInputs& inputs, std::size_t point_begin, std::size_t point_end,
                         NativeRowMajorMatrix* range_reduced, Eigen::VectorXd* range_rhs) {
  const std::vector<std::uint32_t>& point_blocks = inputs.schur_layout->point_blocks;
  RASSERT(
      range_reduced != nullptr && range_rhs != nullptr && point_begin <= point_end && point_end <= point_blocks.size(),
      0x2b7e0f9c4a6d1358ULL, point_begin, point_end, point_blocks.size());
  const PointSchurNormal& normal = *inputs.normal;
  NativeRowMajorMatrix& reduced = *range_reduced;
  Eigen::VectorXd& rhs = *range_rhs;
  for (std::size_t p = point_begin; p < point_end; ++p) {
    Eigen::Matrix3d a = normal.point_hessians[p];
    const std::int32_t offset = (*inputs.layout)[point_blocks[p]].offset;
    const Eigen::Vector3d point_gradient = inputs.gradient->segment<3>(offset);
    for (int i = 0; i < 3; ++i) {
      a(i, i) += dampingOf(a(i, i)) / inputs.trust_region_radius;
    }
    // The dense LDLT solve treats a non-finite pivot as a null direction: such a block is a failure.
    if (!a.allFinite()) {
      return false;
    }
    const Eigen::LDLT<Eigen::Matrix3d> factorization(a);
    if (factorization.info() != Eigen::Success) {
      return false;
    }
    const Eigen::Matrix3d inverse = factorization.solve(Eigen::Matrix3d::Identity());
    if (!inverse.allFinite()) {
      return false;
    }
    (*inputs.point_inverses)[p] = inverse;
    const Eigen::Vector3d inverse_gradient = inverse * point_gradient;
    const std::uint64_t first = normal.point_coupling_offsets[p];
    const std::uint64_t last = normal.point_coupling_offsets[p + 1U];
    for (std::uint64_t j = first; j < last; ++j) {
      const PointCoupling& coupling = normal.point_couplings[j];
      const Eigen::Vector3d values(coupling.values[0], coupling.values[1], coupling.values[2]);
      rhs[coupling.retained_row] += values.dot(inverse_gradient);
      const Eigen::Vector3d t = inverse * values;
      double* row = reduced.data() + static_cast<Eigen::Index>(coupling.retained_row) * reduced.cols();
      for (std::uint64_t j2 = first; j2 <= j; ++j2) {
        const PointCoupling& other = normal.point_couplings[j2];
        row[other.retained_row] -= t[0] * other.values[0] + t[1] * other.values[1] + t[2] * other.values[2];
      }
    }
  }
  return true;
}

}  // namespace

PointSchurStep solvePointSchur(const std::vector<NativeBlockLayout>& layout, const PointSchurLayout& schur_layout,
                               const PointSchurNormal& normal, const Eigen::VectorXd& gradient,
                               double trust_region_radius, std::int32_t maximum_workers) {
  auto phase = Clock::now();
  const std::vector<std::uint32_t>& point_blocks = schur_layout.point_blocks;
  const std::int32_t retained_dimension = schur_layout.retained_dimension;
  const std::int32_t total_dimension = static_cast<std::int32_t>(gradient.size());
  const std::vector<PointSchurCoordinate>& coordinates = schur_layout.coordinates;
  RASSERT(std::isfinite(trust_region_radius) && trust_region_radius > 0.0 && maximum_workers >= 1,
          0x8f1c5a3e0d7b2964ULL, trust_region_radius, maximum_workers);
  RASSERT(normal.retained_lower.rows() == retained_dimension && normal.retained_lower.cols() == retained_dimension &&
              normal.point_hessians.size() == point_blocks.size() &&
              normal.point_coupling_offsets.size() == point_blocks.size() + 1U &&
              normal.point_coupling_offsets.back() == normal.point_couplings.size() &&
              coordinates.size() == static_cast<std::size_t>(total_dimension),
          0x46d0b9e2f7a3c185ULL, normal.retained_lower.rows(), retained_dimension, normal.point_hessians.size(),
          point_blocks.size(), normal.point_coupling_offsets.size(), normal.point_couplings.size(), coordinates.size(),
          total_dimension);
  PointSchurStep result;
  const std::size_t point_count = point_blocks.size();
  if (point_count == 0U || retained_dimension <= 0) {
    return result;
  }
  const auto retained = static_cast<Eigen::Index>(retained_dimension);

  // Setup.
  NativeRowMajorMatrix reduced = normal.retained_lower;
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(retained);
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    const std::int32_t k = coordinates[i].retained_index;
    if (k >= 0) {
      rhs[k] = -gradient[static_cast<Eigen::Index>(i)];
    }
  }
  for (Eigen::Index k = 0; k < retained; ++k) {
    reduced(k, k) += dampingOf(reduced(k, k)) / trust_region_radius;
  }
  result.setup_seconds = secondsSince(phase);

  // Workers.
  const std::int32_t requested_point_workers =
      point_count >= kParallelPointThreshold && retained_dimension >= kParallelRetainedThreshold
          ? std::min(maximum_workers, kMaximumPointWorkers)
          : 1;
  const auto retained_size = static_cast<std::size_t>(retained_dimension);
  RASSERT(retained_size == 0U || retained_size <= std::numeric_limits<std::size_t>::max() / retained_size /
                                                      sizeof(double) /
                                                      static_cast<std::size_t>(requested_point_workers),
          0xc3e7a1b50f9d2846ULL, retained_size, requested_point_workers);
  const std::int32_t workers = requested_point_workers;
  result.point_workers = workers;
  result.scratch_bytes = workers == 1 ? 0U
                                      : static_cast<std::uint64_t>(retained_size) * retained_size *
                                            static_cast<std::uint64_t>(workers) * sizeof(double);

  // Allocation.
  phase = Clock::now();
  std::vector<Eigen::Matrix3d> point_inverses(point_count);
  std::vector<NativeRowMajorMatrix> private_reduced;
  std::vector<Eigen::VectorXd> private_rhs;
  if (workers > 1) {
    private_reduced.assign(static_cast<std::size_t>(workers), NativeRowMajorMatrix::Zero(retained, retained));
    private_rhs.assign(static_cast<std::size_t>(workers), Eigen::VectorXd::Zero(retained));
  }
  result.allocation_seconds = secondsSince(phase);

  // Point elimination.
  PointEliminationInputs inputs;
  inputs.layout = &layout;
  inputs.schur_layout = &schur_layout;
  inputs.normal = &normal;
  inputs.gradient = &gradient;
  inputs.trust_region_radius = trust_region_radius;
  inputs.point_inverses = &point_inverses;
  phase = Clock::now();
  if (workers == 1) {
    const bool eliminated = eliminatePointRange(inputs, 0U, point_count, &reduced, &rhs);
    result.point_accumulation_seconds = secondsSince(phase);
    result.reduction_seconds = 0.0;
    if (!eliminated) {
      return result;
    }
  } else {
    const auto worker_count = static_cast<std::uint64_t>(workers);
    std::vector<std::uint8_t> eliminated(static_cast<std::size_t>(workers), 0U);
    runBoundedIndexedOpenMpJobs(worker_count, workers, [&](std::uint64_t w) {
      eliminated[static_cast<std::size_t>(w)] =
          eliminatePointRange(inputs, static_cast<std::size_t>(rangeBound(w, point_count, worker_count)),
                              static_cast<std::size_t>(rangeBound(w + 1U, point_count, worker_count)),
                              &private_reduced[static_cast<std::size_t>(w)], &private_rhs[static_cast<std::size_t>(w)])
              ? 1U
              : 0U;
    });
    result.point_accumulation_seconds = secondsSince(phase);
    phase = Clock::now();
    for (std::size_t w = 0; w < static_cast<std::size_t>(workers); ++w) {
      if (eliminated[w] == 0U) {
        result.reduction_seconds = secondsSince(phase);
        return result;
      }
      reduced += private_reduced[w];
      rhs += private_rhs[w];
    }
    result.reduction_seconds = secondsSince(phase);
    private_reduced = {};
    private_rhs = {};
  }

  // Retained solve.
  phase = Clock::now();
  Eigen::VectorXd solution;
  bool solved = reduced.allFinite() && rhs.allFinite();
  Eigen::LDLT<Eigen::MatrixXd, Eigen::Lower> factorization(retained);
  if (solved) {
    factorization.compute(reduced);
    solved = factorization.info() == Eigen::Success;
  }
  if (solved) {
    solution = factorization.solve(rhs);
    solved = factorization.info() == Eigen::Success && solution.allFinite();
  }
  result.retained_solve_seconds = secondsSince(phase);
  if (!solved) {
    return result;
  }

  // Back substitution.
  phase = Clock::now();
  Eigen::VectorXd step = Eigen::VectorXd::Zero(total_dimension);
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    const std::int32_t k = coordinates[i].retained_index;
    if (k >= 0) {
      step[static_cast<Eigen::Index>(i)] = solution[k];
    }
  }
  for (std::size_t p = 0; p < point_count; ++p) {
    const std::int32_t offset = layout[point_blocks[p]].offset;
    Eigen::Vector3d v = gradient.segment<3>(offset);
    for (std::uint64_t j = normal.point_coupling_offsets[p]; j < normal.point_coupling_offsets[p + 1U]; ++j) {
      const PointCoupling& coupling = normal.point_couplings[j];
      const double x = solution[coupling.retained_row];
      v[0] += x * coupling.values[0];
      v[1] += x * coupling.values[1];
      v[2] += x * coupling.values[2];
    }
    step.segment<3>(offset) = -(point_inverses[p] * v);
  }
  result.back_substitution_seconds = secondsSince(phase);
  if (!step.allFinite()) {
    return PointSchurStep{};
  }
  result.success = true;
  result.step = std::move(step);
  result.retained_dimension = retained_dimension;
  result.eliminated_points = static_cast<std::int32_t>(point_count);
  return result;
}

double pointSchurNormalQuadratic(const std::vector<NativeBlockLayout>& layout, const PointSchurLayout& schur_layout,
                                 const PointSchurNormal& normal, const Eigen::VectorXd& step) {
  RASSERT(schur_layout.coordinates.size() == static_cast<std::size_t>(step.size()) &&
              normal.point_hessians.size() == schur_layout.point_blocks.size() &&
              normal.point_coupling_offsets.size() == schur_layout.point_blocks.size() + 1U &&
              normal.point_coupling_offsets.back() == normal.point_couplings.size(),
          0x0d5f8b2e6c9a4173ULL, schur_layout.coordinates.size(), step.size(), normal.point_hessians.size(),
          schur_layout.point_blocks.size(), normal.point_coupling_offsets.size(), normal.point_couplings.size());
  Eigen::VectorXd retained_step = Eigen::VectorXd::Zero(schur_layout.retained_dimension);
  for (std::size_t i = 0; i < schur_layout.coordinates.size(); ++i) {
    const std::int32_t k = schur_layout.coordinates[i].retained_index;
    if (k >= 0) {
      retained_step[k] = step[static_cast<Eigen::Index>(i)];
    }
  }
  double sum = 0.0;
  for (Eigen::Index k = 0; k < retained_step.size(); ++k) {
    for (Eigen::Index l = 0; l <= k; ++l) {
      const double weight = k == l ? 1.0 : 2.0;
      sum += weight * retained_step[k] * normal.retained_lower(k, l) * retained_step[l];
    }
  }
  for (std::size_t p = 0; p < schur_layout.point_blocks.size(); ++p) {
    const std::int32_t offset = layout[schur_layout.point_blocks[p]].offset;
    const Eigen::Vector3d point_step = step.segment<3>(offset);
    sum += point_step.dot(normal.point_hessians[p] * point_step);
    for (std::uint64_t j = normal.point_coupling_offsets[p]; j < normal.point_coupling_offsets[p + 1U]; ++j) {
      const PointCoupling& coupling = normal.point_couplings[j];
      sum += 2.0 * retained_step[coupling.retained_row] *
             (coupling.values[0] * point_step[0] + coupling.values[1] * point_step[1] +
              coupling.values[2] * point_step[2]);
    }
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------------
// The Levenberg-Marquardt loop.

namespace {

// Refusals of problems the native solver cannot read safely: a manifold id beyond the problem, a
// manifold whose size does not fit its block, a factor without implementation or whose slots expect
// blocks of other sizes. Empty when none applies.
std::string nativeStructureIssue(const BaProblem& problem) {
  for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
    const BaParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
    if (block.manifold == kNoManifold) {
      continue;
    }
    if (block.manifold >= problem.manifoldCount()) {
      return "Param " + std::to_string(id) + " references unknown manifold " + std::to_string(block.manifold);
    }
    const int global = problem.manifold(block.manifold).GlobalSize();
    if (static_cast<std::size_t>(global) != block.values.size()) {
      return "Param " + std::to_string(id) + " manifold global size " + std::to_string(global) +
             " does not match data size " + std::to_string(block.values.size());
    }
  }
  for (std::size_t id = 0; id < problem.factorCount(); ++id) {
    const BaFactor& factor = problem.factor(static_cast<FactorId>(id));
    if (factor.implementation == nullptr) {
      return "Factor " + std::to_string(id) + " has null implementation";
    }
    const std::vector<BaParameterBlockType> types = factor.implementation->parameterTypes();
    bool matches = types.size() == factor.parameter_blocks.size();
    for (std::size_t slot = 0; matches && slot < types.size(); ++slot) {
      matches = static_cast<std::size_t>(baParameterBlockTypeSize(types[slot])) ==
                problem.parameterBlock(factor.parameter_blocks[slot]).values.size();
    }
    if (!matches) {
      return "Factor " + std::to_string(id) + " parameter blocks do not match its slots";
    }
  }
  return {};
}

NativeBlockValues copyParameterBlockValues(const BaProblem& problem) {
  NativeBlockValues values(problem.parameterBlockCount());
  for (std::size_t id = 0; id < values.size(); ++id) {
    values[id] = problem.parameterBlock(static_cast<ParameterBlockId>(id)).values;
  }
  return values;
}

// candidate = state [+] step, block by block; constant blocks copied.
void applyTangentStep(const std::vector<NativeBlockLayout>& layout, const NativeBlockValues& state,
                      const Eigen::VectorXd& step, NativeBlockValues* candidate) {
  candidate->resize(state.size());
  for (std::size_t id = 0; id < state.size(); ++id) {
    std::vector<double>& out = (*candidate)[id];
    out.resize(state[id].size());
    if (layout[id].offset < 0) {
      std::copy(state[id].begin(), state[id].end(), out.begin());
    } else {
      layout[id].manifold->Plus(state[id].data(), step.data() + layout[id].offset, out.data());
    }
  }
}

double maximumAbsolute(const Eigen::VectorXd& vector) {
  return vector.size() == 0 ? 0.0 : vector.cwiseAbs().maxCoeff();
}

// A linearization whose allocation failed is a broken invariant: there is no smaller representation
// to fall back to.
NativeLinearization linearizeOrAssert(const BaProblem& problem, const NativeBlockValues& values,
                                      const std::vector<NativeBlockLayout>& layout, std::int32_t total_local_size,
                                      bool build_normal, std::int32_t maximum_workers,
                                      const PointSchurLayout* point_schur_layout,
                                      const StructuredPointSchurPattern* structured_pattern) {
  try {
    return linearize(problem, values, layout, total_local_size, build_normal, maximum_workers, point_schur_layout,
                     structured_pattern);
  } catch (const std::bad_alloc&) {
    RASSERT(false, 0x6f0a3d9c2e7b4815ULL, total_local_size, build_normal, maximum_workers);
  }
  return {};
}

// Sums and extremes over the full linearizations of one solve.
struct LinearizationTotals {
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::int32_t maximum_robust_loss_factors = 0;
  std::int32_t maximum_robust_downweighted_factors = 0;
  std::int32_t maximum_robust_nonzero_curvature_factors = 0;
  std::int32_t maximum_robust_nonpositive_radial_factors = 0;
  std::int32_t maximum_robust_nonfinite_curvature_factors = 0;
  double minimum_robust_rho1 = std::numeric_limits<double>::infinity();
  double minimum_robust_radial_curvature = std::numeric_limits<double>::infinity();
  double factor_parallel_seconds = 0.0;
  double factor_reduction_seconds = 0.0;
  double sparse_merge_kway_seconds = 0.0;
  double sparse_merge_distribution_seconds = 0.0;
  double sparse_merge_materialization_seconds = 0.0;
  std::int32_t full_linearizations = 0;

  void add(const NativeLinearization& l) {
    cache_hits += static_cast<std::uint64_t>(l.pose_manifold_jacobian_cache_hits);
    cache_misses += static_cast<std::uint64_t>(l.pose_manifold_jacobian_cache_misses);
    maximum_robust_loss_factors = std::max(maximum_robust_loss_factors, l.robust_loss_factors);
    maximum_robust_downweighted_factors = std::max(maximum_robust_downweighted_factors, l.robust_downweighted_factors);
    maximum_robust_nonzero_curvature_factors =
        std::max(maximum_robust_nonzero_curvature_factors, l.robust_nonzero_curvature_factors);
    maximum_robust_nonpositive_radial_factors =
        std::max(maximum_robust_nonpositive_radial_factors, l.robust_nonpositive_radial_factors);
    maximum_robust_nonfinite_curvature_factors =
        std::max(maximum_robust_nonfinite_curvature_factors, l.robust_nonfinite_curvature_factors);
    minimum_robust_rho1 = std::min(minimum_robust_rho1, l.minimum_robust_rho1);
    minimum_robust_radial_curvature = std::min(minimum_robust_radial_curvature, l.minimum_robust_radial_curvature);
    factor_parallel_seconds += l.factor_parallel_seconds;
    factor_reduction_seconds += l.factor_reduction_seconds;
    sparse_merge_kway_seconds += l.merge_timing.sparse_merge_kway_seconds;
    sparse_merge_distribution_seconds += l.merge_timing.sparse_merge_distribution_seconds;
    sparse_merge_materialization_seconds += l.merge_timing.sparse_merge_materialization_seconds;
    ++full_linearizations;
  }
};

// The "key=value" diagnostics appended to the termination text.
class DiagnosticText {
 public:
  DiagnosticText() { stream_ << std::fixed << std::setprecision(6); }
  template <class T>
  DiagnosticText& item(const char* key, T value) {
    stream_ << key << value;
    return *this;
  }
  DiagnosticText& fixed(const char* text) {
    stream_ << text;
    return *this;
  }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

double finiteOrMinusOne(double value) { return std::isfinite(value) ? value : -1.0; }

}  // namespace

BaSolveResult NativeBackend::solve(const BaProblem& problem, const BaSolveOptions& options) {
  const auto start = Clock::now();
  BaSolveResult result;
  result.parameter_values = copyParameterBlockValues(problem);
  result.threads_given = options.num_threads;
  result.threads_used = 1;
  result.linear_solver_given = baLinearSolverKindName(options.linear_solver);
  result.linear_solver_used = kSparseModeName;
  result.parameter_block_count = static_cast<std::uint32_t>(problem.parameterBlockCount());
  const auto reject = [&result](std::string message) {
    result.status = BaSolveStatus::Rejected;
    result.message = std::move(message);
    return std::move(result);
  };
  result.residual_count = static_cast<std::uint32_t>(problem.summary().residuals);
  const std::string validation = problem.validate();
  if (!validation.empty()) {
    return reject(validation);
  }
  const std::string schur_violation = problem.schurCompatibilityIssue();
  if (!schur_violation.empty()) {
    return reject(schur_violation);
  }
  if (options.linear_solver != BaLinearSolverKind::SparseSchur) {
    return reject("Native BA supports sparse_schur only");
  }
  if (options.max_iterations <= 0 || options.num_threads <= 0 || options.trust_region_strategy != 0) {
    return reject("Unsupported native BA options");
  }
  const std::string structure_issue = nativeStructureIssue(problem);
  if (!structure_issue.empty()) {
    return reject(structure_issue);
  }
  const std::int32_t threads = options.num_threads;

  // Layout and mode.
  std::int32_t total_local_size = 0;
  const std::vector<NativeBlockLayout> layout = buildNativeBlockLayout(problem, &total_local_size);
  result.active_local_size = static_cast<std::uint32_t>(total_local_size);
  std::size_t active_points = 0;
  std::int64_t retained_dimension = 0;
  for (std::size_t id = 0; id < layout.size(); ++id) {
    if (layout[id].offset < 0) {
      continue;
    }
    if (problem.parameterBlock(static_cast<ParameterBlockId>(id)).type == BaParameterBlockType::PointHomogeneous3D) {
      ++active_points;
    } else {
      retained_dimension += layout[id].local_size;
    }
  }
  const bool use_point_schur = active_points > 0U && retained_dimension > 0;
  std::optional<PointSchurLayout> point_schur_layout;
  std::optional<StructuredPointSchurPattern> pattern;
  const StructuredPointSchurPattern* active_structured_pattern = nullptr;
  double structured_pattern_build_seconds = 0.0;
  if (use_point_schur) {
    point_schur_layout = buildPointSchurLayout(problem, layout, total_local_size);
    const auto pattern_start = Clock::now();
    pattern = buildStructuredPointSchurPattern(problem, layout, *point_schur_layout, threads);
    structured_pattern_build_seconds = secondsSince(pattern_start);
    const std::uint64_t structured_pattern_bytes = pattern->structured_pattern_bytes;
    const std::uint64_t structured_worker_value_bytes = pattern->structured_worker_value_bytes;
    RASSERT(structured_pattern_bytes <= std::numeric_limits<std::size_t>::max() - structured_worker_value_bytes,
            0x3c8e1f5a0b9d7264ULL, structured_pattern_bytes, structured_worker_value_bytes);
    active_structured_pattern = &*pattern;
  }
  const PointSchurLayout* schur_layout = point_schur_layout ? &*point_schur_layout : nullptr;

  // Initial linearization.
  NativeBlockValues state = result.parameter_values;
  LinearizationTotals totals;
  std::int32_t maximum_linearization_workers = 1;
  double jacobian_seconds = 0.0;
  auto phase = Clock::now();
  NativeLinearization current = linearizeOrAssert(problem, state, layout, total_local_size, true, threads, schur_layout,
                                                  active_structured_pattern);
  jacobian_seconds += secondsSince(phase);
  totals.add(current);
  maximum_linearization_workers = std::max(maximum_linearization_workers, current.linearization_workers);
  if (total_local_size <= 0) {
    return reject("Native BA has no active parameters");
  }
  if (!current.success) {
    return reject("Native BA initial linearization failed: " + current.message);
  }
  result.initial_cost = current.cost;

  // Loop state.
  double trust_region_radius = 10000.0;
  double radius_decrease_factor = 2.0;
  bool converged = false;
  bool relinearization_failed = false;
  double accepted_candidate_cost = 0.0;
  std::int32_t accepted_step_count = 0;
  std::int32_t rejected_step_count = 0;
  std::int32_t cost_only_evaluation_count = 0;
  std::int32_t rejected_linear_solve_count = 0;
  std::int32_t rejected_invalid_candidate_count = 0;
  std::int32_t rejected_nonpositive_actual_decrease_count = 0;
  std::int32_t rejected_nonpositive_predicted_decrease_count = 0;
  std::int32_t rejected_insufficient_quality_count = 0;
  std::int32_t point_schur_solves = 0;
  std::int32_t sparse_retained_solves = 0;
  double minimum_evaluated_radius = trust_region_radius;
  double maximum_evaluated_radius = trust_region_radius;
  double minimum_step_quality = std::numeric_limits<double>::infinity();
  double maximum_step_quality = -std::numeric_limits<double>::infinity();
  std::int32_t maximum_retained_dimension = 0;
  std::int32_t maximum_eliminated_points = 0;
  std::int32_t maximum_point_schur_workers = 1;
  std::uint64_t maximum_point_schur_scratch_bytes = 0;
  double last_step_norm = 0.0;
  double linear_solver_seconds = 0.0;
  double residual_seconds = 0.0;
  double preprocess_seconds = 0.0;
  double damping_seconds = 0.0;
  double schur_setup_seconds = 0.0;
  double schur_allocation_seconds = 0.0;
  double schur_point_accumulation_seconds = 0.0;
  double schur_reduction_seconds = 0.0;
  double schur_retained_solve_seconds = 0.0;
  double schur_back_substitution_seconds = 0.0;
  NativeBlockValues candidate;
  const auto reject_step = [&]() {
    ++rejected_step_count;
    trust_region_radius = std::max(trust_region_radius / radius_decrease_factor, 1e-32);
    radius_decrease_factor *= 2.0;
  };

  for (std::int32_t pass = 0; pass < options.max_iterations && !converged; ++pass) {
    minimum_evaluated_radius = std::min(minimum_evaluated_radius, trust_region_radius);
    maximum_evaluated_radius = std::max(maximum_evaluated_radius, trust_region_radius);
    RASSERT(use_point_schur == current.point_schur_normal.has_value() &&
                (use_point_schur == (active_structured_pattern != nullptr)) &&
                (use_point_schur ? current.hessian.rows() == 0 : current.hessian.rows() == total_local_size),
            0xa91d6f3c0e5b2847ULL, use_point_schur, current.point_schur_normal.has_value(), current.hessian.rows(),
            total_local_size);
    const Eigen::VectorXd& gradient = current.gradient;

    // Step solve.
    phase = Clock::now();
    Eigen::VectorXd step;
    bool step_solved = false;
    if (use_point_schur) {
      const PointSchurStep schur =
          solvePointSchur(layout, *schur_layout, *current.point_schur_normal, gradient, trust_region_radius, threads);
      ++point_schur_solves;
      if (schur.retained_solved_sparse) {
        ++sparse_retained_solves;
      }
      maximum_retained_dimension = std::max(maximum_retained_dimension, schur.retained_dimension);
      maximum_eliminated_points = std::max(maximum_eliminated_points, schur.eliminated_points);
      maximum_point_schur_workers = std::max(maximum_point_schur_workers, schur.point_workers);
      maximum_point_schur_scratch_bytes = std::max(maximum_point_schur_scratch_bytes, schur.scratch_bytes);
      schur_setup_seconds += schur.setup_seconds;
      schur_allocation_seconds += schur.allocation_seconds;
      schur_point_accumulation_seconds += schur.point_accumulation_seconds;
      schur_reduction_seconds += schur.reduction_seconds;
      schur_retained_solve_seconds += schur.retained_solve_seconds;
      schur_back_substitution_seconds += schur.back_substitution_seconds;
      // A numerically failed elimination or reduced solve is a rejected step like a failed sparse solve.
      if (schur.success) {
        step = schur.step;
        step_solved = step.allFinite();
      }
    } else {
      const auto damping_start = Clock::now();
      NativeSparseMatrix damped = current.hessian;
      RASSERT(damped.rows() == total_local_size, 0x58b2e0d7c4f1a369ULL, damped.rows(), total_local_size);
      for (Eigen::Index i = 0; i < total_local_size; ++i) {
        const double diagonal = current.hessian.coeff(i, i);
        damped.coeffRef(i, i) += dampingOf(diagonal) / trust_region_radius;
      }
      damped.makeCompressed();
      damping_seconds += secondsSince(damping_start);
      Eigen::SimplicialLDLT<NativeSparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> factorization;
      factorization.compute(damped);
      if (factorization.info() == Eigen::Success) {
        step = factorization.solve(-gradient);
        step_solved = factorization.info() == Eigen::Success && step.allFinite();
      }
    }
    linear_solver_seconds += secondsSince(phase);
    if (!step_solved) {
      ++rejected_linear_solve_count;
      reject_step();
      continue;
    }
    const double step_norm = step.norm();
    last_step_norm = step_norm;

    // Candidate.
    phase = Clock::now();
    applyTangentStep(layout, state, step, &candidate);
    preprocess_seconds += secondsSince(phase);
    phase = Clock::now();
    const NativeLinearization candidate_evaluation =
        linearizeOrAssert(problem, candidate, layout, total_local_size, false, threads, nullptr, nullptr);
    residual_seconds += secondsSince(phase);
    ++cost_only_evaluation_count;
    maximum_linearization_workers = std::max(maximum_linearization_workers, candidate_evaluation.linearization_workers);

    BaIterationRecord record;
    record.iteration = pass;
    record.step_is_valid = candidate_evaluation.success;
    record.cost = current.cost;
    record.step_norm = step_norm;
    record.gradient_max_norm = maximumAbsolute(gradient);
    record.trust_region_radius = trust_region_radius;

    const double actual_decrease = candidate_evaluation.success ? current.cost - candidate_evaluation.cost
                                                                : -std::numeric_limits<double>::infinity();
    double model_term = 0.0;
    if (use_point_schur) {
      model_term = pointSchurNormalQuadratic(layout, *schur_layout, *current.point_schur_normal, step);
    } else if (current.hessian.rows() > 0) {
      model_term = step.dot(current.hessian * step);
    }
    const double predicted_decrease = -gradient.dot(step) - 0.5 * model_term;
    const double step_quality =
        predicted_decrease > 0.0 ? actual_decrease / predicted_decrease : -std::numeric_limits<double>::infinity();
    if (std::isfinite(step_quality)) {
      minimum_step_quality = std::min(minimum_step_quality, step_quality);
      maximum_step_quality = std::max(maximum_step_quality, step_quality);
    }

    if (candidate_evaluation.success && actual_decrease > 0.0 && step_quality > 0.001) {
      ++accepted_step_count;
      const double old_cost = current.cost;
      std::swap(state, candidate);
      // Only one set of normal equations at a time.
      current.hessian = NativeSparseMatrix();
      current.point_schur_normal.reset();
      current.gradient = Eigen::VectorXd();
      phase = Clock::now();
      current = linearizeOrAssert(problem, state, layout, total_local_size, true, threads, schur_layout,
                                  active_structured_pattern);
      jacobian_seconds += secondsSince(phase);
      totals.add(current);
      maximum_linearization_workers = std::max(maximum_linearization_workers, current.linearization_workers);
      const double new_cost = current.success ? current.cost : candidate_evaluation.cost;
      record.step_is_successful = true;
      record.cost_change = old_cost - new_cost;
      record.relative_decrease = record.cost_change / std::max(std::abs(old_cost), 1.0);
      if (!current.success) {
        // The accepted values stand, judged by the cost their candidate evaluation measured.
        relinearization_failed = true;
        accepted_candidate_cost = candidate_evaluation.cost;
        result.iteration_log.push_back(record);
        break;
      }
      trust_region_radius =
          std::min(trust_region_radius / std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * step_quality - 1.0, 3.0)), 1e16);
      radius_decrease_factor = 2.0;
      converged = record.cost_change <= options.function_tolerance * std::max(std::abs(old_cost), 1.0) ||
                  step_norm <= options.parameter_tolerance ||
                  maximumAbsolute(current.gradient) <= options.gradient_tolerance;
    } else {
      if (!candidate_evaluation.success) {
        ++rejected_invalid_candidate_count;
      } else if (actual_decrease <= 0.0) {
        ++rejected_nonpositive_actual_decrease_count;
      } else if (predicted_decrease <= 0.0) {
        ++rejected_nonpositive_predicted_decrease_count;
      } else {
        ++rejected_insufficient_quality_count;
      }
      reject_step();
    }
    result.iteration_log.push_back(record);
  }

  // Completion.
  RASSERT(accepted_step_count + rejected_step_count == cost_only_evaluation_count + rejected_linear_solve_count &&
              rejected_step_count == rejected_linear_solve_count + rejected_invalid_candidate_count +
                                         rejected_nonpositive_actual_decrease_count +
                                         rejected_nonpositive_predicted_decrease_count +
                                         rejected_insufficient_quality_count,
          0xf4b07a2e9c3d5861ULL, accepted_step_count, rejected_step_count, cost_only_evaluation_count,
          rejected_linear_solve_count, rejected_invalid_candidate_count, rejected_nonpositive_actual_decrease_count,
          rejected_nonpositive_predicted_decrease_count, rejected_insufficient_quality_count);
  result.parameter_values = std::move(state);
  result.iterations = static_cast<std::int32_t>(result.iteration_log.size());
  result.terminal_step_norm = last_step_norm;
  if (relinearization_failed) {
    result.final_cost = accepted_candidate_cost;
    result.terminal_gradient_inf = std::numeric_limits<double>::quiet_NaN();
    result.status = BaSolveStatus::NoConvergence;
    result.message = "Native LM relinearization failed after an accepted step: " + current.message;
  } else {
    result.final_cost = current.cost;
    result.terminal_gradient_inf = maximumAbsolute(current.gradient);
    result.status = converged ? BaSolveStatus::Converged : BaSolveStatus::NoConvergence;
    result.message = converged ? "Native LM convergence criteria reached" : "Native LM iteration limit reached";
  }
  result.solution_usable = std::isfinite(result.final_cost) && result.final_cost <= result.initial_cost;
  result.linear_solver_used = point_schur_solves > 0 ? kPointSchurModeName : kSparseModeName;
  result.threads_used = std::max(maximum_linearization_workers, maximum_point_schur_workers);

  const StructuredPointSchurPattern* p = active_structured_pattern;
  const double products_per_factor =
      p != nullptr && problem.factorCount() > 0U
          ? static_cast<double>(p->point_clique_pair_product_count) / static_cast<double>(problem.factorCount())
          : 0.0;
  DiagnosticText diagnostics;
  diagnostics.item("; one_sided_derivatives=", current.one_sided_derivatives)
      .item("; invalid_projection_factors=", current.invalid_projection_factors)
      .item("; exact_jacobian_factors=", current.exact_jacobian_factors)
      .item("; finite_difference_factors=", current.finite_difference_factors)
      .item("; pose_manifold_jacobian_cache_hits=", totals.cache_hits)
      .item("; pose_manifold_jacobian_cache_misses=", totals.cache_misses)
      .item("; full_linearizations=", totals.full_linearizations)
      .item("; cost_only_evaluations=", cost_only_evaluation_count)
      .item("; accepted_steps=", accepted_step_count)
      .item("; rejected_steps=", rejected_step_count)
      .item("; rejected_linear_solve=", rejected_linear_solve_count)
      .item("; rejected_invalid_candidate=", rejected_invalid_candidate_count)
      .item("; rejected_nonpositive_actual_decrease=", rejected_nonpositive_actual_decrease_count)
      .item("; rejected_nonpositive_predicted_decrease=", rejected_nonpositive_predicted_decrease_count)
      .item("; rejected_insufficient_quality=", rejected_insufficient_quality_count)
      .item("; minimum_evaluated_trust_region_radius=", minimum_evaluated_radius)
      .item("; maximum_evaluated_trust_region_radius=", maximum_evaluated_radius)
      .item("; final_trust_region_radius=", trust_region_radius)
      .item("; minimum_finite_step_quality=", finiteOrMinusOne(minimum_step_quality))
      .item("; maximum_finite_step_quality=", finiteOrMinusOne(maximum_step_quality))
      .item("; robust_loss_factors_final=", current.robust_loss_factors)
      .item("; robust_downweighted_factors_final=", current.robust_downweighted_factors)
      .item("; robust_nonzero_curvature_factors_final=", current.robust_nonzero_curvature_factors)
      .item("; robust_nonpositive_radial_factors_final=", current.robust_nonpositive_radial_factors)
      .item("; robust_nonfinite_curvature_factors_final=", current.robust_nonfinite_curvature_factors)
      .item("; maximum_robust_loss_factors=", totals.maximum_robust_loss_factors)
      .item("; maximum_robust_downweighted_factors=", totals.maximum_robust_downweighted_factors)
      .item("; maximum_robust_nonzero_curvature_factors=", totals.maximum_robust_nonzero_curvature_factors)
      .item("; maximum_robust_nonpositive_radial_factors=", totals.maximum_robust_nonpositive_radial_factors)
      .item("; maximum_robust_nonfinite_curvature_factors=", totals.maximum_robust_nonfinite_curvature_factors)
      .item("; minimum_robust_rho1=", finiteOrMinusOne(totals.minimum_robust_rho1))
      .item("; minimum_robust_radial_curvature=", finiteOrMinusOne(totals.minimum_robust_radial_curvature))
      .fixed("; robust_curvature_policy=rho1_only_diagnostic")
      .item("; point_schur_solves=", point_schur_solves)
      .item("; sparse_retained_solves=", sparse_retained_solves)
      .fixed("; sparse_fallback_solves=0")
      .item("; maximum_retained_dimension=", maximum_retained_dimension)
      .item("; maximum_eliminated_points=", maximum_eliminated_points)
      .item("; maximum_point_schur_workers=", maximum_point_schur_workers)
      .item("; maximum_point_schur_scratch_bytes=", maximum_point_schur_scratch_bytes)
      .item("; maximum_linearization_workers=", maximum_linearization_workers)
      .item("; direct_worker_structured_normal=", p != nullptr ? 1 : 0)
      .fixed("; structured_pattern_memory_rejected=0")
      .item("; structured_pattern_bytes=", p != nullptr ? p->structured_pattern_bytes : 0U)
      .item("; structured_worker_value_bytes=", p != nullptr ? p->structured_worker_value_bytes : 0U)
      .item("; point_coupling_rows=", p != nullptr ? p->point_coupling_retained_rows.size() : 0U)
      .item("; point_clique_pair_products=", p != nullptr ? p->point_clique_pair_product_count : 0U)
      .item("; point_coupling_rows_p50=", p != nullptr ? p->point_coupling_rows_p50 : 0U)
      .item("; point_coupling_rows_p95=", p != nullptr ? p->point_coupling_rows_p95 : 0U)
      .item("; point_coupling_rows_maximum=", p != nullptr ? p->point_coupling_rows_maximum : 0U)
      .item("; point_clique_pair_products_per_factor=", products_per_factor)
      .fixed("; structured_memory_cap_bytes=0")
      .fixed("; structured_topology_exact_sized=1")
      .fixed("; point_bearing_representation=mandatory_structured_point_schur")
      .fixed("; allocation_failure_policy=rassert_no_representation_fallback")
      .item("; structured_pattern_build_seconds=", structured_pattern_build_seconds)
      .item("; factor_parallel_seconds=", totals.factor_parallel_seconds)
      .item("; factor_reduction_seconds=", totals.factor_reduction_seconds)
      .item("; sparse_merge_kway_seconds=", totals.sparse_merge_kway_seconds)
      .item("; sparse_merge_distribution_seconds=", totals.sparse_merge_distribution_seconds)
      .item("; sparse_merge_materialization_seconds=", totals.sparse_merge_materialization_seconds)
      .item("; damping_seconds=", damping_seconds)
      .item("; schur_setup_seconds=", schur_setup_seconds)
      .item("; schur_allocation_seconds=", schur_allocation_seconds)
      .item("; schur_point_accumulation_seconds=", schur_point_accumulation_seconds)
      .item("; schur_reduction_seconds=", schur_reduction_seconds)
      .item("; schur_retained_solve_seconds=", schur_retained_solve_seconds)
      .item("; schur_back_substitution_seconds=", schur_back_substitution_seconds);
  result.message += diagnostics.text();
  result.linear_solver_seconds = linear_solver_seconds;
  result.residual_seconds = residual_seconds;
  result.jacobian_seconds = jacobian_seconds;
  result.preprocess_seconds = preprocess_seconds;
  result.total_seconds = secondsSince(start);
  evaluateSolvedFactors(problem, result);
  return result;
}

}  // namespace halvestra::algorithms::sfm::ba
