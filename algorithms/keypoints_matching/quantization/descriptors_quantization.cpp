#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

#include <omp.h>

#include <Eigen/SVD>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "algorithms/keypoints_matching/quantization/itq_training_accelerator.h"
#include "algorithms/keypoints_matching/quantization/quantization_log.h"
#include "base/core/fnv1a.h"
#include "base/core/rassert.h"
#include "base/gpu/libgpu/cuda/multi_gpu/device.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/environment.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/math/numeric.h"
#include "base/parallel/exception_dispatcher.h"

namespace halvestra::algorithms {

namespace {

using RowMajorMatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr std::int32_t kItqSeedBase = 1337;
constexpr std::int32_t kBitsPerBlock = 128;

const char* gpuApiName(base::gpu::GpuExecutionApi api) {
  switch (api) {
    case base::gpu::GpuExecutionApi::Cuda:
      return "cuda";
    case base::gpu::GpuExecutionApi::Vulkan:
      return "vulkan";
  }
  return "invalid";
}

// The rotated projection (X - mean) * components^T of n rows.
Eigen::MatrixXf projectRows(const std::vector<float>& decoded, std::int64_t rows, std::int32_t descriptor_dim,
                            const PcaFit& pca) {
  const Eigen::Map<const RowMajorMatrixXf> x(decoded.data(), rows, descriptor_dim);
  const Eigen::Map<const Eigen::RowVectorXf> mean(pca.mean.data(), descriptor_dim);
  const Eigen::Map<const RowMajorMatrixXf> components(pca.components.data(), pca.component_count, descriptor_dim);
  const Eigen::MatrixXf centred = x.rowwise() - mean;
  return centred * components.transpose();
}

// Keeps Eigen on the calling thread while it lives. The ITQ loop's 128 x 128 decompositions are far
// too small for OpenMP threads, whose joins cost more than the work, and many times more on a loaded
// machine. Products this small get the same depth blocking whatever the thread count (the threads
// only share out the output), so the values do not depend on it.
class SingleThreadedEigen {
 public:
  SingleThreadedEigen() : threads_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SingleThreadedEigen() { omp_set_num_threads(threads_); }
  SingleThreadedEigen(const SingleThreadedEigen&) = delete;
  SingleThreadedEigen& operator=(const SingleThreadedEigen&) = delete;

