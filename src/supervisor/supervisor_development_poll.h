// File and terminal attempts are claimed by the development poll, every 2 seconds while the
// bridge runs. The executors that carry the attempts out live above the supervisor and are
// handed in as callables; so is what the supervisor needs of the terminal sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "supervisor/supervisor_state.h"
#include "trust/attempt_transport.h"
#include "trust/claim_records.h"

namespace quarn::supervisor {

class BridgeSupervisor;

inline constexpr std::chrono::seconds kDevelopmentPollInterval{2};

// The end of one claim task.
struct ClaimOutcome {
  enum class Kind { Committed, NothingClaimed, Failed };
  Kind kind = Kind::NothingClaimed;
  std::string message;  // the failure's text; never logged or shown

  static ClaimOutcome committed() { return {Kind::Committed, {}}; }
  static ClaimOutcome nothing_claimed() { return {Kind::NothingClaimed, {}}; }
  static ClaimOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const ClaimOutcome&) const = default;
};

// Whether the local grant under which an attempt was claimed has been withdrawn since: the
// bridge paused, private input begun, the computer unpaired or re-paired, the provider
// registered anew or the root no longer shared. Callable from any thread, also after the
// supervisor is gone (it then answers true); it never keeps the supervisor alive.
class LocalAccessCheck {
 public:
  LocalAccessCheck(std::weak_ptr<BridgeSupervisor> supervisor, std::string registration_id,
                   std::uint64_t generation, DevelopmentExecutorKind kind)
      : supervisor_(std::move(supervisor)),
        registration_id_(std::move(registration_id)),
        generation_(generation),
        kind_(kind) {}

  // True when access to `root` has changed.
  bool operator()(std::string_view root) const;

 private:
  std::weak_ptr<BridgeSupervisor> supervisor_;
  std::string registration_id_;
  std::uint64_t generation_;
  DevelopmentExecutorKind kind_;
};

// The per-root form, for the terminal executor: true when access to that root has changed.
using RootAccessCheck = std::function<bool(std::string_view root)>;
// The whole-claim form, for the file executor: true when access to any root shared at claim
// time has changed.
using ClaimAccessCheck = std::function<bool()>;

// A file claim the service answered, handed to the file executor to validate and carry out.
struct FileClaim {
  trust::ClaimResponse<trust::RootResource> response;
  std::string provider_registration_id;  // the one the claim was made with
  std::string worker_instance_id;
  std::vector<std::string> roots;  // the shared project roots at claim time
  const trust::TransportContext& transport;
  const SecretBytes& device_token;
  ClaimAccessCheck access_changed;
};

// What the terminal executor needs to claim one terminal attempt and carry it out.
struct TerminalClaim {
  std::string provider_registration_id;
  std::string worker_instance_id;
  std::vector<std::string> roots;
  const trust::TransportContext& transport;
  const SecretBytes& device_token;
  RootAccessCheck access_changed;
};

// What the supervisor sees of one terminal session.
struct TerminalSessionView {
  std::string id;
  std::uint32_t process_group = 0;
  bool finished = false;
  bool stopped = false;  // its process group was confirmed gone after a stop
  unsigned readers = 0;  // output reader threads still running
  bool tty = false;
  std::string root;
  std::string provider_registration_id;
  std::string user_id;
  std::string agent_id;
};

// The executors of the development poll and the terminal sessions' services. A kind without
// its executor is never claimed: an attempt claimed without one would only wait out its lease.
struct AttemptExecutors {
  // Validates the claim against the roots (nothing claimed when its outcome is not "claimed")
  // and carries it out; success is committed.
  std::function<ClaimOutcome(const FileClaim&)> file;
  // Claims one terminal attempt ("quarn-desktop-terminal-attempt/5", 60 s lease) and carries
  // it out.
  std::function<ClaimOutcome(const TerminalClaim&)> terminal;
  // Whether the terminal sessions are in private mode (their output suppressed while private
  // browser input runs); unset means never.
  std::function<bool()> terminal_private_mode;
  // Terminates every background terminal session, all at once, and returns when all ended.
  std::function<void()> terminate_all_background;
  // Stops every terminal session of a root that is no longer shared ("local_access_changed"),
  // all at once; returns when every stop has returned.
  std::function<void(std::string_view root)> stop_terminal_sessions;
  // Private browser input: raises the terminal fence and hides every session's output for good
  // (the failure's text otherwise), and lowers the fence again.
  std::function<std::expected<void, std::string>()> prepare_private_input;
  std::function<void()> clear_private_mode;
  // The terminal sessions as they are now, and the stop of one of them for private input
  // ("private_input"); the stop answers whether its process group is confirmed gone.
  std::function<std::vector<TerminalSessionView>()> terminal_sessions;
  std::function<bool(std::string_view session_id)> stop_terminal_session_for_private_input;
};

}  // namespace quarn::supervisor
