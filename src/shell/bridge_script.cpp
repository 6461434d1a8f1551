/*
 * Builds the scripts and reply texts that carry calls, results and events between the core and a
 * page. bridge_script makes the code injected into a page, which posts calls and keeps the page's
 * listeners and waiting calls. page_event and events_script turn events into a script for that
 * code's deliver function. reply_delivery answers a call either directly or, for a large result,
 * by a second script, and the page tells the two apart by comparing the answer with kLaterReply.
 */
#include "shell/bridge_script.hpp"

namespace quibrelle::shell {
namespace {

// Non-ASCII is escaped so the literal is plain ASCII whatever the page's encoding.
std::string js_literal(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// JSON text for a script the shell evaluates, which WebKit always reads as UTF-8: text other than
// ASCII stays as it is (a third to half the bytes of its escapes), except the two line separators,
// which older script engines do not take inside a string literal.
std::string script_json(const Json& value) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Other characters share the first two
  // bytes, such as the en dash E2 80 93, so the third decides. The compact dump has no whitespace
  // between tokens, so a separator found here is inside a string, where its escape means the same.
  for (std::size_t at = text.find("\xE2\x80"); at != std::string::npos; at = text.find("\xE2\x80", at + 1)) {
    if (at + 2 >= text.size() || (text[at + 2] != '\xA8' && text[at + 2] != '\xA9')) continue;
    const char* escape = text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    text.replace(at, 3, escape);
  }
  return text;
}

// Runs inside the function bridge_script opens, so its returns end the whole script, and TOKEN and
// LATER must be defined before it. invoke enters the call in `waiting` before posting, because a
// large reply's script runs before the LATER answer arrives: reply removes the entry and resolves
// `later`, and invoke then finds nothing left to delete and settles from it. deliver walks a copy
// of the listener set, so callbacks may add or remove listeners meanwhile, and one that throws
// does not stop the rest. Each listen makes its own entry, so a callback registered twice is
// called twice.
constexpr std::string_view kBridgeBody = R"JS(
  if (window.__QUIBRELLE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quibrelle;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const LOST = '\u56de\u590d\u672a\u80fd\u9001\u8fbe\u9875\u9762';
  const textOf = (error) => String(error && error.message ? error.message : error);
  const settle = (reply) => {
    if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
    return reply.ok === undefined ? null : reply.ok;
  };
  // A large reply comes as a script that hands it to __QUIBRELLE_REPLY__ under the call's name,
  // and the message's own answer is LATER, sent once that script has run: a call still waiting
  // then has lost its reply and fails. Names are unique to this page load.
  const page = Array.from(crypto.getRandomValues(new Uint32Array(2)), (word) => word.toString(36)).join('');
  const listeners = new Map();
  const waiting = new Map();
  let calls = 0;
  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string') return Promise.reject('invalid command name');
    const call = page + '-' + (++calls).toString(36);
    let message;
    try {
      message = JSON.stringify({ token: TOKEN, cmd, args: args === undefined ? {} : args, call });
    } catch (error) {
      return Promise.reject(textOf(error));
    }
    const later = new Promise((resolve) => waiting.set(call, resolve));
    return post(message).then(
      (text) => {
        if (text === LATER) {
          if (waiting.delete(call)) throw LOST;
          return later.then(settle);
        }
        waiting.delete(call);
        return settle(JSON.parse(text));
      },
      (error) => {
        waiting.delete(call);
        throw textOf(error);
      },
    );
  };
  const reply = (message) => {
    if (!message || typeof message.call !== 'string') return;
    const resolve = waiting.get(message.call);
    if (!resolve) return;
    waiting.delete(message.call);
    resolve(message.reply);
  };
  // The shell sends an event only to the pages that listen to it: the first listener of a name
  // and the last one leaving tell it so, in order with the page's calls.
  const tell = (message) => {
    post(JSON.stringify(Object.assign({ token: TOKEN }, message))).catch(() => {});
  };
  const listen = (event, callback) => {
    if (typeof callback !== 'function') throw new TypeError('listen needs a callback');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    if (set.size === 0) tell({ listen: name });
    const entry = { callback };
    set.add(entry);
    return () => {
      if (set.delete(entry) && set.size === 0) tell({ unlisten: name });
    };
  };
  // Events come in batches, [name, payload, name, payload, ...], each batch one script: the page
  // handles the lot in one task and so renders once for it.
  const deliver = (events) => {
    if (!Array.isArray(events)) return;
    for (let i = 0; i + 1 < events.length; i += 2) {
      const event = events[i];
      const set = listeners.get(event);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try {
          entry.callback(events[i + 1]);
        } catch (error) {
          console.error('[bridge] listener of ' + event + ' failed:', error);
        }
      }
    }
  };
  Object.defineProperty(window, '__QUIBRELLE__', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, '__QUIBRELLE_DELIVER__', {
    value: deliver,
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, '__QUIBRELLE_REPLY__', {
    value: reply,
    writable: false,
    configurable: false,
    enumerable: false,
  });
)JS";

constexpr std::string_view kLoadedReport = R"JS(
  document.addEventListener('DOMContentLoaded', () => {
    const loaded = window.webkit.messageHandlers.quibrelleLoaded;
    if (loaded) loaded.postMessage(String(performance.now()));
  }, { once: true });
)JS";

}  // namespace

