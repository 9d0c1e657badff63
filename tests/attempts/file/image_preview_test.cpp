#include "attempts/file/image_preview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "image_fixtures.h"

namespace quarn::file_attempts {
namespace image_preview_test {

using namespace fixtures;
using Error = ImagePreviewError;

constexpr std::uint32_t kRed = 0xFF0000FF;
constexpr std::uint32_t kBlue = 0x0000FFFF;

Image preview_image(const std::string& source) {
  auto preview = image_preview(source);
  if (!preview) throw std::runtime_error(std::string(message(preview.error())));
  Image image = decode_png(preview->png);
  EXPECT_EQ(image.width, preview->width);
  EXPECT_EQ(image.height, preview->height);
  return image;
}

// Within a JPEG's error of an expected colour.
::testing::AssertionResult near(std::uint32_t got, std::uint32_t want, int tolerance = 12) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    int a = (got >> shift) & 0xFF, b = (want >> shift) & 0xFF;
    if (std::abs(a - b) > tolerance) {
      return ::testing::AssertionFailure() << std::hex << got << " is not near " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ImagePreview, MessagesAreFixed) {
  EXPECT_EQ(message(Error::SourceTooLarge), "Image exceeds the 8 MiB source limit");
  EXPECT_EQ(message(Error::UnsupportedFormat), "Image must be PNG, JPEG or WebP");
  EXPECT_EQ(message(Error::HeaderInvalid), "Image header is invalid or exceeds limits");
  EXPECT_EQ(message(Error::DimensionsTooLarge), "Image dimensions exceed the preview limit");
  EXPECT_EQ(message(Error::OrientationInvalid), "Image orientation is invalid");
  EXPECT_EQ(message(Error::DecodeFailed), "Image could not be decoded within limits");
  EXPECT_EQ(message(Error::EncodeFailed), "Image preview encoding failed");
  EXPECT_EQ(message(Error::PreviewTooLarge), "Image preview exceeds the result limit");
}

TEST(ImagePreview, FormatComesFromTheContent) {
  const std::string gif = "GIF89a" + std::string("\x01\0\x01\0\x80\0\0", 7) + "...;";
  for (const std::string& other : {gif, std::string("BM6\0\0\0", 6), std::string("hello"),
                                   std::string(), std::string("RIFF\0\0\0\0WAVE", 12)}) {
    auto result = image_preview(other);
    ASSERT_FALSE(result) << other;
    EXPECT_EQ(result.error(), Error::UnsupportedFormat);
  }

  Image quad = solid(4, 2, kRed);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 2; x < 4; ++x)
      std::memcpy(&quad.rgba[(y * 4 + x) * 4], "\0\0\xFF\x80", 4);
  }
  Image from_png = preview_image(png(quad));
  EXPECT_EQ(from_png.width, 4u);
  EXPECT_EQ(rgba_of(from_png, 0, 0), kRed);
  EXPECT_EQ(rgba_of(from_png, 3, 1), 0x0000FF80u);

  Image from_webp = preview_image(webp(quad));  // lossless, alpha kept
  EXPECT_EQ(rgba_of(from_webp, 0, 1), kRed);
  EXPECT_EQ(rgba_of(from_webp, 2, 0), 0x0000FF80u);

  Image from_jpeg = preview_image(jpeg(solid(16, 8, kBlue)));
  EXPECT_EQ(from_jpeg.width, 16u);
  EXPECT_EQ(from_jpeg.height, 8u);
  EXPECT_TRUE(near(rgba_of(from_jpeg, 8, 4), kBlue));

  // Four-channel JPEG in the inverted (Adobe) convention: no cyan ink, full everything else
  // inverted means pure cyan.
  Image ink = solid(8, 8, 0x00FFFFFF);
  Image from_cmyk = preview_image(jpeg(ink, {}, 100, true));
  EXPECT_TRUE(near(rgba_of(from_cmyk, 4, 4), 0x00FFFFFF));
}

TEST(ImagePreview, SourceBound) {
  std::string header = png(solid(1, 1, kRed)).substr(0, 33);
  std::string at_limit = header + std::string(kMaxImageSourceBytes - header.size(), '\0');
  auto result = image_preview(at_limit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::HeaderInvalid);  // read past the size check
  result = image_preview(at_limit + '\0');
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::SourceTooLarge);
}

