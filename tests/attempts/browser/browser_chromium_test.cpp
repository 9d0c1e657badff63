// Browser attempts end to end: the executor, the real quarn-bridge sidecar and Chromium, with
// pages served on loopback by the fake service and the attempt API answered by another.
#include <dirent.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "attempts/browser/browser_attempt_executor.h"
#include "attempts/browser/private_browser_input.h"
#include "browser_fixture.h"
#include "scratch_dir.h"
#include "common/net/http_client.h"
#include "common/ids.h"
#include "service/fake_attempts.h"
#include "service/fake_service.h"

namespace quarn::browser_attempts {
namespace browser_chromium_test {

using json::Value;
using namespace std::chrono_literals;
using quarn::testing::FakeAttempts;
using quarn::testing::FakeService;
using quarn::testing::Reply;
using testing::VirtualEventWait;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kToken = "qdt_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
constexpr const char* kWorker = "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10";

// The pids of the processes whose command line names `needle`.
std::set<pid_t> processes_naming(const std::string& needle) {
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read whole by the shared reader: a process may end during the read.
    const std::string cmdline = quarn::testing::read_text(entry.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) out.insert(std::stoi(name));
  }
  return out;
}

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::array<int, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }
};
std::optional<Rgba> decode_png(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Rgba out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// A page whose title tells what it saw: the colour scheme and the cookies.
const char* kPage =
    "<html><head><title>loading</title><style>html,body{margin:0;background:#ff0000;"
    "height:100%}</style></head><body><script>document.title=(matchMedia('(prefers-color-scheme: "
    "dark)').matches?'dark':'light')+'|'+document.cookie;</script></body></html>";

class ChromiumTest : public ::testing::Test {
 protected:
  FakeService service;  // the attempt API
  FakeAttempts attempts{service, kToken};
  FakeService site;   // the pages
  FakeService other;  // another origin
  std::atomic<bool> private_open{false};
  std::atomic<int> login_visits{0};
  quarn::testing::VirtualTime time;
  HttpClient client;
  SecretBytes token = SecretBytes::from(kToken);
  trust::TransportContext ctx{client, service.origin(), time, time, {}};
  quarn::testing::ScratchDir scratch;
  VirtualEventWait wait{time, 60000ms};
  BrowserSessions sessions;
  supervisor::BrowserProviderRegistration registration{"7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01",
                                                       kChromium, std::string(64, 'e'),
                                                       scratch.dir("browser-profiles")};

  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "Chromium is not installed";
    service.set_clock(&time);
    Reply page = Reply::json(200, kPage);
    page.content_type = "text/html";
    site.on("GET", "/", page);
    site.on("GET", "/away", Reply::redirect(other.url("/")));
    // A title with half of a surrogate pair, which the browser reports as a lone escape.
    Reply lone = Reply::json(200,
                             "<html><body><script>document.title='a'+String.fromCharCode(0xD800)+"
                             "'b';</script></body></html>");
    lone.content_type = "text/html";
    site.on("GET", "/lone", lone);
    other.on("GET", "/", page);
    // The login page hands out its cookie only while the private browser is open.
    site.handle("GET", "/login", [this](const quarn::testing::RecordedRequest&) {
      Reply reply = Reply::json(200, kPage);
      reply.content_type = "text/html";
      if (private_open.load()) {
        reply.headers.emplace_back("Set-Cookie", "login=yes; Path=/");
        ++login_visits;
      }
      return reply;
    });
  }
  void TearDown() override { sessions.stop_all_sessions(); }

  ValidatedClaim claim(const std::string& url, std::string owner = std::string(64, 'b'),
                       Value capture = Value()) {
    ValidatedClaim c;
    c.session_owner = std::move(owner);
    c.attempt = {uuid_v4(), registration.provider_registration_id, kWorker, std::string(64, 'a'),
                 std::string(64, 'c')};
    c.operation = std::string(kNavigate);
    c.origin_scope = "exact";
    c.request = {{"origin", site.origin()}, {"sessionId", "s1"}, {"url", url}};
    if (!capture.is_null()) {
      c.request["capture"] = capture;
      c.request["relay"] = attempts.relay().recipient_json();
      auto relay =
          trust::read_relay_recipient(attempts.relay().recipient_json(), json::Unknown::Reject);
      c.capture = CaptureRequest{*relay, std::nullopt};
    }
    return c;
  }
  std::expected<void, std::string> run(const ValidatedClaim& c) {
    BrowserAttempt attempt{.bridge_executable = std::string(QUARN_BRIDGE_PATH),
                           .registration = registration,
                           .device_token = token,
                           .transport = ctx,
                           .dispatch_stop = [] { return false; },
                           .sessions = sessions,
                           .wait = wait};
    return execute_claimed(c, attempt);
  }
  Value last_report(const ValidatedClaim& c) {
    auto reports = service.requests(
        "POST", "/api/desktop/local/attempts/" + c.attempt.attempt_id + "/terminal");
    return reports.empty() ? Value() : Value::parse(reports.back().body);
  }
  // The pid of the profile's idle sidecar, which stays in the map.
  pid_t idle_sidecar_pid() {
    auto idle = sessions.take_idle(registration.profile_root);
    if (!idle) return -1;
    const pid_t pid = idle->sidecar->pid();
    sessions.retain_sidecar(registration.profile_root, idle->generation, std::move(idle->sidecar));
    return pid;
  }
  std::set<pid_t> browsers() {
    return processes_naming("--user-data-dir=" + registration.profile_root);
  }
};

