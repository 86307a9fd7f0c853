#include "gui/interchange/exchanged_image_names.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace halvestra::gui {

namespace {

constexpr double kLargestFiniteFloat = 3.4028234663852886e38;

// Image indexes in the order they were first added, each once.
using IndexList = std::vector<std::uint64_t>;
using NameTable = std::unordered_map<std::string, IndexList>;

void enter(NameTable& table, const std::string& key, std::uint64_t index) {
  if (key.empty()) {
    return;
  }
  IndexList& list = table[key];
  if (std::find(list.begin(), list.end(), index) == list.end()) {
    list.push_back(index);
  }
}

void appendOnce(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(name);
  }
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Where the last element of a normalised name starts: after its last "/", or after a leading drive
// prefix ("C:") when it holds no "/".
std::size_t lastElementStart(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) {
    return slash + 1;
  }
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return drive ? 2 : 0;
}

// The lookup tables of one call, built once from the catalog.
struct CandidateTables {
  NameTable fullNames;
  NameTable baseNames;
  NameTable extensionless;
  std::vector<std::vector<std::string>> namesOfImage;
};

CandidateTables buildTables(std::span<const ExchangeImageRecord> images, bool allowExtensionlessNames) {
  CandidateTables tables;
  tables.namesOfImage.resize(images.size());
  for (std::uint64_t index = 0; index < images.size(); ++index) {
    const ExchangeImageRecord& image = images[index];
    const std::string_view original = image.videoFrame ? std::string_view() : std::string_view(image.originalPath);
    for (const std::string_view candidate : {std::string_view(image.displayName), original,
                                             std::string_view(image.projectRelativePath)}) {
      const std::string normalized = normalizeExchangedImageName(candidate);
      if (normalized.empty()) {
        continue;
      }
      enter(tables.fullNames, normalized, index);
      enter(tables.baseNames, lastExchangedNameElement(normalized), index);
      if (allowExtensionlessNames) {
        const std::string bare = removeExchangedNameExtension(normalized);
        enter(tables.extensionless, bare, index);
        enter(tables.extensionless, lastExchangedNameElement(bare), index);
        appendOnce(tables.namesOfImage[index], bare);
      }
      appendOnce(tables.namesOfImage[index], normalized);
    }
  }
  return tables;
}

const IndexList* find(const NameTable& table, const std::string& key) {
  const auto found = table.find(key);
  return found != table.end() ? &found->second : nullptr;
}

}  // namespace

std::string normalizeExchangedImageName(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::size_t start = 0;
  while (text.size() - start >= 2 && text[start] == '.' && text[start + 1] == '/') {
    start += 2;
  }
  std::string normalized;
  normalized.reserve(text.size() - start);
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '/' && !normalized.empty() && normalized.back() == '/') {
      continue;
    }
    normalized += text[i];
  }
  return normalized;
}

std::string lastExchangedNameElement(std::string_view name) {
  const std::string normalized = normalizeExchangedImageName(name);
  const std::size_t slash = normalized.rfind('/');
  return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

std::string removeExchangedNameExtension(std::string_view normalizedName) {
  const std::size_t start = lastElementStart(normalizedName);
  std::string_view element = normalizedName.substr(start);
  const std::size_t colon = element.find(':');
  if (colon != std::string_view::npos) {
    element = element.substr(0, colon);
  }
  const std::size_t dot = element.rfind('.');
  if (element != "." && element != ".." && dot != std::string_view::npos && dot != 0) {
    return std::string(normalizedName.substr(0, start + dot));
  }
  if (colon != std::string_view::npos) {
    return std::string(normalizedName.substr(0, start + colon));
  }
  return std::string(normalizedName);
}

std::vector<std::uint64_t> matchExchangedImageNames(std::span<const std::string> names,
                                                    std::span<const ExchangeImageRecord> images,
                                                    std::string_view formatLabel, bool allowExtensionlessNames) {
  const CandidateTables tables = buildTables(images, allowExtensionlessNames);
  std::vector<std::uint64_t> result;
  result.reserve(names.size());
  std::unordered_set<std::uint64_t> claimed;
  for (const std::string& name : names) {
    const std::string normalized = normalizeExchangedImageName(name);
    const bool hasSlash = normalized.find('/') != std::string::npos;
    IndexList candidates;
    if (const IndexList* full = find(tables.fullNames, normalized)) {
      candidates = *full;
    }
    if (candidates.empty() && hasSlash) {
      const std::string suffix = "/" + normalized;
      for (std::uint64_t index = 0; index < images.size(); ++index) {
        const auto& imageNames = tables.namesOfImage[index];
        if (std::any_of(imageNames.begin(), imageNames.end(),
                        [&](const std::string& candidate) { return endsWith(candidate, suffix); })) {
          candidates.push_back(index);
        }
      }
    }
    if (candidates.empty() && !hasSlash) {
      if (const IndexList* base = find(tables.baseNames, normalized)) {
        candidates = *base;
      }
    }
    if (candidates.empty() && allowExtensionlessNames) {
      if (const IndexList* bare = find(tables.extensionless, normalized)) {
        candidates = *bare;
      }
    }
    if (candidates.empty()) {
      throw std::runtime_error(std::string(formatLabel) + " image '" + name + "' does not match current project media");
    }
    if (candidates.size() > 1 || !claimed.insert(candidates.front()).second) {
      throw std::runtime_error(std::string(formatLabel) + " image name '" + name +
                               "' is ambiguous in current project media");
    }
    result.push_back(candidates.front());
  }
  return result;
}

float toFiniteAlignmentFloat(double value, std::string_view label) {
  if (!std::isfinite(value) || value < -kLargestFiniteFloat || value > kLargestFiniteFloat) {
    throw std::runtime_error(std::string(label) + " exceeds finite Alignment float range");
  }
  return static_cast<float>(value);
}

std::vector<std::string> uniqueSourcePathSuffixNames(std::span<const ExchangeImageRecord> images) {
  std::vector<std::vector<std::string>> elements(images.size());
  std::size_t longest = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const ExchangeImageRecord& image = images[i];
    const std::string& source = !image.videoFrame && !image.originalPath.empty() ? image.originalPath
                                : !image.projectRelativePath.empty()             ? image.projectRelativePath
                                                                                 : image.displayName;
    const std::string normalized = normalizeExchangedImageName(source);
    std::size_t begin = 0;
    while (begin <= normalized.size()) {
      const std::size_t end = std::min(normalized.find('/', begin), normalized.size());
      const std::string piece = normalized.substr(begin, end - begin);
      if (!piece.empty() && piece != ".") {
        elements[i].push_back(piece);
      }
      begin = end + 1;
    }
    if (elements[i].empty()) {
      elements[i].push_back(image.displayName);
    }
    longest = std::max(longest, elements[i].size());
  }

  for (std::size_t depth = 1;; ++depth) {
    std::vector<std::string> names;
    names.reserve(images.size());
    std::unordered_map<std::string, std::size_t> occurrences;
    occurrences.reserve(images.size());
    for (const std::vector<std::string>& parts : elements) {
      const std::size_t first = parts.size() - std::min(depth, parts.size());
      std::string name = parts[first];
      for (std::size_t k = first + 1; k < parts.size(); ++k) {
        name += '/';
        name += parts[k];
      }
      ++occurrences[name];
      names.push_back(std::move(name));
    }
    if (std::all_of(occurrences.begin(), occurrences.end(), [](const auto& entry) { return entry.second == 1; })) {
      return names;
    }
    if (depth >= longest) {
      throw std::runtime_error("aligned project images do not have unique source path suffixes");
    }
  }
}

}  // namespace halvestra::gui
