/*
 * Converts the application's record structs to and from JSON text and Json values, driven by one
 * compile-time field list per struct. TextWriter and value_to_json walk such a list to produce
 * output; TextReader walks it to fill a struct and throws ReadFailure at the first problem, which
 * read_text turns into a Result error. from_json takes the same path by dumping its Json value to
 * text first. For the data file, file_json_head and file_json_rest emit consecutive pieces, partly
 * on helper threads, which must be joined in order. A writer's string is complete only once the
 * writer is destroyed.
 */
#include "core/store/models.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quibrelle {
namespace {

// ---- Field tables -----------------------------------------------------------------------------
// Each record lists its fields once, in declaration order; readers and writers walk that list.

enum class Absent {
  kRequired,      // an absent key (or a missing array position) refuses the read
  kDefault,       // an absent key or a missing trailing array position takes the default
  kNoneInObject,  // optional text: an absent key reads as none, but an array must hold the position
};

// One entry of a field list: the JSON key plus a pointer to the member, so a single generic loop
// can handle members of different types. M varies per entry, which is why the lists are tuples
// rather than arrays.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  // Consulted by the reader alone; the writers output a field whatever this says.
  Absent absent;
};

// Declared without a body, so a struct counts as a record only through a specialization. A new
// record needs one here and a QB_RECORD_FUNCTIONS line near the end.
template <class T>
struct Record;

// The key text is the member's own C++ name, so renaming a member also renames its key. Older text
// then fails with a missing field if the entry is kRequired, or has its value skipped as an
// unknown key if it is kDefault.
#define QB_FIELD(T, name, absent) Field<T, decltype(T::name)>{#name, &T::name, Absent::absent}

template <>
struct Record<ModelUsageSummary> {
  using T = ModelUsageSummary;
  // Appears in the reader's messages, for example "expected struct ModelUsageSummary".
  static constexpr std::string_view name = "ModelUsageSummary";
  static constexpr auto fields = std::make_tuple(
      QB_FIELD(T, modelName, kRequired), QB_FIELD(T, tokenUsed, kRequired), QB_FIELD(T, count, kRequired),
      QB_FIELD(T, quota, kRequired), QB_FIELD(T, quotaUsd, kRequired), QB_FIELD(T, ratio, kRequired),
      QB_FIELD(T, lastUsedAt, kRequired));
};

// The kDefault fields let an object without them load. In array form they give no such freedom:
// required fields follow them and the last entry is kNoneInObject, so an array must hold the full
// 25 positions.
template <>
struct Record<BalanceSnapshot> {
  using T = BalanceSnapshot;
  static constexpr std::string_view name = "BalanceSnapshot";
  static constexpr auto fields = std::make_tuple(
      QB_FIELD(T, stationId, kRequired), QB_FIELD(T, stationName, kRequired), QB_FIELD(T, username, kRequired),
      QB_FIELD(T, currentBalance, kRequired), QB_FIELD(T, historicalConsumption, kRequired),
      QB_FIELD(T, requestCount, kRequired), QB_FIELD(T, statsCount, kRequired), QB_FIELD(T, totalQuota, kRequired),
      QB_FIELD(T, totalTokens, kRequired), QB_FIELD(T, averageRpm, kRequired), QB_FIELD(T, averageTpm, kRequired),
      QB_FIELD(T, todayRequestCount, kDefault), QB_FIELD(T, todayTokens, kDefault),
      QB_FIELD(T, todayInputTokens, kDefault), QB_FIELD(T, todayOutputTokens, kDefault),
      QB_FIELD(T, todayActualCost, kDefault), QB_FIELD(T, todayCost, kDefault),
      QB_FIELD(T, averageResponseMs, kDefault), QB_FIELD(T, quotaPerUnit, kRequired),
      QB_FIELD(T, currency, kRequired), QB_FIELD(T, models, kRequired), QB_FIELD(T, fetchedAt, kRequired),
      QB_FIELD(T, status, kRequired), QB_FIELD(T, errorMessage, kNoneInObject),
      QB_FIELD(T, apiStationName, kNoneInObject));
};

// The two groups of kDefault fields behave differently in array form. The last four may be left
// off, so nine values are enough, while the four after alwaysOnTop must be present because
// required fields follow them.
template <>
struct Record<AppSettings> {
  using T = AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::make_tuple(
      QB_FIELD(T, globalRefreshIntervalSec, kRequired), QB_FIELD(T, alwaysOnTop, kRequired),
      QB_FIELD(T, autoLaunchEnabled, kDefault), QB_FIELD(T, widgetEnabled, kDefault),
      QB_FIELD(T, widgetAutoHideEnabled, kDefault), QB_FIELD(T, lowBalancePopupEnabled, kDefault),
      QB_FIELD(T, opacity, kRequired), QB_FIELD(T, statsRangeHours, kRequired), QB_FIELD(T, defaultTime, kRequired),
      QB_FIELD(T, refreshConcurrency, kDefault), QB_FIELD(T, androidBackgroundRefreshEnabled, kDefault),
      QB_FIELD(T, androidLowBalanceNotificationEnabled, kDefault),
      QB_FIELD(T, androidForceReminderNotificationEnabled, kDefault));
};

// authMode, loginUsername and loginPassword may be absent from an object, yet an array needs the
// full 15 values since required fields come after them.
template <>
struct Record<Station> {
  using T = Station;
  static constexpr std::string_view name = "Station";
  static constexpr auto fields = std::make_tuple(
      QB_FIELD(T, id, kRequired), QB_FIELD(T, name, kRequired), QB_FIELD(T, baseUrl, kRequired),
      QB_FIELD(T, cookie, kRequired), QB_FIELD(T, newApiUser, kRequired), QB_FIELD(T, authMode, kDefault),
      QB_FIELD(T, loginUsername, kDefault), QB_FIELD(T, loginPassword, kDefault), QB_FIELD(T, stationType, kRequired),
      QB_FIELD(T, enabled, kRequired), QB_FIELD(T, refreshIntervalSec, kRequired),
      QB_FIELD(T, lowBalanceThreshold, kRequired), QB_FIELD(T, changeThreshold, kRequired),
      QB_FIELD(T, createdAt, kRequired), QB_FIELD(T, updatedAt, kRequired));
};

