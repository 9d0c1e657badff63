// A meeting recorded as a user would: the tray's Start opens the recorder widget, whose Start
// button is clicked; the tray pauses and resumes; the global shortcut stops; the page uploads.
// Meanwhile a 440 Hz tone plays on the default sink (system audio) and a 1 kHz tone on the sink
// behind the microphone. The stand-in then holds both tracks, which are decoded and measured.
#include "../recording/capture/ogg_verify.h"
#include "e2e_fixture.h"
#include "display/status_notifier_host.h"
#include "tone_player.h"

namespace quarn::e2e {
namespace {

using quarn::testing::TonePlayer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStartRed = 0xe5484d;  // the widget's enabled Start button
constexpr int kRate = 48'000;                  // what the tracks decode to

// The run's home is a folder of its own, or a symbolic link to one (a linked /home).
enum class Home { Plain, Linked };

class RecordingRun : public TrayApplication, public ::testing::WithParamInterface<Home> {
 protected:
  // The middle of the button of colour `rgb` inside `window`, in root coordinates.
  std::optional<std::pair<int, int>> find_colour(unsigned long window, std::uint32_t rgb) {
    const auto [left, top] = x.position(window);
    const auto [width, height] = x.size(window);
    int min_x = width, min_y = height, max_x = -1, max_y = -1;
    for (int y = 0; y < height; y += 3) {
      for (int dx = 0; dx < width; dx += 3) {
        if (x.pixel(left + dx, top + y) != rgb) continue;
        min_x = std::min(min_x, dx), max_x = std::max(max_x, dx);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      }
    }
    if (max_x < 0) return std::nullopt;
    return std::pair{left + (min_x + max_x) / 2, top + (min_y + max_y) / 2};
  }

  std::vector<float> decoded_track(const std::string& kind) {
    HttpRequest request;
    request.url = origin + "/control/recordings/tracks/" + kind;
    auto reply = http.send(request);
    EXPECT_TRUE(reply && reply->ok()) << kind << " was not stored";
    if (!reply || !reply->ok()) return {};
    auto samples = recording::testing::decode_opus_track(
        std::vector<std::uint8_t>(reply->body.begin(), reply->body.end()));
    EXPECT_TRUE(samples) << kind << " is not an Ogg Opus track";
    return samples.value_or(std::vector<float>());
  }

  // The strongest frequency of one second from the middle of `samples`, on a 10 Hz grid from
  // 100 Hz to 4 kHz.
  static double dominant_frequency(const std::vector<float>& samples) {
    if (samples.size() < 2 * kRate) return 0;
    const auto middle = samples.begin() + static_cast<long>(samples.size() / 2 - kRate / 2);
    const std::vector<float> second(middle, middle + kRate);
    double best = 0, best_power = -1;
    for (int hz = 100; hz <= 4000; hz += 10) {
      const double power = quarn::testing::tone_power(second, hz);
      if (power > best_power) best = hz, best_power = power;
    }
    return best;
  }
};

TEST_P(RecordingRun, FromTheTrayToTheService) {
  ASSERT_TRUE(host.error().empty()) << host.error();
  ASSERT_NE(std::getenv("QUARN_TEST_PULSE_DIR"), nullptr) << "runs in the script's sound server";
  const std::filesystem::path tones = home.dir("tones");
  ASSERT_TRUE(testing::make_tone(tones / "system.wav", 440, 60));
  ASSERT_TRUE(testing::make_tone(tones / "mic.wav", 1000, 60));

  // The recording service is the stand-in's, on the production origin; its signed storage is
  // reached over HTTPS through the test hooks.
  const auto recording_env = recording_service_environment();
  ASSERT_FALSE(recording_env.empty()) << "the stand-in has no recording service";
  const json::Value service = control("GET", "/control/recordings");
  std::optional<std::filesystem::path> real_home;
  if (GetParam() == Home::Linked) real_home = link_home();
  launch(recording_env);
  auto item = host.wait_for_item();
  ASSERT_TRUE(item) << "the tray never registered";
  ASSERT_TRUE(eventually([&] { return x.client_titled("Quarn Desktop").has_value(); }));

  // The page binds the signed-in account, which may capture.
  json::Value bound = invoke("recording_bind_account", {{"request", json::Value::object()}});
  ASSERT_TRUE(bound.contains("ok")) << bound;
  const std::string binding_id = bound["ok"]["bindingId"].get<std::string>();

  TonePlayer system_tone("quarn_system", tones / "system.wav");
  TonePlayer mic_tone("quarn_mic", tones / "mic.wav");
  ASSERT_TRUE(system_tone.started() && mic_tone.started());

  // Start from the tray opens the widget on its ready surface; its red Start is clicked.
  auto start_item = enabled_entry(*item, "Start Recording\u2026");
  ASSERT_TRUE(start_item);
  ASSERT_TRUE(host.click(*item, start_item->id));
  std::optional<X11TestDisplay::Client> widget;
  ASSERT_TRUE(eventually([&] { return (widget = x.client_titled("Quarn Recorder")).has_value(); }))
      << "the widget did not open";
  std::optional<std::pair<int, int>> start_button;
  ASSERT_TRUE(eventually(
      [&] { return (start_button = find_colour(widget->window, kStartRed)).has_value(); }, 30s))
      << "no enabled Start button on the widget";
  EXPECT_EQ(x.size(widget->window).first, 340);
  x.screenshot("e2e-recorder-widget");
  x.click(start_button->first, start_button->second);
  const auto started_at = Clock::now();
  json::Value recording = status_once(binding_id, "recording");
  const auto start_seen = Clock::now();
  ASSERT_FALSE(recording.is_null()) << "the widget's Start did not start a recording";
  const std::string recording_id = recording["recordingId"].get<std::string>();

  // Pause and Resume from the tray, a few seconds each.
  std::this_thread::sleep_for(3s);
  x.screenshot("e2e-recorder-widget-recording");
  auto pause_item = enabled_entry(*item, "Pause Recording");
  ASSERT_TRUE(pause_item);
  ASSERT_TRUE(host.click(*item, pause_item->id));
  const auto paused_at = Clock::now();
  ASSERT_FALSE(status_once(binding_id, "paused").is_null()) << "the tray did not pause";
  const auto pause_seen = Clock::now();
  std::this_thread::sleep_for(3s);
  auto resume_item = enabled_entry(*item, "Resume Recording");
  ASSERT_TRUE(resume_item);
  ASSERT_TRUE(host.click(*item, resume_item->id));
  const auto resumed_at = Clock::now();
  ASSERT_FALSE(status_once(binding_id, "recording").is_null()) << "the tray did not resume";
  const auto resume_seen = Clock::now();

  // The shortcut stops it, pressed as a person does: this session's keyboard has been used
  // before the chord, and the chord's keys go down and up a moment apart.
  x.key("Shift_L");
  std::this_thread::sleep_for(3s);
  for (const char* key : {"Control_L", "Alt_L", "Super_L", "r"}) {
    x.key_event(key, true);
    std::this_thread::sleep_for(30ms);
  }
  for (const char* key : {"r", "Super_L", "Alt_L", "Control_L"}) {
    x.key_event(key, false);
    std::this_thread::sleep_for(30ms);
  }
  const auto stopped_at = Clock::now();
  json::Value stopped = status_once(binding_id, "stopped");
  const auto stop_seen = Clock::now();
  ASSERT_FALSE(stopped.is_null()) << "the shortcut did not stop the recording";
  EXPECT_EQ(stopped["recordingId"], recording_id);

  // The page lists it among the recordings still to upload.
  json::Value pending = invoke("recording_list_pending", {{"request", {{"bindingId", binding_id}}}});
  ASSERT_TRUE(pending.contains("ok")) << pending;
  bool listed = false;
  for (const auto& entry : pending["ok"]) listed = listed || entry["recordingId"] == recording_id;
  EXPECT_TRUE(listed) << pending;
  // Behind a linked home, the recording lives in the folder the link leads to.
  if (real_home) {
    bool below = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*real_home)) {
      below = below || entry.path().filename() == recording_id;
    }
    EXPECT_TRUE(below) << "no folder of the recording below " << real_home->string();
  }

