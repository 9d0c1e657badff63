// An in-memory CredentialBackend for tests: items of both layouts, a journal of every call,
// injected failures, locked layouts and writes or deletes that silently do nothing.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/credential_store.h"

namespace quarn::testing {

class MemoryCredentialBackend final : public CredentialBackend {
 public:
  enum class Op { Read, LegacyExists, Write, Delete };
  struct Call {
    Op op;
    std::string account;
    bool legacy;
    bool interactive;
  };

  // ---- arranging ----
  void put(std::string_view account, bool legacy, std::string_view value) {
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(Key{std::string(account), legacy}, SecretBytes::from(value));
  }
  void remove(std::string_view account, bool legacy) {
    std::lock_guard lock(mutex_);
    items_.erase(Key{std::string(account), legacy});
  }
  // Every later call of `op` on `account` (any account when empty) fails.
  void fail(Op op, std::string_view account = {}) {
    std::lock_guard lock(mutex_);
    failures_.insert({op, std::string(account)});
  }
  void clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
  }
  // A locked layout refuses silent reads, writes and deletes; interactive ones go through, as
  // if the user unlocked. Existence checks still answer (item attributes stay searchable).
  void set_locked(bool legacy, bool locked) {
    std::lock_guard lock(mutex_);
    locked_[legacy] = locked;
  }
  // The operation reports success but changes nothing.
  void ignore(Op op) {
    std::lock_guard lock(mutex_);
    ignored_.insert(op);
  }
  void heed(Op op) {
    std::lock_guard lock(mutex_);
    ignored_.erase(op);
  }

  // ---- inspecting ----
  bool exists(std::string_view account, bool legacy) const {
    std::lock_guard lock(mutex_);
    return items_.contains(Key{std::string(account), legacy});
  }
  bool holds(std::string_view account, bool legacy, std::string_view value) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(Key{std::string(account), legacy});
    return it != items_.end() && it->second.view() == value;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // ---- CredentialBackend ----
  CredentialResult<std::optional<SecretBytes>> read(std::string_view account, bool legacy,
                                                    bool interactive) override {
    std::lock_guard lock(mutex_);
    if (!admit(Op::Read, account, legacy, interactive)) return std::unexpected(CredentialError{});
    auto it = items_.find(Key{std::string(account), legacy});
    if (it == items_.end()) return std::optional<SecretBytes>();
    if (!is_token_text(it->second.bytes())) return std::unexpected(CredentialError{});
    return std::optional<SecretBytes>(it->second.clone());
  }
  CredentialResult<bool> legacy_exists(std::string_view account) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({Op::LegacyExists, std::string(account), true, false});
    if (failing(Op::LegacyExists, account)) return std::unexpected(CredentialError{});
    return items_.contains(Key{std::string(account), true});
  }
  CredentialResult<void> write(std::string_view account,
                               std::span<const std::uint8_t> value) override {
    std::lock_guard lock(mutex_);
    if (!admit(Op::Write, account, false, false)) return std::unexpected(CredentialError{});
    if (!ignored_.contains(Op::Write)) {
      items_.insert_or_assign(Key{std::string(account), false},
                              SecretBytes(value.data(), value.size()));
    }
    return {};
  }
  CredentialResult<void> delete_item(std::string_view account, bool legacy,
                                     bool interactive) override {
    std::lock_guard lock(mutex_);
    if (!admit(Op::Delete, account, legacy, interactive)) return std::unexpected(CredentialError{});
    if (!ignored_.contains(Op::Delete)) items_.erase(Key{std::string(account), legacy});
    return {};
  }

 private:
  using Key = std::pair<std::string, bool>;

  bool failing(Op op, std::string_view account) const {
    return failures_.contains({op, std::string()}) ||
           failures_.contains({op, std::string(account)});
  }
  // Records the call and says whether it may proceed.
  bool admit(Op op, std::string_view account, bool legacy, bool interactive) {
    calls_.push_back({op, std::string(account), legacy, interactive});
    if (failing(op, account)) return false;
    return interactive || !locked_[legacy];
  }

  mutable std::mutex mutex_;
  std::map<Key, SecretBytes> items_;
  std::set<std::pair<Op, std::string>> failures_;
  std::set<Op> ignored_;
  bool locked_[2] = {false, false};
  std::vector<Call> calls_;
};

}  // namespace quarn::testing
