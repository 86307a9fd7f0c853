#include "io/video_frame_spool.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/core/file_offset.h"
#include "base/core/little_endian.h"
#include "base/core/rassert.h"
#include "io/image_io.h"

namespace halvestra::io {

namespace {

constexpr std::size_t kRecordBytes = 72;
// The largest n whose record offset n x 72 fits a signed 64-bit file offset.
constexpr std::uint64_t kMaximumSampleIndex = 128102389400760775ULL;
constexpr std::uint64_t kFreeSpaceFloorBytes = 1073741824ULL;
constexpr int kSpoolJpegQuality = 99;
constexpr const char* kJournalName = "camera-index.private";
constexpr const char* kFramesName = "frames.private.jpeg";

bool allFinite(const VideoFrameSpool::Camera& camera) {
  for (const float value : camera.values) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void throwOutsideJournal() { throw std::out_of_range("Recording frame index is outside the journal"); }

void openStream(std::fstream& stream, const std::filesystem::path& path, std::ios::openmode mode) {
  stream.exceptions(std::ios::failbit | std::ios::badbit);
  stream.open(path, mode | std::ios::binary);
}

}  // namespace

std::unique_ptr<VideoFrameSpool> VideoFrameSpool::open(const std::filesystem::path& directory,
                                                       const VideoEncodeSettings& settings, VideoStagingMode mode) {
  settings.validate();
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(directory, error);
  if (error && status.type() != std::filesystem::file_type::not_found &&
      status.type() != std::filesystem::file_type::unknown) {
    throw std::filesystem::filesystem_error("status", directory, error);
  }
  if (!std::filesystem::is_directory(status)) {
    throw std::invalid_argument("Video spool requires an existing private directory");
  }
  std::unique_ptr<VideoFrameSpool> spool(new VideoFrameSpool(directory, settings, mode));
  switch (mode) {
    case VideoStagingMode::CreateNew:
      spool->createFiles();
      return spool;
    case VideoStagingMode::ReadOnly:
      spool->openExistingFiles();
      return spool;
  }
  throw std::invalid_argument("Unknown video staging mode");
}

VideoFrameSpool::VideoFrameSpool(const std::filesystem::path& directory, const VideoEncodeSettings& settings,
                                 VideoStagingMode mode)
    : settings_(settings), directory_(directory), mode_(mode) {}

void VideoFrameSpool::createFiles() {
  requireFreeTemporarySpace();
  const std::filesystem::path paths[] = {directory_ / kJournalName, directory_ / kFramesName};
  for (const std::filesystem::path& path : paths) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (std::filesystem::exists(status)) {
      throw std::runtime_error("Video spool files already exist");
    }
    if (error && error != std::errc::no_such_file_or_directory) {
      throw std::filesystem::filesystem_error("exists", path, error);
    }
  }
  const auto mode = std::ios::in | std::ios::out | std::ios::trunc;
  openStream(journal_, paths[0], mode);
  openStream(frames_, paths[1], mode);
}

void VideoFrameSpool::openExistingFiles() {
  const std::filesystem::path journalPath = directory_ / kJournalName;
  const std::filesystem::path framesPath = directory_ / kFramesName;
  const auto sizeOf = [](const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
      throw std::filesystem::filesystem_error("file_size", path, error);
    }
    return static_cast<std::uint64_t>(size);
  };
  const std::uint64_t journalSize = sizeOf(journalPath);
  const std::uint64_t framesSize = sizeOf(framesPath);
  if (framesSize > base::kMaximumFileOffset || journalSize > base::kMaximumFileOffset || journalSize % kRecordBytes != 0U) {
    throw std::runtime_error("Corrupt recording staging extent");
  }
  sampleCount_ = journalSize / kRecordBytes;
  framesSize_ = framesSize;
  openStream(journal_, journalPath, std::ios::in);
  openStream(frames_, framesPath, std::ios::in);

