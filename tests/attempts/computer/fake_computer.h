// Fakes of the desktop that computer attempts act on: a scripted window system, an input
// device that records what it was asked to send, and an in-memory accessibility tree.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attempts/computer/computer.h"
#include "attempts/computer/computer_capture.h"
#include "attempts/computer/computer_input.h"

namespace quarn::computer::testing {

class FakeWindows final : public WindowSystem {
 public:
  std::vector<ListedWindow> windows;
  std::map<std::int32_t, bool> alive;
  bool focus_works = true;
  int pauses = 0;
  std::vector<std::string> activated;

  std::vector<ListedWindow> list() override { return windows; }
  bool running(std::int32_t pid) override { return alive.contains(pid) ? alive[pid] : true; }
  bool activate(const NativeWindow& window) override {
    activated.push_back(window.window_id);
    return focus_works;
  }
  void pause_after_activation() override { ++pauses; }
  // Answers of the pointer and focus checks, and the points asked about.
  bool pointer_reaches = true;
  int focus_checks_held = -1;  // the focus checks answered true before it is lost; -1: always
  std::vector<std::optional<ScreenPoint>> pointer_checks;
  int focus_checks = 0;
  bool receives_pointer(const NativeWindow&, std::optional<ScreenPoint> point) override {
    pointer_checks.push_back(point);
    return pointer_reaches;
  }
  bool holds_focus(const NativeWindow&) override {
    return focus_checks_held < 0 || focus_checks++ < focus_checks_held;
  }
};

// Records each request as a line: "click 110.0 70.0", "type <units as UTF-8>", "key Return",
// "scroll 5 3".
class FakeInput final : public SyntheticInput {
 public:
  std::vector<std::string> sent;
  std::vector<std::u16string> chunks;
  std::expected<void, std::string> click(double x, double y, const PointerCheck& check) override {
    if (auto allowed = check(); !allowed) return allowed;
    sent.push_back("click " + std::to_string(x) + " " + std::to_string(y));
    return {};
  }
  std::expected<void, std::string> type_units(std::u16string_view units) override {
    chunks.emplace_back(units);
    sent.push_back("type " + std::to_string(units.size()));
    return {};
  }
  std::expected<void, std::string> key(std::string_view keysym) override {
    sent.push_back("key " + std::string(keysym));
    return {};
  }
  std::expected<void, std::string> scroll(int button, std::uint32_t clicks,
                                          const PointerCheck& check) override {
    for (std::uint32_t i = 0; i < clicks; ++i) {
      if (auto allowed = check(); !allowed) return allowed;
    }
    sent.push_back("scroll " + std::to_string(button) + " " + std::to_string(clicks));
    return {};
  }
};

// One element of the fake tree; `log` collects "press <id>" and "focus <id>".
class FakeElement final : public AccessibleElement {
 public:
  std::string id;
  std::optional<std::string> role_, title_, description_, value_;
  std::vector<std::shared_ptr<AccessibleElement>> children_;
  bool pressable = true;
  bool focusable = true;
  std::shared_ptr<std::vector<std::string>> log;
  int* reads = nullptr;  // counts role reads (one per examined element)

  std::optional<std::string> role() override {
    if (reads) ++*reads;
    return role_;
  }
  std::optional<std::string> title() override { return title_; }
  std::optional<std::string> description() override { return description_; }
  std::optional<std::string> value() override { return value_; }
  std::optional<std::vector<std::shared_ptr<AccessibleElement>>> children() override {
    return children_;
  }
  bool press() override {
    if (log) log->push_back("press " + id);
    return pressable;
  }
  bool focus() override {
    if (log) log->push_back("focus " + id);
    return focusable;
  }
};

class FakeAccessibility final : public Accessibility {
 public:
  std::vector<std::shared_ptr<AccessibleElement>> windows_of_app;
  std::optional<std::string> failure;
  std::expected<std::vector<std::shared_ptr<AccessibleElement>>, std::string> windows(
      std::int32_t) override {
    if (failure) return std::unexpected(*failure);
    return windows_of_app;
  }
};

// Tools that write scripted files: the capture's bytes, then one result per resize side.
class FakeCaptureTools final : public CaptureTools {
 public:
  std::string captured;
  std::expected<void, std::string> capture_result;
  std::map<std::uint32_t, std::string> resized;  // side -> new file content
  std::optional<std::string> resize_error;
  std::vector<std::uint32_t> sides;
  std::vector<std::string> paths;

  std::expected<void, std::string> screencapture_to(const NativeWindow&,
                                                    const std::string& path) override {
    paths.push_back(path);
    std::ofstream(path, std::ios::binary) << captured;  // a failing tool may leave a file too
    return capture_result;
  }
  std::expected<void, std::string> sips_fit(const std::string& path, std::uint32_t side) override {
    sides.push_back(side);
    if (resize_error) return std::unexpected(*resize_error);
    if (resized.contains(side)) std::ofstream(path, std::ios::binary) << resized[side];
    return {};
  }
};

}  // namespace quarn::computer::testing
