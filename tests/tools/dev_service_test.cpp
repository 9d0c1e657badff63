// The stand-in service keeps the computers it paired for its next run, forgets them when told,
// and takes a port another server has just left.
#include "dev_service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/crypto.h"
#include "common/net/http_client.h"
#include "loopback_ports.h"
#include "scratch_dir.h"

namespace quarn::devservice {
namespace {

constexpr const char* kToken = "qdt_earlier-run-device-token";

class DevServiceState : public ::testing::Test {
 protected:
  DevService::Options options(bool fresh = false) {
    return {.port = 0, .origin = {}, .state_file = (dir.path() / "state.json").string(),
            .fresh = fresh};
  }

  int send(const DevService& service, const std::string& method, const std::string& path,
           const std::string& body = {}, const std::string& bearer = {}) {
    HttpRequest request;
    request.method = method;
    request.url = service.origin() + path;
    request.body = body;
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
    auto reply = http.send(request);
    return reply ? reply->status : -1;
  }
  int heartbeat(const DevService& service) {
    return send(service, "POST", "/api/desktop/devices/heartbeat", "{}", kToken);
  }

  testing::ScratchDir dir;
  HttpClient http;
};

TEST_F(DevServiceState, APairedComputerIsKnownToTheNextRunUntilForgotten) {
  {
    DevService first(options());
    ASSERT_TRUE(first.listening());
    EXPECT_EQ(heartbeat(first), 401);
    ASSERT_EQ(send(first, "POST", "/control/devices",
                   R"({"tokenHash":")" + sha256_hex(std::string(kToken)) + "\"}"),
              200);
    EXPECT_EQ(heartbeat(first), 200);
  }
  const std::string saved = testing::read_text(dir.path() / "state.json");
  EXPECT_NE(saved.find(sha256_hex(std::string(kToken))), std::string::npos) << saved;
  EXPECT_EQ(saved.find(kToken), std::string::npos) << "the token itself is never kept";
  {
    DevService second(options());
    ASSERT_TRUE(second.state_error().empty()) << second.state_error();
    EXPECT_EQ(heartbeat(second), 200) << "the next run knows the computer";
  }
  {
    DevService fresh(options(true));
    EXPECT_EQ(heartbeat(fresh), 401) << "--fresh starts with no state";
  }
  DevService third(options());
  EXPECT_EQ(heartbeat(third), 401) << "a fresh run wrote its empty state";
}

TEST_F(DevServiceState, ForgetAndAnUnreadableFile) {
  {
    DevService service(options());
    ASSERT_EQ(send(service, "POST", "/control/devices",
                   R"({"tokenHash":")" + sha256_hex(std::string(kToken)) + "\"}"),
              200);
    EXPECT_EQ(heartbeat(service), 200);
    EXPECT_EQ(send(service, "POST", "/control/forget"), 204);
    EXPECT_EQ(heartbeat(service), 401);
  }
  {
    DevService later(options());
    EXPECT_EQ(heartbeat(later), 401) << "forgetting reaches the file";
  }
  testing::write_text(dir.path() / "state.json", "not json");
  DevService unreadable(options());
  EXPECT_TRUE(unreadable.listening());
  EXPECT_NE(unreadable.state_error(), "");
}

// A server that closed its connections first leaves them waiting out their close on its port;
// the stand-in takes the port at once (when that server let its address be reused, as servers
// commonly do), and a second stand-in cannot take a port the first holds.
TEST(DevServicePort, TakesAPortAnotherServerJustLeft) {
  const auto [listener, port, address] = quarn::testing::listen_on_loopback(0, true);
  ASSERT_GE(listener, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // The server side closes first, so its end of the connection waits out the close.
  ::close(accepted);
  ::close(listener);
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);

  DevService service({.port = port});
  EXPECT_TRUE(service.listening()) << "port " << port << " was not taken";
  DevService second({.port = port});
  EXPECT_FALSE(second.listening()) << "two servers on one port";
}

}  // namespace
}  // namespace quarn::devservice
