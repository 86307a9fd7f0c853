#pragma once

// The records of an editing session: the session marker the session registry keeps per session, and
// what became of the session's recovery roots.

#include <cstdint>
#include <string>

namespace halvestra::store {

enum class SessionState : std::uint8_t {
  Active = 0,          // the session runs (or crashed while running)
  Closed = 1,          // the session ended normally
  HeartbeatStale = 2,  // the session stopped updating its heartbeat
};

struct SessionMarker {
  std::uint32_t formatVersion = 1;              // 1
  std::string sessionId;                        // the registry's id, four lower-case hexadecimal digits
  SessionState state = SessionState::Active;    // the session's state
  std::uint64_t processId = 0;                  // the owning process; 0 when not recorded
  std::string startedUtc;                       // start time; may be empty
  std::string lastHeartbeatUtc;                 // time of the last heartbeat; may be empty
  std::string closedUtc;                        // end time; empty while the session has not closed
  std::uint64_t baseSavedGeneration = 0;        // the saved root the session started from
  std::uint64_t latestRecoveryGeneration = 0;   // the newest recovery root written for the session

  friend bool operator==(const SessionMarker&, const SessionMarker&) = default;
};

enum class RecoveryDecision : std::uint8_t {
  Unresolved = 0,  // the newest recovery root awaits a decision
  Accepted = 1,    // the user opened the recovered state
  Promoted = 2,    // the recovered state was saved into the project
  Discarded = 3,   // the recovered state was thrown away
};

struct RecoverySessionState {
  std::uint32_t formatVersion = 1;                     // 1
  std::string sessionId;                               // the session the state belongs to
  RecoveryDecision state = RecoveryDecision::Unresolved;  // the decision taken so far
  std::string latestRecoveryRoot;                      // files-relative path of the newest recovery root; may be empty
  std::string latestRecoveryUtc;                       // time of that recovery root; may be empty
  std::string baseSavedRoot;                           // files-relative path of the saved root the session started from
  std::uint64_t baseSavedGeneration = 0;               // generation of that saved root

  friend bool operator==(const RecoverySessionState&, const RecoverySessionState&) = default;
};

}  // namespace halvestra::store
