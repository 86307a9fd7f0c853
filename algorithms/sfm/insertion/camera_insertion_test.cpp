#include "algorithms/sfm/insertion/camera_insertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <tuple>
#include <vector>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/testing/synthetic_sfm_dataset.h"
#include "algorithms/sfm/insertion/indexed_candidate_jobs.h"
#include "algorithms/sfm/tracks/testing/track_test_support.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using LogLines = testing::CapturedLog;

// --- Orderings ------------------------------------------------------------------------------------------

std::vector<CameraInsertionCandidate> candidatesWithIds(std::vector<std::int32_t> ids) {
  std::vector<CameraInsertionCandidate> candidates(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) candidates[i].image_id = ids[i];
  return candidates;
}

std::vector<std::size_t> sortedBy(std::size_t n, const auto& less) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0U);
  std::sort(order.begin(), order.end(), less);
  return order;
}

TEST(CameraInsertionOrderTest, CheapOrderIgnoresTheFutureCounters) {
  const auto candidates = candidatesWithIds({7, 3, 5, 9});
  std::vector<CheapEvidenceScore> scores(4);
  scores[0] = {2, 10, 20, 0, 0};
  scores[1] = {2, 10, 20, 50, 90};  // same counters, more future: the smaller id decides
  scores[2] = {2, 11, 1, 0, 0};     // more tracks
  scores[3] = {3, 1, 1, 0, 0};      // more existing points
  const auto order =
      sortedBy(4, [&](std::size_t a, std::size_t b) { return cheapEvidenceOrder(a, b, candidates, scores); });
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 2, 1, 0}));
  scores[0].registered_observations = 21;
  EXPECT_TRUE(cheapEvidenceOrder(0, 1, candidates, scores));
}

TEST(CameraInsertionOrderTest, EvidenceOrderPutsInvalidEvidenceLast) {
  auto candidates = candidatesWithIds({1, 2, 3, 4, 5});
  candidates[0].evidence.existing_points = 100;  // never built: invalid
  for (std::size_t i = 1; i < 5; ++i) {
    candidates[i].evidence.valid = true;
    candidates[i].evidence.tracks.resize(5);
    candidates[i].evidence.existing_points = 3;
    candidates[i].evidence.grid_cells = 4;
    candidates[i].evidence.anchor_images = 2;
  }
  candidates[1].evidence.anchor_images = 3;   // more anchors
  candidates[2].evidence.grid_cells = 5;      // more cells beats more anchors
  candidates[3].evidence.tracks.resize(6);    // more tracks beats more cells
  const auto order = sortedBy(5, [&](std::size_t a, std::size_t b) { return evidenceOrder(a, b, candidates); });
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 2, 1, 4, 0}));
}

CameraInsertionCandidate withInitializers(std::int32_t id, std::int32_t rank) {
  CameraInsertionCandidate candidate;
  candidate.image_id = id;
  candidate.evidence.valid = true;
  candidate.evidence.tracks.resize(10);
  candidate.initializer_screened = rank >= 0;
  candidate.initializer_screen_rank = rank;
  candidate.initializers = makeDefaultInitializers(2);
  return candidate;
}

void setBearing(CameraInsertionCandidate& c, std::int32_t cluster, std::int32_t anchors, std::int32_t support,
                double p95) {
  CameraInsertionInitializer& bearing = c.initializers[1];
  bearing.available = true;
  bearing.rotation_cluster = cluster;
  bearing.anchors = anchors;
  bearing.support = support;
  bearing.line_p95 = p95;
}

TEST(CameraInsertionOrderTest, BearingRankingComparesSharesWithoutDivision) {
  std::vector<CameraInsertionCandidate> candidates{withInitializers(1, 0), withInitializers(2, 1)};
  setBearing(candidates[0], 3, 4, 10, 1.0);   // 3 of 4
  setBearing(candidates[1], 5, 8, 99, 0.1);   // 5 of 8: 24 > 20
  EXPECT_TRUE(bearingCandidateOrder(0, 1, candidates));
  setBearing(candidates[1], 6, 8, 1, 9.0);    // equal share: the larger cluster
  EXPECT_TRUE(bearingCandidateOrder(1, 0, candidates));
  setBearing(candidates[1], 3, 4, 11, 9.0);   // equal cluster: the larger support
  EXPECT_TRUE(bearingCandidateOrder(1, 0, candidates));
  setBearing(candidates[1], 3, 4, 10, std::nan(""));  // NaN ranks like +infinity
  EXPECT_TRUE(bearingCandidateOrder(0, 1, candidates));
  setBearing(candidates[0], 3, 4, 10, std::numeric_limits<double>::infinity());
  // Both infinite: the evidence order (then the smaller image id) decides.
  EXPECT_TRUE(bearingCandidateOrder(0, 1, candidates));
  candidates[1].evidence.existing_points = 1;
  EXPECT_TRUE(bearingCandidateOrder(1, 0, candidates));
  candidates[0].initializers.clear();
  EXPECT_THROW(bearingCandidateOrder(0, 1, candidates), RuntimeAssertError);
}

