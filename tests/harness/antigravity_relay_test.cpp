// The Antigravity session probe reader on a scratch home with a fixed clock.
#include "harness/antigravity_relay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/crypto.h"
#include "hook_home.h"
#include "virtual_time.h"

namespace quarn::harness::testing {
namespace {

using supervisor::AntigravityProbe;

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

class ProbeReader : public HookHome {
 protected:
  quarn::testing::VirtualTime clock{SystemTime(std::chrono::seconds(kNow))};
  std::string root = scratch.dir("home/work");
  std::string project = scratch.dir("home/work/app");
  std::vector<std::string> roots = {root};

  static std::string name_of(const std::string& session) { return sha256_hex(session) + ".json"; }
  static std::string at_seconds(std::int64_t offset) {
    return format_rfc3339(SystemTime(std::chrono::seconds(kNow + offset)));
  }
  std::string content(const std::string& session, std::int64_t offset, const std::string& cwd,
                      const std::string& status = "running", const std::string& extra = "") const {
    return R"({"harness_session_id":")" + session + R"(","last_activity_at":")" +
           at_seconds(offset) + R"(","cwd":")" + cwd + R"(","normalized_status":")" + status +
           R"(")" + extra + "}";
  }
  void session(const std::string& id, const std::string& text, std::string name = "") {
    write(".quarn/antigravity-sessions/" + (name.empty() ? name_of(id) : name), text);
  }
  std::vector<std::string> read_ids() {
    std::vector<std::string> ids;
    for (const auto& probe :
         antigravity_relay::read_probes(home, Channel::Production, roots, clock)) {
      ids.push_back(probe.session_key);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(ProbeReader, WritesTheBodyAndSignatureOfASession) {
  session("sess-1234567", content("sess-1234567", -3, project + "/", "idle",
                                  R"(,"activity_kind":"tool","other":[1])"));
  auto probes = antigravity_relay::read_probes(home, Channel::Production, roots, clock);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].session_key, "sess-1234567");
  EXPECT_EQ(probes[0].fingerprint, at_seconds(-3) + ":true:true:" + project);
  EXPECT_EQ(
      json::write_compact(probes[0].document).value(),
      R"({"adapter_protocol":"antigravity_hooks","capabilities":{"create_session":false,)"
      R"("interrupt":false,"list_sessions":false,"resume_session":true,"send_message":false,)"
      R"("stream_events":true},"harness_kind":"antigravity","probe_source":"hook",)"
      R"("probe_status":"healthy","session_only":true,"sessions":[{"activity_kind":"waiting",)"
      R"("current_activity":"Ready","cwd":")" +
          project + R"(","harness_session_id":"sess-1234567","last_activity_at":")" +
          at_seconds(-3) + R"(","metadata":{"conversation_id":"sess-1234567","workspace":")" +
          project +
          R"("},"name":"Antigravity sess-123","normalized_status":"idle","probe_source":"hook"}]})");

  // The other channels look elsewhere.
  EXPECT_TRUE(antigravity_relay::read_probes(home, Channel::Staging, roots, clock).empty());
}

TEST_F(ProbeReader, KeepsOnlyRecentWellFormedFilesInsideTheRoots) {
  const std::string outside = scratch.dir("home/outside");
  std::filesystem::create_directory_symlink(outside, at("work/escape"));
  std::string padded = content("size-8192", 0, project);
  padded.insert(padded.size() - 1, std::string(8192 - padded.size(), ' '));
  std::string too_big = content("size-8193", 0, project);
  too_big.insert(too_big.size() - 1, std::string(8193 - too_big.size(), ' '));

  session("age-60", content("age-60", -60, project));
  session("age-61", content("age-61", -61, project));
  session("ahead-5", content("ahead-5", 5, project));
  session("ahead-6", content("ahead-6", 6, project));
  session("size-8192", padded);
  session("size-8193", too_big);
  session("escape", content("escape", 0, at("work/escape")));
  session("tab\tid", content("tab\\tid", 0, project));
  session("abcde", content("abcde", 0, project));
  std::string upper = name_of("upper");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  upper.replace(64, 5, ".json");
  session("upper", content("upper", 0, project), upper);
  session("other", content("someone-else", 0, project), name_of("other"));
  session("trailing", content("trailing", 0, project) + " {}");
  // A link as a file, and a FIFO that must not block the reader.
  write("target.json", content("linked", 0, project));
  std::filesystem::create_symlink(at("target.json"),
                                  at(".quarn/antigravity-sessions/" + name_of("linked")));
  ASSERT_EQ(::mkfifo(at(".quarn/antigravity-sessions/" + name_of("fifo")).c_str(), 0600), 0);

  EXPECT_EQ(read_ids(), (std::vector<std::string>{"abcde", "age-60", "ahead-5", "size-8192"}));

  roots.clear();
  EXPECT_TRUE(read_ids().empty());
}

TEST_F(ProbeReader, NamesCountCharactersNotBytes) {
  const std::string greek =
      "\xce\xb1\xce\xb2\xce\xb3\xce\xb4\xce\xb5\xce\xb6\xce\xb7\xce\xb8\xce\xb9";
  session(greek, content(greek, 0, project));
  session("abcde", content("abcde", 0, project));
  auto probes = antigravity_relay::read_probes(home, Channel::Production, roots, clock);
  ASSERT_EQ(probes.size(), 2u);
  for (const auto& probe : probes) {
    const std::string name = probe.document["sessions"][0]["name"];
    EXPECT_EQ(name, probe.session_key == "abcde" ? "Antigravity abcde"
                                                 : "Antigravity " + greek.substr(0, 16));
  }
}

TEST_F(ProbeReader, ADirectoryThatIsALinkGivesNothing) {
  write("real/" + name_of("s"), content("s", 0, project));
  scratch.dir("home/.quarn");
  std::filesystem::create_directory_symlink(at("real"), at(".quarn/antigravity-sessions"));
  EXPECT_TRUE(read_ids().empty());
  std::filesystem::remove(at(".quarn/antigravity-sessions"));
  EXPECT_TRUE(read_ids().empty()) << "no session directory at all";
}

}  // namespace
}  // namespace quarn::harness::testing