TEST_F(ChromiumTest, CapturesThePageAsItLooks) {
  auto captured = claim(site.url("/"), std::string(64, 'b'),
                        {{"viewport", {{"width", 320}, {"height", 320}}}, {"colorScheme", "dark"}});
  ASSERT_TRUE(run(captured));
  ASSERT_EQ(attempts.opened().size(), 1u);
  auto image = decode_png(attempts.opened()[0].plaintext);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 320);
  EXPECT_EQ(image->height, 320);
  for (auto [x, y] : {std::pair{0, 0}, std::pair{160, 160}, std::pair{319, 319}}) {
    EXPECT_EQ(image->at(x, y), (std::array<int, 3>{255, 0, 0})) << x << "," << y;
  }
  const Value result = last_report(captured)["evidence"]["result"];
  EXPECT_EQ(result["width"], 320);
  EXPECT_EQ(result["height"], 320);
  EXPECT_EQ(result["url"], site.url("/"));
  EXPECT_EQ(result["title"], "dark|") << "the page saw the dark scheme";
  EXPECT_EQ(sessions.idle_count(), 1u);
}

TEST_F(ChromiumTest, ATitleWithALoneSurrogateArrivesWithAReplacementCharacter) {
  auto navigated = claim(site.url("/lone"));
  ASSERT_TRUE(run(navigated));
  const Value result = last_report(navigated)["evidence"]["result"];
  EXPECT_EQ(result["url"], site.url("/lone"));
  EXPECT_EQ(result["title"], "a\xEF\xBF\xBD" "b");
}

TEST_F(ChromiumTest, StoredCookiesReachOnlyTheirOwner) {
  scratch.file("shared/state.json",
               R"({"cookies":[{"name":"c","value":"v","url":")" + site.url("/") + R"("}]})");
  auto with_state = claim(site.url("/"), std::string(64, 'b'), Value::object());
  with_state.capture->storage_state = StorageStateLocation{scratch / "shared", "state.json"};
  ASSERT_TRUE(run(with_state));
  EXPECT_EQ(last_report(with_state)["evidence"]["result"]["title"], "light|c=v");

  auto other_owner = claim(site.url("/"), std::string(64, 'd'), Value::object());
  ASSERT_TRUE(run(other_owner));
  EXPECT_EQ(last_report(other_owner)["evidence"]["result"]["title"], "light|");
}

