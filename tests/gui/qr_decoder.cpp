// Reading order follows the QR code standard (ISO/IEC 18004): locate the symbol, read and check the
// format information, unmask the data modules, read the codewords in their two-column zig-zag,
// undo the block interleaving and parse the segments. Error correction is not run (see the header).
#include "qr_decoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace quibrelle::gui::qr {
namespace {

// Per version (index 1..40) and level (L, M, Q, H): error-correction codewords per block, and the
// number of blocks.
constexpr std::array<std::array<int, 41>, 4> kEccPerBlock = {{
    {-1, 7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {-1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {-1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
}};
constexpr std::array<std::array<int, 41>, 4> kBlocks = {{
    {-1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4,  4,  4,  4,  4,  6,  6,  6,  6,  7,  8,
     8,  9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {-1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {-1, 1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {-1, 1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
}};
constexpr char kLevelNames[] = {'L', 'M', 'Q', 'H'};
// The two format bits of each level, in the order of kLevelNames.
constexpr int kLevelFormatBits[] = {1, 0, 3, 2};

int format_bits(int level, int mask) {
  int data = kLevelFormatBits[level] << 3 | mask;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  return (data << 10 | rem) ^ 0x5412;
}

int version_bits(int version) {
  int rem = version;
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  return version << 12 | rem;
}

std::vector<int> alignment_positions(int version) {
  if (version == 1) return {};
  int count = version / 7 + 2;
  int size = 17 + 4 * version;
  int step = (version * 8 + count * 3 + 5) / (count * 4 - 4) * 2;
  std::vector<int> positions = {6};
  for (int pos = size - 7; static_cast<int>(positions.size()) < count; pos -= step) positions.insert(positions.begin() + 1, pos);
  return positions;
}

bool masked(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (x / 3 + y / 2) % 2 == 0;
    case 5: return x * y % 2 + x * y % 3 == 0;
    case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
    default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

// The modules of one candidate version, sampled at their centres.
class Grid {
 public:
  Grid(const Bitmap& picture, int version, int left, int top, double module)
      : size_(17 + 4 * version), modules_(static_cast<size_t>(size_) * size_) {
    for (int y = 0; y < size_; ++y) {
      for (int x = 0; x < size_; ++x) {
        int px = left + static_cast<int>(std::floor((x + 0.5) * module));
        int py = top + static_cast<int>(std::floor((y + 0.5) * module));
        modules_[static_cast<size_t>(y) * size_ + x] =
            px >= 0 && py >= 0 && px < picture.width && py < picture.height && picture.at(px, py);
      }
    }
  }
  int size() const { return size_; }
  bool at(int x, int y) const { return modules_[static_cast<size_t>(y) * size_ + x]; }

 private:
  int size_;
  std::vector<bool> modules_;
};

bool finder_at(const Grid& grid, int cx, int cy) {
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      int x = cx + dx, y = cy + dy;
      if (x < 0 || y < 0 || x >= grid.size() || y >= grid.size()) continue;
      int ring = std::max(std::abs(dx), std::abs(dy));
      if (grid.at(x, y) != (ring != 2 && ring != 4)) return false;
    }
  }
  return true;
}

bool structure_holds(const Grid& grid) {
  int size = grid.size();
  if (!finder_at(grid, 3, 3) || !finder_at(grid, size - 4, 3) || !finder_at(grid, 3, size - 4)) return false;
  for (int i = 8; i < size - 8; ++i) {
    if (grid.at(i, 6) != (i % 2 == 0) || grid.at(6, i) != (i % 2 == 0)) return false;
  }
  return grid.at(8, size - 8);  // the dark module
}

// Which modules carry function patterns rather than data.
std::vector<bool> function_modules(int version) {
  int size = 17 + 4 * version;
  std::vector<bool> fn(static_cast<size_t>(size) * size, false);
  auto mark = [&](int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) fn[static_cast<size_t>(y) * size + x] = true;
  };
  mark(0, 0, 9, 9);          // finder, separator, format information
  mark(size - 8, 0, 8, 9);
  mark(0, size - 8, 9, 8);   // also the dark module
  mark(6, 0, 1, size);       // timing
  mark(0, 6, size, 1);
  auto align = alignment_positions(version);
  int n = static_cast<int>(align.size());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
      mark(align[i] - 2, align[j] - 2, 5, 5);
    }
  }
  if (version >= 7) {
    mark(size - 11, 0, 3, 6);
    mark(0, size - 11, 6, 3);
  }
  return fn;
}

// Level and mask from the format information: the copy beside the top-left finder, else the split
// copy, taking the valid word nearest to what was read.
std::expected<std::pair<int, int>, std::string> read_format(const Grid& grid) {
  int size = grid.size();
  int first = 0, second = 0;
  auto bit = [](bool dark, int i) { return dark ? 1 << i : 0; };
  for (int i = 0; i <= 5; ++i) first |= bit(grid.at(8, i), i);
  first |= bit(grid.at(8, 7), 6) | bit(grid.at(8, 8), 7) | bit(grid.at(7, 8), 8);
  for (int i = 9; i < 15; ++i) first |= bit(grid.at(14 - i, 8), i);
  for (int i = 0; i < 8; ++i) second |= bit(grid.at(size - 1 - i, 8), i);
  for (int i = 8; i < 15; ++i) second |= bit(grid.at(8, size - 15 + i), i);
  int best = 99;
  std::pair<int, int> found;
  for (int level = 0; level < 4; ++level) {
    for (int mask = 0; mask < 8; ++mask) {
      int word = format_bits(level, mask);
      int distance = std::min(std::popcount(static_cast<unsigned>(word ^ first)), std::popcount(static_cast<unsigned>(word ^ second)));
      if (distance < best) best = distance, found = {level, mask};
    }
  }
  if (best > 3) return std::unexpected("format information unreadable");
  return found;
}

bool version_info_holds(const Grid& grid, int version) {
  if (version < 7) return true;
  int bits = version_bits(version), size = grid.size();
  for (int i = 0; i < 18; ++i) {
    bool dark = (bits >> i) & 1;
    int a = size - 11 + i % 3, b = i / 3;
    if (grid.at(a, b) != dark || grid.at(b, a) != dark) return false;
  }
  return true;
}

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  size_t left() const { return bytes_.size() * 8 - pos_; }
  int read(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i, ++pos_) value = value << 1 | ((bytes_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
    return value;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

std::expected<std::string, std::string> parse_segments(const std::vector<uint8_t>& data, int version) {
  static constexpr char kAlphanumeric[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  int band = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  BitReader in(data);
  std::string text;
  while (in.left() >= 4) {
    int mode = in.read(4);
    if (mode == 0) break;  // terminator
    if (mode == 0b0111) {  // ECI: its designator is one to three bytes long
      int first = in.read(8);
      if ((first & 0x80) == 0x80) in.read((first & 0x40) ? 16 : 8);
      continue;
    }
    int count_bits;
    switch (mode) {
      case 0b0001: count_bits = std::array{10, 12, 14}[band]; break;
      case 0b0010: count_bits = std::array{9, 11, 13}[band]; break;
      case 0b0100: count_bits = std::array{8, 16, 16}[band]; break;
      default: return std::unexpected("unsupported segment mode " + std::to_string(mode));
    }
    if (in.left() < static_cast<size_t>(count_bits)) return std::unexpected("segment header cut off");
    int count = in.read(count_bits);
    auto need = [&](size_t bits) { return in.left() >= bits; };
    if (mode == 0b0001) {
      for (; count >= 3; count -= 3) {
        if (!need(10)) return std::unexpected("numeric segment cut off");
        int v = in.read(10);
        if (v > 999) return std::unexpected("bad numeric group");
        text += std::to_string(v / 100) + std::to_string(v / 10 % 10) + std::to_string(v % 10);
      }
      if (count > 0) {
        int bits = count == 2 ? 7 : 4;
        if (!need(bits)) return std::unexpected("numeric segment cut off");
        int v = in.read(bits);
        text += count == 2 ? std::to_string(v / 10) + std::to_string(v % 10) : std::to_string(v);
      }
    } else if (mode == 0b0010) {
      for (; count >= 2; count -= 2) {
        if (!need(11)) return std::unexpected("alphanumeric segment cut off");
        int v = in.read(11);
        if (v >= 45 * 45) return std::unexpected("bad alphanumeric pair");
        text += kAlphanumeric[v / 45];
        text += kAlphanumeric[v % 45];
      }
      if (count == 1) {
        if (!need(6)) return std::unexpected("alphanumeric segment cut off");
        int v = in.read(6);
        if (v >= 45) return std::unexpected("bad alphanumeric character");
        text += kAlphanumeric[v];
      }
    } else {
      if (!need(static_cast<size_t>(count) * 8)) return std::unexpected("byte segment cut off");
      for (int i = 0; i < count; ++i) text += static_cast<char>(in.read(8));
    }
  }
  return text;
}

}  // namespace

std::expected<Symbol, std::string> decode(const Bitmap& picture) {
  if (picture.width <= 0 || picture.height <= 0 || picture.dark.size() != static_cast<size_t>(picture.width) * picture.height)
    return std::unexpected("empty picture");
  // The symbol's corners are its finder patterns, so the dark pixels' bounding box is the symbol.
  int left = picture.width, top = picture.height, right = -1, bottom = -1;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (!picture.at(x, y)) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::unexpected("no dark pixels");
  double span = right - left + 1;

  for (int version = 1; version <= 40; ++version) {
    int size = 17 + 4 * version;
    double module = span / size;
    if (module < 1.0) break;
    Grid grid(picture, version, left, top, module);
    if (!structure_holds(grid) || !version_info_holds(grid, version)) continue;
    auto format = read_format(grid);
    if (!format) continue;
    auto [level, mask] = *format;

    // Codewords in the two-column zig-zag from the bottom right, data modules unmasked.
    auto fn = function_modules(version);
    std::vector<uint8_t> raw;
    int bits = 0, current = 0;
    for (int right_col = size - 1; right_col >= 1; right_col -= 2) {
      if (right_col == 6) right_col = 5;
      bool upward = ((right_col + 1) & 2) == 0;
      for (int vert = 0; vert < size; ++vert) {
        int y = upward ? size - 1 - vert : vert;
        for (int j = 0; j < 2; ++j) {
          int x = right_col - j;
          if (fn[static_cast<size_t>(y) * size + x]) continue;
          current = current << 1 | (grid.at(x, y) != masked(mask, x, y) ? 1 : 0);
          if (++bits == 8) raw.push_back(static_cast<uint8_t>(current)), bits = 0, current = 0;
        }
      }
    }

    // Undo the interleaving: data codewords go round the blocks, the long blocks' last one after.
    int blocks = kBlocks[level][version], ecc = kEccPerBlock[level][version];
    int total = static_cast<int>(raw.size());
    int short_blocks = blocks - total % blocks;
    int short_data = total / blocks - ecc;
    std::vector<std::vector<uint8_t>> data(blocks);
    int k = 0;
    for (int i = 0; i <= short_data; ++i) {
      for (int b = 0; b < blocks; ++b) {
        if (i == short_data && b < short_blocks) continue;
        data[b].push_back(raw[k++]);
      }
    }
    std::vector<uint8_t> joined;
    for (const auto& block : data) joined.insert(joined.end(), block.begin(), block.end());
    auto text = parse_segments(joined, version);
    if (!text) return std::unexpected("version " + std::to_string(version) + ": " + text.error());
    return Symbol{version, kLevelNames[level], mask, module, left, top, std::move(*text)};
  }
  return std::unexpected("no QR symbol found");
}

}  // namespace quibrelle::gui::qr
