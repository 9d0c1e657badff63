#include "service/fake_service.h"

#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/crypto.h"
#include "service/test_tls.h"

namespace quarn::testing {
namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

RequestCheck bearer_is(std::string token) {
  return [expected = "Bearer " + std::move(token)](const RecordedRequest& r) {
    return r.header("authorization") == expected;
  };
}

FakeService::FakeService() : FakeService(nullptr, 0) {}

FakeService::FakeService(const TestTls* tls) : FakeService(tls, 0) {}

FakeService::FakeService(const TestTls* tls, int port)
    : server_(tls != nullptr
                  ? std::unique_ptr<httplib::Server>(std::make_unique<httplib::SSLServer>(
                        tls->server_certificate(), tls->server_key()))
                  : std::make_unique<httplib::Server>()),
      tls_(tls != nullptr) {
  auto record = [this](const httplib::Request& req, std::string body, std::uint64_t length,
                       std::string sha256) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    rec.raw_path = req.target.substr(0, q);
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(lower(k), v);
    rec.body = std::move(body);
    rec.body_length = length;
    rec.body_sha256 = std::move(sha256);
    std::uint64_t number = 0;
    {
      std::lock_guard lock(mutex_);
      rec.at = clock_ ? clock_->steady_now() : std::chrono::steady_clock::now();
      number = cleared_ + journal_.size();
      journal_.push_back(rec);
    }
    return std::make_pair(std::move(rec), number);
  };
  auto answer = [this](const std::pair<RecordedRequest, std::uint64_t>& recorded,
                       httplib::Response& res) {
    const auto& [rec, number] = recorded;
    Reply reply = dispatch(rec);
    {
      std::lock_guard lock(mutex_);
      if (number >= cleared_ && number - cleared_ < journal_.size()) {
        journal_[number - cleared_].status = reply.status;
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.drop) {
      // Promise a body and never deliver it: the client sees the connection close mid-reply.
      res.set_content_provider(1024, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (!reply.body.empty()) res.set_content(reply.body, reply.content_type);
  };
  auto serve = [record, answer](const httplib::Request& req, httplib::Response& res) {
    answer(record(req, req.body, req.body.size(), sha256_hex(req.body)), res);
  };
  // Track uploads can be large: hashed as they arrive, never held.
  auto serve_put = [this, record, answer](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& content) {
    Sha256 hash;
    std::uint64_t length = 0;
    std::string kept;
    const bool keep = keep_put_bodies_.load();
    content([&](const char* data, std::size_t size) {
      hash.update(std::string_view(data, size));
      length += size;
      if (keep) kept.append(data, size);
      return true;
    });
    answer(record(req, std::move(kept), length, hash.finish_hex()), res);
  };
  const std::string any = ".*";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve_put);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);
  server_->set_payload_max_length(64 * 1024 * 1024);
  // The library's own choice (SO_REUSEPORT) lets a second server take the same port, and no
  // server take a port whose last connections still wait out their close (up to a minute after
  // another server on it stopped). The address is reused instead.
  server_->set_socket_options([](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return;
  // The accept loop reports itself running before it starts its worker threads. A test that
  // forks right after the service is up must not catch one of them starting: a thread starting
  // takes the allocator's locks, and a child forked then inherits one held forever. So each
  // worker runs a first task, all of them together, before the service counts as ready.
  auto workers = std::make_shared<WorkersStarted>(CPPHTTPLIB_THREAD_POOL_COUNT);
  server_->new_task_queue = [workers] {
    auto* pool = new httplib::ThreadPool(workers->count);
    for (std::size_t i = 0; i < workers->count; ++i) {
      pool->enqueue([started = workers.get()] { started->arrive(); });
    }
    return pool;
  };
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop has started would leave the loop running forever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  workers->wait();
}

void FakeService::WorkersStarted::arrive() {
  std::unique_lock lock(mutex);
  ++arrived;
  changed.notify_all();
  // Held until every worker is here, so that each of them takes one of these tasks.
  changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= count; });
}

void FakeService::WorkersStarted::wait() {
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= count; });
}

FakeService::~FakeService() {
  if (thread_.joinable()) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::origin() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string FakeService::connect_to(const std::string& host, int port) const {
  return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port_);
}

void FakeService::on(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}].persistent = std::move(reply);
}

void FakeService::queue(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}].queued.push_back(std::move(reply));
}

void FakeService::handle(const std::string& method, const std::string& path_regex,
                         Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace_back(method, std::regex(path_regex), std::move(handler));
}

Reply FakeService::dispatch(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) {
      if (!it->second.queued.empty()) {
        Reply r = std::move(it->second.queued.front());
        it->second.queued.pop_front();
        return r;
      }
      if (it->second.persistent) return *it->second.persistent;
    }
    for (const auto& [method, re, h] : handlers_) {
      if (method == request.method && std::regex_match(request.path, re)) {
        handler = h;
        break;
      }
    }
  }
  if (handler) return handler(request);  // outside the lock: handlers may script further replies
  return Reply::json(404, R"({"error":"not scripted"})");
}

void FakeService::set_clock(const Clock* clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::vector<RecordedRequest> FakeService::requests(const std::string& method,
                                                   const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : journal_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeService::clear_requests() {
  std::lock_guard lock(mutex_);
  cleared_ += journal_.size();
  journal_.clear();
}

}  // namespace quarn::testing
