#include "recorder/microphone_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/channel.h"
#include "fake_calling_window.h"

namespace quarn::recorder::testing {
namespace {

using quarn::testing::FakeCallingWindow;
using recorder_prefs::RecorderPrefs;
using recorder_prefs::SharedPrefs;

class MicrophoneCommandTest : public ::testing::Test {
 protected:
  std::vector<std::optional<std::string>> handed;  // what reached the capture
  std::shared_ptr<SharedPrefs> prefs = std::make_shared<SharedPrefs>(
      RecorderPrefs{}, [](const RecorderPrefs&) { return std::expected<void, std::string>(); });
  recorder_widget::RecorderWidget widget{
      prefs, [this](const std::optional<std::string>& name) { handed.push_back(name); }};
  FakeCallingWindow page{"main", std::string(service_origin(Channel::Production)) + "/x"};
  FakeCallingWindow other{"recorder-widget",
                          std::string(service_origin(Channel::Production)) + "/x"};

  static std::string text(const std::expected<json::Value, std::string>& result) {
    if (!result) return "error: " + result.error();
    return json::write_compact(*result).value_or("?");
  }
};

TEST_F(MicrophoneCommandTest, ListsTheDevicesOffTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id lister;
  auto list = [&] {
    lister = std::this_thread::get_id();
    return recording::MicrophoneList{{"USB Mic", "Built-in"}, "Built-in"};
  };
  EXPECT_EQ(text(recording_list_microphones(page, Channel::Production, widget, list)),
            R"({"devices":[{"name":"USB Mic"},{"name":"Built-in"}],"selected":null,)"
            R"("default":"Built-in"})");
  EXPECT_NE(lister, caller);

  // The preference is answered as stored, even when no device has that name.
  EXPECT_EQ(text(recording_set_microphone(page, Channel::Production, widget, "Gone Mic")),
            R"("Gone Mic")");
  EXPECT_EQ(text(recording_list_microphones(page, Channel::Production, widget,
                                            [] {
                                              return recording::MicrophoneList{{}, std::nullopt};
                                            })),
            R"({"devices":[],"selected":"Gone Mic","default":null})");

  auto failing = []() -> recording::MicrophoneList { throw std::runtime_error("no server"); };
  EXPECT_EQ(text(recording_list_microphones(page, Channel::Production, widget, failing)),
            "error: Microphone list is unavailable");
  EXPECT_EQ(text(recording_list_microphones(other, Channel::Production, widget, list)),
            "error: Desktop command denied for this window");
}

TEST_F(MicrophoneCommandTest, ChoosingStoresTheNameOrNone) {
  struct Case {
    std::optional<std::string> name;
    std::string answer;
  };
  const Case cases[] = {{"   ", "null"}, {" USB Mic ", R"(" USB Mic ")"}, {std::nullopt, "null"}};
  for (const Case& c : cases) {
    EXPECT_EQ(text(recording_set_microphone(page, Channel::Production, widget, c.name)), c.answer);
    EXPECT_EQ(handed.back(), prefs->get().microphone);
  }
  EXPECT_EQ(text(recording_set_microphone(other, Channel::Production, widget, "USB Mic")),
            "error: Desktop command denied for this window");
  EXPECT_EQ(prefs->get().microphone, std::nullopt);

  struct ReadCase {
    const char* json;
    std::optional<std::optional<std::string>> name;  // none: refused
  };
  const ReadCase reads[] = {
      {R"({"name":"A"})", std::optional<std::string>("A")},
      {R"({"name":null,"other":1})", std::optional<std::string>()},
      {R"({})", std::optional<std::string>()},
      {R"(["A"])", std::optional<std::string>("A")},
      {R"([null])", std::optional<std::string>()},
      {R"({"name":5})", std::nullopt},
      {R"(["A","B"])", std::nullopt},
      {R"("A")", std::nullopt},
  };
  for (const ReadCase& r : reads) {
    SCOPED_TRACE(r.json);
    auto read = read_set_microphone_request(json::parse_strict(r.json).value());
    ASSERT_EQ(read.has_value(), r.name.has_value());
    if (read) {
      EXPECT_EQ(*read, *r.name);
    }
  }
}

}  // namespace
}  // namespace quarn::recorder::testing
