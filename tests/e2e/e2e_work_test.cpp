// A computer paired in an earlier run at work: the runtime starts on launch; a project folder is
// added through the folder picker; file and terminal attempts and a local MCP server's attempt
// run through the stand-in's relay; the bridge is paused and resumed from the tray, and Quit in
// the tray ends the run without leaving a process behind.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include "trust/claim_rules.h"
#include "common/channel.h"
#include "common/crypto.h"
#include "common/process/process_group.h"
#include "common/time.h"
#include "e2e_fixture.h"
#include "harness_homes.h"
#include "mcp/mcp_attempt_executor.h"
#include "platform/secret_service.h"
#include "runtime/configuration_store.h"
#include "display/status_notifier_host.h"
#include "trust/service_constants.h"

namespace quarn::e2e {
namespace {

constexpr const char* kUser = "abcdef12-2222-4333-8444-5555555555ee";
constexpr const char* kAgent = "22222222-3333-4444-8555-666666666666";
constexpr const char* kRun = "33333333-4444-4555-8666-777777777777";
constexpr const char* kProjectFile = "fn main() {}\n// needle here\n";

class PairedComputer : public WholeApplication {
 protected:
  // Clicks the rightmost button of a message dialog: the confirming one.
  void confirm_dialog(const X11TestDisplay::Client& dialog, const std::string& screenshot) {
    x.screenshot(screenshot);
    const auto [w, h] = x.size(dialog.window);
    const auto [left, top] = x.position(dialog.window);
    x.click(left + w - 50, top + h - 24);
  }

  // Waits for the page's answer to the call `queued` (as /control/page/invoke answered).
  json::Value page_result(const json::Value& queued) {
    json::Value result;
    eventually([&] {
      return !(result = control("GET", "/control/page/results/" + queued["id"].dump())).is_null();
    });
    return result;
  }

  // Queues one attempt of `operation` at the stand-in, for the next claim of `executor_version`,
  // and returns its attempt id. The stand-in fills in the claiming provider and worker instance.
  std::string queue_claim(const std::string& executor_version, const std::string& operation,
                          json::Value envelope, const std::string& grant, json::Value resource,
                          const std::string& fingerprint) {
    const std::string attempt = uuid_v4(), invocation = uuid_v4();
    const std::string hash(64, 'a');
    if (envelope["request"].contains("content")) {
      envelope["request"]["content"]["audience"]["invocationId"] = invocation;
    }
    const json::Value claim = {
        {"outcome", "claimed"},
        {"invocation",
         {{"id", invocation},
          {"providerRegistrationId", "$providerRegistrationId"},
          {"operation", operation},
          {"payloadHash", hash}}},
        {"attempt",
         {{"attemptId", attempt},
          {"providerRegistrationId", "$providerRegistrationId"},
          {"workerInstanceId", "$workerInstanceId"},
          {"requestHash", hash},
          {"reconciliationHash", std::string(64, 'd')}}},
        {"authorityEnvelope", envelope},
        {"authorityResources", json::Value::array({{{"grantId", grant},
                                                    {"generation", 1},
                                                    {"resourceFingerprint", fingerprint},
                                                    {"resource", resource}}})}};
    EXPECT_FALSE(control("POST", "/control/attempts",
                         json::Value{{"executorVersion", executor_version}, {"claim", claim}})
                     .is_null());
    return attempt;
  }

  // An attempt on the project folder with `access`.
  std::string queue_project_attempt(const std::string& executor_version,
                                    const std::string& operation, json::Value request,
                                    const std::string& access) {
    const std::string grant = uuid_v4();
    request["rootGrantId"] = grant;
    // A write's results go back in its report: it names no relay.
    if (operation != "file.write") request["relay"] = control("GET", "/control/relay");
    json::Value envelope = {{"schemaVersion", 1}, {"operation", operation}, {"request", request}};
    if (access == "write") {
      envelope["userId"] = kUser;
      envelope["agentId"] = kAgent;
      if (operation == "file.write") envelope["runId"] = kRun;
    }
    return queue_claim(executor_version, operation, envelope, grant,
                       {{"kind", "root"}, {"canonicalPath", project}, {"access", access}},
                       trust::canonical_root_fingerprint(project, access));
  }

  std::string queue_read(json::Value request) {
    return queue_project_attempt("quarn-desktop-file-attempt/1", "file.read", std::move(request),
                                 "read");
  }

