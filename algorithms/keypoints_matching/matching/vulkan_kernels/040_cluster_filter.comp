#version 450
#extension GL_GOOGLE_include_directive : require

// Cluster 040: one direction of the K5 grid-cluster filter for one image pair. Bindings 0, 2, 3, 4 are
// the own side, 1, 5, 6, 7 the partner side (the host swaps them for the reverse direction); each
// correspondence writes 1 to its mask word when supported, else 0.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer OwnPoints { vec2 values[]; } own_points;
layout(set = 0, binding = 1) readonly buffer PartnerPoints { vec2 values[]; } partner_points;
layout(set = 0, binding = 2) readonly buffer OwnCellStart { uint values[]; } own_cell_start;
layout(set = 0, binding = 3) readonly buffer OwnCellCount { uint values[]; } own_cell_count;
layout(set = 0, binding = 4) readonly buffer OwnPointIndices { uint values[]; } own_point_indices;
layout(set = 0, binding = 5) readonly buffer PartnerCellStart { uint values[]; } partner_cell_start;
layout(set = 0, binding = 6) readonly buffer PartnerCellCount { uint values[]; } partner_cell_count;
layout(set = 0, binding = 7) readonly buffer PartnerPointIndices { uint values[]; } partner_point_indices;
layout(set = 0, binding = 8) writeonly buffer Mask { uint values[]; } mask;

layout(push_constant) uniform Parameters {
  uint count;
  uint own_cols;
  uint own_rows;
  uint partner_cols;
  uint partner_rows;
  float own_cell_size;
  float partner_cell_size;
  int cell_radius;
  uint min_support;
  HALVESTRA_DISPATCH_BASE
} parameters;

vec2 clusterPoint(uint side, uint index) {
  return side == 0u ? own_points.values[index] : partner_points.values[index];
}
uint clusterCellStart(uint side, uint cell) {
  return side == 0u ? own_cell_start.values[cell] : partner_cell_start.values[cell];
}
uint clusterCellCount(uint side, uint cell) {
  return side == 0u ? own_cell_count.values[cell] : partner_cell_count.values[cell];
}
uint clusterPointIndex(uint side, uint entry) {
  return side == 0u ? own_point_indices.values[entry] : partner_point_indices.values[entry];
}

#include "algorithms/keypoints_matching/matching/vulkan_kernels/cluster_support.glsl"

void main() {
  const uint i = workSize2DTo1D(halvestraGlobalInvocationID());
  if (i >= parameters.count) {
    return;
  }
  const ClusterGridGeometry own_grid =
      ClusterGridGeometry(int(parameters.own_cols), int(parameters.own_rows), parameters.own_cell_size);
  const ClusterGridGeometry partner_grid =
      ClusterGridGeometry(int(parameters.partner_cols), int(parameters.partner_rows), parameters.partner_cell_size);
  mask.values[i] =
      clusterSupported(0u, 1u, i, own_grid, partner_grid, parameters.cell_radius, parameters.min_support) ? 1u : 0u;
}
