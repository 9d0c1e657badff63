// Encodes a 16 kHz mono 16-bit WAV file through the durable track encoder, checkpoints and all,
// into a track in DIR, and prints the seconds it took. Also writes the test signal the benchmark
// feeds to both encoders.
//
//   recording_encoder_driver make-wav WAV SECONDS
//   recording_encoder_driver encode WAV DIR
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "recording/capture/recording_encoder.h"

namespace {

using namespace quarn::recording;

constexpr std::uint32_t kRate = 16'000;

void put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Speech-like: a voiced tone whose pitch and loudness move, with noise, in bursts and pauses.
int make_wav(const char* path, long seconds) {
  const std::uint64_t samples = static_cast<std::uint64_t>(seconds) * kRate;
  std::string out = "RIFF";
  put(out, static_cast<std::uint32_t>(36 + samples * 2), 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);  // PCM
  put(out, 1, 2);  // mono
  put(out, kRate, 4);
  put(out, kRate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out += "data";
  put(out, static_cast<std::uint32_t>(samples * 2), 4);
  std::uint32_t lcg = 1;
  double phase = 0;
  for (std::uint64_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double pitch = 140 + 60 * std::sin(t * 0.7) + 30 * std::sin(t * 3.1);
    phase += 2 * M_PI * pitch / kRate;
    const double envelope = std::max(0.0, std::sin(t * 1.3)) * (0.5 + 0.5 * std::sin(t * 9.0));
    lcg = lcg * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(lcg >> 8) / (1 << 24) - 0.5) * 0.05;
    const double value = envelope * (0.4 * std::sin(phase) + 0.2 * std::sin(3 * phase)) + noise;
    put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(value * 32767)), 2);
  }
  std::ofstream(path, std::ios::binary) << out;
  return 0;
}

std::vector<float> read_wav(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      std::vector<float> samples(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0f;
      }
      return samples;
    }
    at += 8 + size;
  }
  return {};
}

int encode(const char* wav, const char* dir) {
  const std::vector<float> samples = read_wav(wav);
  if (samples.empty()) {
    std::fprintf(stderr, "no audio in %s\n", wav);
    return 1;
  }
  const std::string track = std::string(dir) + "/mic.ogg";
  ::close(::open(track.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  RecordingOperationDirectory directory{std::make_shared<const quarn::OpenDirectory>(fd)};

  const auto start = std::chrono::steady_clock::now();
  auto encoder = DurableTrackEncoder::create(directory, TrackKind::Mic, 0x5EED);
  if (!encoder) {
    std::fprintf(stderr, "%s\n", message(encoder.error()).c_str());
    return 1;
  }
  // 10 ms runs, as the capture worker hands them over.
  for (std::size_t at = 0; at < samples.size(); at += 160) {
    auto pushed = encoder->push_samples(
        std::span(samples).subspan(at, std::min<std::size_t>(160, samples.size() - at)));
    if (!pushed) {
      std::fprintf(stderr, "%s\n", message(pushed.error()).c_str());
      return 1;
    }
  }
  auto last = encoder->finish();
  if (!last) {
    std::fprintf(stderr, "%s\n", message(last.error()).c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %llu\n", seconds, static_cast<unsigned long long>(last->bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "make-wav") == 0)
    return make_wav(argv[2], std::strtol(argv[3], nullptr, 10));
  if (argc == 4 && std::strcmp(argv[1], "encode") == 0) return encode(argv[2], argv[3]);
  std::fputs("usage: recording_encoder_driver make-wav WAV SECONDS | encode WAV DIR\n", stderr);
  return 2;
}
