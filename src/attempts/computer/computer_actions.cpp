#include "attempts/computer/computer_actions.h"

#include <functional>

#include "common/unicode.h"

namespace quarn::computer {
namespace {

using json::Value;

template <typename T>
std::expected<T, std::string> refused(std::string text) {
  return std::unexpected(std::move(text));
}

// The tag of a tagged record: a string under "kind".
std::optional<std::string> tag_of(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  return kind->get<std::string>();
}

// A reader of a struct variant: every key but "kind" must be one it reads.
json::ObjectReader struct_reader(const Value& value) {
  json::ObjectReader reader(value, json::Unknown::Reject);
  reader.get("kind");
  return reader;
}

std::optional<std::uint64_t> unsigned_member(json::ObjectReader& reader, std::string_view key) {
  const Value* v = reader.get(key);
  if (!v) {
    reader.fail("missing " + std::string(key));
    return std::nullopt;
  }
  auto u = json::as_uint64(*v);
  if (!u) reader.fail(std::string(key) + " must be an unsigned integer");
  return u;
}

bool no_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = unicode::decode_next(text, i);
    if (!c || unicode::is_control(*c)) return false;
  }
  return true;
}

bool within(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

}  // namespace

std::expected<ComputerSurface, std::string> decode_surface(const Value& value) {
  json::ObjectReader reader(value, json::Unknown::Reject);
  ComputerSurface surface;
  surface.bundle_id = reader.string("bundleId");
  surface.window_id = reader.string("windowId");
  auto version = unsigned_member(reader, "observationVersion");
  if (auto done = reader.finish(); !done) return refused<ComputerSurface>(done.error().message);
  surface.observation_version = *version;
  return surface;
}

std::expected<ComputerTarget, std::string> decode_target(const Value& value) {
  auto kind = tag_of(value);
  if (!kind) return refused<ComputerTarget>("target without a kind");
  json::ObjectReader reader = struct_reader(value);
  if (*kind == "accessibility") {
    AccessibilityTarget target;
    target.role = reader.string("role");
    target.name = reader.optional_string("name");
    if (auto done = reader.finish(); !done) return refused<ComputerTarget>(done.error().message);
    return target;
  }
  if (*kind == "point") {
    PointTarget target;
    target.x = reader.integer("x");
    target.y = reader.integer("y");
    auto version = unsigned_member(reader, "observation_version");
    if (auto done = reader.finish(); !done) return refused<ComputerTarget>(done.error().message);
    target.observation_version = *version;
    return target;
  }
  return refused<ComputerTarget>("unknown target kind");
}

std::expected<ComputerAction, std::string> decode_action(const Value& value) {
  auto kind = tag_of(value);
  if (!kind) return refused<ComputerAction>("action without a kind");
  if (*kind == "snapshot") return SnapshotAction{};
  if (*kind == "focus") return FocusAction{};
  json::ObjectReader reader = struct_reader(value);
  auto finish = [&](ComputerAction action) -> std::expected<ComputerAction, std::string> {
    if (auto done = reader.finish(); !done) return refused<ComputerAction>(done.error().message);
    return action;
  };
  if (*kind == "click") {
    const Value& target = reader.object("target");
    if (!reader.ok()) return finish(SnapshotAction{});
    auto decoded = decode_target(target);
    if (!decoded) return refused<ComputerAction>(decoded.error());
    return finish(ClickAction{std::move(*decoded)});
  }
  if (*kind == "type") {
    TypeAction action;
    action.text = reader.string("text");
    if (const Value* target = reader.get("target"); target && !target->is_null()) {
      auto decoded = decode_target(*target);
      if (!decoded) return refused<ComputerAction>(decoded.error());
      action.target = std::move(*decoded);
    }
    return finish(std::move(action));
  }
  if (*kind == "keypress") return finish(KeypressAction{reader.string("key")});
  if (*kind == "scroll") {
    ScrollAction action;
    action.delta_x = reader.integer("delta_x");
    action.delta_y = reader.integer("delta_y");
    return finish(action);
  }
  return refused<ComputerAction>("unknown action kind");
}

