#include "attempts/file/image_preview.h"

// jpeglib.h uses FILE without including stdio.h.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace quarn::file_attempts {
namespace {

using PreviewError = ImagePreviewError;

// A progressive JPEG may hold thousands of tiny scans that each cost a pass over the image;
// real encoders write a few dozen.
constexpr int kMaxJpegScans = 500;

// Run-length matching after the row filters compresses these previews almost as well as the
// default search (within about 10%) at a third of the time or less; the default spends most
// of a preview's time on images with photographic grain.
constexpr int kPngCompressionLevel = 6;
constexpr int kPngStrategy = Z_RLE;

enum class Format { Png, Jpeg, WebP };

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::uint32_t be16(std::string_view s, std::size_t at) {
  auto b = bytes_of(s) + at;
  return (std::uint32_t{b[0]} << 8) | b[1];
}
std::uint32_t be32(std::string_view s, std::size_t at) {
  auto b = bytes_of(s) + at;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}
std::uint32_t le32(std::string_view s, std::size_t at) {
  auto b = bytes_of(s) + at;
  return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) |
         b[0];
}

std::optional<Format> sniff(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Format::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::WebP;
  return std::nullopt;
}

// ---- EXIF orientation ----------------------------------------------------------------------

constexpr std::string_view kExifPrefix("Exif\0\0", 6);

// The payload of the first eXIf chunk. A chunk structure the scan cannot follow ends the scan;
// the decoder judges the file itself.
std::optional<std::string_view> png_exif(std::string_view b) {
  std::size_t pos = 8;
  while (b.size() - pos >= 12) {
    std::uint32_t len = be32(b, pos);
    std::string_view type = b.substr(pos + 4, 4);
    if (len > b.size() - pos - 12) break;
    if (type == "eXIf") return b.substr(pos + 8, len);
    if (type == "IEND") break;
    pos += 12 + std::size_t{len};
  }
  return std::nullopt;
}

// The first APP1 segment that holds EXIF data, looked for before the first scan.
std::optional<std::string_view> jpeg_exif(std::string_view b) {
  std::size_t pos = 2;
  while (b.size() - pos >= 4) {
    auto mark = bytes_of(b) + pos;
    if (mark[0] != 0xFF) break;
    unsigned marker = mark[1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan
    std::uint32_t len = be16(b, pos + 2);
    if (len < 2 || len > b.size() - pos - 2) break;
    std::string_view segment = b.substr(pos + 4, len - 2);
    if (marker == 0xE1 && segment.starts_with(kExifPrefix)) return segment;
    pos += 2 + std::size_t{len};
  }
  return std::nullopt;
}

std::optional<std::string_view> webp_exif(std::string_view b) {
  // Only the chunks inside the RIFF list count.
  b = b.substr(0, 8 + std::min<std::size_t>(le32(b, 4), b.size() - 8));
  std::size_t pos = 12;
  while (b.size() - pos >= 8) {
    std::string_view fourcc = b.substr(pos, 4);
    std::uint32_t len = le32(b, pos + 4);
    if (len > b.size() - pos - 8) break;
    if (fourcc == "EXIF") return b.substr(pos + 8, len);
    pos += 8 + std::size_t{len} + (len & 1);
    if (pos > b.size()) break;
  }
  return std::nullopt;
}

// The Orientation tag (0x0112) of IFD0 in a TIFF-structured EXIF block, 1 to 8. No block or no
// tag means upright. A block that cannot be walked, or a tag of the wrong type or outside 1-8,
// is a failure: the image does record an orientation, only not one we can trust.
std::optional<int> tiff_orientation(std::string_view t) {
  if (t.starts_with(kExifPrefix)) t.remove_prefix(kExifPrefix.size());
  if (t.size() < 8) return std::nullopt;
  bool little;
  if (t.starts_with("II")) {
    little = true;
  } else if (t.starts_with("MM")) {
    little = false;
  } else {
    return std::nullopt;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    auto b = bytes_of(t) + at;
    return little ? (std::uint32_t{b[1]} << 8) | b[0] : (std::uint32_t{b[0]} << 8) | b[1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (u16(at + 2) << 16) | u16(at) : (u16(at) << 16) | u16(at + 2);
  };
  if (u16(2) != 42) return std::nullopt;
  std::size_t ifd = u32(4);
  if (ifd < 8 || ifd > t.size() - 2) return std::nullopt;
  std::size_t count = u16(ifd);
  if (count * 12 > t.size() - ifd - 2) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = ifd + 2 + i * 12;
    if (u16(entry) != 0x0112) continue;
    constexpr std::uint32_t kShort = 3;
    if (u16(entry + 2) != kShort || u32(entry + 4) != 1) return std::nullopt;
    int value = static_cast<int>(u16(entry + 8));
    if (value < 1 || value > 8) return std::nullopt;
    return value;
  }
  return 1;
}

std::expected<int, PreviewError> orientation_of(Format format, std::string_view b) {
  std::optional<std::string_view> exif;
  switch (format) {
    case Format::Png:
      exif = png_exif(b);
      break;
    case Format::Jpeg:
      exif = jpeg_exif(b);
      break;
    case Format::WebP:
      exif = webp_exif(b);
      break;
  }
  if (!exif) return 1;
  auto value = tiff_orientation(*exif);
  if (!value) return std::unexpected(PreviewError::OrientationInvalid);
  return *value;
}

// ---- Decoders ------------------------------------------------------------------------------

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t decoded_bytes = 0;  // the image's own pixel layout, before any conversion
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::optional<Header> read_header() = 0;
  // Writes width x height 8-bit RGBA pixels to `out`.
  virtual bool decode(unsigned char* out) = 0;
};

