// The pairing endpoints of the fake service: create, exchange and the device delete that undoes
// an approval, answering as the service does.
//
// Create answers 201 with a fresh pairing id and the approval page on the fake's own origin.
// The exchange answers 404 (not approved yet) a chosen number of times, then checks the PKCE
// proof against the challenge of the create call (400 when it does not match), remembers the
// token hash and approves. Replies queued or set on FakeService for an exact path take
// precedence, so a test scripts only the reply it is about.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "service/fake_service.h"

namespace quarn::testing {

class FakePairing {
 public:
  struct Pairing {
    std::string id;
    json::Value request;  // the create body as sent
    std::size_t exchanges = 0;
    std::optional<std::string> token_hash;  // once exchanged
    bool approved = false;                  // by `approve`
  };
  struct DeviceDelete {
    std::string device_id;
    std::optional<std::string> bearer;  // the token after "Bearer "
  };

  // The approval page is given on `approval_origin` (default: the fake's own origin).
  explicit FakePairing(FakeService& service, std::string approval_origin = {});

  // The exchange answers 404 this many times before approving (default 0).
  void set_pending_rounds(std::size_t rounds);
  // The id of the device the next approval creates (default: a fresh UUID each time).
  void set_device_id(std::string id);
  // The id every later create answers with (default: a fresh UUID each time), so that tests
  // can script replies for the exchange path.
  void set_pairing_id(std::string id);
  // Answers every exchange with `handler` instead.
  void override_exchange(Handler handler);
  // With `required`, the exchange answers 404 until `approve` names the pairing, as the
  // service does until the user approves it on the approval page.
  void require_approval(bool required);
  // Approves the pairing `id`; false when no such pairing was created.
  bool approve(const std::string& id);
  // Records a pairing approved and exchanged earlier, whose device token has `token_hash`, as a
  // computer paired in an earlier run holds it; returns its id.
  std::string add_exchanged(std::string token_hash);

  // Forgets every pairing and device delete, as a service that never saw this computer.
  void forget();

  std::vector<Pairing> pairings() const;
  std::vector<DeviceDelete> deletes() const;
  // Whether the PKCE proof of every approved exchange matched its challenge.
  bool proofs_matched() const;

 private:
  struct State {
    std::string origin;
    mutable std::mutex mutex;
    std::size_t pending_rounds = 0;
    std::optional<std::string> device_id;
    std::optional<std::string> pairing_id;
    Handler exchange_override;
    bool approval_required = false;
    std::vector<Pairing> pairings;
    std::vector<DeviceDelete> deletes;
    bool proof_mismatch = false;
  };
  std::shared_ptr<State> state_;  // shared with the handlers, which may outlive this object
};

}  // namespace quarn::testing