  // A write of `content`, which the stand-in holds until the desktop fetches it once.
  std::string queue_write(const std::string& relative, const std::string& content) {
    const std::string content_id = uuid_v4();
    json::Value request = {
        {"relativePath", relative},
        {"content",
         {{"contentId", content_id},
          {"sha256", sha256_hex(content)},
          {"byteLength", content.size()},
          {"mediaType", "text/plain"},
          {"audience",
           {{"userId", kUser},
            {"agentId", kAgent},
            {"runId", kRun},
            {"invocationId", nullptr},  // the claim's, filled in by queue_claim
            {"operation", "file.write"}}},
          {"expiresAt", format_rfc3339(std::chrono::system_clock::now() + 10min)}}}};
    const std::string attempt =
        queue_project_attempt("quarn-desktop-file-attempt/1", "file.write", request, "write");
    control("POST", "/control/replies",
            json::Value{{"method", "POST"},
                        {"path", "/api/desktop/local/attempts/" + attempt + "/content/" +
                                     content_id + "/consume-once"},
                        {"body", content},
                        {"contentType", "application/octet-stream"},
                        {"headers", {{"x-quarn-content-sha256", sha256_hex(content)}}}});
    return attempt;
  }

  // The terminal report of `attempt`, once it came; null before.
  json::Value terminal_report(const std::string& attempt) {
    auto reports = received("POST", "/api/desktop/local/attempts/" + attempt + "/terminal");
    if (reports.empty()) return nullptr;
    return json::Value::parse(reports.front()["body"].get<std::string>());
  }

  // Waits for the terminal report of `attempt` and returns its evidence.
  json::Value evidence_of(const std::string& attempt, std::chrono::seconds deadline = 90s) {
    json::Value report;
    eventually([&] { return !(report = terminal_report(attempt)).is_null(); }, deadline);
    return report.is_null() ? report : report["evidence"];
  }

