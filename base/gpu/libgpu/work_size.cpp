#include "base/gpu/libgpu/work_size.h"

#include <algorithm>

#include "base/core/rassert.h"
#include "base/math/numeric.h"

namespace gpu {

namespace {

using halvestra::base::math::divideRoundUp;

void fillAxes(WorkSize& ws, const std::array<std::uint64_t, 3>& group, const std::array<std::uint64_t, 3>& work) {
  for (std::size_t d = 0; d < 3; ++d) {
    ws.group_count[d] = divideRoundUp(work[d], group[d]);
    ws.group_size[d] = group[d];
    ws.local_size[d] = group[d];
    ws.global_size[d] = ws.group_count[d] * group[d];
    ws.block_dim[d] = static_cast<std::uint32_t>(group[d]);
    ws.grid_dim[d] = static_cast<std::uint32_t>(ws.group_count[d]);
  }
}

}  // namespace

WorkSize::WorkSize(std::uint64_t groupSizeX, std::uint64_t workSizeX) : dimensions(1) {
  fillAxes(*this, {groupSizeX, 1, 1}, {workSizeX, 1, 1});
}

WorkSize::WorkSize(std::uint64_t groupSizeX, std::uint64_t groupSizeY, std::uint64_t workSizeX, std::uint64_t workSizeY)
    : dimensions(2) {
  fillAxes(*this, {groupSizeX, groupSizeY, 1}, {workSizeX, workSizeY, 1});
}

WorkSize::WorkSize(std::uint64_t groupSizeX, std::uint64_t groupSizeY, std::uint64_t groupSizeZ,
                   std::uint64_t workSizeX, std::uint64_t workSizeY, std::uint64_t workSizeZ)
    : dimensions(3) {
  fillAxes(*this, {groupSizeX, groupSizeY, groupSizeZ}, {workSizeX, workSizeY, workSizeZ});
}

WorkSize WorkSize1DTo2D(std::uint64_t groupSizeX, std::uint64_t workSizeX, std::uint64_t maxGroupCountX) {
  RASSERT(groupSizeX > 0, 0x5cf5c2cce2808988ULL);
  RASSERT(maxGroupCountX > 0, 0x41698009c31284f9ULL);
  const std::uint64_t groups = divideRoundUp(workSizeX, groupSizeX);
  const std::uint64_t x_groups = std::min(maxGroupCountX, groups);
  return WorkSize(groupSizeX, 1, groupSizeX * x_groups, divideRoundUp(groups, x_groups));
}

}  // namespace gpu
