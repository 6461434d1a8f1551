/*
 * Reads address text into a Url by the steps of the URL Standard and writes it back in canonical
 * form. The input is trimmed and freed of tabs and line breaks, its scheme is cut off, and a
 * Parser walks the rest from left to right, filling one Url through a reference. Host text goes to
 * IPv6, opaque or domain handling, and a domain that ends in a number is read as IPv4. User
 * information, path, query and fragment are escaped as they are stored, so writing an address out
 * is plain joining. A failed step ends the parse with a message, and the partly filled Url is
 * dropped.
 */
#include "core/store/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <unicode/uidna.h>

#include "core/base/json.hpp"

namespace quibrelle {
namespace {

// ---------------------------------------------------------------------------------------------
// Characters and UTF-8

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_ascii_hex first; other bytes give a meaningless number.
int hex_value(unsigned char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Works on ASCII alone, whatever the locale, so the bytes of a UTF-8 sequence pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// UTF-8 decoding that replaces each invalid sequence by U+FFFD (for decoded query text).
std::string utf8_repair(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Find the longest valid prefix of a sequence starting here; an invalid lead or a broken
    // sequence becomes one U+FFFD per maximal invalid part, as the Encoding Standard does.
    int len = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 0;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // k ends as the number of bytes that fit the sequence, lead included. E2 82 41 stops at k = 2,
    // so one U+FFFD replaces two bytes and 41 is read afresh as "A". As k is at least 1, the loop
    // moves on even after a broken sequence.
    int k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      // Only the second byte can have a narrower range: E0 and F0 shut out overlong forms, ED the
      // surrogates, and F4 what lies above U+10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Tells whether a byte must be written as %XX in the given component. "%" is in none of the sets,
// so escapes already in the input are kept and not encoded twice. Controls, DEL and non-ASCII
// bytes are in each set, which leaves printable ASCII for the switch.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return false;
}

// Works byte by byte, so a multi-byte character becomes several escapes: é (C3 A9) turns into
// "%C3%A9".
void percent_encode_append(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

// A "%" without two hex digits after it stays: "%41%zz" gives "A%zz". The result is raw bytes and
// need not be UTF-8, so callers have to check or repair it.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(static_cast<unsigned char>(s[i + 1])) && is_ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hosts

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// UTS #46 processing as the URL Standard's "domain to ASCII" asks for it (beStrict false):
// non-transitional, with the bidi and joiner rules, without the STD3 and DNS length rules.
const UIDNA* uts46() {
  // Opened once, on first use, and kept for the life of the process. A failed open is kept as
  // nullptr, so later calls do not retry and domain_to_ascii reports that international names are
  // not available.
  static UIDNA* const instance = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &error);
    return U_SUCCESS(error) ? idna : nullptr;
  }();
  return instance;
}

// ICU reports these always; the URL Standard turns off the checks they belong to (CheckHyphens and
// VerifyDnsLength false), so "a..b", "-a" and "ab--c" stay valid host names.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Expects bits already stripped of kIgnoredIdnaErrors. Several can be set at once; the first match
// in this order gives the message, and the last line covers whatever is left.
const char* idna_error_text(std::uint32_t errors) {
  if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) return "invalid Punycode label";
  if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK) return "label starts with a combining mark";
  if (errors & UIDNA_ERROR_BIDI) return "host name breaks the bidi rules";
  if (errors & UIDNA_ERROR_CONTEXTJ) return "misplaced joiner in host name";
  return "character not allowed in a host name";
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// "%" is refused here because a domain has been percent-decoded by now: one that remains is a bad
// escape or came from "%25".
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, even for empty text, so callers may use back() directly. "a." gives
// "a" and an empty part. The views point into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An IPv4 number part: decimal, "0x" hexadecimal or "0"-prefixed octal. Values beyond 2^32 saturate
// (they are refused anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // "0x" alone leaves no digits and counts as 0; "0x7f" is 127, and by the next branch "010" is
    // 8.
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap of 2^40 lies above the limits in parse_ipv4, so a capped value is still refused,
    // while the next multiplication by at most 16 fits in 64 bits.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Decides whether parse_host must read the name as IPv4. One trailing dot is ignored. An all-digit
// ending counts even if it is no valid number: "a.09" gives true, so parse_ipv4 refuses it instead
// of letting it pass as a name.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address part");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  // With n parts the last one covers 5 - n bytes: a single part may reach 2^32 - 1, the second of
  // two 2^24 - 1, the fourth 255.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Takes the text between the brackets and returns the shortest lower-case form with brackets.
// While reading, "::" is only marked in compress; the pieces after it are moved into place at the
// end.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Gives -1 past the end, a value no byte has, so looking ahead needs no separate bounds check.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  const auto bad = [] { return fail("invalid IPv6 address"); };