  // What the relay opened for `attempt`, in order.
  std::vector<std::string> opened_for(const std::string& attempt) {
    std::vector<std::string> out;
    const json::Value opened = control("GET", "/control/opened");
    for (const auto& o : opened["opened"]) {
      if (o["attemptId"] != attempt) continue;
      auto bytes = base64_decode(o["plaintextBase64"].get<std::string>());
      out.emplace_back(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
    }
    return out;
  }

  // The run's processes whose program is `name`.
  std::size_t running(const std::string& name) {
    std::size_t count = 0;
    for (pid_t p : processes_marked(marker)) count += process_name(p) == name;
    return count;
  }

  // A local attempt through a stand-in Claude Code in ~/.local/bin, configured from the page for
  // the project: the approval dialog asks for the one operation the harness wants and "Allow
  // once" is clicked; the harness acts, its events reach the stand-in, and one terminal report
  // says it succeeded. `known` are the windows already seen.
  void run_local_claude_attempt(const std::vector<unsigned long>& known) {
    const std::string claude = home.dir("home/.local/bin") + "/claude";
    // Put in place as an installer does, by renaming over the version-only script: the
    // application may be running that script at this moment, and a file being executed cannot be
    // opened for writing.
    std::filesystem::copy_file(QUARN_CLAUDE_STAND_IN, claude + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(claude + ".new", claude);
    const json::Value configure = control(
        "POST", "/control/page/invoke",
        json::Value{{"command", "configure_harness"},
                    {"args",
                     {{"request",
                       {{"kind", "claude_code"},
                        {"executablePath", claude},
                        {"allowedRoots", json::Value::array({project})},
                        {"manifest", nullptr}}}}}});
    const json::Value configured = page_result(configure);
    ASSERT_TRUE(configured.contains("ok")) << configured;

    const std::string attempt = queue_claim(
        "quarn-desktop-local-attempt/1", "harness.delegate",
        {{"schemaVersion", 1},
         {"operation", "harness.delegate"},
         {"request", {{"cwd", project}, {"prompt", "permission please"}}}},
        uuid_v4(), {{"kind", "harness"}}, std::string(64, 'e'));
    auto approval = new_active_window(known);
    ASSERT_TRUE(approval && approval->title == "Quarn local development approval")
        << "no approval dialog";
    confirm_dialog(*approval, "e2e-local-approval");
    const json::Value evidence = evidence_of(attempt, 120s);
    EXPECT_EQ(evidence["status"], "succeeded") << evidence;
    EXPECT_TRUE(std::filesystem::exists(project + "/approved.txt"));
    std::string events;
    for (const auto& call : received("POST", "/api/desktop/local/attempts/" + attempt + "/events")) {
      events += call["body"].get<std::string>();
    }
    EXPECT_NE(events.find("Permission: allow"), std::string::npos) << events;
  }

  std::string project;  // the project folder the user adds, canonical
};

TEST_F(PairedComputer, AddsAProjectRunsAttemptsPausesAndQuits) {
  testing::StatusNotifierHost tray_host;
  ASSERT_EQ(tray_host.error(), "");
  pair_earlier();
  std::filesystem::create_directories(home / "home/project");
  std::ofstream(home / "home/project/main.rs") << kProjectFile;
  project = std::filesystem::canonical(home / "home/project").string();
  launch();
  // The tray icon registers with the test's tray host as the application starts (the host answers
  // only while the test waits on it).
  std::optional<testing::StatusNotifierHost::Item> item;
  ASSERT_TRUE(eventually([&] { return (item = tray_host.wait_for_item()).has_value(); }))
      << "the tray icon did not register";

  // The runtime starts on launch: paired, active, and the page shows it.
  auto main = await_main_window();
  ASSERT_TRUE(main) << "no main window" << early_end();
  json::Value status;
  ASSERT_TRUE(eventually([&] {
    status = invoke("get_runtime_status");
    return status["ok"]["runtimeActive"] == true;
  })) << status;
  EXPECT_EQ(status["ok"]["paired"], true);
  EXPECT_EQ(status["ok"]["deviceId"], kPairedDevice);
  EXPECT_TRUE(eventually([&] { return page_shown(); }, 30s)) << "the page's band is not on screen";
  x.screenshot("e2e-paired-main-window");

  // A folder picker the page opens without a title of its own bears the application's name;
  // Escape cancels it.
  const json::Value roots =
      control("POST", "/control/page/invoke", json::Value{{"command", "choose_allowed_roots"}});
  std::optional<X11TestDisplay::Client> untitled;
  ASSERT_TRUE(eventually([&] {
    untitled.reset();
    for (const auto& client : x.clients()) {
      if (client.window != main->window && client.window == x.active_window()) untitled = client;
    }
    return untitled.has_value();
  })) << "no folder picker";
  EXPECT_EQ(untitled->title, "Quarn Desktop");
  std::this_thread::sleep_for(500ms);
  x.screenshot("e2e-untitled-folder-picker");
  x.key("Escape");
  const json::Value cancelled = page_result(roots);
  EXPECT_TRUE(cancelled.contains("ok")) << cancelled;
  EXPECT_TRUE(eventually([&] { return x.active_window() != untitled->window; }));

  // A project folder added through the folder picker: home (Alt+Home), then the folder's name
  // typed into the location entry and Return; then its confirmation's "Add project" clicked.
  const json::Value add =
      control("POST", "/control/page/invoke", json::Value{{"command", "add_local_project"}});
  auto picker = new_active_window({});
  ASSERT_TRUE(picker && picker->title == "Choose a project for Quarn Agent") << "no folder picker";
  x.key_event("Alt_L", true);
  x.key("Home");
  x.key_event("Alt_L", false);
  std::this_thread::sleep_for(500ms);
  x.key_event("Control_L", true);
  x.key("l");
  x.key_event("Control_L", false);
  // On a busy machine a key pressed before the location entry has the focus is lost: the entry's
  // text is read back through the clipboard (selected from its end to its start, copied) and,
  // until it holds the name, cleared and typed again. The entry may complete the name with a slash.
  auto select_location = [&] {
    x.key("End");
    x.key_event("Shift_L", true);
    x.key("Home");
    x.key_event("Shift_L", false);
  };
  std::string copied_text;
  auto location_holds_the_name = [&] {
    select_location();
    x.key_event("Control_L", true);
    x.key("c");
    x.key_event("Control_L", false);
    // Asked again until the answer holds the name: a busy application may answer before it has
    // handled the copy.
    const bool holds = eventually(
        [&] {
          x.request_clipboard();
          std::optional<std::string> copied;
          if (!eventually([&] { return (copied = x.clipboard_answer()).has_value(); }, 10s)) {
            return false;
          }
          copied_text = *copied;
          return copied_text == "project" || copied_text == "project/";
        },
        20s);
    x.key("End");
    return holds;
  };
  bool typed = false;
  for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
    if (attempt > 0) {
      select_location();
      x.key("BackSpace");
    }
    for (const char c : std::string("project")) {
      x.type(std::string(1, c));
      std::this_thread::sleep_for(80ms);
    }
    typed = location_holds_the_name();
  }
  if (!typed) x.screenshot("e2e-folder-picker-location-lost");
  ASSERT_TRUE(typed) << "the location entry never held the folder's name, last '" << copied_text
                     << "'";
  x.screenshot("e2e-folder-picker");
  x.key("Return");
  auto confirmation = new_active_window({picker->window});
  ASSERT_TRUE(confirmation && confirmation->title == "Add local project") << "no confirmation";
  confirm_dialog(*confirmation, "e2e-add-project-confirmation");
  json::Value added = page_result(add);
  ASSERT_TRUE(added.contains("ok")) << added;
  EXPECT_EQ(added["ok"]["roots"], json::Value::array({project})) << added;

  // A Claude Code harness configured from the page, a stand-in `claude` in ~/.local/bin: its
  // worker sidecar checks it and comes online, and the hooks written into Claude Code's settings
  // run as Claude Code runs them, leaving it as it was.
  const std::string claude =
      home.file("home/.local/bin/claude", "#!/bin/sh\necho '2.0.0 (Claude Code)'\n");
  ::chmod(claude.c_str(), 0755);
  const json::Value harness = invoke(
      "configure_harness",
      {{"request",
        {{"kind", "claude_code"}, {"executablePath", claude}, {"allowedRoots", json::Value::array({project})}}}});
  ASSERT_TRUE(harness.contains("ok")) << harness;
  json::Value worker;
  EXPECT_TRUE(eventually([&] {
    const json::Value now = invoke("get_runtime_status");
    for (const auto& w : now["ok"]["workers"]) {
      if (w["kind"] == "claude_code") worker = w;
    }
    return worker["state"] == "online";
  })) << worker;
  EXPECT_EQ(worker["restartAttempt"], 0);
  const json::Value hooks = json::Value::parse(
      testing::read_text(home / "home/.claude/settings.json"), nullptr, false)["hooks"];
  ASSERT_EQ(hooks.size(), 9u) << hooks;
  for (const auto& [event, entries] : hooks.items()) {
    SCOPED_TRACE(event);
    SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", entries[0]["hooks"][0]["command"].get<std::string>()};
    options.environment = std::vector<std::string>{"HOME=" + std::string(home / "home")};
    options.stdin_mode = ChildStdio::kPipe;
    options.stdout_mode = ChildStdio::kPipe;
    auto hook = ChildProcess::spawn(options);
    ASSERT_TRUE(hook);
    {
      UniqueFd input = std::move(hook->stdin_pipe());
      ASSERT_TRUE(write_all(input.get(), json::Value{{"session_id", "s-1"},
                                                     {"transcript_path", "/tmp/s-1.jsonl"},
                                                     {"cwd", project},
                                                     {"hook_event_name", event}}
                                             .dump()));
    }
    auto ran = wait_for_bounded_child_output(*hook, 10s, 1 << 16);
    ASSERT_TRUE(ran) << bounded_child_error_name(ran.error());
    EXPECT_EQ(ran->status.code, 0);
    EXPECT_EQ(ran->stdout_bytes, "");
  }

  // A file read, write and search and a terminal echo, each claimed, carried out and reported;
  // the relay opens exactly the expected bytes.
  const std::string read = queue_read({{"relativePath", "main.rs"}});
  EXPECT_EQ(evidence_of(read)["status"], "succeeded");
  EXPECT_EQ(opened_for(read), std::vector<std::string>{kProjectFile});
  const std::string write = queue_write("new.txt", "written from the service\n");
  EXPECT_EQ(evidence_of(write)["status"], "succeeded") << evidence_of(write);
  std::ifstream written(project + "/new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written from the service\n");
  const std::string search =
      queue_read({{"search", {{"kind", "grep"}, {"pattern", "needle"}, {"mode", "content"}}}});
  EXPECT_EQ(evidence_of(search)["status"], "succeeded");
  EXPECT_EQ(opened_for(search), std::vector<std::string>{"main.rs:2:// needle here\n"});
  const std::string echo = queue_project_attempt(
      "quarn-desktop-terminal-attempt/5", "process.run",
      {{"mode", "exec"}, {"command", "echo hello from the terminal"}, {"yieldMs", 10000}}, "write");
  EXPECT_EQ(evidence_of(echo)["status"], "succeeded") << evidence_of(echo);
  auto echoed = opened_for(echo);
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(json::Value::parse(echoed[0])["output"], "hello from the terminal\n");

  // A local MCP server configured from the page, its confirmation's "Add" clicked. It is probed
  // in the sandbox: what it reports seeing shows no file outside its root, no network and a
  // cleared environment. The marker on its command line tells its processes.
  const std::string report = project + "/mcp-report.json";
  const std::string outside = home.file("home/outside.txt", "outside\n");
  const std::string port = origin.substr(origin.rfind(':') + 1);
  json::Value mcp_request = {
      {"serverId", nullptr},
      {"name", "Echo tools"},
      {"executablePath", QUARN_FAKE_MCP_SERVER},
      {"args", json::Value::array({"--report=" + report, "--read=" + outside, "--connect=" + port,
                                   "--marker=" + marker})},
      {"allowedRoots", json::Value::array({project})}};
  const json::Value configure = control(
      "POST", "/control/page/invoke",
      json::Value{{"command", "configure_local_mcp"}, {"args", {{"request", mcp_request}}}});
  auto mcp_confirmation = new_active_window({picker->window, confirmation->window});
  ASSERT_TRUE(mcp_confirmation && mcp_confirmation->title == "Local MCP server")
      << "no MCP confirmation";
  confirm_dialog(*mcp_confirmation, "e2e-mcp-confirmation");
  json::Value configured = page_result(configure);
  ASSERT_TRUE(configured.contains("ok")) << configured;
  ASSERT_EQ(configured["ok"]["tools"].size(), 1u) << configured;
  EXPECT_EQ(configured["ok"]["tools"][0]["name"], "echo");
  const std::string server = configured["ok"]["serverId"].get<std::string>();
  const std::string digest = configured["ok"]["catalogDigest"].get<std::string>();
  {
    std::ifstream in(report);
    json::Value seen =
        json::Value::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << "the server wrote no report";
    EXPECT_EQ(seen["reads"][outside], nullptr) << "a file outside the root was readable";
    EXPECT_EQ(seen["connected"], false) << "the network was reachable";
    for (const auto& variable : seen["environment"]) {
      EXPECT_EQ(variable.get<std::string>().find("QUARN_E2E_RUN"), std::string::npos);
    }
  }
  status = invoke("get_runtime_status");
  EXPECT_EQ(status["ok"]["configuredMcpServers"], 1) << status;

  // An MCP attempt: claimed after a heartbeat, the tool called in the sandbox, its result
  // opened by the relay.
  json::Value call = {{"serverId", server},
                      {"toolName", "echo"},
                      {"arguments", {{"text", "hi"}}},
                      {"relay", control("GET", "/control/relay")}};
  const std::string mcp_attempt =
      queue_claim("quarn-desktop-mcp-attempt/1", "mcp.call",
                  {{"schemaVersion", 1}, {"operation", "mcp.call"}, {"request", call}}, uuid_v4(),
                  {{"kind", "mcp-server"}, {"serverId", server}, {"catalogDigest", digest}},
                  mcp::resource_fingerprint(server, digest));
  EXPECT_EQ(evidence_of(mcp_attempt, 120s)["status"], "succeeded") << evidence_of(mcp_attempt);
  auto called = opened_for(mcp_attempt);
  ASSERT_EQ(called.size(), 1u);
  EXPECT_EQ(called[0], R"({"content":[{"text":"{\"text\":\"hi\"}","type":"text"}]})");

