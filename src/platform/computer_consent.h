// The user's consent to the computer attempts, kept where the desktop itself cannot say no.
//
// An X11 session lets every client read the screen and send input, so there is no system
// permission to ask for: the user's answer is kept instead, in `computer-consent.json` beside
// runtime.json (crash-safe, mode 0600), one flag for screen capture and one for input control.
// A flag is set only by `request`, after the user confirmed that one capability in a dialog;
// reading never prompts. Screen capture counts as granted only while an X display is reachable,
// input control only while it offers the XTEST extension. Removing the file withdraws both.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/durable_file.h"
#include "supervisor/system_permissions.h"
#include "trust/message_dialogs.h"

namespace quarn::platform {

inline constexpr std::string_view kComputerConsentFile = "computer-consent.json";

// What the desktop offers the two capabilities, asked at each read.
class DesktopAccess {
 public:
  virtual ~DesktopAccess() = default;
  virtual bool display_reachable() = 0;
  virtual bool synthetic_input() = 0;  // the display has XTEST
};

// Opens a connection to `display_name` (none: $DISPLAY) at each question.
std::shared_ptr<DesktopAccess> x11_desktop_access(std::string display_name = {});

struct ConsentRecord {
  bool screen_capture = false;
  bool input_control = false;
};

class ComputerConsent final : public supervisor::SystemPermissions {
 public:
  // The record lives in `configuration_directory`, the directory of runtime.json.
  ComputerConsent(const std::string& configuration_directory,
                  std::shared_ptr<DesktopAccess> access);

  bool screen_recording() override;
  bool accessibility() override;
  // One confirmation per capability that is missing from the record and that the desktop
  // offers; each confirmed one is written before the next question. Blocks while a dialog is
  // open: never call it on the interface thread.
  void request(trust::MessageDialogs& dialogs);

  // The stored answers; an absent, unreadable or malformed record grants nothing.
  ConsentRecord record();

 private:
  ConsentRecord read_locked();
  // The record a confirmed answer is added to; none when it cannot be read.
  std::optional<ConsentRecord> read_for_rewrite_locked();
  bool write_locked(const ConsentRecord& record);

  std::mutex mutex_;  // one store operation at a time
  DurableFile file_;
  std::shared_ptr<DesktopAccess> access_;
};

}  // namespace quarn::platform
