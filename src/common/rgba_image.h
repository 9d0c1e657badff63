// An image as plain pixels: what the application's icon decodes to and what the tray shows.
#pragma once

#include <cstdint>
#include <vector>

namespace quarn {

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows from the top

  bool operator==(const RgbaImage&) const = default;
};

}  // namespace quarn
