// The application context: the configuration document the program carries for its channel,
// with what the build adds to it (package information, default window icon, the embedded
// offline page, the plug-in configuration and the resolved IPC authority). Created once per
// process, before anything else, and never changed afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/ipc_authority.h"
#include "common/channel.h"
#include "common/json/json.h"
#include "common/rgba_image.h"

namespace quarn::app {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // after "-", empty when none
  std::string build;        // after "+", empty when none

  // Strict "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
  static std::optional<SemVer> parse(std::string_view text);
  std::string text() const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One window of the document, with the framework's defaults for keys it leaves out.
struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url;  // as written: an absolute URL, or a path of an embedded page
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool resizable = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
};

using quarn::RgbaImage;

// The texts and artwork a context is made from (the embedded ones, or a test's own).
struct ContextSources {
  Channel channel;
  std::string_view document;
  std::string_view capabilities;
  std::string_view acl;
  std::string_view authority;
  std::span<const std::uint8_t> icon_png;  // empty: no default window icon
  std::string_view offline_page;
};

class AppContext {
 public:
  // The context of `channel` from the texts the program carries. Release builds carry their
  // own channel only; asking for another fails.
  static std::expected<AppContext, std::string> create(Channel channel);
  static std::expected<AppContext, std::string> create_from(const ContextSources& sources);

  Channel channel() const { return channel_; }
  const json::Value& config() const { return config_; }
  const std::string& identifier() const { return identifier_; }
  const std::optional<std::string>& product_name() const { return product_name_; }
  const std::vector<WindowConfig>& windows() const { return windows_; }
  // The first configured window labelled exactly "main", if any.
  const WindowConfig* main_window() const;
  // app.security.capabilities as configured: identifiers, or inline capability objects.
  const json::Value& capabilities() const { return capabilities_; }
  // The plug-in configuration: a map with the single entry "updater" when the document has one.
  const json::Value& plugins() const { return plugins_; }
  const json::Value* updater() const;
  const PackageInfo& package() const { return package_; }
  // The default window icon, decoded on each call (the context keeps only the PNG it carries:
  // the decoded artwork is megabytes); none without icon artwork. With `max_side`, an icon whose
  // longer side exceeds it is shrunk by area averaging to fit, its aspect ratio kept.
  std::optional<RgbaImage> default_icon(
      std::optional<std::uint32_t> max_side = std::nullopt) const;
  // The embedded page at `path`: "/index.html" only.
  std::optional<std::string_view> asset(std::string_view path) const;
  const IpcAuthority& authority() const { return authority_; }
  // The capability and ACL build outputs as carried.
  std::string_view capability_output() const { return capability_output_; }
  std::string_view acl_output() const { return acl_output_; }

 private:
  AppContext() = default;

  Channel channel_ = Channel::Production;
  json::Value config_;
  std::string identifier_;
  std::optional<std::string> product_name_;
  std::vector<WindowConfig> windows_;
  json::Value capabilities_;
  json::Value plugins_;
  PackageInfo package_;
  std::vector<std::uint8_t> icon_png_;  // empty: no default window icon
  std::string offline_page_;
  IpcAuthority authority_;
  std::string capability_output_;
  std::string acl_output_;
};

// Decodes a PNG into 8-bit RGBA without any toolkit; none when it is not a readable PNG.
std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png);

}  // namespace quarn::app
