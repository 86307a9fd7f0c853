#include "algorithms/mvs/testing/streaming_replay.h"

#include <algorithm>
#include <set>

namespace halvestra::algorithms::mvs::testing {

std::vector<std::uint64_t> closureOf(const std::vector<cumvs::FusionProblem>& batch) {
  std::set<std::uint64_t> cameras;
  for (const cumvs::FusionProblem& problem : batch) {
    cameras.insert(problem.reference);
    cameras.insert(problem.sources.begin(), problem.sources.end());
  }
  return {cameras.begin(), cameras.end()};
}

std::vector<std::vector<cumvs::FusionProblem>> batchProblems(const std::vector<cumvs::FusionProblem>& problems,
                                                             std::uint64_t capacity) {
  std::vector<std::vector<cumvs::FusionProblem>> batches;
  for (const cumvs::FusionProblem& problem : problems) {
    if (!batches.empty()) {
      std::vector<cumvs::FusionProblem> grown = batches.back();
      grown.push_back(problem);
      if (closureOf(grown).size() <= capacity) {
        batches.back() = std::move(grown);
        continue;
      }
    }
    batches.push_back({problem});
  }
  return batches;
}

StreamingReplay replayStreamingFusion(const std::vector<OwnedFusionView>& views,
                                      const std::vector<cumvs::FusionProblem>& problems,
                                      const cumvs::FusionOptions& options, std::uint64_t capacity) {
  StreamingReplay replay;
  const std::vector<std::vector<cumvs::FusionProblem>> batches = batchProblems(problems, capacity);
  std::vector<std::vector<std::uint64_t>> closures;
  for (const auto& batch : batches) {
    closures.push_back(closureOf(batch));
  }
  replay.plan = cumvs::planBeladyFusionCache(closures, views.size(), capacity);
  cumvs::StreamingFusion fusion(views.size(), options);
  std::vector<bool> resident(views.size(), false);
  for (std::size_t step = 0; step < batches.size(); ++step) {
    const std::vector<std::uint64_t>& closure = closures[step];
    const auto needed = [&closure](std::uint64_t camera) {
      return std::binary_search(closure.begin(), closure.end(), camera);
    };
    for (const std::uint64_t camera : replay.plan.steps[step].evictions) {
      replay.plan_faults += (!resident[camera] || needed(camera)) ? 1U : 0U;
      resident[camera] = false;
    }
    for (const std::uint64_t camera : replay.plan.steps[step].loads) {
      replay.plan_faults += (resident[camera] || !needed(camera)) ? 1U : 0U;
      resident[camera] = true;
    }
    for (const std::uint64_t camera : closure) {
      replay.plan_faults += resident[camera] ? 0U : 1U;
    }
    replay.most_resident = std::max<std::uint64_t>(replay.most_resident,
                                                   static_cast<std::uint64_t>(std::count(resident.begin(), resident.end(), true)));
    std::vector<cumvs::FusionView> lent;
    lent.reserve(views.size());
    for (std::size_t v = 0; v < views.size(); ++v) {
      lent.push_back(views[v].view(resident[v]));
    }
    cumvs::FusionResult batch = fusion.fuse(lent, batches[step], {});
    replay.result.points.insert(replay.result.points.end(), batch.points.begin(), batch.points.end());
    replay.result.reference_stats.insert(replay.result.reference_stats.end(), batch.reference_stats.begin(),
                                         batch.reference_stats.end());
    ++replay.batches;
  }
  return replay;
}

}  // namespace halvestra::algorithms::mvs::testing
