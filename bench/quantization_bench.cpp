// Descriptor quantization: rows per second of PCA plus ITQ training (50,000 x 128 rows, 256 bits: two
// rotation blocks of 50 iterations) with the ITQ correlation on the CPU and on the Vulkan training
// accelerator, one ITQ correlation step of those rows on both routes (median of interleaved runs, and
// the parts of a Vulkan step), and applying the model to 100,000 rows on the CPU and through the
// Vulkan apply workspace. Peers: OpenCV's PCA for the PCA step (it decomposes the 128 x 128
// covariance where ours decomposes the centred 50,000 x 128 rows), and OpenCV's PCA projection
// followed by its matrix product and comparison, width by width as ours, for the CPU apply.
//
//   build/bench/halvestra_quantization_bench [THREADS]   (Vulkan routes need a usable device;
//                                                          HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1 admits lavapipe)
//
// THREADS (default 4) is the thread count of both routes: the OpenMP threads of Eigen's products and
// the threads of the software Vulkan device (LP_NUM_THREADS, which a hardware device ignores).

#include <omp.h>

#include <Eigen/QR>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_detector/kernels/sift_descriptor_bodies.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/vulkan_itq_training.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "bench/vulkan_bench_device.h"

namespace {

using halvestra::algorithms::DescriptorQuantizationApplyWorkspace;
using halvestra::algorithms::DescriptorQuantizationConfig;
using halvestra::algorithms::DescriptorQuantizationModel;
using halvestra::algorithms::SiftDescriptor;
using halvestra::base::gpu::GpuExecutionApi;

constexpr std::size_t kTrainingRows = 50000;
constexpr std::size_t kApplyRows = 100000;
constexpr int kDim = 128;
// Interleaved runs of one correlation step on each route.
constexpr int kStepRuns = 9;

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The thread count of both routes, set on every thread that runs Eigen products.
int benchThreads = 4;

// Non-negative, unit-length rows mixed from a few sparse patterns: a covariance with some strong axes,
// as SIFT descriptors have.
std::vector<SiftDescriptor> descriptorRows(std::size_t count, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0F, 1.0F);
  std::vector<std::vector<float>> patterns(16, std::vector<float>(kDim));
  for (std::vector<float>& pattern : patterns) {
    for (float& value : pattern) {
      value = unit(engine) < 0.25F ? unit(engine) : 0.0F;
    }
  }
  std::vector<SiftDescriptor> rows(count);
  std::vector<float> values(kDim);
  for (SiftDescriptor& row : rows) {
    const std::vector<float>& a = patterns[engine() % patterns.size()];
    const std::vector<float>& b = patterns[engine() % patterns.size()];
    const float weight = unit(engine);
    float norm = 0.0F;
    for (int d = 0; d < kDim; ++d) {
      values[d] = weight * a[d] + (1.0F - weight) * b[d] + 0.05F * unit(engine);
      norm += values[d] * values[d];
    }
    for (int d = 0; d < kDim; ++d) {
      row[d] = halvestra::algorithms::keypoints_detector::kernels::packHalfNearestEven(values[d] / std::sqrt(norm));
    }
  }
  return rows;
}

