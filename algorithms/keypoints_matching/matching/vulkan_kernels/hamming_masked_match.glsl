// The body of the masked Hamming kernels 025: one invocation per generated query row compares the row
// with the candidates of its list, in list order (ascending train row), over one window
// [candidate_begin, candidate_end) of list positions; a window after the first continues from the
// stored top-2. The including kernel defines HAMMING_WORDS (4, 8 or 16) before including this file.
// Distances are signed words: 2147483647 for "none", nearest row -1 for "none". Only a strictly
// smaller distance displaces an entry, so a tie with the nearest keeps the lower row and becomes the
// second distance.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer DescriptorWords { uint values[]; } descriptor_words;
layout(set = 0, binding = 1) readonly buffer CandidateIndices { uint values[]; } candidate_indices;
// Per query row: query word offset, train word offset, candidate begin, candidate count.
layout(set = 0, binding = 2) readonly buffer GeneratedQueries { uvec4 values[]; } generated_queries;
layout(set = 0, binding = 3) buffer NearestRow { int values[]; } nearest_row;
layout(set = 0, binding = 4) buffer NearestDistance { int values[]; } nearest_distance;
layout(set = 0, binding = 5) buffer SecondDistance { int values[]; } second_distance;

// The distance over four words from word o of the query and of the train row at base. Written out,
// not looped: software devices count every loop step of an invocation against one budget.
#define HAMMING_FOUR_WORDS(base, o)                                                                    \
  (bitCount(words[o] ^ descriptor_words.values[(base) + o]) +                                        \
   bitCount(words[o + 1u] ^ descriptor_words.values[(base) + o + 1u]) +                                \
   bitCount(words[o + 2u] ^ descriptor_words.values[(base) + o + 2u]) +                                \
   bitCount(words[o + 3u] ^ descriptor_words.values[(base) + o + 3u]))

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
  uint words[HAMMING_WORDS];
  for (uint w = 0u; w < HAMMING_WORDS; ++w) {
    words[w] = descriptor_words.values[query.x + w];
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
    const uint base = query.y + t * uint(HAMMING_WORDS);
    uint d = HAMMING_FOUR_WORDS(base, 0u);
#if HAMMING_WORDS > 4
    d += HAMMING_FOUR_WORDS(base, 4u);
#endif
#if HAMMING_WORDS > 8
    d += HAMMING_FOUR_WORDS(base, 8u) + HAMMING_FOUR_WORDS(base, 12u);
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
