// A new user pairs the computer from the service page: the pairing window opens on the approval
// page, Approve is clicked, and the computer then holds its device (id in runtime.json, token in
// the keyring), heartbeats the service every 30 s and reports itself paired and running.
#include <algorithm>
#include <array>

#include "common/crypto.h"
#include "e2e_fixture.h"
#include "platform/secret_service.h"

namespace quarn::e2e {
namespace {

constexpr const char* kHeartbeat = "/api/desktop/devices/heartbeat";

// The box (left, top, right, bottom; root coordinates) of the pixels of `colour` inside
// `window`, looked at on a grid of `step` pixels; none when no pixel of the grid has it.
std::optional<std::array<int, 4>> colour_box(X11TestDisplay& x, unsigned long window,
                                             std::uint32_t colour, int step = 8) {
  const auto [left, top] = x.position(window);
  const auto [width, height] = x.size(window);
  std::optional<std::array<int, 4>> box;
  for (int y = top; y < top + height; y += step) {
    for (int x_at = left; x_at < left + width; x_at += step) {
      if (x.pixel(x_at, y) != colour) continue;
      if (!box) box = std::array<int, 4>{x_at, y, x_at, y};
      (*box)[0] = std::min((*box)[0], x_at);
      (*box)[1] = std::min((*box)[1], y);
      (*box)[2] = std::max((*box)[2], x_at);
      (*box)[3] = std::max((*box)[3], y);
    }
  }
  return box;
}

// The "deviceId" of the runtime.json under `config` (the application's folder in it).
std::optional<std::string> device_id_in_runtime_json(const std::filesystem::path& config) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(config, ec)) {
    if (entry.path().filename() != "runtime.json") continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto document = json::Value::parse(text, nullptr, false);
    if (document.is_object() && document["deviceId"].is_string()) {
      return document["deviceId"].get<std::string>();
    }
  }
  return std::nullopt;
}

// One line per request of a journal: method, path, status and time.
std::string requests_received(const json::Value& journal) {
  std::string lines;
  for (const auto& entry : journal) {
    lines += entry["method"].get<std::string>() + " " + entry["path"].get<std::string>() + " " +
             entry["status"].dump() + " at " + entry["atMs"].dump() + " ms\n";
  }
  return lines;
}

TEST_F(WholeApplication, PairingFromThePage) {
  launch();
  const std::optional<X11TestDisplay::Client> main = await_main_window();
  ASSERT_TRUE(main) << "no main window";
  // The page is there once it answers.
  json::Value status = invoke("get_runtime_status");
  ASSERT_EQ(status["ok"]["paired"], false) << status;

  // The page asks to pair: the pairing window opens on the approval page, over the main window.
  json::Value enable =
      control("POST", "/control/page/invoke", json::Value{{"command", "enable_local_connection"}});
  ASSERT_TRUE(enable.contains("id")) << enable;
  std::optional<X11TestDisplay::Client> pairing;
  ASSERT_TRUE(eventually([&] { return (pairing = x.client_titled("Quarn")).has_value(); }))
      << "no pairing window";
  EXPECT_EQ(x.transient_for(pairing->window), main->window);
  EXPECT_EQ(x.size(pairing->window), std::make_pair(480, 640));
  std::optional<std::array<int, 4>> button;
  // The button spans the page's width across its top once the page is laid out; a partly
  // painted page shows a smaller box first.
  const auto laid_out = [&] {
    return button && (*button)[2] - (*button)[0] >= 400 && (*button)[3] - (*button)[1] >= 120;
  };
  ASSERT_TRUE(eventually(
      [&] {
        button = colour_box(x, pairing->window, kApproveButton);
        return laid_out();
      },
      60s))
      << "the approval page's Approve button is not on screen at its size: "
      << (button ? std::to_string((*button)[2] - (*button)[0]) + "x" +
                       std::to_string((*button)[3] - (*button)[1])
                 : std::string("none"));
  x.screenshot("e2e-pairing-window");
  EXPECT_EQ(control("GET", "/control/status")["pairings"].size(), 1u)
      << "the desktop did not create one pairing";

  x.click(((*button)[0] + (*button)[2]) / 2, ((*button)[1] + (*button)[3]) / 2);
  json::Value enabled;
  ASSERT_TRUE(eventually([&] {
    return !(enabled = control("GET", "/control/page/results/" + enable["id"].dump())).is_null();
  })) << "enable_local_connection did not answer";
  EXPECT_EQ(enabled, json::Value({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return !x.client_titled("Quarn").has_value(); }, 30s))
      << "the pairing window stayed open";

  // The device: its id in runtime.json, its token in the keyring. The desktop made the token
  // and gave the service only its hash, which the stand-in kept from the exchange.
  json::Value service = control("GET", "/control/status");
  ASSERT_TRUE(service["deviceId"].is_string()) << service;
  const std::string device = service["deviceId"].get<std::string>();
  EXPECT_EQ(device_id_in_runtime_json(home / "home/.config"), device);
  auto token = open_secret_service_credential_store()->get_device_token();
  ASSERT_TRUE(token && token->has_value()) << "no device token in the keyring";
  ASSERT_EQ(service["pairings"].size(), 1u);
  EXPECT_EQ(service["pairings"][0]["tokenHash"], sha256_hex((*token)->view()));
  status = invoke("get_runtime_status");
  EXPECT_EQ(status["ok"]["paired"], true) << status;
  EXPECT_EQ(status["ok"]["deviceId"], device);
  EXPECT_EQ(status["ok"]["runtimeActive"], true);

  // Heartbeats with that token (the stand-in answers others 401), 30 s apart. The journal lists
  // a request as it arrives, with status 0 until it has been answered: the answered ones count.
  std::vector<json::Value> beats;
  json::Value requests;
  ASSERT_TRUE(eventually(
      [&] {
        beats.clear();
        requests = journal();
        for (const auto& entry : requests) {
          if (entry["method"] == "POST" && entry["path"] == kHeartbeat && entry["status"] != 0) {
            beats.push_back(entry);
          }
        }
        return beats.size() >= 2;
      },
      120s))
      << "fewer than two heartbeats; the stand-in received:\n"
      << requests_received(requests) << early_end();
  for (const auto& beat : beats) EXPECT_EQ(beat["status"], 200) << beat;
  const auto apart = beats[1]["atMs"].get<std::int64_t>() - beats[0]["atMs"].get<std::int64_t>();
  RecordProperty("heartbeatsApartMs", std::to_string(apart));
  EXPECT_GE(apart, 29'000);
  EXPECT_LE(apart, 40'000);

  quit();
}

}  // namespace
}  // namespace quarn::e2e
