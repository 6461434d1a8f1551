#pragma once
// A small QR code reader for the GUI tests: it reads a symbol from a picture of dark and light
// pixels, as a page draws it on a canvas, and returns the text it carries.
//
// The picture comes straight from the page's pixels, so it holds no noise, blur or skew: the reader
// samples each module at its centre, and it skips error correction entirely (the codewords it reads
// are the ones that were written). It handles what a QR writer emits for text: numeric,
// alphanumeric and byte segments (ECI headers are passed over); a Kanji segment is refused.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quibrelle::gui::qr {

// Row-major pixels, true for dark.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * width + x]; }
};

struct Symbol {
  int version = 0;  // 1..40; the symbol is 17 + 4 × version modules wide
  char level = '?';  // error-correction level: L, M, Q or H
  int mask = 0;
  double module_pixels = 0;  // the width of one module in the picture
  int left = 0, top = 0;     // where the symbol's first module starts in the picture
  std::string text;          // the segments' bytes joined (byte segments as written, e.g. UTF-8)
};

// The one symbol in the picture, or why it could not be read.
std::expected<Symbol, std::string> decode(const Bitmap& picture);

}  // namespace quibrelle::gui::qr
