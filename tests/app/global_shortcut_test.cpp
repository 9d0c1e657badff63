#include <gtest/gtest.h>

#include "app/shell.h"

namespace quarn::app {
namespace {

TEST(GlobalShortcut, ActsOncePerPress) {
  const std::string recorder = kRecorderShortcut;
  struct Case {
    const char* what;
    std::vector<ShortcutEvent> events;
    int actions;
  };
  const Case cases[] = {
      {"press and release", {{recorder, true}, {recorder, false}}, 1},
      {"auto-repeat while held",
       {{recorder, true}, {recorder, true}, {recorder, true}, {recorder, false}},
       1},
      {"two separate presses",
       {{recorder, true}, {recorder, false}, {recorder, true}, {recorder, false}},
       2},
      {"lone release", {{recorder, false}}, 0},
      {"another shortcut", {{"<Ctrl>q", true}, {"<Ctrl>q", false}}, 0},
  };
  for (const auto& c : cases) {
    int actions = 0;
    GlobalShortcutHandler handler([&] { ++actions; });
    for (const auto& e : c.events) handler.handle(e);
    EXPECT_EQ(actions, c.actions) << c.what;
  }
}

}  // namespace
}  // namespace quarn::app
