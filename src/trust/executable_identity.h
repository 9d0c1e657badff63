// Identity of a configured harness executable: its content (the SHA-256 fingerprint) and, where
// a developer signed it, its code-signing team identifier; and the decision to keep, update or
// refuse a configuration whose executable has changed or disappeared.
//
// The signature tool is reached through CodeSignatureTool. Where executables carry no code
// signature (Linux), its implementation answers "not signed" without running anything, so no
// team identifier is ever found and a configuration never requires one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/harness_detection.h"
#include "runtime/runtime_config.h"

namespace quarn::trust {

// The system's code-signature tool. Implementations are safe to call from several threads.
class CodeSignatureTool {
 public:
  virtual ~CodeSignatureTool() = default;
  // Displays the signature of `path` (codesign -dv --verbose=2 PATH, standard input and output
  // discarded): the tool's standard error when it started and exited with status 0, else none.
  virtual std::optional<std::string> describe(const std::string& path) const = 0;
  // Verifies `path` strictly against `requirement` (codesign --verify --strict -R REQUIREMENT
  // PATH, all streams discarded): true exactly when it started and exited with status 0.
  virtual bool verify(const std::string& path, const std::string& requirement) const = 0;
};

// The tool where executables carry no code signature (Linux ELF files) and there is no tool to
// ask: every executable reads as unsigned, so no team identifier is found and nothing is run.
class UnsignedExecutables final : public CodeSignatureTool {
 public:
  std::optional<std::string> describe(const std::string&) const override { return std::nullopt; }
  bool verify(const std::string&, const std::string&) const override { return false; }
};

// Exactly 10 characters, each an ASCII digit or an uppercase letter A to Z.
bool valid_team_id(std::string_view text);

// The literal signing requirement of a team, for the verification's -R argument.
std::string team_requirement(std::string_view team_id);

// The team identifier of a signed executable, accepted only when the strict verification
// against that team passes. Every failure (relative or control-character path, tool failure,
// ad-hoc signature, no, repeated or malformed identifier, failed verification) gives none.
std::optional<std::string> codesign_team_id(const CodeSignatureTool& tool, std::string_view path);

// One version of a file, from its metadata (following links).
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::time_t modified_seconds = 0;
  long modified_nanoseconds = 0;
  std::time_t changed_seconds = 0;
  long changed_nanoseconds = 0;

  bool operator==(const FileStamp&) const = default;
};

// None when the metadata cannot be read.
std::optional<FileStamp> file_stamp(std::string_view path);

// Team identifiers per path, each valid while the file's stamp is unchanged. Absent answers are
// kept too. The lock is never held while the tool runs.
class TeamIdCache {
 public:
  static constexpr std::size_t kLimit = 64;

  // The cached answer for the file's current version, or a fresh one (cached unless the file
  // changed while the tool looked at it, in which case the answer is none).
  std::optional<std::string> cached_team_id(const CodeSignatureTool& tool, std::string_view path);

  std::size_t size() const;

 private:
  struct Entry {
    FileStamp stamp;
    std::optional<std::string> team_id;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide cache.
TeamIdCache& team_cache();
std::optional<std::string> cached_team_id(const CodeSignatureTool& tool, std::string_view path);

struct VerifiedExecutable {
  std::string path;  // as passed in
  std::string sha256;
  std::optional<std::string> team_id;

  bool operator==(const VerifiedExecutable&) const = default;
};

// The fingerprint and team identifier of an executable. The file is hashed before and after the
// signature check; a file that changed in between fails with ExecutableNotApproved.
std::expected<VerifiedExecutable, runtime::RuntimeError> verify_executable_with(
    const CodeSignatureTool& tool, std::string_view path);

// What is at a configured executable's path now.
struct ExecutableFileState {
  enum class Kind : std::uint8_t {
    Missing,     // nothing at the path (or a component is not a directory)
    Unreadable,  // something is there but cannot be examined, hashed or verified
    Present,     // `sha256` of the file now there, and its team id
  };
  Kind kind = Kind::Missing;
  std::string sha256;
  // Always absent when the file still has the expected hash: no signature check is made then.
  std::optional<std::string> team_id;

  static ExecutableFileState missing() { return {Kind::Missing, {}, {}}; }
  static ExecutableFileState unreadable() { return {Kind::Unreadable, {}, {}}; }
  static ExecutableFileState present(std::string sha256, std::optional<std::string> team_id) {
    return {Kind::Present, std::move(sha256), std::move(team_id)};
  }
  bool operator==(const ExecutableFileState&) const = default;
};

ExecutableFileState executable_file_state(const CodeSignatureTool& tool, std::string_view path,
                                          std::string_view expected_sha256);

// The identity a worker was configured with.
struct ConfiguredIdentity {
  std::string executable_path;
  std::string executable_sha256;
  std::optional<std::string> team_id;
  std::optional<runtime::ExecutableSource> source;

  // An unknown source text counts as no source.
  static ConfiguredIdentity of(const runtime::WorkerConfiguration& worker);
};

struct ExecutableIdentityDecision {
  enum class Kind : std::uint8_t {
    Unchanged,  // still the same file: keep everything
    Rejected,   // the executable cannot be accepted
    Updated,    // accept the identity below
  };
  Kind kind = Kind::Rejected;
  // Updated only.
  std::string executable_path;
  std::string executable_sha256;
  std::optional<std::string> executable_version;
  std::optional<runtime::ExecutableSource> executable_source;

  static ExecutableIdentityDecision unchanged() { return {Kind::Unchanged, {}, {}, {}, {}}; }
  static ExecutableIdentityDecision rejected() { return {Kind::Rejected, {}, {}, {}, {}}; }
  static ExecutableIdentityDecision updated(std::string path, std::string sha256,
                                            std::optional<std::string> version,
                                            std::optional<runtime::ExecutableSource> source) {
    return {Kind::Updated, std::move(path), std::move(sha256), std::move(version), source};
  }
  bool operator==(const ExecutableIdentityDecision&) const = default;
};

// Keeps, updates or refuses a configured executable given what is at its path now and the
// candidates detection found for its kind. A configured team id that is valid must be matched
// exactly by whatever is accepted; a missing executable may be replaced by a candidate (those
// from the configured source first), never by one at the configured path itself.
ExecutableIdentityDecision decide_executable_identity(
    const CodeSignatureTool& tool, const ConfiguredIdentity& configured,
    const ExecutableFileState& state, const std::vector<runtime::HarnessCandidate>& candidates);

}  // namespace quarn::trust
