#include "attempts/file/file_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/fd.h"
#include "scratch_dir.h"

namespace quarn::file_attempts {
namespace file_write_test {

namespace fs = std::filesystem;
using quarn::testing::ScratchDir;

FileWriteRequest request_for(std::string path, std::optional<std::string> expected_hash = {}) {
  FileWriteRequest request;
  request.relative_path = std::move(path);
  request.expected_hash = std::move(expected_hash);
  return request;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Names of temporary files of writes left anywhere under `dir`.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".quarn-write-")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Replaces the file at `path` with a new inode holding `text`.
void swap_inode(const std::string& path, const std::string& text) {
  std::ofstream(path + ".swap", std::ios::binary) << text;
  fs::rename(path + ".swap", path);
}

class FileWrite : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string root = scratch.path().string();
};

TEST_F(FileWrite, CreatesPrivateFileAndReportsTheResult) {
  auto outcome = write_file_atomic(root, request_for("notes.txt"), "hello");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(contents(scratch / "notes.txt"), "hello");
  EXPECT_EQ(permissions(scratch / "notes.txt"), 0600u);
  EXPECT_TRUE(outcome->created);
  EXPECT_EQ(outcome->previous_sha256, std::nullopt);
  EXPECT_EQ(*json::write_compact(write_result(*outcome)),
            "{\"created\":true,\"byteLength\":5,\"sha256\":\"" + sha256_hex("hello") +
                "\",\"previousSha256\":null,\"replacements\":null,\"firstLine\":null}");
  EXPECT_EQ(*json::write_compact(write_result(*outcome, 2, 7)),
            "{\"created\":true,\"byteLength\":5,\"sha256\":\"" + sha256_hex("hello") +
                "\",\"previousSha256\":null,\"replacements\":2,\"firstLine\":7}");
  EXPECT_TRUE(leftovers(scratch.path()).empty());
}

TEST_F(FileWrite, ReplacesKeepingPermissionBits) {
  std::string target = scratch.file("bin/run.sh", "old");
  fs::permissions(target, fs::perms(0755));
  const ino_t before = inode(target);

  auto outcome = write_file_atomic(root, request_for("bin/run.sh"), "new content");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(contents(target), "new content");
  EXPECT_EQ(permissions(target), 0755u);
  EXPECT_NE(inode(target), before);  // a new file took the name; nothing was written in place
  EXPECT_FALSE(outcome->created);
  EXPECT_EQ(outcome->previous_sha256, std::nullopt);
  EXPECT_EQ(outcome->byte_length, 11u);
  EXPECT_EQ(outcome->sha256, sha256_hex("new content"));
}

TEST_F(FileWrite, ExpectedHash) {
  const std::string current = sha256_hex("v1");
  std::string upper = current;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    bool exists;
    std::string expected;
    std::optional<std::string> error;  // nothing: the write succeeds
  };
  const Case cases[] = {
      {"match", true, current, std::nullopt},
      {"other hash", true, sha256_hex("v0"), "File write expected hash no longer matches"},
      {"upper case", true, upper, "File write expected hash no longer matches"},
      {"missing file", false, current, "File write expected an existing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.exists) dir.file("a.txt", "v1");
    auto outcome = write_file_atomic(dir.path().string(), request_for("a.txt", c.expected), "v2");
    if (!c.error) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(contents(dir / "a.txt"), "v2");
      EXPECT_EQ(outcome->previous_sha256, current);
      EXPECT_FALSE(outcome->created);
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), (FileWriteRefusal{*c.error, FileWriteCode::Conflict}));
    EXPECT_EQ(fs::exists(dir / "a.txt"), c.exists);
    if (c.exists) {
      EXPECT_EQ(contents(dir / "a.txt"), "v1");
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST_F(FileWrite, RefusalsLeaveEverythingAsItWas) {
  scratch.file("inside.txt", "keep");
  scratch.link("link.txt", "inside.txt");
  scratch.dir("folder");
  scratch.file("plain", "x");
  scratch.link("linked-dir", "folder");
  scratch.link("dangling", "nowhere");
  ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
  scratch.link("root-link", root);

  struct Case {
    std::string root;
    std::string path;
    std::string body;
    std::string message;
    FileWriteCode code;
  };
  const std::string small = "data";
  const Case cases[] = {
      {root, "missing/a.txt", small, "File parent directory does not exist",
       FileWriteCode::ParentMissing},
      {root, "folder/missing/a.txt", small, "File parent directory does not exist",
       FileWriteCode::ParentMissing},
      {root, "linked-dir/a.txt", small, "File parent is unavailable", FileWriteCode::Failed},
      {root, "dangling/a.txt", small, "File parent is unavailable", FileWriteCode::Failed},
      {root, "plain/a.txt", small, "File parent is unavailable", FileWriteCode::Failed},
      {root, "link.txt", small, "File target is unavailable or unsafe", FileWriteCode::Failed},
      {root, "dangling", small, "File target is unavailable or unsafe", FileWriteCode::Failed},
      {root, "folder", small, "File target is not a regular file in the authorized root",
       FileWriteCode::Failed},
      // A FIFO is refused at once rather than waiting for a writer.
      {root, "pipe", small, "File target is not a regular file in the authorized root",
       FileWriteCode::Failed},
      {root, "a.txt", "", "File write body is out of bounds", FileWriteCode::Failed},
      {root, "a.txt", std::string(8'388'609, 'x'), "File write body is out of bounds",
       FileWriteCode::Failed},
      {root, "../a.txt", small, "File path is invalid", FileWriteCode::Failed},
      {root, "/tmp/a.txt", small, "File path is invalid", FileWriteCode::Failed},
      {scratch / "root-link", "a.txt", small, "File root identity changed", FileWriteCode::Failed},
      // Equal names after resolving are not enough: ".." is a component of its own.
      {root + "/../" + scratch.path().filename().string(), "a.txt", small,
       "File root identity changed", FileWriteCode::Failed},
      {scratch / "no-such-root", "a.txt", small, "File root is unavailable", FileWriteCode::Failed},
      {std::string("bad\0root", 8), "a.txt", small, "File root is unavailable",
       FileWriteCode::Failed},
  };
  const std::size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    auto outcome = write_file_atomic(c.root, request_for(c.path), c.body);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), (FileWriteRefusal{c.message, c.code}));
  }
  // Nothing was created, followed, changed or left open.
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(contents(scratch / "inside.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(scratch / "link.txt"));
  EXPECT_TRUE(fs::is_symlink(scratch / "dangling"));
  EXPECT_FALSE(fs::exists(scratch / "nowhere"));
  EXPECT_FALSE(fs::exists(scratch / "missing"));
  EXPECT_FALSE(fs::exists(scratch / "a.txt"));
  EXPECT_TRUE(fs::is_empty(scratch / "folder"));
  EXPECT_TRUE(leftovers(scratch.path()).empty());
}

TEST_F(FileWrite, RootGrantedWithTrailingSlashIsWritable) {
  // Claim validation accepts a granted root written with a trailing "/"; reads under it work,
  // and so must writes.
  auto outcome = write_file_atomic(root + "/", request_for("slash.txt"), "data");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(contents(scratch / "slash.txt"), "data");
}

TEST_F(FileWrite, LargestBodyIsWritten) {
  const std::string body(8'388'608, 'z');
  auto outcome = write_file_atomic(root, request_for("big.bin"), body);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(fs::file_size(scratch / "big.bin"), body.size());
  EXPECT_EQ(outcome->byte_length, body.size());
}

TEST_F(FileWrite, ParentOnAnotherFileSystemIsRefused) {
  struct stat top {
  }, proc{};
  if (::stat("/", &top) != 0 || ::stat("/proc", &proc) != 0 || top.st_dev == proc.st_dev) {
    GTEST_SKIP() << "/proc is not a separate file system here";
  }
  auto outcome = write_file_atomic("/", request_for("proc/quarn-write-test/a.txt"), "data");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "File path crossed an unauthorized mount");
}

