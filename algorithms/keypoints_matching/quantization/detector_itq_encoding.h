#pragma once

// A trained quantization model as the CUDA SIFT pipeline's device-side encoding: its mean, its
// components and its first rotation block, in the layouts of the encoding kernels (components
// untransposed, the rotation stored per output column). The pipeline's 128-bit codes are then the
// first 128 bits of the model's codes, the code block 0 produces.
//
//   pipeline.setItqEncoding(cudaSiftItqEncodingOf(model));

#include "algorithms/keypoints_detector/cuda_sift_pipeline.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

namespace halvestra::algorithms {

// Fails unless the model has 128-value descriptors, 128-bit blocks, a mean, 128 components and at
// least one rotation block of the matching sizes.
CudaSiftItqEncoding cudaSiftItqEncodingOf(const DescriptorQuantizationModel& model);

}  // namespace halvestra::algorithms
