// The PNG preview of an image a read attempt asked to see: PNG, JPEG or WebP recognised by its
// content, bounded before anything is decoded, turned upright by its EXIF orientation, scaled
// to at most 2,048 pixels on its longer side and halved until its PNG fits the result bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quarn::file_attempts {

inline constexpr std::size_t kMaxImageSourceBytes = 8'388'608;
inline constexpr std::uint32_t kMaxImageSide = 8'192;
inline constexpr std::uint64_t kMaxImagePixels = 16'000'000;
inline constexpr std::uint64_t kMaxDecodedImageBytes = 67'108'864;
inline constexpr std::uint32_t kMaxPreviewSide = 2'048;
inline constexpr std::size_t kMaxPreviewBytes = 1'048'576;
// Halving stops (and the preview is refused) once the longer side is this small.
inline constexpr std::uint32_t kMinHalvingSide = 64;

enum class ImagePreviewError {
  SourceTooLarge,      // "Image exceeds the 8 MiB source limit"
  UnsupportedFormat,   // "Image must be PNG, JPEG or WebP"
  HeaderInvalid,       // "Image header is invalid or exceeds limits"
  DimensionsTooLarge,  // "Image dimensions exceed the preview limit"
  OrientationInvalid,  // "Image orientation is invalid"
  DecodeFailed,        // "Image could not be decoded within limits"
  EncodeFailed,        // "Image preview encoding failed"
  PreviewTooLarge,     // "Image preview exceeds the result limit"
};
std::string_view message(ImagePreviewError error);

struct ImagePreview {
  std::string png;  // 8-bit RGBA PNG
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// `max_png_bytes` is the result bound; only tests lower it, to reach the halving floor.
std::expected<ImagePreview, ImagePreviewError> image_preview(
    std::string_view bytes, std::size_t max_png_bytes = kMaxPreviewBytes);

// An 8-bit RGBA PNG of `width` x `height` pixels given row after row, 4 bytes each.
std::expected<std::string, ImagePreviewError> encode_rgba_png(std::span<const std::uint8_t> rgba,
                                                              std::uint32_t width,
                                                              std::uint32_t height);

// The PNG `png` re-encoded as RGBA, shrunk by area averaging (aspect ratio kept) so that neither
// side exceeds `max_side`; the header limits of the preview apply.
std::expected<ImagePreview, ImagePreviewError> fit_png(std::string_view png,
                                                       std::uint32_t max_side);

}  // namespace quarn::file_attempts
