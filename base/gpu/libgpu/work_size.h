#pragma once

// The dispatch geometry of one kernel launch: work-group size and group count per axis. Vulkan
// launches read the 64-bit fields, CUDA launchers the 32-bit block and grid dimensions.
//
//   gpu::WorkSize ws(16, 16, width, height);                 // two axes
//   gpu::WorkSize linear = gpu::WorkSize1DTo2D(256, n);      // a linear range folded into two axes
//
// An axis the caller does not give has group size 1 and work size 1.

#include <array>
#include <cstdint>

namespace gpu {

// The most work groups one dispatch command may carry on an axis.
inline constexpr std::uint64_t kMaxGroupCountPerAxis = 65535;

struct WorkSize {
  // One axis; Vulkan launches refuse it (see WorkSize1DTo2D).
  WorkSize(std::uint64_t groupSizeX, std::uint64_t workSizeX);
  WorkSize(std::uint64_t groupSizeX, std::uint64_t groupSizeY, std::uint64_t workSizeX, std::uint64_t workSizeY);
  WorkSize(std::uint64_t groupSizeX, std::uint64_t groupSizeY, std::uint64_t groupSizeZ, std::uint64_t workSizeX,
           std::uint64_t workSizeY, std::uint64_t workSizeZ);

  const std::array<std::uint64_t, 3>& vkGroupSize() const { return group_size; }

  std::array<std::uint64_t, 3> group_size{1, 1, 1};   // work-group size per axis
  std::array<std::uint64_t, 3> group_count{1, 1, 1};  // work groups per axis, the work size rounded up
  std::array<std::uint64_t, 3> local_size{1, 1, 1};   // equal to group_size
  std::array<std::uint64_t, 3> global_size{1, 1, 1};  // group_count * group_size per axis
  std::uint32_t dimensions = 1;                       // axes the caller gave: 1, 2 or 3
  std::array<std::uint32_t, 3> block_dim{1, 1, 1};    // group_size narrowed (CUDA block dimensions)
  std::array<std::uint32_t, 3> grid_dim{1, 1, 1};     // group_count narrowed (CUDA grid dimensions)
};

// Folds a linear range of workSizeX items into two axes: at most maxGroupCountX groups of groupSizeX
// on x, as many rows as needed on y. The range is extended to whole rows, so a kernel recovers the
// linear index with workSize2DTo1D(gl_GlobalInvocationID) and skips indices at or past the count.
WorkSize WorkSize1DTo2D(std::uint64_t groupSizeX, std::uint64_t workSizeX,
                        std::uint64_t maxGroupCountX = kMaxGroupCountPerAxis);

}  // namespace gpu
