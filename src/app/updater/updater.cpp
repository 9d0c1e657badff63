#include "app/updater/updater.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/updater/update_bundle.h"
#include "app/updater/update_signature.h"
#include "app/updater/updater_config.h"
#include "common/json/json_lookup.h"
#include "common/text_failure.h"
#include "trust/device_pairing.h"

namespace quarn::app {

namespace {

constexpr std::string_view kCheckLabel = "Check for Updates\u2026";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Semantic-version precedence of two pre-release texts (both non-empty).
int compare_pre_release(std::string_view a, std::string_view b) {
  while (true) {
    std::size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    bool na = all_digits(ia), nb = all_digits(ib);
    if (na && nb) {
      if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
      if (int c = ia.compare(ib); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (int c = ia.compare(ib); c != 0) {
      return c < 0 ? -1 : 1;
    }
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

std::expected<MinisignKeyMaterial, std::string> configured_key(const json::Value& config) {
  const std::string* pubkey = json::string_member(config, "pubkey");
  if (pubkey == nullptr) return text_failure("the updater has no public key");
  auto key = minisign_public_key_material(*pubkey);
  if (!key) return text_failure("the updater's public key is not a minisign public key");
  return *key;
}

std::expected<std::vector<std::string>, std::string> configured_endpoints(
    const json::Value& config) {
  const json::Value* listed = json::member(config, "endpoints");
  if (listed == nullptr || !listed->is_array() || listed->empty()) {
    return text_failure("the updater has no endpoints");
  }
  std::vector<std::string> endpoints;
  for (const auto& e : *listed) {
    if (!e.is_string()) return text_failure("the updater has an endpoint that is not text");
    endpoints.push_back(e.get<std::string>());
  }
  return endpoints;
}

std::expected<std::optional<UpdateOffer>, std::string> read_feed_reply(
    const HttpResponse& reply, std::string_view current_version) {
  if (reply.status == 204) return std::nullopt;
  if (reply.status != 200)
    return text_failure("the update feed answered with status " + std::to_string(reply.status));
  auto doc = json::parse_object(reply.body);
  if (!doc) return text_failure("the update feed's reply is not valid: " + doc.error().message);
  json::ObjectReader reader(*doc, json::Unknown::Ignore, "update");
  UpdateOffer offer{reader.string("version"), reader.string("url"), reader.string("signature")};
  if (auto done = reader.finish(); !done)
    return text_failure("the update feed's reply is not valid: " + done.error().message);
  if (!SemVer::parse(offer.version))
    return text_failure("the update feed announced a version that is not a semantic version");
  if (!version_newer(offer.version, current_version)) return std::nullopt;
  return offer;
}

}  // namespace

bool version_newer(std::string_view candidate, std::string_view current) {
  auto a = SemVer::parse(candidate);
  auto b = SemVer::parse(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  if (a->pre_release.empty() || b->pre_release.empty())
    return a->pre_release.empty() && !b->pre_release.empty();
  return compare_pre_release(a->pre_release, b->pre_release) > 0;
}

std::expected<std::optional<UpdateOffer>, std::string> check_update_feed(
    const HttpClient& http, const json::Value& config, std::string_view target,
    std::string_view current_version, std::chrono::milliseconds timeout, std::stop_token stop) {
  auto endpoints = configured_endpoints(config);
  if (!endpoints) return std::unexpected(endpoints.error());
  if (auto key = configured_key(config); !key) return std::unexpected(key.error());
  std::string last_error;
  // Endpoints are tried in order; the first that answers decides.
  for (std::string url : *endpoints) {
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{current_version}}", current_version);
    HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = timeout;
    request.max_response_bytes = 64 * 1024;
    request.stop = stop;
    auto reply = http.send(request);
    if (!reply) {
      last_error = "the update feed could not be reached: " + reply.error().message;
      continue;
    }
    auto offer = read_feed_reply(*reply, current_version);
    if (offer) return offer;
    last_error = offer.error();
  }
  return text_failure(last_error);
}

std::expected<std::vector<std::uint8_t>, std::string> download_update(
    const HttpClient& http, const json::Value& config, const UpdateOffer& offer,
    std::chrono::milliseconds timeout, std::uint64_t max_bytes, std::stop_token stop) {
  auto key = configured_key(config);
  if (!key) return std::unexpected(key.error());
  HttpRequest request;
  request.url = offer.url;
  request.timeout = timeout;
  request.max_response_bytes = static_cast<std::size_t>(max_bytes);
  // The package is taken as sent: a compressed reply would be bounded only after decoding.
  request.headers = {{"Accept-Encoding", "identity"}};
  request.stop = stop;
  auto reply = http.send(request);
  if (!reply) {
    if (reply.error().kind == HttpErrorKind::TooLarge)
      return text_failure("the update package is larger than " + std::to_string(max_bytes) +
                          " bytes");
    return text_failure("the update could not be downloaded: " + reply.error().message);
  }
  if (reply->status != 200)
    return text_failure("the update download answered with status " +
                        std::to_string(reply->status));
  if (auto encoding = reply->header("content-encoding"); encoding && *encoding != "identity")
    return text_failure("the update package was sent with the content encoding " + *encoding);
  std::vector<std::uint8_t> package(reply->body.begin(), reply->body.end());
  reply->body = {};
  if (auto verified = verify_minisign(*key, package, offer.signature); !verified)
    return std::unexpected(verified.error());
  return package;
}

std::string restart_executable(const std::string& executable, char** argv) {
  ::execv(executable.c_str(), argv);
  return std::strerror(errno);
}

void reap_inherited_children() {
  std::vector<pid_t> inherited;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (long child = 0; children >> child;) inherited.push_back(static_cast<pid_t>(child));
  }
  if (inherited.empty()) return;
  std::thread([inherited = std::move(inherited)] {
    for (pid_t child : inherited) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

Updater::Updater(UpdaterOptions options, UpdaterServices services, UpdateState& state)
    : options_(std::move(options)), services_(std::move(services)), state_(state) {}

void Updater::set_update_menu(const std::optional<std::string>& version) {
  if (!services_.menu_item) return;
  auto item = services_.menu_item();
  if (!item) return;
  item->set_text(version ? "Restart to Update to " + *version + "\u2026"
                         : std::string(kCheckLabel));
}

void Updater::show_update_message(const std::string& text, std::stop_token stop) {
  if (!services_.dialogs) return;
  trust::MessageDialogRequest request;
  request.title = kUpdateDialogTitle;
  request.message = text;
  request.confirm_only = true;
  (void)services_.dialogs->ask(request, stop);
}

bool Updater::confirm_update_install(const std::string& question, std::stop_token stop) {
  if (!services_.dialogs) return false;
  trust::MessageDialogRequest request;
  request.title = kUpdateDialogTitle;
  request.message = question;
  auto answer = services_.dialogs->ask(request, stop);
  return answer && *answer;
}

std::uint8_t Updater::failure_status(const std::optional<PendingUpdate>& held, bool interactive,
                                     std::uint8_t previous) const {
  if (held) return static_cast<std::uint8_t>(UpdateStatus::Available);
  if (!interactive && previous == static_cast<std::uint8_t>(UpdateStatus::Current)) return previous;
  return static_cast<std::uint8_t>(UpdateStatus::Error);
}

std::expected<void, std::string> Updater::install(const PendingUpdate& update) const {
  auto root = bundle_root_for_executable(options_.executable, options_.identifier);
  if (!root) return text_failure("this copy of the application is not an installed bundle");
  return install_bundle(*root, update.package, options_.identifier, update.update.version);
}

void Updater::check_for_updates(bool interactive, std::stop_token stop) {
  if (options_.identifier != kProductionIdentifier) {
    set_status(UpdateStatus::NotAvailable);
    if (interactive)
      show_update_message("This development build is updated from its local project.", stop);
    return;
  }
  auto gate = state_.pending.try_lock();
  if (!gate) {
    if (interactive)
      show_update_message("Quarn Desktop is already checking for updates. Try again in a moment.",
                          stop);
    return;
  }
  std::optional<PendingUpdate>& slot = **gate;
  std::uint8_t previous = state_.status.exchange(static_cast<std::uint8_t>(UpdateStatus::Checking));

  auto offer = check_update_feed(*services_.http, options_.config, options_.target,
                                 options_.current_version, options_.feed_timeout, stop);
  if (!offer) {
    state_.status.store(failure_status(slot, interactive, previous));
    if (interactive) show_update_message("Update check failed: " + offer.error(), stop);
    return;
  }
  if (!*offer) {
    slot.reset();
    set_update_menu(std::nullopt);
    set_status(UpdateStatus::Current);
    if (interactive) show_update_message("Quarn Desktop is up to date.", stop);
    return;
  }
  const UpdateOffer& update = **offer;
  bool install_now = false;
  if (interactive) {
    install_now = confirm_update_install(
        "Quarn Desktop " + update.version + " is available. Install it now and restart the app?",
        stop);
    if (install_now) set_status(UpdateStatus::Installing);
  }

  bool reuse =
      slot && slot->update.version == update.version && slot->update.signature == update.signature;
  if (!reuse) {
    auto package = download_update(*services_.http, options_.config, update,
                                   options_.download_timeout, options_.max_package_bytes, stop);
    if (!package) {
      state_.status.store(failure_status(slot, interactive, previous));
      if (interactive) show_update_message("Update download failed: " + package.error(), stop);
      return;
    }
    slot = PendingUpdate{update, std::move(*package)};
  }

  if (!install_now) {
    set_update_menu(slot->update.version);
    set_status(UpdateStatus::Available);
    return;
  }
  PendingUpdate taken = std::move(*slot);
  slot.reset();
  set_update_menu(std::nullopt);
  auto installed = install(taken);
  if (!installed) {
    set_status(UpdateStatus::Error);
    show_update_message("Update installation failed: " + installed.error(), stop);
    return;
  }
  // Nothing may check or install again before the process is replaced.
  gate->keep_locked();
  if (services_.restart) services_.restart();
}

void Updater::run_loop(Sleeper& sleeper, std::stop_token stop) {
  while (!stop.stop_requested()) {
    check_for_updates(false, stop);
    if (!sleeper.sleep_for(kUpdateCheckPeriod, stop)) return;
  }
}

void Updater::clear_interrupted_installs() const {
  if (auto root = bundle_root_for_executable(options_.executable, options_.identifier))
    remove_interrupted_installs(*root);
}

void Updater::install_pending_update_on_exit() {
  if (options_.identifier != kProductionIdentifier) return;
  auto gate = state_.pending.try_lock();
  if (!gate) return;
  std::optional<PendingUpdate> taken = std::move(**gate);
  (*gate)->reset();
  if (!taken) return;
  auto root = bundle_root_for_executable(options_.executable, options_.identifier);
  if (!root || !bundle_replaceable(*root)) return;
  if (auto installed =
          install_bundle(*root, taken->package, options_.identifier, taken->update.version);
      !installed) {
    std::fprintf(stderr, "Quarn Desktop update could not be installed on quit: %s\n",
                 installed.error().c_str());
    std::fflush(stderr);
  }
}

std::string update_target() { return "linux-" + std::string(trust::build_architecture()); }

}  // namespace quarn::app
