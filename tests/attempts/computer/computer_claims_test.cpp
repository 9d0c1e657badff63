#include "attempts/computer/computer_claims.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quarn::computer {
namespace {

using json::Value;

constexpr const char* kRegistration = "7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01";
constexpr const char* kWorker = "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10";
// printf 'native-window\x1forg.example.editor\x1f4242' | sha256sum
constexpr const char* kFingerprint =
    "sha256:c6ebef0b011fef26ee2936fdd5cefe5ce450717df4b6b50281a2b1d37c5c6a4f";
const std::string kHash(64, 'a');
const std::string kRelayKey(43, 'A');  // base64url of 32 zero bytes, without padding

Value relay() {
  return {{"keyId", "5e1d2c3b-4a59-4867-8f9e-a0b1c2d3e4f5"},
          {"algorithm", "x25519-hkdf-sha256-aes-256-gcm"},
          {"publicKey", kRelayKey}};
}

// A click on window 4242 of org.example.editor with a matching grant; cases change a copy.
Value base_claim() {
  return {
      {"outcome", "claimed"},
      {"invocation",
       {{"id", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
        {"providerRegistrationId", kRegistration},
        {"operation", "computer.action"},
        {"payloadHash", kHash}}},
      {"attempt",
       {{"attemptId", "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b"},
        {"providerRegistrationId", kRegistration},
        {"workerInstanceId", kWorker},
        {"requestHash", kHash},
        {"reconciliationHash", std::string(63, '0') + "f"}}},
      {"authorityEnvelope",
       {{"schemaVersion", 1},
        {"operation", "computer.action"},
        {"request",
         {{"surface",
           {{"bundleId", "org.example.editor"}, {"windowId", "4242"}, {"observationVersion", 77}}},
          {"action",
           {{"kind", "click"},
            {"target", {{"kind", "point"}, {"x", 5}, {"y", 6}, {"observation_version", 77}}}}},
          {"relay", relay()}}}}},
      {"authorityResources",
       {{{"grantId", "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c"},
         {"generation", 1},
         {"resourceFingerprint", kFingerprint},
         {"resource",
          {{"kind", "native-window"},
           {"bundleId", "org.example.editor"},
           {"windowId", "4242"}}}}}}};
}

// The claim as the claim pass reads and then checks it; the reader's refusal gives the pass's
// text.
std::expected<std::optional<ValidatedClaim>, std::string> validate(const Value& claim) {
  auto decoded = trust::read_claim_response<trust::NativeWindowResource>(
      claim.dump(), trust::kComputerClaims.shape, trust::read_native_window_resource);
  if (!decoded) return std::unexpected("Computer claim response is invalid");
  return validate_claim(std::move(*decoded), kRegistration, kWorker);
}

TEST(ComputerClaims, FingerprintAndAcceptedForms) {
  EXPECT_EQ(native_window_fingerprint("org.example.editor", "4242"), kFingerprint);
  auto accepted = validate(base_claim());
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  ASSERT_TRUE(accepted->has_value());
  const ValidatedClaim& claim = **accepted;
  EXPECT_EQ(claim.attempt.attempt_id, "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b");
  EXPECT_EQ(claim.request.surface, (ComputerSurface{"org.example.editor", "4242", 77}));
  EXPECT_EQ(claim.request.action, ComputerAction(ClickAction{PointTarget{5, 6, 77}}));

  // The request as an array of its three values reads the same.
  Value array_form = base_claim();
  Value& request = array_form["authorityEnvelope"]["request"];
  request = Value::array({request["surface"], request["action"], request["relay"]});
  auto from_array = validate(array_form);
  ASSERT_TRUE(from_array.has_value() && from_array->has_value());
  EXPECT_EQ((*from_array)->request.surface, claim.request.surface);

  Value other = base_claim();
  other["outcome"] = "empty";
  auto nothing = validate(other);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

TEST(ComputerClaims, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    std::string error;
  };
  const std::string identity = "Computer claim identity is invalid";
  const std::string invalid = "Computer request is invalid";
  const std::string authority = "Computer window authority is invalid";
  auto at = [](Value& v, const char* pointer) -> Value& { return v[Value::json_pointer(pointer)]; };
  const Case cases[] = {
      {"fourth key in the resource",
       [&](Value& c) { at(c, "/authorityResources/0/resource")["x"] = 1; },
       "Computer claim response is invalid"},
      {"unknown top-level key is ignored",
       [](Value& c) {
         c["extra"] = {{"a", 1}};
       },
       ""},
      {"no invocation", [](Value& c) { c.erase("invocation"); },
       "Computer claim omitted invocation"},
      {"no attempt", [](Value& c) { c.erase("attempt"); }, "Computer claim omitted attempt"},
      {"no envelope", [](Value& c) { c.erase("authorityEnvelope"); },
       "Computer claim omitted authority"},
      {"resources absent", [](Value& c) { c.erase("authorityResources"); }, identity},
      {"two resources",
       [](Value& c) { c["authorityResources"].push_back(c["authorityResources"][0]); }, identity},
      {"uppercase request hash",
       [&](Value& c) {
         at(c, "/attempt/requestHash") = std::string(64, 'A');
         at(c, "/invocation/payloadHash") = std::string(64, 'A');
       },
       identity},
      {"payload hash differs",
       [&](Value& c) { at(c, "/invocation/payloadHash") = std::string(64, 'b'); }, identity},
      {"another operation", [&](Value& c) { at(c, "/invocation/operation") = "browser.action"; },
       identity},
      {"schema version 1.0", [&](Value& c) { at(c, "/authorityEnvelope/schemaVersion") = 1.0; },
       identity},
      {"no request", [&](Value& c) { at(c, "/authorityEnvelope").erase("request"); },
       "Computer request is unavailable"},
      {"request null", [&](Value& c) { at(c, "/authorityEnvelope/request") = nullptr; }, invalid},
      {"extra request key", [&](Value& c) { at(c, "/authorityEnvelope/request")["more"] = 1; },
       invalid},
      {"version 0",
       [&](Value& c) {
         at(c, "/authorityEnvelope/request/surface/observationVersion") = 0;
         at(c, "/authorityEnvelope/request/action/target/observation_version") = 0;
       },
       invalid},
      {"point on another version",
       [&](Value& c) {
         at(c, "/authorityEnvelope/request/action/target/observation_version") = 78;
       },
       invalid},
      {"padded public key",
       [&](Value& c) { at(c, "/authorityEnvelope/request/relay/publicKey") = kRelayKey + "="; },
       invalid},
      {"standard alphabet key",
       [&](Value& c) {
         at(c, "/authorityEnvelope/request/relay/publicKey") = "+" + kRelayKey.substr(1);
       },
       invalid},
      {"relay key id not a UUID",
       [&](Value& c) { at(c, "/authorityEnvelope/request/relay/keyId") = "key-1"; }, invalid},
      {"uppercase fingerprint",
       [&](Value& c) {
         std::string upper = kFingerprint;
         for (char& ch : upper.replace(0, 7, "")) ch = static_cast<char>(std::toupper(ch));
         at(c, "/authorityResources/0/resourceFingerprint") = "sha256:" + upper;
       },
       authority},
      {"another separator",
       [&](Value& c) {
         // printf 'native-window/org.example.editor/4242' | sha256sum
         at(c, "/authorityResources/0/resourceFingerprint") =
             "sha256:2248a4e71756d591909e2641dad3a765ecb9141037550a9ee54f84dea429ea55";
       },
       authority},
      {"generation 0", [&](Value& c) { at(c, "/authorityResources/0/generation") = 0; }, authority},
      {"another window",
       [&](Value& c) { at(c, "/authorityResources/0/resource/windowId") = "4243"; }, authority},
      {"grant id not a UUID", [&](Value& c) { at(c, "/authorityResources/0/grantId") = "g"; },
       authority},
      {"another kind",
       [&](Value& c) { at(c, "/authorityResources/0/resource/kind") = "native-app"; }, authority},
  };
  for (const auto& c : cases) {
    Value claim = base_claim();
    c.change(claim);
    auto result = validate(claim);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value() && result->has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn::computer
