// The computer's name as the user set it: the pretty host name of /etc/machine-info (what the
// desktop's settings write), then the kernel's host name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/device_pairing.h"

namespace quarn::platform {

// The value of PRETTY_HOSTNAME in a machine-info file's text (shell-style assignments with
// optional single or double quotes and backslash escapes); none when it is absent.
std::optional<std::string> pretty_hostname_from(std::string_view machine_info);

class LinuxDeviceNameSource final : public trust::DeviceNameSource {
 public:
  explicit LinuxDeviceNameSource(std::filesystem::path machine_info = "/etc/machine-info")
      : machine_info_(std::move(machine_info)) {}
  // The pretty host name when the file holds one, then gethostname()'s answer.
  std::vector<std::string> candidates() override;

 private:
  std::filesystem::path machine_info_;
};

}  // namespace quarn::platform
