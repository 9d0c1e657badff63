// Every store that keeps the user's state, under a kill and a failure at each of its file-system
// calls. One representative update of each store runs in a child process traced with ptrace: the
// child is killed on entry of its n-th file-system call, for every n, and in a second pass that
// one call fails (ENOSPC for calls that make or grow something, EIO for the rest) and the child
// goes on. After each run the store's own reader must show the old or the new state (or the
// store's quarantine), a reported success must have left the new state, nothing may be left that
// the next update does not clear, and the next ordinary update must succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/antigravity.h"
#include "harness/claude_hooks.h"
#include "platform/autostart.h"
#include "platform/computer_consent.h"
#include "recorder/recorder_prefs.h"
#include "recording/runtime/recording_runtime.h"
#include "recording_store_fixture.h"
#include "runtime/configuration_store.h"
#include "scratch_dir.h"
#include "scripted_dialogs.h"
#include "supervisor/recording_binding_state.h"
#include "syscall_faults.h"

namespace quarn {
namespace store_faults_test {
namespace {

namespace fs = std::filesystem;

// The runs' directories live in memory where the machine has a tmpfs: a kill or a failed call
// makes the same calls on any file system, and a disk's flushes would make each run slow.
class Scratch : public quarn::testing::ScratchDir {
 public:
  Scratch() : ScratchDir(base()) {}

 private:
  static fs::path base() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return fs::temp_directory_path();
  }
};

// The update of a store made ready in a fresh directory: 0 when it reported success, 1 when it
// reported a failure, 2 when it reports nothing.
using Update = std::function<int()>;

struct StoreCase {
  std::string name;
  // Writes the old state under `root` and returns the update that makes the new one.
  std::function<Update(const std::string& root)> prepare;
  // The state as the store's own reader shows it, as text; "<quarantined>" for a quarantine.
  std::function<std::string(const std::string& root)> read;
  // The next ordinary update after a fault (`was_new`: the reader showed the new state); true
  // when it succeeded and the reader shows what it wrote.
  std::function<bool(const std::string& root, bool was_new)> follow_up;
  // The stems of the crash-safe files the update writes: their temporary, backup and fence
  // files left by a fault are the store's to remove at its next write of that file.
  std::vector<std::string> durable_stems = {};
};

constexpr char kQuarantined[] = "<quarantined>";

// A name with its parts that differ from run to run (UUIDs, times) made alike: every run of hex
// digits and hyphens that holds a digit becomes "#".
std::string name_kind(const std::string& name) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; };
  std::string kind;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t end = i;
    bool digit = false;
    for (; end < name.size() && hex(name[end]); ++end) digit = digit || std::isdigit(name[end]);
    if (end > i && digit) {
      kind += '#';
      i = end;
    } else if (end > i) {
      kind += name.substr(i, end - i);
      i = end;
    } else {
      kind += name[i++];
    }
  }
  return kind;
}

// Entry names under `root`, recursively, as kinds, each with how often it occurs.
std::map<std::string, int> entry_kinds(const std::string& root) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++kinds[name_kind(fs::relative(it->path(), root).string())];
  }
  return kinds;
}

// The kinds of entry `after` holds that `reference` does not (a kind that occurs more often is
// the store's own, such as one more backup of another tool's settings by a rewrite that was
// repeated), as text; empty when none. Leftovers of the crash-safe files named by `stems` are
// allowed: the next write of the file removes them.
std::string beyond(const std::map<std::string, int>& after,
                   const std::map<std::string, int>& reference,
                   const std::vector<std::string>& stems) {
  std::string extra;
  for (const auto& [kind, count] : after) {
    if (reference.count(kind)) continue;
    const std::string last = fs::path(kind).filename().string();
    bool settled_later = false;
    for (const std::string& stem : stems)
      settled_later = settled_later || last.starts_with("." + stem + "#");
    if (!settled_later) extra += " " + kind;
  }
  return extra;
}

struct Tally {
  int points = 0, old_state = 0, new_state = 0, quarantined = 0, others = 0;
  int reported_failures = 0;
  double seconds = 0;
};