class PngDecoder final : public Decoder {
 public:
  explicit PngDecoder(std::string_view b) : bytes_(b) {
    std::memset(&image_, 0, sizeof image_);
    image_.version = PNG_IMAGE_VERSION;
  }
  ~PngDecoder() override { png_image_free(&image_); }

  std::optional<Header> read_header() override {
    // Reads the chunks before the image data only; libpng refuses sides above its own user
    // limit (one million pixels) here.
    if (!png_image_begin_read_from_memory(&image_, bytes_.data(), bytes_.size())) {
      return std::nullopt;
    }
    std::uint64_t sample =
        PNG_IMAGE_SAMPLE_CHANNELS(image_.format) * PNG_IMAGE_SAMPLE_COMPONENT_SIZE(image_.format);
    return Header{image_.width, image_.height,
                  std::uint64_t{image_.width} * image_.height * sample};
  }

  bool decode(unsigned char* out) override {
    image_.format = PNG_FORMAT_RGBA;
    return png_image_finish_read(&image_, nullptr, out, 0, nullptr) != 0;
  }

 private:
  std::string_view bytes_;
  png_image image_;
};

// libjpeg reports errors through a callback that must not return; the two calls that may fail
// jump back here, holding no object with a destructor between the jump and its target.
struct JpegErrorManager {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}
void jpeg_quiet(j_common_ptr) {}
void jpeg_limit_scans(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    jpeg_fail(cinfo);
  }
}

