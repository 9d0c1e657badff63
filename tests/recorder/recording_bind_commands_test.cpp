#include <algorithm>
#include <filesystem>

#include "common/ids.h"
#include "recording_command_fixture.h"

namespace quarn::recorder::testing {
namespace recording_bind_commands_test {

json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

TEST(RecordingCookieHeader, IsBuiltOnlyForTheMainWindowOnTheProductionOrigin) {
  using Cookies = std::optional<std::vector<FakeCallingWindow::Cookie>>;
  const std::string page = production() + "/workspace/agents";
  struct Case {
    const char* name;
    std::string label;
    std::optional<std::string> url;
    Cookies cookies;
    Channel channel;
    std::string expected;  // the header, or "error: " and the text
    std::vector<std::optional<std::string>> later_urls = {};
  };
  const Cookies session = std::vector<FakeCallingWindow::Cookie>{{"a", "1"}, {"b", "x; y"}};
  const Case cases[] = {
      {"kept in order, copied as stored", "main", page, session, Channel::Production,
       "a=1; b=x; y"},
      {"default port written out", "main", production() + ":443/x?y#z", session,
       Channel::Production, "a=1; b=x; y"},
      {"staging page of a staging build", "main",
       std::string(service_origin(Channel::Staging)) + "/workspace/agents", session,
       Channel::Staging, "error: Recording authorization is unavailable"},
      {"development page of a development build", "main",
       std::string(service_origin(Channel::Development)) + "/workspace/agents", session,
       Channel::Development, "error: Recording authorization is unavailable"},
      {"URL unreadable after the guard",
       "main",
       page,
       session,
       Channel::Production,
       "error: Recording authorization is unavailable",
       {page, std::nullopt}},
      {"no cookies", "main", page, std::vector<FakeCallingWindow::Cookie>{}, Channel::Production,
       "error: Quarn Web authentication is unavailable"},
      {"cookies unreadable", "main", page, std::nullopt, Channel::Production,
       "error: Quarn Web authentication is unavailable"},
      {"another window", "recorder-widget", page, session, Channel::Production,
       "error: Desktop command denied for this window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCallingWindow window(c.label, c.url, c.cookies);
    window.script_urls(c.later_urls);
    auto header = recording_cookie_header(window, c.channel);
    EXPECT_EQ(header ? std::string(header->view()) : "error: " + header.error(), c.expected);
  }
}

TEST(RecordingRequests, BindRequestsAreStrict) {
  struct Case {
    const char* json;
    std::optional<std::string> workspace;  // none: refused
  };
  const Case workspace_cases[] = {
      {R"({"workspaceId":"w"})", "w"},
      {R"(["w"])", "w"},
      {R"({"workspaceId":"w","x":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"workspaceId":1})", std::nullopt},
      {R"(["w","v"])", std::nullopt},
      {R"("w")", std::nullopt},
  };
  for (const Case& c : workspace_cases) {
    SCOPED_TRACE(c.json);
    auto read = read_bind_workspace_request(parse(c.json));
    EXPECT_EQ(read ? std::optional(read->workspace_id) : std::nullopt, c.workspace);
  }
  EXPECT_TRUE(read_bind_account_request(parse("{}")));
  EXPECT_EQ(read_bind_account_request(parse(R"({"x":null})")).error().message,
            "recording bind request must be empty");
  for (const char* other : {"[]", "null", "\"\""}) {
    auto refused = read_bind_account_request(parse(other));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("an empty object"), std::string::npos);
  }
}

TEST(RecordingRequests, StartRequestsPickTheirFormByShape) {
  const std::string untagged =
      "data did not match any variant of untagged enum RecordingStartRequest";
  using Account = RecordingAccountStartRequest;
  using Legacy = RecordingLegacyStartRequest;
  struct Case {
    const char* json;
    std::optional<RecordingStartRequest> expected;  // none: the untagged text
  };
  const Case cases[] = {
      {R"({"bindingId":"b","recordingId":"r"})", Account{"b", "r"}},
      {R"({"bindingId":"b","recordingId":"r","title":"t"})", Legacy{"b", "r", std::nullopt, "t"}},
      {R"({"bindingId":"b","recordingId":"r","parentId":null,"title":"t"})",
       Legacy{"b", "r", std::nullopt, "t"}},
      {R"({"bindingId":"b","recordingId":"r","parentId":"p","title":"t"})",
       Legacy{"b", "r", "p", "t"}},
      {R"(["b","r",null,"t"])", Legacy{"b", "r", std::nullopt, "t"}},
      {R"(["b","r","p","t"])", Legacy{"b", "r", "p", "t"}},
      {R"({"bindingId":"b","recordingId":"r","parentId":null})", std::nullopt},
      {R"({"bindingId":"b","recordingId":"r","extra":1})", std::nullopt},
      {R"({"bindingId":"b","recordingId":"r","title":"t","extra":1})", std::nullopt},
      {R"({"bindingId":"b"})", std::nullopt},
      {R"({"bindingId":"b","recordingId":7})", std::nullopt},
      {R"(["b","r"])", std::nullopt},
      {R"(["b","r",null])", std::nullopt},
      {R"(["b","r",1,"t"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_recording_start_request(parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, untagged);
    }
  }

  using recording::RecordingTitleContext;
  using recording::RecordingTitleLanguage;
  struct ContextCase {
    const char* json;
    bool reads;
    std::optional<RecordingTitleContext> expected = std::nullopt;
  };
  const ContextCase contexts[] = {
      {"null", true},
      {R"({"language":"zh-TW","utcOffsetMinutes":-300})", true,
       RecordingTitleContext{RecordingTitleLanguage::ZhTw, -300}},
      {R"(["en",60])", true, RecordingTitleContext{RecordingTitleLanguage::En, 60}},
      {R"({"language":"fr","utcOffsetMinutes":0})", false},
      {R"({"language":"en","utcOffsetMinutes":1.5})", false},
      {R"({"language":"en","utcOffsetMinutes":2147483648})", false},
      {R"({"language":"en"})", false},
      {R"({"language":"en","utcOffsetMinutes":0,"x":1})", false},
  };
  for (const ContextCase& c : contexts) {
    SCOPED_TRACE(c.json);
    auto read = read_title_context_argument(parse(c.json));
    ASSERT_EQ(read.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(*read, c.expected);
    }
  }

  auto target = read_upload_target_request(parse(R"({"workspaceId":"w","title":"t"})"));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (recording::UploadTarget{"w", "t", std::nullopt}));
  EXPECT_EQ(read_upload_target_request(parse(R"({"workspaceId":"w","parentId":"p","title":"t"})"))
                ->parent_id,
            "p");
  EXPECT_EQ(
      read_upload_target_request(parse(R"({"workspaceId":"w","parentId":null,"title":"t","x":1})"))
          .error()
          .message,
      "recording upload target has an unexpected field");
  EXPECT_FALSE(read_upload_target_request(parse(R"({"workspaceId":"w"})")));
  EXPECT_NE(read_upload_target_request(parse(R"(["w","p","t"])"))
                .error()
                .message.find("a recording upload target object"),
            std::string::npos);
}

TEST_F(RecordingCommandTest, WorkspaceBindAsksTheServiceWithThePagesCookies) {
  auto window = page({{"a", "1"}, {"b", "x; y"}});
  fake.service().queue("POST", kLocalBinding, Reply::json(200, workspace_reply()));
  auto bound = recording_bind_workspace(window, context(), {kWorkspace});
  ASSERT_TRUE(bound) << bound.error();
  const std::string binding_id = (*bound)["bindingId"].get<std::string>();
  EXPECT_TRUE(is_canonical_uuid(binding_id));
  EXPECT_EQ(text(bound), R"({"bindingId":")" + binding_id + R"(","workspaceId":")" + kWorkspace +
                             R"(","tenantKind":"organization"})");
  auto sent = fake.service().requests("POST", kLocalBinding);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("cookie"), "a=1; b=x; y");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"workspaceId":")" + std::string(kWorkspace) + R"("})");
  auto binding = supervisor->authorize_recording_local(binding_id);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->owner_user_id, kOwner);
  EXPECT_EQ(binding->device_id, std::nullopt);
  EXPECT_EQ(binding->backend_origin, production());
}

