#version 450
#extension GL_GOOGLE_include_directive : require

// Hamming 025, 256-bit codes: the masked top-2 of every generated query row over its candidate list.

#define HAMMING_WORDS 8
#include "algorithms/keypoints_matching/matching/vulkan_kernels/hamming_masked_match.glsl"