  const std::uint64_t capacity = frameCapacity();
  for (std::uint64_t i = 0; i < sampleCount_; ++i) {
    const Record record = readRecord(i);
    if (record.jpeg_offset > framesSize_ || record.jpeg_size > framesSize_ - record.jpeg_offset ||
        record.jpeg_size > capacity || !allFinite(record.camera)) {
      throw std::runtime_error("Corrupt recording staging index");
    }
    SceneChain& chain = chains_[record.scene];
    if (chain.count == 0U) {
      chain.first = i;
    } else if (readRecord(chain.last).next != i) {
      throw std::runtime_error("Corrupt recording scene chain");
    }
    if (record.next != kEnd && (record.next <= i || record.next >= sampleCount_)) {
      throw std::runtime_error("Corrupt recording scene link");
    }
    chain.last = i;
    ++chain.count;
    if (record.jpeg_size != 0U) {
      ++writtenFrames_;
    }
  }
  for (const auto& [scene, chain] : chains_) {
    if (chain.last >= sampleCount_) {
      throwOutsideJournal();
    }
    if (readRecord(chain.last).next != kEnd) {
      throw std::runtime_error("Recording scene chain has no terminator");
    }
  }
}

std::uint64_t VideoFrameSpool::frameCapacity() const {
  return (static_cast<std::uint64_t>(settings_.width) * settings_.height + 1024U) * 64U;
}

VideoFrameSpool::Record VideoFrameSpool::readRecord(std::uint64_t n) {
  if (n >= sampleCount_) {
    throwOutsideJournal();
  }
  std::uint8_t bytes[kRecordBytes] = {};
  journal_.seekg(static_cast<std::streamoff>(n * kRecordBytes));
  journal_.read(reinterpret_cast<char*>(bytes), kRecordBytes);
  Record record;
  for (std::size_t i = 0; i < record.camera.values.size(); ++i) {
    record.camera.values[i] = base::loadLe<float>(bytes + 4U * i);
  }
  record.jpeg_offset = base::loadLe<std::uint64_t>(bytes + 40);
  record.jpeg_size = base::loadLe<std::uint64_t>(bytes + 48);
  record.next = base::loadLe<std::uint64_t>(bytes + 56);
  record.scene = base::loadLe<std::int32_t>(bytes + 64);
  return record;
}

void VideoFrameSpool::writeRecord(std::uint64_t n, const Record& record) {
  std::uint8_t bytes[kRecordBytes] = {};
  for (std::size_t i = 0; i < record.camera.values.size(); ++i) {
    base::storeLe(bytes + 4U * i, record.camera.values[i]);
  }
  base::storeLe(bytes + 40, record.jpeg_offset);
  base::storeLe(bytes + 48, record.jpeg_size);
  base::storeLe(bytes + 56, record.next);
  base::storeLe(bytes + 64, record.scene);
  journal_.seekp(static_cast<std::streamoff>(n * kRecordBytes));
  journal_.write(reinterpret_cast<const char*>(bytes), kRecordBytes);
}

void VideoFrameSpool::appendSample(std::uint64_t n, const Camera& camera, std::int32_t scene) {
  if (mode_ != VideoStagingMode::CreateNew || n != sampleCount_ || n >= kMaximumSampleIndex || !allFinite(camera)) {
    throw std::invalid_argument("Invalid recording camera sample/order");
  }
  Record record;
  record.camera = camera;
  record.scene = scene;
  writeRecord(n, record);
  ++sampleCount_;
  SceneChain& group = chains_[scene];
  if (group.count == 0U) {
    group.first = n;
    group.last = n;
    group.count = 1;
    return;
  }
  Record previous = readRecord(group.last);
  RASSERT(previous.scene == scene && previous.next == kEnd && group.last < n, 0x0140213ee203b38dULL);
  previous.next = n;
  writeRecord(group.last, previous);
  ++group.count;
  group.last = n;
}

