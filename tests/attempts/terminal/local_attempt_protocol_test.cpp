#include "attempts/terminal/local_attempt_protocol.h"

#include <gtest/gtest.h>

#include <functional>

namespace quarn::local_attempts {
namespace local_attempt_protocol_test {

using json::Value;

constexpr const char* kProvider = "11111111-1111-4111-8111-111111111111";
constexpr const char* kInstance = "22222222-2222-4222-8222-222222222222";
constexpr const char* kAttemptId = "33333333-3333-4333-8333-333333333333";
const std::string kRequestHash(64, 'a');
const std::string kReconciliationHash(64, 'b');

Value claim_body() {
  return Value::parse(R"({"outcome":"claimed",
    "invocation":{"providerRegistrationId":")" +
                      std::string(kProvider) + R"(",
                  "operation":"harness.delegate","payloadHash":")" +
                      kRequestHash + R"("},
    "attempt":{"attemptId":")" +
                      std::string(kAttemptId) + R"(","providerRegistrationId":")" + kProvider +
                      R"(","workerInstanceId":")" + kInstance + R"(","requestHash":")" +
                      kRequestHash + R"(","reconciliationHash":")" + kReconciliationHash + R"("},
    "authorityEnvelope":{"schemaVersion":1,"operation":"harness.delegate",
                         "request":{"cwd":"/work/a","prompt":"fix it"},"userId":"u"}})");
}

std::expected<std::optional<ValidatedClaim>, std::string> validated(const Value& body) {
  auto response = trust::read_claim_response(body.dump(), trust::kLocalAttemptClaims.shape);
  if (!response) return std::unexpected(std::string("unreadable"));
  return validate_claim(std::move(*response), kProvider, kInstance);
}

TEST(LocalAttemptClaims, AreValidatedInTheirOrder) {
  const std::string omitted_invocation = "Local attempt claim omitted invocation";
  const std::string identity = "Local attempt claim identity is invalid";
  using Change = std::function<void(Value&)>;
  const struct {
    const char* name;
    Change change;
    std::optional<std::string> refusal;  // none: accepted
  } rows[] = {
      {"well formed", [](Value&) {}, std::nullopt},
      {"braced attempt id",
       [](Value& v) { v["attempt"]["attemptId"] = "{" + std::string(kAttemptId) + "}"; },
       std::nullopt},
      {"urn attempt id",
       [](Value& v) { v["attempt"]["attemptId"] = "urn:uuid:" + std::string(kAttemptId); },
       std::nullopt},
      {"invocation and attempt null",
       [](Value& v) {
         v["invocation"] = nullptr;
         v["attempt"] = nullptr;
       },
       omitted_invocation},
      {"attempt missing", [](Value& v) { v.erase("attempt"); },
       "Local attempt claim omitted attempt"},
      {"envelope null", [](Value& v) { v["authorityEnvelope"] = nullptr; },
       "Local attempt claim omitted authority"},
      {"upper-case request hash",
       [](Value& v) {
         v["attempt"]["requestHash"] = std::string(64, 'A');
         v["invocation"]["payloadHash"] = std::string(64, 'A');
       },
       identity},
      {"no payload hash", [](Value& v) { v["invocation"].erase("payloadHash"); }, identity},
      {"schema version 1.0",
       [](Value& v) { v["authorityEnvelope"]["schemaVersion"] = Value::parse("1.0"); }, identity},
      {"schema version -1", [](Value& v) { v["authorityEnvelope"]["schemaVersion"] = -1; },
       identity},
      {"schema version \"1\"", [](Value& v) { v["authorityEnvelope"]["schemaVersion"] = "1"; },
       identity},
      {"right operation without request", [](Value& v) { v["authorityEnvelope"].erase("request"); },
       identity},
      {"another worker instance",
       [](Value& v) { v["attempt"]["workerInstanceId"] = "44444444-4444-4444-8444-444444444444"; },
       identity},
      {"another operation",
       [](Value& v) {
         v["invocation"]["operation"] = "file.read";
         v["authorityEnvelope"]["operation"] = "file.read";
       },
       identity},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Value body = claim_body();
    row.change(body);
    auto result = validated(body);
    if (row.refusal) {
      EXPECT_EQ(result, std::unexpected(*row.refusal));
    } else {
      ASSERT_TRUE(result && *result) << (result ? "nothing claimed" : result.error());
      EXPECT_EQ((*result)->envelope["request"]["cwd"], "/work/a");
    }
  }
  Value none = claim_body();
  none["outcome"] = "none";
  auto nothing = validated(none);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

ValidatedClaim claim() { return std::move(**validated(claim_body())); }

TEST(LocalAttemptLines, AreWrittenByteForByte) {
  runtime::WorkerConfiguration worker;
  worker.worker_id = "w";
  worker.kind = runtime::HarnessKind::Grok;
  worker.executable_path = "/usr/local/bin/grok";
  worker.allowed_roots = {"/work/a", "/work/b"};
  const std::string identity = R"({"attempt_id":")" + std::string(kAttemptId) +
                               R"(","worker_instance_id":")" + kInstance + R"(","request_hash":")" +
                               kRequestHash + R"(","reconciliation_hash":")" + kReconciliationHash +
                               R"(","operation":"harness.delegate",)"
                               R"("request":{"cwd":"/work/a","prompt":"fix it"}})";
  EXPECT_EQ(
      json::write_compact(execution_context(worker, Channel::Production, std::nullopt, claim())),
      R"({"harness_kind":"grok","executable_path":"/usr/local/bin/grok",)"
      R"("channel":"production","allowed_roots":["/work/a","/work/b"],"codex_home":null,)"
      R"("manifest":null,"runtime_global":null,"attempt":)" +
          identity + "}");

