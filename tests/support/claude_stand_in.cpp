// A scripted stand-in for Claude Code in its headless mode (printing mode, streamed JSON in and
// out), for tests of the local-attempt sidecar. "--version" prints a version and exits. Otherwise
// it answers the "initialize" control request when one comes first (unless started with the
// model "silent"), reads one user message, starts with the "system" init message and one
// assistant message, and acts on words in the prompt:
//
//   "permission"  asks to run "touch approved.txt" with a can_use_tool control request; when
//                 allowed it creates approved.txt, then says "Permission: <behavior>"
//   "wait"        does not end its turn until an "interrupt" control request arrives
//   "spawn"       starts a process that sleeps for a minute (its pid goes to "child-pid")
//   "fail"        ends its turn with an error result
//   "crash"       exits at once, before writing anything
//   "garbage"     writes a line that is not JSON
//   "flood"       writes one line of 9 MiB
//   "large"       says 700 KiB in one assistant message
//   "silent"      creates acted.txt and says nothing more until its input ends
//
// It then writes the result message and exits when its input ends. It writes "<its pid> <its
// parent's pid>" to "agent-pid", its arguments to "agent-args", its environment to "agent-env"
// and every line it reads to "agent-input", all in its working directory.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "harness_stand_in.h"

using nlohmann::json;
using namespace quarn::testing::stand_in;

namespace {

const std::string kSession = "claude-session-1";

void say(const std::string& text) {
  send({{"type", "assistant"},
        {"session_id", kSession},
        {"message",
         {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}});
}

std::string prompt_of(const json& message) {
  static const json kNone;
  const auto inner = message.find("message");
  const json& content = inner != message.end() && inner->is_object() && inner->contains("content")
                            ? inner->at("content")
                            : kNone;
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  for (const json& block : content) text += block.value("text", "");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "2.1.349 (Claude Code)\n";
    return 0;
  }
  record_start(argc, argv);
  bool silent = false;
  for (int i = 1; i + 1 < argc; ++i) {
    silent = silent || (std::string(argv[i]) == "--model" && std::string(argv[i + 1]) == "silent");
  }
  json message;
  if (!read_message(message)) return 2;
  if (message.value("type", "") == "control_request" &&
      message["request"].value("subtype", "") == "initialize") {
    if (silent) {
      while (read_message(message)) {
      }
      return 0;
    }
    send({{"type", "control_response"},
          {"response",
           {{"subtype", "success"},
            {"request_id", message["request_id"]},
            {"response", {{"commands", json::array()}, {"models", json::array()}}}}}});
    if (!read_message(message)) return 2;
  }
  if (message.value("type", "") != "user") return 2;
  const std::string prompt = prompt_of(message);
  if (prompt.find("crash") != std::string::npos) return 3;
  if (prompt.find("silent") != std::string::npos) {
    std::ofstream("acted.txt") << "acted\n";
    while (read_message(message)) {
    }
    return 0;
  }
  char cwd[4096] = {};
  (void)!::getcwd(cwd, sizeof cwd);
  send({{"type", "system"},
        {"subtype", "init"},
        {"session_id", kSession},
        {"cwd", cwd},
        {"tools", json::array({"Bash", "Edit", "Read"})}});
  say("Working on: " + prompt);
  if (prompt.find("garbage") != std::string::npos) std::cout << "this is not json\n" << std::flush;
  if (prompt.find("flood") != std::string::npos) {
    std::cout << std::string(9 * 1024 * 1024, 'x') << "\n" << std::flush;
  }
  if (prompt.find("large") != std::string::npos) say(std::string(700 * 1024, 'y'));
  if (prompt.find("spawn") != std::string::npos) {
    spawn_sleeper();
  }
  if (prompt.find("permission") != std::string::npos) {
    const json input = {{"command", "touch approved.txt"}, {"description", "Create a file"}};
    send({{"type", "control_request"},
          {"request_id", "perm-1"},
          {"request",
           {{"subtype", "can_use_tool"},
            {"tool_name", "Bash"},
            {"input", input},
            {"permission_suggestions",
             json::array({{{"type", "addRules"}, {"destination", "localSettings"}}})}}}});
    json answer;
    while (read_message(answer) && !(answer.value("type", "") == "control_response" &&
                                      answer["response"].value("request_id", "") == "perm-1")) {
    }
    const json decision = answer["response"].value("response", json::object());
    const std::string behavior = decision.value("behavior", "none");
    if (behavior == "allow" && decision.value("updatedInput", json()) == input) {
      std::ofstream("approved.txt") << "approved\n";
    }
    say("Permission: " + behavior);
  }
  bool interrupted = false;
  if (prompt.find("wait") != std::string::npos) {
    json next;
    while (read_message(next)) {
      if (next.value("type", "") == "control_request" &&
          next["request"].value("subtype", "") == "interrupt") {
        send({{"type", "control_response"},
              {"response", {{"subtype", "success"}, {"request_id", next["request_id"]}}}});
        interrupted = true;
        break;
      }
    }
  }
  const bool failed = interrupted || prompt.find("fail") != std::string::npos;
  send({{"type", "result"},
        {"subtype", failed ? "error_during_execution" : "success"},
        {"is_error", failed},
        {"session_id", kSession},
        {"result", failed ? "" : "done"}});
  json rest;
  while (read_message(rest)) {
  }
  return 0;
}
