#include "recording_command_fixture.h"

namespace quarn::recorder::testing {
namespace recording_operation_commands_test {

using recording::PendingRecording;
using recording::RecordingError;
using recording::RecordingErrorKind;
using recording::RecordingStatus;
using recording::RecordingStatusState;

json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

constexpr char kUnknownBinding[] = "5b0c1e4a-0000-4000-8000-000000000000";
constexpr char kOtherWorkspace[] = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

TEST(RecordingRequests, OperationRequestsAreStrict) {
  struct Case {
    const char* json;
    bool reads;
  };
  const Case bindings[] = {
      {R"({"bindingId":"b"})", true},
      {R"({"bindingId":"b","recordingId":"r"})", false},
      {R"({"bindingId":null})", false},
      {R"(["b"])", false},
  };
  for (const Case& c : bindings) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_binding_request(parse(c.json)).has_value(), c.reads);
  }

  const recording::UploadTarget target{"w", "t", "p"};
  struct OperationCase {
    const char* json;
    std::optional<std::optional<recording::UploadTarget>> target;  // none: refused
  };
  const OperationCase operations[] = {
      {R"({"bindingId":"b","recordingId":"r"})", std::optional<recording::UploadTarget>()},
      {R"({"bindingId":"b","recordingId":"r","target":null})",
       std::optional<recording::UploadTarget>()},
      {R"({"bindingId":"b","recordingId":"r","target":{"workspaceId":"w","parentId":"p","title":"t"}})",
       std::optional(target)},
      {R"({"bindingId":"b","recordingId":"r","target":"w"})", std::nullopt},
      {R"({"bindingId":"b","recordingId":"r","target":{"workspaceId":"w","title":"t","x":1}})",
       std::nullopt},
      {R"({"bindingId":"b","recordingId":"r","language":"en"})", std::nullopt},
      {R"({"bindingId":"b"})", std::nullopt},
  };
  for (const OperationCase& c : operations) {
    SCOPED_TRACE(c.json);
    auto read = read_operation_request(parse(c.json));
    ASSERT_EQ(read.has_value(), c.target.has_value());
    if (read) {
      EXPECT_EQ(read->target, *c.target);
      EXPECT_EQ(read->recording_id, "r");
    }
  }

  struct DiscardCase {
    const char* json;
    std::optional<recording::DiscardMode> mode;
  };
  const DiscardCase discards[] = {
      {R"({"bindingId":"b","recordingId":"r","mode":"server"})", recording::DiscardMode::Server},
      {R"({"bindingId":"b","recordingId":"r","mode":"confirm_local_pending"})",
       recording::DiscardMode::ConfirmLocalPending},
      {R"({"bindingId":"b","recordingId":"r","mode":"delete"})", std::nullopt},
      {R"({"bindingId":"b","recordingId":"r","mode":1})", std::nullopt},
      {R"({"bindingId":"b","recordingId":"r"})", std::nullopt},
      {R"({"bindingId":"b","recordingId":"r","mode":"server","x":1})", std::nullopt},
  };
  for (const DiscardCase& c : discards) {
    SCOPED_TRACE(c.json);
    auto read = read_discard_request(parse(c.json));
    EXPECT_EQ(read ? std::optional(read->mode) : std::nullopt, c.mode);
  }

  EXPECT_EQ(read_language_argument(parse("null")).value(), std::nullopt);
  EXPECT_EQ(read_language_argument(parse(R"("zh-cn")")).value(), "zh-cn");
  for (const char* other : {"5", "true", R"(["en"])", "{}"})
    EXPECT_FALSE(read_language_argument(parse(other))) << other;
}

class RecordingOperationTest : public RecordingCommandTest {
 protected:
  std::expected<json::Value, std::string> run(
      std::expected<json::Value, std::string> (*command)(const trust::CallingWindow&,
                                                         const RecordingCommandContext&,
                                                         const RecordingBindingRequest&),
      const std::string& binding_id) {
    auto window = page();
    return command(window, context(), {binding_id});
  }
  std::optional<std::string> lease() { return supervisor->active_recording_lease_id(); }
};

