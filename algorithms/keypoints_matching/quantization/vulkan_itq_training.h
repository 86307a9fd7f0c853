#pragma once

// The Vulkan route of the ITQ training accelerator, shaped as a tall-skinny matrix product. The
// sample V stays on the device for the whole training, zero-padded to 128 columns and cut into
// segments of at most kItqSegmentRows rows, so that no bound range passes the 128 MiB every device
// binds. A correlation sends R (128 x 128), runs per segment "050_itq_rotate_sign_comp" (the signs of
// V R as bits, 32 to a word) and "060_itq_correlation_partial_comp" (B^T V of every 512-row chunk, in
// parallel tiles), then "070_itq_correlation_reduce_comp" (the chunks added in ascending order), and
// reads C (128 x 128) back. Products and sums are rounded one by one in fixed orders, without atomics,
// so C is repeatable bit for bit on any device.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"

namespace avk2 {
class KernelSource;
}  // namespace avk2

namespace gpu {
class Context;
}  // namespace gpu

namespace halvestra::algorithms {

// Rows of one partial-correlation chunk.
inline constexpr std::int32_t kItqCorrelationChunkRows = 512;
// The most rows.
inline constexpr std::int32_t kItqMaximumRows = 16 * 65535;
// The largest block dimension; the device buffers always hold this many columns.
inline constexpr std::int32_t kItqMaximumDimension = 128;
// The most rows of one device segment of V: 128 MiB of 128-column rows, a whole number of chunks.
inline constexpr std::int32_t kItqSegmentRows = 262144;

// Device bytes of a route for this many rows: V (512 bytes a row), R and C (64 KiB each), the sign
// bits of one segment (16 bytes a row) and the partial products (64 KiB a chunk).
std::uint64_t itqTrainingDeviceBytes(std::int32_t rows, std::int32_t segment_rows = kItqSegmentRows);

// Wall times of the parts of one correlation, each part waited for on its own.
struct ItqCorrelationProfile {
  double upload_ms = 0.0;          // writing R
  double rotate_sign_ms = 0.0;     // the rotate-and-sign dispatches
  double partial_ms = 0.0;         // the partial-correlation dispatches
  double reduce_ms = 0.0;          // the reduction dispatch
  double readback_ms = 0.0;        // reading C
  std::uint32_t dispatches = 0;    // compute dispatches of the call
  std::uint64_t bytes_in = 0;      // bytes written to the device by the call
  std::uint64_t bytes_out = 0;     // bytes read from the device by the call
};

class VulkanItqTraining {
 public:
  // Uploads input (rows x dim, row-major) to the calling thread's Vulkan context in segments of
  // segment_rows rows (a positive multiple of kItqCorrelationChunkRows, at most kItqSegmentRows),
  // compiles the kernels and prints the preallocation line.
  VulkanItqTraining(const float* input, std::int32_t rows, std::int32_t dim,
                    std::int32_t segment_rows = kItqSegmentRows);
  // Prints the call count and time, then releases kernels, buffers and the context.
  ~VulkanItqTraining();
  VulkanItqTraining(const VulkanItqTraining&) = delete;
  VulkanItqTraining& operator=(const VulkanItqTraining&) = delete;

  // out = B^T V (dim x dim, row-major) for the row-major rotation (dim x dim).
  void correlation(const float* rotation, std::vector<float>* out);
  // The same result, with every part waited for and timed into profile.
  void profiledCorrelation(const float* rotation, std::vector<float>* out, ItqCorrelationProfile* profile);

  std::uint64_t calls() const noexcept { return calls_; }
  std::int32_t partialChunks() const noexcept { return partial_chunks_; }

 private:
  struct Segment {
    std::int32_t rows = 0;                              // rows of the segment
    std::int32_t first_chunk = 0;                       // its first chunk among all chunks
    gpu::shared_device_buffer_typed<float> projected;   // its rows of V, 128 columns
  };
  struct Buffers {
    std::vector<Segment> segments;
    gpu::shared_device_buffer_typed<float> rotation;        // R: 128 x 128
    gpu::shared_device_buffer_typed<std::uint32_t> signs;   // sign bits of one segment: 4 words a row
    gpu::shared_device_buffer_typed<float> partials;        // chunks x 128 x 128
    gpu::shared_device_buffer_typed<float> correlation;     // C: 128 x 128
  };

  void run(const float* rotation, std::vector<float>* out, ItqCorrelationProfile* profile);

  std::int32_t rows_ = 0;
  std::int32_t dimension_ = 0;
  std::int32_t partial_chunks_ = 0;
  std::shared_ptr<gpu::Context> context_;
  std::unique_ptr<Buffers> buffers_;
  std::unique_ptr<avk2::KernelSource> rotate_sign_;
  std::unique_ptr<avk2::KernelSource> correlation_partial_;
  std::unique_ptr<avk2::KernelSource> correlation_reduce_;
  std::vector<float> padded_rotation_;     // R in 128 x 128 when dim < 128
  std::vector<float> padded_correlation_;  // C as read back, 128 x 128
  std::uint64_t calls_ = 0;
  double upload_dispatch_readback_ms_ = 0.0;
};

}  // namespace halvestra::algorithms
