// One harness process of an operation, as every adapter starts it: a process group of its own,
// a parent-death signal so it never outlives the sidecar, its standard error discarded so
// nothing of it reaches the sidecar's own output, and what it writes on standard output read as
// JSON lines by a thread that posts each one to the sidecar's loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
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
  // One block of the agent's text (a message, a text block of one): blocks are set apart by a
  // blank line.
  void add_block(std::string_view block) {
    if (block.empty()) return;
    if (!text.empty()) append("\n\n");
    append(block);
  }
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
  // The harness's process id, while it runs; 0 otherwise.
  pid_t pid() const { return child_ ? child_->pid() : 0; }

 private:
  std::optional<ChildProcess> child_;
  UniqueFd input_;
  UniqueFd stop_;
  std::thread reader_;
};

// What every adapter of one harness turn shares: the host, the harness's process, the cancel,
// the one deadline it waits for, the turn's output, and the one outcome. Once the prompt is out
// the harness may have acted: an end without its word on the turn is "unknown_outcome", and no
// deadline of the set-up applies any more (the attempt's execution deadline and its cancel bound
// the turn). Nothing the harness sends may throw out of an adapter: whatever throws while a
// signal, an answer or a cancel is handled ends the turn as a protocol failure.
class HarnessTurn : public HarnessAdapter {
 public:
  // Nothing reaches an adapter once its turn has ended; a harness that exits first ends it.
  void handle(const HarnessSignal& signal) final {
    guarded([&] {
      if (done_) return;
      if (std::holds_alternative<HarnessExited>(signal)) {
        return end_unanswered("local_harness_exited");
      }
      on_signal(signal);
    });
  }
  void approval_answered(const std::string& request_id, bool accepted) final {
    guarded([&] { on_approval(request_id, accepted); });
  }
  void cancel() final {
    guarded([&] { on_cancel(); });
  }
  std::optional<std::chrono::steady_clock::time_point> deadline() const final {
    if (done_ || (prompt_sent_ && !canceled_)) return std::nullopt;
    return deadline_;
  }
  // The harness did not answer in time: after a cancel the turn counts as canceled.
  void expire() final {
    if (!done_) end_unanswered("local_harness_unresponsive");
  }

 protected:
  explicit HarnessTurn(HarnessHost& host) : host_(host) {}

  // What the harness said (a message, or a line that was none), while the turn goes on.
  virtual void on_signal(const HarnessSignal& signal) = 0;
  virtual void on_approval(const std::string& request_id, bool accepted) = 0;
  virtual void on_cancel() = 0;

  bool done() const { return done_; }
  void finish(HarnessOutcome outcome) {
    if (done_) return;
    done_ = true;
    host_.finish(std::move(outcome));
  }
  // The prompt was handed to the harness (or may have been): from here on it may act.
  void prompt_sent() { prompt_sent_ = true; }
  bool prompt_is_out() const { return prompt_sent_; }
  // The turn ended without the harness's word on it (it exited, spoke out of protocol or never
  // answered): canceled once canceled, of unknown outcome once the prompt was out, else failed.
  void end_unanswered(std::string_view code) {
    if (canceled_) return finish({"canceled", json::Value(), json::Value()});
    finish({prompt_sent_ ? "unknown_outcome" : "failed", json::Value(), harness_error(code)});
  }

  HarnessHost& host_;
  HarnessProcess process_;
  bool canceled_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  HarnessOutput output_;

 private:
  template <typename Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception&) {
      end_unanswered("local_harness_protocol_failed");
    }
  }

  bool done_ = false;
  bool prompt_sent_ = false;
};

}  // namespace quarn::bridge