  // A single leading colon is invalid. A leading "::" counts as one zero piece, and compress holds
  // the index just after it.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    // Eight pieces are in place, so a further one would be written past the array.
    if (piece_index == 8) return bad();
    if (at(p) == ':') {
      // A second "::" is refused, as nothing would tell how the zeros are shared between the two.
      if (compress != -1) return bad();
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
      ++p;
      ++length;
    }
    // The digits just read belong to a dotted IPv4 tail, so step back and read them again as
    // decimal. The tail fills two pieces and must therefore begin at piece 6 or earlier.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece_index > 6) return bad();
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return bad();
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero: "01" is refused here, although parse_ipv4 would read
            // it as octal.
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        // Two decimal parts share one piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8. The
        // index moves on after the second and the fourth part.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A lone colon at the end, as in "1:", is invalid; in "1::" the second colon is still to
      // come and is handled by the next round.
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after "::" to the end, last one first, which leaves zeros in the gap.
  // For "1::2" piece_index is 3 and compress is 2, so swaps is 1 and the 2 goes from index 2 to
  // index 7.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 1:0:0:2:0:0:3:4 is written as
    // "[1::2:0:0:3:4]".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before has already added its own colon, so one more completes "::"; at index 0
      // there is no such piece and both are written.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// Hosts of non-special schemes are not decoded, lower-cased or read as IPv4. Empty text gives an
// empty host.
Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return fail("forbidden character in host");
  std::string out;
  percent_encode_append(out, input, EncodeSet::c0_control);
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) return parse_opaque_host(input);
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail("forbidden character in host");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// The URL parser

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Segments keep their escapes while the path is built, so the escaped spelling of a dot has to
// count as a dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lowercase(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
  const std::string l = ascii_lowercase(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// With normalized set only "C:" counts; without it "C|" does too, which path() rewrites to "C:".
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

// Reads what follows "scheme:" and fills the given Url. The scheme must be set before
// construction, since special_ is worked out from it, and both text and Url must outlive the
// parser. pos_ only moves forward, and each step leaves it where the next one begins. Call run()
// once, because the steps append to the Url's components.
class Parser {
 public:
  Parser(std::string_view rest, Url& url) : s_(rest), url_(url), special_(is_special_scheme(url.scheme)) {}

  // Where the user information and its "@" stand in the text given to the parser, if there are any.
  std::optional<std::pair<std::size_t, std::size_t>> userinfo_span;

  // Special schemes other than "file" take an authority whatever the number of slashes, so
  // "https:h" has the host h. Other schemes need "//" for one; a single "/" begins a path, and the
  // rest is opaque, as in "mailto:a@b".
  Status run() {
    if (url_.scheme == "file") return file();
    if (special_) {
      while (pos_ < s_.size() && (s_[pos_] == '/' || s_[pos_] == '\\')) ++pos_;
      if (auto st = authority(); !st) return st;
      return path_start();
    }
    if (starts_with("//")) {
      pos_ += 2;
      if (auto st = authority(); !st) return st;
      return path_start();
    }
    if (starts_with("/")) {
      ++pos_;
      return path();
    }
    return opaque_path();
  }

 private:
  bool starts_with(std::string_view prefix) const { return s_.substr(pos_).starts_with(prefix); }
  // A backslash separates like a slash in special schemes; elsewhere it is an ordinary character.
  bool is_slash(char c) const { return c == '/' || (special_ && c == '\\'); }

  // Leaves pos_ where it is; file() relies on this when the text turns out to be a drive letter.
  std::size_t authority_end() const {
    std::size_t end = pos_;
    while (end < s_.size() && !is_slash(s_[end]) && s_[end] != '?' && s_[end] != '#') ++end;
    return end;
  }

  // The last "@" ends the user information and the first ":" inside it begins the password, so
  // "a@b@h" gives the user name "a%40b" and the host h.
  Status authority() {
    const std::size_t end = authority_end();
    std::string_view auth = s_.substr(pos_, end - pos_);
    pos_ = end;
    std::size_t at = auth.rfind('@');
    std::string_view host_port = auth;
    if (at != std::string_view::npos) {
      // pos_ has already moved to end, so the start is worked back from the length of auth. The
      // offsets count from the start of s_, not of the whole input.
      userinfo_span.emplace(end - auth.size(), end - auth.size() + at + 1);
      std::string_view userinfo = auth.substr(0, at);
      host_port = auth.substr(at + 1);
      std::size_t colon = userinfo.find(':');
      percent_encode_append(url_.username, userinfo.substr(0, colon), EncodeSet::userinfo);
      if (colon != std::string_view::npos)
        percent_encode_append(url_.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
      if (host_port.empty()) return fail("credentials without a host");
    }
    // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the one at index 5 begins
    // the port.
    bool inside_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
      if (host_port[i] == '[') inside_brackets = true;
      if (host_port[i] == ']') inside_brackets = false;
      if (host_port[i] == ':' && !inside_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host_text = host_port.substr(0, colon);
    if (colon != std::string_view::npos && host_text.empty()) return fail("missing host");
    if (special_ && host_text.empty()) return fail("missing host");
    auto host = parse_host(host_text, special_);
    if (!host) return fail(host.error());
    url_.host = std::move(*host);
    if (colon != std::string_view::npos) return port(host_port.substr(colon + 1));
    return {};
  }

  Status port(std::string_view text) {
    if (text.empty()) return {};
    std::uint32_t value = 0;
    for (char c : text) {
      if (!is_ascii_digit(static_cast<unsigned char>(c))) return fail("invalid port");
      // The cap keeps long digit strings from overflowing, yet lies above 65535, so they are still
      // refused. Leading zeros change nothing: "0080" is 80.
      value = std::min<std::uint32_t>(value * 10 + (c - '0'), 100000);
    }
    if (value > 65535) return fail("port out of range");
    if (default_port(url_.scheme) != static_cast<std::uint16_t>(value)) url_.port = static_cast<std::uint16_t>(value);
    return {};
  }

  Status file() {
    url_.host = "";
    if (pos_ + 1 < s_.size() && is_slash(s_[pos_]) && is_slash(s_[pos_ + 1])) {
      pos_ += 2;
      const std::size_t end = authority_end();
      std::string_view buffer = s_.substr(pos_, end - pos_);
      if (is_windows_drive_letter(buffer, false)) return path();  // "file://C:/x" keeps C: in the path
      pos_ = end;
      if (!buffer.empty()) {
        auto host = parse_host(buffer, true);
        if (!host) return fail(host.error());
        url_.host = *host == "localhost" ? std::string() : std::move(*host);
      }
      return path_start();
    }
    return path_start();
  }

  Status path_start() {
    if (special_) {
      if (pos_ < s_.size() && is_slash(s_[pos_])) ++pos_;
      return path();
    }
    if (pos_ >= s_.size()) return {};
    if (s_[pos_] == '?' || s_[pos_] == '#') return query_and_fragment();
    if (s_[pos_] == '/') ++pos_;
    return path();
  }

  // Collects segments and joins them only at the end, so that ".." can drop the one before it:
  // "/a/b/../c" pushes a and b, drops b, adds c and gives "/a/c".
  Status path() {
    std::vector<std::string> segments;
    std::string buffer;
    while (true) {
      const bool eof = pos_ >= s_.size();
      const char c = eof ? '\0' : s_[pos_];
      if (eof || is_slash(c) || c == '?' || c == '#') {
        const bool slash = !eof && is_slash(c);
        if (is_double_dot(buffer)) {
          shorten(segments);
          // A dot segment at the very end leaves an empty segment behind, which keeps the closing
          // slash: "/a/b/.." becomes "/a/".
          if (!slash) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!slash) segments.emplace_back();
        } else {
          if (url_.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer, false)) buffer[1] = ':';
          segments.push_back(std::move(buffer));
        }
        // A moved-from string has unspecified content, and the dot branches leave theirs in place,
        // so the buffer is emptied in each case.
        buffer.clear();
        if (slash) {
          ++pos_;
          continue;
        }
        break;
      }
      percent_encode_append(buffer, std::string_view(&s_[pos_], 1), EncodeSet::path);
      ++pos_;
    }
    for (const auto& segment : segments) url_.path += "/" + segment;
    return query_and_fragment();
  }

  void shorten(std::vector<std::string>& segments) const {
    if (url_.scheme == "file" && segments.size() == 1 && is_windows_drive_letter(segments[0], true)) return;
    if (!segments.empty()) segments.pop_back();
  }

  // The path stays one string without segments or dot handling, and spaces in it are not escaped.
  Status opaque_path() {
    url_.opaque_path = true;
    std::size_t end = pos_;
    while (end < s_.size() && s_[end] != '?' && s_[end] != '#') ++end;
    percent_encode_append(url_.path, s_.substr(pos_, end - pos_), EncodeSet::c0_control);
    pos_ = end;
    return query_and_fragment();
  }

  // emplace() marks a part as present even when it is empty, so "/x?" keeps its "?" in href(). The
  // first "#" ends the query; later ones stay in the fragment unescaped.
  Status query_and_fragment() {
    if (pos_ < s_.size() && s_[pos_] == '?') {
      ++pos_;
      std::size_t end = s_.find('#', pos_);
      if (end == std::string_view::npos) end = s_.size();
      url_.query.emplace();
      percent_encode_append(*url_.query, s_.substr(pos_, end - pos_),
                            special_ ? EncodeSet::special_query : EncodeSet::query);
      pos_ = end;
    }
    if (pos_ < s_.size() && s_[pos_] == '#') {
      ++pos_;
      url_.fragment.emplace();
      percent_encode_append(*url_.fragment, s_.substr(pos_), EncodeSet::fragment);
      pos_ = s_.size();
    }
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  Url& url_;
  bool special_;
};

}  // namespace

// Other schemes have no default, so Parser::port stores whatever valid number they carry.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ASCII names without an "xn--" label only need lower case and never reach ICU, so they work even
// if it could not be opened. Names with such a label do go there to have their Punycode checked.
// ASCII characters such as "/" are left for parse_host to refuse.
Result<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) {
    std::string lower = ascii_lowercase(domain);
    bool has_ace = false;
    for (auto label : split_dots(lower)) has_ace = has_ace || starts_with_ace_prefix(label);
    if (!has_ace) {
      if (lower.empty()) return fail("empty host");
      return lower;
    }
  }
  // Percent-decoding can yield arbitrary bytes, such as FF from "%FF".
  if (first_invalid_utf8(domain)) return fail("host is not valid UTF-8");
  if (domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    return fail("host name too long");
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return fail("international host names are not available");
  // Punycode makes a label at most about four times longer; ICU says how much room it needs if not.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode error = U_ZERO_ERROR;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &error);
    // On overflow ICU returns the length it needs, so the second attempt gets that much room plus
    // a terminator.
    if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // ICU refuses labels of more than 1000 code points (its Punycode bound), which also keeps the
    // mapping linear in the length of the address.
    if (U_FAILURE(error)) return fail(error == U_INPUT_TOO_LONG_ERROR ? "host name label too long" : "invalid host name");
    // ICU reports a bad label in info.errors and leaves `error` at success, so both tests are
    // needed.
    if (const std::uint32_t errors = info.errors & ~kIgnoredIdnaErrors; errors != 0) return fail(idna_error_text(errors));
    out.resize(static_cast<std::size_t>(length));
    // A name made only of characters that map to nothing, such as a soft hyphen, gets this far and
    // comes out empty.
    if (out.empty()) return fail("empty host");
    return out;
  }
  return fail("invalid host name");
}

