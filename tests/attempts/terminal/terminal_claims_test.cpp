#include "attempts/terminal/terminal_claims.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "trust/claim_rules.h"
#include "common/ids.h"
#include "scratch_dir.h"

namespace quarn::terminal {
namespace terminal_claims_test {

using json::Value;
using quarn::testing::ScratchDir;

constexpr const char* kProvider = "7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01";
constexpr const char* kWorker = "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10";
constexpr const char* kAttemptId = "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b";
constexpr const char* kInvocation = "44444444-5555-4666-8777-888888888888";
constexpr const char* kGrant = "0b6f6f3e-4a55-4c4e-9d51-2f1f0e7d8c11";
constexpr const char* kUser = "ABCDEF12-2222-4333-8444-5555555555EE";
constexpr const char* kAgent = "22222222333344448555666666666666";
constexpr const char* kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const std::string kRequestHash(64, 'a');

Value relay() {
  return {{"keyId", "5f0c2a4e-8d1b-4f7a-b3c6-9e2d1a0f4b57"},
          {"algorithm", "x25519-hkdf-sha256-aes-256-gcm"},
          {"publicKey", base64url_encode(std::string_view(std::string(32, '\x07')))}};
}

Value exec_request() {
  return {{"rootGrantId", kGrant}, {"mode", "exec"}, {"command", "ls -la"}, {"relay", relay()}};
}

struct Fixture {
  ScratchDir dir;
  std::string root = dir.path().string();

  Value claim(Value request) const {
    Value resource = {
        {"grantId", kGrant},
        {"generation", 7},
        {"resourceFingerprint", trust::canonical_root_fingerprint(root, "write")},
        {"resource", {{"kind", "root"}, {"canonicalPath", root}, {"access", "write"}}}};
    return {{"outcome", "claimed"},
            {"invocation",
             {{"id", kInvocation},
              {"providerRegistrationId", kProvider},
              {"operation", "process.run"},
              {"payloadHash", kRequestHash}}},
            {"attempt",
             {{"attemptId", kAttemptId},
              {"providerRegistrationId", kProvider},
              {"workerInstanceId", kWorker},
              {"requestHash", kRequestHash},
              {"reconciliationHash", std::string(64, 'd')}}},
            {"authorityEnvelope",
             {{"schemaVersion", 1},
              {"operation", "process.run"},
              {"request", std::move(request)},
              {"userId", kUser},
              {"agentId", kAgent}}},
            {"authorityResources", Value::array({resource})}};
  }

