#pragma once

// The scale-space plan of the SIFT back ends: how many octaves an image gets, which blur builds which
// Gaussian level, and the blur's weight table. Three scales per octave, six Gaussian levels G0 .. G5
// and five DoG levels per octave, base sigma 1.6, octave 0 at input resolution (the input is taken to
// carry blur 0.5). Octave o > 0 starts from G3 of octave o - 1 decimated by 2.

#include <cstdint>
#include <vector>

#include "base/gpu/gpu_execution_api.h"

namespace halvestra::algorithms {

// Base sigma of the scale space.
inline constexpr float kSiftBaseSigma = 1.6F;

// Octaves of a width x height image: max(1, floor(log2(min(width, height))) - 3) on CUDA,
// max(1, floor(log2(min(width, height))) - 5) on Vulkan.
std::int32_t siftOctaveCount(base::gpu::GpuExecutionApi api, std::uint64_t width, std::uint64_t height);

// powf(2, 1/3): the scale step between Gaussian levels.
float siftScaleStep();

// Sigma of the blur from the input to G0 of octave 0: sqrt(1.6^2 - 0.5^2) = 1.5198685.
float siftOctaveBaseBlurSigma(base::gpu::GpuExecutionApi api);

// Sigma of the blur from G_level to G_(level + 1), level 0 .. 4: k^level * 1.6 k * sqrt(1 - 1 / k^2)
// (1.2262735, 1.5450078, 1.9465880, 2.4525471, 3.0900161), with the back end's float evaluation order.
float siftLevelBlurSigma(base::gpu::GpuExecutionApi api, std::int32_t level);

// The refinement's base scale 1.6 * powf(2, 1/3) = 2.0158737: the sigma of a keypoint on flag level 0
// without scale offset, in octave pixels.
float siftRefinementSigmaBase();

// The normalised weight table of a Gaussian blur: radius max(1, ceil(4 sigma)), weights
// exp(-0.5 (i / sigma)^2) for i = -radius .. radius summed and divided in double, stored as float.
// At most 128 entries (radius 63).
std::vector<float> siftGaussianWeights(float sigma);

}  // namespace halvestra::algorithms
