// Deleting recordings, the local discard of account recordings and the start-up pass, on real
// directories; crashes are real SIGKILLs of child processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include "../capture/killed_child.h"
#include "../capture/ogg_verify.h"
#include "child_wait.h"
#include "common/fd.h"
#include "recording/capture/recording_encoder.h"
#include "recording/capture/recording_fault_points.h"
#include "runtime_fixture.h"

namespace quarn::recording::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, std::string>;

constexpr char kUpperOwner[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr char kBusy[] = "recording operation is already active";
constexpr char kReconcile[] = "recording cloud status must be reconciled before local discard";
constexpr char kCleanupUnavailable[] = "recording cleanup is unavailable";

std::string id_of(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Every regular file below `dir` by relative path.
Files snapshot(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_text(entry);
  return files;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool has_deletion_leftover(const fs::path& owner) {
  for (const auto& name : names_in(owner))
    if (name.starts_with(".deleted-")) return true;
  return false;
}

// The tracks and checkpoint files of a capture cut off after its first checkpoint, with the
// checkpoint pair its manifest committed.
struct CutOffTracks {
  Files files;
  TrackCheckpoints committed;
};

const CutOffTracks& cut_off_tracks() {
  static const CutOffTracks made = [] {
    TempDir dir;
    for (const char* name : {"mic.ogg", "system.ogg"}) write_text(dir / name, "");
    RecordingOperationDirectory directory{open_directory(dir.path())};
    auto encoders = AlignedTrackEncoders::create(directory, 0x0A0B0C0D, 0x01020304).value();
    const auto mic = tone(490'000, 1000.0f), system = tone(490'000, 330.0f);
    auto reached = encoders.push_aligned(mic, system).value();
    CutOffTracks tracks;
    tracks.committed = {reached.at(0).first, reached.at(0).second};
    for (const char* name :
         {"mic.ogg", "system.ogg", "mic.checkpoint.json", "system.checkpoint.json"})
      tracks.files[name] = read_text(dir / name);
    return tracks;
  }();
  return made;
}

class RecordingCleanupTest : public RecordingRuntimeTest {
 protected:
  fs::path owner_dir() const { return dir.path() / "recordings" / kOwner; }
  fs::path path_of(const std::string& id) const { return recording_dir(kOwner, id); }
  const RecordingManifestStore& store() const { return *runtime->store(); }
  AccountRecordingIdentity identity() const { return account_identity(principal); }

  // A runtime on the same directory, as the next start of the application makes it.
  std::shared_ptr<RecordingRuntime> next_start(
      std::function<int(int, const std::string&)> remove_tree = {}) {
    RecordingRuntime::Parts parts{gate, factory, &clock, {}};
    parts.remove_tree = std::move(remove_tree);
    return RecordingRuntime::create(dir.path().string(), std::move(parts)).value();
  }
  void start_again() {
    auto recovered = next_start()->recover_on_startup();
    ASSERT_TRUE(recovered) << message(recovered.error());
  }

  // Runs a capture of `id` in a child that dies once two checkpoints are committed, right after
  // the third one's audio was appended to the mic track: beyond its checkpoint, and the system
  // track not yet as far.
  void capture_killed_after_two_checkpoints(bool account, const std::string& id) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int appended = 0;
      ScopedFaultPointHook hook([&](std::string_view point) {
        if (point == "persist:track-appended" && ++appended == 5) ::kill(::getpid(), SIGKILL);
      });
      auto started = account ? runtime->start_account(principal, id)
                             : runtime->start(binding, id, std::nullopt, "Standup");
      if (!started) ::_exit(1);
      factory->wait_for_audio();  // killed on the way
      ::_exit(2);
    }
    const auto status = ::quarn::testing::wait_child(child);
    ASSERT_TRUE(status) << "the capturing child hung";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the child ended with " << WEXITSTATUS(*status);
  }

  SignedTrackStatuses statuses(const std::string& id) const {
    return {
        SignedTrackStatus{canonical_server_path(kOwner, id, TrackKind::Mic), TrackKind::Mic, true},
        SignedTrackStatus{canonical_server_path(kOwner, id, TrackKind::System), TrackKind::System,
                          true}};
  }

  // Workspace recordings in each state.
  void uploading_v1(const std::string& id) {
    stopped_recording(id);
    ASSERT_TRUE(store().begin_or_resume_upload(binding, id));
  }
  void uploaded_v1(const std::string& id, bool marker) {
    uploading_v1(id);
    ASSERT_TRUE(store().record_signed_tracks(binding, id, statuses(id)));
    ASSERT_TRUE(store().record_finalize_response(binding, id, finalize_response_for(kOwner, id)));
    if (!marker) fs::remove(path_of(id) / "uploaded");
  }
  void errored_v1(const std::string& id) {
    ASSERT_TRUE(store().create(binding, id, std::nullopt, "Old", kStartedAt));
    auto tracks = store().operation_directory(binding, id).value();
    ASSERT_TRUE(
        store().freeze_recording(binding, id, small_tracks(tracks), std::string("device lost")));
  }

  // Account recordings.
  void intended_v2(const std::string& id) {
    stopped_account_recording(id);
    ASSERT_TRUE(
        store().prepare_upload_intent(identity(), id, UploadTarget{kWorkspace, "Sync", kParent}));
  }
  void finalized_v2(const std::string& id) {
    intended_v2(id);
    ASSERT_TRUE(store().record_signed_tracks_account(identity(), id, statuses(id)));
    ASSERT_TRUE(store().record_finalize_response_account(identity(), id,
                                                         finalize_response_for(kOwner, id)));
  }

  // A recording whose capture was cut off after its first checkpoint was committed: state
  // recording, every track's frozen `bytes` still 0.
  void cut_off(const std::string& id, bool account) {
    if (account) {
      ASSERT_TRUE(store().create_account_with_title_context(identity(), id, kStartedAt,
                                                            RecordingTitleContext{}));
    } else {
      ASSERT_TRUE(store().create(binding, id, std::nullopt, "Cut off", kStartedAt));
    }
    const CutOffTracks& tracks = cut_off_tracks();
    for (const auto& [name, text] : tracks.files) write_text(path_of(id) / name, text);
    if (account) {
      ASSERT_TRUE(store().commit_recording_progress_account(identity(), id, tracks.committed));
    } else {
      ASSERT_TRUE(store().commit_recording_progress(binding, id, tracks.committed));
    }
  }

  void write_intent(const std::string& id, const CleanupIntent& intent) {
    write_text(path_of(id) / "cleanup.json", to_json_text(intent).value());
  }

  // Both tracks decode to the same, non-zero length and the manifest is frozen and validates.
  void expect_repaired(const std::string& id, bool account, std::int64_t at_least) {
    SCOPED_TRACE(id);
    auto loaded = store().load_for_account(identity(), id);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "no manifest" : message(loaded.error()));
    if (account) {
      const auto& m = std::get<ManifestV2>(**loaded);
      EXPECT_EQ(m.capture_state, RecordingState::Stopped);
      EXPECT_NE(m.tracks[0].bytes, 0u);
    } else {
      const auto& m = std::get<Manifest>(**loaded);
      EXPECT_EQ(m.state, RecordingState::Stopped);
      EXPECT_TRUE(m.frozen_stopped.has_value());
    }
    const auto mic = decoded_samples([&] {
      auto t = read_text(path_of(id) / "mic.ogg");
      return Bytes(t.begin(), t.end());
    }());
    const auto system = decoded_samples([&] {
      auto t = read_text(path_of(id) / "system.ogg");
      return Bytes(t.begin(), t.end());
    }());
    EXPECT_EQ(mic, system);
    EXPECT_GE(mic, at_least);
  }
};

