#include "dev_service.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "common/crypto.h"
#include "common/ids.h"

namespace quarn::devservice {
namespace {

using testing::RecordedRequest;
using testing::Reply;

constexpr const char* kSessionCookie = "quarn_session";

// The service page. It signs in by cookie, shows what it does, and runs the desktop commands
// queued through the control API, posting each result back. The blue band is what screenshots
// look for.
constexpr std::chrono::seconds kPageWait{20};

constexpr const char* kAgentsPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quarn agents</title><style>
body{margin:0;font:18px sans-serif;background:#f4f6fa;color:#1b1f24}
header{background:#1f6feb;color:#fff;height:96px;padding:0 32px;font-size:30px;line-height:96px}
main{padding:16px 32px} pre{font-size:14px;white-space:pre-wrap;overflow-wrap:anywhere}
</style></head><body><header>Quarn agents workspace</header><main>
<p id="state">Starting</p><pre id="log"></pre></main><script>
const desktop = window.quarnDesktop;
const state = document.getElementById("state");
const log = (line) => {
  const out = document.getElementById("log");
  out.textContent = (line + "\n" + out.textContent).slice(0, 6000);
};
async function run(call) {
  let result;
  try {
    result = {ok: await desktop.invoke(call.command, call.args)};
    if (result.ok === undefined) result.ok = null;
  } catch (e) {
    result = {err: typeof e === "string" ? e : String(e)};
  }
  log(call.command + " \u2192 " + JSON.stringify(result));
  await fetch("/page/results/" + call.id, {method: "POST", body: JSON.stringify(result)});
}
async function poll() {
  for (;;) {
    try {
      const reply = await fetch("/page/next", {cache: "no-store"});
      if (reply.status === 200) {
        run(await reply.json());  // not awaited: a pairing may wait for minutes
        continue;
      }
      if (reply.status === 204) continue;  // the service held the request; none came
    } catch (e) {}
    await new Promise((done) => setTimeout(done, 250));
  }
}
if (desktop) {
  state.textContent = "Signed in; Quarn Desktop is connected to this page.";
  poll();
} else {
  state.textContent = "Signed in. Open this page in Quarn Desktop to use this computer.";
}
</script></body></html>
)";

// The approval page of a pairing: one Approve button across its top.
std::string approval_page(const std::string& pairing_id) {
  return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Approve this computer</title><style>
body{margin:0;font:18px sans-serif;background:#fff}
#approve{display:block;width:100%;height:160px;border:0;background:#1a7f37;color:#fff;
font:28px sans-serif;cursor:pointer} p{padding:16px}
</style></head><body>
<button id="approve">Approve</button>
<p id="text">Quarn Desktop asks to pair this computer with your account.</p>
<script>
document.getElementById("approve").onclick = async () => {
  const reply = await fetch("/desktop/pair/approve?pairing_id=)" +
         pairing_id + R"(", {method: "POST"});
  document.getElementById("text").textContent =
      reply.ok ? "Approved. You can return to Quarn Desktop." : "This pairing cannot be approved.";
};
</script></body></html>
)";
}

Reply html(std::string body) { return Reply{200, std::move(body), "text/html; charset=utf-8"}; }
Reply unauthorized() { return Reply::json(401, R"({"error":"unauthorized"})"); }
Reply bad_request(const std::string& why) {
  return Reply::json(400, json::Value{{"error", why}}.dump());
}

std::optional<std::string> query_value(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> cookie_value(const RecordedRequest& request, const std::string& name) {
  auto header = request.header("cookie");
  if (!header) return std::nullopt;
  std::size_t at = 0;
  while (at < header->size()) {
    std::size_t end = header->find(';', at);
    if (end == std::string::npos) end = header->size();
    std::string pair = header->substr(at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// Every string of `value` equal to a key of `substitutions` becomes its value.
void substitute(json::Value& value, const std::map<std::string, std::string>& substitutions) {
  if (value.is_string()) {
    auto it = substitutions.find(value.get<std::string>());
    if (it != substitutions.end()) value = it->second;
  } else if (value.is_structured()) {
    for (auto& item : value) substitute(item, substitutions);
  }
}

std::string text_of(const json::Value& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

DevService::~DevService() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    call_queued_.notify_all();
    saver_wake_.notify_all();
    page_left_.wait(lock, [&] { return page_waiting_ == 0; });
  }
  if (saver_.joinable()) {
    saver_.join();
    save_state_if_changed();
  }
}

DevService::DevService(Options options)
    : service_(nullptr, options.port),
      origin_(options.origin.empty() ? service_.origin() : options.origin),
      pairing_(service_, origin_),
      presence_(service_, kDeviceId),
      registrations_(service_, [this](const RecordedRequest& r) { return device_authorized(r); }) {
  pairing_.require_approval(true);
  pairing_.set_device_id(kDeviceId);
  // The desktop registers its providers again after every heartbeat; the service knows them.
  registrations_.set_keeps_provider_ids(true);
  serve_pages();
  serve_device();
  serve_control();
  service_.handle("POST", "/api/desktop/local/attempts/claim",
                  [this](const RecordedRequest& r) { return claim(r); });
  attempts_.emplace(service_, [this](const RecordedRequest& r) { return device_authorized(r); });
  serve_recordings();
  state_file_ = options.state_file;
  if (state_file_.empty() || !service_.listening()) return;
  if (!options.fresh) load_state();
  // Pairings and sign-ins change inside the request handlers of the fakes: the state is
  // compared with what was last written twice a second, and written when it differs.
  saver_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!closing_) {
      saver_wake_.wait_for(lock, std::chrono::milliseconds(500));
      lock.unlock();
      save_state_if_changed();
      lock.lock();
    }
  });
}

json::Value DevService::state() const {
  std::set<std::string> revoked;
  for (const auto& removed : pairing_.deletes()) {
    if (removed.bearer) revoked.insert(sha256_hex(*removed.bearer));
  }
  json::Value devices = json::Value::array();
  for (const auto& pairing : pairing_.pairings()) {
    if (pairing.token_hash && !revoked.contains(*pairing.token_hash)) {
      devices.push_back(*pairing.token_hash);
    }
  }
  json::Value sessions = json::Value::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& session : sessions_) sessions.push_back(session);
  }
  return {{"devices", devices},
          {"sessions", sessions},
          {"recordingId", recordings_->recording_id()}};
}