// Splits at "&" and then at the first "=", skipping empty parts: "a&&b=1=2" gives a with an empty
// value and b with "1=2". Order and repeated names are kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view sequence = text.substr(start, amp - start);
    if (!sequence.empty()) {
      std::size_t eq = sequence.find('=');
      std::string name(sequence.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
      // Plus signs must become spaces before percent-decoding; the other way round, "%2B" would
      // end as a space instead of "+".
      std::replace(name.begin(), name.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      pairs.emplace_back(utf8_repair(percent_decode(name)), utf8_repair(percent_decode(value)));
    }
    start = amp + 1;
  }
  return pairs;
}

// The port shows up only when it is not the scheme's default, because the parser leaves a default
// one unset.
std::string scheme_host_port(const Url& url) {
  std::string out = url.scheme + "://" + url.host.value_or("");
  if (url.port) {
    out += ':';
    out += std::to_string(*url.port);
  }
  return out;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// Nothing is encoded here, so the parts must already be escaped the way the parser stores them. A
// password without a user name is written as ":pw@".
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    out += "/.";  // keeps "scheme:/.//x" from reading back as a host
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  if (!query) return {};
  return parse_form_urlencoded(*query);
}

namespace {

// Parses `input`; when `userinfo` is given, it receives the range of the input that the parser read
// as user information, "@" included.
Result<Url> parse_url_reporting(std::string_view input, std::optional<std::pair<std::size_t, std::size_t>>* userinfo) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere. `origin`
  // keeps where each kept character stood in the input.
  std::size_t first = 0;
  std::size_t last = input.size();
  while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
  std::string text;
  std::vector<std::size_t> origin;
  text.reserve(last - first);
  // Positions are recorded only on request; parse_url passes nullptr and does without them.
  if (userinfo) origin.reserve(last - first + 1);
  for (std::size_t k = first; k < last; ++k) {
    const char c = input[k];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    text.push_back(c);
    if (userinfo) origin.push_back(k);
  }
  if (userinfo) origin.push_back(last);

