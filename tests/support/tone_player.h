// Tones for the tests that play into the PulseAudio daemon of tests/support/pulse_session.sh:
// a command run to its end, a tone file made by sox, a player of it on one sink (paplay,
// stopped by its pid), and the Goertzel power of a frequency in decoded 48 kHz samples.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace quarn::testing {

// Runs a command found on PATH and waits for it; its exit status, -1 when it could not run.
inline int run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A 48 kHz stereo sine of `hz` at half scale, `seconds` long, written to `file` by sox.
inline bool make_tone(const std::filesystem::path& file, int hz, int seconds) {
  return run_command({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file.string(), "synth",
                      std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"}) == 0;
}

// Plays a sound file on a sink until destroyed.
class TonePlayer {
 public:
  TonePlayer(const std::string& sink, const std::filesystem::path& file) {
    std::vector<std::string> args = {"paplay", "--device=" + sink, file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~TonePlayer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Goertzel power of `hz` in 48 kHz samples.
inline double tone_power(const std::vector<float>& samples, double hz) {
  const double k = 2.0 * std::cos(2.0 * M_PI * hz / 48'000.0);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

}  // namespace quarn::testing
