#include "app/startup_checks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "app/app_context.h"
#include "app/embedded_config.h"

namespace quarn::app {
namespace {

std::string origin(Channel channel) { return std::string(service_origin(channel)); }

struct ChildRun {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out, err;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs `work` in a forked child with its own standard output and error; a child that returns
// from `work` exits 0.
ChildRun run_in_child(const std::function<void()>& work) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    work();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildRun run;
  run.out = drain(out[0]);  // both texts are short: one pipe cannot fill while the other is read
  run.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(InitialIdentity, Table) {
  const std::string production = origin(Channel::Production);
  const std::string development = origin(Channel::Development);
  auto prod = *parse_url(production);
  const std::string host = prod.host;
  const std::string other_scheme = prod.scheme == "https" ? "http" : "https";
  const std::string id_error = "Desktop bundle identifier does not match its channel";
  const std::string origin_error = "Desktop initial window origin does not match its channel";
  struct Case {
    Channel channel;
    std::string identifier;
    std::string url;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {Channel::Production, "one.quarn.desktop", production + "/workspace/agents", ""},
      {Channel::Production, "one.quarn.desktop", production + "/any/path?q=1#f", ""},
      {Channel::Production, "one.quarn.desktop",
       prod.scheme + "://" + host + ":443/workspace/agents", ""},
      {Channel::Production, "one.quarn.desktop",
       prod.scheme + "://" + host + ":8443/workspace/agents", origin_error},
      {Channel::Production, "one.quarn.desktop", other_scheme + "://" + host + "/workspace/agents",
       origin_error},
      {Channel::Production, "one.quarn.desktop",
       prod.scheme + "://user@" + host + "/workspace/agents", origin_error},
      {Channel::Production, "one.quarn.desktop", prod.scheme + "://:secret@" + host + "/",
       origin_error},
      {Channel::Production, "one.quarn.desktop", origin(Channel::Staging) + "/workspace/agents",
       origin_error},
      // The identifier is judged first, whatever the URL.
      {Channel::Production, "one.quarn.desktop.staging", production + "/workspace/agents",
       id_error},
      {Channel::Production, "one.quarn.desktop.staging", "http://elsewhere:1/", id_error},
      {Channel::Production, "one.quarn.desktop ", production + "/", id_error},
      {Channel::Staging, "one.quarn.desktop.staging",
       origin(Channel::Staging) + "/workspace/agents", ""},
      {Channel::Staging, "one.quarn.desktop", origin(Channel::Staging) + "/workspace/agents",
       id_error},
      {Channel::Development, "one.quarn.desktop.development", development + "/workspace/agents",
       ""},
      {Channel::Development, "one.quarn.desktop.development",
       "http://localhost:3001/workspace/agents", origin_error},
      {Channel::Development, "one.quarn.desktop.development", "http://localhost/workspace/agents",
       origin_error},
      {Channel::Development, "one.quarn.desktop", development + "/workspace/agents", id_error},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    auto result = validate_initial_identity_for(c.channel, c.identifier, *url);
    EXPECT_EQ(result ? std::string() : result.error(), c.error)
        << channel_name(c.channel) << " " << c.identifier << " " << c.url;
  }
}

std::string read_golden(const char* name) {
  std::ifstream in(std::string(QUARN_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string golden = text.str();
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  // The golden text is written for the default origins.
  for (auto [written, channel] : {std::pair{"https://staging.quarn.one", Channel::Staging}}) {
    for (std::size_t at = 0; (at = golden.find(written, at)) != std::string::npos;) {
      golden.replace(at, std::string_view(written).size(), service_origin(channel));
      at += service_origin(channel).size();
    }
  }
  return golden;
}

TEST(EmbeddedPolicy, ProductionPayloadEqualsGolden) {
  auto context = AppContext::create(Channel::Production);
  ASSERT_TRUE(context.has_value()) << context.error();
  auto payload = embedded_policy_payload(context->authority());
  EXPECT_EQ(json::write_sorted(payload).value(), read_golden("production_policy.json"));
  EXPECT_EQ(payload["authority"].size(), 38u);
  EXPECT_EQ(payload["widgetAuthority"].size(), 13u);
}

TEST(EmbeddedPolicy, StagingBuildProbesTheStagingOrigin) {
  auto context = AppContext::create(Channel::Staging);
  ASSERT_TRUE(context.has_value()) << context.error();
  auto payload = embedded_policy_payload(context->authority());
  for (const auto& [command, probes] : payload["authority"].items()) {
    EXPECT_TRUE(probes["stageMain"].get<bool>()) << command;
    EXPECT_FALSE(probes["productionMain"].get<bool>()) << command;
  }
  // Whatever the channel, `capability` is the staging record.
  auto production = AppContext::create(Channel::Production);
  EXPECT_EQ(embedded_policy_payload(production->authority())["capability"], payload["capability"]);
}

TEST(EmbeddedPolicy, RepeatedCommandKeepsItsLastAnswers) {
  // A command listed twice gives one member; an unknown one is probed and answers false.
  auto authority =
      IpcAuthority::parse(R"([{"command":"get_runtime_status","windows":["main"],"url":")" +
                          origin(Channel::Staging) + R"(/*"}])");
  ASSERT_TRUE(authority.has_value());
  const std::string acl =
      R"({"__app-acl__":{"permissions":{"allow-desktop-runtime":{"commands":{"allow":["get_runtime_status","unknown","get_runtime_status"],"deny":[]}},"allow-recorder-widget":{"commands":{"allow":[]}}}}})";
  auto payload = embedded_policy_payload(*authority, "{}", acl);
  EXPECT_EQ(payload["authority"].size(), 2u);
  EXPECT_TRUE(payload["authority"]["get_runtime_status"]["stageMain"].get<bool>());
  EXPECT_FALSE(payload["authority"]["unknown"]["stageMain"].get<bool>());
  EXPECT_TRUE(payload["capability"].is_null());
  EXPECT_TRUE(payload["widgetCapability"].is_null());
}

TEST(EmbeddedPolicy, MalformedCarriedTextsStopWithTheirMessage) {
  const std::string caps(embedded::channel_texts(Channel::Production)->capabilities);
  const std::string acl(embedded::channel_texts(Channel::Production)->acl);
  const std::string no_widget_allow =
      R"({"__app-acl__":{"permissions":{"allow-desktop-runtime":{"commands":{"allow":["get_runtime_status"]}},"allow-recorder-widget":{"commands":{}}}}})";
  const std::string number_command =
      R"({"__app-acl__":{"permissions":{"allow-desktop-runtime":{"commands":{"allow":["get_runtime_status",5]}}}}})";
  struct Case {
    std::string capabilities, acl, message;
  };
  const Case cases[] = {
      {"{", acl, "quarn-shell capability build output invalid: [^\n]+\n"},
      {caps, "[", "quarn-shell ACL build output invalid: [^\n]+\n"},
      {caps, "{}", "quarn-shell Desktop permission commands missing\n"},
      {caps,
       R"({"__app-acl__":{"permissions":{"allow-desktop-runtime":{"commands":{"allow":{}}}}}})",
       "quarn-shell Desktop permission commands missing\n"},
      {caps, number_command, "quarn-shell command must be a string\n"},
      {caps, no_widget_allow, "quarn-shell recorder widget permission commands missing\n"},
  };
  auto context = AppContext::create(Channel::Production);
  ASSERT_TRUE(context.has_value());
  for (const auto& c : cases) {
    auto run = run_in_child([&] {
      auto payload = embedded_policy_payload(context->authority(), c.capabilities, c.acl);
      std::printf("%s", json::write_sorted(payload).value().c_str());
    });
    EXPECT_EQ(run.status, 101) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.message))) << run.err;
  }
}

}  // namespace
}  // namespace quarn::app