TEST(CameraInsertionOrderTest, MetricPnpRankingAndAnchorCameraOrder) {
  std::vector<CameraInsertionCandidate> candidates{withInitializers(1, 0), withInitializers(2, 1)};
  candidates[0].initializers[0].support = 50;
  candidates[1].initializers[0].support = 50;
  candidates[1].initializers[0].input_tracks = 60;
  EXPECT_TRUE(metricPnpCandidateOrder(1, 0, candidates));
  candidates[0].initializers[0].support = 51;
  EXPECT_TRUE(metricPnpCandidateOrder(0, 1, candidates));

  const std::unordered_map<std::int32_t, std::int64_t> counts{{4, 10}, {2, 10}, {9, 30}};
  std::vector<std::int32_t> ids{4, 2, 9};
  std::sort(ids.begin(), ids.end(), [&](std::int32_t a, std::int32_t b) { return anchorCameraOrder(a, b, counts); });
  EXPECT_EQ(ids, (std::vector<std::int32_t>{9, 2, 4}));
  EXPECT_THROW(anchorCameraOrder(4, 5, counts), std::out_of_range);
}

TEST(CameraInsertionShortlistTest, BearingPickHonoursTheRankBoundMetricPickDoesNot) {
  // Four screened candidates; the best bearing sits at rank 2, beyond min(4, 2).
  std::vector<CameraInsertionCandidate> candidates{withInitializers(10, 0), withInitializers(11, 1),
                                                   withInitializers(12, 2), withInitializers(13, 3)};
  setBearing(candidates[0], 2, 4, 10, 1.0);
  setBearing(candidates[1], 3, 4, 10, 1.0);
  setBearing(candidates[2], 4, 4, 10, 1.0);
  candidates[1].initializers[0].available = true;
  candidates[1].initializers[0].support = 100;
  candidates[3].initializers[0].available = true;
  candidates[3].initializers[0].support = 90;
  const CameraInsertionShortlistLimits limits{4, 3, 2};
  std::vector<std::size_t> shortlist;
  pickBestBearingCandidate(shortlist, limits, candidates);
  EXPECT_EQ(shortlist, (std::vector<std::size_t>{1}));
  // Candidate 1 has the best PnP but is already listed: the pick takes candidate 3 (rank 3).
  pickBestMetricPnpCandidate(shortlist, limits, candidates);
  EXPECT_EQ(shortlist, (std::vector<std::size_t>{1, 3}));
  fillShortlistInEvidenceOrder(shortlist, limits, candidates);
  EXPECT_EQ(shortlist, (std::vector<std::size_t>{1, 3, 0}));  // 0 before 2 by image id

  // A full list takes nothing more; fill stops when nobody has an available initializer.
  pickBestMetricPnpCandidate(shortlist, limits, candidates);
  EXPECT_EQ(shortlist.size(), 3U);
  std::vector<std::size_t> other;
  candidates[0].initializers[1].available = false;
  candidates[2].initializers[1].available = false;
  fillShortlistInEvidenceOrder(other, CameraInsertionShortlistLimits{4, 4, 2}, candidates);
  EXPECT_EQ(other, (std::vector<std::size_t>{1, 3}));
}

TEST(CameraInsertionShortlistTest, BearingPickNeedsAnchors) {
  std::vector<CameraInsertionCandidate> candidates{withInitializers(1, 0), withInitializers(2, -1)};
  setBearing(candidates[0], 0, 0, 10, 1.0);
  setBearing(candidates[1], 2, 2, 10, 1.0);  // not screened
  std::vector<std::size_t> shortlist;
  pickBestBearingCandidate(shortlist, CameraInsertionShortlistLimits{}, candidates);
  EXPECT_TRUE(shortlist.empty());
}