  run_local_claude_attempt({picker->window, confirmation->window, mcp_confirmation->window});

  // "Pause Bridge" from the tray: the bridge pauses, no sidecar runs and nothing is claimed, so
  // an attempt queued meanwhile waits; chosen again, the bridge resumes and carries it out.
  auto menu = tray_host.layout(*item);
  ASSERT_TRUE(menu) << menu.error();
  const auto* pause = menu->find("Pause Bridge");
  ASSERT_NE(pause, nullptr);
  const json::Value running_state = invoke("get_runtime_status")["ok"]["bridgeState"];
  ASSERT_TRUE(tray_host.click(*item, pause->id));
  EXPECT_TRUE(eventually([&] {
    status = invoke("get_runtime_status");
    return status["ok"]["bridgeState"] == "paused";
  })) << status;
  EXPECT_EQ(running("quarn-bridge"), 0u) << "a sidecar runs while paused";
  const json::Value before = journal();
  const std::string held = queue_read({{"relativePath", "new.txt"}});
  std::this_thread::sleep_for(8s);  // four rounds of the claim poll
  std::size_t claims = 0;
  for (const auto& entry : journal()) {
    claims += entry["index"].get<std::size_t>() > before.back()["index"].get<std::size_t>() &&
              entry["path"] == "/api/desktop/local/attempts/claim";
  }
  EXPECT_EQ(claims, 0u) << "claimed while paused";
  EXPECT_TRUE(terminal_report(held).is_null());
  ASSERT_TRUE(tray_host.click(*item, pause->id));
  EXPECT_TRUE(eventually([&] {
    status = invoke("get_runtime_status");
    return status["ok"]["bridgeState"] == running_state;
  })) << status;
  EXPECT_EQ(evidence_of(held)["status"], "succeeded");
  EXPECT_EQ(opened_for(held), std::vector<std::string>{"written from the service\n"});

