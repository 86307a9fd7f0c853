#include "project/project_format/staged_model_directory.h"

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "project/project_fs/atomic_file_ops.h"
#include "project/project_fs/native_file_io.h"

namespace halvestra::format {

namespace {

constexpr int kStagingAttempts = 1000;

[[noreturn]] void raise(ModelErrorThrower fail, const std::filesystem::path& path, std::string_view detail) {
  fail(path, detail);
  std::terminate();  // a thrower always throws
}

void flushDirectory(const std::filesystem::path& directory) {
  if (const std::error_code error = fs::flushPath(directory, true)) {
    throw std::filesystem::filesystem_error("fsync", directory, error);
  }
}

}  // namespace

StagedModelDirectory::StagedModelDirectory(const std::filesystem::path& destination, ModelErrorThrower fail)
    : destination_(destination) {
  const std::string name = destination.filename().string();
  if (destination.empty() || name.empty()) {
    raise(fail, destination, "destination must name a new directory");
  }
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(destination, error);
  if (status.type() != std::filesystem::file_type::not_found) {
    if (error) {
      throw std::filesystem::filesystem_error("exists", destination, error);
    }
    raise(fail, destination, "destination already exists");
  }

  parent_ = destination.has_parent_path() ? destination.parent_path() : std::filesystem::current_path();
  std::filesystem::create_directories(parent_, error);
  if (error) {
    throw std::filesystem::filesystem_error("create_directories", parent_, error);
  }
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    const std::filesystem::path candidate = parent_ / (name + ".partial." + std::to_string(attempt));
    if (std::filesystem::create_directory(candidate, error)) {
      staging_ = candidate;
      return;
    }
  }
  raise(fail, destination, "could not reserve staging directory");
}

StagedModelDirectory::~StagedModelDirectory() {
  if (!published_ && !staging_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(staging_, ignored);
  }
}

void StagedModelDirectory::publish() {
  flushDirectory(staging_);
  flushDirectory(parent_);
  if (fs::native::renameNoReplace(staging_, destination_) != 0) {
    throw std::filesystem::filesystem_error("rename", staging_, destination_,
                                            std::error_code(errno, std::system_category()));
  }
  published_ = true;
  flushDirectory(parent_);
}

}  // namespace halvestra::format
