// The DeepSeek platform's monthly usage ("amount") and cost reports, read as generic JSON and
// turned into per-model rows and month and today totals.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/providers/deepseek.hpp"
#include "core/providers/deepseek_text.hpp"
#include "core/providers/model_order.hpp"

namespace quibrelle::providers::deepseek {
namespace detail {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::int64_t now_seconds(const Clock& clock) {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Utc8Date utc8_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const std::int64_t shifted = unix_seconds > INT64_MAX - 28800 ? INT64_MAX : unix_seconds + 28800;
  const sys_days day = floor<days>(sys_seconds{seconds{shifted}});
  const year_month_day ymd{day};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

std::string utc8_date_text(std::int64_t unix_seconds) {
  const Utc8Date d = utc8_date(unix_seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}

}  // namespace detail

namespace {

// Optional sign, digits with an optional fraction (or a fraction alone), optional exponent.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Roughly the power of ten of a literal that passed is_decimal_literal: negative for values below 1.
long long decimal_magnitude(std::string_view s) {
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  long long magnitude = 0;
  bool seen_nonzero = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; !seen_nonzero && i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (s[i] != '0') seen_nonzero = true;
      else --magnitude;
    }
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    long long exponent = 0;
    bool negative = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size(); ++i) exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

// The amount of a usage item: its text read as a number; anything else counts as 0.
double item_amount(const Json& item) {
  if (!item.is_object()) return 0;
  auto it = item.find("amount");
  if (it == item.end() || !it->is_string()) return 0;
  auto parsed = parse_number_text(it->get_ref<const std::string&>());
  return parsed ? *parsed : 0;
}

// The item's type text, or nullptr when it has none.
const std::string* item_type(const Json& item) {
  if (!item.is_object()) return nullptr;
  auto it = item.find("type");
  if (it == item.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const Json* array_member(const Json& v, const char* key) {
  const Json* m = member(v, key);
  return m && m->is_array() ? m : nullptr;
}

// Which object of a report reply holds its lists: data -> biz_data (or bizData when biz_data is
// absent) -> its first element when it is an array. `key` names the member it came from.
struct ReportPlace {
  const Json* report = nullptr;
  std::string_view key;
};

ReportPlace report_object(const Json& reply) {
  const Json* data = member(reply, "data");
  if (!data) return {};
  std::string_view key = "biz_data";
  const Json* biz = member(*data, "biz_data");
  if (!biz) {
    key = "bizData";
    biz = member(*data, "bizData");
  }
  if (!biz) return {};
  if (biz->is_array()) {
    if (biz->empty()) return {};
    return {&(*biz)[0], key};
  }
  return {biz, key};
}

const std::string* model_name(const Json& entry) {
  const Json* m = member(entry, "model");
  if (!m || !m->is_string() || m->get_ref<const std::string&>().empty()) return nullptr;
  return &m->get_ref<const std::string&>();
}

void add_usage(PlatformUsageTotals& totals, const std::string& type, double amount) {
  if (type == "PROMPT_TOKEN") {
    totals.prompt_tokens += amount;
  } else if (type == "PROMPT_CACHE_HIT_TOKEN") {
    totals.prompt_cache_hit_tokens += amount;
  } else if (type == "PROMPT_CACHE_MISS_TOKEN") {
    totals.prompt_cache_miss_tokens += amount;
  } else if (type == "RESPONSE_TOKEN") {
    totals.response_tokens += amount;
  } else if (type == "REQUEST") {
    totals.requests += amount;
  }
}

// Calls f(type or nullptr, amount) for every item of the value's "usage" list.
template <class F>
void for_each_usage_item(const Json& holder, F&& f) {
  const Json* usage = array_member(holder, "usage");
  if (!usage) return;
  for (const Json& item : *usage) f(item_type(item), item_amount(item));
}

bool is_cost_item(const std::string* type) { return type == nullptr || *type != "REQUEST"; }

// What a report keeps of its two lists, one element at a time: "total" (one entry per model) and
// "days" (the first day dated today counts). Both report kinds read the same lists; the usage
// report sums the token kinds and requests, the cost report the amounts of everything but requests.
class ReportTally {
 public:
  ReportTally(bool costs, std::string today) : costs_(costs), today_(std::move(today)) {}

  void restart_total() {
    models_.clear();
    models_.shrink_to_fit();
    model_costs_.clear();
    name_bytes_ = 0;
    month_ = {};
    month_cost_ = 0;
  }
  void restart_days() {
    today_found_ = false;
    today_totals_ = {};
    today_cost_ = 0;
  }

  void add_total(const Json& entry) {
    const std::string* name = model_name(entry);
    PlatformUsageTotals own;
    double cost = 0;
    for_each_usage_item(entry, [&](const std::string* type, double amount) {
      if (costs_) {
        if (!is_cost_item(type)) return;
        cost += amount;
        month_cost_ += amount;
      } else {
        if (!type) return;
        add_usage(own, *type, amount);
        add_usage(month_, *type, amount);
      }
    });
    if (!name) return;
    if (name->size() >= 16) name_bytes_ += allocation_size(name->size() + 1);
    if (costs_) {
      model_costs_[*name] = cost;
    } else {
      if (models_.size() == models_.capacity()) models_.reserve(std::max<std::size_t>(8, models_.capacity() * 2));
      models_.emplace_back(*name, own);
    }
  }

  void add_day(const Json& day) {
    if (today_found_) return;
    const Json* date = member(day, "date");
    if (!date || !date->is_string() || date->get_ref<const std::string&>() != today_) return;
    today_found_ = true;
    const Json* entries = array_member(day, "data");
    if (!entries) return;
    for (const Json& element : *entries) {
      for_each_usage_item(element, [&](const std::string* type, double amount) {
        if (costs_) {
          if (is_cost_item(type)) today_cost_ += amount;
        } else if (type) {
          add_usage(today_totals_, *type, amount);
        }
      });
    }
  }

  // The memory it holds (allocator blocks), with room for the next growth and the ordering.
  std::size_t memory() const {
    // A map node: the tree's links and colour, the name and the figure.
    constexpr std::size_t kNode = 4 * sizeof(void*) + sizeof(std::pair<const std::string, double>);
    return vector_cost(models_.capacity(), sizeof(models_[0])) + (model_costs_.size() + 1) * allocation_size(kNode) +
           name_bytes_;
  }

  PlatformUsageReport usage_report() {
    PlatformUsageReport report;
    report.month = month_;
    report.today = today_totals_;
    report.models.reserve(models_.size());
    for (auto& [name, t] : models_) {
      ModelUsageSummary row;
      row.modelName = std::move(name);
      row.tokenUsed = t.prompt_tokens + t.prompt_cache_hit_tokens + t.prompt_cache_miss_tokens + t.response_tokens;
      row.count = t.requests;
      row.quota = row.tokenUsed;
      report.models.push_back(std::move(row));
    }
    models_.clear();
    sort_models(report.models, ModelOrderKey::tokenUsed);
    return report;
  }

  PlatformCostTotals cost_totals() {
    PlatformCostTotals totals;
    totals.model_costs = std::move(model_costs_);
    totals.month_cost = month_cost_;
    totals.today_cost = today_cost_;
    return totals;
  }

 private:
  bool costs_;
  std::string today_;
  std::vector<std::pair<std::string, PlatformUsageTotals>> models_;
  std::map<std::string, double> model_costs_;
  std::size_t name_bytes_ = 0;
  PlatformUsageTotals month_, today_totals_;
  double month_cost_ = 0, today_cost_ = 0;
  bool today_found_ = false;
};

// A report's lists read from the document (as a caller that parsed it hands it over).
ReportTally tally_document(const Json& reply, bool costs, const Clock& clock, bool& found) {
  ReportTally tally(costs, detail::utc8_date_text(detail::now_seconds(clock)));
  const ReportPlace place = report_object(reply);
  const Json* total = place.report ? array_member(*place.report, "total") : nullptr;
  found = total != nullptr;
  if (!found) return tally;
  for (const Json& entry : *total) tally.add_total(entry);
  if (const Json* days = array_member(*place.report, "days")) {
    for (const Json& day : *days) tally.add_day(day);
  }
  return tally;
}

// Reads the lists of a report reply one element at a time, each into the tally of the member it
// stands under (biz_data or bizData): which one counts is decided once the document is read, as
// report_object() decides it. A list given again (a repeated key, whose last value counts) starts
// its tally anew.
class ReportStream : public JsonArrayStream {
 public:
  ReportStream(bool costs, const std::string& today) : biz_data_(costs, today), biz_data_camel_(costs, today) {}

  bool takes(JsonPath path) const override { return list_of(path) != List::none; }

  void begin(JsonPath path) override {
    ReportTally& tally = tally_of(path);
    if (list_of(path) == List::total) {
      tally.restart_total();
    } else {
      tally.restart_days();
    }
  }

  std::size_t take(JsonPath path, const Json& element) override {
    ReportTally& tally = tally_of(path);
    if (list_of(path) == List::total) {
      tally.add_total(element);
    } else {
      tally.add_day(element);
    }
    return biz_data_.memory() + biz_data_camel_.memory();
  }

  ReportTally& tally_for(std::string_view key) { return key == "biz_data" ? biz_data_ : biz_data_camel_; }

 private:
  enum class List { none, total, days };

  // data -> biz_data | bizData -> (0 ->) total | days
  static List list_of(JsonPath path) {
    if (path.size() != 3 && path.size() != 4) return List::none;
    if (!path[0].is("data") || !(path[1].is("biz_data") || path[1].is("bizData"))) return List::none;
    if (path.size() == 4 && !path[2].is(std::size_t{0})) return List::none;
    if (path.back().is("total")) return List::total;
    if (path.back().is("days")) return List::days;
    return List::none;
  }
  ReportTally& tally_of(JsonPath path) { return tally_for(path[1].key); }

  ReportTally biz_data_;
  ReportTally biz_data_camel_;
};

// Parses a report reply with its lists streamed; none when it holds no "total" list.
Result<ReportTally*> read_report(std::string_view text, ReportStream& stream) {
  auto parsed = parse_json(text, JsonParseOptions{.max_cost_bytes = kMaxReplyDocumentBytes}, stream);
  if (!parsed) return fail(std::move(parsed.error()));
  const ReportPlace place = report_object(*parsed);
  if (!place.report || !array_member(*place.report, "total")) return nullptr;
  ReportTally& tally = stream.tally_for(place.key);
  // Lists that stand where no stream looks (never, as the paths go) are read from the document.
  if (const Json* total = array_member(*place.report, "total"); total && !total->empty()) {
    tally.restart_total();
    for (const Json& entry : *total) tally.add_total(entry);
  }
  if (const Json* days = array_member(*place.report, "days"); days && !days->empty()) {
    tally.restart_days();
    for (const Json& day : *days) tally.add_day(day);
  }
  return &tally;
}

}  // namespace

Result<double> parse_number_text(std::string_view text) {
  std::string_view s = detail::trim_ws(text);
  if (s.empty()) return fail("cannot parse float from empty string");
  if (!is_decimal_literal(s)) return fail("invalid float literal");
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero, as the usual readers have it; too large would be an
    // infinity, which no figure may hold.
    if (decimal_magnitude(s) < 0) return s.front() == '-' ? -0.0 : 0.0;
    return fail("number out of range");
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) return fail("invalid float literal");
  if (!std::isfinite(value)) return fail("number out of range");
  return value;
}

std::optional<PlatformUsageReport> parse_platform_usage_totals(const Json& reply, const Clock& clock) {
  bool found = false;
  ReportTally tally = tally_document(reply, /*costs=*/false, clock, found);
  if (!found) return std::nullopt;
  return tally.usage_report();
}

std::optional<PlatformCostTotals> parse_platform_cost_totals(const Json& reply, const Clock& clock) {
  bool found = false;
  ReportTally tally = tally_document(reply, /*costs=*/true, clock, found);
  if (!found) return std::nullopt;
  return tally.cost_totals();
}

Result<std::optional<PlatformUsageReport>> read_platform_usage_totals(std::string_view text, const Clock& clock) {
  ReportStream stream(/*costs=*/false, detail::utc8_date_text(detail::now_seconds(clock)));
  auto tally = read_report(text, stream);
  if (!tally) return fail(std::move(tally.error()));
  if (!*tally) return std::optional<PlatformUsageReport>();
  return std::optional<PlatformUsageReport>((*tally)->usage_report());
}

Result<std::optional<PlatformCostTotals>> read_platform_cost_totals(std::string_view text, const Clock& clock) {
  ReportStream stream(/*costs=*/true, detail::utc8_date_text(detail::now_seconds(clock)));
  auto tally = read_report(text, stream);
  if (!tally) return fail(std::move(tally.error()));
  if (!*tally) return std::optional<PlatformCostTotals>();
  return std::optional<PlatformCostTotals>((*tally)->cost_totals());
}

void merge_platform_costs(std::vector<ModelUsageSummary>& rows, const PlatformCostTotals& costs) {
  if (rows.empty() || costs.model_costs.empty()) return;
  for (ModelUsageSummary& row : rows) {
    auto it = costs.model_costs.find(row.modelName);
    if (it == costs.model_costs.end()) continue;
    const double c = it->second;
    row.quota = c;
    row.quotaUsd = c;
    row.ratio = row.tokenUsed > 0 ? c / row.tokenUsed : 0;
  }
  // Rows without a cost (all at 0) keep their order by tokens.
  if (rows.size() >= 2) sort_models(rows, ModelOrderKey::quotaUsd);
}

}  // namespace quibrelle::providers::deepseek