 private:
  int threads_;
};

void printIdentityLine(std::span<const SiftDescriptor> rows, const DescriptorQuantizationModel& model) {
  std::ostringstream line;
  line << "stage=diagnostic_model_identity training_rows=" << rows.size()
       << " training_fp16_hash=" << detail::trainingRowsHash(rows)
       << " mean_hash=" << detail::floatVectorHash(model.mean)
       << " components_hash=" << detail::floatVectorHash(model.components);
  for (std::size_t block = 0; block < model.rotations.size(); ++block) {
    line << " rotation_" << block << "_hash=" << detail::floatVectorHash(model.rotations[block]);
  }
  line << '\n';
  detail::emitLine(std::cout, line.str());
}

}  // namespace

bool isSupportedDescriptorBitCount(std::int32_t bits) noexcept {
  return bits == 64 || bits == 128 || bits == 192 || bits == 256 || bits == 512;
}

float halfToFloat(std::uint16_t half) noexcept {
  const std::uint32_t sign = (static_cast<std::uint32_t>(half) & 0x8000U) << 16U;
  const std::uint32_t exponent = (static_cast<std::uint32_t>(half) >> 10U) & 0x1FU;
  const std::uint32_t mantissa = static_cast<std::uint32_t>(half) & 0x3FFU;
  if (exponent == 0U) {
    // Zero or subnormal: m * 2^-24, exact in single precision.
    const float magnitude = static_cast<float>(mantissa) * 0x1.0p-24F;
    return sign != 0U ? -magnitude : magnitude;
  }
  if (exponent == 31U) {
    return mantissa == 0U ? std::bit_cast<float>(sign | 0x7F800000U) : std::bit_cast<float>(0x7FC00000U);
  }
  return std::bit_cast<float>(sign | ((exponent + 112U) << 23U) | (mantissa << 13U));
}

std::vector<float> decodeHalfDescriptorRows(std::span<const SiftDescriptor> rows) {
  std::vector<float> values(rows.size() * kSiftDescriptorDimension);
  float* out = values.data();
  for (const SiftDescriptor& row : rows) {
    for (const std::uint16_t half : row) {
      *out++ = halfToFloat(half);
    }
  }
  return values;
}

PcaFit fitPca(std::span<const float> values, std::int64_t rows, std::int32_t descriptor_dim,
              std::int32_t num_components) {
  RASSERT(rows > 0, 0xbce338cfd0e2425bULL, rows);
  RASSERT(descriptor_dim > 0, 0x1078c241a626076cULL, descriptor_dim);
  RASSERT(num_components > 0, 0x0a52d358660fc586ULL, num_components);
  RASSERT(num_components <= descriptor_dim, 0x62a4dcab72d10422ULL, num_components, descriptor_dim);
  RASSERT(values.size() / static_cast<std::size_t>(descriptor_dim) == static_cast<std::size_t>(rows) &&
              values.size() % static_cast<std::size_t>(descriptor_dim) == 0U,
          0x96f2ae19781398dfULL, values.size(), rows, descriptor_dim);

  PcaFit fit;
  fit.component_count = std::min(descriptor_dim, num_components);
  fit.mean.assign(static_cast<std::size_t>(descriptor_dim), 0.0F);
  const std::size_t dim = static_cast<std::size_t>(descriptor_dim);
  for (std::int64_t row = 0; row < rows; ++row) {
    const float* x = values.data() + static_cast<std::size_t>(row) * dim;
    for (std::size_t d = 0; d < dim; ++d) {
      fit.mean[d] += x[d];
    }
  }
  const float count = static_cast<float>(rows);
  for (float& value : fit.mean) {
    value /= count;
  }

  const Eigen::Map<const RowMajorMatrixXf> x(values.data(), rows, descriptor_dim);
  const Eigen::Map<const Eigen::RowVectorXf> mean(fit.mean.data(), descriptor_dim);
  Eigen::MatrixXf centred = x.rowwise() - mean;
  if (rows > 1) {
    centred /= std::sqrt(static_cast<float>(rows - 1));
  }
  const Eigen::BDCSVD<Eigen::MatrixXf> svd(centred, Eigen::ComputeFullV);
  const Eigen::MatrixXf& axes = svd.matrixV();
  fit.components.resize(static_cast<std::size_t>(fit.component_count) * dim);
  for (std::int32_t k = 0; k < fit.component_count; ++k) {
    for (std::int32_t d = 0; d < descriptor_dim; ++d) {
      fit.components[static_cast<std::size_t>(k) * dim + static_cast<std::size_t>(d)] = axes(d, k);
    }
  }
  return fit;
}

void fillSignMatrix(const Eigen::MatrixXf& projected, Eigen::MatrixXf* binary) {
  RASSERT(binary != nullptr, 0xc11ba881ba6ee185ULL);
  binary->resize(projected.rows(), projected.cols());
  // NaN compares false, so it takes -1.
  *binary = projected.unaryExpr([](float value) { return value >= 0.0F ? 1.0F : -1.0F; });
}

void itqCorrelationOnCpu(const Eigen::MatrixXf& projected, const Eigen::MatrixXf& rotation, Eigen::MatrixXf* rotated,
                         Eigen::MatrixXf* binary, Eigen::MatrixXf* correlation) {
  RASSERT(rotated != nullptr && binary != nullptr && correlation != nullptr, 0x6c1e08b9f4d27a35ULL);
  rotated->noalias() = projected * rotation;
  fillSignMatrix(*rotated, binary);
  correlation->noalias() = binary->transpose() * projected;
}

namespace detail {

float polarNormalPair(float x1, float x2, float* second) noexcept {
  float s = x1 * x1 + x2 * x2;
  float log_s = 0.0F;
  if (s > 1e-4F) {
    log_s = std::log(s);
  } else {
    const int m = std::ilogb(std::max(std::fabs(x1), std::fabs(x2)));
    x1 = std::scalbn(x1, -m);
    x2 = std::scalbn(x2, -m);
    s = x1 * x1 + x2 * x2;
    log_s = std::log(s) + static_cast<float>(m) * 1.3862944F;
  }
  const float f = std::sqrt(-2.0F * log_s / s);
  *second = f * x2;
  return f * x1;
}

}  // namespace detail

Eigen::MatrixXf fitOneRotationBlock(const Eigen::MatrixXf& projected, std::int32_t block_dim, std::int32_t block_index,
                                    std::int32_t iterations, ItqTrainingAccelerator* accelerator) {
  RASSERT(block_dim > 0, 0xc5a62f1458de9cdcULL, block_dim);
  RASSERT(projected.cols() == block_dim, 0xb929092133f4f050ULL, projected.cols(), block_dim);

  std::mt19937 engine(static_cast<std::uint32_t>(kItqSeedBase + block_index));
  detail::PolarNormalSampler<std::mt19937> sampler(engine);
  Eigen::MatrixXf start(block_dim, block_dim);
  for (std::int32_t r = 0; r < block_dim; ++r) {
    for (std::int32_t c = 0; c < block_dim; ++c) {
      start(r, c) = sampler.next();
    }
  }
  Eigen::MatrixXf rotation;
  {
    const SingleThreadedEigen single;
    const Eigen::BDCSVD<Eigen::MatrixXf> start_svd(start, Eigen::ComputeThinU | Eigen::ComputeThinV);
    rotation = start_svd.matrixU() * start_svd.matrixV().transpose();
  }

  // Reused by every iteration: the n x block_dim products are the large allocations of the loop.
  std::vector<float> rotation_row_major;
  std::vector<float> correlation_row_major;
  Eigen::MatrixXf rotated;
  Eigen::MatrixXf binary;
  Eigen::MatrixXf correlation;
  for (std::int32_t iteration = 0; iteration < iterations; ++iteration) {
    if (accelerator != nullptr) {
      rotation_row_major.resize(static_cast<std::size_t>(block_dim) * static_cast<std::size_t>(block_dim));
      Eigen::Map<RowMajorMatrixXf>(rotation_row_major.data(), block_dim, block_dim) = rotation;
      const bool computed =
          accelerator->computeCorrelation(rotation_row_major.data(), block_dim, &correlation_row_major);
      RASSERT(computed, 0x4f74dce783301ef7ULL, accelerator->unavailableReason());
      RASSERT(correlation_row_major.size() == static_cast<std::size_t>(block_dim) * static_cast<std::size_t>(block_dim),
              0x319548b6dbbf424dULL, correlation_row_major.size(), block_dim);
      correlation = Eigen::Map<const RowMajorMatrixXf>(correlation_row_major.data(), block_dim, block_dim);
    } else {
      itqCorrelationOnCpu(projected, rotation, &rotated, &binary, &correlation);
    }
    const SingleThreadedEigen single;
    const Eigen::BDCSVD<Eigen::MatrixXf> svd(correlation, Eigen::ComputeThinU | Eigen::ComputeThinV);
    rotation = svd.matrixV() * svd.matrixU().transpose();
  }
  return rotation;
}

DescriptorQuantizationModel trainDescriptorQuantizationModelImpl(std::span<const SiftDescriptor> sampled_training_rows,
                                                                 const DescriptorQuantizationConfig& config) {
  RASSERT(!sampled_training_rows.empty() && isSupportedDescriptorBitCount(config.bit_count) &&
              config.itq_iterations > 0,
          0xb538d3c3c1e3592cULL, sampled_training_rows.size(), config.bit_count, config.itq_iterations);
  const auto started = std::chrono::steady_clock::now();
  const std::vector<float> decoded = decodeHalfDescriptorRows(sampled_training_rows);
  const auto rows = static_cast<std::int64_t>(sampled_training_rows.size());
  const auto dim = static_cast<std::int32_t>(kSiftDescriptorDimension);

  DescriptorQuantizationModel model;
  model.config = config;
  model.descriptor_dim = dim;
  model.generated_bit_counts.push_back(config.bit_count);
  if (config.bit_count == 256) {
    model.generated_bit_counts.push_back(128);
  }
  const std::int32_t blocks = detail::rotationBlocksFor(model.generated_bit_counts);

  PcaFit pca = fitPca(decoded, rows, dim, dim);
  model.block_bit_count = pca.component_count;
  const Eigen::MatrixXf projected = projectRows(decoded, rows, dim, pca);

  std::unique_ptr<ItqTrainingAccelerator> accelerator;
  if (config.gpu_api == base::gpu::GpuExecutionApi::Cuda && detail::cudaItqSwitchedOff()) {
    model.training_backend = "cpu_eigen_diagnostic";
    model.cpu_apply = true;
  } else {
    model.cpu_apply = false;
    std::vector<float> projected_row_major(static_cast<std::size_t>(projected.size()));
    Eigen::Map<RowMajorMatrixXf>(projected_row_major.data(), projected.rows(), projected.cols()) = projected;
    accelerator = std::make_unique<ItqTrainingAccelerator>(
        base::gpu::GpuExecutionApi::Vulkan, projected_row_major.data(),
        base::math::narrowCast<std::int32_t>(static_cast<std::uint64_t>(rows)), model.block_bit_count);
    RASSERT(accelerator->available(), 0xe41636f49c296821ULL, accelerator->unavailableReason());
    model.training_backend = accelerator->backend();
  }

  model.rotations.reserve(static_cast<std::size_t>(blocks));
  for (std::int32_t block = 0; block < blocks; ++block) {
    const Eigen::MatrixXf rotation =
        fitOneRotationBlock(projected, model.block_bit_count, block, config.itq_iterations, accelerator.get());
    std::vector<float> row_major(static_cast<std::size_t>(rotation.size()));
    Eigen::Map<RowMajorMatrixXf>(row_major.data(), rotation.rows(), rotation.cols()) = rotation;
    model.rotations.push_back(std::move(row_major));
  }
  accelerator.reset();
  model.mean = std::move(pca.mean);
  model.components = std::move(pca.components);

  if (gpu::isSwitchOn("HALVESTRA_MATCHING_IDENTITY_DIAGNOSTICS")) {
    printIdentityLine(sampled_training_rows, model);
  }
  const double elapsed_ms =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()) /
      1e6;
  std::ostringstream line;
  line << "[descriptor-quantization-model] TRAIN training_rows=" << rows << " descriptor_dim=" << dim
       << " primary_bits=" << config.bit_count << " generated_models=" << model.generated_bit_counts.size()
       << " rotation_blocks=" << model.rotations.size() << " training_backend=" << model.training_backend
       << " seed_base=1337 gpu_api=" << gpuApiName(config.gpu_api) << " elapsed_ms=" << elapsed_ms << '\n';
  detail::emitLine(std::cout, line.str());
  return model;
}

