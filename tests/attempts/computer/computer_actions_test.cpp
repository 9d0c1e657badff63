#include "attempts/computer/computer_actions.h"

#include <gtest/gtest.h>

#include "fake_computer.h"

namespace quarn::computer {
namespace {

using testing::FakeAccessibility;
using testing::FakeElement;
using testing::FakeInput;
using testing::FakeWindows;

constexpr std::uint64_t kVersion = 1000;

// Decodes and checks an action as the claim check does: false for any refusal.
bool accepted(const std::string& text) {
  auto value = json::parse_object(text);
  if (!value) return false;
  auto action = decode_action(*value);
  return action && validate_action(*action, kVersion);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string text_action(const std::string& text) {
  json::Value v = {{"kind", "type"}, {"text", text}};
  return json::write_compact(v).value();
}

std::string key_action(const std::string& key) {
  json::Value v = {{"kind", "keypress"}, {"key", key}};
  return json::write_compact(v).value();
}

std::string click_on(const std::string& target) {
  return R"({"kind":"click","target":)" + target + "}";
}

TEST(ComputerActions, LimitsAndDecoding) {
  const std::string role128 = repeat("r", 128);
  struct Case {
    std::string request;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"kind":"snapshot"})", true},
      {R"({"kind":"snapshot","text":"x"})", true},
      {R"({"kind":"focus","anything":[1]})", true},
      {R"({"kind":"Snapshot"})", false},
      {R"({"kind":"drag"})", false},
      {R"({"text":"x"})", false},
      {text_action(repeat("a", 180'000)), true},
      {text_action(repeat("a", 180'001)), false},
      {text_action(std::string("a\0b", 3)), false},
      {text_action("tab\tand\nline"), true},
      {text_action(""), true},
      {R"({"kind":"type","text":"x","target":null})", true},
      {R"({"kind":"type"})", false},
      {R"({"kind":"type","text":"x","extra":1})", false},
      {key_action(repeat("k", 64)), true},
      {key_action(repeat("k", 65)), false},
      {key_action(repeat("\xE2\x9C\x93", 22)), false},  // 66 bytes
      {key_action(repeat("\xE2\x9C\x93", 21)), true},   // 63 bytes
      {key_action(""), false},
      {key_action("a\tb"), false},
      {key_action("f1"), true},  // refused only when run
      {R"({"kind":"scroll","delta_x":100000,"delta_y":-100000})", true},
      {R"({"kind":"scroll","delta_x":100001,"delta_y":0})", false},
      {R"({"kind":"scroll","delta_x":0,"delta_y":-100001})", false},
      {R"({"kind":"scroll","delta_x":-9223372036854775808,"delta_y":0})", false},
      {R"({"kind":"scroll","delta_x":9223372036854775808,"delta_y":0})", false},
      {R"({"kind":"scroll","delta_x":1})", false},
      {R"({"kind":"scroll","delta_x":1.5,"delta_y":0})", false},
      {click_on(R"({"kind":"point","x":100000,"y":0,"observation_version":1000})"), true},
      {click_on(R"({"kind":"point","x":-1,"y":0,"observation_version":1000})"), false},
      {click_on(R"({"kind":"point","x":0,"y":100001,"observation_version":1000})"), false},
      {click_on(R"({"kind":"point","x":0,"y":0,"observation_version":1001})"), false},
      {click_on(R"({"kind":"point","x":0,"y":0,"observation_version":999})"), false},
      {click_on(R"({"kind":"point","x":0,"y":0,"observation_version":-1000})"), false},
      {click_on(R"({"kind":"point","x":10.0,"y":0,"observation_version":1000})"), false},
      {click_on(R"({"kind":"point","x":"10","y":0,"observation_version":1000})"), false},
      {click_on(R"({"kind":"point","x":1,"y":0,"observation_version":1000,"z":0})"), false},
      {click_on(R"({"kind":"Point","x":1,"y":0,"observation_version":1000})"), false},
      {click_on(R"({"kind":"accessibility","role":")" + role128 + R"("})"), true},
      {click_on(R"({"kind":"accessibility","role":")" + role128 + R"(r"})"), false},
      {click_on(R"({"kind":"accessibility","role":""})"), false},
      {click_on(R"({"kind":"accessibility","role":"button","name":null})"), true},
      {click_on(R"({"kind":"accessibility","role":"button","name":""})"), false},
      {click_on(R"({"kind":"accessibility","role":"button","name":"a\u0085b"})"), false},
      {click_on(R"({"kind":"accessibility","role":"button","name":")" + repeat("n", 1024) +
                R"("})"),
       true},
      {click_on(R"({"kind":"accessibility","role":"button","name":")" + repeat("n", 1025) +
                R"("})"),
       false},
      {R"({"kind":"click"})", false},
      {R"({"kind":"click","target":null})", false},
      {R"({"kind":"click","target":{"kind":"point","x":1,"y":1,"observation_version":1000},)"
       R"("text":"x"})",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted(c.request), c.accepted) << c.request.substr(0, 120);
  }
}

TEST(ComputerActions, SurfaceDecodingAndLimits) {
  struct Case {
    std::string surface;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"bundleId":"org.example","windowId":"42","observationVersion":7})", true},
      {R"({"bundleId":"org.example","windowId":"42","observationVersion":0})", false},
      {R"({"bundleId":"","windowId":"42","observationVersion":7})", false},
      {R"({"bundleId":"org.example","windowId":")" + repeat("1", 129) +
           R"(","observationVersion":7})",
       false},
      {R"({"bundleId":")" + repeat("b", 512) + R"(","windowId":"42","observationVersion":7})",
       true},
      {R"({"bundleId":"org.example","windowId":"42","observationVersion":7,"x":1})", false},
      {R"({"bundleId":"org.example","windowId":42,"observationVersion":7})", false},
  };
  for (const auto& c : cases) {
    auto value = json::parse_object(c.surface);
    ASSERT_TRUE(value.has_value());
    auto surface = decode_surface(*value);
    EXPECT_EQ(surface && validate_surface(*surface), c.accepted) << c.surface.substr(0, 100);
  }
}

