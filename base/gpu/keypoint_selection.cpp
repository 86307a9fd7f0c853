#include "base/gpu/keypoint_selection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>

#include "base/core/rassert.h"
#include "base/selection/priority_selection.h"

namespace halvestra::base::gpu {

namespace {

// Truncation toward zero of value, clamped to 0 .. last; NaN gives 0.
std::int32_t clampedCell(float value, std::int32_t last) {
  if (!(value > 0.0F)) {
    return 0;
  }
  if (value >= static_cast<float>(last)) {
    return last;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

KeypointGridShape keypointGridShape(double width, double height, std::int32_t target_cells) {
  const double aspect = height > 0.0 ? width / height : 1.0;
  const double cells = static_cast<double>(std::max<std::int32_t>(target_cells, 1));
  KeypointGridShape shape;
  shape.columns = std::max<std::int32_t>(
      1, static_cast<std::int32_t>(std::round(std::sqrt(std::max(0.001, aspect) * cells))));
  shape.rows = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::ceil(cells / shape.columns)));
  return shape;
}

void dealBinQuotas(SiftDynamicBinPlan& plan, std::uint64_t keep) {
  plan.takes.assign(plan.jobs.size(), 0);
  std::deque<std::size_t> queue;
  for (std::size_t cell = 0; cell < plan.jobs.size(); ++cell) {
    if (!plan.jobs[cell].empty()) {
      queue.push_back(cell);
    }
  }
  std::uint64_t picks = 0;
  while (!queue.empty() && picks < keep) {
    const std::size_t cell = queue.front();
    queue.pop_front();
    ++plan.takes[cell];
    ++picks;
    if (static_cast<std::size_t>(plan.takes[cell]) < plan.jobs[cell].size()) {
      queue.push_back(cell);
    }
  }
}

void host_dynamic_bin_prepare(const float* x, const float* y, const float* sigma, const float* response,
                              const std::int32_t* batch, std::int32_t n_jobs, std::int32_t width,
                              std::int32_t height, std::int32_t target_cells, std::int64_t remaining,
                              SiftDynamicBinPlan& plan, std::span<const std::uint64_t> rows) {
  plan = SiftDynamicBinPlan{};
  if (n_jobs <= 0 || remaining <= 0) {
    return;
  }
  const KeypointGridShape shape = keypointGridShape(width, height, target_cells);
  plan.rows = shape.rows;
  plan.columns = shape.columns;
  plan.jobs.assign(static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.columns), {});

  const auto octave_of = [&](std::size_t row) {
    const std::int32_t octave = batch == nullptr ? 0 : batch[row] / 256;
    RASSERT(octave >= 0 && octave < 31, 0x1f7c3a9e05d84b62ULL, "row", row, "batch_key", batch[row]);
    return octave;
  };
  for (const std::uint64_t original : rows) {
    RASSERT(original < static_cast<std::size_t>(n_jobs), 0x6b2d94e1c7a05f38ULL, "row", original, "n_jobs",
            n_jobs);
    const std::int32_t octave = octave_of(original);
    const std::int32_t ow = std::max<std::int32_t>(1, width >> octave);
    const std::int32_t oh = std::max<std::int32_t>(1, height >> octave);
    const std::int32_t cx = clampedCell(static_cast<float>(shape.columns) * x[original] / static_cast<float>(ow),
                                        shape.columns - 1);
    const std::int32_t cy =
        clampedCell(static_cast<float>(shape.rows) * y[original] / static_cast<float>(oh), shape.rows - 1);
    plan.jobs[static_cast<std::size_t>(cy) * static_cast<std::size_t>(shape.columns) +
              static_cast<std::size_t>(cx)]
        .push_back(static_cast<std::int32_t>(original));
  }

  const auto support = [&](std::int32_t row) {
    const float octave_factor = static_cast<float>(1 << octave_of(static_cast<std::size_t>(row)));
    return octave_factor * sigma[row] * 6.0F;
  };
  for (std::vector<std::int32_t>& cell : plan.jobs) {
    std::stable_sort(cell.begin(), cell.end(), [&](std::int32_t a, std::int32_t b) {
      const float support_a = support(a);
      const float support_b = support(b);
      if (support_a != support_b) {
        return support_a > support_b;
      }
      const float response_a = std::fabs(response[a]);
      const float response_b = std::fabs(response[b]);
      if (response_a != response_b) {
        return response_a > response_b;
      }
      if (x[a] != x[b]) {
        return x[a] < x[b];
      }
      if (y[a] != y[b]) {
        return y[a] < y[b];
      }
      return a < b;
    });
  }
  dealBinQuotas(plan, static_cast<std::uint64_t>(std::min<std::int64_t>(remaining, n_jobs)));
}

std::vector<std::uint64_t> selectedIndices(const SiftDynamicBinPlan& plan) {
  std::vector<std::uint64_t> selected;
  for (std::int32_t i = 0; i < plan.rows; ++i) {
    for (std::int32_t b = 0; b < plan.columns; ++b) {
      const std::int32_t column = (i % 2 == 0) ? b : plan.columns - 1 - b;
      const std::size_t cell =
          static_cast<std::size_t>(i) * static_cast<std::size_t>(plan.columns) + static_cast<std::size_t>(column);
      const std::vector<std::int32_t>& jobs = plan.jobs.at(cell);
      const std::int32_t take = plan.takes.at(cell);
      RASSERT(take >= 0 && static_cast<std::size_t>(take) <= jobs.size(), 0x48e1d07b3a9c6f25ULL, "cell", cell,
              "take", take, "jobs", jobs.size());
      for (std::int32_t k = 0; k < take; ++k) {
        const std::int32_t original = jobs[static_cast<std::size_t>(k)];
        RASSERT(original >= 0, 0x0c5f8a3d6e91b7a4ULL, "cell", cell, "row", original);
        selected.push_back(static_cast<std::uint64_t>(original));
      }
    }
  }
  return selected;
}

std::vector<std::uint64_t> selectRowsByBinPlan(const float* x, const float* y, const float* sigma,
                                               const float* response, const std::int32_t* batch, std::int32_t n_jobs,
                                               std::int32_t width, std::int32_t height, std::uint64_t budget,
                                               std::span<const std::uint8_t> membership) {
  RASSERT(n_jobs >= 0, 0x95d2a7c31e0b4f68ULL, n_jobs);
  return selection::selectPriorityRows(
      static_cast<std::size_t>(n_jobs), budget, membership,
      [&](std::span<const std::uint64_t> rows, std::uint64_t remaining) {
        SiftDynamicBinPlan plan;
        host_dynamic_bin_prepare(x, y, sigma, response, batch, n_jobs, width, height, kSiftSelectionCells,
                                 static_cast<std::int64_t>(remaining), plan, rows);
        return selectedIndices(plan);
      });
}

}  // namespace halvestra::base::gpu
