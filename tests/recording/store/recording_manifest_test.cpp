#include "recording/store/recording_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::recording {
namespace {

// Ids are short here: the documents do not check them, validation does.
Manifest full_workspace_manifest() {
  Manifest m;
  m.recording_id = "r1";
  m.identity = {"o1", "https://quarn.one", "w1", "t1", "d1", RecordingTenantKind::Organization};
  m.parent_id = "p1";
  m.title = "Weekly \"sync\"\n/\xE4\xBC\x9A\x01";  // quote, newline, "/", CJK, U+0001
  m.started_at = "2024-05-01T10:00:00.5Z";
  m.state = RecordingState::Uploaded;
  TrackManifest mic = initial_track(TrackKind::Mic);
  mic.duration_ms = 30000;
  mic.bytes = 4096;
  mic.committed_samples_16k = 480000;
  mic.committed_ogg_bytes = 4096;
  mic.server_path = "recordings/o1/r1/mic.ogg";
  mic.server_present = true;
  m.tracks = {mic, initial_track(TrackKind::System)};
  m.frozen_stopped = FrozenStoppedManifest{"r1", "w1", "p1", "T", {{TrackKind::Mic, 30000, 4096}}};
  m.stable_finalize = StableFinalizeManifest{
      "r1", "w1", std::nullopt, "T", {{TrackKind::Mic, "recordings/o1/r1/mic.ogg", 30000, 4096}}};
  m.finalize_response = FinalizeResponse{"r1", "res1", "f1", "recordings/o1/r1"};
  m.last_error = "disk full";
  return m;
}

const std::string kFullWorkspaceDocument =
    R"({"schema_version":1,"recording_id":"r1","identity":{"owner_user_id":"o1",)"
    R"("backend_origin":"https://quarn.one","workspace_id":"w1","tenant_kind":"organization",)"
    R"("tenant_id":"t1","device_id":"d1"},"parent_id":"p1",)"
    "\"title\":\"Weekly \\\"sync\\\"\\n/\xE4\xBC\x9A\\u0001\","
    R"("started_at":"2024-05-01T10:00:00.5Z","state":"uploaded","tracks":[)"
    R"({"kind":"mic","file":"mic.ogg","duration_ms":30000,"bytes":4096,)"
    R"("committed_samples_16k":480000,"committed_ogg_bytes":4096,)"
    R"("server_path":"recordings/o1/r1/mic.ogg","server_present":true},)"
    R"({"kind":"system","file":"system.ogg","duration_ms":0,"bytes":0,"committed_samples_16k":0,)"
    R"("committed_ogg_bytes":0,"server_path":null,"server_present":false}],)"
    R"("frozen_stopped":{"recording_id":"r1","workspace_id":"w1","parent_id":"p1","title":"T",)"
    R"("tracks":[{"kind":"mic","duration_ms":30000,"bytes":4096}]},)"
    R"("stable_finalize":{"recording_id":"r1","workspace_id":"w1","parent_id":null,"title":"T",)"
    R"("tracks":[{"kind":"mic","path":"recordings/o1/r1/mic.ogg","duration_ms":30000,"bytes":4096}]},)"
    R"("finalize_response":{"recording_id":"r1","resource_id":"res1","file_id":"f1",)"
    R"("path":"recordings/o1/r1"},"last_error":"disk full"})";

Manifest bare_workspace_manifest() {
  Manifest m;
  m.recording_id = "r1";
  m.identity = {"o1", "https://quarn.one", "w1", "o1", std::nullopt, RecordingTenantKind::Personal};
  m.title = "t";
  m.started_at = "2024-05-01T10:00:00Z";
  m.tracks = {};
  return m;
}

const std::string kBareWorkspaceDocument =
    R"({"schema_version":1,"recording_id":"r1","identity":{"owner_user_id":"o1",)"
    R"("backend_origin":"https://quarn.one","workspace_id":"w1","tenant_kind":"personal",)"
    R"("tenant_id":"o1"},"parent_id":null,"title":"t","started_at":"2024-05-01T10:00:00Z",)"
    R"("state":"recording","tracks":[],"frozen_stopped":null,"stable_finalize":null,)"
    R"("finalize_response":null,"last_error":null})";

ManifestV2 account_manifest() {
  ManifestV2 m;
  m.recording_id = "r2";
  m.identity = {"o2", "https://quarn.one"};
  m.started_at = "2024-05-01T10:00:00Z";
  m.generated_title = "Meeting 2024-05-01 12:00";
  m.tracks = {initial_track(TrackKind::Mic)};
  m.capture_state = RecordingState::Stopped;
  return m;
}

const std::string kAccountDocument =
    R"({"schema_version":2,"recording_id":"r2","identity":{"owner_user_id":"o2",)"
    R"("backend_origin":"https://quarn.one"},"started_at":"2024-05-01T10:00:00Z",)"
    R"("generated_title":"Meeting 2024-05-01 12:00","tracks":[{"kind":"mic","file":"mic.ogg",)"
    R"("duration_ms":0,"bytes":0,"committed_samples_16k":0,"committed_ogg_bytes":0,)"
    R"("server_path":null,"server_present":false}],"capture_state":"stopped",)"
    R"("upload_intent":null,"frozen_stopped":null,"stable_finalize":null,)"
    R"("finalize_response":null,"last_error":null})";

const std::string kIntentDocument =
    R"({"workspace_id":"w2","parent_id":null,"title":"Planning","locked":true})";

// Replaces the first occurrence of `from` in `text`.
std::string edit(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ManifestDocuments, WrittenByteForByteAndReadBackUnchanged) {
  struct Golden {
    const char* name;
    StoredManifest record;
    std::string bytes;
  };
  ManifestV2 with_intent = account_manifest();
  with_intent.upload_intent = UploadIntent{"w2", std::nullopt, "Planning", true};
  const Golden goldens[] = {
      {"full schema 1", full_workspace_manifest(), kFullWorkspaceDocument},
      {"bare schema 1", bare_workspace_manifest(), kBareWorkspaceDocument},
      {"schema 2 without intent", account_manifest(), kAccountDocument},
      {"schema 2 with intent", with_intent,
       edit(kAccountDocument, R"("upload_intent":null)", R"("upload_intent":)" + kIntentDocument)},
  };
  for (const auto& g : goldens) {
    std::string written =
        std::visit([](const auto& m) { return encode_manifest(m).value(); }, g.record);
    EXPECT_EQ(written, g.bytes) << g.name;

    auto decoded = decode_stored_manifest(written);
    ASSERT_TRUE(decoded.has_value()) << g.name;
    EXPECT_EQ(*decoded, g.record) << g.name;
    EXPECT_EQ(std::visit([](const auto& m) { return encode_manifest(m).value(); }, *decoded),
              written)
        << g.name;
    if (const auto* m = std::get_if<Manifest>(&g.record)) {
      EXPECT_EQ(decode_manifest(written).value(), *m) << g.name;
    }
  }
}

TEST(ManifestDocuments, SchemaVersionMustBeOneOrTwo) {
  for (const char* version : {"0", "3", "4294967296", "4294967297", "18446744073709551616", "\"1\"",
                              "1.0", "-1", "1e0", "-0", "null", "true"}) {
    std::string doc = edit(kBareWorkspaceDocument, R"("schema_version":1)",
                           std::string(R"("schema_version":)") + version);
    auto stored = decode_stored_manifest(doc);
    ASSERT_FALSE(stored.has_value()) << version;
    EXPECT_EQ(stored.error(), ManifestError::Invalid) << version;
  }
  // The direct reader leaves the value to validation but still enforces its width.
  EXPECT_EQ(decode_manifest(
                edit(kBareWorkspaceDocument, R"("schema_version":1)", R"("schema_version":3)"))
                .value()
                .schema_version,
            3u);
  EXPECT_FALSE(decode_manifest(edit(kBareWorkspaceDocument, R"("schema_version":1)",
                                    R"("schema_version":4294967296)"))
                   .has_value());
  // Each schema's keys are unknown to the other.
  EXPECT_FALSE(decode_stored_manifest(
                   edit(kBareWorkspaceDocument, R"("schema_version":1)", R"("schema_version":2)"))
                   .has_value());
  EXPECT_FALSE(decode_stored_manifest(
                   edit(kAccountDocument, R"("schema_version":2)", R"("schema_version":1)"))
                   .has_value());
  EXPECT_FALSE(decode_stored_manifest(R"({"title":"t"})").has_value());
}

TEST(ManifestDocuments, RefusedDocuments) {
  const std::string with_intent =
      edit(kAccountDocument, R"("upload_intent":null)", R"("upload_intent":)" + kIntentDocument);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"white space only", " \n\t\r"},
      {"not JSON", "manifest"},
      {"byte-order mark", "\xEF\xBB\xBF" + kBareWorkspaceDocument},
      {"trailing garbage", kBareWorkspaceDocument + "x"},
      {"NUL byte then garbage", kBareWorkspaceDocument + std::string("\0x", 2)},
      {"second document", kBareWorkspaceDocument + "{}"},
      {"extra top-level key",
       edit(kBareWorkspaceDocument, R"("last_error":null)", R"("last_error":null,"note":1)")},
      {"extra key in intent", edit(with_intent, R"("locked":true)", R"("locked":true,"x":1)")},
      {"extra key in identity", edit(kBareWorkspaceDocument, R"("tenant_id":"o1")",
                                     R"("tenant_id":"o1","verified_at":"x")")},
      {"no title", edit(kBareWorkspaceDocument, R"("title":"t",)", "")},
      {"no generated title",
       edit(kAccountDocument, R"("generated_title":"Meeting 2024-05-01 12:00",)", "")},
      {"no capture state", edit(kAccountDocument, R"("capture_state":"stopped",)", "")},
      {"no locked", edit(with_intent, R"(,"locked":true)", "")},
      {"locked as text", edit(with_intent, R"("locked":true)", R"("locked":"true")")},
      {"null title", edit(kBareWorkspaceDocument, R"("title":"t")", R"("title":null)")},
      {"null tracks", edit(kBareWorkspaceDocument, R"("tracks":[])", R"("tracks":null)")},
      {"state in capitals",
       edit(kBareWorkspaceDocument, R"("state":"recording")", R"("state":"Recording")")},
      {"bad nested track", edit(kAccountDocument, R"("bytes":0)", R"("bytes":-1)")},
      {"top-level array", "[]"},
  };
  for (const auto& c : cases) {
    auto stored = decode_stored_manifest(c.bytes);
    ASSERT_FALSE(stored.has_value()) << c.name;
    EXPECT_EQ(stored.error(), ManifestError::Invalid) << c.name;
  }
  EXPECT_FALSE(decode_manifest("").has_value());
  EXPECT_FALSE(decode_manifest(kBareWorkspaceDocument + "x").has_value());
  EXPECT_FALSE(decode_manifest(kBareWorkspaceDocument + std::string("\0x", 2)).has_value());
}

