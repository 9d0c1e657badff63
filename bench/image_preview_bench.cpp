// Time of one image preview from the source bytes to the PNG that is sent, for the shapes the
// preview must handle: a phone photo turned by its EXIF orientation, the largest accepted area,
// a noisy image that needs several halvings, and a small screenshot. Build with
// -DCMAKE_BUILD_TYPE=Release and run: ./image_preview_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "attempts/file/image_preview.h"
#include "image_fixtures.h"

namespace {

using namespace quarn::file_attempts;
using namespace quarn::file_attempts::fixtures;

// Smooth colour fields with a little grain, which compress like a photograph.
Image photo_like(std::uint32_t w, std::uint32_t h) {
  Image image = noise(w, h, 11);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.rgba[(std::size_t{y} * w + x) * 4];
      double fx = double(x) / w, fy = double(y) / h;
      p[0] = static_cast<std::uint8_t>(200 * fx + (p[0] & 7));
      p[1] = static_cast<std::uint8_t>(100 + 80 * std::sin(6 * fy) + (p[1] & 7));
      p[2] = static_cast<std::uint8_t>(180 * fy * (1 - fx) + (p[2] & 7));
    }
  }
  return image;
}

void run(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    auto preview = image_preview(source);
    if (!preview) state.SkipWithError(std::string(message(preview.error())).c_str());
    benchmark::DoNotOptimize(preview);
  }
  if (auto preview = image_preview(source)) {
    state.counters["width"] = preview->width;
    state.counters["png_bytes"] = static_cast<double>(preview->png.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

void BM_phone_photo_jpeg_turned(benchmark::State& state) {
  static const std::string source =
      jpeg(photo_like(4032, 3024), exif_app1(exif_orientation(6)), 90);
  run(state, source);
}
BENCHMARK(BM_phone_photo_jpeg_turned)->Unit(benchmark::kMillisecond);

void BM_largest_area_jpeg(benchmark::State& state) {
  static const std::string source = jpeg(photo_like(8192, 1953), {}, 90);
  run(state, source);
}
BENCHMARK(BM_largest_area_jpeg)->Unit(benchmark::kMillisecond);

void BM_noise_png_halved(benchmark::State& state) {
  static const std::string source = png(noise(2400, 1000));
  run(state, source);
}
BENCHMARK(BM_noise_png_halved)->Unit(benchmark::kMillisecond);

void BM_screenshot_webp(benchmark::State& state) {
  static const std::string source = webp(photo_like(1280, 800));
  run(state, source);
}
BENCHMARK(BM_screenshot_webp)->Unit(benchmark::kMillisecond);

}  // namespace
