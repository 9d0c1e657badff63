#include "attempts/file/file_requests.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/ids.h"
#include "trust/claim_rules.h"

namespace quarn::file_attempts {
namespace file_requests_test {

using json::Value;
using Pointer = Value::json_pointer;
using namespace std::chrono_literals;

constexpr const char* kGrant = "0b6f6f3e-4a55-4c4e-9d51-2f1f0e7d8c11";
constexpr const char* kKeyId = "5f0c2a4e-8d1b-4f7a-b3c6-9e2d1a0f4b57";
constexpr const char* kContent = "c3a1d2e4-5b6f-4a78-9c0d-1e2f3a4b5c6d";
constexpr const char* kUser = "abcdef12-2222-4333-8444-5555555555ee";
constexpr const char* kAgent = "22222222-3333-4444-8555-666666666666";
constexpr const char* kRun = "33333333-4444-4555-8666-777777777777";
constexpr const char* kInvocation = "44444444-5555-4666-8777-888888888888";
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

const SystemTime kNow{std::chrono::seconds(1'800'000'000)};

std::string key_of(std::size_t bytes) {
  std::string raw;
  for (std::size_t i = 0; i < bytes; ++i) raw += static_cast<char>(i * 7 + 3);
  return base64url_encode(std::string_view(raw));
}

Value read_fixture() {
  Value v = Value::object();
  v["rootGrantId"] = kGrant;
  v["relativePath"] = "src/main.rs";
  v["relay"] = {{"keyId", kKeyId},
                {"algorithm", "x25519-hkdf-sha256-aes-256-gcm"},
                {"publicKey", key_of(32)}};
  return v;
}

Value search_fixture() {
  Value v = read_fixture();
  v.erase("relativePath");
  v["search"] = {{"kind", "glob"}, {"pattern", "*.rs"}};
  return v;
}

Value write_fixture() {
  Value v = Value::object();
  v["rootGrantId"] = kGrant;
  v["relativePath"] = "notes/todo.txt";
  v["content"] = {{"contentId", kContent},
                  {"sha256", kDigest},
                  {"byteLength", 12},
                  {"mediaType", "text/plain"},
                  {"audience",
                   {{"userId", kUser},
                    {"agentId", kAgent},
                    {"runId", kRun},
                    {"invocationId", kInvocation},
                    {"operation", "file.write"}}},
                  {"expiresAt", format_rfc3339(kNow + 60s)}};
  v["expectedHash"] = kDigest;
  v["mode"] = "replace";
  return v;
}

Value envelope_fixture() {
  return {{"schemaVersion", 1},
          {"operation", "file.write"},
          {"userId", kUser},
          {"agentId", kAgent},
          {"runId", kRun}};
}

using Mutation = std::function<void(Value&)>;

Mutation set(std::string pointer, Value value) {
  return [=](Value& v) { v[Pointer(pointer)] = value; };
}
Mutation erase(std::string pointer) {
  return [=](Value& v) {
    Pointer p(pointer);
    v[p.parent_pointer()].erase(p.back());
  };
}
Mutation both(Mutation a, Mutation b) {
  return [=](Value& v) {
    a(v);
    b(v);
  };
}

struct Case {
  const char* name;
  Mutation mutate;
  bool valid;
};

TEST(FileReadRequest, DecodesEveryMember) {
  Value v = read_fixture();
  v["range"] = {{"start", 10}, {"end", 20}};
  auto request = read_request_from(v);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->root_grant_id, kGrant);
  EXPECT_EQ(request->relative_path, "src/main.rs");
  EXPECT_EQ(request->relay.key_id, kKeyId);
  ASSERT_TRUE(request->range.has_value());
  EXPECT_EQ(request->range->start, 10u);
  EXPECT_EQ(request->range->end, 20u);
  EXPECT_FALSE(request->search.has_value());
  EXPECT_FALSE(request->image.has_value());
  auto key = trust::relay_public_key(request->relay);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[0], 3);
  EXPECT_EQ((*key)[31], static_cast<std::uint8_t>(31 * 7 + 3));

  auto search = read_request_from(search_fixture());
  ASSERT_TRUE(search.has_value());
  ASSERT_TRUE(search->search.has_value());
  EXPECT_EQ(std::get<SearchCommand::Glob>(search->search->command).pattern, "*.rs");
}

TEST(FileReadRequest, RuleTable) {
  std::string key = key_of(32);
  std::string leftover = key;
  // The last of 43 characters carries two spare bits; the next alphabet letter sets one.
  leftover.back() = static_cast<char>(leftover.back() + 1);
  const Case cases[] = {
      {"plain read", [](Value&) {}, true},
      {"search read", [](Value& v) { v = search_fixture(); }, true},
      {"both path and search", set("/search", {{"kind", "glob"}, {"pattern", "*"}}), false},
      {"neither path nor search", erase("/relativePath"), false},
      {"null path counts as absent", set("/relativePath", nullptr), false},
      {"null path beside a search",
       [](Value& v) {
         v = search_fixture();
         v["relativePath"] = nullptr;
       },
       true},
      // image previews
      {"image true", set("/image", true), true},
      {"image null", set("/image", nullptr), true},
      {"image false", set("/image", false), false},
      {"image with a range", both(set("/image", true), set("/range", {{"start", 0}, {"end", 10}})),
       false},
      {"image as a string", set("/image", "true"), false},
      {"search with image true",
       [](Value& v) {
         v = search_fixture();
         v["image"] = true;
       },
       false},
      {"search with image false",
       [](Value& v) {
         v = search_fixture();
         v["image"] = false;
       },
       false},
      {"search with image null",
       [](Value& v) {
         v = search_fixture();
         v["image"] = nullptr;
       },
       true},
      {"search with a range",
       [](Value& v) {
         v = search_fixture();
         v["range"] = {{"start", 0}, {"end", 1}};
       },
       false},
      {"search that breaks its bounds",
       [](Value& v) {
         v = search_fixture();
         v["search"]["limit"] = 0;
       },
       false},
      {"search with an unknown member",
       [](Value& v) {
         v = search_fixture();
         v["search"]["mode"] = "content";
       },
       false},
      // ranges
      {"range of 1 MiB", set("/range", {{"start", 0}, {"end", 1048576}}), true},
      {"range one byte over", set("/range", {{"start", 0}, {"end", 1048577}}), false},
      {"range of 1 MiB further in", set("/range", {{"start", 5}, {"end", 1048581}}), true},
      {"empty range", set("/range", {{"start", 7}, {"end", 7}}), false},
      {"reversed range", set("/range", {{"start", 8}, {"end", 7}}), false},
      {"range at the top of 64 bits",
       set("/range", {{"start", 18446744073709551614ull}, {"end", 18446744073709551615ull}}), true},
      {"range null", set("/range", nullptr), true},
      {"range without end", set("/range", {{"start", 0}}), false},
      {"range with a string", set("/range", {{"start", "0"}, {"end", 1}}), false},
      {"range with a fraction", set("/range", {{"start", 0}, {"end", 1.0}}), false},
      {"range with a negative", set("/range", {{"start", -1}, {"end", 1}}), false},
      {"range with an extra key", set("/range", {{"start", 0}, {"end", 1}, {"length", 1}}), false},
      // relay recipient
      {"padded key", set("/relay/publicKey", key + "="), false},
      {"31-byte key", set("/relay/publicKey", key_of(31)), false},
      {"33-byte key", set("/relay/publicKey", key_of(33)), false},
      {"key with spare bits set", set("/relay/publicKey", leftover), false},
      {"key in the standard alphabet", set("/relay/publicKey", "+" + key.substr(1)), false},
      {"algorithm in capitals", set("/relay/algorithm", "X25519-HKDF-SHA256-AES-256-GCM"), false},
      {"other algorithm", set("/relay/algorithm", "x25519-hkdf-sha256-chacha20"), false},
      {"key id not a UUID", set("/relay/keyId", "relay-key-1"), false},
      {"key id braced", set("/relay/keyId", std::string("{") + kKeyId + "}"), true},
      {"unknown key in relay", set("/relay/note", "x"), false},
      {"relay missing", erase("/relay"), false},
      {"relay null", set("/relay", nullptr), false},
      // top level
      {"unknown top-level key", set("/priority", 1), false},
      {"grant id not a UUID", set("/rootGrantId", "grant-1"), false},
      {"grant id as a number", set("/rootGrantId", 7), false},
      {"grant id null", set("/rootGrantId", nullptr), false},
      {"absolute path", set("/relativePath", "/etc/passwd"), false},
      {"path that climbs", set("/relativePath", "src/../../x"), false},
      {"request not an object", [](Value& v) { v = Value::array(); }, false},
  };
  for (const auto& c : cases) {
    Value v = read_fixture();
    c.mutate(v);
    auto result = read_request_from(v);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(message(result.error()), "File read request is invalid") << c.name;
    }
  }
}

TEST(FileWriteRequest, DecodesEveryMember) {
  auto request = write_request_from(write_fixture(), envelope_fixture(), kInvocation, kNow);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->relative_path, "notes/todo.txt");
  EXPECT_EQ(request->content.content_id, kContent);
  EXPECT_EQ(request->content.sha256, kDigest);
  EXPECT_EQ(request->content.byte_length, 12u);
  EXPECT_EQ(request->content.audience.run_id, kRun);
  EXPECT_EQ(request->content.audience.invocation_id, kInvocation);
  EXPECT_EQ(request->expected_hash, kDigest);
  EXPECT_FALSE(request->is_edit());
  EXPECT_EQ(request->expected_media_type(), "text/plain");

