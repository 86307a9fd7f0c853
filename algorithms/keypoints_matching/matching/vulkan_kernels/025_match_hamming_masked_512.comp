#version 450
#extension GL_GOOGLE_include_directive : require

// Hamming 025, 512-bit codes: the masked top-2 of every generated query row over its candidate list.

#define HAMMING_WORDS 16
#include "algorithms/keypoints_matching/matching/vulkan_kernels/hamming_masked_match.glsl"
