#version 450
#extension GL_GOOGLE_include_directive : require

// Hamming 030, one invocation per query row: the nearest and second-nearest train row among the train
// keypoints inside the row's predicted window (within the radius of the predicted position, scale in
// [min_scale, max_scale], orientation within max_angle_degrees of the predicted one), and the number
// of candidates compared. Train keypoints come in blocks of 16 whose bounding boxes are tested first.
// The host runs consecutive windows [block_begin, block_end) of blocks from 0; a window after the
// first continues from the stored state. Distances are signed words, 2147483647 for "none", nearest
// row -1 for "none". The window tests mirror the CPU reference operation by operation (precise, so
// that nothing is fused).

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"
#include "algorithms/keypoints_matching/matching/vulkan_kernels/guided_window.glsl"

layout(set = 0, binding = 0) readonly buffer QueryWords { uvec4 values[]; } query_words;
// Six floats per query row: x, y, radius, orientation, min scale, max scale.
layout(set = 0, binding = 1) readonly buffer Predictions { float values[]; } predictions;
layout(set = 0, binding = 2) readonly buffer TrainWords { uvec4 values[]; } train_words;
// Four floats per train row: x, y, scale, orientation.
layout(set = 0, binding = 3) readonly buffer TrainKeypoints { vec4 values[]; } train_keypoints;
// Per block of 16 train rows: smallest x, largest x, smallest y, largest y.
layout(set = 0, binding = 4) readonly buffer BlockBoxes { vec4 values[]; } block_boxes;
layout(set = 0, binding = 5) buffer NearestRow { int values[]; } nearest_row;
layout(set = 0, binding = 6) buffer NearestDistance { int values[]; } nearest_distance;
layout(set = 0, binding = 7) buffer SecondDistance { int values[]; } second_distance;
layout(set = 0, binding = 8) buffer CandidateCount { uint values[]; } candidate_count;

layout(push_constant) uniform Parameters {
  uint query_rows;
  uint train_rows;
  uint block_count;
  uint words;  // 4, 8 or 16
  float max_angle_degrees;
  uint block_size;  // 16
  uint query_row_words;
  uint train_row_words;
  uint block_begin;
  uint block_end;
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
  const uint p = row * 6u;
  const vec2 predicted = vec2(predictions.values[p], predictions.values[p + 1u]);
  const float radius = predictions.values[p + 2u];
  if (!guidedRadiusAdmits(radius)) {
    nearest_row.values[row] = -1;
    nearest_distance.values[row] = 2147483647;
    second_distance.values[row] = 2147483647;
    candidate_count.values[row] = 0u;
    return;
  }
  precise const float radius_squared = radius * radius;
  const float orientation = predictions.values[p + 3u];
  const float min_scale = predictions.values[p + 4u];
  const float max_scale = predictions.values[p + 5u];

  const uint query_vectors = parameters.query_row_words / 4u;
  for (uint v = 0u; v < 4u; ++v) {
    query[v] = 4u * v < parameters.words ? query_words.values[row * query_vectors + v] : uvec4(0u);
  }
  int best_row = -1;
  uint best = 2147483647u;
  uint next = 2147483647u;
  uint candidates = 0u;
  if (parameters.block_begin > 0u) {
    best_row = nearest_row.values[row];
    best = uint(nearest_distance.values[row]);
    next = uint(second_distance.values[row]);
    candidates = candidate_count.values[row];
  }
  const uint block_end = min(parameters.block_end, parameters.block_count);
  for (uint block = parameters.block_begin; block < block_end; ++block) {
    if (!guidedBoxReachable(block_boxes.values[block], predicted, radius_squared)) {
      continue;
    }
    const uint first = block * parameters.block_size;
    const uint last = min(first + parameters.block_size, parameters.train_rows);
    for (uint t = first; t < last; ++t) {
      if (!guidedKeypointAdmitted(train_keypoints.values[t], predicted, radius_squared, orientation, min_scale,
                                  max_scale, parameters.max_angle_degrees)) {
        continue;
      }
      ++candidates;
      const uint d = hammingDistanceToTrainRow(t * (parameters.train_row_words / 4u), parameters.words);
      if (d < best) {
        next = best;
        best = d;
        best_row = int(t);
      } else if (d < next && int(t) != best_row) {
        next = d;
      }
    }
  }
  nearest_row.values[row] = best_row;
  nearest_distance.values[row] = int(best);
  second_distance.values[row] = int(next);
  candidate_count.values[row] = candidates;
}
