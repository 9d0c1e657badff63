#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>

#include "command_fixture.h"
#include "harness/commands/harness_status.h"
#include "harness/commands/project_commands.h"
#include "harness/commands/session_files.h"

namespace quarn::harness {
namespace harness_commands_test {

using quarn::supervisor::testing::CommandTest;
using quarn::supervisor::testing::worker_of;
using quarn::testing::RecordedRequest;
using quarn::testing::Reply;
using quarn::testing::ScriptedDialogs;
using runtime::HarnessKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using json::Value;

std::expected<Value, std::string> paths_of(std::vector<std::string> paths) {
  Value out = Value::array();
  for (auto& path : paths) out.push_back(path);
  return out;
}

class ChooseAllowedRootsTest : public CommandTest {
 protected:
  std::expected<Value, std::string> choose(DirectorySelectionPurpose purpose) {
    return choose_allowed_roots(*window, *supervisor, dialogs, purpose);
  }
};

TEST_F(ChooseAllowedRootsTest, FoldersComeBackCanonicalOnceAndInPathOrder) {
  const std::string b = scratch.dir("b");
  const std::string a = scratch.dir("a");
  std::filesystem::create_directory_symlink(b, scratch / "link-to-b");
  trust::ChosenEntries chosen = ScriptedDialogs::paths({b, scratch / "link-to-b", a});
  chosen->push_back({std::nullopt, "sftp://host/folder"});  // dropped
  dialogs.queue_choice(chosen);

  EXPECT_EQ(choose(DirectorySelectionPurpose::AllowedRoots), paths_of({a, b}));
  ASSERT_EQ(dialogs.folder_requests().size(), 1u);
  EXPECT_EQ(dialogs.folder_requests()[0].title, std::nullopt);
  EXPECT_TRUE(dialogs.folder_requests()[0].multiple);
  EXPECT_EQ(supervisor->selected_codex_home(), std::nullopt) << "allowed roots are not recorded";
}

TEST_F(ChooseAllowedRootsTest, ThirtyTwoFoldersButNotThirtyThree) {
  std::vector<std::string> folders;
  for (int i = 0; i < 33; ++i) folders.push_back(scratch.dir("f" + std::to_string(100 + i)));
  dialogs.queue_choice(ScriptedDialogs::paths({folders.begin(), folders.end() - 1}));
  auto accepted = choose(DirectorySelectionPurpose::AllowedRoots);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->size(), 32u);
  dialogs.queue_choice(ScriptedDialogs::paths(folders));
  EXPECT_EQ(choose(DirectorySelectionPurpose::AllowedRoots),
            std::unexpected(std::string("too many allowed roots")));
}

TEST_F(ChooseAllowedRootsTest, CodexHomeIsOneFolderAndCancelKeepsTheEarlierChoice) {
  const std::string home = scratch.dir("codex");
  std::filesystem::create_directory_symlink(home, scratch / "codex-link");
  dialogs.queue_choice(ScriptedDialogs::paths({scratch / "codex-link"}));
  EXPECT_EQ(choose(DirectorySelectionPurpose::CodexHome), paths_of({home}));
  EXPECT_EQ(supervisor->selected_codex_home(), home);
  ASSERT_EQ(dialogs.folder_requests().size(), 1u);
  EXPECT_EQ(dialogs.folder_requests()[0].title, "Select Codex data folder (CODEX_HOME)");
  EXPECT_FALSE(dialogs.folder_requests()[0].multiple);

  EXPECT_EQ(choose(DirectorySelectionPurpose::CodexHome), paths_of({}));  // cancelled
  EXPECT_EQ(supervisor->selected_codex_home(), home);

  window = &other_window;
  EXPECT_EQ(choose(DirectorySelectionPurpose::CodexHome),
            std::unexpected(std::string("Desktop command denied for this window")));
  EXPECT_EQ(dialogs.folder_requests().size(), 2u) << "no picker for a refused window";
}

TEST(ProjectCommandReaders, Requests) {
  const struct {
    const char* text;
    std::optional<DirectorySelectionPurpose> purpose;
  } purposes[] = {
      {"null", DirectorySelectionPurpose::AllowedRoots},
      {"{}", DirectorySelectionPurpose::AllowedRoots},
      {R"({"purpose":null})", DirectorySelectionPurpose::AllowedRoots},
      {R"({"purpose":"codex_home","other":1})", DirectorySelectionPurpose::CodexHome},
      {R"(["allowed_roots"])", DirectorySelectionPurpose::AllowedRoots},
      {R"({"purpose":"CODEX_HOME"})", std::nullopt},
      {R"({"purpose":7})", std::nullopt},
  };
  for (const auto& row : purposes) {
    SCOPED_TRACE(row.text);
    auto read = read_choose_allowed_roots_request(json::parse_strict(row.text).value());
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, row.purpose);
  }
  const struct {
    const char* text;
    std::optional<std::string> root;
  } removals[] = {
      {R"({"root":"/w"})", "/w"},
      {R"(["/w"])", "/w"},
      {R"({"root":"/w","x":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"root":1})", std::nullopt},
  };
  for (const auto& row : removals) {
    SCOPED_TRACE(row.text);
    auto read = read_remove_local_project_request(json::parse_strict(row.text).value());
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, row.root);
  }
}