void DevService::load_state() {
  std::ifstream in(state_file_, std::ios::binary);
  if (!in) return;  // none yet
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto document = json::parse_object(text);
  if (!document) {
    state_error_ = "the state file " + state_file_ + " is not a JSON object; starting afresh";
    return;
  }
  for (const auto& device : document->value("devices", json::Value::array())) {
    if (device.is_string()) pairing_.add_exchanged(device.get<std::string>());
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& session : document->value("sessions", json::Value::array())) {
      if (session.is_string()) sessions_.insert(session.get<std::string>());
    }
  }
  if (auto id = document->find("recordingId");
      id != document->end() && id->is_string() && parse_uuid(id->get<std::string>())) {
    recordings_->track_recording(id->get<std::string>(), kWorkspaceId, kOwnerUserId);
  }
  std::lock_guard lock(save_mutex_);
  saved_state_ = state().dump();
}

void DevService::save_state_if_changed() {
  if (state_file_.empty()) return;
  std::lock_guard lock(save_mutex_);
  const std::string text = state().dump();
  if (text == saved_state_) return;
  const std::string partial = state_file_ + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text << "\n";
    if (!out.flush()) return;
  }
  if (std::rename(partial.c_str(), state_file_.c_str()) == 0) saved_state_ = text;
}

void DevService::forget() {
  pairing_.forget();
  {
    std::lock_guard lock(mutex_);
    sessions_.clear();
  }
  save_state_if_changed();
}

