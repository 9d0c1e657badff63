// A small scripted coding agent that speaks the Agent Client Protocol (version 1) on its standard
// streams, for tests of the local-attempt sidecar. It answers "initialize" and "session/new",
// and for "session/prompt" streams one message chunk, then acts on words in the prompt:
//
//   "permission"  asks for permission to edit main.c and reports the chosen option in a
//                 second chunk ("Permission: <optionId>" or "Permission: cancelled")
//   "wait"        does not end its turn until "session/cancel" arrives (then "cancelled")
//   "spawn"       starts a process that sleeps for a minute (its pid goes to "child-pid")
//   "crash"       exits at once, without an answer
//   "malformed"   asks for permission without parameters, then waits for its input to end
//
// It writes "<its pid> <its parent's pid>" to "agent-pid" in its working directory, and every
// message it reads, one a line, to "agent-input" there.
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

void chunk(const std::string& session, const std::string& text) {
  send({{"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params",
         {{"sessionId", session},
          {"update",
           {{"sessionUpdate", "agent_message_chunk"},
            {"content", {{"type", "text"}, {"text", text}}}}}}}});
}

}  // namespace

int main() {
  std::ofstream("agent-pid") << ::getpid() << " " << ::getppid() << "\n";
  const std::string session = "sess-1";
  std::string cwd;
  json message;
  while (read_message(message)) {
    const std::string method = message.value("method", "");
    const json id = message.contains("id") ? message["id"] : json();
    if (method == "initialize") {
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"result",
             {{"protocolVersion", 1},
              {"agentCapabilities", {{"loadSession", false}}},
              {"authMethods", json::array()}}}});
    } else if (method == "session/new") {
      cwd = message["params"].value("cwd", "");
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"sessionId", session}}}});
    } else if (method == "session/prompt") {
      const std::string prompt = message["params"]["prompt"][0].value("text", "");
      chunk(session, "Working on: " + prompt);
      if (prompt.find("crash") != std::string::npos) return 3;
      if (prompt.find("spawn") != std::string::npos) {
        spawn_sleeper();
      }
      if (prompt.find("malformed") != std::string::npos) {
        send({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "session/request_permission"}});
        while (read_message(message)) {
        }
        return 0;
      }
      if (prompt.find("permission") != std::string::npos) {
        send({{"jsonrpc", "2.0"},
              {"id", 100},
              {"method", "session/request_permission"},
              {"params",
               {{"sessionId", session},
                {"toolCall",
                 {{"toolCallId", "t1"},
                  {"title", "Edit main.c"},
                  {"kind", "edit"},
                  {"locations", json::array({{{"path", cwd + "/main.c"}}})}}},
                {"options",
                 json::array(
                     {{{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}},
                      {{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                      {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}});
        json answer;
        while (read_message(answer) && !(answer.contains("id") && answer["id"] == 100)) {
        }
        const json& outcome = answer["result"]["outcome"];
        chunk(session, "Permission: " + (outcome.value("outcome", "") == "selected"
                                             ? outcome.value("optionId", "")
                                             : std::string("cancelled")));
      }
      std::string reason = "end_turn";
      if (prompt.find("wait") != std::string::npos) {
        json next;
        while (read_message(next) && next.value("method", "") != "session/cancel") {
        }
        reason = "cancelled";
      }
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"stopReason", reason}}}});
    } else if (!id.is_null()) {
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
  }
  return 0;
}
