// The stand-in of the web service as one stateful program on loopback: the fakes of the tests
// joined behind one origin, with the service page the desktop's main window loads, the pairing
// approval page, and a control API through which a test (or a developer) drives the page and
// queues attempts.
//
// Control API (JSON, under /control/):
//   GET  /control/status                 pairings (with the hash of the token each gave the
//                                        device), the device, heartbeats, page loads, workers
//   POST /control/devices                {"tokenHash"}: a computer paired in an earlier run, whose
//                                        device token has that SHA-256 (lowercase hex)
//   POST /control/page/invoke            {"command", "args"}: the page runs quarnDesktop.invoke;
//                                        answers {"id"}
//   GET  /control/page/results/<id>      404 until the page posted it; then {"ok"} or {"err"}
//   POST /control/page/release           answers every waiting request of a page at once with
//                                        no call: a page that went away (its application ended)
//                                        takes none of the calls queued next
//   GET  /control/journal?since=<n>      the requests received from the n-th on (no credentials),
//                                        each with the status answered (0 while unanswered)
//   GET  /control/relay                  the relay recipient claims should name
//   POST /control/attempts               {"executorVersion", "claim"}: the next claim with that
//                                        executor version answers `claim`, its
//                                        "$providerRegistrationId" and "$workerInstanceId" texts
//                                        replaced by the claiming request's values
//   GET  /control/opened                 {"opened", "refused"}: the observations the relay opened
//                                        (plaintext in base64) and the uploads it turned away
//   POST /control/replies                {"method", "path", "status", "body", "contentType",
//                                        "headers"}: one reply for that exact path
//   GET  /control/recordings             {"caFile", "connectTo", "ownerUserId", "workspaceId",
//                                        "recordingId", "state", "tracks"}: how the desktop
//                                        reaches the signed storage (over HTTPS with a CA of its
//                                        own), whom the page's sign-in is, and the recording
//                                        served with its stored tracks {kind, signedBytes,
//                                        present, sha256}
//   POST /control/recordings             {"recordingId"}: the recording the service serves from
//                                        now on (the desktop makes its id)
//   GET  /control/recordings/tracks/<k>  the stored bytes of track "mic" or "system"
//   POST /control/forget                 forgets the devices, pairings and page sign-ins (and
//                                        the state file's copy of them)
//
// With a state file, the devices (the hash of each device token, never the token), the page's
// sign-ins and the recording served outlive the process: a later run loads them, so a computer
// paired in an earlier run stays known. The file is rewritten whenever they change.
//
// The recording API answers under this origin for the page's signed-in session; its signed
// storage is "https://storage.quarn.test", served on a port of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/json/json.h"
#include "service/fake_attempts.h"
#include "service/fake_pairing.h"
#include "service/fake_presence.h"
#include "service/fake_recording_service.h"
#include "service/fake_registrations.h"
#include "service/fake_service.h"

namespace quarn::devservice {

class DevService {
 public:
  struct Options {
    int port = 0;  // 0: an ephemeral port
    // The origin the desktop reaches this service by (its approval links name it); empty: the
    // listening address itself.
    std::string origin;
    // Where the state is kept between runs; empty: nowhere.
    std::string state_file;
    // Starts with no state, whatever the file holds.
    bool fresh = false;
  };

  explicit DevService(Options options);
  // Answers the page's waiting request for its next call first.
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  bool listening() const { return service_.listening(); }
  // Why the state file could not be read, when it could not (the service then starts with no
  // state); empty otherwise.
  const std::string& state_error() const { return state_error_; }
  int port() const { return service_.port(); }
  const std::string& origin() const { return origin_; }

  // The id every approved pairing gives its device.
  static constexpr const char* kDeviceId = "5d0c3a52-8f0e-4b61-9a7d-2c4e6f8a1b3c";
  // The account the page is signed in to, and its workspace.
  static constexpr const char* kOwnerUserId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  static constexpr const char* kWorkspaceId = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";

 private:
  struct PageCall {
    std::string command;
    json::Value args;
    std::optional<std::string> result;  // the page's posted JSON text
  };
  struct QueuedClaim {
    std::string executor_version;
    json::Value claim;
  };

  bool device_authorized(const testing::RecordedRequest& request) const;
  bool page_session(const testing::RecordedRequest& request) const;
  void serve_pages();
  void serve_device();
  void serve_control();
  void serve_recordings();
  testing::Reply claim(const testing::RecordedRequest& request);
  // The state kept between runs, and its file.
  json::Value state() const;
  void load_state();
  void save_state_if_changed();
  void forget();

  testing::FakeService service_;
  std::string origin_;
  testing::FakePairing pairing_;
  testing::FakePresence presence_;
  testing::FakeRegistrations registrations_;
  std::optional<testing::FakeAttempts> attempts_;  // made after the claim handler, which wins
  std::optional<testing::FakeRecordingService> recordings_;

  mutable std::mutex mutex_;
  std::set<std::string> sessions_;  // page sign-in cookies handed out
  std::map<std::uint64_t, PageCall> calls_;
  std::uint64_t next_call_ = 1;
  std::uint64_t next_unsent_ = 1;  // the first call the page has not been given yet
  std::condition_variable call_queued_;  // a call was queued, or the service is closing
  std::condition_variable page_left_;    // a waiting request of the page was answered
  std::size_t page_waiting_ = 0;
  std::uint64_t page_releases_ = 0;  // how often the waiting requests were let go
  bool closing_ = false;
  std::deque<QueuedClaim> claims_;

  std::string state_file_;
  std::string state_error_;
  std::string saved_state_;  // the text last written; guarded by save_mutex_
  std::mutex save_mutex_;
  std::condition_variable saver_wake_;  // with mutex_: the service is closing
  std::thread saver_;
};

}  // namespace quarn::devservice