// --- Budgets -------------------------------------------------------------------------------------------

TEST(CameraInsertionBudgetTest, BundleWorkersAndSolverThreads) {
  const BundlePhaseBudget six = bundlePhaseBudget(6, 8, 4, 8);
  EXPECT_EQ(six.workers, 4U);
  EXPECT_EQ(six.solver_threads_per_job, 1);
  const BundlePhaseBudget one = bundlePhaseBudget(1, 8, 4, 8);
  EXPECT_EQ(one.workers, 1U);
  EXPECT_EQ(one.solver_threads_per_job, 4);
  EXPECT_EQ(bundlePhaseBudget(1, 8, 4, 2).solver_threads_per_job, 2);  // capped by the per-job maximum
  EXPECT_THROW(bundlePhaseBudget(0, 8, 4, 8), RuntimeAssertError);
  EXPECT_THROW(bundlePhaseBudget(1, 8, 4, 0), RuntimeAssertError);

  // 16 threads in both budgets, 2 workers of 4 solver threads, 3 initializers: 2 proposals at a time.
  EXPECT_EQ(bundleJobProposalWorkers(BundlePhaseBudget{2, 4}, 16, 16, 3), 2);
  EXPECT_EQ(bundleJobProposalWorkers(BundlePhaseBudget{1, 1}, 16, 16, 1), 1);  // one initializer, one worker
  EXPECT_EQ(bundleJobProposalWorkers(BundlePhaseBudget{1, 1}, 16, 16, 0), 1);
  EXPECT_THROW(bundleJobProposalWorkers(BundlePhaseBudget{3, 2}, 8, 4, 3), RuntimeAssertError);  // 6 > B
  EXPECT_THROW(bundleJobProposalWorkers(BundlePhaseBudget{3, 3}, 8, 16, 3), RuntimeAssertError);  // 9 > T
}

TEST(CameraInsertionBudgetTest, InitializerShareAndCheapWorkers) {
  CameraInsertionInitializerConfig config;
  config.maximum_metric_pnp_workers = 8;
  config.maximum_bearing_anchors = 4;
  const InitializerPhaseBudget five = initializerPhaseBudget(5, 16, config);
  EXPECT_EQ(five.workers, 5U);
  EXPECT_EQ(five.maximum_metric_pnp_workers, 3);
  EXPECT_EQ(five.maximum_bearing_edge_workers, 3);
  const InitializerPhaseBudget one = initializerPhaseBudget(1, 16, config);
  EXPECT_EQ(one.maximum_metric_pnp_workers, 8);
  EXPECT_EQ(one.maximum_bearing_edge_workers, 4);
  EXPECT_EQ(initializerPhaseBudget(0, 16, config).workers, 0U);

  EXPECT_EQ(cheapEvidenceWorkerCount(24, 8, 1000, 5), 8U);
  EXPECT_EQ(cheapEvidenceWorkerCount(24, 8, 3, 5), 3U);
  EXPECT_EQ(cheapEvidenceWorkerCount(24, 8, 0, 5), 1U);
  EXPECT_EQ(cheapEvidenceWorkerCount(24, 8, 1000, 0), 1U);
  EXPECT_THROW(cheapEvidenceWorkerCount(0, 8, 10, 1), RuntimeAssertError);
}

