#include "display/status_notifier_host.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace quarn::testing {

namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Runs `call` on a thread of its own while this thread iterates the default main context, which
// the item needs to answer.
template <typename Call>
auto pumped(Call call) {
  auto result = std::async(std::launch::async, std::move(call));
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return result.get();
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

StatusNotifierHost::MenuEntry read_entry(GVariant* node) {
  StatusNotifierHost::MenuEntry entry;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  entry.id = id;
  GVariantIter iter;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, props);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    const std::string name = key;
    if (name == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      entry.label = g_variant_get_string(value, nullptr);
    } else if (name == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      entry.type = g_variant_get_string(value, nullptr);
    } else if (name == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      entry.enabled = g_variant_get_boolean(value);
    } else if (name == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      entry.visible = g_variant_get_boolean(value);
    } else if (name == "toggle-type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      entry.toggle_type = g_variant_get_string(value, nullptr);
    } else if (name == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      entry.toggle_state = g_variant_get_int32(value);
    } else if (name == "children-display" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      entry.submenu = std::string(g_variant_get_string(value, nullptr)) == "submenu";
    }
    g_variant_unref(value);
  }
  GVariant* child = nullptr;
  g_variant_iter_init(&iter, children);
  while (g_variant_iter_next(&iter, "v", &child)) {
    entry.children.push_back(read_entry(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return entry;
}

}  // namespace

struct StatusNotifierHost::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Item> items;
  int refusals = 0;
  bool owned = false;
  bool lost = false;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;
};

namespace {

void on_method(GDBusConnection* connection, const char* sender, const char*, const char*,
               const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer data) {
  auto* state = static_cast<StatusNotifierHost::State*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    {
      std::lock_guard lock(state->mutex);
      if (state->refusals > 0) {
        --state->refusals;
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.Failed", "the watcher is not ready");
        return;
      }
    }
    StatusNotifierHost::Item item;
    // Ayatana items name their object path; others their bus name.
    if (service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service, "/StatusNotifierItem"};
    }
    {
      std::lock_guard lock(state->mutex);
      state->items.push_back(item);
    }
    state->changed.notify_all();
    const std::string full = item.bus_name + item.object_path;
    g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                      GError**, gpointer data) {
  auto* state = static_cast<StatusNotifierHost::State*>(data);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(state->mutex);
  for (const auto& item : state->items) {
    g_variant_builder_add(&builder, "s", (item.bus_name + item.object_path).c_str());
  }
  return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kWatcherTable = {on_method, on_property, nullptr, {}};

}  // namespace

StatusNotifierHost::StatusNotifierHost() : state_(std::make_shared<State>()) {
  GError* failure = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (address == nullptr) {
    error_ = "no session bus: " + take_error(failure);
    return;
  }
  std::promise<std::string> started;
  auto ready = started.get_future();
  state_->thread = std::thread([state = state_, address, &started] {
    state->context = g_main_context_new();
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    state->connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (state->connection == nullptr) {
      started.set_value("cannot connect: " + take_error(error));
      g_main_context_pop_thread_default(state->context);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    g_dbus_connection_register_object(state->connection, kWatcherPath, info->interfaces[0],
                                      &kWatcherTable, state.get(), nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(
        state->connection, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const char*, gpointer data) {
          auto* s = static_cast<State*>(data);
          std::lock_guard lock(s->mutex);
          s->owned = true;
          s->changed.notify_all();
        },
        +[](GDBusConnection*, const char*, gpointer data) {
          auto* s = static_cast<State*>(data);
          std::lock_guard lock(s->mutex);
          s->lost = true;
          s->changed.notify_all();
        },
        state.get(), nullptr);
    state->loop = g_main_loop_new(state->context, FALSE);
    started.set_value("");
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
  error_ = ready.get();
  if (!error_.empty()) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return state_->owned || state_->lost; }) ||
      !state_->owned) {
    error_ = "the watcher's name could not be owned";
  }
}

StatusNotifierHost::~StatusNotifierHost() {
  if (!state_->thread.joinable()) return;
  if (state_->loop != nullptr) {
    GMainLoop* loop = state_->loop;
    g_main_context_invoke(
        state_->context,
        +[](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
  }
  state_->thread.join();
  if (state_->connection != nullptr) {
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
  }
  if (state_->loop != nullptr) g_main_loop_unref(state_->loop);
  if (state_->context != nullptr) g_main_context_unref(state_->context);
}

void StatusNotifierHost::refuse_registrations(int count) {
  std::lock_guard lock(state_->mutex);
  state_->refusals = count;
}

std::vector<StatusNotifierHost::Item> StatusNotifierHost::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

std::optional<StatusNotifierHost::Item> StatusNotifierHost::wait_for_item(std::size_t known) {
  // The bound only matters when no item ever comes: a sanitized desktop starting on a busy
  // machine can take well over ten seconds to put up its tray.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.size() > known) return state_->items[known];
    }
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> StatusNotifierHost::property(const Item& item,
                                                                     const std::string& name) {
  if (!error_.empty()) return std::unexpected(error_);
  return pumped([&]() -> std::expected<std::string, std::string> {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        state_->connection, item.bus_name.c_str(), item.object_path.c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_error(error));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      text = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  });
}

std::expected<StatusNotifierHost::MenuEntry, std::string> StatusNotifierHost::layout(
    const Item& item) {
  auto menu = property(item, "Menu");
  if (!menu) return std::unexpected(menu.error());
  return pumped([&]() -> std::expected<MenuEntry, std::string> {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        state_->connection, item.bus_name.c_str(), menu->c_str(), "com.canonical.dbusmenu",
        "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_error(error));
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    MenuEntry entry = read_entry(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entry;
  });
}

std::expected<void, std::string> StatusNotifierHost::click(const Item& item, int id) {
  auto menu = property(item, "Menu");
  if (!menu) return std::unexpected(menu.error());
  return pumped([&]() -> std::expected<void, std::string> {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        state_->connection, item.bus_name.c_str(), menu->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_error(error));
    g_variant_unref(reply);
    return {};
  });
}

const StatusNotifierHost::MenuEntry* StatusNotifierHost::MenuEntry::find(
    const std::string& wanted) const {
  if (label == wanted) return this;
  for (const MenuEntry& child : children) {
    if (const MenuEntry* found = child.find(wanted)) return found;
  }
  return nullptr;
}

}  // namespace quarn::testing
