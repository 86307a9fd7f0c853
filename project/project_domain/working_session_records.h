#pragma once

// The records a temporary working-session directory describes itself with: "session.xml" (which
// project and session, and the session's state) and "roots/recovery_state.xml" (the newest working
// root and whether it awaits a recovery decision).

#include <cstdint>
#include <string>
#include <string_view>

namespace halvestra::store {

inline constexpr std::string_view kWorkingSessionFileType = "quorvine.working.session";
inline constexpr std::string_view kRecoveryStateFileType = "quorvine.recovery.state";

struct WorkingSession {
  std::string fileType{kWorkingSessionFileType};  // written as it stands
  std::int32_t formatVersion = 1;                 // 1
  std::string projectUuid;                        // the project's UUID text, kept and compared as text
  std::string sessionId;                          // the working session's id
  std::string state;                              // "active", "accepted", "promoted", "discarded" or "closed"
  std::string createdUtc;                         // creation time
  std::string lastUpdatedUtc;                     // time of the last change
  std::string hvxPath;                            // the project file's path in generic form
  std::string filesPath;                          // the project files directory's path in generic form
  std::uint64_t baseSavedGeneration = 0;          // the saved root generation the session started from
  std::uint64_t latestWorkingGeneration = 0;      // generation of the newest working root

  friend bool operator==(const WorkingSession&, const WorkingSession&) = default;
};

struct RecoveryState {
  std::string fileType{kRecoveryStateFileType};  // written as it stands
  std::int32_t formatVersion = 1;                // 1
  std::string projectUuid;                       // the project's UUID text
  std::string sessionId;                         // the working session's id
  std::string state;                             // "unresolved" or "discarded"
  std::uint64_t baseSavedGeneration = 0;         // the saved root generation the session started from
  std::string latestWorkingRoot;                 // session-relative path of the newest working root ("roots/...")
  std::string latestWorkingUtc;                  // time of that working root

  friend bool operator==(const RecoveryState&, const RecoveryState&) = default;
};

}  // namespace halvestra::store
