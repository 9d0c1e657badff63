#include "trust/observation_sealing.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/ids.h"
#include "service/fake_attempts.h"
#include "service/fake_relay.h"
#include "trust/service_constants.h"
#include "trust_fixtures.h"

namespace quarn::trust {
namespace {

using namespace std::chrono_literals;
using json::Value;
using quarn::testing::FakeAttempts;
using quarn::testing::FakeRelay;
using quarn::testing::FakeService;
using quarn::testing::Reply;
using namespace testing;

const std::string kUploadPath =
    std::string("/api/desktop/local/attempts/") + kAttemptId + "/observations";

RelayRecipient recipient_of(const FakeRelay& relay) {
  return {relay.key_id(), std::string(kRelayAlgorithm), relay.public_key()};
}

TEST(Sealing, RelayOpensWhatWasSealedForThisObservationOnly) {
  FakeRelay relay;
  const std::string plaintext = "line one\nline two\n";
  auto sealed = encrypt_observation(recipient_of(relay), "obs-7", plaintext);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->body.size(), plaintext.size() + 49);
  EXPECT_EQ(static_cast<std::uint8_t>(sealed->body[0]), kSealedFormatVersion);
  EXPECT_EQ(sealed->nonce.size(), 16u);

  EXPECT_EQ(relay.open(sealed->body, relay.key_id(), "obs-7", sealed->nonce), plaintext);
  // The id and key id are bound in: a changed observation id or key id does not open.
  EXPECT_FALSE(relay.open(sealed->body, relay.key_id(), "obs-8", sealed->nonce));
  std::string flipped = sealed->body;
  flipped[40] ^= 1;
  EXPECT_FALSE(relay.open(flipped, relay.key_id(), "obs-7", sealed->nonce));

  // Fresh ephemeral key and nonce every time.
  auto again = encrypt_observation(recipient_of(relay), "obs-7", plaintext);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->body, sealed->body);
  EXPECT_NE(again->body.substr(1, 32), sealed->body.substr(1, 32));
  EXPECT_NE(again->nonce, sealed->nonce);
  EXPECT_EQ(relay.open(again->body, relay.key_id(), "obs-7", again->nonce), plaintext);
}

TEST(Sealing, RecipientKeyTable) {
  FakeRelay relay;
  auto key_of = [](std::size_t n, std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(n, fill);
    return base64url_encode(bytes);
  };
  struct Case {
    const char* name;
    std::string key;
    ObservationError error;
  };
  const Case cases[] = {
      {"padded", relay.public_key() + "=", ObservationError::RecipientInvalid},
      {"31 bytes", key_of(31, 9), ObservationError::RecipientInvalid},
      {"33 bytes", key_of(33, 9), ObservationError::RecipientInvalid},
      {"standard alphabet", std::string(42, 'A') + "+", ObservationError::RecipientInvalid},
      // A low-order point would give an all-zero shared secret.
      {"all-zero key", key_of(32, 0), ObservationError::KeyDerivationFailed},
  };
  for (const auto& c : cases) {
    RelayRecipient recipient{relay.key_id(), std::string(kRelayAlgorithm), c.key};
    auto sealed = encrypt_observation(recipient, "o", "x");
    ASSERT_FALSE(sealed.has_value()) << c.name;
    EXPECT_EQ(sealed.error(), c.error) << c.name;
  }
  EXPECT_EQ(message(ObservationError::RecipientInvalid), "File relay recipient is invalid");

  EXPECT_TRUE(valid_relay_recipient(recipient_of(relay)));
  EXPECT_FALSE(
      valid_relay_recipient({"not-a-uuid", std::string(kRelayAlgorithm), relay.public_key()}));
  EXPECT_FALSE(
      valid_relay_recipient({relay.key_id(), "x25519-hkdf-sha256-chacha20", relay.public_key()}));
  EXPECT_FALSE(
      valid_relay_recipient({relay.key_id(), std::string(kRelayAlgorithm), key_of(31, 9)}));
  EXPECT_FALSE(
      read_relay_recipient(Value{{"keyId", "k"}, {"algorithm", "a"}, {"publicKey", "p"}, {"x", 1}},
                           json::Unknown::Reject)
          .has_value());
}

