#include "attempts/file/file_attempt_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "attempts/file/file_write.h"
#include "common/crypto.h"
#include "common/net/http_client.h"
#include "common/ids.h"
#include "service/fake_attempts.h"
#include "service/fake_service.h"
#include "image_fixtures.h"
#include "scratch_dir.h"
#include "virtual_time.h"

namespace quarn::file_attempts {
namespace file_attempt_executor_test {

using quarn::testing::read_text;

using json::Value;
using quarn::testing::FakeAttempts;
using quarn::testing::FakeService;
using quarn::testing::Reply;
using quarn::testing::ScratchDir;
using quarn::testing::VirtualTime;

constexpr const char* kToken = "qdt_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
constexpr const char* kAttemptId = "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b";
constexpr const char* kContentId = "c3a1d2e4-5b6f-4a78-9c0d-1e2f3a4b5c6d";
const std::string kAttemptPath = std::string("/api/desktop/local/attempts/") + kAttemptId;
const std::string kContentPath = kAttemptPath + "/content/" + kContentId + "/consume-once";
const std::string kNotAuthorized = "File attempt ACK did not authorize dispatch";

class FileExecutorTest : public ::testing::Test {
 protected:
  FakeService service;
  FakeAttempts attempts{service, kToken};
  HttpClient client;
  VirtualTime time;
  ScratchDir scratch;
  std::string root = scratch.dir("project");
  SecretBytes token = SecretBytes::from(kToken);
  trust::TransportContext ctx{client, service.origin(), time, time, {}};
  std::atomic<bool> revoked{false};
  RevocationCheck revocation = [this] { return revoked.load(); };

  ValidatedClaim claim_of(FileOperationRequest request) {
    trust::ClaimedAttempt attempt{kAttemptId, "7d0c3c1e-33c5-4c8e-9f57-0d2f1a6b9c01",
                                  "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10", std::string(64, 'a'),
                                  std::string(63, '0') + "f"};
    return {std::move(attempt), root, std::move(request)};
  }

  ValidatedClaim read_of(std::string relative, bool image = false) {
    FileReadRequest request;
    request.root_grant_id = "0b6f6f3e-4a55-4c4e-9d51-2f1f0e7d8c11";
    request.relative_path = std::move(relative);
    const auto& relay = attempts.relay();
    request.relay = {relay.key_id(), std::string(kRelayAlgorithm), relay.public_key()};
    if (image) request.image = true;
    return claim_of(std::move(request));
  }

  // A write of `content` to `relative`, its content served by the fake as the service would.
  ValidatedClaim write_of(std::string relative, const std::string& content, bool edit = false) {
    FileWriteRequest request;
    request.root_grant_id = "0b6f6f3e-4a55-4c4e-9d51-2f1f0e7d8c11";
    request.relative_path = std::move(relative);
    request.content.content_id = kContentId;
    request.content.sha256 = sha256_hex(content);
    request.content.byte_length = content.size();
    request.content.media_type = edit ? "application/json" : "text/plain";
    if (edit) request.mode = "edit";
    serve_content(content, sha256_hex(content));
    return claim_of(std::move(request));
  }

  void serve_content(std::string body, std::string digest, int status = 200) {
    Reply reply{status, std::move(body), "application/octet-stream"};
    reply.headers.emplace_back("x-quarn-content-sha256", std::move(digest));
    service.on("POST", kContentPath, reply);
  }

  std::expected<void, std::string> run(const ValidatedClaim& claim) {
    return execute_claimed(claim, ctx, token, revocation);
  }

  // The attempt calls in order, by their last path words.
  std::vector<std::string> trail() const { return quarn::testing::attempt_trail(service); }

  std::vector<Value> terminal_evidence() const {
    return quarn::testing::terminal_evidence(service, kAttemptPath);
  }

  Value only_terminal() const {
    auto all = terminal_evidence();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Value() : all.front();
  }

  static Value code(std::string_view c) { return Value::object({{"code", c}}); }
};

TEST_F(FileExecutorTest, ReadIsSealedDeliveredAndReported) {
  const std::string text = "int main() { return 0; }\n";
  scratch.file("project/src/main.c", text);
  auto done = run(read_of("src/main.c"));
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(trail(), (std::vector<std::string>{"ack", "heartbeat", "observations", "events",
                                               "heartbeat", "status", "status", "terminal"}));
  auto opened = attempts.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].plaintext, text);
  EXPECT_EQ(opened[0].request.header("x-quarn-observation-kind"), "file-chunk");
  EXPECT_EQ(opened[0].request.header("x-quarn-media-type"), "text/plain");

