// A private temporary directory with track files of chosen sizes, and identities of the
// production service, shared by the validation and store operation tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/channel.h"
#include "recording/store/recording_store.h"
#include "scratch_dir.h"

namespace quarn::recording::testing {

namespace fs = std::filesystem;

inline constexpr char kOwner[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr char kWorkspace[] = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
inline constexpr char kOtherWorkspace[] = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
inline constexpr char kTenant[] = "16fd2706-8baf-433b-82eb-8c7fada847da";
inline constexpr char kDevice[] = "886313e1-3b8a-4372-9b90-0c9aee199e5d";
inline constexpr char kRecording[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr char kParent[] = "a8098c1a-f86e-41da-b1b3-c1c6a4b4b4b4";

using quarn::testing::read_text;
using quarn::testing::write_text;

// A scratch directory (canonical: the store refuses links anywhere in its path) whose joins stay
// paths, so they can be joined further.
class TempDir : public quarn::testing::ScratchDir {
 public:
  fs::path operator/(const std::string& name) const { return path() / name; }
};

inline std::string production_origin() { return std::string(service_origin(Channel::Production)); }

inline VerifiedRecordingBinding test_binding(std::string workspace = kWorkspace) {
  VerifiedRecordingBinding b;
  b.owner_user_id = kOwner;
  b.backend_origin = production_origin();
  b.workspace_id = std::move(workspace);
  b.tenant_kind = RecordingTenantKind::Organization;
  b.tenant_id = kTenant;
  b.device_id = kDevice;
  b.verified_at = "2024-05-01T10:00:00Z";
  return b;
}

inline LocalRecordingIdentity test_identity() { return *local_identity(test_binding()); }

inline DirectoryHandle open_directory(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  return std::make_shared<const OpenDirectory>(fd);
}

// Sets a file's length without writing its content (sparse beyond the old end).
inline void set_file_size(const fs::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw std::runtime_error("cannot size " + path.string());
  ::close(fd);
}

// Identifies the file now at `path`: a replacement through rename gives a new inode.
inline std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Bytes standing in for Ogg pages: distinct per call so that a misplaced append shows.
inline std::vector<std::uint8_t> pages(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  const char magic[] = {'O', 'g', 'g', 'S'};
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = i < 4 ? static_cast<std::uint8_t>(magic[i]) : static_cast<std::uint8_t>(seed + i);
  return bytes;
}

// A checkpoint whose duration follows from its samples.
inline TrackCheckpoint checkpoint(TrackKind kind, std::uint64_t samples, std::uint64_t bytes) {
  return TrackCheckpoint{samples * 1000 / 16000, bytes, samples, bytes, kind};
}

inline FinalizeResponse finalize_response_for(const std::string& owner,
                                              const std::string& recording) {
  return FinalizeResponse{recording, "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                          "9a7b3c1d-2e4f-4a5b-8c6d-7e8f9a0b1c2d",
                          canonical_server_path(owner, recording, TrackKind::Mic)};
}

}  // namespace quarn::recording::testing
