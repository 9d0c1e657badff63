#include "attempts/computer/computer_commands.h"

#include <gtest/gtest.h>

#include "common/ids.h"
#include "fake_computer.h"
#include "scratch_dir.h"

namespace quarn::computer {
namespace {

using json::Value;
using quarn::testing::ScratchDir;
using testing::FakeAccessibility;
using testing::FakeCaptureTools;
using testing::FakeInput;
using testing::FakeWindows;

// A PNG header for a 40 x 30 image and a few more bytes.
std::string png() {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x28\0\0\0\x1e", 24) + "pixels";
}

class ComputerCommandsTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  supervisor::PrivateInputGate gate{dir / "private-input"};
  FakeWindows windows;
  FakeInput input;
  FakeAccessibility accessibility;
  FakeCaptureTools capture;
  ComputerServices services{windows, input, accessibility, capture};
  supervisor::ComputerRuntimeStatus status{"probing", true, true};
  int asked = 0;
  ComputerCommandState state{[this] { return status; }, gate, services, [this] { ++asked; }};
  int guarded = 0;
  std::optional<std::string> refusal;
  CommandGuard guard = [this]() -> std::expected<void, std::string> {
    ++guarded;
    if (refusal) return std::unexpected(*refusal);
    return {};
  };
  const WindowRequest editor{"org.example.editor", "4242"};

  void SetUp() override {
    capture.captured = png();
    windows.windows = {ListedWindow{.window_number = 4242,
                                    .owner_pid = 100,
                                    .bundle_id = "org.example.editor",
                                    .app_name = "editor",
                                    .title = "Notes",
                                    .frame = NativeWindowFrame{0, 0, 640, 480}}};
  }
};

TEST_F(ComputerCommandsTest, TheRequestArgumentIsReadStrictly) {
  struct Case {
    const char* argument;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"bundleId":"a","windowId":"1"})", true},
      {R"({"bundleId":"a","windowId":"1","extra":true})", false},
      {R"({"bundleId":"a","windowId":1})", false},
      {R"({"bundleId":"a"})", false},
      {R"(["a","1"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_window_request(Value::parse(c.argument)).has_value(), c.accepted) << c.argument;
  }
}

TEST_F(ComputerCommandsTest, DiscoveryNeedsScreenConsentOnly) {
  Value listed = discover_computer_windows(guard, state).value();
  EXPECT_EQ(listed.at("permissions").dump(), R"({"screenRecording":true,"accessibility":true})");
  ASSERT_EQ(listed.at("windows").size(), 1u);
  EXPECT_EQ(listed.at("windows")[0].at("windowId"), "4242");

  status = {"permission_required", false, true};
  listed = discover_computer_windows(guard, state).value();
  EXPECT_EQ(listed.dump(),
            R"({"permissions":{"screenRecording":false,"accessibility":true},"windows":[]})");

  EXPECT_EQ(request_computer_permissions(guard, state).value().dump(),
            R"({"screenRecording":false,"accessibility":true})");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(guarded, 3);
}

TEST_F(ComputerCommandsTest, CaptureOutcomesGiveTheirUnitBack) {
  Value frame = capture_computer_window(guard, state, editor).value();
  EXPECT_EQ(frame.at("outcome"), "frame");
  EXPECT_EQ(frame.at("appName"), "editor");
  EXPECT_EQ(frame.at("title"), "Notes");
  EXPECT_EQ(frame.at("width"), 40);
  EXPECT_EQ(frame.at("height"), 30);
  const std::string encoded = frame.at("png");
  EXPECT_EQ(encoded, base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(png().data()),
                                             png().size())));
  const NativeWindow window = current_window(windows, "org.example.editor", "4242").value();
  const std::string bytes = png();
  EXPECT_EQ(
      frame.at("frameVersion"),
      screenshot_observation_version(
          window, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  std::vector<std::string> keys;
  for (auto it = frame.begin(); it != frame.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "appName", "title", "width", "height",
                                            "frameVersion", "png"}));

  EXPECT_EQ(capture_computer_window(guard, state, {"org.example.editor", "4243"}).value().dump(),
            R"({"outcome":"window_unavailable"})");
  capture.capture_result = std::unexpected("Computer screenshot capture failed");
  EXPECT_EQ(capture_computer_window(guard, state, editor).value().dump(),
            R"({"outcome":"capture_failed"})");
  status = {"permission_required", false, true};
  EXPECT_EQ(capture_computer_window(guard, state, editor).value().dump(),
            R"({"outcome":"permission_required","screenRecording":false,"accessibility":true})");
  EXPECT_EQ(gate.operations_in_flight.load(), 0u);
}

TEST_F(ComputerCommandsTest, PrivateInputStopsCapturesButNotDiscoveryOrFocus) {
  ASSERT_TRUE(gate.begin().has_value());
  const std::size_t captures = capture.paths.size();
  EXPECT_EQ(capture_computer_window(guard, state, editor).value().dump(),
            R"({"outcome":"capture_failed"})");
  EXPECT_EQ(capture.paths.size(), captures) << "nothing was captured";
  EXPECT_EQ(gate.operations_in_flight.load(), 0u);
  EXPECT_EQ(discover_computer_windows(guard, state).value().at("windows").size(), 1u);
  EXPECT_EQ(focus_computer_window(guard, state, editor).value(), Value(true));
  ASSERT_TRUE(gate.finish().has_value());
}

TEST_F(ComputerCommandsTest, FocusAndTheGuard) {
  EXPECT_EQ(focus_computer_window(guard, state, editor).value(), Value(true));
  EXPECT_EQ(windows.activated, (std::vector<std::string>{"4242"}));
  EXPECT_EQ(focus_computer_window(guard, state, {"org.example.editor", "1"}).value(), Value(false));
  windows.focus_works = false;
  EXPECT_EQ(focus_computer_window(guard, state, editor).error(),
            "Computer application could not be focused");

  refusal = "Desktop command denied for this window";
  windows.activated.clear();
  const int before = asked;
  EXPECT_EQ(focus_computer_window(guard, state, editor).error(), *refusal);
  EXPECT_EQ(discover_computer_windows(guard, state).error(), *refusal);
  EXPECT_EQ(request_computer_permissions(guard, state).error(), *refusal);
  EXPECT_EQ(capture_computer_window(guard, state, editor).error(), *refusal);
  EXPECT_TRUE(windows.activated.empty());
  EXPECT_EQ(asked, before);
}

}  // namespace
}  // namespace quarn::computer
