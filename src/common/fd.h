// Owning a POSIX file descriptor, the write and fsync loops that survive EINTR, and private
// directories.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// A file descriptor closed when dropped; -1 when empty. Move-only.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release() noexcept;
  // Closes the descriptor held (ignoring the result) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now, for callers that must report a delayed write error: false when close fails or
  // nothing was open. Empty afterwards either way (close is never retried: on Linux the
  // descriptor is gone even when close reports EINTR).
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, retrying on EINTR; false on any other error or a write that makes no
// progress (errno then tells why, when write set it).
bool write_all(int fd, std::string_view bytes);

// fsync, retried on EINTR; false when it fails.
bool fsync_retrying(int fd);

// mkdir -p of an absolute path, each directory it creates with mode 0700; true when the path
// is a directory afterwards (an existing one is fine and keeps its mode).
bool make_private_directories(const std::string& directory);

// `make_private_directories`, then the directory itself (not a link: ELOOP) must belong to this
// user (EPERM), and one with wider permissions is tightened to 0700. False, with errno set,
// otherwise.
bool make_owner_only_directory(const std::string& directory);

// Reads a small regular file whole: none when it is not a regular file or is larger than
// `limit` before or while it is read. The open never blocks on a FIFO and follows a symbolic
// link at the last component only when `follow_links`.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit,
                                           bool follow_links);

// Opens the directory at the absolute `path` read-only without following a symbolic link at
// any of its components (O_NOFOLLOW alone only guards the last one): a link anywhere fails
// with ELOOP. Empty, with errno set, on failure.
UniqueFd open_directory_without_links(const std::string& path);

// The names of the entries of the open directory `directory` (without "." and ".."), read
// from its start through a descriptor of their own; the error number on failure.
std::expected<std::vector<std::string>, int> directory_entries(int directory);

// Unlinks the files of the open directory `directory` whose names `leftover` accepts: the
// temporary files of writes a crash cut off. What cannot be listed or removed stays.
void remove_leftovers_at(int directory, const std::function<bool(std::string_view)>& leftover);

// Removes the entry `name` of the directory `dirfd` and, when it is a directory, everything in
// it, never following a symbolic link: a link anywhere inside is removed as a link and its
// target is left alone. 0 on success, else the error number of the first failure.
int remove_tree_at(int dirfd, const std::string& name);

}  // namespace quarn
