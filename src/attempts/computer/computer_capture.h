// Capture of one native window into a PNG held in memory: the attempt's capture, kept within
// the private relay's 1 MiB by shrinking to ever smaller sides, and the main window's preview,
// bounded in side and size. The capture and the resize are tools behind `CaptureTools` (X11 and
// the image shrink on this desktop, platform/x11_windows.h; fakes in tests) that work on a file.
//
// The file lives in a directory made for the one call (mode 0700, in TMPDIR or the system's
// temporary directory) and is removed with it on every path: on Linux that directory is shared
// with other users, and a window's picture can hold secrets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "attempts/computer/computer.h"

namespace quarn::computer {

inline constexpr std::size_t kMaxCaptureBytes = 1'048'576;
inline constexpr std::size_t kMaxPreviewBytes = 524'288;
inline constexpr std::uint32_t kCaptureSides[] = {1600, 1200, 960, 720, 540};

inline constexpr std::string_view kScreenshotUnreadable = "Computer screenshot could not be read";
inline constexpr std::string_view kScreenshotTooLarge =
    "Computer screenshot exceeds the private relay limit";
inline constexpr std::string_view kScreenshotNotPng = "Computer screenshot is not a valid PNG";
inline constexpr std::string_view kPreviewTooLarge = "Computer preview frame is too large";
inline constexpr std::string_view kCaptureUnavailable =
    "Computer screenshot utility is unavailable";
inline constexpr std::string_view kCaptureFailed = "Computer screenshot capture failed";
inline constexpr std::string_view kResizeUnavailable =
    "Computer screenshot resize utility is unavailable";
inline constexpr std::string_view kResizeFailed = "Computer screenshot resize failed";

class CaptureTools {
 public:
  virtual ~CaptureTools() = default;
  // Writes a PNG of the one window to `path`.
  virtual std::expected<void, std::string> screencapture_to(const NativeWindow& window,
                                                            const std::string& path) = 0;
  // Rewrites the PNG at `path` so that neither side exceeds `size`, keeping the aspect ratio.
  virtual std::expected<void, std::string> sips_fit(const std::string& path,
                                                    std::uint32_t size) = 0;
};

struct CapturedImage {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// "quarn-computer-<windowId>-<uuid>.png" inside `directory`.
std::string capture_path(const std::string& directory, const NativeWindow& window);

std::expected<CapturedImage, std::string> capture_window(const NativeWindow& window,
                                                         CaptureTools& tools);
std::expected<CapturedImage, std::string> capture_window_preview(const NativeWindow& window,
                                                                 std::uint32_t max_side,
                                                                 CaptureTools& tools);

}  // namespace quarn::computer
