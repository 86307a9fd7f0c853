#version 450
#extension GL_GOOGLE_include_directive : require

// Cluster 041: one direction of the K5 grid-cluster filter for many image pairs. x is the
// correspondence within a job, y the job row of the dispatch. A job's grid arrays count from 0; its
// record (14 words) gives the offsets into the batch's arrays. A supported correspondence ORs 1 into
// its kept word, so after both directions the word is 1 when either direction supports it.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer SourcePoints { vec2 values[]; } source_points;
layout(set = 0, binding = 1) readonly buffer TargetPoints { vec2 values[]; } target_points;
layout(set = 0, binding = 2) readonly buffer SourceCellStart { uint values[]; } source_cell_start;
layout(set = 0, binding = 3) readonly buffer SourceCellCount { uint values[]; } source_cell_count;
layout(set = 0, binding = 4) readonly buffer SourcePointIndices { uint values[]; } source_point_indices;
layout(set = 0, binding = 5) readonly buffer TargetCellStart { uint values[]; } target_cell_start;
layout(set = 0, binding = 6) readonly buffer TargetCellCount { uint values[]; } target_cell_count;
layout(set = 0, binding = 7) readonly buffer TargetPointIndices { uint values[]; } target_point_indices;
// Per job: point offset, match count, source cell offset, source point offset, target cell offset,
// target point offset, source cols, source rows, target cols, target rows, source cell size (float
// bits), target cell size (float bits), cell radius, min support.
layout(set = 0, binding = 8) readonly buffer Jobs { uint values[]; } jobs;
layout(set = 0, binding = 9) buffer Kept { uint values[]; } kept;

layout(push_constant) uniform Parameters {
  uint first_job;
  uint job_count;
  uint direction;  // 0: source as own side; anything else: target
  HALVESTRA_DISPATCH_BASE
} parameters;

uint job_base = 0u;

vec2 clusterPoint(uint side, uint index) {
  const uint at = jobs.values[job_base] + index;
  return side == 0u ? source_points.values[at] : target_points.values[at];
}
uint clusterCellStart(uint side, uint cell) {
  return side == 0u ? source_cell_start.values[jobs.values[job_base + 2u] + cell]
                    : target_cell_start.values[jobs.values[job_base + 4u] + cell];
}
uint clusterCellCount(uint side, uint cell) {
  return side == 0u ? source_cell_count.values[jobs.values[job_base + 2u] + cell]
                    : target_cell_count.values[jobs.values[job_base + 4u] + cell];
}
uint clusterPointIndex(uint side, uint entry) {
  return side == 0u ? source_point_indices.values[jobs.values[job_base + 3u] + entry]
                    : target_point_indices.values[jobs.values[job_base + 5u] + entry];
}

#include "algorithms/keypoints_matching/matching/vulkan_kernels/cluster_support.glsl"

void main() {
  const uvec3 position = halvestraGlobalInvocationID();
  if (position.y >= parameters.job_count) {
    return;
  }
  job_base = (parameters.first_job + position.y) * 14u;
  const uint i = position.x;
  if (i >= jobs.values[job_base + 1u]) {
    return;
  }
  const ClusterGridGeometry source_grid = ClusterGridGeometry(
      int(jobs.values[job_base + 6u]), int(jobs.values[job_base + 7u]), uintBitsToFloat(jobs.values[job_base + 10u]));
  const ClusterGridGeometry target_grid = ClusterGridGeometry(
      int(jobs.values[job_base + 8u]), int(jobs.values[job_base + 9u]), uintBitsToFloat(jobs.values[job_base + 11u]));
  const int radius = int(jobs.values[job_base + 12u]);
  const uint min_support = jobs.values[job_base + 13u];
  const bool supported = parameters.direction == 0u
                             ? clusterSupported(0u, 1u, i, source_grid, target_grid, radius, min_support)
                             : clusterSupported(1u, 0u, i, target_grid, source_grid, radius, min_support);
  if (supported) {
    atomicOr(kept.values[jobs.values[job_base] + i], 1u);
  }
}
