// The CUDA SIFT back end: launch geometry, the memory unit's texts, the pipeline's checks, capacities
// and results on the emulated device against the CPU reference, injected failures, and the real CUDA
// entry points failing cleanly on a machine without a driver.

#include "algorithms/keypoints_detector/cuda_sift_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/cuda_sift_host_jobs.h"
#include "algorithms/keypoints_detector/cuda_sift_launch_geometry.h"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"
#include "algorithms/keypoints_detector/cuda_sift_runtime_device.h"
#include "algorithms/keypoints_detector/kernels/itq_encoding_bodies.h"
#include "algorithms/keypoints_detector/sift_reference_pipeline.h"
#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "algorithms/keypoints_detector/sift_scale_space_plan.h"
#include "algorithms/keypoints_detector/testing/emulated_cuda_sift_device.h"
#include "algorithms/keypoints_detector/testing/sift_test_images.h"
#include "base/gpu/libgpu/gpu_test_support.h"
#include "base/testing/failure_text.h"

namespace halvestra::algorithms {
namespace {

namespace cs = keypoints_detector::cuda_sift;
using base::image::Image;
using base::image::PixelFormat;
using cs::CopyDirection;
using cs::LaunchShape;
using halvestra::testing::expectRaise;
using halvestra::testing::thrownText;
using testing::EmulatedCudaSiftDevice;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A photo of the shared data scaled down to width x height (area averaging), Gray8.
Image scaledPhoto(int width, int height) {
  const Image photo = testing::multiviewPhotoGray("fountain-p11", 5);
  const cv::Mat source(static_cast<int>(photo.height()), static_cast<int>(photo.width()), CV_8UC1,
                       const_cast<std::uint8_t*>(photo.data()));
  cv::Mat scaled;
  cv::resize(source, scaled, cv::Size(width, height), 0.0, 0.0, cv::INTER_AREA);
  Image image(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), PixelFormat::Gray8);
  for (int y = 0; y < height; ++y) {
    std::memcpy(image.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), scaled.ptr(y),
                static_cast<std::size_t>(width));
  }
  return image;
}

// The downscaled photo the equality tests share (loaded once).
const Image& testPhoto() {
  static const Image photo = scaledPhoto(384, 256);
  return photo;
}

template <class T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

void expectSamePlane(const SiftPlane& a, const SiftPlane& b, const std::string& what) {
  EXPECT_EQ(a.width, b.width) << what;
  EXPECT_EQ(a.height, b.height) << what;
  EXPECT_TRUE(sameBytes(a.values, b.values)) << what;
}

// Every stage the CUDA run read back equals the reference's, bit for bit.
void expectSameStages(const SiftReferenceInspection& cuda, const SiftReferenceInspection& reference) {
  ASSERT_EQ(cuda.octaves.size(), reference.octaves.size());
  if (cuda.keep_planes) {
    expectSamePlane(cuda.input, reference.input, "input");
  }
  for (std::size_t o = 0; o < cuda.octaves.size(); ++o) {
    const SiftReferenceOctave& a = cuda.octaves[o];
    const SiftReferenceOctave& b = reference.octaves[o];
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    ASSERT_EQ(a.gaussian.size(), b.gaussian.size());
    ASSERT_EQ(a.dog.size(), b.dog.size());
    for (std::size_t g = 0; g < a.gaussian.size(); ++g) {
      expectSamePlane(a.gaussian[g], b.gaussian[g], "octave " + std::to_string(o) + " G" + std::to_string(g));
    }
    for (std::size_t d = 0; d < a.dog.size(); ++d) {
      expectSamePlane(a.dog[d], b.dog[d], "octave " + std::to_string(o) + " DoG" + std::to_string(d));
    }
  }
  ASSERT_EQ(cuda.levels.size(), reference.levels.size());
  for (std::size_t i = 0; i < cuda.levels.size(); ++i) {
    const SiftReferenceLevel& a = cuda.levels[i];
    const SiftReferenceLevel& b = reference.levels[i];
    SCOPED_TRACE("octave " + std::to_string(a.octave) + " flag level " + std::to_string(a.flag_level));
    EXPECT_EQ(a.octave, b.octave);
    EXPECT_EQ(a.flag_level, b.flag_level);
    EXPECT_TRUE(sameBytes(a.flags, b.flags));
    EXPECT_TRUE(sameBytes(a.candidates, b.candidates)) << a.candidates.size() << " vs " << b.candidates.size();
    EXPECT_TRUE(sameBytes(a.refined, b.refined));
    EXPECT_TRUE(sameBytes(a.compact, b.compact)) << a.compact.size() << " vs " << b.compact.size();
    if (!b.compact.empty()) {
      EXPECT_EQ(a.gradient_level, b.gradient_level);
    }
    expectSamePlane(a.gradient_magnitude, b.gradient_magnitude, "gradient magnitude");
    expectSamePlane(a.gradient_angle, b.gradient_angle, "gradient angle");
    EXPECT_TRUE(sameBytes(a.orientation_input, b.orientation_input));
    EXPECT_TRUE(sameBytes(a.orientation_counts, b.orientation_counts));
    EXPECT_TRUE(sameBytes(a.orientation_values, b.orientation_values));
    EXPECT_TRUE(sameBytes(a.jobs, b.jobs));
    EXPECT_TRUE(sameBytes(a.descriptor_jobs, b.descriptor_jobs)) << a.descriptor_jobs.size() << " vs "
                                                                 << b.descriptor_jobs.size();
    EXPECT_TRUE(sameBytes(a.descriptors, b.descriptors));
  }
  EXPECT_EQ(cuda.selection_rows, reference.selection_rows);
  EXPECT_EQ(cuda.budget, reference.budget);
  EXPECT_EQ(cuda.selected, reference.selected);
}