TEST_F(RecordingCommandTest, WorkspaceBindFailures) {
  const std::string upper = "1B4E28BA-2FA1-4D3B-A3F5-EF19B5A7633B";
  struct Case {
    const char* name;
    std::string workspace;
    std::optional<Reply> reply;
    std::string error;
    std::size_t requests = 1;
  };
  const Case cases[] = {
      {"upper-case id echoed in lower case", upper, Reply::json(200, workspace_reply(kWorkspace)),
       "Recording is not authorized"},
      {"not authorized", kWorkspace,
       Reply::json(200, R"({"authorized":false,"userId":")" + std::string(kOwner) +
                            R"(","workspaceId":")" + kWorkspace +
                            R"(","tenantKind":"personal","tenantId":")" + kOwner + R"("})"),
       "Recording is not authorized"},
      {"401", kWorkspace, Reply::json(401, "{}"), "Recording is not authorized"},
      {"403", kWorkspace, Reply::json(403, "{}"), "Recording is not authorized"},
      {"404", kWorkspace, Reply::json(404, "{}"), "Recording is not authorized"},
      {"500", kWorkspace, Reply::json(500, "{}"), "Recording is not authorized"},
      {"302 not followed", kWorkspace, Reply::redirect(production() + kLocalBinding),
       "Recording is not authorized"},
      {"reply cut off after a 2xx head", kWorkspace, Reply::dropped(),
       "Recording authorization is invalid"},
      {"extra key", kWorkspace, Reply::json(200, workspace_reply().insert(1, R"("extra":1,)")),
       "Recording authorization is invalid"},
      {"tenant kind team", kWorkspace, Reply::json(200, workspace_reply(kWorkspace, "team")),
       "Recording authorization is invalid"},
      {"not JSON", kWorkspace, Reply::json(200, "authorized"),
       "Recording authorization is invalid"},
      {"user id no UUID", kWorkspace,
       Reply::json(200, workspace_reply(kWorkspace, "organization", "someone")),
       "Recording is not authorized"},
      {"workspace no UUID", "not-a-uuid", std::nullopt, "Recording workspace is invalid", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.service().clear_requests();
    if (c.reply) fake.service().queue("POST", kLocalBinding, *c.reply);
    auto window = page();
    auto bound = recording_bind_workspace(window, context(), {c.workspace});
    EXPECT_EQ(text(bound), "error: " + c.error);
    auto sent = fake.service().requests("POST", kLocalBinding);
    EXPECT_EQ(sent.size(), c.requests);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].body, R"({"workspaceId":")" + c.workspace + R"("})");  // unchanged
    }
  }
  EXPECT_FALSE(supervisor->recording.lock()->web_binding);

  // No reply at all.
  unreachable = true;
  supervisor = make();
  auto window = page();
  EXPECT_EQ(text(recording_bind_workspace(window, context(), {kWorkspace})),
            "error: Recording authorization is unavailable");
  EXPECT_EQ(text(recording_bind_account(window, context())),
            "error: Recording authorization is unavailable");
}