  if (text.empty() || !is_ascii_alpha(static_cast<unsigned char>(text[0]))) return fail("missing scheme");
  std::size_t i = 1;
  while (i < text.size() && (is_ascii_alpha(static_cast<unsigned char>(text[i])) ||
                             is_ascii_digit(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  // "h/x" stops at the slash and fails here, while "localhost:80" passes with "localhost" as its
  // scheme.
  if (i == text.size() || text[i] != ':') return fail("missing scheme");

  Url url;
  url.scheme = ascii_lowercase(std::string_view(text).substr(0, i));
  Parser parser(std::string_view(text).substr(i + 1), url);
  if (auto st = parser.run(); !st) return fail(st.error());
  if (userinfo && parser.userinfo_span) {
    const auto [begin, end] = *parser.userinfo_span;
    // The span ends just past the "@", itself a kept character.
    userinfo->emplace(origin[i + 1 + begin], origin[i + 1 + end - 1] + 1);
  }
  return url;
}

}  // namespace

Result<Url> parse_url(std::string_view input) { return parse_url_reporting(input, nullptr); }

std::optional<std::string> without_userinfo(std::string_view input) {
  std::optional<std::pair<std::size_t, std::size_t>> span;
  if (!parse_url_reporting(input, &span)) return std::nullopt;
  std::string out(input);
  if (span) out.erase(span->first, span->second - span->first);
  return out;
}

}  // namespace quibrelle
