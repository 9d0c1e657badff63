#include "attempts/file/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace quarn::file_attempts {
namespace file_read_test {

namespace fs = std::filesystem;
using Error = FileReadError;

class FileReadTest : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& bytes) {
    quarn::testing::write_text(fs::path(root_) / relative, bytes);
  }

  static FileReadRequest request(std::string path, bool image = false) {
    FileReadRequest r;
    r.relative_path = std::move(path);
    if (image) r.image = true;
    return r;
  }

  static FileReadRequest ranged(std::string path, std::uint64_t start, std::uint64_t end) {
    FileReadRequest r = request(std::move(path));
    r.range = ByteRange{start, end};
    return r;
  }

  quarn::testing::ScratchDir dir_;
  std::string root_ = dir_.path().string();
};

#define EXPECT_READ_ERROR(result, error_value)                 \
  do {                                                         \
    auto r_ = (result);                                        \
    ASSERT_FALSE(r_) << "read " << r_->size() << " bytes";     \
    EXPECT_EQ(r_.error(), error_value) << message(r_.error()); \
  } while (0)

TEST(FileReadMessages, AreFixed) {
  EXPECT_EQ(message(Error::NoPath), "File read request has no path");
  EXPECT_EQ(message(Error::PathInvalid), "File path is invalid");
  EXPECT_EQ(message(Error::RootUnavailable), "File root is unavailable");
  EXPECT_EQ(message(Error::RootIdentityChanged), "File root identity changed");
  EXPECT_EQ(message(Error::PathUnavailable), "File path is unavailable");
  EXPECT_EQ(message(Error::CrossedMount), "File path crossed an unauthorized mount");
  EXPECT_EQ(message(Error::FileUnavailable), "File is unavailable");
  EXPECT_EQ(message(Error::NotRegularFile), "File is not a regular file in the authorized root");
  EXPECT_EQ(message(Error::TooLarge), "File exceeds the bounded read size");
  EXPECT_EQ(message(Error::RangeUnavailable), "File range is unavailable");
  EXPECT_EQ(message(Error::ReadFailed), "File read failed");
}

TEST_F(FileReadTest, WholeFileUpToTheBound) {
  write("src/empty", "");
  write("src/main.c", "int main() {}\n");
  write("text-at-bound", std::string(kMaxTextReadBytes, 'a'));
  write("text-over-bound", std::string(kMaxTextReadBytes + 1, 'a'));
  write("image-at-bound", std::string(kMaxImageReadBytes, 'b'));
  write("image-over-bound", std::string(kMaxImageReadBytes + 1, 'b'));

  EXPECT_EQ(read_file(root_, request("src/main.c")).value(), "int main() {}\n");
  EXPECT_EQ(read_file(root_, request("src/empty")).value(), "");
  EXPECT_EQ(read_file(root_, request("text-at-bound")).value().size(), kMaxTextReadBytes);
  EXPECT_READ_ERROR(read_file(root_, request("text-over-bound")), Error::TooLarge);
  EXPECT_EQ(read_file(root_, request("image-at-bound", true)).value().size(), kMaxImageReadBytes);
  EXPECT_READ_ERROR(read_file(root_, request("image-over-bound", true)), Error::TooLarge);
  // An image read takes the larger bound; a text read of the same file does not.
  EXPECT_EQ(read_file(root_, request("text-over-bound", true)).value().size(),
            kMaxTextReadBytes + 1);

  EXPECT_EQ(read_shared_root_file(root_, "src/main.c").value(), "int main() {}\n");
  EXPECT_READ_ERROR(read_shared_root_file(root_, "text-over-bound"), Error::TooLarge);
}

TEST_F(FileReadTest, RangesSkipTheSizeCheck) {
  std::string big(2 * kMaxTextReadBytes, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  write("big", big);
  const std::uint64_t size = big.size();
  struct Case {
    std::uint64_t start, end;
    std::string want;
  };
  const Case cases[] = {
      {0, 3, "abc"},
      {size - 1'000, size, big.substr(size - 1'000)},
      {size - 2, size + 100, big.substr(size - 2)},  // cut short by the end of the file
      {size, size + 10, ""},                         // starts at the end
      {size + 5, size + 10, ""},                     // starts beyond it
      {1'000'000, 1'000'000 + kMaxTextReadBytes, big.substr(1'000'000, kMaxTextReadBytes)},
  };
  for (const auto& c : cases) {
    auto got = read_file(root_, ranged("big", c.start, c.end));
    ASSERT_TRUE(got) << c.start << ": " << message(got.error());
    EXPECT_EQ(*got, c.want) << c.start << ".." << c.end;
  }
  const std::uint64_t past_offsets = std::uint64_t{std::numeric_limits<off_t>::max()} + 1;
  EXPECT_READ_ERROR(read_file(root_, ranged("big", past_offsets, past_offsets + 1)),
                    Error::RangeUnavailable);
}

