#include "trust/device_pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "common/crypto.h"
#include "common/ids.h"
#include "service/fake_pairing.h"
#include "service/fake_service.h"
#include "memory_credential_backend.h"
#include "scratch_dir.h"
#include "trust/service_constants.h"
#include "trust_fixtures.h"
#include "virtual_time.h"

namespace quarn::trust {
namespace device_pairing_test {

using namespace std::chrono_literals;
using quarn::testing::FakePairing;
using quarn::testing::FakeService;
using quarn::testing::MemoryCredentialBackend;
using quarn::testing::RecordedRequest;
using quarn::testing::Reply;
using quarn::testing::VirtualTime;
using testing::cut_off;
using ::testing::ElementsAre;

constexpr const char* kPairingId = "3f2b8c1d-9e4a-4b6f-8d2c-1a0e9f8b7c6d";

// ---- Device names ----

TEST(DeviceName, SanitizingCollapsesStripsAndCuts) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string e_acute = "\xC3\xA9";  // U+00E9, two bytes
  const std::string nbsp = "\xC2\xA0";     // white space
  const std::string nel = "\xC2\x85";      // white space and a control character
  const std::string ideographic = "\xE3\x80\x80";
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += e_acute;
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += e_acute;
  const Case cases[] = {
      {"   Studio\tMachine\n", "Studio Machine"},
      {" \t\r\n\x01\x7F", std::nullopt},
      {"", std::nullopt},
      {long_name, cut},
      {"a" + nbsp + nel + ideographic + "b", "a b"},
      {"\x01lead", "lead"},
      {"mid\x02"
       "dle",
       "middle"},
      // Controls are removed after the pieces were joined, so their spaces stay.
      {"a \x01 b", "a  b"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // one replacement for a truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_device_name(c.input), c.expected) << c.input;
  }
}

struct FixedNames final : DeviceNameSource {
  std::vector<std::string> names;
  std::vector<std::string> candidates() override { return names; }
};

TEST(DeviceName, FirstUsableCandidateElseFallback) {
  FixedNames source;
  source.names = {" \n", "  Lab  box\n", "other"};
  EXPECT_EQ(local_device_name(&source), "Lab box");
  source.names = {"\t", "\x01"};
  EXPECT_EQ(local_device_name(&source), "Linux computer");
  EXPECT_EQ(local_device_name(nullptr), "Linux computer");
}

TEST(Pkce, ChallengeIsRfc7636S256) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// ---- Approval URL ----

TEST(PairingUrl, OnlyTheServiceApprovalPageForThisPairing) {
  const std::string id = kPairingId;
  const std::string origin = "https://quarn.one";
  struct Case {
    std::string url;
    bool valid;
  };
  const Case cases[] = {
      {"https://quarn.one/desktop/pair?pairing_id=" + id, true},
      {"https://QUARN.one/desktop/pair?pairing_id=" + id, true},
      {"https://quarn.one:443/desktop/pair?pairing_id=" + id, true},
      {"https://quarn.one/desktop/pair?pairing_id=" + id + "&", true},  // empty pairs are skipped
      {"https://quarn.one/desktop/pair?pairing%5Fid=" + id, true},      // names are decoded too
      {"https://quarn.one:8443/desktop/pair?pairing_id=" + id, false},
      {"http://quarn.one/desktop/pair?pairing_id=" + id, false},
      {"https://evil.one/desktop/pair?pairing_id=" + id, false},
      {"https://quarn.one.evil.one/desktop/pair?pairing_id=" + id, false},
      {"https://quarn.one/desktop/pair/?pairing_id=" + id, false},
      {"https://quarn.one/desktop/Pair?pairing_id=" + id, false},
      {"https://quarn.one/desktop/pair?pairing_id=" + id + "#", false},
      {"https://quarn.one/desktop/pair?pairing_id=" + id + "#top", false},
      {"https://quarn.one/desktop/pair?pairing_id=" + id + "&next=/x", false},
      {"https://quarn.one/desktop/pair?pairing_id=" + id + "&pairing_id=" + id, false},
      {"https://quarn.one/desktop/pair?pairing_id=other", false},
      {"https://quarn.one/desktop/pair?", false},
      {"https://quarn.one/desktop/pair", false},
      {"https://user@quarn.one/desktop/pair?pairing_id=" + id, false},
      {"https://user:pw@quarn.one/desktop/pair?pairing_id=" + id, false},
      {"https://quarn.one\\@evil.one/desktop/pair?pairing_id=" + id, false},
      {"https://quarn.one/desktop/pair?pairing_id= " + id, false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_pairing_url(c.url, id, origin), c.valid) << c.url;
  }
  // The effective port of an http origin, and an origin that cannot be parsed.
  EXPECT_TRUE(valid_pairing_url("http://localhost:3000/desktop/pair?pairing_id=" + id, id,
                                "http://localhost:3000"));
  EXPECT_TRUE(valid_pairing_url("http://localhost/desktop/pair?pairing_id=" + id, id,
                                "http://localhost:80"));
  EXPECT_FALSE(valid_pairing_url("https://quarn.one/desktop/pair?pairing_id=" + id, id, "::"));
}

// ---- The pairing flow ----

// The device identity as a pairing sees it, over a real credential store.
struct TestHost final : PairingHost {
  explicit TestHost(CredentialStore& store) : credentials(store) {}
  CredentialStore& credentials;
  std::optional<std::string> id;
  bool clear_ok = true;
  bool persist_ok = true;
  int clears = 0;
  int isolations = 0;
  std::atomic<bool> cancel{false};

