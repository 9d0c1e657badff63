#include "attempts/terminal/local_attempt_calls.h"

namespace quarn::local_attempts {

using json::Value;

std::expected<json::Value, std::string> post_json(const trust::TransportContext& context,
                                                  const SecretBytes& device_token,
                                                  std::string_view attempt_id,
                                                  std::string_view suffix, const json::Value& body,
                                                  trust::KeyOrder order) {
  const std::optional<std::string> path = trust::attempt_path(attempt_id, suffix);
  if (!path) return std::unexpected(std::string(trust::kLocalAttemptExchangeTexts.unavailable));
  auto reply = trust::post_json(context, device_token, *path, body, order);
  if (!reply) {
    return std::unexpected(
        std::string(trust::message(reply.error(), trust::kLocalAttemptExchangeTexts)));
  }
  return std::move(*reply);
}

json::Value events_body(const trust::ClaimedAttempt& attempt, const json::Value& event) {
  Value body = trust::heartbeat_body(attempt);
  body["events"] = Value::array({event});
  return body;
}

json::Value approval_wait_body(const trust::ClaimedAttempt& attempt, std::string_view request_id,
                               std::string_view state) {
  Value body = Value::object();
  body["reconciliation_hash"] = attempt.reconciliation_hash;
  body["request_hash"] = attempt.request_hash;
  body["request_id"] = request_id;
  body["state"] = state;
  body["worker_instance_id"] = attempt.worker_instance_id;
  return body;
}

std::expected<json::Value, std::string> post_ack(const trust::TransportContext& context,
                                                 const SecretBytes& device_token,
                                                 const trust::ClaimedAttempt& attempt,
                                                 std::string_view native_operation_id) {
  return post_json(context, device_token, attempt.attempt_id, "/ack",
                   trust::ack_body(attempt, native_operation_id), trust::KeyOrder::Declared);
}

std::expected<json::Value, std::string> post_heartbeat(const trust::TransportContext& context,
                                                       const SecretBytes& device_token,
                                                       const trust::ClaimedAttempt& attempt) {
  return post_json(context, device_token, attempt.attempt_id, "/heartbeat",
                   trust::heartbeat_body(attempt), trust::KeyOrder::Declared);
}

std::expected<json::Value, std::string> post_event(const trust::TransportContext& context,
                                                   const SecretBytes& device_token,
                                                   const trust::ClaimedAttempt& attempt,
                                                   const json::Value& event) {
  return post_json(context, device_token, attempt.attempt_id, "/events",
                   events_body(attempt, event), trust::KeyOrder::Declared);
}

std::expected<void, std::string> post_terminal(const trust::TransportContext& context,
                                               const SecretBytes& device_token,
                                               std::string_view attempt_id,
                                               const json::Value& terminal_line) {
  if (!terminal_line.is_object()) return std::unexpected(std::string(kTerminalOmittedWorker));
  auto worker = terminal_line.find("worker_instance_id");
  if (worker == terminal_line.end() || !worker->is_string()) {
    return std::unexpected(std::string(kTerminalOmittedWorker));
  }
  auto evidence = terminal_line.find("evidence");
  if (evidence == terminal_line.end()) {
    return std::unexpected(std::string(kTerminalOmittedEvidence));
  }
  Value body = Value::object();
  body["evidence"] = *evidence;
  body["worker_instance_id"] = *worker;
  auto reply =
      post_json(context, device_token, attempt_id, "/terminal", body, trust::KeyOrder::Sorted);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto outcome = reply->is_object() ? reply->find("outcome") : reply->end();
  const bool committed = reply->is_object() && outcome != reply->end() && outcome->is_string() &&
                         (*outcome == "terminal" || *outcome == "reconciled");
  if (!committed) return std::unexpected(std::string(kTerminalNotCommitted));
  return {};
}

void report_approval_wait_best_effort(TaskRunner& tasks, std::shared_ptr<const HttpClient> client,
                                      std::string origin, const SecretBytes& device_token,
                                      const trust::ClaimedAttempt& attempt, std::string request_id,
                                      std::string_view state) {
  tasks.spawn([client = std::move(client), origin = std::move(origin), token = device_token.clone(),
               attempt_id = attempt.attempt_id,
               body =
                   approval_wait_body(attempt, request_id, state)](std::stop_token stop) mutable {
    const trust::TransportContext context{
        .client = *client, .origin = origin, .stop = std::move(stop)};
    (void)post_json(context, token, attempt_id, "/approval-wait", body, trust::KeyOrder::Sorted);
    token.clear();
  });
}

json::Value unknown_outcome_evidence(const trust::ClaimedAttempt& attempt,
                                     std::string_view native_operation_id) {
  Value evidence = Value::object();
  evidence["attemptId"] = attempt.attempt_id;
  evidence["error"] = nullptr;
  evidence["nativeOperationId"] = native_operation_id;
  evidence["reconciliationHash"] = attempt.reconciliation_hash;
  evidence["requestHash"] = attempt.request_hash;
  evidence["result"] = nullptr;
  evidence["schemaVersion"] = 1;
  evidence["status"] = "unknown_outcome";
  return evidence;
}

void report_unknown_outcome_best_effort(const trust::TransportContext& context,
                                        const SecretBytes& device_token,
                                        const trust::ClaimedAttempt& attempt,
                                        std::string_view native_operation_id) {
  Value line = Value::object();
  line["evidence"] = unknown_outcome_evidence(attempt, native_operation_id);
  line["worker_instance_id"] = attempt.worker_instance_id;
  (void)post_terminal(context, device_token, attempt.attempt_id, line);
}

}  // namespace quarn::local_attempts
