#version 450
#extension GL_GOOGLE_include_directive : require

// Hamming 028, one invocation: each job's output begin is the sum of the counts of the jobs before it;
// the metadata's second word becomes the total. A total past 32 bits stores (2, 0) and stops.

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

// Six words per job; word 4 is the output begin.
layout(set = 0, binding = 0) buffer CompactJobs { uint values[]; } compact_jobs;
layout(set = 0, binding = 1) readonly buffer CompactCounts { uint values[]; } compact_counts;
layout(set = 0, binding = 2) buffer CompactMetadata { uint values[]; } compact_metadata;

layout(push_constant) uniform Parameters {
  uint job_count;
} parameters;

void main() {
  uint total = 0u;
  for (uint job = 0u; job < parameters.job_count; ++job) {
    compact_jobs.values[job * 6u + 4u] = total;
    const uint count = compact_counts.values[job];
    if (count > 4294967295u - total) {
      compact_metadata.values[0] = 2u;
      compact_metadata.values[1] = 0u;
      return;
    }
    total += count;
  }
  compact_metadata.values[1] = total;
}