  std::optional<std::string> device_id() override { return id; }
  bool clear_orphaned_device() override {
    ++clears;
    if (!clear_ok) return false;
    id.reset();
    return credentials.delete_device_token().has_value();
  }
  bool isolate_orphaned_workers_for_pairing() override {
    ++isolations;
    return true;
  }
  bool persist_paired_device(std::string_view device, const SecretBytes& token) override {
    if (!persist_ok) return false;
    id = std::string(device);
    return credentials.store_device_token(token).has_value();
  }
  void reset_cancellation() override { cancel = false; }
  bool cancellation_requested() override { return cancel; }
};

struct TempDir {
  quarn::testing::ScratchDir scratch;
  std::filesystem::path path = scratch.path();
};

struct Road {
  FakeService fake;
  FakePairing service{fake};
  VirtualTime time;
  HttpClient client;
  MemoryCredentialBackend* backend = nullptr;
  KeychainCredentialStore credentials{[this] {
    auto b = std::make_unique<MemoryCredentialBackend>();
    b->put("credential-storage-version", false, "1");
    backend = b.get();
    return b;
  }()};
  TempDir dir;
  runtime::RedactedLog log{dir.path / "runtime.log", time};
  TestHost host{credentials};
  FixedNames names;
  PairingContext ctx{.client = client,
                     .origin = fake.origin(),
                     .clock = time,
                     .sleeper = time,
                     .credentials = credentials,
                     .log = log,
                     .host = host,
                     .device_names = &names};
  std::vector<std::pair<std::string, std::string>> opened;
  bool opener_ok = true;
  ApprovalOpener opener = [this](std::string_view url, std::string_view id) {
    opened.emplace_back(url, id);
    return opener_ok;
  };

  Road() {
    fake.set_clock(&time);
    names.names = {"  Build\tHost\n"};
  }

  std::expected<void, PairingError> pair() { return pair_now(ctx, "0.3.4", "desktop/1", opener); }

