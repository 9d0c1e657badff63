#include "platform/computer_consent.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "common/json/json.h"
#include "common/paths.h"

namespace quarn::platform {
namespace {

constexpr std::size_t kMaxRecordBytes = 4096;

class X11DesktopAccess final : public DesktopAccess {
 public:
  explicit X11DesktopAccess(std::string display_name) : name_(std::move(display_name)) {}

  bool display_reachable() override {
    Display* display = open();
    if (!display) return false;
    XCloseDisplay(display);
    return true;
  }

  bool synthetic_input() override {
    Display* display = open();
    if (!display) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    const bool present = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    XCloseDisplay(display);
    return present;
  }

 private:
  Display* open() { return XOpenDisplay(name_.empty() ? nullptr : name_.c_str()); }
  std::string name_;
};

trust::MessageDialogRequest question(bool screen) {
  trust::MessageDialogRequest request;
  if (screen) {
    request.title = "Allow Quarn Desktop to capture windows?";
    request.message =
        "Agents working for you through Quarn can ask to see the windows of other applications "
        "on this computer. Quarn Desktop captures a window only for an attempt that the service "
        "authorised, and never terminals, password managers or system settings.\n\n"
        "To withdraw this consent later, quit Quarn Desktop and remove the file "
        "computer-consent.json from its configuration folder.";
  } else {
    request.title = "Allow Quarn Desktop to control windows?";
    request.message =
        "Agents working for you through Quarn can ask to click, type and scroll in the windows "
        "of other applications on this computer. Quarn Desktop sends this input only for an "
        "attempt that the service authorised, and never to terminals, password managers or "
        "system settings.\n\n"
        "To withdraw this consent later, quit Quarn Desktop and remove the file "
        "computer-consent.json from its configuration folder.";
  }
  request.confirm_label = "Allow";
  request.cancel_label = "Don't Allow";
  return request;
}

}  // namespace

std::shared_ptr<DesktopAccess> x11_desktop_access(std::string display_name) {
  return std::make_shared<X11DesktopAccess>(std::move(display_name));
}

ComputerConsent::ComputerConsent(const std::string& configuration_directory,
                                 std::shared_ptr<DesktopAccess> access)
    : file_(paths::join(configuration_directory, kComputerConsentFile), "computer-consent"),
      access_(std::move(access)) {}

namespace {

// The record in `content`; a malformed one grants nothing.
ConsentRecord parse_record(std::string_view content) {
  auto object = json::parse_object(content);
  if (!object) return {};
  json::ObjectReader reader(*object, json::Unknown::Ignore);
  ConsentRecord record{.screen_capture = reader.optional_boolean("screenCapture").value_or(false),
                       .input_control = reader.optional_boolean("inputControl").value_or(false)};
  if (!reader.finish()) return {};
  return record;
}

}  // namespace

ConsentRecord ComputerConsent::read_locked() {
  auto content = file_.read_bounded(kMaxRecordBytes);
  if (!content || !*content) return {};
  return parse_record(**content);
}

std::optional<ConsentRecord> ComputerConsent::read_for_rewrite_locked() {
  auto content = file_.read_bounded(kMaxRecordBytes);
  // A write cut off by a crash leaves the old or the new record whole in place: the other
  // capability's answer is kept from it.
  if (!content && content.error() == DurableFileError::Quarantined)
    content = file_.read_in_place(kMaxRecordBytes);
  if (!content) return std::nullopt;
  if (!*content) return ConsentRecord{};
  return parse_record(**content);
}

bool ComputerConsent::write_locked(const ConsentRecord& record) {
  json::Value value = json::Value::object();
  value["screenCapture"] = record.screen_capture;
  value["inputControl"] = record.input_control;
  auto text = json::write_compact(value);
  if (!text) return false;
  // A quarantined record is replaced by this answer, which the user has just given.
  if (file_.replace(*text)) return true;
  return file_.reconcile_quarantine(*text).has_value();
}

ConsentRecord ComputerConsent::record() {
  std::lock_guard lock(mutex_);
  return read_locked();
}

bool ComputerConsent::screen_recording() {
  return record().screen_capture && access_->display_reachable();
}

bool ComputerConsent::accessibility() {
  return record().input_control && access_->synthetic_input();
}

void ComputerConsent::request(trust::MessageDialogs& dialogs) {
  for (bool screen : {true, false}) {
    const ConsentRecord before = record();
    if (screen ? before.screen_capture : before.input_control) continue;
    if (!(screen ? access_->display_reachable() : access_->synthetic_input())) continue;
    // No lock is held while the dialog is open.
    auto answer = dialogs.ask(question(screen));
    if (!answer || !*answer) continue;
    std::lock_guard lock(mutex_);
    // A record that cannot be read is not rewritten: the answer would replace the other one.
    auto record = read_for_rewrite_locked();
    if (!record) continue;
    (screen ? record->screen_capture : record->input_control) = true;
    write_locked(*record);
  }
}

}  // namespace quarn::platform