TEST(CameraInsertionBudgetTest, BundleJobPassesItsThreadsAndKeepsTheResult) {
  std::vector<CameraInsertionCandidate> candidates(3);
  for (std::size_t i = 0; i < 3; ++i) {
    candidates[i].image_id = static_cast<std::int32_t>(i);
    candidates[i].initializers = makeDefaultInitializers(i + 1);
  }
  const std::vector<std::size_t> order{2, 0};
  std::vector<std::pair<std::int32_t, std::int32_t>> calls;
  const CameraInsertionRefineCall refine = [&](const CameraInsertionEvidence&,
                                               const std::vector<CameraInsertionInitializer>& initializers,
                                               std::int32_t threads, std::int32_t workers) {
    calls.emplace_back(threads, workers);
    CameraInsertionRefinement refinement;
    refinement.bundle_proposal_jobs = static_cast<std::int32_t>(initializers.size());
    refinement.bundle_reason = "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL";
    return refinement;
  };
  const BundlePhaseBudget budget = bundlePhaseBudget(order.size(), 16, 16, 4);  // 2 workers x 4 threads
  runBundleJob(0, order, budget, 16, 16, refine, candidates);
  runBundleJob(1, order, budget, 16, 16, refine, candidates);
  EXPECT_EQ(calls, (std::vector<std::pair<std::int32_t, std::int32_t>>{{4, 2}, {4, 1}}));
  EXPECT_EQ(candidates[2].bundle.bundle_proposal_jobs, 3);
  EXPECT_EQ(candidates[0].bundle.bundle_reason, "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL");
  EXPECT_EQ(candidates[1].bundle.bundle_proposal_jobs, 0);  // not on the list
  // A budget beyond the BA threads fails before any solve.
  EXPECT_THROW(runBundleJob(0, order, BundlePhaseBudget{2, 4}, 16, 4, refine, candidates), RuntimeAssertError);
  EXPECT_THROW(runBundleJob(2, order, budget, 16, 16, refine, candidates), RuntimeAssertError);
  EXPECT_EQ(calls.size(), 2U);
}

// --- Cheap evidence ------------------------------------------------------------------------------------

Track makeTrack(std::uint64_t id, std::vector<std::uint64_t> images) {
  Track track;
  track.track_id = id;
  for (const std::uint64_t image : images) track.observations.push_back({image, 0});
  return track;
}

// Candidates 10, 11, 12 (indices 0..2) and 70000 (index 3, beyond the dense table); images 0, 1 and
// 80000 registered.
struct CheapFixture {
  CheapEvidenceInputs inputs;
  std::vector<Track> tracks;
  CheapFixture() {
    inputs.candidate_image_ids = {10, 11, 12, 70000};
    for (std::size_t i = 0; i < 4; ++i) inputs.candidate_by_image[inputs.candidate_image_ids[i]] = static_cast<std::int64_t>(i);
    inputs.registered_image_ids = {0, 1, 80000};
    inputs.existing_point_track_ids = {5};
    inputs.image_slots.assign(13, CheapEvidenceImageSlot{});
    inputs.image_slots[0].registered = true;
    inputs.image_slots[1].registered = true;
    for (std::int64_t i = 0; i < 3; ++i) inputs.image_slots[static_cast<std::size_t>(10 + i)].candidate = i;
    inputs.verify_dense_lookup = true;
    inputs.tracks = &tracks;
  }
  CheapEvidenceWorkspace workspace() const {
    CheapEvidenceWorkspace w;
    resetCheapEvidenceWorkspace(w, 4, ConnectedCandidateSet(4, true, true), 0);
    return w;
  }
};

TEST(CheapEvidenceTest, TrackRules) {
  const CheapFixture f;
  CheapEvidenceWorkspace w = f.workspace();
  accumulateCheapTrackEvidence(makeTrack(1, {10, 11, 12}), f.inputs, w);  // no registered observation
  EXPECT_EQ(w.scores, std::vector<CheapEvidenceScore>(4));
  accumulateCheapTrackEvidence(makeTrack(5, {0, 10, 10}), f.inputs, w);  // one candidate (twice), with a point
  EXPECT_EQ(w.scores[0], (CheapEvidenceScore{1, 1, 1, 0, 0}));
  EXPECT_EQ(w.future[0].size(), 0U);
  accumulateCheapTrackEvidence(makeTrack(6, {0, 1, 10, 11, 12}), f.inputs, w);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(w.scores[c].registered_observations, c == 0 ? 3 : 2);
    EXPECT_EQ(w.scores[c].future_observations, 2);
    EXPECT_EQ(w.scores[c].future_tracks, 1);
    EXPECT_EQ(w.future[c].size(), 2U);
  }
  EXPECT_TRUE(w.future[1].reference().contains(10) && w.future[1].reference().contains(12));
}

