#include "bridge/browser/browser_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/browser/devtools_pipe.h"
#include "bridge/line_io.h"
#include "common/fd.h"
#include "common/ids.h"
#include "common/json/json.h"
#include "common/json/json_lookup.h"
#include "common/paths.h"
#include "common/net/url.h"

namespace quarn::bridge {

using json::Value;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kLoadLimit{100};
constexpr int kDefaultViewportWidth = 1280;
constexpr int kDefaultViewportHeight = 800;
constexpr int kMaxCaptureSide = 8192;
constexpr std::size_t kMaxCaptureBytes = 3'145'728;
constexpr std::size_t kMaxCaptureBase64 = 4'194'304;

// ---- Standard input, one JSON line at a time ----

class InputLines {
 public:
  InputLines() {
    reader_ = std::thread([this] { read(); });
  }
  ~InputLines() {
    // The reader ends with standard input; at exit it is detached rather than waited for.
    if (reader_.joinable()) reader_.detach();
  }

  // The next line, waiting at most `timeout`.
  std::optional<Value> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    Value line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Takes the first queued control line of `type` for the attempt, leaving the others.
  bool take_control(std::string_view type, std::string_view attempt_id) {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->is_object() && it->value("type", "") == type &&
          it->value("attempt_id", "") == attempt_id) {
        lines_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_ && lines_.empty();
  }

