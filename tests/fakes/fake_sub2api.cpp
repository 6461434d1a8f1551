/*
 * Answers a site's login, profile, statistics, settings and model endpoints from accounts and
 * switches kept in memory. The constructor registers a handler for each route; a login gets its
 * token from issue_token, which records it in tokens_, and the account endpoints hand their
 * request to authenticate, which turns the token back into a copy of the account. Handlers and
 * setters share their state under mutex_, which is not recursive: issue_token and delayed expect
 * it held, while authenticate takes it itself and must be called without it. An account has to be
 * added before a login or token_for can find it.
 */
#include "fakes/fake_sub2api.hpp"

#include <nlohmann/json.hpp>

#include <ctime>

namespace quibrelle::fakes {
namespace {

using OJson = nlohmann::ordered_json;

// The ordered JSON type writes keys in the order given, so bodies come out as code, message, data.
Reply ok(const OJson& data) {
  OJson body = {{"code", 0}, {"message", "success"}, {"data", data}};
  return Reply::json(body.dump());
}

// A service error: sent with its HTTP status, the status again as "code", and a reason code.
Reply service_error(int status, const std::string& reason, const std::string& message) {
  OJson body = {{"code", status}, {"message", message}, {"reason", reason}};
  return Reply::json(body.dump(), status);
}

// The token middleware's refusal: a text "code" and 401.
Reply token_error(const std::string& code, const std::string& message) {
  OJson body = {{"code", code}, {"message", message}};
  return Reply::json(body.dump(), 401);
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Old bits are not cleared: they shift out at the top, and the 0x3F mask picks the six wanted.
  // `count` is how many low bits are still unwritten: 0, 2 or 4 after each byte.
  std::uint32_t bits = 0;
  int count = 0;
  // Read as unsigned, since a negative char would set the high bits when or-ed in.
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3F];
    }
  }
  // Left-over bits are padded with zeros on the right. The single byte 0x4D first gives 77 >> 2 =
  // 19, "T"; two bits remain, and (77 << 4) & 0x3F = 16 gives "Q", so the result is "TQ".
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
  return out;
}

