#pragma once

// Calibration groups: images that are taken to share one camera calibration because they agree on
// their size and on their normalized EXIF identity (focal length, digital zoom, camera and lens make
// and model), or on a caller-supplied physical camera identity.
//
//   std::vector<CalibrationGroupInput> inputs = ...;  // one per image, any order
//   const CalibrationGroups grouping = buildCalibrationGroups(inputs);
//   // grouping.groups[g].image_ids, grouping.group_id_by_image[image] (-1: no accepted record)
//
// Groups are numbered in ascending key order (width, height, focal length with absent first, digital
// zoom with absent first, then the five identity texts byte by byte), so the numbering does not depend
// on the order of the inputs. Bad records are counted, never reported as errors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvestra::algorithms::sfm {

// The largest image id the grouping accepts.
inline constexpr std::uint32_t kMaximumCalibrationGroupImageId = 1000000U;

// One image's identity as the grouping reads it.
struct CalibrationGroupInput {
  std::int32_t image_id = 0;                // dense image index, 0 .. 1000000
  std::int32_t width = 0;                   // image width, pixels
  std::int32_t height = 0;                  // image height, pixels
  std::optional<double> focal_mm;           // EXIF focal length, millimetres
  std::string camera_make;                  // EXIF camera make, raw
  std::string camera_model;                 // EXIF camera model, raw
  std::string lens_make;                    // EXIF lens make, raw
  std::string lens_model;                   // EXIF lens model, raw
  std::string physical_hint;                // caller's identity of the physical camera (opaque)
  bool physical_hint_authoritative = false;  // the hint alone identifies the camera
  std::optional<double> digital_zoom;       // EXIF digital zoom ratio
};

// The identity shared by the images of a group; compared member by member in declaration order.
struct CalibrationGroupKey {
  std::int32_t width = 0;               // image width, pixels
  std::int32_t height = 0;              // image height, pixels
  std::optional<double> focal_mm;       // present only when finite and positive
  std::optional<double> digital_zoom;   // present only when finite and positive
  std::string camera_make;              // normalized
  std::string camera_model;             // normalized
  std::string lens_make;                // normalized
  std::string lens_model;               // normalized
  std::string physical_hint;            // normalized

  friend bool operator==(const CalibrationGroupKey&, const CalibrationGroupKey&) = default;
};

// The key order of the grouping: an absent optional before any present one, texts as unsigned bytes
// with a prefix before its extensions.
bool operator<(const CalibrationGroupKey& a, const CalibrationGroupKey& b);

struct CalibrationGroup {
  std::int32_t group_id = 0;            // position in CalibrationGroups::groups
  CalibrationGroupKey key;              // the identity of the group
  std::vector<std::int32_t> image_ids;  // strictly ascending, never empty

  friend bool operator==(const CalibrationGroup&, const CalibrationGroup&) = default;
};

struct CalibrationGroups {
  std::vector<CalibrationGroup> groups;          // index equals group_id
  std::vector<std::int32_t> group_id_by_image;   // largest accepted id + 1 entries; -1 where no record
  std::int32_t invalid_image_count = 0;          // records with an id above 1000000 (or negative) or no size
  std::int32_t duplicate_image_count = 0;        // valid records whose id was already accepted

  friend bool operator==(const CalibrationGroups&, const CalibrationGroups&) = default;
};

// Groups the records; the first valid record of an id wins. Never fails on bad data.
CalibrationGroups buildCalibrationGroups(const std::vector<CalibrationGroupInput>& inputs);

// Lower-cases A to Z (other bytes pass unchanged), drops leading whitespace, folds every run of
// C-locale whitespace into one blank and drops one trailing blank.
std::string normalizeCalibrationText(const std::string& text);

// The canonical one-line text of a key, for example
// calibration-group-key-v2|w=6000|h=4000|focal_mm=24|digital_zoom=unknown|camera_make#4:acme|...
std::string calibrationGroupKeyText(const CalibrationGroupKey& key);

}  // namespace halvestra::algorithms::sfm
