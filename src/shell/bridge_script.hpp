#pragma once
// The page side of the bridge between the pages and the core, injected into each app view at
// document start as `window.__QUIBRELLE__`:
//   invoke(cmd, args) → Promise of the command's JSON reply; rejects with the error text.
//   listen(event, callback) → unlisten function; callbacks receive the event's JSON payload.
// Calls travel as a JSON text through a script message handler whose reply carries
// {"ok": value} or {"error": text}. Each message carries the view's token, which only the injected
// script holds, so a frame of another origin inside an app page cannot call commands.
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace quibrelle::shell {

inline constexpr const char* kBridgeHandler = "quibrelle";
// Test builds only: the page reports its DOMContentLoaded here (start-up timing).
inline constexpr const char* kLoadedHandler = "quibrelleLoaded";

std::string bridge_script(std::string_view token, bool report_dom_loaded);

// The script that hands an event to the page's listeners; every literal in it is JSON-encoded.
std::string event_script(std::string_view event, const Json& payload);

// What the handler answers to the page for a command's result.
std::string reply_text(const Json& value);
std::string error_reply_text(std::string_view message);

}  // namespace quibrelle::shell
