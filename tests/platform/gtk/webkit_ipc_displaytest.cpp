// The page's way to the application in a real WebKitGTK view: `quarnDesktop.invoke` in the top
// frame, relayed from a script world of its own, and nothing for the page's other frames.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>

#include "display_test_main.h"
#include "platform/gtk/gtk_main_thread.h"
#include "platform/gtk/webkit_host.h"
#include "scratch_dir.h"
#include "service/fake_service.h"

namespace quarn::platform::testing {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakeService;
using quarn::testing::Reply;

Reply html(std::string body) {
  Reply reply = Reply::json(200, std::move(body));
  reply.content_type = "text/html";
  return reply;
}

// A frame of another origin tries every way it could reach the handler and reports to the top.
constexpr const char* kFrame = R"(<!doctype html><script>
const r = {};
r.own = typeof window.quarnDesktop;
r.handler = typeof (window.webkit && window.webkit.messageHandlers &&
                    window.webkit.messageHandlers.ipc);
try { r.top = typeof top.quarnDesktop; } catch (e) { r.top = "blocked"; }
try {
  top.document.dispatchEvent(new CustomEvent("quarn-ipc-call",
      {detail: JSON.stringify({id: 99, cmd: "from_frame", args: {}})}));
  r.event = "sent";
} catch (e) { r.event = "blocked"; }
parent.postMessage(JSON.stringify(r), "*");
</script>)";

class WebKitIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    service.on("GET", "/page",
               html("<!doctype html><title>ipc</title><script>"
                    "window.addEventListener('message', (e) => "
                    "quarnDesktop.invoke('frame_report', JSON.parse(e.data)));</script>"
                    "<iframe src='http://localhost:" +
                    std::to_string(service.port()) + "/frame'></iframe>"));
    service.on("GET", "/frame", html(kFrame));
    Reply slow = html("<!doctype html><title>later</title>");
    slow.delay = 4s;
    service.on("GET", "/slow", slow);
    WindowEvents events;
    events.ipc = [this](IpcCall call, IpcReply reply) {
      std::lock_guard lock(mutex);
      if (call.command == "fail") {
        reply(std::unexpected(std::string("nope")));
      } else {
        reply(call.args);
      }
      calls.push_back(std::move(call));
    };
    host = WebKitWindowHost::open(main, (dir.path() / "data").string(),
                                  (dir.path() / "cache").string(), std::move(events))
               .value();
    quarn::WindowOptions options;
    options.label = "main";
    options.title = "IPC test";
    options.url = service.url("/page");
    window = host->create(options);
    ASSERT_NE(window, nullptr);
  }

  void TearDown() override {
    window.reset();
    host.reset();
    GtkMainThread::drain();
  }

  std::optional<IpcCall> find(const std::string& command) {
    std::lock_guard lock(mutex);
    for (const auto& call : calls) {
      if (call.command == command) return call;
    }
    return std::nullopt;
  }
  IpcCall wait_for(const std::string& command) {
    EXPECT_TRUE(pump_until([&] { return find(command).has_value(); }, 30s)) << command;
    return find(command).value_or(IpcCall{});
  }

  GtkMainThread main;
  quarn::testing::ScratchDir dir;
  FakeService service;
  std::unique_ptr<WebKitWindowHost> host;
  std::shared_ptr<quarn::Window> window;
  std::mutex mutex;
  std::vector<IpcCall> calls;
};