// Array input is matched by position, so a field added in the middle shifts the values behind it.
// Appending with kDefault keeps shorter arrays and older objects readable.
template <>
struct Record<BalanceHistoryPoint> {
  using T = BalanceHistoryPoint;
  static constexpr std::string_view name = "BalanceHistoryPoint";
  static constexpr auto fields =
      std::make_tuple(QB_FIELD(T, stationId, kRequired), QB_FIELD(T, currency, kRequired),
                      QB_FIELD(T, balance, kRequired), QB_FIELD(T, fetchedAt, kRequired));
};

// Shares its first six fields and their order with SaveStationReviewRecordInput and adds
// submittedAt as a seventh required one.
template <>
struct Record<LocalStationReviewRecord> {
  using T = LocalStationReviewRecord;
  static constexpr std::string_view name = "LocalStationReviewRecord";
  static constexpr auto fields = std::make_tuple(
      QB_FIELD(T, stationId, kRequired), QB_FIELD(T, stationName, kRequired), QB_FIELD(T, baseUrl, kRequired),
      QB_FIELD(T, stationType, kRequired), QB_FIELD(T, rating, kRequired), QB_FIELD(T, content, kRequired),
      QB_FIELD(T, submittedAt, kRequired));
};

// The order here is also the member order of the data file. file_json_head writes index 0 and
// file_json_rest addresses the others by number, so moving an entry means changing those as well.
// The last four may be absent, so an object with just stations, settings and snapshots loads.
template <>
struct Record<AppData> {
  using T = AppData;
  static constexpr std::string_view name = "AppData";
  static constexpr auto fields = std::make_tuple(
      QB_FIELD(T, stations, kRequired), QB_FIELD(T, settings, kRequired), QB_FIELD(T, snapshots, kRequired),
      QB_FIELD(T, securityNoticeAcknowledged, kDefault), QB_FIELD(T, balanceHistory, kDefault),
      QB_FIELD(T, localStationReviews, kDefault), QB_FIELD(T, readForceReminderUpdatedAts, kDefault));
};

template <>
struct Record<LowBalanceAlertItem> {
  using T = LowBalanceAlertItem;
  static constexpr std::string_view name = "LowBalanceAlertItem";
  static constexpr auto fields = std::make_tuple(
      QB_FIELD(T, stationId, kRequired), QB_FIELD(T, stationName, kRequired), QB_FIELD(T, currentBalance, kRequired),
      QB_FIELD(T, threshold, kRequired), QB_FIELD(T, currency, kRequired));
};

// totalCount is read as a value of its own and is not compared with the length of items.
template <>
struct Record<LowBalanceAlertPayload> {
  using T = LowBalanceAlertPayload;
  static constexpr std::string_view name = "LowBalanceAlertPayload";
  static constexpr auto fields = std::make_tuple(QB_FIELD(T, items, kRequired), QB_FIELD(T, totalCount, kRequired));
};

template <>
struct Record<PersistenceNotice> {
  using T = PersistenceNotice;
  static constexpr std::string_view name = "PersistenceNotice";
  static constexpr auto fields = std::make_tuple(QB_FIELD(T, level, kRequired), QB_FIELD(T, message, kRequired));
};

// The two kNoneInObject entries may be missing from an object or be null; an array must spell them
// out, with null for none, to reach its eight positions.
template <>
struct Record<UpdateWindowPayload> {
  using T = UpdateWindowPayload;
  static constexpr std::string_view name = "UpdateWindowPayload";
  static constexpr auto fields = std::make_tuple(
      QB_FIELD(T, mode, kRequired), QB_FIELD(T, currentVersion, kRequired), QB_FIELD(T, latestVersion, kRequired),
      QB_FIELD(T, minSupportedVersion, kRequired), QB_FIELD(T, notes, kRequired),
      QB_FIELD(T, primaryUpdateLink, kRequired), QB_FIELD(T, fallbackUpdateLink, kNoneInObject),
      QB_FIELD(T, errorMessage, kNoneInObject));
};

template <>
struct Record<ForceReminderPayload> {
  using T = ForceReminderPayload;
  static constexpr std::string_view name = "ForceReminderPayload";
  static constexpr auto fields = std::make_tuple(QB_FIELD(T, content, kRequired), QB_FIELD(T, mode, kRequired),
                                                 QB_FIELD(T, type, kRequired), QB_FIELD(T, updatedAt, kNoneInObject));
};

// Settings come before stations here, the reverse of AppData, which matters for array input. The
// reviews may be left out in both forms.
template <>
struct Record<AppDataImport> {
  using T = AppDataImport;
  static constexpr std::string_view name = "AppDataImport";
  static constexpr auto fields = std::make_tuple(QB_FIELD(T, settings, kRequired), QB_FIELD(T, stations, kRequired),
                                                 QB_FIELD(T, localStationReviews, kDefault));
};

template <>
struct Record<NewApiLoginInput> {
  using T = NewApiLoginInput;
  static constexpr std::string_view name = "NewApiLoginInput";
  static constexpr auto fields = std::make_tuple(QB_FIELD(T, baseUrl, kRequired), QB_FIELD(T, username, kRequired),
                                                 QB_FIELD(T, password, kRequired));
};

template <>
struct Record<NewApiLoginOutput> {
  using T = NewApiLoginOutput;
  static constexpr std::string_view name = "NewApiLoginOutput";
  static constexpr auto fields = std::make_tuple(QB_FIELD(T, cookie, kRequired), QB_FIELD(T, newApiUser, kRequired),
                                                 QB_FIELD(T, username, kRequired));
};

template <>
struct Record<SaveStationReviewRecordInput> {
  using T = SaveStationReviewRecordInput;
  static constexpr std::string_view name = "SaveStationReviewRecordInput";
  static constexpr auto fields = std::make_tuple(
      QB_FIELD(T, stationId, kRequired), QB_FIELD(T, stationName, kRequired), QB_FIELD(T, baseUrl, kRequired),
      QB_FIELD(T, stationType, kRequired), QB_FIELD(T, rating, kRequired), QB_FIELD(T, content, kRequired));
};