TEST_F(RecordingCleanupTest, ADeletionKilledAtEveryStepIsFinishedOrUndoneByTheNextStart) {
  // A stopped workspace recording through its binding, and an account recording whose manifest
  // still says recording: once the intent is written the next start deletes it regardless.
  struct Case {
    const char* name;
    bool account;
  };
  for (const Case& c : {Case{"workspace, stopped", false}, Case{"account, recording", true}}) {
    SCOPED_TRACE(c.name);
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE(kill_at);
      fs::remove_all(owner_dir());
      if (c.account) {
        cut_off(kRecording, true);
      } else {
        stopped_recording(kRecording);
      }
      const Files before = snapshot(path_of(kRecording));
      const bool killed = run_killed_at(kill_at, [&] {
        (void)(c.account
                   ? runtime->cleanup_account_under_lease(principal, kRecording,
                                                          CleanupKind::RemoteDiscarded)
                   : runtime->cleanup_under_lease(binding, kRecording, CleanupKind::Uploaded));
      });
      if (killed) start_again();
      if (kill_at == 1) {
        // Before the intent: the recording stays as it was (the cut-off one is repaired).
        ASSERT_TRUE(killed);
        ASSERT_TRUE(fs::exists(path_of(kRecording)));
        EXPECT_FALSE(fs::exists(path_of(kRecording) / "cleanup.json"));
        if (!c.account) {
          EXPECT_EQ(snapshot(path_of(kRecording)), before);
        }
        continue;
      }
      // After the intent, the rename, the flush or the removal: gone, no leftover.
      EXPECT_EQ(names_in(owner_dir()), std::vector<std::string>{});
      if (!killed) {
        EXPECT_EQ(kill_at, 6);  // intent checked, written, renamed, flushed, removed
        break;
      }
    }
  }

  // Half-way through the removal: a leftover missing some of its files.
  fs::remove_all(owner_dir());
  stopped_recording(kRecording);
  const pid_t child = ::fork();
  if (child == 0) {
    auto dying = next_start([](int dirfd, const std::string& name) {
      const int inner = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      (void)::unlinkat(inner, "mic.ogg", 0);
      ::kill(::getpid(), SIGKILL);
      return 0;
    });
    (void)dying->cleanup_under_lease(binding, kRecording, CleanupKind::Uploaded);
    ::_exit(0);
  }
  const auto status = ::quarn::testing::wait_child(child);
  ASSERT_TRUE(status) << "the removing child hung";
  ASSERT_TRUE(WIFSIGNALED(*status));
  ASSERT_TRUE(has_deletion_leftover(owner_dir()));
  start_again();
  EXPECT_EQ(names_in(owner_dir()), std::vector<std::string>{});
}