  // The page uploads it to the account's workspace.
  ASSERT_FALSE(control("POST", "/control/recordings", {{"recordingId", recording_id}}).is_null());
  json::Value uploaded =
      invoke("recording_upload",
             {{"request",
               {{"bindingId", binding_id},
                {"recordingId", recording_id},
                {"target", {{"workspaceId", service["workspaceId"]}, {"title", "Weekly sync"}}}}},
              {"language", "en"}});
  ASSERT_TRUE(uploaded.contains("ok")) << uploaded;
  EXPECT_EQ(uploaded["ok"]["state"], "uploaded");
  EXPECT_EQ(control("GET", "/control/recordings")["state"], "finalized");

  // Two tracks of one length, without the paused span, each with its own tone.
  const std::vector<float> mic = decoded_track("mic");
  const std::vector<float> system = decoded_track("system");
  ASSERT_FALSE(mic.empty() || system.empty());
  const auto length_gap = static_cast<long>(mic.size()) - static_cast<long>(system.size());
  EXPECT_LE(std::abs(length_gap), kRate / 50) << "the tracks differ by more than a frame";
  const double recorded_s = static_cast<double>(mic.size()) / kRate;
  const double active_s =
      std::chrono::duration<double>((paused_at - started_at) + (stopped_at - resumed_at)).count();
  // Each change took effect between the moment it was asked for and the moment the status showed
  // it, which a busy machine stretches: the recording ran at least from the start seen to the
  // pause asked for (and from the resume seen to the stop asked for), at most from the start asked
  // for to the pause seen (and from the resume asked for to the stop seen).
  const double shortest_s =
      std::chrono::duration<double>((paused_at - start_seen) + (stopped_at - resume_seen)).count();
  const double longest_s =
      std::chrono::duration<double>((pause_seen - started_at) + (stop_seen - resumed_at)).count();
  EXPECT_GE(recorded_s, shortest_s - 1.2) << "recording was lost";
  EXPECT_LE(recorded_s, longest_s + 1.2)
      << "the pause of " << std::chrono::duration<double>(resumed_at - paused_at).count()
      << " s is in the tracks";
  const double mic_hz = dominant_frequency(mic), system_hz = dominant_frequency(system);
  EXPECT_NEAR(mic_hz, 1000, 10);
  EXPECT_NEAR(system_hz, 440, 10);
  std::printf(
      "tracks of %.2f s (%.2f s recorded, %.2f s paused); microphone %.0f Hz, system %.0f Hz\n",
      recorded_s, active_s, std::chrono::duration<double>(resumed_at - paused_at).count(), mic_hz,
      system_hz);

  quit();
}

INSTANTIATE_TEST_SUITE_P(Homes, RecordingRun, ::testing::Values(Home::Plain, Home::Linked),
                         [](const auto& info) {
                           return info.param == Home::Plain ? "PlainHome" : "LinkedHome";
                         });

}  // namespace
}  // namespace quarn::e2e
