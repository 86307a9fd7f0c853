#pragma once

// Inputs and harnesses of the quantization tests: descriptor rows with the structure of real ones,
// real SIFT descriptors of the shared photos, small hand-made models, captured console lines, and a
// worker thread bound to its own Vulkan context.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

namespace halvestra::algorithms::testing {

// RootSIFT-like rows (non-negative, unit length, half precision) drawn around a few shared patterns,
// so that their covariance has a few strong axes. Equal seeds give equal rows.
std::vector<SiftDescriptor> syntheticDescriptorRows(std::size_t count, std::uint32_t seed);

// The half-precision rows of count x 128 floats (nearest, ties to even).
std::vector<SiftDescriptor> toHalfRows(const std::vector<float>& values);

// The SIFT descriptors the CPU reference of the CUDA detector finds on a photo of the shared
// multi-view data, at the given density (keypoints per 10^6 pixels).
std::vector<SiftDescriptor> multiviewDescriptors(const std::string& set, int index, std::int32_t per_megapixel);

// A model of the given width with random orthogonal components and rotations (seeded), as if trained
// on the CPU route (cpu_apply true) unless cpu_apply is false.
DescriptorQuantizationModel randomModel(std::int32_t bit_count, std::uint32_t seed, bool cpu_apply = true);

// A model (cpu_apply) whose rotated values are exact: the components are the identity, so the
// projection is x - 0.25 (the mean), and the rotation blocks only permute and negate: block 0 is the
// identity, block 1 its negation, block 2 reverses the order, block 3 reverses and negates.
DescriptorQuantizationModel exactModel(std::int32_t bits);
// rows x 128 values of 0.125, 0.25 (the mean: rotated value 0, bit 1) and 0.5; row 2 holds a NaN,
// which makes every value of its row NaN (bits 0).
std::vector<float> exactRows(std::size_t rows);
// The codes of exactModel(bits) for those rows.
std::vector<std::uint8_t> exactCodes(const std::vector<float>& values, std::size_t rows, std::int32_t bits);

// The rotated value of every code bit of every row (rows x bits, in code bit order), in double
// precision: what the codes' signs are taken of.
std::vector<double> rotatedValues(const std::vector<float>& descriptors, std::size_t rows,
                                  const DescriptorQuantizationModel& model, std::int32_t bits);

// Compares two code buffers of rows x ceil(bits / 8) bytes bit by bit: the number of bits that differ
// although their rotated value is at least `tolerance` away from 0.
std::size_t codeBitsDifferingAwayFromZero(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                          const std::vector<double>& rotated, std::size_t rows, std::int32_t bits,
                                          double tolerance);

// The rows' codes as one buffer.
std::vector<std::uint8_t> joinCodes(const std::vector<std::vector<std::uint8_t>>& codes);

// What the action writes on standard output and standard error.
struct CapturedOutput {
  std::string out;
  std::string err;
};
CapturedOutput captureOutput(const std::function<void()>& action);

// The lines of text that begin with prefix.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

// Runs body on a new thread bound to its own Vulkan worker context for the device (with memory guards,
// and validation layers when HALVESTRA_VK_VALIDATION is 1), joins it and rethrows its exception. The
// thread's quantizer state ends with it.
void runOnVulkanWorker(std::uint64_t device_index, const std::function<void()>& body);

}  // namespace halvestra::algorithms::testing