  Value edit = write_fixture();
  edit["mode"] = "edit";
  edit["content"]["mediaType"] = "application/json";
  auto edit_request = write_request_from(edit, envelope_fixture(), kInvocation, kNow);
  ASSERT_TRUE(edit_request.has_value());
  EXPECT_TRUE(edit_request->is_edit());
  EXPECT_EQ(edit_request->expected_media_type(), "application/json");
}

TEST(FileWriteRequest, RuleTable) {
  const Case cases[] = {
      {"as built", [](Value&) {}, true},
      // content length
      {"byteLength 0", set("/content/byteLength", 0), false},
      {"byteLength 1", set("/content/byteLength", 1), true},
      {"byteLength 8 MiB", set("/content/byteLength", 8388608), true},
      {"byteLength 8 MiB + 1", set("/content/byteLength", 8388609), false},
      {"byteLength at the top of 64 bits", set("/content/byteLength", 18446744073709551615ull),
       false},
      {"byteLength as a string", set("/content/byteLength", "12"), false},
      {"byteLength as 1.0", set("/content/byteLength", 1.0), false},
      {"byteLength negative", set("/content/byteLength", -12), false},
      // mode and media type
      {"edit with text/plain", set("/mode", "edit"), false},
      {"edit with application/json",
       both(set("/mode", "edit"), set("/content/mediaType", "application/json")), true},
      {"no mode with application/json",
       both(erase("/mode"), set("/content/mediaType", "application/json")), false},
      {"no mode with text/plain", erase("/mode"), true},
      {"null mode with text/plain", set("/mode", nullptr), true},
      {"Edit in capitals",
       both(set("/mode", "Edit"), set("/content/mediaType", "application/json")), false},
      {"unknown mode", set("/mode", "append"), false},
      {"media type with parameters", set("/content/mediaType", "text/plain; charset=utf-8"), false},
      // hashes and ids
      {"expectedHash null", set("/expectedHash", nullptr), true},
      {"expectedHash absent", erase("/expectedHash"), true},
      {"expectedHash in capitals",
       set("/expectedHash", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
       false},
      {"expectedHash too short", set("/expectedHash", std::string(kDigest).substr(1)), false},
      {"content digest in capitals",
       set("/content/sha256", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
       false},
      {"content id not a UUID", set("/content/contentId", "content-9"), false},
      {"content id as a URN", set("/content/contentId", std::string("urn:uuid:") + kContent), true},
      {"grant id not a UUID", set("/rootGrantId", "grant"), false},
      {"path with a tab", set("/relativePath", "a\tb.txt"), false},
      {"path null", set("/relativePath", nullptr), false},
      {"path missing", erase("/relativePath"), false},
      // expiry
      {"expiry equal to now", set("/content/expiresAt", format_rfc3339(kNow)), false},
      {"expiry equal to now in another offset",
       set("/content/expiresAt", "2027-01-15T10:00:00+02:00"), false},
      {"expiry a nanosecond ahead", set("/content/expiresAt", format_rfc3339(kNow + 1ns)), true},
      {"expiry a minute ahead", set("/content/expiresAt", format_rfc3339(kNow + 60s)), true},
      {"expiry past", set("/content/expiresAt", format_rfc3339(kNow - 1s)), false},
      {"expiry without offset", set("/content/expiresAt", "2030-01-01T00:00:00"), false},
      {"expiry not a date", set("/content/expiresAt", "tomorrow"), false},
      // audience
      {"audience operation file.read", set("/content/audience/operation", "file.read"), false},
      {"audience invocation differs",
       set("/content/audience/invocationId", "44444444-5555-4666-8777-888888888889"), false},
      {"audience user braced, envelope plain",
       set("/content/audience/userId", std::string("{") + kUser + "}"), false},
      {"audience user not a UUID", set("/content/audience/userId", "user-1"), false},
      {"unknown key in audience", set("/content/audience/team", "t"), false},
      {"audience missing a member", erase("/content/audience/runId"), false},
      {"unknown key in content", set("/content/encoding", "utf-8"), false},
      {"unknown top-level key", set("/overwrite", true), false},
      {"content null", set("/content", nullptr), false},
  };
  for (const auto& c : cases) {
    Value v = write_fixture();
    c.mutate(v);
    auto result = write_request_from(v, envelope_fixture(), kInvocation, kNow);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(message(result.error()), "File write request is invalid") << c.name;
    }
  }
}

TEST(FileWriteRequest, AudienceMustMatchTheEnvelopeByteForByte) {
  std::string upper_user = kUser;
  for (char& ch : upper_user) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"same values", [](Value&) {}, true},
      {"user in capitals", set("/userId", upper_user), false},
      {"run missing", erase("/runId"), false},
      {"agent as a number", set("/agentId", 7), false},
      {"run null", set("/runId", nullptr), false},
      {"envelope is an array", [](Value& v) { v = Value::array(); }, false},
  };
  for (const auto& c : cases) {
    Value envelope = envelope_fixture();
    c.mutate(envelope);
    auto result = write_request_from(write_fixture(), envelope, kInvocation, kNow);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
  }
}

}  // namespace file_requests_test
}  // namespace quarn::file_attempts
