#pragma once
// Pictures in memory: what icons, cursors and bitmaps decode to, and what
// device contexts draw into. Pixels are 0x00RRGGBB; alpha lives apart so a
// 24-bit bitmap keeps its exact colours.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace afx {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> rgb;    // row-major, top row first, 0x00RRGGBB
  std::vector<std::uint8_t> opaque;  // 1 where the pixel shows (icons, cursors); empty: all opaque
  int hotX = 0, hotY = 0;            // cursors only
  bool monochrome = false;           // a 1-bit bitmap: every pixel is 0x000000 or 0xFFFFFF

  Image() = default;
  Image(int w, int h, std::uint32_t fill = 0xFFFFFF)
      : width(w), height(h), rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), fill) {}
  std::uint32_t At(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
  std::uint32_t& At(int x, int y) { return rgb[static_cast<std::size_t>(y) * width + x]; }
  bool Opaque(int x, int y) const {
    return opaque.empty() || opaque[static_cast<std::size_t>(y) * width + x] != 0;
  }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

// Decoders for the resource formats we ship. They return false on any
// malformed or unsupported input and never read past `size`.
bool DecodeBmp(const std::uint8_t* data, std::size_t size, Image& out);
// First image of an .ico or .cur file; for cursors the hot spot is filled in.
bool DecodeIconOrCursor(const std::uint8_t* data, std::size_t size, Image& out);

}  // namespace afx
