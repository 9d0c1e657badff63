// quarn-dev-service: the stand-in of the web service on loopback, for running the desktop on one
// machine and for its end-to-end test. Serves until SIGTERM or SIGINT.
//
//   quarn-dev-service [--port N] [--origin URL] [--ready-file PATH] [--state-file PATH]
//                     [--fresh]
//
// --origin is the origin the desktop uses for this service (default: http://127.0.0.1:<port>);
// --ready-file receives that origin once the service listens; --state-file keeps the devices,
// the page's sign-ins and the recording served for the next run, which --fresh forgets.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "dev_service.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "quarn-dev-service: %s\nusage: quarn-dev-service [--port N] "
               "[--origin URL] [--ready-file PATH] [--state-file PATH] [--fresh]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quarn::devservice::DevService::Options options;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--fresh") {
      options.fresh = true;
      continue;
    }
    if (i + 1 >= argc) return usage("a flag lacks its value");
    const std::string_view value = argv[++i];
    if (flag == "--port") {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (error != std::errc() || end != value.data() + value.size() || options.port < 0 ||
          options.port > 65535) {
        return usage("--port needs a port number");
      }
    } else if (flag == "--origin") {
      options.origin = value;
    } else if (flag == "--state-file") {
      options.state_file = value;
    } else if (flag == "--ready-file") {
      ready_file = value;
    } else {
      return usage("unknown flag");
    }
  }

  // Block the stop signals before the server's threads start, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quarn::devservice::DevService service(options);
  if (!service.listening()) {
    std::fprintf(stderr, "quarn-dev-service: cannot listen on port %d of 127.0.0.1\n",
                 options.port);
    return 1;
  }
  if (!service.state_error().empty()) {
    std::fprintf(stderr, "quarn-dev-service: %s\n", service.state_error().c_str());
  }
  std::printf("quarn-dev-service: serving %s on 127.0.0.1:%d\n", service.origin().c_str(),
              service.port());
  std::fflush(stdout);
  if (!ready_file.empty()) {
    const std::string partial = ready_file + ".partial";
    std::ofstream(partial) << service.origin() << "\n";
    std::rename(partial.c_str(), ready_file.c_str());
  }
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
