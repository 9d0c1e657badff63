#include "recording/store/recording_cleanup.h"

#include <gtest/gtest.h>

namespace quarn::recording {
namespace recording_cleanup_test {

constexpr const char* kRecording = "0b7e7d1c-3b7c-4c5e-9a5e-2f0c1d2e3f40";
constexpr const char* kOwner = "5d1f0a8e-6c2b-4e1a-8f3d-7a9b0c1d2e3f";

TEST(CleanupIntent, IsWrittenCompactAndReadBack) {
  const CleanupIntent intent{kRecording, kOwner, CleanupKind::RemoteDiscarded};
  auto text = to_json_text(intent);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(R"({"recording_id":")") + kRecording + R"(","owner_user_id":")" +
                       kOwner + R"(","kind":"remote_discarded"})");
  EXPECT_EQ(parse_cleanup_intent(*text).value(), intent);

  for (CleanupKind kind : {CleanupKind::Uploaded, CleanupKind::LocalPendingDiscard}) {
    const CleanupIntent other{kRecording, kOwner, kind};
    EXPECT_EQ(parse_cleanup_intent(to_json_text(other).value()).value(), other);
  }
}

TEST(CleanupIntent, ReaderTable) {
  const std::string ids =
      std::string(R"("recording_id":")") + kRecording + R"(","owner_user_id":")" + kOwner + "\"";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"reversed key order", R"({"kind":"uploaded",)" + ids + "}", true},
      {"kind as a one-key object", "{" + ids + R"(,"kind":{"local_pending_discard":null}})", true},
      {"array of three", std::string(R"([")") + kRecording + R"(",")" + kOwner + R"(","uploaded"])",
       true},
      {"white space after", "{" + ids + ",\"kind\":\"uploaded\"} \t\r\n", true},
      {"fourth key", "{" + ids + R"(,"kind":"uploaded","extra":1})", false},
      {"missing kind", "{" + ids + "}", false},
      {"repeated key", "{" + ids + R"(,"kind":"uploaded","kind":"uploaded"})", false},
      {"unknown kind", "{" + ids + R"(,"kind":"deleted"})", false},
      {"capitalised kind", "{" + ids + R"(,"kind":"Uploaded"})", false},
      {"id that is not a string", R"({"recording_id":1,"owner_user_id":"o","kind":"uploaded"})",
       false},
      {"array of two", std::string(R"([")") + kRecording + R"(","uploaded"])", false},
      {"array of four",
       std::string(R"([")") + kRecording + R"(",")" + kOwner + R"(","uploaded",null])", false},
      {"text after the value", "{" + ids + R"(,"kind":"uploaded"};)", false},
      {"NUL byte after the value", "{" + ids + R"(,"kind":"uploaded"})" + std::string("\0;", 2),
       false},
      {"not an object", R"("uploaded")", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cleanup_intent(c.text).has_value(), c.ok) << c.what << ": " << c.text;
  }
}

TEST(CleanupIntent, FileAboveTheReadLimitIsUnreadable) {
  std::string text = "{" + std::string(R"("recording_id":")") + kRecording +
                     R"(","owner_user_id":")" + kOwner + R"(","kind":"uploaded"})";
  text.append(kCleanupReadLimit - text.size(), ' ');
  EXPECT_TRUE(parse_cleanup_intent(text).has_value());
  text.push_back(' ');
  EXPECT_FALSE(parse_cleanup_intent(text).has_value());
}

TEST(DiscardMode, Spellings) {
  struct Case {
    const char* text;
    std::optional<DiscardMode> mode;
  };
  const Case cases[] = {
      {R"("server")", DiscardMode::Server},
      {R"("confirm_local_pending")", DiscardMode::ConfirmLocalPending},
      {R"({"server":null})", DiscardMode::Server},
      {R"({"confirm_local_pending":null})", DiscardMode::ConfirmLocalPending},
      {R"("Server")", std::nullopt},
      {R"("confirmLocalPending")", std::nullopt},
      {R"({"server":true})", std::nullopt},
      {R"({"server":null,"confirm_local_pending":null})", std::nullopt},
      {R"(["server"])", std::nullopt},
      {"0", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = json::parse_strict(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    auto mode = from_json<DiscardMode>(*value);
    EXPECT_EQ(mode.has_value() ? std::optional(*mode) : std::nullopt, c.mode) << c.text;
  }
}

}  // namespace recording_cleanup_test
}  // namespace quarn::recording
