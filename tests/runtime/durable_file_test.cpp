#include "runtime/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/ids.h"
#include "durable_file_support.h"

namespace quarn {
namespace durable_file_test {

using durable_test::entry_names;
using durable_test::read_file;
using durable_test::shown;
using durable_test::TempDir;
using durable_test::write_file;

constexpr std::size_t kLimit = 1 << 20;
const std::string kUuid = "0f8b7c52-3d1e-4a6b-9c2d-5e4f3a2b1c0d";

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DurableFile, ReplaceCreatesPrivateDirectoriesAndLeavesOnlyTheFileAndAResolvedFence) {
  TempDir tmp;
  UmaskGuard umask(0);  // the modes below must come from the store, not the umask
  const std::string dir = tmp / "a/b";
  DurableFile store(dir + "/manifest.json", "manifest");

  ASSERT_EQ(shown(store.replace("one")), "<ok>");
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/manifest.json"), 0600u);
  EXPECT_EQ(mode_of(dir + "/.manifest.fence"), 0600u);
  EXPECT_EQ(entry_names(dir), (std::set<std::string>{"manifest.json", ".manifest.fence"}));
  auto fence = read_file(dir + "/.manifest.fence").value();
  ASSERT_EQ(fence.size(), 9 + 36 + 1);
  EXPECT_EQ(fence.substr(0, 9), "resolved ");
  EXPECT_TRUE(is_canonical_uuid(fence.substr(9, 36)));
  EXPECT_EQ(fence.back(), '\n');
  EXPECT_EQ(shown(store.read_bounded(kLimit)), "one");

  ASSERT_EQ(shown(store.replace("two")), "<ok>");
  EXPECT_EQ(shown(store.read_bounded(kLimit)), "two");
  EXPECT_NE(read_file(dir + "/.manifest.fence").value(), fence) << "each replacement has its UUID";
  EXPECT_EQ(entry_names(dir), (std::set<std::string>{"manifest.json", ".manifest.fence"}));
  EXPECT_EQ(store.is_quarantined(), false);
}

TEST(DurableFile, MissingDirectoryOrFileReadsAsNoneWithoutCreatingAnything) {
  TempDir tmp;
  DurableFile in_missing_dir(tmp / "missing/cleanup.json", "cleanup");
  EXPECT_EQ(shown(in_missing_dir.read_bounded(kLimit)), "<none>");
  EXPECT_EQ(in_missing_dir.is_quarantined(), false);
  EXPECT_TRUE(entry_names(tmp.path()).empty());

  DurableFile missing_file(tmp / "cleanup.json", "cleanup");
  EXPECT_EQ(shown(missing_file.read_bounded(kLimit)), "<none>");
  EXPECT_TRUE(entry_names(tmp.path()).empty());
}

TEST(DurableFile, ReadsAreBoundedByTheCallersLimit) {
  TempDir tmp;
  DurableFile store(tmp / "uploaded", "uploaded-marker");
  ASSERT_TRUE(store.replace("abcd"));
  EXPECT_EQ(shown(store.read_bounded(4)), "abcd");
  EXPECT_EQ(shown(store.read_bounded(3)), "<unavailable>");
  EXPECT_EQ(shown(store.read_bounded(SIZE_MAX)), "abcd");
  ASSERT_TRUE(store.replace(""));
  EXPECT_EQ(shown(store.read_bounded(0)), "");
}

TEST(DurableFile, ContentOverOneMebibyteIsRefusedBeforeAnythingIsWritten) {
  TempDir tmp;
  const std::string dir = tmp / "binding";
  DurableFile store(dir + "/verified-binding.json", "verified-binding");
  const std::string too_large(DurableFile::kMaxContentBytes + 1, 'x');

  EXPECT_EQ(shown(store.replace(too_large)), "<unavailable>");
  EXPECT_EQ(shown(store.reconcile_quarantine(too_large)), "<unavailable>");
  EXPECT_TRUE(entry_names(tmp.path()).empty()) << "not even the directory is created";

  // The largest accepted content can still be backed up by the next replacement.
  ASSERT_EQ(shown(store.replace(std::string(DurableFile::kMaxContentBytes, 'y'))), "<ok>");
  ASSERT_EQ(shown(store.replace("small")), "<ok>");
  EXPECT_EQ(shown(store.read_bounded(kLimit)), "small");
  EXPECT_EQ(shown(store.replace(too_large)), "<unavailable>");
  EXPECT_EQ(shown(store.read_bounded(kLimit)), "small");
  EXPECT_EQ(store.is_quarantined(), false);
}

TEST(DurableFile, OversizedFileFromElsewhereQuarantinesOnReplace) {
  TempDir tmp;
  const std::string big(DurableFile::kMaxContentBytes + 1, 'z');
  write_file(tmp / "cleanup.json", big);
  DurableFile store(tmp / "cleanup.json", "cleanup");

  EXPECT_EQ(shown(store.replace("new")), "<unavailable>");
  EXPECT_EQ(store.is_quarantined(), true);
  EXPECT_EQ(shown(store.read_bounded(SIZE_MAX)), "<quarantined>");
  EXPECT_EQ(shown(store.reconcile_quarantine("new")), "<quarantined>")
      << "the current file cannot be backed up, so it is never overwritten";
  EXPECT_EQ(read_file(tmp / "cleanup.json"), big);
}

struct LeftoverCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;  // beside manifest.json = "old"
  std::string shows;
  std::set<std::string> removed;
};