 private:
  void read() {
    // The start line may carry a stored browser state: the reader does not keep its text.
    read_json_lines(0, kMaxInputLine, [this](Value line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      arrived_.notify_all();
      return true;
    });
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Value> lines_;
  bool ended_ = false;
  std::thread reader_;
};

bool write_line(const Value& line) { return write_json_line(1, line); }

std::optional<double> number_of(const Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string origin_of(const Url& url) {
  std::string origin = url.scheme + "://" + url.host;
  if (url.port && url.port != default_port(url.scheme)) origin += ":" + std::to_string(*url.port);
  return origin;
}

bool is_session_owner(std::string_view owner) { return is_lower_hex(owner, 64); }

// Width and height from a PNG's IHDR chunk.
std::optional<std::pair<int, int>> png_size(std::string_view png) {
  if (png.size() < 24 || png.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (int(std::uint8_t(png[at])) << 24) | (int(std::uint8_t(png[at + 1])) << 16) |
           (int(std::uint8_t(png[at + 2])) << 8) | int(std::uint8_t(png[at + 3]));
  };
  return std::pair{be32(16), be32(20)};
}

// What an attempt ended with; `code` is set for failures.
struct Outcome {
  std::string status;
  Value result;
  std::optional<std::string> code;

  static Outcome failed(std::string code) { return {"failed", Value(), std::move(code)}; }
  static Outcome canceled() { return {"canceled", Value(), std::nullopt}; }
};

struct Tab {
  std::string target_id;  // also the id of its main frame
  std::string session;
  std::optional<Url> allowed;  // the one origin its top-level page may have, when limited
};

struct Browser {
  std::unique_ptr<DevToolsPipe> pipe;
  std::map<std::string, Tab> tabs;  // by session id
  std::string executable;
  std::string profile_root;
};

// The visible browser the user types secrets into: a profile of its own, thrown away at the
// end, and a process group of its own, recorded where the desktop's clean-up looks for it.
struct PrivateBrowser {
  std::unique_ptr<DevToolsPipe> pipe;
  std::string name;  // "private-input-<uuid>": its profile and its owner marker
  std::string profile_root;
  std::string owner;       // the session owner whose session it serves
  std::string session_id;  // that session
  Url return_site;         // the session's origin
  std::vector<Url> allowed;
  std::string tab_session;
  std::string target_id;
};

// What the event handler needs to know of the navigation in progress.
struct Navigation {
  std::string session;
  bool loaded = false;
  bool refused = false;
};

class BrowserSession {
 public:
  int run();

 private:
  void run_attempt(const Value& start);
  void answer_human(const Value& line);
  Value begin_private(const std::string& session_id);
  Value end_private(bool keep_login);
  void on_private_event(const Value& event);
  std::expected<std::pair<Browser*, Tab*>, std::string> prepare(const Value& start,
                                                                const Value& request);
  std::expected<Browser*, std::string> browser_for(const std::string& executable,
                                                   const std::string& profile_root,
                                                   const std::string& owner);
  std::optional<std::string> apply_storage_state(Browser& browser, Tab& tab, const Value& state);
  Outcome navigate(Browser& browser, Tab& tab, const Value& request, bool exact,
                   const std::string& attempt_id);
  Outcome capture(Browser& browser, Tab& tab, const Value& options);
  Outcome act(Browser& browser, Tab& tab, const Value& request, bool exact);
  void on_event(Browser& browser, const Value& event);
  std::optional<std::string> page_text(Browser& browser, Tab& tab, const std::string& expression);
  void pump_all();

  InputLines input_;
  std::map<std::string, Browser> browsers_;  // by session owner
  Navigation navigation_;
  std::optional<PrivateBrowser> private_;
};

int BrowserSession::run() {
  for (;;) {
    std::optional<Value> line = input_.next(50ms);
    if (!line) {
      if (input_.ended()) break;
      pump_all();
      continue;
    }
    if (!line->is_object()) continue;
    if (line->contains("attempt") && line->contains("profile_root")) {
      run_attempt(*line);
    } else if (line->value("type", "") == "browser_human") {
      answer_human(*line);
    }
  }
  end_private(false);
  browsers_.clear();
  return 0;
}

void BrowserSession::pump_all() {
  for (auto& [owner, browser] : browsers_) {
    if (!browser.pipe) continue;
    while (browser.pipe->pump(0ms)) {
    }
  }
  if (private_ && private_->pipe) {
    while (private_->pipe->pump(0ms)) {
    }
  }
}

void BrowserSession::on_event(Browser& browser, const Value& event) {
  const std::string* method = json::string_member(event, "method");
  if (method == nullptr) return;
  const std::string session = event.value("sessionId", "");
  static const Value kNone = Value::object();
  const Value* given = json::member(event, "params");
  const Value& params = given != nullptr && given->is_object() ? *given : kNone;
  if (*method == "Fetch.requestPaused") {
    const std::string request_id = params.value("requestId", "");
    Tab* tab = nullptr;
    for (auto& [id, candidate] : browser.tabs) {
      if (candidate.session == session) tab = &candidate;
    }
    bool refuse = false;
    if (tab != nullptr && tab->allowed && params.value("resourceType", "") == "Document" &&
        params.value("frameId", "") == tab->target_id) {
      const Value* request = json::member(params, "request");
      const std::string* url = request != nullptr ? json::string_member(*request, "url") : nullptr;
      std::optional<Url> target = url ? parse_url(*url) : std::nullopt;
      refuse = !target || !same_origin(*target, *tab->allowed);
    }
    if (refuse) {
      if (session == navigation_.session) navigation_.refused = true;
      browser.pipe->send("Fetch.failRequest",
                         {{"requestId", request_id}, {"errorReason", "BlockedByClient"}}, session);
    } else {
      browser.pipe->send("Fetch.continueRequest", {{"requestId", request_id}}, session);
    }
  } else if (*method == "Page.loadEventFired" && session == navigation_.session) {
    navigation_.loaded = true;
  }
}

std::expected<Browser*, std::string> BrowserSession::browser_for(const std::string& executable,
                                                                 const std::string& profile_root,
                                                                 const std::string& owner) {
  Browser& browser = browsers_[owner];
  browser.executable = executable;
  browser.profile_root = profile_root;
  if (browser.pipe && browser.pipe->alive()) return &browser;
  browser.pipe.reset();
  browser.tabs.clear();
  // Each owner's cookies and storage live in a directory only this user can read.
  const std::string data = paths::join(profile_root, "owner-" + owner);
  if (!make_private_directories(data)) return std::unexpected("browser_profile_unavailable");
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  BrowserLaunch how{
      .executable = executable,
      .user_data_directory = data,
      .log_file = paths::join(profile_root, "browser.log"),
      .headless =
          (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0'),
      // Chromium refuses its sandbox to root; only then does it run without one.
      .no_sandbox = ::geteuid() == 0,
  };
  auto pipe = DevToolsPipe::launch(how);
  if (!pipe) return std::unexpected("browser_unavailable");
  browser.pipe = std::move(*pipe);
  browser.pipe->set_event_handler(
      [this, &browser](const Value& event) { on_event(browser, event); });
  return &browser;
}

std::expected<std::pair<Browser*, Tab*>, std::string> BrowserSession::prepare(
    const Value& start, const Value& request) {
  const std::string* executable = json::string_member(start, "browser_executable");
  const std::string* profile_root = json::string_member(start, "profile_root");
  const std::string* owner = json::string_member(start, "session_owner");
  const std::string* session_id = json::string_member(request, "sessionId");
  if (executable == nullptr || profile_root == nullptr || owner == nullptr ||
      session_id == nullptr || !executable->starts_with('/') || !profile_root->starts_with('/') ||
      !is_session_owner(*owner)) {
    return std::unexpected("browser_request_invalid");
  }
  auto browser = browser_for(*executable, *profile_root, *owner);
  if (!browser) return std::unexpected(browser.error());
  Browser& b = **browser;
  auto found = b.tabs.find(*session_id);
  if (found == b.tabs.end()) {
    auto target = b.pipe->call("Target.createTarget", {{"url", "about:blank"}});
    if (!target || !json::string_member(*target, "targetId"))
      return std::unexpected("browser_unavailable");
    Tab tab{.target_id = *json::string_member(*target, "targetId")};
    auto attached =
        b.pipe->call("Target.attachToTarget", {{"targetId", tab.target_id}, {"flatten", true}});
    if (!attached || !json::string_member(*attached, "sessionId"))
      return std::unexpected("browser_unavailable");
    tab.session = *json::string_member(*attached, "sessionId");
    Value patterns =
        Value::array({Value{{"resourceType", "Document"}, {"requestStage", "Request"}}});
    if (!b.pipe->call("Page.enable", Value::object(), tab.session) ||
        !b.pipe->call("Fetch.enable", {{"patterns", patterns}}, tab.session)) {
      return std::unexpected("browser_unavailable");
    }
    found = b.tabs.emplace(*session_id, std::move(tab)).first;
  }
  if (const Value* state = json::member(start, "storage_state")) {
    if (auto refused = apply_storage_state(b, found->second, *state)) {
      return std::unexpected(*refused);
    }
  }
  return std::pair{&b, &found->second};
}

std::optional<std::string> BrowserSession::apply_storage_state(Browser& browser, Tab& tab,
                                                               const Value& state) {
  if (!state.is_object()) return "browser_storage_state_rejected";
  if (auto cookies = state.find("cookies"); cookies != state.end()) {
    if (!cookies->is_array()) return "browser_storage_state_rejected";
    Value accepted = Value::array();
    for (const Value& cookie : *cookies) {
      if (!json::string_member(cookie, "name") || !json::string_member(cookie, "value")) {
        return "browser_storage_state_rejected";
      }
      Value param = Value::object();
      for (const char* key : {"name", "value", "url", "domain", "path", "secure", "httpOnly",
                              "sameSite", "expires"}) {
        if (const Value* value = json::member(cookie, key)) param[key] = *value;
      }
      if (param.contains("expires") && param["expires"].is_number() &&
          param["expires"].get<double>() < 0) {
        param.erase("expires");  // a session cookie
      }
      accepted.push_back(std::move(param));
    }
    if (!browser.pipe->call("Network.setCookies", {{"cookies", accepted}}, tab.session)) {
      return "browser_storage_state_rejected";
    }
  }
  if (auto origins = state.find("origins"); origins != state.end() && origins->is_array()) {
    if (!browser.pipe->call("DOMStorage.enable", Value::object(), tab.session)) {
      return "browser_storage_state_rejected";
    }
    for (const Value& origin : *origins) {
      const std::string* name = json::string_member(origin, "origin");
      auto items = origin.is_object() ? origin.find("localStorage") : origin.end();
      if (name == nullptr || items == origin.end() || !items->is_array()) continue;
      for (const Value& item : *items) {
        const std::string* key = json::string_member(item, "name");
        const std::string* value = json::string_member(item, "value");
        if (key == nullptr || value == nullptr) continue;
        Value storage = {{"securityOrigin", *name}, {"isLocalStorage", true}};
        if (!browser.pipe->call("DOMStorage.setDOMStorageItem",
                                {{"storageId", storage}, {"key", *key}, {"value", *value}},
                                tab.session)) {
          return "browser_storage_state_rejected";
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> BrowserSession::page_text(Browser& browser, Tab& tab,
                                                     const std::string& expression) {
  auto evaluated = browser.pipe->call(
      "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, tab.session);
  if (!evaluated || !evaluated->contains("result")) return std::nullopt;
  const Value& result = (*evaluated)["result"];
  const std::string* value = json::string_member(result, "value");
  return value ? std::optional(*value) : std::nullopt;
}

Outcome BrowserSession::navigate(Browser& browser, Tab& tab, const Value& request, bool exact,
                                 const std::string& attempt_id) {
  const std::string* url = json::string_member(request, "url");
  const std::string* origin = json::string_member(request, "origin");
  if (url == nullptr || origin == nullptr) return Outcome::failed("browser_request_invalid");
  tab.allowed = exact ? parse_url(*origin) : std::nullopt;
  if (exact && !tab.allowed) return Outcome::failed("browser_request_invalid");

  const Value* given = json::member(request, "capture");
  const Value capture = given != nullptr ? *given : Value();
  int width = kDefaultViewportWidth;
  int height = kDefaultViewportHeight;
  std::string scheme;
  if (capture.is_object()) {
    if (const Value* viewport = json::member(capture, "viewport")) {
      width = static_cast<int>(number_of(*viewport, "width").value_or(width));
      height = static_cast<int>(number_of(*viewport, "height").value_or(height));
    }
    if (const std::string* wanted = json::string_member(capture, "colorScheme")) scheme = *wanted;
  }
  Value features = Value::array({Value{{"name", "prefers-color-scheme"}, {"value", scheme}}});
  if (!browser.pipe->call(
          "Emulation.setDeviceMetricsOverride",
          {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
          tab.session) ||
      !browser.pipe->call("Emulation.setEmulatedMedia", {{"features", features}}, tab.session)) {
    return Outcome::failed("browser_unavailable");
  }

  navigation_ = Navigation{.session = tab.session};
  auto canceled = [&] { return input_.take_control("cancel", attempt_id); };
  bool cancel_seen = false;
  auto cancel_check = [&] {
    if (!cancel_seen && canceled()) cancel_seen = true;
    return cancel_seen;
  };
  auto started =
      browser.pipe->call("Page.navigate", {{"url", *url}}, tab.session, kLoadLimit, cancel_check);
  auto stop_loading = [&] {
    (void)browser.pipe->call("Page.stopLoading", Value::object(), tab.session, 5000ms);
    navigation_ = {};
  };
  if (!started) {
    stop_loading();
    if (cancel_seen) return Outcome::canceled();
    return Outcome::failed("browser_navigation_failed");
  }
  if (json::string_member(*started, "errorText")) {
    const bool refused = navigation_.refused;
    navigation_ = {};
    return Outcome::failed(refused ? "browser_origin_refused" : "browser_navigation_failed");
  }
  const auto deadline = std::chrono::steady_clock::now() + kLoadLimit;
  while (!navigation_.loaded && !navigation_.refused) {
    if (cancel_check()) {
      stop_loading();
      return Outcome::canceled();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stop_loading();
      return Outcome::failed("browser_navigation_timed_out");
    }
    if (!browser.pipe->alive()) return Outcome::failed("browser_unavailable");
    browser.pipe->pump(50ms);
  }
  const bool refused = navigation_.refused;
  navigation_ = {};
  if (refused) return Outcome::failed("browser_origin_refused");

  std::optional<std::string> location = page_text(browser, tab, "location.href");
  std::optional<Url> landed = location ? parse_url(*location) : std::nullopt;
  if (exact && (!landed || !same_origin(*landed, *tab.allowed))) {
    return Outcome::failed("browser_origin_refused");
  }
  if (capture.is_object()) {
    Value options = capture;
    options["width"] = width;
    options["height"] = height;
    options["colorScheme"] = scheme.empty() ? "light" : scheme;
    return this->capture(browser, tab, options);
  }
  Value result = Value::object();
  result["url"] = location.value_or("");
  result["title"] = page_text(browser, tab, "document.title").value_or("");
  return {"succeeded", std::move(result), std::nullopt};
}

Outcome BrowserSession::capture(Browser& browser, Tab& tab, const Value& options) {
  const int width = options.value("width", kDefaultViewportWidth);
  const int height = options.value("height", kDefaultViewportHeight);
  const bool full_page = options.value("fullPage", false);
  int clip_height = height;
  std::optional<int> content_height;
  bool truncated = false;
  if (full_page) {
    auto metrics = browser.pipe->call("Page.getLayoutMetrics", Value::object(), tab.session);
    if (!metrics) return Outcome::failed("browser_screenshot_failed");
    const Value size = metrics->value("cssContentSize", Value::object());
    content_height = static_cast<int>(std::ceil(number_of(size, "height").value_or(height)));
    clip_height = std::max(1, std::min(*content_height, kMaxCaptureSide));
    truncated = *content_height > kMaxCaptureSide;
  }
  // Scaled down until the image fits what the desktop accepts.
  for (double scale = 1.0; scale >= 1.0 / 64; scale /= 2) {
    Value clip = {{"x", 0}, {"y", 0}, {"width", width}, {"height", clip_height}, {"scale", scale}};
    auto shot = browser.pipe->call(
        "Page.captureScreenshot",
        {{"format", "png"}, {"clip", clip}, {"captureBeyondViewport", full_page}}, tab.session);
    if (!shot || !json::string_member(*shot, "data"))
      return Outcome::failed("browser_screenshot_failed");
    const std::string& data = *json::string_member(*shot, "data");
    auto decoded = base64_decode(data);
    if (!decoded) return Outcome::failed("browser_screenshot_failed");
    if (data.size() > kMaxCaptureBase64 || decoded->size() > kMaxCaptureBytes) continue;
    auto size =
        png_size(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    if (!size) return Outcome::failed("browser_screenshot_failed");
    Value record = Value::object();
    record["png"] = data;
    record["width"] = size->first;
    record["height"] = size->second;
    std::optional<std::string> location = page_text(browser, tab, "location.href");
    if (location) {
      record["url"] = *location;
      if (auto parsed = parse_url(*location)) record["origin"] = origin_of(*parsed);
    }
    record["title"] = page_text(browser, tab, "document.title").value_or("");
    record["colorScheme"] = options.value("colorScheme", "light");
    record["fullPage"] = full_page;
    record["truncated"] = truncated;
    if (content_height) record["contentHeight"] = *content_height;
    record["scale"] = scale;
    record["viewport"] = {{"width", width}, {"height", height}};
    return {"succeeded", std::move(record), std::nullopt};
  }
  return Outcome::failed("browser_screenshot_too_large");
}

Outcome BrowserSession::act(Browser& browser, Tab& tab, const Value& request, bool exact) {
  const Value action = request.value("action", Value());
  const std::string* type = json::string_member(action, "type");
  if (type == nullptr) return Outcome::failed("browser_action_invalid");
  if (exact) {
    const std::string* origin = json::string_member(request, "origin");
    std::optional<Url> allowed = origin ? parse_url(*origin) : std::nullopt;
    std::optional<std::string> location = page_text(browser, tab, "location.href");
    std::optional<Url> current = location ? parse_url(*location) : std::nullopt;
    if (!allowed || !current || !same_origin(*current, *allowed)) {
      return Outcome::failed("browser_origin_refused");
    }
  }
  const std::string* selector = json::string_member(action, "selector");
  // The centre of the element `selector` names, scrolled into view.
  auto point = [&]() -> std::optional<std::pair<double, double>> {
    if (selector == nullptr) {
      auto x = number_of(action, "x");
      auto y = number_of(action, "y");
      if (!x || !y) return std::nullopt;
      return std::pair{*x, *y};
    }
    const std::string expression =
        "(() => { const e = document.querySelector(" + Value(*selector).dump() +
        "); if (!e) return ''; e.scrollIntoView({block: 'center'}); const r = "
        "e.getBoundingClientRect(); return (r.x + r.width / 2) + ',' + (r.y + r.height / 2); "
        "})()";
    std::optional<std::string> text = page_text(browser, tab, expression);
    if (!text || text->find(',') == std::string::npos) return std::nullopt;
    return std::pair{std::atof(text->c_str()), std::atof(text->c_str() + text->find(',') + 1)};
  };
  auto mouse = [&](const char* kind, double x, double y, Value extra = Value::object()) {
    Value params = {{"type", kind}, {"x", x}, {"y", y}};
    for (auto& [key, value] : extra.items()) params[key] = value;
    return browser.pipe->call("Input.dispatchMouseEvent", params, tab.session).has_value();
  };

  bool done = false;
  if (*type == "click") {
    auto at = point();
    if (!at) return Outcome::failed("browser_action_target_missing");
    done = mouse("mouseMoved", at->first, at->second) &&
           mouse("mousePressed", at->first, at->second, {{"button", "left"}, {"clickCount", 1}}) &&
           mouse("mouseReleased", at->first, at->second, {{"button", "left"}, {"clickCount", 1}});
  } else if (*type == "type") {
    const std::string* text = json::string_member(action, "text");
    if (text == nullptr) return Outcome::failed("browser_action_invalid");
    if (selector != nullptr &&
        page_text(browser, tab,
                  "(() => { const e = document.querySelector(" + Value(*selector).dump() +
                      "); if (!e) return ''; e.focus(); return 'ok'; })()") != "ok") {
      return Outcome::failed("browser_action_target_missing");
    }
    done = browser.pipe->call("Input.insertText", {{"text", *text}}, tab.session).has_value();
  } else if (*type == "press") {
    const std::string* key = json::string_member(action, "key");
    if (key == nullptr || key->empty()) return Outcome::failed("browser_action_invalid");
    static const std::map<std::string, std::pair<int, std::string>> kKeys = {
        {"Enter", {13, "\r"}},    {"Tab", {9, ""}},        {"Escape", {27, ""}},
        {"Backspace", {8, ""}},   {"ArrowLeft", {37, ""}}, {"ArrowUp", {38, ""}},
        {"ArrowRight", {39, ""}}, {"ArrowDown", {40, ""}}};
    Value down = {{"type", "keyDown"}, {"key", *key}};
    if (auto known = kKeys.find(*key); known != kKeys.end()) {
      down["windowsVirtualKeyCode"] = known->second.first;
      if (!known->second.second.empty()) down["text"] = known->second.second;
    } else if (key->size() == 1) {
      down["text"] = *key;
    } else {
      return Outcome::failed("browser_action_invalid");
    }
    Value up = down;
    up["type"] = "keyUp";
    up.erase("text");
    done = browser.pipe->call("Input.dispatchKeyEvent", down, tab.session).has_value() &&
           browser.pipe->call("Input.dispatchKeyEvent", up, tab.session).has_value();
  } else if (*type == "scroll") {
    std::pair<double, double> at{kDefaultViewportWidth / 2.0, kDefaultViewportHeight / 2.0};
    if (auto given = point()) at = *given;
    done = mouse("mouseWheel", at.first, at.second,
                 {{"deltaX", number_of(action, "deltaX").value_or(0)},
                  {"deltaY", number_of(action, "deltaY").value_or(0)}});
  } else {
    return Outcome::failed("browser_action_invalid");
  }
  if (!done) return Outcome::failed("browser_action_failed");
  Value result = Value::object();
  result["url"] = page_text(browser, tab, "location.href").value_or("");
  result["title"] = page_text(browser, tab, "document.title").value_or("");
  return {"succeeded", std::move(result), std::nullopt};
}

void BrowserSession::run_attempt(const Value& start) {
  const Value* given = json::member(start, "attempt");
  const Value attempt = given != nullptr ? *given : Value();
  const std::string* attempt_id = json::string_member(attempt, "attempt_id");
  if (attempt_id == nullptr) return;  // nothing to stage; the desktop gives up on its own
  const std::string worker = attempt.value("worker_instance_id", "");
  const std::string operation = attempt.value("operation", "");
  const bool exact = attempt.value("origin_scope", "") != "any";
  Value request = attempt.value("request", Value::object());
  if (!request.is_object()) request = Value::object();
  const std::string native_operation_id = uuid_v4();

  auto prepared = prepare(start, request);
  write_line({{"type", "local_attempt_staged"},
              {"attempt_id", *attempt_id},
              {"native_operation_id", native_operation_id}});

  // Nothing acts before the desktop commits.
  std::optional<Outcome> outcome;
  for (;;) {
    if (input_.take_control("commit", *attempt_id)) break;
    if (input_.take_control("cancel", *attempt_id)) {
      outcome = Outcome::canceled();
      break;
    }
    if (input_.ended()) return;
    pump_all();
    std::this_thread::sleep_for(10ms);
  }
  if (!outcome) {
    if (!prepared) {
      outcome = Outcome::failed(prepared.error());
    } else if (operation == "browser.navigate") {
      outcome = navigate(*prepared->first, *prepared->second, request, exact, *attempt_id);
    } else if (operation == "browser.action") {
      outcome = act(*prepared->first, *prepared->second, request, exact);
    } else {
      outcome = Outcome::failed("browser_request_invalid");
    }
  }
  // A cancel that came after the operation ended changes nothing.
  (void)input_.take_control("cancel", *attempt_id);

  Value evidence = Value::object();
  evidence["schemaVersion"] = 1;
  evidence["attemptId"] = *attempt_id;
  evidence["nativeOperationId"] = native_operation_id;
  evidence["requestHash"] = attempt.value("request_hash", "");
  evidence["reconciliationHash"] = attempt.value("reconciliation_hash", "");
  evidence["status"] = outcome->status;
  evidence["result"] = outcome->result;
  evidence["error"] = outcome->code ? Value{{"code", *outcome->code}} : Value();
  write_line({{"type", "local_attempt_terminal"},
              {"worker_instance_id", worker},
              {"evidence", std::move(evidence)}});
}

void BrowserSession::on_private_event(const Value& event) {
  const std::string* method = json::string_member(event, "method");
  if (method == nullptr || *method != "Fetch.requestPaused" || !private_) return;
  const std::string session = event.value("sessionId", "");
  const Value* given = json::member(event, "params");
  if (given == nullptr || !given->is_object()) return;
  const Value& params = *given;
  const std::string request_id = params.value("requestId", "");
  bool refuse = false;
  if (params.value("resourceType", "") == "Document" &&
      params.value("frameId", "") == private_->target_id) {
    const Value* request = json::member(params, "request");
    const std::string* url = request != nullptr ? json::string_member(*request, "url") : nullptr;
    std::optional<Url> target = url ? parse_url(*url) : std::nullopt;
    refuse = !target;
    if (target) {
      refuse = !same_origin(*target, private_->return_site) &&
               std::none_of(private_->allowed.begin(), private_->allowed.end(),
                            [&](const Url& allowed) { return same_origin(*target, allowed); });
    }
  }
  if (refuse) {
    private_->pipe->send("Fetch.failRequest",
                         {{"requestId", request_id}, {"errorReason", "BlockedByClient"}}, session);
  } else {
    private_->pipe->send("Fetch.continueRequest", {{"requestId", request_id}}, session);
  }
}

Value BrowserSession::begin_private(const std::string& session_id) {
  auto refused = [](const char* code) {
    Value result = Value::object();
    result["state"] = "idle";
    result["error"] = code;
    return result;
  };
  if (private_) return refused("private_browser_already_open");
  Browser* browser = nullptr;
  Tab* tab = nullptr;
  std::string owner;
  for (auto& [candidate_owner, candidate] : browsers_) {
    auto found = candidate.tabs.find(session_id);
    if (candidate.pipe && found != candidate.tabs.end()) {
      browser = &candidate;
      tab = &found->second;
      owner = candidate_owner;
      break;
    }
  }
  if (browser == nullptr) return refused("browser_session_unavailable");
  std::optional<std::string> location = page_text(*browser, *tab, "location.href");
  std::optional<Url> page = location ? parse_url(*location) : std::nullopt;
  if (!page || (page->scheme != "http" && page->scheme != "https")) {
    return refused("browser_session_unavailable");
  }

  PrivateBrowser opened{.name = "private-input-" + uuid_v4(),
                        .profile_root = browser->profile_root,
                        .owner = owner,
                        .session_id = session_id,
                        .return_site = *page};
  const std::string profile = paths::join(opened.profile_root, opened.name);
  const std::string owners = opened.profile_root + ".private-owners";
  if (!make_private_directories(profile) || !make_private_directories(owners)) {
    return refused("private_browser_unavailable");
  }
  const char* display = std::getenv("DISPLAY");
  BrowserLaunch how{.executable = browser->executable,
                    .user_data_directory = profile,
                    .log_file = paths::join(opened.profile_root, "browser.log"),
                    .headless = display == nullptr || *display == '\0',
                    .no_sandbox = ::geteuid() == 0};
  auto pipe = DevToolsPipe::launch(how);
  if (!pipe) {
    (void)remove_tree_at(AT_FDCWD, profile);
    return refused("private_browser_unavailable");
  }
  opened.pipe = std::move(*pipe);
  // Recorded before the page opens, so that the desktop can wait for the group's end.
  Value marker = {{"processGroupId", opened.pipe->pid()}};
  UniqueFd file(::open(paths::join(owners, opened.name).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid() || !write_all(file.get(), json::write_compact(marker).value()) ||
      !fsync_retrying(file.get())) {
    opened.pipe.reset();
    (void)::unlink(paths::join(owners, opened.name).c_str());
    (void)remove_tree_at(AT_FDCWD, profile);
    return refused("private_browser_unavailable");
  }
  private_ = std::move(opened);
  private_->pipe->set_event_handler([this](const Value& event) { on_private_event(event); });
  auto target = private_->pipe->call("Target.createTarget", {{"url", "about:blank"}});
  const std::string* target_id = target ? json::string_member(*target, "targetId") : nullptr;
  auto attached = target_id ? private_->pipe->call("Target.attachToTarget",
                                                   {{"targetId", *target_id}, {"flatten", true}})
                            : std::unexpected(std::string("no target"));
  const std::string* session = attached ? json::string_member(*attached, "sessionId") : nullptr;
  if (session == nullptr) {
    end_private(false);
    return refused("private_browser_unavailable");
  }
  private_->target_id = *target_id;
  private_->tab_session = *session;
  Value patterns = Value::array({Value{{"resourceType", "Document"}, {"requestStage", "Request"}}});
  if (!private_->pipe->call("Page.enable", Value::object(), *session) ||
      !private_->pipe->call("Fetch.enable", {{"patterns", patterns}}, *session) ||
      !private_->pipe->call("Page.navigate", {{"url", *location}}, *session)) {
    end_private(false);
    return refused("private_browser_unavailable");
  }
  Value result = Value::object();
  result["state"] = "private";
  result["sessionId"] = session_id;
  result["origin"] = origin_of(*page);
  return result;
}

Value BrowserSession::end_private(bool keep_login) {
  if (private_) {
    if (keep_login && private_->pipe) {
      // Only the return site's cookies go back into the session's own browser.
      auto cookies = private_->pipe->call(
          "Network.getCookies", {{"urls", Value::array({origin_of(private_->return_site) + "/"})}},
          private_->tab_session);
      auto owner = browsers_.find(private_->owner);
      auto tab = owner != browsers_.end() ? owner->second.tabs.find(private_->session_id)
                                          : std::map<std::string, Tab>::iterator();
      if (cookies && cookies->contains("cookies") && owner != browsers_.end() &&
          owner->second.pipe && tab != owner->second.tabs.end()) {
        Value kept = Value::array();
        for (const Value& cookie : (*cookies)["cookies"]) {
          Value param = Value::object();
          for (const char* key :
               {"name", "value", "domain", "path", "secure", "httpOnly", "sameSite", "expires"}) {
            if (const Value* value = json::member(cookie, key)) param[key] = *value;
          }
          if (cookie.value("session", false)) param.erase("expires");
          kept.push_back(std::move(param));
        }
        (void)owner->second.pipe->call("Network.setCookies", {{"cookies", kept}},
                                       tab->second.session);
      }
    }
    const std::string profile = paths::join(private_->profile_root, private_->name);
    const std::string marker =
        paths::join(private_->profile_root + ".private-owners", private_->name);
    private_->pipe.reset();  // closes the browser and ends its group
    (void)remove_tree_at(AT_FDCWD, profile);
    (void)::unlink(marker.c_str());
    private_.reset();
  }
  Value result = Value::object();
  result["state"] = "idle";
  return result;
}

void BrowserSession::answer_human(const Value& line) {
  const std::string id = line.value("id", "");
  const std::string command = line.value("command", "");
  const std::string value = line.value("value", "");
  Value result = Value::object();
  if (command == "list") {
    Value sessions = Value::array();
    for (auto& [owner, browser] : browsers_) {
      if (!browser.pipe) continue;
      for (auto& [session_id, tab] : browser.tabs) {
        std::optional<std::string> location = page_text(browser, tab, "location.href");
        std::optional<Url> url = location ? parse_url(*location) : std::nullopt;
        sessions.push_back(
            {{"sessionId", session_id}, {"origin", url ? origin_of(*url) : std::string()}});
      }
    }
    result["sessions"] = std::move(sessions);
  } else if (command == "begin") {
    result = begin_private(value);
  } else if (command == "approve") {
    std::optional<Url> destination = parse_url(value);
    if (private_ && destination && origin_of(*destination) == value) {
      private_->allowed.push_back(*destination);
      result["state"] = "private";
      result["approved"] = value;
    } else {
      result["state"] = private_ ? "private" : "idle";
      result["error"] = "private_destination_refused";
    }
  } else if (command == "status") {
    result["state"] = private_ ? "private" : "idle";
    if (private_) result["sessionId"] = private_->session_id;
  } else if (command == "finish") {
    result = end_private(true);
  } else if (command == "cancel") {
    result = end_private(false);
  } else {
    result["error"] = "unknown_command";
  }
  write_line({{"type", "browser_human_result"}, {"id", id}, {"result", std::move(result)}});
}

}  // namespace

int run_browser_session() {
  // Nothing may ever reach standard error: the desktop reads any of it as a failure.
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.valid()) ::dup2(null.get(), 2);
  BrowserSession session;
  return session.run();
}

}  // namespace quarn::bridge