TEST_F(RecordingCleanupTest, AFailedRemovalLeavesTheRenamedDirectoryForTheNextStart) {
  stopped_recording(kRecording);
  auto failing = next_start([](int, const std::string&) { return EIO; });
  auto failed = failing->cleanup_under_lease(binding, kRecording, CleanupKind::Uploaded);
  ASSERT_FALSE(failed);
  EXPECT_EQ(message(failed.error()), kCleanupUnavailable);
  const auto left = names_in(owner_dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].size(), 82u);
  EXPECT_TRUE(left[0].starts_with(".deleted-" + std::string(kRecording) + "-"));
  EXPECT_TRUE(canonical_uuid(left[0].substr(46)));
  // The intent went with it, written before the move.
  EXPECT_EQ(read_text(owner_dir() / left[0] / "cleanup.json"),
            R"({"recording_id":")" + std::string(kRecording) + R"(","owner_user_id":")" + kOwner +
                R"(","kind":"uploaded"})");
  start_again();
  EXPECT_EQ(names_in(owner_dir()), std::vector<std::string>{});
}

TEST_F(RecordingCleanupTest, DeletionsAreRefusedBeforeAnythingIsWritten) {
  stopped_recording(kRecording);
  stopped_account_recording(kOtherRecording);
  const Files before = snapshot(owner_dir());
  auto other_workspace = test_binding(kOtherWorkspace);
  RecordingPrincipal stranger{kOtherOwner, production_origin()};
  struct Case {
    const char* name;
    std::function<std::expected<void, RecordingError>()> run;
    const char* error;
  };
  const Case cases[] = {
      {"no such recording",
       [&] { return runtime->cleanup_under_lease(binding, kParent, CleanupKind::Uploaded); },
       "recording runtime is unavailable"},
      {"another workspace's binding",
       [&] {
         return runtime->cleanup_under_lease(other_workspace, kRecording, CleanupKind::Uploaded);
       },
       "recording manifest failed: recording manifest input is invalid"},
      {"an account recording through a binding",
       [&] {
         return runtime->cleanup_under_lease(binding, kOtherRecording, CleanupKind::Uploaded);
       },
       "recording manifest failed: recording manifest input is invalid"},
      {"another account",
       [&] {
         return runtime->cleanup_account_under_lease(stranger, kOtherRecording,
                                                     CleanupKind::Uploaded);
       },
       "recording binding does not own the active recording"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = c.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()), c.error);
  }
  EXPECT_EQ(snapshot(owner_dir()), before);

  // The account's own recordings of either schema go.
  ASSERT_TRUE(runtime->cleanup_account_under_lease(principal, kRecording, CleanupKind::Uploaded));
  ASSERT_TRUE(
      runtime->cleanup_account_under_lease(principal, kOtherRecording, CleanupKind::Uploaded));
  EXPECT_EQ(names_in(owner_dir()), std::vector<std::string>{});
}

