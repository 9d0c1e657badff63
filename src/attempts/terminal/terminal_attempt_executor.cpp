#include "attempts/terminal/terminal_attempt_executor.h"

#include "attempts/terminal/terminal_claims.h"
#include "attempts/terminal/terminal_session_operation.h"
#include "common/crypto.h"
#include "common/ids.h"
#include "trust/attempt_transport.h"
#include "trust/observation_sealing.h"

namespace quarn::terminal {

namespace {

using json::Value;
using supervisor::ClaimOutcome;

Value error_code(std::string_view code) {
  Value error = Value::object();
  error["code"] = std::string(code);
  return error;
}

// One acknowledged attempt: its report and the session it may have to stop.
class Execution {
 public:
  Execution(const supervisor::TerminalClaim& claim, SessionRegistry& registry,
            const ValidatedClaim& validated, std::string native_operation_id)
      : claim_(claim),
        registry_(registry),
        validated_(validated),
        native_operation_id_(std::move(native_operation_id)) {}

  std::expected<void, std::string> report(std::string_view status, const Value& result,
                                          const Value& error) {
    auto committed =
        trust::terminal_attempt(claim_.transport, claim_.device_token, validated_.attempt,
                                native_operation_id_, status, result, error);
    if (!committed) return std::unexpected(std::string(trust::message(committed.error())));
    return {};
  }

  // Reports the failure; the attempt ends with `text`, or with the report's own error.
  ClaimOutcome fail(std::string_view code, std::string text) {
    auto reported = report("failed", Value(), error_code(code));
    return finish(reported ? std::move(text) : std::move(reported.error()));
  }

  // An attempt that ends in an error stops the session its "exec" started.
  ClaimOutcome finish(std::string text) {
    if (!started_.empty()) {
      (void)registry_.stop(started_, validated_.owner, validated_.root);
    }
    return ClaimOutcome::failed(std::move(text));
  }

  std::string started_;

 private:
  const supervisor::TerminalClaim& claim_;
  SessionRegistry& registry_;
  const ValidatedClaim& validated_;
  std::string native_operation_id_;
};

}  // namespace

ClaimOutcome claim_and_execute(const supervisor::TerminalClaim& claim, SessionRegistry& registry) {
  const trust::TransportContext& ctx = claim.transport;
  const trust::ClaimRequest request{claim.provider_registration_id, claim.worker_instance_id,
                                    std::string(trust::kTerminalClaims.executor_version),
                                    trust::kClaimLeaseSeconds};
  auto response = trust::claim_attempt<trust::RootResource>(
      ctx, claim.device_token, request, trust::kTerminalClaims.shape, trust::read_root_resource);
  if (!response) {
    return ClaimOutcome::failed(
        std::string(trust::message(response.error(), trust::kTerminalClaims)));
  }
  auto validated = validate_claim(std::move(*response), claim.provider_registration_id,
                                  claim.worker_instance_id, claim.roots);
  if (!validated) return ClaimOutcome::failed(std::move(validated.error()));
  if (!*validated) return ClaimOutcome::nothing_claimed();
  const ValidatedClaim& attempt = **validated;

  auto access_check = [root = attempt.root, changed = claim.access_changed] {
    return changed && changed(root);
  };

  const std::string native_operation_id = uuid_v4();
  auto ack =
      trust::acknowledge_attempt(ctx, claim.device_token, attempt.attempt, native_operation_id);
  if (!ack) return ClaimOutcome::failed(std::string(trust::message(ack.error())));
  if (!ack->authorizes_dispatch() || access_check()) {
    return ClaimOutcome::failed(std::string(kAckDidNotAuthorize));
  }

  Execution execution(claim, registry, attempt, native_operation_id);
  SessionServices services{ctx.client, ctx.origin, claim.device_token, access_check};
  std::string started;
  auto record = session_operation(registry, services, attempt, &started);
  if (attempt.request.mode == "exec") execution.started_ = started;
  if (!record) return execution.fail("terminal_session_failed", std::move(record.error()));

  auto plaintext = json::write_sorted(*record);
  if (!plaintext)
    return execution.fail("terminal_observation_relay_failed", "Terminal record is invalid");
  const trust::Observation observation{uuid_v4(), *plaintext,
                                       std::string(trust::kObservationKindFileChunk),
                                       std::string(trust::kMediaTypeText), std::nullopt};
  auto uploaded = trust::upload_observation(ctx, claim.device_token, attempt.attempt,
                                            attempt.request.relay, observation);
  if (!uploaded) {
    return execution.fail("terminal_observation_relay_failed",
                          std::string(trust::message(uploaded.error())));
  }
  auto announced =
      trust::append_observation_event(ctx, claim.device_token, attempt.attempt, observation.id);
  if (!announced) {
    return execution.fail("terminal_observation_announcement_failed",
                          std::string(trust::message(announced.error())));
  }
  auto delivered = trust::wait_for_observation_delivery(ctx, claim.device_token, attempt.attempt,
                                                        observation.id, access_check);
  if (!delivered) {
    return execution.fail("terminal_observation_delivery_failed",
                          std::string(trust::message(delivered.error())));
  }
  Value descriptor = uploaded->to_json();
  descriptor["outputSha256"] = sha256_hex(*plaintext);
  if (auto reported = execution.report("succeeded", descriptor, Value()); !reported) {
    return execution.finish(std::move(reported.error()));
  }
  return ClaimOutcome::committed();
}

void install_terminal_executors(supervisor::AttemptExecutors& executors,
                                std::shared_ptr<SessionRegistry> registry) {
  executors.terminal = [registry](const supervisor::TerminalClaim& claim) {
    return claim_and_execute(claim, *registry);
  };
  executors.terminal_private_mode = [registry] { return registry->private_mode(); };
  executors.terminate_all_background = [registry] { registry->terminate_all_background(); };
  executors.stop_terminal_sessions = [registry](std::string_view root) {
    registry->stop_matching(std::string(root));
  };
  executors.prepare_private_input = [registry] { return registry->prepare_private_input(); };
  executors.clear_private_mode = [registry] { registry->clear_private_mode(); };
  executors.terminal_sessions = [registry] {
    std::vector<supervisor::TerminalSessionView> views;
    for (auto& session : registry->snapshot()) {
      views.push_back(
          {.id = std::move(session.id),
           .process_group = session.group,
           .finished = session.finished,
           .stopped = session.stopped,
           .readers = session.readers,
           .tty = session.tty,
           .root = std::move(session.root),
           .provider_registration_id = std::move(session.owner.provider_registration_id),
           .user_id = std::move(session.owner.user_id),
           .agent_id = std::move(session.owner.agent_id)});
    }
    return views;
  };
  executors.stop_terminal_session_for_private_input = [registry](std::string_view id) {
    return registry->stop_by_id(id, stop_reason::kPrivateInput);
  };
}

}  // namespace quarn::terminal