TEST_F(RecordingOperationTest, AWorkspaceRecordingFromStartToStop) {
  const std::string binding_id = bind_workspace();
  ASSERT_EQ(state_of(start_legacy(binding_id)), "recording");
  factory->wait_for_audio();
  EXPECT_EQ(state_of(run(recording_status, binding_id)), "recording");
  EXPECT_EQ(state_of(run(recording_pause, binding_id)), "paused");
  EXPECT_EQ(state_of(run(recording_pause, binding_id)), "recording");
  auto stopped = run(recording_stop, binding_id);
  EXPECT_EQ(state_of(stopped), "stopped");
  EXPECT_EQ((*stopped)["recordingId"], kRecording);
  EXPECT_FALSE(lease());
  auto pending = run(recording_list_pending, binding_id);
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  const std::string entry = json::write_compact((*pending)[0]).value();
  EXPECT_EQ(entry.substr(0, 14), R"({"durationMs":)");
  EXPECT_NE(entry.find(R"("error":null,"parentId":null,"recordingId":")" + std::string(kRecording) +
                       R"(","startedAt":")"),
            std::string::npos);
  EXPECT_NE(entry.find(R"("state":"stopped","title":"Standup","workspaceId":")" +
                       std::string(kWorkspace) + "\"}"),
            std::string::npos);
  EXPECT_EQ(entry.find("legacyFixed"), std::string::npos);

  // Uploaded with the transcript language; a workspace recording keeps its own workspace
  // whatever target the page names.
  fake.track_recording(kRecording, kWorkspace, kOwner);
  auto window = page();
  auto uploaded = recording_upload(
      window, context(),
      {binding_id, kRecording, recording::UploadTarget{kOtherWorkspace, "Other"}}, "zh-CN");
  EXPECT_EQ(text(uploaded), R"({"state":"uploaded","recordingId":")" + std::string(kRecording) +
                                R"(","remainingMs":0,"error":null,"uploadPhase":"complete",)"
                                R"("pendingCount":0})");
  EXPECT_EQ(fake.state(), "finalized");
  auto finalize = fake.service().requests("POST", "/api/recording/finalize");
  ASSERT_EQ(finalize.size(), 1u);
  EXPECT_EQ(parse(finalize[0].body)["language"], "zh-CN");
  for (const RecordedRequest& request : fake.service().requests())
    EXPECT_EQ(request.body.find(kOtherWorkspace), std::string::npos) << request.path;
  EXPECT_EQ(text(run(recording_list_pending, binding_id)), "[]");
}

TEST_F(RecordingOperationTest, TheFinalizeRequestCarriesOnlyAKnownLanguage) {
  const std::string binding_id = bind_workspace();
  const auto binding = supervisor->authorize_recording_local(binding_id).value();
  struct Case {
    std::optional<std::string> language;
    bool sent;
  };
  const Case cases[] = {{"zh-TW", true}, {"zh-cn", false}, {"fr", false}, {std::nullopt, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language.value_or("null"));
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
    recording::testing::make_stopped_recording(*runtime->store(), binding, id);
    fake.track_recording(id, kWorkspace, kOwner);
    fake.hold("not_found", 0, 0, false);
    fake.service().clear_requests();
    auto window = page();
    EXPECT_EQ(
        state_of(recording_upload(window, context(), {binding_id, id, std::nullopt}, c.language)),
        "uploaded");
    auto finalize = fake.service().requests("POST", "/api/recording/finalize");
    ASSERT_EQ(finalize.size(), 1u);
    const json::Value body = parse(finalize[0].body);
    EXPECT_EQ(body.contains("language"), c.sent);
    if (c.sent) {
      EXPECT_EQ(body["language"], *c.language);
    }
  }
}

