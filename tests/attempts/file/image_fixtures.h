// Small images made in the tests with the codec libraries themselves, plus the raw pieces
// (chunks, EXIF blocks, patched headers) that real encoders would never write.
#pragma once

// jpeglib.h uses FILE without including stdio.h.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::file_attempts::fixtures {

using Pixels = std::vector<std::uint8_t>;  // RGBA, row by row

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Pixels rgba;
};

inline std::uint32_t rgba_of(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

inline Image solid(std::uint32_t w, std::uint32_t h, std::uint32_t rgba) {
  Image image{w, h, Pixels(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = rgba >> 24;
    image.rgba[i + 1] = (rgba >> 16) & 0xFF;
    image.rgba[i + 2] = (rgba >> 8) & 0xFF;
    image.rgba[i + 3] = rgba & 0xFF;
  }
  return image;
}

inline Image noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7) {
  Image image{w, h, Pixels(std::size_t{w} * h * 4)};
  std::mt19937 gen(seed);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    std::uint32_t v = gen();
    image.rgba[i] = v & 0xFF;
    image.rgba[i + 1] = (v >> 8) & 0xFF;
    image.rgba[i + 2] = (v >> 16) & 0xFF;
    image.rgba[i + 3] = 255;
  }
  return image;
}

inline void put_be32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  put_be32(chunk, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  chunk += body;
  put_be32(chunk, crc32(body));
  return chunk;
}

// An 8-bit RGBA PNG (16-bit when `sixteen_bit`), with `extra` chunks placed after IHDR.
inline std::string png(const Image& image, std::string_view extra = {}, bool sixteen_bit = false) {
  png_image info;
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  info.width = image.width;
  info.height = image.height;
  info.format = sixteen_bit ? PNG_FORMAT_LINEAR_RGB_ALPHA : PNG_FORMAT_RGBA;
  std::vector<std::uint16_t> wide;
  const void* buffer = image.rgba.data();
  if (sixteen_bit) {
    for (auto v : image.rgba) wide.push_back(static_cast<std::uint16_t>(v * 257));
    buffer = wide.data();
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(info, size, 0, buffer, 0, nullptr)) {
    throw std::runtime_error("png size");
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&info, out.data(), &size, 0, buffer, 0, nullptr)) {
    throw std::runtime_error("png encode");
  }
  out.resize(size);
  constexpr std::size_t kAfterIhdr = 8 + 25;
  out.insert(kAfterIhdr, extra);
  return out;
}

// Rewrites the IHDR width and height (and its CRC): a header no encoder would accept.
inline std::string with_png_size(std::string file, std::uint32_t w, std::uint32_t h) {
  std::string dims;
  put_be32(dims, w);
  put_be32(dims, h);
  file.replace(16, 8, dims);
  std::string crc;
  put_be32(crc, crc32(std::string_view(file).substr(12, 17)));
  file.replace(29, 4, crc);
  return file;
}

inline Image decode_png(std::string_view file) {
  png_image info;
  std::memset(&info, 0, sizeof info);
  info.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&info, file.data(), file.size())) {
    throw std::runtime_error("png header");
  }
  info.format = PNG_FORMAT_RGBA;
  Image image{info.width, info.height, Pixels(PNG_IMAGE_SIZE(info))};
  if (!png_image_finish_read(&info, nullptr, image.rgba.data(), 0, nullptr)) {
    throw std::runtime_error("png decode");
  }
  return image;
}

// A JPEG of the image's colours (alpha dropped), with an APP1 segment when `app1` is given.
// `cmyk` encodes four given channels as they are.
inline std::string jpeg(const Image& image, std::string_view app1 = {}, int quality = 95,
                        bool cmyk = false) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = cmyk ? 4 : 3;
  cinfo.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  if (!app1.empty()) {
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      static_cast<unsigned>(app1.size()));
  }
  std::vector<std::uint8_t> row(std::size_t{image.width} * cinfo.input_components);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = &image.rgba[std::size_t{cinfo.next_scanline} * image.width * 4];
    for (std::uint32_t x = 0; x < image.width; ++x) {
      for (int c = 0; c < cinfo.input_components; ++c) {
        row[x * cinfo.input_components + c] = src[x * 4 + c];
      }
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string file(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return file;
}

// Rewrites the frame header's height and width.
inline std::string with_jpeg_size(std::string file, std::uint16_t w, std::uint16_t h) {
  std::size_t sof = file.find("\xFF\xC0");
  if (sof == std::string::npos) throw std::runtime_error("no SOF0");
  file[sof + 5] = static_cast<char>(h >> 8);
  file[sof + 6] = static_cast<char>(h & 0xFF);
  file[sof + 7] = static_cast<char>(w >> 8);
  file[sof + 8] = static_cast<char>(w & 0xFF);
  return file;
}

// A lossless WebP.
inline std::string webp(const Image& image) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(image.rgba.data(), static_cast<int>(image.width),
                                            static_cast<int>(image.height),
                                            static_cast<int>(image.width * 4), &out);
  if (size == 0) throw std::runtime_error("webp encode");
  std::string file(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return file;
}

// A TIFF block with one IFD0 entry: the orientation, stored as SHORT (or as `type`).
inline std::string exif_orientation(std::uint32_t value, bool big_endian = false,
                                    std::uint16_t type = 3) {
  std::string t;
  auto u16 = [&](std::uint32_t v) {
    if (big_endian) {
      t.push_back(static_cast<char>(v >> 8));
      t.push_back(static_cast<char>(v & 0xFF));
    } else {
      t.push_back(static_cast<char>(v & 0xFF));
      t.push_back(static_cast<char>(v >> 8));
    }
  };
  auto u32 = [&](std::uint32_t v) {
    if (big_endian) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
  };
  t += big_endian ? "MM" : "II";
  u16(42);
  u32(8);  // IFD0 right after the header
  u16(1);  // one entry
  u16(0x0112);
  u16(type);
  u32(1);
  u16(value);
  u16(0);
  u32(0);  // no next IFD
  return t;
}

inline std::string exif_app1(std::string_view tiff) {
  return std::string("Exif\0\0", 6) + std::string(tiff);
}

}  // namespace quarn::file_attempts::fixtures