// Every file below carries the header of a tiny image with its dimensions rewritten: the
// pixel data cannot fill the announced size, so a refusal for the size proves that the header
// alone decided, before any pixel memory was set aside; a file that passes the checks fails
// later, in decoding.
TEST(ImagePreview, HeaderLimitsDecideBeforeDecoding) {
  const std::string small_png = png(solid(2, 2, kRed));
  const std::string small_jpeg = jpeg(solid(8, 8, kRed));
  std::string huge_webp = webp(solid(2, 2, kRed));
  {
    // VP8L: after the 0x2F signature, 14 bits of width - 1 and 14 of height - 1.
    std::size_t at = huge_webp.find("VP8L") + 9;
    for (int i = 0; i < 3; ++i) huge_webp[at + i] = '\xFF';
    huge_webp[at + 3] = static_cast<char>(huge_webp[at + 3] | 0x0F);
  }
  struct Case {
    const char* name;
    std::string file;
    Error error;
  };
  const Case cases[] = {
      {"png 2^31-1 square", with_png_size(small_png, 0x7FFFFFFF, 0x7FFFFFFF), Error::HeaderInvalid},
      {"png 100000 square", with_png_size(small_png, 100000, 100000), Error::HeaderInvalid},
      {"png 8193 wide", with_png_size(small_png, 8193, 1), Error::HeaderInvalid},
      {"png 8193 high", with_png_size(small_png, 1, 8193), Error::HeaderInvalid},
      {"png zero width", with_png_size(small_png, 0, 5), Error::HeaderInvalid},
      {"png 8192x8192", with_png_size(small_png, 8192, 8192), Error::DimensionsTooLarge},
      {"png 8192x1954", with_png_size(small_png, 8192, 1954), Error::DimensionsTooLarge},
      {"png 8192x1953", with_png_size(small_png, 8192, 1953), Error::DecodeFailed},
      // 16 bits a channel: 2,897 x 2,897 x 8 bytes is 67,141,672, over the decoded bound
      // although the area is under 16,000,000.
      {"png 16-bit 2897", with_png_size(png(solid(2, 2, kRed), {}, true), 2897, 2897),
       Error::DimensionsTooLarge},
      {"png 16-bit 2896", with_png_size(png(solid(2, 2, kRed), {}, true), 2896, 2896),
       Error::DecodeFailed},
      {"png cut in its header", small_png.substr(0, 20), Error::HeaderInvalid},
      {"jpeg 65000 square", with_jpeg_size(small_jpeg, 65000, 65000), Error::HeaderInvalid},
      {"jpeg 8192x8192", with_jpeg_size(small_jpeg, 8192, 8192), Error::DimensionsTooLarge},
      {"jpeg cut before its frame", small_jpeg.substr(0, 4), Error::HeaderInvalid},
      {"webp 16384 square", huge_webp, Error::HeaderInvalid},
      {"webp cut in its header", webp(solid(2, 2, kRed)).substr(0, 14), Error::HeaderInvalid},
  };
  for (const auto& c : cases) {
    auto result = image_preview(c.file);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << message(result.error());
  }
}

// The stored image of an upright 3 x 2 picture
//   a b c
//   d e f
// for each EXIF orientation (as the standard defines where the stored first row and column
// belong), previewed with that orientation, must come out as the upright picture.
TEST(ImagePreview, EveryOrientationComesOutUpright) {
  const std::uint32_t a = 0x110000FF, b = 0x220000FF, c = 0x330000FF, d = 0x440000FF,
                      e = 0x550000FF, f = 0x660000FF;
  struct Case {
    std::uint32_t orientation;
    std::uint32_t width;
    std::vector<std::uint32_t> stored;
  };
  const Case cases[] = {
      {1, 3, {a, b, c, d, e, f}}, {2, 3, {c, b, a, f, e, d}}, {3, 3, {f, e, d, c, b, a}},
      {4, 3, {d, e, f, a, b, c}}, {5, 2, {a, d, b, e, c, f}}, {6, 2, {c, f, b, e, a, d}},
      {7, 2, {f, c, e, b, d, a}}, {8, 2, {d, a, e, b, f, c}},
  };
  for (const auto& k : cases) {
    Image stored{k.width, 6 / k.width, {}};
    for (std::uint32_t px : k.stored) {
      for (int shift = 24; shift >= 0; shift -= 8) stored.rgba.push_back((px >> shift) & 0xFF);
    }
    bool big_endian = k.orientation % 2 == 0;  // both byte orders of the EXIF block
    Image upright =
        preview_image(png(stored, png_chunk("eXIf", exif_orientation(k.orientation, big_endian))));
    ASSERT_EQ(upright.width, 3u) << k.orientation;
    ASSERT_EQ(upright.height, 2u) << k.orientation;
    const std::uint32_t want[] = {a, b, c, d, e, f};
    for (std::uint32_t i = 0; i < 6; ++i) {
      EXPECT_EQ(rgba_of(upright, i % 3, i / 3), want[i]) << "orientation " << k.orientation;
    }
  }
}

