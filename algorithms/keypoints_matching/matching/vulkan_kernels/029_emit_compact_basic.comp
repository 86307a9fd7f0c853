#version 450
#extension GL_GOOGLE_include_directive : require

// Hamming 029: writes every forward row of a job that passes the ratio test as (query row, train row,
// distance, mutual flag) at the job's output begin plus a slot taken atomically; the flag is 1 when the
// train row's own nearest row in the reverse direction is this query row. The order within a job is
// arbitrary; the host sorts it.

#include "algorithms/keypoints_matching/matching/vulkan_kernels/hamming_compact_common.glsl"

layout(set = 0, binding = 5) buffer EmittedCounts { uint values[]; } emitted_counts;
layout(set = 0, binding = 6) writeonly buffer CompactOutput { uvec4 values[]; } compact_output;

void main() {
  const uvec3 position = halvestraGlobalInvocationID();
  const uint job = position.y;
  if (job >= parameters.job_count) {
    return;
  }
  const uint base = job * 6u;
  const uint row = compact_jobs.values[base] + position.x;
  if (position.x >= compact_jobs.values[base + 1u]) {
    return;
  }
  const uint nearest = acceptedNearestRow(row);
  if (nearest == 4294967295u || nearest >= compact_jobs.values[base + 3u]) {
    return;
  }
  const uint mutual = nearest_row.values[compact_jobs.values[base + 2u] + nearest] == position.x ? 1u : 0u;
  const uint slot = atomicAdd(emitted_counts.values[job], 1u);
  compact_output.values[compact_jobs.values[base + 4u] + slot] =
      uvec4(position.x, nearest, nearest_distance.values[row], mutual);
}