void expectSameResult(const SiftDetectionResult& a, const SiftDetectionResult& b) {
  ASSERT_EQ(a.first.size(), b.first.size());
  ASSERT_EQ(a.second.size(), b.second.size());
  EXPECT_TRUE(sameBytes(a.first, b.first));
  EXPECT_TRUE(sameBytes(a.second, b.second));
}

// A pipeline on a fresh emulated device, configured and preallocated.
struct EmulatedPipeline {
  std::shared_ptr<EmulatedCudaSiftDevice> device = std::make_shared<EmulatedCudaSiftDevice>();
  CudaSiftPipeline pipeline{device};

  EmulatedPipeline(const SiftKeypointsDetectorConfig& config, std::uint64_t width, std::uint64_t height) {
    pipeline.configure(config);
    pipeline.preallocate(width, height);
  }
};

// Settings whose budget (393 keypoints on the 384 x 256 photo) cuts some of its jobs.
SiftKeypointsDetectorConfig denseConfig() {
  SiftKeypointsDetectorConfig config;
  config.keypoints_per_megapixel = 4000;
  return config;
}

SiftKeypointsDetectorConfig repeatableConfig() {
  SiftKeypointsDetectorConfig config = denseConfig();
  config.execution_profile = static_cast<std::int32_t>(SiftExecutionProfile::RepeatableNativeV1);
  return config;
}

// The photo with its right half replaced by one grey value: every interior pixel of a flat region is
// a (plateau) candidate, so one flag level holds far more candidates than 1/32 of the pixels.
Image photoWithFlatHalf() {
  Image image = testPhoto();
  for (std::uint64_t y = 0; y < image.height(); ++y) {
    std::memset(image.data() + y * image.width() + image.width() / 2, 128, image.width() - image.width() / 2);
  }
  return image;
}

// Bytes of the DoG pyramid of a width x height image.
std::uint64_t dogBytes(std::uint64_t width, std::uint64_t height) {
  std::uint64_t bytes = 0;
  const std::int32_t octaves = siftOctaveCount(base::gpu::GpuExecutionApi::Cuda, width, height);
  for (std::int32_t o = 0; o < octaves; ++o) {
    bytes += 5U * 4U * (width >> o) * (height >> o);
  }
  return bytes;
}


// The candidate capacity of one flag level that preallocation gives: min(max(m / 32, 16 max_keypoints), m).
std::size_t candidateCapacity(const SiftKeypointsDetectorConfig& config, std::size_t pixels) {
  return std::min<std::size_t>(std::max<std::size_t>(pixels / 32U, 16U * static_cast<std::size_t>(config.max_keypoints)),
                               pixels);
}

// Runs the emulated pipeline and the CPU reference (CUDA variant) on the image and expects the same
// bytes at every stage, the same result, and the capacity decisions the reference's counts imply.
void expectEqualsReference(const SiftKeypointsDetectorConfig& config, const Image& image,
                           const SiftDetectionRegion& region = {}) {
  EmulatedPipeline emulated(config, image.width(), image.height());
  SiftReferenceInspection cuda;
  emulated.pipeline.setInspection(&cuda);
  const SiftDetectionResult result = emulated.pipeline.run(image, region);
  SiftReferenceInspection reference;
  const SiftDetectionResult expected =
      SiftReferencePipeline(cudaSiftReferenceVariant(config)).run(image, region, &reference);
  expectSameStages(cuda, reference);
  expectSameResult(result, expected);

  std::int64_t candidates = 0;
  std::int64_t largest = 0;
  std::int64_t refined = 0;
  for (const SiftReferenceLevel& level : reference.levels) {
    candidates += static_cast<std::int64_t>(level.candidates.size());
    largest = std::max(largest, static_cast<std::int64_t>(level.candidates.size()));
    refined += static_cast<std::int64_t>(level.compact.size());
  }
  const CudaSiftRunReport& report = emulated.pipeline.lastRunReport();
  const std::size_t capacity = candidateCapacity(config, image.width() * image.height());
  EXPECT_EQ(report.candidates_total, candidates);
  EXPECT_EQ(report.max_level_candidates, largest);
  EXPECT_EQ(report.workspace_growth, static_cast<std::size_t>(largest) > capacity);
  EXPECT_EQ(report.candidate_level_capacity, std::max<std::size_t>(capacity, static_cast<std::size_t>(largest)));
  EXPECT_EQ(report.refined_count, refined);
  EXPECT_EQ(report.oriented_jobs, static_cast<std::int64_t>(reference.selection_rows));
  EXPECT_EQ(report.budget, reference.budget);
  EXPECT_EQ(report.selected_jobs, static_cast<std::int64_t>(expected.first.size()));
}

