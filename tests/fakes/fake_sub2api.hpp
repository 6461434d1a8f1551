#pragma once
// A loopback Sub2API site that answers the way real deployments do: the `{code: 0, message, data}`
// envelope on success; errors never with status 200 and without `data`: service errors as
// `{"code": <status>, "message", "reason": "<CODE>"}` (401 INVALID_CREDENTIALS, 403
// USER_NOT_ACTIVE, 400 TURNSTILE_VERIFICATION_FAILED), the token middleware's as
// `{"code": "TOKEN_EXPIRED" | "INVALID_TOKEN" | …, "message"}` with 401, and 429 from the login
// limiter; the two-step reply (`requires_2fa`, a temporary token, no access token); JWT access
// tokens with an "exp" claim; and the dashboard endpoints the snapshot reads, in the current shape
// or an older release's (no rpm and tpm, "models": null for a range without usage, a login reply
// without refresh_token and expires_in).
//
// Accounts, balances, statistics, per-model rows, the site name, a per-request delay and token expiry
// are configurable, so one instance can stand for one station of a refresh test.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.hpp"

namespace quibrelle::fakes {

// URL-safe base64 without padding, as the parts of a JWT are written.
std::string base64url(std::string_view bytes);

struct Sub2ApiStats {
  double total_requests = 0;
  double total_tokens = 0;
  double total_cost = 0;
  double total_actual_cost = 0;
  double today_requests = 0;
  double today_tokens = 0;
  double today_input_tokens = 0;
  double today_output_tokens = 0;
  double today_cost = 0;
  double today_actual_cost = 0;
  double average_duration_ms = 0;
  double rpm = 0;
  double tpm = 0;
};

struct Sub2ApiModelRow {
  std::string model;
  double requests = 0;
  double total_tokens = 0;
  double cost = 0;
  double actual_cost = 0;
};

struct Sub2ApiAccount {
  std::string email = "bob@example.com";
  std::string password = "bob-password";
  std::int64_t id = 7;
  std::optional<std::string> username = std::string("bob");  // none: null in replies
  double balance = 0;
  Sub2ApiStats stats;
  std::vector<Sub2ApiModelRow> models;
  bool active = true;        // a disabled account is refused at login with 403 USER_NOT_ACTIVE
  bool require_2fa = false;  // the login answers with the two-step reply
};

class FakeSub2Api {
 public:
  FakeSub2Api();

  FakeServer& server() { return server_; }
  std::string origin() const { return server_.origin(); }

  void add_account(Sub2ApiAccount account);
  void update_account(const std::string& email, const std::function<void(Sub2ApiAccount&)>& change);
  void set_site_name(std::optional<std::string> name);
  void set_delay(std::chrono::milliseconds delay);
  // Seconds the login reply announces in "expires_in" (and puts into the token's "exp").
  void set_token_lifetime(std::int64_t seconds);
  // Every token issued so far expires: the next request gets 401 {"code":"TOKEN_EXPIRED",...}.
  void expire_tokens();
  // A token that also lets this many requests through and then expires; 0 means no limit.
  void set_token_uses(int uses);
  void set_turnstile_required(bool required);  // a login without a Turnstile token: 400
  void set_login_rate_limited(bool limited);   // every login: 429
  void set_older_release(bool older);          // the shapes of releases before early 2026

  // An access token for an account, as if it had logged in.
  std::string token_for(const std::string& email);
  int login_count() const;

 private:
  struct Token {
    std::string email;
    int uses = 0;
    bool expired = false;
  };

  Reply delayed(Reply reply) const;  // mutex_ held
  // The account of a signed request, or the 401 reply the site gives.
  std::optional<Sub2ApiAccount> authenticate(const RecordedRequest& request, Reply& refusal);
  std::string issue_token(const Sub2ApiAccount& account);  // mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, Sub2ApiAccount> accounts_;
  std::map<std::string, Token> tokens_;
  std::optional<std::string> site_name_ = std::string("Sub2API");
  std::chrono::milliseconds delay_{0};
  std::int64_t lifetime_ = 86400;
  bool turnstile_ = false;
  bool login_limited_ = false;
  bool older_ = false;
  int token_uses_ = 0;
  int logins_ = 0;
  std::uint64_t next_token_ = 1;

  FakeServer server_;  // last: stops (and joins its threads) before the state above goes
};

}  // namespace quibrelle::fakes
