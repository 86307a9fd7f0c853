#pragma once

// The records both GPU Hamming matchers share now live in base/gpu/hamming_matcher_types.h (the CUDA
// matcher sits in base/gpu/); this header brings them into halvestra::algorithms.

#include "base/gpu/hamming_matcher_types.h"

namespace halvestra::algorithms {

using base::gpu::ApproximateGridClusterConfig;
using base::gpu::ApproximateGridClusterCountBatchResult;
using base::gpu::ApproximateGridClusterJob;
using base::gpu::ApproximateGridClusterMaskBatchResult;
using base::gpu::ApproximateGridClusterMaskResult;
using base::gpu::CudaGuidedHammingPrediction;
using base::gpu::CudaKeypoint;
using base::gpu::DescriptorView;
using base::gpu::GpuHammingMatch;
using base::gpu::HammingBatchResult;
using base::gpu::HammingJobResult;
using base::gpu::HammingMatcherConfig;
using base::gpu::HammingMatchResult;
using base::gpu::KeypointView;
using base::gpu::MaskedHammingJob;
using base::gpu::PredictionView;

}  // namespace halvestra::algorithms
