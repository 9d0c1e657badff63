// The application's recording service: one capture at a time for the whole application, the
// per-recording operation locks, the recording store and the last status shown to each owner.
// Shared by reference count and called from any thread; every operation takes the locks it
// needs, in this order: a recording's operation lock, the runtime lock around the active
// capture, the last-status lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"
#include "recording/capture/recording_capture_interfaces.h"
#include "recording/store/recording_cleanup.h"
#include "recording/store/recording_status.h"
#include "recording/store/recording_store.h"
#include "recording/store/recording_title.h"
#include "recording/upload/recording_http.h"
#include "recording/upload/recording_upload_locks.h"

namespace quarn::recording {

class RecordingRuntime {
 public:
  // What the application hands in: the permission gate and the capture factory of the platform
  // (tests give fakes), the clock (its monotonic side times captures and pauses, its wall side
  // stamps starts), and the recorder's language once chosen, for generated titles.
  struct Parts {
    std::shared_ptr<RecordingPermissionGate> permission_gate;
    std::shared_ptr<CaptureFactory> capture_factory;
    const Clock* clock = &system_clock();
    ChosenTitleLanguage chosen_language;  // empty: not chosen yet (titles in English)
    // Removes the entry of a directory with everything in it, never following a link: 0, or the
    // error number. Tests hand in one that fails.
    std::function<int(int dirfd, const std::string& name)> remove_tree;
    // Waits between upload attempts.
    Sleeper* sleeper = &system_sleeper();
  };

  // Opens the store under `app_data_dir`; its failure is Manifest. Does no recovery.
  static std::expected<std::shared_ptr<RecordingRuntime>, RecordingError> create(
      std::string app_data_dir, Parts parts);

  ~RecordingRuntime();
  RecordingRuntime(const RecordingRuntime&) = delete;
  RecordingRuntime& operator=(const RecordingRuntime&) = delete;

  // Starts. The permission gate is asked first, with no lock held; then the capture is
  // prepared, the recording's operation lock and the runtime lock are taken, and the recording
  // is created and its capture started. OperationBusy while any capture runs.
  std::expected<RecordingStatus, RecordingError> start_account_with_title_context(
      const RecordingPrincipal& principal, const std::string& recording_id,
      const std::optional<RecordingTitleContext>& title_context);
  std::expected<RecordingStatus, RecordingError> start_account(const RecordingPrincipal& principal,
                                                               const std::string& recording_id);
  std::expected<RecordingStatus, RecordingError> start(const VerifiedRecordingBinding& binding,
                                                       const std::string& recording_id,
                                                       const std::optional<std::string>& parent_id,
                                                       const std::string& title);

  // Pauses the running capture, or resumes the paused one; waits for the capture's answer.
  std::expected<RecordingStatus, RecordingError> pause_or_resume(
      const VerifiedRecordingBinding& binding);
  std::expected<RecordingStatus, RecordingError> pause_or_resume_account(
      const RecordingPrincipal& principal);

  // Stops the owner's capture, freezes its manifest and remembers its status.
  std::expected<RecordingStatus, RecordingError> stop(const VerifiedRecordingBinding& binding);
  std::expected<RecordingStatus, RecordingError> stop_account(const RecordingPrincipal& principal);

  // The binding's capture's id when it ended by itself.
  std::expected<std::optional<std::string>, RecordingError> finished_recording_id(
      const VerifiedRecordingBinding& binding);
  // Stops the binding's capture `recording_id` if it ended by itself.
  std::expected<std::optional<RecordingStatus>, RecordingError> reap_finished(
      const VerifiedRecordingBinding& binding, const std::string& recording_id);

  // What the commands, the tray and the widget ask.
  std::expected<RecordingStatus, RecordingError> status(const VerifiedRecordingBinding& binding);
  std::expected<RecordingStatus, RecordingError> status_account(
      const RecordingPrincipal& principal);
  std::expected<std::vector<PendingRecording>, RecordingError> list_pending(
      const VerifiedRecordingBinding& binding);
  std::expected<std::vector<PendingRecording>, RecordingError> list_pending_account(
      const RecordingPrincipal& principal);