TEST(CheapEvidenceTest, IdsBeyondTheDenseTableGiveTheSameCounts) {
  CheapFixture dense;
  CheapFixture hashed;
  hashed.inputs.image_slots.clear();
  hashed.inputs.verify_dense_lookup = false;
  CheapEvidenceWorkspace a = dense.workspace();
  CheapEvidenceWorkspace b = hashed.workspace();
  for (const Track& track : {makeTrack(0, {80000, 70000, 10}), makeTrack(1, {1, 70000}), makeTrack(2, {0, 12, 11})}) {
    accumulateCheapTrackEvidence(track, dense.inputs, a);
    accumulateCheapTrackEvidence(track, hashed.inputs, b);
  }
  EXPECT_TRUE(sameCheapEvidence(a, b));
  EXPECT_EQ(a.scores[3], (CheapEvidenceScore{0, 2, 2, 1, 1}));
  // A dense table that disagrees with the hashes is caught.
  dense.inputs.image_slots[12].registered = true;
  EXPECT_THROW(accumulateCheapTrackEvidence(makeTrack(3, {12}), dense.inputs, a), RuntimeAssertError);
}

TEST(CheapEvidenceTest, WorkerRangesAreContiguousAndExclusionsSkipped) {
  CheapFixture f;
  for (std::uint64_t t = 0; t < 10; ++t) f.tracks.push_back(makeTrack(t, {0, 10}));
  const std::vector<std::uint8_t> mask{0, 0, 0, 0, 0, 1, 0, 0, 0, 0};  // track 5 excluded
  f.inputs.exclusion = denseTrackExclusion(mask);
  std::vector<CheapEvidenceWorkspace> workspaces(3, f.workspace());
  std::vector<std::int32_t> expected{4, 2, 3};  // [0,4), [4,7) without 5, [7,10)
  for (std::uint64_t w = 0; w < 3; ++w) {
    EXPECT_GE(accumulateCheapEvidenceRange(f.inputs, w, workspaces), 0.0);
    EXPECT_EQ(workspaces[w].scores[0].tracks, expected[w]) << w;
  }
  EXPECT_THROW(accumulateCheapEvidenceRange(f.inputs, 3, workspaces), RuntimeAssertError);
}

// A brute-force count straight from the definitions of the counters.
struct BruteForceCheap {
  std::vector<CheapEvidenceScore> scores;
  std::vector<std::set<std::int32_t>> future;
};

BruteForceCheap bruteForceCheap(const std::vector<std::int32_t>& candidates, const std::set<std::int32_t>& registered,
                                const std::set<std::int32_t>& with_points, const std::vector<Track>& tracks,
                                const std::vector<std::uint8_t>& excluded) {
  BruteForceCheap result;
  result.scores.resize(candidates.size());
  result.future.resize(candidates.size());
  for (const Track& track : tracks) {
    if (excluded[track.track_id] != 0U) continue;
    std::int32_t registered_observations = 0;
    std::set<std::int32_t> seen;
    for (const Observation& o : track.observations) {
      const auto id = static_cast<std::int32_t>(o.image_index);
      registered_observations += registered.contains(id) ? 1 : 0;
      seen.insert(id);
    }
    if (registered_observations == 0) continue;
    std::set<std::int32_t> seen_candidates;
    for (const std::int32_t id : seen) {
      if (std::binary_search(candidates.begin(), candidates.end(), id)) seen_candidates.insert(id);
    }
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (!seen_candidates.contains(candidates[c])) continue;
      CheapEvidenceScore& s = result.scores[c];
      ++s.tracks;
      s.registered_observations += registered_observations;
      s.existing_points += with_points.contains(static_cast<std::int32_t>(track.track_id)) ? 1 : 0;
      if (seen_candidates.size() >= 2U) {
        ++s.future_tracks;
        s.future_observations += static_cast<std::int32_t>(seen_candidates.size()) - 1;
        for (const std::int32_t other : seen_candidates) {
          if (other != candidates[c]) result.future[c].insert(other);
        }
      }
    }
  }
  return result;
}

class CheapEvidenceStageScene : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SyntheticSceneConfig config;
    config.camera_count = 24;
    config.point_count = 1500;
    config.seed = 5;
    scene_ = testing::makeSyntheticScene(config);
    data_ = std::make_unique<testing::SyntheticSfmDataset>(scene_);
    for (std::int32_t i = 0; i < 24; i += 3) registered_.push_back(RegisteredCamera{i, scene_.poses[static_cast<std::size_t>(i)]});
    for (std::int32_t i = 0; i < 24; ++i) {
      if (i % 3 != 0) candidates_.push_back(i);
    }
    for (std::size_t t = 0; t < data_->tracks.size(); t += 2) {
      TriangulatedPoint point;
      point.track_id = static_cast<std::int32_t>(data_->tracks[t].track_id);
      points_.push_back(point);
    }
    excluded_.assign(data_->tracks.size(), 0U);
    for (std::size_t t = 0; t < excluded_.size(); t += 7) excluded_[t] = 1U;
  }

  testing::SyntheticScene scene_;
  std::unique_ptr<testing::SyntheticSfmDataset> data_;
  std::vector<RegisteredCamera> registered_;
  std::vector<std::int32_t> candidates_;
  std::vector<TriangulatedPoint> points_;
  std::vector<std::uint8_t> excluded_;
};

