// Durable replacement against a plain atomic write (temporary file, fsync, rename, directory
// fsync), on the directory named by QUARN_BENCH_DIR (default: TMPDIR or /tmp). Run it once on a
// disk file system and once on tmpfs (QUARN_BENCH_DIR=/dev/shm) to separate sync cost from the
// rest.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_directory.h"
#include "common/fd.h"
#include "runtime/durable_file.h"

namespace {

void BM_DurableReplace(benchmark::State& state) {
  const std::string dir = bench_directory();
  quarn::DurableFile store(dir + "/mic.checkpoint.json", "mic-checkpoint");
  const std::string content(static_cast<std::size_t>(state.range(0)), 'c');
  for (auto _ : state) {
    if (!store.replace(content)) state.SkipWithError("replace failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(dir);
}

// The baseline: what a careful program does for one atomic replacement, and nothing more.
void BM_NaiveAtomicReplace(benchmark::State& state) {
  const std::string dir = bench_directory();
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string content(static_cast<std::size_t>(state.range(0)), 'c');
  for (auto _ : state) {
    int fd = ::openat(dirfd, "mic.checkpoint.json.tmp",
                      O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && quarn::write_all(fd, content) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::renameat(dirfd, "mic.checkpoint.json.tmp", dirfd, "mic.checkpoint.json") == 0 &&
         ::fsync(dirfd) == 0;
    if (!ok) state.SkipWithError("atomic write failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  ::close(dirfd);
  std::filesystem::remove_all(dir);
}

// A checkpoint-sized record and a larger one near the store's intended upper range.
BENCHMARK(BM_DurableReplace)->Arg(256)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_NaiveAtomicReplace)->Arg(256)->Arg(64 * 1024)->UseRealTime();

}  // namespace