class JpegDecoder final : public Decoder {
 public:
  explicit JpegDecoder(std::string_view b) : bytes_(b) {
    std::memset(&cinfo_, 0, sizeof cinfo_);
    std::memset(&progress_, 0, sizeof progress_);
    cinfo_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = jpeg_fail;
    errors_.manager.output_message = jpeg_quiet;
    progress_.progress_monitor = jpeg_limit_scans;
  }
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  std::optional<Header> read_header() override {
    if (setjmp(errors_.jump)) return std::nullopt;
    created_ = true;  // destroying a half-created decompressor is safe
    jpeg_create_decompress(&cinfo_);
    // No backing store exists, so this bounds every allocation of the decoder, including the
    // whole-image coefficient buffers of progressive files.
    cinfo_.mem->max_memory_to_use = static_cast<long>(kMaxDecodedImageBytes);
    cinfo_.progress = &progress_;
    jpeg_mem_src(&cinfo_, bytes_of(bytes_), static_cast<unsigned long>(bytes_.size()));
    if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK) return std::nullopt;
    std::uint64_t channels = cinfo_.jpeg_color_space == JCS_GRAYSCALE ? 1 : 3;
    return Header{cinfo_.image_width, cinfo_.image_height,
                  std::uint64_t{cinfo_.image_width} * cinfo_.image_height * channels};
  }

  bool decode(unsigned char* out) override {
    if (setjmp(errors_.jump)) return false;
    cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    cinfo_.out_color_space = cmyk_ ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_width != cinfo_.image_width || cinfo_.output_height != cinfo_.image_height ||
        cinfo_.output_components != 4) {
      return false;
    }
    std::size_t stride = std::size_t{cinfo_.output_width} * 4;
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW row = out + cinfo_.output_scanline * stride;
      if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) return false;
    }
    if (cmyk_) cmyk_to_rgba(out, stride * cinfo_.output_height);
    return true;
  }

 private:
  // Adobe writes CMYK inverted (the common case); other writers store plain ink amounts.
  void cmyk_to_rgba(unsigned char* px, std::size_t bytes) const {
    bool inverted = cinfo_.saw_Adobe_marker;
    for (std::size_t i = 0; i < bytes; i += 4) {
      unsigned k = inverted ? px[i + 3] : 255u - px[i + 3];
      for (int c = 0; c < 3; ++c) {
        unsigned ink = inverted ? px[i + c] : 255u - px[i + c];
        px[i + c] = static_cast<unsigned char>((ink * k + 127) / 255);
      }
      px[i + 3] = 255;
    }
  }

  std::string_view bytes_;
  jpeg_decompress_struct cinfo_;
  JpegErrorManager errors_;
  jpeg_progress_mgr progress_;
  bool created_ = false;
  bool cmyk_ = false;
};

class WebPDecoder final : public Decoder {
 public:
  explicit WebPDecoder(std::string_view b) : bytes_(b) {}

  std::optional<Header> read_header() override {
    if (WebPGetFeatures(bytes_of(bytes_), bytes_.size(), &features_) != VP8_STATUS_OK ||
        features_.width <= 0 || features_.height <= 0) {
      return std::nullopt;
    }
    auto w = static_cast<std::uint32_t>(features_.width);
    auto h = static_cast<std::uint32_t>(features_.height);
    return Header{w, h, std::uint64_t{w} * h * (features_.has_alpha ? 4 : 3)};
  }

  bool decode(unsigned char* out) override {
    std::size_t stride = static_cast<std::size_t>(features_.width) * 4;
    return WebPDecodeRGBAInto(bytes_of(bytes_), bytes_.size(), out,
                              stride * static_cast<std::size_t>(features_.height),
                              static_cast<int>(stride)) != nullptr;
  }

 private:
  std::string_view bytes_;
  WebPBitstreamFeatures features_{};
};

std::unique_ptr<Decoder> decoder_for(Format format, std::string_view b) {
  switch (format) {
    case Format::Png:
      return std::make_unique<PngDecoder>(b);
    case Format::Jpeg:
      return std::make_unique<JpegDecoder>(b);
    case Format::WebP:
      return std::make_unique<WebPDecoder>(b);
  }
  return nullptr;
}

// ---- Pixels --------------------------------------------------------------------------------

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::unique_ptr<unsigned char[]> px;

  static Rgba make(std::uint32_t w, std::uint32_t h) {
    return {w, h, std::make_unique_for_overwrite<unsigned char[]>(std::size_t{w} * h * 4)};
  }
};

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// The largest size within the box with (about) the same aspect ratio; never below 1 x 1.
Size fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t box_w, std::uint32_t box_h) {
  double ratio = std::min(double(box_w) / w, double(box_h) / h);
  auto side = [&](std::uint32_t v, std::uint32_t box) {
    auto scaled = static_cast<std::uint32_t>(std::llround(v * ratio));
    return std::clamp<std::uint32_t>(scaled, 1, box);
  };
  return {side(w, box_w), side(h, box_h)};
}

