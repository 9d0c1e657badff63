// File attempts end to end: the real development poll claims from the fake service and hands
// the answer to the file executor, which validates, executes, delivers and reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "attempts/file/file_claim_task.h"
#include "attempts/file/file_requests.h"
#include "trust/claim_rules.h"
#include "background_fixture.h"
#include "common/crypto.h"
#include "common/time.h"
#include "service/fake_attempts.h"

namespace quarn::file_attempts {
namespace file_attempt_poll_test {

using json::Value;
using quarn::supervisor::testing::BackgroundTest;
using quarn::supervisor::testing::kClaimPath;
using quarn::supervisor::testing::kDeviceToken;
using quarn::supervisor::testing::kFileProvider;
using quarn::testing::FakeAttempts;
using quarn::testing::RecordedRequest;
using quarn::testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kAttemptId = "0f8e2d4c-6b1a-4f3e-9d2c-8b7a6e5d4c3b";
constexpr const char* kInvocation = "44444444-5555-4666-8777-888888888888";
constexpr const char* kGrant = "0b6f6f3e-4a55-4c4e-9d51-2f1f0e7d8c11";
constexpr const char* kContentId = "c3a1d2e4-5b6f-4a78-9c0d-1e2f3a4b5c6d";
constexpr const char* kUser = "abcdef12-2222-4333-8444-5555555555ee";
constexpr const char* kAgent = "22222222-3333-4444-8555-666666666666";
constexpr const char* kRun = "33333333-4444-4555-8666-777777777777";
const std::string kAttemptPath = std::string("/api/desktop/local/attempts/") + kAttemptId;
const std::string kContentPath = kAttemptPath + "/content/" + kContentId + "/consume-once";
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string contents_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FileAttemptPoll : public BackgroundTest {
 protected:
  std::optional<FakeAttempts> attempts;
  std::shared_ptr<supervisor::BridgeSupervisor> supervisor;
  std::string root = scratch.dir("project");

  FileAttemptPoll() { executors.file = execute_file_claim; }

  // The supervisor with its file provider registered and the project shared. The attempt
  // endpoints answer as the service does, except where a test registered a handler first.
  void boot() {
    if (!attempts) attempts.emplace(service, kDeviceToken);
    supervisor = make();
    ASSERT_TRUE(supervisor);
    share(*supervisor, {root});
  }

  // The next claim answers with `request` for `operation` ("file.read" or "file.write").
  void claim_next(const Value& request, const std::string& operation) {
    const bool write = operation == "file.write";
    const std::string access = write ? "write" : "read";
    const std::string hash(64, 'a');
    Value envelope = {{"schemaVersion", 1}, {"operation", operation}, {"request", request}};
    if (write) {
      envelope["userId"] = kUser;
      envelope["agentId"] = kAgent;
      envelope["runId"] = kRun;
    }
    const Value claim = {
        {"outcome", "claimed"},
        {"invocation",
         {{"id", kInvocation},
          {"providerRegistrationId", kFileProvider},
          {"operation", operation},
          {"payloadHash", hash}}},
        {"attempt",
         {{"attemptId", kAttemptId},
          {"providerRegistrationId", kFileProvider},
          {"workerInstanceId", supervisor->worker_instance_id},
          {"requestHash", hash},
          {"reconciliationHash", std::string(64, 'd')}}},
        {"authorityEnvelope", envelope},
        {"authorityResources",
         Value::array(
             {{{"grantId", kGrant},
               {"generation", 7},
               {"resourceFingerprint", trust::canonical_root_fingerprint(root, access)},
               {"resource", {{"kind", "root"}, {"canonicalPath", root}, {"access", access}}}}})}};
    service.queue("POST", kClaimPath, Reply::json(200, claim.dump()));
  }

  Value read_request(std::string relative) const {
    return {{"rootGrantId", kGrant},
            {"relativePath", std::move(relative)},
            {"relay", Value::parse(attempts->relay().recipient_json().dump())}};
  }
  Value search_request(Value search) const {
    return {{"rootGrantId", kGrant},
            {"relay", Value::parse(attempts->relay().recipient_json().dump())},
            {"search", std::move(search)}};
  }
  // A write (or edit) of `content`, which the service holds until it is fetched once.
  Value write_request(std::string relative, const std::string& content, bool edit = false) {
    Value request = {{"rootGrantId", kGrant},
                     {"relativePath", std::move(relative)},
                     {"content",
                      {{"contentId", kContentId},
                       {"sha256", sha256_hex(content)},
                       {"byteLength", content.size()},
                       {"mediaType", edit ? "application/json" : "text/plain"},
                       {"audience",
                        {{"userId", kUser},
                         {"agentId", kAgent},
                         {"runId", kRun},
                         {"invocationId", kInvocation},
                         {"operation", "file.write"}}},
                       {"expiresAt", format_rfc3339(steps.now() + 60s)}}}};
    if (edit) request["mode"] = "edit";
    serve_content(content, sha256_hex(content));
    return request;
  }
  void serve_content(std::string body, std::string digest) {
    Reply reply{200, std::move(body), "application/octet-stream"};
    reply.headers.emplace_back("x-quarn-content-sha256", std::move(digest));
    service.on("POST", kContentPath, reply);
  }

  // One pass of the poll, with time for the delivery wait; the next pass is 2 s away.
  void poll() {
    supervisor->start_development_poll(token(), supervisor->generation.load());
    steps.advance(1s);
  }

  std::vector<std::string> trail() const { return quarn::testing::attempt_trail(service); }

  std::vector<Value> reports() const {
    return quarn::testing::terminal_evidence(service, kAttemptPath);
  }
  Value report() const {
    auto all = reports();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Value() : all.front();
  }

  // The observation the relay opened, as its descriptor should read.
  Value descriptor_of(const quarn::testing::OpenedObservation& opened,
                      const std::string& media_type) const {
    return {{"audienceDigest", sha256_hex(std::string(kAttemptId) + "\n" + opened.observation_id)},
            {"byteLength", opened.plaintext.size()},
            {"mediaType", media_type},
            {"observationId", opened.observation_id},
            {"sha256", sha256_hex(opened.plaintext)}};
  }

  static Value code(std::string_view c) { return Value::object({{"code", c}}); }

  // The log holds the poll's outcome category (stored under the log's fallback name, which
  // keeps only listed categories) with its level: "info" for a committed attempt, "error"
  // otherwise.
  static constexpr const char* kCommitted = "runtime_error/info";
  static constexpr const char* kUnavailable = "runtime_error/error";
};

TEST_F(FileAttemptPoll, ReadIsDeliveredSealedAndCommitted) {
  const std::string text = "fn main() {}\n// the second line\n";
  scratch.file("project/src/main.rs", text);
  boot();
  claim_next(read_request("src/main.rs"), "file.read");
  poll();

  EXPECT_EQ(trail(),
            (std::vector<std::string>{"claim", "ack", "heartbeat", "observations", "events",
                                      "heartbeat", "status", "status", "terminal"}));
  for (const RecordedRequest& r : service.requests()) {
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kDeviceToken) << r.path;
  }
  auto opened = attempts->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].plaintext, text);
  EXPECT_EQ(opened[0].attempt_id, kAttemptId);

  const Value evidence = report();
  EXPECT_EQ(evidence.at("status"), "succeeded");
  EXPECT_EQ(evidence.at("result"), descriptor_of(opened[0], "text/plain"));
  EXPECT_TRUE(evidence.at("error").is_null());
  EXPECT_EQ(categories(), std::vector<std::string>{kCommitted});
  EXPECT_FALSE(supervisor->file_claims_busy().is_set());  // the next pass may claim again
}