  std::expected<std::optional<ValidatedClaim>, std::string> validate(const Value& reply) const {
    return validate(reply.dump());
  }
  std::expected<std::optional<ValidatedClaim>, std::string> validate(const std::string& body) const {
    auto response = trust::read_claim_response<trust::RootResource>(
        body, trust::kTerminalClaims.shape, trust::read_root_resource);
    if (!response) throw std::runtime_error("unreadable fixture: " + response.error().message);
    return validate_claim(std::move(*response), kProvider, kWorker, {"/elsewhere", root});
  }
};

TEST(TerminalClaims, AValidClaimAndNothingClaimed) {
  Fixture f;
  auto result = f.validate(f.claim(exec_request()));
  ASSERT_TRUE(result && *result) << (result ? "nothing claimed" : result.error());
  const ValidatedClaim& claim = **result;
  EXPECT_EQ(claim.root, f.root);
  EXPECT_EQ(claim.attempt.attempt_id, kAttemptId);
  EXPECT_EQ(claim.owner, (SessionOwner{kProvider, "abcdef12-2222-4333-8444-5555555555ee",
                                       "22222222-3333-4444-8555-666666666666"}));
  EXPECT_EQ(claim.request.command, "ls -la");

  Value other = f.claim(exec_request());
  other["outcome"] = "none";
  result = f.validate(other);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(TerminalClaims, RefusalsInTheirOrder) {
  Fixture f;
  std::filesystem::create_directory(f.dir.path() / "shared");
  // A link to the shared root itself: its canonical form is shared, but it is not that form.
  std::filesystem::create_directory_symlink(f.dir.path(), f.dir.path() / "link");
  const std::string link = (f.dir.path() / "link").string();
  auto regrant = [&](Value& v, const std::string& path, const std::string& access) {
    v["authorityResources"][0]["resource"]["canonicalPath"] = path;
    v["authorityResources"][0]["resource"]["access"] = access;
    v["authorityResources"][0]["resourceFingerprint"] =
        trust::canonical_root_fingerprint(path, access);
  };
  using Edit = std::function<void(Value&)>;
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"Terminal claim omitted invocation", [](Value& v) { v.erase("invocation"); }},
      {"Terminal claim omitted attempt", [](Value& v) { v.erase("attempt"); }},
      {"Terminal claim omitted authority", [](Value& v) { v["authorityEnvelope"] = nullptr; }},
      {"Terminal claim identity is invalid",
       [](Value& v) { v["invocation"].erase("payloadHash"); }},
      {"Terminal claim identity is invalid",
       [](Value& v) {
         v["attempt"]["requestHash"] = std::string(64, 'A');
         v["invocation"]["payloadHash"] = std::string(64, 'A');
       }},
      {"Terminal claim identity is invalid",
       [](Value& v) { v["authorityEnvelope"]["schemaVersion"] = 1.0; }},
      {"Terminal claim identity is invalid",
       [](Value& v) { v["authorityEnvelope"]["schemaVersion"] = "1"; }},
      {"Terminal claim identity is invalid",
       [](Value& v) { v["authorityResources"].push_back(v["authorityResources"][0]); }},
      {"Terminal request is unavailable",
       [](Value& v) { v["authorityEnvelope"].erase("request"); }},
      {"Terminal request is invalid",
       [](Value& v) { v["authorityEnvelope"]["request"] = nullptr; }},
      {"Terminal request is invalid",
       [](Value& v) { v["authorityEnvelope"]["request"]["shell"] = "bash"; }},
      {"Terminal request is invalid",
       [](Value& v) { v["authorityEnvelope"]["request"]["tty"] = "yes"; }},
      {"Terminal user authority is invalid",
       [](Value& v) {
         v["authorityEnvelope"]["userId"] = "not-a-uuid";
         v["authorityEnvelope"].erase("agentId");
       }},
      {"Terminal Agent authority is invalid",
       [](Value& v) { v["authorityEnvelope"].erase("agentId"); }},
      {"Terminal request is invalid",
       [](Value& v) { v["authorityEnvelope"]["request"]["rootGrantId"] = "grant-1"; }},
      {"Terminal root authority is invalid",
       [](Value& v) { v["authorityResources"][0]["generation"] = 0; }},
      {"Terminal root authority is invalid", [&](Value& v) { regrant(v, f.root, "read"); }},
      {"Terminal root authority is invalid",
       [](Value& v) { v["authorityResources"][0]["grantId"] = kSession; }},
      {"Terminal root is unavailable", [&](Value& v) { regrant(v, f.root + "/missing", "write"); }},
      {"Terminal root is not locally authorized", [&](Value& v) { regrant(v, link, "write"); }},
      {"Terminal root is not locally authorized",
       [&](Value& v) { regrant(v, (f.dir.path() / "shared").string(), "write"); }},
  };
  for (const auto& [text, edit] : cases) {
    Value reply = f.claim(exec_request());
    edit(reply);
    auto result = f.validate(reply);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), text) << reply.dump();
  }

  // Any outcome but "claimed" claims nothing, whatever else the reply carries.
  Value broken = f.claim(exec_request());
  broken["outcome"] = "claimed_elsewhere";
  broken.erase("invocation");
  auto result = f.validate(broken);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(TerminalClaims, ARepeatedKeyInTheRunRequestIsRefused) {
  Fixture f;
  const std::string body = f.claim(exec_request()).dump();
  // Each row writes one member of the reply a second time, before the original.
  const struct {
    const char* name;
    std::string at;
    std::string before;
    bool refused;
  } rows[] = {
      {"command", R"("command":"ls -la")", R"("command":"rm -rf ~",)", true},
      {"relay key id", R"("keyId":)", R"("keyId":"x",)", true},
      {"the request itself", R"("request":)", R"("request":{},)", true},
      {"the envelope's user", R"("userId":)", R"("userId":"x",)", false},
  };
  for (const auto& row : rows) {
    std::string text = body;
    const std::size_t at = text.find(row.at);
    ASSERT_NE(at, std::string::npos) << row.name;
    text.insert(at, row.before);
    auto result = f.validate(text);
    if (row.refused) {
      EXPECT_EQ(result, std::unexpected(std::string("Terminal request is invalid"))) << row.name;
    } else {
      EXPECT_TRUE(result && *result) << row.name;
    }
  }
}

