#include "attempts/file/file_edit.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "attempts/file/file_rules.h"
#include "common/crypto.h"

namespace quarn::file_attempts {
namespace {

constexpr std::string_view kEnvelopeInvalid = "File edit envelope is invalid";
constexpr std::string_view kEditCount = "File edit envelope must carry 1 to 64 edits";
constexpr std::string_view kAnchorsInvalid =
    "File edit anchors must be non-empty and must change the file";
constexpr std::string_view kExpectedHashMismatch = "File edit expected hash no longer matches";
constexpr std::string_view kNotUtf8 = "File edit target is not UTF-8 text";
constexpr std::string_view kAnchorNotFound = "File edit anchor was not found";
constexpr std::string_view kAnchorAmbiguous =
    "File edit anchor is ambiguous; pass replace_all or extend it";
constexpr std::string_view kResultOutOfBounds = "File edit result is out of bounds";

FileWriteRefusal failed(std::string_view message) {
  return FileWriteRefusal::from_message(std::string(message));
}

// ---- The current file, read within the bound of a plain read. ----

constexpr std::size_t kReadBound = 1'048'576;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::expected<std::string, std::string> read_current_file(std::string_view root,
                                                          const FileReadRequest& request) {
  using std::unexpected;
  if (!request.relative_path) return unexpected("File read request has no path");
  const std::string& relative = *request.relative_path;
  if (!validate_relative_path(relative)) return unexpected("File path is invalid");
  if (root.find('\0') != std::string_view::npos) return unexpected("File root is unavailable");
  const std::string root_path(root);
  std::unique_ptr<char, decltype(&::free)> canonical(::realpath(root_path.c_str(), nullptr),
                                                     &::free);
  if (!canonical) return unexpected("File root is unavailable");
  if (root_path != canonical.get()) return unexpected("File root identity changed");
  UniqueFd dir(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!dir || ::fstat(dir.get(), &status) != 0) return unexpected("File root is unavailable");
  const dev_t device = status.st_dev;

  std::size_t start = 0;
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos;
       start = slash + 1) {
    const std::string name = relative.substr(start, slash - start);
    UniqueFd next(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &status) != 0) return unexpected("File path is unavailable");
    if (status.st_dev != device || !S_ISDIR(status.st_mode)) {
      return unexpected("File path crossed an unauthorized mount");
    }
    dir = std::move(next);
  }
  const std::string name = relative.substr(start);
  UniqueFd file(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file || ::fstat(file.get(), &status) != 0) return unexpected("File is unavailable");
  if (status.st_dev != device || !S_ISREG(status.st_mode)) {
    return unexpected("File is not a regular file in the authorized root");
  }
  if (status.st_size > static_cast<off_t>(kReadBound)) {
    return unexpected("File exceeds the bounded read size");
  }
  // One byte beyond the bound shows a file that grew after its status was read.
  std::string bytes(kReadBound + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::pread(file.get(), bytes.data() + filled, bytes.size() - filled,
                        static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected("File read failed");
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kReadBound) return unexpected("File exceeds the bounded read size");
  bytes.resize(filled);
  bytes.shrink_to_fit();
  return bytes;
}

// ---- Text ----

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    if ((*p & 0xE0) == 0xC0) {
      length = 2;
      code = *p & 0x1F;
    } else if ((*p & 0xF0) == 0xE0) {
      length = 3;
      code = *p & 0x0F;
    } else if ((*p & 0xF8) == 0xF0) {
      length = 4;
      code = *p & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    p += length;
  }
  return true;
}

// Position of `needle` in `haystack` at or after `from`. memmem is linear in the text whatever
// the anchor, so an anchor built to defeat naive matching cannot stall an edit.
std::size_t find_anchor(std::string_view haystack, std::string_view needle, std::size_t from) {
  const void* hit =
      ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

}  // namespace

