#include "trust/local_approval.h"

#include <atomic>
#include <exception>

#include "common/ids.h"

namespace quarn::trust {
namespace {

// Set while an approval dialog is open anywhere in the process.
std::atomic<bool> g_showing{false};

constexpr std::string_view kClosing =
    "Allow only this operation? No standing permission will be saved. If the task was canceled "
    "or access changed, this answer will be discarded.";

// Clears the flag however the dialog ends.
struct ShowingLease {
  ~ShowingLease() { g_showing.store(false, std::memory_order_release); }
};

}  // namespace

std::string_view message(LocalApprovalInvalid) {
  return "Local approval identity or display is invalid";
}

std::expected<void, LocalApprovalInvalid> LocalApproval::validate(
    std::string_view expected_attempt_id, std::string_view expected_operation_id) const {
  const bool valid = type == kLocalApprovalType && attempt_id == expected_attempt_id &&
                     native_operation_id == expected_operation_id &&
                     parse_uuid(request_id).has_value() && !display.empty() &&
                     display.size() <= kMaxLocalApprovalDisplayBytes;
  if (!valid) return std::unexpected(LocalApprovalInvalid{});
  return {};
}

std::expected<LocalApproval, json::JsonError> decode_local_approval(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::JsonError{"local approval: not an object"});
  json::ObjectReader reader(value, json::Unknown::Reject, "local approval");
  LocalApproval approval{
      .type = reader.string("type"),
      .attempt_id = reader.string("attempt_id"),
      .native_operation_id = reader.string("native_operation_id"),
      .request_id = reader.string("request_id"),
      .display = reader.string("display"),
  };
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return approval;
}

LocalApprovalAnswer answer_to(const LocalApproval& approval, bool accepted) {
  return {approval.attempt_id, approval.native_operation_id, approval.request_id, accepted};
}

std::string write_answer(const LocalApprovalAnswer& answer) {
  json::Value v = json::Value::object();
  v["type"] = "approval";
  v["attempt_id"] = answer.attempt_id;
  v["native_operation_id"] = answer.native_operation_id;
  v["request_id"] = answer.request_id;
  v["accepted"] = answer.accepted;
  // The ids come from a strictly read request, so they are valid text and the write succeeds.
  return json::write_sorted(v).value_or(std::string());
}

std::string approval_message(std::string_view requester, std::optional<std::string_view> project,
                             std::string_view display) {
  std::string text;
  text.reserve(requester.size() + display.size() + kClosing.size() + 64 +
               (project ? project->size() : 0));
  text.append(requester).append(" requests permission for one operation.");
  if (project) text.append("\nProject: ").append(*project);
  text.append("\n\n").append(display).append("\n\n").append(kClosing);
  return text;
}

bool prompt(MessageDialogs& dialogs, const LocalApproval& approval, std::string_view requester,
            std::optional<std::string_view> project, std::stop_token stop) {
  bool expected = false;
  if (!g_showing.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  ShowingLease lease;
  try {
    MessageDialogRequest request{
        .title = std::string(kLocalApprovalTitle),
        .message = approval_message(requester, project, approval.display),
        .confirm_label = std::string(kAllowOnce),
        .cancel_label = std::string(kDecline),
    };
    auto answer = dialogs.ask(request, std::move(stop));
    return answer.has_value() && *answer;
  } catch (...) {
    return false;
  }
}

}  // namespace quarn::trust
