// An in-process stand-in of the web service for tests: an HTTP server on 127.0.0.1 whose
// replies are scripted per method and path, and which records every request it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/time.h"

namespace httplib {
class Server;
}

namespace quarn::testing {

struct RecordedRequest {
  std::string method;
  std::string path;      // as the server routes it (percent-decoded)
  std::string raw_path;  // as it was sent, before decoding
  std::string query;     // raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lowercase
  std::string body;  // empty for PUT unless kept: those bodies are counted and hashed
  std::uint64_t body_length = 0;
  std::string body_sha256;  // lowercase hex of the body as received
  SteadyTime at{};          // arrival, on the clock given to set_clock (the real clock by default)
  int status = 0;           // in the journal: the status answered, 0 until the reply is made
  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool drop = false;  // send the headers, then close the connection before the body

  static Reply json(int status, std::string body) { return Reply{status, std::move(body)}; }
  static Reply redirect(std::string location, int status = 302) {
    Reply r{status, ""};
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  static Reply dropped() {
    Reply r;
    r.drop = true;
    return r;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;
// Whether a request may use an endpoint (its credentials), for the fakes that check them.
using RequestCheck = std::function<bool(const RecordedRequest&)>;
// Accepts exactly "Authorization: Bearer <token>".
RequestCheck bearer_is(std::string token);

class TestTls;

class FakeService {
 public:
  FakeService();  // starts listening on an ephemeral loopback port
  // Speaks HTTPS with the server certificate of `tls` (which must outlive the service).
  explicit FakeService(const TestTls* tls);
  // Listens on `port` of 127.0.0.1 (0: an ephemeral one); `listening()` is false when that port
  // cannot be had.
  FakeService(const TestTls* tls, int port);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  bool listening() const { return port_ > 0; }
  std::string origin() const;  // "http://127.0.0.1:<port>" ("https://..." with TLS)
  // A connect-to mapping that sends "host:port" to this service, for HttpClient test options.
  std::string connect_to(const std::string& host, int port = 443) const;
  std::string url(const std::string& path) const { return origin() + path; }

  // The reply given every time once the queued replies of this route are used up.
  void on(const std::string& method, const std::string& path, Reply reply);
  // Replies given once each, in order, before the persistent one.
  void queue(const std::string& method, const std::string& path, Reply reply);
  // A computed reply for every request whose path fully matches `path_regex`.
  void handle(const std::string& method, const std::string& path_regex, Handler handler);

  // PUT bodies are hashed and counted but not held, unless this is set: then each reaches its
  // handler (and the journal) whole, for a stand-in that keeps what was stored.
  void keep_put_bodies(bool keep) { keep_put_bodies_ = keep; }

  // Stamps requests with this clock's steady time (virtual time in tests of timed loops).
  void set_clock(const Clock* clock);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  void clear_requests();

 private:
  struct Route {
    std::deque<Reply> queued;
    std::optional<Reply> persistent;
  };
  Reply dispatch(const RecordedRequest& request);

  // The accept loop's workers, counted in as they start (see the constructor).
  struct WorkersStarted {
    explicit WorkersStarted(std::size_t count) : count(count) {}
    const std::size_t count;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    void arrive();
    void wait();
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<std::tuple<std::string, std::regex, Handler>> handlers_;
  std::vector<RecordedRequest> journal_;
  std::uint64_t cleared_ = 0;  // requests dropped from the journal's front by clear_requests
  const Clock* clock_ = nullptr;
  std::atomic<bool> keep_put_bodies_{false};
};

}  // namespace quarn::testing
