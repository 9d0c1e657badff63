// The store under crashes and failing calls: a child process killed before each file-system call
// of an operation, a simulated power loss at each call, and each call failing on its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child_wait.h"
#include "durable_file_support.h"
#include "runtime/durable_file.h"

namespace quarn {
namespace durable_file_crash_test {

using durable_test::Action;
using durable_test::Call;
using durable_test::describe;
using durable_test::entry_names;
using durable_test::MemoryFileSystem;
using durable_test::Op;
using durable_test::PowerLoss;
using durable_test::ScriptedFileSystem;
using durable_test::shown;
using durable_test::TempDir;
using durable_test::write_file;

constexpr std::size_t kLimit = 1 << 20;
const std::string kUuid = "0f8b7c52-3d1e-4a6b-9c2d-5e4f3a2b1c0d";
const std::string kDir = "/recordings/r1";

// The state a store starts from, and the operation that is interrupted.
struct Scenario {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;
  bool reconcile;
  std::set<std::string> allowed;  // what a read may show afterwards
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"replace over old content",
       {{"manifest.json", "old"}},
       false,
       {"old", "new", "<quarantined>"}},
      {"replace of a missing file", {}, false, {"<none>", "new", "<quarantined>"}},
      {"reconcile of a quarantined store",
       {{"manifest.json", "old"},
        {".manifest.fence", "active " + kUuid + "\n"},
        {".manifest-" + kUuid + ".backup", "older"}},
       true,
       {"new", "<quarantined>"}},
  };
  return all;
}

std::expected<void, DurableFileError> run(const Scenario& scenario, const DurableFile& store) {
  return scenario.reconcile ? store.reconcile_quarantine("new") : store.replace("new");
}

// After whatever happened, the owner can always write an authoritative value, and the next
// recovery that may tidy (reads never do) removes every leftover of the interrupted operation.
template <typename Names>
void expect_reconcile_restores(const DurableFile& store, Names names) {
  ASSERT_EQ(shown(store.reconcile_quarantine("restored")), "<ok>");
  EXPECT_EQ(shown(store.read_bounded(kLimit)), "restored");
  EXPECT_EQ(store.is_quarantined(), false);
  EXPECT_EQ(names(), (std::set<std::string>{"manifest.json", ".manifest.fence"}));
}

TEST(DurableFileCrash, ChildKilledBeforeEachCallLeavesOldNewOrQuarantined) {
  for (const auto& scenario : scenarios()) {
    SCOPED_TRACE(scenario.label);
    // One undisturbed run gives the number of calls to interrupt.
    std::size_t calls;
    {
      TempDir tmp;
      for (const auto& [name, content] : scenario.files) write_file(tmp / name, content);
      auto traced = std::make_shared<ScriptedFileSystem>(DurableFileSystem::system());
      ASSERT_EQ(shown(run(scenario, DurableFile(tmp / "manifest.json", "manifest", traced))),
                "<ok>");
      calls = traced->trace().size();
    }

    std::set<std::string> seen;
    for (std::size_t kill_at = 0; kill_at <= calls; ++kill_at) {
      SCOPED_TRACE("killed before call " + std::to_string(kill_at));
      TempDir tmp;
      for (const auto& [name, content] : scenario.files) write_file(tmp / name, content);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto killer = std::make_shared<ScriptedFileSystem>(
            DurableFileSystem::system(), [kill_at](const Call& call, const std::vector<Call>&) {
              if (call.index == kill_at) ::raise(SIGKILL);
              return Action::Proceed;
            });
        bool ok = run(scenario, DurableFile(tmp / "manifest.json", "manifest", killer)).has_value();
        ::_exit(ok ? 0 : 1);
      }
      const auto waited = ::quarn::testing::wait_child(child);
      ASSERT_TRUE(waited) << "the writing child hung";
      const int status = *waited;
      if (kill_at < calls) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }

      DurableFile store(tmp / "manifest.json", "manifest");
      std::string shows = shown(store.read_bounded(kLimit));
      EXPECT_TRUE(scenario.allowed.count(shows)) << shows;
      EXPECT_EQ(store.is_quarantined(), shows == "<quarantined>");
      if (shows != "<quarantined>") {
        ASSERT_EQ(shown(store.replace("again")), "<ok>");
        EXPECT_EQ(shown(store.read_bounded(kLimit)), "again");
      }
      seen.insert(shows);
      expect_reconcile_restores(store, [&] { return entry_names(tmp.path()); });
    }
    EXPECT_EQ(seen, scenario.allowed) << "every phase of the operation was interrupted";
  }
}

