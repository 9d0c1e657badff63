#include "attempts/computer/computer_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/fd.h"
#include "common/ids.h"
#include "common/text_failure.h"

namespace quarn::computer {
namespace {

constexpr std::uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kHeaderBytes = 24;

// A directory of its own for one capture, removed with everything in it when the call ends.
class CaptureDirectory {
 public:
  CaptureDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/quarn-capture-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = std::move(pattern);  // mode 0700
  }
  ~CaptureDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  CaptureDirectory(const CaptureDirectory&) = delete;
  CaptureDirectory& operator=(const CaptureDirectory&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::optional<std::vector<std::uint8_t>> read_all(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

std::optional<std::vector<std::uint8_t>> read_header(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::vector<std::uint8_t> out(kHeaderBytes);
  std::size_t got = 0;
  while (got < kHeaderBytes) {
    const ssize_t n = ::read(fd.get(), out.data() + got, kHeaderBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

bool is_png(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= kHeaderBytes &&
         std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin());
}

std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

CapturedImage image_of(std::vector<std::uint8_t> png) {
  CapturedImage image;
  image.width = big_endian(png, 16);
  image.height = big_endian(png, 20);
  image.png = std::move(png);
  return image;
}

// The tool's screenshot of `window` in `directory`: the file's path, or the failure's text.
std::expected<std::string, std::string> take_screenshot(const CaptureDirectory& directory,
                                                        const NativeWindow& window,
                                                        CaptureTools& tools) {
  if (!directory.ok()) return std::unexpected(std::string(kScreenshotUnreadable));
  std::string path = capture_path(directory.path(), window);
  if (auto taken = tools.screencapture_to(window, path); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  return path;
}

}  // namespace

std::string capture_path(const std::string& directory, const NativeWindow& window) {
  return directory + "/quarn-computer-" + window.window_id + "-" + uuid_v4() + ".png";
}

std::expected<CapturedImage, std::string> capture_window(const NativeWindow& window,
                                                         CaptureTools& tools) {
  CaptureDirectory directory;
  auto taken = take_screenshot(directory, window, tools);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const std::string& path = *taken;
  auto bytes = read_all(path);
  if (!bytes) return text_failure(kScreenshotUnreadable);
  for (std::uint32_t side : kCaptureSides) {
    if (bytes->size() <= kMaxCaptureBytes) break;
    if (auto resized = tools.sips_fit(path, side); !resized) {
      return std::unexpected(std::move(resized.error()));
    }
    bytes = read_all(path);
    if (!bytes) return text_failure(kScreenshotUnreadable);
  }
  if (bytes->size() > kMaxCaptureBytes) return text_failure(kScreenshotTooLarge);
  if (!is_png(*bytes)) return text_failure(kScreenshotNotPng);
  return image_of(std::move(*bytes));
}

std::expected<CapturedImage, std::string> capture_window_preview(const NativeWindow& window,
                                                                 std::uint32_t max_side,
                                                                 CaptureTools& tools) {
  CaptureDirectory directory;
  auto taken = take_screenshot(directory, window, tools);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const std::string& path = *taken;
  auto header = read_header(path);
  if (!header) return text_failure(kScreenshotUnreadable);
  if (!is_png(*header)) return text_failure(kScreenshotNotPng);
  if (std::max(big_endian(*header, 16), big_endian(*header, 20)) > max_side) {
    if (auto resized = tools.sips_fit(path, max_side); !resized) {
      return std::unexpected(std::move(resized.error()));
    }
  }
  auto bytes = read_all(path);
  if (!bytes) return text_failure(kScreenshotUnreadable);
  if (!is_png(*bytes)) return text_failure(kScreenshotNotPng);
  if (bytes->size() > kMaxPreviewBytes) return text_failure(kPreviewTooLarge);
  return image_of(std::move(*bytes));
}

}  // namespace quarn::computer
