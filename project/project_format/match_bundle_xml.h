#pragma once

// The match bundle manifest (root element MatchBundle, version 1): one matching run with its timings,
// stage statistics, temporal sampling and match packs.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/match_bundle.h"

namespace halvestra::format {

inline constexpr std::string_view kMatchBundleFileType = "quorvine.match.bundle";

// The complete text; never refuses.
std::string matchBundleToXml(const domain::MatchBundle& bundle);

// Rejects a bad temporal sampling, timing or statistics element (or more than one of any); match packs
// lacking an attribute or naming an unknown stage are skipped.
std::optional<domain::MatchBundle> parseMatchBundleXml(std::string_view text);

}  // namespace halvestra::format