// What a read may show after an operation answered `result`, whatever was lost since.
std::set<std::string> allowed_after(const Scenario& scenario,
                                    const std::expected<void, DurableFileError>& result) {
  if (result) return {"new"};
  std::set<std::string> allowed = scenario.allowed;
  if (result.error() == DurableFileError::Unavailable) allowed.erase("new");
  return allowed;
}

std::shared_ptr<MemoryFileSystem> memory_with(const Scenario& scenario) {
  auto memory = std::make_shared<MemoryFileSystem>();
  memory->mkdir("/recordings", 0700);
  memory->mkdir(kDir, 0700);
  for (const auto& [name, content] : scenario.files) memory->put(kDir, name, content);
  return memory;
}

std::size_t count_calls(const Scenario& scenario) {
  auto traced = std::make_shared<ScriptedFileSystem>(memory_with(scenario));
  EXPECT_TRUE(run(scenario, DurableFile(kDir + "/manifest.json", "manifest", traced)));
  return traced->trace().size();
}

// A power loss at every call, under each way unsynced changes may be lost or kept. Whatever the
// operation answered before the power went, only synced state may be relied upon afterwards.
TEST(DurableFileCrash, PowerLossAtEachCallKeepsOnlyWhatTheResultPromised) {
  const std::vector<std::pair<const char*, std::optional<PowerLoss>>> losses = {
      {"nothing unsynced kept", PowerLoss::KeepNothing},
      {"unsynced names kept", PowerLoss::KeepNames},
      {"unsynced data kept", PowerLoss::KeepData},
      {"everything kept", std::nullopt},
  };
  for (const auto& scenario : scenarios()) {
    SCOPED_TRACE(scenario.label);
    std::size_t calls = count_calls(scenario);
    for (const auto& [loss_label, loss] : losses) {
      SCOPED_TRACE(loss_label);
      std::set<std::string> seen;
      for (std::size_t stop_at = 0; stop_at <= calls; ++stop_at) {
        auto memory = memory_with(scenario);
        auto dying = std::make_shared<ScriptedFileSystem>(
            memory, [stop_at](const Call& call, const std::vector<Call>&) {
              return call.index == stop_at ? Action::Stop : Action::Proceed;
            });
        auto result = run(scenario, DurableFile(kDir + "/manifest.json", "manifest", dying));
        if (loss) memory->power_loss(*loss);

        DurableFile store(kDir + "/manifest.json", "manifest", memory);
        std::string shows = shown(store.read_bounded(kLimit));
        EXPECT_TRUE(allowed_after(scenario, result).count(shows))
            << "stopped before call " << stop_at << ", answered " << shown(result) << ", shows "
            << shows;
        seen.insert(shows);
        expect_reconcile_restores(store, [&] { return memory->names(kDir); });
      }
      EXPECT_EQ(seen, scenario.allowed);
    }
  }
}

// One call fails (an fsync reporting EIO, a rename refused, ...) and the process goes on; then the
// power may go as well.
TEST(DurableFileCrash, AnySingleFailingCallKeepsOnlyWhatTheResultPromised) {
  for (const auto& scenario : scenarios()) {
    SCOPED_TRACE(scenario.label);
    std::size_t calls = count_calls(scenario);
    for (std::optional<PowerLoss> loss :
         {std::optional<PowerLoss>(), std::optional(PowerLoss::KeepNothing),
          std::optional(PowerLoss::KeepNames), std::optional(PowerLoss::KeepData)}) {
      for (std::size_t fail_at = 0; fail_at < calls; ++fail_at) {
        auto memory = memory_with(scenario);
        std::string failed;
        auto failing = std::make_shared<ScriptedFileSystem>(
            memory, [&](const Call& call, const std::vector<Call>&) {
              if (call.index != fail_at) return Action::Proceed;
              failed = describe(call);
              return Action::Fail;
            });
        auto result = run(scenario, DurableFile(kDir + "/manifest.json", "manifest", failing));
        if (loss) memory->power_loss(*loss);

        DurableFile store(kDir + "/manifest.json", "manifest", memory);
        std::string shows = shown(store.read_bounded(kLimit));
        EXPECT_TRUE(allowed_after(scenario, result).count(shows))
            << "failed " << failed << " (power loss " << (loss ? static_cast<int>(*loss) : -1)
            << "), answered " << shown(result) << ", shows " << shows;
        expect_reconcile_restores(store, [&] { return memory->names(kDir); });
      }
    }
  }
}

