#version 450
#extension GL_GOOGLE_include_directive : require

// Hamming 020: the nearest and second-nearest train row of every query row, by Hamming distance over
// one window [train_begin, train_end) of the train rows. The host runs consecutive windows from 0;
// a window after the first continues from the top-2 that the earlier ones stored, so every invocation
// visits a bounded number of rows. Rows are visited in ascending order and only a strictly smaller
// distance displaces an entry, so ties keep the lower row and the result is the lexicographic
// (distance, row) top-2. 4294967295 stands for "no such row". Rows are read four words at a time.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer QueryWords { uvec4 values[]; } query_words;
layout(set = 0, binding = 1) readonly buffer TrainWords { uvec4 values[]; } train_words;
layout(set = 0, binding = 2) buffer NearestRow { uint values[]; } nearest_row;
layout(set = 0, binding = 3) buffer NearestDistance { uint values[]; } nearest_distance;
layout(set = 0, binding = 4) buffer SecondRow { uint values[]; } second_row;
layout(set = 0, binding = 5) buffer SecondDistance { uint values[]; } second_distance;

layout(push_constant) uniform Parameters {
  uint query_rows;
  uint train_rows;
  uint words;  // 4, 8 or 16
  uint train_begin;
  uint train_end;
  HALVESTRA_DISPATCH_BASE
} parameters;

uvec4 query[4];

#define HAMMING_TRAIN_VECTORS train_words.values
#include "algorithms/keypoints_matching/matching/vulkan_kernels/hamming_row_distance.glsl"

void main() {
  const uint row = workSize2DTo1D(halvestraGlobalInvocationID());
  if (row >= parameters.query_rows) {
    return;
  }
  const uint words = parameters.words;
  const uint vectors = words / 4u;
  for (uint v = 0u; v < 4u; ++v) {
    query[v] = v < vectors ? query_words.values[row * vectors + v] : uvec4(0u);
  }
  uint best_row = 4294967295u;
  uint best = 4294967295u;
  uint next_row = 4294967295u;
  uint next = 4294967295u;
  if (parameters.train_begin > 0u) {
    best_row = nearest_row.values[row];
    best = nearest_distance.values[row];
    next_row = second_row.values[row];
    next = second_distance.values[row];
  }
  const uint end = min(parameters.train_end, parameters.train_rows);
  for (uint t = parameters.train_begin; t < end; ++t) {
    const uint d = hammingDistanceToTrainRow(t * vectors, words);
    if (d < best) {
      next = best;
      next_row = best_row;
      best = d;
      best_row = t;
    } else if (d < next) {
      next = d;
      next_row = t;
    }
  }
  nearest_row.values[row] = best_row;
  nearest_distance.values[row] = best;
  second_row.values[row] = next_row;
  second_distance.values[row] = next;
}
