#pragma once
// New API sites: the login of the site's own login page (session cookie and user id), and the
// snapshot read from the current user, the site's status and the usage records of the statistics
// window, signed with the browser-like headers of the site's console.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/data_request.hpp"
#include "core/base/json.hpp"
#include "core/store/models.hpp"
#include "core/base/result.hpp"

namespace quibrelle::providers::newapi {

// ---- Records of the replies ----

struct LoginData {
  std::int64_t id = 0;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
};

struct LoginEnvelope {
  bool success = false;
  std::string message;
  std::optional<LoginData> data;
};

struct UserData {
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  double quota = 0;
  double used_quota = 0;
  double request_count = 0;
};

struct StatusData {
  std::optional<double> quota_per_unit;
  std::optional<std::string> quota_display_type;
  std::optional<std::string> custom_currency_symbol;
  std::optional<std::string> system_name;
  std::optional<double> usd_exchange_rate;              // yuan per dollar, for "CNY"
  std::optional<double> custom_currency_exchange_rate;  // custom units per dollar, for "CUSTOM"
};

struct NewApiModelUsage {
  std::string model_name;
  double token_used = 0;
  double count = 0;
  double quota = 0;
  std::int64_t created_at = 0;
};

Result<LoginEnvelope> read_login_envelope(const Json& value);
Result<UserData> read_user_data(const Json& value);
Result<StatusData> read_status_data(const Json& value);
Result<NewApiModelUsage> read_model_usage(const Json& value);
Result<std::vector<NewApiModelUsage>> read_usage_rows(const Json& value);

// ---- Login ----

// The session cookie pair ("session=<value>") among the Set-Cookie values of a reply, in order.
Result<std::string> extract_session_cookie(const std::vector<std::string>& set_cookie_values);

// Logs in with the site's own login request; one POST, no retry. The password never follows a
// redirect to another site.
// A refusal (wrong credentials, captcha, two-step verification, 4xx) is marked as such.
LoginResult<NewApiLoginOutput> login(std::string_view base_url, std::string_view username,
                                     std::string_view password, const StationRequestOptions& options = {});

// ---- Snapshot ----

// Raw quota units per unit of currency: the site's own figure, at least 1; 500000 when it has none.
double quota_per_unit(const StatusData& status);
// Money as the site's own pages show it: quota / quota_per_unit dollars, times `usd_exchange_rate`
// in yuan for the display type "CNY", times `custom_currency_exchange_rate` with the site's symbol
// for "CUSTOM"; dollars in every other case ("USD", "TOKENS", no usable rate, older releases).
struct DisplayMoney {
  double per_dollar = 1;
  std::string currency = "$";
};
DisplayMoney display_money(const StatusData& status);

// Percent-encodes a query value (everything but letters, digits and -._~).
std::string encode_query_value(std::string_view value);
// base + "/api/data/self?start_timestamp=..&end_timestamp=..&default_time=.."
std::string usage_url(std::string_view base, std::int64_t start, std::int64_t end, std::string_view default_time);
// The site refuses a usage window longer than 30 days.
inline constexpr std::uint64_t kMaxUsageWindowSec = 2'592'000;
// The statistics window [end - hours × 3600, end], at most the last 30 days.
std::int64_t window_start(std::int64_t end, std::uint64_t stats_range_hours);

// What a snapshot keeps of the usage rows: how many there were, their totals (summed in row order)
// and one row per model name (exact text), in the order the names first appear.
class UsageTally {
 public:
  void add(const NewApiModelUsage& row);

  std::size_t rows() const { return rows_; }
  double total_quota() const { return quota_; }
  double total_tokens() const { return tokens_; }
  double total_requests() const { return requests_; }
  // The per-model rows with their quotaUsd and ratio for `qpu`, ordered by quota, largest first.
  std::vector<ModelUsageSummary> take_groups(double qpu);
  // The memory it holds (allocator blocks), with room for its next growth and for the ordering:
  // what it may hold at most until the next row is added.
  std::size_t memory() const;

 private:
  std::size_t rows_ = 0;
  double quota_ = 0, tokens_ = 0, requests_ = 0;
  std::vector<ModelUsageSummary> groups_;
  std::vector<std::uint32_t> index_;  // positions in groups_ + 1 by name hash; 0 is free
  std::size_t name_bytes_ = 0;
};

// One row per model name (exact text), in the order the names first appear, then ordered by quota,
// largest first.
std::vector<ModelUsageSummary> group_usage(const std::vector<NewApiModelUsage>& rows, double qpu);

// The usage reply that `url` answered with `body`, read the way the snapshot reads it: the envelope
// judged as fetch_json does, and the rows of its `data` read one at a time into their tally (never
// held all at once), each by the strict row reader. The errors are fetch_json's.
Result<UsageTally> read_usage_reply(const std::string& url, std::string_view body);

Result<BalanceSnapshot> fetch(const Station& station, const AppSettings& settings,
                              const StationRequestOptions& options = {});

}  // namespace quibrelle::providers::newapi
