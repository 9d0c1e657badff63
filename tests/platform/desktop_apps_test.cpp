#include "platform/desktop_apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "scratch_dir.h"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// Children of this process that have ended and wait to be reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent);
    zombies += state == 'Z' && parent == ::getpid() ? 1 : 0;
  }
  return zombies;
}

bool appears(const std::string& path) {
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(25ms);
  return std::filesystem::exists(path);
}

class DesktopAppsTest : public ::testing::Test {
 protected:
  quarn::testing::ScratchDir scratch;
  std::string saved_home, saved_dirs;

  void SetUp() override {
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_home = v;
    if (const char* v = std::getenv("XDG_DATA_DIRS")) saved_dirs = v;
    ::setenv("XDG_DATA_HOME", scratch.dir("data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", scratch.dir("system").c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_DATA_HOME", saved_home);
    restore("XDG_DATA_DIRS", saved_dirs);
  }
  static void restore(const char* name, const std::string& value) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }

  void entry(const std::string& file, const std::string& name, const std::string& exec) {
    scratch.file("data/applications/" + file,
                 "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n");
  }
};

TEST_F(DesktopAppsTest, TheNamedApplicationStartsWithoutBeingWaitedFor) {
  const std::string go = scratch / "go";
  const std::string done = scratch / "done";
  const std::string script =
      scratch.file("claude.sh", "#!/bin/sh\nwhile [ ! -e '" + go +
                                    "' ]; do sleep 0.02; done\ntouch '" + done + "'\n");
  ::chmod(script.c_str(), 0755);
  entry("other.desktop", "Claude Helper", "/bin/false");
  entry("claude.desktop", "Claude", script);

  EXPECT_EQ(desktop_entry_named("Claude"), scratch / "data/applications/claude.desktop");
  DesktopApplicationLauncher launcher;
  // The script waits for `go`, which exists only once the launch has returned.
  EXPECT_TRUE(launcher.open("Claude"));
  EXPECT_FALSE(std::filesystem::exists(done));
  scratch.file("go", "");
  EXPECT_TRUE(appears(done)) << "the entry's command ran";
  for (int i = 0; i < 200 && zombie_children() > 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(DesktopAppsTest, NoInstalledApplicationIsNotAnErrorButAFailedStartIs) {
  DesktopApplicationLauncher launcher;
  EXPECT_EQ(desktop_entry_named("Custom ACP"), std::nullopt);
  EXPECT_TRUE(launcher.open("Custom ACP"));
  // Installed, but its interpreter is gone: the start fails.
  const std::string broken = scratch.file("grok.sh", "#!/nonexistent/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  entry("broken.desktop", "Grok", broken);
  ASSERT_TRUE(desktop_entry_named("Grok"));
  EXPECT_FALSE(launcher.open("Grok"));
}

}  // namespace
}  // namespace quarn::platform
