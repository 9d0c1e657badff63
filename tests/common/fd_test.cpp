#include "common/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace quarn {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

std::string read_exactly(int fd, std::size_t size) {
  std::string out;
  char buffer[4096];
  while (out.size() < size) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(UniqueFd, OwnsExactlyOneDescriptorThroughMovesResetAndRelease) {
  Pipe pipe;
  const int a = pipe.read_end.get();
  const int b = pipe.write_end.get();
  {
    UniqueFd first = std::move(pipe.read_end);
    EXPECT_FALSE(pipe.read_end.valid());
    EXPECT_EQ(first.get(), a);
    UniqueFd second(std::move(pipe.write_end));
    second = std::move(first);  // closes b, takes a
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    EXPECT_FALSE(first.valid());

    const int raw = second.release();
    EXPECT_EQ(raw, a);
    EXPECT_FALSE(second.valid());
    EXPECT_TRUE(is_open(a));
    second.reset(raw);
    second.reset(raw);  // taking the descriptor it already holds keeps it open
    EXPECT_TRUE(is_open(a));
  }
  EXPECT_FALSE(is_open(a));  // dropped
}

TEST(UniqueFd, CloseReportsWhetherTheDescriptorClosed) {
  Pipe pipe;
  const int fd = pipe.read_end.get();
  EXPECT_TRUE(pipe.read_end.close());
  EXPECT_FALSE(pipe.read_end.valid());
  EXPECT_FALSE(is_open(fd));
  EXPECT_FALSE(pipe.read_end.close());  // nothing left to close

  UniqueFd stale(fd);  // a number that no longer names an open descriptor
  EXPECT_FALSE(stale.close());
  EXPECT_FALSE(stale.valid());
}

void on_signal(int) {}

// A write blocked on a full pipe is interrupted by signals (no SA_RESTART) and may return short;
// every byte still arrives, in order.
TEST(WriteAll, SurvivesInterruptionsAndShortWrites) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  // Fill the pipe so that the write below blocks at once.
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
  std::size_t filled = 0;
  while (::write(pipe.write_end.get(), "f", 1) == 1) ++filled;
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, 0), 0);

  std::string payload(256 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 % 251);

  const pthread_t writer = ::pthread_self();
  std::string received;
  std::thread reader([&] {
    for (int i = 0; i < 20; ++i) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    received = read_exactly(pipe.read_end.get(), filled + payload.size());
  });
  const bool written = write_all(pipe.write_end.get(), payload);
  pipe.write_end.reset();  // the reader sees the end of what was written, even after a failure
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(written);
  ASSERT_EQ(received.size(), filled + payload.size());
  EXPECT_EQ(received.substr(filled), payload);
}

TEST(WriteAll, FailsOnADescriptorThatCannotBeWritten) {
  Pipe pipe;
  EXPECT_FALSE(write_all(pipe.read_end.get(), "x"));
  EXPECT_TRUE(write_all(pipe.read_end.get(), ""));  // nothing to write is no write
  EXPECT_FALSE(write_all(-1, "x"));
}

TEST(FsyncRetrying, ReportsSuccessAndFailure) {
  UniqueFd file(::memfd_create("fd_test", MFD_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(write_all(file.get(), "data"));
  EXPECT_TRUE(fsync_retrying(file.get()));

  Pipe pipe;  // a pipe cannot be synced
  EXPECT_FALSE(fsync_retrying(pipe.write_end.get()));
  EXPECT_FALSE(fsync_retrying(-1));
}

}  // namespace
}  // namespace quarn