std::string row(const std::string& name, const char* pass, const Tally& t) {
  char text[256];
  std::snprintf(text, sizeof text, "| %s | %s | %d | %d | %d | %d | %d | %.1f s |", name.c_str(),
                pass, t.points, t.old_state, t.new_state, t.quarantined, t.others, t.seconds);
  return text;
}

enum class Pass { Kill, Fail };

// Runs the case through a pass and returns its table row.
std::vector<std::string> run_case(const StoreCase& c, Pass pass) {
  // The reference run in this process: the states to compare with, what a clean update and its
  // follow-up leave, and everything the update does once per process done before any fork.
  std::string old_state, new_state;
  std::map<std::string, int> reference;
  {
    Scratch dir;
    const std::string root = dir.path().string();
    Update update = c.prepare(root);
    old_state = c.read(root);
    EXPECT_NE(update(), 1) << c.name << ": the update fails without a fault";
    new_state = c.read(root);
    EXPECT_NE(old_state, new_state) << c.name;
    EXPECT_TRUE(c.follow_up(root, true)) << c.name << ": the follow-up fails without a fault";
    reference = entry_kinds(root);
  }

  std::vector<std::string> calls;
  {
    Scratch dir;
    Update update = c.prepare(dir.path().string());
    auto listed = testing::run_traced(update);
    EXPECT_TRUE(listed && !listed->calls.empty()) << c.name << ": the traced run failed";
    if (!listed) return {};
    EXPECT_NE(listed->exit_code, 1) << c.name;
    calls = listed->calls;
  }

  std::vector<std::string> rows;
  {
    const bool kill = pass == Pass::Kill;
    Tally tally;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t at = 1; at <= calls.size(); ++at) {
      const std::string where = c.name + (kill ? ": killed at call " : ": failed at call ") +
                                std::to_string(at) + " (" + calls[at - 1] + ")";
      ++tally.points;
      Scratch dir;
      const std::string root = dir.path().string();
      Update update = c.prepare(root);
      auto end = testing::run_faulted(update, calls,
                                      kill ? testing::Fault::Kill : testing::Fault::Fail, at);
      if (!end) {
        ADD_FAILURE() << where << ": the child could not be traced";
        ++tally.others;
        continue;
      }
      // A call the child never reached means its calls differ from the listed run's.
      const auto occurrence = std::count(calls.begin(), calls.begin() + at, calls[at - 1]);
      EXPECT_GE(std::count(end->calls.begin(), end->calls.end(), calls[at - 1]), occurrence)
          << where << ": the call was not reached";
      EXPECT_EQ(end->killed, kill) << where;
      const std::string state = c.read(root);
      const bool agrees = kill || end->exit_code != 0 || state == new_state;
      if (!kill && end->exit_code == 1) ++tally.reported_failures;
      bool good = agrees;
      if (state == old_state) {
        ++tally.old_state;
      } else if (state == new_state) {
        ++tally.new_state;
      } else if (state == kQuarantined) {
        ++tally.quarantined;
      } else {
        good = false;
      }
      EXPECT_TRUE(agrees) << where << ": reported success, but the reader shows " << state;
      EXPECT_TRUE(state == old_state || state == new_state || state == kQuarantined)
          << where << ": the reader shows " << state << "\n  old: " << old_state
          << "\n  new: " << new_state;
      const bool followed = c.follow_up(root, state == new_state);
      EXPECT_TRUE(followed) << where << ": the next update fails after " << state;
      const std::string extra = beyond(entry_kinds(root), reference, c.durable_stems);
      EXPECT_EQ(extra, "") << where << ": left behind";
      if (!good || !followed || !extra.empty()) {
        ++tally.others;
        if (state == old_state) --tally.old_state;
        if (state == new_state) --tally.new_state;
        if (state == kQuarantined) --tally.quarantined;
      }
    }
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    rows.push_back(row(c.name, kill ? "killed" : "failed", tally));
  }
  return rows;
}

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string why = testing::syscall_faults_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  static void check(const StoreCase& c, Pass pass) {
    const std::vector<std::string> rows = run_case(c, pass);
    std::printf("| store | pass | points | old | new | quarantined | others | time |\n");
    for (const std::string& line : rows) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
};

// ---- the configuration, the crash-safe files' owners, the files of the desktop and harnesses

