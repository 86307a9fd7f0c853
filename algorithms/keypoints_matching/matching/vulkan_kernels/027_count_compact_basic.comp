#version 450
#extension GL_GOOGLE_include_directive : require

// Hamming 027: per job, the number of forward rows that pass the ratio test. A passing row whose
// nearest row lies outside the job's reverse direction sets error bit 1 of the metadata instead.

#include "algorithms/keypoints_matching/matching/vulkan_kernels/hamming_compact_common.glsl"

layout(set = 0, binding = 5) buffer CompactCounts { uint values[]; } compact_counts;
// Error flags, total.
layout(set = 0, binding = 6) buffer CompactMetadata { uint values[]; } compact_metadata;

void main() {
  const uvec3 position = halvestraGlobalInvocationID();
  const uint job = position.y;
  if (job >= parameters.job_count) {
    return;
  }
  const uint base = job * 6u;
  if (position.x >= compact_jobs.values[base + 1u]) {
    return;
  }
  const uint nearest = acceptedNearestRow(compact_jobs.values[base] + position.x);
  if (nearest == 4294967295u) {
    return;
  }
  if (nearest >= compact_jobs.values[base + 3u]) {
    atomicOr(compact_metadata.values[0], 1u);
    return;
  }
  atomicAdd(compact_counts.values[job], 1u);
}
