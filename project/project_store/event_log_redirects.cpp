#include "project/project_store/event_log_redirects.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace halvestra::store {

namespace {

// Built before main runs; guarded by its own mutex, used for nothing else.
std::map<std::filesystem::path, std::vector<std::filesystem::path>> project_log_redirects_;
std::mutex project_log_redirects_mutex;

}  // namespace

std::filesystem::path normalizedLogKey(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    absolute = path;
  }
  return absolute.lexically_normal();
}

void registerReadOnlyLogRedirect(const std::filesystem::path& files_dir, const std::filesystem::path& redirect_dir) {
  if (files_dir.empty() || redirect_dir.empty()) {
    return;
  }
  const std::filesystem::path key = normalizedLogKey(files_dir);
  const std::filesystem::path redirect = normalizedLogKey(redirect_dir);
  std::lock_guard<std::mutex> lock(project_log_redirects_mutex);
  std::vector<std::filesystem::path>& redirects = project_log_redirects_[key];
  if (std::find(redirects.begin(), redirects.end(), redirect) == redirects.end()) {
    redirects.push_back(redirect);
  }
}

void unregisterReadOnlyLogRedirect(const std::filesystem::path& files_dir,
                                   const std::filesystem::path& redirect_dir) noexcept {
  try {
    if (files_dir.empty() || redirect_dir.empty()) {
      return;
    }
    const std::filesystem::path key = normalizedLogKey(files_dir);
    const std::filesystem::path redirect = normalizedLogKey(redirect_dir);
    std::lock_guard<std::mutex> lock(project_log_redirects_mutex);
    const auto found = project_log_redirects_.find(key);
    if (found == project_log_redirects_.end()) {
      return;
    }
    std::vector<std::filesystem::path>& redirects = found->second;
    redirects.erase(std::remove(redirects.begin(), redirects.end(), redirect), redirects.end());
    if (redirects.empty()) {
      project_log_redirects_.erase(found);
    }
  } catch (...) {
    // Unregistering runs on close and failure paths; a failure here must not change their outcome.
  }
}

std::filesystem::path eventLogDirectory(const std::filesystem::path& files_dir) {
  if (files_dir.empty()) {
    return {};
  }
  const std::filesystem::path key = normalizedLogKey(files_dir);
  std::lock_guard<std::mutex> lock(project_log_redirects_mutex);
  const auto found = project_log_redirects_.find(key);
  if (found == project_log_redirects_.end() || found->second.empty()) {
    return files_dir;
  }
  return found->second.back();
}

}  // namespace halvestra::store
