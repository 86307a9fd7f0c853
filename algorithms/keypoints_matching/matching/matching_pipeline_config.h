#pragma once

// The configuration of a streamed matching run: per-stage keypoint budgets and code widths, how many
// spanning forests feed the coarse and fine stages, the matcher configuration, the basic stage's own
// settings, diagnostic switches that a streamed run refuses, and the optional video, partition and
// temporal inputs. A default-constructed record is a valid streamed configuration.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/keypoints_matching/matching/basic_matching.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/video_basic_pair_planner.h"

namespace halvestra::algorithms {

struct MatchingPipelineConfig {
  int basic_keypoint_limit = 3000;     // keypoint budget of a basic stage image
  int coarse_keypoint_limit = 10000;   // keypoint budget of a coarse stage image
  int fine_keypoint_limit = 100000;    // keypoint budget of a fine stage image
  std::uint32_t priority_required_flags = 0;  // flags a keypoint needs to count as person; 0: no priority
  int basic_descriptor_bits = 128;     // code bits of basic stage images
  int coarse_descriptor_bits = 256;    // code bits of coarse stage images
  int fine_descriptor_bits = 256;      // code bits of fine stage images and of the quantization model
  int coarse_spanning_trees = 20;      // spanning forests selected for coarse pairs (below 1: 1)
  int fine_spanning_trees = 18;        // spanning forests selected for fine pairs (below 1: 1)
  MatchingConfig matching;             // the coarse and fine matchers' configuration
  int basic_min_verified_inliers = 8;  // min_verified_inliers of basic matching and its support merge
  double basic_ratio_test = 0.75;      // ratio_test of basic matching
  BasicMatchingSearchPolicy basic_search_policy = BasicMatchingSearchPolicy::BatchedForwardReverse;  // basic search
  BasicMatchingCandidatePolicy basic_candidate_policy = BasicMatchingCandidatePolicy::Dense;  // Dense in a streamed run
  bool coarse_bucket_candidate_admission = false;  // false in a streamed run
  bool fine_bucket_match_filter = false;           // false in a streamed run
  bool compare_basic_search_policies = false;      // diagnostic; false in a streamed run
  bool run_full_basic_policy_comparison = false;   // diagnostic; false in a streamed run
  std::vector<double> basic_ratio_test_sweep;      // diagnostic; empty in a streamed run
  bool stop_after_basic_pair_selection = false;    // diagnostic; false in a streamed run
  std::vector<VideoAwareImageMetadata> video_frame_metadata;  // empty, or one per image: video-aware basic plan
  std::size_t video_coverage = 0;                  // coverage of the video-aware basic plan
  std::vector<std::uint32_t> image_pair_partition_ids;  // empty, or one per image: pairs only within a partition
  std::vector<std::uint32_t> temporal_physical_camera_ids;  // empty, or one per image: a temporal run
  std::size_t temporal_key_moment_cap = 0;         // 0, or the sampled key moments (2 to 10) of a temporal key run
};

}  // namespace halvestra::algorithms
