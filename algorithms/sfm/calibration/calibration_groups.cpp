#include "algorithms/sfm/calibration/calibration_groups.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_set>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

bool isCLocaleSpace(unsigned char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

std::optional<double> positiveFinite(const std::optional<double>& value) {
  if (value.has_value() && std::isfinite(*value) && *value > 0.0) {
    return value;
  }
  return std::nullopt;
}

// -1, 0 or 1; absent before present.
int compareOptional(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a.has_value() || !b.has_value()) {
    return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  }
  return *a < *b ? -1 : (*b < *a ? 1 : 0);
}

// Byte-wise as unsigned bytes; std::string's comparison already does this through char_traits<char>.
int compareText(const std::string& a, const std::string& b) {
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compareKeys(const CalibrationGroupKey& a, const CalibrationGroupKey& b) {
  if (a.width != b.width) {
    return a.width < b.width ? -1 : 1;
  }
  if (a.height != b.height) {
    return a.height < b.height ? -1 : 1;
  }
  if (const int order = compareOptional(a.focal_mm, b.focal_mm); order != 0) {
    return order;
  }
  if (const int order = compareOptional(a.digital_zoom, b.digital_zoom); order != 0) {
    return order;
  }
  for (const auto member : {&CalibrationGroupKey::camera_make, &CalibrationGroupKey::camera_model,
                            &CalibrationGroupKey::lens_make, &CalibrationGroupKey::lens_model,
                            &CalibrationGroupKey::physical_hint}) {
    if (const int order = compareText(a.*member, b.*member); order != 0) {
      return order;
    }
  }
  return 0;
}

CalibrationGroupKey makeKey(const CalibrationGroupInput& input) {
  CalibrationGroupKey key;
  key.width = input.width;
  key.height = input.height;
  key.physical_hint = normalizeCalibrationText(input.physical_hint);
  if (input.physical_hint_authoritative && !key.physical_hint.empty()) {
    return key;
  }
  key.focal_mm = positiveFinite(input.focal_mm);
  key.digital_zoom = positiveFinite(input.digital_zoom);
  key.camera_make = normalizeCalibrationText(input.camera_make);
  key.camera_model = normalizeCalibrationText(input.camera_model);
  key.lens_make = normalizeCalibrationText(input.lens_make);
  key.lens_model = normalizeCalibrationText(input.lens_model);
  return key;
}

void writeOptionalNumber(std::ostringstream& out, const char* name, const std::optional<double>& value) {
  out << '|' << name << '=';
  if (value.has_value()) {
    out << *value;
  } else {
    out << "unknown";
  }
}

}  // namespace

bool operator<(const CalibrationGroupKey& a, const CalibrationGroupKey& b) { return compareKeys(a, b) < 0; }

std::string normalizeCalibrationText(const std::string& text) {
  std::string normalized;
  normalized.reserve(text.size());
  bool pending_blank = false;
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (isCLocaleSpace(byte)) {
      pending_blank = !normalized.empty();
      continue;
    }
    if (pending_blank) {
      normalized.push_back(' ');
      pending_blank = false;
    }
    normalized.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : character);
  }
  return normalized;
}

std::string calibrationGroupKeyText(const CalibrationGroupKey& key) {
  std::ostringstream out;
  out << std::setprecision(17);
  out << "calibration-group-key-v2" << "|w=" << key.width << "|h=" << key.height;
  writeOptionalNumber(out, "focal_mm", key.focal_mm);
  writeOptionalNumber(out, "digital_zoom", key.digital_zoom);
  const std::pair<const char*, const std::string*> texts[] = {{"camera_make", &key.camera_make},
                                                              {"camera_model", &key.camera_model},
                                                              {"lens_make", &key.lens_make},
                                                              {"lens_model", &key.lens_model},
                                                              {"physical_hint", &key.physical_hint}};
  for (const auto& [name, text] : texts) {
    out << '|' << name << '#' << static_cast<std::uint64_t>(text->size()) << ':' << *text;
  }
  return out.str();
}

CalibrationGroups buildCalibrationGroups(const std::vector<CalibrationGroupInput>& inputs) {
  CalibrationGroups result;
  std::map<CalibrationGroupKey, std::vector<std::int32_t>> images_by_key;
  std::unordered_set<std::int32_t> accepted;
  accepted.reserve(inputs.size());
  std::int32_t largest_id = -1;
  for (const CalibrationGroupInput& input : inputs) {
    if (static_cast<std::uint32_t>(input.image_id) > kMaximumCalibrationGroupImageId || input.width < 1 ||
        input.height < 1) {
      ++result.invalid_image_count;
      continue;
    }
    if (!accepted.insert(input.image_id).second) {
      ++result.duplicate_image_count;
      continue;
    }
    images_by_key[makeKey(input)].push_back(input.image_id);
    largest_id = std::max(largest_id, input.image_id);
  }
  result.group_id_by_image.assign(static_cast<std::size_t>(largest_id + 1), -1);
  result.groups.reserve(images_by_key.size());
  for (auto& [key, image_ids] : images_by_key) {
    CalibrationGroup group;
    group.group_id = static_cast<std::int32_t>(result.groups.size());
    group.key = key;
    group.image_ids = std::move(image_ids);
    std::sort(group.image_ids.begin(), group.image_ids.end());
    for (const std::int32_t image_id : group.image_ids) {
      RASSERT(image_id >= 0 && static_cast<std::size_t>(image_id) < result.group_id_by_image.size(),
              0x65797d3f56e969b7ULL, image_id, result.group_id_by_image.size(), group.group_id);
      result.group_id_by_image[static_cast<std::size_t>(image_id)] = group.group_id;
    }
    result.groups.push_back(std::move(group));
  }
  return result;
}

}  // namespace halvestra::algorithms::sfm
