#include "io/depth_state_codec.h"

#include <IlmThreadPool.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <Imath/half.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/little_endian.h"
#include "base/core/rassert.h"
#include "base/time/elapsed_seconds.h"

namespace halvestra::io {

namespace {

namespace exr = OPENEXR_IMF_NAMESPACE;
namespace ilmthread = ILMTHREAD_NAMESPACE;

constexpr const char* kStreamName = "depth-state-memory";

// Reads a byte list it does not own.
class MemoryInput final : public exr::IStream {
 public:
  explicit MemoryInput(const std::vector<std::uint8_t>& bytes) : exr::IStream(kStreamName), bytes_(bytes) {}

  bool read(char c[], int n) override {
    RASSERT(n>=0 && position_<=bytes_.size() && static_cast<std::size_t>(n)<=bytes_.size()-position_,
            0x30c7523f0600318dULL, "truncated EXR input");
    std::memcpy(c, bytes_.data() + position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::size_t>(n);
    return position_ < bytes_.size();
  }
  std::uint64_t tellg() override { return position_; }
  void seekg(std::uint64_t p) override {
    RASSERT(p<=bytes_.size(), 0x9313df9fe5faf9faULL, "EXR input seek", p, bytes_.size());
    position_ = static_cast<std::size_t>(p);
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t position_ = 0;
};

// Fills a byte list it does not own; a write after a seek back overwrites in place.
class MemoryOutput final : public exr::OStream {
 public:
  explicit MemoryOutput(std::vector<std::uint8_t>& bytes) : exr::OStream(kStreamName), bytes_(bytes) {}

  void write(const char c[], int n) override {
    RASSERT(n>=0 && position_<=std::numeric_limits<std::size_t>::max()-static_cast<std::size_t>(n), 0x89ba2039480ab99aULL,
            "EXR output range");
    const std::size_t end = position_ + static_cast<std::size_t>(n);
    if (bytes_.size() < end) {
      bytes_.resize(end);
    }
    std::memcpy(bytes_.data() + position_, c, static_cast<std::size_t>(n));
    position_ = end;
  }
  std::uint64_t tellp() override { return position_; }
  void seekp(std::uint64_t p) override {
    RASSERT(p<=bytes_.size(), 0xa40cdc30fe1edc8aULL, "EXR output seek", p, bytes_.size());
    position_ = static_cast<std::size_t>(p);
  }

 private:
  std::vector<std::uint8_t>& bytes_;
  std::size_t position_ = 0;
};

// Per thread: the pool that OpenEXR tasks added by this thread go to during a codec call, and the
// thread's own codec pool.
struct ThreadPools {
  ilmthread::ThreadPool* active = nullptr;
  std::unique_ptr<ilmthread::ThreadPool> own;
};
thread_local ThreadPools tThreadPools;

// Installed on OpenEXR's global pool: forwards each task to the active pool of the thread that adds it,
// or to a fallback pool of the global pool's initial size when that thread is not in a codec call.
class CodecThreadProvider final : public ilmthread::ThreadPoolProvider {
 public:
  explicit CodecThreadProvider(int threads)
      : fallback_(std::make_unique<ilmthread::ThreadPool>(static_cast<unsigned>(threads))) {}
  ~CodecThreadProvider() override = default;
  CodecThreadProvider(const CodecThreadProvider&) = delete;
  CodecThreadProvider& operator=(const CodecThreadProvider&) = delete;

  int numThreads() const override {
    const ilmthread::ThreadPool* active = tThreadPools.active;
    return active != nullptr ? active->numThreads() : fallback_->numThreads();
  }
  void setNumThreads(int count) override { fallback_->setNumThreads(count); }
  void addTask(ilmthread::Task* task) override {
    ilmthread::ThreadPool* active = tThreadPools.active;
    (active != nullptr ? active : fallback_.get())->addTask(task);
  }
  // OpenEXR then completes the fallback pool's tasks and stops its threads.
  void finish() override { fallback_->setNumThreads(0); }

 private:
  std::unique_ptr<ilmthread::ThreadPool> fallback_;
};

void installProviderOnce() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    ilmthread::ThreadPool& global = ilmthread::ThreadPool::globalThreadPool();
    global.setThreadProvider(new CodecThreadProvider(global.numThreads()));  // the global pool owns it
  });
}

// Makes the calling thread's codec pool, sized to `threads`, the active pool for one call.
class ActiveCodecPool {
 public:
  explicit ActiveCodecPool(int threads) : previous_(tThreadPools.active) {
    installProviderOnce();
    if (tThreadPools.own == nullptr) {
      tThreadPools.own = std::make_unique<ilmthread::ThreadPool>(static_cast<unsigned>(threads));
    } else if (tThreadPools.own->numThreads() != threads) {
      tThreadPools.own->setNumThreads(threads);
    }
    tThreadPools.active = tThreadPools.own.get();
  }
  ~ActiveCodecPool() { tThreadPools.active = previous_; }
  ActiveCodecPool(const ActiveCodecPool&) = delete;
  ActiveCodecPool& operator=(const ActiveCodecPool&) = delete;