std::expected<EditEnvelope, FileWriteRefusal> parse_edit_envelope(std::string_view body) {
  auto document = json::parse_strict(body);
  if (!document) return std::unexpected(failed(kEnvelopeInvalid));
  EditEnvelope envelope;
  json::ObjectReader reader(*document, json::Unknown::Reject);
  const json::Value& edits = reader.array("edits");
  envelope.replace_all = reader.optional_boolean("replaceAll").value_or(false);
  if (!reader.finish()) return std::unexpected(failed(kEnvelopeInvalid));
  envelope.edits.reserve(std::min(edits.size(), kMaxEdits + 1));
  for (const json::Value& item : edits) {
    json::ObjectReader edit(item, json::Unknown::Reject);
    EditOperation operation;
    operation.old_text = edit.string("old");
    operation.new_text = edit.string("new");
    if (!edit.finish()) return std::unexpected(failed(kEnvelopeInvalid));
    envelope.edits.push_back(std::move(operation));
  }

  if (envelope.edits.empty() || envelope.edits.size() > kMaxEdits) {
    return std::unexpected(failed(kEditCount));
  }
  for (const EditOperation& edit : envelope.edits) {
    if (edit.old_text.empty() || edit.old_text == edit.new_text ||
        edit.new_text.size() > kMaxEditReplacementBytes) {
      return std::unexpected(failed(kAnchorsInvalid));
    }
  }
  return envelope;
}

std::expected<EditedText, FileWriteRefusal> apply_edits(const EditEnvelope& envelope,
                                                        std::string_view current) {
  if (!is_utf8(current)) return std::unexpected(failed(kNotUtf8));
  EditedText result;
  result.text.assign(current);
  for (const EditOperation& edit : envelope.edits) {
    const std::string_view text = result.text;
    const std::string_view old_text = edit.old_text;
    const std::string_view new_text = edit.new_text;

    // Count occurrences; matches do not overlap. Without replaceAll a second one is all that
    // needs to be known.
    const std::size_t first = find_anchor(text, old_text, 0);
    if (first == std::string_view::npos) return std::unexpected(failed(kAnchorNotFound));
    std::uint64_t count = 1;
    for (std::size_t at = find_anchor(text, old_text, first + old_text.size());
         at != std::string_view::npos; at = find_anchor(text, old_text, at + old_text.size())) {
      ++count;
      if (!envelope.replace_all) return std::unexpected(failed(kAnchorAmbiguous));
    }

    if (!result.applied.first_line) {
      result.applied.first_line =
          1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + first, '\n'));
    }

    // The size of the result is known before it is built: an over-long one is never allocated.
    // Sizes stay far below 2^64 (8 MiB of text, anchors and replacements of at most 8 MiB).
    const std::uint64_t replaced = envelope.replace_all ? count : 1;
    const std::uint64_t length =
        text.size() - replaced * old_text.size() + replaced * new_text.size();
    if (length > kMaxEditResultBytes) return std::unexpected(failed(kResultOutOfBounds));

    std::string next;
    next.reserve(length);
    std::size_t copied = 0;
    for (std::size_t at = first; at != std::string_view::npos;
         at = envelope.replace_all ? find_anchor(text, old_text, copied) : std::string_view::npos) {
      next.append(text.substr(copied, at - copied));
      next.append(new_text);
      copied = at + old_text.size();
    }
    next.append(text.substr(copied));
    result.text = std::move(next);
    result.applied.replacements += replaced;
  }
  if (result.text.empty() || result.text.size() > kMaxEditResultBytes) {
    return std::unexpected(failed(kResultOutOfBounds));
  }
  return result;
}

std::expected<FileEdits, FileWriteRefusal> apply_file_edits(std::string_view root,
                                                            const FileWriteRequest& request,
                                                            std::string_view content) {
  auto envelope = parse_edit_envelope(content);
  if (!envelope) return std::unexpected(envelope.error());

  // The edits read the file as a plain read would: the same grant and path, nothing sealed.
  FileReadRequest read;
  read.root_grant_id = request.root_grant_id;
  read.relative_path = request.relative_path;
  auto bytes = read_current_file(root, read);
  if (!bytes) return std::unexpected(FileWriteRefusal::from_message(std::move(bytes.error())));

  FileEdits edits;
  edits.base_sha256 = sha256_hex(*bytes);
  if (request.expected_hash && *request.expected_hash != edits.base_sha256) {
    return std::unexpected(
        FileWriteRefusal{std::string(kExpectedHashMismatch), FileWriteCode::Conflict});
  }
  auto edited = apply_edits(*envelope, *bytes);
  if (!edited) return std::unexpected(edited.error());
  edits.text = std::move(edited->text);
  edits.applied = edited->applied;
  return edits;
}

std::expected<FileWriteOutcome, FileWriteRefusal> write_file_edits(std::string_view root,
                                                                   const FileWriteRequest& request,
                                                                   const FileEdits& edits) {
  return write_file_atomic_over(root, request, edits.text, edits.base_sha256);
}

json::Value write_result(const FileWriteOutcome& outcome, const AppliedEdits& applied) {
  return write_result(outcome, applied.replacements, applied.first_line);
}

}  // namespace quarn::file_attempts
