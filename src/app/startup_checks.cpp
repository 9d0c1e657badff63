#include "app/startup_checks.h"

#include <cstdio>
#include <cstdlib>

#include "app/embedded_config.h"

namespace quarn::app {

namespace {

// The name the payload's fatal messages begin with.
constexpr std::string_view kShellName = "quarn-shell";

[[noreturn]] void stop(std::string_view message) {
  std::fprintf(stderr, "%.*s %.*s\n", static_cast<int>(kShellName.size()), kShellName.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

json::Value parse_output(std::string_view text, std::string_view what) {
  auto value = json::parse_strict(text);
  if (!value) stop(std::string(what) + ": " + value.error().message);
  return std::move(*value);
}

// A copy of value[k0][k1]...; null when any step is missing.
json::Value member_path(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return *at;
}

const json::Value& allow_list(const json::Value& permission, std::string_view missing) {
  if (permission.is_object()) {
    auto commands = permission.find("commands");
    if (commands != permission.end() && commands->is_object()) {
      auto allow = commands->find("allow");
      if (allow != commands->end() && allow->is_array()) return *allow;
    }
  }
  stop(missing);
}

struct Probe {
  const char* key;
  const char* label;
  const Url* url;  // none: a local page
};

json::Value probe_all(const IpcAuthority& authority, const json::Value& commands,
                      std::initializer_list<Probe> probes) {
  json::Value out = json::Value::object();
  for (const auto& command : commands) {
    if (!command.is_string()) stop("command must be a string");
    json::Value answers = json::Value::object();
    for (const auto& probe : probes) {
      PageOrigin origin = probe.url ? PageOrigin::remote_page(*probe.url) : PageOrigin::local();
      answers[probe.key] =
          authority.allows(command.get<std::string>(), probe.label, probe.label, origin);
    }
    out[command.get<std::string>()] =
        std::move(answers);  // a repeated command keeps its last answers
  }
  return out;
}

}  // namespace

std::string_view expected_identifier(Channel channel) {
  switch (channel) {
    case Channel::Production:
      return "one.quarn.desktop";
    case Channel::Staging:
      return "one.quarn.desktop.staging";
    case Channel::Development:
      return "one.quarn.desktop.development";
  }
  return "one.quarn.desktop.development";
}

std::expected<void, std::string> validate_initial_identity_for(Channel channel,
                                                               std::string_view identifier,
                                                               const Url& main_window_url) {
  if (identifier != expected_identifier(channel)) {
    return std::unexpected(std::string("Desktop bundle identifier does not match its channel"));
  }
  auto origin = parse_url(service_origin(channel));
  if (!origin) return std::unexpected(std::string("Desktop channel origin is invalid"));
  if (!same_origin(main_window_url, *origin) || main_window_url.has_credentials()) {
    return std::unexpected(std::string("Desktop initial window origin does not match its channel"));
  }
  return {};
}

json::Value embedded_policy_payload(const IpcAuthority& authority) {
  return embedded_policy_payload(authority, embedded::channel_texts(build_channel())->capabilities,
                                 embedded::channel_texts(build_channel())->acl);
}

json::Value embedded_policy_payload(const IpcAuthority& authority,
                                    std::string_view capability_output,
                                    std::string_view acl_output) {
  json::Value capabilities = parse_output(capability_output, "capability build output invalid");
  json::Value acl = parse_output(acl_output, "ACL build output invalid");

  json::Value payload = json::Value::object();
  payload["capability"] = member_path(capabilities, {"staging"});
  payload["appPermission"] =
      member_path(acl, {"__app-acl__", "permissions", "allow-desktop-runtime"});
  const json::Value main_commands =
      allow_list(payload["appPermission"], "Desktop permission commands missing");

  const std::string origin_staging(service_origin(Channel::Staging));
  const std::string origin_production(service_origin(Channel::Production));
  auto staging_url = parse_url(origin_staging + "/workspace/agents");
  auto production_url = parse_url(origin_production + "/workspace/agents");
  if (!staging_url || !production_url) stop("probe URL invalid");

  payload["authority"] = probe_all(authority, main_commands,
                                   {{"stageMain", "main", &*staging_url},
                                    {"productionMain", "main", &*production_url},
                                    {"localMain", "main", nullptr},
                                    {"wrongWindow", "other", &*staging_url},
                                    {"widgetLocal", "recorder-widget", nullptr}});

  payload["widgetCapability"] = member_path(capabilities, {"recorder-widget"});
  payload["widgetPermission"] =
      member_path(acl, {"__app-acl__", "permissions", "allow-recorder-widget"});
  const json::Value widget_commands =
      allow_list(payload["widgetPermission"], "recorder widget permission commands missing");
  payload["widgetAuthority"] = probe_all(authority, widget_commands,
                                         {{"widgetLocal", "recorder-widget", nullptr},
                                          {"widgetStage", "recorder-widget", &*staging_url},
                                          {"stageMain", "main", &*staging_url},
                                          {"localMain", "main", nullptr},
                                          {"wrongWindow", "other", nullptr}});
  return payload;
}

}  // namespace quarn::app
