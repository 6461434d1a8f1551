/*
 * Plays a New API site from in-memory accounts and sessions: a login checks the credentials and
 * issues a cookie, and the account and usage routes resolve that cookie to an account before they
 * build JSON from it. The handlers run on the server's worker threads while a test changes the
 * same state through the setters, so both sides take mutex_. That mutex is not recursive:
 * issue_session() and login_allowed() rely on the caller's lock, while authenticate() and
 * with_delay() take it themselves and must be called without it.
 */
#include "fakes/fake_newapi.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

namespace quibrelle::fakes {
namespace {

using OJson = nlohmann::ordered_json;

// A null data pointer leaves the "data" key out altogether instead of sending null. The ordered
// JSON type keeps the keys in insertion order, so data comes before message and success.
Reply envelope(bool success, const std::string& message, const OJson* data, int status = 200) {
  OJson body = OJson::object();
  if (data) body["data"] = *data;
  body["message"] = message;
  body["success"] = success;
  return Reply::json(body.dump(), status);
}

// The status stays 200 unless the caller gives another, so a client has to read the success member
// to notice a refused login.
Reply refusal(const std::string& message, int status = 200) { return envelope(false, message, nullptr, status); }

// The value of one cookie in a Cookie header ("a=1; session=xyz").
std::string cookie_value(const std::string& header, const std::string& name) {
  // Walks the header piece by piece. For "lang=zh-CN; session=abc=" the second piece loses its
  // leading space, matches "session=" and gives "abc=".
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto end = header.find(';', pos);
    std::string piece = header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto start = piece.find_first_not_of(' ');
    if (start != std::string::npos) piece.erase(0, start);
    // The match has to start the piece, so a cookie called "mysession" is not taken for "session".
    // Everything after the first "=" is kept, which matters because issued session values end in
    // "=" themselves.
    if (piece.rfind(name + "=", 0) == 0) return piece.substr(name.size() + 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return {};
}

// The whole text has to be a decimal number: "12" gives 12, while "12x" and a missing parameter
// give the fallback.
std::int64_t param_int(const RecordedRequest& request, const char* name, std::int64_t fallback) {
  const std::string text = request.param(name);
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end && *end == '\0' ? value : fallback;
}

}  // namespace

// The server is already listening when this body runs, as it is constructed with the members. A
// request that arrives before its route is registered gets the server's default 404.
FakeNewApi::FakeNewApi() {
  server_.on("POST", "/api/user/login", [this](const RecordedRequest& r) { return login(r); });

  server_.on("GET", "/api/user/self", [this](const RecordedRequest& r) {
    Reply refused;
    // The account comes back as a copy, so the reply is built without the lock and a concurrent
    // update_account() cannot change it halfway.
    auto account = authenticate(r, refused);
    if (!account) return with_delay(refused);
    OJson data = {{"id", account->id}, {"username", account->username}};
    if (account->display_name) data["display_name"] = *account->display_name;
    data["role"] = 1;
    data["status"] = 1;
    data["email"] = "";
    data["group"] = "default";
    data["quota"] = account->quota;
    data["used_quota"] = account->used_quota;
    data["request_count"] = account->request_count;
    data["aff_code"] = "Xq7p";
    data["setting"] = "";
    return with_delay(envelope(true, "", &data));
  });

  // Needs no session. The lock is held for the whole reply because it reads several settings, so
  // the delay is set directly; with_delay() would lock mutex_ a second time.
  server_.on("GET", "/api/status", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    if (rate_limited_) return Reply::text("", 429);
    OJson data = OJson::object();
    data["version"] = "v0.9.0";
    data["start_time"] = 1735689600;
    data["email_verification"] = false;
    data["turnstile_check"] = turnstile_;
    data["turnstile_site_key"] = turnstile_ ? "0x4AAAAAAA" : "";
    if (status_.quota_per_unit) data["quota_per_unit"] = *status_.quota_per_unit;
    if (status_.quota_display_type) data["quota_display_type"] = *status_.quota_display_type;
    if (status_.usd_exchange_rate) data["usd_exchange_rate"] = *status_.usd_exchange_rate;
    if (status_.custom_currency_symbol) data["custom_currency_symbol"] = *status_.custom_currency_symbol;
    if (status_.custom_currency_exchange_rate) {
      data["custom_currency_exchange_rate"] = *status_.custom_currency_exchange_rate;
    }
    if (status_.system_name) data["system_name"] = *status_.system_name;
    data["display_in_currency"] = true;
    Reply reply = envelope(true, "", &data);
    reply.delay = delay_;
    return reply;
  });