// ---------------------------------------------------------------------------------------------------

TEST(CudaSiftLaunchGeometry, FollowsEachLaunchersGuardAndGridRule) {
  struct Row {
    const char* what;
    LaunchShape shape;
    LaunchShape expected;
  };
  const Row rows[] = {
      {"plane 16 x 16", cs::planeShape(16, 16), {true, 1, 256, 0}},
      {"plane 257 x 1", cs::planeShape(257, 1), {true, 2, 256, 0}},
      {"plane capped at 128 blocks", cs::planeShape(4000, 3000), {true, 128, 256, 0}},
      {"plane of width 0", cs::planeShape(0, 5), {}},
      {"blur with radius -1", cs::blurShape(-1, 8, 8), {}},
      {"blur with radius 0", cs::blurShape(0, 8, 8), {true, 1, 256, 0}},
      {"decimation of a 1-pixel-wide source", cs::downsampleShape(1, 100), {}},
      {"decimation of 5 x 3", cs::downsampleShape(5, 3), {true, 1, 256, 0}},
      {"stable tiles of 257 slots", cs::stableTileShape(257), {true, 2, 256, 0}},
      {"stable tiles of 0 slots", cs::stableTileShape(0), {}},
      {"stable tiles are never capped", cs::stableTileShape(1 << 20), {true, 4096, 256, 0}},
      {"refinement of 129", cs::refineShape(129), {true, 2, 128, 0}},
      {"refinement of 0", cs::refineShape(0), {}},
      {"refined rows capped", cs::refinedRowsShape(1 << 20), {true, 128, 256, 0}},
      {"orientations, legacy", cs::orientationShape(7, SiftHistogramSchedule::Legacy), {true, 7, 128, 144}},
      {"orientations, repeatable", cs::orientationShape(7, SiftHistogramSchedule::Repeatable), {true, 7, 128, 4608}},
      {"jobs of 100 keypoints", cs::jobShape(100), {true, 4, 128, 0}},
      {"jobs capped at 256 blocks", cs::jobShape(100000), {true, 256, 128, 0}},
      {"descriptors, legacy", cs::descriptorShape(5, SiftHistogramSchedule::Legacy), {true, 5, 256, 0}},
      {"descriptors, repeatable", cs::descriptorShape(5, SiftHistogramSchedule::Repeatable), {true, 5, 128, 0}},
      {"descriptors of none", cs::descriptorShape(0, SiftHistogramSchedule::Legacy), {}},
      {"pack of 3 x 128", cs::packShape(3, 128), {true, 2, 256, 0}},
      {"pack of dimension 0", cs::packShape(3, 0), {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.shape, row.expected) << row.what;
  }
}

TEST(CudaSiftLaunchGeometry, TheCandidateHardCapCountsTheInteriorOfEveryFlagLevel) {
  EXPECT_EQ(cudaSiftCandidateHardCap(4000, 3000), 47914764U);
  // One octave below 32 pixels: 3 x 8 x 3 interior pixels; nothing inside a plane 2 pixels wide.
  EXPECT_EQ(cudaSiftCandidateHardCap(10, 5), 72U);
  EXPECT_EQ(cudaSiftCandidateHardCap(2, 100), 0U);
}

TEST(CudaSiftMemoryUnit, ThrowsItsTextsTakingThePendingError) {
  EmulatedCudaSiftDevice device;
  void* block = cs::deviceAlloc(device, 64);
  ASSERT_NE(block, nullptr);
  char host[64] = {};
  // Nothing to copy or clear: true without touching the pointers.
  EXPECT_TRUE(cs::copyToDevice(device, nullptr, nullptr, 0));
  EXPECT_TRUE(cs::copyToHost(device, nullptr, nullptr, 0));
  EXPECT_TRUE(cs::deviceMemset(device, nullptr, 0, 0));
  EXPECT_EQ(cs::deviceAlloc(device, 0), nullptr);

  struct Row {
    const char* pending;
    std::function<void()> action;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {nullptr, [&] { cs::copyToHost(device, nullptr, block, 4); }, "CUDA copy_to_host(dst=null) failed"},
      {nullptr, [&] { cs::copyToHost(device, host, nullptr, 4); }, "CUDA copy_to_host(src=null) failed"},
      {nullptr, [&] { cs::copyToDevice(device, nullptr, host, 4); }, "CUDA copy_to_device(dst=null) failed"},
      {nullptr, [&] { cs::copyToDevice(device, block, nullptr, 4); }, "CUDA copy_to_device(src=null) failed"},
      {nullptr, [&] { cs::deviceMemset(device, nullptr, 0, 4); }, "CUDA memset(dst=null) failed"},
      // A null-pointer failure also reports, and takes, an error left by earlier work.
      {"unspecified launch failure", [&] { cs::copyToHost(device, nullptr, block, 4); },
       "CUDA copy_to_host(dst=null) failed: unspecified launch failure"},
      {"an illegal memory access was encountered", [&] { cs::deviceSync(device); },
       "CUDA sync failed: an illegal memory access was encountered"},
  };
  for (const Row& row : rows) {
    if (row.pending != nullptr) {
      device.setPendingError(row.pending);
    }
    EXPECT_EQ(thrownText<std::runtime_error>(row.action), row.expected);
    EXPECT_EQ(cs::lastErrorText(device), std::nullopt) << row.expected;
  }

  device.failCopyAfter(CopyDirection::DeviceToHost, 1, "invalid argument");
  EXPECT_TRUE(cs::copyToHost(device, host, block, 4));
  EXPECT_EQ(thrownText<std::runtime_error>([&] { cs::copyToHost(device, host, block, 4); }),
            "CUDA copy_to_host failed: invalid argument");
  device.failCopyAfter(CopyDirection::HostToDevice, 0, "invalid argument");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { cs::copyToDevice(device, block, host, 4); }),
            "CUDA copy_to_device failed: invalid argument");
  device.failSynchronizationAfter(0, "unspecified launch failure");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { cs::deviceSync(device); }),
            "CUDA sync failed: unspecified launch failure");
  EXPECT_TRUE(cs::deviceSync(device));
  cs::deviceFree(device, block);
  cs::deviceFree(device, nullptr);
  EXPECT_EQ(device.liveAllocations(), 0U);
}