std::string configuration_state(const std::string& root) {
  auto loaded = runtime::ConfigurationStore(fs::path(root) / "runtime.json").load();
  if (!loaded) return "<unreadable>";
  return loaded->device_id.value_or("<no device>");
}

class FakeAccess final : public platform::DesktopAccess {
 public:
  bool display_reachable() override { return true; }
  bool synthetic_input() override { return true; }
};

std::string consent_state(const std::string& root) {
  // The record as the consent's crash-safe file serves it.
  DurableFile file(root + "/" + std::string(platform::kComputerConsentFile), "computer-consent");
  auto content = file.read_bounded(4096);
  if (!content)
    return content.error() == DurableFileError::Quarantined ? kQuarantined : "<unavailable>";
  platform::ComputerConsent consent(root, std::make_shared<FakeAccess>());
  const auto record = consent.record();
  return std::string("capture=") + (record.screen_capture ? "yes" : "no") +
         " input=" + (record.input_control ? "yes" : "no");
}

std::string prefs_state(const std::string& root) {
  const auto prefs =
      recorder_prefs::SharedPrefs::load(root + "/" + recorder_prefs::kPrefsFileName)->get();
  return recorder_prefs::encode_prefs(prefs).value_or("<unencodable>");
}

platform::XdgAutostart autostart(const std::string& root, const std::string& executable) {
  return platform::XdgAutostart(root + "/config", "one.quarn.desktop", "Quarn Desktop", executable);
}

std::string autostart_state(const std::string& root) {
  auto text = quarn::testing::read_text(autostart(root, "/opt/quarn/quarn-desktop").entry_path());
  return text;
}

