// The application's recording service: one capture at a time for the whole application, the
// per-recording operation locks, the recording store and the last status shown to each owner.
// Shared by reference count and called from any thread; every operation takes the locks it
// needs, in this order: a recording's operation lock, the runtime lock around the active
// capture, the last-status lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"
#include "recording/capture/recording_capture_interfaces.h"
#include "recording/store/recording_status.h"
#include "recording/store/recording_store.h"
#include "recording/store/recording_title.h"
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

  std::string app_data_dir_;
  std::shared_ptr<const RecordingManifestStore> store_;
  RecordingOperationLocks operation_locks_;
  recording_upload::RecordingOperationLocks upload_locks_;
  std::shared_ptr<RecordingPermissionGate> permission_gate_;
  std::shared_ptr<CaptureFactory> capture_factory_;
  const Clock* clock_;
  ChosenTitleLanguage chosen_language_;
  std::mutex active_mutex_;  // the runtime lock
  std::optional<ActiveRecording> active_;
  std::mutex last_status_mutex_;
  std::optional<std::pair<CaptureOwner, RecordingStatus>> last_status_;
};

}  // namespace quarn::recording