TEST(Sealing, ContentTypeTable) {
  FakeRelay relay;
  const std::string not_utf8 = "ab\xff";
  const std::string surrogate = "\xed\xa0\x80";
  const std::string long_text = "0123456789abcdef caf\xc3\xa9 \xe2\x82\xac";
  const std::string long_bad = "0123456789abcdef\xc3(";
  struct Case {
    const char* name;
    Observation observation;
    std::optional<ObservationError> error;
  };
  const Case cases[] = {
      {"text chunk", {"o", "text", "file-chunk", "text/plain", {}}, std::nullopt},
      {"json chunk", {"o", "{}", "file-chunk", "application/json", {}}, std::nullopt},
      {"png bytes need not be UTF-8", {"o", not_utf8, "file-chunk", "image/png", {}}, std::nullopt},
      {"screenshot",
       {"o", not_utf8, "screenshot", "image/png", ObservationDimensions{2, 3}},
       std::nullopt},
      {"longer UTF-8 text", {"o", long_text, "file-chunk", "text/plain", {}}, std::nullopt},
      {"empty", {"o", "", "file-chunk", "text/plain", {}}, ObservationError::Empty},
      {"broken sequence after ASCII",
       {"o", long_bad, "file-chunk", "text/plain", {}},
       ObservationError::ContentTypeUnsupported},
      {"screenshot without dimensions",
       {"o", "x", "screenshot", "image/png", {}},
       ObservationError::ContentTypeUnsupported},
      {"chunk with dimensions",
       {"o", "x", "file-chunk", "text/plain", ObservationDimensions{1, 1}},
       ObservationError::ContentTypeUnsupported},
      {"text that is not UTF-8",
       {"o", not_utf8, "file-chunk", "text/plain", {}},
       ObservationError::ContentTypeUnsupported},
      {"encoded surrogate",
       {"o", surrogate, "file-chunk", "application/json", {}},
       ObservationError::ContentTypeUnsupported},
      {"other media type",
       {"o", "x", "file-chunk", "text/html", {}},
       ObservationError::ContentTypeUnsupported},
      {"other kind",
       {"o", "x", "terminal-output", "text/plain", {}},
       ObservationError::ContentTypeUnsupported},
  };
  for (const auto& c : cases) {
    auto upload = prepare_observation_upload(sample_attempt(), recipient_of(relay), c.observation);
    EXPECT_EQ(upload.has_value(), !c.error) << c.name;
    if (c.error && !upload) {
      EXPECT_EQ(upload.error(), *c.error) << c.name;
    }
  }
}

TEST(Sealing, UploadHeadersInOrder) {
  FakeRelay relay;
  const std::string png = "\x89PNG\r\n\x1a\n....";
  auto upload = prepare_observation_upload(
      sample_attempt(), recipient_of(relay),
      {"shot-1", png, "screenshot", "image/png", ObservationDimensions{640, 480}});
  ASSERT_TRUE(upload.has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : upload->headers) names.push_back(name);
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "x-quarn-worker-instance-id", "x-quarn-request-hash", "x-quarn-reconciliation-hash",
          "x-quarn-observation-id", "x-quarn-provider-sequence", "x-quarn-observation-kind",
          "x-quarn-media-type", "x-quarn-plaintext-byte-length", "x-quarn-plaintext-sha256",
          "x-quarn-ciphertext-sha256", "x-quarn-encryption-algorithm", "x-quarn-relay-key-id",
          "x-quarn-encryption-nonce", "x-quarn-observation-width", "x-quarn-observation-height"}));
  EXPECT_EQ(upload->headers[7].second, std::to_string(png.size()));
  EXPECT_EQ(upload->headers[9].second, sha256_hex(upload->body));
  EXPECT_EQ(upload->headers[13].second, "640");
  EXPECT_EQ(upload->headers[14].second, "480");
}

