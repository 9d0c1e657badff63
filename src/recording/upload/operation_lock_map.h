// A per-recording lock map: at most one operation per recording id at a time. A second
// acquisition fails at once instead of waiting; a lease gives the id back when it is destroyed.
// The uploader and the recording runtime each keep their own map of this shape, with their own
// operation kinds.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quarn::recording {

template <class Kind>
class OperationLockMap;

// Holds a recording id in its map until it is destroyed. Move-only.
template <class Kind>
class OperationLease {
 public:
  OperationLease(OperationLease&& other) noexcept
      : recording_id_(std::move(other.recording_id_)),
        shared_(std::move(other.shared_)),
        kind_(other.kind_) {}
  OperationLease& operator=(OperationLease&& other) noexcept {
    if (this != &other) {
      release();
      recording_id_ = std::move(other.recording_id_);
      shared_ = std::move(other.shared_);
      kind_ = other.kind_;
    }
    return *this;
  }
  OperationLease(const OperationLease&) = delete;
  OperationLease& operator=(const OperationLease&) = delete;
  ~OperationLease() { release(); }

  const std::string& recording_id() const { return recording_id_; }
  Kind kind() const { return kind_; }

  // Gives the id back now; nothing happens at destruction afterwards.
  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      // Only the entry this lease made is removed, never one of another kind.
      auto it = shared_->held.find(recording_id_);
      if (it != shared_->held.end() && it->second == kind_) shared_->held.erase(it);
    }
    shared_.reset();
  }

 private:
  friend class OperationLockMap<Kind>;
  struct Shared {
    std::mutex mutex;
    std::map<std::string, Kind, std::less<>> held;
  };
  OperationLease(std::string recording_id, std::shared_ptr<Shared> shared, Kind kind)
      : recording_id_(std::move(recording_id)), shared_(std::move(shared)), kind_(kind) {}

  std::string recording_id_;
  std::shared_ptr<Shared> shared_;
  Kind kind_;
};

// A shared handle: copies refer to the same map.
template <class Kind>
class OperationLockMap {
 public:
  OperationLockMap() : shared_(std::make_shared<typename OperationLease<Kind>::Shared>()) {}

  // Nullopt when the id is already held, whatever the kinds.
  std::optional<OperationLease<Kind>> try_acquire(const std::string& recording_id,
                                                  Kind kind) const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->held.emplace(recording_id, kind).second) return std::nullopt;
    return OperationLease<Kind>(recording_id, shared_, kind);
  }

 private:
  std::shared_ptr<typename OperationLease<Kind>::Shared> shared_;
};

}  // namespace quarn::recording
