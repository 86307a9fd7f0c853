#pragma once

// Marks a function that runs on the host and, under nvcc, also on the device. Per-element kernel
// bodies are written once with it: the .cu kernels wrap them in grid-stride loops, and the CPU
// reference of the same kernels calls them in plain loops.
//
//   HALVESTRA_HOST_DEVICE inline float dogAt(const float* lower, const float* upper, int i) { ... }
//
// Bodies use only what both sides offer: the C math functions of <math.h> (floorf, expf, fmaf, ...),
// raw pointers and trivially copyable records.

#if defined(__CUDACC__)
#define HALVESTRA_HOST_DEVICE __host__ __device__
#else
#define HALVESTRA_HOST_DEVICE
#endif