// For each destination index, the source indices it covers and their share of it (summing to
// one): a box filter, which averages every source pixel when shrinking.
struct Coverage {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;
  std::vector<float> weight;

  Coverage(std::uint32_t src, std::uint32_t dst) {
    double scale = double(src) / dst;
    for (std::uint32_t d = 0; d < dst; ++d) {
      double lo = d * scale;
      double hi = std::min<double>(src, (d + 1) * scale);
      auto begin = static_cast<std::uint32_t>(lo);
      auto end = std::min(src, static_cast<std::uint32_t>(std::ceil(hi)));
      first.push_back(begin);
      count.push_back(end - begin);
      offset.push_back(static_cast<std::uint32_t>(weight.size()));
      for (std::uint32_t s = begin; s < end; ++s) {
        double share = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
        weight.push_back(static_cast<float>(share / scale));
      }
    }
  }
};

// Shrinks by area averaging with colours weighted by alpha, so fully transparent pixels lend
// no colour to their neighbours. Works one destination row at a time.
Rgba shrink(const Rgba& src, std::uint32_t dw, std::uint32_t dh) {
  Rgba dst = Rgba::make(dw, dh);
  Coverage xs(src.width, dw);
  Coverage ys(src.height, dh);
  // One source row shrunk across, alpha-weighted. A source row on the boundary of two
  // destination rows is shrunk once and used by both.
  std::vector<float> across(std::size_t{dw} * 4);
  std::uint32_t across_row = UINT32_MAX;
  auto shrink_across = [&](std::uint32_t sy) {
    if (sy == across_row) return;
    const unsigned char* row = src.px.get() + std::size_t{sy} * src.width * 4;
    for (std::uint32_t dx = 0; dx < dw; ++dx) {
      float r = 0, g = 0, b = 0, a = 0;
      const float* weight = &xs.weight[xs.offset[dx]];
      const unsigned char* p = row + std::size_t{xs.first[dx]} * 4;
      for (std::uint32_t i = 0; i < xs.count[dx]; ++i, p += 4) {
        float wa = weight[i] * p[3];
        r += wa * p[0];
        g += wa * p[1];
        b += wa * p[2];
        a += wa;
      }
      float* out = &across[std::size_t{dx} * 4];
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
    across_row = sy;
  };
  auto to_byte = [](float v) {
    return static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
  };
  std::vector<float> acc(std::size_t{dw} * 4);
  for (std::uint32_t dy = 0; dy < dh; ++dy) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t j = 0; j < ys.count[dy]; ++j) {
      shrink_across(ys.first[dy] + j);
      float wy = ys.weight[ys.offset[dy] + j];
      for (std::size_t k = 0; k < acc.size(); ++k) acc[k] += wy * across[k];
    }
    unsigned char* out = dst.px.get() + std::size_t{dy} * dw * 4;
    for (std::uint32_t dx = 0; dx < dw; ++dx) {
      const float* in = &acc[std::size_t{dx} * 4];
      float alpha = in[3];
      for (int c = 0; c < 3; ++c) out[dx * 4 + c] = alpha > 0 ? to_byte(in[c] / alpha) : 0;
      out[dx * 4 + 3] = to_byte(alpha);
    }
  }
  return dst;
}

