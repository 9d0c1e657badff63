#include "bridge/worker.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "bridge/bounded_input.h"
#include "bridge/harness_probe.h"
#include "bridge/line_io.h"
#include "bridge/stop_requests.h"
#include "bridge/test_hooks.h"
#include "bridge/worker_bootstrap.h"
#include "common/fd.h"

namespace quarn::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// The one line on standard error, then the failure status.
int fail(std::string_view text) {
  (void)write_all(2, "quarn-bridge: " + std::string(text) + "\n");
  return 1;
}

std::chrono::milliseconds probe_interval() {
  // Test builds only: scenarios watch several checks without waiting half a minute for each.
  return test_interval("QUARN_TEST_BRIDGE_PROBE_INTERVAL_MS").value_or(kProbeInterval);
}

// Sleeps until `deadline` or a stop request: true when a stop came.
bool stop_before(const StopRequests& stops, Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return stops.requested();
    const int wait = static_cast<int>(std::min<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    pollfd entry{stops.fd(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, wait);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // nothing left to wait with
  }
}

bool report(const char* type) { return write_json_line(1, json::Value{{"type", type}}); }

}  // namespace

int run_worker() {
  std::optional<WorkerBootstrap> bootstrap;
  {
    auto line = read_secret_line(0, kMaxBootstrapLine, kBootstrapTimeLimit);
    if (!line) {
      return fail("the bootstrap line is " + std::string(input_error_text(line.error())));
    }
    auto read = read_worker_bootstrap(line->view());
    if (!read) return fail("the bootstrap line is not valid: " + read.error());
    bootstrap = std::move(*read);
  }
  // Nobody reading means the desktop is gone: there is no one left to tell anything.
  if (!report("bootstrap_accepted")) return 0;

  auto stops = StopRequests::start(0);
  if (!stops) return fail(stops.error());

  const auto interval = probe_interval();
  bool ready = false;
  for (;;) {
    const auto started = Clock::now();
    auto probed = probe_harness(bootstrap->harness_kind, bootstrap->executable_path, stops->fd());
    if (!probed) {
      if (probed.error() == ProbeFailure::kStopped) return 0;
      return fail(probe_failure_text(probed.error()));
    }
    if (!report("probe_ok")) return 0;
    if (!ready) {
      if (!report("worker_ready")) return 0;
      ready = true;
    }
    if (stop_before(*stops, started + interval)) return 0;
  }
}

}  // namespace quarn::bridge
