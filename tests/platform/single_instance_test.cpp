#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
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
  quarn::testing::ScratchDir dir;
  InstanceAddress where{dir.path().string(), "one.quarn.desktop.test"};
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
  EXPECT_EQ(server.calls.load(), 1);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / where.identifier).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs `body` as the unprivileged user "nobody" in a child process; its exit status.
int as_another_user(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, AnotherUsersAbstractSocketOfTheOldNameDoesNotStopAStart) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hold a socket as another user";
  quarn::testing::ScratchDir home;
  const std::string identifier = "one.quarn.desktop.squat" + std::to_string(::getpid());
  // Another user takes the abstract name this user's instance once listened on, and serves it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t squatter = ::fork();
  if (squatter == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = identifier + ".instance.0";
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
        ::listen(fd, 8) != 0) {
      ::_exit(4);
    }
    (void)::write(ready[1], "r", 1);
    for (;;) {
      int peer = ::accept(fd, nullptr, nullptr);
      if (peer >= 0) (void)::write(peer, "A", 1);  // answers like a running instance
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user could not take the name";
  ::close(ready[0]);

  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved_runtime =
      runtime ? std::optional<std::string>(runtime) : std::nullopt;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const std::optional<std::string> saved_cache =
      cache ? std::optional<std::string>(cache) : std::nullopt;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  const InstanceAddress where = InstanceAddress::for_identifier(identifier);
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
  saved_cache ? (void)::setenv("XDG_CACHE_HOME", saved_cache->c_str(), 1)
              : (void)::unsetenv("XDG_CACHE_HOME");

  EXPECT_EQ(where.directory, (home.path() / "cache").string());
  auto acquired = SingleInstance::acquire(where);
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(acquired.has_value()) << acquired.error();
  EXPECT_EQ(acquired->first, Role::Primary);
  struct stat st {};
  ASSERT_EQ(::lstat((home.path() / "cache" / identifier).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((home.path() / "cache" / identifier / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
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
  quarn::testing::ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  InstanceAddress where{dir.path().string(), "one.quarn.desktop.uidtest"};
  auto first = SingleInstance::acquire(where);
  ASSERT_TRUE(first.has_value()) << first.error();
  Server server(*first->second);
  const std::string path = (dir.path() / where.identifier / "instance.sock").string();
  auto knock = [&path] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return errno == EACCES ? 10 : 4;
    }
    char show = 'S';
    // The instance may already have closed the connection unheard: no SIGPIPE for that.
    (void)::send(fd, &show, 1, MSG_NOSIGNAL);
    char answer = 0;
    ssize_t n = ::read(fd, &answer, 1);  // closed unheard: end of file or a reset, never an answer
    return n == 1 ? 5 : 0;
  };
  // The private directory keeps the other user out; opened up, the peer check still does.
  EXPECT_EQ(as_another_user(knock), 10);
  ASSERT_EQ(::chmod((dir.path() / where.identifier).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  EXPECT_EQ(as_another_user(knock), 0);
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
