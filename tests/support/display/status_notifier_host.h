// A tray host of our own on the test's private session bus, standing where a desktop's would be:
// it owns "org.kde.StatusNotifierWatcher", takes item registrations, and reads an item's
// properties and menu (com.canonical.dbusmenu) and chooses its entries over a connection of its
// own, as a host does. Never on the machine's own bus: display_session.sh makes a private one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testing {

class StatusNotifierHost {
 public:
  // Starts on the session bus of $DBUS_SESSION_BUS_ADDRESS; see `error()` when it could not.
  StatusNotifierHost();
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // Empty once the watcher's name is owned.
  const std::string& error() const { return error_; }

  // The next `count` registrations are answered with an error and not taken, as a watcher
  // that is not ready yet answers.
  void refuse_registrations(int count);

  struct Item {
    std::string bus_name;
    std::string object_path;
  };
  std::vector<Item> items() const;

  struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type;  // "separator", or empty for a plain entry
    bool enabled = true;
    bool visible = true;
    std::string toggle_type;  // "checkmark" for check items
    int toggle_state = -1;    // 1 checked, 0 not, -1 none
    bool submenu = false;     // children-display "submenu"
    std::vector<MenuEntry> children;

    // The first entry of this subtree (itself included) with `label`.
    const MenuEntry* find(const std::string& label) const;
  };

  // The calls below wait for the item's answer while iterating the default main context, so a
  // test calls them on the thread that runs the item's main loop.

  // Waits (up to 60 s) for the item registered after the first `known` ones (items that went
  // away stay counted): the first item by default.
  std::optional<Item> wait_for_item(std::size_t known = 0);
  // The item's whole menu; its root has id 0.
  std::expected<MenuEntry, std::string> layout(const Item& item);
  // Sends "clicked" for the entry `id`, as a host does when the user chooses it.
  std::expected<void, std::string> click(const Item& item, int id);
  // A string property of the item (Id, Title, Status, IconName, IconThemePath, XAyatanaLabel).
  std::expected<std::string, std::string> property(const Item& item, const std::string& name);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string error_;
};

}  // namespace quarn::testing