TEST(CudaSiftRuntimeDevice, FailsCleanlyWithTheRuntimesTextWithoutADriver) {
  if (halvestra::testing::cudaDriverPresent()) {
    GTEST_SKIP() << "a CUDA driver is present; the failure texts of a machine without one do not apply";
  }
  cs::CudaSiftDevice& device = *cs::cudaRuntimeSiftDevice();
  EXPECT_EQ(cs::deviceAlloc(device, 64), nullptr);
  const std::optional<std::string> error = cs::lastErrorText(device);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(thrownText<std::runtime_error>([&] { cs::deviceSync(device); }), "CUDA sync failed: " + *error);
  // A launch fails quietly; its failure shows at the next synchronisation.
  cs::launchGrayU8ToF32(nullptr, nullptr, 4, 4, 4);
  cs::launchPackDescriptorsFp16(nullptr, nullptr, 1, 128);
  EXPECT_THAT(thrownText<std::runtime_error>([&] { cs::deviceSync(device); }), StartsWith("CUDA sync failed: "));
  std::uint32_t value = 0;
  EXPECT_EQ(thrownText<std::runtime_error>([&] { cs::copyToHost(device, &value, &value, 4); }),
            "CUDA copy_to_host failed: " + *error);

  CudaSiftPipeline pipeline;
  pipeline.configure(SiftKeypointsDetectorConfig{});
  EXPECT_EQ(thrownText<std::runtime_error>([&] { pipeline.preallocate(64, 32); }),
            "CudaDeviceBuffer[input_u8] ensure(2048 bytes) failed: " + *error);
  EXPECT_EQ(expectRaise([&] { pipeline.run(testing::constantImage(8, 8, 0), {}); }, "impl_->preallocated"),
            "SIFT pipeline must be preallocated before run");
}

TEST(CudaSiftPipeline, ChecksItsStateSizesAndFormats) {
  auto device = std::make_shared<EmulatedCudaSiftDevice>();
  CudaSiftPipeline pipeline(device);
  const Image image = testing::constantImage(40, 30, 7);
  EXPECT_EQ(expectRaise([&] { pipeline.run(image, {}); }, "impl_->initialized"),
            "SIFT pipeline must be initialized before run");
  pipeline.configure(SiftKeypointsDetectorConfig{});
  EXPECT_EQ(expectRaise([&] { pipeline.run(image, {}); }, "impl_->preallocated"),
            "SIFT pipeline must be preallocated before run");
  EXPECT_EQ(expectRaise([&] { pipeline.preallocate(0, 5); }, "max_width > 0 && max_height > 0"),
            "SIFT preallocation size must be positive");
  expectRaise([&] { pipeline.preallocate(1073741824, 1); },
              "max_width <= kMaximumKernelIndex / 2U && max_height <= kMaximumKernelIndex / 2U && "
              "max_width <= std::numeric_limits<std::size_t>::max() / max_height");
  expectRaise([&] { pipeline.preallocate(30000, 20000); },
              "total_pixel_count <= kMaximumKernelIndex / 4U && impl_->parameters.max_keypoints > 0 && "
              "impl_->parameters.keypoints_per_megapixel > 0");
  EXPECT_EQ(device->allocationCount(), 0U);

  pipeline.preallocate(40, 30);
  EXPECT_EQ(expectRaise([&] { pipeline.run(Image{}, {}); }, "!image.empty()"), "SIFT input image must not be empty");
  EXPECT_EQ(expectRaise([&] { pipeline.run(testing::constantImage(41, 30, 7), {}); },
                        "image.width() <= impl_->max_width && image.height() <= impl_->max_height"),
            "SIFT input image exceeds preallocated workspace");
  EXPECT_EQ(expectRaise([&] { pipeline.run(Image(8, 8, PixelFormat::Rgb8), {}); },
                        "format == halvestra::base::image::PixelFormat::Gray8 || "
                        "format == halvestra::base::image::PixelFormat::Gray32f"),
            "SIFT supports only Gray8 and Gray32f input images");
  EXPECT_TRUE(pipeline.run(image, {}).first.empty());
}