  std::vector<std::string> categories() const {
    std::vector<std::string> out;
    for (const auto& e : log.recent()) out.push_back(e.category + "/" + e.level);
    return out;
  }
  std::vector<RecordedRequest> exchanges() const {
    std::vector<RecordedRequest> out;
    for (auto& r : fake.requests()) {
      if (r.path.ends_with("/exchange")) out.push_back(r);
    }
    return out;
  }
  std::vector<RecordedRequest> creates() const {
    return fake.requests("POST", "/api/desktop/pairings");
  }
  std::optional<std::string> stored_token() {
    auto token = credentials.get_device_token();
    if (!token || !*token) return std::nullopt;
    return std::string((*token)->view());
  }
};

TEST(Pairing, PendingThreeTimesThenApprovedAndStored) {
  Road road;
  road.service.set_pending_rounds(3);
  road.service.set_device_id("8e0a4bb5-2f3c-4d1e-9a7b-6c5d4e3f2a10");

  ASSERT_TRUE(road.pair());

  auto pairings = road.service.pairings();
  ASSERT_EQ(pairings.size(), 1u);
  const auto& created = pairings[0];
  // The create body, in its declared key order.
  std::vector<std::string> keys;
  for (auto it = created.request.begin(); it != created.request.end(); ++it)
    keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("code_challenge", "device_name", "platform", "arch", "app_version",
                                "protocol_version"));
  EXPECT_EQ(created.request["device_name"], "Build Host");
  EXPECT_EQ(created.request["platform"], "macos");
  EXPECT_EQ(created.request["arch"], std::string(build_architecture()));
  EXPECT_EQ(created.request["app_version"], "0.3.4");
  EXPECT_EQ(created.request["protocol_version"], "desktop/1");
  EXPECT_EQ(created.request["code_challenge"].get<std::string>().size(), 43u);

  // Four exchanges 3 s apart, the waits cut into 200 ms slices.
  auto exchanges = road.exchanges();
  ASSERT_EQ(exchanges.size(), 4u);
  EXPECT_EQ(exchanges[3].at - exchanges[0].at, 9s);
  EXPECT_TRUE(road.service.proofs_matched());
  auto verifier = json::parse_object(exchanges[3].body);
  ASSERT_TRUE(verifier);
  EXPECT_EQ((*verifier)["code_verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(pkce_challenge((*verifier)["code_verifier"].get<std::string>()),
            created.request["code_challenge"]);
  auto sleeps = road.time.sleeps();
  EXPECT_EQ(sleeps.size(), 45u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 200ms; }));
  for (const auto& r : road.fake.requests()) EXPECT_FALSE(r.header("authorization")) << r.path;

  // The token stored is the one whose hash the service registered.
  auto token = road.stored_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 47u);
  EXPECT_TRUE(token->starts_with(kDeviceTokenPrefix));
  EXPECT_EQ(created.token_hash, sha256_hex(*token));
  EXPECT_EQ(road.host.id, "8e0a4bb5-2f3c-4d1e-9a7b-6c5d4e3f2a10");
  ASSERT_EQ(road.opened.size(), 1u);
  EXPECT_EQ(road.opened[0].first, road.fake.origin() + "/desktop/pair?pairing_id=" + created.id);
  EXPECT_EQ(road.opened[0].second, created.id);
  EXPECT_EQ(road.host.isolations, 1);
  EXPECT_THAT(road.categories(), ElementsAre("pairing_complete/info"));

  // Paired now: a second pairing contacts nobody and logs nothing.
  road.fake.clear_requests();
  ASSERT_TRUE(road.pair());
  EXPECT_TRUE(road.fake.requests().empty());
  EXPECT_EQ(road.categories().size(), 1u);
}

