// What the compaction kernels 027 and 029 share: the first five bindings, the parameters and the ratio
// test of a forward row through the exact threshold table (entry s: the largest accepted nearest
// distance when the second distance is s, 4294967295 when none is accepted). A row without a second
// candidate has the second distance 2147483647, above every bit count, and is never accepted.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer NearestRow { uint values[]; } nearest_row;
layout(set = 0, binding = 1) readonly buffer NearestDistance { uint values[]; } nearest_distance;
layout(set = 0, binding = 2) readonly buffer SecondDistance { uint values[]; } second_distance;
// Six words per job: forward begin, forward count, reverse begin, reverse count, output begin, 0.
layout(set = 0, binding = 3) readonly buffer CompactJobs { uint values[]; } compact_jobs;
layout(set = 0, binding = 4) readonly buffer Thresholds { uint values[]; } thresholds;

layout(push_constant) uniform Parameters {
  uint job_count;
  uint bit_count;
  HALVESTRA_DISPATCH_BASE
} parameters;

// The nearest reverse-side row of the job's forward row r when the row passes the ratio test,
// otherwise 4294967295. row is the row's index in the batch's query rows.
uint acceptedNearestRow(uint row) {
  const uint nearest = nearest_row.values[row];
  if (nearest == 4294967295u) {
    return 4294967295u;
  }
  const uint second = second_distance.values[row];
  if (second > parameters.bit_count) {
    return 4294967295u;
  }
  const uint entry = thresholds.values[second];
  if (entry == 4294967295u || nearest_distance.values[row] > entry) {
    return 4294967295u;
  }
  return nearest;
}
