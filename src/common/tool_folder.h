// A folder under the user's home: another tool's settings folder, or one the sidecar keeps
// files in for the desktop.
//
// The folder is resolved inside the canonical home and then held open: the settings file, its
// backups and the temporary file of a rewrite are all reached relative to that descriptor and
// never through a link, so nothing swapped in after the checks can redirect a read or a write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/json/json.h"
#include "common/time.h"

namespace quarn {

// How a step failed; each installer maps these onto its own error. Changed: the file no longer
// held what the caller expected when it was about to be replaced.
enum class ToolFileFault { Unavailable, UnsafePath, Changed };

// An entry as seen without following a link.
struct EntryLook {
  enum class Kind { Missing, Regular, Other, Failed };
  Kind kind = Kind::Failed;
  std::uint64_t size = 0;
};

class ToolFolder {
 public:
  // Resolves `home` canonically (failure: unsafe path), then the folder `relative` under it.
  // With `create`, missing folders are made first (mode 0777 less the creation mask; failure,
  // also for an entry in the way, is unavailable); without it a folder that does not exist
  // gives none. The folder's canonical path must lie inside the canonical home, else unsafe
  // path, as is any other failure to resolve it; a failure to open it is unavailable. With
  // `owner_only`, folders it creates get mode 0700 and the folder itself is set to 0700.
  static std::expected<std::optional<ToolFolder>, ToolFileFault> open(std::string_view home,
                                                                      std::string_view relative,
                                                                      bool create,
                                                                      bool owner_only = false);

  ToolFolder(ToolFolder&&) noexcept = default;
  ToolFolder& operator=(ToolFolder&&) noexcept = default;

  const std::string& path() const { return path_; }  // canonical
  std::string path_of(std::string_view name) const;
  int fd() const { return fd_.get(); }

  EntryLook look(std::string_view name) const;
  // The mode of the file `name` as the file system reports it, following a link; none when
  // the look-up fails.
  std::optional<mode_t> mode(std::string_view name) const;

  // The whole content of `name`; none when it does not exist. A link, anything but a regular
  // file and more than `limit` bytes are an unsafe path; other failures are unavailable.
  std::expected<std::optional<std::string>, ToolFileFault> read(
      std::string_view name, std::optional<std::uint64_t> limit) const;

  // Writes `bytes` to a new file named `prefix` followed by the milliseconds since the epoch,
  // created exclusively with the permission bits of `mode` and flushed, and returns its name.
  // A name already taken (two rewrites within one millisecond) moves on to the next
  // millisecond, a bounded number of times. A clock before the epoch and every failure are
  // unavailable; a partly written backup stays.
  std::expected<std::string, ToolFileFault> write_backup(std::string_view prefix,
                                                         std::string_view bytes, mode_t mode,
                                                         const Clock& clock) const;

  // Replaces `name` by a temporary file holding `bytes`, created exclusively with the permission
  // bits of `mode`, flushed and renamed over it. The temporary name carries the process id and
  // a random part, so a file left by a dead process never blocks a rewrite; such files (their
  // process no longer runs) are removed first. On failure the temporary file is removed and
  // `name` is unchanged (unavailable). With `still_current`, it is asked once the temporary file
  // is flushed, just before the rename: when it answers false nothing is renamed, the temporary
  // file is removed and the answer is changed.
  std::expected<void, ToolFileFault> replace(std::string_view name, std::string_view bytes,
                                             mode_t mode,
                                             const std::function<bool()>& still_current = {}) const;

  // Deletes `name`; false when that failed.
  bool remove(std::string_view name) const;

 private:
  ToolFolder(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// Another tool's settings text as one JSON object: none for text that is not JSON, repeats a
// key, holds a number a rewrite would change, or is not an object. Nothing of the file is then
// rewritten, so another tool's setting never changes behind its back.
std::optional<json::Value> parse_settings_object(std::string_view text);

}  // namespace quarn