class LocalProjectTest : public CommandTest {
 public:
  std::shared_ptr<supervisor::ApplicationHandle> app =
      std::make_shared<supervisor::ApplicationHandle>();
  std::atomic<bool> sync_fails{false};

 protected:
  void SetUp() override {
    CommandTest::SetUp();
    service.handle("POST", "/api/desktop/projects", [this](const RecordedRequest& request) {
      return sync_fails ? Reply::json(500, "{}") : Reply::json(200, request.body);
    });
  }
  std::expected<Value, std::string> add() {
    return add_local_project(*window, *supervisor, dialogs, app);
  }
  std::expected<Value, std::string> remove(std::string root) {
    return remove_local_project(*window, *supervisor, app, std::move(root));
  }
  Value status() { return supervisor::to_json(supervisor->local_projects_status()); }
  std::uint64_t revision() { return supervisor->configuration.lock()->local_project_revision; }
  std::size_t syncs() const { return service.requests("POST", "/api/desktop/projects").size(); }
};

TEST_F(LocalProjectTest, AddsTheCanonicalFolderTheUserConfirmed) {
  const std::string folder = scratch.dir("work/app");
  std::filesystem::create_directory_symlink(folder, scratch / "app-link");
  dialogs.queue_choice(ScriptedDialogs::paths({scratch / "app-link"}));

  auto added = add();
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, Value::parse(R"({"roots":[")" + folder +
                                 R"("],"synchronized":true,"runtimesAligned":true})"));
  ASSERT_EQ(dialogs.folder_requests().size(), 1u);
  EXPECT_EQ(dialogs.folder_requests()[0].title, "Choose a project for Quarn Agent");
  EXPECT_FALSE(dialogs.folder_requests()[0].multiple);
  ASSERT_EQ(dialogs.shown().size(), 1u);
  const trust::MessageDialogRequest confirmation = dialogs.shown()[0];
  EXPECT_EQ(confirmation.title, "Add local project");
  EXPECT_EQ(confirmation.message,
            "Allow Quarn Agents with local access to read and edit files and run commands in " +
                folder + "?");
  EXPECT_EQ(confirmation.confirm_label, "Add project");
  EXPECT_EQ(confirmation.cancel_label, "Cancel");
  EXPECT_EQ(syncs(), 1u);
}

TEST_F(LocalProjectTest, CancellingEitherDialogAnswersTheCurrentStatus) {
  const Value before = status();
  EXPECT_EQ(add(), before) << "no folder chosen";
  dialogs.queue_choice(ScriptedDialogs::paths({scratch.dir("declined")}));
  dialogs.queue(false);
  EXPECT_EQ(add(), before) << "confirmation declined";
  EXPECT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(syncs(), 0u);
  EXPECT_EQ(revision(), 0u);
}

