// quarn-desktop entry point. The application shell grows here; for now it reports the build.
#include <cstdio>
#include <cstring>

#include "common/channel.h"
#include "common/child_process.h"

int main(int argc, char** argv) {
  quarn::ignore_sigpipe();
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("quarn-desktop %s\n", QUARN_VERSION);
    return 0;
  }
  auto channel = quarn::build_channel();
  std::printf("quarn-desktop %s (%.*s channel, service %.*s)\n", QUARN_VERSION,
              static_cast<int>(quarn::channel_name(channel).size()),
              quarn::channel_name(channel).data(), static_cast<int>(quarn::service_origin().size()),
              quarn::service_origin().data());
  std::printf("The desktop shell is not built yet; see README.md for what works so far.\n");
  return 0;
}
