#include "attempts/computer/computer_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "fake_computer.h"
#include "scratch_dir.h"

namespace quarn::computer {
namespace {

using quarn::testing::ScratchDir;

// A file of `size` bytes that starts like a PNG of `width` x `height`.
std::string png_bytes(std::size_t size, std::uint32_t width, std::uint32_t height) {
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {width, height}) {
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  out.resize(std::max(size, out.size()), 'x');
  out.resize(size);
  return out;
}

using FakeTools = testing::FakeCaptureTools;

class Capture : public ::testing::Test {
 protected:
  ScratchDir tmp;
  NativeWindow window{.bundle_id = "org.example.app", .window_id = "4242"};
  void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
  void TearDown() override {
    // Nothing of any capture remains.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    ::unsetenv("TMPDIR");
  }
};

TEST_F(Capture, AttemptCaptureLadder) {
  FakeTools tools;
  tools.captured = png_bytes(kMaxCaptureBytes, 2000, 1000);
  auto image = capture_window(window, tools);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->png.size(), kMaxCaptureBytes);
  EXPECT_EQ(image->width, 2000u);
  EXPECT_EQ(image->height, 1000u);
  EXPECT_TRUE(tools.sides.empty());
  ASSERT_EQ(tools.paths.size(), 1u);
  const std::string name = std::filesystem::path(tools.paths[0]).filename();
  EXPECT_TRUE(name.starts_with("quarn-computer-4242-") && name.ends_with(".png")) << name;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tools.paths[0]).parent_path()))
      << "the call's directory is gone";

  FakeTools bigger;
  bigger.captured = png_bytes(kMaxCaptureBytes + 1, 2000, 1000);
  bigger.resized[1600] = png_bytes(900'000, 1600, 800);
  image = capture_window(window, bigger);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(bigger.sides, std::vector<std::uint32_t>{1600});
  EXPECT_EQ(image->width, 1600u);

  FakeTools last;
  last.captured = png_bytes(5'000'000, 4000, 3000);
  for (std::uint32_t side : {1600u, 1200u, 960u, 720u})
    last.resized[side] = png_bytes(2'000'000, side, side);
  last.resized[540] = png_bytes(kMaxCaptureBytes, 540, 405);
  image = capture_window(window, last);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(last.sides, (std::vector<std::uint32_t>{1600, 1200, 960, 720, 540}));

  last.resized[540] = png_bytes(kMaxCaptureBytes + 1, 540, 405);
  last.sides.clear();
  EXPECT_EQ(capture_window(window, last).error(),
            "Computer screenshot exceeds the private relay limit");
  EXPECT_EQ(last.sides.size(), 5u);
}

TEST_F(Capture, FailuresOfBothCaptures) {
  FakeTools tiny;
  tiny.captured = std::string(10, 'x');
  EXPECT_EQ(capture_window(window, tiny).error(), "Computer screenshot is not a valid PNG");
  EXPECT_EQ(capture_window_preview(window, 900, tiny).error(),
            "Computer screenshot could not be read");

  FakeTools not_png;
  not_png.captured = std::string(100, 'x');
  EXPECT_EQ(capture_window(window, not_png).error(), "Computer screenshot is not a valid PNG");
  EXPECT_EQ(capture_window_preview(window, 900, not_png).error(),
            "Computer screenshot is not a valid PNG");

  FakeTools failing;
  failing.captured = "partial";
  failing.capture_result = std::unexpected(std::string(kCaptureFailed));
  EXPECT_EQ(capture_window(window, failing).error(), "Computer screenshot capture failed");
  EXPECT_EQ(capture_window_preview(window, 900, failing).error(),
            "Computer screenshot capture failed");

  FakeTools resize_fails;
  resize_fails.captured = png_bytes(kMaxCaptureBytes + 1, 4000, 3000);
  resize_fails.resize_error = std::string(kResizeFailed);
  EXPECT_EQ(capture_window(window, resize_fails).error(), "Computer screenshot resize failed");
}

TEST_F(Capture, PreviewResizesOnlyAboveTheSide) {
  FakeTools kept;
  kept.captured = png_bytes(1000, 900, 500);
  auto image = capture_window_preview(window, 900, kept);
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(kept.sides.empty());
  EXPECT_EQ(image->width, 900u);

  FakeTools wide;
  wide.captured = png_bytes(1000, 901, 500);
  wide.resized[900] = png_bytes(800, 900, 499);
  image = capture_window_preview(window, 900, wide);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(wide.sides, std::vector<std::uint32_t>{900});
  EXPECT_EQ(image->width, 900u);
  EXPECT_EQ(image->height, 499u);

  FakeTools heavy;
  heavy.captured = png_bytes(kMaxPreviewBytes + 1, 800, 600);
  EXPECT_EQ(capture_window_preview(window, 900, heavy).error(),
            "Computer preview frame is too large");
  heavy.captured = png_bytes(kMaxPreviewBytes, 800, 600);
  EXPECT_TRUE(capture_window_preview(window, 900, heavy).has_value());
}

}  // namespace
}  // namespace quarn::computer
