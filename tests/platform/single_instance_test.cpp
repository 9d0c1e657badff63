#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "scratch_dir.h"

namespace quarn::platform {
namespace {

using Role = SingleInstance::Role;

// Serves the primary's socket on a thread until `stop`, counting second-instance calls.
struct Server {
  explicit Server(SingleInstance& instance) : instance(instance) {
    thread = std::thread([this] {
      while (!stop.load()) {
        if (!this->instance.accept_one([this] { ++calls; }))
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Server() {
    stop = true;
    thread.join();
  }
  SingleInstance& instance;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST(SingleInstance, SecondLaunchReachesTheFirstOnce) {
  for (bool abstract : {false, true}) {
    quarn::testing::ScratchDir dir;
    InstanceAddress where{abstract ? std::nullopt : std::optional<std::string>(dir.path().string()),
                          "one.quarn.desktop.test" + std::to_string(::getpid())};
    auto first = SingleInstance::acquire(where);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->first, Role::Primary);
    Server server(*first->second);
    auto started = std::chrono::steady_clock::now();
    auto second = SingleInstance::acquire(where);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->first, Role::Secondary);
    EXPECT_EQ(second->second, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(server.calls.load(), 1) << (abstract ? "abstract" : "path");
    if (!abstract) {
      struct stat st {};
      ASSERT_EQ(::stat((dir.path() / where.identifier).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

TEST(SingleInstance, SocketOfAKilledInstanceDoesNotBlock) {
  quarn::testing::ScratchDir dir;
  InstanceAddress where{dir.path().string(), "one.quarn.desktop.test"};
  std::filesystem::create_directories(dir.path() / where.identifier);
  // A bound socket whose owner is gone: nobody accepts on it any more.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir.path() / where.identifier / "instance.sock").string();
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto acquired = SingleInstance::acquire(where);
  ASSERT_TRUE(acquired.has_value()) << acquired.error();
  EXPECT_EQ(acquired->first, Role::Primary);
}

TEST(SingleInstance, AnotherUsersClientIsNotHeard) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // The abstract namespace is open to every user: only the peer check keeps others out.
  InstanceAddress where{std::nullopt, "one.quarn.desktop.uidtest" + std::to_string(::getpid())};
  auto first = SingleInstance::acquire(where);
  ASSERT_TRUE(first.has_value()) << first.error();
  Server server(*first->second);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The name is derived from the uid: aim at root's instance by hand.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = where.identifier + ".instance.0";
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
      ::_exit(4);
    }
    char show = 'S';
    (void)::write(fd, &show, 1);
    char answer = 0;
    ssize_t n = ::read(fd, &answer, 1);  // closed unheard: end of file or a reset, never an answer
    ::_exit(n == 1 ? 5 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server.calls.load(), 0);
}

TEST(SingleInstance, RefusesADirectoryThatIsNotPrivateToThisUser) {
  quarn::testing::ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere",
                                            dir.path() / "one.quarn.desktop");
  auto acquired = SingleInstance::acquire({dir.path().string(), "one.quarn.desktop"});
  EXPECT_FALSE(acquired.has_value());
}

}  // namespace
}  // namespace quarn::platform
