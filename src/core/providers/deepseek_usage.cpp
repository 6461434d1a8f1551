// The DeepSeek platform's monthly usage ("amount") and cost reports, read as generic JSON and
// turned into per-model rows and month and today totals.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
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

// data -> biz_data (or bizData when biz_data is absent) -> first element when an array.
const Json* report_object(const Json& reply) {
  const Json* data = member(reply, "data");
  if (!data) return nullptr;
  const Json* biz = member(*data, "biz_data");
  if (!biz) biz = member(*data, "bizData");
  if (!biz) return nullptr;
  if (biz->is_array()) {
    if (biz->empty()) return nullptr;
    return &(*biz)[0];
  }
  return biz;
}

const Json* total_entries(const Json& reply) {
  const Json* report = report_object(reply);
  return report ? array_member(*report, "total") : nullptr;
}

// The "data" list of the first day entry dated today (UTC+8), or nullptr.
const Json* today_entries(const Json& reply, std::int64_t now) {
  const Json* report = report_object(reply);
  const Json* days = report ? array_member(*report, "days") : nullptr;
  if (!days) return nullptr;
  const std::string today = detail::utc8_date_text(now);
  for (const Json& day : *days) {
    const Json* date = member(day, "date");
    if (date && date->is_string() && date->get_ref<const std::string&>() == today) {
      return array_member(day, "data");
    }
  }
  return nullptr;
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
  const Json* total = total_entries(reply);
  if (!total) return std::nullopt;

  PlatformUsageReport report;
  std::vector<std::pair<const std::string*, PlatformUsageTotals>> per_model;
  for (const Json& entry : *total) {
    const std::string* name = model_name(entry);
    PlatformUsageTotals own;
    for_each_usage_item(entry, [&](const std::string* type, double amount) {
      if (!type) return;
      add_usage(own, *type, amount);
      add_usage(report.month, *type, amount);
    });
    if (name) per_model.emplace_back(name, own);
  }

  if (const Json* today = today_entries(reply, detail::now_seconds(clock))) {
    for (const Json& element : *today) {
      for_each_usage_item(element, [&](const std::string* type, double amount) {
        if (type) add_usage(report.today, *type, amount);
      });
    }
  }

  report.models.reserve(per_model.size());
  for (const auto& [name, t] : per_model) {
    ModelUsageSummary row;
    row.modelName = *name;
    row.tokenUsed = t.prompt_tokens + t.prompt_cache_hit_tokens + t.prompt_cache_miss_tokens + t.response_tokens;
    row.count = t.requests;
    row.quota = row.tokenUsed;
    report.models.push_back(std::move(row));
  }
  sort_models(report.models, ModelOrderKey::tokenUsed);
  return report;
}

std::optional<PlatformCostTotals> parse_platform_cost_totals(const Json& reply, const Clock& clock) {
  const Json* total = total_entries(reply);
  if (!total) return std::nullopt;

  PlatformCostTotals costs;
  for (const Json& entry : *total) {
    const std::string* name = model_name(entry);
    double cost = 0;
    for_each_usage_item(entry, [&](const std::string* type, double amount) {
      if (!is_cost_item(type)) return;
      cost += amount;
      costs.month_cost += amount;
    });
    if (name) costs.model_costs[*name] = cost;
  }

  if (const Json* today = today_entries(reply, detail::now_seconds(clock))) {
    for (const Json& element : *today) {
      for_each_usage_item(element, [&](const std::string* type, double amount) {
        if (is_cost_item(type)) costs.today_cost += amount;
      });
    }
  }
  return costs;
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
