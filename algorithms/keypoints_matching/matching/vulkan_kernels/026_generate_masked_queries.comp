#version 450
#extension GL_GOOGLE_include_directive : require

// Hamming 026: one generated query row per (row r, directional job d) of a masked batch: where the
// row's words start, where the train set's words start, and the candidate list of the train set for
// the row's membership signature.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer RowSignatureIndex { uint values[]; } row_signature_index;
// Per (set, signature): begin and count of the candidate list.
layout(set = 0, binding = 1) readonly buffer CandidateRanges { uvec2 values[]; } candidate_ranges;
// Six words per directional job: query word offset, train word offset, query row offset, train range
// base, query row begin, query count.
layout(set = 0, binding = 2) readonly buffer DirectionalJobs { uint values[]; } directional_jobs;
layout(set = 0, binding = 3) writeonly buffer GeneratedQueries { uvec4 values[]; } generated_queries;

layout(push_constant) uniform Parameters {
  uint directional_job_count;
  uint words;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uvec3 position = halvestraGlobalInvocationID();
  const uint row = position.x;
  const uint job = position.y;
  if (job >= parameters.directional_job_count) {
    return;
  }
  const uint base = job * 6u;
  if (row >= directional_jobs.values[base + 5u]) {
    return;
  }
  const uint signature = row_signature_index.values[directional_jobs.values[base + 2u] + row];
  const uvec2 range = candidate_ranges.values[directional_jobs.values[base + 3u] + signature];
  generated_queries.values[directional_jobs.values[base + 4u] + row] =
      uvec4(directional_jobs.values[base] + row * parameters.words, directional_jobs.values[base + 1u], range.x,
            range.y);
}