void DevService::serve_recordings() {
  recordings_.emplace(&service_, [this](const RecordedRequest& r) { return page_session(r); });
  recordings_->keep_track_bytes();
  // No recording yet: the desktop names it once it has made one.
  recordings_->track_recording("", kWorkspaceId, kOwnerUserId);
  service_.handle("GET", "/control/recordings", [this](const RecordedRequest&) {
    json::Value tracks = json::Value::array();
    for (const char* kind : {"mic", "system"}) {
      if (auto track = recordings_->track(kind)) {
        tracks.push_back({{"kind", kind},
                          {"signedBytes", track->signed_bytes},
                          {"present", track->present},
                          {"sha256", track->sha256}});
      }
    }
    json::Value out = {{"caFile", recordings_->tls().ca_file()},
                       {"connectTo", recordings_->service().connect_to(testing::kStorageHost, 443)},
                       {"ownerUserId", kOwnerUserId},
                       {"workspaceId", kWorkspaceId},
                       {"recordingId", recordings_->recording_id()},
                       {"state", recordings_->state()},
                       {"tracks", tracks}};
    return Reply::json(200, out.dump());
  });
  service_.handle("POST", "/control/recordings", [this](const RecordedRequest& r) {
    auto body = json::parse_object(r.body);
    if (!body || !(*body)["recordingId"].is_string() ||
        !parse_uuid((*body)["recordingId"].get<std::string>())) {
      return bad_request("a recordingId (a UUID) is needed");
    }
    recordings_->track_recording((*body)["recordingId"].get<std::string>(), kWorkspaceId,
                                 kOwnerUserId);
    return Reply{204, ""};
  });
  service_.handle("GET", "/control/recordings/tracks/(mic|system)",
                  [this](const RecordedRequest& r) {
                    auto track = recordings_->track(r.path.substr(r.path.rfind('/') + 1));
                    if (!track || !track->present)
                      return Reply::json(404, R"({"error":"not stored"})");
                    return Reply{200, track->bytes, "audio/ogg"};
                  });
}

bool DevService::device_authorized(const RecordedRequest& request) const {
  auto header = request.header("authorization");
  if (!header || !header->starts_with("Bearer ")) return false;
  const std::string token = header->substr(7);
  const std::string hash = sha256_hex(token);
  for (const auto& removed : pairing_.deletes()) {
    if (removed.bearer == token) return false;
  }
  for (const auto& pairing : pairing_.pairings()) {
    if (pairing.token_hash == hash) return true;
  }
  return false;
}

bool DevService::page_session(const RecordedRequest& request) const {
  auto session = cookie_value(request, kSessionCookie);
  std::lock_guard lock(mutex_);
  return session && sessions_.contains(*session);
}

void DevService::serve_pages() {
  service_.handle("GET", "/workspace/agents", [this](const RecordedRequest& r) {
    Reply reply = html(kAgentsPage);
    if (!page_session(r)) {
      std::string session = uuid_v4();
      {
        std::lock_guard lock(mutex_);
        sessions_.insert(session);
      }
      reply.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + session +
                                                   "; Path=/; HttpOnly; SameSite=Lax");
    }
    return reply;
  });
  // Held until a call is queued (at most kPageWait), so that a page at rest sends a request
  // every kPageWait instead of four a second.
  service_.handle("GET", "/page/next", [this](const RecordedRequest&) {
    std::unique_lock lock(mutex_);
    ++page_waiting_;
    const std::uint64_t releases = page_releases_;
    call_queued_.wait_for(lock, kPageWait, [&] {
      return closing_ || page_releases_ != releases || calls_.contains(next_unsent_);
    });
    --page_waiting_;
    page_left_.notify_all();
    auto it = calls_.find(next_unsent_);
    if (it == calls_.end() || page_releases_ != releases) return Reply{204, ""};
    ++next_unsent_;
    json::Value call = {
        {"id", it->first}, {"command", it->second.command}, {"args", it->second.args}};
    return Reply::json(200, call.dump());
  });
  service_.handle("POST", "/page/results/([0-9]+)", [this](const RecordedRequest& r) {
    auto result = json::parse_object(r.body);
    if (!result) return bad_request("the result is not a JSON object");
    std::uint64_t id = 0;
    const std::string digits = r.path.substr(std::string("/page/results/").size());
    std::from_chars(digits.data(), digits.data() + digits.size(), id);
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    if (it == calls_.end() || it->second.result) return Reply::json(404, "{}");
    it->second.result = r.body;
    return Reply{204, ""};
  });
  service_.handle("GET", "/desktop/pair", [](const RecordedRequest& r) {
    auto id = query_value(r.query, "pairing_id");
    if (!id || !parse_uuid(*id)) return html("<!doctype html><p>Unknown pairing</p>");
    return html(approval_page(*id));
  });
  service_.handle("POST", "/desktop/pair/approve", [this](const RecordedRequest& r) {
    auto id = query_value(r.query, "pairing_id");
    if (!id || !pairing_.approve(*id)) return Reply::json(404, R"({"error":"unknown pairing"})");
    return Reply{204, ""};
  });
}