TEST_F(LocalProjectTest, RefusalsAfterTheConfirmationAddNothing) {
  // The file-system root is the supervisor's refusal, after the user confirmed it.
  dialogs.queue_choice(ScriptedDialogs::paths({"/"}));
  EXPECT_EQ(add(), std::unexpected(std::string("Choose a project folder")));
  EXPECT_EQ(dialogs.shown().size(), 1u);

  // The page lost its authorisation while the confirmation was open.
  const std::string device = quarn::supervisor::testing::kDeviceId;
  service.queue("POST", authorize_path(),
                Reply::json(200, R"({"authorized":true,"deviceId":")" + device + "\"}"));
  service.on("POST", authorize_path(),
             Reply::json(200, R"({"authorized":false,"deviceId":")" + device + "\"}"));
  dialogs.queue_choice(ScriptedDialogs::paths({scratch.dir("late")}));
  EXPECT_EQ(add(), std::unexpected(std::string("Desktop local controls are not authorized")));
  EXPECT_EQ(dialogs.shown().size(), 2u);

  EXPECT_EQ(syncs(), 0u);
  EXPECT_EQ(status()["roots"], Value::array());
  EXPECT_EQ(revision(), 0u);
}

TEST_F(LocalProjectTest, AFailedSyncStillAnswersTheNewFolders) {
  const std::string folder = scratch.dir("offline");
  sync_fails = true;
  dialogs.queue_choice(ScriptedDialogs::paths({folder}));
  EXPECT_EQ(add(), Value::parse(R"({"roots":[")" + folder +
                                R"("],"synchronized":false,"runtimesAligned":true})"));
  EXPECT_EQ(revision(), 1u);
}

TEST_F(LocalProjectTest, RemovalKeepsTheLastFolderOfAConnectedToolAndIgnoresStrangers) {
  const std::string folder = scratch.dir("only");
  dialogs.queue_choice(ScriptedDialogs::paths({folder}));
  ASSERT_TRUE(add());
  const Value added = status();
  const std::uint64_t revision_after_add = revision();

  // A path that is not a project folder changes nothing.
  EXPECT_EQ(remove(scratch / "elsewhere"), added);
  EXPECT_EQ(revision(), revision_after_add);

  // With a worker configured, the last folder stays.
  auto worker = quarn::supervisor::testing::worker_of(HarnessKind::Grok);
  worker.allowed_roots = {folder};
  supervisor->configuration.lock()->workers[HarnessKind::Grok] = worker;
  EXPECT_EQ(remove(folder),
            std::unexpected(std::string("A connected tool needs at least one project folder. "
                                        "Add another folder before removing this one.")));
  EXPECT_EQ(status()["roots"], added["roots"]);
  EXPECT_EQ(revision(), revision_after_add);

  supervisor->configuration.lock()->workers.clear();
  auto removed = remove(folder);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["roots"], Value::array());
  EXPECT_EQ(revision(), revision_after_add + 1);

  window = &other_window;
  EXPECT_EQ(remove(folder), std::unexpected(std::string("Desktop command denied for this window")));
}

constexpr const char* kQuarnSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kWorker = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";

class SessionFilesTest : public CommandTest {
 public:
  std::string project;
  std::string session_cwd;
  std::string worker_id = kWorker;
  std::string native_id = "native-1";
  SessionFileSelectionRequest request{kQuarnSession, HarnessKind::ClaudeCode, "native-1", ""};

 protected:
  void SetUp() override {
    CommandTest::SetUp();
    project = scratch.dir("project");
    session_cwd = project;
    request.cwd = project;
    auto worker = worker_of(HarnessKind::ClaudeCode, kWorker);
    worker.allowed_roots = {project};
    supervisor->configuration.lock()->workers[HarnessKind::ClaudeCode] = worker;
    service.handle("GET", std::string("/api/harness/sessions/") + kQuarnSession,
                   [this](const quarn::testing::RecordedRequest&) {
                     Value session = {{"worker_id", worker_id},
                                      {"harness_kind", "claude_code"},
                                      {"harness_session_id", native_id},
                                      {"cwd", session_cwd}};
                     return Reply::json(200, Value{{"session", session}}.dump());
                   });
  }

  std::expected<Value, std::string> choose() {
    return choose_session_files(*window, *supervisor, dialogs, request);
  }
};