// Applies an EXIF orientation (2-8) so the image reads upright; 5 to 8 swap the sides.
Rgba orient(const Rgba& src, int orientation) {
  std::uint32_t w = src.width, h = src.height;
  bool swaps = orientation >= 5;
  Rgba dst = Rgba::make(swaps ? h : w, swaps ? w : h);
  // In tiles, so that a quarter turn reads the source columns from cache.
  constexpr std::uint32_t kTile = 64;
  for (std::uint32_t ty = 0; ty < dst.height; ty += kTile) {
    for (std::uint32_t tx = 0; tx < dst.width; tx += kTile) {
      for (std::uint32_t dy = ty; dy < std::min(ty + kTile, dst.height); ++dy) {
        for (std::uint32_t dx = tx; dx < std::min(tx + kTile, dst.width); ++dx) {
          std::uint32_t sx = dx, sy = dy;
          switch (orientation) {
            case 2:
              sx = w - 1 - dx;
              break;
            case 3:
              sx = w - 1 - dx, sy = h - 1 - dy;
              break;
            case 4:
              sy = h - 1 - dy;
              break;
            case 5:
              sx = dy, sy = dx;
              break;
            case 6:
              sx = dy, sy = h - 1 - dx;
              break;
            case 7:
              sx = w - 1 - dy, sy = h - 1 - dx;
              break;
            case 8:
              sx = w - 1 - dy, sy = dx;
              break;
            default:
              break;
          }
          std::memcpy(dst.px.get() + (std::size_t{dy} * dst.width + dx) * 4,
                      src.px.get() + (std::size_t{sy} * w + sx) * 4, 4);
        }
      }
    }
  }
  return dst;
}

// The encoder writes into a sink that gives up as soon as the PNG passes the limit: an
// image that will be halved is not compressed to its end.
struct PngSink {
  std::string bytes;
  std::size_t limit = 0;
  bool over = false;
};

void png_sink_write(png_structp png, png_bytep data, std::size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (length > sink->limit - sink->bytes.size()) {
    sink->over = true;
    png_error(png, "preview limit");
  }
  sink->bytes.append(reinterpret_cast<const char*>(data), length);
}
void png_sink_flush(png_structp) {}
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// libpng reports errors by jumping back here; nothing with a destructor lives in this frame.
bool write_png(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height,
               png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kPngCompressionLevel);
  png_set_compression_strategy(png, kPngStrategy);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// The PNG of `width` x `height` RGBA pixels, or nothing when it would be longer than `limit`.
std::expected<std::optional<std::string>, PreviewError> encode_png(const unsigned char* px,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   std::size_t limit) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(PreviewError::EncodeFailed);
  }
  PngSink sink;
  sink.limit = limit;
  png_set_write_fn(png, &sink, png_sink_write, png_sink_flush);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y] = const_cast<unsigned char*>(px) + std::size_t{y} * width * 4;
  }
  bool ok = write_png(png, info, width, height, rows.data());
  png_destroy_write_struct(&png, &info);
  if (ok) return std::move(sink.bytes);
  if (sink.over) return std::optional<std::string>();
  return std::unexpected(PreviewError::EncodeFailed);
}

// The decoder's announced header, when it is within every limit: each limit is checked before
// any pixel memory is allocated (at most 16,000,000 RGBA pixels: 64,000,000 bytes).
std::expected<Header, PreviewError> header_within_limits(Decoder& decoder) {
  auto header = decoder.read_header();
  if (!header || header->width > kMaxImageSide || header->height > kMaxImageSide) {
    return std::unexpected(PreviewError::HeaderInvalid);
  }
  if (header->width == 0 || header->height == 0 ||
      std::uint64_t{header->width} * header->height > kMaxImagePixels ||
      header->decoded_bytes > kMaxDecodedImageBytes) {
    return std::unexpected(PreviewError::DimensionsTooLarge);
  }
  return *header;
}

}  // namespace

