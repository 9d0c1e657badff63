#include "common/tool_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/ids.h"
#include "common/paths.h"
#include "common/real_path.h"

namespace quarn {
namespace {

// Backup names tried after the first one is taken.
constexpr int kBackupNameAttempts = 1000;

std::string temporary_prefix(std::string_view name) { return "." + std::string(name) + ".quarn-"; }

std::string temporary_name(std::string_view name) {
  std::array<std::uint8_t, 8> random{};
  random_bytes(random);
  return temporary_prefix(name) + std::to_string(::getpid()) + "-" + hex_lower(random) + ".tmp";
}

// The process that made the temporary file `entry` of a rewrite of `name`, when it is one.
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view name) {
  const std::string prefix = temporary_prefix(name);
  if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) return std::nullopt;
  entry.remove_prefix(prefix.size());
  const std::size_t dash = entry.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : entry.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

std::expected<std::optional<ToolFolder>, ToolFileFault> ToolFolder::open(std::string_view home,
                                                                         std::string_view relative,
                                                                         bool create,
                                                                         bool owner_only) {
  auto canonical_home = paths::real_path(home);
  if (!canonical_home) return std::unexpected(ToolFileFault::UnsafePath);
  const std::string wanted = paths::join(*canonical_home, relative);
  if (create && owner_only) {
    if (!make_private_directories(wanted)) return std::unexpected(ToolFileFault::Unavailable);
  } else if (create) {
    std::error_code ec;
    std::filesystem::create_directories(wanted, ec);
    if (ec) return std::unexpected(ToolFileFault::Unavailable);
  }
  auto canonical = paths::real_path(wanted);
  if (!canonical) {
    if (!create && errno == ENOENT) return std::optional<ToolFolder>();
    return std::unexpected(ToolFileFault::UnsafePath);
  }
  if (!paths::starts_with(*canonical, *canonical_home)) {
    return std::unexpected(ToolFileFault::UnsafePath);
  }
  UniqueFd fd(::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // A link swapped in since the folder was resolved is refused; anything else in the way
    // (a file, no access) is a failure to reach the folder.
    return std::unexpected(errno == ELOOP ? ToolFileFault::UnsafePath : ToolFileFault::Unavailable);
  }
  if (owner_only && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(ToolFileFault::Unavailable);
  }
  return std::optional<ToolFolder>(ToolFolder(std::move(*canonical), std::move(fd)));
}

std::string ToolFolder::path_of(std::string_view name) const { return paths::join(path_, name); }

EntryLook ToolFolder::look(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {errno == ENOENT ? EntryLook::Kind::Missing : EntryLook::Kind::Failed, 0};
  }
  if (!S_ISREG(st.st_mode)) return {EntryLook::Kind::Other, 0};
  return {EntryLook::Kind::Regular, static_cast<std::uint64_t>(st.st_size)};
}

std::optional<mode_t> ToolFolder::mode(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd(), std::string(name).c_str(), &st, 0) != 0) return std::nullopt;
  return st.st_mode;
}

std::expected<std::optional<std::string>, ToolFileFault> ToolFolder::read(
    std::string_view name, std::optional<std::uint64_t> limit) const {
  UniqueFd file(::openat(fd(), std::string(name).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return std::unexpected(ToolFileFault::UnsafePath);
    return std::unexpected(ToolFileFault::Unavailable);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(ToolFileFault::Unavailable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolFileFault::UnsafePath);
  if (limit && static_cast<std::uint64_t>(st.st_size) > *limit) {
    return std::unexpected(ToolFileFault::UnsafePath);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ToolFileFault::Unavailable);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since it was looked at.
    if (limit && content.size() > *limit) return std::unexpected(ToolFileFault::UnsafePath);
  }
  return std::optional<std::string>(std::move(content));
}

std::expected<std::string, ToolFileFault> ToolFolder::write_backup(std::string_view prefix,
                                                                   std::string_view bytes,
                                                                   mode_t mode,
                                                                   const Clock& clock) const {
  const std::int64_t millis = unix_millis(clock.now());
  if (millis < 0) return std::unexpected(ToolFileFault::Unavailable);
  for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
    std::string name = std::string(prefix) + std::to_string(millis + attempt);
    UniqueFd file(::openat(fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           mode & 0777));
    if (!file.valid()) {
      if (errno == EEXIST) continue;
      return std::unexpected(ToolFileFault::Unavailable);
    }
    if (!write_all(file.get(), bytes) || !fsync_retrying(file.get()) || !file.close()) {
      return std::unexpected(ToolFileFault::Unavailable);
    }
    return name;
  }
  return std::unexpected(ToolFileFault::Unavailable);
}

std::expected<void, ToolFileFault> ToolFolder::replace(
    std::string_view name, std::string_view bytes, mode_t mode,
    const std::function<bool()>& still_current) const {
  // A rewrite cut off by a crash leaves its temporary file; the next one removes those whose
  // process is gone, so they do not pile up in another tool's folder. A live process's file may
  // be a rewrite in progress and stays.
  remove_leftovers_at(fd(), [&](std::string_view entry) {
    auto owner = temporary_owner(entry, name);
    return owner && *owner != ::getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH;
  });
  const std::string temporary = temporary_name(name);
  UniqueFd file(::openat(fd(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!file.valid()) return std::unexpected(ToolFileFault::Unavailable);
  if (!write_all(file.get(), bytes) || !fsync_retrying(file.get())) {
    ::unlinkat(fd(), temporary.c_str(), 0);
    return std::unexpected(ToolFileFault::Unavailable);
  }
  if (still_current && !still_current()) {
    ::unlinkat(fd(), temporary.c_str(), 0);
    return std::unexpected(ToolFileFault::Changed);
  }
  if (::renameat(fd(), temporary.c_str(), fd(), std::string(name).c_str()) != 0) {
    ::unlinkat(fd(), temporary.c_str(), 0);
    return std::unexpected(ToolFileFault::Unavailable);
  }
  return {};
}

std::optional<json::Value> parse_settings_object(std::string_view text) {
  json::ReadOptions options;
  options.exact_numbers = true;
  options.max_depth = 256;
  auto parsed = json::parse_strict(text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

bool ToolFolder::remove(std::string_view name) const {
  return ::unlinkat(fd(), std::string(name).c_str(), 0) == 0;
}

}  // namespace quarn
