#pragma once
// The records of DeepSeek's replies and the strict readers that turn reply texts into them.
// A reader refuses a member of the wrong kind, a declared member given twice and anything after
// the JSON value; members it does not declare are skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace quibrelle::providers::deepseek {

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

// Each reads a whole reply text; the error is the JSON reader's description of the fault.
Result<DeepSeekBalanceResponse> read_balance_response(std::string_view text);
Result<DeepSeekApiErrorEnvelope> read_api_error_envelope(std::string_view text);
Result<DeepSeekPlatformEnvelope> read_platform_envelope(std::string_view text);
Result<LoginEnvelope> read_login_envelope(std::string_view text);

}  // namespace quibrelle::providers::deepseek
