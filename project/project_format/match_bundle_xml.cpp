#include "project/project_format/match_bundle_xml.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "project/project_format/manifest_elements.h"

namespace halvestra::format {

namespace {

using Layout = ManifestWriter::Layout;

constexpr std::uint64_t kMinMomentCount = 2;
constexpr std::size_t kMinKeyMoments = 2;
constexpr std::size_t kMaxKeyMoments = 10;

// The timing attributes in their order, with the record's fields.
constexpr std::array<std::pair<std::string_view, std::uint64_t domain::MatchBundle::*>, 6> kTimings = {{
    {"detectionElapsedMs", &domain::MatchBundle::detectionElapsedMs},
    {"quantizationElapsedMs", &domain::MatchBundle::quantizationElapsedMs},
    {"basicMatchingElapsedMs", &domain::MatchBundle::basicMatchingElapsedMs},
    {"coarseMatchingElapsedMs", &domain::MatchBundle::coarseMatchingElapsedMs},
    {"fineMatchingElapsedMs", &domain::MatchBundle::fineMatchingElapsedMs},
    {"totalElapsedMs", &domain::MatchBundle::totalElapsedMs},
}};

using Statistics = domain::MatchBundleStatistics;
constexpr std::array<std::pair<std::string_view, std::uint64_t Statistics::*>, 9> kStatistics = {{
    {"basicMedianKeypoints", &Statistics::basicMedianKeypoints},
    {"coarseMedianKeypoints", &Statistics::coarseMedianKeypoints},
    {"fineMedianKeypoints", &Statistics::fineMedianKeypoints},
    {"basicMedianWeakCameras", &Statistics::basicMedianWeakCameras},
    {"basicMedianStrongCameras", &Statistics::basicMedianStrongCameras},
    {"coarseMedianWeakCameras", &Statistics::coarseMedianWeakCameras},
    {"coarseMedianStrongCameras", &Statistics::coarseMedianStrongCameras},
    {"fineMedianWeakCameras", &Statistics::fineMedianWeakCameras},
    {"fineMedianStrongCameras", &Statistics::fineMedianStrongCameras},
}};

bool isMatchStage(std::string_view stage) { return stage == "basic" || stage == "coarse" || stage == "fine"; }

std::string joinKeyMoments(const std::vector<std::uint32_t>& moments) {
  std::string text;
  for (std::size_t i = 0; i < moments.size(); ++i) {
    if (i > 0) {
      text += ',';
    }
    text += manifestInteger(moments[i]).view();
  }
  return text;
}

// The key moments of a moment count: 2 to 10 strictly increasing decimal numbers separated by single
// commas, from 0 to momentCount - 1.
std::optional<std::vector<std::uint32_t>> parseKeyMoments(std::string_view text, std::uint64_t momentCount) {
  std::vector<std::uint32_t> moments;
  std::size_t position = 0;
  while (true) {
    const std::size_t comma = text.find(',', position);
    const std::string_view piece = text.substr(position, comma == std::string_view::npos ? text.npos : comma - position);
    std::uint32_t moment = 0;
    const auto parsed = std::from_chars(piece.data(), piece.data() + piece.size(), moment);
    if (piece.empty() || piece.front() < '0' || piece.front() > '9' || parsed.ec != std::errc() ||
        parsed.ptr != piece.data() + piece.size() || moment >= momentCount ||
        (!moments.empty() && moment <= moments.back()) || moments.size() == kMaxKeyMoments) {
      return std::nullopt;
    }
    moments.push_back(moment);
    if (comma == std::string_view::npos) {
      break;
    }
    position = comma + 1;
  }
  if (moments.size() < kMinKeyMoments || moments.front() != 0 || moments.back() != momentCount - 1) {
    return std::nullopt;
  }
  return moments;
}

bool readTemporalSampling(std::string_view body, domain::MatchBundle& bundle) {
  const auto elements = findXmlEmptyElements(body, "TemporalSampling");
  if (elements.empty()) {
    return true;
  }
  if (elements.size() > 1) {
    return false;
  }
  const auto momentCount = findXmlU64Attribute(elements[0], "momentCount");
  const auto complete = findXmlU64Attribute(elements[0], "complete");
  const auto keyMoments = findXmlAttribute(elements[0], "keyMoments");
  if (!momentCount || !complete || !keyMoments || *momentCount < kMinMomentCount ||
      *momentCount > std::numeric_limits<std::uint32_t>::max() || *complete > 1) {
    return false;
  }
  auto moments = parseKeyMoments(*keyMoments, *momentCount);
  if (!moments) {
    return false;
  }
  bundle.momentCount = static_cast<std::uint32_t>(*momentCount);
  bundle.complete = *complete == 1;
  bundle.keyMoments = std::move(*moments);
  return true;
}

// At most one Timing element, whose total is not below any stage.
bool readTiming(std::string_view body, domain::MatchBundle& bundle) {
  switch (readSingleXmlNumberElement(body, "Timing", kTimings, bundle)) {
    case XmlElementRead::Absent:
      return true;
    case XmlElementRead::Rejected:
      return false;
    case XmlElementRead::Read:
      break;
  }
  return std::all_of(kTimings.begin(), kTimings.end(),
                     [&bundle](const auto& timing) { return bundle.*timing.second <= bundle.totalElapsedMs; });
}

// At most one Statistics element, whose weak medians are not below the strong ones.
bool readStatistics(std::string_view body, domain::MatchBundle& bundle) {
  Statistics statistics;
  switch (readSingleXmlNumberElement(body, "Statistics", kStatistics, statistics)) {
    case XmlElementRead::Absent:
      return true;
    case XmlElementRead::Rejected:
      return false;
    case XmlElementRead::Read:
      break;
  }
  if (statistics.basicMedianWeakCameras < statistics.basicMedianStrongCameras ||
      statistics.coarseMedianWeakCameras < statistics.coarseMedianStrongCameras ||
      statistics.fineMedianWeakCameras < statistics.fineMedianStrongCameras) {
    return false;
  }
  bundle.statistics = statistics;
  return true;
}

std::optional<domain::MatchPackRef> readPack(std::string_view element) {
  auto stage = findXmlAttribute(element, "stage");
  auto path = findXmlAttribute(element, "path");
  const auto formatVersion = findXmlU64Attribute(element, "formatVersion");
  const auto pairCount = findXmlU64Attribute(element, "pairCount");
  const auto totalMatchCount = findXmlU64Attribute(element, "totalMatchCount");
  const auto sizeBytes = findXmlU64Attribute(element, "sizeBytes");
  auto sha256 = findXmlAttribute(element, "sha256");
  if (!stage || !path || !formatVersion || !pairCount || !totalMatchCount || !sizeBytes || !sha256 ||
      !isMatchStage(*stage)) {
    return std::nullopt;
  }
  return domain::MatchPackRef{std::move(*stage), std::move(*path), static_cast<std::uint32_t>(*formatVersion),
                              *pairCount,        *totalMatchCount, *sizeBytes,
                              std::move(*sha256)};
}

}  // namespace

std::string matchBundleToXml(const domain::MatchBundle& bundle) {
  ManifestWriter out;
  out.beginElement(0, "MatchBundle", Layout::AttributeLines);
  out.attribute("fileType", kMatchBundleFileType);
  out.attribute("formatVersion", manifestInteger(bundle.formatVersion));
  out.attribute("id", bundle.id);
  out.endOpeningTag();
  out.emptyLine();

  writeProvenance(out, Layout::AttributeLines, bundle);

  out.beginElement(1, "Timing", Layout::AttributeLines);
  for (const auto& [name, field] : kTimings) {
    out.attribute(name, manifestInteger(bundle.*field));
  }
  out.endEmptyElement();
  out.emptyLine();

  if (bundle.statistics) {
    out.beginElement(1, "Statistics", Layout::AttributeLines);
    for (const auto& [name, field] : kStatistics) {
      out.attribute(name, manifestInteger((*bundle.statistics).*field));
    }
    out.endEmptyElement();
    out.emptyLine();
  }

  if (bundle.momentCount != 0) {
    out.beginElement(1, "TemporalSampling", Layout::OneLine);
    out.attribute("momentCount", manifestInteger(bundle.momentCount));
    out.attribute("complete", bundle.complete ? "1" : "0");
    out.attribute("keyMoments", joinKeyMoments(bundle.keyMoments));
    out.endEmptyElement();
    out.emptyLine();
  }

  for (const domain::MatchPackRef& pack : bundle.packs) {
    out.beginElement(1, "MatchPack", Layout::AttributeLines);
    out.attribute("stage", pack.stage);
    out.attribute("path", pack.path);
    out.attribute("formatVersion", manifestInteger(pack.formatVersion));
    out.attribute("pairCount", manifestInteger(pack.pairCount));
    out.attribute("totalMatchCount", manifestInteger(pack.totalMatchCount));
    out.attribute("sizeBytes", manifestInteger(pack.sizeBytes));
    out.attribute("sha256", pack.sha256);
    out.endEmptyElement();
  }
  out.closingTag(0, "MatchBundle");
  return out.take();
}

std::optional<domain::MatchBundle> parseMatchBundleXml(std::string_view text) {
  const auto root = readManifestRoot(text, {"MatchBundle", kMatchBundleFileType, ManifestRootShape::WithBody, 1, 1});
  if (!root) {
    return std::nullopt;
  }
  auto id = findXmlAttribute(root->tag, "id");
  if (!id) {
    return std::nullopt;
  }
  domain::MatchBundle bundle;
  bundle.id = std::move(*id);
  const std::string_view body = root->body;
  if (!readTemporalSampling(body, bundle) || !readTiming(body, bundle) || !readStatistics(body, bundle)) {
    return std::nullopt;
  }
  readProvenance(body, bundle);
  for (const std::string_view element : findXmlEmptyElements(body, "MatchPack")) {
    if (auto pack = readPack(element)) {
      bundle.packs.push_back(std::move(*pack));
    }
  }
  return bundle;
}

}  // namespace halvestra::format
