#pragma once

// The process-wide redirect registry of the project event log. A project opened read-only must not be
// written to, so its files directory is redirected to a diagnostics directory: events logged for the
// files directory then go to the redirect's log. Keys and redirects are compared in normalized form
// (absolute, lexically normal); a directory keeps its redirects in registration order, without
// duplicates, and the last one is in force.
//
//   halvestra::store::registerReadOnlyLogRedirect(files_dir, diagnostics_dir);
//   const auto log_dir = halvestra::store::eventLogDirectory(files_dir);   // diagnostics_dir
//   halvestra::store::unregisterReadOnlyLogRedirect(files_dir, diagnostics_dir);

#include <filesystem>

namespace halvestra::store {

// The absolute form of the path (the path as given when that fails) in lexical normal form.
std::filesystem::path normalizedLogKey(const std::filesystem::path& path);

// Adds the redirect unless it is listed already; nothing when either path is empty.
void registerReadOnlyLogRedirect(const std::filesystem::path& files_dir, const std::filesystem::path& redirect_dir);
// Removes every occurrence of the redirect and drops a key left without redirects; nothing when either
// path is empty or nothing is registered. Never throws.
void unregisterReadOnlyLogRedirect(const std::filesystem::path& files_dir,
                                   const std::filesystem::path& redirect_dir) noexcept;
// The last redirect of the files directory, or the files directory exactly as given when it has none.
// An empty path gives an empty path.
std::filesystem::path eventLogDirectory(const std::filesystem::path& files_dir);

}  // namespace halvestra::store