// The merged scores equal a brute-force count and do not depend on the worker count; the serial shadow
// runs whenever several workers do.
TEST_F(CheapEvidenceStageScene, ScoresEqualABruteForceCountForAnyWorkerCount) {
  std::set<std::int32_t> registered_ids;
  for (const RegisteredCamera& c : registered_) registered_ids.insert(c.image_id);
  std::set<std::int32_t> with_points;
  for (const TriangulatedPoint& p : points_) with_points.insert(p.track_id);
  const BruteForceCheap expected = bruteForceCheap(candidates_, registered_ids, with_points, data_->tracks, excluded_);
  std::int32_t total_future = 0;
  for (const CheapEvidenceScore& s : expected.scores) total_future += s.future_tracks;
  ASSERT_GT(total_future, 100);

  LogLines log;
  CheapEvidenceWorkspace first;
  for (const std::uint64_t workers : {1U, 4U, 8U}) {
    CheapEvidenceStageConfig config;
    config.dense_image_lookup = true;
    config.verify_dense_image_lookup = true;
    config.bitset_connectivity = true;
    config.verify_bitset_connectivity = true;
    config.cheap_evidence_workers = workers;
    config.total_thread_budget = 8;
    const CheapEvidenceStageResult result = runCheapEvidenceStage(candidates_, registered_, points_, data_->tracks,
                                                                  denseTrackExclusion(excluded_), config);
    EXPECT_EQ(result.workers, workers);
    EXPECT_TRUE(result.bitset_connectivity);
    EXPECT_EQ(result.serial_shadow, workers > 1U);
    EXPECT_EQ(result.image_lookup_slots, 24U);
    ASSERT_EQ(result.merged.scores, expected.scores) << workers;
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
      const auto& reference = result.merged.future[c].reference();
      EXPECT_EQ(std::set<std::int32_t>(reference.begin(), reference.end()), expected.future[c]) << c;
      EXPECT_EQ(result.merged.future[c].size(), expected.future[c].size());
    }
    if (workers == 1U) {
      first = result.merged;
    } else {
      EXPECT_TRUE(sameCheapEvidence(first, result.merged));
    }
  }
  EXPECT_EQ(log.linesStartingWith("[cheap-evidence-serial-shadow] all_scores_and_memberships=equal candidates=16 ").size(), 2U);
  EXPECT_EQ(log.linesStartingWith("[cheap-evidence-workers] requested=8 effective=8 total_budget=8 tracks=").size(), 1U);
  EXPECT_EQ(log.linesStartingWith("[cheap-evidence-image-index] policy=dense_prefix_sparse_fallback candidate_images=16 "
                                  "registered_images=8 maximum_image_id=23 slots=24 slot_limit=65536 bytes=384 "
                                  "outside_prefix=original_hash per_observation_reference_verify=1").size(),
            3U);
}

TEST_F(CheapEvidenceStageScene, SeveralWorkersNeedBitsets) {
  CheapEvidenceStageConfig config;
  config.cheap_evidence_workers = 2;
  config.total_thread_budget = 2;
  EXPECT_THROW(runCheapEvidenceStage(candidates_, registered_, points_, data_->tracks, {}, config), RuntimeAssertError);
  config.verify_bitset_connectivity = true;  // verification without bitsets is refused as well
  config.cheap_evidence_workers = 1;
  EXPECT_THROW(runCheapEvidenceStage(candidates_, registered_, points_, data_->tracks, {}, config), RuntimeAssertError);
  CheapEvidenceStageConfig dense_verify_only;
  dense_verify_only.verify_dense_image_lookup = true;
  EXPECT_THROW(runCheapEvidenceStage(candidates_, registered_, points_, data_->tracks, {}, dense_verify_only),
               RuntimeAssertError);
  // No candidates: one worker, nothing counted.
  const CheapEvidenceStageResult none = runCheapEvidenceStage({}, registered_, points_, data_->tracks, {}, {});
  EXPECT_EQ(none.workers, 1U);
  EXPECT_TRUE(none.merged.scores.empty());
}

