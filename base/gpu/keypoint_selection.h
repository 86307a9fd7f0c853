#pragma once

// The spatial bin plan that cuts keypoint jobs down to a budget: the image is divided into a grid of
// about target_cells cells shaped after its aspect ratio, the budget is dealt out one pick per
// non-empty cell per round, and the chosen rows are emitted in a serpentine walk over the grid (even
// grid rows left to right, odd ones right to left). The bucketing and the order inside a cell belong
// to the caller's rule; the grid shape, the dealing and the emission are shared.

#include <cstdint>
#include <span>
#include <vector>

namespace halvestra::base::gpu {

struct SiftDynamicBinPlan {
  // Grid rows.
  std::int32_t rows = 0;
  // Grid columns.
  std::int32_t columns = 0;
  // Per cell (grid row * columns + grid column), the candidate rows in the cell's order.
  std::vector<std::vector<std::int32_t>> jobs;
  // Per cell, how many of its first rows are taken.
  std::vector<std::int32_t> takes;
};

struct KeypointGridShape {
  // Grid columns, at least 1.
  std::int32_t columns = 1;
  // Grid rows, at least 1.
  std::int32_t rows = 1;
};

// columns = max(1, round(sqrt(max(0.001, width / height) * cells))) with halves away from zero,
// rows = max(1, ceil(cells / columns)), cells = max(target_cells, 1); the aspect is 1 when height is
// not positive. A 4000 x 3000 image with 512 cells gets 26 x 20.
KeypointGridShape keypointGridShape(double width, double height, std::int32_t target_cells);

// Fills plan.takes: every non-empty cell, in ascending cell order, gives one pick per round until it
// runs dry or keep picks are made.
void dealBinQuotas(SiftDynamicBinPlan& plan, std::uint64_t keep);

// The plan for the given rows of n_jobs keypoint jobs. x, y, sigma are in pixels of the job's octave
// (batch[r] / 256, or 0 for every row when batch is null); width and height are input-image pixels.
// Each row goes to the cell of its position scaled to its octave's size; a cell's rows are sorted by
// larger support (2^octave * sigma * 6), larger |response|, smaller x, smaller y, smaller row; then
// min(remaining, n_jobs) picks are dealt. n_jobs <= 0 or remaining <= 0 gives an empty plan.
void host_dynamic_bin_prepare(const float* x, const float* y, const float* sigma, const float* response,
                              const std::int32_t* batch, std::int32_t n_jobs, std::int32_t width,
                              std::int32_t height, std::int32_t target_cells, std::int64_t remaining,
                              SiftDynamicBinPlan& plan, std::span<const std::uint64_t> rows);

// The taken rows of every cell in the serpentine walk, each cell's first takes[cell] rows in order.
std::vector<std::uint64_t> selectedIndices(const SiftDynamicBinPlan& plan);

// Cells of the bin plan of the SIFT back ends' budget selection.
inline constexpr std::int32_t kSiftSelectionCells = 512;

// The back ends' budget cut: selectPriorityRows over the n_jobs rows (membership empty, or 0/1 per row)
// with host_dynamic_bin_prepare over kSiftSelectionCells cells followed by selectedIndices as the row
// selector of each group.
std::vector<std::uint64_t> selectRowsByBinPlan(const float* x, const float* y, const float* sigma,
                                               const float* response, const std::int32_t* batch, std::int32_t n_jobs,
                                               std::int32_t width, std::int32_t height, std::uint64_t budget,
                                               std::span<const std::uint8_t> membership);

}  // namespace halvestra::base::gpu
