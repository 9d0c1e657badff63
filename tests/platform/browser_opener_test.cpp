#include "platform/browser_opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "scratch_dir.h"

namespace quarn::platform {
namespace {

struct Launcher {
  quarn::testing::ScratchDir scratch;
  std::filesystem::path dir = scratch.path();
  std::filesystem::path script;
  std::filesystem::path output;
  Launcher() {
    script = dir / "launcher";
    output = dir / "arguments";
    // Writes its argument count and arguments, one a line, then marks itself done.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << output.string()
                          << ".tmp'\nmv '" << output.string() << ".tmp' '" << output.string()
                          << "'\n";
    ::chmod(script.c_str(), 0700);
  }
  std::string wait_output() const {
    for (int i = 0; i < 500 && !std::filesystem::exists(output); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST(BrowserOpener, UrlIsTheOnlyArgumentAndNoShellReadsIt) {
  Launcher launcher;
  const std::string url = "https://quarn.one/desktop/pair?pairing_id=a&x=$(touch${IFS}pwned);`id`";
  ASSERT_TRUE(open_url_in_browser(url, launcher.script.string()));
  EXPECT_EQ(launcher.wait_output(), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(launcher.dir / "pwned"));
}

TEST(BrowserOpener, RefusesWhatItCannotOpen) {
  Launcher launcher;
  EXPECT_FALSE(open_url_in_browser("--help", launcher.script.string()));
  EXPECT_FALSE(open_url_in_browser("file:///etc/passwd", launcher.script.string()));
  EXPECT_FALSE(open_url_in_browser("https://quarn.one/", (launcher.dir / "missing").string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(launcher.output));
}

}  // namespace
}  // namespace quarn::platform
