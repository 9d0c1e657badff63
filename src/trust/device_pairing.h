// Pairing this computer with the user's account at the service.
//
// The desktop creates a pairing (PKCE S256 and the SHA-256 of a device token it made itself),
// shows the service's approval page and polls the exchange until the user approves; the service
// then answers with the new device's id. Only hashes leave this computer: the device token is
// later sent as a bearer token and lives on only in the credential store.
//
// The flow is blocking and meant for a task thread. What it needs of the device identity (the
// recorded id, the local-device clear, storing the new device) it asks of a `PairingHost`, which
// the supervisor implements under its device lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/net/http_client.h"
#include "common/secret.h"
#include "common/time.h"
#include "runtime/credential_store.h"
#include "runtime/redacted_log.h"

namespace quarn::trust {

// The closed set of pairing failures, in their declared order.
enum class PairingError {
  Network,
  RateLimited,
  ServiceUnavailable,
  InvalidResponse,
  AuthorizationOpen,
  CredentialStorage,
  ApprovalExpired,
  Rejected,
  Waiting,
  Canceled,
};
// "desktop_pairing_network", ...: the code shown to the user and returned by pairing.
std::string_view message(PairingError error);

// The service knows one platform word for desktops of this family; a computer with no name of
// its own is shown as "Linux computer".
inline constexpr std::string_view kPairingPlatform = "macos";
inline constexpr std::string_view kFallbackDeviceName = "Linux computer";
inline constexpr std::size_t kDeviceNameMaxCharacters = 120;

inline constexpr int kPairingCreateAttempts = 3;
inline constexpr std::chrono::seconds kPairingApprovalTimeout{300};
inline constexpr std::chrono::seconds kPairingExchangeInterval{3};
inline constexpr std::chrono::milliseconds kPairingCancelCheckSlice{200};
// Pairing replies are a few hundred bytes; anything far larger is not a pairing reply.
inline constexpr std::size_t kPairingMaxReplyBytes = 64 * 1024;

inline constexpr std::string_view kPairingsPath = "/api/desktop/pairings";
inline constexpr std::string_view kDevicesPath = "/api/desktop/devices/";
inline constexpr std::string_view kPairingApprovalPath = "/desktop/pair";

// The processor architecture this executable was built for ("x86_64", "aarch64", ...).
std::string_view build_architecture();

// Collapses white space runs to one space, removes control characters, trims, and keeps the
// first 120 characters; none when nothing is left. Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> sanitize_device_name(std::string_view text);

// Where the computer's name may be read, best first (on Linux: the pretty host name, then the
// kernel's host name). Each candidate is raw text; `local_device_name` cleans it.
class DeviceNameSource {
 public:
  virtual ~DeviceNameSource() = default;
  virtual std::vector<std::string> candidates() = 0;
};

// The first candidate that survives `sanitize_device_name`, else kFallbackDeviceName.
std::string local_device_name(DeviceNameSource* source);

// The PKCE S256 challenge of `verifier`: base64url, no padding, of SHA-256 of its bytes.
std::string pkce_challenge(std::string_view verifier);

// True only when `url` is the service's approval page for `pairing_id` on `origin`: same
// scheme, host and effective port, no user information, path exactly "/desktop/pair", no
// fragment, and a query that is exactly the one pair pairing_id=<pairing_id>. URLs with bytes
// outside printable ASCII or with a backslash are refused outright.
bool valid_pairing_url(std::string_view url, std::string_view pairing_id,
                       std::string_view origin = service_origin());

// Shows the approval page; false only when it could not be shown at all.
using ApprovalOpener = std::function<bool(std::string_view url, std::string_view pairing_id)>;

// What pairing needs of the device identity's owner.
class PairingHost {
 public:
  virtual ~PairingHost() = default;
  // The recorded device id, if any.
  virtual std::optional<std::string> device_id() = 0;
  // Under the device lock: the local-device clear of a token left without its id; true when
  // cleared.
  virtual bool clear_orphaned_device() = 0;
  // Clears what an earlier device left behind when no device token exists; true when done.
  virtual bool isolate_orphaned_workers_for_pairing() = 0;
  // Under the device lock: records the approved device and stores its token; true when both
  // were stored (on failure nothing of the new device is left locally).
  virtual bool persist_paired_device(std::string_view device_id, const SecretBytes& token) = 0;
  // The cancellation flag that closing the pairing window sets.
  virtual void reset_cancellation() = 0;
  virtual bool cancellation_requested() = 0;
};

struct PairingContext {
  const HttpClient& client;
  std::string origin = std::string(service_origin());
  const Clock& clock = system_clock();
  Sleeper& sleeper = system_sleeper();
  CredentialStore& credentials;
  runtime::RedactedLog& log;
  PairingHost& host;
  DeviceNameSource* device_names = nullptr;  // none: the fallback name
  // Requested when the caller gives up on the pairing (the task is dropped): requests and waits
  // end at once, the result is Canceled and nothing is logged.
  std::stop_token stop;
};

// Pairs this computer unless it is paired already: success at once when a device id and a
// device token are both present; otherwise clears what is left of an earlier device, runs one
// pairing attempt and logs its outcome ("pairing_complete", "pairing_canceled" or
// "pairing_failed"). Every secret made for the pairing is wiped before returning.
std::expected<void, PairingError> pair_now(const PairingContext& ctx, std::string_view app_version,
                                           std::string_view protocol_version,
                                           const ApprovalOpener& opener);

// One pairing attempt, unlogged: create, approval page, exchange polling, persisting.
std::expected<void, PairingError> pair_device(const PairingContext& ctx,
                                              std::string_view app_version,
                                              std::string_view protocol_version,
                                              const ApprovalOpener& opener);

}  // namespace quarn::trust