TEST(ManifestDocuments, TolerantReadingRules) {
  // A line feed after the document; keys in another order; a missing optional key.
  auto trailing = decode_stored_manifest(kBareWorkspaceDocument + "\n");
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(std::get<Manifest>(*trailing), bare_workspace_manifest());

  std::string reordered =
      R"({"last_error":null,"tracks":[],"state":"recording","started_at":"2024-05-01T10:00:00Z",)"
      R"("title":"t","identity":{"tenant_id":"o1","tenant_kind":"personal","workspace_id":"w1",)"
      R"("backend_origin":"https://quarn.one","owner_user_id":"o1"},"recording_id":"r1",)"
      R"("schema_version":1})";  // parent_id and three nested records missing: absent
  EXPECT_EQ(decode_manifest(reordered).value(), bare_workspace_manifest());
  EXPECT_EQ(std::get<Manifest>(decode_stored_manifest(reordered).value()),
            bare_workspace_manifest());

  auto no_error = decode_stored_manifest(edit(kAccountDocument, R"(,"last_error":null)", ""));
  ASSERT_TRUE(no_error.has_value());
  EXPECT_FALSE(std::get<ManifestV2>(*no_error).last_error.has_value());
}

TEST(ManifestDocuments, RepeatedKeysAndArrayFormDependOnTheReader) {
  std::string repeated =
      edit(kBareWorkspaceDocument, R"("title":"t")", R"("title":"first","title":"second")");
  EXPECT_FALSE(decode_manifest(repeated).has_value());
  EXPECT_EQ(std::get<Manifest>(decode_stored_manifest(repeated).value()).title, "second");

  std::string nested_repeat = edit(kBareWorkspaceDocument, R"("workspace_id":"w1")",
                                   R"("workspace_id":"w0","workspace_id":"w1")");
  EXPECT_FALSE(decode_manifest(nested_repeat).has_value());
  EXPECT_EQ(std::get<Manifest>(decode_stored_manifest(nested_repeat).value()),
            bare_workspace_manifest());

  std::string array = R"([1,"r1",["o1","https://quarn.one","w1","personal","o1",null],null,"t",)"
                      R"("2024-05-01T10:00:00Z","recording",[],null,null,null,null])";
  EXPECT_EQ(decode_manifest(array).value(), bare_workspace_manifest());
  EXPECT_FALSE(decode_stored_manifest(array).has_value());
  EXPECT_FALSE(decode_manifest(R"([1,"r1"])").has_value());

  // Nested records in array form are read by the decoder too.
  std::string nested_arrays = edit(kAccountDocument, R"("upload_intent":null)",
                                   R"("upload_intent":["w2","p2","Planning",true])");
  EXPECT_EQ(std::get<ManifestV2>(decode_stored_manifest(nested_arrays).value()).upload_intent,
            (UploadIntent{"w2", "p2", "Planning", true}));
}