 private:
  ilmthread::ThreadPool* previous_;
};

using base::time::secondsSince;

std::string channelName(std::size_t k) { return "v" + std::to_string(k); }

// Writes `values` (count × `Value`, pixel-interleaved) as an image of `channels` channels of `type`.
template <class Value>
void writeImage(std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t height, std::size_t channels,
                exr::PixelType type, const Value* values, int threads) {
  MemoryOutput output(bytes);
  exr::Header header(static_cast<int>(width), static_cast<int>(height), 1.0F, IMATH_NAMESPACE::V2f(0.0F, 0.0F), 1.0F,
                     exr::INCREASING_Y);
  header.compression() = exr::PXR24_COMPRESSION;
  exr::FrameBuffer frameBuffer;
  const std::size_t xStride = sizeof(Value) * channels;
  for (std::size_t k = 0; k < channels; ++k) {
    const std::string name = channelName(k);
    header.channels().insert(name, exr::Channel(type, 1, 1, false));
    // OpenEXR only reads through an output slice.
    frameBuffer.insert(name, exr::Slice(type, reinterpret_cast<char*>(const_cast<Value*>(values + k)), xStride,
                                        xStride * width, 1, 1, 0.0));
  }
  exr::OutputFile file(output, header, threads);
  file.setFrameBuffer(frameBuffer);
  file.writePixels(static_cast<int>(height));
}

std::size_t countChannels(const exr::Header& header) {
  std::size_t found = 0;
  for (auto it = header.channels().begin(); it != header.channels().end(); ++it) {
    ++found;
  }
  return found;
}

// OpenEXR allocates by what a header declares before it has read it (the value of an attribute of a
// type it does not know, a preview image, a line offset table sized by the data window), and reads some
// values by their type whatever size the header gives them. So that damaged state bytes cannot make it
// allocate more than the bytes and the declared raster justify, the header is walked here first. It
// may hold only the attributes that the encoder writes: channel lists, and values of fixed size stored
// with exactly that size; every value lies within the bytes, and the data window is no larger than
// width x height. (Bytes without the OpenEXR magic number are left to OpenEXR, which refuses them.)
void requireBoundedHeader(const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t height) {
  constexpr std::uint8_t kMagic[] = {0x76, 0x2f, 0x31, 0x01};
  if (bytes.size() < 8U || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    return;
  }
  const auto version = base::loadLe<std::uint32_t>(bytes.data() + 4);
  constexpr std::uint32_t kTiled = 0x200;
  constexpr std::uint32_t kLongNames = 0x400;
  constexpr std::uint32_t kDeep = 0x800;
  constexpr std::uint32_t kMultiPart = 0x1000;
  RASSERT((version & (kTiled | kDeep | kMultiPart)) == 0U, 0x4f2a9c61d8e3b705ULL,
          "EXR state is not a single-part scanline image");
  const std::size_t longestName = (version & kLongNames) != 0U ? 255U : 31U;
  // A name or type at `at`, up to longestName characters and a terminating zero, before `end`.
  const auto readText = [&](std::size_t& at, std::size_t end) {
    RASSERT(at < end, 0x1e6c84f0b2a9d73cULL, "EXR state header is cut short or damaged");
    const auto* begin = bytes.data() + at;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(begin, 0, std::min(end - at, longestName + 1U)));
    RASSERT(zero != nullptr, 0x9d0b3e7a41c6f258ULL, "EXR state header is cut short or damaged");
    const std::string text(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(zero - begin));
    at += text.size() + 1U;
    return text;
  };
  static constexpr std::pair<std::string_view, std::size_t> kFixedSizes[] = {
      {"box2i", 16}, {"compression", 1}, {"lineOrder", 1}, {"float", 4}, {"v2f", 8}};
  std::size_t at = 8;
  while (true) {
    const std::string name = readText(at, bytes.size());
    if (name.empty()) {
      return;
    }
    const std::string type = readText(at, bytes.size());
    RASSERT(bytes.size() - at >= 4U, 0xc4e8f1072a5b3d96ULL, "EXR state header is cut short or damaged");
    const auto size = base::loadLe<std::int32_t>(bytes.data() + at);
    at += 4U;
    RASSERT(size >= 0 && static_cast<std::size_t>(size) <= bytes.size() - at, 0x58d2b7e03c9a4f16ULL,
            "EXR state header attribute exceeds the image bytes", name, size);
    const std::size_t end = at + static_cast<std::size_t>(size);
    const auto fixed = std::find_if(std::begin(kFixedSizes), std::end(kFixedSizes),
                                    [&type](const auto& entry) { return entry.first == type; });
    if (type == "chlist") {
      // Channels of a name and 16 bytes each, then an empty name, filling the value exactly.
      std::size_t cursor = at;
      while (!readText(cursor, end).empty()) {
        RASSERT(end - cursor >= 16U, 0x3f81c7a2d96e0b54ULL, "EXR state header is cut short or damaged");
        cursor += 16U;
      }
      RASSERT(cursor == end, 0x6ab2d4f917c03e85ULL, "EXR state header has an unexpected attribute", name, type,
              size);
    } else {
      RASSERT(fixed != std::end(kFixedSizes) && fixed->second == static_cast<std::size_t>(size),
              0xe07c5b3a28f1d469ULL, "EXR state header has an unexpected attribute", name, type, size);
    }
    if (name == "dataWindow" && type == "box2i") {
      const std::int64_t columns = std::int64_t{base::loadLe<std::int32_t>(bytes.data() + at + 8)} -
                                   base::loadLe<std::int32_t>(bytes.data() + at) + 1;
      const std::int64_t rows = std::int64_t{base::loadLe<std::int32_t>(bytes.data() + at + 12)} -
                                base::loadLe<std::int32_t>(bytes.data() + at + 4) + 1;
      RASSERT(columns >= 1 && rows >= 1 && columns <= width && rows <= height, 0x2a7f96d1c05e8b43ULL,
              "EXR state data window exceeds the state", columns, rows, width, height);
    }
    at = end;
  }
}

}  // namespace