TEST_F(SessionFilesTest, ChosenFilesByPathNameAndRelativePath) {
  const std::string inside = scratch.file("project/src/main.c", "int main;");
  std::filesystem::create_symlink(inside, scratch / "project/alias");
  dialogs.queue_choice(ScriptedDialogs::paths({scratch / "project/alias"}));

  auto chosen = choose();
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, Value::parse(R"([{"path":")" + inside +
                                  R"(","name":"main.c","relativePath":"src/main.c"}])"));
  ASSERT_EQ(dialogs.file_requests().size(), 1u);
  EXPECT_EQ(dialogs.file_requests()[0].title, "Attach files from this authorized project");
  EXPECT_EQ(dialogs.file_requests()[0].start_folder, project);
  EXPECT_TRUE(dialogs.file_requests()[0].multiple);

  EXPECT_EQ(choose(), Value::array()) << "cancelled";
}

TEST_F(SessionFilesTest, RefusalTable) {
  const std::string outside = scratch.file("elsewhere/secret", "x");
  const struct {
    const char* name;
    std::function<void(SessionFilesTest&)> arrange;
    std::string_view error;
    bool after_dialog = false;
  } rows[] = {
      {"nine files",
       [](SessionFilesTest& t) {
         std::vector<std::string> files;
         for (int i = 0; i < 9; ++i)
           files.push_back(t.scratch.file("project/f" + std::to_string(i), "x"));
         t.dialogs.queue_choice(ScriptedDialogs::paths(files));
       },
       "Select no more than 8 local files", true},
      {"link leaving the project",
       [&](SessionFilesTest& t) {
         std::filesystem::create_symlink(outside, t.scratch / "project/out");
         t.dialogs.queue_choice(ScriptedDialogs::paths({t.scratch / "project/out"}));
       },
       "Selected file is outside the authorized project", true},
      {"newline in the name",
       [](SessionFilesTest& t) {
         t.dialogs.queue_choice(ScriptedDialogs::paths({t.scratch.file("project/a\nb", "x")}));
       },
       "Selected local file name is invalid", true},
      {"a folder",
       [](SessionFilesTest& t) {
         t.dialogs.queue_choice(ScriptedDialogs::paths({t.scratch.dir("project/sub")}));
       },
       "Selected file is outside the authorized project", true},
      {"global runtime marker",
       [](SessionFilesTest& t) {
         t.request.cwd = "/__quarn_runtime_global__";
         t.session_cwd = t.request.cwd;
       },
       "Local file selection project is unavailable"},
      {"another worker id",
       [](SessionFilesTest& t) { t.worker_id = "00000000-0000-4000-8000-000000000000"; },
       "Local file selection session is not authorized"},
      {"513-byte session id",
       [](SessionFilesTest& t) { t.request.session_id = std::string(513, 'n'); },
       "Native session ID is invalid"},
      {"no worker of the kind", [](SessionFilesTest& t) { t.request.kind = HarnessKind::Grok; },
       "Configure this Harness before attaching local files"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t asked = dialogs.file_requests().size();
    row.arrange(*this);
    EXPECT_EQ(choose(), std::unexpected(std::string(row.error)));
    request =
        SessionFileSelectionRequest{kQuarnSession, HarnessKind::ClaudeCode, "native-1", project};
    session_cwd = project;
    worker_id = kWorker;
    EXPECT_EQ(dialogs.file_requests().size(), asked + (row.after_dialog ? 1 : 0));
  }
}

TEST_F(SessionFilesTest, ASessionIdOf512BytesIsAccepted) {
  native_id = std::string(512, 'n');
  request.session_id = native_id;
  EXPECT_EQ(choose(), Value::array());
  EXPECT_EQ(dialogs.file_requests().size(), 1u);
}

TEST(SessionFileReaders, Request) {
  auto object = read_session_file_selection_request(
      json::parse_strict(
          R"({"quarnSessionId":"q","kind":"grok","sessionId":"s","cwd":"/c","extra":true})")
          .value());
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (SessionFileSelectionRequest{"q", HarnessKind::Grok, "s", "/c"}));
  auto array =
      read_session_file_selection_request(json::parse_strict(R"(["q","grok","s","/c"])").value());
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *object);
  for (const char* bad :
       {R"({"quarnSessionId":"q","kind":"Grok","sessionId":"s","cwd":"/c"})",
        R"({"quarnSessionId":"q","kind":"grok","sessionId":"s"})", R"(["q","grok","s"])",
        R"({"quarnSessionId":1,"kind":"grok","sessionId":"s","cwd":"/c"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_session_file_selection_request(json::parse_strict(bad).value()));
  }
}

