#include <atomic>

#include "display_test_main.h"
#include "platform/gtk/gtk_dialogs.h"
#include "scratch_dir.h"
#include "trust/local_approval.h"
#include "display/x11_test_display.h"

// From gdk/gdkx.h, whose X11 macros (None, Bool) collide with the test framework.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace quarn::platform::testing {
namespace {

using quarn::testing::X11TestDisplay;
using namespace std::chrono_literals;

trust::LocalApproval approval(std::string display) {
  return {"local_attempt_approval", "attempt-1", "op-1", "3f2c1b0a-9d8e-4f7a-8b6c-5d4e3f2a1b0c",
          std::move(display)};
}

GtkWidget* open_dialog(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window)) &&
        gtk_window_get_title(window) && title == gtk_window_get_title(window)) {
      found = GTK_WIDGET(window);
    }
  }
  g_list_free(windows);
  return found;
}

GtkTextView* find_text(GtkWidget* widget) {
  if (GTK_IS_TEXT_VIEW(widget)) return GTK_TEXT_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkTextView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* item = children; item && !found; item = item->next) {
    found = find_text(GTK_WIDGET(item->data));
  }
  g_list_free(children);
  return found;
}

std::string shown_text(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::string out(text);
  g_free(text);
  return out;
}

std::string button_label(GtkWidget* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// The button's centre in root coordinates.
std::pair<int, int> centre(GtkWidget* widget) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  return {x + allocation.x + allocation.width / 2, y + allocation.y + allocation.height / 2};
}

class GtkDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    ASSERT_TRUE(screen.ok());
    dialogs = GtkMessageDialogs::create();
  }

  // Asks on another thread, as the application's tasks do.
  void ask_in_background(trust::LocalApproval request, std::stop_token stop = {}) {
    asker = std::jthread([this, request = std::move(request), stop] {
      answer = trust::prompt(*dialogs, request, "claude_code", std::nullopt, stop);
      answered = true;
    });
  }

  void TearDown() override {
    // Whatever failed, no dialog stays open and no thread waits for one.
    if (dialogs) dialogs->close_all();
    if (asker.joinable()) {
      pump_until([&] { return answered.load(); });
      asker.join();
    }
    pump_until([&] { return !listed("Quarn local development approval"); });
  }

  bool listed(const std::string& title) { return screen.client_titled(title).has_value(); }

  // Waits until the window manager lists the dialog and has made it the active window.
  GtkWidget* shown_dialog() {
    GtkWidget* dialog = nullptr;
    const bool up = pump_until([&] {
      dialog = open_dialog("Quarn local development approval");
      if (!dialog || !gtk_widget_get_realized(dialog)) return false;
      const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
      bool in_list = false;
      for (const auto& client : screen.clients()) {
        in_list =
            in_list || (client.window == xid && client.title == "Quarn local development approval");
      }
      return in_list && screen.active_window() == xid;
    });
    if (!up) {
      std::string seen;
      for (const auto& client : screen.clients()) {
        seen += std::to_string(client.window) + " '" + client.title + "'; ";
      }
      ADD_FAILURE() << "the dialog was not listed and active: dialog "
                    << (dialog ? gdk_x11_window_get_xid(gtk_widget_get_window(dialog)) : 0)
                    << ", active " << screen.active_window() << ", clients " << seen << [&] {
                         int w = 0, h = 0;
                         if (dialog) gtk_window_get_size(GTK_WINDOW(dialog), &w, &h);
                         return " size " + std::to_string(w) + "x" + std::to_string(h);
                       }();
      screen.screenshot(std::string("failed_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    pump_for(300ms);  // drawn before it is looked at or clicked
    return up ? dialog : nullptr;
  }

  X11TestDisplay screen;
  std::shared_ptr<GtkMessageDialogs> dialogs;
  std::jthread asker;
  std::atomic<bool> answered{false};
  std::optional<std::expected<trust::ChosenEntries, trust::DialogUnavailable>> chosen;
  std::atomic<bool> answer{false};
};

TEST_F(GtkDialogsTest, AllowOnceClickedGrantsAndMarkupIsShownLiterally) {
  ask_in_background(approval("Delete <b>x</b> &amp; rebuild"));
  GtkWidget* dialog = shown_dialog();
  ASSERT_NE(dialog, nullptr);

  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "Allow once");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "Decline");
  GtkTextView* text = find_text(gtk_dialog_get_content_area(GTK_DIALOG(dialog)));
  ASSERT_NE(text, nullptr);
  // What is on screen is the text itself, tags and entity included (the screenshot shows it).
  EXPECT_EQ(shown_text(text),
            trust::approval_message("claude_code", std::nullopt, "Delete <b>x</b> &amp; rebuild"));
  EXPECT_NE(screen.screenshot("local_approval_dialog"), std::nullopt);

  auto [x, y] = centre(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
  screen.click(x, y);
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  EXPECT_TRUE(answer);
  EXPECT_TRUE(
      pump_until([&] { return !screen.client_titled("Quarn local development approval"); }));
}

TEST_F(GtkDialogsTest, EscapeDeclines) {
  ask_in_background(approval("run make"));
  ASSERT_NE(shown_dialog(), nullptr);
  screen.key("Escape");
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  EXPECT_FALSE(answer);
}

TEST_F(GtkDialogsTest, DeclineClickedDeclines) {
  ask_in_background(approval("run make"));
  GtkWidget* dialog = shown_dialog();
  ASSERT_NE(dialog, nullptr);
  auto [x, y] = centre(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
  screen.click(x, y);
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  EXPECT_FALSE(answer);
}

TEST_F(GtkDialogsTest, LongTextScrollsWithTheButtonsOnScreenAndStopCloses) {
  std::string display;
  while (display.size() < 11'900) display += "line of a long operation description\n";
  std::stop_source stop;
  ask_in_background(approval(display), stop.get_token());
  GtkWidget* dialog = shown_dialog();
  ASSERT_NE(dialog, nullptr);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
  EXPECT_LT(height, 800) << "the dialog must fit on the 1280x800 screen";
  auto [x, y] = centre(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
  EXPECT_LT(y, 800);
  EXPECT_NE(screen.screenshot("local_approval_long_dialog"), std::nullopt);

  stop.request_stop();
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  EXPECT_FALSE(answer);
  EXPECT_TRUE(
      pump_until([&] { return !screen.client_titled("Quarn local development approval"); }));
}

TEST_F(GtkDialogsTest, AskingFromTheInterfaceThreadAnswersAtOnce) {
  auto direct = dialogs->ask({"Quarn Local Approval", "text", "", ""});
  EXPECT_EQ(direct, std::unexpected(trust::DialogUnavailable{}));
  EXPECT_FALSE(trust::prompt(*dialogs, approval("x"), "codex", std::nullopt));
  EXPECT_EQ(open_dialog("Quarn local development approval"), nullptr);
}

TEST_F(GtkDialogsTest, OkCancelInTheToolkitsWordingAndCloseAll) {
  std::expected<bool, trust::DialogUnavailable> result = true;
  std::jthread waiting([&] {
    result = dialogs->ask({"Quarn Local Approval", "Approve?", "", ""});
    answered = true;
  });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(
      pump_until([&] { return (dialog = open_dialog("Quarn Local Approval")) != nullptr; }));
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "_OK");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "_Cancel");
  dialogs->close_all();
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  EXPECT_EQ(result, false);
  // Later requests are refused without waiting for the interface.
  std::atomic<bool> refused{false};
  std::jthread later([&] {
    refused = dialogs->ask({"Quarn Local Approval", "again", "", ""}) ==
              std::unexpected(trust::DialogUnavailable{});
  });
  later.join();
  EXPECT_TRUE(refused);
}

TEST_F(GtkDialogsTest, FileChooserReturnsATypedPathAndEscapeReturnsNothing) {
  quarn::testing::ScratchDir scratch;
  const std::string path = scratch.file("servers/local-tool", "#!/bin/sh\n");
  const std::string title = "Choose a local MCP server executable";
  // The fixture's, so that the asking thread, which TearDown ends, never outlives it.
  auto& result = chosen;

  // Waits until the window manager shows the chooser, found by its title, as the active window.
  auto chooser_up = [&] {
    GtkWidget* dialog = nullptr;
    const bool up = pump_until([&] {
      dialog = open_dialog(title);
      if (!dialog || !gtk_widget_get_realized(dialog)) return false;
      const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
      auto client = screen.client_titled(title);
      return client && client->window == xid && screen.active_window() == xid;
    });
    pump_for(500ms);
    return up && GTK_IS_FILE_CHOOSER(dialog);
  };
  auto choose = [&] {
    answered = false;
    result.reset();
    if (asker.joinable()) asker.join();
    asker = std::jthread([&] {
      result = dialogs->choose_files(
          trust::FileDialogRequest{.title = title, .start_folder = scratch / "servers"});
      answered = true;
    });
  };

  choose();
  ASSERT_TRUE(chooser_up());
  // Control+L opens the location entry; then the name, relative to the start folder, key by key
  // with the interface turning in between, so that the entry's completion never races the
  // typing. (A whole path would have the entry complete over /tmp, which may hold thousands of
  // entries on a shared machine.)
  screen.key_event("Control_L", true);
  screen.key("l");
  screen.key_event("Control_L", false);
  pump_for(500ms);
  for (const char c : std::string("local-tool")) {
    screen.type(std::string(1, c));
    pump_for(60ms);
  }
  pump_for(300ms);
  EXPECT_NE(screen.screenshot("file_chooser_typed_path"), std::nullopt);
  screen.key("Return");
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  ASSERT_TRUE(result && result->has_value());
  ASSERT_TRUE(result->value().has_value()) << "chosen, not cancelled";
  ASSERT_EQ(result->value()->size(), 1u);
  EXPECT_EQ(result->value()->front().path, path);
  EXPECT_EQ(result->value()->front().uri, "file://" + path);
  EXPECT_TRUE(pump_until([&] { return !screen.client_titled(title); }));

  choose();
  ASSERT_TRUE(chooser_up());
  screen.key("Escape");
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  ASSERT_TRUE(result && result->has_value());
  EXPECT_FALSE(result->value().has_value()) << "nothing chosen";
  EXPECT_TRUE(pump_until([&] { return !screen.client_titled(title); }));
}

TEST_F(GtkDialogsTest, InformationDialogHasOnlyItsOkButton) {
  std::expected<bool, trust::DialogUnavailable> result = false;
  std::jthread waiting([&] {
    trust::MessageDialogRequest request{"Quarn Desktop Update", "Quarn Desktop is up to date.", "",
                                        ""};
    request.confirm_only = true;
    result = dialogs->ask(request);
    answered = true;
  });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(
      pump_until([&] { return (dialog = open_dialog("Quarn Desktop Update")) != nullptr; }));
  pump_for(300ms);
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL), nullptr);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_NE(ok, nullptr);
  EXPECT_NE(screen.screenshot("update_information_dialog"), std::nullopt);
  auto [x, y] = centre(ok);
  screen.click(x, y);
  ASSERT_TRUE(pump_until([&] { return answered.load(); }));
  EXPECT_EQ(result, true);
}

}  // namespace
}  // namespace quarn::platform::testing