TEST_F(RecordingOperationTest, AnUploadNeedsThePagesCookiesBeforeItsBinding) {
  const std::string binding_id = bind_workspace();
  const std::string url = production() + "/workspace/agents";
  struct Case {
    const char* name;
    FakeCallingWindow window;
    const char* binding_id;  // nullptr: the bound one
    const char* error;
  };
  const Case cases[] = {
      {"signed out", page({}), kUnknownBinding, "Quarn Web authentication is unavailable"},
      {"cookies unreadable", FakeCallingWindow("main", url, std::nullopt), nullptr,
       "Quarn Web authentication is unavailable"},
      {"another origin",
       FakeCallingWindow("main", "https://example.com/",
                         std::vector<FakeCallingWindow::Cookie>{{"session", "abc"}}),
       nullptr, "Desktop command denied for this origin"},
      {"the widget", FakeCallingWindow("recorder-widget", url), nullptr,
       "Desktop command denied for this window"},
      {"unknown binding", page(), kUnknownBinding, "Recording binding is not ready"},
  };
  fake.service().clear_requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.binding_id ? c.binding_id : binding_id;
    EXPECT_EQ(text(recording_upload(c.window, context(), {id, kRecording, std::nullopt}, "en")),
              std::string("error: ") + c.error);
  }
  EXPECT_TRUE(fake.service().requests().empty());
}

TEST_F(RecordingOperationTest, DiscardsGoToTheServiceOnlyWhenItMayKnowTheRecording) {
  const std::string workspace_id = bind_workspace();
  const std::string account_id = bind_account();
  const auto binding = supervisor->authorize_recording_local(workspace_id).value();
  const auto principal = supervisor->authorize_recording_account_for(account_id, false).value();
  using recording::DiscardMode;
  const std::vector<std::string> asked_account = {"POST " + std::string(kAccountBinding),
                                                  "GET /api/recording/status"};
  struct Case {
    const char* name;
    bool account;
    bool intent;  // an account recording's upload target is stored
    DiscardMode mode;
    bool signed_in;
    const char* service_state;
    std::vector<std::string> journal;
    std::size_t cookie_reads;
    const char* result;  // "null", or the error
  };
  const Case cases[] = {
      {"workspace, only local, signed out",
       false,
       false,
       DiscardMode::ConfirmLocalPending,
       false,
       "open",
       {},
       0,
       "null"},
      {"workspace, server, signed out",
       false,
       false,
       DiscardMode::Server,
       false,
       "open",
       {},
       1,
       "error: Quarn Web authentication is unavailable"},
      {"workspace, server",
       false,
       false,
       DiscardMode::Server,
       true,
       "open",
       {"POST " + std::string(kLocalBinding), "GET /api/recording/status",
        "POST /api/recording/discard"},
       1,
       "null"},
      {"account without target, only local, signed out",
       true,
       false,
       DiscardMode::ConfirmLocalPending,
       false,
       "open",
       {},
       0,
       "null"},
      {"account with target, only local, signed out",
       true,
       true,
       DiscardMode::ConfirmLocalPending,
       false,
       "not_found",
       {},
       1,
       "error: Quarn Web authentication is unavailable"},
      {"account with target, only local", true, true, DiscardMode::ConfirmLocalPending, true,
       "not_found", asked_account, 1, "null"},
      {"account with target, only local, open on the service", true, true,
       DiscardMode::ConfirmLocalPending, true, "open", asked_account, 1,
       "error: recording network operation failed: recording upload conflicts with the server"},
      {"account, server",
       true,
       true,
       DiscardMode::Server,
       true,
       "open",
       {asked_account[0], asked_account[1], "POST /api/recording/discard"},
       1,
       "null"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "00000000-0000-4000-8000-00000000001" + std::to_string(++n);
    const auto& store = *runtime->store();
    if (c.account) {
      recording::testing::make_stopped_account_recording(store, principal, id);
      if (c.intent) {
        ASSERT_TRUE(store.prepare_upload_intent(recording::account_identity(principal), id,
                                                recording::UploadTarget{kWorkspace, "Sync"}));
      }
    } else {
      recording::testing::make_stopped_recording(store, binding, id);
    }
    fake.track_recording(id, kWorkspace, kOwner);
    fake.hold(c.service_state, 100, 100, false);
    fake.service().clear_requests();

    FakeCallingWindow window(
        "main", production() + "/workspace/agents",
        c.signed_in ? std::optional(std::vector<FakeCallingWindow::Cookie>{{"session", "abc"}})
                    : std::nullopt);
    const std::string binding_id = c.account ? account_id : workspace_id;
    EXPECT_EQ(text(recording_discard(window, context(), {binding_id, id, c.mode})), c.result);
    std::vector<std::string> journal;
    for (const RecordedRequest& r : fake.service().requests())
      journal.push_back(r.method + " " + r.path);
    EXPECT_EQ(journal, c.journal);
    EXPECT_EQ(window.cookie_urls().size(), c.cookie_reads);
    EXPECT_EQ(std::filesystem::exists(data.path() / "recordings" / kOwner / id),
              std::string(c.result) != "null");
  }
}

TEST_F(RecordingOperationTest, TheAccountBindingIsTriedFirst) {
  const std::string workspace_id = bind_workspace();
  const std::string account_id = bind_account();
  // Both are current: the same user on the same origin.
  ASSERT_TRUE(supervisor->authorize_recording_local(workspace_id));
  ASSERT_EQ(state_of(start_account(account_id, kRecording, page({}))), "recording");
  factory->wait_for_audio();
  EXPECT_EQ(state_of(run(recording_status, account_id)), "recording");
  EXPECT_EQ(text(run(recording_status, workspace_id)),
            "error: recording binding does not own the active recording");
  EXPECT_EQ(state_of(run(recording_pause, account_id)), "paused");
  auto pending = run(recording_list_pending, account_id);
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].size(), 10u);
  EXPECT_EQ((*pending)[0]["state"], "paused");
  EXPECT_EQ(state_of(run(recording_stop, account_id)), "stopped");
  EXPECT_FALSE(lease());

  using Command = std::expected<json::Value, std::string> (*)(
      const trust::CallingWindow&, const RecordingCommandContext&, const RecordingBindingRequest&);
  for (Command command :
       {recording_pause, recording_stop, recording_status, recording_list_pending}) {
    EXPECT_EQ(text(run(command, kUnknownBinding)), "error: Recording binding is not ready");
    FakeCallingWindow widget("recorder-widget", production() + "/workspace/agents");
    EXPECT_EQ(text(command(widget, context(), {account_id})),
              "error: Desktop command denied for this window");
  }
  auto window = page();
  EXPECT_EQ(text(recording_upload(window, context(), {kUnknownBinding, kRecording, std::nullopt},
                                  std::nullopt)),
            "error: Recording binding is not ready");
  EXPECT_EQ(text(recording_discard(window, context(),
                                   {kUnknownBinding, kRecording, recording::DiscardMode::Server})),
            "error: Recording binding is not ready");

  // The account recording uploads to the target the page names, through the account binding.
  fake.track_recording(kRecording, kWorkspace, kOwner);
  fake.service().clear_requests();
  EXPECT_EQ(state_of(recording_upload(
                window, context(),
                {account_id, kRecording, recording::UploadTarget{kWorkspace, "Retro"}}, "en")),
            "uploaded");
  EXPECT_EQ(fake.service().requests("POST", kLocalBinding).size(), 0u);
  EXPECT_EQ(fake.service().requests("POST", kAccountBinding).size(), 2u);
  auto finalize = fake.service().requests("POST", "/api/recording/finalize");
  ASSERT_EQ(finalize.size(), 1u);
  EXPECT_NE(finalize[0].body.find(R"("Retro")"), std::string::npos) << finalize[0].body;
}

