#pragma once

// The reader of a thumbnail index (root element ThumbnailIndex). The program reads such indexes and
// never writes one.

#include <optional>
#include <string_view>

#include "project/project_domain/thumbnail_index.h"

namespace halvestra::format {

inline constexpr std::string_view kThumbnailIndexFileType = "quorvine.thumbnail.index";

// Nothing unless the root carries fileType "quorvine.thumbnail.index" and formatVersion 1 and has its
// closing tag. Archives lacking one of their six attributes and thumbnails lacking imageId,
// imageOrdinal, archiveId or entry are dropped; no relation between entries is checked.
std::optional<domain::ThumbnailIndex> parseThumbnailIndexXml(std::string_view text);

}  // namespace halvestra::format
