#pragma once
// A loopback New API site that answers the way real deployments do: the `{success, message, data}`
// envelope, a session cookie among several Set-Cookie headers on login, the two-step-verification
// reply (with a pending session the API refuses), the Turnstile refusal, 401 replies when the
// session or the New-Api-User header is missing or wrong, the status record with its display type
// and exchange rates (none on older releases), the refusal of a usage window longer than 30 days,
// and the login limiter: 20 login requests per 1,200 s per client address, then 429 with an empty
// body whatever the password.
//
// Accounts, balances, usage rows, the site's status, a per-request delay and session expiry are
// configurable, so one instance can stand for one station of a refresh test.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace quibrelle::fakes {

struct NewApiUsageRow {
  std::string model_name;
  double token_used = 0;
  double count = 0;
  double quota = 0;
  std::int64_t created_at = 0;
};

struct NewApiAccount {
  std::string username = "alice";
  std::string password = "alice-password";
  std::int64_t id = 1;
  std::optional<std::string> display_name;  // none: the key is left out of replies
  double quota = 0;                          // raw quota units
  double used_quota = 0;
  double request_count = 0;
  std::vector<NewApiUsageRow> usage;
  bool require_2fa = false;  // the login asks for a second factor instead of signing in
};

// What /api/status says about money and the site. Current releases always send every member; an
// older release sends none of the rate members (see older_release()).
struct NewApiSiteStatus {
  std::optional<double> quota_per_unit = 500000.0;
  std::optional<std::string> quota_display_type = std::string("USD");  // "USD", "CNY", "CUSTOM", "TOKENS"
  std::optional<double> usd_exchange_rate = 7.3;
  std::optional<std::string> custom_currency_symbol = std::string("\u00A4");
  std::optional<double> custom_currency_exchange_rate = 1.0;
  std::optional<std::string> system_name = std::string("New API");

  static NewApiSiteStatus older_release() {
    NewApiSiteStatus status;
    status.quota_display_type.reset();
    status.usd_exchange_rate.reset();
    status.custom_currency_symbol.reset();
    status.custom_currency_exchange_rate.reset();
    return status;
  }
};

inline constexpr int kNewApiLoginLimit = 20;             // login requests per window and address
inline constexpr std::int64_t kNewApiLoginWindowSec = 1200;
inline constexpr std::int64_t kNewApiMaxUsageSpanSec = 2'592'000;

class FakeNewApi {
 public:
  FakeNewApi();

  FakeServer& server() { return server_; }
  std::string origin() const { return server_.origin(); }

  void add_account(NewApiAccount account);
  void update_account(const std::string& username, const std::function<void(NewApiAccount&)>& change);
  void set_status(NewApiSiteStatus status);

  void set_turnstile_required(bool required);  // login refused with "Turnstile token 为空"
  void set_rate_limited(bool limited);         // every request: 429 with an empty body
  // The site's clock in whole seconds (the login limiter's time); the system clock by default.
  void set_clock(std::function<std::int64_t()> clock);
  void set_delay(std::chrono::milliseconds delay);  // before every reply
  // Every session issued so far stops working (the next request gets a 401).
  void expire_sessions();
  // A session serves this many authenticated requests and then expires; 0 means no limit.
  void set_session_uses(int uses);

  // A session cookie pair ("session=...") for an account, as if it had logged in in a browser.
  std::string session_for(const std::string& username);
  int login_count() const;              // login requests that reached the login itself
  int login_limited_count() const;      // login requests the limiter answered with 429

 private:
  struct Session {
    std::string username;
    int uses = 0;
    bool expired = false;
    bool pending = false;  // waiting for the second step: not signed in
  };

  Reply with_delay(Reply reply) const;
  Reply login(const RecordedRequest& request);
  // The account of a signed-in request, or the 401 reply the site gives.
  std::optional<NewApiAccount> authenticate(const RecordedRequest& request, Reply& refusal);
  std::string issue_session(const std::string& username, bool pending = false);
  bool login_allowed(const std::string& address);  // mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, NewApiAccount> accounts_;
  std::map<std::string, Session> sessions_;
  NewApiSiteStatus status_;
  bool turnstile_ = false;
  bool rate_limited_ = false;
  std::chrono::milliseconds delay_{0};
  int session_uses_ = 0;
  int logins_ = 0;
  int limited_ = 0;
  std::function<std::int64_t()> clock_;
  std::map<std::string, std::vector<std::int64_t>> login_times_;  // per client address, oldest first
  std::uint64_t next_session_ = 1;

  FakeServer server_;  // last: stops (and joins its threads) before the state above goes
};

}  // namespace quibrelle::fakes