TEST_F(RecordingCommandTest, WorkspaceBindWithoutUsableCookiesBeginsAndSendsNothing) {
  struct Case {
    const char* name;
    std::vector<FakeCallingWindow::Cookie> cookies;
  };
  const Case cases[] = {
      {"no cookies", {}},
      {"a cookie holding CR LF", {{"session", "abc\r\nX-Injected: 1"}}},
      {"a cookie holding LF", {{"session", "abc\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bind begun earlier can no longer commit: the failed one began after it.
    auto earlier = supervisor->begin_recording_bootstrap(production()).value();
    auto window = page(c.cookies);
    EXPECT_EQ(text(recording_bind_workspace(window, context(), {kWorkspace})),
              "error: Recording authorization is unavailable");
    EXPECT_EQ(supervisor
                  ->commit_recording_bootstrap(earlier,
                                               recording::VerifiedRecordingBinding{
                                                   kOwner, production(), kWorkspace,
                                                   recording::RecordingTenantKind::Organization,
                                                   kTenant, std::nullopt, "2024-05-01T10:00:00Z"})
                  .error(),
              "recording_binding_stale");
  }
  EXPECT_TRUE(fake.service().requests().empty());

  // Off the production origin nothing begins at all.
  const std::uint64_t counter = supervisor->recording.lock()->bootstrap_counter;
  FakeCallingWindow other("main", "https://elsewhere.test/workspace/agents");
  EXPECT_EQ(text(recording_bind_workspace(other, context(), {kWorkspace})),
            "error: Desktop command denied for this origin");
  EXPECT_EQ(supervisor->recording.lock()->bootstrap_counter, counter);
}

TEST_F(RecordingCommandTest, AccountBindCarriesTheCaptureFlag) {
  struct Case {
    const char* can_capture;
    bool capture;
  };
  for (const Case& c : {Case{"true", true}, Case{"false", false}, Case{"null", false}}) {
    SCOPED_TRACE(c.can_capture);
    fake.service().clear_requests();
    const std::string id = bind_account(c.can_capture);
    ASSERT_TRUE(is_canonical_uuid(id));
    auto sent = fake.service().requests("POST", kAccountBinding);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[0].header("cookie"), "session=abc");
    EXPECT_TRUE(supervisor->authorize_recording_account_for(id, false));
    EXPECT_EQ(supervisor->recording_account_capture_handle(),
              c.capture ? std::optional(id) : std::nullopt);
  }

  struct Failure {
    const char* name;
    Reply reply;
    std::string error;
  };
  const Failure failures[] = {
      {"refused", Reply::json(403, "{}"), "Recording is not authorized"},
      {"not authorized",
       Reply::json(200, R"({"authorized":false,"userId":")" + std::string(kOwner) +
                            R"(","canCapture":true})"),
       "Recording is not authorized"},
      {"canCapture missing",
       Reply::json(200, R"({"authorized":true,"userId":")" + std::string(kOwner) + R"("})"),
       "Recording authorization is invalid"},
      {"reply cut off after a 2xx head", Reply::dropped(), "Recording authorization is invalid"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    fake.service().queue("POST", kAccountBinding, f.reply);
    auto window = page();
    EXPECT_EQ(text(recording_bind_account(window, context())), "error: " + f.error);
  }

  // Without cookies the header is refused before anything begins.
  auto window = page({});
  const std::uint64_t counter = supervisor->recording.lock()->bootstrap_counter;
  EXPECT_EQ(text(recording_bind_account(window, context())),
            "error: Quarn Web authentication is unavailable");
  EXPECT_EQ(supervisor->recording.lock()->bootstrap_counter, counter);
}

TEST_F(RecordingCommandTest, LegacyStartHoldsTheWorkspaceLease) {
  const std::string binding_id = bind_workspace();
  auto started = start_legacy(binding_id);
  EXPECT_EQ(text(started), R"({"state":"recording","recordingId":")" + std::string(kRecording) +
                               R"(","remainingMs":18000000,"error":null,"uploadPhase":null,)"
                               R"("pendingCount":1})");
  EXPECT_EQ(supervisor->active_recording_lease_id(), kRecording);
  auto identity = supervisor->active_recording_stop_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->workspace_id, kWorkspace);

  // A second start is refused and leaves the first alone.
  EXPECT_EQ(text(start_legacy(binding_id, kSecondRecording)),
            "error: recording operation is already active");
  EXPECT_EQ(supervisor->active_recording_lease_id(), kRecording);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "recordings" / kOwner / kSecondRecording));
  auto binding = supervisor->authorize_recording_local(binding_id).value();
  EXPECT_EQ(runtime->status(binding)->state, recording::RecordingStatusState::Recording);

  // Revoking the page's bindings leaves the recording running and stoppable through its lease.
  auto window = page();
  EXPECT_EQ(text(recording_revoke_web_bindings(window, context())), "null");
  EXPECT_EQ(text(start_legacy(binding_id, kSecondRecording)),
            "error: Recording binding is not ready");
  EXPECT_EQ(supervisor->active_recording_stop_identity(), binding);
  EXPECT_EQ(runtime->status(binding)->state, recording::RecordingStatusState::Recording);
  FakeCallingWindow widget("recorder-widget", production() + "/workspace/agents");
  EXPECT_EQ(text(recording_revoke_web_bindings(widget, context())),
            "error: Desktop command denied for this window");
}