TEST_F(RecordingOperationTest, StopsAndStatusReadsClearTheLeaseOfTheirRecordingOnly) {
  const std::string binding_id = bind_workspace();
  auto binding = supervisor->authorize_recording_local(binding_id).value();

  // A stop the runtime refuses keeps the lease; so does an idle status read.
  ASSERT_TRUE(supervisor->retain_active_recording_lease(binding_id, kSecondRecording));
  EXPECT_EQ(text(run(recording_stop, binding_id)), "error: recording is not active");
  EXPECT_EQ(state_of(run(recording_status, binding_id)), "idle");
  EXPECT_EQ(lease(), kSecondRecording);

  // A stop whose lease names another recording: stopped all the same, the answer an error, and
  // the next status read answers the stopped recording.
  ASSERT_EQ(state_of(start_legacy(binding_id)), "recording");
  ASSERT_TRUE(supervisor->retain_active_recording_lease(binding_id, kSecondRecording));
  factory->wait_for_audio();
  EXPECT_EQ(text(run(recording_stop, binding_id)), "error: Recording stop lease did not match");
  EXPECT_EQ(state_of(run(recording_status, binding_id)), "stopped");
  EXPECT_EQ(lease(), kSecondRecording);

  // Stopped behind the commands' back: the first status read clears the lease, a repeat leaves
  // a newer lease alone.
  ASSERT_TRUE(supervisor->clear_active_recording_lease(binding, kSecondRecording));
  ASSERT_EQ(state_of(start_legacy(binding_id, kSecondRecording)), "recording");
  factory->wait_for_audio();
  ASSERT_TRUE(runtime->stop(binding));
  EXPECT_EQ(lease(), kSecondRecording);
  auto first = run(recording_status, binding_id);
  EXPECT_EQ(state_of(first), "stopped");
  EXPECT_FALSE(lease());
  ASSERT_TRUE(supervisor->retain_active_recording_lease(binding_id, kRecording));
  EXPECT_EQ(text(run(recording_status, binding_id)), text(first));
  EXPECT_EQ(lease(), kRecording);

  EXPECT_EQ(finish_recording_stop(*supervisor, binding, RecordingStatus{}).error(),
            "Recording stop did not identify the recording");
  EXPECT_EQ(
      finish_recording_stop(*supervisor, binding, std::unexpected(RecordingErrorKind::NotActive))
          .error(),
      "recording is not active");
}