  // The ACK carries exactly the attempt's identity and the operation id the terminal reports.
  auto ack = service.requests("POST", kAttemptPath + "/ack").at(0);
  const Value ack_body = Value::parse(ack.body);
  const std::string operation = ack_body.at("native_operation_id");
  EXPECT_EQ(ack.body, R"({"worker_instance_id":"1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10",)"
                      R"("native_operation_id":")" +
                          operation + R"(","request_hash":")" + std::string(64, 'a') +
                          R"(","reconciliation_hash":")" + std::string(63, '0') + R"(f"})");
  EXPECT_TRUE(is_canonical_uuid(operation));

  const Value evidence = only_terminal();
  EXPECT_EQ(evidence.at("nativeOperationId"), operation);
  EXPECT_EQ(evidence.at("status"), "succeeded");
  EXPECT_TRUE(evidence.at("error").is_null());
  const Value expected = {
      {"audienceDigest", sha256_hex(std::string(kAttemptId) + "\n" + opened[0].observation_id)},
      {"byteLength", text.size()},
      {"mediaType", "text/plain"},
      {"observationId", opened[0].observation_id},
      {"sha256", sha256_hex(text)}};
  EXPECT_EQ(evidence.at("result"), expected);
}

TEST_F(FileExecutorTest, ImagePreviewIsAScreenshotWithItsSize) {
  scratch.file("project/shot.png", fixtures::png(fixtures::solid(40, 30, 0x336699ff)));
  auto done = run(read_of("shot.png", true));
  ASSERT_TRUE(done) << done.error();
  auto opened = attempts.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].request.header("x-quarn-observation-kind"), "screenshot");
  EXPECT_EQ(opened[0].request.header("x-quarn-media-type"), "image/png");
  EXPECT_EQ(opened[0].request.header("x-quarn-observation-width"), "40");
  EXPECT_EQ(opened[0].request.header("x-quarn-observation-height"), "30");
  EXPECT_EQ(fixtures::decode_png(opened[0].plaintext).width, 40u);
  EXPECT_EQ(only_terminal().at("result").at("mediaType"), "image/png");
}