TEST(CudaSiftPipeline, EqualsTheCpuReferenceStageByStageOnAPhotoUnderEveryProfile) {
  SiftKeypointsDetectorConfig stable_diagnostic = denseConfig();
  stable_diagnostic.diagnostic_emission = SiftEmissionOrder::StableSourceRaster;
  SiftKeypointsDetectorConfig plain_sift = repeatableConfig();
  plain_sift.root_sift = false;
  for (const SiftKeypointsDetectorConfig& config :
       {denseConfig(), stable_diagnostic, repeatableConfig(), plain_sift}) {
    SCOPED_TRACE("profile " + std::to_string(config.execution_profile) + " emission " +
                 std::to_string(static_cast<int>(config.diagnostic_emission)) + " root_sift " +
                 std::to_string(config.root_sift));
    expectEqualsReference(config, testPhoto());
  }
}

TEST(CudaSiftPipeline, GrowsTheCandidateWorkspaceByReleasingTheDogAndStillEqualsTheReference) {
  const Image image = photoWithFlatHalf();
  for (SiftKeypointsDetectorConfig config : {denseConfig(), repeatableConfig()}) {
    config.max_keypoints = 100;  // candidate capacity m / 32 = 3072
    SCOPED_TRACE("profile " + std::to_string(config.execution_profile));
    expectEqualsReference(config, image);

    EmulatedPipeline emulated(config, image.width(), image.height());
    const SiftDetectionResult expected = SiftReferencePipeline(cudaSiftReferenceVariant(config)).run(image, {});
    const std::size_t preallocated = emulated.device->allocationCount();
    ::testing::internal::CaptureStdout();
    expectSameResult(emulated.pipeline.run(image, {}), expected);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    const CudaSiftRunReport first = emulated.pipeline.lastRunReport();
    EXPECT_TRUE(first.workspace_growth);
    EXPECT_EQ(first.released_dog_bytes, dogBytes(image.width(), image.height()));
    EXPECT_THAT(lines, HasSubstr("[cuda-sift] candidate_level_workspace candidates_total=" +
                                 std::to_string(first.candidates_total) +
                                 " max_level_candidates=" + std::to_string(first.max_level_candidates) +
                                 " workspace_growth=true released_dog_bytes=" +
                                 std::to_string(first.released_dog_bytes) +
                                 " dog_retention_policy=release_only_before_growth\n"));
    // The growth: the three candidate-level buffers.
    EXPECT_EQ(emulated.device->allocationCount(), preallocated + 3U);

    // The next run rebuilds the DoG it released and needs no growth; the one after allocates nothing.
    const std::int32_t octaves = siftOctaveCount(base::gpu::GpuExecutionApi::Cuda, image.width(), image.height());
    expectSameResult(emulated.pipeline.run(image, {}), expected);
    EXPECT_FALSE(emulated.pipeline.lastRunReport().workspace_growth);
    EXPECT_EQ(emulated.device->allocationCount(), preallocated + 3U + 5U * static_cast<std::size_t>(octaves));
    const std::size_t settled = emulated.device->allocationCount();
    expectSameResult(emulated.pipeline.run(image, {}), expected);
    EXPECT_EQ(emulated.device->allocationCount(), settled);
  }
}

TEST(CudaSiftPipeline, SmallerImagesShrinkThePyramidAndGray32fGivesWhatGray8Gives) {
  const SiftKeypointsDetectorConfig config = denseConfig();
  EmulatedPipeline emulated(config, 384, 256);
  const std::size_t preallocated = emulated.device->allocationCount();
  expectSameResult(emulated.pipeline.run(testPhoto(), {}),
                   SiftReferencePipeline(cudaSiftReferenceVariant(config)).run(testPhoto(), {}));
  // An ordinary run allocates nothing.
  EXPECT_EQ(emulated.device->allocationCount(), preallocated);

  // 100 x 70 has 3 octaves instead of 5: the two highest octaves' 2 x 14 level buffers are freed.
  const Image small = scaledPhoto(100, 70);
  const std::size_t live = emulated.device->liveAllocations();
  const SiftDetectionResult small_result = emulated.pipeline.run(small, {});
  expectSameResult(small_result, SiftReferencePipeline(cudaSiftReferenceVariant(config)).run(small, {}));
  EXPECT_EQ(emulated.device->liveAllocations(), live - 28U);
  expectSameResult(emulated.pipeline.run(testing::toGray32f(small), {}), small_result);
  // The full size again re-creates them.
  EXPECT_NO_THROW(emulated.pipeline.run(testPhoto(), {}));
  EXPECT_EQ(emulated.device->liveAllocations(), live);
}

TEST(CudaSiftPipeline, ATinyImageHasABudgetOfZeroAndStillReports) {
  EmulatedPipeline emulated(SiftKeypointsDetectorConfig{}, 10, 10);
  ::testing::internal::CaptureStdout();
  const SiftDetectionResult result = emulated.pipeline.run(scaledPhoto(10, 10), {});
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result.first.empty());
  EXPECT_TRUE(result.second.empty());
  EXPECT_EQ(emulated.pipeline.lastRunReport().budget, 0);
  EXPECT_THAT(lines, HasSubstr("[detector_highwater] candidates_total="));
  EXPECT_THAT(lines, HasSubstr("selected_jobs: 0, final_kp: 0\n"));
}

