// One-shot requests to the bridge sidecar: `quarn-bridge` started with one flag, one request
// line on its standard input, its whole standard output read within a size limit and a time-out,
// and the reply bytes handed back unread. The child is killed and reaped whenever the request
// gives up or its caller lets go.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quarn::harness {

inline constexpr std::string_view kBridgeLocationUnavailable =
    "Quarn Bridge executable location is unavailable";
inline constexpr std::string_view kBridgeUnavailable = "Quarn Bridge executable is unavailable";
inline constexpr std::string_view kBridgeRequestUnavailable =
    "Quarn Bridge local request is unavailable";
inline constexpr std::string_view kBridgeInputUnavailable =
    "Quarn Bridge local request input is unavailable";
inline constexpr std::string_view kBridgeRequestRejected =
    "Quarn Bridge local request was rejected";
inline constexpr std::string_view kBridgeResponseTooLarge =
    "Quarn Bridge local response is too large";
inline constexpr std::string_view kBridgeRequestTimedOut = "Quarn Bridge local request timed out";
inline constexpr std::string_view kBridgeRequestFailed = "Quarn Bridge local request failed";

inline constexpr std::string_view kEnsureIntegrationFlag = "--ensure-quarn-integration";
inline constexpr std::string_view kDiscoverProjectsFlag = "--discover-projects";
inline constexpr std::string_view kReadTranscriptFlag = "--read-transcript";
inline constexpr std::string_view kListCliMcpFlag = "--list-cli-mcp";

// The canonical `quarn-bridge` beside the running executable (or in `directory`), an approved
// executable file; looked up afresh on every call.
std::expected<std::string, std::string> bundled_bridge_executable();
std::expected<std::string, std::string> bundled_bridge_executable(std::string_view directory);

// The frame on a given sidecar; `run_bundled_bridge_request` finds the bundled one first.
std::expected<std::string, std::string> run_bridge_request(const std::string& executable,
                                                           std::string_view flag,
                                                           std::string_view request,
                                                           std::size_t size_limit,
                                                           std::chrono::nanoseconds time_out);
std::expected<std::string, std::string> run_bundled_bridge_request(
    std::string_view flag, std::string_view request, std::size_t size_limit,
    std::chrono::nanoseconds time_out);

}  // namespace quarn::harness
