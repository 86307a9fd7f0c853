#pragma once

// The session marker (root element Session) the session registry keeps for every editing session, and
// the recovery session state (root element RecoverySessionState) that records what became of the
// session's recovery roots. Both are one self-closing element with one attribute per line.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/session_records.h"

namespace halvestra::format {

// "active", "closed", "heartbeat-stale"; "unknown" for any other stored value.
std::string_view sessionStateText(store::SessionState state) noexcept;
// The state of one of the three texts; Active for every other text.
store::SessionState sessionStateFromText(std::string_view text) noexcept;

// "unresolved", "accepted", "promoted", "discarded"; "unknown" for any other stored value.
std::string_view recoveryDecisionText(store::RecoveryDecision decision) noexcept;
// The decision of one of the four texts; Unresolved for every other text.
store::RecoveryDecision recoveryDecisionFromText(std::string_view text) noexcept;

// The complete texts; they check nothing. A marker's closedUtc line is written only when it is set.
std::string sessionToXml(const store::SessionMarker& marker);
std::string recoverySessionStateToXml(const store::RecoverySessionState& state);

// Nothing unless the file type matches, formatVersion is 1 and sessionId is there; every other
// attribute is optional, and a number that does not parse keeps its default.
std::optional<store::SessionMarker> parseSessionXml(std::string_view text);
std::optional<store::RecoverySessionState> parseRecoverySessionStateXml(std::string_view text);

}  // namespace halvestra::format
