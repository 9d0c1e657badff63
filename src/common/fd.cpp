#include "common/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/paths.h"

namespace quarn {

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

bool UniqueFd::close() noexcept {
  int fd = release();
  return fd >= 0 && ::close(fd) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool make_private_directories(const std::string& directory) {
  std::string prefix;
  for (std::string_view component : paths::components(directory)) {
    prefix = prefix.empty() ? std::string(component) : paths::join(prefix, component);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool make_owner_only_directory(const std::string& directory) {
  if (!make_private_directories(directory)) return false;
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid()) {
    // O_DIRECTORY reports a link as "not a directory": say what it was.
    const int error = errno;
    errno = error == ENOTDIR && ::lstat(directory.c_str(), &info) == 0 && S_ISLNK(info.st_mode)
                ? ELOOP
                : error;
    return false;
  }
  if (::fstat(fd.get(), &info) != 0) return false;
  if (info.st_uid != ::getuid()) {
    errno = EPERM;
    return false;
  }
  return (info.st_mode & 0077) == 0 || ::fchmod(fd.get(), 0700) == 0;
}

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The same walk for kernels without openat2: one component at a time from "/", none followed.
UniqueFd walk_without_links(const std::string& path) {
  UniqueFd dir(::open("/", kDirectoryFlags));
  std::size_t start = 1;
  while (dir.valid() && start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const std::string name = path.substr(start, end - start);
      int fd;
      do {
        fd = ::openat(dir.get(), name.c_str(), kDirectoryFlags);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        // O_DIRECTORY may report a link as "not a directory": say what it was.
        int error = errno;
        struct stat st {};
        if (error == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          error = ELOOP;
        }
        errno = error;
        return UniqueFd();
      }
      dir.reset(fd);
    }
    start = end + 1;
  }
  return dir;
}

}  // namespace

UniqueFd open_directory_without_links(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return UniqueFd();
  }
  open_how how{};
  how.flags = kDirectoryFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    // Unknown to the kernel, or refused by a seccomp filter that predates it.
    if (errno == ENOSYS || errno == EPERM) return walk_without_links(path);
    return UniqueFd();
  }
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit,
                                           bool follow_links) {
  struct stat st {};
  if (!follow_links && ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!follow_links && (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit)) {
    return std::nullopt;
  }
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > limit) return std::nullopt;
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::nullopt;
  text.resize(used);
  return text;
}

std::expected<std::vector<std::string>, int> directory_entries(int directory) {
  // fdopendir takes the descriptor it is given: it gets a duplicate, rewound to the start.
  UniqueFd listing(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!listing.valid()) return std::unexpected(errno);
  DIR* entries = ::fdopendir(listing.get());
  if (entries == nullptr) return std::unexpected(errno);
  listing.release();
  ::rewinddir(entries);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(entries);
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(entries);
  if (error != 0) return std::unexpected(error);
  return names;
}

void remove_leftovers_at(int directory, const std::function<bool(std::string_view)>& leftover) {
  auto names = directory_entries(directory);
  if (!names) return;
  for (const std::string& name : *names) {
    if (leftover(name)) (void)::unlinkat(directory, name.c_str(), 0);
  }
}

int remove_tree_at(int dirfd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;

  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  UniqueFd directory(fd);
  auto names = directory_entries(directory.get());
  if (!names) return names.error();
  for (const std::string& child : *names) {
    if (int error = remove_tree_at(directory.get(), child); error != 0) return error;
  }
  directory.reset();
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace quarn