FakeSub2Api::FakeSub2Api() {
  server_.on("POST", "/api/v1/auth/login", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    // The limiter answers before the counter, so login_count leaves these attempts out. Its body
    // has no "code" member, unlike the service errors below.
    if (login_limited_) {
      return delayed(Reply::json(R"({"error":"rate limit exceeded","message":"Too many requests, please try again later"})", 429));
    }
    // Counts each attempt that passes the limiter, including malformed and refused ones.
    ++logins_;
    // With exceptions switched off, a body that is not JSON comes back as a discarded value, which
    // the next check turns into a 400.
    auto body = OJson::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("email") || !body["email"].is_string() ||
        !body.contains("password") || !body["password"].is_string()) {
      return delayed(service_error(400, "BAD_REQUEST", "Invalid request: email and password are required"));
    }
    // Checked before the credentials, so a missing token hides a wrong password. Any non-empty
    // text is accepted.
    if (turnstile_ && (!body.contains("turnstile_token") || !body["turnstile_token"].is_string() ||
                       body["turnstile_token"].get<std::string>().empty())) {
      return delayed(service_error(400, "TURNSTILE_VERIFICATION_FAILED", "turnstile verification failed"));
    }
    auto it = accounts_.find(body["email"].get<std::string>());
    // An unknown address and a wrong password get the same reply, so a client cannot tell them
    // apart.
    if (it == accounts_.end() || it->second.password != body["password"].get<std::string>()) {
      return delayed(service_error(401, "INVALID_CREDENTIALS", "invalid email or password"));
    }
    // A reference into the map is enough here, because mutex_ stays held until the reply is built.
    const Sub2ApiAccount& account = it->second;
    if (!account.active) return delayed(service_error(403, "USER_NOT_ACTIVE", "user is not active"));
    // The password has already matched at this point, yet no access token is issued or recorded.
    if (account.require_2fa) {
      std::string masked = account.email;
      if (auto at = masked.find('@'); at != std::string::npos && at > 1) masked.replace(1, at - 1, "***");
      OJson data = {{"requires_2fa", true},
                    {"temp_token", "tmp_" + std::to_string(next_token_++) + "_login_step"},
                    {"user_email_masked", masked}};
      return delayed(ok(data));
    }
    OJson user = {{"id", account.id}, {"email", account.email}};
    user["username"] = account.username ? OJson(*account.username) : OJson(nullptr);
    user["role"] = "user";
    user["balance"] = account.balance;
    user["concurrency"] = 5;
    user["status"] = "active";
    // Must come before the refresh token below, since issue_token advances next_token_. On a fresh
    // instance the first login gets token_version 1 and then "rt_2_opaque".
    OJson data = {{"access_token", issue_token(account)}};
    if (!older_) {
      data["refresh_token"] = "rt_" + std::to_string(next_token_) + "_opaque";
      data["expires_in"] = lifetime_;
    }
    data["token_type"] = "Bearer";
    data["user"] = user;
    return delayed(ok(data));
  });

  server_.on("GET", "/api/v1/auth/me", [this](const RecordedRequest& r) {
    Reply refused;
    // Called before the lock is taken, because authenticate locks mutex_ itself and would deadlock
    // otherwise. The account is a copy, so an update in between does not change this reply; the
    // later lock covers the settings read below.
    auto account = authenticate(r, refused);
    std::lock_guard lock(mutex_);
    if (!account) return delayed(refused);
    OJson data = {{"id", account->id}, {"email", account->email}};
    data["username"] = account->username ? OJson(*account->username) : OJson(nullptr);
    data["notes"] = "";
    data["role"] = "user";
    data["balance"] = account->balance;
    data["concurrency"] = 5;
    data["status"] = "active";
    data["allowed_groups"] = nullptr;
    data["created_at"] = "2025-01-01T00:00:00+08:00";
    return delayed(ok(data));
  });

  server_.on("GET", "/api/v1/usage/dashboard/stats", [this](const RecordedRequest& r) {
    Reply refused;
    auto account = authenticate(r, refused);
    std::lock_guard lock(mutex_);
    if (!account) return delayed(refused);
    const Sub2ApiStats& s = account->stats;
    OJson data = {{"total_api_keys", 2},
                  {"active_api_keys", 1},
                  {"total_requests", s.total_requests},
                  {"total_input_tokens", 0},
                  {"total_output_tokens", 0},
                  {"total_tokens", s.total_tokens},
                  {"total_cost", s.total_cost},
                  {"total_actual_cost", s.total_actual_cost},
                  {"today_requests", s.today_requests},
                  {"today_input_tokens", s.today_input_tokens},
                  {"today_output_tokens", s.today_output_tokens},
                  {"today_tokens", s.today_tokens},
                  {"today_cost", s.today_cost},
                  {"today_actual_cost", s.today_actual_cost},
                  {"average_duration_ms", s.average_duration_ms}};
    // The members are left out entirely for an older release, not sent as zero or null.
    if (!older_) {
      data["rpm"] = s.rpm;
      data["tpm"] = s.tpm;
    }
    return delayed(ok(data));
  });

  // Needs no token, so clients can read it before logging in.
  server_.on("GET", "/api/v1/settings/public", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    OJson data = {{"registration_enabled", false}, {"email_verify_enabled", false}};
    data["site_name"] = site_name_ ? OJson(*site_name_) : OJson(nullptr);
    data["site_logo"] = "";
    data["site_subtitle"] = "AI API Gateway";
    data["api_base_url"] = "";
    data["version"] = "0.1.50";
    return delayed(ok(data));
  });

  server_.on("GET", "/api/v1/usage/dashboard/models", [this](const RecordedRequest& r) {
    Reply refused;
    auto account = authenticate(r, refused);
    std::lock_guard lock(mutex_);
    if (!account) return delayed(refused);
    OJson models = OJson::array();
    // The rows do not depend on the requested range; the two dates are merely echoed back in the
    // reply.
    for (const auto& m : account->models) {
      models.push_back({{"model", m.model},
                        {"requests", m.requests},
                        {"input_tokens", 0},
                        {"output_tokens", 0},
                        {"total_tokens", m.total_tokens},
                        {"cost", m.cost},
                        {"actual_cost", m.actual_cost}});
    }
    // Older releases send null, not an empty list, for a range without usage.
    OJson data = {{"models", models.empty() && older_ ? OJson(nullptr) : models},
                  {"start_date", r.param("start_date")},
                  {"end_date", r.param("end_date")}};
    return delayed(ok(data));
  });
}

void FakeSub2Api::add_account(Sub2ApiAccount account) {
  std::lock_guard lock(mutex_);
  // The address is copied as the key before the assignment moves the account's contents. An
  // account with the same address is replaced.
  accounts_[account.email] = std::move(account);
}

