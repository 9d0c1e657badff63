// Support for testing the crash-safe store: a wrapper file system that traces every call and fails
// or stops at a chosen one, an in-memory file system that can lose power, and small fixtures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/durable_file.h"
#include "scratch_dir.h"

namespace quarn::durable_test {

enum class Op {
  Mkdir,
  OpenDirectory,
  Duplicate,
  Open,
  Fstat,
  Read,
  Write,
  Fsync,
  Rename,
  Unlink,
  List
};

struct Call {
  std::size_t index = 0;  // position among all calls but close
  Op op{};
  std::string name;    // the entry (or path) the call works on; for descriptors, what they opened
  std::string target;  // rename only
  bool directory = false;  // the call works on a directory descriptor
};

inline std::string describe(const Call& call) {
  static const char* const kOps[] = {"mkdir", "open_directory", "dup",    "open",   "fstat", "read",
                                     "write", "fsync",          "rename", "unlink", "list"};
  std::string text = std::to_string(call.index) + " " + kOps[static_cast<int>(call.op)];
  if (call.directory) text += " <dir>";
  if (!call.name.empty()) text += " " + call.name;
  if (!call.target.empty()) text += " -> " + call.target;
  return text;
}

enum class Action {
  Proceed,
  Fail,  // this call fails with EIO and has no effect
  Stop,  // the process is gone: this and every later call fail and have no effect
};

// Forwards to `inner`, recording each call and asking `plan` what to do with it. Close is always
// forwarded (it is no step of the store's protocol).
class ScriptedFileSystem final : public DurableFileSystem {
 public:
  using Plan = std::function<Action(const Call& call, const std::vector<Call>& before)>;

  explicit ScriptedFileSystem(std::shared_ptr<DurableFileSystem> inner, Plan plan = {})
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  const std::vector<Call>& trace() const { return trace_; }
  bool stopped() const { return stopped_; }

  int mkdir(const std::string& path, mode_t mode) override {
    if (!admit({.op = Op::Mkdir, .name = path})) return -1;
    return inner_->mkdir(path, mode);
  }
  int open_directory(const std::string& path) override {
    if (!admit({.op = Op::OpenDirectory, .name = path, .directory = true})) return -1;
    int fd = inner_->open_directory(path);
    if (fd >= 0) fds_[fd] = {path, true};
    return fd;
  }
  int duplicate(int fd) override {
    if (!admit({.op = Op::Duplicate, .directory = true})) return -1;
    int copy = inner_->duplicate(fd);
    if (copy >= 0) fds_[copy] = {"", true};
    return copy;
  }
  int openat(int dirfd, const std::string& name, int flags, mode_t mode) override {
    if (!admit({.op = Op::Open, .name = name})) return -1;
    int fd = inner_->openat(dirfd, name, flags, mode);
    if (fd >= 0) fds_[fd] = {name, false};
    return fd;
  }
  int fstat(int fd, struct stat& out) override {
    if (!admit(on_fd(Op::Fstat, fd))) return -1;
    return inner_->fstat(fd, out);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (!admit(on_fd(Op::Read, fd))) return -1;
    return inner_->read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    if (!admit(on_fd(Op::Write, fd))) return -1;
    return inner_->write(fd, buffer, size);
  }
  int fsync(int fd) override {
    if (!admit(on_fd(Op::Fsync, fd))) return -1;
    return inner_->fsync(fd);
  }
  int close(int fd) override {
    fds_.erase(fd);
    return inner_->close(fd);
  }
  int renameat(int dirfd, const std::string& from, const std::string& to) override {
    if (!admit({.op = Op::Rename, .name = from, .target = to})) return -1;
    return inner_->renameat(dirfd, from, to);
  }
  int unlinkat(int dirfd, const std::string& name) override {
    if (!admit({.op = Op::Unlink, .name = name})) return -1;
    return inner_->unlinkat(dirfd, name);
  }
  std::optional<std::vector<std::string>> list(int dirfd) override {
    if (!admit({.op = Op::List, .directory = true})) return std::nullopt;
    return inner_->list(dirfd);
  }