// The wrapping function keeps TOKEN out of the page's globals. The load report goes inside it too,
// so it is not set up when the body returns early.
std::string bridge_script(std::string_view token, bool report_dom_loaded) {
  std::string script = "(() => {\n  'use strict';\n  const TOKEN = " + js_literal(Json(std::string(token))) + ";";
  // The page compares an answer with this text exactly, so both sides take it from kLaterReply.
  script += "\n  const LATER = " + js_literal(Json(std::string(kLaterReply))) + ";";
  script += kBridgeBody;
  if (report_dom_loaded) script += kLoadedReport;
  script += "})();\n";
  return script;
}

// Event "saved" with payload {"n":1} gives the text "saved",{"n":1}, two neighbouring elements of
// the array deliver steps through in pairs. The payload is serialised here, and events_script only
// joins finished texts.
PageEvent page_event(std::string_view name, const Json& payload) {
  return {std::string(name), script_json(Json(std::string(name))) + "," + script_json(payload)};
}

std::string events_script(std::span<const PageEvent* const> events) {
  // The check in front makes the script do nothing in a page that has no bridge.
  static constexpr std::string_view kHead = "window.__QUIBRELLE_DELIVER__ && window.__QUIBRELLE_DELIVER__([";
  // Three characters for the closing "]);" and, per event, one for a comma.
  std::size_t size = kHead.size() + 3;
  for (const PageEvent* event : events) size += event->text.size() + 1;
  std::string script;
  script.reserve(size);
  script.append(kHead);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) script.push_back(',');
    script.append(events[i]->text);
  }
  script.append("]);");
  return script;
}

std::string event_script(std::string_view event, const Json& payload) {
  PageEvent one = page_event(event, payload);
  const PageEvent* list[] = {&one};
  return events_script(list);
}

// With no call name the reply stays inline whatever its size.
std::string reply_text(const Json& value) { return reply_delivery(js_literal(value), {}).answer; }

// The limit is measured on `written` alone: 65536 bytes still go inline, while 65537 go by script
// if the call has a name. `written` is pasted in unescaped and so must already be valid JSON,
// whereas `call` is quoted by js_literal. When a script comes back, it has to run in the page
// before the answer is sent, or invoke rejects the call as lost.
ReplyDelivery reply_delivery(std::string_view written, std::string_view call) {
  if (written.size() <= kInlineReplyLimit || call.empty()) {
    std::string answer;
    answer.reserve(written.size() + 8);
    answer.append("{\"ok\":").append(written).append("}");
    return {std::move(answer), {}};
  }
  // One call of a global function with one JSON argument, which JavaScriptCore reads with its JSON
  // reader (its JSONP path) instead of compiling it, so a large reply costs the page one JSON parse.
  std::string head = "__QUIBRELLE_REPLY__({\"call\":" + js_literal(Json(std::string(call))) + ",\"reply\":{\"ok\":";
  std::string out;
  out.reserve(head.size() + written.size() + 4);
  out.append(head).append(written).append("}});");
  return {std::string(kLaterReply), std::move(out)};
}

// The page rejects on the mere presence of the "error" key, so an empty message still fails the
// call.
std::string error_reply_text(std::string_view message) {
  return Json{{"error", std::string(message)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quibrelle::shell