TEST(CudaSiftPipeline, DropsIgnoredJobsAndServesPeopleFirstLikeTheReference) {
  const Image& image = testPhoto();
  Image ignored(image.width(), image.height(), PixelFormat::Gray8);
  Image people(image.width(), image.height(), PixelFormat::Gray8);
  for (std::uint64_t y = 0; y < image.height(); ++y) {
    for (std::uint64_t x = 0; x < image.width(); ++x) {
      ignored.data()[y * image.width() + x] = x < image.width() / 3 ? 255U : 0U;
      people.data()[y * image.width() + x] = (x > 200 && x < 320 && y > 60 && y < 200) ? 255U : 0U;
    }
  }
  SiftDetectionRegion region;
  region.ignored = &ignored;
  region.priority_membership = &people;
  SiftKeypointsDetectorConfig config = repeatableConfig();
  config.keypoints_per_megapixel = 1000;  // a budget of 98, fewer than the jobs
  ::testing::internal::CaptureStdout();
  expectEqualsReference(config, image, region);
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(lines, HasSubstr("stage=sift_people_first_quota backend=cuda width=384 height=256 offset_x=0 "
                               "offset_y=0 budget=98 person_candidates="));
  EXPECT_THAT(lines, HasSubstr(" policy=person_then_background_same_spatial_selector seed=2391\n"));

  EmulatedPipeline emulated(config, image.width(), image.height());
  const SiftDetectionResult result = emulated.pipeline.run(image, region);
  ASSERT_FALSE(result.first.empty());
  bool background_seen = false;
  for (const SiftKeypoint& keypoint : result.first) {
    EXPECT_TRUE(region.allows(keypoint.x, keypoint.y));
    background_seen = background_seen || !region.prioritizes(keypoint.x, keypoint.y);
  }
  EXPECT_TRUE(background_seen);
}

TEST(CudaSiftPipeline, InjectedDeviceFailuresGiveTheirTextsAndTheNextRunIsIndependent) {
  const Image& image = testPhoto();
  const SiftKeypointsDetectorConfig config = repeatableConfig();
  const SiftDetectionResult expected = SiftReferencePipeline(cudaSiftReferenceVariant(config)).run(image, {});
  struct Row {
    const char* what;
    std::function<void(EmulatedCudaSiftDevice&)> inject;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"a failed synchronisation", [](EmulatedCudaSiftDevice& d) { d.failSynchronizationAfter(40, "an illegal memory access was encountered"); },
       "CUDA sync failed: an illegal memory access was encountered"},
      {"a failed download", [](EmulatedCudaSiftDevice& d) { d.failCopyAfter(CopyDirection::DeviceToHost, 25, "unspecified launch failure"); },
       "CUDA copy_to_host failed: unspecified launch failure"},
      {"a failed upload", [](EmulatedCudaSiftDevice& d) { d.failCopyAfter(CopyDirection::HostToDevice, 3, "invalid argument"); },
       "CUDA copy_to_device failed: invalid argument"},
      {"a failed refinement launch", [](EmulatedCudaSiftDevice& d) { d.failLaunch("100_refine_keypoints", "too many resources requested for launch"); },
       "CUDA sync failed: too many resources requested for launch"},
      {"a failed descriptor launch", [](EmulatedCudaSiftDevice& d) { d.failLaunch("181_build_descriptors_rootsift_lane_private", "unspecified launch failure"); },
       "CUDA sync failed: unspecified launch failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EmulatedPipeline emulated(config, image.width(), image.height());
    row.inject(*emulated.device);
    EXPECT_EQ(thrownText<std::runtime_error>([&] { emulated.pipeline.run(image, {}); }), row.text);
    expectSameResult(emulated.pipeline.run(image, {}), expected);
  }
}

TEST(CudaSiftPipeline, AllocationFailuresNameTheBufferAndLeaveThePipelineUnusable) {
  struct Row {
    std::size_t successes;
    std::string text;
  };
  // input_u8, gray_f32, temp_f32, the weight table, two row arrays, the total, then "candidates".
  const Row rows[] = {
      {0, "CudaDeviceBuffer[input_u8] ensure(98304 bytes) failed: out of memory"},
      {2, "CudaDeviceBuffer[temp_f32] ensure(1572864 bytes) failed: out of memory"},
      {3, "CudaDeviceBuffer[unnamed] ensure(512 bytes) failed: out of memory"},
      {7, "CudaDeviceBuffer[candidates] ensure(1179648 bytes) failed: out of memory"},
  };
  for (const Row& row : rows) {
    auto device = std::make_shared<EmulatedCudaSiftDevice>();
    CudaSiftPipeline pipeline(device);
    pipeline.configure(SiftKeypointsDetectorConfig{});
    device->failAllocationAfter(row.successes, "out of memory");
    EXPECT_EQ(thrownText<std::runtime_error>([&] { pipeline.preallocate(384, 256); }), row.text);
    EXPECT_EQ(expectRaise([&] { pipeline.run(testPhoto(), {}); }, "impl_->preallocated"),
              "SIFT pipeline must be preallocated before run");
    pipeline.preallocate(384, 256);
    EXPECT_NO_THROW(pipeline.run(testPhoto(), {}));
  }
}

