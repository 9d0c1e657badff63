// A calling window for tests: a label, a page URL and cookies, each of which can be made
// unreadable; records the URLs its cookies were asked for. The URL may also be scripted read by
// read, for a page that moves (or whose view goes away) between two reads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trust/window_guard.h"

namespace quarn::testing {

class FakeCallingWindow final : public trust::CallingWindow {
 public:
  struct Cookie {
    std::string name;
    std::string value;
  };

  FakeCallingWindow(std::string label, std::optional<std::string> url,
                    std::optional<std::vector<Cookie>> cookies = std::vector<Cookie>{})
      : label_(std::move(label)), url_(std::move(url)), cookies_(std::move(cookies)) {}

  std::string label() const override { return label_; }
  std::optional<std::string> current_url() const override {
    std::lock_guard lock(mutex_);
    if (scripted_urls_.empty()) return url_;
    auto next = scripted_urls_.front();
    scripted_urls_.erase(scripted_urls_.begin());
    return next;
  }
  // The answers of the next URL reads, in order; the constructor's URL once they are used up.
  void script_urls(std::vector<std::optional<std::string>> urls) {
    std::lock_guard lock(mutex_);
    scripted_urls_ = std::move(urls);
  }
  std::optional<std::vector<trust::WebCookie>> cookies_for(const std::string& url) const override {
    {
      std::lock_guard lock(mutex_);
      cookie_urls_.push_back(url);
    }
    if (!cookies_) return std::nullopt;
    std::vector<trust::WebCookie> out;
    for (const auto& c : *cookies_) out.push_back({c.name, SecretBytes::from(c.value)});
    return out;
  }

  std::vector<std::string> cookie_urls() const {
    std::lock_guard lock(mutex_);
    return cookie_urls_;
  }

 private:
  std::string label_;
  std::optional<std::string> url_;
  std::optional<std::vector<Cookie>> cookies_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> cookie_urls_;
  mutable std::vector<std::optional<std::string>> scripted_urls_;
};

}  // namespace quarn::testing
