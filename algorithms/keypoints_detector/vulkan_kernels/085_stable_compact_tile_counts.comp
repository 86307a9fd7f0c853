#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 085: the kept-slot count of every tile of 256 input slots (stable emission, first pass).

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Flags { uint values[]; } flags;
layout(set = 0, binding = 1) readonly buffer Records { float values[]; } records;
layout(set = 0, binding = 2) writeonly buffer TileCounts { int values[]; } tile_counts;

layout(push_constant) uniform Parameters {
  int count;
  int width;
  int height;
  int input_kind;
  HALVESTRA_DISPATCH_BASE
} parameters;

#include "algorithms/keypoints_detector/vulkan_kernels/sift_stable_compaction.glsl"

void main() {
  const uint tile = stableTileIndex();
  if (tile * uint(kStableTileLanes) >= uint(parameters.count)) {
    return;
  }
  scanStableTile(int(tile * uint(kStableTileLanes) + gl_LocalInvocationID.x));
  if (gl_LocalInvocationID.x == 0u) {
    tile_counts.values[tile] = int(tile_scan[kStableTileLanes - 1]);
  }
}
