#include "platform/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <vector>

#include "platform/gtk_main_thread.h"

namespace quarn::platform {

// One dialog from request to answer. The answer is set once; the widget is touched only on the
// GTK main thread.
struct GtkMessageDialogs::Pending : std::enable_shared_from_this<Pending> {
  trust::MessageDialogRequest request;
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::expected<bool, trust::DialogUnavailable>> answer;
  GtkWidget* dialog = nullptr;  // main thread only

  void finish(std::expected<bool, trust::DialogUnavailable> value) {
    {
      std::lock_guard lock(mutex);
      if (answer) return;
      answer = value;
    }
    answered.notify_all();
  }
  bool finished() {
    std::lock_guard lock(mutex);
    return answer.has_value();
  }
};

namespace {

using Pending = GtkMessageDialogs::Pending;
using Shared = std::shared_ptr<Pending>;

constexpr int kMaxMessageHeight = 420;  // pixels; a longer message scrolls

// Runs `function(pending)` on the GTK main thread, holding its own reference meanwhile.
void on_main_thread(const Shared& pending, void (*function)(Pending&)) {
  post_to_gtk_main_thread([pending, function] { function(*pending); });
}

void close_dialog(Pending& pending) {
  if (pending.dialog == nullptr) return;
  GtkWidget* dialog = pending.dialog;
  pending.dialog = nullptr;
  gtk_widget_destroy(dialog);
}

std::string label_or(const std::string& label, const char* toolkit_label) {
  // The toolkit's own wording, translated as GTK translates its stock buttons.
  return label.empty() ? std::string(g_dgettext("gtk30", toolkit_label)) : label;
}

void show_dialog(Pending& pending) {
  if (pending.finished()) return;  // stopped or closed before it could be shown
  const auto& request = pending.request;
  GtkWidget* dialog = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(dialog);
  gtk_window_set_title(window, request.title.c_str());
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_resizable(window, FALSE);

  GtkWidget* text = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(text), request.message.c_str());  // plain text: no markup
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 64);
  gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(text), 0.0f);

  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), kMaxMessageHeight);
  gtk_container_add(GTK_CONTAINER(scroller), text);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);

  gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(request.cancel_label, "_Cancel").c_str(),
                        GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(request.confirm_label, "_OK").c_str(),
                        GTK_RESPONSE_OK);

  // Every response but the confirming button declines: Cancel, Escape, the close button.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
        Pending& pending = **static_cast<Shared*>(data);
        pending.finish(response == GTK_RESPONSE_OK);
        close_dialog(pending);
      }),
      new Shared(pending.shared_from_this()),
      [](gpointer data, GClosure*) { delete static_cast<Shared*>(data); }, GConnectFlags{});
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        Pending& pending = **static_cast<Shared*>(data);
        pending.dialog = nullptr;
        pending.finish(false);
      }),
      new Shared(pending.shared_from_this()),
      [](gpointer data, GClosure*) { delete static_cast<Shared*>(data); }, GConnectFlags{});

  pending.dialog = dialog;
  gtk_widget_show_all(dialog);
  gtk_window_present(window);
}

}  // namespace

std::shared_ptr<GtkMessageDialogs> GtkMessageDialogs::create() {
  return std::shared_ptr<GtkMessageDialogs>(new GtkMessageDialogs(std::this_thread::get_id()));
}

GtkMessageDialogs::GtkMessageDialogs(std::thread::id interface_thread)
    : interface_thread_(interface_thread) {}

GtkMessageDialogs::~GtkMessageDialogs() { close_all(); }

bool GtkMessageDialogs::on_interface_thread() const {
  return on_gtk_main_thread(interface_thread_);
}

std::expected<bool, trust::DialogUnavailable> GtkMessageDialogs::ask(
    const trust::MessageDialogRequest& request, std::stop_token stop) {
  // Waiting on the interface thread would keep the dialog from ever being drawn.
  if (on_interface_thread()) return std::unexpected(trust::DialogUnavailable{});
  auto pending = std::make_shared<Pending>();
  pending->request = request;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(trust::DialogUnavailable{});
    open_.insert(pending);
  }
  on_main_thread(pending, show_dialog);
  {
    std::stop_callback on_stop(stop, [&] {
      pending->finish(false);
      on_main_thread(pending, close_dialog);
    });
    std::unique_lock lock(pending->mutex);
    pending->answered.wait(lock, [&] { return pending->answer.has_value(); });
  }
  {
    std::lock_guard lock(mutex_);
    open_.erase(pending);
  }
  std::lock_guard lock(pending->mutex);
  return *pending->answer;
}

void GtkMessageDialogs::close_all() {
  std::vector<Shared> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open.assign(open_.begin(), open_.end());
  }
  for (const auto& pending : open) {
    pending->finish(false);
    on_main_thread(pending, close_dialog);
  }
}

}  // namespace quarn::platform
