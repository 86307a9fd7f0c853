#include "algorithms/mvs/cumvs/fusion_cache.h"

#include <algorithm>
#include <limits>

#include "base/core/rassert.h"

namespace halvestra::algorithms::mvs::cumvs {

FusionCachePlan planBeladyFusionCache(std::span<const std::vector<std::uint64_t>> requirements,
                                      std::uint64_t cameraCount, std::uint64_t capacity) {
  RASSERT(!requirements.empty() && cameraCount > 0 && capacity > 0, 0x982f59fcffcc9325ULL, requirements.size(), cameraCount,
          capacity);
  std::vector<std::vector<std::uint64_t>> uses(cameraCount);
  for (std::uint64_t step = 0; step < requirements.size(); ++step) {
    const std::vector<std::uint64_t>& required = requirements[step];
    RASSERT(!required.empty() && required.size()<=capacity && std::is_sorted(required.begin(),required.end()) && std::adjacent_find(required.begin(),required.end())==required.end(),
            0x2ce5b5d799350d26ULL, step, required.size(), capacity);
    for (const std::uint64_t camera : required) {
      RASSERT(camera<cameraCount, 0xd53f4b92450c6762ULL, step, camera, cameraCount);
      uses[camera].push_back(step);
    }
  }

  constexpr std::uint64_t kNeverAgain = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::size_t> cursor(cameraCount, 0U);
  std::vector<bool> resident(cameraCount, false);
  std::vector<bool> required_now(cameraCount, false);
  std::uint64_t resident_count = 0;
  FusionCachePlan plan;
  plan.steps.resize(requirements.size());
  for (std::uint64_t step = 0; step < requirements.size(); ++step) {
    FusionCacheStep& planned = plan.steps[step];
    for (const std::uint64_t camera : requirements[step]) {
      required_now[camera] = true;
      RASSERT(cursor[camera]<uses[camera].size()&&uses[camera][cursor[camera]]==step, 0xafd09ebb5cc61e05ULL, step, camera,
              cursor[camera]);
      ++cursor[camera];
      if (!resident[camera]) {
        planned.loads.push_back(camera);
      }
    }
    while (planned.loads.size() + resident_count > capacity) {
      std::uint64_t victim = cameraCount;
      std::uint64_t victim_next_use = 0;
      for (std::uint64_t camera = 0; camera < cameraCount; ++camera) {
        if (!resident[camera] || required_now[camera]) {
          continue;
        }
        const std::uint64_t next_use = cursor[camera] < uses[camera].size() ? uses[camera][cursor[camera]] : kNeverAgain;
        if (victim == cameraCount || next_use > victim_next_use) {
          victim = camera;
          victim_next_use = next_use;
        }
      }
      RASSERT(victim<cameraCount, 0xe705cc1c2775732aULL, step, resident_count, planned.loads.size(), capacity);
      resident[victim] = false;
      --resident_count;
      planned.evictions.push_back(victim);
    }
    for (const std::uint64_t camera : planned.loads) {
      RASSERT(!resident[camera], 0x92b251fc860eb6a3ULL, step, camera);
      resident[camera] = true;
      ++resident_count;
    }
    plan.planned_loads += planned.loads.size();
    plan.peak_resident = std::max(plan.peak_resident, resident_count);
    for (const std::uint64_t camera : requirements[step]) {
      required_now[camera] = false;
    }
  }
  return plan;
}

}  // namespace halvestra::algorithms::mvs::cumvs
