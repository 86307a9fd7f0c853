#pragma once

// The two manifests of a temporary working-session directory: "session.xml" (root element
// WorkingSession) and "roots/recovery_state.xml" (root element RecoveryState). Both are one
// self-closing element with one attribute per line; every text is escaped.

#include <optional>
#include <string>
#include <string_view>

#include "project/project_domain/working_session_records.h"

namespace halvestra::format {

// The complete texts; they check nothing and write fileType as the record holds it.
std::string workingSessionToXml(const store::WorkingSession& session);
std::string recoveryStateToXml(const store::RecoveryState& state);

// Nothing unless the file type matches, formatVersion is 1 and the required attributes are there
// (projectUuid, sessionId and state; for a recovery state also latestWorkingRoot), empty or not. The
// others are optional; a number that does not parse keeps 0.
std::optional<store::WorkingSession> parseWorkingSessionXml(std::string_view text);
std::optional<store::RecoveryState> parseRecoveryStateXml(std::string_view text);

}  // namespace halvestra::format