TEST(DurableFile, RecoveryClassifiesLeftoversAndTouchesOnlyItsOwnArtifacts) {
  const std::string tmp_name = ".manifest-" + kUuid + ".tmp";
  const std::string fence_tmp = ".manifest-" + kUuid + ".active.fence.tmp";
  const std::string recovery_tmp = ".manifest-" + kUuid + ".recovery.fence.tmp";
  const std::string backup = ".manifest-" + kUuid + ".backup";
  const std::string fence = ".manifest.fence";
  const std::string marker = ".manifest.quarantine";
  std::string upper = kUuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  std::string at_limit = "resolved " + kUuid;
  at_limit.resize(128, ' ');

  const std::vector<LeftoverCase> cases = {
      {"no leftovers", {}, "old", {}},
      {"stray temporaries without a fence",
       {{tmp_name, "x"}, {fence_tmp, "y"}},
       "old",
       {tmp_name, fence_tmp}},
      {"backup without a fence", {{backup, "b"}, {tmp_name, "x"}}, "<quarantined>", {}},
      {"quarantine marker without a fence", {{marker, ""}}, "<quarantined>", {}},
      {"resolved fence with leftovers",
       {{fence, "resolved " + kUuid + "\n"},
        {backup, "b"},
        {tmp_name, "x"},
        {recovery_tmp, "r"},
        {marker, ""}},
       "old",
       {backup, tmp_name, recovery_tmp, marker}},
      {"resolved fence with trailing white space",
       {{fence, "resolved " + kUuid + " \xc2\xa0\r\n"}},
       "old",
       {}},
      {"fence of exactly 128 bytes", {{fence, at_limit}}, "old", {}},
      {"active fence", {{fence, "active " + kUuid + "\n"}, {backup, "b"}}, "<quarantined>", {}},
      {"unknown state word", {{fence, "paused " + kUuid + "\n"}}, "<quarantined>", {}},
      {"uppercase UUID", {{fence, "resolved " + upper + "\n"}}, "<quarantined>", {}},
      {"braced UUID", {{fence, "resolved {" + kUuid + "}\n"}}, "<quarantined>", {}},
      {"no space", {{fence, "resolved" + kUuid + "\n"}}, "<quarantined>", {}},
      {"two spaces", {{fence, "resolved  " + kUuid + "\n"}}, "<quarantined>", {}},
      {"leading space", {{fence, " resolved " + kUuid + "\n"}}, "<quarantined>", {}},
      {"words after the UUID", {{fence, "resolved " + kUuid + " x\n"}}, "<quarantined>", {}},
      {"empty fence", {{fence, ""}}, "<quarantined>", {}},
      {"not UTF-8", {{fence, "resolved " + kUuid + "\xff"}}, "<quarantined>", {}},
      {"fence over 128 bytes", {{fence, at_limit + " "}}, "<unavailable>", {}},
  };
  // Names that only resemble the store's artifacts belong to someone else.
  const std::vector<std::string> foreign = {
      "other.json",    ".other-" + kUuid + ".tmp", ".other-" + kUuid + ".backup", "manifest-x.tmp",
      ".manifest.tmp", ".manifest-x.tmp.keep",     ".manifestx-" + kUuid + ".tmp"};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    write_file(tmp / "manifest.json", "old");
    for (const auto& name : foreign) write_file(tmp / name, "foreign");
    for (const auto& [name, content] : c.files) write_file(tmp / name, content);
    auto before = entry_names(tmp.path());

    DurableFile store(tmp / "manifest.json", "manifest");
    EXPECT_EQ(shown(store.read_bounded(kLimit)), c.shows);
    // A read removes nothing: beside a writer, its fresh files look like leftovers.
    EXPECT_EQ(entry_names(tmp.path()), before);
    EXPECT_EQ(shown(store.read_in_place(kLimit)), "old");
    std::set<std::string> expected;
    for (const auto& name : before) {
      if (!c.removed.count(name)) expected.insert(name);
    }
    if (c.shows != "<unavailable>") {
      EXPECT_EQ(store.is_quarantined(), c.shows == "<quarantined>");
      EXPECT_EQ(entry_names(tmp.path()), expected);
    }
    if (c.shows == "<quarantined>") {
      EXPECT_EQ(shown(store.replace("new")), "<quarantined>");
      EXPECT_EQ(read_file(tmp / "manifest.json"), "old");
    }
    for (const auto& name : foreign) EXPECT_EQ(read_file(tmp / name), "foreign") << name;
  }
}

