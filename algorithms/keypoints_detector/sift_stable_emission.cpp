#include "algorithms/keypoints_detector/sift_stable_emission.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "base/core/rassert.h"

namespace halvestra::algorithms {

SiftEmissionPlan planSiftStableEmission(SiftEmissionOrder order, std::uint64_t width, std::uint64_t height) {
  RASSERT(validSiftEmissionOrder(order), 0x2f84c1b96e07da53ULL, "order", static_cast<std::int32_t>(order));
  SiftEmissionPlan plan;
  if (order == SiftEmissionOrder::LegacyRowAtomic) {
    return plan;
  }
  constexpr std::uint64_t limit = kSiftStableEmissionSlotLimit;
  RASSERT(width>0U && height>0U && width<=limit/4U/height, 0x8a6e2d53f1c97b04ULL, "width", width, "height",
          height);
  plan.maximumInputSlots = 4U * width * height;
  plan.maximumTiles = siftCompactTiles(plan.maximumInputSlots);
  plan.deviceTilePayloadBytes = plan.maximumTiles * 8U;
  plan.hostTilePayloadBytes = plan.maximumTiles * 8U;
  return plan;
}

void buildSiftStableTileOffsets(std::span<const std::int32_t> counts, std::span<std::int32_t> offsets,
                                std::size_t inputCount, std::int64_t expectedTotal) {
  RASSERT(inputCount<=static_cast<std::size_t>(std::numeric_limits<int>::max()) && counts.size()==siftCompactTiles(inputCount) && offsets.size()==counts.size() && expectedTotal>=0 && static_cast<std::size_t>(expectedTotal)<=inputCount,
          0xc37a0f95e2b1486dULL, "inputCount", inputCount, "counts", counts.size(), "offsets", offsets.size(),
          "expectedTotal", expectedTotal);
  std::int64_t sum = 0;
  for (std::size_t tile = 0; tile < counts.size(); ++tile) {
    const std::size_t capacity =
        std::min<std::size_t>(kSiftStableTileSlots, inputCount - kSiftStableTileSlots * tile);
    const std::int64_t value = counts[tile];
    RASSERT(value>=0 && static_cast<std::size_t>(value)<=capacity && value<=expectedTotal-sum,
            0x5d09b4e37af1c826ULL, "tile", tile, "value", value, "capacity", capacity, "sum", sum);
    offsets[tile] = static_cast<std::int32_t>(sum);
    sum += value;
  }
  RASSERT(sum==expectedTotal, 0x74e2a8c61fd305b9ULL, "sum", sum, "expectedTotal", expectedTotal);
}

void buildSiftRowOffsets(std::span<const std::int32_t> row_counts, std::span<std::int32_t> offsets,
                         std::int64_t level_total) {
  RASSERT(offsets.size() == row_counts.size(), 0x0c2e5a8d7b3f1964ULL, row_counts.size(), offsets.size());
  std::int64_t prefix = 0;
  for (std::size_t row = 0; row < row_counts.size(); ++row) {
    const std::int64_t row_count = row_counts[row];
    RASSERT(row_count >= 0 && row_count <= level_total - prefix, 0x4c17e9a20db58f63ULL, "row", row, "row_count",
            row_count, "level_total", level_total, "prefix", prefix);
    offsets[row] = static_cast<std::int32_t>(prefix);
    prefix += row_count;
  }
  RASSERT(prefix == level_total, 0x95b03f6e2c8a1d47ULL, "prefix", prefix, "level_total", level_total);
}

std::string siftEmissionPlanLogLine(std::string_view backend, const SiftEmissionPlan& plan,
                                    SiftHistogramSchedule histogram) {
  std::ostringstream line;
  line << "stage=sift_emission_plan backend=" << backend << " seed=2391 policy=stable_source_raster"
       << " max_input_slots=" << plan.maximumInputSlots << " max_tiles=" << plan.maximumTiles
       << " host_tile_payload_bytes=" << plan.hostTilePayloadBytes
       << " device_tile_payload_bytes=" << plan.deviceTilePayloadBytes
       << " shared_bytes=" << kSiftStableTileSharedBytes
       << " legacy_default=1 histogram=" << static_cast<std::int32_t>(histogram);
  return line.str();
}

}  // namespace halvestra::algorithms
