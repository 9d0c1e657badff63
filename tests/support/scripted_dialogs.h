// A dialog service for tests: records every request and answers from a script. With `hold`,
// each dialog stays "open" until the test releases it, so tests can ask what happens while a
// dialog is on screen. File dialogs and folder pickers answer from their own queue (then
// cancel); `shown` counts every kind of dialog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "trust/message_dialogs.h"

namespace quarn::testing {

class ScriptedDialogs final : public trust::MessageDialogs {
 public:
  using Answer = std::expected<bool, trust::DialogUnavailable>;
  using Choice = std::expected<trust::ChosenEntries, trust::DialogUnavailable>;

  // Entries with a local path each (their URI the file: form of it).
  static trust::ChosenEntries paths(std::vector<std::string> paths) {
    std::vector<trust::ChosenEntry> out;
    for (auto& path : paths) out.push_back({path, "file://" + path});
    return out;
  }
  // Answers of the file and folder dialogs, given once each in order; then a cancel.
  void queue_choice(Choice choice) {
    std::lock_guard lock(mutex_);
    choices_.push_back(std::move(choice));
  }
  std::vector<trust::FileDialogRequest> file_requests() const {
    std::lock_guard lock(mutex_);
    return file_requests_;
  }
  std::vector<trust::FolderDialogRequest> folder_requests() const {
    std::lock_guard lock(mutex_);
    return folder_requests_;
  }
  // Every dialog of every kind, in the order shown: "message", "files" or "folders".
  std::vector<std::string> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

  // Answers given once each, in order; then `otherwise`.
  void queue(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }
  void answer_by_default(Answer answer) {
    std::lock_guard lock(mutex_);
    otherwise_ = answer;
  }
  // Keeps every later dialog open until `release` (or a stop request).
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until `count` dialogs have been shown (at most `timeout`); true when they were.
  bool wait_for_shown(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return kinds_.size() >= count; });
  }

  std::vector<trust::MessageDialogRequest> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  Answer ask(const trust::MessageDialogRequest& request, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    shown_.push_back(request);
    if (!opened(lock, "message", stop)) return false;
    if (!answers_.empty()) {
      Answer answer = answers_.front();
      answers_.pop_front();
      return answer;
    }
    return otherwise_;
  }

  Choice choose_files(const trust::FileDialogRequest& request, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    file_requests_.push_back(request);
    return next_choice(lock, "files", stop);
  }
  Choice choose_folders(const trust::FolderDialogRequest& request, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    folder_requests_.push_back(request);
    return next_choice(lock, "folders", stop);
  }

 private:
  // Records the dialog and keeps it open while held; false when a stop request closed it.
  bool opened(std::unique_lock<std::mutex>& lock, const char* kind, std::stop_token stop) {
    kinds_.push_back(kind);
    changed_.notify_all();
    // Polled, so that a stop request from any thread ends the wait.
    while (held_ && !stop.stop_requested()) {
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return !stop.stop_requested();
  }
  Choice next_choice(std::unique_lock<std::mutex>& lock, const char* kind, std::stop_token stop) {
    if (!opened(lock, kind, stop) || choices_.empty()) return trust::ChosenEntries();
    Choice choice = std::move(choices_.front());
    choices_.pop_front();
    return choice;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> answers_;
  Answer otherwise_ = false;
  bool held_ = false;
  std::vector<trust::MessageDialogRequest> shown_;
  std::deque<Choice> choices_;
  std::vector<trust::FileDialogRequest> file_requests_;
  std::vector<trust::FolderDialogRequest> folder_requests_;
  std::vector<std::string> kinds_;
};

}  // namespace quarn::testing
