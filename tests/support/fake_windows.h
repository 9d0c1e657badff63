// A window host without a display: windows by label that record every request they receive
// and report the URL and visibility a test sets.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell_services.h"

namespace quarn::testing {

class FakeWindow final : public app::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  std::optional<std::string> current_url;
  std::optional<bool> shown = true;   // none: visibility cannot be read
  std::vector<std::string> requests;  // "show", "hide", "focus", "unminimize", "navigate <url>"

  const std::string& label() const override { return label_; }
  std::optional<std::string> url() const override { return current_url; }
  bool show() override { return record("show"); }
  bool hide() override { return record("hide"); }
  bool focus() override { return record("focus"); }
  bool unminimize() override { return record("unminimize"); }
  bool destroy() override { return record("destroy"); }
  bool navigate(const std::string& url) override { return record("navigate " + url); }
  std::optional<bool> visible() const override { return shown; }
  bool set_focusable(bool) override { return true; }
  std::optional<bool> has_focus() const override { return std::nullopt; }
  bool present() override { return record("present"); }
  bool move_to(int, int) override { return true; }
  bool run_script(const std::string&) override { return true; }

 private:
  bool record(std::string request) {
    requests.push_back(std::move(request));
    return true;
  }
  std::string label_;
};

class FakeWindowHost final : public app::WindowHost {
 public:
  std::shared_ptr<FakeWindow> add(const std::string& label) {
    auto window = std::make_shared<FakeWindow>(label);
    windows_[label] = window;
    return window;
  }
  std::shared_ptr<app::Window> window(std::string_view label) const override {
    auto found = windows_.find(std::string(label));
    return found == windows_.end() ? nullptr : found->second;
  }
  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, window] : windows_) out.push_back(label);
    return out;
  }
  std::shared_ptr<app::Window> create(const app::WindowOptions& options) override {
    if (windows_.contains(options.label)) return nullptr;
    return add(options.label);
  }

 private:
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace quarn::testing