TEST_F(RecordingCommandTest, AccountStartWithoutCookiesIsDecidedByTheStoredFlag) {
  for (bool capture : {false, true}) {
    SCOPED_TRACE(capture);
    const std::string binding_id = bind_account(capture ? "true" : "false");
    fake.service().clear_requests();
    auto started = start_account(binding_id, kRecording, page({}));
    EXPECT_EQ(state_of(started),
              capture ? "recording" : "error: Recording capture is not authorized");
    EXPECT_TRUE(fake.service().requests().empty());
    EXPECT_EQ(supervisor->active_recording_lease_id(),
              capture ? std::optional<std::string>(kRecording) : std::nullopt);
  }
  EXPECT_TRUE(supervisor->active_account_recording_stop_identity());
}

TEST_F(RecordingCommandTest, AccountStartAsksTheServiceWithTheCookies) {
  const std::string binding_id = bind_account("false");
  fake.service().clear_requests();
  fake.service().queue("POST", kAccountBinding, Reply::json(200, account_reply("true")));
  EXPECT_EQ(state_of(start_account(binding_id)), "recording");
  auto sent = fake.service().requests("POST", kAccountBinding);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("cookie"), "session=abc");
  EXPECT_EQ(text(start_account("not-a-binding", kSecondRecording)),
            "error: Recording binding is not ready");
}

