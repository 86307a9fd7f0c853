#pragma once

// The host halves of the compactions: the tile offsets of the order-preserving one and the row
// offsets of the row-atomic one.
//
// The order-preserving compaction cuts input slots into tiles of 256; the device counts the kept slots
// of every tile, the host turns the counts into exclusive tile offsets in tile order, and the device
// scatters every kept slot to its tile's offset plus its rank inside the tile. The output order is the
// slot order, whatever the GPU's scheduling.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "algorithms/keypoints_detector/sift_execution_policy.h"

namespace halvestra::algorithms {

// Input slots of one compaction tile (one block of the tile kernels).
inline constexpr std::uint32_t kSiftStableTileSlots = 256U;
// Bytes of the tile kernels' shared scan array (one 32-bit counter per slot).
inline constexpr std::uint32_t kSiftStableTileSharedBytes = kSiftStableTileSlots * 4U;
// Largest input slot count a stable plan may cover: floor(kMaximumKernelIndex / 6).
inline constexpr std::uint64_t kSiftStableEmissionSlotLimit = kMaximumKernelIndex / 6U;

// Buffer sizes of the stable emission for the largest image a pipeline takes.
struct SiftEmissionPlan {
  // Input slots of the largest compaction (4 * width * height).
  std::uint64_t maximumInputSlots = 0;
  // Tiles of that compaction.
  std::uint64_t maximumTiles = 0;
  // Device bytes of the tile counts and offsets (8 per tile).
  std::uint64_t deviceTilePayloadBytes = 0;
  // Host bytes of the tile counts and offsets (8 per tile).
  std::uint64_t hostTilePayloadBytes = 0;
};

// Tiles of a compaction over count slots: ceil(count / 256).
constexpr std::size_t siftCompactTiles(std::size_t count) noexcept {
  return (count + kSiftStableTileSlots - 1U) / kSiftStableTileSlots;
}

// All zeros for LegacyRowAtomic; for StableSourceRaster the plan of 4 * width * height slots, refused
// when that exceeds the slot limit. An invalid order fails.
SiftEmissionPlan planSiftStableEmission(SiftEmissionOrder order, std::uint64_t width, std::uint64_t height);

// Writes the exclusive prefix of counts into offsets. Every count must lie within its tile's capacity
// (256, or what is left of inputCount in the last tile) and within what is left of expectedTotal, and
// the counts must add up to expectedTotal.
void buildSiftStableTileOffsets(std::span<const std::int32_t> counts, std::span<std::int32_t> offsets,
                                std::size_t inputCount, std::int64_t expectedTotal);

// The row offsets of the row-atomic compaction: the exclusive prefix of per-row counts written to
// offsets (one per row). Every count must lie within what is left of level_total, and the counts must
// add up to it.
void buildSiftRowOffsets(std::span<const std::int32_t> row_counts, std::span<std::int32_t> offsets,
                         std::int64_t level_total);

// The line a pipeline prints after planning when the plan has tiles (without the line feed).
std::string siftEmissionPlanLogLine(std::string_view backend, const SiftEmissionPlan& plan,
                                    SiftHistogramSchedule histogram);

}  // namespace halvestra::algorithms
