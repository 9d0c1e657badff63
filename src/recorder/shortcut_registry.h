// The desktop's global shortcuts, as the recorder uses them: its one shortcut is registered and
// unregistered through this registry, and the registry reports every press and release of a
// registered chord to the handler it was built with.
#pragma once

#include <string>

namespace quarn::recorder {

// The recorder's global shortcut: Control+Option+Command+R, with Alt and Super standing for
// Option and Command on X11.
inline constexpr const char* kRecorderShortcut = "<Ctrl><Alt><Super>r";

// One global shortcut event: which accelerator, and whether it is a press or a release.
struct ShortcutEvent {
  std::string accelerator;
  bool pressed = true;
};

// Accelerators in GTK's form. Interface thread only.
class ShortcutRegistry {
 public:
  virtual ~ShortcutRegistry() = default;
  // False when the desktop refused it (another program holds the chord, or global shortcuts
  // are not available here).
  virtual bool register_shortcut(const std::string& accelerator) = 0;
  virtual void unregister_shortcut(const std::string& accelerator) = 0;
  virtual bool is_registered(const std::string& accelerator) const = 0;
};

}  // namespace quarn::recorder