TEST_F(RecordingCommandTest, ALeaseThatCannotBeRecordedStopsTheRecordingAgain) {
  for (bool account : {false, true}) {
    SCOPED_TRACE(account);
    const std::string id = account ? kSecondRecording : kRecording;
    const std::string binding_id = account ? bind_account() : bind_workspace();
    factory->audio_before_start_returns = true;
    // The page's bindings are revoked while the runtime asks for the permissions.
    gate->while_asking = [&] { ASSERT_TRUE(supervisor->revoke_recording_web_bindings()); };
    auto started = account ? start_account(binding_id, id, page({})) : start_legacy(binding_id, id);
    gate->while_asking = nullptr;
    EXPECT_EQ(text(started), "error: Recording binding is not ready");
    EXPECT_FALSE(supervisor->active_recording_lease_id());
    // Stopped, kept on disk as a pending recording; nothing runs any more.
    auto pending = account ? runtime->list_pending_account({kOwner, production()})
                           : runtime->list_pending(supervisor->recording.lock()->verified.value());
    ASSERT_TRUE(pending);
    auto entry = std::find_if(pending->begin(), pending->end(),
                              [&](const auto& p) { return p.recording_id == id; });
    ASSERT_NE(entry, pending->end());
    EXPECT_EQ(entry->state, recording::RecordingStatusState::Stopped);
  }
}

TEST_F(RecordingCommandTest, ManifestInputIsCheckedBeforeAnythingIsMade) {
  const std::string upper = "1B4E28BA-2FA1-4D3B-A3F5-EF19B5A7633B";
  struct Case {
    const char* name;
    std::string workspace;
    std::string recording_id;
    std::string title;
  };
  const Case cases[] = {
      {"empty title", kWorkspace, kRecording, ""},
      {"recording id not canonical", kWorkspace, "7C9E6679-7425-40DE-944B-E07FC1F90AE7", "T"},
      {"binding with upper-case ids", upper, kRecording, "T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.service().queue("POST", kLocalBinding, Reply::json(200, workspace_reply(c.workspace)));
    auto window = page();
    auto bound = recording_bind_workspace(window, context(), {c.workspace});
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ(text(start_legacy((*bound)["bindingId"].get<std::string>(), c.recording_id, c.title)),
              "error: recording manifest failed: recording manifest input is invalid");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "recordings" / kOwner));
    EXPECT_FALSE(supervisor->active_recording_lease_id());
  }
}

}  // namespace recording_bind_commands_test
}  // namespace quarn::recorder::testing
