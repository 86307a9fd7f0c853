#include "project/project_domain/project_root.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace halvestra::store {

namespace {

template <typename Entry>
bool validTemporalMembership(const std::vector<Entry>& entries) {
  std::set<std::pair<std::string_view, std::string_view>> seriesMoments;
  std::map<std::string_view, std::string_view> seriesGrids;
  for (const Entry& entry : entries) {
    const TemporalProductMembership& membership = entry.membership;
    if (membership.empty()) {
      continue;
    }
    if (membership.temporalSeries.empty() || membership.temporalGrid.empty() || membership.timeMoment.empty()) {
      return false;
    }
    if (!seriesMoments.emplace(membership.temporalSeries, membership.timeMoment).second) {
      return false;
    }
    const auto [grid, first] = seriesGrids.emplace(membership.temporalSeries, membership.temporalGrid);
    if (!first && grid->second != membership.temporalGrid) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool validatePointCloudTemporalMembership(const std::vector<RootPointCloudEntry>& pointClouds) {
  return validTemporalMembership(pointClouds);
}

bool validateSplatTemporalMembership(const std::vector<RootSplatEntry>& splats) {
  return validTemporalMembership(splats);
}

}  // namespace halvestra::store