  // The page reads Claude Code's own files, here a stand-in's in the fresh home (the fixture's
  // "project" is the project folder added above): the folders it has sessions for, the MCP
  // servers it would load in the project once configured, and one session's transcript.
  const std::string home_folder = home.dir("home");
  testing::copy_harness_home("claude_code", home_folder);
  // The stand-in Claude Code of the local attempt above (at `claude`) stays the configured
  // executable.
  const json::Value found = invoke(
      "discover_projects", {{"request", {{"kind", "claude_code"}, {"executablePath", claude}}}});
  ASSERT_TRUE(found.contains("ok")) << found;
  std::map<std::string, json::Value> by_folder;
  for (const auto& p : found["ok"]) by_folder[p["cwd"].get<std::string>()] = p["sessionCount"];
  EXPECT_EQ(by_folder,
            (std::map<std::string, json::Value>{
                {project, 2}, {std::filesystem::canonical(home_folder + "/other").string(), 1}}))
      << found;

  const json::Value reconfigured =
      invoke("configure_harness", {{"request",
                                    {{"kind", "claude_code"},
                                     {"executablePath", claude},
                                     {"allowedRoots", json::Value::array({project})}}}});
  ASSERT_TRUE(reconfigured.contains("ok")) << reconfigured;
  EXPECT_EQ(reconfigured["ok"]["integration"], (json::Value{{"type", "quarn_integration"},
                                                       {"state", "installed"},
                                                       {"kind", "mcp"},
                                                       {"endpoint", origin + "/mcp/v2"}}));
  const json::Value servers =
      invoke("list_cli_mcp", {{"request", {{"kind", "claude_code"}, {"cwd", project}}}});
  ASSERT_TRUE(servers.contains("ok")) << servers;
  std::vector<std::string> names;
  for (const auto& server : servers["ok"]["servers"]) names.push_back(server["name"]);
  // The service's own entry joined the user scope when the harness was configured.
  const std::string own = build_channel() == Channel::Production
                              ? "quarn"
                              : "quarn-" + std::string(channel_name(build_channel()));
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"docs",     own,        "shared-name", "team-tools",
                                       "team-off", "local-db", "broken"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << servers;

