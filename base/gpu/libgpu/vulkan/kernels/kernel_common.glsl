// Shared helpers of the embedded compute kernels. A kernel includes it after its #version line:
//
//   #extension GL_GOOGLE_include_directive : require
//   #define HALVESTRA_GPU_ASSERTIONS  // optional, before the include: declares the assertion slot
//   #include "base/gpu/libgpu/vulkan/kernels/kernel_common.glsl"
//
// Kernels must not assume a subgroup size: devices run 8, 16, 32 or 64 invocations per subgroup.
// Nor may they loop long in one invocation: lavapipe (the software device of the tests) stops a
// loop after about 65535 iterations per invocation; spread long work over invocations.

#ifndef HALVESTRA_KERNEL_COMMON_GLSL
#define HALVESTRA_KERNEL_COMMON_GLSL

// The linear index of an invocation of a range that the host folded into two axes with
// gpu::WorkSize1DTo2D. The folded range is extended to whole rows: skip indices at or past the
// count. The x axis of such a range is never split into several dispatch commands, so
// gl_NumWorkGroups.x is the row length in groups.
uint workSize2DTo1D(uvec3 global_id) {
  return global_id.y * (gl_NumWorkGroups.x * gl_WorkGroupSize.x) + global_id.x;
}

#ifdef HALVESTRA_GPU_ASSERTIONS

// The assertion slot of the launch: guard, code, line, guard. The host resets it to
// {guard, 0, 0, guard} before the launch and reads it when it examines the finished launch.
layout(set = 1, binding = 0) buffer HalvestraAssertionSlot {
  uint guard_front;
  uint code;
  uint line;
  uint guard_back;
} halvestra_assertion_slot;

// Records the first failed check of the launch; later failures leave it as it is.
void halvestraReportAssertion(uint code, uint line) {
  if (atomicCompSwap(halvestra_assertion_slot.code, 0u, code) == 0u) {
    halvestra_assertion_slot.line = line;
  }
}

// Checks a condition on the GPU. A failure stores the code (non-zero) and the source line; the host
// raises "Vulkan kernel detected error on GPU with code=<code> at kernel line=<line>".
#define GPU_RASSERT(condition, code)                \
  if (!(condition)) {                               \
    halvestraReportAssertion(uint(code), __LINE__); \
  }

#endif  // HALVESTRA_GPU_ASSERTIONS

#endif  // HALVESTRA_KERNEL_COMMON_GLSL