TEST(ImagePreview, JpegQuarterTurnComesOutUprightWithSidesSwapped) {
  Image wide = solid(32, 16, kRed);  // left half red, right half blue as stored
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 16; x < 32; ++x)
      std::memcpy(&wide.rgba[(y * 32 + x) * 4], "\0\0\xFF\xFF", 4);
  }
  // Orientation 6: the stored picture must turn a quarter clockwise, so its left (red) side
  // ends up on top.
  Image upright = preview_image(jpeg(wide, exif_app1(exif_orientation(6))));
  EXPECT_EQ(upright.width, 16u);
  EXPECT_EQ(upright.height, 32u);
  EXPECT_TRUE(near(rgba_of(upright, 8, 4), kRed));
  EXPECT_TRUE(near(rgba_of(upright, 8, 27), kBlue));

  // WebP carries the same block in an EXIF chunk; appended to the RIFF list it is still found.
  std::string turned = webp(wide);
  std::string tiff = exif_orientation(8);
  turned += "EXIF" + std::string{static_cast<char>(tiff.size()), 0, 0, 0} + tiff;
  turned[4] = static_cast<char>(turned.size() - 8);  // the RIFF length, low bytes
  turned[5] = static_cast<char>((turned.size() - 8) >> 8);
  Image webp_upright = preview_image(turned);
  EXPECT_EQ(webp_upright.width, 16u);
  EXPECT_EQ(rgba_of(webp_upright, 8, 27), kRed);  // a quarter anticlockwise: left goes down
}

TEST(ImagePreview, OrientationThatCannotBeReadIsRefused) {
  const Image image = solid(4, 4, kRed);
  struct Case {
    const char* name;
    std::string exif;
    bool ok;
  };
  const Case cases[] = {
      {"value 0", exif_orientation(0), false},
      {"value 9", exif_orientation(9), false},
      {"stored as LONG", exif_orientation(6, false, 4), false},
      {"byte order mark unknown", "XX" + exif_orientation(1).substr(2), false},
      {"IFD0 past the end", exif_orientation(1).substr(0, 10), false},
      {"empty block", "", false},
      {"no orientation tag",
       [] {
         std::string t = exif_orientation(1);
         t[8 + 2] = 0x10;  // tag 0x0110 (camera model) instead
         return t;
       }(),
       true},
      {"with the APP1 prefix", exif_app1(exif_orientation(3)), true},
  };
  for (const auto& c : cases) {
    auto result = image_preview(png(image, png_chunk("eXIf", c.exif)));
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!c.ok && !result) {
      EXPECT_EQ(result.error(), Error::OrientationInvalid) << c.name;
    }
  }
  // A JPEG without any EXIF block is upright as stored.
  EXPECT_TRUE(image_preview(jpeg(image)));
}

TEST(ImagePreview, LongerSideIsBroughtTo2048) {
  Image upright = preview_image(png(solid(3000, 1000, 0x336699FF)));
  EXPECT_EQ(upright.width, 2048u);
  EXPECT_EQ(upright.height, 683u);
  EXPECT_EQ(rgba_of(upright, 1000, 300), 0x336699FFu);

  // Turned a quarter, the tall stored image becomes the wide one.
  Image turned =
      preview_image(png(solid(1000, 3000, kRed), png_chunk("eXIf", exif_orientation(6))));
  EXPECT_EQ(turned.width, 2048u);
  EXPECT_EQ(turned.height, 683u);
}

TEST(ImagePreview, ShrinkingDoesNotBleedColourFromTransparentPixels) {
  // Opaque red next to fully transparent blue: the average is half-transparent red.
  Image stripes = solid(4096, 2, kRed);
  for (std::size_t i = 4; i < stripes.rgba.size(); i += 8)
    std::memcpy(&stripes.rgba[i], "\0\0\xFF\0", 4);
  Image shrunk = preview_image(png(stripes));
  ASSERT_EQ(shrunk.width, 2048u);
  ASSERT_EQ(shrunk.height, 1u);
  EXPECT_EQ(rgba_of(shrunk, 100, 0), 0xFF000080u);
}

TEST(ImagePreview, NoisyImageIsHalvedUntilItFits) {
  // 2,400 x 1,000 of colour noise: about 7 MB of PNG, and still over 1 MiB at 2,048 and at
  // 1,024 pixels wide.
  std::string source = png(noise(2400, 1000));
  ASSERT_LE(source.size(), kMaxImageSourceBytes);
  auto preview = image_preview(source);
  ASSERT_TRUE(preview) << message(preview.error());
  EXPECT_LE(preview->png.size(), kMaxPreviewBytes);
  EXPECT_LE(preview->width, 1024u);
  EXPECT_GE(preview->width, 256u);
  EXPECT_NEAR(double(preview->width) / preview->height, 2.4, 0.05);
  Image image = decode_png(preview->png);
  EXPECT_EQ(image.width, preview->width);
  EXPECT_EQ(image.height, preview->height);
}

TEST(ImagePreview, HalvingStopsAtSixtyFourPixels) {
  std::string source = png(noise(200, 50));
  auto stopped = image_preview(source, 100);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), Error::PreviewTooLarge);

  // A bound that a halved noise image meets: 200 -> 100 -> 50 wide, each with its own size.
  auto small = image_preview(source, 4 * 1024);
  ASSERT_TRUE(small) << message(small.error());
  EXPECT_LE(small->png.size(), 4u * 1024);
  EXPECT_LT(small->width, 200u);
  EXPECT_EQ(small->width, 4 * small->height);
}

}  // namespace image_preview_test
}  // namespace quarn::file_attempts