  const std::string quarn_session = uuid_v4();
  const std::string native = "0b5c4a52-1f0e-4b61-9a7d-2c4e6f8a1b01";
  control("POST", "/control/replies",
          json::Value{{"method", "GET"},
                      {"path", "/api/harness/sessions/" + quarn_session},
                      {"body", json::Value{{"session",
                                            {{"worker_id", reconfigured["ok"]["worker"]["workerId"]},
                                             {"harness_kind", "claude_code"},
                                             {"harness_session_id", native},
                                             {"cwd", project}}}}
                                   .dump()}});
  const json::Value page = invoke("read_session_transcript", {{"request",
                                                               {{"quarnSessionId", quarn_session},
                                                                {"kind", "claude_code"},
                                                                {"sessionId", native},
                                                                {"cwd", project},
                                                                {"limit", 3}}}});
  ASSERT_TRUE(page.contains("ok")) << page;
  EXPECT_EQ(page["ok"]["complete"], true);
  EXPECT_EQ(page["ok"]["unreadableLines"], 0) << "the sidecar's own key reaches the page";
  EXPECT_EQ(page["ok"]["items"].size(), 3u);
  EXPECT_EQ(page["ok"]["items"][0]["content"][0]["text"], "Why does the parser fail?");
  EXPECT_EQ(page["ok"]["nextCursor"], "3");

  // Quit from the tray: the application ends well and leaves no process of the run behind.
  EXPECT_GE(processes_marked(marker).size(), 2u);
  const auto* quit_entry = menu->find("Quit Quarn Desktop");
  ASSERT_NE(quit_entry, nullptr);
  choose_ending_entry(tray_host, *item, quit_entry->id);
  expect_clean_end();
}

}  // namespace
}  // namespace quarn::e2e