TEST_F(ChromiumTest, OneSidecarAndOneBrowserServeAttemptsInARow) {
  auto first = claim(site.url("/"));
  ASSERT_TRUE(run(first));
  EXPECT_EQ(last_report(first)["evidence"]["status"], "succeeded");
  const std::set<pid_t> browser_pids = browsers();
  ASSERT_FALSE(browser_pids.empty());
  const pid_t sidecar = idle_sidecar_pid();

  auto second = claim(site.url("/"));
  ASSERT_TRUE(run(second));
  EXPECT_EQ(browsers(), browser_pids);
  EXPECT_EQ(idle_sidecar_pid(), sidecar);

  // A redirect to another origin ends the exact-scope attempt as failed.
  auto redirected = claim(site.url("/away"));
  ASSERT_TRUE(run(redirected));
  const Value evidence = last_report(redirected)["evidence"];
  EXPECT_EQ(evidence["status"], "failed");
  EXPECT_EQ(evidence["error"], Value::parse(R"({"code":"browser_origin_refused"})"));
  EXPECT_TRUE(other.requests("GET", "/").empty()) << "the other origin was never asked";

  // Dropping the sidecar leaves no browser of the profile behind.
  sessions.stop_all_sessions();
  for (int i = 0; i < 1000 && !browsers().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(browsers().empty());
}

TEST_F(ChromiumTest, CancelDuringALoadThatNeverCompletes) {
  // A port that accepts connections and never answers.
  const std::string port_file = scratch / "port";
  auto listener = ChildProcess::spawn({.program = TCP_LISTENER_PATH, .arguments = {port_file}});
  ASSERT_TRUE(listener);
  for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(10ms);
  unsigned port = 0;
  std::ifstream(port_file) >> port;
  ASSERT_NE(port, 0u);

  auto hanging = claim("http://127.0.0.1:" + std::to_string(port) + "/");
  hanging.request["origin"] = "http://127.0.0.1:" + std::to_string(port);
  service.on("POST", "/api/desktop/local/attempts/" + hanging.attempt.attempt_id + "/heartbeat",
             Reply::json(200, R"({"control":"stop"})"));
  wait.quiet_after(1);
  wait.quiet_patience = 2000ms;
  const SteadyTime started = time.steady_now();
  ASSERT_TRUE(run(hanging));
  EXPECT_EQ(last_report(hanging)["evidence"]["status"], "canceled");
  EXPECT_LT(time.steady_now() - started, 60s);
}

TEST_F(ChromiumTest, PrivateInputUsesASeparateBrowserAndKeepsOnlyTheLogin) {
  ClockEventWait real_wait(system_clock());
  auto control = [&](std::string_view command, std::string_view value = "") {
    return human_control(sessions, real_wait, system_clock(), registration.profile_root, command,
                         value);
  };
  auto title_now = [&] {
    auto looked = claim(site.url("/"), std::string(64, 'b'), Value::object());
    EXPECT_TRUE(run(looked));
    return last_report(looked)["evidence"]["result"]["title"];
  };
  ASSERT_TRUE(run(claim(site.url("/login"))));
  auto listed = control("list");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, Value::parse(R"({"sessions":[{"sessionId":"s1","origin":")" + site.origin() +
                                  R"("}]})"));

  const std::string owners = registration.profile_root + ".private-owners";
  for (const char* ending : {"cancel", "finish"}) {
    SCOPED_TRACE(ending);
    ASSERT_TRUE(run(claim(site.url("/login"))));
    private_open = true;
    auto begun = control("begin", "s1");
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ((*begun)["state"], "private") << begun->dump();
    std::vector<std::filesystem::path> markers;
    for (const auto& entry : std::filesystem::directory_iterator(owners)) markers.push_back(entry);
    ASSERT_EQ(markers.size(), 1u);
    const std::string name = markers[0].filename();
    EXPECT_TRUE(name.starts_with("private-input-"));
    EXPECT_TRUE(std::filesystem::is_directory(registration.profile_root + "/" + name));
    std::ifstream in(markers[0]);
    const Value marker = Value::parse(in);
    const auto group = marker["processGroupId"].get<std::uint32_t>();
    EXPECT_EQ(private_group_is_running(group), true);
    EXPECT_EQ(control("status"), Value::parse(R"({"state":"private","sessionId":"s1"})"));
    for (int i = 0; i < 500 && login_visits.load() < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(login_visits.load(), 1) << "the private browser opened the session's page";

    auto ended = control(ending);
    private_open = false;
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, Value::parse(R"({"state":"idle"})"));
    EXPECT_FALSE(std::filesystem::exists(markers[0]));
    EXPECT_FALSE(std::filesystem::exists(registration.profile_root + "/" + name));
    bool running = true;
    for (int i = 0; i < 500 && running; ++i) {
      running = private_group_is_running(group).value_or(true);
      if (running) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(running);
    // A cancel keeps nothing of the private browser; a finish keeps the site's login.
    EXPECT_EQ(title_now(), std::string(ending) == "cancel" ? "light|" : "light|login=yes");
    login_visits = 0;
  }
}

}  // namespace browser_chromium_test
}  // namespace quarn::browser_attempts
