#pragma once

// The splat meta manifest (root element Splat, versions 1 and 2; always written as version 2, whose
// History element version 1 files lack).

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/splat_meta.h"

namespace halvestra::format {

inline constexpr std::string_view kSplatMetaFileType = "quorvine.splat.meta";

// The complete text; never refuses. Pack paths are written in the platform's native form. The two
// depth-map source attributes are written together whenever either is set, since the reader takes one
// without the other for a damaged text.
std::string splatMetaToXml(const domain::SplatMeta& meta);

std::optional<domain::SplatMeta> parseSplatMetaXml(std::string_view text);

}  // namespace halvestra::format
