// The native message dialog service: a title, a plain-text message and two buttons, shown
// blocking. The local approval and the presence approval ask the user through it; the
// application shell provides the desktop's implementation (platform/gtk_dialogs.h) and tests a
// scripted double.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>

namespace quarn::trust {

struct MessageDialogRequest {
  std::string title;
  std::string message;  // shown as plain text, never read as markup
  // The confirming and the cancelling button; an empty label gives the toolkit's own "OK"
  // (confirming) or "Cancel" (cancelling) in the user's language.
  std::string confirm_label;
  std::string cancel_label;
  // An information dialog with the confirming button alone (dismissing it answers true).
  bool confirm_only = false;
};

// The dialog could not be shown (no display, the interface is shutting down, or the caller is
// the interface thread itself, which would wait for itself).
struct DialogUnavailable {
  friend bool operator==(DialogUnavailable, DialogUnavailable) = default;
};

class MessageDialogs {
 public:
  virtual ~MessageDialogs() = default;

  // Shows the dialog and blocks the calling thread until it ends: true only when the user chose
  // the confirming button; false for the cancelling button and for every other way the dialog
  // was closed. A stop request closes the dialog and answers false. Call it from a task or pool
  // thread, never from the interface thread.
  virtual std::expected<bool, DialogUnavailable> ask(const MessageDialogRequest& request,
                                                     std::stop_token stop = {}) = 0;
};

// A service that can show nothing: every request is unavailable.
std::shared_ptr<MessageDialogs> unavailable_message_dialogs();

}  // namespace quarn::trust
