// The code-signature tool on Linux. ELF executables carry no code signature and there is no
// signature tool to ask, so every executable reads as unsigned: no team identifier is found and
// nothing is run.
#pragma once

#include <optional>
#include <string>

#include "trust/executable_identity.h"

namespace quarn::platform {

class UnsignedExecutables final : public trust::CodeSignatureTool {
 public:
  std::optional<std::string> describe(const std::string& path) const override;
  bool verify(const std::string& path, const std::string& requirement) const override;
};

}  // namespace quarn::platform
