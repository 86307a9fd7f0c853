#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 095: the order-preserving scatter of the stable emission. A kept slot goes to its tile's
// exclusive offset plus its rank in the tile: candidates {x, y, flag} in raster order for flag input,
// the six words of each kept record in record order for record input.

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Flags { uint values[]; } flags;
layout(set = 0, binding = 1) readonly buffer Records { float values[]; } records;
layout(set = 0, binding = 2) readonly buffer TileOffsets { int values[]; } tile_offsets;
layout(set = 0, binding = 3) writeonly buffer Candidates { int values[]; } candidates;
layout(set = 0, binding = 4) writeonly buffer Compact { float values[]; } compact;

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
  const int slot = int(tile * uint(kStableTileLanes) + gl_LocalInvocationID.x);
  scanStableTile(slot);
  if (stableSlotKept(slot) == 0u) {
    return;
  }
  const int position = tile_offsets.values[tile] + int(tile_scan[gl_LocalInvocationID.x]) - 1;
  if (parameters.input_kind == kInputFlags) {
    candidates.values[3 * position + 0] = slot % parameters.width;
    candidates.values[3 * position + 1] = slot / parameters.width;
    candidates.values[3 * position + 2] = int(flags.values[slot]);
  } else {
    for (int word = 0; word < 6; ++word) {
      compact.values[6 * position + word] = records.values[6 * slot + word];
    }
  }
}
