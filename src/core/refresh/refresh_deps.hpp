#pragma once
// The store and rule helpers the refresh engine calls, gathered in one place.
#include "core/base/clock.hpp"
#include "core/store/data.hpp"
#include "core/store/data_rules.hpp"
#include "core/store/secure_storage.hpp"

namespace quibrelle::refresh::deps {

using quibrelle::append_balance_history_point;
using quibrelle::credentials_are_text;
using quibrelle::normalize_bearer_token;
using quibrelle::normalize_url;
using quibrelle::now_ts;
using quibrelle::persist_data;
using quibrelle::sanitize_cookie;
using quibrelle::trim_balance_history;

}  // namespace quibrelle::refresh::deps
