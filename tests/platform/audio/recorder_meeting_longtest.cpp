// A meeting application using the microphone of a real PulseAudio daemon is offered a recording
// in the real widget window: the loop in real time, the PulseAudio listing, WebKitGTK under Xvfb
// and openbox. Started by tests/support/pulse_session.sh around display_session.sh.
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "../recorder/recording_command_fixture.h"
#include "common/process/child_process.h"
#include "display_test_main.h"
#include "platform/gtk/gtk_main_thread.h"
#include "platform/audio/pulse_mic_clients.h"
#include "platform/gtk/webkit_host.h"
#include "platform/gtk/webkit_widget_window.h"
#include "recorder/recorder_widget_commands.h"
#include "display/x11_test_display.h"

namespace quarn::platform::testing {
namespace {

using namespace std::chrono_literals;
using recorder_widget::WidgetMode;

// The PulseAudio listing, noting each tick that saw zoom.
class NotingMicClients final : public meeting_detect::MicClientSource {
 public:
  std::atomic<int> zoom_listings{0};
  std::expected<std::vector<meeting_detect::MicClient>, meeting_detect::ReadError>
  read_mic_clients() override {
    auto clients = inner_.read_mic_clients();
    if (clients) {
      for (const auto& c : *clients) {
        if (c.responsible_bundle_id == "us.zoom.xos") {
          ++zoom_listings;
          break;
        }
      }
    }
    return clients;
  }
  bool detection_supported() override { return inner_.detection_supported(); }

 private:
  PulseMicClients inner_;
};

ChildProcess start_zoom(const std::filesystem::path& dir) {
  // A program named zoom records the microphone through parecord.
  const auto zoom = dir / "zoom";
  std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), zoom);
  std::vector<std::string> env;
  for (const char* keep :
       {"HOME", "XDG_RUNTIME_DIR", "PATH", "PULSE_SERVER", "PULSE_RUNTIME_PATH"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  SpawnOptions options;
  options.program = zoom.string();
  options.arguments = {"-c", "/usr/bin/parecord -d quarn_microphone /dev/null; :"};
  options.environment = std::move(env);
  options.new_process_group = true;
  auto child = ChildProcess::spawn(options);
  if (!child) throw std::runtime_error("zoom could not start");
  return std::move(*child);
}

class MeetingOnDesktop : public recorder::testing::RecordingCommandTest {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    if (std::getenv("QUARN_TEST_PULSE_PID") == nullptr)
      GTEST_SKIP() << "no PulseAudio test daemon: run through tests/support/pulse_session.sh";
    RecordingCommandTest::SetUp();
  }
  void TearDown() override {
    if (tasks) tasks->shutdown();
    // The jobs the widget posted reach the window host: they run before it goes.
    GtkMainThread::drain();
    app.reset();
    host.reset();
    GtkMainThread::drain();
    RecordingCommandTest::TearDown();
  }

  quarn::testing::X11TestDisplay x;
  quarn::testing::ScratchDir dir;
  GtkMainThread main;
  std::unique_ptr<WebKitWindowHost> host;
  std::shared_ptr<ThreadTaskRunner> tasks = std::make_shared<ThreadTaskRunner>();
  std::shared_ptr<recorder_widget::RecorderApp> app;
  std::map<int, json::Value> probes;
};

TEST_F(MeetingOnDesktop, ZoomOnTheMicrophoneIsOfferedARecording) {
  bind_account("true");
  WindowEvents events;
  events.ipc = [this](IpcCall call, IpcReply reply) {
    if (call.command == "__probe") {
      probes[call.args["id"].get<int>()] = call.args["value"];
      reply(json::Value(nullptr));
    } else if (call.command == "recorder_widget_state" && app) {
      reply(recorder_widget::recorder_widget_state(app, *call.caller));
    } else {
      reply(json::Value(nullptr));
    }
  };
  host = WebKitWindowHost::open(main, (dir.path() / "data").string(),
                                (dir.path() / "cache").string(), std::move(events))
             .value();
  host->register_scheme("quarn-recorder", [](const SchemeRequest& request) {
    auto reply =
        recorder_widget::serve({request.label, request.method, request.host, request.path});
    SchemeResponse response;
    response.status = reply.status;
    response.headers = reply.headers;
    response.content_type = reply.headers.front().second;
    response.body = reply.body;
    return response;
  });
  auto mics = std::make_shared<NotingMicClients>();
  app = std::make_shared<recorder_widget::RecorderApp>();
  app->widget = std::make_shared<recorder_widget::RecorderWidget>(dir.path().string(), nullptr);
  app->supervisor = supervisor;
  app->runtime = runtime;
  app->tasks = tasks;
  app->mic_clients = mics;
  app->own_pid = static_cast<std::int32_t>(::getpid());
  app->post_to_main = [](std::function<void()> job) {
    post_to_gtk_main_thread(std::move(job));
    return true;
  };
  app->windows = std::make_shared<WebKitWidgetSystem>(*host);

  recorder_widget::spawn_loop(app);
  ChildProcess zoom = start_zoom(dir.path());
  const bool offered = pump_until(
      [&] { return recorder_widget::current_view(app->context())->mode == WidgetMode::Prompt; },
      30s);
  const int listings = mics->zoom_listings.load();
  // Zoom goes on using the microphone until the end: without it the prompt is withdrawn.
  struct Stop {
    ChildProcess& child;
    ~Stop() {
      ::kill(-child.pid(), SIGKILL);
      (void)child.wait();
    }
  } stop_zoom{zoom};
  ASSERT_TRUE(offered);
  // Three seconds of use are offered at the next tick: the listing that first saw zoom, the
  // one two seconds later, and at most one more.
  EXPECT_GE(listings, 2);
  EXPECT_LE(listings, 3);

  // The page draws the prompt.
  std::shared_ptr<quarn::Window> window;
  ASSERT_TRUE(pump_until(
      [&] { return (window = host->window(recorder_widget::kWidgetLabel)) != nullptr; }));
  std::string title;
  for (int id = 1; id < 200 && title != "Zoom call detected"; ++id) {
    window->run_script("window.quarnDesktop.invoke('__probe', {id: " + std::to_string(id) +
                       ", value: (document.querySelector('.title') || {}).textContent || null})");
    pump_until([&] { return probes.contains(id); });
    if (probes[id].is_string()) title = probes[id].get<std::string>();
    pump_for(100ms);
  }
  EXPECT_EQ(title, "Zoom call detected");
  ASSERT_TRUE(x.client_titled("Quarn Recorder").has_value());
  EXPECT_TRUE(x.screenshot("widget_zoom_prompt").has_value());
}

}  // namespace
}  // namespace quarn::platform::testing
