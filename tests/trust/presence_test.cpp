#include "trust/presence.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

#include "common/ids.h"
#include "memory_credential_backend.h"
#include "presence_gates.h"

namespace quarn::trust {
namespace {

using quarn::testing::MemoryCredentialBackend;
using quarn::testing::ScriptedPresenceGate;

constexpr const char* kDevice = "5b1f0d6e-2c4a-4e8f-9a3b-7d6c5e4f3a21";
constexpr const char* kChallenge = "0c1d2e3f-4a5b-4c6d-9e8f-7a6b5c4d3e2f";

PendingApproval approval() {
  PendingApproval a;
  a.id = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
  a.version = 3;
  a.device_id = kDevice;
  a.action = "deploy.production";
  a.summary = "Deploy web";
  a.risk_level = "high";
  a.target = json::Value::object();
  a.target_hash = std::string(64, 'c');
  a.expires_at = "2030-01-01T00:00:00Z";
  return a;
}

TEST(PresenceRecords, PendingApprovalValidation) {
  struct Case {
    const char* name;
    void (*change)(PendingApproval&);
    bool valid;
  };
  const Case cases[] = {
      {"sample", [](PendingApproval&) {}, true},
      {"braced id", [](PendingApproval& a) { a.id = "{" + a.id + "}"; }, true},
      {"id not a UUID", [](PendingApproval& a) { a.id = "approval-1"; }, false},
      {"another device",
       [](PendingApproval& a) { a.device_id = "9e8d7c6b-5a49-4382-8170-6f5e4d3c2b1a"; }, false},
      {"device upper case",
       [](PendingApproval& a) { a.device_id = "5B1F0D6E-2C4A-4E8F-9A3B-7D6C5E4F3A21"; }, false},
      {"version 0", [](PendingApproval& a) { a.version = 0; }, false},
      {"riskLevel HIGH", [](PendingApproval& a) { a.risk_level = "HIGH"; }, false},
      {"upper-case targetHash", [](PendingApproval& a) { a.target_hash = std::string(64, 'C'); },
       false},
      {"targetHash 63", [](PendingApproval& a) { a.target_hash = std::string(63, 'c'); }, false},
      {"summary 2,000 bytes", [](PendingApproval& a) { a.summary = std::string(2000, 's'); }, true},
      {"summary 2,001 bytes", [](PendingApproval& a) { a.summary = std::string(2001, 's'); },
       false},
      {"action 200 bytes", [](PendingApproval& a) { a.action = std::string(200, 'x'); }, true},
      {"action 201 bytes", [](PendingApproval& a) { a.action = std::string(201, 'x'); }, false},
      {"empty action", [](PendingApproval& a) { a.action.clear(); }, false},
      {"tab in action", [](PendingApproval& a) { a.action = "deploy\tnow"; }, false},
      {"U+0085 in summary",
       [](PendingApproval& a) {
         a.summary =
             "a\xC2\x85"
             "b";
       },
       false},
      {"expiry not UTC", [](PendingApproval& a) { a.expires_at = "2030-01-01T00:00:00+01:00"; },
       false},
      {"empty expiry", [](PendingApproval& a) { a.expires_at.clear(); }, false},
  };
  for (const auto& c : cases) {
    PendingApproval a = approval();
    c.change(a);
    EXPECT_EQ(validate_pending_approval(a, kDevice).has_value(), c.valid) << c.name;
  }
}

json::Value challenge() {
  return json::parse_strict(
             std::string(R"({"schemaVersion":1,"challengeId":")") + kChallenge +
             R"(","approvalId":"6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f","approvalVersion":3,)"
             R"("userId":"55555555-6666-4777-8888-999999999999",)"
             R"("agentId":"11111111-2222-4333-8444-555555555555",)"
             R"("runId":"44444444-5555-4666-8777-888888888888","turnId":"turn-1",)"
             R"("invocationId":"33333333-4444-4555-8666-777777777777",)"
             R"("attemptId":"22222222-3333-4444-8555-666666666666","deviceId":")" +
             kDevice +
             R"(","deviceKeyGeneration":1,"action":"deploy.production","riskLevel":"high",)"
             R"("targetHash":")" +
             std::string(64, 'c') +
             R"(","policyGeneration":7,"nonce":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ",)"
             R"("expiresAt":"2030-01-01T00:05:00Z"})")
      .value();
}

