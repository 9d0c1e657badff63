// The whole application as a new user first meets it: the main window on the service page, not
// yet paired, and a clean exit.
#include "e2e_fixture.h"

namespace quarn::e2e {
namespace {

TEST_F(WholeApplication, ANewUsersRun) {
  launch();

  // The main window opens on the service page, which signs in and reaches the desktop.
  const std::optional<X11TestDisplay::Client> main = await_main_window();
  ASSERT_TRUE(main) << "no main window";
  json::Value status = invoke("get_runtime_status");
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["paired"], false);
  EXPECT_EQ(status["ok"]["deviceId"], nullptr);
  EXPECT_EQ(status["ok"]["bridgeState"], "not_configured");
  EXPECT_EQ(status["ok"]["runtimeActive"], false);
  EXPECT_EQ(status["ok"]["targetOrigin"], origin);
  EXPECT_GE(control("GET", "/control/status")["pageLoads"], 1);

  // On screen: the window at its configured size, the page's band inside it.
  EXPECT_EQ(x.size(main->window), std::make_pair(1280, 820));
  EXPECT_TRUE(eventually([&] { return page_shown(); }, 30s)) << "the page's band is not on screen";
  x.screenshot("e2e-main-window");
  // The run's processes are told by their environment: at least the application and its web
  // process carry the marker.
  EXPECT_GE(processes_marked(marker).size(), 2u);

  // Quit: the application ends well and leaves no process behind.
  quit();
}

}  // namespace
}  // namespace quarn::e2e
