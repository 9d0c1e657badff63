#include "attempts/computer/computer_attempt_executor.h"

#include "common/ids.h"
#include "common/text_failure.h"

namespace quarn::computer {
namespace {

using json::Value;
using Result = std::expected<void, std::string>;

Value code(std::string_view reason) {
  Value error = Value::object();
  error["code"] = reason;
  return error;
}

// The success result, keys in ascending byte order at every level.
Value success_object(const trust::ObservationReference& observation, std::uint64_t version,
                     const NativeWindow& window) {
  Value result = Value::object();
  result["bundleId"] = window.bundle_id;
  result["frame"] = json::sorted_keys(to_json(window.frame));
  result["observation"] = json::sorted_keys(observation.to_json());
  result["observationVersion"] = version;
  result["windowId"] = window.window_id;
  return result;
}

class Attempt {
 public:
  Attempt(const ValidatedClaim& claim, const trust::TransportContext& ctx, const SecretBytes& token,
          const StopCheck& stop, ComputerServices& services)
      : claim_(claim),
        ctx_(ctx),
        token_(token),
        stop_(stop),
        services_(services),
        real_(!std::holds_alternative<SnapshotAction>(claim.request.action)),
        operation_id_(uuid_v4()) {}

  Result run() {
    const ComputerSurface& surface = claim_.request.surface;
    auto ack = trust::acknowledge_attempt(ctx_, token_, attempt(), operation_id_);
    if (!ack) return text_failure(trust::message(ack.error()));
    if (!ack->authorizes_dispatch() || stop_()) return text_failure(kAckDidNotAuthorize);
    auto heartbeat = trust::heartbeat_attempt(ctx_, token_, attempt());
    if (!heartbeat) return text_failure(trust::message(heartbeat.error()));
    // From here every path ends with exactly one terminal report.
    if (heartbeat->stop() || stop_()) return report("canceled", "authority_revoked");

    auto window = current_window(services_.windows, surface.bundle_id, surface.window_id);
    if (!window) return report("failed", "window_unavailable");

    if (real_) {
      auto before = capture_window(*window, services_.capture);
      if (!before) return report_then("failed", "pre_dispatch_observation_failed", before.error());
      const std::uint64_t current = screenshot_observation_version(*window, before->png);
      if (current != surface.observation_version) {
        Value result = Value::object();
        result["observationVersion"] = current;
        return terminal("failed", result, code("stale_observation"));
      }
    }

    ComputerDesktop desktop{services_.windows, services_.input, services_.accessibility};
    if (auto acted = execute_action(desktop, *window, claim_.request.action); !acted) {
      return real_ ? unknown_then("computer_action_outcome_unknown", acted.error())
                   : report_then("failed", "computer_action_failed", acted.error());
    }
    if (stop_()) {
      return real_ ? unknown("authority_changed_after_dispatch")
                   : report("canceled", "authority_revoked");
    }

    ctx_.sleeper.sleep_for(kPauseAfterAction, ctx_.stop);

    auto after = current_window(services_.windows, surface.bundle_id, surface.window_id);
    if (!after) {
      return real_ ? unknown("window_closed_after_dispatch")
                   : report("failed", "window_unavailable");
    }
    auto image = capture_window(*after, services_.capture);
    if (!image) {
      return real_ ? unknown_then("observation_unavailable_after_dispatch", image.error())
                   : report_then("failed", "observation_capture_failed", image.error());
    }
    const std::uint64_t version = screenshot_observation_version(*after, image->png);
    const std::string observation_id = uuid_v4();
    const std::string_view plaintext(reinterpret_cast<const char*>(image->png.data()),
                                     image->png.size());
    auto uploaded = trust::upload_observation(
        ctx_, token_, attempt(), claim_.request.relay,
        trust::Observation{
            .id = observation_id,
            .plaintext = plaintext,
            .kind = std::string(trust::kObservationKindScreenshot),
            .media_type = std::string(trust::kMediaTypePng),
            .dimensions = trust::ObservationDimensions{image->width, image->height}});
    if (!uploaded) {
      const std::string text(trust::message(uploaded.error()));
      return real_ ? unknown_then("observation_relay_failed_after_dispatch", text)
                   : report_then("failed", "observation_relay_failed", text);
    }
    if (auto announced = trust::append_observation_event(ctx_, token_, attempt(), observation_id);
        !announced) {
      const std::string text(trust::message(announced.error()));
      return real_ ? unknown_then("observation_announcement_failed_after_dispatch", text)
                   : report_then("failed", "observation_announcement_failed", text);
    }
    if (auto delivered =
            trust::wait_for_observation_delivery(ctx_, token_, attempt(), observation_id, stop_);
        !delivered) {
      const std::string text(trust::message(delivered.error()));
      return real_ ? unknown_then("observation_delivery_failed_after_dispatch", text)
                   : report_then("failed", "observation_delivery_failed", text);
    }
    return terminal("succeeded", success_object(*uploaded, version, *after), Value());
  }

