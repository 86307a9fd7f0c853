#pragma once

// The text form of a COLMAP sparse model: "cameras.txt", "images.txt" and "points3D.txt", one record per
// significant row (two lines per image), fields separated by blanks, numbers in the classic syntax.
//
//   cameras.txt   CAMERA_ID MODEL WIDTH HEIGHT PARAMS[parameterCount of the model]
//   images.txt    IMAGE_ID QW QX QY QZ TX TY TZ CAMERA_ID NAME      (name without whitespace)
//                 X Y POINT3D_ID ...                               (the very next line; -1: no point)
//   points3D.txt  POINT3D_ID X Y Z R G B ERROR (IMAGE_ID POINT2D_IDX)...
//
// Lines end in LF or CR LF; a line that is empty after trimming, or whose first character then is "#",
// is skipped (except where the points2D line of an image is due). Unsigned fields take decimal digits
// only: a sign ("-1" as a width, "+3") is refused, as is a value out of range. The readers judge only
// what the text form itself requires; every other rule on values is the validation's. Every error is
// the COLMAP model error (colmap_model.h) naming the file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "project/project_format/colmap_model.h"
#include "project/project_fs/regular_file_reader.h"

namespace halvestra::format {

// Fills `row` with the next line that is neither blank nor a comment, trimmed; false at the end of the
// file. A read error is "failed while reading text" naming `path`.
bool nextColmapTextRow(fs::RegularFileReader& file, const std::filesystem::path& path, std::string& row);

// The text without leading and trailing space, tab, carriage return and line feed.
std::string_view trimColmapWhitespace(std::string_view text);

// "-1" is kColmapInvalidPoint3DId; otherwise decimal digits of a value below it. Anything else is
// "invalid point3D id token '" + token + "'".
std::uint64_t parseColmapPoint3DIdToken(std::string_view token, const std::filesystem::path& path);

std::vector<ColmapCamera> readColmapCamerasText(const std::filesystem::path& path);
std::vector<ColmapImage> readColmapImagesText(const std::filesystem::path& path);
std::vector<ColmapPoint3D> readColmapPoints3DText(const std::filesystem::path& path);

}  // namespace halvestra::format
