#pragma once

// A synthetic scene for the matcher tests: views of one set of features, each view shifted by its own
// offset and its rows shuffled, the codes disturbed by a few bit flips, plus features seen only once.
// Matches between two views follow one shift, so the grid-cluster filter keeps them and guidance from
// some of them predicts the others.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "base/gpu/gpu_execution_api.h"
#include "algorithms/keypoints_matching/gpu_worker_execution.h"

namespace halvestra::algorithms::testing {

struct MatchingSceneOptions {
  std::size_t views = 4;            // images
  std::size_t shared_rows = 120;    // features seen by every view
  std::size_t unique_rows = 40;     // features of one view only, per view
  std::int32_t bits = 256;          // code bits
  std::int32_t width = 640;         // image width
  std::int32_t height = 480;        // image height
  std::uint32_t seed = 1;           // everything random derives from it
};

// One image per view (image_index = view), keypoints and codes row for row.
std::vector<ImageMatchingData> matchingScene(const MatchingSceneOptions& options);

// Every pair (a, b), a < b, of that many images.
std::vector<ImageIndexPair> allPairs(std::size_t images);

// n worker devices of the API, each of weight 1, named "D0", "D1", ... on device id `device`.
GpuWorkerExecutionConfig workerDevices(std::size_t n, int workers_per_device, std::uint64_t device,
                                       base::gpu::GpuExecutionApi api = base::gpu::GpuExecutionApi::Vulkan);

// The lines of text that begin with prefix.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

}  // namespace halvestra::algorithms::testing