TEST_F(RecordingOperationTest, PendingListsClearEndedLeasesOfTheirOwnWorkspace) {
  const std::string binding_id = bind_workspace();
  auto binding = supervisor->authorize_recording_local(binding_id).value();
  const std::string other_workspace = kOtherWorkspace;
  auto entry = [](std::string id, std::optional<std::string> workspace,
                  RecordingStatusState state) {
    PendingRecording p;
    p.recording_id = std::move(id);
    p.workspace_id = std::move(workspace);
    p.title = "T";
    p.state = state;
    p.duration_ms = 1500;
    p.legacy_fixed = true;
    return p;
  };

  ASSERT_TRUE(supervisor->retain_active_recording_lease(binding_id, kRecording));
  // Another workspace's ended entry carrying the leased id, and this workspace's running one.
  auto kept = finish_pending_list(
      *supervisor, binding,
      std::vector{entry(kRecording, other_workspace, RecordingStatusState::Stopped),
                  entry(kRecording, kWorkspace, RecordingStatusState::Recording)});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(json::write_compact(*kept).value(),
            R"([{"durationMs":1500,"error":null,"parentId":null,"recordingId":")" +
                std::string(kRecording) + R"(","startedAt":null,"state":"stopped","title":"T",)" +
                R"("workspaceId":")" + other_workspace +
                R"("},{"durationMs":1500,"error":null,"parentId":null,"recordingId":")" +
                kRecording + R"(","startedAt":null,"state":"recording","title":"T",)" +
                R"("workspaceId":")" + kWorkspace + R"("}])");
  EXPECT_EQ(lease(), kRecording);

  // Without a workspace the whole list fails, after the lease of an ended entry was cleared.
  auto legacy = finish_pending_list(
      *supervisor, binding,
      std::vector{entry(kRecording, kWorkspace, RecordingStatusState::Error),
                  entry(kSecondRecording, std::nullopt, RecordingStatusState::Stopped)});
  EXPECT_EQ(text(legacy), "error: Legacy recording has no workspace");
  EXPECT_FALSE(lease());

  // The account form writes all ten keys, nulls included.
  const recording::RecordingPrincipal principal{kOwner, production()};
  auto account = finish_pending_list_account(
      *supervisor, principal,
      std::vector{entry(kRecording, std::nullopt, RecordingStatusState::Uploading)});
  EXPECT_EQ(
      text(account),
      R"([{"durationMs":1500,"error":null,"legacyFixed":true,"parentId":null,"recordingId":")" +
          std::string(kRecording) +
          R"(","startedAt":null,"state":"uploading","title":"T","uploadLocked":false,)"
          R"("workspaceId":null}])");
  EXPECT_EQ(
      text(finish_pending_list_account(*supervisor, principal, std::vector<PendingRecording>{})),
      "[]");
  EXPECT_EQ(text(finish_pending_list(*supervisor, binding,
                                     std::unexpected(RecordingErrorKind::Unavailable))),
            "error: recording runtime is unavailable");
}

}  // namespace recording_operation_commands_test
}  // namespace quarn::recorder::testing
