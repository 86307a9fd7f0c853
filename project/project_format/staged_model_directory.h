#pragma once

// A new interchange model directory (COLMAP, Bundler) published in one step: the files are written into a
// private staging directory beside the destination, named by the destination's last name component,
// ".partial." and the first free attempt number 0 to 999, and the staging directory is renamed onto
// the destination only when everything in it is written, flushed and closed. The rename never replaces:
// a destination that appeared meanwhile, even an empty directory, makes it fail. Until it is published
// the staging directory is removed with everything in it when the object goes away.
//
//   StagedModelDirectory staged(destination, throwColmapModelError);  // admits, reserves
//   ... write files into staged.path() and check their closes ...
//   staged.publish();

#include <filesystem>
#include <string_view>

namespace halvestra::format {

// Throws the model error of a format (the COLMAP or the Bundler one) naming a path.
using ModelErrorThrower = void (*)(const std::filesystem::path& path, std::string_view detail);

class StagedModelDirectory {
 public:
  // Admits the destination and reserves the staging directory, in this order:
  //   - an empty destination, or one whose last name component is empty (a trailing separator, a bare
  //     root): "destination must name a new directory";
  //   - anything at the destination, links followed: "destination already exists"; a status query that
  //     fails otherwise: filesystem_error "exists";
  //   - the parent (the current directory when the destination has none) and its missing ancestors are
  //     created: filesystem_error "create_directories" on failure;
  //   - no free staging name among the 1000: "could not reserve staging directory".
  // The model errors go through `fail`, naming the destination.
  StagedModelDirectory(const std::filesystem::path& destination, ModelErrorThrower fail);
  ~StagedModelDirectory();
  StagedModelDirectory(const StagedModelDirectory&) = delete;
  StagedModelDirectory& operator=(const StagedModelDirectory&) = delete;

  const std::filesystem::path& path() const noexcept { return staging_; }

  // Flushes the staging directory and its parent, renames it onto the destination without replacing
  // anything (filesystem_error "rename" naming both paths), and flushes the parent again so that the
  // rename itself is durable. A failed flush is filesystem_error "fsync" naming the directory; after
  // the rename the destination stays even then.
  void publish();

 private:
  std::filesystem::path destination_;
  std::filesystem::path parent_;
  std::filesystem::path staging_;
  bool published_ = false;
};

}  // namespace halvestra::format