TEST_F(FileAttemptPoll, EmptyFileIsReportedWithoutObservation) {
  scratch.file("project/empty.txt", "");
  boot();
  claim_next(read_request("empty.txt"), "file.read");
  poll();

  EXPECT_EQ(trail(), (std::vector<std::string>{"claim", "ack", "heartbeat", "terminal"}));
  EXPECT_TRUE(attempts->opened().empty());
  const Value empty = {
      {"byteLength", 0}, {"empty", true}, {"mediaType", "text/plain"}, {"sha256", kEmptySha256}};
  EXPECT_EQ(report().at("result"), empty);
  EXPECT_EQ(categories(), std::vector<std::string>{kCommitted});
}

TEST_F(FileAttemptPoll, SearchDeliversItsResultText) {
  scratch.file("project/a.txt", "alpha\nbeta\nalpha two\n");
  scratch.file("project/b.txt", "gamma\n");
  boot();
  claim_next(search_request({{"kind", "grep"}, {"pattern", "alpha"}, {"mode", "content"}}),
             "file.read");
  poll();

  auto opened = attempts->opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].plaintext, "a.txt:1:alpha\na.txt:3:alpha two\n");
  EXPECT_EQ(report().at("result"), descriptor_of(opened[0], "text/plain"));
  EXPECT_EQ(categories(), std::vector<std::string>{kCommitted});
}