TEST_F(RecordingCleanupTest, TheWalkRemovesOnlyCompleteDeletionLeftovers) {
  const std::string leftover = ".deleted-" + std::string(kRecording) + "-" + kParent;
  const std::string partial = ".deleted-" + std::string(kRecording) + "-unfinished";
  const std::string file_leftover = ".deleted-" + std::string(kParent) + "-" + kRecording;
  fs::create_directories(owner_dir() / leftover / "inner");
  write_text(owner_dir() / leftover / "inner" / "mic.ogg", "audio");
  // A link inside is removed, its target left alone.
  write_text(dir.path() / "outside.txt", "keep");
  fs::create_symlink(dir.path() / "outside.txt", owner_dir() / leftover / "link");
  fs::create_symlink(dir.path(), owner_dir() / leftover / "dir-link");
  fs::create_directories(owner_dir() / partial);
  write_text(owner_dir() / file_leftover, "not a directory");
  const fs::path upper = dir.path() / "recordings" / kUpperOwner;
  fs::create_directories(upper / leftover);
  // A recording whose deletion was decided: the pass also reaches phase 2.
  stopped_recording(kOtherRecording);
  write_intent(kOtherRecording, {kOtherRecording, kOwner, CleanupKind::Uploaded});

  std::vector<std::string> removed;
  auto started = next_start([&](int dirfd, const std::string& name) {
    removed.push_back(name);
    return remove_tree_at(dirfd, name);
  });
  ASSERT_TRUE(started->recover_on_startup());
  EXPECT_EQ(names_in(owner_dir()), (std::vector<std::string>{partial, file_leftover}));
  EXPECT_EQ(read_text(dir.path() / "outside.txt"), "keep");
  EXPECT_TRUE(fs::exists(upper / leftover));
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0], leftover);
  EXPECT_TRUE(removed[1].starts_with(".deleted-" + std::string(kOtherRecording)));

  // No recordings directory at all: nothing to do and nothing made.
  auto fresh = next_start();
  fs::remove_all(dir.path() / "recordings");
  ASSERT_TRUE(fresh->recover_on_startup());
  EXPECT_FALSE(fs::exists(dir.path() / "recordings"));
}

TEST_F(RecordingCleanupTest, ACreateCutOffBeforeItsManifestIsRemovedAndAnythingElseIsListed) {
  // What creates cut off at different steps leave: nothing yet, two empty tracks, and the
  // manifest's fence and temporary file beside them.
  const std::string empty = id_of(1), tracks = id_of(2), fenced = id_of(3);
  fs::create_directories(path_of(empty));
  for (const std::string& id : {tracks, fenced}) {
    write_text(path_of(id) / "mic.ogg", "");
    write_text(path_of(id) / "system.ogg", "");
  }
  write_text(path_of(fenced) / ".manifest.fence", "active " + std::string(kParent) + "\n");
  write_text(path_of(fenced) / (".manifest-" + std::string(kParent) + ".tmp"), "{\"sche");
  // Without a manifest, but holding audio or a foreign file: not a create's leftovers.
  const std::string audio = id_of(4), foreign = id_of(5);
  write_text(path_of(audio) / "mic.ogg", "OggS");
  write_text(path_of(audio) / "system.ogg", "");
  fs::create_directories(path_of(foreign));
  write_text(path_of(foreign) / "notes.txt", "mine");

  // Before the next start both kinds are listed in error and counted, by workspace and account.
  for (const auto& listed :
       {runtime->list_pending(binding), runtime->list_pending_account(principal)}) {
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 5u);
    for (const PendingRecording& entry : *listed)
      EXPECT_EQ(entry.state, RecordingStatusState::Error);
  }
  EXPECT_EQ(runtime->pending_count_account(principal), 5u);

  start_again();
  EXPECT_EQ(names_in(owner_dir()), (std::vector<std::string>{audio, foreign}));
  auto listed = runtime->list_pending_account(principal);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].recording_id, audio);
  EXPECT_EQ((*listed)[0].error, "recording manifest input is invalid");
  EXPECT_EQ(runtime->pending_count_account(principal), 2u);
  EXPECT_EQ(runtime->status_account(principal)->pending_count, 2u);
  // The ids are free again.
  EXPECT_TRUE(store().create_account_with_title_context(identity(), tracks, kStartedAt, {}));
}