#undef QB_FIELD

// True only for structs with a Record specialization, since naming fields of an undefined Record
// is a substitution failure. It keeps the record overloads from competing with those for texts,
// numbers and lists.
template <class T>
concept IsRecord = requires { Record<T>::fields; };

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

// Calls f once per field, in list order. The index is passed as an integral_constant, so each call
// is compiled for its own member type. A return inside f leaves just that one call; the walk goes
// on to the next field unless f throws.
template <class T, class F>
void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(Record<T>::fields)), ...);
  }(std::make_index_sequence<field_count<T>>{});
}

// ---- Numbers and texts in written form --------------------------------------------------------

// Shortest round-trip digits, laid out like the JSON library lays out doubles ("5.0", "0.82",
// "1e+100"), so the data file and values dumped through Json agree. A value that is not finite
// cannot be read back, so it is written as 0.0.
char* format_double(char* buf, double value) {
  if (!std::isfinite(value)) value = 0.0;
  if (value == 0.0) {
    // The sign bit is tested directly because -0.0 compares equal to 0.0.
    if (std::signbit(value)) *buf++ = '-';
    std::memcpy(buf, "0.0", 3);
    return buf + 3;
  }
  if (value < 0) {
    *buf++ = '-';
    value = -value;
  }
  // At most 17 significant digits, a point and an exponent such as e-308 fit well within 48 bytes.
  char sci[48];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  // sci holds d[.ddd]e±XX
  char* digits = buf;
  // The digits are gathered without the point straight into the output, where format_buffer
  // rearranges them in place.
  int len = 0;
  const char* p = sci;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[len++] = *p;
  }
  int exp10 = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
  // parse. For 123.45, sci is 1.2345e+02, giving digits 12345, len 5, exp10 2 and a decimal
  // exponent of 2 - 5 + 1 = -2.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
  // value = digits * 10^(exp10 - len + 1)
  return nlohmann::detail::dtoa_impl::format_buffer(digits, len, exp10 - len + 1, -4, 15);
}

// Output text grown in large steps and filled through a raw pointer: the data file can hold
// hundreds of thousands of small values, and per-character appends would dominate a save.
class Buffer {
 public:
  // Starts at the current end of out, so text already there is kept.
  explicit Buffer(std::string& out) : out_(out), len_(out.size()) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // During use the string is longer than the text written so far; this cut gives it its real
  // length. Nothing may read or return the string before the Buffer is gone.
  ~Buffer() { out_.resize(len_); }

  // Returns room for n bytes at the end without counting them as written; advance does that. The
  // pointer holds only until the string grows again. An empty string asked for 5 bytes grows to
  // 4101, and later growth at least doubles the size.
  char* space(std::size_t n) {
    if (len_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, len_ + n + 4096));
    return out_.data() + len_;
  }
  void advance(std::size_t n) { len_ += n; }
  // p must not point into the same string, because space may move it before the copy.
  void append(const char* p, std::size_t n) {
    std::memcpy(space(n), p, n);
    len_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void put(char c) {
    *space(1) = c;
    ++len_;
  }

 private:
  std::string& out_;
  // Bytes really written; out_.size() is the room available.
  std::size_t len_;
};

// Bytes a JSON string cannot hold as they are: quotation mark, reverse solidus, control
// characters, and everything from 0x80 (checked as UTF-8).
constexpr std::array<bool, 256> kSpecialBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return table;
}();

// Appends \uXXXX for one UTF-16 code unit.
void append_unicode_escape(Buffer& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The unit is split from its highest four bits down: 0x20AC gives 2, 0, a, c.
  const char escaped[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                           kHex[unit & 0xF]};
  out.append(escaped, 6);
}