// Backups of harness settings are named by the time: one fixed time names them alike in every run.
class FixedClock final : public Clock {
 public:
  SystemTime now() const override { return SystemTime(std::chrono::seconds(1'800'000'000)); }
  SteadyTime steady_now() const override { return SteadyTime(); }
};

const Clock& fixed_clock() {
  static const FixedClock clock;
  return clock;
}

std::string claude_state(const std::string& root) {
  auto folder = ToolFolder::open(root, harness::claude_hooks::kSettingsFolder, false);
  if (!folder || !*folder) return "<no folder>";
  auto existing = harness::claude_hooks::read_settings(**folder, std::nullopt);
  if (!existing) return "<unreadable>";
  return json::write_compact(existing->settings).value_or("<unwritable>");
}

std::string antigravity_state(const std::string& root) {
  auto file = harness::antigravity::config_path(root);
  if (!file) return "<unsafe>";
  auto existing = harness::antigravity::read_existing(*file);
  if (!existing) return "<unreadable>";
  return json::write_compact(existing->object).value_or("<unwritable>");
}

std::string binding_state(const std::string& root) {
  const auto store = supervisor::binding_store_in(root);
  if (auto content = store.read_bounded(supervisor::kMaxRecordingBindingBytes);
      !content && content.error() == DurableFileError::Quarantined)
    return kQuarantined;
  auto binding = supervisor::load_verified_binding(store);
  return binding ? binding->workspace_id : "<none>";
}

bool save_binding(const std::string& root, const std::string& workspace) {
  return supervisor::save_verified_binding(supervisor::binding_store_in(root),
                                           recording::testing::test_binding(workspace))
      .has_value();
}

const std::vector<StoreCase>& settings_cases() {
  static const std::vector<StoreCase> cases = {
      {"configuration (runtime.json)",
       [](const std::string& root) -> Update {
         runtime::RuntimeConfiguration old;
         old.device_id = "device-old";
         EXPECT_TRUE(runtime::ConfigurationStore(fs::path(root) / "runtime.json").save(old));
         return [root] {
           runtime::RuntimeConfiguration next;
           next.device_id = "device-new";
           next.local_project_roots = {"/home/user/project"};
           return runtime::ConfigurationStore(fs::path(root) / "runtime.json").save(next) ? 0 : 1;
         };
       },
       configuration_state,
       [](const std::string& root, bool) {
         runtime::RuntimeConfiguration next;
         next.device_id = "device-next";
         return runtime::ConfigurationStore(fs::path(root) / "runtime.json").save(next) &&
                configuration_state(root) == "device-next";
       }},
      {"computer consent (crash-safe file)",
       [](const std::string& root) -> Update {
         testing::ScriptedDialogs dialogs;
         dialogs.queue(true);
         dialogs.queue(false);
         platform::ComputerConsent(root, std::make_shared<FakeAccess>()).request(dialogs);
         return [root] {
           testing::ScriptedDialogs dialogs;
           dialogs.queue(true);
           platform::ComputerConsent(root, std::make_shared<FakeAccess>()).request(dialogs);
           return 2;
         };
       },
       consent_state,
       [](const std::string& root, bool) {
         testing::ScriptedDialogs dialogs;
         dialogs.queue(true);
         dialogs.queue(true);
         platform::ComputerConsent(root, std::make_shared<FakeAccess>()).request(dialogs);
         return consent_state(root) == "capture=yes input=yes";
       },
       {"computer-consent"}},
      {"verified recording binding (crash-safe file)",
       [](const std::string& root) -> Update {
         EXPECT_TRUE(save_binding(root, recording::testing::kWorkspace));
         return [root] { return save_binding(root, recording::testing::kOtherWorkspace) ? 0 : 1; };
       },
       binding_state,
       [](const std::string& root, bool) {
         const std::string next = "2c1d5e6f-0000-4000-8000-000000000001";
         return save_binding(root, next) && binding_state(root) == next;
       },
       {std::string(supervisor::kRecordingBindingStoreName)}},
      {"recorder preferences",
       [](const std::string& root) -> Update {
         const std::string path = root + "/data/" + recorder_prefs::kPrefsFileName;
         recorder_prefs::RecorderPrefs old;
         old.shortcut = false;
         EXPECT_TRUE(recorder_prefs::save_prefs_file(path, old));
         return [path] {
           recorder_prefs::RecorderPrefs next;
           next.shortcut = false;
           next.widget_collapsed = true;
           return recorder_prefs::save_prefs_file(path, next) ? 0 : 1;
         };
       },
       [](const std::string& root) { return prefs_state(root + "/data"); },
       [](const std::string& root, bool) {
         auto prefs =
             recorder_prefs::SharedPrefs::load(root + "/data/" + recorder_prefs::kPrefsFileName);
         prefs->update([](recorder_prefs::RecorderPrefs& p) { p.microphone = "USB Mic"; });
         return recorder_prefs::SharedPrefs::load(root + "/data/" + recorder_prefs::kPrefsFileName)
                    ->get()
                    .microphone == "USB Mic";
       }},
      {"autostart entry",
       [](const std::string& root) -> Update {
         EXPECT_TRUE(autostart(root, "/opt/quarn-old/quarn-desktop").enable());
         return [root] { return autostart(root, "/opt/quarn/quarn-desktop").enable() ? 0 : 1; };
       },
       autostart_state,
       [](const std::string& root, bool) {
         return autostart(root, "/opt/quarn/quarn-desktop").enable() &&
                autostart_state(root).find("/opt/quarn/quarn-desktop") != std::string::npos;
       }},
      {"Claude Code settings (hooks)",
       [](const std::string& root) -> Update {
         quarn::testing::write_text(fs::path(root) / ".claude/settings.json",
                                    R"({"model": "opus", "permissions": {"allow": ["Read"]}})");
         return [root] {
           return harness::claude_hooks::ensure_hooks(root, "/opt/quarn/quarn-bridge",
                                                      Channel::Production, fixed_clock())
                      ? 0
                      : 1;
         };
       },
       claude_state,
       [](const std::string& root, bool) {
         auto again = harness::claude_hooks::ensure_hooks(root, "/opt/quarn/quarn-bridge",
                                                          Channel::Production, fixed_clock());
         return again.has_value();
       }},
      {"Antigravity hooks",
       [](const std::string& root) -> Update {
         quarn::testing::write_text(fs::path(root) / ".gemini/config/hooks.json",
                                    R"({"other-tool": {"enabled": true}})");
         return [root] {
           auto installed = harness::antigravity::ensure_hooks(root, "/opt/quarn/quarn-bridge",
                                                               Channel::Production, fixed_clock());
           if (!installed) return 1;
           if (*installed) (void)(*installed)->commit();
           return 0;
         };
       },
       antigravity_state,
       [](const std::string& root, bool) {
         auto installed = harness::antigravity::ensure_hooks(root, "/opt/quarn/quarn-bridge",
                                                             Channel::Production, fixed_clock());
         if (!installed) return false;
         if (*installed) (void)(*installed)->commit();
         return true;
       }},
  };
  return cases;
}

// ---- recording manifests of an account recording through its life, and its deletion

namespace rec = recording;
using rec::testing::kOwner;
using rec::testing::kRecording;

constexpr char kStartedAt[] = "2024-05-01T10:00:00Z";
constexpr char kErrorText[] = "the microphone went away";
constexpr char kSecond[] = "9b2f3c1d-0000-4000-8000-00000000000a";

rec::RecordingPrincipal principal() { return {kOwner, rec::testing::production_origin()}; }
rec::AccountRecordingIdentity identity() { return rec::account_identity(principal()); }

std::shared_ptr<rec::RecordingRuntime> runtime_at(const std::string& root) {
  rec::RecordingRuntime::Parts parts;
  parts.clock = &fixed_clock();
  auto runtime = rec::RecordingRuntime::create(root + "/app", std::move(parts));
  EXPECT_TRUE(runtime) << "the recording runtime does not open";
  return runtime.value_or(nullptr);
}

// The tracks' checkpoints once `bytes` are committed in each, a second of audio per 100 bytes.
rec::TrackCheckpoints checkpoints(std::uint64_t bytes) {
  return {rec::testing::checkpoint(rec::TrackKind::Mic, bytes * 160, bytes),
          rec::testing::checkpoint(rec::TrackKind::System, bytes * 160, bytes)};
}

// Appends 100 bytes to both tracks, which hold `before` bytes each.
void append_second(const rec::RecordingManifestStore& store, std::uint64_t before) {
  auto tracks = store.operation_directory_for_account(identity(), kRecording);
  ASSERT_TRUE(tracks);
  for (rec::TrackKind kind : {rec::TrackKind::Mic, rec::TrackKind::System}) {
    ASSERT_TRUE(tracks->append_track_and_sync(kind, before, rec::testing::pages(100, 7)));
  }
}

const rec::UploadTarget kTarget{rec::testing::kWorkspace, "Weekly sync", rec::testing::kParent};

rec::SignedTrackStatuses signed_statuses() {
  return {
      rec::SignedTrackStatus{rec::canonical_server_path(kOwner, kRecording, rec::TrackKind::Mic),
                             rec::TrackKind::Mic, true},
      rec::SignedTrackStatus{rec::canonical_server_path(kOwner, kRecording, rec::TrackKind::System),
                             rec::TrackKind::System, true}};
}

rec::FinalizeResponse finalize_response() {
  return rec::testing::finalize_response_for(kOwner, kRecording);
}

// The stages a recording is brought to before its update.
enum class Stage { Nothing, Created, Committed, Grown, Stopped, Intended, Signed, Finalized };

void bring_to(const rec::RecordingManifestStore& store, Stage stage) {
  const auto id = identity();
  if (stage >= Stage::Created) {
    ASSERT_TRUE(store.create_account_with_title_context(id, kRecording, kStartedAt, {}));
  }
  if (stage >= Stage::Committed) {
    append_second(store, 0);
    ASSERT_TRUE(store.commit_recording_progress_account(id, kRecording, checkpoints(100)));
  }
  if (stage == Stage::Grown) append_second(store, 100);  // audio the next commit takes in
  if (stage >= Stage::Stopped) {
    ASSERT_TRUE(store.freeze_account(id, kRecording, checkpoints(100), std::nullopt));
  }
  if (stage >= Stage::Intended) {
    ASSERT_TRUE(store.prepare_upload_intent(id, kRecording, kTarget));
  }
  if (stage >= Stage::Signed) {
    ASSERT_TRUE(store.record_signed_tracks_account(id, kRecording, signed_statuses()));
  }
  if (stage >= Stage::Finalized) {
    ASSERT_TRUE(store.record_finalize_response_account(id, kRecording, finalize_response()));
  }
}

// What the desktop shows of the recording: its manifest as the store loads it, and how many of
// the account's recordings the pending list holds, which must agree with the count the status
// reports. With `restart`, the next start's recovery pass runs first.
std::string recording_state(const std::string& root, bool restart) {
  auto runtime = runtime_at(root);
  if (!runtime) return "<no runtime>";
  if (restart) {
    if (auto recovered = runtime->recover_on_startup(); !recovered)
      return "<recovery failed: " + rec::message(recovered.error()) + ">";
  }
  auto listed = runtime->list_pending_account(principal());
  auto count = runtime->pending_count_account(principal());
  if (!listed || !count) return "<the pending list or count fails>";
  if (listed->size() != *count)
    return "<" + std::to_string(listed->size()) + " listed, " + std::to_string(*count) +
           " counted>";
  std::string text = std::to_string(*count) + " pending, ";
  auto loaded = runtime->store()->load_for_account(identity(), kRecording);
  if (!loaded) return text + "<" + std::string(rec::message(loaded.error())) + ">";
  if (!*loaded) return text + "absent";
  return text +
         std::visit([](const auto& m) { return rec::encode_manifest(m).value_or("?"); }, **loaded);
}

int reported(bool ok) { return ok ? 0 : 1; }

// A case whose update works on the store of a runtime opened before it.
StoreCase recording_case(std::string name, Stage stage,
                         std::function<bool(rec::RecordingRuntime&)> update, bool restart,
                         std::function<bool(rec::RecordingRuntime&, bool was_new)> follow_up) {
  return StoreCase{std::move(name),
                   [stage, update](const std::string& root) -> Update {
                     auto runtime = runtime_at(root);
                     if (!runtime) return [] { return 1; };
                     bring_to(*runtime->store(), stage);
                     return [runtime, update] { return reported(update(*runtime)); };
                   },
                   [restart](const std::string& root) { return recording_state(root, restart); },
                   [follow_up](const std::string& root, bool was_new) {
                     auto runtime = runtime_at(root);
                     return runtime && follow_up(*runtime, was_new);
                   },
                   {std::string(rec::kManifestFileLabel), std::string(rec::kUploadedMarkerLabel),
                    std::string(rec::kCleanupFileLabel)}};
}

const std::vector<StoreCase>& recording_cases() {
  using Runtime = rec::RecordingRuntime;
  static const std::vector<StoreCase> cases = {
      recording_case(
          "account recording: create", Stage::Nothing,
          [](Runtime& r) {
            return r.store()
                ->create_account_with_title_context(identity(), kRecording, kStartedAt, {})
                .has_value();
          },
          true,
          [](Runtime& r, bool was_new) {
            const auto store = r.store();
            if (!was_new &&
                !store->create_account_with_title_context(identity(), kRecording, kStartedAt, {}))
              return false;
            return store->create_account_with_title_context(identity(), kSecond, kStartedAt, {})
                       .has_value() &&
                   r.pending_count_account(principal()) == 2u;
          }),
      recording_case(
          "account recording: progress", Stage::Grown,
          [](Runtime& r) {
            return r.store()
                ->commit_recording_progress_account(identity(), kRecording, checkpoints(200))
                .has_value();
          },
          false,
          [](Runtime& r, bool) {
            return r.store()
                ->freeze_account(identity(), kRecording, checkpoints(200), std::nullopt)
                .has_value();
          }),
      recording_case(
          "account recording: freeze", Stage::Committed,
          [](Runtime& r) {
            return r.store()
                ->freeze_account(identity(), kRecording, checkpoints(100), std::nullopt)
                .has_value();
          },
          false,
          [](Runtime& r, bool was_new) {
            const auto store = r.store();
            if (!was_new &&
                !store->freeze_account(identity(), kRecording, checkpoints(100), std::nullopt))
              return false;
            return store->prepare_upload_intent(identity(), kRecording, kTarget).has_value();
          }),
      recording_case(
          "account recording: error", Stage::Committed,
          [](Runtime& r) {
            return r.store()->record_error_account(identity(), kRecording, kErrorText).has_value();
          },
          false,
          [](Runtime& r, bool was_new) {
            const auto store = r.store();
            if (!was_new && !store->record_error_account(identity(), kRecording, kErrorText))
              return false;
            return store->freeze_account(identity(), kRecording, checkpoints(100), kErrorText)
                .has_value();
          }),
      recording_case(
          "account recording: upload intent", Stage::Stopped,
          [](Runtime& r) {
            return r.store()->prepare_upload_intent(identity(), kRecording, kTarget).has_value();
          },
          false,
          [](Runtime& r, bool) {
            const auto store = r.store();
            return store->prepare_upload_intent(identity(), kRecording, kTarget) &&
                   store->record_signed_tracks_account(identity(), kRecording, signed_statuses());
          }),
      recording_case(
          "account recording: signed tracks", Stage::Intended,
          [](Runtime& r) {
            return r.store()
                ->record_signed_tracks_account(identity(), kRecording, signed_statuses())
                .has_value();
          },
          false,
          [](Runtime& r, bool) {
            const auto store = r.store();
            return store->record_signed_tracks_account(identity(), kRecording, signed_statuses()) &&
                   store->record_finalize_response_account(identity(), kRecording,
                                                           finalize_response());
          }),
      recording_case(
          "account recording: finalize reply and uploaded marker", Stage::Signed,
          [](Runtime& r) {
            return r.store()
                ->record_finalize_response_account(identity(), kRecording, finalize_response())
                .has_value();
          },
          false,
          [](Runtime& r, bool) {
            // The same reply again completes a marker the fault left out.
            const auto store = r.store();
            return store->record_finalize_response_account(identity(), kRecording,
                                                           finalize_response()) &&
                   store->has_cleanup_proof_account(identity(), kRecording) == true;
          }),
      recording_case(
          "account recording: cleanup intent and deletion", Stage::Finalized,
          [](Runtime& r) {
            return r
                .cleanup_account_under_lease(principal(), kRecording, rec::CleanupKind::Uploaded)
                .has_value();
          },
          true,
          [](Runtime& r, bool was_new) {
            if (!was_new &&
                !r.cleanup_account_under_lease(principal(), kRecording, rec::CleanupKind::Uploaded))
              return false;
            auto loaded = r.store()->load_for_account(identity(), kRecording);
            return loaded && !*loaded;
          }),
  };
  return cases;
}

const StoreCase& store_case(std::string_view name) {
  for (const auto* cases : {&settings_cases(), &recording_cases()}) {
    for (const StoreCase& c : *cases)
      if (c.name == name) return c;
  }
  throw std::logic_error("no store case " + std::string(name));
}

// Two suites per store, one per pass, so that CTest runs them side by side.
#define QUARN_STORE_FAULTS(Suite, name)                                               \
  class Suite : public StoreFaults {};                                                \
  TEST_F(Suite, KilledAtEveryFileSystemCall) { check(store_case(name), Pass::Kill); } \
  class Suite##Failing : public StoreFaults {};                                       \
  TEST_F(Suite##Failing, FailedAtEveryFileSystemCall) { check(store_case(name), Pass::Fail); }

QUARN_STORE_FAULTS(ConfigurationStoreFaults, "configuration (runtime.json)")
QUARN_STORE_FAULTS(ConsentStoreFaults, "computer consent (crash-safe file)")
QUARN_STORE_FAULTS(BindingStoreFaults, "verified recording binding (crash-safe file)")
QUARN_STORE_FAULTS(RecorderPrefsStoreFaults, "recorder preferences")
QUARN_STORE_FAULTS(AutostartStoreFaults, "autostart entry")
QUARN_STORE_FAULTS(ClaudeSettingsStoreFaults, "Claude Code settings (hooks)")
QUARN_STORE_FAULTS(AntigravityHooksStoreFaults, "Antigravity hooks")
QUARN_STORE_FAULTS(RecordingCreateStoreFaults, "account recording: create")
QUARN_STORE_FAULTS(RecordingProgressStoreFaults, "account recording: progress")
QUARN_STORE_FAULTS(RecordingFreezeStoreFaults, "account recording: freeze")
QUARN_STORE_FAULTS(RecordingErrorStoreFaults, "account recording: error")
QUARN_STORE_FAULTS(RecordingIntentStoreFaults, "account recording: upload intent")
QUARN_STORE_FAULTS(RecordingSignedStoreFaults, "account recording: signed tracks")
QUARN_STORE_FAULTS(RecordingFinalizeStoreFaults,
                   "account recording: finalize reply and uploaded marker")
QUARN_STORE_FAULTS(RecordingCleanupStoreFaults, "account recording: cleanup intent and deletion")

}  // namespace
}  // namespace store_faults_test
}  // namespace quarn