TEST_F(WebKitIpc, TheTopFrameInvokesThroughTheRelayAndNoOtherFrameReachesIt) {
  IpcCall report = wait_for("frame_report");
  EXPECT_TRUE(json::same_value(report.args, json::Value::parse(R"({"own":"undefined",
      "handler":"undefined","top":"blocked","event":"blocked"})")))
      << report.args;
  EXPECT_EQ(report.label, "main");
  EXPECT_EQ(report.url, service.url("/page"));

  // Values, errors and byte bodies through the top frame's entry point; the handler itself is
  // not in the page's world.
  window->run_script(R"(
    const d = window.quarnDesktop;
    d.invoke("echo", {a: [1, "x", null]}).then((v) =>
      d.invoke("fail").catch((e) =>
        d.invoke("bytes", new Uint8Array([0, 1, 255])).then(() =>
          d.invoke("done", {echoed: v, error: typeof e + ":" + e,
                            handler: typeof (window.webkit && window.webkit.messageHandlers &&
                                             window.webkit.messageHandlers.ipc),
                            frozen: Object.isFrozen(d)}))));
  )");
  IpcCall done = wait_for("done");
  EXPECT_TRUE(json::same_value(done.args, json::Value::parse(R"({"echoed":{"a":[1,"x",null]},
      "error":"string:nope","handler":"undefined","frozen":true})")))
      << done.args;
  IpcCall bytes = wait_for("bytes");
  EXPECT_EQ(bytes.bytes, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(bytes.args, json::Value::object());
  EXPECT_FALSE(find("from_frame").has_value());
}

TEST_F(WebKitIpc, ACallDuringANavigationNotYetCommittedCarriesNoPage) {
  wait_for("frame_report");
  window->navigate(service.url("/slow"));
  ASSERT_TRUE(pump_until([&] { return !window->url().has_value(); }));
  window->run_script("window.quarnDesktop.invoke('during', {})");
  IpcCall during = wait_for("during");
  EXPECT_EQ(during.url, std::nullopt);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(WebKitData, TheDataAndCacheFoldersAreTheUsersAlone) {
  REQUIRE_DISPLAY();
  GtkMainThread main;
  quarn::testing::ScratchDir dir;
  FakeService service;
  Reply page = html("<!doctype html><title>cookie</title>");
  page.headers.emplace_back("Set-Cookie", "session=s3cret; Max-Age=3600; Path=/");
  service.on("GET", "/signed-in", page);
  const auto data = dir.path() / "data";
  const auto cache = dir.path() / "cache";
  {
    auto host = WebKitWindowHost::open(main, data.string(), cache.string(), {});
    ASSERT_TRUE(host.has_value()) << host.error();
    EXPECT_EQ(mode_of(data / "webkit"), 0700u);
    EXPECT_EQ(mode_of(cache / "webkit"), 0700u);
    quarn::WindowOptions options;
    options.label = "main";
    options.url = service.url("/signed-in");
    auto window = (*host)->create(options);
    ASSERT_NE(window, nullptr);
    // The persistent cookie reaches its store inside the private folder, a file of the user's
    // alone whatever the umask.
    const auto cookies = data / "webkit" / "cookies.sqlite";
    EXPECT_TRUE(pump_until(
        [&] { return quarn::testing::read_text(cookies).find("s3cret") != std::string::npos; },
        30s));
    EXPECT_EQ(mode_of(cookies), 0600u);
    window.reset();
  }
  GtkMainThread::drain();
  // A start over folders and a cookie file an earlier start left open to others tightens them.
  ASSERT_EQ(::chmod((data / "webkit").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((cache / "webkit").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "webkit" / "cookies.sqlite").c_str(), 0644), 0);
  {
    auto host = WebKitWindowHost::open(main, data.string(), cache.string(), {});
    ASSERT_TRUE(host.has_value()) << host.error();
    EXPECT_EQ(mode_of(data / "webkit"), 0700u);
    EXPECT_EQ(mode_of(cache / "webkit"), 0700u);
    EXPECT_EQ(mode_of(data / "webkit" / "cookies.sqlite"), 0600u);
  }
  GtkMainThread::drain();
}

TEST(WebKitData, StorageThatCannotBeMadePrivateIsNotOpened) {
  REQUIRE_DISPLAY();
  GtkMainThread main;
  quarn::testing::ScratchDir dir;
  // A folder elsewhere, private itself, that a link would have the web views use.
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  const auto link = [&](const std::filesystem::path& path) {
    std::filesystem::create_directory_symlink(elsewhere, path);
  };
  const auto foreign = [](const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), ::getuid() + 1, ::getgid()), 0);
  };
  struct Case {
    const char* name;
    std::string folder;  // "data" or "cache"
    std::string entry;   // made under the folder
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
  };
  const Case cases[] = {
      {"data folder is a link", "data", "webkit", link,
       "data/webkit cannot be made private: Too many levels of symbolic links"},
      {"cache folder is a link", "cache", "webkit", link,
       "cache/webkit cannot be made private: Too many levels of symbolic links"},
      {"data folder is another user's", "data", "webkit", foreign,
       "data/webkit cannot be made private: Operation not permitted"},
      {"cookie file is a link", "data", "webkit/cookies.sqlite",
       [&](const std::filesystem::path& path) {
         std::filesystem::create_directories(path.parent_path());
         std::filesystem::create_symlink(elsewhere / "cookies.sqlite", path);
       },
       "data/webkit/cookies.sqlite cannot be made private: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == std::string("data folder is another user's") && ::geteuid() != 0) {
      std::cout << "[  SKIPPED ] " << c.name << ": giving a folder away needs root\n";
      continue;
    }
    quarn::testing::ScratchDir home;
    std::filesystem::create_directories(home.path() / "data");
    std::filesystem::create_directories(home.path() / "cache");
    c.make(home.path() / c.folder / c.entry);
    auto host = WebKitWindowHost::open(main, (home.path() / "data").string(),
                                       (home.path() / "cache").string(), {});
    ASSERT_FALSE(host.has_value());
    EXPECT_TRUE(host.error().starts_with("the web views' ")) << host.error();
    EXPECT_TRUE(host.error().ends_with(c.error)) << host.error();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
  GtkMainThread::drain();
}

}  // namespace
}  // namespace quarn::platform::testing
