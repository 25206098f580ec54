// Build step: writes the program's icon (an .ico, as Windows wants it) as the
// PNG a Linux desktop wants, with the icon's mask as transparency, at the size
// asked for. The same decoder the window layer uses reads the icon, so both
// show the same picture.
//   vantrel-icon-png lens.ico vantrel-updater.png [SIZE]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/window/Image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void PutBe32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void Chunk(Bytes& png, const char* type, const Bytes& data) {
  PutBe32(png, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  png.insert(png.end(), typed.begin(), typed.end());
  PutBe32(png, Crc32(typed.data(), typed.size()));
}

// A zlib stream of stored (uncompressed) blocks: an icon is a few kilobytes,
// and this needs no compression library.
Bytes StoredZlib(const Bytes& raw) {
  Bytes out = {0x78, 0x01};
  std::size_t at = 0;
  do {
    const std::size_t size = std::min<std::size_t>(raw.size() - at, 0xFFFF);
    const bool last = at + size == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(size));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(~size));
    out.push_back(static_cast<std::uint8_t>(~size >> 8));
    out.insert(out.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + size));
    at += size;
  } while (at < raw.size());
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  PutBe32(out, (b << 16) | a);
  return out;
}

// A picture with an 8-bit alpha channel: scaling turns the icon's on/off mask
// into soft edges.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::array<float, 4>> pixels;  // premultiplied red, green, blue; alpha; 0 to 1
  const std::array<float, 4>& At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

Rgba FromIcon(const afx::Image& image) {
  Rgba out{image.width, image.height, {}};
  out.pixels.reserve(static_cast<std::size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t rgb = image.At(x, y);
      const float a = image.Opaque(x, y) ? 1.0f : 0.0f;
      out.pixels.push_back({a * static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                            a * static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                            a * static_cast<float>(rgb & 0xFF) / 255.0f, a});
    }
  }
  return out;
}

// Smaller: each new pixel averages the part of the source it covers, so thin
// rings stay visible. Larger: bilinear between source pixel centres. Colours
// are premultiplied by alpha throughout, so see-through pixels (black in the
// icon) never darken an edge.
Rgba Scale(const Rgba& src, int size) {
  Rgba out{size, size, std::vector<std::array<float, 4>>(static_cast<std::size_t>(size) * size)};
  const double stepX = static_cast<double>(src.width) / size, stepY = static_cast<double>(src.height) / size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::array<float, 4> sum{};
      if (stepX >= 1.0 && stepY >= 1.0) {
        const double x0 = x * stepX, x1 = x0 + stepX, y0 = y * stepY, y1 = y0 + stepY;
        for (int sy = static_cast<int>(y0); sy < std::min<int>(src.height, static_cast<int>(std::ceil(y1))); ++sy) {
          const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
          for (int sx = static_cast<int>(x0); sx < std::min<int>(src.width, static_cast<int>(std::ceil(x1))); ++sx) {
            const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
            for (int c = 0; c < 4; ++c) sum[c] += static_cast<float>(w) * src.At(sx, sy)[c];
          }
        }
        for (float& c : sum) c /= static_cast<float>(stepX * stepY);
      } else {
        const double fx = std::clamp((x + 0.5) * stepX - 0.5, 0.0, src.width - 1.0);
        const double fy = std::clamp((y + 0.5) * stepY - 0.5, 0.0, src.height - 1.0);
        const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        const int jx = std::min(ix + 1, src.width - 1), jy = std::min(iy + 1, src.height - 1);
        const float tx = static_cast<float>(fx - ix), ty = static_cast<float>(fy - iy);
        for (int c = 0; c < 4; ++c) {
          const float top = src.At(ix, iy)[c] * (1 - tx) + src.At(jx, iy)[c] * tx;
          const float bottom = src.At(ix, jy)[c] * (1 - tx) + src.At(jx, jy)[c] * tx;
          sum[c] = top * (1 - ty) + bottom * ty;
        }
      }
      out.pixels[static_cast<std::size_t>(y) * size + x] = sum;
    }
  }
  return out;
}

std::uint8_t Byte(float value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

Bytes EncodePng(const Rgba& image) {
  Bytes raw;
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < image.width; ++x) {
      const std::array<float, 4>& p = image.At(x, y);
      const float a = p[3];
      for (int c = 0; c < 3; ++c) raw.push_back(a > 0 ? Byte(p[c] / a) : 0);
      raw.push_back(Byte(a));
    }
  }
  Bytes header;
  PutBe32(header, static_cast<std::uint32_t>(image.width));
  PutBe32(header, static_cast<std::uint32_t>(image.height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no interlace

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", StoredZlib(raw));
  Chunk(png, "IEND", {});
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s ICON.ico OUT.png [SIZE]\n", argv[0]);
    return 2;
  }
  const int size = argc == 4 ? std::atoi(argv[3]) : 0;
  if (argc == 4 && (size < 1 || size > 1024)) {
    std::fprintf(stderr, "%s: SIZE must be 1 to 1024 pixels, not \"%s\"\n", argv[0], argv[3]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const Bytes icon((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  afx::Image image;
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  if (!afx::DecodeIconOrCursor(icon.data(), icon.size(), image)) {
    std::fprintf(stderr, "%s: %s is not an icon this decoder reads\n", argv[0], argv[1]);
    return 1;
  }
  const Rgba picture = FromIcon(image);
  const Bytes png = EncodePng(size == 0 || size == image.width ? picture : Scale(picture, size));
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
