// A text as a QR code: for the terminal and as a PNG file.
#pragma once

#include <string>
#include <vector>

namespace keladmin {

// Modules of the code, row by row (true: dark), with a quiet zone of 4.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<size_t>(y * size + x)]; }
};

// False when the text does not fit a QR code.
bool EncodeQr(const std::string& text, QrMatrix* out);

// Two module rows per text line with the half-block characters, dark on a
// light terminal background or the other way round.
std::string QrForTerminal(const QrMatrix& qr);

// An 8-bit greyscale PNG, `scale` pixels a module; 0 or an errno value.
int WriteQrPng(const QrMatrix& qr, int scale, const std::string& path);

}  // namespace keladmin
