#pragma once
// DeepSeek's three sites on loopback, answering as the real ones do:
// - the API endpoint: GET /user/balance with "authorization: Bearer <API key>";
// - the platform: GET /sign_in (sets cookies), the account login (one of the paths the platform has
//   used answers, the others give 404), GET /api/v0/users/get_user_summary and the monthly usage
//   reports GET /api/v0/usage/amount and /api/v0/usage/cost, all behind "authorization: Bearer <token>";
// - the chat site: GET /sign_in and POST /api/v0/users/login, whose tokens the platform refuses
//   unless told otherwise.
// Accounts, balances, summaries and reports are configurable; scripted failures go through the
// servers' own queue()/on() (e.g. fake.platform.queue("GET", "/api/v0/usage/cost", Reply::text("", 502))).
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/providers/deepseek.hpp"
#include "fakes/fake_server.hpp"

namespace quibrelle::fakes {

struct FakeDeepseekAccount {
  std::string email;              // signs in by e-mail when not empty
  std::string mobile;             // or by mobile number with its area code
  std::string area_code = "+86";
  std::string password;
  std::string id = "6a1f0c9e-8d1b-4c55-9a3e-2f6b1d7c0e41";
  std::string name;               // profile name; empty: the reply has no id_profile
  std::string platform_token;     // what the platform's login returns and accepts
  std::string chat_token;         // what the chat site's login returns
  bool on_platform = true;        // the platform's own login knows the account
  bool on_chat = true;            // the chat site's login knows the account
};

struct FakeUsageEntry {
  std::string model;  // empty: the entry carries no "model" member
  std::vector<std::pair<std::string, std::string>> usage;  // type, amount text
};

struct FakeUsageDay {
  std::string date;  // "2026-01-05"
  std::vector<FakeUsageEntry> data;
};

class FakeDeepseek {
 public:
  FakeDeepseek();
  FakeDeepseek(const FakeDeepseek&) = delete;
  FakeDeepseek& operator=(const FakeDeepseek&) = delete;

  FakeServer api;
  FakeServer platform;
  FakeServer chat;

  // The environment that points a test build of the app at these three origins.
  std::vector<std::string> app_environment() const;

  // The three loopback origins. A test whose fake stalls on purpose gives a short time-out.
  providers::deepseek::DeepseekEndpoints endpoints(std::chrono::milliseconds timeout = kPatientTimeout) const;

  // API endpoint: the key it accepts and the balance_infos it reports.
  void set_api_key(std::string key);
  void set_balance_infos(Json balance_infos);

  // Platform and chat site.
  void add_account(FakeDeepseekAccount account);
  // The login path that answers on the platform; the other candidates give 404.
  void set_platform_login_path(std::string path);
  void set_chat_tokens_work_on_platform(bool accepted);
  // The `biz_data` of the account summary.
  void set_summary(Json biz_data);
  // The `biz_data` of a usage report; kind is "amount" or "cost".
  void set_usage_report(const std::string& kind, Json biz_data);

  // A report object ({"total": [...], "days": [...]}) in the platform's shape.
  static Json usage_report(const std::vector<FakeUsageEntry>& total, const std::vector<FakeUsageDay>& days);
  // {"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":<biz_data>}}
  static Json platform_envelope(Json biz_data);
  // The login reply the platform and the chat site send for an account and a token.
  static Json login_reply(const FakeDeepseekAccount& account, const std::string& token);

  static constexpr const char* kDefaultApiKey = "sk-5f0c2a9d41b84e7c9a6d3e1f2b7c8d90";

 private:
  Reply answer_login(const RecordedRequest& request, bool chat_site);
  bool token_accepted(const RecordedRequest& request) const;

  mutable std::mutex mutex_;
  std::string api_key_ = kDefaultApiKey;
  Json balance_infos_;
  std::vector<FakeDeepseekAccount> accounts_;
  std::string platform_login_path_ = "/auth-api/v0/users/login";
  bool chat_tokens_work_ = false;
  Json summary_;
  Json amount_report_;
  Json cost_report_;
};

}  // namespace quibrelle::fakes