TEST_F(FileExecutorTest, NoBytesReadIsAnEmptySuccessWithoutObservation) {
  scratch.file("project/empty.txt", "");
  scratch.file("project/short.txt", "abc");
  ValidatedClaim beyond = read_of("short.txt");
  std::get<FileReadRequest>(beyond.request).range = ByteRange{3, 10};
  for (const ValidatedClaim& claim : {read_of("empty.txt"), beyond}) {
    service.clear_requests();
    ASSERT_TRUE(run(claim));
    EXPECT_EQ(trail(), (std::vector<std::string>{"ack", "heartbeat", "terminal"}));
    const Value evidence = only_terminal();
    EXPECT_EQ(evidence.at("status"), "succeeded");
    const Value expected = {
        {"byteLength", 0},
        {"empty", true},
        {"mediaType", "text/plain"},
        {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
    EXPECT_EQ(evidence.at("result"), expected);
  }
  EXPECT_TRUE(attempts.opened().empty());
}

TEST_F(FileExecutorTest, AckDecidesWhetherToDispatch) {
  scratch.file("project/a.txt", "a");
  struct Case {
    Reply reply;
    bool revoked;
    std::string expected;  // empty: the attempt runs to its report
  };
  const Case cases[] = {
      {Reply::json(200, R"({"outcome":"reconciled"})"), false, ""},
      {Reply::json(200, R"({"outcome":"acknowledged","control":"cancel"})"), false, ""},
      {Reply::json(200, R"({"outcome":"acknowledged","control":"commit"})"), false, ""},
      {Reply::json(200, R"({"outcome":"acknowledged","control":"stop"})"), false, kNotAuthorized},
      {Reply::json(200, R"({"outcome":"pending"})"), false, kNotAuthorized},
      {Reply::json(200, R"({"control":"continue"})"), false, kNotAuthorized},
      {Reply::json(200, R"({"outcome":true})"), false, kNotAuthorized},
      {Reply::json(200, R"(["acknowledged"])"), false, kNotAuthorized},
      {Reply::json(200, R"({"outcome":"acknowledged"})"), true, kNotAuthorized},
      {Reply::json(409, R"({"outcome":"acknowledged"})"), false,
       "File attempt transition was rejected"},
      {Reply::json(200, "outcome=acknowledged"), false, "File attempt response is invalid"},
      {Reply::dropped(), false, "File attempt response is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    service.clear_requests();
    service.queue("POST", kAttemptPath + "/ack", c.reply);
    revoked = c.revoked;
    auto done = run(read_of("a.txt"));
    if (c.expected.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(only_terminal().at("status"), "succeeded");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.expected);
      EXPECT_EQ(trail(), std::vector<std::string>{"ack"});  // nothing else, no report
    }
  }
}

TEST_F(FileExecutorTest, HeartbeatStopOrRevocationCancels) {
  scratch.file("project/a.txt", "a");
  // The service's stop.
  service.queue("POST", kAttemptPath + "/heartbeat", Reply::json(200, R"({"control":"stop"})"));
  ASSERT_TRUE(run(read_of("a.txt")));
  EXPECT_EQ(trail(), (std::vector<std::string>{"ack", "heartbeat", "terminal"}));
  Value evidence = only_terminal();
  EXPECT_EQ(evidence.at("status"), "canceled");
  EXPECT_TRUE(evidence.at("result").is_null());
  EXPECT_EQ(evidence.at("error"), code("authority_revoked"));

  // A revocation first seen after the heartbeat.
  service.clear_requests();
  int asked = 0;
  revocation = [&] { return ++asked > 1; };
  ASSERT_TRUE(run(read_of("a.txt")));
  EXPECT_EQ(only_terminal().at("status"), "canceled");

  // A heartbeat that fails ends without a report; a rejected cancel report is the outcome.
  revocation = [] { return false; };
  service.clear_requests();
  service.queue("POST", kAttemptPath + "/heartbeat", Reply::json(500, "{}"));
  auto failed = run(read_of("a.txt"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File attempt transition was rejected");
  EXPECT_TRUE(terminal_evidence().empty());

  service.queue("POST", kAttemptPath + "/heartbeat", Reply::json(200, R"({"control":"stop"})"));
  service.queue("POST", kAttemptPath + "/terminal", Reply::json(200, R"({"outcome":"pending"})"));
  auto uncommitted = run(read_of("a.txt"));
  ASSERT_FALSE(uncommitted);
  EXPECT_EQ(uncommitted.error(), "File attempt terminal was not committed");
}

TEST_F(FileExecutorTest, ReadAndDeliveryFailuresAreReportedByCode) {
  scratch.file("project/a.txt", "a");
  scratch.file("project/binary.bin", std::string("\xff\xfe\x00\x01", 4));
  struct Case {
    std::string file;
    std::string route;  // a path under the attempt answered with `reply`
    Reply reply;
    std::string code;
    std::string text;
  };
  const Case cases[] = {
      {"missing.txt", "", {}, "file_read_failed", "File is unavailable"},
      {"binary.bin", "", {}, "observation_relay_failed", "Observation content type is unsupported"},
      {"a.txt", "/observations", Reply::json(500, "{}"), "observation_relay_failed",
       "File observation upload was rejected"},
      {"a.txt", "/events", Reply::json(200, R"({"outcome":"dropped"})"),
       "observation_announcement_failed", "File observation announcement was not committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.file);
    service.clear_requests();
    if (!c.route.empty()) service.queue("POST", kAttemptPath + c.route, c.reply);
    auto done = run(read_of(c.file));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.text);
    const Value evidence = only_terminal();
    EXPECT_EQ(evidence.at("status"), "failed");
    EXPECT_TRUE(evidence.at("result").is_null());
    EXPECT_EQ(evidence.at("error"), code(c.code));
  }

  // Delivery: the observation expired, then a revocation during the wait.
  service.clear_requests();
  attempts.script_status({R"({"status":"expired"})"});
  auto expired = run(read_of("a.txt"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "File observation delivery did not complete privately");
  EXPECT_EQ(only_terminal().at("error"), code("observation_delivery_failed"));

  service.clear_requests();
  attempts.script_status({R"({"status":"available"})"});
  int asked = 0;
  revocation = [&] { return ++asked > 3; };  // after the ACK, the heartbeat and one poll
  auto canceled = run(read_of("a.txt"));
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error(), "File observation delivery was canceled");
  EXPECT_EQ(only_terminal().at("error"), code("observation_delivery_failed"));

  // When the failure report is itself turned away, its text is the outcome.
  revocation = [] { return false; };
  service.clear_requests();
  service.queue("POST", kAttemptPath + "/terminal", Reply::json(409, "{}"));
  auto unreported = run(read_of("missing.txt"));
  ASSERT_FALSE(unreported);
  EXPECT_EQ(unreported.error(), "File attempt transition was rejected");
}

TEST_F(FileExecutorTest, TerminalRejectedAfterDeliveryIsAnError) {
  scratch.file("project/a.txt", "delivered");
  service.queue("POST", kAttemptPath + "/terminal", Reply::json(200, R"({"outcome":"open"})"));
  auto done = run(read_of("a.txt"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "File attempt terminal was not committed");
  ASSERT_EQ(attempts.opened().size(), 1u);  // the observation went out all the same
}

TEST_F(FileExecutorTest, WriteFetchesOnceThenWrites) {
  const std::string content = "new notes\n";
  scratch.dir("project/notes");
  auto done = run(write_of("notes/todo.txt", content));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(root + "/notes/todo.txt"), content);
  EXPECT_EQ(trail(),
            (std::vector<std::string>{"ack", "heartbeat", "content", "heartbeat", "terminal"}));

  auto fetch = service.requests("POST", kContentPath).at(0);
  const Value ack = Value::parse(service.requests("POST", kAttemptPath + "/ack").at(0).body);
  EXPECT_TRUE(fetch.body.empty());
  EXPECT_EQ(fetch.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(fetch.header("x-quarn-worker-instance-id"), "1b6f3a52-4f0e-4d8b-8a7e-5c2e9d3f4a10");
  EXPECT_EQ(fetch.header("x-quarn-request-hash"), std::string(64, 'a'));
  EXPECT_EQ(fetch.header("x-quarn-reconciliation-hash"), std::string(63, '0') + "f");
  EXPECT_EQ(fetch.header("x-quarn-content-claim-id"), ack.at("native_operation_id"));

  const Value evidence = only_terminal();
  EXPECT_EQ(evidence.at("status"), "succeeded");
  const Value expected = {{"byteLength", content.size()}, {"created", true},
                          {"firstLine", nullptr},         {"previousSha256", nullptr},
                          {"replacements", nullptr},      {"sha256", sha256_hex(content)}};
  EXPECT_EQ(evidence.at("result"), expected);
}

TEST_F(FileExecutorTest, EditReportsReplacementsAndFirstLine) {
  scratch.file("project/src/app.c", "int a;\nint b;\nint b2;\n");
  const std::string envelope = R"({"edits":[{"old":"int b","new":"long b"}],"replaceAll":true})";
  auto done = run(write_of("src/app.c", envelope, true));
  ASSERT_TRUE(done) << done.error();
  const std::string after = "int a;\nlong b;\nlong b2;\n";
  EXPECT_EQ(read_text(root + "/src/app.c"), after);
  const Value expected = {
      {"byteLength", after.size()}, {"created", false},  {"firstLine", 2},
      {"previousSha256", nullptr},  {"replacements", 2}, {"sha256", sha256_hex(after)}};
  EXPECT_EQ(only_terminal().at("result"), expected);
}

TEST_F(FileExecutorTest, WriteRefusalsReportTheirCode) {
  scratch.file("project/a.txt", "old");
  // An expected hash that no longer matches: a conflict, the file kept.
  ValidatedClaim conflict = write_of("a.txt", "new");
  std::get<FileWriteRequest>(conflict.request).expected_hash = std::string(64, 'b');
  auto done = run(conflict);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "File write expected hash no longer matches");
  EXPECT_EQ(only_terminal().at("error"), code("file_write_conflict"));
  EXPECT_EQ(read_text(root + "/a.txt"), "old");

  // An edit whose anchor is not in the file.
  service.clear_requests();
  auto edit = run(write_of("a.txt", R"({"edits":[{"old":"absent","new":"x"}]})", true));
  ASSERT_FALSE(edit);
  EXPECT_EQ(only_terminal().at("error"), code("file_write_failed"));
  EXPECT_EQ(read_text(root + "/a.txt"), "old");
}

TEST_F(FileExecutorTest, WriteContentMustBeTheAnnouncedContent) {
  scratch.file("project/a.txt", "old");
  const std::string content = "replacement";
  const std::string digest = sha256_hex(content);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string rejected = "File write content claim was rejected";
  const std::string invalid = "File write content body is invalid";
  struct Case {
    std::string name;
    Reply reply;
    std::string text;
  };
  auto served = [](std::string body, std::optional<std::string> header, int status = 200) {
    Reply r{status, std::move(body), "application/octet-stream"};
    if (header) r.headers.emplace_back("x-quarn-content-sha256", *header);
    return r;
  };
  Reply cut = Reply::dropped();
  cut.headers.emplace_back("x-quarn-content-sha256", digest);
  Reply cut_rejected = Reply::dropped();
  cut_rejected.status = 410;
  cut_rejected.headers.emplace_back("x-quarn-content-sha256", digest);
  const Case cases[] = {
      {"status", served(content, digest, 410), rejected},
      {"no header", served(content, std::nullopt), rejected},
      {"upper-case header", served(content, upper), rejected},
      {"other digest", served(content, std::string(64, '0')), rejected},
      {"short body", served("replace", digest), invalid},
      {"other body", served("REPLACEMENT", digest), invalid},
      {"body cut off", cut, "File write content body is unavailable"},
      {"rejected and cut off", cut_rejected, rejected},
  };
  const ValidatedClaim claim = write_of("a.txt", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_requests();
    service.queue("POST", kContentPath, c.reply);
    auto done = run(claim);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.text);
    EXPECT_EQ(trail(), (std::vector<std::string>{"ack", "heartbeat", "content", "terminal"}));
    EXPECT_EQ(only_terminal().at("error"), code("file_write_content_unavailable"));
    EXPECT_EQ(read_text(root + "/a.txt"), "old");
  }

  // No reply at all before the client gives up.
  HttpClient impatient(HttpClient::Options{.timeout = std::chrono::milliseconds(500)});
  const trust::TransportContext short_ctx{impatient, service.origin(), time, time, {}};
  service.clear_requests();
  Reply late = served(content, digest);
  late.delay = std::chrono::milliseconds(1000);
  service.queue("POST", kContentPath, late);
  auto unsent = execute_claimed(claim, short_ctx, token, revocation);
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error(), "File write content transport is unavailable");
  EXPECT_EQ(only_terminal().at("error"), code("file_write_content_unavailable"));
  EXPECT_EQ(read_text(root + "/a.txt"), "old");
}

TEST_F(FileExecutorTest, ContentIsBoundedAtTheWriteLimit) {
  // Exactly the limit is written; one byte more is refused once the limit is passed, and a far
  // larger body is not read to its end.
  const std::string limit(kMaxWriteContentBytes, 'x');
  auto done = run(write_of("big.txt", limit));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(std::filesystem::file_size(root + "/big.txt"), kMaxWriteContentBytes);

  for (std::size_t size : {kMaxWriteContentBytes + 1, 4 * kMaxWriteContentBytes}) {
    SCOPED_TRACE(size);
    service.clear_requests();
    ValidatedClaim claim = write_of("over.txt", std::string(size, 'y'));
    auto over = run(claim);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "File write content body is invalid");
    EXPECT_EQ(only_terminal().at("error"), code("file_write_content_unavailable"));
    EXPECT_FALSE(std::filesystem::exists(root + "/over.txt"));
  }
}

TEST_F(FileExecutorTest, AuthorityEndingDuringTheWriteCancelsIt) {
  // A write can stall past its lease (a slow disk, a large target to hash): the authority is
  // asked again just before the rename.
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edit" : "write");
    service.clear_requests();
    revoked = false;
    scratch.file("project/a.txt", "old");
    const ValidatedClaim claim =
        edit ? write_of("a.txt", R"({"edits":[{"old":"old","new":"new"}]})", true)
             : write_of("a.txt", "new");
    ScopedFileWriteTestHooks hooks({.between_looks = [&] { revoked = true; }});
    ASSERT_TRUE(run(claim));
    EXPECT_EQ(only_terminal().at("status"), "canceled");
    EXPECT_EQ(only_terminal().at("error"), code("authority_revoked"));
    EXPECT_EQ(read_text(root + "/a.txt"), "old");
  }
}

