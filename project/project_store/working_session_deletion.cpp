#include "project/project_store/working_session_deletion.h"

#include <fstream>
#include <optional>
#include <string>

#include "project/project_format/working_session_xml.h"
#include "project/project_store/path_containment.h"

namespace halvestra::store {

namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::string_view workingSessionDeletionText(WorkingSessionDeletionStatus status) noexcept {
  switch (status) {
    case WorkingSessionDeletionStatus::Deleted:
      return "deleted";
    case WorkingSessionDeletionStatus::NotFound:
      return "not_found";
    case WorkingSessionDeletionStatus::RejectedActiveSession:
      return "rejected_active_session";
    case WorkingSessionDeletionStatus::RejectedOutsideContainment:
      return "rejected_outside_containment";
    case WorkingSessionDeletionStatus::RejectedMissingSessionXml:
      return "rejected_missing_session_xml";
    case WorkingSessionDeletionStatus::RejectedInvalidSessionXml:
      return "rejected_invalid_session_xml";
    case WorkingSessionDeletionStatus::RejectedUnexpectedSessionId:
      return "rejected_unexpected_session_id";
    case WorkingSessionDeletionStatus::RejectedUnexpectedProjectUuid:
      return "rejected_unexpected_project_uuid";
    case WorkingSessionDeletionStatus::RejectedUnexpectedState:
      return "rejected_unexpected_state";
    case WorkingSessionDeletionStatus::DeleteFailed:
      return "delete_failed";
  }
  return "unknown";
}

WorkingSessionDeletionStatus deleteWorkingSessionDirectory(const WorkingSessionDeletionRequest& request,
                                                           std::error_code& error) {
  using Status = WorkingSessionDeletionStatus;
  namespace fs = std::filesystem;
  const fs::path& directory = request.directory;
  if (directory.empty()) {
    return Status::NotFound;
  }
  std::error_code ignored;
  if (!request.activeSessionDirectory.empty() &&
      isPathInside(directory, request.activeSessionDirectory, false, ignored)) {
    return Status::RejectedActiveSession;
  }
  const fs::file_status status = fs::status(directory, ignored);
  if (ignored || !fs::is_directory(status)) {
    return Status::NotFound;
  }
  if (!request.containmentRoot.empty() && !isPathStrictlyInside(directory, request.containmentRoot, ignored)) {
    return Status::RejectedOutsideContainment;
  }

  const fs::path sessionXml = directory / "session.xml";
  const fs::file_status xmlStatus = fs::status(sessionXml, ignored);
  if (ignored || !fs::exists(xmlStatus)) {
    return Status::RejectedMissingSessionXml;
  }
  const auto text = readWholeFile(sessionXml);
  if (!text || text->empty()) {
    return Status::RejectedMissingSessionXml;
  }
  const auto session = format::parseWorkingSessionXml(*text);
  if (!session) {
    return Status::RejectedInvalidSessionXml;
  }
  if (!request.expectedSessionId.empty() && request.expectedSessionId != session->sessionId) {
    return Status::RejectedUnexpectedSessionId;
  }
  if (!request.expectedProjectUuid.empty() && request.expectedProjectUuid != session->projectUuid) {
    return Status::RejectedUnexpectedProjectUuid;
  }
  if (!request.expectedState.empty() && request.expectedState != session->state) {
    return Status::RejectedUnexpectedState;
  }

  fs::path target = fs::weakly_canonical(directory, ignored);
  if (ignored) {
    target = directory;
  }
  fs::remove_all(target, error);
  return error ? Status::DeleteFailed : Status::Deleted;
}

}  // namespace halvestra::store
