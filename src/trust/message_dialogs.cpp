#include "trust/message_dialogs.h"

namespace quarn::trust {

std::expected<ChosenEntries, DialogUnavailable> MessageDialogs::choose_files(
    const FileDialogRequest&, std::stop_token) {
  return std::unexpected(DialogUnavailable{});
}

std::expected<ChosenEntries, DialogUnavailable> MessageDialogs::choose_folders(
    const FolderDialogRequest&, std::stop_token) {
  return std::unexpected(DialogUnavailable{});
}

namespace {

class NoDialogs final : public MessageDialogs {
 public:
  std::expected<bool, DialogUnavailable> ask(const MessageDialogRequest&,
                                             std::stop_token) override {
    return std::unexpected(DialogUnavailable{});
  }
};

}  // namespace

std::shared_ptr<MessageDialogs> unavailable_message_dialogs() {
  static const std::shared_ptr<MessageDialogs> none = std::make_shared<NoDialogs>();
  return none;
}

}  // namespace quarn::trust
