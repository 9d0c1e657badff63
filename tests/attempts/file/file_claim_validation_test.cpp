#include "attempts/file/file_claim_validation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "trust/claim_rules.h"
#include "common/ids.h"

namespace quarn::file_attempts {
namespace file_claim_validation_test {

using json::Value;
using Error = ClaimValidationError;
using namespace std::chrono_literals;

constexpr const char* kProvider = "7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01";
constexpr const char* kWorker = "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10";
constexpr const char* kAttemptId = "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b";
constexpr const char* kInvocation = "44444444-5555-4666-8777-888888888888";
constexpr const char* kGrant = "0b6f6f3e-4a55-4c4e-9d51-2f1f0e7d8c11";
constexpr const char* kUser = "abcdef12-2222-4333-8444-5555555555ee";
constexpr const char* kAgent = "22222222-3333-4444-8555-666666666666";
constexpr const char* kRun = "33333333-4444-4555-8666-777777777777";
constexpr const char* kRoot = "/home/u/project";
const std::string kRequestHash(64, 'a');
const std::string kDigest(64, 'd');
const SystemTime kNow{std::chrono::seconds(1'800'000'000)};

class CountingClock final : public Clock {
 public:
  SystemTime now() const override {
    ++reads;
    return kNow;
  }
  SteadyTime steady_now() const override { return {}; }
  mutable int reads = 0;
};

Value relay() {
  return {{"keyId", "5f0c2a4e-8d1b-4f7a-b3c6-9e2d1a0f4b57"},
          {"algorithm", "x25519-hkdf-sha256-aes-256-gcm"},
          {"publicKey", base64url_encode(std::string_view(std::string(32, '\x07')))}};
}

Value read_request() {
  return {{"rootGrantId", kGrant}, {"relativePath", "src/main.c"}, {"relay", relay()}};
}

Value write_request() {
  return {{"rootGrantId", kGrant},
          {"relativePath", "notes/todo.txt"},
          {"content",
           {{"contentId", "c3a1d2e4-5b6f-4a78-9c0d-1e2f3a4b5c6d"},
            {"sha256", kDigest},
            {"byteLength", 12},
            {"mediaType", "text/plain"},
            {"audience",
             {{"userId", kUser},
              {"agentId", kAgent},
              {"runId", kRun},
              {"invocationId", kInvocation},
              {"operation", "file.write"}}},
            {"expiresAt", format_rfc3339(kNow + 60s)}}}};
}

Value resource(const std::string& path, const std::string& access) {
  return {{"grantId", kGrant},
          {"generation", 7},
          {"resourceFingerprint", trust::canonical_root_fingerprint(path, access)},
          {"resource", {{"kind", "root"}, {"canonicalPath", path}, {"access", access}}}};
}

// A valid claim of `operation` ("file.read" or "file.write") under a grant of `access`.
Value claim(const std::string& operation, const std::string& access) {
  const bool write = operation == "file.write";
  Value envelope = {{"schemaVersion", 1},
                    {"operation", operation},
                    {"request", write ? write_request() : read_request()}};
  if (write) {
    envelope["userId"] = kUser;
    envelope["agentId"] = kAgent;
    envelope["runId"] = kRun;
  }
  return {{"outcome", "claimed"},
          {"invocation",
           {{"id", kInvocation},
            {"providerRegistrationId", kProvider},
            {"operation", operation},
            {"payloadHash", kRequestHash}}},
          {"attempt",
           {{"attemptId", kAttemptId},
            {"providerRegistrationId", kProvider},
            {"workerInstanceId", kWorker},
            {"requestHash", kRequestHash},
            {"reconciliationHash", kDigest}}},
          {"authorityEnvelope", envelope},
          {"authorityResources", Value::array({resource(kRoot, access)})}};
}

std::expected<std::optional<ValidatedClaim>, ClaimValidationError> validate(
    const Value& reply, const CountingClock& clock = CountingClock()) {
  auto response = trust::read_claim_response<trust::RootResource>(
      reply.dump(), trust::kFileClaims.shape, trust::read_root_resource);
  if (!response) throw std::runtime_error("unreadable fixture: " + response.error().message);
  // A relative entry (a hand-edited configuration) must still not admit a relative root.
  const std::vector<std::string> shared = {"/home/u/other", kRoot, "home/u/project"};
  return validate_claim(std::move(*response), kProvider, kWorker, shared, clock);
}

Value& request_of(Value& v) { return v["authorityEnvelope"]["request"]; }
Value& root_resource(Value& v) { return v["authorityResources"][0]; }

TEST(FileClaimValidation, MessagesAreFixed) {
  const std::pair<Error, const char*> texts[] = {
      {Error::OmittedInvocation, "File attempt claim omitted invocation"},
      {Error::OmittedAttempt, "File attempt claim omitted attempt"},
      {Error::OmittedAuthority, "File attempt claim omitted authority"},
      {Error::IdentityInvalid, "File attempt claim identity is invalid"},
      {Error::RequestUnavailable, "File attempt request is unavailable"},
      {Error::ReadRequestInvalid, "File read request is invalid"},
      {Error::WriteRequestInvalid, "File write request is invalid"},
      {Error::AuthorityResourceInvalid, "File attempt authority resource is invalid"},
      {Error::RootNotLocallyAuthorized, "File attempt root is not locally authorized"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(message(error), text);
}

TEST(FileClaimValidation, ValidReadAndWrite) {
  auto read = validate(claim("file.read", "read"));
  ASSERT_TRUE(read && *read) << (read ? "nothing claimed" : message(read.error()));
  EXPECT_EQ((*read)->attempt.attempt_id, kAttemptId);
  EXPECT_EQ((*read)->root, kRoot);
  ASSERT_TRUE(std::holds_alternative<FileReadRequest>((*read)->request));
  EXPECT_EQ(std::get<FileReadRequest>((*read)->request).relative_path, "src/main.c");

  CountingClock clock;
  auto write = validate(claim("file.write", "write"), clock);
  ASSERT_TRUE(write && *write) << (write ? "nothing claimed" : message(write.error()));
  ASSERT_TRUE(std::holds_alternative<FileWriteRequest>((*write)->request));
  EXPECT_EQ(std::get<FileWriteRequest>((*write)->request).relative_path, "notes/todo.txt");
  EXPECT_EQ(clock.reads, 1);
}

TEST(FileClaimValidation, NothingClaimedLooksAtNothingElse) {
  Value v = claim("file.read", "read");
  v["outcome"] = "none";
  v["attempt"]["workerInstanceId"] = "someone else";
  v.erase("invocation");
  auto result = validate(v);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
}

// Each case breaks one or more rules; the first rule in the fixed order decides.
TEST(FileClaimValidation, RefusalTable) {
  using Change = std::function<void(Value&)>;
  struct Case {
    const char* name;
    const char* operation;
    const char* access;
    Change change;
    std::optional<Error> error;
  };
  const Case cases[] = {
      // The shared claim checks, in order.
      {"no invocation nor attempt", "file.read", "read",
       [](Value& v) { v.erase("invocation"), v.erase("attempt"); }, Error::OmittedInvocation},
      {"no attempt nor envelope", "file.read", "read",
       [](Value& v) { v.erase("attempt"), v.erase("authorityEnvelope"); }, Error::OmittedAttempt},
      {"no envelope", "file.read", "read", [](Value& v) { v.erase("authorityEnvelope"); },
       Error::OmittedAuthority},
      {"worker differs in case, request missing", "file.read", "read",
       [](Value& v) {
         v["attempt"]["workerInstanceId"] = "1B6F3A52-4F0E-4D8B-8A7E-5C2E9D3F4A10";
         v["authorityEnvelope"].erase("request");
       },
       Error::IdentityInvalid},
      {"operation not a file operation", "file.read", "read",
       [](Value& v) {
         v["invocation"]["operation"] = "file.delete";
         v["authorityEnvelope"]["operation"] = "file.delete";
       },
       Error::IdentityInvalid},
      {"attempt id with an upper-case URN prefix", "file.read", "read",
       [](Value& v) { v["attempt"]["attemptId"] = std::string("URN:UUID:") + kAttemptId; },
       Error::IdentityInvalid},
      {"invocation id as a URN of 32 digits, request missing", "file.read", "read",
       [](Value& v) {
         v["invocation"]["id"] = "urn:uuid:44444444555546668777888888888888";
         v["authorityEnvelope"].erase("request");
       },
       Error::IdentityInvalid},
      {"invocation id in capitals", "file.read", "read",
       [](Value& v) { v["invocation"]["id"] = "44444444-5555-4666-8777-88888888888A"; },
       std::nullopt},
      {"invocation id in braces", "file.read", "read",
       [](Value& v) { v["invocation"]["id"] = std::string("{") + kInvocation + "}"; },
       std::nullopt},
      {"invocation id of 32 digits", "file.read", "read",
       [](Value& v) { v["invocation"]["id"] = "44444444555546668777888888888888"; }, std::nullopt},
      {"attempt id as a URN", "file.read", "read",
       [](Value& v) { v["attempt"]["attemptId"] = std::string("urn:uuid:") + kAttemptId; },
       std::nullopt},
      {"two resources", "file.read", "read",
       [](Value& v) { v["authorityResources"].push_back(root_resource(v)); },
       Error::IdentityInvalid},
      {"no request, resource bad", "file.read", "read",
       [](Value& v) {
         v["authorityEnvelope"].erase("request");
         root_resource(v)["generation"] = 0;
       },
       Error::RequestUnavailable},
      // The request, by operation.
      {"read request null", "file.read", "read", [](Value& v) { request_of(v) = nullptr; },
       Error::ReadRequestInvalid},
      {"write request null", "file.write", "write", [](Value& v) { request_of(v) = nullptr; },
       Error::WriteRequestInvalid},
      {"read with path and search, resource bad", "file.read", "read",
       [](Value& v) {
         request_of(v)["search"] = {{"kind", "glob"}, {"pattern", "*.c"}};
         root_resource(v)["generation"] = 0;
       },
       Error::ReadRequestInvalid},
      {"read with neither path nor search", "file.read", "read",
       [](Value& v) { request_of(v).erase("relativePath"); }, Error::ReadRequestInvalid},
      {"search with image", "file.read", "read",
       [](Value& v) {
         request_of(v).erase("relativePath");
         request_of(v)["search"] = {{"kind", "glob"}, {"pattern", "*.c"}};
         request_of(v)["image"] = true;
       },
       Error::ReadRequestInvalid},
      {"image with range", "file.read", "read",
       [](Value& v) {
         request_of(v)["image"] = true;
         request_of(v)["range"] = {{"start", 0}, {"end", 10}};
       },
       Error::ReadRequestInvalid},
      {"image false", "file.read", "read", [](Value& v) { request_of(v)["image"] = false; },
       Error::ReadRequestInvalid},
      {"path escaping the root", "file.read", "read",
       [](Value& v) { request_of(v)["relativePath"] = "../x"; }, Error::ReadRequestInvalid},
      {"content expiring now", "file.write", "write",
       [](Value& v) { request_of(v)["content"]["expiresAt"] = format_rfc3339(kNow); },
       Error::WriteRequestInvalid},
      {"edit of plain text", "file.write", "write",
       [](Value& v) { request_of(v)["mode"] = "edit"; }, Error::WriteRequestInvalid},
      {"replace of plain text", "file.write", "write",
       [](Value& v) { request_of(v)["mode"] = "replace"; }, std::nullopt},
      {"audience of another run", "file.write", "write",
       [](Value& v) { v["authorityEnvelope"]["runId"] = kUser; }, Error::WriteRequestInvalid},
      // The authority resource.
      {"read under a write grant", "file.read", "write", [](Value&) {}, std::nullopt},
      {"write under a read grant", "file.write", "read", [](Value&) {},
       Error::AuthorityResourceInvalid},
      {"other grant, root not shared", "file.read", "read",
       [](Value& v) {
         root_resource(v) = resource("/elsewhere", "read");
         root_resource(v)["grantId"] = "0b6f6f3e-4a55-4c4e-9d51-2f1f0e7d8c12";
       },
       Error::AuthorityResourceInvalid},
      {"generation 0", "file.read", "read", [](Value& v) { root_resource(v)["generation"] = 0; },
       Error::AuthorityResourceInvalid},
      {"kind not root", "file.read", "read",
       [](Value& v) { root_resource(v)["resource"]["kind"] = "file"; },
       Error::AuthorityResourceInvalid},
      {"access unknown", "file.read", "read",
       [](Value& v) { root_resource(v) = resource(kRoot, "admin"); },
       Error::AuthorityResourceInvalid},
      {"fingerprint in capitals", "file.read", "read",
       [](Value& v) {
         std::string f = trust::canonical_root_fingerprint(kRoot, "read");
         for (auto& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         root_resource(v)["resourceFingerprint"] = "sha256:" + f.substr(7);
       },
       Error::AuthorityResourceInvalid},
      {"fingerprint of the other access", "file.read", "write",
       [](Value& v) {
         root_resource(v)["resourceFingerprint"] = trust::canonical_root_fingerprint(kRoot, "read");
       },
       Error::AuthorityResourceInvalid},
      {"fingerprint without the trailing slash", "file.read", "read",
       [](Value& v) { root_resource(v)["resource"]["canonicalPath"] = std::string(kRoot) + "/"; },
       Error::AuthorityResourceInvalid},
      // Locality.
      {"trailing slash", "file.read", "read",
       [](Value& v) { root_resource(v) = resource(std::string(kRoot) + "/", "read"); },
       std::nullopt},
      {"repeated separator and dot", "file.read", "read",
       [](Value& v) { root_resource(v) = resource("/home//u/./project", "read"); }, std::nullopt},
      {"relative root", "file.read", "read",
       [](Value& v) { root_resource(v) = resource("home/u/project", "read"); },
       Error::RootNotLocallyAuthorized},
      {"root not shared", "file.read", "read",
       [](Value& v) { root_resource(v) = resource("/home/u", "read"); },
       Error::RootNotLocallyAuthorized},
      {"root differing in case", "file.read", "read",
       [](Value& v) { root_resource(v) = resource("/home/u/Project", "read"); },
       Error::RootNotLocallyAuthorized},
      {"root through a dot-dot", "file.read", "read",
       [](Value& v) { root_resource(v) = resource("/home/u/other/../project", "read"); },
       Error::RootNotLocallyAuthorized},
  };
  for (const auto& c : cases) {
    Value v = claim(c.operation, c.access);
    c.change(v);
    auto result = validate(v);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << message(result.error());
    } else {
      ASSERT_TRUE(result) << c.name << ": " << message(result.error());
      ASSERT_TRUE(result->has_value()) << c.name;
      // The root is kept as granted, trailing separator and all.
      EXPECT_EQ((*result)->root, root_resource(v)["resource"]["canonicalPath"].get<std::string>())
          << c.name;
    }
  }
}

}  // namespace file_claim_validation_test
}  // namespace quarn::file_attempts
