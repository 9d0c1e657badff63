// Menus and a tray icon in memory, for the recorder's tray and settings menu without a desktop.
// Every operation of one `MenuOps` is counted in order, so a test can make the n-th one fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/native_menu.h"
#include "recorder/recording_tray.h"

namespace quarn::testing {

struct MenuOps {
  std::vector<std::string> log;        // "set_text recording_status Recorder: ...", ...
  std::optional<std::size_t> fail_at;  // 1-based position of the operation that fails

  recorder::MenuResult step(std::string entry) {
    log.push_back(std::move(entry));
    if (fail_at && log.size() == *fail_at) return std::unexpected(std::string("menu failure"));
    return {};
  }
};

class FakeMenu;

struct FakeMenuEntry final : recorder::MenuItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::shared_ptr<FakeMenu> submenu;
  std::shared_ptr<MenuOps> ops;

  recorder::MenuResult set_text(std::string_view value) override {
    auto done = ops->step("set_text " + id + " " + std::string(value));
    if (done) text = value;
    return done;
  }
  recorder::MenuResult set_enabled(bool value) override {
    auto done = ops->step("set_enabled " + id + " " + (value ? "on" : "off"));
    if (done) enabled = value;
    return done;
  }
  recorder::MenuResult set_checked(bool value) override {
    if (kind != Kind::Check) return std::unexpected(std::string("not a check item"));
    auto done = ops->step("set_checked " + id + " " + (value ? "on" : "off"));
    if (done) checked = value;
    return done;
  }
};

class FakeMenu final : public recorder::Menu {
 public:
  explicit FakeMenu(std::shared_ptr<MenuOps> ops = std::make_shared<MenuOps>())
      : ops(std::move(ops)) {}

  std::shared_ptr<MenuOps> ops;
  std::vector<std::shared_ptr<FakeMenuEntry>> entries;

  std::expected<std::shared_ptr<recorder::MenuItem>, std::string> append_item(
      std::string_view id, std::string_view text, bool enabled) override {
    return add(FakeMenuEntry::Kind::Item, id, text, enabled, false);
  }
  std::expected<std::shared_ptr<recorder::MenuItem>, std::string> append_check_item(
      std::string_view id, std::string_view text, bool enabled, bool checked) override {
    return add(FakeMenuEntry::Kind::Check, id, text, enabled, checked);
  }
  recorder::MenuResult append_separator() override {
    auto added = add(FakeMenuEntry::Kind::Separator, "", "", true, false);
    if (!added) return std::unexpected(added.error());
    return {};
  }
  std::expected<recorder::Submenu, std::string> append_submenu(std::string_view id,
                                                               std::string_view text,
                                                               bool enabled) override {
    auto added = add(FakeMenuEntry::Kind::Submenu, id, text, enabled, false);
    if (!added) return std::unexpected(added.error());
    entries.back()->submenu = std::make_shared<FakeMenu>(ops);
    return recorder::Submenu{*added, entries.back()->submenu};
  }
  std::size_t size() const override { return entries.size(); }
  recorder::MenuResult remove_first() override {
    if (entries.empty()) return std::unexpected(std::string("empty"));
    auto done = ops->step("remove " + entries.front()->id);
    if (done) entries.erase(entries.begin());
    return done;
  }

  const FakeMenuEntry* find(std::string_view id) const {
    for (const auto& entry : entries) {
      if (entry->id == id) return entry.get();
      if (entry->submenu) {
        if (const FakeMenuEntry* inner = entry->submenu->find(id)) return inner;
      }
    }
    return nullptr;
  }

 private:
  std::expected<std::shared_ptr<recorder::MenuItem>, std::string> add(FakeMenuEntry::Kind kind,
                                                                      std::string_view id,
                                                                      std::string_view text,
                                                                      bool enabled, bool checked) {
    if (auto done = ops->step("append " + std::string(id)); !done) {
      return std::unexpected(done.error());
    }
    auto entry = std::make_shared<FakeMenuEntry>();
    entry->kind = kind;
    entry->id = id;
    entry->text = text;
    entry->enabled = enabled;
    entry->checked = checked;
    entry->ops = ops;
    entries.push_back(entry);
    return entry;
  }
};

class FakeTray final : public recording_tray::TrayBackend {
 public:
  explicit FakeTray(std::shared_ptr<MenuOps> ops) : ops(std::move(ops)) {}

  std::shared_ptr<MenuOps> ops;
  std::optional<std::string> title;
  std::string tooltip;
  std::optional<RgbaImage> icon;
  std::size_t icons_set = 0;
  bool visible = false;

  recorder::MenuResult set_title(const std::optional<std::string>& value) override {
    auto done = ops->step("set_title " + value.value_or("(none)"));
    if (done) title = value;
    return done;
  }
  recorder::MenuResult set_tooltip(std::string_view value) override {
    auto done = ops->step("set_tooltip " + std::string(value));
    if (done) tooltip = value;
    return done;
  }
  recorder::MenuResult set_icon(const RgbaImage& value) override {
    auto done = ops->step("set_icon");
    if (done) {
      icon = value;
      ++icons_set;
    }
    return done;
  }
  recorder::MenuResult set_visible(bool value) override {
    auto done = ops->step(std::string("set_visible ") + (value ? "on" : "off"));
    if (done) visible = value;
    return done;
  }
};

}  // namespace quarn::testing
