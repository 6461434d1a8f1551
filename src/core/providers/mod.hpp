#pragma once
// The one door to the stations: fetch a station's snapshot by its type, and the logins that the
// refresh engine, the commands and the console call. No provider logs in by itself; a fetch without
// a usable credential fails with the provider's message and the caller decides whether to log in.
#include <string_view>

#include "core/net/data_request.hpp"
#include "core/store/models.hpp"
#include "core/providers/sub2api.hpp"
#include "core/base/result.hpp"

namespace quibrelle::providers {

// Chooses the provider by `stationType` exactly as stored (empty means New API) and returns its
// snapshot or its error text unchanged; any other type is refused without a request.
Result<BalanceSnapshot> fetch_snapshot(const Station& station, const AppSettings& settings,
                                       const StationRequestOptions& options = {});

LoginResult<NewApiLoginOutput> login_newapi(std::string_view base_url, std::string_view username,
                                            std::string_view password, const StationRequestOptions& options = {});

LoginResult<sub2api::Sub2ApiLoginResult> login_sub2api(std::string_view base_url, std::string_view username,
                                                       std::string_view password,
                                                       const StationRequestOptions& options = {});

}  // namespace quibrelle::providers
