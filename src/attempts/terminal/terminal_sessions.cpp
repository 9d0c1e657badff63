#include "attempts/terminal/terminal_sessions.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "attempts/file/utf8.h"
#include "common/process/child_process.h"
#include "common/ids.h"
#include "common/paths.h"
#include "common/process/process_group.h"

namespace quarn::terminal {

namespace {

constexpr std::size_t kReaderBlock = 8192;

// The process that was started and the ends the registry keeps.
struct Spawned {
  ChildProcess child;
  UniqueFd input;
  std::vector<UniqueFd> outputs;  // standard output first
};

std::expected<Spawned, std::string> spawn_in_terminal(const ShellCommand& command) {
  UniqueFd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!primary.valid() || ::grantpt(primary.get()) != 0 || ::unlockpt(primary.get()) != 0) {
    return std::unexpected("Terminal PTY unavailable");
  }
  char name[128];
  if (::ptsname_r(primary.get(), name, sizeof name) != 0) {
    return std::unexpected("Terminal PTY unavailable");
  }
  winsize size{kTerminalRows, kTerminalColumns, 0, 0};
  if (::ioctl(primary.get(), TIOCSWINSZ, &size) != 0) {
    return std::unexpected("Terminal PTY unavailable");
  }
  UniqueFd writer(::fcntl(primary.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer.valid()) return std::unexpected("Terminal PTY input unavailable");

  SpawnOptions options;
  options.program = command.program;
  options.arguments = command.arguments;
  options.working_directory = command.working_directory;
  std::vector<std::string> environment;
  for (const auto& entry : command.environment) {
    if (!entry.starts_with("TERM=")) environment.push_back(entry);
  }
  environment.emplace_back("TERM=xterm-256color");
  options.environment = std::move(environment);
  // The shell leads a new session with the terminal as its controlling terminal; the parent
  // never opens the secondary side, so the primary reads EIO once every holder closed it.
  options.controlling_terminal = name;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected("Terminal could not start");
  if (child->pid() <= 0) return std::unexpected("Terminal has no process id");
  Spawned spawned{std::move(*child), std::move(writer), {}};
  spawned.outputs.push_back(std::move(primary));
  return spawned;
}

std::expected<Spawned, std::string> spawn_with_pipes(const ShellCommand& command) {
  SpawnOptions options;
  options.program = command.program;
  options.arguments = command.arguments;
  options.working_directory = command.working_directory;
  options.environment = command.environment;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = ChildStdio::kPipe;
  // The command is the service's: it gets no way to the desktop's own terminal.
  options.new_session = true;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected("Terminal could not start");
  if (child->pid() <= 0) return std::unexpected("Terminal has no process id");
  if (!child->stdout_pipe().valid()) return std::unexpected("Terminal output unavailable");
  if (!child->stderr_pipe().valid()) return std::unexpected("Terminal errors unavailable");
  if (!child->stdin_pipe().valid()) return std::unexpected("Terminal input unavailable");
  Spawned spawned{std::move(*child), {}, {}};
  spawned.input = std::move(spawned.child.stdin_pipe());
  spawned.outputs.push_back(std::move(spawned.child.stdout_pipe()));
  spawned.outputs.push_back(std::move(spawned.child.stderr_pipe()));
  return spawned;
}

// One output reader: reads until end of stream or an error (EIO from a terminal whose every
// holder has gone).
void drain(UniqueFd fd, std::shared_ptr<Session> session) {
  char buffer[kReaderBlock];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(session->output_mutex);
    session->output.stream.add(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  std::lock_guard lock(session->output_mutex);
  if (session->output.readers > 0) --session->output.readers;
}

void wait_for_exit(ChildProcess child, std::shared_ptr<Session> session,
                   std::weak_ptr<const SessionRegistry> registry) {
  auto status = child.wait();
  std::int32_t code = -1;
  if (status) code = status->code ? *status->code : 1;
  // A child can outlive the registry, and the clock the registry was given with it: then
  // nobody is left to read when the session ended.
  const auto owner = registry.lock();
  {
    std::lock_guard lock(session->output_mutex);
    session->output.exit_code = code;
    if (owner) session->output.ended_at = owner->clock().steady_now();
  }
  std::lock_guard lock(session->input_mutex);
  session->input.reset();
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

SessionScratch::~SessionScratch() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<SessionRegistry> SessionRegistry::create(const Clock& clock, Sleeper& sleeper,
                                                         std::shared_ptr<TaskRunner> tasks) {
  // Input written to a session whose process has gone must fail, not end this program.
  ignore_sigpipe();
  return std::shared_ptr<SessionRegistry>(new SessionRegistry(clock, sleeper, std::move(tasks)));
}

const std::shared_ptr<SessionRegistry>& SessionRegistry::process_wide() {
  static const std::shared_ptr<SessionRegistry> registry =
      create(system_clock(), system_sleeper(), std::make_shared<ThreadTaskRunner>());
  return registry;
}

void SessionRegistry::prune_locked() {
  const auto now = clock_.steady_now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool expired;
    {
      std::lock_guard lock(it->second->output_mutex);
      const Output& out = it->second->output;
      expired = out.finished() && out.ended_at && now - *out.ended_at >= kFinishedSessionLifetime;
    }
    it = expired ? sessions_.erase(it) : std::next(it);
  }
}

std::expected<std::string, std::string> SessionRegistry::start(const ShellCommand& command,
                                                               SessionGuard guard,
                                                               SessionOwner owner, std::string root,
                                                               std::chrono::milliseconds time_limit,
                                                               bool tty) {
  std::unique_lock lock(mutex_);
  if (private_mode_) return std::unexpected(std::string(kFencedForPrivateInput));
  prune_locked();
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.end();
    std::optional<SteadyTime> oldest_end;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      std::lock_guard output_lock(it->second->output_mutex);
      const Output& out = it->second->output;
      if (out.finished() && out.ended_at && (!oldest_end || *out.ended_at < *oldest_end)) {
        oldest = it;
        oldest_end = out.ended_at;
      }
    }
    if (oldest == sessions_.end()) {
      return std::unexpected("Too many terminal sessions; stop an existing session first");
    }
    sessions_.erase(oldest);
  }

