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

// A grid of more than 65535 work groups on an axis runs as several dispatch commands, each of which
// numbers its work groups from 0 (gl_WorkGroupID, gl_GlobalInvocationID and gl_NumWorkGroups are the
// command's own). The engine tells each command where it lies in the whole grid through the dispatch
// base, the last member of the kernel's push-constant block, at byte offset 112:
//
//   layout(push_constant) uniform Parameters {
//     uint count;
//     HALVESTRA_DISPATCH_BASE
//   } parameters;
//
// Its x, y, z are the command's first work group, w the whole grid's work groups on x. The kernel's
// own members must end before byte 112. The helpers below read it from the block named `parameters`;
// a kernel that names its block otherwise defines HALVESTRA_PUSH_CONSTANTS to that name. Kernels
// without the dispatch base run only grids that fit one command (the engine refuses larger ones).
#define HALVESTRA_DISPATCH_BASE layout(offset = 112) uvec4 halvestra_dispatch_base;

#ifndef HALVESTRA_PUSH_CONSTANTS
#define HALVESTRA_PUSH_CONSTANTS parameters
#endif

// The invocation's work group in the whole grid.
#define halvestraWorkGroupID() (gl_WorkGroupID + HALVESTRA_PUSH_CONSTANTS.halvestra_dispatch_base.xyz)

// The invocation's position in the whole grid: gl_GlobalInvocationID across all dispatch commands.
#define halvestraGlobalInvocationID() (halvestraWorkGroupID() * gl_WorkGroupSize + gl_LocalInvocationID)

// The linear index of an invocation of a range that the host folded into two axes with
// gpu::WorkSize1DTo2D, from its position in the whole grid:
//
//   const uint index = workSize2DTo1D(halvestraGlobalInvocationID());
//
// The folded range is extended to whole rows: skip indices at or past the count.
#define workSize2DTo1D(global_id) \
  ((global_id).y * (HALVESTRA_PUSH_CONSTANTS.halvestra_dispatch_base.w * gl_WorkGroupSize.x) + (global_id).x)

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
