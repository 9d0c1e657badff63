#include "runtime/harness_detection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "common/crypto.h"

namespace quarn::runtime {
namespace {

const auto kNotApproved = std::unexpected(RuntimeError::ExecutableNotApproved);

bool is_executable_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// realpath() needs a NUL-terminated string; a path with an embedded NUL names no file.
std::optional<std::string> resolve(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string owned(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, RuntimeError> canonical_executable(std::string_view path) {
  auto canonical = resolve(path);
  if (!canonical || canonical->size() > kMaxExecutablePathBytes) return kNotApproved;
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !is_executable_file(st)) return kNotApproved;
  return *canonical;
}

std::expected<std::string, RuntimeError> executable_sha256(std::string_view path) {
  auto canonical = canonical_executable(path);
  if (!canonical) return std::unexpected(canonical.error());
  if (*canonical != path) return kNotApproved;
  // The file may have been swapped since the check: never follow a link planted meanwhile, never
  // block opening a FIFO, and hash only what is still a regular executable file.
  Fd fd(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return kNotApproved;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !is_executable_file(st)) return kNotApproved;
  auto digest = sha256_hex_of_fd(fd.get());
  if (!digest) return kNotApproved;
  return *digest;
}

bool verify_executable_identity(std::string_view path, std::string_view expected_sha256) {
  if (expected_sha256.size() != 64) return false;
  auto actual = executable_sha256(path);
  return actual && *actual == expected_sha256;
}

}  // namespace quarn::runtime