TEST(Pairing, CreateRetriesOnlyUnreachableAndUnavailable) {
  struct Case {
    std::vector<Reply> replies;
    PairingError expected;
    std::size_t requests;
    std::vector<std::chrono::nanoseconds> waits;
  };
  const Case cases[] = {
      {{Reply::json(503, "{}")}, PairingError::ServiceUnavailable, 3, {1s, 2s}},
      {{Reply::json(429, "{}")}, PairingError::RateLimited, 1, {}},
      {{Reply::json(200, "{}")}, PairingError::Rejected, 1, {}},
      {{Reply::redirect("/elsewhere")}, PairingError::Rejected, 1, {}},
      // The status decides before the body that never arrived.
      {{cut_off(200)}, PairingError::Rejected, 1, {}},
      {{cut_off(201)}, PairingError::InvalidResponse, 1, {}},
      {{cut_off(503)}, PairingError::ServiceUnavailable, 3, {1s, 2s}},
      {{Reply::json(201, "not json")}, PairingError::InvalidResponse, 1, {}},
      {{Reply::json(201, R"({"pairing_id":"nope","authorization_url":"x"})")},
       PairingError::InvalidResponse,
       1,
       {}},
      // A 5xx and then a refusal: the last answer decides.
      {{Reply::json(502, "{}"), Reply::json(400, "{}")}, PairingError::Rejected, 2, {1s}},
  };
  for (const auto& c : cases) {
    Road road;
    for (std::size_t i = 0; i + 1 < c.replies.size(); ++i) {
      road.fake.queue("POST", "/api/desktop/pairings", c.replies[i]);
    }
    road.fake.on("POST", "/api/desktop/pairings", c.replies.back());
    EXPECT_EQ(road.pair(), std::unexpected(c.expected)) << message(c.expected);
    EXPECT_EQ(road.creates().size(), c.requests) << message(c.expected);
    EXPECT_EQ(road.time.sleeps(), c.waits) << message(c.expected);
    EXPECT_TRUE(road.opened.empty());
    EXPECT_THAT(road.categories(), ElementsAre("pairing_failed/error"));
  }

  // No service at all: three attempts, then the network failure.
  Road unreachable;
  unreachable.ctx.origin = [] {
    FakeService gone;
    return gone.origin();
  }();
  EXPECT_EQ(unreachable.pair(), std::unexpected(PairingError::Network));
  EXPECT_EQ(unreachable.time.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

TEST(Pairing, UnavailableThenCreatedGoesOn) {
  Road road;
  road.fake.queue("POST", "/api/desktop/pairings", Reply::json(503, "{}"));
  ASSERT_TRUE(road.pair());
  EXPECT_EQ(road.creates().size(), 2u);
  EXPECT_EQ(road.time.sleeps().front(), 1s);
}

TEST(Pairing, ApprovalPageMustBeTheServicesOwn) {
  Road road;
  road.fake.on("POST", "/api/desktop/pairings",
               Reply::json(201, json::Value{{"pairing_id", kPairingId},
                                            {"authorization_url",
                                             road.fake.origin() +
                                                 "/desktop/pair?pairing_id=" + kPairingId + "#x"}}
                                    .dump()));
  EXPECT_EQ(road.pair(), std::unexpected(PairingError::InvalidResponse));
  EXPECT_TRUE(road.opened.empty());

  Road refused;
  refused.opener_ok = false;
  EXPECT_EQ(refused.pair(), std::unexpected(PairingError::AuthorizationOpen));
  EXPECT_TRUE(refused.exchanges().empty());
  EXPECT_THAT(refused.categories(), ElementsAre("pairing_failed/error"));
}

TEST(Pairing, ExpiryReportsTheLastRetryableError) {
  // 404 throughout: 100 rounds at 0, 3, ..., 297 s, then the deadline.
  Road pending;
  pending.service.set_pending_rounds(1000);
  EXPECT_EQ(pending.pair(), std::unexpected(PairingError::ApprovalExpired));
  EXPECT_EQ(pending.exchanges().size(), 100u);
  EXPECT_EQ(pending.time.steady_now().time_since_epoch(), 300s);

  // The last round before the deadline met a 502.
  Road late;
  const SteadyTime start = late.time.steady_now();
  late.service.override_exchange([&](const RecordedRequest& r) {
    return r.at - start >= 297s ? Reply::json(502, "{}") : Reply::json(404, "{}");
  });
  EXPECT_EQ(late.pair(), std::unexpected(PairingError::ServiceUnavailable));

  // Replies judged by their status although their bodies never arrived: an approval whose
  // body is unreadable is remembered as such, a pending one is merely pending.
  Road unreadable;
  const SteadyTime unreadable_start = unreadable.time.steady_now();
  unreadable.service.override_exchange([&](const RecordedRequest& r) {
    return r.at - unreadable_start >= 297s ? cut_off(200) : Reply::json(404, "{}");
  });
  EXPECT_EQ(unreadable.pair(), std::unexpected(PairingError::InvalidResponse));
  Road pending_cut;
  pending_cut.service.override_exchange([](const RecordedRequest&) { return cut_off(404); });
  EXPECT_EQ(pending_cut.pair(), std::unexpected(PairingError::ApprovalExpired));

  // A 429 forgotten by a later 404: plain expiry.
  Road forgotten;
  forgotten.service.set_pairing_id(kPairingId);
  forgotten.fake.queue("POST", "/api/desktop/pairings/" + std::string(kPairingId) + "/exchange",
                       Reply::json(429, "{}"));
  forgotten.service.set_pending_rounds(1000);
  EXPECT_EQ(forgotten.pair(), std::unexpected(PairingError::ApprovalExpired));
  EXPECT_THAT(forgotten.categories(), ElementsAre("pairing_failed/error"));
}

TEST(Pairing, ExchangeReplies) {
  struct Case {
    Reply first;
    std::optional<PairingError> expected;  // none: the retry after it succeeds
    std::size_t exchanges;
  };
  const Case cases[] = {
      {Reply::json(410, "{}"), PairingError::Rejected, 1},
      {Reply::json(403, "{}"), PairingError::Rejected, 1},
      {Reply::redirect("/x"), PairingError::Rejected, 1},
      {Reply::json(429, "{}"), std::nullopt, 2},
      {Reply::json(500, "{}"), std::nullopt, 2},
      {Reply::dropped(), std::nullopt, 2},
      {Reply::json(200, "garbage"), std::nullopt, 2},
      {Reply::json(200, R"({"device":{"id":"not-a-uuid"}})"), std::nullopt, 2},
      {Reply::json(200, R"({"device":{}})"), std::nullopt, 2},
  };
  for (const auto& c : cases) {
    Road road;
    road.service.set_pairing_id(kPairingId);
    const std::string path = "/api/desktop/pairings/" + std::string(kPairingId) + "/exchange";
    road.fake.queue("POST", path, c.first);
    road.fake.on("POST", path,
                 Reply::json(200, R"({"device":{"id":"8e0a4bb5-2f3c-4d1e-9a7b-6c5d4e3f2a10"}})"));
    auto result = road.pair();
    if (c.expected) {
      EXPECT_EQ(result, std::unexpected(*c.expected)) << c.first.status;
      EXPECT_FALSE(road.stored_token());
    } else {
      EXPECT_TRUE(result) << c.first.status << " " << c.first.body;
      EXPECT_TRUE(road.stored_token());
    }
    EXPECT_EQ(road.exchanges().size(), c.exchanges) << c.first.status;
  }
}

TEST(Pairing, ClosingTheWindowCancelsWithinOneSlice) {
  Road road;
  road.service.set_pending_rounds(1000);
  SteadyTime canceled_at{};
  int sleeps = 0;
  road.time.on_sleep([&] {
    if (++sleeps == 20) {  // 1 s into the second wait
      road.host.cancel = true;
      canceled_at = road.time.steady_now();
    }
  });
  EXPECT_EQ(road.pair(), std::unexpected(PairingError::Canceled));
  EXPECT_EQ(road.time.steady_now(), canceled_at) << "noticed right after the slice it fell in";
  EXPECT_EQ(road.exchanges().size(), 2u);
  EXPECT_THAT(road.categories(), ElementsAre("pairing_canceled/info"));
}

TEST(Pairing, CancelFlagFromAnEarlierPairingIsCleared) {
  Road road;
  road.host.cancel = true;
  EXPECT_TRUE(road.pair());
}

TEST(Pairing, AbandonedPairingEndsPromptlyUnlogged) {
  Road road;
  road.service.set_pending_rounds(1000);
  std::stop_source stop;
  road.ctx.stop = stop.get_token();
  int sleeps = 0;
  road.time.on_sleep([&] {
    if (++sleeps == 7) stop.request_stop();
  });
  EXPECT_EQ(road.pair(), std::unexpected(PairingError::Canceled));
  EXPECT_EQ(road.time.sleeps().size(), 7u);
  EXPECT_TRUE(road.categories().empty());
}

TEST(Pairing, DeviceThatCannotBeStoredIsDeletedAtTheService) {
  Road road;
  road.host.persist_ok = false;
  road.service.set_device_id("8e0a4bb5-2f3c-4d1e-9a7b-6c5d4e3f2a10");
  EXPECT_EQ(road.pair(), std::unexpected(PairingError::CredentialStorage));
  auto deletes = road.service.deletes();
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].device_id, "8e0a4bb5-2f3c-4d1e-9a7b-6c5d4e3f2a10");
  ASSERT_TRUE(deletes[0].bearer);
  EXPECT_EQ(sha256_hex(*deletes[0].bearer), road.service.pairings()[0].token_hash);
  EXPECT_TRUE(deletes[0].bearer->starts_with(kDeviceTokenPrefix));
  EXPECT_FALSE(road.stored_token());
  EXPECT_THAT(road.categories(), ElementsAre("pairing_failed/error"));
}

