#pragma once

// The CUDA back end of the SIFT detector: one Gray8 or Gray32f image (or tile) in, keypoints with
// half-precision descriptors out. Preallocation sizes every device buffer once for the largest image;
// a run uploads the image, builds the Gaussian and DoG pyramid, flags extrema per flag level, compacts
// and refines the candidates, orients the refined keypoints, turns every orientation into a job, drops
// jobs on ignored pixels, cuts the jobs to the image's keypoint budget (people first, spatially
// balanced) and describes the selected jobs, optionally encoding the descriptors to binary codes.
//
//   CudaSiftPipeline pipeline;                 // the CUDA runtime on the calling thread's current device
//   pipeline.configure(config);
//   pipeline.preallocate(3072, 3072);
//   SiftDetectionResult result = pipeline.run(tile, region);
//
// All device work goes through a CudaSiftDevice: the CUDA runtime in production, the emulated device
// in tests. The pipeline neither selects nor switches devices, and is used by one thread at a time.
// Lines on standard output: the execution policy and emission plan at preallocation,
// "[cuda-sift] candidate_level_workspace ..." and "[detector_highwater] ..." per run, and the people
// quota line when the region has a priority mask.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "algorithms/keypoints_detector/cuda_sift_device.h"
#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_features.h"
#include "algorithms/keypoints_detector/sift_reference_pipeline.h"
#include "base/image/image.h"

namespace halvestra::algorithms {

// What the latest run decided about its capacities and how many rows passed each step.
struct CudaSiftRunReport {
  // Candidates over all flag levels, and the most of one level.
  std::int64_t candidates_total = 0;
  std::int64_t max_level_candidates = 0;
  // Whether the candidate-level buffers grew, and the DoG bytes released before they did.
  bool workspace_growth = false;
  std::uint64_t released_dog_bytes = 0;
  // Records the candidate-level buffers hold after the growth decision.
  std::uint64_t candidate_level_capacity = 0;
  std::uint64_t refined_capacity = 0;
  // Refined keypoints over all levels.
  std::int64_t refined_count = 0;
  // Jobs after the ignored-pixel step, and the job arrays' capacity.
  std::int64_t oriented_jobs = 0;
  std::uint64_t job_capacity = 0;
  // The image's keypoint budget and the jobs selected.
  std::int64_t budget = 0;
  std::int64_t selected_jobs = 0;
};

// The most candidates a max_width x max_height image can give: the interior pixels of every flag level
// (three per octave) summed over the octaves. Fails beyond the largest kernel index.
std::size_t cudaSiftCandidateHardCap(std::uint64_t max_width, std::uint64_t max_height);

// The binary encoding the pipeline can apply to its descriptors on the device, right after describing
// them: subtract the mean, project onto the PCA components, rotate each block of block_dim projected
// values with its block's ITQ rotation and keep the signs as a 128-bit code (bit b is bit b mod 8 of
// byte b / 8, 1 when the rotated value is >= 0).
struct CudaSiftItqEncoding {
  // Rotation block dimension and number of blocks; block_dim * blocks is the projection width, which
  // must be 128 (the code's bits).
  std::int32_t block_dim = 128;
  std::int32_t blocks = 1;
  // The mean descriptor, 128 values.
  std::vector<float> mean;
  // 128 x 128, component c in row c.
  std::vector<float> components;
  // 128 x block_dim, one row per rotated column col: rotation[col * block_dim + j] is element
  // (j, col mod block_dim) of block col / block_dim.
  std::vector<float> rotation;
};

// Zero mean, identity components and one identity rotation block: bit b of a code is set exactly when
// descriptor value b is >= 0.
CudaSiftItqEncoding identityCudaSiftItqEncoding();

// Bytes of one code.
inline constexpr std::size_t kCudaSiftItqCodeBytes = 16;

class CudaSiftPipeline {
 public:
  // On the CUDA runtime.
  CudaSiftPipeline();
  // On the given device (the tests' emulated device).
  explicit CudaSiftPipeline(std::shared_ptr<keypoints_detector::cuda_sift::CudaSiftDevice> device);
  CudaSiftPipeline(const CudaSiftPipeline&) = delete;
  CudaSiftPipeline& operator=(const CudaSiftPipeline&) = delete;
  // Frees every device buffer.
  ~CudaSiftPipeline();

  // Copies the settings; they reach the policy and the capacities at the next preallocate.
  void configure(const SiftKeypointsDetectorConfig& settings);
  // Resolves the execution policy and sizes every buffer for images of at most max_width x max_height.
  // A failure leaves the pipeline unusable until a preallocation succeeds.
  void preallocate(std::uint64_t max_width, std::uint64_t max_height);
  // Detects on a Gray8 or Gray32f image of at most the preallocated size; the region's masks are
  // looked up with its offsets. Keypoint i has descriptor i.
  SiftDetectionResult run(const base::image::Image& image, SiftDetectionRegion region);

  // Encodes every run's descriptors with the encoding (stages 200 to 220), or stops encoding when
  // empty. Its device buffers are sized at once when the pipeline is preallocated, else at the next
  // preallocate.
  void setItqEncoding(std::optional<CudaSiftItqEncoding> encoding);
  // The codes of the latest run, kCudaSiftItqCodeBytes per returned keypoint in the same order; empty
  // without an encoding.
  const std::vector<std::uint8_t>& lastItqCodes() const;

  // The decisions of the latest successful run.
  const CudaSiftRunReport& lastRunReport() const;
  // Test hook: while set, each run reads every stage's device output back into the inspection, in the
  // shape of the CPU reference's (planes only when inspection->keep_planes).
  void setInspection(SiftReferenceInspection* inspection);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::algorithms
