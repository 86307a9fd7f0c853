#include "project/project_format/session_xml.h"

#include <utility>

#include "project/project_format/manifest_text.h"

namespace halvestra::format {

namespace {

constexpr std::string_view kSessionElement = "Session";
constexpr std::string_view kSessionFileType = "quorvine.project.session";
constexpr std::string_view kRecoveryElement = "RecoverySessionState";
constexpr std::string_view kRecoveryFileType = "quorvine.recovery.session.state";

using Layout = ManifestWriter::Layout;

}  // namespace

std::string_view sessionStateText(store::SessionState state) noexcept {
  switch (state) {
    case store::SessionState::Active:
      return "active";
    case store::SessionState::Closed:
      return "closed";
    case store::SessionState::HeartbeatStale:
      return "heartbeat-stale";
  }
  return "unknown";
}

store::SessionState sessionStateFromText(std::string_view text) noexcept {
  if (text == "closed") {
    return store::SessionState::Closed;
  }
  if (text == "heartbeat-stale") {
    return store::SessionState::HeartbeatStale;
  }
  return store::SessionState::Active;
}

std::string_view recoveryDecisionText(store::RecoveryDecision decision) noexcept {
  switch (decision) {
    case store::RecoveryDecision::Unresolved:
      return "unresolved";
    case store::RecoveryDecision::Accepted:
      return "accepted";
    case store::RecoveryDecision::Promoted:
      return "promoted";
    case store::RecoveryDecision::Discarded:
      return "discarded";
  }
  return "unknown";
}

store::RecoveryDecision recoveryDecisionFromText(std::string_view text) noexcept {
  if (text == "accepted") {
    return store::RecoveryDecision::Accepted;
  }
  if (text == "promoted") {
    return store::RecoveryDecision::Promoted;
  }
  if (text == "discarded") {
    return store::RecoveryDecision::Discarded;
  }
  return store::RecoveryDecision::Unresolved;
}

std::string sessionToXml(const store::SessionMarker& marker) {
  ManifestWriter out;
  out.beginElement(0, kSessionElement, Layout::AttributeLines);
  out.attribute("fileType", kSessionFileType);
  out.attribute("formatVersion", manifestInteger(marker.formatVersion));
  out.attribute("sessionId", marker.sessionId);
  out.attribute("processId", manifestInteger(marker.processId));
  out.attribute("state", sessionStateText(marker.state));
  out.attribute("startedUtc", marker.startedUtc);
  out.attribute("lastHeartbeatUtc", marker.lastHeartbeatUtc);
  out.attribute("baseSavedGeneration", manifestInteger(marker.baseSavedGeneration));
  out.attribute("latestRecoveryGeneration", manifestInteger(marker.latestRecoveryGeneration));
  if (!marker.closedUtc.empty()) {
    out.attribute("closedUtc", marker.closedUtc);
  }
  out.endEmptyElement();
  return out.take();
}

std::string recoverySessionStateToXml(const store::RecoverySessionState& state) {
  ManifestWriter out;
  out.beginElement(0, kRecoveryElement, Layout::AttributeLines);
  out.attribute("fileType", kRecoveryFileType);
  out.attribute("formatVersion", manifestInteger(state.formatVersion));
  out.attribute("sessionId", state.sessionId);
  out.attribute("state", recoveryDecisionText(state.state));
  out.attribute("latestRecoveryRoot", state.latestRecoveryRoot);
  out.attribute("latestRecoveryUtc", state.latestRecoveryUtc);
  out.attribute("baseSavedRoot", state.baseSavedRoot);
  out.attribute("baseSavedGeneration", manifestInteger(state.baseSavedGeneration));
  out.endEmptyElement();
  return out.take();
}

std::optional<store::SessionMarker> parseSessionXml(std::string_view text) {
  const auto element = readManifestRoot(text, {kSessionElement, kSessionFileType, ManifestRootShape::SelfClosing, 1, 1});
  if (!element) {
    return std::nullopt;
  }
  auto sessionId = findXmlAttribute(element->tag, "sessionId");
  if (!sessionId) {
    return std::nullopt;
  }
  store::SessionMarker marker;
  marker.sessionId = std::move(*sessionId);
  readOptionalXmlNumber(element->tag, "processId", marker.processId);
  if (const auto state = findXmlAttribute(element->tag, "state")) {
    marker.state = sessionStateFromText(*state);
  }
  readOptionalXmlText(element->tag, "startedUtc", marker.startedUtc);
  readOptionalXmlText(element->tag, "lastHeartbeatUtc", marker.lastHeartbeatUtc);
  readOptionalXmlNumber(element->tag, "baseSavedGeneration", marker.baseSavedGeneration);
  readOptionalXmlNumber(element->tag, "latestRecoveryGeneration", marker.latestRecoveryGeneration);
  readOptionalXmlText(element->tag, "closedUtc", marker.closedUtc);
  return marker;
}

std::optional<store::RecoverySessionState> parseRecoverySessionStateXml(std::string_view text) {
  const auto element =
      readManifestRoot(text, {kRecoveryElement, kRecoveryFileType, ManifestRootShape::SelfClosing, 1, 1});
  if (!element) {
    return std::nullopt;
  }
  auto sessionId = findXmlAttribute(element->tag, "sessionId");
  if (!sessionId) {
    return std::nullopt;
  }
  store::RecoverySessionState state;
  state.sessionId = std::move(*sessionId);
  if (const auto decision = findXmlAttribute(element->tag, "state")) {
    state.state = recoveryDecisionFromText(*decision);
  }
  readOptionalXmlText(element->tag, "latestRecoveryRoot", state.latestRecoveryRoot);
  readOptionalXmlText(element->tag, "latestRecoveryUtc", state.latestRecoveryUtc);
  readOptionalXmlText(element->tag, "baseSavedRoot", state.baseSavedRoot);
  readOptionalXmlNumber(element->tag, "baseSavedGeneration", state.baseSavedGeneration);
  return state;
}

}  // namespace halvestra::format