TEST_F(FileAttemptPoll, WriteAndEditChangeTheFileOnce) {
  scratch.dir("project/notes");
  boot();
  const std::string content = "first\nsecond\nsecond again\n";
  claim_next(write_request("notes/todo.txt", content), "file.write");
  poll();

  EXPECT_EQ(trail(), (std::vector<std::string>{"claim", "ack", "heartbeat", "content", "heartbeat",
                                               "terminal"}));
  EXPECT_EQ(contents_of(root + "/notes/todo.txt"), content);
  const Value written = {{"byteLength", content.size()}, {"created", true},
                         {"firstLine", nullptr},         {"previousSha256", nullptr},
                         {"replacements", nullptr},      {"sha256", sha256_hex(content)}};
  EXPECT_EQ(report().at("result"), written);

  // The next pass claims an edit of the file just written, with the digest it must still have.
  service.clear_requests();
  const std::string envelope = R"({"edits":[{"old":"second","new":"2nd"}],"replaceAll":true})";
  Value edit = write_request("notes/todo.txt", envelope, true);
  edit["expectedHash"] = sha256_hex(content);
  claim_next(edit, "file.write");
  steps.advance(2s);

  const std::string after = "first\n2nd\n2nd again\n";
  EXPECT_EQ(contents_of(root + "/notes/todo.txt"), after);
  const Value edited = {{"byteLength", after.size()},
                        {"created", false},
                        {"firstLine", 2},
                        {"previousSha256", sha256_hex(content)},
                        {"replacements", 2},
                        {"sha256", sha256_hex(after)}};
  EXPECT_EQ(report().at("result"), edited);
  EXPECT_EQ(categories(), (std::vector<std::string>{kCommitted, kCommitted}));
}

TEST_F(FileAttemptPoll, StopAfterTheContentFetchLeavesTheFileUntouched) {
  scratch.file("project/a.txt", "kept");
  boot();
  claim_next(write_request("a.txt", "replaced"), "file.write");
  service.queue("POST", kAttemptPath + "/heartbeat", Reply::json(200, R"({"control":"go"})"));
  service.queue("POST", kAttemptPath + "/heartbeat", Reply::json(200, R"({"control":"stop"})"));
  poll();

  EXPECT_EQ(trail(), (std::vector<std::string>{"claim", "ack", "heartbeat", "content", "heartbeat",
                                               "terminal"}));
  EXPECT_EQ(contents_of(root + "/a.txt"), "kept");
  const Value evidence = report();
  EXPECT_EQ(evidence.at("status"), "canceled");
  EXPECT_TRUE(evidence.at("result").is_null());
  EXPECT_EQ(evidence.at("error"), code("authority_revoked"));
  EXPECT_EQ(categories(), std::vector<std::string>{kCommitted});  // the cancel was committed
}

TEST_F(FileAttemptPoll, RootUnsharedBeforeTheAckIsCheckedSendsNoReport) {
  scratch.file("project/a.txt", "private");
  // The user stops sharing the folder while the acknowledgement is on its way.
  service.handle("POST", kAttemptPath + "/ack", [this](const RecordedRequest&) {
    supervisor->configuration.lock()->local_project_roots.clear();
    return Reply::json(200, R"({"outcome":"acknowledged"})");
  });
  boot();
  claim_next(read_request("a.txt"), "file.read");
  poll();

  EXPECT_EQ(trail(), (std::vector<std::string>{"claim", "ack"}));
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(attempts->opened().empty());
  EXPECT_EQ(categories(), std::vector<std::string>{kUnavailable});
}

TEST_F(FileAttemptPoll, OversizedContentIsRefusedWithoutWriting) {
  boot();
  const std::string announced(kMaxWriteContentBytes, 'a');
  Value request = write_request("big.txt", announced);
  // The service sends more than it announced; the fetch stops once the limit is passed.
  serve_content(std::string(kMaxWriteContentBytes + 4'000'000, 'a'), sha256_hex(announced));
  claim_next(request, "file.write");
  poll();

  EXPECT_EQ(trail(),
            (std::vector<std::string>{"claim", "ack", "heartbeat", "content", "terminal"}));
  EXPECT_FALSE(std::filesystem::exists(root + "/big.txt"));
  const Value evidence = report();
  EXPECT_EQ(evidence.at("status"), "failed");
  EXPECT_EQ(evidence.at("error"), code("file_write_content_unavailable"));
  EXPECT_EQ(categories(), std::vector<std::string>{kUnavailable});
}

TEST_F(FileAttemptPoll, RefusedClaimIsLoggedWithoutAck) {
  boot();
  // A read of a path outside the rules: refused before anything is acknowledged.
  claim_next(read_request("../outside.txt"), "file.read");
  poll();
  EXPECT_EQ(trail(), std::vector<std::string>{"claim"});
  EXPECT_EQ(categories(), std::vector<std::string>{kUnavailable});
}

}  // namespace file_attempt_poll_test
}  // namespace quarn::file_attempts