TEST_F(FileReadTest, PathsAreCheckedBeforeTheDisk) {
  FileReadRequest no_path;
  no_path.range = ByteRange{0, 1};
  EXPECT_READ_ERROR(read_file(root_, no_path), Error::NoPath);
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "./a", "a/", "a\nb"}) {
    EXPECT_READ_ERROR(read_file(root_, request(bad)), Error::PathInvalid);
  }
}

TEST_F(FileReadTest, LinksAreNeverFollowed) {
  write("dir/secret.txt", "inside");
  fs::create_symlink(fs::path(root_) / "dir/secret.txt", fs::path(root_) / "file-link");
  fs::create_symlink("dir", fs::path(root_) / "dir-link");
  fs::create_symlink("/etc", fs::path(root_) / "outside");

  EXPECT_READ_ERROR(read_file(root_, request("file-link")), Error::FileUnavailable);
  EXPECT_READ_ERROR(read_file(root_, request("dir-link/secret.txt")), Error::PathUnavailable);
  EXPECT_READ_ERROR(read_file(root_, request("outside/hostname")), Error::PathUnavailable);
  EXPECT_READ_ERROR(read_file(root_, request("dir/missing")), Error::FileUnavailable);
  EXPECT_READ_ERROR(read_file(root_, request("missing/secret.txt")), Error::PathUnavailable);
  EXPECT_READ_ERROR(read_file(root_, request("dir/secret.txt/x")), Error::PathUnavailable);
}

TEST_F(FileReadTest, OnlyRegularFilesAreRead) {
  fs::create_directories(fs::path(root_) / "sub");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = root_ + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::vector<std::string> names = {"sub", "fifo", "sock"};
  // A device node needs privilege to make; a character device like /dev/null's is harmless.
  if (::mknod((root_ + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    names.push_back("null");
  }
  for (const auto& name : names) {
    // The read of a FIFO must not wait for a writer: it runs aside, and a writer is opened
    // to free it if it hangs.
    auto pending = std::async(std::launch::async, [&] { return read_file(root_, request(name)); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      int writer = ::open((root_ + "/" + name).c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << name << " blocked the read";
      pending.wait();
      if (writer >= 0) ::close(writer);
      continue;
    }
    EXPECT_READ_ERROR(pending.get(), Error::NotRegularFile);
  }
  ::close(sock);
}

TEST_F(FileReadTest, RootMustBeTheCanonicalDirectory) {
  write("a.txt", "A");
  const fs::path link =
      fs::path(root_).parent_path() / (fs::path(root_).filename().string() + "-link");
  fs::create_symlink(root_, link);
  struct Case {
    std::string root;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {root_, std::nullopt},
      {root_ + "/", std::nullopt},  // the same path, component by component
      {root_ + "//.", std::nullopt},
      {link.string(), Error::RootIdentityChanged},
      {root_ + "/../" + fs::path(root_).filename().string(), Error::RootIdentityChanged},
      {root_ + "/missing", Error::RootUnavailable},
      {root_ + "/a.txt", Error::RootUnavailable},
      {root_ + std::string("\0x", 2), Error::RootUnavailable},
  };
  for (const auto& c : cases) {
    auto got = read_file(c.root, request("a.txt"));
    if (!c.error) {
      EXPECT_EQ(got.value_or("<error>"), "A") << c.root;
    } else {
      ASSERT_FALSE(got) << c.root;
      EXPECT_EQ(got.error(), *c.error) << c.root << ": " << message(got.error());
    }
  }
  fs::remove(link);
}

TEST(FileReadMounts, AnotherFileSystemOnTheWayIsRefused) {
  struct stat root_st, proc_st;
  ASSERT_EQ(::stat("/", &root_st), 0);
  if (::stat("/proc", &proc_st) != 0 || proc_st.st_dev == root_st.st_dev) {
    GTEST_SKIP() << "no separate /proc file system here";
  }
  FileReadRequest request;
  request.relative_path = "proc/version";
  auto got = read_file("/", request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::CrossedMount);
}

}  // namespace file_read_test
}  // namespace quarn::file_attempts
