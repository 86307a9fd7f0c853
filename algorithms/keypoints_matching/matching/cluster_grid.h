#pragma once

// Moved to base/gpu/cluster_grid.h; this header brings its names into halvestra::algorithms.

#include "base/gpu/cluster_grid.h"

namespace halvestra::algorithms {

using base::gpu::buildClusterGrid;
using base::gpu::ClusterGrid;
using base::gpu::clusterGridCellCount;
using base::gpu::clusterInvocationSteps;
using base::gpu::kMaximumClusterInvocationSteps;
using base::gpu::referenceClusterMaskCpu;

}  // namespace halvestra::algorithms
