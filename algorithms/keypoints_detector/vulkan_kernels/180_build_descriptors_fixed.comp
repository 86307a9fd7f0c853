#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 180, repeatable schedule: invocations 0 to 31 each visit every 32nd sample and add into their
// own column of a 128 x 32 shared array (no atomics); after a barrier invocation b sums the 32 lanes
// of bin b in lane order from 0, and invocation 0 normalises. The result is the same bits on every
// run. The histogram schedule push constant is not read.

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"

layout(set = 0, binding = 0) readonly buffer Magnitude { float values[]; } magnitude;
layout(set = 0, binding = 1) readonly buffer Angle { float values[]; } angle;
layout(set = 0, binding = 2) readonly buffer Jobs { float values[]; } jobs;
layout(set = 0, binding = 3) writeonly buffer Descriptors { float values[]; } descriptors;

layout(push_constant) uniform Parameters {
  int job_count;
  int width;
  int height;
  int root_sift;
  int histogram_schedule;
  HALVESTRA_DISPATCH_BASE
} parameters;

#include "algorithms/keypoints_detector/vulkan_kernels/sift_descriptor.glsl"

const int kLanes = 32;

// Bin-major lane columns: element bin * 32 + lane; after the reduction element bin * 32 holds the bin.
shared float columns[kDescriptorBins * kLanes];

#define HISTOGRAM_AT(i) columns[(i) * kLanes]

void main() {
  const uint job = descriptorJobIndex();
  if (job >= uint(parameters.job_count)) {
    return;
  }
  const uint lane = gl_LocalInvocationID.x;
  for (int lane_column = 0; lane_column < kLanes; ++lane_column) {
    columns[int(lane) * kLanes + lane_column] = 0.0;
  }
  barrier();
  const DescriptorWindow window = descriptorWindow(job);
  if (lane < uint(kLanes)) {
    int indices[8];
    float values[8];
    for (int n = int(lane); n < window.sample_count; n += kLanes) {
      const int count = descriptorContributions(window, n, indices, values);
      for (int k = 0; k < count; ++k) {
        precise float sum = columns[indices[k] * kLanes + int(lane)] + values[k];
        columns[indices[k] * kLanes + int(lane)] = sum;
      }
    }
  }
  barrier();
  precise float total = 0.0;
  for (int source_lane = 0; source_lane < kLanes; ++source_lane) {
    total += columns[int(lane) * kLanes + source_lane];
  }
  barrier();
  columns[int(lane) * kLanes] = total;
  barrier();
  if (lane == 0u && window.inside) {
    HALVESTRA_NORMALIZE_DESCRIPTOR(HISTOGRAM_AT, parameters.root_sift != 0)
  }
  barrier();
  descriptors.values[uint(kDescriptorBins) * job + lane] = window.inside ? columns[int(lane) * kLanes] : 0.0;
}
