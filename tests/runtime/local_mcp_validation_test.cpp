#include "runtime/local_mcp_validation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "scratch_dir.h"

namespace quarn::runtime {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ScratchDir;
using Strings = std::vector<std::string>;

constexpr const char* kServerId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A scratch tree with one executable server and two root directories.
struct McpFixture {
  ScratchDir tmp;
  std::string server = tmp.file("bin/server", "#!/bin/sh\nexit 0\n");
  std::string data = tmp.dir("data");
  std::string work = tmp.dir("work");

  McpFixture() {
    fs::permissions(server, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  std::expected<LocalMcpConfiguration, RuntimeError> validate(Strings args, Strings roots,
                                                              std::string id = kServerId,
                                                              std::string name = "Files") const {
    return validated_local_mcp(std::move(id), std::move(name), server, std::move(args),
                               std::move(roots));
  }
};

TEST(LocalMcpLaunchDigest, LengthPrefixedItemsInOrder) {
  const std::string sha(std::string("0123456789abcdef") + "0123456789abcdef" + "0123456789abcdef" +
                        "0123456789abcdef");
  // Reference values computed outside this code base.
  EXPECT_EQ(local_mcp_launch_digest(sha, Strings{"--stdio", ""},
                                    Strings{"/srv/data", "/home/me/caf\xC3\xA9"}),
            "1acd0568f7e111701dccaa49c05d92ecf638b0478e60596092ca160aefd01769");
  EXPECT_EQ(local_mcp_launch_digest(sha, Strings{}, Strings{}),
            "62c508a7e94143953f2036c52ab9b684aeb24943e55527f991563e9033e2b443");
  // A root that is not UTF-8 contributes nothing.
  EXPECT_EQ(local_mcp_launch_digest(sha, Strings{}, Strings{"/srv/\xFF"}),
            "62c508a7e94143953f2036c52ab9b684aeb24943e55527f991563e9033e2b443");
}

TEST(LocalMcpValidation, ProducesTheCanonicalRecord) {
  McpFixture f;
  const std::string link = f.tmp.link("server-link", f.server);
  auto record = validated_local_mcp(kServerId, "Files", link, Strings{"--root", "a b"},
                                    Strings{f.work, f.data, f.data + "/."});
  ASSERT_TRUE(record.has_value()) << message(record.error());
  EXPECT_EQ(record->server_id, kServerId);
  EXPECT_EQ(record->name, "Files");
  EXPECT_EQ(record->executable_path, f.server);
  EXPECT_EQ(record->executable_sha256, sha256_hex(std::string_view("#!/bin/sh\nexit 0\n")));
  EXPECT_EQ(record->args, (Strings{"--root", "a b"}));
  EXPECT_EQ(record->allowed_roots, (Strings{f.data, f.work}));
  EXPECT_EQ(record->launch_digest, local_mcp_launch_digest(record->executable_sha256, record->args,
                                                           Strings{f.data, f.work}));

  // Validating the stored values again reproduces the stored record.
  auto again = validated_local_mcp(record->server_id, record->name, record->executable_path,
                                   record->args, record->allowed_roots);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *record);
}

TEST(LocalMcpValidation, ServerIdFormsAreKeptAsGiven) {
  McpFixture f;
  for (const char* id :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e"}) {
    auto record = f.validate({}, {f.data}, id);
    ASSERT_TRUE(record.has_value()) << id;
    EXPECT_EQ(record->server_id, id);
  }
}

TEST(LocalMcpValidation, LimitsAndCheckOrder) {
  McpFixture f;
  const std::string plain = f.tmp.file("plain", "not executable");
  const std::string missing = f.tmp / "missing";
  struct Case {
    const char* what;
    std::string id;
    std::string name;
    std::string executable;
    Strings args;
    Strings roots;
    std::optional<RuntimeError> error;  // none: accepted
  };
  const std::string id = kServerId;
  const Strings roots = {f.data};
  const Case cases[] = {
      {"name of 120 bytes", id, std::string(120, 'n'), f.server, {}, roots, std::nullopt},
      {"name of 121 bytes",
       id,
       std::string(121, 'n'),
       f.server,
       {},
       roots,
       RuntimeError::LocalMcpInvalid},
      {"empty name", id, "", f.server, {}, roots, RuntimeError::LocalMcpInvalid},
      {"name with a newline", id, "Fi\nles", f.server, {}, roots, RuntimeError::LocalMcpInvalid},
      {"name with U+009B", id, "Files\xC2\x9B", f.server, {}, roots, RuntimeError::LocalMcpInvalid},
      {"32 arguments", id, "Files", f.server, Strings(32, "a"), roots, std::nullopt},
      {"33 arguments", id, "Files", f.server, Strings(33, "a"), roots,
       RuntimeError::LocalMcpInvalid},
      {"argument of 16,384 bytes",
       id,
       "Files",
       f.server,
       {std::string(16'384, 'a')},
       roots,
       std::nullopt},
      {"argument of 16,385 bytes",
       id,
       "Files",
       f.server,
       {std::string(16'385, 'a')},
       roots,
       RuntimeError::LocalMcpInvalid},
      {"argument with NUL",
       id,
       "Files",
       f.server,
       {std::string("a\0b", 3)},
       roots,
       RuntimeError::LocalMcpInvalid},
      {"argument with a tab",
       id,
       "Files",
       f.server,
       {"a\tb"},
       roots,
       RuntimeError::LocalMcpInvalid},
      {"id that is no UUID",
       "not-a-uuid",
       "Files",
       f.server,
       {},
       roots,
       RuntimeError::LocalMcpInvalid},
      {"bad id before a missing executable",
       "0f8fad5b-d9cb-469f-a165-70867728950",
       "Files",
       missing,
       {},
       roots,
       RuntimeError::LocalMcpInvalid},
      {"bad argument before a missing executable", id, "Files", missing, Strings(33, "a"), roots,
       RuntimeError::LocalMcpInvalid},
      {"missing executable", id, "Files", missing, {}, roots, RuntimeError::ExecutableNotApproved},
      {"file without execute bit",
       id,
       "Files",
       plain,
       {},
       roots,
       RuntimeError::ExecutableNotApproved},
      {"directory as executable",
       id,
       "Files",
       f.data,
       {},
       roots,
       RuntimeError::ExecutableNotApproved},
      {"executable before roots",
       id,
       "Files",
       missing,
       {},
       {},
       RuntimeError::ExecutableNotApproved},
      {"no roots", id, "Files", f.server, {}, {}, RuntimeError::AllowedRootInvalid},
      {"root that is a file", id, "Files", f.server, {}, {plain}, RuntimeError::AllowedRootInvalid},
      {"33 roots",
       id,
       "Files",
       f.server,
       {},
       Strings(33, f.data),
       RuntimeError::TooManyAllowedRoots},
  };
  for (const auto& c : cases) {
    auto result = validated_local_mcp(c.id, c.name, c.executable, c.args, c.roots);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << message(result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    }
  }
  EXPECT_EQ(message(RuntimeError::LocalMcpInvalid), "local MCP configuration is invalid");
}

TEST(LocalMcpValidation, DigestIsStableAndBindsEveryInput) {
  McpFixture f;
  auto digest = [&](Strings args, Strings roots) {
    auto record = f.validate(std::move(args), std::move(roots));
    EXPECT_TRUE(record.has_value());
    return record ? record->launch_digest : std::string();
  };
  const std::string base = digest({"--a", "--b"}, {f.data});
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(digest({"--a", "--b"}, {f.data}), base);
  EXPECT_NE(digest({"--b", "--a"}, {f.data}), base);
  EXPECT_NE(digest({"--a", "--b"}, {f.data, f.work}), base);
  // Two spellings of one directory are one root.
  const std::string link = f.tmp.link("data-link", f.data);
  EXPECT_EQ(digest({"--a", "--b"}, {link, f.data + "/../data"}), base);

  // One changed byte of the executable.
  { std::ofstream(f.server, std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 1\n"; }
  EXPECT_NE(digest({"--a", "--b"}, {f.data}), base);
}

}  // namespace
}  // namespace quarn::runtime
