#include "attempts/browser/browser_claim_validation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "scratch_dir.h"

namespace quarn::browser_attempts {
namespace browser_claim_validation_test {

using json::Value;

constexpr const char* kRegistration = "7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01";
constexpr const char* kWorker = "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10";
constexpr const char* kUser = "0f2c2b8e-7d4a-4c1e-9b3a-1a2b3c4d5e6f";
constexpr const char* kWorkspace = "1c3d5e7f-9a1b-4c2d-8e3f-4a5b6c7d8e9f";
constexpr const char* kAgent = "2d4f6a8c-0b1d-4e3f-9a5b-6c7d8e9f0a1b";
constexpr const char* kOrigin = "https://app.example:8443";
// printf 'browser-origin\x1fhttps://app.example:8443' | sha256sum
constexpr const char* kOriginFingerprint =
    "sha256:3ead1236dd37ae69a4f3e6e4888c484166464e4d92c1c57c84388855e410163c";
// printf 'browser' | sha256sum
constexpr const char* kBrowserFingerprint =
    "sha256:d4c3e8a11256ab82a4fc72560eb4a2b0e87bad820c290dd9b03616de240aa6db";
// printf '<user>\x1f<workspace>\x1f<agent>\x1f<registration>' | sha256sum
constexpr const char* kOwner = "ab558db8f7f400b52042452556f79de6ff0168fbf402cfbfb31ae3895addbf82";
const std::string kHash(64, 'a');
const std::string kRelayKey(43, 'A');  // base64url of 32 zero bytes, without padding

Value relay() {
  return {{"keyId", "5e1d2c3b-4a59-4867-8f9e-a0b1c2d3e4f5"},
          {"algorithm", "x25519-hkdf-sha256-aes-256-gcm"},
          {"publicKey", kRelayKey}};
}

// A navigation with a capture on the granted origin; cases change a copy of it.
Value base_claim() {
  return {{"outcome", "claimed"},
          {"invocation",
           {{"providerRegistrationId", kRegistration},
            {"operation", "browser.navigate"},
            {"payloadHash", kHash}}},
          {"attempt",
           {{"attemptId", "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b"},
            {"providerRegistrationId", kRegistration},
            {"workerInstanceId", kWorker},
            {"requestHash", kHash},
            {"reconciliationHash", std::string(63, '0') + "f"}}},
          {"authorityEnvelope",
           {{"schemaVersion", 1},
            {"operation", "browser.navigate"},
            {"userId", kUser},
            {"workspaceId", kWorkspace},
            {"agentId", kAgent},
            {"request",
             {{"origin", kOrigin},
              {"sessionId", "s1"},
              {"url", std::string(kOrigin) + "/start"},
              {"capture", {{"fullPage", true}}},
              {"relay", relay()}}}}},
          {"authorityResources",
           {{{"grantId", "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c"},
             {"generation", 1},
             {"resourceFingerprint", kOriginFingerprint},
             {"resource", {{"kind", "browser-origin"}, {"origin", kOrigin}}}}}}};
}

using Outcome = std::expected<std::optional<ValidatedClaim>, BrowserClaimError>;

Outcome validate(const Value& claim, const std::vector<std::string>& roots = {}) {
  auto decoded = trust::read_claim_response<trust::BrowserResource>(
      claim.dump(), trust::kBrowserClaims.shape, trust::read_browser_resource);
  EXPECT_TRUE(decoded.has_value()) << claim.dump();
  if (!decoded) return std::unexpected(BrowserClaimError::IdentityInvalid);
  return validate_claim(std::move(*decoded), kRegistration, kWorker, roots);
}

TEST(BrowserClaim, AcceptedClaimCarriesOwnerScopeCaptureAndRequest) {
  auto outcome = validate(base_claim());
  ASSERT_TRUE(outcome.has_value()) << message(outcome.error());
  ASSERT_TRUE(outcome->has_value());
  const ValidatedClaim& claim = **outcome;
  EXPECT_EQ(claim.session_owner, kOwner);
  EXPECT_EQ(claim.operation, "browser.navigate");
  EXPECT_EQ(claim.origin_scope, "exact");
  EXPECT_EQ(claim.attempt.worker_instance_id, kWorker);
  EXPECT_EQ(claim.request, base_claim()["authorityEnvelope"]["request"]);
  ASSERT_TRUE(claim.capture.has_value());
  EXPECT_EQ(claim.capture->relay.public_key, kRelayKey);
  EXPECT_FALSE(claim.capture->storage_state.has_value());

  // The owner hashes the canonical form of each id, whatever form the envelope wrote.
  Value upper = base_claim();
  std::string user = kUser;
  for (char& c : user) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["authorityEnvelope"]["userId"] = "{" + user + "}";
  auto again = validate(upper);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->session_owner, kOwner);
  EXPECT_EQ(session_owner(kUser, kWorkspace, kAgent, kRegistration), kOwner);
}

TEST(BrowserClaim, RefusalTable) {
  using E = BrowserClaimError;
  auto with = [](const std::function<void(Value&)>& change) {
    Value v = base_claim();
    change(v);
    return v;
  };
  auto envelope = [](Value& v) -> Value& { return v["authorityEnvelope"]; };
  auto request = [](Value& v) -> Value& { return v["authorityEnvelope"]["request"]; };
  auto resource = [](Value& v) -> Value& { return v["authorityResources"][0]; };
  struct Case {
    const char* name;
    Value claim;
    std::optional<E> error;  // none: accepted
  };
  const Case cases[] = {
      {"hash of 63", with([](Value& v) {
         v["invocation"]["payloadHash"] = v["attempt"]["requestHash"] = std::string(63, 'a');
       }),
       E::IdentityInvalid},
      {"hash of 65", with([](Value& v) {
         v["invocation"]["payloadHash"] = v["attempt"]["requestHash"] = std::string(65, 'a');
       }),
       E::IdentityInvalid},
      {"upper-case hash", with([](Value& v) {
         v["invocation"]["payloadHash"] = v["attempt"]["requestHash"] = std::string(64, 'A');
       }),
       E::IdentityInvalid},
      {"upper-case reconciliation hash",
       with([](Value& v) { v["attempt"]["reconciliationHash"] = std::string(64, 'F'); }),
       E::IdentityInvalid},
      {"schemaVersion 1.0", with([&](Value& v) { envelope(v)["schemaVersion"] = 1.0; }),
       E::IdentityInvalid},
      {"schemaVersion \"1\"", with([&](Value& v) { envelope(v)["schemaVersion"] = "1"; }),
       E::IdentityInvalid},
      {"envelope operation differs",
       with([&](Value& v) { envelope(v)["operation"] = "browser.action"; }), E::IdentityInvalid},
      {"another operation", with([&](Value& v) {
         v["invocation"]["operation"] = envelope(v)["operation"] = "browser.close";
       }),
       E::IdentityInvalid},
      {"another worker", with([](Value& v) { v["attempt"]["workerInstanceId"] = kRegistration; }),
       E::IdentityInvalid},
      {"two resources",
       with([](Value& v) { v["authorityResources"].push_back(v["authorityResources"][0]); }),
       E::IdentityInvalid},
      {"no invocation", with([](Value& v) { v.erase("invocation"); }), E::OmittedInvocation},
      {"no attempt", with([](Value& v) { v.erase("attempt"); }), E::OmittedAttempt},
      {"no envelope", with([](Value& v) { v.erase("authorityEnvelope"); }), E::OmittedAuthority},
      {"agent id no UUID", with([&](Value& v) { envelope(v)["agentId"] = "agent"; }),
       E::SessionOwnerInvalid},
      {"no workspace, no request", with([&](Value& v) {
         envelope(v).erase("workspaceId");
         envelope(v).erase("request");
       }),
       E::SessionOwnerInvalid},
      {"no request", with([&](Value& v) { envelope(v).erase("request"); }), E::RequestUnavailable},
      {"origin with trailing slash",
       with([&](Value& v) { request(v)["origin"] = std::string(kOrigin) + "/"; }),
       E::OriginInvalid},
      {"origin with upper-case host",
       with([&](Value& v) { request(v)["origin"] = "https://App.example:8443"; }),
       E::OriginInvalid},
      {"session id of 256 bytes",
       with([&](Value& v) { request(v)["sessionId"] = std::string(256, 's'); }), std::nullopt},
      {"session id of 257 bytes",
       with([&](Value& v) { request(v)["sessionId"] = std::string(257, 's'); }),
       E::SessionIdentityInvalid},
      {"session id with a tab", with([&](Value& v) { request(v)["sessionId"] = "s\t1"; }),
       E::SessionIdentityInvalid},
      {"empty session id", with([&](Value& v) { request(v)["sessionId"] = ""; }),
       E::SessionIdentityInvalid},
      {"navigation to another origin",
       with([&](Value& v) { request(v)["url"] = "https://evil.example:8443/"; }),
       E::NavigationOriginInvalid},
      {"action with an object", with([&](Value& v) {
         v["invocation"]["operation"] = envelope(v)["operation"] = "browser.action";
         request(v) = {{"origin", kOrigin}, {"sessionId", "s1"}, {"action", {{"type", "click"}}}};
       }),
       std::nullopt},
      {"action without an object", with([&](Value& v) {
         v["invocation"]["operation"] = envelope(v)["operation"] = "browser.action";
         request(v) = {{"origin", kOrigin}, {"sessionId", "s1"}, {"action", "click"}};
       }),
       E::ActionInvalid},
      {"whole-browser grant", with([&](Value& v) {
         resource(v)["resource"] = {{"kind", "browser"}};
         resource(v)["resourceFingerprint"] = kBrowserFingerprint;
       }),
       std::nullopt},
      {"whole-browser grant naming an origin", with([&](Value& v) {
         resource(v)["resource"] = {{"kind", "browser"}, {"origin", kOrigin}};
         resource(v)["resourceFingerprint"] = kBrowserFingerprint;
       }),
       E::AuthorityInvalid},
      {"generation 0", with([&](Value& v) { resource(v)["generation"] = 0; }), E::AuthorityInvalid},
      {"grant id no UUID", with([&](Value& v) { resource(v)["grantId"] = "grant-1"; }),
       E::AuthorityInvalid},
      {"grant for another origin",
       with([&](Value& v) { resource(v)["resource"]["origin"] = "https://other.example"; }),
       E::AuthorityInvalid},
      {"fingerprint of the whole browser on an origin grant",
       with([&](Value& v) { resource(v)["resourceFingerprint"] = kBrowserFingerprint; }),
       E::AuthorityInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = validate(c.claim);
    if (c.error) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(message(outcome.error()), message(*c.error));
    } else {
      ASSERT_TRUE(outcome.has_value()) << message(outcome.error());
      EXPECT_TRUE(outcome->has_value());
    }
  }
}

TEST(BrowserClaim, NothingClaimedUnlessTheOutcomeSaysSo) {
  for (const char* body : {R"({"outcome":"none"})", R"({"outcome":"Claimed"})"}) {
    auto decoded = trust::read_claim_response<trust::BrowserResource>(
        body, trust::kBrowserClaims.shape, trust::read_browser_resource);
    ASSERT_TRUE(decoded.has_value()) << body;
    auto outcome = validate_claim(std::move(*decoded), kRegistration, kWorker, {});
    ASSERT_TRUE(outcome.has_value()) << body;
    EXPECT_FALSE(outcome->has_value()) << body;
  }
  // The resource is a closed record: an unknown key makes the reply undecodable.
  Value extra = base_claim();
  extra["authorityResources"][0]["resource"]["path"] = "/";
  EXPECT_FALSE((trust::read_claim_response<trust::BrowserResource>(
                    extra.dump(), trust::kBrowserClaims.shape, trust::read_browser_resource))
                   .has_value());
}

TEST(BrowserNavigateRequest, CaseTable) {
  using E = BrowserClaimError;
  const std::vector<std::string> roots = {"/home/u/shared"};
  const Value state = {{"root", "/home/u/shared"}, {"relativePath", "state/session.json"}};
  auto viewport = [](Value width, Value height) {
    return Value{{"fullPage", false}, {"viewport", {{"width", width}, {"height", height}}}};
  };
  const std::string url = std::string(kOrigin) + "/page";
  struct Case {
    const char* name;
    Value request;
    std::optional<E> error;
    bool capture = false;
  };
  const Case cases[] = {
      {"url and relay without capture, relay not read",
       {{"origin", kOrigin}, {"sessionId", "s"}, {"url", url}, {"relay", "anything"}},
       std::nullopt},
      {"url and storage state without capture",
       {{"url", url}, {"storageState", state}},
       E::NavigationInvalid},
      {"neither url nor capture", {{"origin", kOrigin}}, E::NavigationInvalid},
      {"url not a string", {{"url", 5}}, E::NavigationUrlInvalid},
      {"url not a URL", {{"url", "app.example"}}, E::NavigationUrlInvalid},
      {"url on another origin", {{"url", "https://app.example/"}}, E::NavigationOriginInvalid},
      {"url with credentials",
       {{"url", "https://u:p@app.example:8443/"}},
       E::NavigationOriginInvalid},
      {"not an object", Value::array(), E::RequestInvalid},
      {"capture without url but with a shared state",
       {{"capture", {{"fullPage", true}}}, {"relay", relay()}, {"storageState", state}},
       E::StorageStateNotShared},
      {"capture with a shared state",
       {{"url", url},
        {"capture", {{"fullPage", true}}},
        {"relay", relay()},
        {"storageState", state}},
       std::nullopt,
       true},
      {"state outside the shared folders",
       {{"url", url},
        {"capture", {{"fullPage", true}}},
        {"relay", relay()},
        {"storageState", {{"root", "/home/u"}, {"relativePath", "shared/x.json"}}}},
       E::StorageStateNotShared},
      {"state path climbing out",
       {{"url", url},
        {"capture", {{"fullPage", true}}},
        {"relay", relay()},
        {"storageState", {{"root", "/home/u/shared"}, {"relativePath", "../x.json"}}}},
       E::StorageStateNotShared},
      {"state with a third key",
       {{"url", url},
        {"capture", {{"fullPage", true}}},
        {"relay", relay()},
        {"storageState", {{"root", "/home/u/shared"}, {"relativePath", "x"}, {"mode", 1}}}},
       E::StorageStateInvalid},
      {"viewport 320x320",
       {{"url", url}, {"capture", viewport(320, 320)}, {"relay", relay()}},
       std::nullopt,
       true},
      {"viewport 2560x2000",
       {{"url", url}, {"capture", viewport(2560, 2000)}, {"relay", relay()}},
       std::nullopt,
       true},
      {"viewport 2561 wide",
       {{"url", url}, {"capture", viewport(2561, 2000)}, {"relay", relay()}},
       E::CaptureInvalid},
      {"viewport 2001 high",
       {{"url", url}, {"capture", viewport(320, 2001)}, {"relay", relay()}},
       E::CaptureInvalid},
      {"viewport negative",
       {{"url", url}, {"capture", viewport(-320, 400)}, {"relay", relay()}},
       E::CaptureInvalid},
      {"viewport fractional",
       {{"url", url}, {"capture", viewport(320.5, 400)}, {"relay", relay()}},
       E::CaptureInvalid},
      {"viewport third key",
       {{"url", url},
        {"capture",
         {{"fullPage", true}, {"viewport", {{"width", 400}, {"height", 400}, {"scale", 1}}}}},
        {"relay", relay()}},
       E::CaptureInvalid},
      {"colorScheme Dark",
       {{"url", url},
        {"capture", {{"fullPage", true}, {"colorScheme", "Dark"}}},
        {"relay", relay()}},
       E::CaptureInvalid},
      {"colorScheme dark",
       {{"url", url},
        {"capture", {{"fullPage", true}, {"colorScheme", "dark"}}},
        {"relay", relay()}},
       std::nullopt,
       true},
      {"fullPage missing",
       {{"url", url}, {"capture", {{"colorScheme", "light"}}}, {"relay", relay()}},
       E::CaptureInvalid},
      {"foreign key with capture",
       {{"url", url}, {"capture", {{"fullPage", true}}}, {"relay", relay()}, {"wait", 1}},
       E::CaptureInvalid},
      {"relay missing", {{"url", url}, {"capture", {{"fullPage", true}}}}, E::CaptureRelayInvalid},
      {"relay as three strings",
       {{"url", url},
        {"capture", {{"fullPage", true}}},
        {"relay",
         {"5e1d2c3b-4a59-4867-8f9e-a0b1c2d3e4f5", "x25519-hkdf-sha256-aes-256-gcm", kRelayKey}}},
       std::nullopt,
       true},
      {"relay key padded",
       {{"url", url},
        {"capture", {{"fullPage", true}}},
        {"relay",
         [] {
           Value r = relay();
           r["publicKey"] = kRelayKey + "=";
           return r;
         }()}},
       E::CaptureRelayInvalid},
      {"relay key of 31 bytes",
       {{"url", url},
        {"capture", {{"fullPage", true}}},
        {"relay",
         [] {
           Value r = relay();
           r["publicKey"] = std::string(42, 'A');  // 31 bytes
           return r;
         }()}},
       E::CaptureRelayInvalid},
      {"relay key of 33 bytes",
       {{"url", url},
        {"capture", {{"fullPage", true}}},
        {"relay",
         [] {
           Value r = relay();
           r["publicKey"] = std::string(44, 'A');
           return r;
         }()}},
       E::CaptureRelayInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = validate_navigate_request(c.request, kOrigin, roots);
    if (c.error) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(message(outcome.error()), message(*c.error));
    } else {
      ASSERT_TRUE(outcome.has_value()) << message(outcome.error());
      EXPECT_EQ(outcome->has_value(), c.capture);
    }
  }
}

TEST(BrowserStorageState, ReadThroughTheBoundedRead) {
  quarn::testing::ScratchDir scratch;
  const std::string root = scratch.path().string();
  auto object_of = [](std::size_t size) {
    std::string text = "{\"k\":\"";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  scratch.file("exact.json", object_of(kMaxStorageStateBytes));
  scratch.file("over.json", object_of(kMaxStorageStateBytes + 1));
  scratch.file("huge.json", object_of((1 << 20) + 1));
  scratch.file("array.json", "[]");
  scratch.file("broken.json", "{\"k\":");
  scratch.dir("real");
  scratch.file("real/s.json", "{}");
  scratch.link("linked", root + "/real");
  struct Case {
    const char* path;
    std::optional<StorageStateError> error;
  };
  const Case cases[] = {
      {"exact.json", std::nullopt},
      {"over.json", StorageStateError::TooLarge},
      {"huge.json", StorageStateError::Unavailable},
      {"array.json", StorageStateError::Invalid},
      {"broken.json", StorageStateError::Invalid},
      {"missing.json", StorageStateError::Unavailable},
      {"linked/s.json", StorageStateError::Unavailable},
      {"real/s.json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto state = read_storage_state({root, c.path});
    if (c.error) {
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(code(state.error()), code(*c.error));
    } else {
      ASSERT_TRUE(state.has_value());
      EXPECT_TRUE(state->is_object());
    }
  }
  EXPECT_EQ(code(StorageStateError::TooLarge), "browser_storage_state_too_large");
}

}  // namespace browser_claim_validation_test
}  // namespace quarn::browser_attempts