int depthStateChannels(std::int32_t kind) {
  switch (kind) {
    case 0:
    case 3:
      return 1;
    case 1:
      return 4;
    case 2:
      return 3;
    default:
      throw std::invalid_argument("non-float depth state channel");
  }
}

std::uint64_t pixels(std::uint32_t w, std::uint32_t h) {
  RASSERT(w > 0 && h > 0 && w <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()/2) && h <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()) && static_cast<std::size_t>(w) <= std::numeric_limits<std::size_t>::max()/h/16,
          0xf1daa4725dd35d41ULL, "invalid depth codec dimensions", w, h);
  return static_cast<std::uint64_t>(w) * h;
}

EncodedDepthState encodeDepthStateFloats(std::int32_t kind, std::uint32_t width, std::uint32_t height,
                                         std::span<const float> values, int threads) {
  const auto start = std::chrono::steady_clock::now();
  const auto channels = static_cast<std::size_t>(depthStateChannels(kind));
  const std::uint64_t count = pixels(width, height) * channels;
  RASSERT(values.size()==count && threads>=0, 0xcad0d9ccccca2939ULL, "EXR input contract", values.size(), count, threads);
  const ActiveCodecPool pool(threads);

  EncodedDepthState result;
  result.kind = kind;
  result.width = width;
  result.height = height;
  writeImage(result.bytes, width, height, channels, exr::FLOAT, values.data(), threads);
  result.stats = {kind, count * sizeof(float), result.bytes.size(), result.bytes.capacity(), secondsSince(start)};
  return result;
}

EncodedDepthState encodeDepthStateHalfs(std::int32_t kind, std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint16_t> bits, int threads) {
  const auto start = std::chrono::steady_clock::now();
  const auto channels = static_cast<std::size_t>(depthStateChannels(kind));
  const std::uint64_t count = pixels(width, height) * channels;
  RASSERT(bits.size()==count&&threads>=0, 0xe6f11ed3e5dc01feULL, bits.size(), count, threads);
  const ActiveCodecPool pool(threads);

  std::vector<half> halves(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) {
    halves[i].setBits(bits[i]);
  }
  EncodedDepthState result;
  result.kind = kind;
  result.width = width;
  result.height = height;
  writeImage(result.bytes, width, height, channels, exr::HALF, halves.data(), threads);
  result.stats = {kind, count * sizeof(std::uint16_t), result.bytes.size(), result.bytes.capacity(),
                  secondsSince(start)};
  return result;
}

