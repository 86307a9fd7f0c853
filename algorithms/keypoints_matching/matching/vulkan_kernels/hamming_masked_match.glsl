// The body of the masked Hamming kernels 025: one invocation per generated query row compares the row
// with the candidates of its list, in list order (ascending train row), over one window
// [candidate_begin, candidate_end) of list positions; a window after the first continues from the
// stored top-2. The including kernel defines HAMMING_WORDS (4, 8 or 16) before including this file.
// Distances are signed words: 2147483647 for "none", nearest row -1 for "none". Only a strictly
// smaller distance displaces an entry, so a tie with the nearest keeps the lower row and becomes the
// second distance.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

// Read four words at a time: every row starts at a multiple of four words.
layout(set = 0, binding = 0) readonly buffer DescriptorWords { uvec4 values[]; } descriptor_words;
layout(set = 0, binding = 1) readonly buffer CandidateIndices { uint values[]; } candidate_indices;
// Per query row: query word offset, train word offset, candidate begin, candidate count.
layout(set = 0, binding = 2) readonly buffer GeneratedQueries { uvec4 values[]; } generated_queries;
layout(set = 0, binding = 3) buffer NearestRow { int values[]; } nearest_row;
layout(set = 0, binding = 4) buffer NearestDistance { int values[]; } nearest_distance;
layout(set = 0, binding = 5) buffer SecondDistance { int values[]; } second_distance;

#define HAMMING_VECTORS (HAMMING_WORDS / 4)

#include "algorithms/keypoints_matching/matching/vulkan_kernels/hamming_row_distance.glsl"

layout(push_constant) uniform Parameters {
  uint total_query_rows;
  uint candidate_begin;
  uint candidate_end;
  HALVESTRA_DISPATCH_BASE
} parameters;

void main() {
  const uint row = workSize2DTo1D(halvestraGlobalInvocationID());
  if (row >= parameters.total_query_rows) {
    return;
  }
  const uvec4 query = generated_queries.values[row];
  const uint query_base = query.x / 4u;
  const uint train_base = query.y / 4u;
  uvec4 words[HAMMING_VECTORS];
  for (uint v = 0u; v < HAMMING_VECTORS; ++v) {
    words[v] = descriptor_words.values[query_base + v];
  }
  int best_row = -1;
  int best = 2147483647;
  int next = 2147483647;
  if (parameters.candidate_begin > 0u) {
    best_row = nearest_row.values[row];
    best = nearest_distance.values[row];
    next = second_distance.values[row];
  }
  const uint end = min(parameters.candidate_end, query.w);
  for (uint k = parameters.candidate_begin; k < end; ++k) {
    const uint t = candidate_indices.values[query.z + k];
    const uint base = train_base + t * uint(HAMMING_VECTORS);
    uint d = hammingDistance4(words[0], descriptor_words.values[base]);
#if HAMMING_WORDS > 4
    d += hammingDistance4(words[1], descriptor_words.values[base + 1u]);
#endif
#if HAMMING_WORDS > 8
    d += hammingDistance4(words[2], descriptor_words.values[base + 2u]) +
         hammingDistance4(words[3], descriptor_words.values[base + 3u]);
#endif
    const int distance = int(d);
    if (distance < best) {
      next = best;
      best = distance;
      best_row = int(t);
    } else if (distance < next && int(t) != best_row) {
      next = distance;
    }
  }
  nearest_row.values[row] = best_row;
  nearest_distance.values[row] = best;
  second_distance.values[row] = next;
}