void DevService::serve_device() {
  service_.handle("POST", "/api/desktop/devices/heartbeat", [this](const RecordedRequest& r) {
    if (!device_authorized(r)) return unauthorized();
    return Reply::json(200, json::Value{{"device", {{"id", kDeviceId}}}}.dump());
  });
  // The page's session may use this computer's local controls once it is paired.
  service_.handle(
      "POST", "/api/desktop/devices/([^/]+)/authorize", [this](const RecordedRequest& r) {
        const std::string device = r.path.substr(std::string("/api/desktop/devices/").size(),
                                                 std::string(kDeviceId).size());
        if (!page_session(r)) return unauthorized();
        bool paired = false;
        for (const auto& pairing : pairing_.pairings()) paired = paired || pairing.token_hash;
        if (!paired || device != kDeviceId) return Reply::json(403, R"({"error":"forbidden"})");
        return Reply::json(200, json::Value{{"authorized", true}, {"deviceId", device}}.dump());
      });
  // The service keeps what the device sends and reads it back.
  service_.handle("POST", "/api/desktop/projects", [this](const RecordedRequest& r) {
    if (!device_authorized(r)) return unauthorized();
    auto body = json::parse_object(r.body);
    if (!body) return bad_request("the body is not a JSON object");
    return Reply::json(200, body->dump());
  });
  // No update is offered.
  service_.handle("GET", "/api/desktop/updates/.*", [](const RecordedRequest&) {
    return Reply{204, ""};
  });
}

Reply DevService::claim(const RecordedRequest& request) {
  if (!device_authorized(request)) return unauthorized();
  auto body = json::parse_object(request.body);
  if (!body) return bad_request("the body is not a JSON object");
  const std::string version = text_of(*body, "executor_version");
  std::lock_guard lock(mutex_);
  for (auto it = claims_.begin(); it != claims_.end(); ++it) {
    if (it->executor_version != version) continue;
    json::Value claim = std::move(it->claim);
    claims_.erase(it);
    substitute(claim, {{"$providerRegistrationId", text_of(*body, "provider_registration_id")},
                       {"$workerInstanceId", text_of(*body, "worker_instance_id")}});
    return Reply::json(200, claim.dump());
  }
  return Reply::json(200, R"({"outcome":"none"})");
}