  // Status builders shared with the uploader.
  std::expected<RecordingStatus, RecordingError> status_for_manifest(
      const VerifiedRecordingBinding& binding, const std::string& recording_id);
  std::expected<RecordingStatus, RecordingError> status_for_manifest_account(
      const RecordingPrincipal& principal, const std::string& recording_id);
  // Every recording of the owner on disk, whatever its state.
  std::expected<std::uint64_t, RecordingError> pending_count(
      const VerifiedRecordingBinding& binding);
  std::expected<std::uint64_t, RecordingError> pending_count_account(
      const RecordingPrincipal& principal);
  std::expected<RecordingStatus, RecordingError> remember_owner_status(const CaptureOwner& owner,
                                                                       RecordingStatus status);
  std::expected<RecordingStatus, RecordingError> remember_status(
      const VerifiedRecordingBinding& binding, RecordingStatus status);
  // Rebuilds and remembers the status from the manifest; never fails.
  void cache_manifest_status(const VerifiedRecordingBinding& binding,
                             const std::string& recording_id);
  void cache_manifest_status_account(const RecordingPrincipal& principal,
                                     const std::string& recording_id);
  // Forgets the remembered status.
  void clear_last_status();

  // Deletion of a recording directory, crash-safely: the cleanup intent is written into it, the
  // directory is renamed to its deletion name, removed, and the owner directory flushed. A crash
  // at any step is finished by the next start-up pass.

  // Renames, removes and flushes; every failure is CleanupUnavailable. A failure after the rename
  // leaves the directory under its deletion name.
  std::expected<void, RecordingError> finish_cleanup_for_owner(std::string_view owner_user_id,
                                                               std::string_view recording_id);
  // The caller holds the recording's operation lock; the recording's state is not checked.
  std::expected<void, RecordingError> cleanup_under_lease(const VerifiedRecordingBinding& binding,
                                                          const std::string& recording_id,
                                                          CleanupKind kind);
  std::expected<void, RecordingError> cleanup_account_under_lease(
      const RecordingPrincipal& principal, const std::string& recording_id, CleanupKind kind);
  // Discards an account's recording on this computer only, when nothing of it can be at the
  // service; takes the recording's operation lock itself.
  std::expected<void, RecordingError> discard_account_local(const RecordingPrincipal& principal,
                                                            const std::string& recording_id);

  // Runs once, right after creation and before anything else uses the runtime: removes deletion
  // leftovers, finishes interrupted deletions and repairs recordings whose capture was cut off.
  // Fails only while walking the store; a recording that cannot be handled is left as it is.
  std::expected<void, RecordingError> recover_on_startup();

  // Sends a stopped workspace recording to the service through `api`, under the recording's
  // operation lock and then the uploader's, and deletes its files once the service's finalize
  // reply is recorded. The status shows "uploading" meanwhile and "uploaded" after. A stop
  // request abandons the upload at its next request or wait.
  std::expected<RecordingStatus, RecordingError> upload(const VerifiedRecordingBinding& binding,
                                                        const std::string& recording_id,
                                                        const recording_upload::RecordingHttp& api,
                                                        std::stop_token stop = {});
  // The same for an account's recording, to `target` (or to its stored upload intent without
  // one). A workspace recording of the account goes through `upload` with its own binding; the
  // target is then not used.
  std::expected<RecordingStatus, RecordingError> upload_account(
      const RecordingPrincipal& principal, const std::string& recording_id,
      const std::optional<UploadTarget>& target, const recording_upload::RecordingHttp& api,
      std::stop_token stop = {});

  // Discards a workspace recording: the service's view is settled (the recording discarded
  // there while still open, in mode server), then its files go with the matching cleanup intent
  // and its remembered status is forgotten. An error deletes nothing.
  std::expected<void, RecordingError> discard(const VerifiedRecordingBinding& binding,
                                              const std::string& recording_id, DiscardMode mode,
                                              const recording_upload::RecordingHttp& api,
                                              std::stop_token stop = {});
  // The same for an account's recording in one pass; one the service cannot know of (no upload
  // intent) is discarded locally in mode confirm_local_pending.
  std::expected<void, RecordingError> discard_account_reconciled(
      const RecordingPrincipal& principal, const std::string& recording_id, DiscardMode mode,
      const recording_upload::RecordingHttp& api, std::stop_token stop = {});