TEST_F(RecordingCleanupTest, AWalkFailureEndsThePassBeforeAnyRecordingIsTouched) {
  stopped_recording(kRecording);
  write_intent(kRecording, {kRecording, kOwner, CleanupKind::Uploaded});
  cut_off(kOtherRecording, false);
  fs::create_directories(owner_dir() / (".deleted-" + std::string(kRecording) + "-" + kParent));
  const Files before = snapshot(owner_dir());

  // A leftover that cannot be removed.
  auto failing = next_start([](int, const std::string&) { return EACCES; });
  auto failed = failing->recover_on_startup();
  ASSERT_FALSE(failed);
  EXPECT_EQ(message(failed.error()), kCleanupUnavailable);
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  recover_on_startup_reporting(*failing, err);
  std::rewind(err);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, err), nullptr);
  std::fclose(err);
  EXPECT_STREQ(line,
               "Quarn recording recovery could not complete: recording cleanup is unavailable\n");
  EXPECT_EQ(snapshot(owner_dir()), before);

  // An owner directory that cannot be listed. Permission bits do not bind root: the pass runs in
  // a child as an unprivileged user, on a tree it may walk but for that one directory.
  const fs::path locked = dir.path() / "recordings" / kOtherOwner;
  fs::create_directories(locked);
  for (const fs::path& p : {dir.path(), dir.path() / "recordings", owner_dir()})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  fs::permissions(locked, fs::perms::owner_all | fs::perms::others_exec);
  // The application folder itself belongs to the user that runs the pass.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto pass = next_start([](int, const std::string&) { return 0; })->recover_on_startup();
    ::_exit(!pass && message(pass.error()) == "recording runtime is unavailable" ? 0 : 1);
  }
  const auto status = ::quarn::testing::wait_child(child);
  ASSERT_TRUE(status) << "the recovering child hung";
  ASSERT_TRUE(WIFEXITED(*status));
  if (WEXITSTATUS(*status) == 2) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(snapshot(owner_dir()), before);
}

