// A local MCP server for tests. Its environment is cleared by the sandbox, so everything it
// does comes from its arguments:
//   --report=FILE      after the start-up actions, write what it saw as one JSON object
//   --read=PATH        try to read PATH          --write=PATH  try to create and write PATH
//   --connect=PORT     try a TCP connection to 127.0.0.1:PORT
//   --inject=TEXT      try to type TEXT into a terminal's input (TIOCSTI) through /dev/tty and
//                      through descriptors 0 to 9; reports each target's errno (0: typed)
//   --exec=PATH        try to run PATH (no arguments) and wait for it; reports the errno of
//                      execve (0: it ran)
//   --confinement      report the effective capabilities ("capabilities", CapEff as
//                      /proc/self/status writes it) and the errno of unshare(CLONE_NEWUSER)
//                      ("unshare_user"; 0: a user namespace was made)
//   --handle=TYPE:HEX  try open_by_handle_at of that file handle, with a descriptor of
//                      --handle-mount=PATH for its file system; reports the errno
//                      ("open_by_handle"; 0: opened) and the inode opened ("handle_inode")
//   --stderr=BYTES     write that many bytes to standard error first
//   --fork=N           start N children that sleep (the last one leaves the group with setsid)
//   --banner           print a plain-text line before serving
//   --stray            before each response, a notification and a response to another id
//   --exit             exit at once after the start-up actions
//   --no-read          never read standard input
//   --version=V        the protocol version answered to initialize (default 2025-06-18)
//   --marker=TEXT      ignored; lets a test find its processes
//   --tools=SPEC       the catalog: pages split by "|", tool names by "," (default "echo")
//   --endless          every page offers another cursor
//   --read-only        every tool carries the annotation readOnlyHint: true
//   --call=MODE        how tools/call is answered: "result" (default; the arguments as text),
//                      "error" (a JSON-RPC error), "failure" (a result with isError true),
//                      "wait:FILE" (only once FILE exists), "no-read" (stop reading once the
//                      catalog is out)
//   --record=FILE      append each tools/call's params to FILE before answering
// Requests: "initialize", "tools/list", "tools/call" and "echo" (answers its params).
// Notifications get no answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  std::string inject, exec;
  bool confinement = false;
  std::string handle, handle_mount;
  long stderr_bytes = 0;
  int forks = 0;
  bool banner = false, stray = false, exit_early = false, no_read = false;
  std::string version = "2025-06-18";
  std::vector<std::vector<std::string>> pages = {{"echo"}};
  bool endless = false, read_only = false;
  std::string call = "result", record;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