TEST(Upload, RelayReceivesAndOpensIt) {
  FakeService fake;
  FakeAttempts attempts(fake, kToken);
  HttpClient client;
  TransportContext ctx{.client = client, .origin = fake.origin()};
  RelayRecipient recipient = recipient_of(attempts.relay());
  const std::string text = R"({"matches":[]})";
  for (int i = 0; i < 2; ++i) {
    auto reference = upload_observation(
        ctx, token(), sample_attempt(), recipient,
        {"obs-" + std::to_string(i), text, "file-chunk", "application/json", {}});
    ASSERT_TRUE(reference.has_value()) << message(reference.error());
    EXPECT_EQ(reference->byte_length, text.size());
    EXPECT_EQ(reference->sha256, sha256_hex(text));
    EXPECT_EQ(reference->media_type, "application/json");
    EXPECT_EQ(reference->audience_digest.size(), 64u);
    Value ref = reference->to_json();
    EXPECT_TRUE(keys_ascending(ref));
  }
  EXPECT_TRUE(attempts.refused_uploads().empty());
  auto opened = attempts.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].plaintext, text);
  EXPECT_EQ(opened[0].attempt_id, kAttemptId);
  // Same plaintext, different bodies; the plaintext digests agree.
  EXPECT_NE(opened[0].request.body, opened[1].request.body);
  EXPECT_EQ(opened[0].request.header("x-quarn-plaintext-sha256"),
            opened[1].request.header("x-quarn-plaintext-sha256"));
  EXPECT_EQ(opened[0].request.body.size(), text.size() + 49);
  EXPECT_EQ(opened[0].request.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(opened[0].request.header("x-quarn-relay-key-id"), recipient.key_id);
  EXPECT_EQ(opened[0].request.header("x-quarn-worker-instance-id"), kWorker);
  EXPECT_FALSE(opened[0].request.header("content-type").has_value());
}

TEST(Upload, ReplyTable) {
  const std::string digest(64, 'c');
  struct Case {
    const char* name;
    Reply reply;
    std::optional<ObservationError> error;
  };
  auto body = [](std::string outcome, std::string id, std::string audience, bool nested = false) {
    Value v = {{"outcome", outcome}, {"descriptor", {{"observationId", id}}}};
    if (nested) {
      v["descriptor"]["audienceDigest"] = audience;
    } else {
      v["audienceDigest"] = audience;
    }
    return Reply::json(200, v.dump());
  };
  Reply slow = body("registered", "o", digest);
  slow.delay = 1500ms;
  const Case cases[] = {
      {"registered", body("registered", "o", digest), std::nullopt},
      {"reconciled", body("reconciled", "o", digest), std::nullopt},
      {"other outcome", body("Registered", "o", digest), ObservationError::RegistrationInvalid},
      {"other id", body("registered", "p", digest), ObservationError::RegistrationInvalid},
      {"upper-case digest", body("registered", "o", std::string(64, 'C')),
       ObservationError::RegistrationInvalid},
      {"63-character digest", body("registered", "o", std::string(63, 'c')),
       ObservationError::RegistrationInvalid},
      {"digest inside the descriptor", body("registered", "o", digest, true),
       ObservationError::RegistrationInvalid},
      {"not JSON", Reply::json(200, "registered"), ObservationError::RegistrationInvalid},
      {"too large", Reply::json(413, "{}"), ObservationError::UploadRejected},
      {"redirect", Reply::redirect("/elsewhere"), ObservationError::UploadRejected},
      {"slower than the timeout", slow, ObservationError::UploadUnavailable},
      {"body cut off", cut_off(200), ObservationError::RegistrationInvalid},
      {"rejected, body cut off", cut_off(500), ObservationError::UploadRejected},
  };
  FakeRelay relay;
  for (const auto& c : cases) {
    FakeService fake;
    fake.queue("POST", kUploadPath, c.reply);
    // Only the slow reply meets a short timeout: a loaded machine may take longer than that to
    // answer the others.
    HttpClient client(HttpClient::Options{.timeout = c.reply.delay > 0ms ? 300ms : 30s});
    TransportContext ctx{.client = client, .origin = fake.origin()};
    auto r = upload_observation(ctx, token(), sample_attempt(), recipient_of(relay),
                                {"o", "x", "file-chunk", "text/plain", {}});
    EXPECT_EQ(r.has_value(), !c.error) << c.name;
    if (c.error && !r) {
      EXPECT_EQ(message(r.error()), message(*c.error)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarn::trust