TEST(CudaSiftHostJobs, EveryCopyIsCheckedAgainstTheCapacityLeftNotTheBatchAlone) {
  cs::SiftHostJobArrays jobs;
  jobs.resize(10);
  // Two keypoints: the first with two orientations, the second with one.
  cs::SiftJobSlots slots = jobs.stage(8);
  for (std::size_t slot = 0; slot < 8; ++slot) {
    slots.x[slot] = static_cast<float>(slot);
  }
  const std::uint32_t counts[] = {2, 1};
  jobs.commit(counts, 1 * 256 + 2);
  ASSERT_EQ(jobs.count, 3U);
  EXPECT_EQ(jobs.x[0], 0.0F);
  EXPECT_EQ(jobs.x[1], 1.0F);
  EXPECT_EQ(jobs.x[2], 4.0F);
  EXPECT_EQ(jobs.batch[2], 258);
  EXPECT_EQ(jobs.octaveScale(2), 2.0F);
  // A second batch of eight slots fits the arrays on its own but not behind the three jobs kept.
  expectRaise([&] { jobs.stage(8); }, "count <= capacity && slots <= capacity - count");
  EXPECT_NO_THROW(jobs.stage(7));
  // More than four orientations keep four.
  const std::uint32_t five[] = {5};
  jobs.commit(five, 0);
  EXPECT_EQ(jobs.count, 7U);
}

TEST(CudaSiftItqEncodingBodies, RotateWithinBlocksPackSignsAndSizeTheirGrids) {
  // bd = 64, two blocks: column 70 mixes projected columns 64 .. 127 with rotation row 70 only.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0F, 1.0F);
  std::vector<float> projected(2 * 128);
  std::vector<float> rotation(128 * 64);
  for (float& v : projected) {
    v = value(random);
  }
  for (float& v : rotation) {
    v = value(random);
  }
  float expected = 0.0F;
  for (int j = 0; j < 64; ++j) {
    expected = std::fma(projected[128 + 64 + j], rotation[70 * 64 + j], expected);
  }
  EXPECT_EQ(itq_encoding::itqRotateAt(projected.data(), rotation.data(), 128 + 70, 128, 64), expected);
  std::vector<float> changed = projected;
  for (int j = 0; j < 64; ++j) {
    changed[j] += 1.0F;
  }
  for (int i = 64; i < 128; ++i) {
    EXPECT_EQ(itq_encoding::itqRotateAt(changed.data(), rotation.data(), i, 128, 64),
              itq_encoding::itqRotateAt(projected.data(), rotation.data(), i, 128, 64));
  }

  // Signs: >= 0 (also -0) sets the bit, NaN and negatives clear it; stale bytes are cleared first.
  std::vector<float> rotated(16, -1.0F);
  rotated[0] = 0.0F;
  rotated[3] = -0.0F;
  rotated[9] = std::numeric_limits<float>::quiet_NaN();
  rotated[15] = 2.0F;
  std::uint8_t packed[2] = {0xFF, 0xFF};
  itq_encoding::itqPackBinaryRow(rotated.data(), packed, 0, 16);
  EXPECT_EQ(packed[0], 0x09);
  EXPECT_EQ(packed[1], 0x80);

  EXPECT_EQ(itq_encoding::itqCenterProjectBlocks(257, 128, 128), 129);
  EXPECT_EQ(itq_encoding::itqRotateBlocks(257, 128), 129);
  EXPECT_EQ(itq_encoding::itqPackBinaryBlocks(257, 128), 2);
  EXPECT_EQ(itq_encoding::itqCenterProjectBlocks(0, 128, 128), 0);
  EXPECT_EQ(itq_encoding::itqRotateBlocks(5, 0), 0);
  EXPECT_EQ(itq_encoding::itqPackBinaryBlocks(5, 0), 0);
}

// The codes of float descriptors (128 each) under an encoding, computed here from its definition.
std::vector<std::uint8_t> encodeOnTheHost(const std::vector<float>& descriptors, const CudaSiftItqEncoding& encoding) {
  const std::size_t rows = descriptors.size() / 128U;
  const auto bd = static_cast<std::size_t>(encoding.block_dim);
  std::vector<std::uint8_t> codes(16U * rows, 0U);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<float> projected(128);
    for (std::size_t c = 0; c < 128; ++c) {
      float s = 0.0F;
      for (std::size_t j = 0; j < 128; ++j) {
        s = std::fma(descriptors[r * 128 + j] - encoding.mean[j], encoding.components[c * 128 + j], s);
      }
      projected[c] = s;
    }
    for (std::size_t col = 0; col < 128; ++col) {
      const std::size_t first = col / bd * bd;
      float s = 0.0F;
      for (std::size_t j = 0; j < bd; ++j) {
        s = std::fma(projected[first + j], encoding.rotation[col * bd + j], s);
      }
      if (s >= 0.0F) {
        codes[16 * r + col / 8] = static_cast<std::uint8_t>(codes[16 * r + col / 8] | (1U << (col % 8)));
      }
    }
  }
  return codes;
}