 private:
  const trust::ClaimedAttempt& attempt() const { return claim_.attempt; }

  Result terminal(std::string_view status, const Value& result, const Value& error) {
    auto sent =
        trust::terminal_attempt(ctx_, token_, attempt(), operation_id_, status, result, error);
    if (!sent) return text_failure(trust::message(sent.error()));
    return {};
  }
  Result report(std::string_view status, std::string_view reason) {
    return terminal(status, Value(), code(reason));
  }
  Result unknown(std::string_view reason) {
    auto sent = finish_unknown(ctx_, token_, attempt(), operation_id_, reason);
    if (!sent) return sent;
    return {};
  }
  // A committed report of a failure still answers the failure, so the pass does not count the
  // attempt as carried out.
  Result report_then(std::string_view status, std::string_view reason, std::string_view text) {
    if (auto sent = report(status, reason); !sent) return sent;
    return text_failure(text);
  }
  Result unknown_then(std::string_view reason, std::string_view text) {
    if (auto sent = unknown(reason); !sent) return sent;
    return text_failure(text);
  }

  const ValidatedClaim& claim_;
  const trust::TransportContext& ctx_;
  const SecretBytes& token_;
  const StopCheck& stop_;
  ComputerServices& services_;
  const bool real_;
  const std::string operation_id_;
};

}  // namespace

Result finish_unknown(const trust::TransportContext& ctx, const SecretBytes& token,
                      const trust::ClaimedAttempt& attempt, std::string_view native_operation_id,
                      std::string_view reason) {
  auto sent = trust::terminal_attempt(ctx, token, attempt, native_operation_id, "unknown_outcome",
                                      Value(), code(reason));
  if (!sent) return std::unexpected(std::string(trust::message(sent.error())));
  return {};
}

Result execute_claimed(const ValidatedClaim& claim, const trust::TransportContext& ctx,
                       const SecretBytes& token, const StopCheck& stop,
                       ComputerServices& services) {
  return Attempt(claim, ctx, token, stop, services).run();
}

supervisor::ClaimOutcome claim_and_execute(const supervisor::ComputerClaim& claim,
                                           ComputerServices& services) {
  auto validated =
      validate_claim(claim.response, claim.provider_registration_id, claim.worker_instance_id);
  if (!validated) return supervisor::ClaimOutcome::failed(std::move(validated.error()));
  if (!*validated) return supervisor::ClaimOutcome::nothing_claimed();
  const StopCheck stop =
      claim.access_changed ? claim.access_changed : StopCheck([] { return false; });
  auto done = execute_claimed(**validated, claim.transport, claim.device_token, stop, services);
  if (!done) return supervisor::ClaimOutcome::failed(std::move(done.error()));
  return supervisor::ClaimOutcome::committed();
}

}  // namespace quarn::computer
