// One-shot requests to the bridge sidecar: `quarn-bridge` started with one flag, one request
// line on its standard input, its whole standard output read within a size limit and a time-out,
// and the reply bytes handed back unread. The child is killed and reaped whenever the request
// gives up or its caller lets go.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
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

// How the frame can fail, for callers that word each failure their own way.
enum class BridgeFrameFailure {
  kStart,     // the sidecar did not start
  kInput,     // it has no standard input
  kRejected,  // the request line was not taken whole
  kTooLarge,  // more than the size limit on standard output
  kTimedOut,  // no end of output and exit within the time-out
  kFailed,    // a read or wait error, a non-zero exit or death by a signal
};

// The frame on a given sidecar: the reply bytes, or the kind of failure.
std::expected<std::string, BridgeFrameFailure> run_bridge_frame(const std::string& executable,
                                                                std::string_view flag,
                                                                std::string_view request,
                                                                std::size_t size_limit,
                                                                std::chrono::nanoseconds time_out);

// The frame on a given sidecar with the messages above; `run_bundled_bridge_request` finds the
// bundled one first.
std::expected<std::string, std::string> run_bridge_request(const std::string& executable,
                                                           std::string_view flag,
                                                           std::string_view request,
                                                           std::size_t size_limit,
                                                           std::chrono::nanoseconds time_out);
std::expected<std::string, std::string> run_bundled_bridge_request(
    std::string_view flag, std::string_view request, std::size_t size_limit,
    std::chrono::nanoseconds time_out);

// Finds the sidecar (its canonical path, or the lookup's message).
using BridgeLocator = std::function<std::expected<std::string, std::string>()>;
// Runs one one-shot request (flag, request line, size limit, time-out) and answers the reply or
// the frame's message.
using BridgeRequestRunner = std::function<std::expected<std::string, std::string>(
    std::string_view flag, std::string_view request, std::size_t size_limit,
    std::chrono::nanoseconds time_out)>;

// Where the commands reach the sidecar (tests hand in their own).
struct BridgeAccess {
  BridgeLocator locate;
  BridgeRequestRunner run;
};
// The sidecar beside the running executable.
BridgeAccess bundled_bridge_access();

}  // namespace quarn::harness