TEST(ManifestDocuments, InvalidTextIsNotWritten) {
  Manifest m = bare_workspace_manifest();
  m.title = "\xFF";
  auto bytes = encode_manifest(m);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), ManifestError::Invalid);
}

TEST(UploadView, SeesAnAccountRecordingAsAPersonalWorkspaceRecording) {
  ManifestV2 m = account_manifest();
  auto none = m.upload_manifest();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ManifestError::Invalid);

  m.upload_intent = UploadIntent{"w2", "p2", "Planning", true};
  m.frozen_stopped = FrozenStoppedManifest{"r2", "w2", "p2", "Planning", {}};
  m.last_error = "e";
  Manifest view = m.upload_manifest().value();
  EXPECT_EQ(view.schema_version, 1u);
  EXPECT_EQ(view.recording_id, "r2");
  EXPECT_EQ(view.identity, (LocalRecordingIdentity{"o2", "https://quarn.one", "w2", "o2",
                                                   std::nullopt, RecordingTenantKind::Personal}));
  EXPECT_EQ(view.parent_id, "p2");
  EXPECT_EQ(view.title, "Planning");
  EXPECT_EQ(view.started_at, m.started_at);
  EXPECT_EQ(view.state, RecordingState::Uploading);  // capture state stopped is not carried over
  EXPECT_EQ(view.tracks, m.tracks);
  EXPECT_EQ(view.frozen_stopped, m.frozen_stopped);
  EXPECT_EQ(view.last_error, m.last_error);

  m.finalize_response = FinalizeResponse{"r2", "res", "f", "p"};
  EXPECT_EQ(m.upload_manifest().value().state, RecordingState::Uploaded);
  EXPECT_EQ(m.upload_manifest().value().finalize_response, m.finalize_response);
}

}  // namespace
}  // namespace quarn::recording
