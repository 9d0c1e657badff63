// A local MCP server for tests. Its environment is cleared by the sandbox, so everything it
// does comes from its arguments:
//   --report=FILE      after the start-up actions, write what it saw as one JSON object
//   --read=PATH        try to read PATH          --write=PATH  try to create and write PATH
//   --connect=PORT     try a TCP connection to 127.0.0.1:PORT
//   --stderr=BYTES     write that many bytes to standard error first
//   --fork=N           start N children that sleep (the last one leaves the group with setsid)
//   --banner           print a plain-text line before serving
//   --stray            before each response, a notification and a response to another id
//   --exit             exit at once after the start-up actions
//   --no-read          never read standard input
//   --version=V        the protocol version answered to initialize (default 2025-06-18)
//   --marker=TEXT      ignored; lets a test find its processes
// Requests: "initialize", "tools/list" (one tool "echo"), "tools/call" (answers the arguments)
// and "echo" (answers its params). Notifications get no answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Options {
  std::string report;
  std::vector<std::string> reads, writes;
  int connect_port = 0;
  long stderr_bytes = 0;
  int forks = 0;
  bool banner = false, stray = false, exit_early = false, no_read = false;
  std::string version = "2025-06-18";
};

std::string value_of(const std::string& arg, const std::string& name) {
  return arg.substr(name.size() + 1);
}

void reply(const json& id, const json& result, const Options& options) {
  if (options.stray) {
    std::cout << R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})" << '\n';
    std::cout << json{{"jsonrpc", "2.0"}, {"id", 999}, {"result", {}}}.dump() << '\n';
  }
  std::cout << json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto is = [&](const char* name) { return arg.rfind(std::string(name) + "=", 0) == 0; };
    if (is("--report")) options.report = value_of(arg, "--report");
    if (is("--read")) options.reads.push_back(value_of(arg, "--read"));
    if (is("--write")) options.writes.push_back(value_of(arg, "--write"));
    if (is("--connect")) options.connect_port = std::atoi(value_of(arg, "--connect").c_str());
    if (is("--stderr")) options.stderr_bytes = std::atol(value_of(arg, "--stderr").c_str());
    if (is("--fork")) options.forks = std::atoi(value_of(arg, "--fork").c_str());
    if (is("--version")) options.version = value_of(arg, "--version");
    if (arg == "--banner") options.banner = true;
    if (arg == "--stray") options.stray = true;
    if (arg == "--exit") options.exit_early = true;
    if (arg == "--no-read") options.no_read = true;
  }

  if (options.stderr_bytes > 0) {
    std::string flood(static_cast<std::size_t>(options.stderr_bytes), 'e');
    (void)!::write(2, flood.data(), flood.size());
  }
  for (int i = 0; i < options.forks; ++i) {
    if (::fork() == 0) {
      if (i == options.forks - 1) ::setsid();
      for (;;) ::pause();
    }
  }

  json report = json::object();
  if (!options.report.empty()) {
    json environment = json::array();
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    char cwd[4096] = {0};
    report["environment"] = environment;
    report["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    report["leads_group"] = ::getpgrp() == ::getpid();
    json reads = json::object(), writes = json::object();
    for (const auto& path : options.reads) {
      std::ifstream in(path);
      std::string text;
      reads[path] = in && std::getline(in, text) ? json(text) : json(nullptr);
    }
    for (const auto& path : options.writes) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      writes[path] = fd >= 0 && ::write(fd, "written", 7) == 7;
      if (fd >= 0) ::close(fd);
    }
    report["reads"] = reads;
    report["writes"] = writes;
    if (options.connect_port > 0) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(options.connect_port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      report["connected"] =
          s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    std::ofstream(options.report) << report.dump();
  }

  if (options.exit_early) return 0;
  if (options.no_read) {
    for (;;) ::pause();
  }
  if (options.banner) std::cout << "fake MCP server ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    json request = json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id")) continue;
    const std::string method = request.value("method", "");
    const json params = request.value("params", json::object());
    if (method == "initialize") {
      reply(request["id"],
            {{"protocolVersion", options.version},
             {"capabilities", json::object()},
             {"serverInfo", {{"name", "fake"}, {"version", "1"}}}},
            options);
    } else if (method == "tools/list") {
      reply(request["id"],
            {{"tools", json::array({{{"name", "echo"},
                                     {"description", "Answers its arguments"},
                                     {"inputSchema", {{"type", "object"}}}}})}},
            options);
    } else if (method == "tools/call") {
      reply(request["id"],
            {{"content", json::array({{{"type", "text"}, {"text", params.dump()}}})}}, options);
    } else {
      reply(request["id"], params, options);
    }
  }
  return 0;
}
