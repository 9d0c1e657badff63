#include "attempts/file/file_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "scratch_dir.h"

namespace quarn::file_attempts {
namespace file_edit_test {

namespace fs = std::filesystem;
using quarn::testing::ScratchDir;

std::string quoted(const std::string& text) { return *json::write_compact(json::Value(text)); }

std::string envelope(const std::vector<std::pair<std::string, std::string>>& edits,
                     const std::string& extra = "") {
  std::string body = "{\"edits\":[";
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (i > 0) body += ",";
    body += "{\"old\":" + quoted(edits[i].first) + ",\"new\":" + quoted(edits[i].second) + "}";
  }
  return body + "]" + extra + "}";
}

EditEnvelope edits_of(std::vector<std::pair<std::string, std::string>> edits, bool all = false) {
  EditEnvelope envelope;
  for (auto& [old_text, new_text] : edits) envelope.edits.push_back({old_text, new_text});
  envelope.replace_all = all;
  return envelope;
}

FileWriteRequest edit_request(std::string path, std::optional<std::string> expected_hash = {}) {
  FileWriteRequest request;
  request.root_grant_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  request.relative_path = std::move(path);
  request.expected_hash = std::move(expected_hash);
  request.mode = "edit";
  return request;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool has_leftovers(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".quarn-write-")) return true;
  }
  return false;
}

const std::string kInvalid = "File edit envelope is invalid";
const std::string kCount = "File edit envelope must carry 1 to 64 edits";
const std::string kAnchors = "File edit anchors must be non-empty and must change the file";
const std::string kNotFound = "File edit anchor was not found";
const std::string kAmbiguous = "File edit anchor is ambiguous; pass replace_all or extend it";
const std::string kOutOfBounds = "File edit result is out of bounds";

TEST(FileEditEnvelope, ParsingAndChecks) {
  std::vector<std::pair<std::string, std::string>> many(64, {"a", "b"});
  std::vector<std::pair<std::string, std::string>> too_many(65, {"a", "b"});
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;
    bool replace_all = false;
  };
  const Case cases[] = {
      {"one edit", envelope({{"a", "b"}}), std::nullopt},
      {"whitespace around", " \n" + envelope({{"a", "b"}}) + "\t ", std::nullopt},
      {"64 edits", envelope(many), std::nullopt},
      {"replaceAll true", envelope({{"a", "b"}}, ",\"replaceAll\":true"), std::nullopt, true},
      {"replaceAll null", envelope({{"a", "b"}}, ",\"replaceAll\":null"), std::nullopt},
      {"largest replacement", envelope({{"a", std::string(1'000'000, 'b')}}), std::nullopt},
      {"0 edits", envelope({}), kCount},
      {"65 edits", envelope(too_many), kCount},
      // Refused at the 65th edit, before the rest is read (or checked).
      {"8 MiB of empty edits",
       [] {
         std::string body = "{\"edits\":[";
         while (body.size() < (8u << 20)) body += "{\"old\":\"\",\"new\":\"\"},";
         body.back() = ']';
         return body + "}";
       }(),
       kCount},
      {"anchor equals replacement", envelope({{"a", "a"}}), kAnchors},
      {"empty anchor", envelope({{"", "b"}}), kAnchors},
      {"replacement too long", envelope({{"a", std::string(1'000'001, 'b')}}), kAnchors},
      {"second edit bad", envelope({{"a", "b"}, {"c", "c"}}), kAnchors},
      {"replaceAll as text", envelope({{"a", "b"}}, ",\"replaceAll\":\"true\""), kInvalid},
      {"unknown key", envelope({{"a", "b"}}, ",\"dryRun\":true"), kInvalid},
      {"per-edit flag", "{\"edits\":[{\"old\":\"a\",\"new\":\"b\",\"replaceAll\":true}]}",
       kInvalid},
      {"repeated key", "{\"edits\":[{\"old\":\"a\",\"old\":\"c\",\"new\":\"b\"}]}", kInvalid},
      {"null anchor", "{\"edits\":[{\"old\":null,\"new\":\"b\"}]}", kInvalid},
      {"missing replacement", "{\"edits\":[{\"old\":\"a\"}]}", kInvalid},
      {"number as text", "{\"edits\":[{\"old\":\"a\",\"new\":1}]}", kInvalid},
      {"edits missing", "{\"replaceAll\":true}", kInvalid},
      {"edit not an object", "{\"edits\":[\"a\"]}", kInvalid},
      {"array form", "[[[\"a\",\"b\"]],null]", kInvalid},
      {"two values", envelope({{"a", "b"}}) + envelope({{"a", "b"}}), kInvalid},
      {"not JSON", "old=a new=b", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_edit_envelope(c.body);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), FileWriteRefusal::from_message(*c.error));
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(parsed->replace_all, c.replace_all);
    }
  }
  auto full = parse_edit_envelope(envelope(many));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->edits.size(), 64u);
  EXPECT_EQ(full->edits[63].old_text, "a");
  EXPECT_EQ(full->edits[63].new_text, "b");
}