  worker.kind = runtime::HarnessKind::Codex;
  worker.codex_home = "/home/u/.codex";
  worker.manifest = runtime::CustomHarnessManifest{"/bin/agent", {"--acp"}, "acp", {"HOME"}};
  const supervisor::RuntimeGlobalLocalStatus global{.cwd = "/home/u/.quarn/global"};
  const Value context = execution_context(worker, Channel::Staging, global, claim());
  EXPECT_EQ(context["codex_home"], "/home/u/.codex");
  EXPECT_EQ(
      json::write_compact(context["manifest"]),
      R"({"executable":"/bin/agent","args":["--acp"],"protocol":"acp","env_allowlist":["HOME"]})");
  EXPECT_EQ(json::write_compact(context["runtime_global"]),
            R"({"supported":true,"cwd":"/home/u/.quarn/global"})");
  EXPECT_EQ(context["channel"], "staging");
  worker.codex_home = "/home/\xff";
  EXPECT_TRUE(execution_context(worker, Channel::Staging, global, claim())["codex_home"].is_null());

  EXPECT_EQ(json::write_compact(control_line("commit", kAttemptId, "op-1")),
            R"({"type":"commit","attempt_id":")" + std::string(kAttemptId) +
                R"(","native_operation_id":"op-1"})");
}

TEST(LocalAttemptLines, ReachTheSidecarAsWholeLines) {
  auto sidecar = StreamingChild::start({.program = "/bin/cat"});
  ASSERT_TRUE(sidecar);
  StreamingChild& cat = **sidecar;
  ASSERT_TRUE(write_json(cat, control_line("cancel", kAttemptId, "op-1")));
  ASSERT_TRUE(write_approval_answer(cat, {kAttemptId, "op-1", "req-1", false}));
  runtime::WorkerConfiguration worker;
  worker.allowed_roots = {"/work/\xff"};
  EXPECT_EQ(write_json(cat, execution_context(worker, Channel::Production, std::nullopt, claim())),
            std::unexpected(std::string(kSerializationFailed)));
  cat.close_stdin();

  std::string echoed;
  for (;;) {
    ChildEvent event = cat.next_event();
    if (event.kind == ChildEvent::Kind::kStdout) echoed += event.bytes;
    if (event.kind == ChildEvent::Kind::kEnd) break;
  }
  EXPECT_EQ(echoed, R"({"type":"cancel","attempt_id":")" + std::string(kAttemptId) +
                        R"(","native_operation_id":"op-1"})"
                        "\n"
                        R"({"accepted":false,"attempt_id":")" +
                        std::string(kAttemptId) +
                        R"(","native_operation_id":"op-1","request_id":"req-1","type":"approval"})"
                        "\n");

  // A sidecar that has gone takes no more input.
  EXPECT_EQ(write_json(cat, control_line("commit", kAttemptId, "op-1")),
            std::unexpected(std::string(kSidecarInputFailed)));
}