  const std::string& app_data_dir() const { return app_data_dir_; }
  const std::shared_ptr<const RecordingManifestStore>& store() const { return store_; }
  const RecordingOperationLocks& operation_locks() const { return operation_locks_; }
  const recording_upload::RecordingOperationLocks& upload_locks() const { return upload_locks_; }

 private:
  struct ActiveRecording {
    // Declared first so it is released last: the capture stops before its recording is free.
    RecordingOperationLease lease;
    std::string recording_id;
    CaptureOwner owner;
    std::optional<std::string> parent_id;
    std::string title;
    std::string started_at;
    SteadyTime started{};
    std::chrono::nanoseconds paused_total{0};
    std::optional<SteadyTime> paused_since;
    std::uint64_t pending_at_start = 0;
    std::unique_ptr<ActiveCapture> capture;
  };

  RecordingRuntime(std::string app_data_dir, std::shared_ptr<const RecordingManifestStore> store,
                   Parts parts);

  std::expected<RecordingStatus, RecordingError> start_owner(
      const CaptureOwner& owner, const std::string& recording_id,
      const std::optional<std::string>& parent_id, const std::string& title,
      const std::optional<RecordingTitleContext>& title_context);
  std::expected<RecordingStatus, RecordingError> pause_or_resume_owner(const CaptureOwner& owner);
  // With the runtime lock held.
  std::expected<RecordingStatus, RecordingError> stop_locked_owner(
      const CaptureOwner& owner, std::optional<ActiveRecording>& active);
  RecordingStatus status_locked(const ActiveRecording* active) const;
  RunningCaptureSnapshot snapshot(const ActiveRecording& active) const;
  std::expected<RecordingStatus, RecordingError> status_for_owner_manifest(
      const CaptureOwner& owner, const std::string& recording_id);
  void cache_owner_status(const CaptureOwner& owner, const std::string& recording_id);
  std::optional<std::pair<CaptureOwner, RecordingStatus>> remembered();
  // Empties the remembered status when it is `owner`'s and names `recording_id`.
  void forget_status(const CaptureOwner& owner, const std::string& recording_id);
  std::string recordings_root() const;
  // Writes the cleanup intent into the recording directory, then deletes it.
  std::expected<void, RecordingError> write_intent_and_finish(const std::string& owner_user_id,
                                                              const std::string& recording_id,
                                                              CleanupKind kind);
  // That the directory of an account's recording (either schema) opens for its operations.
  std::expected<void, RecordingError> check_account_directory(const RecordingPrincipal& principal,
                                                              const std::string& recording_id,
                                                              const StoredManifest& manifest);
  // The start-up pass for one recording directory; leaves it alone on any failure.
  void recover_recording(const std::string& owner_user_id, const std::string& recording_id);

  std::string app_data_dir_;
  std::shared_ptr<const RecordingManifestStore> store_;
  RecordingOperationLocks operation_locks_;
  recording_upload::RecordingOperationLocks upload_locks_;
  std::shared_ptr<RecordingPermissionGate> permission_gate_;
  std::shared_ptr<CaptureFactory> capture_factory_;
  const Clock* clock_;
  Sleeper* sleeper_;
  ChosenTitleLanguage chosen_language_;
  std::function<int(int, const std::string&)> remove_tree_;
  std::mutex active_mutex_;  // the runtime lock
  std::optional<ActiveRecording> active_;
  std::mutex last_status_mutex_;
  std::optional<std::pair<CaptureOwner, RecordingStatus>> last_status_;
};

// The line set-up prints when the start-up pass fails.
std::string recovery_failure_line(const RecordingError& error);

// Runs the start-up pass; a failure is written to `err` as one line and set-up goes on.
void recover_on_startup_reporting(RecordingRuntime& runtime, std::FILE* err = stderr);

}  // namespace quarn::recording