json page(const Options& options, std::size_t index) {
  json tools = json::array();
  if (index < options.pages.size()) {
    for (const auto& name : options.pages[index]) {
      if (name.empty()) continue;
      json tool = {{"name", name},
                   {"description", "Tool " + name},
                   {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}};
      if (options.read_only) tool["annotations"] = {{"readOnlyHint", true}};
      tools.push_back(tool);
    }
  }
  json result = {{"tools", tools}};
  if (options.endless || index + 1 < options.pages.size()) {
    result["nextCursor"] = "page-" + std::to_string(index + 1);
  }
  return result;
}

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
    if (is("--inject")) options.inject = value_of(arg, "--inject");
    if (is("--exec")) options.exec = value_of(arg, "--exec");
    if (is("--handle")) options.handle = value_of(arg, "--handle");
    if (is("--handle-mount")) options.handle_mount = value_of(arg, "--handle-mount");
    if (arg == "--confinement") options.confinement = true;
    if (is("--fork")) options.forks = std::atoi(value_of(arg, "--fork").c_str());
    if (is("--version")) options.version = value_of(arg, "--version");
    if (is("--tools")) {
      options.pages.clear();
      for (const auto& names : split(value_of(arg, "--tools"), '|')) {
        options.pages.push_back(split(names, ','));
      }
    }
    if (is("--call")) options.call = value_of(arg, "--call");
    if (is("--record")) options.record = value_of(arg, "--record");
    if (arg == "--endless") options.endless = true;
    if (arg == "--read-only") options.read_only = true;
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
    if (!options.inject.empty()) {
      // TIOCSTI per character; the first failure is the target's answer.
      auto type_into = [&](int fd) {
        for (char c : options.inject) {
          if (::ioctl(fd, TIOCSTI, &c) != 0) return errno;
        }
        return 0;
      };
      json injected = json::object();
      int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
      injected["/dev/tty"] = tty >= 0 ? type_into(tty) : errno;
      if (tty >= 0) ::close(tty);
      for (int fd = 0; fd < 10; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) injected[std::to_string(fd)] = type_into(fd);
      }
      report["injected"] = injected;
    }
    if (!options.handle.empty()) {
      const std::size_t colon = options.handle.find(':');
      const std::string hex = options.handle.substr(colon + 1);
      std::vector<unsigned char> bytes(sizeof(file_handle) + hex.size() / 2);
      auto* handle = reinterpret_cast<file_handle*>(bytes.data());
      handle->handle_type = std::atoi(options.handle.substr(0, colon).c_str());
      handle->handle_bytes = static_cast<unsigned>(hex.size() / 2);
      for (std::size_t i = 0; i < handle->handle_bytes; ++i) {
        handle->f_handle[i] =
            static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
      }
      const int mount = ::open(options.handle_mount.c_str(), O_RDONLY | O_CLOEXEC);
      const int opened = ::open_by_handle_at(mount, handle, O_RDONLY | O_CLOEXEC);
      report["open_by_handle"] = opened >= 0 ? 0 : errno;
      struct stat st {};
      if (opened >= 0 && ::fstat(opened, &st) == 0) report["handle_inode"] = st.st_ino;
    }
    if (!options.exec.empty()) {
      int errors[2];
      report["exec"] = nullptr;
      if (::pipe2(errors, O_CLOEXEC) == 0) {
        const pid_t child = ::fork();
        if (child == 0) {
          char* args[] = {options.exec.data(), nullptr};
          ::execve(args[0], args, environ);
          const int error = errno;
          (void)!::write(errors[1], &error, sizeof error);
          ::_exit(127);
        }
        ::close(errors[1]);
        int error = 0;
        const bool failed = ::read(errors[0], &error, sizeof error) == sizeof error;
        ::close(errors[0]);
        ::waitpid(child, nullptr, 0);
        report["exec"] = failed ? error : 0;
      }
    }
    // Last: a user namespace made here would take every capability away.
    if (options.confinement) {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
          report["capabilities"] = line.substr(line.find_first_not_of(" \t", 7));
        }
      }
      report["unshare_user"] = ::unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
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
      std::size_t index = 0;
      if (params.contains("cursor")) {
        index = std::stoul(params["cursor"].get<std::string>().substr(5));
      }
      reply(request["id"], page(options, index), options);
      if (options.call == "no-read" && (index + 1 >= options.pages.size())) {
        for (;;) ::pause();
      }
    } else if (method == "tools/call") {
      if (!options.record.empty())
        std::ofstream(options.record, std::ios::app) << params.dump() << '\n';
      if (options.call == "error") {
        std::cout << json{{"jsonrpc", "2.0"},
                          {"id", request["id"]},
                          {"error", {{"code", -32000}, {"message", "no"}}}}
                         .dump()
                  << std::endl;
        continue;
      }
      if (options.call.rfind("wait:", 0) == 0) {
        while (::access(options.call.substr(5).c_str(), F_OK) != 0) ::usleep(10'000);
      }
      json result = {
          {"content", json::array({{{"type", "text"}, {"text", params["arguments"].dump()}}})}};
      if (options.call == "failure") result["isError"] = true;
      reply(request["id"], result, options);
    } else {
      reply(request["id"], params, options);
    }
  }
  return 0;
}