// The code point of a valid UTF-8 sequence of n bytes.
std::uint32_t decode_utf8(std::string_view s, std::size_t n) {
  // Goes through unsigned char, since a plain char may be negative and would widen to a wrong
  // value.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  // n must be 2, 3 or 4; each case strips the marker bits and joins the payload. For E2 82 AC:
  // 0x2000 | 0x80 | 0x2C = 0x20AC.
  switch (n) {
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Appends s as a JSON string. Invalid UTF-8 (which no reader gives us, but a station reply might
// have slipped through) becomes U+FFFD so the text stays readable. With `ascii`, every character
// outside ASCII is written as \u escapes (a surrogate pair above U+FFFF).
void append_json_string(Buffer& out, std::string_view s, bool ascii) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Bytes that need no treatment are copied as one run, so ordinary ASCII text costs a single
    // append.
    std::size_t run = i;
    while (run < s.size() && !kSpecialBytes[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 marks an invalid sequence. Then just one byte is passed over, so valid text
      // right after a bad byte is kept.
      const std::size_t n = utf8_sequence_length(s.substr(i));
      if (ascii) {
        const std::uint32_t code = n == 0 ? 0xFFFD : decode_utf8(s.substr(i), n);
        // For U+1F600, 0xF600 remains after the subtraction; its upper ten bits 0x3D give D83D and
        // its lower ten bits 0x200 give DE00.
        if (code >= 0x10000) {
          append_unicode_escape(out, 0xD800 + ((code - 0x10000) >> 10));
          append_unicode_escape(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
          append_unicode_escape(out, code);
        }
        i += n == 0 ? 1 : n;
      } else if (n == 0) {
        out.append("\xEF\xBF\xBD", 3);
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      // Control characters without a short form. c is below 0x20 here, so the first two hex digits
      // are zero.
      default: {
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, 6);
      }
    }
    ++i;
  }
  out.put('"');
}

// ---- Writer -----------------------------------------------------------------------------------

// ---- Writer -----------------------------------------------------------------------------------

constexpr int kMaxCachedLevel = 8;

// The text in front of each member of a record: comma, line break and indent, key, colon. Made
// once per record type and nesting level.
template <class T>
const std::string& member_prefix(bool pretty, int level, std::size_t index) {
  // One text per field for the nine pretty levels 0 to 8, and a single set for compact output,
  // where the level makes no difference.
  struct Prefixes {
    std::array<std::array<std::string, field_count<T>>, kMaxCachedLevel + 1> pretty;
    std::array<std::string, field_count<T>> compact;
  };
  // Initialization of a function-local static is thread-safe, which the helper threads of
  // file_json_rest depend on: several may reach this line for BalanceHistoryPoint at once.
  // Afterwards the table is only read.
  static const Prefixes prefixes = [] {
    Prefixes made;
    for (int l = 0; l <= kMaxCachedLevel; ++l) {
      for_each_field<T>([&](auto i, const auto& field) {
        std::string& p = made.pretty[static_cast<std::size_t>(l)][i.value];
        if (i.value > 0) p += ',';
        p += '\n';
        p.append(static_cast<std::size_t>(l + 1) * 2, ' ');
        p += '"';
        p.append(field.key);
        p += "\": ";
      });
    }
    for_each_field<T>([&](auto i, const auto& field) {
      std::string& p = made.compact[i.value];
      if (i.value > 0) p += ',';
      p += '"';
      p.append(field.key);
      p += "\":";
    });
    return made;
  }();
  // When pretty, level must not exceed kMaxCachedLevel, the last row of the table; write_fields
  // checks this before calling.
  return pretty ? prefixes.pretty[static_cast<std::size_t>(level)][index] : prefixes.compact[index];
}

// Streams values into one string through a Buffer. The overload is picked by the member's type;
// level is the nesting depth of the value being written and serves the indentation alone, so
// numbers, texts and booleans ignore it.
class TextWriter {
 public:
  TextWriter(std::string& out, bool pretty, bool ascii = false) : out_(out), pretty_(pretty), ascii_(ascii) {}

  void write(const std::string& v, int) { append_json_string(out_, v, ascii_); }
  void write(bool v, int) {
    if (v) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void write(double v, int) {
    // 64 bytes cover the longest form: a sign, 17 digits, and leading zeros or an exponent.
    char* at = out_.space(64);
    out_.advance(static_cast<std::size_t>(format_double(at, v) - at));
  }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  void write(I v, int) {
    char* at = out_.space(32);
    out_.advance(static_cast<std::size_t>(std::to_chars(at, at + 32, v).ptr - at));
  }
  // None is written as null rather than by leaving out the key, and the reader turns null back
  // into none.
  void write(const std::optional<std::string>& v, int level) {
    if (v) {
      write(*v, level);
    } else {
      out_.append("null", 4);
    }
  }
  template <class E>
  void write(const std::vector<E>& list, int level) {
    if (list.empty()) {
      out_.append("[]", 2);
      return;
    }
    out_.put('[');
    bool first = true;
    for (const auto& e : list) {
      if (!first) out_.put(',');
      first = false;
      newline(level + 1);
      write(e, level + 1);
    }
    newline(level);
    out_.put(']');
  }
  // Same layout as the vector overload. file_json_rest reproduces the pretty form by hand for its
  // pieces, so a change here must be repeated there.
  void write(const BalanceHistory& list, int level) {
    if (list.empty()) {
      out_.append("[]", 2);
      return;
    }
    out_.put('[');
    bool first = true;
    for (const auto& e : list) {
      if (!first) out_.put(',');
      first = false;
      newline(level + 1);
      write(e, level + 1);
    }
    newline(level);
    out_.put(']');
  }
  template <IsRecord T>
  void write(const T& record, int level) {
    out_.put('{');
    write_fields(record, level, 0, field_count<T>);
    newline(level);
    out_.put('}');
  }

  // Writes the members of `record` with index in [from, to), each preceded by a comma unless it is
  // the first field of the record.
  template <IsRecord T>
  void write_fields(const T& record, int level, std::size_t from, std::size_t to) {
    for_each_field<T>([&](auto index, const auto& field) {
      if (index.value < from || index.value >= to) return;
      // Levels beyond the cached ones build the same text step by step.
      if (level <= kMaxCachedLevel) {
        out_.append(member_prefix<T>(pretty_, level, index.value));
      } else {
        if (index.value > 0) out_.put(',');
        newline(level + 1);
        out_.put('"');
        out_.append(field.key);
        out_.append(pretty_ ? "\": " : "\":", pretty_ ? 3 : 2);
      }
      write(record.*(field.member), level + 1);
    });
  }

  // Adds text as it is, without escaping, so the caller must pass what is valid JSON at that
  // point.
  void raw(std::string_view text) { out_.append(text); }

 private:
  void newline(int level) {
    if (!pretty_) return;
    // One line break followed by 256 spaces; a shorter indent takes the front part of it. Level 3
    // uses the break and 6 spaces, and from level 128 on the indent stays at 256.
    static const std::string kIndents = "\n" + std::string(256, ' ');
    const std::size_t width = std::min<std::size_t>(static_cast<std::size_t>(level) * 2, 256);
    out_.append(kIndents.data(), width + 1);
  }

  Buffer out_;
  bool pretty_;
  bool ascii_;
};

// Invalid UTF-8 is replaced already here, since Json::dump throws on it by default.
Json value_to_json(const std::string& v) { return replace_invalid_utf8(v); }
Json value_to_json(bool v) { return v; }
// The library would dump a value that is not finite as null, which read_double refuses; 0.0 also
// matches what format_double writes.
Json value_to_json(double v) { return std::isfinite(v) ? v : 0.0; }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Json value_to_json(I v) {
  return v;
}
Json value_to_json(const std::optional<std::string>& v) { return v ? Json(replace_invalid_utf8(*v)) : Json(nullptr); }
// Declared ahead so that the list overloads can call it for their record elements.
template <IsRecord T>
Json value_to_json(const T& record);
template <class E>
Json value_to_json(const std::vector<E>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(value_to_json(e));
  return out;
}
Json value_to_json(const BalanceHistory& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(value_to_json(e));
  return out;
}
template <IsRecord T>
Json value_to_json(const T& record) {
  Json out = Json::object();
  for_each_field<T>([&](auto, const auto& field) {
    out.emplace(std::string(field.key), value_to_json(record.*(field.member)));
  });
  return out;
}

// ---- Strict reader ----------------------------------------------------------------------------
// A pull reader over JSON text, driven by the record being read, so that kinds, positions and
// repeated keys can be judged exactly (a generic JSON value keeps none of them).

// Whether the magnitude of a JSON number is below 1, judged from its digits and exponent alone (a
// number that does not fit a double is either far below 1 or far above it).
bool below_one(std::string_view number) {
  std::size_t i = number.starts_with("-") ? 1 : 0;
  // The decimal exponent of the first significant digit, as written before the exponent part.
  std::int64_t lead = 0;
  bool significant = false;
  std::int64_t place = 0;  // digits of the integer part so far
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i, ++place) {
    if (!significant && number[i] != '0') {
      significant = true;
      lead = -place;  // fixed up below once the integer part's length is known
    }
  }
  // In 123 the first digit stands at place 0 and there are three digits, so lead is 0 + 3 - 1 = 2.
  // For 0.005 the fraction loop sets lead to -3 instead.
  if (significant) lead += place - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    for (std::int64_t k = 1; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i, ++k) {
      if (!significant && number[i] != '0') {
        significant = true;
        lead = -k;
      }
    }
  }
  // Only zeros, so the value is 0 whatever the exponent.
  if (!significant) return true;
  std::int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    // Capped at a billion so that a very long exponent cannot overflow the integer.
    for (; i < number.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  // 1e-400 gives 0 - 400 and is below one; 0.001e400 gives -3 + 400 and is not.
  return lead + exponent < 0;
}

// Carries a problem out of however many nested reads are active. pos is a byte offset, turned into
// line and column only when asked for.
struct ReadFailure {
  std::string message;
  std::size_t pos;
};

// Bounds the recursion of skip_value, whose depth is set by the input. The typed reads go only as
// deep as the member types do.
constexpr int kMaxSkipDepth = 128;

// A cursor over text it does not own, so the text must outlive the reader. After a successful read
// pos_ stands just behind the value. A failed read leaves its target half filled, and read_text
// drops that target.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(std::string message) const { throw ReadFailure{std::move(message), pos_}; }

  // Skips whitespace first, so afterwards pos_ stands on the returned character. A zero character
  // stands for the end of the text. Code scanning inside a string or number looks at text_
  // directly, as whitespace matters there.
  char peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool at_end() {
    skip_ws();
    return pos_ >= text_.size();
  }
  void expect(char c, const char* what) {
    if (peek() != c) {
      // Appended rather than added: GCC 12 warns falsely on string&& + const char* here.
      std::string message = pos_ >= text_.size() ? "EOF while parsing " : "expected ";
      message += what;
      fail(message);
    }
    ++pos_;
  }

  // Describes the value at the cursor for a kind mismatch; never quotes a text's content, since a
  // misplaced value may be a credential.
  std::string describe_unexpected() {
    const char c = peek();
    switch (c) {
      case 'n': return "null";
      case 't': return "boolean `true`";
      case 'f': return "boolean `false`";
      case '"': return "string";
      case '[': return "sequence";
      case '{': return "map";
      case '\0': fail("EOF while parsing a value");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          // The number is scanned for its text and pos_ is set back, so the failure position is
          // the start of the value.
          const std::size_t start = pos_;
          const Number n = scan_number();
          pos_ = start;
          return std::string(n.integer ? "integer `" : "floating point `") + std::string(n.text) + "`";
        }
        fail("expected value");
    }
  }
  // Call it while pos_ is at the offending value, not behind it, because the description is made
  // from what stands there.
  [[noreturn]] void fail_type(std::string_view expected) {
    fail("invalid type: " + describe_unexpected() + ", expected " + std::string(expected));
  }

  struct Number {
    std::string_view text;
    // False once a fraction or exponent appears, even for 5.0 or 1e3, which read_integer therefore
    // refuses.
    bool integer;
  };

  // Follows the JSON number grammar from the current character on; callers have skipped whitespace
  // through peek.
  Number scan_number() {
    const std::size_t start = pos_;
    bool integer = true;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (!digit()) fail("invalid number");
    // A leading zero ends the integer part: from 012 just the 0 is taken, and the caller then
    // fails on the 1 where it expects a separator.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digit()) fail("invalid number");
      while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit()) fail("invalid number");
      while (digit()) ++pos_;
    }
    return {text_.substr(start, pos_ - start), integer};
  }

  bool is_number_start(char c) const { return c == '-' || (c >= '0' && c <= '9'); }

  template <class I>
  I read_integer(std::string_view kind) {
    const char c = peek();
    if (!is_number_start(c)) fail_type(kind);
    const std::size_t start = pos_;
    const Number n = scan_number();
    if (!n.integer) {
      pos_ = start;
      fail_type(kind);
    }
    I value{};
    // from_chars reports overflow, and for an unsigned type it does not accept a minus, so both
    // 2147483648 for i32 and -1 for u64 end in the failure below.
    auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
    if (res.ec != std::errc() || res.ptr != n.text.data() + n.text.size()) {
      fail("invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(kind));
    }
    return value;
  }

  double read_double() {
    const char c = peek();
    if (!is_number_start(c)) fail_type("f64");
    // The integer flag is not looked at: 5 is as good as 5.0 here.
    const Number n = scan_number();
    double value = 0;
    auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars refuses both overflow and underflow; an underflow is a tiny number, read as 0,
      // and every overflow is refused like an infinity.
      if (!below_one(n.text)) fail("number out of range");
      // The sign is kept, so -1e-400 reads as -0.0.
      return n.text.starts_with("-") ? -0.0 : 0.0;
    }
    if (res.ec != std::errc() || !std::isfinite(value)) fail("number out of range");
    return value;
  }

  bool read_bool() {
    const char c = peek();
    // Compares just the word itself; in truex the x is left for the caller, which fails on it
    // where a separator is due.
    if (c == 't' && text_.substr(pos_, 4) == "true") {
      pos_ += 4;
      return true;
    }
    if (c == 'f' && text_.substr(pos_, 5) == "false") {
      pos_ += 5;
      return false;
    }
    if (c == 't' || c == 'f') fail("expected value");
    fail_type("a boolean");
  }

  // Returns false with nothing but whitespace consumed when the value is of another kind, so the
  // caller can go on to read it.
  bool read_null() {
    if (peek() != 'n') return false;
    if (text_.substr(pos_, 4) != "null") fail("expected value");
    pos_ += 4;
    return true;
  }

  // Bytes from 0x80 up are copied unchecked, which relies on read_text having validated the whole
  // text beforehand. out is cleared rather than replaced, so key_ and scratch_ can reuse their
  // memory between reads.
  void read_string(std::string& out) {
    if (peek() != '"') fail_type("a string");
    out.clear();
    ++pos_;
    for (;;) {
      std::size_t run = pos_;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        // May consume a second escape as well, when the first is a leading surrogate.
        case 'u': append_code_point(out, read_unicode_escape()); break;
        default: fail("invalid escape");
      }
    }
  }

  // Skips any well-formed value.
  void skip_value(int depth = 0) {
    // depth counts the containers around the value; read_object and read_array start at 1 for the
    // record they are in.
    if (depth > kMaxSkipDepth) fail("recursion limit exceeded");
    const char c = peek();
    switch (c) {
      case '"': {
        // Decoded and then dropped, so a bad escape inside an unknown member is still refused.
        read_string(scratch_);
        return;
      }
      case 't':
      case 'f': read_bool(); return;
      case 'n': read_null(); return;
      case '[': {
        ++pos_;
        if (peek() == ']') {
          ++pos_;
          return;
        }
        for (;;) {
          skip_value(depth + 1);
          const char s = peek();
          if (s == ',') {
            ++pos_;
            // Without this check, [1,] would be reported as "expected value" instead of a trailing
            // comma.
            if (peek() == ']') fail("trailing comma");
            continue;
          }
          if (s == ']') {
            ++pos_;
            return;
          }
          if (s == '\0') fail("EOF while parsing a list");
          fail("expected `,` or `]`");
        }
      }
      case '{': {
        ++pos_;
        if (peek() == '}') {
          ++pos_;
          return;
        }
        for (;;) {
          if (peek() != '"') fail(peek() == '\0' ? "EOF while parsing an object" : "key must be a string");
          // Keys of a skipped object are not checked for repeats; read_object does that for record
          // fields alone.
          read_string(scratch_);
          expect(':', "`:`");
          skip_value(depth + 1);
          const char s = peek();
          if (s == ',') {
            ++pos_;
            if (peek() == '}') fail("trailing comma");
            continue;
          }
          if (s == '}') {
            ++pos_;
            return;
          }
          if (s == '\0') fail("EOF while parsing an object");
          fail("expected `,` or `}`");
        }
      }
      case '\0': fail("EOF while parsing a value");
      default:
        if (is_number_start(c)) {
          // Only the form is checked, so 1e999 passes here while read_double refuses it.
          scan_number();
          return;
        }
        fail("expected value");
    }
  }

  // ---- Typed values ----

  void read(std::string& out) { read_string(out); }
  void read(bool& out) { out = read_bool(); }
  void read(double& out) { out = read_double(); }
  void read(std::uint64_t& out) { out = read_integer<std::uint64_t>("u64"); }
  void read(std::int64_t& out) { out = read_integer<std::int64_t>("i64"); }
  void read(std::int32_t& out) { out = read_integer<std::int32_t>("i32"); }
  void read(std::optional<std::string>& out) {
    // Null has to be tried first, because read_string would refuse it as a wrong kind.
    if (read_null()) {
      out.reset();
      return;
    }
    if (peek() != '"') fail_type("a string");
    out.emplace();
    read_string(*out);
  }
  template <class E>
  void read(std::vector<E>& out) {
    if (peek() != '[') fail_type("a sequence");
    ++pos_;
    out.clear();
    if (peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      read(out.emplace_back());
      const char s = peek();
      if (s == ',') {
        ++pos_;
        if (peek() == ']') fail("trailing comma");
        continue;
      }
      if (s == ']') {
        ++pos_;
        return;
      }
      if (s == '\0') fail("EOF while parsing a list");
      fail("expected `,` or `]`");
    }
  }
  void read(BalanceHistory& out) {
    std::vector<BalanceHistoryPoint> points;
    read(points);
    // The points are read as a plain list and handed over together, so a failed read never touches
    // out.
    out = BalanceHistory(std::move(points));
  }
  template <IsRecord T>
  void read(T& out) {
    const char c = peek();
    // A record is accepted in two forms, an object with keys or an array with values in field
    // order. The writers produce only the object form.
    if (c == '{') {
      read_object(out);
    } else if (c == '[') {
      read_array(out);
    } else {
      fail_type("struct " + std::string(Record<T>::name));
    }
  }

  template <IsRecord T>
  void read_object(T& out) {
    // Resetting first gives absent fields the struct's own defaults and clears what a reused
    // target held.
    out = T{};
    ++pos_;  // '{'
    // One flag per field, used to find repeats during the read and missing required fields after
    // it.
    std::array<bool, field_count<T>> seen{};
    if (peek() != '}') {
      for (;;) {
        if (peek() != '"') fail(peek() == '\0' ? "EOF while parsing an object" : "key must be a string");
        read_string(key_);
        expect(':', "`:`");
        bool matched = false;
        for_each_field<T>([&](auto index, const auto& field) {
          // The matched test is needed although keys differ: reading a nested record overwrites
          // key_, so the fields later in this walk must not be compared with it after a match.
          if (matched || field.key != key_) return;
          matched = true;
          // Tested before the value is read, while key_ still holds this key for the message.
          if (seen[index.value]) fail("duplicate field `" + key_ + "`");
          seen[index.value] = true;
          read(out.*(field.member));
        });
        // Unknown keys are passed over, repeated or not, as long as their values are well formed.
        if (!matched) skip_value(1);
        const char s = peek();
        if (s == ',') {
          ++pos_;
          if (peek() == '}') fail("trailing comma");
          continue;
        }
        if (s == '}') break;
        if (s == '\0') fail("EOF while parsing an object");
        fail("expected `,` or `}`");
      }
    }
    ++pos_;  // '}'
    for_each_field<T>([&](auto index, const auto& field) {
      // kNoneInObject passes here just like kDefault; the two differ only in read_array.
      if (!seen[index.value] && field.absent == Absent::kRequired) fail("missing field `" + std::string(field.key) + "`");
    });
  }

  template <IsRecord T>
  void read_array(T& out) {
    out = T{};
    ++pos_;  // '['
    bool ended = peek() == ']';
    std::size_t read_count = 0;
    for_each_field<T>([&](auto index, const auto& field) {
      // A separator is due between values, not before the first one.
      if (!ended && read_count > 0) {
        const char s = peek();
        if (s == ']') {
          // pos_ stays on the bracket, which is consumed after the walk.
          ended = true;
        } else if (s == ',') {
          ++pos_;
          if (peek() == ']') fail("trailing comma");
        } else {
          fail(s == '\0' ? "EOF while parsing a list" : "expected `,` or `]`");
        }
      }
      if (ended) {
        // The field keeps its value from T{}, and the walk goes on because a later field may still
        // refuse. For AppSettings, nine values leave the last four at their defaults.
        if (field.absent == Absent::kDefault) return;
        fail("invalid length " + std::to_string(index.value) + ", expected struct " + std::string(Record<T>::name) +
             " with " + std::to_string(field_count<T>) + " elements");
      }
      read(out.*(field.member));
      ++read_count;
    });
    const char s = peek();
    if (s == ']') {
      ++pos_;
      return;
    }
    if (s != ',') fail(s == '\0' ? "EOF while parsing a list" : "expected `,` or `]`");
    // Too many values: count them all for the message.
    std::size_t total = read_count;
    while (peek() == ',') {
      ++pos_;
      skip_value(1);
      ++total;
    }
    if (peek() != ']') fail("expected `,` or `]`");
    fail("invalid length " + std::to_string(total) + ", expected fewer elements in array");
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  unsigned read_hex4() {
    if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      // Shifted before each digit is added, so 20AC builds up as 2, 20, 20A, 20AC.
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return v;
  }

  unsigned read_unicode_escape() {
    const unsigned first = read_hex4();
    // Surrogates alone cannot be stored as valid UTF-8, so an unpaired one is refused on either
    // side of the pair.
    if (first >= 0xDC00 && first <= 0xDFFF) fail("lone trailing surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) return first;
    if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
    pos_ += 2;
    const unsigned second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail("lone leading surrogate in hex escape");
    // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the inverse of the split in
    // append_json_string.
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  // The reverse of decode_utf8: 0x20AC becomes E2 82 AC. Surrogates do not arrive here, since
  // read_unicode_escape refuses or combines them.
  static void append_code_point(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // The key read_object is working on; a nested record overwrites it.
  std::string key_;
  // Takes the texts that skip_value throws away.
  std::string scratch_;
};

// Checks the encoding, reads one value and requires that nothing but whitespace follows it.
// with_position is false for text the caller never saw, where a line and column would mean
// nothing.
template <class T>
Result<T> read_text(std::string_view text, bool with_position) {
  TextReader reader(text);
  try {
    // Comes before parsing, so bad encoding is reported even when a syntax error stands earlier in
    // the text.
    if (auto bad = first_invalid_utf8(text)) {
      throw ReadFailure{"invalid UTF-8", *bad + 1};
    }
    T value{};
    reader.read(value);
    if (!reader.at_end()) reader.fail("trailing characters");
    return value;
  } catch (const ReadFailure& failure) {
    if (!with_position) return fail(failure.message);
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(failure.pos, text.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t column = 0;
    for (std::size_t i = line_start; i < end; ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    }
    return fail(failure.message + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }
}

}  // namespace

AppData default_app_data() { return AppData{}; }

template <class T>
std::string to_compact_json(const T& value) {
  std::string out;
  {
    // The inner scope matters: the writer's destructor trims out to its real length, and that must
    // happen before out is returned.
    TextWriter writer(out, false);
    writer.write(value, 0);
  }
  return out;
}

template <class T>
std::string to_ascii_json(const T& value) {
  std::string out;
  if constexpr (std::is_same_v<T, AppData>) {
    // Room for the whole document at once: growing a text of tens of MiB step by step costs more
    // than writing it.
    std::size_t estimate = 4096 + value.balanceHistory.size() * 128;
    for (const auto& snapshot : value.snapshots) estimate += 1024 + snapshot.models.size() * 256;
    // Just an estimate; a larger document still grows through Buffer.
    out.reserve(estimate);
  }
  {
    TextWriter writer(out, false, true);
    writer.write(value, 0);
  }
  return out;
}

template <class T>
Result<T> from_json(const Json& value) {
  // Going through text makes Json values obey the same field rules as files. The replace handler
  // keeps dump from throwing on invalid UTF-8, and the position is left out because it would point
  // into this temporary text.
  return read_text<T>(value.dump(-1, ' ', false, Json::error_handler_t::replace), false);
}

template <class T>
Result<T> from_json_text(std::string_view text) {
  return read_text<T>(text, true);
}

template <class T>
Result<T> read_command_arg(const Json& args, std::string_view command, std::string_view key) {
  auto prefix = [&] { return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: "; };
  // A key that is present with null passes this test and is refused by from_json as a wrong kind.
  if (!args.is_object() || !args.contains(key)) {
    return fail(prefix() + "command " + std::string(command) + " missing required key " + std::string(key));
  }
  auto result = from_json<T>(args.at(std::string(key)));
  if (!result) return fail(prefix() + result.error());
  return result;
}

// The template bodies live in this source file, so each record needs these explicit instantiations
// for other sources to link against. to_json is an ordinary overload per type, not a template.
#define QB_RECORD_FUNCTIONS(T)                                                                    \
  Json to_json(const T& value) { return value_to_json(value); }                                   \
  template std::string to_compact_json<T>(const T&);                                              \
  template std::string to_ascii_json<T>(const T&);                                                \
  template Result<T> from_json<T>(const Json&);                                                   \
  template Result<T> from_json_text<T>(std::string_view);                                         \
  template Result<T> read_command_arg<T>(const Json&, std::string_view, std::string_view);

QB_RECORD_FUNCTIONS(ModelUsageSummary)
QB_RECORD_FUNCTIONS(BalanceSnapshot)
QB_RECORD_FUNCTIONS(AppSettings)
QB_RECORD_FUNCTIONS(Station)
QB_RECORD_FUNCTIONS(BalanceHistoryPoint)
QB_RECORD_FUNCTIONS(LocalStationReviewRecord)
QB_RECORD_FUNCTIONS(AppData)
QB_RECORD_FUNCTIONS(LowBalanceAlertItem)
QB_RECORD_FUNCTIONS(LowBalanceAlertPayload)
QB_RECORD_FUNCTIONS(PersistenceNotice)
QB_RECORD_FUNCTIONS(UpdateWindowPayload)
QB_RECORD_FUNCTIONS(ForceReminderPayload)
QB_RECORD_FUNCTIONS(AppDataImport)
QB_RECORD_FUNCTIONS(NewApiLoginInput)
QB_RECORD_FUNCTIONS(NewApiLoginOutput)
QB_RECORD_FUNCTIONS(SaveStationReviewRecordInput)

#undef QB_RECORD_FUNCTIONS

std::string to_file_json(const AppData& value) { return to_file_json(value, value.stations); }

// The stations come from the argument and value.stations is not looked at, so a caller can write a
// changed station list without copying the rest of the data.
std::string to_file_json(const AppData& value, const std::vector<Station>& stations) {
  std::string out = file_json_head(stations);
  std::vector<std::string> rest;
  file_json_rest(value, rest);
  for (const auto& piece : rest) out += piece;
  return out;
}

// The raw text repeats what write would put before field 0 at level 0, so the list itself is at
// level 1. The opening brace stays open until the last piece of file_json_rest.
std::string file_json_head(const std::vector<Station>& stations) {
  std::string out;
  {
    TextWriter writer(out, true);
    writer.raw("{\n  \"stations\": ");
    writer.write(stations, 1);
  }
  return out;
}

// Fills pieces with what follows the head: the front fields, up to four parts of the history, and
// the end. They form valid JSON only when appended to the head in that order. Strings already in
// pieces are cleared and reused.
void file_json_rest(const AppData& value, std::vector<std::string>& pieces) {
  // Field indexes of AppData: 0 stations, 1 settings, 2 snapshots, 3 securityNoticeAcknowledged,
  // 4 balanceHistory, 5 localStationReviews, 6 readForceReminderUpdatedAts.
  static_assert(field_count<AppData> == 7);
  const auto& history = value.balanceHistory;
  constexpr std::size_t kPointsPerPiece = 30000;
  constexpr std::size_t kMaxPieces = 4;
  // Rounded up and capped: 30000 points make one piece, 30001 make two, and from 90001 on there
  // are four.
  const std::size_t chunks =
      history.empty() ? 0 : std::min(kMaxPieces, (history.size() + kPointsPerPiece - 1) / kPointsPerPiece);
  // Sized before the threads start, since each of them writes to its own string in this vector and
  // the strings must not move meanwhile.
  pieces.resize(chunks + 2);

  {
    std::size_t estimate = 4096;
    for (const auto& snapshot : value.snapshots) estimate += 1024 + snapshot.models.size() * 256;
    pieces.front().clear();
    pieces.front().reserve(estimate);
    TextWriter writer(pieces.front(), true);
    // Indexes 1 to 3. Each gets its leading comma because the head has already written index 0.
    writer.write_fields(value, 0, 1, 4);
    // An empty history is closed at once; otherwise the bracket stays open until the last piece.
    writer.raw(history.empty() ? ",\n  \"balanceHistory\": []" : ",\n  \"balanceHistory\": [");
  }

  // The history is by far the longest part; its pieces are written side by side.
  auto write_chunk = [&](std::size_t chunk) {
    // Neighbouring chunks use the same expression for their shared edge, so no point is lost or
    // written twice. For 100001 points in four chunks the edges are 0, 25000, 50000, 75000 and
    // 100001.
    const std::size_t begin = history.size() * chunk / chunks;
    const std::size_t end = history.size() * (chunk + 1) / chunks;
    std::string& out = pieces[1 + chunk];
    out.clear();
    out.reserve((end - begin) * 160);
    TextWriter writer(out, true);
    std::size_t i = begin;
    history.for_each_in(begin, end, [&](const BalanceHistoryPoint& point) {
      // i is the index in the entire history, so only the first point of chunk 0 goes without a
      // comma and later chunks join on with theirs.
      writer.raw(i++ == 0 ? std::string_view("\n    ") : std::string_view(",\n    "));
      // Level 2 matches the four spaces written above: the history is at level 1, its points one
      // deeper.
      writer.write(point, 2);
    });
  };
  std::vector<std::thread> helpers;
  // Chunk 0 is left for the calling thread, so at most three helpers run.
  for (std::size_t chunk = 1; chunk < chunks; ++chunk) {
    try {
      helpers.emplace_back(write_chunk, chunk);
    } catch (const std::system_error&) {
      // When the thread cannot be started, the chunk is written here instead, with the same
      // result.
      write_chunk(chunk);
    }
  }
  if (chunks > 0) write_chunk(0);
  // The helpers use locals of this function by reference, so they must finish before it returns.
  for (auto& helper : helpers) helper.join();

  {
    std::string& out = pieces.back();
    out.clear();
    TextWriter writer(out, true);
    if (!history.empty()) writer.raw("\n  ]");
    // Indexes 5 and 6, followed by the brace that closes the one opened in file_json_head.
    writer.write_fields(value, 0, 5, 7);
    writer.raw("\n}");
  }
}

}  // namespace quibrelle
