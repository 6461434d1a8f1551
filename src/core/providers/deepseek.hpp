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

#include "core/json.hpp"
#include "core/models.hpp"
#include "core/result.hpp"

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
// engine can be tested end to end).
DeepseekEndpoints current_endpoints();
void set_endpoints_for_testing(std::optional<DeepseekEndpoints> endpoints);

// Whole seconds since the Unix epoch; an empty clock means the system clock.
using Clock = std::function<std::int64_t()>;

// ---- Replies of the API endpoint and of the platform's account summary ----

struct DeepSeekBalanceInfo {
  std::string currency;
  std::string total_balance;
};

struct DeepSeekBalanceResponse {
  std::vector<DeepSeekBalanceInfo> balance_infos;
};

struct DeepSeekApiError {
  std::string message;
  std::string type;
  std::string code;
};

struct DeepSeekApiErrorEnvelope {
  DeepSeekApiError error;
};

struct DeepSeekWallet {
  std::string currency;
  std::string balance;
  std::string token_estimation;
};

struct DeepSeekCost {
  std::string currency;
  std::string amount;
};

struct DeepSeekUserSummary {
  std::int64_t current_token = 0;
  std::string monthly_usage;
  std::int64_t total_usage = 0;
  std::vector<DeepSeekWallet> normal_wallets;
  std::vector<DeepSeekWallet> bonus_wallets;
  std::string total_available_token_estimation;
  std::vector<DeepSeekCost> monthly_costs;
  std::string monthly_token_usage;
};

struct DeepSeekPlatformEnvelopeData {
  std::int64_t biz_code = 0;
  std::string biz_msg;
  std::optional<DeepSeekUserSummary> biz_data;
};

struct DeepSeekPlatformEnvelope {
  std::int64_t code = 0;
  std::string msg;
  std::optional<DeepSeekPlatformEnvelopeData> data;
};

struct ApiBalance {
  double balance = 0;
  std::string currency;
};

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

// ---- Login replies ----

struct LoginIdProfile {
  std::string name;
};

struct LoginUser {
  std::string id;
  std::string token;
  std::string email;
  std::string mobile_number;
  std::optional<LoginIdProfile> id_profile;
};

struct LoginBizData {
  std::int64_t code = 0;
  std::string msg;
  std::optional<LoginUser> user;
};

struct LoginEnvelopeData {
  std::int64_t biz_code = 0;
  std::string biz_msg;
  std::optional<LoginBizData> biz_data;
};

struct LoginEnvelope {
  std::int64_t code = 0;
  std::string msg;
  std::optional<LoginEnvelopeData> data;
};

struct DeepSeekLoginResult {
  std::string token;
  std::string name;
};

struct LoginUsername {
  std::string email;
  std::string mobile;
  std::string area_code;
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
