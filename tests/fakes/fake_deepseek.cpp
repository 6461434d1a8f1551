/*
 * Plays three DeepSeek sites on local servers: the API with its balance, the platform with login,
 * summary and usage reports, and the chat site with its own login. The constructor fills in
 * default data and registers the routes; the setters replace that data, and since handlers read it
 * on each request, a change shows in the next reply. Both logins go through answer_login, which
 * hands out the account's token for that site, and the platform's data routes check it with
 * token_accepted. Data shared between the test and the server threads is guarded by one mutex.
 */
#include "fakes/fake_deepseek.hpp"

#include <httplib.h>

#include <string_view>

namespace quibrelle::fakes {
namespace {

constexpr const char* kSignInPage =
    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>DeepSeek</title></head>"
    "<body><div id=\"root\"></div></body></html>";

// Gives the token after "Bearer ", matched with its exact case and single blank. A missing header
// or another scheme gives an empty string, so callers must decide what empty means.
std::string bearer_of(const RecordedRequest& request) {
  const std::string auth = request.header("authorization");
  constexpr std::string_view prefix = "Bearer ";
  return auth.starts_with(prefix) ? auth.substr(prefix.size()) : std::string();
}

// Shared by the platform and the chat site. The two cookies are separate Set-Cookie entries
// because one such header carries one cookie. The login handlers do not check that they are sent
// back.
Reply sign_in_page() {
  Reply r;
  r.status = 200;
  r.body = kSignInPage;
  r.content_type = "text/html; charset=utf-8";
  r.headers.emplace_back("Set-Cookie", "HWWAFSESID=3b0d5e8a1c7f2e44a9; Path=/; HttpOnly");
  r.headers.emplace_back("Set-Cookie", "HWWAFSESTIME=1767225600000; Path=/");
  return r;
}

}  // namespace

FakeDeepseek::FakeDeepseek() {
  // The amounts are strings, and they add up: 10.00 granted and 100.00 topped up make 110.00.
  balance_infos_ = Json::array({Json{{"currency", "CNY"},
                                     {"total_balance", "110.00"},
                                     {"granted_balance", "10.00"},
                                     {"topped_up_balance", "100.00"}}});
  // Numbers and numeric strings are mixed on purpose of the reader's test: current_token is a
  // number, monthly_usage a string. The available estimate is the sum of both wallets, 44250000 +
  // 5000000 = 49250000.
  summary_ = Json{{"current_token", 10000000},
                  {"monthly_usage", "123456"},
                  {"total_usage", 987654},
                  {"normal_wallets", Json::array({Json{{"currency", "CNY"}, {"balance", "88.50"},
                                                       {"token_estimation", "44250000"}}})},
                  {"bonus_wallets", Json::array({Json{{"currency", "CNY"}, {"balance", "10.00"},
                                                      {"token_estimation", "5000000"}}})},
                  {"total_available_token_estimation", "49250000"},
                  {"monthly_costs", Json::array({Json{{"currency", "CNY"}, {"amount", "12.34"}}})},
                  {"monthly_token_usage", "2345678"}};
  // Empty reports give the usage routes a well-formed answer, {"total":[],"days":[]} inside the
  // envelope, before a test sets any data.
  amount_report_ = usage_report({}, {});
  cost_report_ = usage_report({}, {});

  // API endpoint.
  api.on("GET", "/user/balance", [this](const RecordedRequest& req) {
    std::lock_guard lock(mutex_);
    if (bearer_of(req) != api_key_) {
      return Reply::json(
          R"json({"error":{"message":"Authentication Fails, Your api key: ****8d90 is invalid","type":"authentication_error","param":null,"code":"invalid_request_error"}})json",
          401);
    }
    return Reply::json(Json{{"is_available", true}, {"balance_infos", balance_infos_}}.dump());
  });

  // Platform.
  platform.on("GET", "/sign_in", [](const RecordedRequest&) { return sign_in_page(); });
  // All three addresses are registered, but only the one equal to platform_login_path_ at the time
  // of the request logs in; the others answer 404. A test can thus move the login without
  // registering routes again.
  for (const char* path : {"/auth-api/v0/users", "/auth-api/v0/users/login", "/api/v0/users/login"}) {
    platform.on("POST", path, [this, path = std::string(path)](const RecordedRequest& req) {
      {
        // The block ends the lock before answer_login, which takes mutex_ itself.
        std::lock_guard lock(mutex_);
        if (path != platform_login_path_) {
          return Reply::json(R"json({"detail":"Not Found"})json", 404);
        }
      }
      return answer_login(req, false);
    });
  }
  platform.on("GET", "/api/v0/users/get_user_summary", [this](const RecordedRequest& req) {
    // token_accepted locks mutex_ on its own, so it has to run before the lock below is taken.
    if (!token_accepted(req)) {
      return Reply::json(R"json({"code":40003,"msg":"Authorization Failed (invalid token)","data":null})json", 401);
    }
    std::lock_guard lock(mutex_);
    return Reply::json(platform_envelope(summary_).dump());
  });
  for (const char* kind : {"amount", "cost"}) {
    // The handler outlives the loop, so it keeps its own copy of the kind.
    platform.on("GET", std::string("/api/v0/usage/") + kind, [this, kind = std::string(kind)](const RecordedRequest& req) {
      if (!token_accepted(req)) {
        return Reply::json(R"json({"code":40003,"msg":"Authorization Failed (invalid token)","data":null})json", 401);
      }
      std::lock_guard lock(mutex_);
      return Reply::json(platform_envelope(kind == "amount" ? amount_report_ : cost_report_).dump());
    });
  }

  // Chat site.
  chat.on("GET", "/sign_in", [](const RecordedRequest&) { return sign_in_page(); });
  chat.on("POST", "/api/v0/users/login", [this](const RecordedRequest& req) { return answer_login(req, true); });

  // A server stopped before its loop has started would never stop: answer one request on each so
  // that a test which sends nothing can still end.
  for (FakeServer* server : {&api, &platform, &chat}) {
    // No route is registered for this address, as any answer serves the purpose. The record is
    // cleared afterwards so that a test's request counts start at zero.
    httplib::Client client("127.0.0.1", server->port());
    client.set_connection_timeout(5);
    client.Get("/__ready");
    server->clear_requests();
  }
}

// Each entry has the form NAME=origin, ready to be put in the environment of the app under test;
// endpoints() gives the same three origins to code called directly.
std::vector<std::string> FakeDeepseek::app_environment() const {
  return {"QUIBRELLE_TEST_DEEPSEEK_API=" + api.origin(), "QUIBRELLE_TEST_DEEPSEEK_PLATFORM=" + platform.origin(),
          "QUIBRELLE_TEST_DEEPSEEK_CHAT=" + chat.origin()};
}

providers::deepseek::DeepseekEndpoints FakeDeepseek::endpoints(std::chrono::milliseconds timeout) const {
  providers::deepseek::DeepseekEndpoints e;
  e.api_origin = api.origin();
  e.platform_origin = platform.origin();
  e.chat_origin = chat.origin();
  e.timeout = timeout;
  return e;
}

void FakeDeepseek::set_api_key(std::string key) {
  std::lock_guard lock(mutex_);
  api_key_ = std::move(key);
}

void FakeDeepseek::set_balance_infos(Json balance_infos) {
  std::lock_guard lock(mutex_);
  balance_infos_ = std::move(balance_infos);
}

// Order matters when two accounts share a name: answer_login goes through them in the order added
// and settles on the first match.
void FakeDeepseek::add_account(FakeDeepseekAccount account) {
  std::lock_guard lock(mutex_);
  accounts_.push_back(std::move(account));
}

void FakeDeepseek::set_platform_login_path(std::string path) {
  std::lock_guard lock(mutex_);
  platform_login_path_ = std::move(path);
}

// Read by token_accepted on each request, so it also affects chat tokens that were handed out
// earlier.
void FakeDeepseek::set_chat_tokens_work_on_platform(bool accepted) {
  std::lock_guard lock(mutex_);
  chat_tokens_work_ = accepted;
}

void FakeDeepseek::set_summary(Json biz_data) {
  std::lock_guard lock(mutex_);
  summary_ = std::move(biz_data);
}

// Every kind other than "amount" replaces the cost report. Pass the bare data: the envelope is
// added when the reply is built.
void FakeDeepseek::set_usage_report(const std::string& kind, Json biz_data) {
  std::lock_guard lock(mutex_);
  (kind == "amount" ? amount_report_ : cost_report_) = std::move(biz_data);
}

// Builds the data that set_usage_report takes, with the same entry shape in the total and in each
// day. No sums are made, so the total need not match the days unless the caller sees to it.
Json FakeDeepseek::usage_report(const std::vector<FakeUsageEntry>& total, const std::vector<FakeUsageDay>& days) {
  auto entry_json = [](const FakeUsageEntry& e) {
    Json usage = Json::array();
    for (const auto& [type, amount] : e.usage) usage.push_back(Json{{"type", type}, {"amount", amount}});
    Json j = Json::object();
    // An entry without a model name leaves the key out instead of sending an empty string.
    if (!e.model.empty()) j["model"] = e.model;
    j["usage"] = std::move(usage);
    return j;
  };
  Json t = Json::array();
  for (const auto& e : total) t.push_back(entry_json(e));
  Json d = Json::array();
  for (const auto& day : days) {
    Json data = Json::array();
    for (const auto& e : day.data) data.push_back(entry_json(e));
    d.push_back(Json{{"date", day.date}, {"data", std::move(data)}});
  }
  return Json{{"total", std::move(t)}, {"days", std::move(d)}};
}

// Success is stated on two levels, an outer code and an inner biz_code, both 0, with the payload
// at data.biz_data.
Json FakeDeepseek::platform_envelope(Json biz_data) {
  return Json{{"code", 0},
              {"msg", ""},
              {"data", Json{{"biz_code", 0}, {"biz_msg", ""}, {"biz_data", std::move(biz_data)}}}};
}

// A login has one more level than platform_envelope: biz_data holds a code and msg of its own next
// to the user, so the token sits at data.biz_data.user.token.
Json FakeDeepseek::login_reply(const FakeDeepseekAccount& account, const std::string& token) {
  Json user{{"id", account.id},
            {"token", token},
            {"email", account.email},
            {"mobile_number", account.mobile},
            {"area_code", account.area_code},
            {"status", 0}};
  // Only a named account has a profile; one with an empty name shows how a reply without
  // id_profile is handled.
  if (!account.name.empty()) {
    user["id_profile"] = Json{{"provider", "WECHAT"}, {"id", "wx-" + account.id}, {"name", account.name},
                              {"picture", "https://static.example/avatar.png"}};
  }
  return Json{{"code", 0},
              {"msg", ""},
              {"data", Json{{"biz_code", 0}, {"biz_msg", ""},
                            {"biz_data", Json{{"code", 0}, {"msg", ""}, {"user", std::move(user)}}}}}};
}

// Serves both sites; `chat_site` selects which accounts exist there and which of their two tokens
// is returned. A body that is not a JSON object gets a 400 before any account is looked at.
Reply FakeDeepseek::answer_login(const RecordedRequest& request, bool chat_site) {
  auto body = parse_json(request.body);
  if (!body || !body->is_object()) {
    return Reply::json(R"json({"code":40001,"msg":"参数错误","data":null})json", 400);
  }
  // A field that is missing or not a string reads as empty, so a null email in a mobile login
  // counts as no email.
  auto text = [&](const char* key) {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string email = text("email"), mobile = text("mobile"), area = text("area_code"),
                    password = text("password");
  std::lock_guard lock(mutex_);
  for (const auto& account : accounts_) {
    const bool known = chat_site ? account.on_chat : account.on_platform;
    // An account with an email is found by that alone. One without is found by mobile number and
    // area code together, and only if the request gives no email.
    const bool same_name = !account.email.empty() ? email == account.email
                                                  : (email.empty() && mobile == account.mobile && area == account.area_code);
    if (!known || !same_name) continue;
    // A wrong password ends the search, so a later account with the same name is not tried, and
    // the reply is the same as for an unknown name.
    if (password != account.password) break;
    return Reply::json(login_reply(account, chat_site ? account.chat_token : account.platform_token).dump());
  }
  // The outer code is 0 even for a refused login; only biz_code 2 tells the caller that it failed.
  return Reply::json(
      R"json({"code":0,"msg":"","data":{"biz_code":2,"biz_msg":"PASSWORD_OR_USER_NAME_IS_WRONG","biz_data":null}})json");
}

// Platform tokens are accepted at all times, chat tokens only while chat_tokens_work_ is set. An
// empty token is turned away first, since it would otherwise equal the token of an account that
// was given none.
bool FakeDeepseek::token_accepted(const RecordedRequest& request) const {
  const std::string token = bearer_of(request);
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  for (const auto& account : accounts_) {
    if (token == account.platform_token) return true;
    if (chat_tokens_work_ && token == account.chat_token) return true;
  }
  return false;
}

}  // namespace quibrelle::fakes