std::vector<float> decodeDepthStateFloats(const EncodedDepthState& encoded, int threads, DepthStateCodecStats* stats) {
  const auto start = std::chrono::steady_clock::now();
  const auto channels = static_cast<std::size_t>(depthStateChannels(encoded.kind));
  const std::uint64_t count = pixels(encoded.width, encoded.height) * channels;
  RASSERT(threads>=0, 0x723023cd744099e4ULL, "invalid EXR per-file worker count", threads);
  const ActiveCodecPool pool(threads);

  requireBoundedHeader(encoded.bytes, encoded.width, encoded.height);
  MemoryInput input(encoded.bytes);
  exr::InputFile file(input, threads);
  const exr::Header& header = file.header();
  const IMATH_NAMESPACE::Box2i window = header.dataWindow();
  RASSERT(window.min.x==0 && window.min.y==0 && window.max.x==static_cast<int>(encoded.width)-1 && window.max.y==static_cast<int>(encoded.height)-1 && header.compression()==exr::PXR24_COMPRESSION,
          0xc0c84b9df64097edULL, "EXR state header contract");
  const std::size_t found = countChannels(header);
  RASSERT(found==channels, 0x6df151bec0a06131ULL, "EXR channel count", found, channels);

  std::vector<float> result(count);
  exr::FrameBuffer frameBuffer;
  const std::size_t xStride = sizeof(float) * channels;
  for (std::size_t k = 0; k < channels; ++k) {
    const std::string name = channelName(k);
    const exr::Channel* info = header.channels().findChannel(name);
    RASSERT(info && info->type==exr::FLOAT && info->xSampling==1 && info->ySampling==1, 0x62769c090f0eb715ULL,
            "EXR channel contract", name);
    frameBuffer.insert(name, exr::Slice(exr::FLOAT, reinterpret_cast<char*>(result.data() + k), xStride,
                                        xStride * encoded.width, 1, 1, 0.0));
  }
  file.setFrameBuffer(frameBuffer);
  file.readPixels(0, static_cast<int>(encoded.height) - 1);
  if (stats != nullptr) {
    *stats = {encoded.kind, count * sizeof(float), encoded.bytes.size(), encoded.bytes.capacity(), secondsSince(start)};
  }
  return result;
}

std::vector<std::uint16_t> decodeDepthStateHalfs(const EncodedDepthState& encoded, int threads,
                                                 DepthStateCodecStats* stats) {
  const auto start = std::chrono::steady_clock::now();
  const auto channels = static_cast<std::size_t>(depthStateChannels(encoded.kind));
  const std::uint64_t count = pixels(encoded.width, encoded.height) * channels;
  RASSERT(threads>=0, 0x241bf1079d5c7773ULL, threads);
  const ActiveCodecPool pool(threads);

  requireBoundedHeader(encoded.bytes, encoded.width, encoded.height);
  MemoryInput input(encoded.bytes);
  exr::InputFile file(input, threads);
  const exr::Header& header = file.header();
  const IMATH_NAMESPACE::Box2i window = header.dataWindow();
  RASSERT(window.min.x==0&&window.min.y==0&&window.max.x==static_cast<int>(encoded.width)-1&&window.max.y==static_cast<int>(encoded.height)-1&& header.compression()==exr::PXR24_COMPRESSION,
          0xa46c061c5ee54e21ULL, encoded.width, encoded.height);
  const std::size_t found = countChannels(header);
  RASSERT(found==channels, 0x713e9c5e8709a1a2ULL, found, channels);

  std::vector<half> halves(count);
  exr::FrameBuffer frameBuffer;
  const std::size_t xStride = sizeof(half) * channels;
  for (std::size_t k = 0; k < channels; ++k) {
    const std::string name = channelName(k);
    const exr::Channel* info = header.channels().findChannel(name);
    RASSERT(info&&info->type==exr::HALF, 0x3e3780b891571d5bULL, name);
    frameBuffer.insert(name, exr::Slice(exr::HALF, reinterpret_cast<char*>(halves.data() + k), xStride,
                                        xStride * encoded.width, 1, 1, 0.0));
  }
  file.setFrameBuffer(frameBuffer);
  file.readPixels(0, static_cast<int>(encoded.height) - 1);

  std::vector<std::uint16_t> result(count);
  for (std::size_t i = 0; i < result.size(); ++i) {
    result[i] = halves[i].bits();
  }
  if (stats != nullptr) {
    *stats = {encoded.kind, count * sizeof(std::uint16_t), encoded.bytes.size(), encoded.bytes.capacity(),
              secondsSince(start)};
  }
  return result;
}

int depthStateCodecPoolThreads() {
  return tThreadPools.own != nullptr ? tThreadPools.own->numThreads() : -1;
}

}  // namespace halvestra::io