TEST(LocalAttemptOutput, FramesLinesWithinTheBound) {
  OutputLines two;
  auto values = two.take_lines("{\"a\":1}\n[]\n{}");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<Value>{Value::parse(R"({"a":1})"), Value::array()}));
  EXPECT_EQ(two.pending(), 2u);

  OutputLines split;
  EXPECT_EQ(split.take_lines("{\"type\":"), std::vector<Value>{});
  EXPECT_EQ(split.take_lines("\"local_attempt_"), std::vector<Value>{});
  EXPECT_EQ(split.take_lines("event\",\"event\":1,\"event\":2} \r\n\n"),
            std::vector<Value>{Value::parse(R"({"type":"local_attempt_event","event":2})")});
  EXPECT_EQ(split.pending(), 0u);

  const struct {
    std::string chunk;
    bool ok;
  } single[] = {{"\n", true}, {"{} x\n", false}, {"nope\n", false}, {"{}\n{\n", false}};
  for (const auto& row : single) {
    OutputLines lines;
    EXPECT_EQ(lines.take_lines(row.chunk).has_value(), row.ok) << row.chunk;
  }
  EXPECT_EQ(OutputLines().take_lines("{}\n{}{}\n").error(), kOutputInvalid);

  // The bound counts the unfinished line and the new chunk together.
  OutputLines at_bound;
  ASSERT_TRUE(at_bound.take_lines(std::string(1'048'569, ' ')));
  EXPECT_TRUE(at_bound.take_lines("{}\n\n\n\n\n"));
  OutputLines over;
  ASSERT_TRUE(over.take_lines(std::string(1'048'570, ' ')));
  EXPECT_EQ(over.take_lines("{}\n\n\n\n\n").error(), kOutputTooLarge);
  EXPECT_EQ(OutputLines().take_lines(std::string(1'048'577, '\n')).error(), kOutputTooLarge);
}

TEST(LocalAttemptOutput, LinesAreReadByTheirType) {
  const auto kind = [](const char* text) { return read_sidecar_line(Value::parse(text)).index(); };
  const std::size_t staged = 0, event = 1, approval = 2, invalid_approval = 3, terminal = 4,
                    unknown = 5;
  EXPECT_EQ(
      kind(R"({"type":"local_attempt_staged","attempt_id":"a","native_operation_id":"o","x":1})"),
      staged);
  EXPECT_EQ(kind(R"({"type":"local_attempt_staged","attempt_id":"a"})"), unknown);
  EXPECT_EQ(kind(R"({"type":"local_attempt_event","event":null})"), event);
  EXPECT_EQ(kind(R"({"type":"local_attempt_event"})"), unknown);
  EXPECT_EQ(kind(R"({"type":"local_attempt_approval","attempt_id":"a","native_operation_id":"o",)"
                 R"("request_id":"r","display":"d"})"),
            approval);
  EXPECT_EQ(kind(R"({"type":"local_attempt_approval","attempt_id":"a","native_operation_id":"o",)"
                 R"("request_id":"r","display":"d","cwd":"/w"})"),
            invalid_approval);
  EXPECT_EQ(kind(R"({"type":"local_attempt_terminal","worker_instance_id":1})"), terminal);
  EXPECT_EQ(kind(R"({})"), unknown);
  EXPECT_EQ(kind(R"([])"), unknown);
  EXPECT_EQ(kind(R"({"type":7})"), unknown);
  EXPECT_EQ(kind(R"({"type":"local_attempt_staging"})"), unknown);

  auto line = read_sidecar_line(Value::parse(
      R"({"type":"local_attempt_staged","attempt_id":"a","native_operation_id":"o"})"));
  ASSERT_TRUE(std::holds_alternative<StagedEvent>(line));
  EXPECT_EQ(std::get<StagedEvent>(line).native_operation_id, "o");
}

}  // namespace local_attempt_protocol_test
}  // namespace quarn::local_attempts
