#pragma once
// DeepSeek stations: the balance of an API key, the account summary and monthly usage and cost
// reports of the DeepSeek platform, and the account login (platform first, chat site as fallback).
//
// A DeepSeek station never uses its own address: every request goes to one of three fixed origins
// (API endpoint, platform, chat site). They are build settings; tests point them at loopback fakes
// through DeepseekEndpoints.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/store/models.hpp"
#include "core/providers/deepseek_records.hpp"
#include "core/base/result.hpp"

namespace quibrelle::providers::deepseek {

// Where the DeepSeek requests go and how long each may take.
struct DeepseekEndpoints {
  std::string api_origin;
  std::string platform_origin;
  std::string chat_origin;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};

  // The origins compiled into this build, with the 20-second time-out.
  static DeepseekEndpoints from_build();
};

// The endpoints used when a caller passes none: the build settings, unless a test has put its
// loopback fakes in their place (so that code reaching DeepSeek through the dispatch or the refresh
// engine can be tested end to end). Only a test build honours the override.
DeepseekEndpoints current_endpoints();
void set_endpoints_for_testing(std::optional<DeepseekEndpoints> endpoints);

// Whole seconds since the Unix epoch; an empty clock means the system clock.
using Clock = std::function<std::int64_t()>;

// ---- Monthly usage and cost reports ----

struct PlatformUsageTotals {
  double prompt_tokens = 0;
  double prompt_cache_hit_tokens = 0;
  double prompt_cache_miss_tokens = 0;
  double response_tokens = 0;
  double requests = 0;
};

struct PlatformUsageReport {
  std::vector<ModelUsageSummary> models;  // largest tokenUsed first
  PlatformUsageTotals month;
  PlatformUsageTotals today;
};

struct PlatformCostTotals {
  std::map<std::string, double> model_costs;
  double month_cost = 0;
  double today_cost = 0;
};

// ---- Snapshot ----

// The DeepSeek station's snapshot: "login" mode reads the platform, any other mode the API key's
// balance.
Result<BalanceSnapshot> fetch(const Station& station, const DeepseekEndpoints& endpoints = current_endpoints(),
                              const Clock& clock = {});

Result<ApiBalance> fetch_api_balance(std::string_view api_key,
                                     const DeepseekEndpoints& endpoints = current_endpoints());
// The first "CNY" entry, else the first entry; none for an empty list.
const DeepSeekBalanceInfo* pick_balance_info(const std::vector<DeepSeekBalanceInfo>& infos);

Result<DeepSeekUserSummary> fetch_platform_summary(std::string_view token,
                                                   const DeepseekEndpoints& endpoints = current_endpoints());
double wallet_balance_total(const DeepSeekUserSummary& summary);

// kind is "amount" or "cost".
Result<Json> fetch_platform_usage_cost(std::string_view kind, std::string_view token, int month, int year,
                                       const DeepseekEndpoints& endpoints = current_endpoints());
std::optional<PlatformUsageReport> parse_platform_usage_totals(const Json& reply, const Clock& clock = {});
std::optional<PlatformCostTotals> parse_platform_cost_totals(const Json& reply, const Clock& clock = {});
// A report's whole reply text read the way the snapshot reads it: its "total" and "days" lists one
// element at a time into the totals (never held all at once as a document). None when the reply
// holds no "total" list; the error is the JSON reader's.
Result<std::optional<PlatformUsageReport>> read_platform_usage_totals(std::string_view text, const Clock& clock = {});
Result<std::optional<PlatformCostTotals>> read_platform_cost_totals(std::string_view text, const Clock& clock = {});
// Puts each model's month cost into its rows and reorders them by cost, largest first.
void merge_platform_costs(std::vector<ModelUsageSummary>& rows, const PlatformCostTotals& costs);

// A decimal number written as text: trimmed, then read; infinities and not-a-number are refused.
Result<double> parse_number_text(std::string_view text);

// ---- Login ----

Result<DeepSeekLoginResult> login(std::string_view login_name, std::string_view password,
                                  const DeepseekEndpoints& endpoints = current_endpoints());
Result<DeepSeekLoginResult> login_platform(std::string_view login_name, std::string_view password,
                                           const DeepseekEndpoints& endpoints = current_endpoints());
Result<DeepSeekLoginResult> login_chat(std::string_view login_name, std::string_view password,
                                       const DeepseekEndpoints& endpoints = current_endpoints());

LoginUsername normalize_login_username(std::string_view login_name);
std::string random_device_id();
std::string login_display_name(const LoginUser& user);
std::optional<DeepSeekLoginResult> extract_token_and_name_from_json(const Json& reply);
// Depth-first search for a member "token" holding a long enough text.
std::optional<std::string> walk(const Json& value);

}  // namespace quibrelle::providers::deepseek
