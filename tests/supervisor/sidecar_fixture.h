// A paired supervisor whose bridge sidecar is tests/support/fake_bridge, linked in a scratch
// directory beside the scenario it follows. Tear-down ends every sidecar and waits until the
// sidecars' threads have let the supervisor go.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "poll_until.h"
#include "runtime/harness_detection.h"
#include "scratch_dir.h"
#include "scripted_dialogs.h"
#include "stepped_time.h"
#include "supervisor_fixture.h"

namespace quarn::supervisor::testing {

class TestApp final : public ApplicationHandle {
 public:
  quarn::testing::ScriptedDialogs scripted;
  trust::MessageDialogs& dialogs() override { return scripted; }
};

// Waits (in real time, at most 10 s) for `condition`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return ::quarn::testing::poll_until(condition, limit, std::chrono::milliseconds(2));
}

inline bool process_alive(pid_t pid) {
  // Read whole without a stream iterator, which throws when the process ends mid-read.
  const std::string text = quarn::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Ends children like the system's terminator, except the one whose receipt is `stuck`, whose
// end it never confirms (and which it does not kill).
class StuckTerminator final : public ProcessTerminator {
 public:
  std::shared_ptr<TerminationReceipt> stuck;
  bool terminate(std::unique_ptr<SidecarChild> child,
                 std::shared_ptr<TerminationReceipt> receipt) override {
    if (receipt && receipt == stuck) return false;
    return OsProcessTerminator().terminate(std::move(child), std::move(receipt));
  }
};

class SidecarTest : public SupervisorTest {
 protected:
  std::string bridge_dir;
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  std::shared_ptr<StuckTerminator> terminator = std::make_shared<StuckTerminator>();
  std::atomic<int> browser_stops{0};
  std::shared_ptr<BridgeSupervisor> supervisor;

  std::shared_ptr<const trust::CodeSignatureTool> signatures;  // the default tool when unset

  void adjust(SupervisorServices& services) override {
    if (signatures) services.code_signature = signatures;
    services.terminator = terminator;
    services.stop_browser_sessions = [this] { ++browser_stops; };
  }

  SidecarTest() {
    bridge_dir = scratch.dir("bridge");
    bridge = scratch.link("bridge/quarn-bridge", FAKE_BRIDGE_PATH);
    scenario("");
  }

  void TearDown() override {
    app->scripted.release();
    // Paused first, so that no sidecar killed here is started again.
    if (supervisor) supervisor->paused.set();
    for (pid_t pid : read_pids("grandchild")) ::kill(pid, SIGKILL);
    for (pid_t pid : read_pids()) {
      if (process_alive(pid)) ::kill(pid, SIGKILL);
    }
    if (supervisor) {
      (void)supervisor->pause_inner(nullptr);
      EXPECT_TRUE(eventually([&] { return supervisor.use_count() == 1; }))
          << "sidecar threads still hold the supervisor";
    }
  }

  void scenario(const std::string& text) const { (void)scratch.file("bridge/scenario", text); }
  void cue(const std::string& name) const { (void)scratch.file("bridge/" + name, ""); }

  // An executable file under the home directory, with contents of its own.
  std::string executable(const std::string& name) const {
    const std::string path = scratch.file("home/bin/" + name, "#!/bin/sh\n# " + name + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  runtime::WorkerConfiguration configured(HarnessKind kind) const {
    runtime::WorkerConfiguration worker =
        worker_of(kind, "worker-" + std::string(runtime::to_string(kind)));
    worker.executable_path = executable(std::string(runtime::to_string(kind)));
    worker.executable_sha256 = *runtime::executable_sha256(worker.executable_path);
    worker.allowed_roots = {scratch.dir("project")};
    return worker;
  }
  // A paired computer with these workers and their tokens, and its supervisor.
  void pair(const std::vector<runtime::WorkerConfiguration>& workers) {
    runtime::RuntimeConfiguration configuration;
    configuration.device_id = "6f1c2a4e-8d7b-4c3a-9e5f-1a2b3c4d5e6f";
    configuration.folders_unified = true;
    for (const auto& worker : workers) {
      configuration.workers[worker.kind] = worker;
      ASSERT_TRUE(credentials
                      ->store_worker_token(runtime::to_string(worker.kind),
                                           SecretBytes::from("qwt_" + worker.worker_id))
                      .has_value());
    }
    save(configuration);
    ASSERT_TRUE(credentials->store_device_token(SecretBytes::from("qdt_device")).has_value());
    supervisor = make();
  }

  std::vector<pid_t> read_pids(const std::string& name = "pids") const {
    std::ifstream in(bridge_dir + "/" + name);
    std::vector<pid_t> out;
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  std::size_t live_fakes() const {
    std::size_t live = 0;
    for (pid_t pid : read_pids()) live += process_alive(pid) ? 1 : 0;
    return live;
  }
  std::string stdin_of(pid_t pid) const {
    std::ifstream in(bridge_dir + "/stdin-" + std::to_string(pid), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // A copy of the kind's slot's plain fields (no child); none without a slot.
  struct SlotView {
    std::string state;
    std::uint64_t generation = 0;
    std::uint32_t restart_attempt = 0;
    std::optional<std::string> nonce;
    std::optional<std::uint32_t> process_group;
    bool child = false;
    std::shared_ptr<TerminationReceipt> receipt;
    std::optional<SteadyTime> last_probe;
  };
  std::optional<SlotView> slot(HarnessKind kind) const {
    auto slots = supervisor->workers.lock();
    auto found = slots->find(kind);
    if (found == slots->end()) return std::nullopt;
    const WorkerSlot& s = found->second;
    return SlotView{std::string(s.state), s.generation,       s.restart_attempt, s.process_nonce,
                    s.process_group,      s.child != nullptr, s.termination,     s.last_probe};
  }
  std::string state(HarnessKind kind) const {
    auto view = slot(kind);
    return view ? view->state : "none";
  }
  bool logged(const std::string& category_level) const {
    auto all = categories();
    return std::find(all.begin(), all.end(), category_level) != all.end();
  }
  std::size_t count_logged(const std::string& category_level) const {
    auto all = categories();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), category_level));
  }
  std::string log_file() const {
    std::ifstream in(scratch / "logs/runtime.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Sidecars in stepped virtual time: restarts sleep until the test moves time on.
class SteppedSidecarTest : public SidecarTest {
 protected:
  quarn::testing::SteppedTime stepped;

  void adjust(SupervisorServices& services) override {
    SidecarTest::adjust(services);
    services.clock = &stepped;
    services.sleeper = &stepped;
    services.tasks = stepped.tasks();
  }
  void TearDown() override {
    stepped.shutdown();  // a restart still asleep lets the supervisor go
    SidecarTest::TearDown();
  }
};

}  // namespace quarn::supervisor::testing