 private:
  Call on_fd(Op op, int fd) const {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return {.op = op};
    return {.op = op, .name = it->second.first, .directory = it->second.second};
  }

  bool admit(Call call) {
    call.index = trace_.size();
    Action action =
        stopped_ || !plan_ ? (stopped_ ? Action::Stop : Action::Proceed) : plan_(call, trace_);
    trace_.push_back(std::move(call));
    if (action == Action::Stop) stopped_ = true;
    if (action == Action::Proceed) return true;
    errno = EIO;
    return false;
  }

  std::shared_ptr<DurableFileSystem> inner_;
  Plan plan_;
  std::vector<Call> trace_;
  std::map<int, std::pair<std::string, bool>> fds_;
  bool stopped_ = false;
};

// What survives a power loss of the in-memory file system. Synced state always survives.
enum class PowerLoss {
  KeepNothing,  // every unsynced change is lost
  KeepNames,    // unsynced directory changes survive, unsynced file data is lost
  KeepData,     // unsynced file data survives, unsynced directory changes are lost
};

// A file system of flat directories held in memory. Each directory's entries and each file's data
// have a working and a synced version: fsync of a file syncs its data, fsync of a directory
// its entries (directories themselves are always durable).
class MemoryFileSystem final : public DurableFileSystem {
 public:
  // A synced file, as if it had been there before the test.
  void put(const std::string& dir, const std::string& name, std::string data) {
    dirs_[dir];
    inodes_.push_back({data, data, 0600});
    dirs_[dir].names[name] = dirs_[dir].synced[name] = inodes_.size() - 1;
  }
  std::optional<std::string> get(const std::string& dir, const std::string& name) const {
    auto d = dirs_.find(dir);
    if (d == dirs_.end()) return std::nullopt;
    auto it = d->second.names.find(name);
    if (it == d->second.names.end()) return std::nullopt;
    return inodes_[it->second].data;
  }
  std::set<std::string> names(const std::string& dir) const {
    std::set<std::string> out;
    if (auto d = dirs_.find(dir); d != dirs_.end()) {
      for (const auto& [name, inode] : d->second.names) out.insert(name);
    }
    return out;
  }

  void power_loss(PowerLoss mode) {
    fds_.clear();
    for (auto& [path, dir] : dirs_) {
      if (mode == PowerLoss::KeepNames) {
        dir.synced = dir.names;
      } else {
        dir.names = dir.synced;
      }
    }
    for (auto& inode : inodes_) {
      if (mode == PowerLoss::KeepData) {
        inode.synced = inode.data;
      } else {
        inode.data = inode.synced;
      }
    }
  }

