// One harness process of an operation, as every adapter starts it: a process group of its own,
// a parent-death signal so it never outlives the sidecar, its standard error discarded so
// nothing of it reaches the sidecar's own output, and what it writes on standard output read as
// JSON lines by a thread that posts each one to the sidecar's loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/adapters/harness_adapter.h"
#include "common/fd.h"
#include "common/process/child_process.h"

namespace quarn::bridge {

// The longest line a harness may write; a longer one ends the reading, which the adapter sees
// as the harness's end.
inline constexpr std::size_t kMaxHarnessMessage = 8 * 1024 * 1024;

// The most an approval request may show the user.
inline constexpr std::size_t kMaxApprovalDisplay = 12'000;

// `text` cut to at most `limit` bytes without splitting a character.
std::string bounded_text(std::string text, std::size_t limit);

// The error of an outcome: {"code": code}.
inline json::Value harness_error(std::string_view code) {
  return json::Value{{"code", std::string(code)}};
}

// What the harness said in its turn, for the report: at most 64 KiB, then marked truncated.
struct HarnessOutput {
  static constexpr std::size_t kLimit = 65'536;
  std::string text;
  bool truncated = false;
  void append(std::string_view more) {
    if (truncated) return;
    if (text.size() + more.size() > kLimit) {
      text = bounded_text(text + std::string(more), kLimit);
      truncated = true;
      return;
    }
    text += more;
  }
};

// How the sidecar starts any harness process: the group, the parent-death signal and the
// discarded standard error above; standard input and output on /dev/null until the caller asks
// for pipes.
SpawnOptions harness_process_options(const std::string& program,
                                     std::vector<std::string> arguments);

class HarnessProcess {
 public:
  HarnessProcess() = default;
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;
  // Ends the whole group and the reader.
  ~HarnessProcess() { stop(); }

  struct Options {
    std::string program;
    std::vector<std::string> arguments;
    std::string cwd;
    // Variables added to (or replacing those of) the sidecar's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // Standard output read as JSON lines and posted to the host; otherwise read and discarded.
    // Either way the host is told once it ends.
    bool json_output = true;
  };

  // False when the harness could not be started.
  bool start(HarnessHost& host, const Options& options);
  // One JSON line to the harness; a harness that stopped reading has ended or is about to, and
  // its end is what counts, so a failed write is not reported.
  void send(const json::Value& message);
  void close_input() { input_.reset(); }
  // Kills the whole group at once and waits for the reader.
  void stop();

 private:
  std::optional<ChildProcess> child_;
  UniqueFd input_;
  UniqueFd stop_;
  std::thread reader_;
};

// What every adapter of one harness turn shares: the host, the harness's process, the cancel,
// the one deadline it waits for, the turn's output, and the one outcome.
class HarnessTurn : public HarnessAdapter {
 public:
  std::optional<std::chrono::steady_clock::time_point> deadline() const override {
    return done_ ? std::nullopt : deadline_;
  }
  // The harness did not answer in time: after a cancel the turn counts as canceled.
  void expire() override {
    if (done_) return;
    if (canceled_) return finish({"canceled", json::Value(), json::Value()});
    finish({"failed", json::Value(), harness_error("local_harness_unresponsive")});
  }

 protected:
  explicit HarnessTurn(HarnessHost& host) : host_(host) {}

  bool done() const { return done_; }
  void finish(HarnessOutcome outcome) {
    if (done_) return;
    done_ = true;
    host_.finish(std::move(outcome));
  }
  // The turn ended without the harness's word on it (it exited, or spoke out of protocol):
  // canceled once canceled, of unknown outcome when it may have acted, else failed.
  void end_unanswered(std::string_view code, bool may_have_acted) {
    if (canceled_) return finish({"canceled", json::Value(), json::Value()});
    finish({may_have_acted ? "unknown_outcome" : "failed", json::Value(), harness_error(code)});
  }

  HarnessHost& host_;
  HarnessProcess process_;
  bool canceled_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  HarnessOutput output_;

 private:
  bool done_ = false;
};

}  // namespace quarn::bridge