// Other processes act between the looks and just before the rename; each such change must turn
// the write into a conflict that leaves their file and no temporary file behind.
TEST_F(FileWrite, ChangesDuringTheWriteAreConflicts) {
  struct Case {
    const char* name;
    std::optional<std::string> initial;  // the target before the write
    bool with_expected_hash;
    bool at_rename;  // act just before the rename instead of between the looks
    std::function<void(const std::string&)> act;
    std::string message;
    std::optional<std::string> left;  // the target afterwards
  };
  const Case cases[] = {
      {"created meanwhile", std::nullopt, false, false,
       [](const std::string& p) { std::ofstream(p) << "theirs"; },
       "File write target changed before replacement", "theirs"},
      {"created just before the rename", std::nullopt, false, true,
       [](const std::string& p) { std::ofstream(p) << "theirs"; },
       "File write target changed before creation", "theirs"},
      {"same content, new inode", "same", false, false,
       [](const std::string& p) { swap_inode(p, "same"); },
       "File write target changed before replacement", "same"},
      {"same content, new inode, with hash", "same", true, false,
       [](const std::string& p) { swap_inode(p, "same"); },
       "File write target changed before replacement", "same"},
      {"rewritten in place, with hash", "v1", true, false,
       [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "v9"; },
       "File write target changed before replacement", "v9"},
      {"deleted", "v1", false, false, [](const std::string& p) { fs::remove(p); },
       "File write target changed before replacement", std::nullopt},
  };
  const std::size_t descriptors = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string target = dir / "sub/t.txt";
    dir.dir("sub");
    if (c.initial) dir.file("sub/t.txt", *c.initial);
    FileWriteTestHooks hooks;
    (c.at_rename ? hooks.before_rename : hooks.between_looks) = [&] { c.act(target); };
    ScopedFileWriteTestHooks scope(std::move(hooks));
    std::optional<std::string> expected;
    if (c.with_expected_hash) expected = sha256_hex(*c.initial);

    auto outcome =
        write_file_atomic(dir.path().string(), request_for("sub/t.txt", expected), "mine");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), (FileWriteRefusal{c.message, FileWriteCode::Conflict}));
    EXPECT_EQ(fs::exists(target), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(contents(target), *c.left);
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(FileWrite, LinkPlantedBetweenTheLooksIsNotFollowed) {
  const std::string target = scratch.file("t.txt", "v1");
  const std::string outside = scratch.file("outside/secret", "keep");
  ScopedFileWriteTestHooks scope({.between_looks = [&] {
    fs::remove(target);
    fs::create_symlink(outside, target);
  }});
  auto outcome = write_file_atomic(root, request_for("t.txt"), "mine");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "File target is unavailable or unsafe");
  EXPECT_EQ(contents(outside), "keep");
  EXPECT_TRUE(leftovers(scratch.path()).empty());
}