TEST_F(FileExecutorTest, StopAfterTheContentLeavesTheFileUntouched) {
  scratch.file("project/a.txt", "old");
  const ValidatedClaim claim = write_of("a.txt", "new");
  // First heartbeat continues, the one after the fetch stops.
  service.queue("POST", kAttemptPath + "/heartbeat", Reply::json(200, R"({"control":"go"})"));
  service.queue("POST", kAttemptPath + "/heartbeat", Reply::json(200, R"({"control":"stop"})"));
  ASSERT_TRUE(run(claim));
  EXPECT_EQ(trail(),
            (std::vector<std::string>{"ack", "heartbeat", "content", "heartbeat", "terminal"}));
  EXPECT_EQ(only_terminal().at("status"), "canceled");
  EXPECT_EQ(only_terminal().at("error"), code("authority_revoked"));
  EXPECT_EQ(read_text(root + "/a.txt"), "old");

  // A second heartbeat that fails: no report, nothing written.
  service.clear_requests();
  service.queue("POST", kAttemptPath + "/heartbeat", Reply::json(200, "{}"));
  service.queue("POST", kAttemptPath + "/heartbeat", Reply::dropped());
  auto failed = run(claim);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File attempt response is invalid");
  EXPECT_TRUE(terminal_evidence().empty());
  EXPECT_EQ(read_text(root + "/a.txt"), "old");
}

}  // namespace file_attempt_executor_test
}  // namespace quarn::file_attempts
