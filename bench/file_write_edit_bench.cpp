// Atomic writes and anchored edits. The write is set against a plain atomic replacement
// (temporary file, fsync, rename, directory fsync) on the directory named by QUARN_BENCH_DIR
// (default: TMPDIR or /tmp); the edits run on text in memory. Peak resident memory is reported
// so that a refused growth can be seen to allocate nothing: run that benchmark alone
// (--benchmark_filter=HugeGrowth) to read its figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "attempts/file/file_edit.h"
#include "attempts/file/file_write.h"
#include "bench_directory.h"
#include "common/fd.h"

namespace {

using namespace quarn::file_attempts;

double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_AtomicWrite(benchmark::State& state) {
  const std::string root = bench_directory();
  const std::string content(static_cast<std::size_t>(state.range(0)), 'c');
  FileWriteRequest request;
  request.relative_path = "target.txt";
  for (auto _ : state) {
    if (!write_file_atomic(root, request, content)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_AtomicWrite)->Arg(1024)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// The same, with expectedHash: the existing file is hashed at both looks.
void BM_AtomicWriteExpectedHash(benchmark::State& state) {
  const std::string root = bench_directory();
  const std::string content(static_cast<std::size_t>(state.range(0)), 'c');
  FileWriteRequest request;
  request.relative_path = "target.txt";
  if (!write_file_atomic(root, request, content)) state.SkipWithError("write failed");
  request.expected_hash = write_file_atomic(root, request, content)->sha256;
  for (auto _ : state) {
    if (!write_file_atomic(root, request, content)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_AtomicWriteExpectedHash)->Arg(1024)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_PlainAtomicReplace(benchmark::State& state) {
  const std::string root = bench_directory();
  int dirfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string content(static_cast<std::size_t>(state.range(0)), 'c');
  for (auto _ : state) {
    int fd =
        ::openat(dirfd, "target.tmp", O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && quarn::write_all(fd, content) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::renameat(dirfd, "target.tmp", dirfd, "target.txt") == 0 && ::fsync(dirfd) == 0;
    if (!ok) state.SkipWithError("atomic write failed");
  }
  ::close(dirfd);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PlainAtomicReplace)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond);

// 64 edits, each replacing every occurrence of a word in about 1 MiB of text.
void BM_SixtyFourReplaceAllEdits(benchmark::State& state) {
  std::string text;
  while (text.size() < (1 << 20)) text += "line of text " + std::to_string(text.size()) + "\n";
  EditEnvelope envelope;
  envelope.replace_all = true;
  for (int i = 0; i < 32; ++i) {
    envelope.edits.push_back({"line", "row"});
    envelope.edits.push_back({"row", "line"});
  }
  for (auto _ : state) {
    auto edited = apply_edits(envelope, text);
    if (!edited) state.SkipWithError("edits failed");
    benchmark::DoNotOptimize(edited);
  }
  state.SetBytesProcessed(state.iterations() * 64 * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SixtyFourReplaceAllEdits)->Unit(benchmark::kMillisecond);

// A one-byte anchor in 1 MiB replaced everywhere by 1,000,000 bytes: refused from the counted
// size alone.
void BM_HugeGrowthRefused(benchmark::State& state) {
  const std::string text(1 << 20, 'a');
  EditEnvelope envelope;
  envelope.replace_all = true;
  envelope.edits.push_back({"a", std::string(1'000'000, 'b')});
  const double before = peak_rss_mib();
  for (auto _ : state) {
    auto edited = apply_edits(envelope, text);
    if (edited) state.SkipWithError("growth was not refused");
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_growth_MiB"] = peak_rss_mib() - before;
}
BENCHMARK(BM_HugeGrowthRefused)->Unit(benchmark::kMillisecond);

// An anchor made to defeat naive matching: 4,095 'a' and a 'b' over 1 MiB of 'a'.
void BM_AdversarialAnchor(benchmark::State& state) {
  const std::string text(1 << 20, 'a');
  EditEnvelope envelope;
  envelope.edits.push_back(
      {std::string(static_cast<std::size_t>(state.range(0)) - 1, 'a') + "b", "c"});
  for (auto _ : state) {
    auto edited = apply_edits(envelope, text);
    if (edited) state.SkipWithError("anchor was found");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AdversarialAnchor)
    ->Arg(2)
    ->Arg(64)
    ->Arg(4096)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);

}  // namespace
