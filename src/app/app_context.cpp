#include "app/app_context.h"

#include <png.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "app/embedded_config.h"
#include "attempts/file/image_preview.h"
#include "common/net/url.h"

namespace quarn::app {

namespace {

bool valid_identifier_part(std::string_view part, bool numeric_no_leading_zero) {
  if (part.empty()) return false;
  for (char c : part) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  bool numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
  return !(numeric_no_leading_zero && numeric && part.size() > 1 && part[0] == '0');
}

bool valid_dotted(std::string_view text, bool numeric_no_leading_zero) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (!valid_identifier_part(part, numeric_no_leading_zero)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<WindowConfig, std::string> read_window(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(std::string("window configuration must be an object"));
  WindowConfig window;
  // Keys this application does not use keep the framework's meaning and are not read here.
  json::ObjectReader reader(value, json::Unknown::Ignore, "window");
  if (auto label = reader.optional_string("label")) window.label = *label;
  window.title = reader.optional_string("title").value_or("");
  window.url = reader.optional_string("url").value_or("index.html");
  auto dimension = [&](std::string_view key) -> std::optional<double> {
    const json::Value* v = reader.get(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_number()) {
      reader.fail("window " + std::string(key) + " must be a number");
      return std::nullopt;
    }
    return v->get<double>();
  };
  if (auto w = dimension("width")) window.width = *w;
  if (auto h = dimension("height")) window.height = *h;
  window.min_width = dimension("minWidth");
  window.min_height = dimension("minHeight");
  if (auto r = reader.optional_boolean("resizable")) window.resizable = *r;
  if (auto d = reader.optional_boolean("dragDropEnabled")) window.drag_drop_enabled = *d;
  if (auto f = reader.optional_boolean("fullscreen")) window.fullscreen = *f;
  if (auto done = reader.finish(); !done) return std::unexpected(done.error().message);
  return window;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_dotted(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_dotted(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t first = text.find('.');
  std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, first));
  auto minor = number(text.substr(first + 1, second - first - 1));
  auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::expected<AppContext, std::string> AppContext::create(Channel channel) {
  auto texts = embedded::channel_texts(channel);
  if (!texts) {
    return std::unexpected("this build does not carry the " + std::string(channel_name(channel)) +
                           " configuration");
  }
  const std::string_view carried = built_service_origin(channel);
  const std::string_view origin = service_origin(channel);
  if (origin == carried) {
    return create_from(ContextSources{channel, texts->document, texts->capabilities, texts->acl,
                                      texts->authority, embedded::icon_png(),
                                      embedded::offline_page()});
  }
  // A test build pointed at another service: every URL of the carried origin follows it.
  const std::string document = rebase_json_origin(std::string(texts->document), carried, origin);
  const std::string capabilities =
      rebase_json_origin(std::string(texts->capabilities), carried, origin);
  const std::string acl = rebase_json_origin(std::string(texts->acl), carried, origin);
  const std::string authority = rebase_json_origin(std::string(texts->authority), carried, origin);
  return create_from(ContextSources{channel, document, capabilities, acl, authority,
                                    embedded::icon_png(), embedded::offline_page()});
}

std::expected<AppContext, std::string> AppContext::create_from(const ContextSources& sources) {
  AppContext context;
  context.channel_ = sources.channel;
  auto document = json::parse_object(sources.document);
  if (!document)
    return std::unexpected("configuration document is invalid: " + document.error().message);
  context.config_ = std::move(*document);
  const json::Value& config = context.config_;

  json::ObjectReader top(config, json::Unknown::Ignore, "configuration");
  context.identifier_ = top.string("identifier");
  context.product_name_ = top.optional_string("productName");
  std::optional<std::string> version = top.optional_string("version");
  if (auto done = top.finish(); !done) return std::unexpected(done.error().message);
  auto semver = SemVer::parse(version.value_or(""));
  if (!semver)
    return std::unexpected("configuration version is not a semantic version: " +
                           version.value_or(""));

  context.capabilities_ = json::Value::array();
  if (auto app = config.find("app"); app != config.end()) {
    if (!app->is_object())
      return std::unexpected(std::string("configuration app must be an object"));
    if (auto windows = app->find("windows"); windows != app->end()) {
      if (!windows->is_array())
        return std::unexpected(std::string("configuration windows must be an array"));
      for (const auto& w : *windows) {
        auto window = read_window(w);
        if (!window) return std::unexpected(window.error());
        context.windows_.push_back(std::move(*window));
      }
    }
    if (auto security = app->find("security");
        security != app->end() && security->contains("capabilities")) {
      context.capabilities_ = security->at("capabilities");
      if (!context.capabilities_.is_array()) {
        return std::unexpected(std::string("configuration capabilities must be an array"));
      }
    }
  }
  context.plugins_ = json::Value::object();
  if (auto plugins = config.find("plugins"); plugins != config.end()) {
    if (!plugins->is_object())
      return std::unexpected(std::string("configuration plugins must be an object"));
    if (auto updater = plugins->find("updater"); updater != plugins->end())
      context.plugins_["updater"] = *updater;
  }

  context.package_ = PackageInfo{"Quarn Desktop", *semver, "Quarn",
                                 "Trusted local runtime for Quarn", "quarn-desktop"};
  if (!sources.icon_png.empty()) {
    if (!decode_png_rgba(sources.icon_png))
      return std::unexpected(std::string("default window icon is not a readable PNG"));
    context.icon_png_.assign(sources.icon_png.begin(), sources.icon_png.end());
  }
  context.offline_page_ = std::string(sources.offline_page);
  auto authority = IpcAuthority::parse(sources.authority);
  if (!authority) return std::unexpected(authority.error());
  context.authority_ = std::move(*authority);
  context.capability_output_ = std::string(sources.capabilities);
  context.acl_output_ = std::string(sources.acl);
  return context;
}

const WindowConfig* AppContext::main_window() const {
  for (const auto& window : windows_) {
    if (window.label == "main") return &window;
  }
  return nullptr;
}

const json::Value* AppContext::updater() const {
  auto it = plugins_.find("updater");
  return it == plugins_.end() ? nullptr : &*it;
}

std::optional<RgbaImage> AppContext::default_icon(std::optional<std::uint32_t> max_side) const {
  if (icon_png_.empty()) return std::nullopt;
  if (max_side) {
    auto fitted = file_attempts::fit_png(
        std::string_view(reinterpret_cast<const char*>(icon_png_.data()), icon_png_.size()),
        *max_side);
    if (fitted) {
      return decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(fitted->png.data()),
                                       fitted->png.size()));
    }
  }
  return decode_png_rgba(icon_png_);
}

std::optional<std::string_view> AppContext::asset(std::string_view path) const {
  if (path == "/index.html") return std::string_view(offline_page_);
  return std::nullopt;
}

}  // namespace quarn::app