TEST_F(FileWrite, FileRenamedOntoTheStagingNameIsAConflict) {
  // Another process renames its own file onto the staging name just before the rename: the
  // target then holds that file, and the write must not report the intended bytes as written.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing" : "creating");
    ScratchDir dir;
    if (existing) dir.file("t.txt", "v1");
    ScopedFileWriteTestHooks scope({.before_rename = [&] {
      auto staged = leftovers(dir.path());
      ASSERT_EQ(staged.size(), 1u);
      const std::string theirs = dir.file("theirs.tmp", "racer's bytes");
      fs::rename(theirs, staged[0]);
    }});
    auto outcome = write_file_atomic(dir.path().string(), request_for("t.txt"), "mine");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              (FileWriteRefusal{existing ? "File write target changed before replacement"
                                         : "File write target changed before creation",
                                FileWriteCode::Conflict}));
    EXPECT_EQ(contents(dir / "t.txt"), "racer's bytes");
  }
}

TEST_F(FileWrite, GrowingTargetIsHashedOnlyAsFarAsItWasSeen) {
  // A file that another process keeps appending to would keep an unbounded hash going for as
  // long as the appending lasts; the look hashes the size it saw and calls the change a conflict.
  const std::string target = scratch.file("t.txt", "v1");
  std::jthread grower;  // stopped and joined when it goes, whatever happens
  ScopedFileWriteTestHooks scope({.between_looks = [&] {
    grower = std::jthread([&](std::stop_token stop) {
      std::ofstream out(target, std::ios::binary | std::ios::app);
      const std::string chunk(1 << 16, 'g');
      while (!stop.stop_requested()) out.write(chunk.data(), chunk.size()).flush();
    });
    // Wait for the first append, so the second look never sees the original file.
    while (fs::file_size(target) == 2) std::this_thread::yield();
  }});
  auto outcome = write_file_atomic(root, request_for("t.txt", sha256_hex("v1")), "mine");
  grower = {};  // stops and joins it
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, FileWriteCode::Conflict) << outcome.error().message;
  EXPECT_TRUE(leftovers(scratch.path()).empty());
}