// A time series: every track belongs to the moment track_id mod 3; each candidate stands for its best
// moment, whose counts equal a brute-force count over that moment's tracks, for 1 and 4 workers.
TEST_F(CheapEvidenceStageScene, TemporalCandidatesTakeTheirBestMoment) {
  InsertionTrackMoments moments;
  moments.moment_count = 3;
  moments.original_id_extent = data_->tracks.size();
  moments.moment_for_track = [](std::uint64_t id) { return static_cast<std::int32_t>(id % 3U); };
  std::set<std::int32_t> registered_ids;
  for (const RegisteredCamera& c : registered_) registered_ids.insert(c.image_id);
  std::set<std::int32_t> with_points;
  for (const TriangulatedPoint& p : points_) with_points.insert(p.track_id);
  std::vector<BruteForceCheap> by_moment;
  for (std::uint64_t m = 0; m < 3; ++m) {
    std::vector<std::uint8_t> excluded = excluded_;
    for (std::size_t t = 0; t < excluded.size(); ++t) excluded[t] |= (data_->tracks[t].track_id % 3U != m) ? 1U : 0U;
    by_moment.push_back(bruteForceCheap(candidates_, registered_ids, with_points, data_->tracks, excluded));
  }
  std::vector<CheapEvidenceStageResult> results;
  for (const std::uint64_t workers : {1U, 4U}) {
    CheapEvidenceStageConfig config;
    config.bitset_connectivity = true;
    config.verify_bitset_connectivity = true;
    config.cheap_evidence_workers = workers;
    config.total_thread_budget = 4;
    config.moments = &moments;
    results.push_back(runCheapEvidenceStage(candidates_, registered_, points_, data_->tracks,
                                            denseTrackExclusion(excluded_), config));
  }
  for (std::size_t c = 0; c < candidates_.size(); ++c) {
    const std::int32_t moment = results[0].evidence_moment_ids[c];
    ASSERT_GE(moment, 0);
    const BruteForceCheap& expected = by_moment[static_cast<std::size_t>(moment)];
    EXPECT_EQ(results[0].merged.scores[c], expected.scores[c]) << c;
    EXPECT_EQ(results[0].merged.future[c].size(), expected.future[c].size()) << c;
    for (std::size_t m = 0; m < 3; ++m) {
      const CheapEvidenceScore& other = by_moment[m].scores[c];
      const CheapEvidenceScore& best = expected.scores[c];
      const bool better = std::tie(other.existing_points, other.tracks, other.registered_observations) >
                          std::tie(best.existing_points, best.tracks, best.registered_observations);
      EXPECT_FALSE(better) << c << " " << m;
    }
    EXPECT_EQ(results[1].evidence_moment_ids[c], moment);
  }
  EXPECT_TRUE(sameCheapEvidence(results[0].merged, results[1].merged));
  EXPECT_TRUE(results[1].serial_shadow);
}