// `change` runs with mutex_ held, so it must not call back into this object. An unknown address
// throws std::out_of_range. The map key stays as it was even if `change` edits the email.
void FakeSub2Api::update_account(const std::string& email, const std::function<void(Sub2ApiAccount&)>& change) {
  std::lock_guard lock(mutex_);
  change(accounts_.at(email));
}

void FakeSub2Api::set_site_name(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  site_name_ = std::move(name);
}

void FakeSub2Api::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

// Affects tokens issued from now on. The lifetime is only announced to clients: authenticate goes
// by the `expired` flag and does not read "exp".
void FakeSub2Api::set_token_lifetime(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  lifetime_ = seconds;
}

void FakeSub2Api::expire_tokens() {
  std::lock_guard lock(mutex_);
  // Entries are flagged, not erased, so their next use reports TOKEN_EXPIRED and not
  // INVALID_TOKEN.
  for (auto& [token, state] : tokens_) state.expired = true;
}

void FakeSub2Api::set_token_uses(int uses) {
  std::lock_guard lock(mutex_);
  // The limit is read at each request, so it also applies to tokens already issued. Uses are not
  // counted while it is 0.
  token_uses_ = uses;
}

void FakeSub2Api::set_turnstile_required(bool required) {
  std::lock_guard lock(mutex_);
  turnstile_ = required;
}

void FakeSub2Api::set_login_rate_limited(bool limited) {
  std::lock_guard lock(mutex_);
  login_limited_ = limited;
}

void FakeSub2Api::set_older_release(bool older) {
  std::lock_guard lock(mutex_);
  older_ = older;
}

// Skips the password, active and two-step checks and does not raise login_count. Throws
// std::out_of_range for an unknown address.
std::string FakeSub2Api::token_for(const std::string& email) {
  std::lock_guard lock(mutex_);
  return issue_token(accounts_.at(email));
}

int FakeSub2Api::login_count() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

Reply FakeSub2Api::delayed(Reply reply) const {
  // The wait is only noted on the reply, so mutex_ is not held for its length by this call.
  reply.delay = delay_;
  return reply;
}

std::string FakeSub2Api::issue_token(const Sub2ApiAccount& account) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  OJson header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // The running token_version keeps two tokens for one account distinct even within the same
  // second; equal texts would share one entry in tokens_.
  OJson claims = {{"user_id", account.id},
                  {"email", account.email},
                  {"role", "user"},
                  {"token_version", next_token_++},
                  {"exp", now + lifetime_},
                  {"iat", now}};
  // The last part is fixed text. A token is recognised by its whole text being in tokens_, not by
  // a signature.
  std::string token = base64url(header.dump()) + "." + base64url(claims.dump()) + ".c2lnbmF0dXJlLW5vdC1jaGVja2Vk";
  // Stores the address, not the account, so later requests see the account as updated since.
  tokens_[token] = Token{account.email, 0, false};
  return token;
}

std::optional<Sub2ApiAccount> FakeSub2Api::authenticate(const RecordedRequest& request, Reply& refused) {
  std::lock_guard lock(mutex_);
  const std::string header = request.header("authorization");
  if (header.empty()) {
    refused = token_error("UNAUTHORIZED", "Authorization header is required");
    return std::nullopt;
  }
  // rfind from position 0 tests for a prefix; the match is case-sensitive. substr(7) below then
  // drops exactly "Bearer ".
  if (header.rfind("Bearer ", 0) != 0) {
    refused = token_error("INVALID_AUTH_HEADER", "Authorization header format must be 'Bearer {token}'");
    return std::nullopt;
  }
  auto token = tokens_.find(header.substr(7));
  if (token == tokens_.end()) {
    refused = token_error("INVALID_TOKEN", "Invalid token");
    return std::nullopt;
  }
  if (token->second.expired) {
    refused = token_error("TOKEN_EXPIRED", "Token has expired");
    return std::nullopt;
  }
  // Runs after the expiry check, so the request that reaches the limit still succeeds. With a
  // limit of 2, the first use counts 1, the second counts 2 and sets the flag, and the third is
  // refused.
  if (token_uses_ > 0 && ++token->second.uses >= token_uses_) token->second.expired = true;
  auto account = accounts_.find(token->second.email);
  if (account == accounts_.end()) {
    refused = token_error("USER_NOT_FOUND", "User not found");
    return std::nullopt;
  }
  return account->second;
}

}  // namespace quibrelle::fakes
