/*
 * Turns a station's stored type into a call to one provider's fetch, and hands the two logins on
 * with their arguments unchanged.
 */
#include "core/providers/mod.hpp"

#include "core/providers/deepseek.hpp"
#include "core/providers/newapi.hpp"

namespace quibrelle::providers {

Result<BalanceSnapshot> fetch_snapshot(const Station& station, const AppSettings& settings,
                                       const StationRequestOptions& options) {
  const std::string& type = station.stationType;
  if (type.empty() || type == "newapi") return newapi::fetch(station, settings, options);
  if (type == "sub2api") return sub2api::fetch(station, settings, options);
  if (type == "deepseek") {
    auto endpoints = deepseek::current_endpoints();
    // DeepSeek takes its endpoints and a clock in place of `options`, so the two settings that
    // matter here are carried over by hand. An unset timeout keeps the one current_endpoints()
    // gave.
    if (options.timeout) endpoints.timeout = *options.timeout;
    deepseek::Clock clock;
    // The lambda holds `options` by reference, so the clock must not be kept beyond this call.
    // Without clock_ms it stays default-constructed.
    if (options.clock_ms) clock = [&options] { return options.now_seconds(); };
    return deepseek::fetch(station, endpoints, clock);
  }
  return fail("不支持的站点类型: " + type);
}

LoginResult<NewApiLoginOutput> login_newapi(std::string_view base_url, std::string_view username,
                                            std::string_view password, const StationRequestOptions& options) {
  return newapi::login(base_url, username, password, options);
}

LoginResult<sub2api::Sub2ApiLoginResult> login_sub2api(std::string_view base_url, std::string_view username,
                                                       std::string_view password,
                                                       const StationRequestOptions& options) {
  return sub2api::login(base_url, username, password, options);
}

}  // namespace quibrelle::providers
