#include "platform/window/Image.h"

#include <cstring>

namespace afx {

namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Decodes a device-independent bitmap (header + pixels). `imageHeight` is the
// height of the colour image; icons store twice that (colour, then the mask).
bool DecodeDib(const std::uint8_t* dib, std::size_t size, int imageHeight, bool withMask, Image& out) {
  if (size < 40) return false;
  const std::uint32_t headerSize = Le32(dib);
  const int width = static_cast<std::int32_t>(Le32(dib + 4));
  const int bits = Le16(dib + 14);
  const std::uint32_t compression = Le32(dib + 16);
  if (headerSize < 40 || headerSize > size || width <= 0 || width > 4096 || imageHeight <= 0 ||
      imageHeight > 4096 || compression != 0 || (bits != 24 && bits != 32)) {
    return false;
  }
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits / 8) + 3) & ~std::size_t{3};
  const std::size_t maskStride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  const std::size_t pixelBytes = stride * imageHeight;
  const std::size_t maskBytes = withMask ? maskStride * imageHeight : 0;
  if (size < headerSize + pixelBytes + maskBytes) return false;
  out = Image(width, imageHeight);
  const std::uint8_t* pixels = dib + headerSize;
  for (int row = 0; row < imageHeight; ++row) {
    const std::uint8_t* line = pixels + stride * (imageHeight - 1 - row);  // bottom-up
    for (int col = 0; col < width; ++col) {
      const std::uint8_t* px = line + col * (bits / 8);
      out.At(col, row) = (static_cast<std::uint32_t>(px[2]) << 16) | (px[1] << 8) | px[0];
    }
  }
  if (withMask) {
    out.opaque.assign(static_cast<std::size_t>(width) * imageHeight, 1);
    const std::uint8_t* mask = pixels + pixelBytes;
    for (int row = 0; row < imageHeight; ++row) {
      const std::uint8_t* line = mask + maskStride * (imageHeight - 1 - row);
      for (int col = 0; col < width; ++col) {
        const bool transparent = (line[col / 8] >> (7 - col % 8)) & 1;
        out.opaque[static_cast<std::size_t>(row) * width + col] = transparent ? 0 : 1;
      }
    }
  }
  return true;
}

}  // namespace

bool DecodeBmp(const std::uint8_t* data, std::size_t size, Image& out) {
  if (!data || size < 14 + 40 || data[0] != 'B' || data[1] != 'M') return false;
  const std::uint32_t offset = Le32(data + 10);
  const int height = static_cast<std::int32_t>(Le32(data + 14 + 8));
  if (offset < 54 || offset > size || height <= 0) return false;
  // Pixels start at `offset`; re-base so the DIB decoder sees header then pixels.
  const std::uint32_t headerSize = Le32(data + 14);
  if (14 + headerSize > offset) return false;
  std::vector<std::uint8_t> dib(data + 14, data + 14 + headerSize);
  dib.insert(dib.end(), data + offset, data + size);
  return DecodeDib(dib.data(), dib.size(), height, false, out);
}

bool DecodeIconOrCursor(const std::uint8_t* data, std::size_t size, Image& out) {
  if (!data || size < 6 + 16) return false;
  const std::uint16_t type = Le16(data + 2);
  const std::uint16_t count = Le16(data + 4);
  if (Le16(data) != 0 || (type != 1 && type != 2) || count == 0) return false;
  const std::uint8_t* entry = data + 6;
  const std::uint32_t bytes = Le32(entry + 8);
  const std::uint32_t offset = Le32(entry + 12);
  if (offset > size || bytes > size - offset) return false;
  const std::uint8_t* dib = data + offset;
  if (bytes < 40) return false;
  const int storedHeight = static_cast<std::int32_t>(Le32(dib + 8));
  if (!DecodeDib(dib, bytes, storedHeight / 2, true, out)) return false;
  if (type == 2) {
    out.hotX = Le16(entry + 4);
    out.hotY = Le16(entry + 6);
  }
  return true;
}

}  // namespace afx
