/*
 * Turns a text into a QR module matrix with libqrencode and renders that matrix as terminal
 * half-block text or as a greyscale PNG file. EncodeQr fills a QrMatrix, and the two renderers
 * read it only through QrMatrix::at, so both outputs carry the same quiet zone. The PNG is
 * assembled by hand: unfiltered scanlines are deflated with zlib, then wrapped in length-prefixed,
 * CRC-checked chunks built by Chunk and Be32.
 */
#include "tools/keladmin/qrcode.h"

#include <qrencode.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>

#include "platform/paths/paths.h"

namespace keladmin {
namespace {

// Width of the light border on every side, in modules; EncodeQr adds it twice to the side length.
constexpr int kQuiet = 4;

// Appends v most significant byte first, as PNG lengths, CRCs and sizes require; e.g. 116 appends
// 00 00 00 74.
void Be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// A PNG chunk is its data length, then type and data, then a CRC-32 computed over type and data
// only; the length does not include the four type bytes.
void Chunk(std::string& png, const char type[4], const std::string& data) {
  Be32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  Be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

bool EncodeQr(const std::string& text, QrMatrix* out) {
  // Version 0 lets the library pick the smallest version that fits, with medium error correction
  // and 8-bit mode; a null result is the only failure, and *out is then left untouched.
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return false;
  QrMatrix m;
  // A version 1 code is 21 modules wide, so the matrix side is 21 + 2*4 = 29.
  m.size = code->width + 2 * kQuiet;
  m.dark.assign(static_cast<size_t>(m.size) * static_cast<size_t>(m.size), false);
  // Only the low bit of each library byte marks a dark module; the border cells stay false from
  // the assign above.
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      m.dark[static_cast<size_t>((y + kQuiet) * m.size + x + kQuiet)] = code->data[y * code->width + x] & 1;
  QRcode_free(code);
  *out = std::move(m);
  return true;
}

std::string QrForTerminal(const QrMatrix& qr) {
  // Light modules print as blocks, so the code reads on a dark terminal; the
  // quiet zone makes it read on a light one as well.
  std::string out;
  // Each text line covers rows y and y+1; an odd side, e.g. 29, gives 15 lines, and the last line
  // has no bottom row, so it is taken as dark.
  for (int y = 0; y < qr.size; y += 2) {
    for (int x = 0; x < qr.size; ++x) {
      bool top = !qr.at(x, y), bottom = y + 1 < qr.size ? !qr.at(x, y + 1) : false;
      // Both light gives a full block, top only an upper half block, bottom only a lower half
      // block, and neither a space.
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\n";
  }
  return out;
}

int WriteQrPng(const QrMatrix& qr, int scale, const std::string& path) {
  // Each module becomes a scale by scale square of pixels; e.g. size 29 at scale 4 gives a
  // 116-pixel side.
  const uint32_t side = static_cast<uint32_t>(qr.size * scale);
  std::string raw;
  raw.reserve(static_cast<size_t>(side + 1) * side);
  for (uint32_t py = 0; py < side; ++py) {
    // Every scanline starts with its filter byte, so the raw data is (side + 1) * side bytes, e.g.
    // 117 * 116 = 13572.
    raw.push_back(0);  // filter: none
    for (uint32_t px = 0; px < side; ++px)
      raw.push_back(qr.at(static_cast<int>(px) / scale, static_cast<int>(py) / scale) ? '\0' : '\xff');
  }
  // compressBound gives the largest size compress2 can produce; packed_size is updated to the real
  // size, and the buffer is cut to it on the next line.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return ENOMEM;
  packed.resize(packed_size);
  // The fixed PNG signature; IHDR must come first and IEND last.
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  Be32(header, side);
  Be32(header, side);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, greyscale, deflate, no filter set, no interlace
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  // It holds the token's seed: readable by its owner only.
  return qv::paths::WriteFileReplacing(path, png, 0600);
}

}  // namespace keladmin