bool validate_surface(const ComputerSurface& surface) {
  return !surface.bundle_id.empty() && surface.bundle_id.size() <= kMaxSurfaceBundleIdBytes &&
         !surface.window_id.empty() && surface.window_id.size() <= kMaxSurfaceWindowIdBytes &&
         surface.observation_version != 0;
}

bool validate_target(const ComputerTarget& target, std::uint64_t observation_version) {
  if (const auto* point = std::get_if<PointTarget>(&target)) {
    return within(point->x, 0, kMaxPointCoordinate) && within(point->y, 0, kMaxPointCoordinate) &&
           point->observation_version == observation_version;
  }
  const auto& element = std::get<AccessibilityTarget>(target);
  if (element.role.empty() || element.role.size() > kMaxRoleBytes || !no_control(element.role)) {
    return false;
  }
  return !element.name || (!element.name->empty() && element.name->size() <= kMaxNameBytes &&
                           no_control(*element.name));
}

bool validate_action(const ComputerAction& action, std::uint64_t observation_version) {
  struct Limits {
    std::uint64_t version;
    bool operator()(const SnapshotAction&) const { return true; }
    bool operator()(const FocusAction&) const { return true; }
    bool operator()(const ClickAction& a) const { return validate_target(a.target, version); }
    bool operator()(const TypeAction& a) const {
      return a.text.size() <= kMaxTypedTextBytes && a.text.find('\0') == std::string::npos &&
             (!a.target || validate_target(*a.target, version));
    }
    bool operator()(const KeypressAction& a) const {
      return !a.key.empty() && a.key.size() <= kMaxKeyBytes && no_control(a.key);
    }
    bool operator()(const ScrollAction& a) const {
      return within(a.delta_x, -kMaxScrollDelta, kMaxScrollDelta) &&
             within(a.delta_y, -kMaxScrollDelta, kMaxScrollDelta);
    }
  };
  return std::visit(Limits{observation_version}, action);
}

std::expected<void, std::string> execute_action(ComputerDesktop& desktop,
                                                const NativeWindow& window,
                                                const ComputerAction& action) {
  using Result = std::expected<void, std::string>;
  // The click or focus that puts the caret where a typed text goes.
  const std::function<Result(const ComputerTarget&, bool)> reach = [&](const ComputerTarget& target,
                                                                       bool for_typing) -> Result {
    if (const auto* point = std::get_if<PointTarget>(&target)) {
      return click_point(desktop, window, point->x, point->y);
    }
    const auto& element = std::get<AccessibilityTarget>(target);
    return for_typing ? focus_accessibility(desktop, window, element.role, element.name)
                      : click_accessibility(desktop, window, element.role, element.name);
  };
  struct Dispatch {
    ComputerDesktop& desktop;
    const NativeWindow& window;
    const std::function<Result(const ComputerTarget&, bool)>& reach_target;
    Result operator()(const SnapshotAction&) const { return {}; }
    Result operator()(const FocusAction&) const {
      if (auto done = activate(desktop.windows, window); !done) {
        return std::unexpected(std::string(done.error()));
      }
      return {};
    }
    Result operator()(const ClickAction& a) const { return reach_target(a.target, false); }
    Result operator()(const TypeAction& a) const {
      if (a.target) {
        if (auto reached = reach_target(*a.target, true); !reached) return reached;
      }
      return type_text(desktop, window, a.text);
    }
    Result operator()(const KeypressAction& a) const { return keypress(desktop, window, a.key); }
    Result operator()(const ScrollAction& a) const {
      return scroll(desktop, window, a.delta_x, a.delta_y);
    }
  };
  return std::visit(Dispatch{desktop, window, reach}, action);
}

}  // namespace quarn::computer