TEST(CudaSiftPipeline, EncodesItsDescriptorsWithTheItqEncoding) {
  const Image& image = testPhoto();
  const SiftKeypointsDetectorConfig config = repeatableConfig();
  EmulatedPipeline emulated(config, image.width(), image.height());
  EXPECT_TRUE(emulated.pipeline.run(image, {}).first.size() > 0U);
  EXPECT_TRUE(emulated.pipeline.lastItqCodes().empty());

  // With the identity encoding every non-negative (RootSIFT) descriptor gives 16 bytes of 0xFF.
  const std::size_t before = emulated.device->allocationCount();
  emulated.pipeline.setItqEncoding(identityCudaSiftItqEncoding());
  EXPECT_EQ(emulated.device->allocationCount(), before + 6U);
  const SiftDetectionResult result = emulated.pipeline.run(image, {});
  ASSERT_EQ(emulated.pipeline.lastItqCodes().size(), 16U * result.first.size());
  EXPECT_EQ(emulated.pipeline.lastItqCodes(), std::vector<std::uint8_t>(16U * result.first.size(), 0xFF));
  EXPECT_EQ(emulated.device->allocationCount(), before + 6U);

  // A mean, components and two rotation blocks of 64 of its own.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1.0F, 1.0F);
  CudaSiftItqEncoding encoding;
  encoding.block_dim = 64;
  encoding.blocks = 2;
  encoding.mean.resize(128);
  encoding.components.resize(128 * 128);
  encoding.rotation.resize(128 * 64);
  for (std::vector<float>* values : {&encoding.mean, &encoding.components, &encoding.rotation}) {
    for (float& v : *values) {
      v = value(random);
    }
  }
  for (float& v : encoding.mean) {
    v = 0.1F * std::fabs(v);
  }
  emulated.pipeline.setItqEncoding(encoding);
  SiftReferenceInspection inspection;
  inspection.keep_planes = false;
  emulated.pipeline.setInspection(&inspection);
  const SiftDetectionResult encoded = emulated.pipeline.run(image, {});
  std::vector<float> descriptors;
  for (const SiftReferenceLevel& level : inspection.levels) {
    descriptors.insert(descriptors.end(), level.descriptors.begin(), level.descriptors.end());
  }
  ASSERT_EQ(descriptors.size(), 128U * encoded.first.size());
  const std::vector<std::uint8_t> expected = encodeOnTheHost(descriptors, encoding);
  EXPECT_EQ(emulated.pipeline.lastItqCodes(), expected);
  EXPECT_NE(expected, std::vector<std::uint8_t>(expected.size(), 0xFF));

  // A failed launch is reported by its stage.
  emulated.device->failLaunch("210_itq_rotate", "unspecified launch failure");
  EXPECT_EQ(thrownText<std::runtime_error>([&] { emulated.pipeline.run(image, {}); }),
            "CUDA SIFT stage 210_itq_rotate failed: CUDA sync failed: unspecified launch failure");

  // Switching the encoding off frees its buffers and stops the codes.
  const std::size_t live = emulated.device->liveAllocations();
  emulated.pipeline.setItqEncoding(std::nullopt);
  EXPECT_EQ(emulated.device->liveAllocations(), live - 6U);
  emulated.pipeline.run(image, {});
  EXPECT_TRUE(emulated.pipeline.lastItqCodes().empty());

  CudaSiftItqEncoding wrong = encoding;
  wrong.blocks = 3;
  EXPECT_THROW(emulated.pipeline.setItqEncoding(wrong), base::rassert::RuntimeAssertError);
}

// The CUDA pipeline on a given device as the front end's back end.
class EmulatedCudaBackend final : public SiftDetectorBackend {
 public:
  explicit EmulatedCudaBackend(std::shared_ptr<EmulatedCudaSiftDevice> device) : pipeline_(std::move(device)) {}
  void configure(const SiftKeypointsDetectorConfig& config) override { pipeline_.configure(config); }
  void preallocate(std::size_t max_width, std::size_t max_height) override {
    pipeline_.preallocate(max_width, max_height);
  }
  SiftDetectionResult detect(const Image& image, SiftDetectionRegion region) override {
    return pipeline_.run(image, region);
  }

 private:
  CudaSiftPipeline pipeline_;
};

TEST(CudaSiftPipeline, ServesTheDetectorFrontEndAsItsCudaBackEnd) {
  const Image& image = testPhoto();
  Image people(image.width(), image.height(), PixelFormat::Gray8);
  for (std::uint64_t y = 100; y < 180; ++y) {
    std::memset(people.data() + y * image.width() + 50, 255, 150);
  }
  const SiftKeypointsDetectorConfig config = repeatableConfig();
  SiftKeypointsDetector detector(config, base::gpu::GpuExecutionApi::Cuda,
                                 std::make_unique<EmulatedCudaBackend>(std::make_shared<EmulatedCudaSiftDevice>()));
  detector.preallocate(image.width(), image.height());
  SiftDetectionRegion region;
  region.priority_membership = &people;
  expectSameResult(detector.detect(image, nullptr, &people),
                   SiftReferencePipeline(cudaSiftReferenceVariant(config)).run(image, region));
  EXPECT_EQ(detector.lastDetectionStats().tile_count, 1U);
}

}  // namespace
}  // namespace halvestra::algorithms