  int mkdir(const std::string& path, mode_t) override {
    if (dirs_.count(path)) return fail(EEXIST);
    dirs_[path];
    return 0;
  }
  int open_directory(const std::string& path) override {
    if (!dirs_.count(path)) return fail(ENOENT);
    return add({.dir = path});
  }
  int duplicate(int fd) override {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return fail(EBADF);
    return add(it->second);
  }
  int openat(int dirfd, const std::string& name, int flags, mode_t mode) override {
    Dir* dir = directory(dirfd);
    if (dir == nullptr) return fail(EBADF);
    auto it = dir->names.find(name);
    if (flags & O_CREAT) {
      if (it != dir->names.end()) return fail(EEXIST);
      inodes_.push_back({"", "", mode});
      dir->names[name] = inodes_.size() - 1;
      return add({.inode = static_cast<long>(inodes_.size() - 1)});
    }
    if (it == dir->names.end()) return fail(ENOENT);
    return add({.inode = static_cast<long>(it->second)});
  }
  int fstat(int fd, struct stat& out) override {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return fail(EBADF);
    std::memset(&out, 0, sizeof out);
    if (it->second.inode < 0) {
      out.st_mode = S_IFDIR | 0700;
    } else {
      const Inode& inode = inodes_[it->second.inode];
      out.st_mode = S_IFREG | inode.mode;
      out.st_size = static_cast<off_t>(inode.data.size());
    }
    return 0;
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    Open* open = file(fd);
    if (open == nullptr) return fail(EBADF);
    const std::string& data = inodes_[open->inode].data;
    std::size_t n = open->offset >= data.size() ? 0 : std::min(size, data.size() - open->offset);
    std::memcpy(buffer, data.data() + open->offset, n);
    open->offset += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    Open* open = file(fd);
    if (open == nullptr) return fail(EBADF);
    std::string& data = inodes_[open->inode].data;
    if (data.size() < open->offset + size) data.resize(open->offset + size);
    std::memcpy(data.data() + open->offset, buffer, size);
    open->offset += size;
    return static_cast<ssize_t>(size);
  }
  int fsync(int fd) override {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return fail(EBADF);
    if (it->second.inode < 0) {
      Dir& dir = dirs_[it->second.dir];
      dir.synced = dir.names;
    } else {
      inodes_[it->second.inode].synced = inodes_[it->second.inode].data;
    }
    return 0;
  }
  int close(int fd) override { return fds_.erase(fd) ? 0 : fail(EBADF); }
  int renameat(int dirfd, const std::string& from, const std::string& to) override {
    Dir* dir = directory(dirfd);
    if (dir == nullptr) return fail(EBADF);
    auto it = dir->names.find(from);
    if (it == dir->names.end()) return fail(ENOENT);
    std::size_t inode = it->second;
    dir->names.erase(it);
    dir->names[to] = inode;
    return 0;
  }
  int unlinkat(int dirfd, const std::string& name) override {
    Dir* dir = directory(dirfd);
    if (dir == nullptr) return fail(EBADF);
    return dir->names.erase(name) ? 0 : fail(ENOENT);
  }
  std::optional<std::vector<std::string>> list(int dirfd) override {
    Dir* dir = directory(dirfd);
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& [name, inode] : dir->names) out.push_back(name);
    return out;
  }

 private:
  struct Inode {
    std::string data;
    std::string synced;
    mode_t mode;
  };
  struct Dir {
    std::map<std::string, std::size_t> names;
    std::map<std::string, std::size_t> synced;
  };
  struct Open {
    std::string dir;
    long inode = -1;  // -1: a directory
    std::size_t offset = 0;
  };

  static int fail(int error) {
    errno = error;
    return -1;
  }
  int add(Open open) {
    fds_[next_fd_] = std::move(open);
    return next_fd_++;
  }
  Dir* directory(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end() || it->second.inode >= 0) return nullptr;
    return &dirs_[it->second.dir];
  }
  Open* file(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end() || it->second.inode < 0) return nullptr;
    return &it->second;
  }

  std::map<std::string, Dir> dirs_;
  std::vector<Inode> inodes_;
  std::map<int, Open> fds_;
  int next_fd_ = 1000;
};

// A fresh directory, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() : path_(dir_.path().string()) {}
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  quarn::testing::ScratchDir dir_;
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::set<std::string> entry_names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// What a read of the store shows, in one word for comparisons and messages: the content itself,
// "<none>", "<quarantined>" or "<unavailable>".
inline std::string shown(const std::expected<std::optional<std::string>, DurableFileError>& read) {
  if (!read)
    return read.error() == DurableFileError::Quarantined ? "<quarantined>" : "<unavailable>";
  return read->value_or("<none>");
}

inline std::string shown(const std::expected<void, DurableFileError>& result) {
  if (result) return "<ok>";
  return result.error() == DurableFileError::Quarantined ? "<quarantined>" : "<unavailable>";
}

}  // namespace quarn::durable_test