TEST(FileEditText, AppliesInOrder) {
  struct Case {
    const char* name;
    std::string text;
    EditEnvelope envelope;
    std::string result;  // or the refusal message when `refused`
    std::uint64_t replacements = 0;
    std::uint64_t first_line = 0;
    bool refused = false;
  };
  const Case cases[] = {
      {"occurrences do not overlap", "aaa", edits_of({{"aa", "b"}}), "ba", 1, 1},
      {"ambiguous", "x y x", edits_of({{"x", "z"}}), kAmbiguous, 0, 0, true},
      {"replace all", "x y x", edits_of({{"x", "zz"}}, true), "zz y zz", 2, 1},
      {"replace all, once", "x y", edits_of({{"y", "w"}}, true), "x w", 1, 1},
      {"not found", "x y", edits_of({{"q", "w"}}), kNotFound, 0, 0, true},
      {"not found with replace all", "x y", edits_of({{"q", "w"}}, true), kNotFound, 0, 0, true},
      {"anchor on inserted text", "hello", edits_of({{"hello", "hello world"}, {"world", "there"}}),
       "hello there", 2, 1},
      {"replacement not rescanned", "ab", edits_of({{"a", "aa"}}, true), "aab", 1, 1},
      {"counts add up", "a-a-b", edits_of({{"a", "c"}, {"b", "c"}}, true), "c-c-c", 3, 1},
      {"third line", "one\ntwo\r\nthree target", edits_of({{"target", "goal"}}),
       "one\ntwo\r\nthree goal", 1, 3},
      {"carriage returns are not lines", "a\r\rb", edits_of({{"b", "c"}}), "a\r\rc", 1, 1},
      {"line of the first edit", "first\nsecond\nthird", edits_of({{"third", "3"}, {"first", "1"}}),
       "1\nsecond\n3", 2, 3},
      {"second edit fails", "alpha beta", edits_of({{"alpha", "A"}, {"gamma", "G"}}), kNotFound, 0,
       0, true},
      {"emptied", "abc", edits_of({{"abc", ""}}), kOutOfBounds, 0, 0, true},
      {"not UTF-8", "ok \xff", edits_of({{"ok", "fine"}}), "File edit target is not UTF-8 text", 0,
       0, true},
      {"surrogate", "ok \xed\xa0\x80", edits_of({{"ok", "fine"}}),
       "File edit target is not UTF-8 text", 0, 0, true},
      {"multibyte text", "caf\xc3\xa9 \xe6\x97\xa5", edits_of({{"\xe6\x97\xa5", "day"}}),
       "caf\xc3\xa9 day", 1, 1},
      {"exactly the largest result", std::string(8'388'600, 'a') + "b",
       edits_of({{"b", "12345678"}}), std::string(8'388'600, 'a') + "12345678", 1, 1},
      {"one byte over", std::string(8'388'600, 'a') + "b", edits_of({{"b", "123456789"}}),
       kOutOfBounds, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = apply_edits(c.envelope, c.text);
    if (c.refused) {
      ASSERT_FALSE(edited.has_value());
      EXPECT_EQ(edited.error(), FileWriteRefusal::from_message(c.result));
      continue;
    }
    ASSERT_TRUE(edited.has_value()) << edited.error().message;
    EXPECT_TRUE(edited->text == c.result);
    EXPECT_EQ(edited->applied.replacements, c.replacements);
    EXPECT_EQ(edited->applied.first_line, c.first_line);
  }
}

// Built in full, this result would be about 10^12 bytes: the refusal must come from the size
// computed in advance, or the allocation fails the test.
TEST(FileEditText, HugeGrowthIsRefusedBeforeBuilding) {
  const std::string text(1'048'576, 'a');
  auto edited = apply_edits(edits_of({{"a", std::string(1'000'000, 'b')}}, true), text);
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().message, kOutOfBounds);
}

class FileEdit : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string root = scratch.path().string();
};