TEST(Pairing, LeftoversOfAnEarlierDeviceAreClearedFirst) {
  // A token without an id: cleared, logged, then paired.
  Road orphan;
  orphan.backend->put("desktop-device-token", false, "qdt_old");
  ASSERT_TRUE(orphan.pair());
  EXPECT_EQ(orphan.host.clears, 1);
  EXPECT_EQ(orphan.host.isolations, 0);
  EXPECT_THAT(orphan.categories(),
              ElementsAre("orphaned_workers_isolated/error", "pairing_complete/info"));
  EXPECT_NE(orphan.stored_token(), "qdt_old");

  // An id without a token: isolation only.
  Road stale;
  stale.host.id = "8e0a4bb5-2f3c-4d1e-9a7b-6c5d4e3f2a10";
  ASSERT_TRUE(stale.pair());
  EXPECT_EQ(stale.host.isolations, 1);

  // Failures before the pairing starts leave no pairing entry and make no request.
  Road unreadable;
  unreadable.backend->fail(MemoryCredentialBackend::Op::Read);
  EXPECT_EQ(unreadable.pair(), std::unexpected(PairingError::CredentialStorage));
  Road stuck;
  stuck.backend->put("desktop-device-token", false, "qdt_old");
  stuck.host.clear_ok = false;
  EXPECT_EQ(stuck.pair(), std::unexpected(PairingError::CredentialStorage));
  for (Road* r : {&unreadable, &stuck}) {
    EXPECT_TRUE(r->fake.requests().empty());
    EXPECT_TRUE(r->categories().empty());
  }
}

TEST(Pairing, ErrorCodesInDeclaredOrder) {
  const char* codes[] = {"desktop_pairing_network",
                         "desktop_pairing_rate_limited",
                         "desktop_pairing_service_unavailable",
                         "desktop_pairing_invalid_response",
                         "desktop_pairing_authorization_open",
                         "desktop_pairing_credential_storage",
                         "desktop_pairing_approval_expired",
                         "desktop_pairing_rejected",
                         "desktop_pairing_waiting",
                         "desktop_pairing_canceled"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(message(static_cast<PairingError>(i)), codes[i]);
}

}  // namespace device_pairing_test
}  // namespace quarn::trust
