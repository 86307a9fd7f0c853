#version 450
#extension GL_GOOGLE_include_directive : require

// SIFT 180, legacy schedule: all 128 invocations visit the window's samples, strided by 128, and add
// into one shared histogram by float addition done as a compare-exchange loop on the word's bits. The
// sums depend on the order of the atomics, so they are not bit-repeatable. Invocation 0 normalises.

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

shared uint histogram_bits[kDescriptorBins];
shared float histogram[kDescriptorBins];

void addToBin(int bin, float value) {
  uint observed = histogram_bits[bin];
  while (true) {
    const uint expected = observed;
    precise float sum = uintBitsToFloat(expected) + value;
    observed = atomicCompSwap(histogram_bits[bin], expected, floatBitsToUint(sum));
    if (observed == expected) {
      break;
    }
  }
}

#define HISTOGRAM_AT(i) histogram[i]

void main() {
  const uint job = descriptorJobIndex();
  if (job >= uint(parameters.job_count)) {
    return;
  }
  const uint lane = gl_LocalInvocationID.x;
  histogram_bits[lane] = floatBitsToUint(0.0);
  barrier();
  const DescriptorWindow window = descriptorWindow(job);
  int indices[8];
  float values[8];
  for (int n = int(lane); n < window.sample_count; n += kDescriptorBins) {
    const int count = descriptorContributions(window, n, indices, values);
    for (int k = 0; k < count; ++k) {
      addToBin(indices[k], values[k]);
    }
  }
  barrier();
  histogram[lane] = uintBitsToFloat(histogram_bits[lane]);
  barrier();
  if (lane == 0u && window.inside) {
    HALVESTRA_NORMALIZE_DESCRIPTOR(HISTOGRAM_AT, parameters.root_sift != 0)
  }
  barrier();
  descriptors.values[uint(kDescriptorBins) * job + lane] = window.inside ? histogram[lane] : 0.0;
}