DescriptorQuantizationModel trainDescriptorQuantizationModel(std::span<const SiftDescriptor> sampled_training_rows,
                                                             const DescriptorQuantizationConfig& config) {
  if (config.gpu_api != base::gpu::GpuExecutionApi::Cuda || detail::cudaItqSwitchedOff()) {
    return trainDescriptorQuantizationModelImpl(sampled_training_rows, config);
  }
  const int ordinal = gpu::cuda::currentCudaDevice();
  const std::uint64_t vulkan_id = detail::samePhysicalGpuVulkanDeviceId(gpu::enumAllDevices(true, true, true), ordinal);
  std::ostringstream line;
  line << "stage=itq_route cublas=off cuda_ordinal=" << ordinal << " vulkan_id=" << vulkan_id
       << " same_physical_gpu=1 context_isolation=joined_worker\n";
  detail::emitLine(std::cout, line.str());
  return detail::trainOnJoinedVulkanWorker(sampled_training_rows, config, vulkan_id);
}

namespace detail {

bool cudaItqSwitchedOff() {
  const char* disable = std::getenv("HALVESTRA_DISABLE_CUDA_ITQ");
  if (disable != nullptr && *disable != '\0' && std::string_view(disable) != "0") {
    return true;
  }
  const char* enable = std::getenv("HALVESTRA_ENABLE_CUDA_ITQ");
  return enable != nullptr && std::string_view(enable) == "0";
}

std::uint64_t samePhysicalGpuVulkanDeviceId(const std::vector<gpu::Device>& devices, int cuda_ordinal) {
  std::optional<std::uint64_t> vulkanId;
  for (const gpu::Device& device : devices) {
    if (!device.supports_cuda || !device.supports_vulkan || device.device_id_cuda != cuda_ordinal) {
      continue;
    }
    RASSERT(!vulkanId.has_value(), 0x864094c389fee684ULL, cuda_ordinal, *vulkanId, device.device_id_vulkan);
    vulkanId = device.device_id_vulkan;
  }
  RASSERT(vulkanId.has_value(), 0xc86eba4190a14537ULL, cuda_ordinal);
  return *vulkanId;
}

DescriptorQuantizationModel trainOnJoinedVulkanWorker(std::span<const SiftDescriptor> sampled_training_rows,
                                                      const DescriptorQuantizationConfig& config,
                                                      std::uint64_t vulkan_device_id) {
  const int threads = omp_get_max_threads();
  base::parallel::ExceptionDispatcher dispatcher;
  DescriptorQuantizationModel model;
  std::thread worker([&] {
    try {
      omp_set_num_threads(threads);
      gpu::VulkanWorkerContextScope scope(vulkan_device_id);
      model = trainDescriptorQuantizationModelImpl(sampled_training_rows, config);
    } catch (...) {
      dispatcher.dispatchCurrentException();
    }
  });
  worker.join();
  dispatcher.rethrowIfFailed();
  return model;
}

std::int32_t rotationBlocksFor(const std::vector<std::int32_t>& generated_bit_counts) {
  std::int32_t blocks = 1;
  for (const std::int32_t bits : generated_bit_counts) {
    blocks = std::max(blocks, (std::max(bits, kBitsPerBlock) + kBitsPerBlock - 1) / kBitsPerBlock);
  }
  return blocks;
}

std::uint64_t trainingRowsHash(std::span<const SiftDescriptor> rows) {
  base::Fnv1a64 hash;
  for (const SiftDescriptor& row : rows) {
    for (const std::uint16_t half : row) {
      hash.addUint16LittleEndian(half);
    }
  }
  return hash.value();
}

std::uint64_t floatVectorHash(const std::vector<float>& values) {
  base::Fnv1a64 hash;
  hash.addUint64LittleEndian(values.size());
  for (const float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
      hash.addByte(static_cast<std::uint8_t>(bits >> shift));
    }
  }
  return hash.value();
}

}  // namespace detail

}  // namespace halvestra::algorithms
