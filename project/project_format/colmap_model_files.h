#pragma once

// A COLMAP sparse model directory: reading whichever complete trio it holds, and publishing a model as a
// new directory in one of the two forms.
//
//   const ColmapModel model = readColmapModel(directory);
//   publishColmapModel(destination, model, ColmapStorageFormat::Binary);

#include <filesystem>

#include "project/project_format/colmap_model.h"

namespace halvestra::format {

// Reads the binary trio when all three ".bin" files are regular files (links followed), else the text
// trio, and validates the model with the directory as the path named. One or two files of either trio:
// "incomplete cameras/images/points3D file trio"; none of either: "no complete standard sparse-model
// trio found". A failing status query is filesystem_error "status". `storageFormat` tells the form read.
ColmapModel readColmapModel(const std::filesystem::path& directory);

// Validates the model (naming the destination) and publishes it as the new directory `destination`
// holding exactly the three files of `format`, through a staging directory beside it
// (staged_model_directory.h). The model's own storageFormat is ignored. Every file is flushed and its
// close checked before the rename: a failure there is "failed while closing output files". On any
// failure no staging directory remains and the destination is not created.
void publishColmapModel(const std::filesystem::path& destination, const ColmapModel& model, ColmapStorageFormat format);

// Write the three files of one form into an existing directory, replacing files of those names, and
// flush and close them. Errors name `directory`. Only publishColmapModel calls them, on its staging
// directory, after validation.
void writeColmapModelBinary(const std::filesystem::path& directory, const ColmapModel& model);
void writeColmapModelText(const std::filesystem::path& directory, const ColmapModel& model);

}  // namespace halvestra::format