TEST_F(RecordingCleanupTest, EachRecordingIsHandledByItsIntentOrItsManifest) {
  // The next start, made first so that a case can hold one of its recordings' locks. Its
  // removal notes the intent each deleted directory held.
  std::map<std::string, std::string> intents;  // by recording id
  auto started = next_start([&](int dirfd, const std::string& name) {
    UniqueFd inner(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd file(::openat(inner.get(), "cleanup.json", O_RDONLY | O_CLOEXEC));
    char text[512] = {};
    if (file.valid()) (void)!::read(file.get(), text, sizeof text - 1);
    intents[name.substr(9, 36)] = text;
    return remove_tree_at(dirfd, name);
  });
  std::vector<RecordingOperationLease> held;

  enum class After { Left, Deleted, Repaired };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    After after;
    std::optional<CleanupKind> removed_with;  // the intent found in the deleted directory
  };
  const Case cases[] = {
      {"an intent naming another recording",
       [&](const std::string& id) {
         stopped_recording(id);
         write_intent(id, {kRecording, kOwner, CleanupKind::Uploaded});
       },
       After::Left},
      {"an intent naming another owner",
       [&](const std::string& id) {
         stopped_recording(id);
         write_intent(id, {id, kOtherOwner, CleanupKind::Uploaded});
       },
       After::Left},
      {"an intent beside no manifest",
       [&](const std::string& id) {
         stopped_recording(id);
         fs::remove(path_of(id) / "manifest.json");
         write_intent(id, {id, kOwner, CleanupKind::Uploaded});
       },
       After::Left},
      {"an intent beside an invalid manifest",
       [&](const std::string& id) {
         stopped_recording(id);
         write_text(path_of(id) / "mic.ogg", "shorter than its manifest says");
         write_intent(id, {id, kOwner, CleanupKind::Uploaded});
       },
       After::Left},
      {"an intent that does not decode",
       [&](const std::string& id) {
         stopped_recording(id);
         write_text(path_of(id) / "cleanup.json", R"({"recording_id":")" + id +
                                                      R"(","owner_user_id":")" + kOwner +
                                                      R"(","kind":"uploaded","extra":1})");
       },
       After::Left},
      {"an intent beside a manifest still recording",
       [&](const std::string& id) {
         cut_off(id, true);
         write_intent(id, {id, kOwner, CleanupKind::LocalPendingDiscard});
       },
       After::Deleted, CleanupKind::LocalPendingDiscard},
      {"workspace, uploaded with its marker", [&](const std::string& id) { uploaded_v1(id, true); },
       After::Deleted, CleanupKind::Uploaded},
      {"workspace, uploaded without its marker",
       [&](const std::string& id) { uploaded_v1(id, false); }, After::Left},
      {"workspace, stopped", [&](const std::string& id) { stopped_recording(id); }, After::Left},
      {"workspace, uploading", [&](const std::string& id) { uploading_v1(id); }, After::Left},
      {"workspace, error once frozen", [&](const std::string& id) { errored_v1(id); }, After::Left},
      {"workspace, cut off", [&](const std::string& id) { cut_off(id, false); }, After::Repaired},
      {"workspace, cut off and held by an upload",
       [&](const std::string& id) {
         cut_off(id, false);
         held.push_back(*started->operation_locks().acquire(id, RecordingOperationKind::Upload));
       },
       After::Left},
      {"account, cut off", [&](const std::string& id) { cut_off(id, true); }, After::Repaired},
      // A manifest still recording never has frozen bytes: an errored capture is the one left.
      {"account, error once frozen",
       [&](const std::string& id) {
         cut_off(id, true);
         ASSERT_TRUE(store().freeze_account(identity(), id, cut_off_tracks().committed,
                                            std::string("device lost")));
       },
       After::Left},
      {"account, stopped with its finalize reply and marker",
       [&](const std::string& id) { finalized_v2(id); }, After::Left},
  };

  std::map<std::string, Files> before;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = id_of(static_cast<int>(i) + 1);
    cases[i].make(id);
    before[id] = snapshot(path_of(id));
  }
  ASSERT_TRUE(started->recover_on_startup());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = id_of(static_cast<int>(i) + 1);
    switch (cases[i].after) {
      case After::Left:
        ASSERT_TRUE(fs::exists(path_of(id)));
        EXPECT_EQ(snapshot(path_of(id)), before[id]);
        break;
      case After::Deleted:
        EXPECT_FALSE(fs::exists(path_of(id)));
        ASSERT_TRUE(intents.contains(id));
        EXPECT_EQ(parse_cleanup_intent(intents[id]).value().kind, *cases[i].removed_with);
        break;
      case After::Repaired:
        expect_repaired(id, std::string_view(cases[i].name).starts_with("account"), 3 * 480'000);
        break;
    }
  }
  EXPECT_FALSE(has_deletion_leftover(owner_dir()));
}

