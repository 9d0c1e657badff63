// The page's `get_runtime_status` call end to end (the top frame's entry point, the relay, the
// access query, the dispatcher's task, the window guard, the status read and the reply) beside
// a bare script-message echo in the same web view, 1,000 calls of each, interleaved; prints the
// p50 and p99 round trips and their ratios. Needs an X display; run it through the tests'
// display session:
//   bash tests/support/display/display_session.sh build/test/bench/ipc_status_bench
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/app_context.h"
#include "app/app_state.h"
#include "app/ipc/ipc_commands.h"
#include "app/ipc/ipc_dispatcher.h"
#include "app/shell.h"
#include "service/fake_service.h"
#include "memory_credential_backend.h"
#include "platform/gtk/gtk_main_thread.h"
#include "platform/gtk/webkit_host.h"
#include "runtime/configuration_store.h"
#include "runtime/redacted_log.h"
#include "scratch_dir.h"
#include "supervisor/supervisor.h"

namespace {

using namespace quarn;

constexpr int kCalls = 1000;

constexpr const char* kPage = R"(<!doctype html><title>bench</title><script>
async function run() {
  const status = [], echo = [];
  const handler = window.webkit.messageHandlers.echo;
  for (let i = 0; i < 20; i++) {
    await quarnDesktop.invoke("get_runtime_status");
    await handler.postMessage(i);
  }
  for (let i = 0; i < %d; i++) {
    let t = performance.now();
    await quarnDesktop.invoke("get_runtime_status");
    status.push(performance.now() - t);
    t = performance.now();
    await handler.postMessage(i);
    echo.push(performance.now() - t);
  }
  handler.postMessage({status: status, echo: echo});
}
window.addEventListener("load", () => run());
</script>)";

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

struct Results {
  bool done = false;
  std::vector<double> status, echo;
};

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no X display: run through tests/support/display/display_session.sh\n");
    return 77;
  }
  testing::FakeService service;
  char page[2048];
  std::snprintf(page, sizeof page, kPage, kCalls);
  testing::Reply reply = testing::Reply::json(200, page);
  reply.content_type = "text/html";
  // A cross-origin isolated page gets a finer clock than the 1 ms steps of an ordinary one.
  reply.headers = {{"Cross-Origin-Opener-Policy", "same-origin"},
                   {"Cross-Origin-Embedder-Policy", "require-corp"}};
  service.on("GET", "/workspace/agents", reply);
  // The page stands on the channel's origin: the test builds' origin hook points it here.
  ::setenv("QUARN_TEST_SERVICE_ORIGIN", service.origin().c_str(), 1);

  auto context = app::AppContext::create(build_channel());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  testing::ScratchDir dir;
  auto credentials = std::make_shared<KeychainCredentialStore>(
      std::make_unique<testing::MemoryCredentialBackend>());
  auto log = std::make_shared<runtime::RedactedLog>(dir / "logs/runtime.log");
  supervisor::SupervisorServices services{.channel = build_channel()};
  auto supervisor = supervisor::BridgeSupervisor::new_with_home(
      runtime::ConfigurationStore::in_directory(dir / "config"), log, credentials, dir.dir("home"),
      std::string("/nonexistent/quarn-bridge"), std::move(services));
  if (!supervisor) {
    std::fprintf(stderr, "supervisor: %s\n", supervisor.error().c_str());
    return 1;
  }
  auto state = std::make_shared<app::AppState>(credentials, nullptr, *supervisor, nullptr);

  app::CommandDispatcher::Parts parts;
  auto command_services = std::make_shared<app::CommandServicesSlot>();
  command_services->set({.app_version = "0.3.4"});
  parts.bodies = app::application_command_bodies(command_services, build_channel());
  parts.guards = std::make_shared<app::ApplicationGuards>(build_channel());
  parts.managed.app_state = [state] { return state; };
  auto tasks = std::make_shared<ThreadTaskRunner>();
  parts.tasks = tasks;
  app::CommandDispatcher dispatcher(std::move(parts));

  platform::GtkMainThread main_thread;
  platform::WindowEvents events;
  events.ipc = [&](platform::IpcCall call, platform::IpcReply answer) {
    app::route_page_call(context->authority(), dispatcher, std::move(call), std::move(answer));
  };
  auto host = platform::WebKitWindowHost::open(main_thread, (dir / "data"), (dir / "cache"),
                                               std::move(events))
                  .value();
  quarn::WindowOptions options{.label = "main", .title = "ipc bench", .url = "about:blank"};
  auto window = host->create(options);

  // The bare baseline: a handler in the page's own world that answers at once.
  Results results;
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  if (view == nullptr) return 1;
  WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, "echo", nullptr);
  g_signal_connect(scripts, "script-message-with-reply-received::echo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     auto* out = static_cast<Results*>(data);
                     if (jsc_value_is_object(message)) {
                       char* text = jsc_value_to_json(message, 0);
                       auto parsed = json::parse_strict(text ? text : "");
                       g_free(text);
                       if (parsed && parsed->is_object()) {
                         for (const auto& v : (*parsed)["status"])
                           out->status.push_back(v.get<double>());
                         for (const auto& v : (*parsed)["echo"])
                           out->echo.push_back(v.get<double>());
                         out->done = true;
                       }
                     }
                     webkit_script_message_reply_return_value(reply, message);
                     return TRUE;
                   }),
                   &results);
  window->navigate(service.url("/workspace/agents"));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!results.done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!results.done || results.status.size() != static_cast<std::size_t>(kCalls)) {
    std::fprintf(stderr, "the page did not finish\n");
    return 1;
  }
  const double s50 = percentile(results.status, 0.50), s99 = percentile(results.status, 0.99);
  const double e50 = percentile(results.echo, 0.50), e99 = percentile(results.echo, 0.99);
  std::printf("%d calls each, round trip in ms as the page measures it\n", kCalls);
  std::printf("get_runtime_status  p50 %.3f  p99 %.3f\n", s50, s99);
  std::printf("bare echo           p50 %.3f  p99 %.3f\n", e50, e99);
  std::printf("ratio               p50 %.2f  p99 %.2f\n", s50 / e50, s99 / e99);
  window.reset();
  host.reset();
  tasks->shutdown();
  platform::GtkMainThread::drain();
  return 0;
}
