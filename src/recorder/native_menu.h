// The native menus the recorder fills: the tray's recording items and the recorder settings
// submenu. Ids are what the shell's menu handler receives when the user chooses an entry. Every
// operation runs on the interface thread and may fail with the toolkit's message.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quarn::recorder {

using MenuResult = std::expected<void, std::string>;

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual MenuResult set_text(std::string_view text) = 0;
  virtual MenuResult set_enabled(bool enabled) = 0;
  // Check items only. Setting the mark is not a choice: the menu handler hears nothing of it.
  virtual MenuResult set_checked(bool checked) = 0;
};

class Menu;

// A submenu's entry in its parent and the menu it opens.
struct Submenu {
  std::shared_ptr<MenuItem> item;
  std::shared_ptr<Menu> menu;
};

// A menu, or a submenu's contents. Entries are appended in the order they are shown.
class Menu {
 public:
  virtual ~Menu() = default;
  virtual std::expected<std::shared_ptr<MenuItem>, std::string> append_item(std::string_view id,
                                                                            std::string_view text,
                                                                            bool enabled) = 0;
  virtual std::expected<std::shared_ptr<MenuItem>, std::string> append_check_item(
      std::string_view id, std::string_view text, bool enabled, bool checked) = 0;
  virtual MenuResult append_separator() = 0;
  virtual std::expected<Submenu, std::string> append_submenu(std::string_view id,
                                                             std::string_view text,
                                                             bool enabled) = 0;
  virtual std::size_t size() const = 0;
  // Removes the first entry.
  virtual MenuResult remove_first() = 0;
};

}  // namespace quarn::recorder