void DevService::serve_control() {
  service_.handle("GET", "/control/status", [this](const RecordedRequest&) {
    json::Value pairings = json::Value::array();
    bool paired = false;
    for (const auto& p : pairing_.pairings()) {
      pairings.push_back(
          {{"id", p.id},
           {"approved", p.approved},
           {"tokenHash", p.token_hash ? json::Value(*p.token_hash) : json::Value()}});
      paired = paired || p.token_hash;
    }
    std::size_t heartbeats = 0, page_loads = 0;
    for (const auto& r : service_.requests()) {
      heartbeats += r.path == "/api/desktop/devices/heartbeat";
      page_loads += r.method == "GET" && r.path == "/workspace/agents";
    }
    json::Value workers = json::Value::array();
    for (const auto& w : registrations_.workers()) {
      workers.push_back({{"id", w.id}, {"harnessKind", w.harness_kind}});
    }
    json::Value status = {{"origin", origin_},
                          {"deviceId", paired ? json::Value(kDeviceId) : json::Value()},
                          {"pairings", pairings},
                          {"heartbeats", heartbeats},
                          {"pageLoads", page_loads},
                          {"presenceKeyRegistered", presence_.registered_spki().has_value()},
                          {"workers", workers}};
    return Reply::json(200, status.dump());
  });
  // A computer paired in an earlier run: the device token's hash, as the exchange left it.
  service_.handle("POST", "/control/devices", [this](const RecordedRequest& r) {
    auto body = json::parse_object(r.body);
    if (!body || !(*body)["tokenHash"].is_string()) return bad_request("a tokenHash is needed");
    const std::string id = pairing_.add_exchanged((*body)["tokenHash"].get<std::string>());
    return Reply::json(200, json::Value{{"pairingId", id}}.dump());
  });
  service_.handle("POST", "/control/forget", [this](const RecordedRequest&) {
    forget();
    return Reply{204, ""};
  });
  service_.handle("POST", "/control/page/invoke", [this](const RecordedRequest& r) {
    auto body = json::parse_object(r.body);
    if (!body || !(*body)["command"].is_string()) return bad_request("a command is needed");
    json::Value args = body->contains("args") ? (*body)["args"] : json::Value::object();
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_call_++;
    calls_[id] = PageCall{(*body)["command"].get<std::string>(), std::move(args), std::nullopt};
    call_queued_.notify_all();
    return Reply::json(200, json::Value{{"id", id}}.dump());
  });
  service_.handle("POST", "/control/page/release", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    ++page_releases_;
    call_queued_.notify_all();
    return Reply{204, ""};
  });
  service_.handle("GET", "/control/page/results/([0-9]+)", [this](const RecordedRequest& r) {
    std::uint64_t id = 0;
    const std::string digits = r.path.substr(std::string("/control/page/results/").size());
    std::from_chars(digits.data(), digits.data() + digits.size(), id);
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    if (it == calls_.end() || !it->second.result) return Reply::json(404, R"({"pending":true})");
    return Reply::json(200, *it->second.result);
  });
  service_.handle("GET", "/control/journal", [this](const RecordedRequest& r) {
    std::size_t since = 0;
    if (auto text = query_value(r.query, "since")) {
      std::from_chars(text->data(), text->data() + text->size(), since);
    }
    const auto requests = service_.requests();
    json::Value out = json::Value::array();
    const auto start = requests.empty() ? SteadyTime{} : requests.front().at;
    for (std::size_t i = since; i < requests.size(); ++i) {
      const auto& q = requests[i];
      // The driver's own traffic and the page's polls would bury the desktop's.
      if (q.path.starts_with("/control/") || q.path == "/page/next") continue;
      json::Value entry = {
          {"index", i},
          {"method", q.method},
          {"path", q.path},
          {"query", q.query},
          {"atMs", std::chrono::duration_cast<std::chrono::milliseconds>(q.at - start).count()},
          {"bodyLength", q.body_length},
          {"bodySha256", q.body_sha256},
          {"status", q.status}};
      // Credentials stay out: exchange bodies carry the pairing's proof.
      if (!q.path.ends_with("/exchange")) entry["body"] = q.body;
      out.push_back(std::move(entry));
    }
    return Reply::json(200, out.dump(-1, ' ', false, json::Value::error_handler_t::replace));
  });
  service_.handle("GET", "/control/relay", [this](const RecordedRequest&) {
    return Reply::json(200, attempts_->relay().recipient_json().dump());
  });
  service_.handle("POST", "/control/attempts", [this](const RecordedRequest& r) {
    auto body = json::parse_object(r.body);
    if (!body || !(*body)["executorVersion"].is_string() || !(*body)["claim"].is_object()) {
      return bad_request("executorVersion and claim are needed");
    }
    std::lock_guard lock(mutex_);
    claims_.push_back({(*body)["executorVersion"].get<std::string>(), (*body)["claim"]});
    return Reply{204, ""};
  });
  service_.handle("GET", "/control/opened", [this](const RecordedRequest&) {
    json::Value opened = json::Value::array(), refused = json::Value::array();
    for (const auto& o : attempts_->opened()) {
      opened.push_back(
          {{"attemptId", o.attempt_id},
           {"observationId", o.observation_id},
           {"kind", o.request.header("x-quarn-observation-kind").value_or("")},
           {"plaintextBase64",
            base64_encode(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(o.plaintext.data()), o.plaintext.size()))}});
    }
    for (const auto& why : attempts_->refused_uploads()) refused.push_back(why);
    return Reply::json(200, json::Value{{"opened", opened}, {"refused", refused}}.dump());
  });
  service_.handle("POST", "/control/replies", [this](const RecordedRequest& r) {
    auto body = json::parse_object(r.body);
    if (!body || !(*body)["method"].is_string() || !(*body)["path"].is_string()) {
      return bad_request("method and path are needed");
    }
    Reply reply{static_cast<int>(body->value("status", 200)), text_of(*body, "body")};
    if (body->contains("contentType")) reply.content_type = text_of(*body, "contentType");
    if (auto headers = body->find("headers"); headers != body->end() && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        if (value.is_string()) reply.headers.emplace_back(name, value.get<std::string>());
      }
    }
    service_.queue((*body)["method"].get<std::string>(), (*body)["path"].get<std::string>(),
                   std::move(reply));
    return Reply{204, ""};
  });
}

}  // namespace quarn::devservice