TEST(PresenceRecords, ChallengeValidation) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"sample", [](json::Value&) {}, true},
      {"19th member", [](json::Value& v) { v["extra"] = 1; }, false},
      {"member missing", [](json::Value& v) { v.erase("nonce"); }, false},
      {"schemaVersion 1.0", [](json::Value& v) { v["schemaVersion"] = 1.0; }, false},
      {"schemaVersion \"2\"", [](json::Value& v) { v["schemaVersion"] = "2"; }, false},
      {"nonce with +",
       [](json::Value& v) { v["nonce"] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP+"; }, false},
      {"nonce with /",
       [](json::Value& v) { v["nonce"] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP/"; }, false},
      {"nonce of 44",
       [](json::Value& v) { v["nonce"] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR"; }, false},
      {"generation 0", [](json::Value& v) { v["deviceKeyGeneration"] = 0; }, false},
      {"policy generation -1", [](json::Value& v) { v["policyGeneration"] = -1; }, false},
      {"another approval version", [](json::Value& v) { v["approvalVersion"] = 4; }, false},
      {"another device",
       [](json::Value& v) { v["deviceId"] = "9e8d7c6b-5a49-4382-8170-6f5e4d3c2b1a"; }, false},
      {"another action", [](json::Value& v) { v["action"] = "deploy.staging"; }, false},
      {"riskLevel High", [](json::Value& v) { v["riskLevel"] = "High"; }, false},
      {"userId not a UUID", [](json::Value& v) { v["userId"] = "user"; }, false},
      {"empty turn", [](json::Value& v) { v["turnId"] = ""; }, false},
      {"expiry of 41 bytes", [](json::Value& v) { v["expiresAt"] = std::string(40, '1') + "Z"; },
       false},
  };
  for (const auto& c : cases) {
    json::Value payload = challenge();
    c.change(payload);
    EXPECT_EQ(validate_presence_challenge(payload, kChallenge, approval(), kDevice).has_value(),
              c.valid)
        << c.name;
  }
  EXPECT_FALSE(validate_presence_challenge(challenge(), "not-a-uuid", approval(), kDevice));
}

TEST(PresenceRecords, ReadersAndWriters) {
  auto pending = read_pending_approval_response(
      R"({"outcome":"pending","extra":1,"approval":{"id":"i","version":2,"deviceId":"d",)"
      R"("action":"a","summary":"s","riskLevel":"high","target":[1,{"b":2}],"targetHash":"h",)"
      R"("expiresAt":"e","more":null}})");
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->approval.has_value());
  EXPECT_EQ(pending->approval->version, 2u);
  EXPECT_EQ(pending->approval->target.dump(), R"([1,{"b":2}])");
  const std::string full = R"("id":"i","version":2,"deviceId":"d","action":"a","summary":"s",)"
                           R"("riskLevel":"high","target":null,"targetHash":"h","expiresAt":"e")";
  struct Case {
    std::string body;
    bool readable;
  };
  const Case cases[] = {
      {R"({"outcome":"none"})", true},
      {R"({"outcome":"none","approval":null})", true},
      {R"({"outcome":"pending","approval":{)" + full + "}}", true},
      {R"({"outcome":"none","outcome":"none"})", false},
      {R"({"outcome":1})", false},
      {R"({"approval":null})", false},
      {R"({"outcome":"pending","approval":{"id":"i"}})", false},
      {R"({"outcome":"pending","approval":{)" + full + R"(,"version":-1}})", false},
      {R"({"outcome":"pending","approval":{)" +
           std::string(full).replace(full.find("2,"), 1, "-1") + "}}",
       false},
      {R"({"outcome":"pending","approval":{)" +
           std::string(full).replace(full.find("2,"), 1, "1.5") + "}}",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_pending_approval_response(c.body).has_value(), c.readable) << c.body;
  }
  auto registration =
      read_presence_key_registration_response(R"({"outcome":"registered","deviceId":null})");
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->device_id, std::nullopt);
  EXPECT_FALSE(read_presence_key_registration_response(R"({"outcome":"registered","deviceId":7})"));
  auto challenge_reply = read_presence_challenge_response(R"({"outcome":"challenge"})");
  ASSERT_TRUE(challenge_reply.has_value());
  EXPECT_FALSE(challenge_reply->challenge_payload.has_value());
  EXPECT_FALSE(read_presence_resolution_response(R"({"outcome":"approved"} x)"));

  EXPECT_EQ(json::write_compact(presence_key_registration("K")).value(),
            R"({"schemaVersion":1,"publicKeySpki":"K"})");
  EXPECT_EQ(json::write_compact(presence_confirmation("C", "S")).value(),
            R"({"schemaVersion":1,"challengeId":"C","signature":"S"})");
  EXPECT_EQ(json::write_compact(presence_rejection(18446744073709551615u)).value(),
            R"({"schemaVersion":1,"expectedVersion":18446744073709551615})");
  EXPECT_EQ(message(PresenceError::KeyUnavailable), "local presence key is unavailable");
  EXPECT_EQ(message(PresenceError::InvalidResponse), "local presence key response is invalid");
}

// The signature verifies with the exported key over the exact bytes.
bool verifies(const std::string& spki, std::string_view text, const std::string& signature) {
  auto der = base64url_decode(spki);
  auto sig = base64url_decode(signature);
  const unsigned char* p = der->data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok =
      key && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(context, sig->data(), sig->size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

TEST(PresenceKeyStore, CreatesOnceSignsAfterPresenceAndIsFoundAgain) {
  auto secrets = std::make_shared<MemoryCredentialBackend>();
  auto gate = std::make_shared<ScriptedPresenceGate>(true);
  PresenceKeyStore store(secrets, gate);
  auto spki = store.public_key_spki();
  ASSERT_TRUE(spki.has_value());
  EXPECT_EQ(spki->size(), 122u);
  auto der = base64url_decode(*spki);
  ASSERT_EQ(der->size(), 91u);
  EXPECT_EQ(hex_lower(std::span(der->data(), 4)), "30593013");
  // Equal to OpenSSL's own encoding of the key.
  const unsigned char* p = der->data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(key, nullptr);
  unsigned char* own = nullptr;
  const int own_length = i2d_PUBKEY(key, &own);
  EXPECT_EQ(std::vector<unsigned char>(own, own + own_length), *der);
  OPENSSL_free(own);
  EVP_PKEY_free(key);
  EXPECT_TRUE(secrets->exists(kPresenceKeyAccount, false));
  EXPECT_EQ(gate->asked(), 0);

  auto signature = store.sign_with_user_presence("payload");
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(gate->asked(), 1);
  EXPECT_TRUE(verifies(*spki, "payload", *signature));
  EXPECT_FALSE(verifies(*spki, "payloae", *signature));

  // A restart: a new store over the same secrets finds the same key, creating none.
  PresenceKeyStore again(secrets, gate);
  EXPECT_EQ(again.public_key_spki(), spki);
}

TEST(PresenceKeyStore, LegacyKeyIsUsedAsItIs) {
  auto first = std::make_shared<MemoryCredentialBackend>();
  PresenceKeyStore maker(first, std::make_shared<ScriptedPresenceGate>());
  auto spki = maker.public_key_spki();
  ASSERT_TRUE(spki.has_value());
  auto stored = first->read(kPresenceKeyAccount, false, false);
  ASSERT_TRUE(stored && *stored);

  auto secrets = std::make_shared<MemoryCredentialBackend>();
  secrets->put(kPresenceKeyAccount, true, (*stored)->view());
  PresenceKeyStore store(secrets, std::make_shared<ScriptedPresenceGate>());
  EXPECT_EQ(store.public_key_spki(), spki);
  EXPECT_FALSE(secrets->exists(kPresenceKeyAccount, false)) << "no second key is made";
}

TEST(PresenceKeyStore, UnavailableSecretsOrRefusedPresenceSignNothing) {
  {
    auto secrets = std::make_shared<MemoryCredentialBackend>();
    secrets->set_locked(false, true);
    PresenceKeyStore store(secrets, std::make_shared<ScriptedPresenceGate>());
    EXPECT_EQ(store.public_key_spki(), std::unexpected(PresenceError::KeyUnavailable));
    EXPECT_EQ(store.sign_with_user_presence("x"), std::unexpected(PresenceError::KeyUnavailable));
    EXPECT_FALSE(secrets->exists(kPresenceKeyAccount, false));
  }
  {
    auto secrets = std::make_shared<MemoryCredentialBackend>();
    secrets->fail(MemoryCredentialBackend::Op::Write);
    PresenceKeyStore store(secrets, std::make_shared<ScriptedPresenceGate>());
    EXPECT_EQ(store.public_key_spki(), std::unexpected(PresenceError::KeyUnavailable));
  }
  auto gate = std::make_shared<ScriptedPresenceGate>(false);
  PresenceKeyStore store(std::make_shared<MemoryCredentialBackend>(), gate);
  EXPECT_EQ(store.sign_with_user_presence("x"), std::unexpected(PresenceError::KeyUnavailable));
  EXPECT_EQ(gate->asked(), 1);
}

TEST(PresenceKeyStore, SecondSignatureWaitsForTheFirstPrompt) {
  auto gate = std::make_shared<ScriptedPresenceGate>(true);
  PresenceKeyStore store(std::make_shared<MemoryCredentialBackend>(), gate);
  ASSERT_TRUE(store.public_key_spki().has_value());
  gate->hold();
  std::jthread first([&] { EXPECT_TRUE(store.sign_with_user_presence("one").has_value()); });
  ASSERT_TRUE(gate->wait_for_asked(1));
  std::atomic<bool> second_done{false};
  std::jthread second([&] {
    EXPECT_TRUE(store.sign_with_user_presence("two").has_value());
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate->asked(), 1) << "the second prompt must wait for the first answer";
  EXPECT_FALSE(second_done);
  gate->release();
  first.join();
  second.join();
  EXPECT_EQ(gate->asked(), 2);
}

}  // namespace
}  // namespace quarn::trust
