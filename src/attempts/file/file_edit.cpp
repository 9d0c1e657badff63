#include "attempts/file/file_edit.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "attempts/file/file_read.h"
#include "common/crypto.h"
#include "common/unicode.h"

namespace quarn::file_attempts {
namespace {

constexpr std::string_view kEnvelopeInvalid = "File edit envelope is invalid";
constexpr std::string_view kEditCount = "File edit envelope must carry 1 to 64 edits";
constexpr std::string_view kAnchorsInvalid =
    "File edit anchors must be non-empty and must change the file";
constexpr std::string_view kEditHashMismatch = "File edit expected hash no longer matches";
constexpr std::string_view kNotUtf8 = "File edit target is not UTF-8 text";
constexpr std::string_view kAnchorNotFound = "File edit anchor was not found";
constexpr std::string_view kAnchorAmbiguous =
    "File edit anchor is ambiguous; pass replace_all or extend it";
constexpr std::string_view kResultOutOfBounds = "File edit result is out of bounds";

FileWriteRefusal edit_refusal(std::string_view message) {
  return FileWriteRefusal::from_message(std::string(message));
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
  // Reading stops at the edit after the last allowed one, so a long list of small edits is
  // refused without building it.
  json::ReadOptions options;
  options.max_array_items = kMaxEdits;
  auto document = json::parse_strict(body, options);
  if (!document) {
    return std::unexpected(edit_refusal(
        document.error().message == json::kTooManyArrayItems ? kEditCount : kEnvelopeInvalid));
  }
  EditEnvelope envelope;
  json::ObjectReader reader(*document, json::Unknown::Reject);
  const json::Value& edits = reader.array("edits");
  envelope.replace_all = reader.optional_boolean("replaceAll").value_or(false);
  if (!reader.finish()) return std::unexpected(edit_refusal(kEnvelopeInvalid));
  envelope.edits.reserve(std::min(edits.size(), kMaxEdits + 1));
  for (const json::Value& item : edits) {
    json::ObjectReader edit(item, json::Unknown::Reject);
    EditOperation operation;
    operation.old_text = edit.string("old");
    operation.new_text = edit.string("new");
    if (!edit.finish()) return std::unexpected(edit_refusal(kEnvelopeInvalid));
    envelope.edits.push_back(std::move(operation));
  }

  if (envelope.edits.empty() || envelope.edits.size() > kMaxEdits) {
    return std::unexpected(edit_refusal(kEditCount));
  }
  for (const EditOperation& edit : envelope.edits) {
    if (edit.old_text.empty() || edit.old_text == edit.new_text ||
        edit.new_text.size() > kMaxEditReplacementBytes) {
      return std::unexpected(edit_refusal(kAnchorsInvalid));
    }
  }
  return envelope;
}

std::expected<EditedText, FileWriteRefusal> apply_edits(const EditEnvelope& envelope,
                                                        std::string_view current) {
  if (!unicode::is_valid_utf8(current)) return std::unexpected(edit_refusal(kNotUtf8));
  EditedText result;
  result.text.assign(current);
  for (const EditOperation& edit : envelope.edits) {
    const std::string_view text = result.text;
    const std::string_view old_text = edit.old_text;
    const std::string_view new_text = edit.new_text;

    // Count occurrences; matches do not overlap. Without replaceAll a second one is all that
    // needs to be known.
    const std::size_t first = find_anchor(text, old_text, 0);
    if (first == std::string_view::npos) return std::unexpected(edit_refusal(kAnchorNotFound));
    std::uint64_t count = 1;
    for (std::size_t at = find_anchor(text, old_text, first + old_text.size());
         at != std::string_view::npos; at = find_anchor(text, old_text, at + old_text.size())) {
      ++count;
      if (!envelope.replace_all) return std::unexpected(edit_refusal(kAnchorAmbiguous));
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
    if (length > kMaxEditResultBytes) return std::unexpected(edit_refusal(kResultOutOfBounds));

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
    return std::unexpected(edit_refusal(kResultOutOfBounds));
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
  auto bytes = read_file(root, read);
  if (!bytes) {
    // The read's own words: a missing file, a link or a file above the bound say why.
    return std::unexpected(FileWriteRefusal::from_message(std::string(message(bytes.error()))));
  }

  FileEdits edits;
  edits.base_sha256 = sha256_hex(*bytes);
  if (request.expected_hash && *request.expected_hash != edits.base_sha256) {
    return std::unexpected(
        FileWriteRefusal{std::string(kEditHashMismatch), FileWriteCode::Conflict});
  }
  auto edited = apply_edits(*envelope, *bytes);
  if (!edited) return std::unexpected(edited.error());
  edits.text = std::move(edited->text);
  edits.applied = edited->applied;
  return edits;
}

std::expected<FileWriteOutcome, FileWriteRefusal> write_file_edits(
    std::string_view root, const FileWriteRequest& request, const FileEdits& edits,
    const std::function<bool()>& revoked) {
  return write_file_atomic_over(root, request, edits.text, edits.base_sha256, revoked);
}

json::Value write_result(const FileWriteOutcome& outcome, const AppliedEdits& applied) {
  return write_result(outcome, applied.replacements, applied.first_line);
}

}  // namespace quarn::file_attempts
