#include "mcp/mcp_sandbox.h"

#include "common/unicode.h"

namespace quarn::mcp {

std::vector<std::string> sandbox_environment() {
  return {"HOME=" + std::string(kSandboxHome), "PATH=" + std::string(kSandboxPath)};
}

std::expected<std::string, std::string> seatbelt_string(std::string_view path) {
  if (!unicode::is_valid_utf8(path))
    return std::unexpected(std::string("Local MCP path is not UTF-8"));
  std::size_t i = 0;
  while (i < path.size()) {
    auto c = unicode::decode_next(path, i);
    if (!c || unicode::is_control(*c)) {
      return std::unexpected(std::string("Local MCP path is invalid"));
    }
  }
  std::string out;
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<SandboxLaunch, std::string> sandbox_launch(
    const runtime::LocalMcpConfiguration& configuration) {
  if (auto checked = seatbelt_string(configuration.executable_path); !checked) {
    return std::unexpected(checked.error());
  }
  // A root's ancestors are cut from it at a "/", so they pass whenever the root does.
  for (const std::string& root : configuration.allowed_roots) {
    if (auto checked = seatbelt_string(root); !checked) return std::unexpected(checked.error());
  }
  return SandboxLaunch{configuration.executable_path, configuration.args,
                       configuration.allowed_roots};
}

}  // namespace quarn::mcp
