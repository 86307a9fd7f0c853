#pragma once

// The guarded removal of a temporary working-session directory. The directory is removed recursively,
// so it is removed only after proving, in a fixed order, that it is the expected session's directory:
// not the active session's, inside the containment root, described by a readable "session.xml" that
// names the expected session, project and state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace halvestra::store {

struct WorkingSessionDeletionRequest {
  std::filesystem::path directory;               // the working-session directory to remove
  std::filesystem::path containmentRoot;         // when set, the directory must lie strictly inside it
  std::string expectedSessionId;                 // when set, "session.xml" must name this session
  std::string expectedProjectUuid;               // when set, it must name this project (text compared)
  std::string expectedState;                     // when set, the session must be in this state
  std::filesystem::path activeSessionDirectory;  // when set, the session in use, never to be removed
};

enum class WorkingSessionDeletionStatus : std::uint8_t {
  Deleted = 0,                        // the directory and everything in it were removed
  NotFound = 1,                       // no directory given, or it is missing or no directory
  RejectedActiveSession = 2,          // the directory is (or lies inside) the active session's
  RejectedOutsideContainment = 3,     // it does not lie strictly inside the containment root
  RejectedMissingSessionXml = 4,      // "session.xml" is missing, unreadable or empty
  RejectedInvalidSessionXml = 5,      // "session.xml" does not read as a working session
  RejectedUnexpectedSessionId = 6,    // it names another session
  RejectedUnexpectedProjectUuid = 7,  // it names another project
  RejectedUnexpectedState = 8,        // it is in another state
  DeleteFailed = 9,                   // the recursive removal reported an error
};

// "deleted", "not_found", "rejected_active_session", ... as the status names say; "unknown" for any
// other value.
std::string_view workingSessionDeletionText(WorkingSessionDeletionStatus status) noexcept;

// Checks the request step by step, the first failing check deciding, and removes the directory (its
// resolved path, links followed) when all pass. Never throws for file-system trouble: `error` is
// touched only by the removal, which leaves its error there (cleared on success); a removal that
// fails part-way leaves what it could not remove.
WorkingSessionDeletionStatus deleteWorkingSessionDirectory(const WorkingSessionDeletionRequest& request,
                                                           std::error_code& error);

}  // namespace halvestra::store
