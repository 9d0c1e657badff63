#include "attempts/file/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "trust/claim_rules.h"
#include "common/fd.h"
#include "common/paths.h"
#include "common/real_path.h"
#include "common/secret.h"

namespace quarn::file_attempts {
namespace {

using ReadError = FileReadError;

int open_retrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Reads from the current position until `out` holds `limit` bytes or the file ends.
std::expected<void, ReadError> read_up_to(int fd, std::string& out, std::size_t limit) {
  std::size_t got = out.size();
  while (got < limit) {
    // Grow with the data, so a short file costs little whatever the limit.
    std::size_t want = std::min(limit - got, std::size_t{1} << 16);
    out.resize(got + want);
    ssize_t n = ::read(fd, out.data() + got, want);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(got);
        continue;
      }
      return std::unexpected(ReadError::ReadFailed);
    }
    got += static_cast<std::size_t>(n);
    out.resize(got);
    if (n == 0) break;
  }
  return {};
}

}  // namespace

std::string_view message(FileReadError error) {
  switch (error) {
    case ReadError::NoPath:
      return "File read request has no path";
    case ReadError::PathInvalid:
      return "File path is invalid";
    case ReadError::RootUnavailable:
      return "File root is unavailable";
    case ReadError::RootIdentityChanged:
      return "File root identity changed";
    case ReadError::PathUnavailable:
      return "File path is unavailable";
    case ReadError::CrossedMount:
      return "File path crossed an unauthorized mount";
    case ReadError::FileUnavailable:
      return "File is unavailable";
    case ReadError::NotRegularFile:
      return "File is not a regular file in the authorized root";
    case ReadError::TooLarge:
      return "File exceeds the bounded read size";
    case ReadError::RangeUnavailable:
      return "File range is unavailable";
    case ReadError::ReadFailed:
      return "File read failed";
  }
  return "File read failed";
}

std::expected<std::string, FileReadError> read_file(std::string_view root,
                                                    const FileReadRequest& request) {
  if (!request.relative_path) return std::unexpected(ReadError::NoPath);
  const std::string& relative = *request.relative_path;
  if (!trust::validate_relative_path(relative)) return std::unexpected(ReadError::PathInvalid);

  // A path holding NUL cannot name anything: C strings would cut it short.
  if (root.find('\0') != std::string_view::npos) return std::unexpected(ReadError::RootUnavailable);
  const std::string root_path(root);
  auto resolved = paths::real_path(root_path);
  if (!resolved) return std::unexpected(ReadError::RootUnavailable);
  if (!paths::equal(*resolved, root)) return std::unexpected(ReadError::RootIdentityChanged);

  // The canonical path holds no link, so meeting one means an ancestor was swapped since.
  UniqueFd dir = open_directory_without_links(*resolved);
  if (!dir.valid() && errno == ELOOP) return std::unexpected(ReadError::RootIdentityChanged);
  struct stat st;
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0)
    return std::unexpected(ReadError::RootUnavailable);
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const dev_t root_device = st.st_dev;

  auto parts = split(relative);
  if (parts.empty()) return std::unexpected(ReadError::PathInvalid);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    UniqueFd next(open_retrying(dir.get(), name.c_str(), kDirFlags));
    if (!next.valid() || ::fstat(next.get(), &st) != 0) {
      return std::unexpected(ReadError::PathUnavailable);
    }
    if (st.st_dev != root_device || !S_ISDIR(st.st_mode)) {
      return std::unexpected(ReadError::CrossedMount);
    }
    dir = std::move(next);
  }

  // Look before opening: opening a device node can act on the device, and a socket cannot be
  // opened at all. A link stays "unavailable", as opening it without following would make it.
  const std::string name(parts.back());
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
    return std::unexpected(ReadError::FileUnavailable);
  }
  if (st.st_dev != root_device || !S_ISREG(st.st_mode)) {
    return std::unexpected(ReadError::NotRegularFile);
  }
  // Non-blocking, so a FIFO swapped in after the look is opened at once and refused below.
  UniqueFd file(open_retrying(dir.get(), name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    return std::unexpected(ReadError::FileUnavailable);
  }
  if (st.st_dev != root_device || !S_ISREG(st.st_mode)) {
    return std::unexpected(ReadError::NotRegularFile);
  }
  dir.reset();

  const std::size_t bound = request.image.value_or(false) ? kMaxImageReadBytes : kMaxTextReadBytes;
  std::string out;
  if (!request.range) {
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > bound) {
      return std::unexpected(ReadError::TooLarge);
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(ReadError::RangeUnavailable);
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    // One byte past the bound tells a file that grew since its size was read.
    // Bytes read and then refused are wiped: callers wipe what they get, and a file that
    // holds secrets must not linger in freed memory either.
    if (auto read = read_up_to(file.get(), out, bound + 1); !read) {
      wipe(out);
      return std::unexpected(read.error());
    }
    if (out.size() > bound) {
      wipe(out);
      return std::unexpected(ReadError::TooLarge);
    }
    return out;
  }

  const ByteRange& range = *request.range;
  if (range.start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(file.get(), static_cast<off_t>(range.start), SEEK_SET) < 0) {
    return std::unexpected(ReadError::RangeUnavailable);
  }
  const std::uint64_t length = range.end > range.start ? range.end - range.start : 0;
  const std::uint64_t size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  out.reserve(
      static_cast<std::size_t>(std::min(length, size > range.start ? size - range.start : 0)));
  if (auto read = read_up_to(file.get(), out, static_cast<std::size_t>(length)); !read) {
    wipe(out);
    return std::unexpected(read.error());
  }
  return out;
}

std::expected<std::string, FileReadError> read_shared_root_file(std::string_view root,
                                                                std::string_view relative_path) {
  FileReadRequest request;
  request.relative_path = std::string(relative_path);
  return read_file(root, request);
}

}  // namespace quarn::file_attempts
