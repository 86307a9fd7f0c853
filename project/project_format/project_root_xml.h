#pragma once

// The project root manifest (root element QuorvineProjectRoot, versions 1 to 7): what a project
// consists of at one moment. The writer refuses a root its version cannot express; the reader checks
// every version gate and the temporal membership rule, and returns nothing for any other text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/project_root.h"
#include "project/project_format/manifest_text.h"

namespace halvestra::format {

inline constexpr std::string_view kProjectRootFileType = "quorvine.project.root";

// The complete text. Throws std::invalid_argument, before producing any text, with
// "Invalid temporal product membership" when a point-cloud or splat list breaks the membership rule,
// "Temporal products require root v6" when a root below version 6 has a member of a series, and
// "Alignment point deletions require root v7" when a root below version 7 holds an asset of kind
// "alignment-point-deletions".
std::string projectRootToXml(const store::ProjectRoot& root);

std::optional<store::ProjectRoot> parseProjectRootXml(std::string_view text);

// The membership of one point-cloud or splat element (its element text) in a root of `rootVersion`:
// all-empty when none of the three attributes is there; nothing (invalid) when some is there and the
// root is below version 6 or not all three are there and non-empty.
std::optional<store::TemporalProductMembership> parseTemporalProductMembership(std::string_view elementText,
                                                                               std::uint64_t rootVersion);

// Appends ` temporalSeries="..." temporalGrid="..." timeMoment="..."` to the current line, or nothing
// when all three are empty.
void writeTemporalProductMembership(ManifestWriter& out, const store::TemporalProductMembership& membership);

}  // namespace halvestra::format
