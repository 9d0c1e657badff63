#include "service/fake_pairing.h"

#include <regex>

#include "common/crypto.h"
#include "common/ids.h"

namespace quarn::testing {

FakePairing::FakePairing(FakeService& service, std::string approval_origin)
    : state_(std::make_shared<State>()) {
  state_->origin = approval_origin.empty() ? service.origin() : std::move(approval_origin);
  std::shared_ptr<State> s = state_;

  service.handle("POST", "/api/desktop/pairings", [s](const RecordedRequest& r) {
    auto body = json::parse_object(r.body);
    if (!body) return Reply::json(400, R"({"error":"invalid_request"})");
    std::lock_guard lock(s->mutex);
    Pairing pairing{s->pairing_id.value_or(uuid_v4()), *body};
    json::Value reply = {
        {"pairing_id", pairing.id},
        {"authorization_url", s->origin + "/desktop/pair?pairing_id=" + pairing.id}};
    s->pairings.push_back(std::move(pairing));
    return Reply::json(201, reply.dump());
  });

  service.handle("POST", "/api/desktop/pairings/([^/]+)/exchange", [s](const RecordedRequest& r) {
    static const std::regex re("/api/desktop/pairings/([^/]+)/exchange");
    std::smatch m;
    std::regex_match(r.path, m, re);
    Handler override_handler;
    {
      std::lock_guard lock(s->mutex);
      override_handler = s->exchange_override;
    }
    if (override_handler) return override_handler(r);
    std::lock_guard lock(s->mutex);
    Pairing* pairing = nullptr;
    for (auto& p : s->pairings) {
      if (p.id == m[1].str()) pairing = &p;  // the latest of a repeated id
    }
    if (pairing == nullptr) return Reply::json(410, R"({"error":"gone"})");
    if (pairing->exchanges++ < s->pending_rounds || (s->approval_required && !pairing->approved)) {
      return Reply::json(404, R"({"error":"pending"})");
    }
    auto body = json::parse_object(r.body);
    if (!body || !(*body)["code_verifier"].is_string() || !(*body)["token_hash"].is_string()) {
      return Reply::json(400, R"({"error":"invalid_request"})");
    }
    std::string verifier = (*body)["code_verifier"];
    auto digest = sha256(verifier);
    std::string proof = base64url_encode(std::span<const std::uint8_t>(digest));
    if (proof != pairing->request.value("code_challenge", std::string())) {
      s->proof_mismatch = true;
      return Reply::json(400, R"({"error":"invalid_grant"})");
    }
    pairing->token_hash = (*body)["token_hash"].get<std::string>();
    std::string device = s->device_id.value_or(uuid_v4());
    return Reply::json(200, json::Value{{"device", {{"id", device}}}}.dump());
  });

  service.handle("DELETE", "/api/desktop/devices/([^/]+)", [s](const RecordedRequest& r) {
    DeviceDelete entry{r.path.substr(std::string("/api/desktop/devices/").size()), std::nullopt};
    if (auto auth = r.header("authorization"); auth && auth->starts_with("Bearer ")) {
      entry.bearer = auth->substr(7);
    }
    std::lock_guard lock(s->mutex);
    s->deletes.push_back(std::move(entry));
    return Reply::json(204, "");
  });
}

void FakePairing::set_pending_rounds(std::size_t rounds) {
  std::lock_guard lock(state_->mutex);
  state_->pending_rounds = rounds;
}

void FakePairing::set_device_id(std::string id) {
  std::lock_guard lock(state_->mutex);
  state_->device_id = std::move(id);
}

void FakePairing::set_pairing_id(std::string id) {
  std::lock_guard lock(state_->mutex);
  state_->pairing_id = std::move(id);
}

void FakePairing::override_exchange(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->exchange_override = std::move(handler);
}

void FakePairing::require_approval(bool required) {
  std::lock_guard lock(state_->mutex);
  state_->approval_required = required;
}

bool FakePairing::approve(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  bool found = false;
  for (auto& p : state_->pairings) {
    if (p.id == id) found = p.approved = true;
  }
  return found;
}

std::string FakePairing::add_exchanged(std::string token_hash) {
  std::lock_guard lock(state_->mutex);
  Pairing pairing{state_->pairing_id.value_or(uuid_v4()), json::Value::object()};
  pairing.token_hash = std::move(token_hash);
  pairing.approved = true;
  state_->pairings.push_back(pairing);
  return pairing.id;
}

void FakePairing::forget() {
  std::lock_guard lock(state_->mutex);
  state_->pairings.clear();
  state_->deletes.clear();
}

std::vector<FakePairing::Pairing> FakePairing::pairings() const {
  std::lock_guard lock(state_->mutex);
  return state_->pairings;
}

std::vector<FakePairing::DeviceDelete> FakePairing::deletes() const {
  std::lock_guard lock(state_->mutex);
  return state_->deletes;
}

bool FakePairing::proofs_matched() const {
  std::lock_guard lock(state_->mutex);
  return !state_->proof_mismatch;
}

}  // namespace quarn::testing