TEST(DurableFile, ReconcileReturnsAQuarantinedStoreToService) {
  TempDir tmp;
  write_file(tmp / "manifest.json", "old");
  write_file(tmp / ".manifest.fence", "active " + kUuid + "\n");
  write_file(tmp / (".manifest-" + kUuid + ".backup"), "older");
  write_file(tmp / ".manifest.quarantine", "");
  DurableFile store(tmp / "manifest.json", "manifest");
  ASSERT_EQ(store.is_quarantined(), true);

  ASSERT_EQ(shown(store.reconcile_quarantine("authoritative")), "<ok>");
  EXPECT_EQ(store.is_quarantined(), false);
  EXPECT_EQ(shown(store.read_bounded(kLimit)), "authoritative");
  EXPECT_EQ(entry_names(tmp.path()), (std::set<std::string>{"manifest.json", ".manifest.fence"}))
      << "the resolved fence lets recovery remove the earlier run's leftovers";
  ASSERT_EQ(shown(store.replace("next")), "<ok>");
  EXPECT_EQ(shown(store.read_bounded(kLimit)), "next");
}

TEST(DurableFile, SymbolicLinksAreNeverFollowed) {
  TempDir tmp;
  write_file(tmp / "outside", "outside");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "manifest.json").c_str()), 0);
  DurableFile store(tmp / "manifest.json", "manifest");

  EXPECT_EQ(shown(store.read_bounded(kLimit)), "<unavailable>");
  EXPECT_EQ(shown(store.replace("new")), "<unavailable>");
  EXPECT_EQ(read_file(tmp / "outside"), "outside");
  EXPECT_EQ(store.is_quarantined(), true) << "the interrupted replacement left its fence active";

  TempDir other;
  write_file(other / "fence-target", "resolved " + kUuid + "\n");
  ASSERT_EQ(::symlink((other / "fence-target").c_str(), (other / ".cleanup.fence").c_str()), 0);
  DurableFile linked_fence(other / "cleanup.json", "cleanup");
  EXPECT_EQ(shown(linked_fence.read_bounded(kLimit)), "<unavailable>");
}

TEST(DurableFile, SharedDirectoryIsDuplicatedPerOperation) {
  TempDir tmp;
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto shared = std::make_shared<const OpenDirectory>(fd);
  auto store = DurableFile::new_at(shared, "cleanup.json", "cleanup");

  ASSERT_EQ(shown(store.replace("one")), "<ok>");
  EXPECT_EQ(shown(store.read_bounded(kLimit)), "one");
  // Every listing must start from the beginning although all duplicates share one offset.
  write_file(tmp / (".cleanup-" + kUuid + ".tmp"), "stray");
  EXPECT_EQ(shown(store.read_bounded(kLimit)), "one");
  EXPECT_EQ(store.is_quarantined(), false);
  EXPECT_EQ(entry_names(tmp.path()), (std::set<std::string>{"cleanup.json", ".cleanup.fence"}));
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the owner's descriptor stays open";
  EXPECT_EQ(read_file(tmp / "cleanup.json"), "one");
}

TEST(DurableFile, LocationsThatAreNotOneFileInOneDirectoryAreUnavailable) {
  TempDir tmp;
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto shared = std::make_shared<const OpenDirectory>(fd);
  const std::vector<std::pair<const char*, DurableFile>> stores = {
      {"empty path", DurableFile("", "s")},
      {"no parent", DurableFile("name.json", "s")},
      {"root", DurableFile("/", "s")},
      {"dot dot", DurableFile(tmp / "..", "s")},
      {"stem with a slash", DurableFile(tmp / "x.json", "a/b")},
      {"empty name", DurableFile::new_at(shared, "", "s")},
      {"name with a slash", DurableFile::new_at(shared, "sub/x.json", "s")},
      {"no directory", DurableFile::new_at(nullptr, "x.json", "s")},
  };
  for (const auto& [label, store] : stores) {
    SCOPED_TRACE(label);
    EXPECT_EQ(shown(store.read_bounded(kLimit)), "<unavailable>");
    EXPECT_EQ(shown(store.replace("x")), "<unavailable>");
    EXPECT_EQ(shown(store.reconcile_quarantine("x")), "<unavailable>");
    auto quarantined = store.is_quarantined();
    EXPECT_FALSE(quarantined.has_value());
  }
  EXPECT_TRUE(entry_names(tmp.path()).empty());
}

}  // namespace durable_file_test
}  // namespace quarn
