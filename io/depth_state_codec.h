#pragma once

// The depth-state codec: a raster of solver state, one to four values per pixel, as a complete
// PXR24-compressed OpenEXR image held in memory, and back. Channel k is named "v" + k; floats travel as
// FLOAT channels (24-bit precision after PXR24: 15 significand bits), halves as HALF channels (exact).
//
// Every call picks its own number of OpenEXR worker threads: the tasks of a call run in a pool that
// belongs to the calling thread (0 threads: on the calling thread itself), so calls on different
// threads never share or resize each other's workers. A thread's pool is created by its first call,
// resized when a later call asks for another count, and lives until the thread ends.
//
// Kinds outside 0 to 3 throw std::invalid_argument("non-float depth state channel"); broken contracts
// raise RuntimeAssertError; damaged images raise OpenEXR's own exceptions.

#include <cstdint>
#include <span>
#include <vector>

namespace halvestra::io {

struct DepthStateCodecStats {
  std::int32_t kind = 0;                   // the state kind
  std::uint64_t rawBytes = 0;              // values × 4 (floats) or × 2 (halves)
  std::uint64_t encodedBytes = 0;          // length of the image bytes
  std::uint64_t encodedCapacityBytes = 0;  // capacity the byte list holds
  double seconds = 0.0;                    // wall time of the call on the steady clock
};

struct EncodedDepthState {
  std::int32_t kind = 0;             // state kind: 0 and 3 one channel, 1 four, 2 three
  std::uint32_t width = 0;           // pixels per row
  std::uint32_t height = 0;          // rows
  std::vector<std::uint8_t> bytes;   // a complete OpenEXR file
  DepthStateCodecStats stats;        // of the encoding that made it; zero when built by the caller
};

// Channels per pixel of a kind; throws std::invalid_argument for a kind that is not a float kind.
int depthStateChannels(std::int32_t kind);

// w × h after checking the codec's limits: w in 1 to 2^30 − 1, h in 1 to 2^31 − 1, w ≤ SIZE_MAX / h / 16.
std::uint64_t pixels(std::uint32_t w, std::uint32_t h);

// `values` holds width × height × channels values, pixel-interleaved and row-major.
EncodedDepthState encodeDepthStateFloats(std::int32_t kind, std::uint32_t width, std::uint32_t height,
                                         std::span<const float> values, int threads);
// `bits` holds IEEE-754 binary16 patterns in the same layout.
EncodedDepthState encodeDepthStateHalfs(std::int32_t kind, std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint16_t> bits, int threads);

std::vector<float> decodeDepthStateFloats(const EncodedDepthState& encoded, int threads,
                                          DepthStateCodecStats* stats = nullptr);
std::vector<std::uint16_t> decodeDepthStateHalfs(const EncodedDepthState& encoded, int threads,
                                                 DepthStateCodecStats* stats = nullptr);

// The worker count of the calling thread's codec pool, or -1 before the thread's first codec call.
int depthStateCodecPoolThreads();

}  // namespace halvestra::io