TEST(ComputerActions, TextChunksKeepSurrogatePairsWhole) {
  auto chunks = text_chunks(repeat("a", 257));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 256u);
  EXPECT_EQ(chunks[1].size(), 1u);

  // A clef (two units) starting at unit 255 moves whole into the second chunk.
  chunks = text_chunks(repeat("a", 255) + "\xF0\x9D\x84\x9E" + "b");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 255u);
  EXPECT_EQ(chunks[1], (std::u16string{0xD834, 0xDD1E, u'b'}));
  EXPECT_TRUE(text_chunks("").empty());
}

TEST(ComputerActions, KeyNamesAndScrollClicks) {
  EXPECT_EQ(key_symbol("Enter"), "Return");
  EXPECT_EQ(key_symbol("ESCAPE"), "Escape");
  EXPECT_EQ(key_symbol("ArrowUp"), "Up");
  EXPECT_EQ(key_symbol("delete"), "BackSpace");
  EXPECT_EQ(key_symbol("ForwardDelete"), "Delete");
  for (const char* refused : {"f1", "a", "pageup", "home", "cmd+a", "enter "}) {
    EXPECT_EQ(key_symbol(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(scroll_clicks(0), 0u);
  EXPECT_EQ(scroll_clicks(1), 1u);
  EXPECT_EQ(scroll_clicks(-59), 1u);
  EXPECT_EQ(scroll_clicks(60), 2u);
  EXPECT_EQ(scroll_clicks(120), 3u);
  EXPECT_EQ(scroll_clicks(-100'000), 2500u);
}

class Execution : public ::testing::Test {
 protected:
  NativeWindow window{.bundle_id = "org.example.app",
                      .window_id = "77",
                      .app_name = "app",
                      .title = "Main",
                      .frame = {10, 20, 300, 200},
                      .owner_pid = 500};
  FakeWindows windows;
  FakeInput input;
  FakeAccessibility accessibility;
  ComputerDesktop desktop{windows, input, accessibility};

  std::expected<void, std::string> run(const std::string& request) {
    auto action = decode_action(json::parse_object(request).value());
    EXPECT_TRUE(action.has_value()) << request;
    return execute_action(desktop, window, *action);
  }
};

TEST_F(Execution, DispatchActivatesFirstAndSendsTheAction) {
  struct Case {
    std::string request;
    std::vector<std::string> sent;
    int activations;
  };
  const Case cases[] = {
      {R"({"kind":"snapshot"})", {}, 0},
      {R"({"kind":"focus"})", {}, 1},
      {click_on(R"({"kind":"point","x":0,"y":0,"observation_version":1})"),
       {"click 10.000000 20.000000"},
       1},
      {click_on(R"({"kind":"point","x":300,"y":200,"observation_version":1})"),
       {"click 310.000000 220.000000"},
       1},
      {R"({"kind":"type","text":"hi","target":{"kind":"point","x":5,"y":6,)"
       R"("observation_version":1}})",
       {"click 15.000000 26.000000", "type 2"},
       2},
      {text_action(""), {}, 1},
      {key_action("Enter"), {"key Return"}, 1},
      {R"({"kind":"scroll","delta_x":-40,"delta_y":120})", {"scroll 5 3", "scroll 6 1"}, 1},
  };
  for (const auto& c : cases) {
    input.sent.clear();
    windows.activated.clear();
    EXPECT_TRUE(run(c.request).has_value()) << c.request;
    EXPECT_EQ(input.sent, c.sent) << c.request;
    EXPECT_EQ(static_cast<int>(windows.activated.size()), c.activations) << c.request;
  }
}

TEST_F(Execution, RefusalsComeAfterActivationAndSendNothing) {
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {click_on(R"({"kind":"point","x":301,"y":0,"observation_version":1})"),
       "Computer coordinate is outside the authorized window"},
      {click_on(R"({"kind":"point","x":0,"y":201,"observation_version":1})"),
       "Computer coordinate is outside the authorized window"},
      {key_action("f1"), "Computer key is unsupported"},
      {R"({"kind":"scroll","delta_x":2147483648,"delta_y":2147483648})",
       "Computer horizontal scroll is out of range"},
      {R"({"kind":"scroll","delta_x":0,"delta_y":-2147483649})",
       "Computer vertical scroll is out of range"},
      {R"({"kind":"type","text":"hi","target":{"kind":"point","x":999,"y":0,)"
       R"("observation_version":1}})",
       "Computer coordinate is outside the authorized window"},
  };
  for (const auto& c : cases) {
    windows.activated.clear();
    EXPECT_EQ(run(c.request).error(), c.error) << c.request;
    EXPECT_TRUE(input.sent.empty()) << c.request;
    EXPECT_EQ(windows.activated.size(), 1u) << c.request;
  }
  windows.alive[500] = false;
  EXPECT_EQ(run(key_action("enter")).error(), "Computer application is no longer running");
  EXPECT_TRUE(input.sent.empty());
}

TEST_F(Execution, InputStopsWhereItWouldReachAnotherWindow) {
  // Another window over the point, or under the pointer for a scroll: nothing goes out.
  windows.pointer_reaches = false;
  EXPECT_EQ(run(click_on(R"({"kind":"point","x":5,"y":6,"observation_version":1})")).error(),
            "Computer input would reach another window");
  EXPECT_EQ(run(R"({"kind":"scroll","delta_x":0,"delta_y":120})").error(),
            "Computer input would reach another window");
  EXPECT_EQ(windows.pointer_checks,
            (std::vector<std::optional<ScreenPoint>>{ScreenPoint{15, 26}, std::nullopt}));
  EXPECT_TRUE(input.sent.empty());

  // The focus is asked for before each chunk of text and before a key: typing stops at the
  // chunk after it moved.
  windows.focus_checks_held = 1;
  EXPECT_EQ(run(text_action(std::string(600, 'a'))).error(),
            "Computer authorized window lost the keyboard focus");
  EXPECT_EQ(input.sent, (std::vector<std::string>{"type 256"}));
  EXPECT_EQ(run(key_action("Enter")).error(), "Computer authorized window lost the keyboard focus");
  EXPECT_EQ(input.sent, (std::vector<std::string>{"type 256"}));
}

// A fake tree built from (id, role, title, description) rows.
std::shared_ptr<FakeElement> element(std::string id, std::optional<std::string> role,
                                     std::optional<std::string> title = std::nullopt,
                                     std::optional<std::string> description = std::nullopt,
                                     std::optional<std::string> value = std::nullopt) {
  auto e = std::make_shared<FakeElement>();
  e->id = std::move(id);
  e->role_ = std::move(role);
  e->title_ = std::move(title);
  e->description_ = std::move(description);
  e->value_ = std::move(value);
  return e;
}

std::string found_id(Accessibility& accessibility, const NativeWindow& window,
                     std::string_view role, std::optional<std::string> name = std::nullopt) {
  auto found = find_accessibility_element(accessibility, window, role, name);
  if (!found) return found.error();
  return static_cast<FakeElement&>(**found).id;
}

TEST(ComputerAccessibility, RoleRules) {
  struct Case {
    const char* element;
    const char* requested;
    bool matches;
  };
  const Case cases[] = {
      {"AXButton", "button", true},     {"button", "button", true},
      {"Button", "button", true},       {"Button", "AXButton", true},
      {"AXButton", "axbutton", true},   {"Button", "axbutton", false},
      {"axbutton", "button", false},    {"AX", "", true},
      {"AXTextField", "button", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_matches(c.element, c.requested), c.matches) << c.element << " ~ " << c.requested;
  }
}

TEST(ComputerAccessibility, SearchOrderLabelsAndLimits) {
  NativeWindow window{.title = "Main", .owner_pid = 1};
  FakeAccessibility accessibility;
  auto root = element("root", "AXWindow", "Main");
  auto first = element("first", "AXButton", "Save");
  auto second = element("second", "AXButton", "Save");
  auto hidden = element("hidden", "AXButton", "", "Open");
  auto described = element("described", "AXButton", std::nullopt, "Close");
  auto valued = element("valued", "AXTextField", std::nullopt, std::nullopt, "query");
  auto group = element("group", "AXGroup");
  group->children_ = {described, valued};
  root->children_ = {first, hidden, group, second};
  accessibility.windows_of_app = {root, element("other", "AXWindow", "Other")};

  EXPECT_EQ(found_id(accessibility, window, "button", "Save"), "second") << "later sibling wins";
  EXPECT_EQ(found_id(accessibility, window, "window"), "root");
  EXPECT_EQ(found_id(accessibility, window, "button", "Close"), "described");
  EXPECT_EQ(found_id(accessibility, window, "AXTextField", "query"), "valued");
  EXPECT_EQ(found_id(accessibility, window, "button", "Open"),
            "Computer accessibility target was not found")
      << "an empty title hides the description";
  EXPECT_EQ(found_id(accessibility, window, "button", "save"),
            "Computer accessibility target was not found");

  // Window choice: an empty title needs exactly one window; a shared title is ambiguous.
  NativeWindow untitled{.title = "", .owner_pid = 1};
  EXPECT_EQ(found_id(accessibility, untitled, "button"),
            "Authorized window does not have one unique Accessibility window");
  accessibility.windows_of_app = {root};
  EXPECT_EQ(found_id(accessibility, untitled, "button", "Save"), "second");
  accessibility.windows_of_app = {root, element("twin", "AXWindow", "Main")};
  EXPECT_EQ(found_id(accessibility, window, "button"),
            "Authorized window does not have one unique Accessibility window");
  accessibility.failure = "Computer accessibility application is unavailable";
  EXPECT_EQ(found_id(accessibility, window, "button"),
            "Computer accessibility application is unavailable");
}

TEST(ComputerAccessibility, TheSearchExaminesAtMost5000Elements) {
  NativeWindow window{.title = "Big", .owner_pid = 1};
  auto tree_of = [](int elements, bool with_match) {
    // A root and a flat row of children, examined from the last one back.
    auto root = element("root", "AXWindow", "Big");
    for (int i = 1; i < elements; ++i) {
      const bool match = with_match && i == 1;  // examined last
      root->children_.push_back(element("e" + std::to_string(i), match ? "AXButton" : "AXCell"));
    }
    return root;
  };
  FakeAccessibility accessibility;
  accessibility.windows_of_app = {tree_of(5000, true)};
  EXPECT_EQ(found_id(accessibility, window, "button"), "e1") << "the 5000th element examined";
  accessibility.windows_of_app = {tree_of(5001, false)};
  EXPECT_EQ(found_id(accessibility, window, "button"), "Computer accessibility tree is too large");
  accessibility.windows_of_app = {tree_of(5000, false)};
  EXPECT_EQ(found_id(accessibility, window, "button"),
            "Computer accessibility target was not found");
}

TEST_F(Execution, AccessibilityTargetsPressOrFocusThenType) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto root = element("root", "AXWindow", "Main");
  auto button = element("ok", "AXButton", "OK");
  auto field = element("field", "AXTextField", "Name");
  auto stubborn = element("stubborn", "AXButton", "Stuck");
  stubborn->pressable = false;
  stubborn->focusable = false;
  for (auto& e : {root, button, field, stubborn}) e->log = log;
  root->children_ = {button, field, stubborn};
  accessibility.windows_of_app = {root};

  EXPECT_TRUE(run(click_on(R"({"kind":"accessibility","role":"button","name":"OK"})")));
  EXPECT_TRUE(run(R"({"kind":"type","text":"abc","target":{"kind":"accessibility",)"
                  R"("role":"AXTextField","name":"Name"}})"));
  EXPECT_EQ(*log, (std::vector<std::string>{"press ok", "focus field"}));
  EXPECT_EQ(input.sent, (std::vector<std::string>{"type 3"}));

  EXPECT_EQ(run(click_on(R"({"kind":"accessibility","role":"button","name":"Stuck"})")).error(),
            "Computer accessibility target does not support press");
  EXPECT_EQ(run(R"({"kind":"type","text":"x","target":{"kind":"accessibility",)"
                R"("role":"button","name":"Stuck"}})")
                .error(),
            "Computer accessibility target cannot receive focus");
  EXPECT_EQ(input.sent.size(), 1u) << "nothing typed after a failed focus";
}

}  // namespace
}  // namespace quarn::computer
