// Checks of encoded tracks through libogg and libopusfile, independent of our own page code.
#pragma once

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opusfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace quarn::recording::testing {

inline std::vector<float> tone(std::size_t count, float hz = 440.0f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i)
    samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / 16000.0f);
  return samples;
}

struct VerifiedPage {
  int flags = 0;
  std::int64_t granule = 0;
  long sequence = 0;
  int packets = 0;
  std::size_t end = 0;  // byte offset just after the page
};

// Reads every page back with libogg, which checks each page's CRC; a byte it has to skip means
// a page it could not accept.
inline std::vector<VerifiedPage> ogg_pages(const std::vector<std::uint8_t>& bytes) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  std::vector<VerifiedPage> pages;
  std::size_t offset = 0;
  ogg_page page;
  while (true) {
    const long n = ogg_sync_pageseek(&sync, &page);
    if (n == 0) break;
    EXPECT_GT(n, 0) << "libogg skipped bytes at " << offset;
    if (n < 0) break;
    offset += static_cast<std::size_t>(n);
    VerifiedPage info;
    info.flags = (ogg_page_continued(&page) ? 1 : 0) | (ogg_page_bos(&page) ? 2 : 0) |
                 (ogg_page_eos(&page) ? 4 : 0);
    info.granule = ogg_page_granulepos(&page);
    info.sequence = ogg_page_pageno(&page);
    info.packets = ogg_page_packets(&page);
    info.end = offset;
    pages.push_back(info);
  }
  EXPECT_EQ(offset, bytes.size());
  ogg_sync_clear(&sync);
  return pages;
}

// The 48 kHz mono samples libopusfile decodes from the whole file; nullopt when it refuses it.
inline std::optional<std::vector<float>> decode_opus_track(const std::vector<std::uint8_t>& bytes) {
  int error = 0;
  OggOpusFile* file = op_open_memory(bytes.data(), bytes.size(), &error);
  if (file == nullptr) return std::nullopt;
  std::vector<float> out;
  std::vector<float> pcm(11'520);
  while (true) {
    const int n = op_read_float(file, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    if (n < 0) {
      op_free(file);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), pcm.begin(), pcm.begin() + n);
  }
  op_free(file);
  return out;
}

// Samples at 48 kHz that libopusfile decodes from the whole file; -1 when it cannot.
inline std::int64_t decoded_samples(const std::vector<std::uint8_t>& bytes) {
  auto samples = decode_opus_track(bytes);
  return samples ? static_cast<std::int64_t>(samples->size()) : -1;
}

}  // namespace quarn::recording::testing
