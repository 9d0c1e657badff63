// A scripted stand-in for Antigravity's "agentapi" program, for tests of the local-attempt
// sidecar. Started as agentapi documents it, "agentapi server [--type T] [--port P] -- <agent>
// [args]" (anything else, the old "server --port P" included, exits 2), with an agent program
// that exists, it serves on that loopback port: GET /status ({"status": "running" or
// "stable"}), POST /message ({"content", "type": "user"}) and GET /messages ({"messages": [{"id",
// "role", "content"}]}, starting with the agent's greeting). A user message makes it run until
// its status has been read once as "running", and then answer "Working on: <prompt>", unless the
// prompt says otherwise:
//
//   "wait"     keeps running until it is ended
//   "settle"   stays "stable" throughout: the prompt's entry (echoed with a trailing space) and
//              the answer are there at once
//   "spawn"    starts a process that sleeps for a minute (its pid goes to "child-pid")
//   "crash"    exits at once
//   "garbage"  answers GET /messages with text that is not JSON
//
// When a file "squat" is in its working directory, it does not listen itself: a process of
// another session, which ends with it, serves the port in its place (its pid goes to
// "squatter-pid").
//
// It writes "<its pid> <its parent's pid>" to "agent-pid", its arguments to "agent-args", its
// environment to "agent-env" and every message body to "agent-input", in its working directory.
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "harness_stand_in.h"

using nlohmann::json;
using namespace quarn::testing::stand_in;

namespace {

int serve(int port) {
  std::mutex mutex;
  std::string status = "stable";
  json messages = json::array({{{"id", 0}, {"role", "agent"}, {"content", "Welcome"}}});
  bool garbage = false;
  std::string answer;  // what the agent says once its running status has been seen
  httplib::Server server;
  server.Get("/status", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex);
    response.set_content(json{{"status", status}}.dump(), "application/json");
    if (status == "running" && !answer.empty()) {
      messages.push_back({{"id", messages.size()}, {"role", "agent"}, {"content", answer}});
      answer.clear();
      status = "stable";
    }
  });
  server.Get("/messages", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex);
    response.set_content(garbage ? std::string("not json") : json{{"messages", messages}}.dump(),
                         "application/json");
  });
  server.Post("/message", [&](const httplib::Request& request, httplib::Response& response) {
    std::ofstream("agent-input", std::ios::app) << request.body << "\n";
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || body.value("type", "") != "user") {
      response.status = 400;
      return;
    }
    const std::string prompt = body.value("content", "");
    if (prompt.find("crash") != std::string::npos) ::_exit(3);
    if (prompt.find("spawn") != std::string::npos) {
      spawn_sleeper();
    }
    {
      std::lock_guard lock(mutex);
      garbage = prompt.find("garbage") != std::string::npos;
      if (prompt.find("settle") != std::string::npos) {
        messages.push_back({{"id", messages.size()}, {"role", "user"}, {"content", prompt + " "}});
        messages.push_back(
            {{"id", messages.size()}, {"role", "agent"}, {"content", "Working on: " + prompt}});
      } else {
        messages.push_back({{"id", messages.size()}, {"role", "user"}, {"content", prompt}});
        status = "running";
        if (prompt.find("wait") == std::string::npos) answer = "Working on: " + prompt;
      }
    }
    response.set_content(R"({"ok":true})", "application/json");
  });
  return server.listen("127.0.0.1", port) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "server") return 2;
  int port = 3284;
  int i = 2;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    const std::string flag = argv[i];
    if ((flag != "--port" && flag != "--type") || i + 1 == argc) return 2;
    if (flag == "--port") port = std::stoi(argv[i + 1]);
    ++i;
  }
  // The agent to serve comes after "--".
  if (i + 1 >= argc || ::access(argv[i + 1], X_OK) != 0) return 2;
  record_start(argc, argv);
  if (std::filesystem::exists("squat")) {
    const pid_t squatter = ::fork();
    if (squatter == 0) {
      ::setsid();
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::_Exit(serve(port));
    }
    std::ofstream("squatter-pid") << squatter << "\n";
    for (;;) ::pause();
  }
  return serve(port);
}