double secondsOf(const std::function<void()>& action) {
  const auto started = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Runs the action on a thread bound to its own Vulkan context for the device.
void onVulkanWorker(std::uint64_t device, const std::function<void()>& action) {
  std::thread([&] {
    omp_set_num_threads(benchThreads);
    gpu::VulkanWorkerContextScope scope(device);
    action();
  }).join();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// V = (X - mean) components^T of the decoded rows, as the training projects them.
Eigen::MatrixXf projectedRows(const std::vector<float>& decoded, std::size_t rows) {
  const halvestra::algorithms::PcaFit pca =
      halvestra::algorithms::fitPca(decoded, static_cast<std::int64_t>(rows), kDim, kDim);
  const Eigen::Map<const RowMajor> x(decoded.data(), static_cast<Eigen::Index>(rows), kDim);
  const Eigen::Map<const Eigen::RowVectorXf> mean(pca.mean.data(), kDim);
  const Eigen::Map<const RowMajor> components(pca.components.data(), kDim, kDim);
  return (x.rowwise() - mean) * components.transpose();
}

// A random rotation, as the ITQ loop starts from.
Eigen::MatrixXf randomRotation(std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  Eigen::MatrixXf values(kDim, kDim);
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    values(i) = normal(engine);
  }
  return Eigen::HouseholderQR<Eigen::MatrixXf>(values).householderQ();
}

// One correlation step of the training rows on the CPU route and on the Vulkan accelerator, runs
// interleaved so that both see the same machine load; prints the medians, their ratio, the largest
// difference between the two results and the parts of one Vulkan step.
void correlationStep(const std::vector<float>& decoded, std::uint64_t device) {
  const Eigen::MatrixXf projected = projectedRows(decoded, kTrainingRows);
  const Eigen::MatrixXf rotation = randomRotation(5);
  std::vector<float> projected_row_major(static_cast<std::size_t>(projected.size()));
  Eigen::Map<RowMajor>(projected_row_major.data(), projected.rows(), projected.cols()) = projected;
  std::vector<float> rotation_row_major(static_cast<std::size_t>(rotation.size()));
  Eigen::Map<RowMajor>(rotation_row_major.data(), kDim, kDim) = rotation;

  onVulkanWorker(device, [&] {
    Eigen::MatrixXf rotated;
    Eigen::MatrixXf binary;
    Eigen::MatrixXf cpu_correlation;
    std::vector<float> vulkan_correlation;
    halvestra::algorithms::ItqCorrelationProfile profile;
    std::vector<double> cpu_ms;
    std::vector<double> vulkan_ms;
    double setup_seconds = 0.0;
    {
      std::optional<halvestra::algorithms::VulkanItqTraining> training;
      setup_seconds = secondsOf([&] {
        training.emplace(projected_row_major.data(), static_cast<std::int32_t>(kTrainingRows), kDim);
      });
      training->correlation(rotation_row_major.data(), &vulkan_correlation);
      halvestra::algorithms::itqCorrelationOnCpu(projected, rotation, &rotated, &binary, &cpu_correlation);
      for (int run = 0; run < kStepRuns; ++run) {
        cpu_ms.push_back(1e3 * secondsOf([&] {
          halvestra::algorithms::itqCorrelationOnCpu(projected, rotation, &rotated, &binary, &cpu_correlation);
        }));
        vulkan_ms.push_back(
            1e3 * secondsOf([&] { training->correlation(rotation_row_major.data(), &vulkan_correlation); }));
      }
      training->profiledCorrelation(rotation_row_major.data(), &vulkan_correlation, &profile);
    }
    const RowMajor cpu_row_major = cpu_correlation;
    float largest = 0.0F;
    float worst = 0.0F;
    for (std::size_t i = 0; i < vulkan_correlation.size(); ++i) {
      largest = std::max(largest, std::fabs(cpu_row_major.data()[i]));
      worst = std::max(worst, std::fabs(cpu_row_major.data()[i] - vulkan_correlation[i]));
    }
    const double cpu_step = median(cpu_ms);
    const double vulkan_step = median(vulkan_ms);
    std::printf("\nITQ correlation step, 50000 x 128 rows, median of %d interleaved runs:\n", kStepRuns);
    std::printf("%-44s %8.1f ms\n", "CPU route (Eigen)", cpu_step);
    std::printf("%-44s %8.1f ms\n", "Vulkan accelerator", vulkan_step);
    std::printf("step time ratio Vulkan / CPU: %.2f\n", vulkan_step / cpu_step);
    std::printf("largest |C_vulkan - C_cpu| / largest |C_cpu|: %.2e\n", static_cast<double>(worst / largest));
    std::printf("Vulkan setup (upload of V, kernel compilation): %.3f s\n", setup_seconds);
    std::printf("one Vulkan step, each part waited for: R in %.2f ms, rotate-and-sign %.1f ms, partial products "
                "%.1f ms, reduction %.1f ms, C out %.2f ms; %u dispatches, %llu bytes in, %llu bytes out\n",
                profile.upload_ms, profile.rotate_sign_ms, profile.partial_ms, profile.reduce_ms, profile.readback_ms,
                profile.dispatches, static_cast<unsigned long long>(profile.bytes_in),
                static_cast<unsigned long long>(profile.bytes_out));
  });
}

DescriptorQuantizationModel train(const std::vector<SiftDescriptor>& rows, GpuExecutionApi api) {
  DescriptorQuantizationConfig config;
  config.gpu_api = api;
  config.bit_count = 256;
  config.itq_iterations = 50;
  return halvestra::algorithms::trainDescriptorQuantizationModel(rows, config);
}

void printRate(const char* what, std::size_t rows, double seconds) {
  std::printf("%-44s %8.3f s  %12.0f rows/s\n", what, seconds, static_cast<double>(rows) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    benchThreads = std::max(1, std::atoi(argv[1]));
  }
  // Before the first Vulkan call: the software device reads it when it starts.
  setenv("LP_NUM_THREADS", std::to_string(benchThreads).c_str(), 1);
  omp_set_num_threads(benchThreads);
  std::printf("threads of both routes: %d (OpenMP %d, LP_NUM_THREADS %s)\n", benchThreads, omp_get_max_threads(),
              std::getenv("LP_NUM_THREADS"));
  const std::vector<SiftDescriptor> training = descriptorRows(kTrainingRows, 1);
  const std::vector<SiftDescriptor> apply_rows = descriptorRows(kApplyRows, 2);
  const std::vector<float> decoded = halvestra::algorithms::decodeHalfDescriptorRows(training);

  // PCA step against OpenCV's PCA of the same rows.
  const double pca_seconds =
      secondsOf([&] { halvestra::algorithms::fitPca(decoded, static_cast<std::int64_t>(kTrainingRows), kDim, kDim); });
  const cv::Mat samples(static_cast<int>(kTrainingRows), kDim, CV_32F, const_cast<float*>(decoded.data()));
  const double opencv_pca_seconds = secondsOf([&] { cv::PCA pca(samples, cv::noArray(), cv::PCA::DATA_AS_ROW); });
  printRate("PCA 50000 x 128 (BDCSVD)", kTrainingRows, pca_seconds);
  printRate("PCA 50000 x 128 (OpenCV cv::PCA)", kTrainingRows, opencv_pca_seconds);
  std::printf("PCA time ratio ours / OpenCV: %.2f\n", pca_seconds / opencv_pca_seconds);

  // Training on the CPU route: a CUDA run with CUDA ITQ switched off.
  setenv("HALVESTRA_DISABLE_CUDA_ITQ", "1", 1);
  DescriptorQuantizationModel cpu_model;
  const double cpu_training = secondsOf([&] { cpu_model = train(training, GpuExecutionApi::Cuda); });
  unsetenv("HALVESTRA_DISABLE_CUDA_ITQ");

  const std::optional<std::uint64_t> device = halvestra::bench::firstUsableVulkanDevice();
  if (device) {
    correlationStep(decoded, *device);
  }
  DescriptorQuantizationModel vulkan_model;
  double vulkan_training = 0.0;
  if (device) {
    onVulkanWorker(*device, [&] {
      vulkan_training = secondsOf([&] { vulkan_model = train(training, GpuExecutionApi::Vulkan); });
    });
  }

  // Applying: the CPU mapping, and OpenCV's projection, product and comparison as its peer.
  halvestra::algorithms::QuantizedDescriptorSet cpu_codes;
  const double cpu_apply =
      secondsOf([&] { cpu_codes = halvestra::algorithms::applyDescriptorQuantizationModel(apply_rows, cpu_model); });
  const std::vector<float> apply_values = halvestra::algorithms::decodeHalfDescriptorRows(apply_rows);
  const double opencv_apply = secondsOf([&] {
    const cv::Mat rows(static_cast<int>(kApplyRows), kDim, CV_32F, const_cast<float*>(apply_values.data()));
    cv::PCA pca;
    pca.mean = cv::Mat(1, kDim, CV_32F, cpu_model.mean.data()).clone();
    pca.eigenvectors = cv::Mat(kDim, kDim, CV_32F, cpu_model.components.data()).clone();
    // The same work as ours: every generated width from its own projection and rotations.
    for (const std::int32_t bits : cpu_model.generated_bit_counts) {
      const cv::Mat projected = pca.project(rows);
      for (std::int32_t block = 0; block * kDim < bits; ++block) {
        const std::vector<float>& rotation = cpu_model.rotations[static_cast<std::size_t>(block)];
        const cv::Mat rotated = projected * cv::Mat(kDim, kDim, CV_32F, const_cast<float*>(rotation.data()));
        const cv::Mat signs = rotated >= 0.0F;
        static_cast<void>(signs);
      }
    }
  });

  double vulkan_apply = 0.0;
  if (device) {
    onVulkanWorker(*device, [&] {
      DescriptorQuantizationApplyWorkspace workspace(vulkan_model, kApplyRows, GpuExecutionApi::Vulkan);
      workspace.apply(std::vector<SiftDescriptor>(apply_rows.begin(), apply_rows.begin() + 1000));  // kernels compiled
      vulkan_apply = secondsOf([&] { workspace.apply(apply_rows); });
    });
  }

  std::printf("\n");
  printRate("train 50000 rows, 256 bits, CPU correlation", kTrainingRows, cpu_training);
  if (device) {
    printRate("train 50000 rows, 256 bits, Vulkan correlation", kTrainingRows, vulkan_training);
    std::printf("training time ratio Vulkan / CPU: %.2f\n", vulkan_training / cpu_training);
  } else {
    std::printf("no usable Vulkan device: Vulkan routes skipped\n");
  }
  printRate("apply 100000 rows, 256 + 128 bits, CPU", kApplyRows, cpu_apply);
  printRate("apply 100000 rows, 256 + 128 bits, OpenCV PCA + gemm", kApplyRows, opencv_apply);
  std::printf("CPU apply time ratio ours / OpenCV: %.2f\n", cpu_apply / opencv_apply);
  if (device) {
    printRate("apply 100000 rows, 256 + 128 bits, Vulkan", kApplyRows, vulkan_apply);
    std::printf("apply time ratio Vulkan / CPU: %.2f\n", vulkan_apply / cpu_apply);
  }
  return 0;
}