TEST_F(RecordingCleanupTest, InterruptedCapturesAreRepairedAtTheNextStart) {
  factory->scripts = [] { return tones(120); };
  for (bool account : {false, true}) {
    SCOPED_TRACE(account ? "account" : "workspace");
    const std::string id = account ? kRecording : kOtherRecording;
    ASSERT_NO_FATAL_FAILURE(capture_killed_after_two_checkpoints(account, id));
    auto crashed = decode_stored_manifest(read_text(path_of(id) / "manifest.json")).value();
    const auto tracks = std::visit([](const auto& m) { return m.tracks; }, crashed);
    ASSERT_EQ(tracks.at(0).committed_samples_16k, 960'000u);
    ASSERT_GT(fs::file_size(path_of(id) / "mic.ogg"), tracks.at(0).committed_ogg_bytes);

    start_again();
    expect_repaired(id, account, 3 * 960'000);
  }
}

// A kill inside the replacement of the manifest or a checkpoint leaves that file's fence
// active, with the backup and the new content's temporary file of each step beside it. The
// next start still lists and repairs the recording from what is in place, and it can be
// discarded.
TEST_F(RecordingCleanupTest, ACaptureKilledInsideAFileReplacementIsListedRepairedAndDiscarded) {
  factory->scripts = [] { return tones(120); };
  const std::string uuid = "0f8b7c52-3d1e-4a6b-9c2d-5e4f3a2b1c0d";
  enum Step { FenceActive, BackupMade, TemporaryMade, Renamed };
  for (Step step : {FenceActive, BackupMade, TemporaryMade, Renamed}) {
    SCOPED_TRACE(step);
    fs::remove_all(owner_dir());
    ASSERT_NO_FATAL_FAILURE(capture_killed_after_two_checkpoints(true, kRecording));
    // What the kill left of a replacement of each file, up to `step`.
    for (const std::string stem : {"manifest", "mic-checkpoint", "system-checkpoint"}) {
      const std::string name = stem == "manifest"
                                   ? "manifest.json"
                                   : stem.substr(0, stem.find('-')) + ".checkpoint.json";
      const fs::path at = path_of(kRecording);
      const std::string current = read_text(at / name);
      write_text(at / ("." + stem + ".fence"), "active " + uuid + "\n");
      if (step >= BackupMade) write_text(at / ("." + stem + "-" + uuid + ".backup"), current);
      if (step == TemporaryMade) write_text(at / ("." + stem + "-" + uuid + ".tmp"), current);
    }

    ASSERT_EQ(next_start()->list_pending_account(principal).value().size(), 1u);
    start_again();
    expect_repaired(kRecording, true, 3 * 960'000);
    ASSERT_TRUE(next_start()->discard_account_local(principal, kRecording));
    EXPECT_FALSE(fs::exists(path_of(kRecording)));
  }
}

TEST_F(RecordingCleanupTest, LocalDiscardIsAllowedOnlyWhenNothingCanBeAtTheService) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error;  // nullptr: discarded
  };
  const Case cases[] = {
      {"account, cut off while recording", [&](const std::string& id) { cut_off(id, true); },
       kBusy},
      {"account, with an upload intent", [&](const std::string& id) { intended_v2(id); },
       kReconcile},
      {"account, stopped", [&](const std::string& id) { stopped_account_recording(id); }, nullptr},
      {"workspace, recording", [&](const std::string& id) { cut_off(id, false); }, kBusy},
      {"workspace, uploaded", [&](const std::string& id) { uploaded_v1(id, true); }, kBusy},
      {"workspace, uploading", [&](const std::string& id) { uploading_v1(id); }, kReconcile},
      {"workspace, error", [&](const std::string& id) { errored_v1(id); }, kReconcile},
      {"workspace, stopped", [&](const std::string& id) { stopped_recording(id); }, nullptr},
      {"no such recording", [](const std::string&) {},
       "recording binding does not own the active recording"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = id_of(static_cast<int>(i) + 1);
    cases[i].make(id);
    const Files before = fs::exists(path_of(id)) ? snapshot(path_of(id)) : Files{};
    auto discarded = runtime->discard_account_local(principal, id);
    if (cases[i].error == nullptr) {
      ASSERT_TRUE(discarded) << message(discarded.error());
      EXPECT_FALSE(fs::exists(path_of(id)));
    } else {
      ASSERT_FALSE(discarded);
      EXPECT_EQ(message(discarded.error()), cases[i].error);
      if (fs::exists(path_of(id))) {
        EXPECT_EQ(snapshot(path_of(id)), before);
      }
    }
  }
  EXPECT_FALSE(has_deletion_leftover(owner_dir()));
}

TEST_F(RecordingCleanupTest, LocalDiscardOfTheCapturedRecordingIsBusyAndForgetsOnlyItsOwnStatus) {
  ASSERT_TRUE(runtime->start_account(principal, kRecording));
  const Files before = snapshot(path_of(kRecording));
  EXPECT_EQ(message(runtime->discard_account_local(principal, kRecording).error()), kBusy);
  factory->wait_for_audio();
  ASSERT_TRUE(runtime->stop_account(principal));
  // Nothing was written while it was refused: stopping is what changed the manifest.
  EXPECT_FALSE(fs::exists(path_of(kRecording) / "cleanup.json"));
  EXPECT_NE(snapshot(path_of(kRecording)), before);

  // A remembered status of another recording stays; the discarded one's is forgotten.
  stopped_account_recording(kOtherRecording);
  RecordingStatus other = status_of(runtime->status_account(principal));
  ASSERT_EQ(other.recording_id, kRecording);
  ASSERT_TRUE(runtime->discard_account_local(principal, kOtherRecording));
  EXPECT_EQ(status_of(runtime->status_account(principal)).recording_id, kRecording);
  ASSERT_TRUE(runtime->discard_account_local(principal, kRecording));
  const RecordingStatus idle = status_of(runtime->status_account(principal));
  EXPECT_EQ(idle.state, RecordingStatusState::Idle);
  EXPECT_EQ(idle.recording_id, std::nullopt);
}

}  // namespace
}  // namespace quarn::recording::testing