class RecordingLauncher final : public ApplicationLauncher {
 public:
  std::vector<std::string> opened;
  bool answer = true;
  bool open(std::string_view name) override {
    opened.emplace_back(name);
    return answer;
  }
};

class HarnessStatusTest : public CommandTest {};

TEST_F(HarnessStatusTest, OpenHarnessAsksForTheKindsApplication) {
  RecordingLauncher launcher;
  EXPECT_EQ(open_harness(*window, *supervisor, launcher, HarnessKind::Custom), Value(nullptr));
  EXPECT_EQ(open_harness(*window, *supervisor, launcher, HarnessKind::Codex), Value(nullptr));
  launcher.answer = false;
  EXPECT_EQ(open_harness(*window, *supervisor, launcher, HarnessKind::ClaudeCode),
            std::unexpected(std::string("Harness application could not be opened")));
  EXPECT_THAT(launcher.opened, ElementsAre("Custom ACP", "ChatGPT", "Claude"));

  // An unknown kind never reaches the command.
  for (const char* kind : {R"("claude")", R"("Codex")", "null", "3"}) {
    EXPECT_FALSE(read_harness_kind_argument(json::parse_strict(kind).value())) << kind;
  }
  window = &other_window;
  EXPECT_FALSE(open_harness(*window, *supervisor, launcher, HarnessKind::Grok));
  EXPECT_EQ(launcher.opened.size(), 3u);
}

TEST_F(HarnessStatusTest, RedactedLogsAreTheLatest200OldestFirst) {
  for (int i = 0; i < 201; ++i) {
    log->append(i % 2 ? std::optional(HarnessKind::Grok) : std::nullopt, "sidecar_started", "info");
  }
  auto logs = get_redacted_logs(*window, *supervisor);
  ASSERT_TRUE(logs) << logs.error();
  ASSERT_EQ(logs->size(), 200u);
  const auto recent = log->recent();
  EXPECT_EQ((*logs)[0], runtime::to_json(recent.front()));
  EXPECT_EQ((*logs)[0]["harnessKind"], "grok") << "the first of 201 (no kind) dropped";
  EXPECT_EQ((*logs)[199]["harnessKind"], nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*logs)[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("timestampMs", "harnessKind", "category", "level"));
}

TEST(RuntimeStatusBody, AnUnpairedComputerKeepsEveryKey) {
  RuntimeStatus status;
  status.app_version = "0.4.0";
  status.protocol_version = "1";
  status.bridge_state = "unpaired";
  status.autostart_state = "enabled";
  status.update_state = "idle";
  status.target_origin = "https://quarn.one";
  status.browser.state = "unavailable";
  status.computer.state = "permission_required";
  status.probe_interval_seconds = 30;
  status.offline_after_seconds = 90;
  EXPECT_EQ(
      runtime_status_body(status).value(),
      R"({"appVersion":"0.4.0","protocolVersion":"1","bridgeState":"unpaired","runtimeActive":false,)"
      R"("paired":false,"deviceId":null,"autostartState":"enabled","updateState":"idle",)"
      R"("targetOrigin":"https://quarn.one","configuredWorkers":0,"workers":[],)"
      R"("configuredMcpServers":0,"mcpServers":[],)"
      R"("localProjects":{"roots":[],"synchronized":false,"runtimesAligned":false},)"
      R"("browser":{"state":"unavailable"},)"
      R"("computer":{"state":"permission_required","screenRecording":false,"accessibility":false},)"
      R"("probeIntervalSeconds":30,"offlineAfterSeconds":90})");
  status.bridge_state = "\xff";
  EXPECT_FALSE(runtime_status_body(status));
}

}  // namespace harness_commands_test
}  // namespace quarn::harness