void VideoFrameSpool::writeFrame(std::uint64_t n, std::span<const std::uint8_t> rgba) {
  if (mode_ == VideoStagingMode::ReadOnly) {
    throw std::logic_error("Recording staging is read-only");
  }
  Record record = readRecord(n);
  if (record.jpeg_size != 0U || rgba.size() != settings_.frameByteCount()) {
    throw std::invalid_argument("Duplicate/wrong-size recording frame");
  }
  if (writtenFrames_ % settings_.fps == 0U) {
    requireFreeTemporarySpace();
  }
  base::image::Image image(settings_.width, settings_.height, base::image::PixelFormat::Rgb8);
  const std::size_t pixels = static_cast<std::size_t>(settings_.width) * settings_.height;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::memcpy(image.data() + i * 3U, rgba.data() + i * 4U, 3U);
  }
  jpeg_ = encodeJpegImageBytes(image, kSpoolJpegQuality);
  if (jpeg_.empty() || jpeg_.size() > frameCapacity()) {
    throw std::runtime_error("Recording JPEG exceeds private frame capacity");
  }
  if (framesSize_ + jpeg_.size() > base::kMaximumFileOffset) {
    throw std::overflow_error("Video spool exceeds file-offset capacity");
  }
  frames_.seekp(static_cast<std::streamoff>(framesSize_));
  frames_.write(reinterpret_cast<const char*>(jpeg_.data()), static_cast<std::streamsize>(jpeg_.size()));
  record.jpeg_offset = framesSize_;
  record.jpeg_size = jpeg_.size();
  writeRecord(n, record);
  ++writtenFrames_;
  framesSize_ += jpeg_.size();
}

std::vector<std::uint8_t> VideoFrameSpool::readFrameRgba(std::uint64_t n) {
  const Record record = readRecord(n);
  if (record.jpeg_size == 0U || record.jpeg_size > frameCapacity() || record.jpeg_offset > framesSize_ ||
      record.jpeg_size > framesSize_ - record.jpeg_offset) {
    throw std::runtime_error("Missing/corrupt recording frame index");
  }
  jpeg_.resize(static_cast<std::size_t>(record.jpeg_size));
  frames_.seekg(static_cast<std::streamoff>(record.jpeg_offset));
  frames_.read(reinterpret_cast<char*>(jpeg_.data()), static_cast<std::streamsize>(jpeg_.size()));
  const base::image::Image image = decodeJpegBytes(jpeg_, base::image::PixelFormat::Rgb8);
  if (image.width() != settings_.width || image.height() != settings_.height ||
      image.format() != base::image::PixelFormat::Rgb8) {
    throw std::runtime_error("Recording JPEG has the wrong raster");
  }
  const std::size_t pixels = static_cast<std::size_t>(settings_.width) * settings_.height;
  std::vector<std::uint8_t> rgba(pixels * 4U);
  for (std::size_t i = 0; i < pixels; ++i) {
    std::memcpy(rgba.data() + i * 4U, image.data() + i * 3U, 3U);
    rgba[i * 4U + 3U] = 255;
  }
  return rgba;
}

VideoFrameSpool::Camera VideoFrameSpool::camera(std::uint64_t n) { return readRecord(n).camera; }

std::int32_t VideoFrameSpool::scene(std::uint64_t n) { return readRecord(n).scene; }

std::uint64_t VideoFrameSpool::next(std::uint64_t n) { return readRecord(n).next; }

std::vector<VideoFrameSpool::SceneGroup> VideoFrameSpool::sceneGroups() const {
  std::vector<SceneGroup> groups;
  groups.reserve(chains_.size());
  for (const auto& [scene, chain] : chains_) {
    groups.push_back(SceneGroup{scene, chain.first, chain.count});
  }
  return groups;
}

void VideoFrameSpool::flush() {
  journal_.flush();
  frames_.flush();
}

void VideoFrameSpool::requireFreeTemporarySpace() const {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(directory_, error);
  if (error) {
    throw std::filesystem::filesystem_error("space", directory_, error);
  }
  if (space.available < kFreeSpaceFloorBytes) {
    throw std::runtime_error("Recording stopped: less than 1 GiB free temporary disk space");
  }
}

}  // namespace halvestra::io
