#include "recorder/meeting_detect.h"

#include <gtest/gtest.h>

#include <functional>

namespace quarn::meeting_detect {
namespace {

using Kind = DetectorEvent::Kind;
constexpr std::int32_t kOwnPid = 4242;

MicClient app(std::string bundle_id, std::int32_t pid = 100) {
  return MicClient{std::move(bundle_id), std::nullopt, 0, pid};
}

DetectorInput ready() {
  DetectorInput input;
  input.own_pid = kOwnPid;
  input.eligible = true;
  return input;
}

std::string describe(const std::vector<DetectorEvent>& events) {
  static const char* names[] = {"Prompt", "PromptWithdrawn", "CallEnded", "CallResumed",
                                "AutoStop"};
  std::string out;
  for (const auto& e : events) {
    out += std::string(names[static_cast<int>(e.kind)]) + "(" + e.app;
    if (e.kind == Kind::CallEnded) out += "," + std::to_string(e.stop_at_ms);
    out += ") ";
  }
  return out;
}

TEST(AppCatalog, Resolve) {
  const auto& catalog = AppCatalog::builtin();
  ASSERT_EQ(catalog.apps().size(), 20u);
  struct Case {
    const char* bundle_id;
    const char* key;  // nullptr: no match
  };
  const Case cases[] = {
      {"us.zoom.xos", "zoom"},
      {"US.ZOOM.XOS", "zoom"},
      {"us.zoom.xosx", nullptr},  // no dot after the matched identifier
      {"us.zoom.xos.helper", "zoom"},
      {"com.google.Chrome.helper", "chrome"},
      {"com.microsoft.teams2", "teams"},
      {"com.microsoft.teams.renderer", "teams"},
      {"5zsl2cju2t.com.dingtalk.meeting", "dingtalk"},
      {"one.quarn.x", nullptr},
      {"ONE.QUARN.desktop", nullptr},
      {"", nullptr},
      {"org.example.unknown", nullptr},
  };
  for (const auto& c : cases) {
    const KnownApp* found = catalog.resolve(c.bundle_id);
    if (c.key == nullptr) {
      EXPECT_EQ(found, nullptr) << c.bundle_id << " -> " << found->key;
    } else {
      ASSERT_NE(found, nullptr) << c.bundle_id;
      EXPECT_EQ(found->key, c.key) << c.bundle_id;
    }
  }
  EXPECT_EQ(catalog.find("tencent_meeting")->names.zh_tw, "騰訊會議");
  EXPECT_EQ(catalog.find("feishu")->names.zh_cn, "飞书／Lark");
}

TEST(Detector, ClientsMapThroughTheirResponsibleApplication) {
  struct Case {
    const char* name;
    MicClient client;
    const char* key;  // nullptr: ignored
  };
  const Case cases[] = {
      {"helper of chrome", {"com.example.helper", "com.google.Chrome", 77, 100}, "chrome"},
      {"own id first", {"us.zoom.xos", "com.google.Chrome", 77, 100}, "zoom"},
      {"responsible is this process", {"us.zoom.xos", "", kOwnPid, 100}, nullptr},
      {"responsible of our family", {"us.zoom.xos", "one.quarn.desktop", 77, 100}, nullptr},
      {"this process", {"us.zoom.xos", std::nullopt, 0, kOwnPid}, nullptr},
      {"own family", {"one.quarn.desktop", std::nullopt, 0, 100}, nullptr},
      {"unknown", {"", "org.example", 77, 100}, nullptr},
  };
  for (const auto& c : cases) {
    Detector detector;
    MicClient clients[] = {c.client};
    detector.on_snapshot(1000, clients, ready());
    if (c.key == nullptr) {
      EXPECT_TRUE(detector.seen().empty()) << c.name;
    } else {
      EXPECT_TRUE(detector.seen().contains(c.key)) << c.name;
    }
  }
}

// One scenario: snapshots at given times with the clients present and the caller's input,
// each with the events it must give.
struct Step {
  std::uint64_t at;
  std::vector<const char*> present;  // bundle identifiers
  std::vector<DetectorEvent> events;
  std::function<void(DetectorInput&)> input = {};
  std::function<void(Detector&)> before = {};
};

void play(const char* name, const std::vector<Step>& steps) {
  Detector detector;
  int index = 0;
  for (const auto& step : steps) {
    if (step.before) step.before(detector);
    DetectorInput input = ready();
    if (step.input) step.input(input);
    std::vector<MicClient> clients;
    std::int32_t pid = 100;
    for (const char* id : step.present) clients.push_back(app(id, pid++));
    auto events = detector.on_snapshot(step.at, clients, input);
    EXPECT_EQ(describe(events), describe(step.events)) << name << ", step " << index;
    ++index;
  }
}

TEST(Detector, Prompts) {
  const char* zoom = "us.zoom.xos";
  const char* teams = "com.microsoft.teams";
  auto muted = [](DetectorInput& in) { in.muted = {"zoom"}; };
  auto busy = [](DetectorInput& in) { in.busy = true; };
  play("prompt after 3 s", {{0, {zoom}, {}},
                            {2999, {zoom}, {}},
                            {3000, {zoom}, {{Kind::Prompt, "zoom"}}},
                            {5000, {zoom}, {}}});
  play("tie goes to the smaller key, the other once the first is withdrawn",
       {{0, {zoom, teams}, {}},
        {3000, {zoom, teams}, {{Kind::Prompt, "teams"}}},
        {5000, {zoom, teams}, {}},
        {7000, {zoom}, {{Kind::PromptWithdrawn, "teams"}, {Kind::Prompt, "zoom"}}}});
  play("the other once the first is dismissed", {{0, {zoom, teams}, {}},
                                                 {3000, {zoom, teams}, {{Kind::Prompt, "teams"}}},
                                                 {5000,
                                                  {zoom, teams},
                                                  {{Kind::Prompt, "zoom"}},
                                                  {},
                                                  [](Detector& d) { d.dismiss_prompt("teams"); }},
                                                 {7000, {zoom, teams}, {}}});
  play("muted never, unmuted at the next snapshot", {{0, {zoom}, {}, muted},
                                                     {3000, {zoom}, {}, muted},
                                                     {9000, {zoom}, {}, muted},
                                                     {11000, {zoom}, {{Kind::Prompt, "zoom"}}}});
  play("busy clears the prompt without an event and spends the run",
       {{0, {zoom}, {}},
        {3000, {zoom}, {{Kind::Prompt, "zoom"}}},
        {5000, {zoom}, {}, busy},
        {7000, {zoom}, {}},
        {9000, {}, {}},
        {11000, {zoom}, {}},
        {14000, {zoom}, {{Kind::Prompt, "zoom"}}}});
  play("not eligible or prompts off: nothing, and the run is not spent",
       {{0, {zoom}, {}, [](DetectorInput& in) { in.eligible = false; }},
        {3000, {zoom}, {}, [](DetectorInput& in) { in.prompts_enabled = false; }},
        {5000, {zoom}, {{Kind::Prompt, "zoom"}}}});
  play("withdrawn when the application leaves; a new run prompts again",
       {{0, {zoom}, {}},
        {3000, {zoom}, {{Kind::Prompt, "zoom"}}},
        {5000, {}, {{Kind::PromptWithdrawn, "zoom"}}},
        {6000, {zoom}, {}},
        {9000, {zoom}, {{Kind::Prompt, "zoom"}}}});
}

TEST(Detector, TrackedCall) {
  const char* zoom = "us.zoom.xos";
  auto lease = [](DetectorInput& in) {
    in.active_lease_id = "rec-1";
    in.busy = true;
  };
  auto track = [](Detector& d) { d.track_recording("zoom", "rec-1"); };
  play("silence ends the call, then one auto stop",
       {{0, {zoom}, {}, lease, track},
        {1000, {}, {}, lease},
        {20998, {}, {}, lease},
        {21000, {}, {{Kind::CallEnded, "zoom", 81000}}, lease},
        {23000, {}, {}, lease},
        {80999, {}, {}, lease},
        {81000, {}, {{Kind::AutoStop, "zoom"}}, lease},
        {83000, {}, {}, lease},
        {200000, {}, {}, lease}});
  play("any catalog application resumes the call; a later silence waits anew",
       {{0, {}, {}, lease, track},
        {20000, {}, {{Kind::CallEnded, "zoom", 80000}}, lease},
        {22000, {"com.google.Chrome"}, {{Kind::CallResumed, "zoom"}}, lease},
        {24000, {}, {}, lease},
        {43998, {}, {}, lease},
        {44000, {}, {{Kind::CallEnded, "zoom", 104000}}, lease}});
  play("a lease never seen survives one snapshot without it",
       {{0, {}, {}, {}, track},
        {2000, {}, {}, lease},  // still tracked: silence counts from here
        {21999, {}, {}, lease},
        {22000, {}, {{Kind::CallEnded, "zoom", 82000}}, lease}});
  play("a lease never seen is dropped at the second snapshot without it",
       {{0, {}, {}, {}, track}, {2000, {}, {}}, {22000, {}, {}, lease}, {42000, {}, {}, lease}});
  play("a lease seen once is dropped at the first snapshot without it",
       {{0, {}, {}, lease, track}, {2000, {}, {}}, {22000, {}, {}, lease}, {42000, {}, {}, lease}});
  play("another lease drops it",
       {{0, {}, {}, lease, track},
        {2000, {}, {}, [](DetectorInput& in) { in.active_lease_id = "rec-2"; }},
        {40000, {}, {}, lease}});

  Detector detector;
  detector.track_recording("zoom", "rec-1");
  detector.on_snapshot(0, {}, {});
  ASSERT_TRUE(detector.tracked().has_value());
  EXPECT_EQ(detector.tracked()->missed_snapshots, 1);
  detector.stop_tracking();
  EXPECT_FALSE(detector.tracked().has_value());
}

TEST(Detector, TrackingDismissesTheCallsPrompt) {
  Detector detector;
  MicClient zoom[] = {app("us.zoom.xos")};
  detector.on_snapshot(0, zoom, ready());
  ASSERT_EQ(describe(detector.on_snapshot(3000, zoom, ready())), "Prompt(zoom) ");
  detector.track_recording("zoom", "rec-1");
  EXPECT_FALSE(detector.prompt().has_value());
  EXPECT_TRUE(detector.seen().at("zoom").prompted);
  EXPECT_EQ(detector.tracked()->lease_id, "rec-1");
}

}  // namespace
}  // namespace quarn::meeting_detect
