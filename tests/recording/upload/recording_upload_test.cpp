#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "recording/upload/recording_upload_backoff.h"
#include "recording/upload/recording_upload_error.h"
#include "recording/upload/recording_upload_locks.h"

namespace quarn::recording_upload {
namespace {

using namespace std::chrono_literals;

TEST(UploadError, Messages) {
  struct Case {
    UploadError error;
    const char* text;
  };
  const Case cases[] = {
      {UploadErrorKind::Unauthorized, "recording authorization is unavailable"},
      {UploadErrorKind::Network, "recording network is unavailable"},
      {UploadErrorKind::RecordingBusy, "recording transition is busy"},
      {UploadErrorKind::RecordingConflict, "recording upload conflicts with the server"},
      {UploadErrorKind::RecordingFinalized, "recording is finalized"},
      {UploadErrorKind::RecordingDiscarded, "recording is discarded"},
      {UploadErrorKind::RecordingNotFound, "recording was not found"},
      {UploadErrorKind::InvalidTarget, "recording upload target is invalid"},
      {UploadErrorKind::RemoteMismatch, "recording identity or immutable manifest changed"},
      {UploadErrorKind::OperationBusy, "recording operation is already active"},
      {UploadErrorKind::ActiveRecording, "recording is still active"},
      {UploadErrorKind::RetryExhausted, "recording retry budget was exhausted"},
      {recording::ManifestError::Invalid,
       "recording manifest error: recording manifest input is invalid"},
      {recording::ManifestError::Unavailable,
       "recording manifest error: recording manifest storage is unavailable"},
      {recording::ManifestError::Quarantined,
       "recording manifest error: recording manifest storage is quarantined"},
      {recording::ManifestError::AlreadyExists,
       "recording manifest error: recording manifest already exists"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.error), c.text);

  const UploadError wrapped = recording::ManifestError::Quarantined;
  EXPECT_EQ(wrapped.kind(), UploadErrorKind::Manifest);
  EXPECT_EQ(wrapped.source(), recording::ManifestError::Quarantined);
  EXPECT_EQ(UploadError(UploadErrorKind::Network).source(), std::nullopt);
  EXPECT_NE(wrapped, UploadError(recording::ManifestError::Invalid));
}

TEST(UploadLocks, SecondOperationOnOneRecordingIsBusyUntilReleased) {
  RecordingOperationLocks locks;
  {
    auto upload = locks.acquire("r1", RecordingOperationKind::Upload);
    ASSERT_TRUE(upload.has_value());
    for (auto kind : {RecordingOperationKind::Upload, RecordingOperationKind::Discard}) {
      auto second = locks.acquire("r1", kind);
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error(), UploadError(UploadErrorKind::OperationBusy));
    }
    // A copy of the handle is the same set; another recording is free.
    RecordingOperationLocks same = locks;
    EXPECT_FALSE(same.acquire("r1", RecordingOperationKind::Discard).has_value());
    EXPECT_TRUE(locks.acquire("r2", RecordingOperationKind::Discard).has_value());

    // Moving the lease keeps the id held; only the last owner releases it.
    RecordingOperationLease moved = std::move(*upload);
    EXPECT_FALSE(locks.acquire("r1", RecordingOperationKind::Upload).has_value());
  }
  EXPECT_TRUE(locks.acquire("r1", RecordingOperationKind::Discard).has_value());
}

TEST(UploadLocks, ConcurrentAcquisitionsAdmitOne) {
  RecordingOperationLocks locks;
  std::atomic<int> admitted{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  std::vector<std::optional<RecordingOperationLease>> held(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (auto lease = locks.acquire("r", RecordingOperationKind::Upload)) {
        ++admitted;
        held[static_cast<std::size_t>(i)].emplace(std::move(*lease));
      }
    });
  }
  go = true;
  threads.clear();
  EXPECT_EQ(admitted.load(), 1);
}

TEST(Backoff, RangesPerAttempt) {
  struct Case {
    std::uint64_t attempt;
    std::chrono::nanoseconds low;
    std::chrono::nanoseconds high;  // exclusive, or equal to low for an exact value
  };
  const Case cases[] = {
      {0, 250ms, 375ms},   {1, 500ms, 750ms}, {2, 1000ms, 1500ms},
      {3, 2000ms, 3000ms}, {4, 4s, 4s},       {10, 4s, 4s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoff(c.attempt, 0), c.low) << c.attempt;
    for (std::uint64_t random : {std::uint64_t{1}, std::uint64_t{123456789}, UINT64_MAX}) {
      auto d = backoff(c.attempt, random);
      EXPECT_GE(d, c.low) << c.attempt;
      if (c.high == c.low) {
        EXPECT_EQ(d, c.low) << c.attempt;
      } else {
        EXPECT_LT(d, c.high) << c.attempt;
      }
    }
    auto drawn = backoff(c.attempt);
    EXPECT_GE(drawn, c.low);
    EXPECT_LE(drawn, c.high == c.low ? c.low : c.high - 1ns);
  }
  // The jitter is the random value modulo half the base delay.
  EXPECT_EQ(backoff(0, 125'000'000 + 7), 250ms + 7ns);
  EXPECT_EQ(backoff(UINT64_MAX, 0), 4s);
}

}  // namespace
}  // namespace quarn::recording_upload