TEST(FileWriteHash, CoversExactlyTheLengthAsked) {
  ScratchDir dir;
  const std::string path = dir.file("f", "0123456789");
  for (auto [length, expected] :
       std::initializer_list<std::pair<std::uint64_t, std::optional<std::string>>>{
           {0, sha256_hex("")},
           {4, sha256_hex("0123")},
           {10, sha256_hex("0123456789")},
           {11, std::nullopt}}) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(sha256_hex_of_fd(fd.get(), length), expected) << length;
  }
}

TEST_F(FileWrite, SpecialFileAtTheTargetIsNeverOpened) {
  // Opening a device node can act on the device; a FIFO shows whether it was opened.
  ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), (scratch / "pipe").c_str(), IN_OPEN), 0);
  for (bool with_hash : {false, true}) {
    std::optional<std::string> expected;
    if (with_hash) expected = sha256_hex("x");
    auto outcome = write_file_atomic(root, request_for("pipe", expected), "mine");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "File target is not a regular file in the authorized root");
  }
  char events[4096];
  EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "the FIFO was opened";
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(FileWrite, AuthorityEndingBeforeTheRenameStopsTheWrite) {
  scratch.file("t.txt", "v1");
  int asked = 0;
  auto outcome = write_file_atomic(root, request_for("t.txt"), "mine", [&] { return ++asked > 0; });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, FileWriteCode::Revoked);
  EXPECT_EQ(*json::write_compact(outcome.error().evidence()), "{\"code\":\"authority_revoked\"}");
  EXPECT_EQ(contents(scratch / "t.txt"), "v1");
  EXPECT_TRUE(leftovers(scratch.path()).empty());

  auto created = write_file_atomic(root, request_for("new.txt"), "mine", [] { return false; });
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(contents(scratch / "new.txt"), "mine");
}

TEST_F(FileWrite, OverABaseHashRefusesAnyOtherFile) {
  const std::string base = sha256_hex("v1");
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string message;
  };
  const Case cases[] = {
      {"changed", "v2", "File write expected hash no longer matches"},
      {"vanished", std::nullopt, "File write expected an existing file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.current) dir.file("a.txt", *c.current);
    auto outcome = write_file_atomic_over(dir.path().string(), request_for("a.txt"), "v3", base);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), (FileWriteRefusal{c.message, FileWriteCode::Conflict}));
    EXPECT_EQ(fs::exists(dir / "a.txt"), c.current.has_value());
  }
  // The precondition is internal: without expectedHash the outcome names no previous hash.
  scratch.file("a.txt", "v1");
  auto outcome = write_file_atomic_over(root, request_for("a.txt"), "v3", base);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->previous_sha256, std::nullopt);
  EXPECT_EQ(contents(scratch / "a.txt"), "v3");
}

TEST(FileWriteContent, VerifyAgainstDescriptor) {
  ImmutableContentRef descriptor;
  descriptor.sha256 = sha256_hex("body");
  descriptor.byte_length = 4;
  EXPECT_TRUE(verify_content_body(descriptor, "body").has_value());

  const FileWriteRefusal mismatch{"File write content does not match its immutable descriptor",
                                  FileWriteCode::Failed};
  EXPECT_EQ(verify_content_body(descriptor, "bodY").error(), mismatch);
  ImmutableContentRef wrong_length = descriptor;
  wrong_length.byte_length = 5;
  EXPECT_EQ(verify_content_body(wrong_length, "body").error(), mismatch);
  ImmutableContentRef empty;
  empty.sha256 = sha256_hex("");
  EXPECT_EQ(verify_content_body(empty, "").error(), mismatch);
}

TEST(FileWriteRefusals, CodesAndEvidence) {
  EXPECT_EQ(
      classify_atomic_create_error(EEXIST),
      (FileWriteRefusal{"File write target changed before creation", FileWriteCode::Conflict}));
  EXPECT_EQ(classify_atomic_create_error(EXDEV),
            (FileWriteRefusal{"File write atomic creation failed", FileWriteCode::Failed}));
  EXPECT_EQ(FileWriteRefusal::from_message("File is unavailable").code, FileWriteCode::Failed);
  EXPECT_EQ(*json::write_compact(FileWriteRefusal{"x", FileWriteCode::ParentMissing}.evidence()),
            "{\"code\":\"file_write_parent_missing\"}");
  EXPECT_EQ(*json::write_compact(FileWriteRefusal{"x", FileWriteCode::Conflict}.evidence()),
            "{\"code\":\"file_write_conflict\"}");
}

}  // namespace file_write_test
}  // namespace quarn::file_attempts
