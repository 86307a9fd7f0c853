// The K5 grid-cluster filter on Vulkan, for one image pair and for a batch of pairs.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/cluster_grid.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan_internal.h"
#include "base/gpu/libgpu/shared_vulkan_context.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/work_size.h"

namespace halvestra::algorithms {
namespace {

using vulkan_matcher::DeviceWords;
using vulkan_matcher::VulkanClusterWorkspaceBuffers;

// The most cells of one grid: far beyond any sensible cell size, and the most one storage buffer of a
// software device holds.
constexpr std::uint64_t kMaximumClusterGridCells = std::uint64_t{1} << 25U;

struct ClusterFilterParameters {
  std::uint32_t count;
  std::uint32_t own_cols;
  std::uint32_t own_rows;
  std::uint32_t partner_cols;
  std::uint32_t partner_rows;
  float own_cell_size;
  float partner_cell_size;
  std::int32_t cell_radius;
  std::uint32_t min_support;
};

struct ClusterBatchParameters {
  std::uint32_t first_job;
  std::uint32_t job_count;
  std::uint32_t direction;
};

bool validConfig(const ApproximateGridClusterConfig& config) {
  return config.neighbor_count == 5 && config.min_support >= 1 && config.min_support <= 5 &&
         config.cell_radius >= 0 && config.source_cell_size >= 1 && config.target_cell_size >= 1 &&
         config.source_image_width >= 1 && config.source_image_height >= 1 && config.target_image_width >= 1 &&
         config.target_image_height >= 1;
}

std::string invalidConfigText(const ApproximateGridClusterConfig& config) {
  return "Vulkan K5 cluster config is invalid (neighbor_count=" + std::to_string(config.neighbor_count) +
         " min_support=" + std::to_string(config.min_support) + ")";
}

bool gridsFit(const ApproximateGridClusterConfig& config) {
  return clusterGridCellCount(config.source_image_width, config.source_image_height, config.source_cell_size) <=
             kMaximumClusterGridCells &&
         clusterGridCellCount(config.target_image_width, config.target_image_height, config.target_cell_size) <=
             kMaximumClusterGridCells;
}

std::string tooDenseText(std::uint64_t steps) {
  return "Vulkan cluster neighbourhood is too dense: " + std::to_string(steps) + " loop steps per correspondence, at most " +
         std::to_string(kMaximumClusterInvocationSteps);
}

struct PairGrids {
  ClusterGrid source;
  ClusterGrid target;
};

PairGrids buildPairGrids(const float* source_points, const float* target_points, std::uint64_t match_count,
                         const ApproximateGridClusterConfig& config) {
  return {buildClusterGrid(source_points, match_count, config.source_image_width, config.source_image_height,
                           config.source_cell_size),
          buildClusterGrid(target_points, match_count, config.target_image_width, config.target_image_height,
                           config.target_cell_size)};
}

bool compareWithCpu() {
  const char* value = std::getenv("HALVESTRA_VK_CLUSTER_CPU_COMPARE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

template <class T>
void upload(DeviceWords& buffer, const std::vector<T>& values) {
  vulkan_matcher::uploadWords(buffer, values.data(), values.size());
}

// A job's correspondences as work: x over the correspondences (64 per group), y over the rows.
gpu::WorkSize correspondenceWork(std::uint64_t correspondences, std::uint64_t rows) {
  return gpu::WorkSize(64, 1, std::max<std::uint64_t>(correspondences, 1), rows);
}

// The workspace of one filter call: the thread's installed one, else a temporary one of exactly the
// call's size; either way checked against the call. Callers hold the context mutex.
class CallWorkspace {
 public:
  CallWorkspace(const std::shared_ptr<gpu::Context>& context, std::uint64_t points, std::uint64_t source_cells,
                std::uint64_t target_cells, std::uint64_t jobs, bool single_pair)
      : buffers_(vulkan_matcher::vulkanMatcherThreadState().cluster.get()) {
    if (buffers_ == nullptr) {
      temporary_ = vulkan_matcher::makeClusterWorkspaceBuffers(context, points, std::max(source_cells, target_cells),
                                                               jobs, single_pair);
      buffers_ = temporary_.get();
    }
    buffers_->acquireForCall(context, points, source_cells, target_cells, jobs, single_pair);
    watch_.emplace(temporary_ ? nullptr : &buffers_->in_loop_allocations);
  }

  std::array<DeviceWords, 11>& buffers() { return buffers_->buffers; }

 private:
  std::unique_ptr<VulkanClusterWorkspaceBuffers> temporary_;
  VulkanClusterWorkspaceBuffers* buffers_;
  std::optional<vulkan_matcher::AllocationWatch> watch_;
};

}  // namespace

ApproximateGridClusterMaskResult approximateGridClusterMasksBidirectionalVulkan(const float* source_match_points,
                                                                                const float* target_match_points,
                                                                                std::uint64_t match_count,
                                                                                const ApproximateGridClusterConfig& config) {
  ApproximateGridClusterMaskResult result;
  result.backend = "vulkan_approx_cluster_k5";
  try {
    if (match_count > std::numeric_limits<std::uint32_t>::max()) {
      result.error = "Vulkan cluster match count " + std::to_string(match_count) + " exceeds 32 bits";
      return result;
    }
    result.forward_mask.assign(match_count, 0);
    result.reverse_mask.assign(match_count, 0);
    if (match_count == 0) {
      result.executed = true;
      return result;
    }
    if (!validConfig(config)) {
      result.error = invalidConfigText(config);
      return result;
    }
    if (source_match_points == nullptr || target_match_points == nullptr) {
      result.error = "Vulkan cluster match points are null";
      return result;
    }
    if (!gridsFit(config)) {
      result.error = "Vulkan cluster grid is invalid: more than " + std::to_string(kMaximumClusterGridCells) + " cells";
      return result;
    }
    const PairGrids grids = buildPairGrids(source_match_points, target_match_points, match_count, config);
    const ClusterGrid& source_grid = grids.source;
    const ClusterGrid& target_grid = grids.target;
    const std::uint64_t steps = clusterInvocationSteps(source_grid, target_grid, config.cell_radius);
    if (steps > kMaximumClusterInvocationSteps) {
      result.error = tooDenseText(steps);
      return result;
    }
    vulkan_matcher::VulkanMatcherContext& vk = vulkan_matcher::vulkanMatcherContext();
    if (!vk.ok) {
      result.error = vulkan_matcher::matcherContextError(vk);
      return result;
    }
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vk.context->activate();
    CallWorkspace workspace(vk.context, match_count, source_grid.cellCount(), target_grid.cellCount(), 1, true);
    std::array<DeviceWords, 11>& buffers = workspace.buffers();
    vulkan_matcher::uploadWords(buffers[0], source_match_points, 2 * match_count);
    vulkan_matcher::uploadWords(buffers[1], target_match_points, 2 * match_count);
    upload(buffers[2], source_grid.cell_start);
    upload(buffers[3], source_grid.cell_count);
    upload(buffers[4], source_grid.point_indices);
    upload(buffers[5], target_grid.cell_start);
    upload(buffers[6], target_grid.cell_count);
    upload(buffers[7], target_grid.point_indices);
    vk.context->vk()->waitInflightComputeLaunches();

    const gpu::WorkSize work = gpu::WorkSize1DTo2D(64, match_count);
    const auto count = static_cast<std::uint32_t>(match_count);
    const auto source_cols = static_cast<std::uint32_t>(source_grid.cols);
    const auto source_rows = static_cast<std::uint32_t>(source_grid.rows);
    const auto target_cols = static_cast<std::uint32_t>(target_grid.cols);
    const auto target_rows = static_cast<std::uint32_t>(target_grid.rows);
    const auto source_cell = static_cast<float>(config.source_cell_size);
    const auto target_cell = static_cast<float>(config.target_cell_size);
    const auto min_support = static_cast<std::uint32_t>(config.min_support);
    vk.cluster_filter.exec(avk2::PushConstant(ClusterFilterParameters{count, source_cols, source_rows, target_cols,
                                                                      target_rows, source_cell, target_cell,
                                                                      config.cell_radius, min_support}),
                           work, buffers[0], buffers[1], buffers[2], buffers[3], buffers[4], buffers[5], buffers[6],
                           buffers[7], buffers[9]);
    vk.cluster_filter.exec(avk2::PushConstant(ClusterFilterParameters{count, target_cols, target_rows, source_cols,
                                                                      source_rows, target_cell, source_cell,
                                                                      config.cell_radius, min_support}),
                           work, buffers[1], buffers[0], buffers[5], buffers[6], buffers[7], buffers[2], buffers[3],
                           buffers[4], buffers[10]);
    vk.context->vk()->waitInflightComputeLaunches();
    result.forward_mask = buffers[9].readVector(match_count);
    result.reverse_mask = buffers[10].readVector(match_count);

    if (compareWithCpu()) {
      std::vector<std::uint32_t> forward(match_count);
      std::vector<std::uint32_t> reverse(match_count);
      referenceClusterMaskCpu(source_match_points, target_match_points, match_count, source_grid, target_grid,
                              source_cell, target_cell, config.cell_radius, min_support, forward.data());
      referenceClusterMaskCpu(target_match_points, source_match_points, match_count, target_grid, source_grid,
                              target_cell, source_cell, config.cell_radius, min_support, reverse.data());
      if (forward != result.forward_mask || reverse != result.reverse_mask) {
        result.error = "Vulkan cluster shader output differs from CPU reference";
        return result;
      }
    }
    result.executed = true;
  } catch (const std::exception& e) {
    result.executed = false;
    result.error = e.what();
  }
  return result;
}

ApproximateGridClusterMaskBatchResult approximateGridClusterMasksBidirectionalBatchVulkan(
    const ApproximateGridClusterJob* jobs, std::size_t job_count) {
  ApproximateGridClusterMaskBatchResult result;
  result.backend = "vulkan_approx_cluster_k5_mask_batch";
  try {
    if (jobs == nullptr || job_count == 0) {
      result.error = "Vulkan cluster mask batch is empty";
      return result;
    }
    constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint32_t>::max();
    if (job_count > kMaximum / 14U) {
      result.error = "Vulkan cluster mask batch job is invalid";
      return result;
    }
    std::vector<float> source_points;
    std::vector<float> target_points;
    std::array<std::vector<std::uint32_t>, 6> grids;  // source start, count, indices; target start, count, indices
    std::vector<std::uint32_t> table;
    table.reserve(14 * job_count);
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
    for (std::size_t k = 0; k < job_count; ++k) {
      const ApproximateGridClusterJob& job = jobs[k];
      if (job.match_count < 1 || job.source_match_points == nullptr || job.target_match_points == nullptr ||
          job.match_count > kMaximum || !validConfig(job.config) || total > kMaximum - job.match_count) {
        result.error = "Vulkan cluster mask batch job is invalid";
        return result;
      }
      if (!gridsFit(job.config)) {
        result.error = "Vulkan cluster mask batch grid is invalid";
        return result;
      }
      const ApproximateGridClusterConfig& config = job.config;
      const PairGrids job_grids = buildPairGrids(job.source_match_points, job.target_match_points, job.match_count,
                                                 config);
      const ClusterGrid& source = job_grids.source;
      const ClusterGrid& target = job_grids.target;
      for (const std::vector<std::uint32_t>& grid : grids) {
        if (grid.size() > kMaximum) {
          result.error = "Vulkan cluster mask batch grid is invalid";
          return result;
        }
      }
      const std::uint64_t steps = clusterInvocationSteps(source, target, config.cell_radius);
      if (steps > kMaximumClusterInvocationSteps) {
        result.error = tooDenseText(steps) + " (job " + std::to_string(k) + ")";
        return result;
      }
      const std::array<std::uint32_t, 14> record = {static_cast<std::uint32_t>(total),
                                                    static_cast<std::uint32_t>(job.match_count),
                                                    static_cast<std::uint32_t>(grids[0].size()),
                                                    static_cast<std::uint32_t>(grids[2].size()),
                                                    static_cast<std::uint32_t>(grids[3].size()),
                                                    static_cast<std::uint32_t>(grids[5].size()),
                                                    static_cast<std::uint32_t>(source.cols),
                                                    static_cast<std::uint32_t>(source.rows),
                                                    static_cast<std::uint32_t>(target.cols),
                                                    static_cast<std::uint32_t>(target.rows),
                                                    std::bit_cast<std::uint32_t>(static_cast<float>(config.source_cell_size)),
                                                    std::bit_cast<std::uint32_t>(static_cast<float>(config.target_cell_size)),
                                                    static_cast<std::uint32_t>(config.cell_radius),
                                                    static_cast<std::uint32_t>(config.min_support)};
      table.insert(table.end(), record.begin(), record.end());
      source_points.insert(source_points.end(), job.source_match_points,
                           job.source_match_points + 2 * job.match_count);
      target_points.insert(target_points.end(), job.target_match_points,
                           job.target_match_points + 2 * job.match_count);
      grids[0].insert(grids[0].end(), source.cell_start.begin(), source.cell_start.end());
      grids[1].insert(grids[1].end(), source.cell_count.begin(), source.cell_count.end());
      grids[2].insert(grids[2].end(), source.point_indices.begin(), source.point_indices.end());
      grids[3].insert(grids[3].end(), target.cell_start.begin(), target.cell_start.end());
      grids[4].insert(grids[4].end(), target.cell_count.begin(), target.cell_count.end());
      grids[5].insert(grids[5].end(), target.point_indices.begin(), target.point_indices.end());
      total += job.match_count;
      largest = std::max(largest, job.match_count);
    }
    for (const std::vector<std::uint32_t>& grid : grids) {
      if (grid.size() > kMaximum) {
        result.error = "Vulkan cluster mask batch grid is invalid";
        return result;
      }
    }
    vulkan_matcher::VulkanMatcherContext& vk = vulkan_matcher::vulkanMatcherContext();
    if (!vk.ok) {
      result.error = vulkan_matcher::matcherContextError(vk);
      return result;
    }
    std::lock_guard<std::recursive_mutex> lock(gpu::currentVulkanContextMutex());
    vk.context->activate();
    CallWorkspace workspace(vk.context, total, grids[0].size(), grids[3].size(), job_count, false);
    std::array<DeviceWords, 11>& buffers = workspace.buffers();
    upload(buffers[0], source_points);
    upload(buffers[1], target_points);
    for (std::size_t i = 0; i < grids.size(); ++i) {
      upload(buffers[2 + i], grids[i]);
    }
    upload(buffers[8], table);
    upload(buffers[9], std::vector<std::uint32_t>(total, 0));
    vk.context->vk()->waitInflightComputeLaunches();

    for (std::uint32_t direction = 0; direction < 2; ++direction) {
      for (std::size_t first = 0; first < job_count; first += gpu::kMaxGroupCountPerAxis) {
        const std::size_t chunk = std::min<std::size_t>(job_count - first, gpu::kMaxGroupCountPerAxis);
        vk.cluster_filter_batch.exec(
            avk2::PushConstant(ClusterBatchParameters{static_cast<std::uint32_t>(first),
                                                      static_cast<std::uint32_t>(chunk), direction}),
            correspondenceWork(largest, chunk), buffers[0], buffers[1], buffers[2], buffers[3], buffers[4],
            buffers[5], buffers[6], buffers[7], buffers[8], buffers[9]);
      }
    }
    vk.context->vk()->waitInflightComputeLaunches();
    const std::vector<std::uint32_t> kept = buffers[9].readVector(total);
    result.kept_masks.resize(job_count);
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < job_count; ++k) {
      result.kept_masks[k].assign(kept.begin() + static_cast<std::ptrdiff_t>(offset),
                                  kept.begin() + static_cast<std::ptrdiff_t>(offset + jobs[k].match_count));
      offset += jobs[k].match_count;
    }
    result.executed = true;
  } catch (const std::exception& e) {
    result.executed = false;
    result.error = e.what();
    result.kept_masks.clear();
  }
  return result;
}

}  // namespace halvestra::algorithms
