// The bounded read of one file inside a granted root. The walk goes from the root to the file
// one directory descriptor at a time: no symbolic link is followed, no other file system is
// entered, only a regular file is read, and never more bytes than the bound.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "attempts/file/file_requests.h"

namespace quarn::file_attempts {

inline constexpr std::size_t kMaxTextReadBytes = 1'048'576;
inline constexpr std::size_t kMaxImageReadBytes = 8'388'608;

enum class FileReadError {
  NoPath,               // "File read request has no path"
  PathInvalid,          // "File path is invalid"
  RootUnavailable,      // "File root is unavailable"
  RootIdentityChanged,  // "File root identity changed"
  PathUnavailable,      // "File path is unavailable"
  CrossedMount,         // "File path crossed an unauthorized mount"
  FileUnavailable,      // "File is unavailable"
  NotRegularFile,       // "File is not a regular file in the authorized root"
  TooLarge,             // "File exceeds the bounded read size"
  RangeUnavailable,     // "File range is unavailable"
  ReadFailed,           // "File read failed"
};
std::string_view message(FileReadError error);

// Reads `request.relative_path` under `root`, which must already be canonical (a root that
// now resolves elsewhere is refused). Without a range: the whole file, at most 1,048,576
// bytes (8,388,608 when `image` is true). With a range: the bytes from `start` up to `end`
// or the end of the file, whichever comes first, possibly none. `search` is not looked at.
std::expected<std::string, FileReadError> read_file(std::string_view root,
                                                    const FileReadRequest& request);

// The whole of a regular file under a root, at most 1,048,576 bytes, for other subsystems.
// The caller wipes the bytes when they are secret.
std::expected<std::string, FileReadError> read_shared_root_file(std::string_view root,
                                                                std::string_view relative_path);

}  // namespace quarn::file_attempts