  auto spawned = tty ? spawn_in_terminal(command) : spawn_with_pipes(command);
  if (!spawned) return std::unexpected(spawned.error());

  auto session = std::make_shared<Session>();
  session->id = uuid_v4();
  session->owner = std::move(owner);
  session->root = std::move(root);
  session->started_at = clock_.steady_now();
  session->group = static_cast<std::uint32_t>(spawned->child.pid());
  session->tty = tty;
  session->output.readers = static_cast<unsigned>(spawned->outputs.size());
  session->input = std::move(spawned->input);
  sessions_.emplace(session->id, session);
  lock.unlock();

  for (auto& fd : spawned->outputs) {
    std::thread(drain, std::move(fd), session).detach();
  }
  std::thread(wait_for_exit, std::move(spawned->child), session,
              std::weak_ptr<const SessionRegistry>(shared_from_this()))
      .detach();
  tasks_->spawn([registry = shared_from_this(), session, guard = std::move(guard),
                 time_limit](std::stop_token stop) mutable {
    run_watchdog(std::move(registry), std::move(session), std::move(guard), time_limit, stop);
  });
  return session->id;
}

std::expected<std::shared_ptr<Session>, std::string> SessionRegistry::resolve(
    std::string_view id, const SessionOwner& owner, std::string_view root) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected("Terminal session is unknown or expired");
  if (!(it->second->owner == owner) || !paths::equal(it->second->root, root)) {
    return std::unexpected("Terminal session belongs to another owner or root");
  }
  return it->second;
}

Record SessionRegistry::record(Session& session, std::uint64_t cursor,
                               std::optional<bool> stopped) {
  const auto now = clock_.steady_now();
  std::lock_guard lock(session.output_mutex);
  const Output& out = session.output;
  const OutputStream& stream = out.stream;
  const bool reset = cursor < stream.dropped || cursor > stream.total;
  const std::uint64_t start = reset ? stream.dropped : cursor;
  std::string chunk =
      stream.buffer.copy(static_cast<std::size_t>(start - stream.dropped), kMaxReadBytes);
  const bool finished = out.finished();
  const bool at_end = finished && start + chunk.size() == stream.total;
  if (!at_end) chunk.resize(chunk.size() - incomplete_tail(chunk));
  const std::uint64_t next = start + chunk.size();

  Record r = Record::object();
  r["cursor"] = next;
  r["durationMs"] = whole_millis(now - session.started_at);
  r["exitCode"] = out.exit_code ? Record(*out.exit_code) : Record(nullptr);
  r["omittedBytes"] = stream.dropped > cursor ? stream.dropped - cursor : 0;
  r["output"] = file_attempts::lossy_utf8(chunk);
  r["outputSuppressedForPrivacy"] = stream.suppressed;
  r["processId"] = session.id;
  r["reset"] = reset;
  r["running"] = !finished;
  r["sessionId"] = session.id;
  r["stopReason"] = out.stop_reason ? Record(*out.stop_reason) : Record(nullptr);
  if (stopped) r["stopped"] = *stopped;
  r["truncated"] = next < stream.total;
  r["tty"] = session.tty;
  return r;
}

