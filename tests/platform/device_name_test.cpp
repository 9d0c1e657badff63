#include "platform/device_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

namespace quarn::platform {
namespace {

TEST(MachineInfo, PrettyHostnameValueForms) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio"},
      {"PRETTY_HOSTNAME=\"Ana's Laptop\"\nCHASSIS=laptop\n", "Ana's Laptop"},
      {"PRETTY_HOSTNAME='Say \"hi\"'", "Say \"hi\""},
      {"PRETTY_HOSTNAME=\"a \\\"quoted\\\" \\\\ name\"", "a \"quoted\" \\ name"},
      {"PRETTY_HOSTNAME=plain\\ words   ", "plain words"},
      {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", std::nullopt},
      {"PRETTY_HOSTNAME_EXTRA=x\n", std::nullopt},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"  PRETTY_HOSTNAME = spaced\n", "spaced"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_hostname_from(c.text), c.expected) << c.text;
}

TEST(MachineInfo, PrettyNameFirstThenKernelHostName) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);

  std::string dir = std::filesystem::temp_directory_path() / "quarn-name-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const auto file = std::filesystem::path(dir) / "machine-info";
  std::ofstream(file) << "PRETTY_HOSTNAME=\"Front Desk\"\n";
  EXPECT_EQ(LinuxDeviceNameSource(file).candidates(),
            (std::vector<std::string>{"Front Desk", host}));
  // A missing file, or a directory in its place, leaves the kernel's name alone.
  EXPECT_EQ(LinuxDeviceNameSource(std::filesystem::path(dir) / "absent").candidates(),
            std::vector<std::string>{host});
  EXPECT_EQ(LinuxDeviceNameSource(dir).candidates(), std::vector<std::string>{host});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::platform