TEST_F(FileEdit, EditsAndWritesTheFile) {
  const std::string original = "# Title\n\nold line\n";
  const std::string target = scratch.file("docs/readme.md", original);
  for (bool with_hash : {false, true}) {
    SCOPED_TRACE(with_hash);
    std::ofstream(target, std::ios::binary | std::ios::trunc) << original;
    std::optional<std::string> expected;
    if (with_hash) expected = sha256_hex(original);
    auto request = edit_request("docs/readme.md", expected);

    auto edits = apply_file_edits(root, request, envelope({{"old line", "new line"}}));
    ASSERT_TRUE(edits.has_value()) << edits.error().message;
    auto outcome = write_file_edits(root, request, *edits);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

    EXPECT_EQ(contents(target), "# Title\n\nnew line\n");
    EXPECT_EQ(outcome->previous_sha256, expected);
    EXPECT_EQ(*json::write_compact(write_result(*outcome, edits->applied)),
              "{\"created\":false,\"byteLength\":18,\"sha256\":\"" +
                  sha256_hex("# Title\n\nnew line\n") +
                  "\",\"previousSha256\":" + (with_hash ? "\"" + *expected + "\"" : "null") +
                  ",\"replacements\":1,\"firstLine\":3}");
  }
}

TEST_F(FileEdit, RefusalsBeforeAnythingIsWritten) {
  scratch.file("small.txt", "alpha beta\n");
  scratch.file("large.txt", std::string(1'048'577, 'a'));
  scratch.link("link.txt", "small.txt");
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::optional<std::string> expected_hash;
    FileWriteRefusal refusal;
  };
  const Case cases[] = {
      // Checked before the file is read, so a missing file does not decide.
      {"anchor equals replacement", "missing.txt", envelope({{"a", "a"}}), std::nullopt,
       FileWriteRefusal::from_message(kAnchors)},
      {"missing file", "missing.txt", envelope({{"a", "b"}}), std::nullopt,
       FileWriteRefusal::from_message("File is unavailable")},
      {"link", "link.txt", envelope({{"alpha", "b"}}), std::nullopt,
       FileWriteRefusal::from_message("File is unavailable")},
      {"above the read bound", "large.txt", envelope({{"a", "b"}}, ",\"replaceAll\":true"),
       std::nullopt, FileWriteRefusal::from_message("File exceeds the bounded read size")},
      {"missing parent", "nowhere/a.txt", envelope({{"a", "b"}}), std::nullopt,
       FileWriteRefusal::from_message("File path is unavailable")},
      {"stale expected hash", "small.txt", envelope({{"alpha", "A"}}), sha256_hex("older"),
       FileWriteRefusal{"File edit expected hash no longer matches", FileWriteCode::Conflict}},
      {"second edit fails", "small.txt", envelope({{"alpha", "A"}, {"gamma", "G"}}), std::nullopt,
       FileWriteRefusal::from_message(kNotFound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edits = apply_file_edits(root, edit_request(c.path, c.expected_hash), c.body);
    ASSERT_FALSE(edits.has_value());
    EXPECT_EQ(edits.error(), c.refusal);
  }
  EXPECT_EQ(contents(scratch / "small.txt"), "alpha beta\n");
  EXPECT_FALSE(fs::exists(scratch / "missing.txt"));
  EXPECT_FALSE(has_leftovers(scratch.path()));
}

// Another writer acts after the edit read the file and before its write: the edit must not
// overwrite that change, nor bring back a deleted file, whether or not the request named a hash.
TEST_F(FileEdit, ChangeAfterTheReadIsNotOverwritten) {
  struct Case {
    const char* name;
    bool with_hash;
    bool remove;
    std::string message;
  };
  const Case cases[] = {
      {"changed, no hash", false, false, "File write expected hash no longer matches"},
      {"changed, with hash", true, false, "File write expected hash no longer matches"},
      {"deleted, no hash", false, true, "File write expected an existing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string target = dir.file("list.txt", "one\ntwo\n");
    std::optional<std::string> expected;
    if (c.with_hash) expected = sha256_hex("one\ntwo\n");
    auto request = edit_request("list.txt", expected);
    auto edits = apply_file_edits(dir.path().string(), request, envelope({{"two", "2"}}));
    ASSERT_TRUE(edits.has_value()) << edits.error().message;

    if (c.remove) {
      fs::remove(target);
    } else {
      std::ofstream(target, std::ios::binary | std::ios::app) << "three\n";
    }
    auto outcome = write_file_edits(dir.path().string(), request, *edits);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), (FileWriteRefusal{c.message, FileWriteCode::Conflict}));
    EXPECT_EQ(fs::exists(target), !c.remove);
    if (!c.remove) {
      EXPECT_EQ(contents(target), "one\ntwo\nthree\n");
    }
    EXPECT_FALSE(has_leftovers(dir.path()));
  }
}

}  // namespace file_edit_test
}  // namespace quarn::file_attempts
