#pragma once
// The page side of the bridge between the pages and the core, injected into each app view at
// document start as `window.__QUIBRELLE__`:
//   invoke(cmd, args) → Promise of the command's JSON reply; rejects with the error text.
//   listen(event, callback) → unlisten function; callbacks receive the event's JSON payload.
// Events come by scripts the shell evaluates in the view, a batch of them per script.
// Calls travel as a JSON text through a script message handler whose reply carries
// {"ok": value} or {"error": text}, JSON text in ASCII (non-ASCII escaped). A large reply instead
// goes by a script evaluated in the calling view: a reply string is built as a JavaScript string on
// the main thread and converted and copied several times on its way (slowly), while a script
// travels as one block of bytes and its JSON is read once, by the engine's JSON reader. Each
// message carries the view's token, which only the injected script holds, so a frame of another origin inside an app page cannot call commands.
#include <span>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace quibrelle::shell {

inline constexpr const char* kBridgeHandler = "quibrelle";
// Test builds only: the page reports its DOMContentLoaded here (start-up timing).
inline constexpr const char* kLoadedHandler = "quibrelleLoaded";

std::string bridge_script(std::string_view token, bool report_dom_loaded);

// An event on its way to the pages: its name, and its name and payload as the script's JSON text.
struct PageEvent {
  std::string name;
  std::string text;
};
PageEvent page_event(std::string_view name, const Json& payload);

// The script that hands events to the page's listeners, in order, in one task of the page (so it
// renders once for them); every literal in it is JSON text. Text other than ASCII stays UTF-8.
std::string events_script(std::span<const PageEvent* const> events);
std::string event_script(std::string_view event, const Json& payload);

// Replies longer than this go to the page by a script (see reply_delivery).
inline constexpr std::size_t kInlineReplyLimit = 64 * 1024;
inline constexpr std::string_view kLaterReply = R"({"later":true})";

// What the handler answers to the page for a command's result.
std::string reply_text(const Json& value);

// What the handler sends for a command's result: the answer to the message and, for a result
// longer than kInlineReplyLimit of a call the page named, the script that hands it to the waiting
// invoke instead (the answer is then kLaterReply). The script is meant for the calling view only.
struct ReplyDelivery {
  std::string answer;
  std::string script;
};
// `written` is the result as compact JSON text in ASCII (Dispatcher::dispatch_text's answer).
ReplyDelivery reply_delivery(std::string_view written, std::string_view call);

std::string error_reply_text(std::string_view message);

}  // namespace quibrelle::shell