TEST(TerminalClaims, RunRequestRules) {
  auto with = [](Value base, std::initializer_list<std::pair<const char*, Value>> edits) {
    for (const auto& [key, value] : edits) base[key] = value;
    return base;
  };
  Value exec = exec_request();
  Value logs = {
      {"rootGrantId", kGrant}, {"mode", "logs"}, {"processId", kSession}, {"relay", relay()}};
  Value stdin_ = with(logs, {{"mode", "stdin"}});
  Value kill = with(logs, {{"mode", "kill"}});
  Value padded_key = relay();
  padded_key["publicKey"] = padded_key["publicKey"].get<std::string>() + "=";
  Value short_key = relay();
  short_key["publicKey"] = base64url_encode(std::string_view(std::string(31, '\x07')));
  Value long_key = relay();
  long_key["publicKey"] = base64url_encode(std::string_view(std::string(33, '\x07')));

  const std::vector<std::tuple<const char*, Value, bool>> cases = {
      {"exec", exec, true},
      {"timeout 999", with(exec, {{"timeoutMs", 999}}), false},
      {"timeout 1000", with(exec, {{"timeoutMs", 1000}}), true},
      {"timeout 3600000", with(exec, {{"timeoutMs", 3600000}}), true},
      {"timeout 3600001", with(exec, {{"timeoutMs", 3600001}}), false},
      {"timeout 1.0e3", with(exec, {{"timeoutMs", 1000.0}}), false},
      {"command 16384", with(exec, {{"command", std::string(16384, 'x')}}), true},
      {"command 16385", with(exec, {{"command", std::string(16385, 'x')}}), false},
      {"command empty", with(exec, {{"command", ""}}), false},
      {"command ESC", with(exec, {{"command", "echo \x1b[31m"}}), false},
      {"command U+0085", with(exec, {{"command", "echo \xC2\x85"}}), false},
      {"command tabs and newlines", with(exec, {{"command", "a\tb\nc\r\n"}}), true},
      {"exec with cursor", with(exec, {{"cursor", 0}}), false},
      {"exec with tty and yield", with(exec, {{"tty", true}, {"yieldMs", 10000}}), true},
      {"yield 10001", with(exec, {{"yieldMs", 10001}}), false},
      {"exec with processId", with(exec, {{"processId", kSession}}), false},
      {"kill with yieldMs", with(kill, {{"yieldMs", 0}}), false},
      {"kill with cursor", with(kill, {{"cursor", 0}}), false},
      {"kill", kill, true},
      {"logs with eof", with(logs, {{"eof", true}}), false},
      {"logs with cursor", with(logs, {{"cursor", 9007199254740991ULL}}), true},
      {"logs cursor 2^53", with(logs, {{"cursor", 9007199254740992ULL}}), false},
      {"logs with command", with(logs, {{"command", "ls"}}), false},
      {"logs without processId", with(logs, {{"processId", nullptr}}), false},
      {"logs with a bad processId", with(logs, {{"processId", "p-1"}}), false},
      {"stdin 16384",
       with(stdin_, {{"chars", std::string(16384, 'x')}, {"eof", true}, {"interrupt", true}}),
       true},
      {"stdin 16385", with(stdin_, {{"chars", std::string(16385, 'x')}}), false},
      {"unknown mode", with(logs, {{"mode", "run"}}), false},
      {"padded key", with(exec, {{"relay", padded_key}}), false},
      {"31-byte key", with(exec, {{"relay", short_key}}), false},
      {"33-byte key", with(exec, {{"relay", long_key}}), false},
  };
  // Requests arrive as text; read them back as the claim reader does.
  auto reread = [](const Value& v) {
    return read_process_run_request(json::parse_strict(v.dump()).value());
  };
  for (const auto& [name, value, valid] : cases) {
    auto request = reread(value);
    EXPECT_EQ(request && validate_run_request(*request), valid) << name;
  }

  // The array form: the thirteen values in field order, absent ones as null.
  Value array = {kGrant,  "exec",  "ls",    "src",   1000,    true,   nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr, relay()};
  auto request = reread(array);
  ASSERT_TRUE(request);
  EXPECT_TRUE(validate_run_request(*request));
  EXPECT_EQ(request->cwd, "src");
  EXPECT_EQ(request->tty, true);
  array.erase(array.size() - 1);
  EXPECT_FALSE(reread(array));
}

TEST(TerminalClaims, RelativeSubpaths) {
  const std::pair<std::string, bool> cases[] = {
      {"src/app", true},
      {"./src", true},
      {".", true},
      {"", false},
      {"/src", false},
      {"src/", false},
      {"a//b", false},
      {"a/../b", false},
      {"..", false},
      {"a\tb", false},
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(validate_relative_subpath(path), valid) << path;
}

}  // namespace terminal_claims_test
}  // namespace quarn::terminal
