// A scripted stand-in for the Codex app server (JSON-RPC 2.0 on standard streams, one message a
// line, without the "jsonrpc" member), for tests of the local-attempt sidecar. Started with the
// argument "app-server" it answers "initialize", "thread/start" and "turn/start", reports one
// agent message, and acts on words in the prompt:
//
//   "permission"  asks to run "touch approved.txt"; when the answer is "accept" it creates
//                 approved.txt; then it says "Decision: <decision>"
//   "wait"        does not end its turn until "turn/interrupt" arrives (then "interrupted")
//   "spawn"       starts a process that sleeps for a minute (its pid goes to "child-pid")
//   "fail"        ends its turn as failed
//   "crash"       exits at once when the turn starts, without an answer
//   "garbage"     writes a line that is not JSON
//   "flood"       writes one line of 9 MiB
//   "silent"      creates acted.txt and never answers "turn/start" (the model "silent" leaves
//                 "thread/start" unanswered instead)
//   "malformed"   asks for an approval with parameters that are an array
//   "legacy"      asks for an approval of the older form ("execCommandApproval") and says
//                 "Legacy decision: <the decision as JSON>"
//
// Either way it goes on reading until its input ends.
//
// It writes "<its pid> <its parent's pid>" to "agent-pid", its arguments to "agent-args", its
// environment to "agent-env" and every line it reads to "agent-input", in its working directory.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "harness_stand_in.h"

using nlohmann::json;
using namespace quarn::testing::stand_in;

namespace {

void agent_message(const std::string& thread, const std::string& turn, const std::string& id,
                   const std::string& text) {
  send({{"method", "item/completed"},
        {"params",
         {{"threadId", thread},
          {"turnId", turn},
          {"item", {{"type", "agentMessage"}, {"id", id}, {"text", text}}}}}});
}

void complete(const std::string& thread, const std::string& turn, const std::string& status) {
  json done = {{"id", turn}, {"status", status}, {"items", json::array()}, {"error", nullptr}};
  if (status == "failed") done["error"] = {{"message", "the model failed"}};
  send({{"method", "turn/completed"}, {"params", {{"threadId", thread}, {"turn", done}}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "codex-cli 0.177.3\n";
    return 0;
  }
  if (argc != 2 || std::string(argv[1]) != "app-server") return 2;
  record_start(argc, argv);
  const std::string thread = "thr-1", turn = "turn-1";
  char cwd[4096] = {};
  (void)!::getcwd(cwd, sizeof cwd);
  bool initialized = false;
  json message;
  while (read_message(message)) {
    const std::string method = message.value("method", "");
    const json id = message.contains("id") ? message["id"] : json();
    if (method == "initialize") {
      send({{"id", id}, {"result", {{"userAgent", "stand-in/1"}, {"codexHome", "/nowhere"}}}});
    } else if (method == "initialized") {
      initialized = true;
    } else if (!initialized && !id.is_null()) {
      send({{"id", id}, {"error", {{"code", -32600}, {"message", "Not initialized"}}}});
    } else if (method == "thread/start") {
      if (message["params"].value("model", "") == "silent") continue;
      send({{"id", id}, {"result", {{"thread", {{"id", thread}, {"cwd", cwd}}}}}});
    } else if (method == "turn/start") {
      const std::string prompt = message["params"]["input"][0].value("text", "");
      if (prompt.find("crash") != std::string::npos) return 3;
      if (prompt.find("silent") != std::string::npos) {
        std::ofstream("acted.txt") << "acted\n";
        continue;
      }
      send({{"id", id},
            {"result", {{"turn", {{"id", turn}, {"status", "inProgress"}, {"items", json::array()}}}}}});
      send({{"method", "turn/started"},
            {"params", {{"threadId", thread}, {"turn", {{"id", turn}, {"status", "inProgress"}}}}}});
      agent_message(thread, turn, "msg-1", "Working on: " + prompt);
      if (prompt.find("garbage") != std::string::npos) {
        std::cout << "this is not json\n" << std::flush;
      }
      if (prompt.find("flood") != std::string::npos) {
        std::cout << std::string(9 * 1024 * 1024, 'x') << "\n" << std::flush;
      }
      if (prompt.find("spawn") != std::string::npos) {
        spawn_sleeper();
      }
      if (prompt.find("malformed") != std::string::npos) {
        send({{"id", 7},
              {"method", "item/commandExecution/requestApproval"},
              {"params", json::array()}});
        continue;
      }
      if (prompt.find("legacy") != std::string::npos) {
        send({{"id", "legacy-1"},
              {"method", "execCommandApproval"},
              {"params",
               {{"conversationId", thread},
                {"callId", "call-1"},
                {"command", json::array({"touch", "legacy.txt"})},
                {"cwd", cwd},
                {"reason", "Create a file"},
                {"parsedCmd", json::array()}}}});
        json answer;
        while (read_message(answer) && !(answer.value("id", json()) == "legacy-1")) {
        }
        const json decision = answer["result"].value("decision", json());
        if (decision == "approved") std::ofstream("legacy.txt") << "approved\n";
        agent_message(thread, turn, "msg-3", "Legacy decision: " + decision.dump());
      }
      if (prompt.find("permission") != std::string::npos) {
        send({{"method", "item/started"},
              {"params",
               {{"threadId", thread},
                {"turnId", turn},
                {"item",
                 {{"type", "commandExecution"}, {"id", "cmd-1"}, {"command", "touch approved.txt"}}}}}});
        send({{"id", "approval-1"},
              {"method", "item/commandExecution/requestApproval"},
              {"params",
               {{"threadId", thread},
                {"turnId", turn},
                {"itemId", "cmd-1"},
                {"command", "touch approved.txt"},
                {"cwd", cwd},
                {"reason", "Create a file"},
                {"startedAtMs", 1}}}});
        json answer;
        while (read_message(answer) && !(answer.value("id", json()) == "approval-1")) {
        }
        const json decision = answer["result"].value("decision", json("none"));
        if (decision == "accept") std::ofstream("approved.txt") << "approved\n";
        agent_message(thread, turn, "msg-2",
                      "Decision: " + (decision.is_string() ? decision.get<std::string>()
                                                           : decision.dump()));
      }
      if (prompt.find("wait") != std::string::npos) {
        json next;
        while (read_message(next) && next.value("method", "") != "turn/interrupt") {
        }
        send({{"id", next.value("id", json())}, {"result", json::object()}});
        complete(thread, turn, "interrupted");
      } else {
        complete(thread, turn, prompt.find("fail") != std::string::npos ? "failed" : "completed");
      }
    } else if (!id.is_null()) {
      send({{"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
  }
  return 0;
}
