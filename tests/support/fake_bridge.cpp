// A stand-in for the bridge sidecar. It runs where the supervisor expects quarn-bridge (a link
// to this program) and follows the file "scenario" in the directory it was started from, one
// command a line:
//
//   out TEXT        writes TEXT to standard output in one write (escapes: \n \t \\ \xHH;
//                   {nonce} is the bootstrap line's process nonce, {pgid} this process group)
//   err TEXT        the same to standard error
//   err_bytes N     writes N bytes to standard error (a flood)
//   out_bytes N     writes N bytes ("a") to standard output
//   wait_line       waits for one more line on standard input (the bootstrap line is read
//                   before the script starts)
//   wait_file NAME  waits until NAME exists in the directory
//   take_file NAME  the same, and removes it (so a restarted sidecar waits for a new cue)
//   sleep MS        sleeps
//   new_group       leads a process group of its own
//   grandchild      starts a process that keeps the output pipes open for 60 s; its pid goes to
//                   the file "grandchild"
//   exit CODE       exits at once
//
// Started with "--browser-session" it reads no bootstrap line. Started with "--local-attempt",
// the line read before the script is the attempt's execution context. In both modes TEXT may
// also hold {attempt} (the last "attempt_id" it read), {id} (the last "id" it read) and {pid}.
//
// After the last command it waits for the end of standard input and exits 0. Every run appends
// its pid to "pids" (once it has read the scenario) and everything it reads on standard input, byte
// for byte, to "stdin-PID".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string directory;
std::mutex mutex;
std::condition_variable changed;
std::string received;
std::size_t lines = 0;
bool input_ended = false;

void append_file(const std::string& name, const std::string& bytes) {
  const int fd =
      ::open((directory + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void read_input() {
  const std::string record = "stdin-" + std::to_string(::getpid());
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    std::string bytes(buffer, static_cast<std::size_t>(n));
    append_file(record, bytes);
    std::lock_guard lock(mutex);
    received += bytes;
    for (char c : bytes) lines += c == '\n' ? 1 : 0;
    changed.notify_all();
  }
  std::lock_guard lock(mutex);
  input_ended = true;
  changed.notify_all();
}

std::string nonce() {
  std::lock_guard lock(mutex);
  const std::string key = "\"process_nonce\":\"";
  auto at = received.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return received.substr(at, received.find('"', at) - at);
}

// The value of the last `"key":"value"` member read so far.
std::string last_value(const std::string& key) {
  std::lock_guard lock(mutex);
  const std::string marker = "\"" + key + "\":\"";
  auto at = received.rfind(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return received.substr(at, received.find('"', at) - at);
}

std::string expand(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 7, "{nonce}") == 0) {
      out += nonce();
      i += 6;
    } else if (text.compare(i, 9, "{attempt}") == 0) {
      out += last_value("attempt_id");
      i += 8;
    } else if (text.compare(i, 4, "{id}") == 0) {
      out += last_value("id");
      i += 3;
    } else if (text.compare(i, 5, "{pid}") == 0) {
      out += std::to_string(::getpid());
      i += 4;
    } else if (text.compare(i, 6, "{pgid}") == 0) {
      out += std::to_string(::getpgrp());
      i += 5;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      if (e == 'n')
        out += '\n';
      else if (e == 't')
        out += '\t';
      else if (e == 'x' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else
        out += e;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool wait_lines(std::size_t count) {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return lines >= count || input_ended; });
  return lines >= count;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string self = argv[0];
  directory = self.substr(0, self.rfind('/'));
  // Read whole before the pid is listed, so a test may rewrite it for the next run once it sees
  // this one's pid.
  std::ifstream file(directory + "/scenario");
  std::stringstream scenario;
  scenario << file.rdbuf();
  append_file("pids", std::to_string(::getpid()) + "\n");
  std::thread(read_input).detach();

  const bool browser_session = argc > 1 && std::string(argv[1]) == "--browser-session";
  std::size_t expected_lines = browser_session ? 0 : 1;
  (void)wait_lines(expected_lines);  // the bootstrap line of a worker sidecar

  std::string line;
  while (std::getline(scenario, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    if (line.size() > command.size() + 1) rest = line.substr(command.size() + 1);
    if (command == "out") {
      write_all(1, expand(rest));
    } else if (command == "err") {
      write_all(2, expand(rest));
    } else if (command == "err_bytes" || command == "out_bytes") {
      const std::string chunk(65'536, command == "err_bytes" ? 'e' : 'a');
      for (long left = std::atol(rest.c_str()); left > 0; left -= 65'536) {
        write_all(command == "err_bytes" ? 2 : 1,
                  chunk.substr(0, static_cast<std::size_t>(std::min(left, 65'536L))));
      }
    } else if (command == "wait_line") {
      (void)wait_lines(++expected_lines);
    } else if (command == "wait_file") {
      struct stat info {};
      while (::stat((directory + "/" + rest).c_str(), &info) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (command == "take_file") {
      const std::string path = directory + "/" + rest;
      while (::unlink(path.c_str()) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (command == "new_group") {
      (void)::setpgid(0, 0);
    } else if (command == "grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::sleep(60);
        ::_exit(0);
      }
      append_file("grandchild", std::to_string(pid) + "\n");
    } else if (command == "exit") {
      ::_exit(std::atoi(rest.c_str()));
    }
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [] { return input_ended; });
  ::_exit(0);
}