bool fsync_of_directory_after(const std::vector<Call>& before, const Call& call,
                              const std::function<bool(const Call&)>& previous) {
  return call.op == Op::Fsync && call.directory && !before.empty() && previous(before.back());
}

bool renames_new_content_into_place(const Call& call) {
  return call.op == Op::Rename && call.target == "manifest.json" && call.name.ends_with(".tmp");
}

bool renames_resolved_fence(const Call& call) {
  return call.op == Op::Rename && call.name.ends_with(".resolved.fence.tmp");
}

struct FailureCase {
  const char* label;
  bool with_old_content;
  std::function<bool(const Call&, const std::vector<Call>&)> fails;
  std::string answers;
  std::string shows;
  std::set<std::string> names;  // the directory after the operation, before any read
};

TEST(DurableFileCrash, FailedDirectorySyncAfterTheRenameRollsBackOrQuarantines) {
  auto sync_after_rename = [](const Call& call, const std::vector<Call>& before) {
    return fsync_of_directory_after(before, call, renames_new_content_into_place);
  };
  const std::set<std::string> clean = {"manifest.json", ".manifest.fence"};
  const std::vector<FailureCase> cases = {
      {"rolled back to the old content", true, sync_after_rename, "<unavailable>", "old", clean},
      {"rolled back to no file",
       false,
       sync_after_rename,
       "<unavailable>",
       "<none>",
       {".manifest.fence"}},
      {"backup cannot be put back",
       true,
       [&](const Call& call, const std::vector<Call>& before) {
         return sync_after_rename(call, before) ||
                (call.op == Op::Rename && call.name.ends_with(".backup"));
       },
       "<quarantined>",
       "<quarantined>",
       {}},
      {"new file cannot be removed",
       false,
       [&](const Call& call, const std::vector<Call>& before) {
         return sync_after_rename(call, before) ||
                (call.op == Op::Unlink && call.name == "manifest.json");
       },
       "<quarantined>",
       "<quarantined>",
       {}},
      {"sync of the rollback fails",
       true,
       [&](const Call& call, const std::vector<Call>& before) {
         return sync_after_rename(call, before) ||
                fsync_of_directory_after(before, call, [](const Call& previous) {
                  return previous.op == Op::Rename && previous.name.ends_with(".backup");
                });
       },
       "<quarantined>",
       "<quarantined>",
       {}},
      {"sync of the resolved fence fails",
       true,
       [](const Call& call, const std::vector<Call>& before) {
         return fsync_of_directory_after(before, call, renames_resolved_fence);
       },
       "<quarantined>",
       "<quarantined>",
       {}},
      {"sync of the active fence fails",
       true,
       [](const Call& call, const std::vector<Call>& before) {
         return fsync_of_directory_after(before, call, [](const Call& previous) {
           return previous.op == Op::Rename && previous.name.ends_with(".active.fence.tmp");
         });
       },
       "<quarantined>",
       "<quarantined>",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    if (c.with_old_content) write_file(tmp / "manifest.json", "old");
    std::vector<std::string> failed;
    auto failing = std::make_shared<ScriptedFileSystem>(
        DurableFileSystem::system(), [&](const Call& call, const std::vector<Call>& before) {
          if (!c.fails(call, before)) return Action::Proceed;
          failed.push_back(describe(call));
          return Action::Fail;
        });
    EXPECT_EQ(shown(DurableFile(tmp / "manifest.json", "manifest", failing).replace("new")),
              c.answers);
    EXPECT_FALSE(failed.empty()) << "the planned failure happened";
    if (!c.names.empty()) {
      EXPECT_EQ(entry_names(tmp.path()), c.names);
    }

    DurableFile store(tmp / "manifest.json", "manifest");
    EXPECT_EQ(shown(store.read_bounded(kLimit)), c.shows);
    EXPECT_EQ(store.is_quarantined(), c.shows == "<quarantined>");
    expect_reconcile_restores(store, [&] { return entry_names(tmp.path()); });
  }
}

}  // namespace durable_file_crash_test
}  // namespace quarn