std::expected<Record, std::string> SessionRegistry::read(std::string_view id,
                                                         const SessionOwner& owner,
                                                         std::string_view root,
                                                         std::uint64_t cursor) {
  auto session = resolve(id, owner, root);
  if (!session) return std::unexpected(session.error());
  if (private_mode_) return std::unexpected(std::string(kFencedForPrivateInput));
  return record(**session, cursor, std::nullopt);
}

std::expected<Record, std::string> SessionRegistry::poll(std::string_view id,
                                                         const SessionOwner& owner,
                                                         std::string_view root,
                                                         std::uint64_t cursor,
                                                         std::chrono::milliseconds yield) {
  const auto deadline = clock_.steady_now() + std::min(yield, kMaxYield);
  for (;;) {
    auto r = read(id, owner, root, cursor);
    if (!r) return r;
    if (!(*r)["running"].get<bool>() || (*r)["truncated"].get<bool>() ||
        (*r)["output"].get_ref<const std::string&>().size() >= kPollEnoughText ||
        clock_.steady_now() >= deadline) {
      return r;
    }
    sleeper_.sleep_for(kPollInterval);
  }
}

bool SessionRegistry::stop_session(Session& session, std::string_view reason,
                                   std::stop_token stop) {
  {
    std::lock_guard lock(session.output_mutex);
    if (session.output.finished()) return true;
    session.output.stop_reason = std::string(reason);
  }
  if (!terminate_group(session.group, sleeper_, stop)) return false;
  std::lock_guard lock(session.output_mutex);
  session.output.group_terminated = true;
  return true;
}

std::expected<Record, std::string> SessionRegistry::stop(std::string_view id,
                                                         const SessionOwner& owner,
                                                         std::string_view root) {
  auto session = resolve(id, owner, root);
  if (!session) return std::unexpected(session.error());
  bool stopped = stop_session(**session, stop_reason::kStopped);
  if (private_mode_) return std::unexpected(std::string(kFencedForPrivateInput));
  return record(**session, 0, stopped);
}

void SessionRegistry::stop_matching(const std::optional<std::string>& root) {
  std::vector<std::shared_ptr<Session>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, session] : sessions_) {
      if (!root || paths::equal(session->root, *root)) matching.push_back(session);
    }
  }
  std::vector<std::thread> stops;
  for (auto& session : matching) {
    try {
      stops.emplace_back(
          [this, session] { stop_session(*session, stop_reason::kLocalAccessChanged); });
    } catch (const std::system_error&) {
      stop_session(*session, stop_reason::kLocalAccessChanged);
    }
  }
  for (auto& stop : stops) stop.join();
}

std::expected<void, std::string> SessionRegistry::prepare_private_input() {
  std::lock_guard lock(mutex_);
  private_mode_ = true;
  for (auto& [id, session] : sessions_) {
    std::lock_guard output_lock(session->output_mutex);
    session->output.stream.suppress();
  }
  return {};
}

std::expected<void, std::string> SessionRegistry::write_input(Session& session,
                                                              std::string_view bytes, bool close) {
  std::lock_guard lock(session.input_mutex);
  if (!session.input.valid()) return std::unexpected("Terminal input is closed");
  if (!bytes.empty() && !write_all(session.input.get(), bytes)) {
    return std::unexpected("Terminal input failed");
  }
  if (close) session.input.reset();
  return {};
}

std::vector<SessionSnapshot> SessionRegistry::snapshot() {
  std::vector<SessionSnapshot> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, session] : sessions_) {
    SessionSnapshot view{.id = id,
                         .group = session->group,
                         .tty = session->tty,
                         .root = session->root,
                         .owner = session->owner};
    std::lock_guard output_lock(session->output_mutex);
    view.finished = session->output.finished();
    view.stopped = session->output.group_terminated;
    view.readers = session->output.readers;
    out.push_back(std::move(view));
  }
  return out;
}

bool SessionRegistry::stop_by_id(std::string_view id, std::string_view reason) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    session = it->second;
  }
  return stop_session(*session, reason);
}

}  // namespace quarn::terminal
