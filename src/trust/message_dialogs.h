// The native dialog service: message dialogs (a title, a plain-text message and two buttons),
// file dialogs and folder pickers, each shown blocking. The approvals and the configuration
// commands ask the user through it; the application shell provides the desktop's
// implementation (platform/gtk_dialogs.h) and tests a scripted double.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quarn::trust {

struct MessageDialogRequest {
  std::string title;
  std::string message;  // shown as plain text, never read as markup
  // Shown below the message, also as plain text; empty for none.
  std::string detail;
  // The confirming and the cancelling button; an empty label gives the toolkit's own "OK"
  // (confirming) or "Cancel" (cancelling) in the user's language.
  std::string confirm_label;
  std::string cancel_label;
  // An information dialog with the confirming button alone (dismissing it answers true).
  bool confirm_only = false;
  // The label of the window the dialog belongs to; empty (or a window that is not there) gives
  // a dialog of its own.
  std::string parent;
};

// A file dialog for one file or several, without a filter.
struct FileDialogRequest {
  std::string title;
  std::optional<std::string> start_folder;  // the toolkit's choice when none
  bool multiple = false;
};

// A folder picker for one folder or several.
struct FolderDialogRequest {
  std::optional<std::string> title;
  bool multiple = false;
};

// One chosen entry: its path on this computer, when it has one, and its URI. An entry of a
// remote or virtual location has no path.
struct ChosenEntry {
  std::optional<std::string> path;
  std::string uri;
  bool operator==(const ChosenEntry&) const = default;
};

// The chosen entries, in the toolkit's order; none when the user cancelled.
using ChosenEntries = std::optional<std::vector<ChosenEntry>>;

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

  // Shows a file dialog or a folder picker and blocks until it ends, as `ask` does. A stop
  // request closes it as cancelled. A service that has no such dialog answers unavailable.
  virtual std::expected<ChosenEntries, DialogUnavailable> choose_files(
      const FileDialogRequest& request, std::stop_token stop = {});
  virtual std::expected<ChosenEntries, DialogUnavailable> choose_folders(
      const FolderDialogRequest& request, std::stop_token stop = {});
};

// A service that can show nothing: every request is unavailable.
std::shared_ptr<MessageDialogs> unavailable_message_dialogs();

}  // namespace quarn::trust
