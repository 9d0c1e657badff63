#include "harness/quarn_integration.h"

#include "common/unicode.h"
#include "harness/bridge_requests.h"
#include "runtime/harness_detection.h"

namespace quarn::harness {
namespace {

using json::Value;

constexpr std::string_view kType = "quarn_integration";
constexpr std::string_view kStates[] = {"error", "present", "installed", "unsupported"};
constexpr std::string_view kKinds[] = {"mcp", "plugin", "connector", "plugin_or_mcp"};

QuarnIntegrationOutput error_result(Channel channel) {
  return {std::string(kType), "error", std::nullopt, expected_endpoint(channel)};
}

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
  for (std::string_view item : list) {
    if (item == value) return true;
  }
  return false;
}

}  // namespace

json::Value to_json(const QuarnIntegrationOutput& output) {
  Value out = Value::object();
  out["type"] = output.type;
  out["state"] = output.state;
  out["kind"] = output.kind ? Value(*output.kind) : Value(nullptr);
  out["endpoint"] = output.endpoint;
  return out;
}

std::expected<QuarnIntegrationOutput, json::JsonError> read_integration_output(
    std::string_view reply) {
  auto value = json::parse_strict(reply);
  if (!value) return std::unexpected(std::move(value.error()));
  const Value* type = nullptr;
  const Value* state = nullptr;
  const Value* kind = nullptr;
  const Value* endpoint = nullptr;
  if (value->is_array()) {
    if (value->size() != 4) return std::unexpected(json::JsonError{"integration: invalid length"});
    type = &(*value)[0];
    state = &(*value)[1];
    kind = &(*value)[2];
    endpoint = &(*value)[3];
  } else if (value->is_object()) {
    auto member = [&](const char* key) -> const Value* {
      auto found = value->find(key);
      return found == value->end() ? nullptr : &*found;
    };
    type = member("type");
    state = member("state");
    kind = member("kind");
    endpoint = member("endpoint");
  } else {
    return std::unexpected(json::JsonError{"integration: invalid type"});
  }
  if (!type || !state || !endpoint || !type->is_string() || !state->is_string() ||
      !endpoint->is_string() || (kind && !kind->is_null() && !kind->is_string())) {
    return std::unexpected(json::JsonError{"integration: invalid member"});
  }
  QuarnIntegrationOutput out{type->get<std::string>(), state->get<std::string>(), std::nullopt,
                             endpoint->get<std::string>()};
  if (kind && kind->is_string()) out.kind = kind->get<std::string>();
  return out;
}

std::string expected_endpoint(Channel channel) {
  return std::string(service_origin(channel)) + "/mcp/v2";
}

bool valid_integration_response(const QuarnIntegrationOutput& output, std::string_view expected) {
  return output.type == kType && one_of(output.state, kStates) &&
         (!output.kind || one_of(*output.kind, kKinds)) && output.endpoint == expected;
}

QuarnIntegrationOutput ensure_quarn_integration(runtime::HarnessKind kind,
                                                std::string_view executable_path,
                                                std::string_view adapter_protocol,
                                                bool hooks_already_present, Channel channel,
                                                const BridgeRequestRunner& run) {
  if (adapter_protocol == runtime::kAntigravityHooks) {
    return {std::string(kType), hooks_already_present ? "present" : "installed", "connector",
            expected_endpoint(channel)};
  }
  if (!unicode::is_valid_utf8(executable_path)) return error_result(channel);
  Value bootstrap = Value::object();
  bootstrap["harness_kind"] = runtime::to_string(kind);
  bootstrap["executable_path"] = executable_path;
  bootstrap["channel"] = channel_name(channel);
  auto line = json::write_compact(bootstrap);
  if (!line) return error_result(channel);
  auto reply = run(kEnsureIntegrationFlag, *line, kIntegrationReplyLimit, kIntegrationTimeout);
  if (!reply) return error_result(channel);
  auto output = read_integration_output(*reply);
  if (!output || !valid_integration_response(*output, expected_endpoint(channel))) {
    return error_result(channel);
  }
  return std::move(*output);
}

}  // namespace quarn::harness
