#include "recording/upload/recording_upload_records.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::recording {
namespace {

constexpr char kRecording[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kWorkspace[] = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
constexpr char kParent[] = "a8098c1a-f86e-41da-b1b3-c1c6a4b4b4b4";

TEST(RecordingUploadWire, WrittenBodies) {
  const std::vector<SignTrack> tracks{{TrackKind::Mic, 10}, {TrackKind::System, 1'234}};
  EXPECT_EQ(write_sign_body({kRecording, kWorkspace, std::nullopt, tracks}),
            R"({"recording_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("workspace_id":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",)"
            R"("tracks":[{"kind":"mic","bytes":10},{"kind":"system","bytes":1234}]})");
  EXPECT_EQ(write_sign_body({kRecording, kWorkspace, kParent, {}}),
            R"({"recording_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("workspace_id":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",)"
            R"("parent_id":"a8098c1a-f86e-41da-b1b3-c1c6a4b4b4b4","tracks":[]})");
  EXPECT_EQ(write_sign_track({TrackKind::System, 1'234}), R"({"kind":"system","bytes":1234})");
  EXPECT_EQ(write_discard_body({kRecording, kWorkspace}),
            R"({"recording_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("workspace_id":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b"})");
}

std::string target(const std::string& extra = "",
                   const std::string& url = "https://s.example/u?sig=1", bool with_token = true) {
  return R"({"kind":"mic","path":"recordings/o/r/mic.ogg",)" +
         std::string(with_token ? R"("token":"t",)" : "") + R"("signed_upload_url":")" + url +
         "\"" + extra + "}";
}

TEST(RecordingUploadWire, SignResponseReaderTable) {
  struct Case {
    const char* name;
    std::string body;
    bool read;
  };
  const Case cases[] = {
      {"plain", R"({"expires_in_seconds":600,"targets":[)" + target() + "]}", true},
      {"extra keys at the top and in a target",
       R"({"x":{"y":[1,null]},"expires_in_seconds":600,"targets":[)" + target(R"(,"z":null)") +
           "]}",
       true},
      {"no targets", R"({"expires_in_seconds":0,"targets":[]})", true},
      {"array form", R"([600,[["system","p","t","http://s.example/u"]]])", true},
      {"http URL",
       R"({"expires_in_seconds":1,"targets":[)" + target("", "http://s.example/u") + "]}", true},
      {"missing expires_in_seconds", R"({"targets":[]})", false},
      {"target without token",
       R"({"expires_in_seconds":1,"targets":[)" + target("", "https://s.example/u", false) + "]}",
       false},
      {"negative expiry", R"({"expires_in_seconds":-1,"targets":[]})", false},
      {"fractional expiry", R"({"expires_in_seconds":1.5,"targets":[]})", false},
      {"null expiry", R"({"expires_in_seconds":null,"targets":[]})", false},
      {"bare path as URL",
       R"({"expires_in_seconds":1,"targets":[)" + target("", "/upload/mic") + "]}", false},
      {"unknown kind",
       R"({"expires_in_seconds":1,"targets":[{"kind":"Mic","path":"p","token":"t",)"
       R"("signed_upload_url":"https://s.example/u"}]})",
       false},
      {"array of three", R"([600,[],1])", false},
      {"target array of three", R"([600,[["mic","p","t"]]])", false},
      {"key twice", R"({"expires_in_seconds":1,"expires_in_seconds":1,"targets":[]})", false},
      {"trailing text", R"({"expires_in_seconds":1,"targets":[]} x)", false},
  };
  for (const auto& c : cases) {
    auto response = read_sign_response(c.body);
    EXPECT_EQ(response.has_value(), c.read) << c.name;
  }
  auto response = read_sign_response(R"({"expires_in_seconds":600,"targets":[)" + target() + "]}");
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->targets.size(), 1u);
  EXPECT_EQ(response->expires_in_seconds, 600u);
  EXPECT_EQ(response->targets[0].token, "t");
  EXPECT_EQ(response->targets[0].signed_upload_url.host, "s.example");
  EXPECT_EQ(response->targets[0].signed_upload_url.scheme, "https");
}

TEST(RecordingUploadWire, RemoteTrackAndDiscardReaderTable) {
  struct Case {
    const char* name;
    const char* body;
    bool read;
  };
  const Case tracks[] = {
      {"plain", R"({"kind":"system","path":"p","bytes":12,"present":true,"extra":[]})", true},
      {"array form", R"(["mic","p",0,false])", true},
      {"array of three", R"(["mic","p",0])", false},
      {"present as 1", R"({"kind":"mic","path":"p","bytes":1,"present":1})", false},
      {"present as a string", R"({"kind":"mic","path":"p","bytes":1,"present":"true"})", false},
      {"bytes as a string", R"({"kind":"mic","path":"p","bytes":"1","present":true})", false},
      {"key twice", R"({"kind":"mic","kind":"mic","path":"p","bytes":1,"present":true})", false},
  };
  for (const auto& c : tracks) EXPECT_EQ(read_remote_track(c.body).has_value(), c.read) << c.name;
  EXPECT_EQ(read_remote_track(R"(["system","p",7,true])"),
            (RemoteTrack{TrackKind::System, "p", 7, true}));

  const Case discards[] = {
      {"any state text", R"({"recording_id":"r","state":"gone?","x":1})", true},
      {"null state", R"({"recording_id":"r","state":null})", false},
      {"missing state", R"({"recording_id":"r"})", false},
  };
  for (const auto& c : discards)
    EXPECT_EQ(read_discard_response(c.body).has_value(), c.read) << c.name;
}

TEST(RecordingUploadWire, AuthorizationAndStatusReplies) {
  const std::string authorization =
      R"("authorized":true,"userId":"u","workspaceId":"w","tenantKind":"personal","tenantId":"t")";
  auto wire = read_authorization_wire("{" + authorization + "}");
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(*wire, (AuthorizationWire{true, "u", "w", RecordingTenantKind::Personal, "t"}));
  EXPECT_FALSE(read_authorization_wire("{" + authorization + R"(,"extra":1})").has_value());
  EXPECT_FALSE(
      read_authorization_wire(
          R"({"authorized":true,"userId":"u","workspaceId":"w","tenantKind":"Personal","tenantId":"t"})")
          .has_value());
  EXPECT_FALSE(
      read_authorization_wire(
          R"({"authorized":null,"userId":"u","workspaceId":"w","tenantKind":"personal","tenantId":"t"})")
          .has_value());
  EXPECT_TRUE(read_authorization_wire(R"([false,"u","w","organization","t"])").has_value());

  const std::string head = R"("state":"not_found","recording_id":"r","workspace_id":"w",)"
                           R"("owner_user_id":"o")";
  const std::string finalize = R"({"recording_id":"r","resource_id":"s","file_id":"f","path":"p"})";
  auto without = read_status_wire("{" + head + R"(,"tracks":[]})");
  auto with_null = read_status_wire("{" + head + R"(,"tracks":[],"finalize_response":null})");
  ASSERT_TRUE(without.has_value());
  ASSERT_TRUE(with_null.has_value());
  EXPECT_EQ(*without, *with_null);
  EXPECT_EQ(without->finalize_response, std::nullopt);

  auto finalized = read_status_wire(
      "{" + head +
      R"(,"tracks":[{"kind":"mic","path":"p","bytes":1,"present":true,"etag":"x"}],"finalize_response":)" +
      finalize + "}");
  ASSERT_TRUE(finalized.has_value());
  ASSERT_EQ(finalized->tracks.size(), 1u);
  EXPECT_EQ(finalized->finalize_response, (FinalizeResponse{"r", "s", "f", "p"}));

  struct Case {
    const char* name;
    std::string body;
  };
  const Case refused[] = {
      {"no tracks", "{" + head + "}"},
      {"unknown key", "{" + head + R"(,"tracks":[],"x":1})"},
      {"extra key in the finalize reply",
       "{" + head + R"(,"tracks":[],"finalize_response":{"recording_id":"r","resource_id":"s",)" +
           R"("file_id":"f","path":"p","x":1}})"},
      {"null state",
       R"({"state":null,"recording_id":"r","workspace_id":"w","owner_user_id":"o","tracks":[]})"},
      {"tracks not an array", "{" + head + R"(,"tracks":{}})"},
  };
  for (const auto& c : refused) EXPECT_FALSE(read_status_wire(c.body).has_value()) << c.name;
}

}  // namespace
}  // namespace quarn::recording