TEST(CheapEvidenceTemporalTest, EqualMomentsKeepTheEarlierOneAndIdsMustBeCovered) {
  InsertionTrackMoments moments;
  moments.moment_count = 4;
  moments.original_id_extent = 3;
  moments.moment_for_track = [](std::uint64_t id) { return id == 0U ? 1 : (id == 1U ? 3 : 2); };
  const std::vector<Track> tracks{makeTrack(0, {0, 10}), makeTrack(1, {0, 10}), makeTrack(2, {0, 10, 11})};
  const std::vector<RegisteredCamera> registered{RegisteredCamera{0, {1, 0, 0, 0, 0, 0, 0}}};
  CheapEvidenceStageConfig config;
  config.moments = &moments;
  const CheapEvidenceStageResult result = runCheapEvidenceStage({10, 11}, registered, {}, tracks, {}, config);
  // Candidate 10 scores alike in moments 1, 2 and 3 (moment 2 only has more future): moment 1 stands.
  EXPECT_EQ(result.evidence_moment_ids, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(result.merged.scores[0], (CheapEvidenceScore{0, 1, 1, 0, 0}));
  moments.original_id_extent = 2;  // track 2 is beyond the directory
  EXPECT_THROW(runCheapEvidenceStage({10, 11}, registered, {}, tracks, {}, config), RuntimeAssertError);
  moments.original_id_extent = 3;
  moments.moment_count = 1;  // a series needs two moments
  EXPECT_THROW(runCheapEvidenceStage({10, 11}, registered, {}, tracks, {}, config), RuntimeAssertError);
}

// --- Candidate jobs -------------------------------------------------------------------------------------

TEST_F(CheapEvidenceStageScene, EvidenceJobGivesTheSameEvidenceWithAndWithoutTheObservationIndex) {
  CameraInsertionCalibrationState calibrations =
      makeCameraInsertionCalibrationState(data_->calibration_state, emptyIntrinsicsMask());
  std::vector<CameraInsertionCandidate> with_index(2);
  with_index[0].image_id = 1;
  with_index[1].image_id = 2;
  std::vector<CameraInsertionCandidate> without_index = with_index;
  const TrackObservationIndex index = buildTrackObservationIndex(data_->tracks, 24);
  CameraInsertionEvidenceJobInputs inputs;
  inputs.registered = &registered_;
  inputs.existing_points = &points_;
  inputs.tracks = &data_->tracks;
  inputs.keypoints = &data_->keypoints;
  inputs.calibrations = &calibrations;
  const std::vector<std::size_t> jobs{1, 0};
  runIndexedCandidateJobs(2, 2, [&](std::uint64_t job) { runEvidenceJob(job, jobs, inputs, without_index); });
  inputs.track_observation_index = &index;
  runIndexedCandidateJobs(2, 1, [&](std::uint64_t job) { runEvidenceJob(job, jobs, inputs, with_index); });
  for (std::size_t c = 0; c < 2; ++c) {
    ASSERT_TRUE(with_index[c].evidence.valid) << with_index[c].evidence.reason;
    EXPECT_EQ(with_index[c].evidence, without_index[c].evidence);
  }
  EXPECT_THROW(runEvidenceJob(2, jobs, inputs, with_index), RuntimeAssertError);

  // The initializer job replaces the candidate's list whole.
  with_index[1].initializers = makeDefaultInitializers(5);
  runInitializerJob(0, {1}, registered_, calibrations, CameraInsertionInitializerConfig{}, with_index);
  ASSERT_EQ(with_index[1].initializers.size(), 2U);
  EXPECT_EQ(with_index[1].initializers[1].kind, 1);
  // The fixture's points all sit at the origin, so only the bearing kind (which needs no points) poses it.
  EXPECT_FALSE(with_index[1].initializers[0].available);
  EXPECT_TRUE(with_index[1].initializers[1].available) << with_index[1].initializers[1].reason;
  EXPECT_THROW(runInitializerJob(1, {1}, registered_, calibrations, {}, with_index), RuntimeAssertError);

  // A time series: only the tracks of the evidence moment, with or without the index.
  InsertionTrackMoments moments;
  moments.moment_count = 2;
  moments.original_id_extent = data_->tracks.size();
  moments.moment_for_track = [](std::uint64_t id) { return static_cast<std::int32_t>(id % 2U); };
  inputs.moments = &moments;
  std::vector<CameraInsertionCandidate> temporal(1);
  temporal[0].image_id = 1;
  temporal[0].evidence_moment_id = 1;
  runEvidenceJob(0, {0}, inputs, temporal);
  ASSERT_TRUE(temporal[0].evidence.valid);
  for (const CameraInsertionEvidenceTrack& track : temporal[0].evidence.tracks) EXPECT_EQ(track.track_id % 2, 1);
  EXPECT_LT(temporal[0].evidence.tracks.size(), with_index[0].evidence.tracks.size());
  inputs.track_observation_index = nullptr;
  std::vector<CameraInsertionCandidate> scanned = temporal;
  runEvidenceJob(0, {0}, inputs, scanned);
  EXPECT_EQ(scanned[0].evidence, temporal[0].evidence);
  inputs.track_observation_index = &index;
  std::vector<CameraInsertionCandidate> outside(1);
  outside[0].image_id = 24;
  EXPECT_THROW(runEvidenceJob(0, {0}, inputs, outside), RuntimeAssertError);
}

}  // namespace
}  // namespace halvestra::algorithms::sfm