  server_.on("GET", "/api/data/self", [this](const RecordedRequest& r) {
    Reply refused;
    auto account = authenticate(r, refused);
    if (!account) return with_delay(refused);
    const std::int64_t start = param_int(r, "start_timestamp", 0);
    // Without an end the window reaches to INT64_MAX, so a request that names neither bound is
    // refused as too long instead of returning every row.
    const std::int64_t end = param_int(r, "end_timestamp", INT64_MAX);
    // The limit is 30 days of 86,400 s. A span of exactly 2,592,000 s passes and one second more
    // is refused.
    if (end - start > kNewApiMaxUsageSpanSec) return with_delay(refusal("时间跨度不能超过 1 个月"));
    OJson data = OJson::array();
    std::int64_t id = 1;
    for (const auto& row : account->usage) {
      // Both ends of the window are inclusive. Row ids are numbered from 1 within each reply, so
      // the same row can carry another id under another window.
      if (row.created_at < start || row.created_at > end) continue;
      data.push_back({{"id", id++},
                      {"user_id", account->id},
                      {"username", account->username},
                      {"model_name", row.model_name},
                      {"created_at", row.created_at},
                      {"token_used", row.token_used},
                      {"count", row.count},
                      {"quota", row.quota}});
    }
    return with_delay(envelope(true, "", &data));
  });
}

// An account with the same username is replaced; sessions already issued for that name then
// resolve to the new account.
void FakeNewApi::add_account(NewApiAccount account) {
  std::lock_guard lock(mutex_);
  accounts_[account.username] = std::move(account);
}

// The callback runs with mutex_ held, so it must not call back into this object. An unknown
// username throws std::out_of_range. The map key does not follow a changed username, and sessions
// are looked up by name, so leave that member alone.
void FakeNewApi::update_account(const std::string& username, const std::function<void(NewApiAccount&)>& change) {
  std::lock_guard lock(mutex_);
  change(accounts_.at(username));
}

void FakeNewApi::set_status(NewApiSiteStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

void FakeNewApi::set_turnstile_required(bool required) {
  std::lock_guard lock(mutex_);
  turnstile_ = required;
}

void FakeNewApi::set_rate_limited(bool limited) {
  std::lock_guard lock(mutex_);
  rate_limited_ = limited;
}

void FakeNewApi::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

// Marks only the sessions that exist now; a later login or session_for() gives one that works.
void FakeNewApi::expire_sessions() {
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : sessions_) session.expired = true;
}

void FakeNewApi::set_session_uses(int uses) {
  std::lock_guard lock(mutex_);
  session_uses_ = uses;
}

// Bypasses the login, so neither the limiter nor login_count() notices. The account is not checked
// here: a name that was never added gives a cookie that authenticate() refuses.
std::string FakeNewApi::session_for(const std::string& username) {
  std::lock_guard lock(mutex_);
  return "session=" + issue_session(username);
}

int FakeNewApi::login_count() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

int FakeNewApi::login_limited_count() const {
  std::lock_guard lock(mutex_);
  return limited_;
}

// The clock is called with mutex_ held, so it must not call this object's locking methods.
void FakeNewApi::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// Keeps at most 20 times per address, oldest first. After 20 logins at t=0, one at t=1199 is
// refused and one at t=1200 is let through, replacing the oldest entry.
bool FakeNewApi::login_allowed(const std::string& address) {
  // The site's in-memory limiter: a request is let through while fewer than the limit were let
  // through in the window; a refused request is not counted.
  const std::int64_t now = clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
  auto& times = login_times_[address];
  if (static_cast<int>(times.size()) < kNewApiLoginLimit) {
    times.push_back(now);
    return true;
  }
  if (now - times.front() >= kNewApiLoginWindowSec) {
    times.erase(times.begin());
    times.push_back(now);
    return true;
  }
  return false;
}

// The caller holds mutex_, which guards both the counter and the map. The counter makes each id
// distinct, even for repeated logins by one user.
std::string FakeNewApi::issue_session(const std::string& username, bool pending) {
  // Looks like the site's gorilla session values: long, URL-safe, ending in "=".
  std::string id = "MTczNTY4OTYwMHxEdi1CQkFFQ180SUFBUkFCRUFBQU" + std::to_string(next_session_++) + "_" + username + "=";
  sessions_[id] = Session{username, 0, false, pending};
  return id;
}

Reply FakeNewApi::with_delay(Reply reply) const {
  std::lock_guard lock(mutex_);
  reply.delay = delay_;
  return reply;
}

// Holds mutex_ from the limiter check to the issued session, so parallel logins are counted one at
// a time. The order of the checks decides what gets counted: a site-wide 429 uses up no limiter
// slot, and a limiter refusal is not added to logins_.
Reply FakeNewApi::login(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  auto delayed = [this](Reply r) {
    r.delay = delay_;
    return r;
  };
  if (rate_limited_) return delayed(Reply::text("", 429));
  if (!login_allowed(request.remote_address)) {
    ++limited_;
    return delayed(Reply::text("", 429));
  }
  // Counts attempts, not successes: a missing Turnstile token, a malformed body or a wrong
  // password is included.
  ++logins_;
  if (turnstile_ && request.param("turnstile").empty()) return delayed(refusal("Turnstile token 为空"));
  // With exceptions turned off, bad JSON gives a discarded value. The object and contains() checks
  // must come before the indexing, which would throw on a non-object and insert a null for a
  // missing key.
  auto body = OJson::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("username") || !body.contains("password") ||
      !body["username"].is_string() || !body["password"].is_string() ||
      body["username"].get<std::string>().empty() || body["password"].get<std::string>().empty()) {
    return delayed(refusal("无效的参数"));
  }
  auto it = accounts_.find(body["username"].get<std::string>());
  if (it == accounts_.end() || it->second.password != body["password"].get<std::string>()) {
    return delayed(refusal("用户名或密码错误，或用户已被封禁"));
  }
  const NewApiAccount& account = it->second;
  const std::string session = issue_session(account.username, account.require_2fa);
  // The cookie is sent although the sign-in is incomplete; its session is pending, so
  // authenticate() answers it with 401.
  if (account.require_2fa) {
    OJson data = {{"require_2fa", true}};
    return delayed(std::move(envelope(true, "请输入两步验证码", &data))
                       .with_header("Set-Cookie", "session=" + session + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"));
  }
  OJson data = {{"id", account.id}, {"username", account.username}};
  data["display_name"] = account.display_name.value_or("");
  data["role"] = 1;
  data["status"] = 1;
  data["group"] = "default";
  // The session cookie sits between two others, so a client that reads only the first or last
  // Set-Cookie header misses it.
  return delayed(std::move(envelope(true, "", &data))
                     .with_header("Set-Cookie", "lang=zh-CN; Path=/; Max-Age=31536000")
                     .with_header("Set-Cookie", "session=" + session +
                                                    "; Path=/; Expires=Sat, 01 Feb 2025 00:00:00 GMT; Max-Age=2592000; "
                                                    "HttpOnly; SameSite=Strict")
                     .with_header("Set-Cookie", "theme=auto; Path=/"));
}

// Fills refused only when it returns nullopt. The checks run from the cookie to the user header to
// the match between them, and each has its own message.
std::optional<NewApiAccount> FakeNewApi::authenticate(const RecordedRequest& request, Reply& refused) {
  std::lock_guard lock(mutex_);
  if (rate_limited_) {
    refused = Reply::text("", 429);
    return std::nullopt;
  }
  const std::string id = cookie_value(request.header("cookie"), "session");
  auto session = sessions_.find(id);
  if (id.empty() || session == sessions_.end() || session->second.expired || session->second.pending) {
    refused = refusal("无权进行此操作，未登录且未提供 access token", 401);
    return std::nullopt;
  }
  if (!request.has_header("New-Api-User") || request.header("New-Api-User").empty()) {
    refused = refusal("无权进行此操作，未提供 New-Api-User", 401);
    return std::nullopt;
  }
  auto account = accounts_.find(session->second.username);
  if (account == accounts_.end() || request.header("New-Api-User") != std::to_string(account->second.id)) {
    refused = refusal("无权进行此操作，New-Api-User 与登录用户不匹配", 401);
    return std::nullopt;
  }
  // The request that reaches the limit is still answered. With a limit of 2, the first two
  // requests succeed and the third gets 401. Uses are not counted while the limit is 0.
  if (session_uses_ > 0 && ++session->second.uses >= session_uses_) session->second.expired = true;
  return account->second;
}

}  // namespace quibrelle::fakes