std::string_view message(ImagePreviewError error) {
  switch (error) {
    case PreviewError::SourceTooLarge:
      return "Image exceeds the 8 MiB source limit";
    case PreviewError::UnsupportedFormat:
      return "Image must be PNG, JPEG or WebP";
    case PreviewError::HeaderInvalid:
      return "Image header is invalid or exceeds limits";
    case PreviewError::DimensionsTooLarge:
      return "Image dimensions exceed the preview limit";
    case PreviewError::OrientationInvalid:
      return "Image orientation is invalid";
    case PreviewError::DecodeFailed:
      return "Image could not be decoded within limits";
    case PreviewError::EncodeFailed:
      return "Image preview encoding failed";
    case PreviewError::PreviewTooLarge:
      return "Image preview exceeds the result limit";
  }
  return "Image preview encoding failed";
}

std::expected<ImagePreview, ImagePreviewError> image_preview(std::string_view bytes,
                                                             std::size_t max_png_bytes) {
  if (bytes.size() > kMaxImageSourceBytes) return std::unexpected(PreviewError::SourceTooLarge);
  auto format = sniff(bytes);
  if (!format) return std::unexpected(PreviewError::UnsupportedFormat);

  auto decoder = decoder_for(*format, bytes);
  auto header = header_within_limits(*decoder);
  if (!header) return std::unexpected(header.error());
  auto orientation = orientation_of(*format, bytes);
  if (!orientation) return std::unexpected(orientation.error());
  Rgba image = Rgba::make(header->width, header->height);
  if (!decoder->decode(image.px.get())) return std::unexpected(PreviewError::DecodeFailed);
  decoder.reset();

  // Shrinking before turning gives the same picture and keeps the turn on the small image.
  bool swaps = *orientation >= 5;
  std::uint32_t upright_w = swaps ? image.height : image.width;
  std::uint32_t upright_h = swaps ? image.width : image.height;
  if (std::max(upright_w, upright_h) > kMaxPreviewSide) {
    Size target = fit_within(upright_w, upright_h, kMaxPreviewSide, kMaxPreviewSide);
    image = swaps ? shrink(image, target.height, target.width)
                  : shrink(image, target.width, target.height);
  }
  if (*orientation != 1) image = orient(image, *orientation);

  for (;;) {
    auto png = encode_png(image.px.get(), image.width, image.height, max_png_bytes);
    if (!png) return std::unexpected(png.error());
    if (*png) return ImagePreview{std::move(**png), image.width, image.height};
    if (std::max(image.width, image.height) <= kMinHalvingSide) {
      return std::unexpected(PreviewError::PreviewTooLarge);
    }
    Size half = fit_within(image.width, image.height, std::max(1u, image.width / 2),
                           std::max(1u, image.height / 2));
    image = shrink(image, half.width, half.height);
  }
}

std::expected<std::string, ImagePreviewError> encode_rgba_png(std::span<const std::uint8_t> rgba,
                                                              std::uint32_t width,
                                                              std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
      rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected(PreviewError::DimensionsTooLarge);
  }
  auto png = encode_png(rgba.data(), width, height, SIZE_MAX);
  if (!png) return std::unexpected(png.error());
  if (!*png) return std::unexpected(PreviewError::EncodeFailed);
  return std::move(**png);
}

std::expected<ImagePreview, ImagePreviewError> fit_png(std::string_view png,
                                                       std::uint32_t max_side) {
  if (sniff(png) != Format::Png) return std::unexpected(PreviewError::UnsupportedFormat);
  PngDecoder decoder(png);
  auto header = header_within_limits(decoder);
  if (!header) return std::unexpected(header.error());
  Rgba image = Rgba::make(header->width, header->height);
  if (!decoder.decode(image.px.get())) return std::unexpected(PreviewError::DecodeFailed);
  const std::uint32_t side = std::max(1u, max_side);
  if (std::max(image.width, image.height) > side) {
    Size target = fit_within(image.width, image.height, side, side);
    image = shrink(image, target.width, target.height);
  }
  auto out = encode_png(image.px.get(), image.width, image.height, SIZE_MAX);
  if (!out) return std::unexpected(out.error());
  if (!*out) return std::unexpected(PreviewError::EncodeFailed);
  return ImagePreview{std::move(**out), image.width, image.height};
}

}  // namespace quarn::file_attempts
