#include "shell/bridge_script.hpp"

namespace quibrelle::shell {
namespace {

// Non-ASCII is escaped so the literal is plain ASCII whatever the page's encoding.
std::string js_literal(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

constexpr std::string_view kBridgeBody = R"JS(
  if (window.__QUIBRELLE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quibrelle;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string') return Promise.reject('invalid command name');
    let message;
    try {
      message = JSON.stringify({ token: TOKEN, cmd, args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return post(message).then(
      (text) => {
        const reply = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
        return reply.ok === undefined ? null : reply.ok;
      },
      (error) => {
        throw String(error && error.message ? error.message : error);
      },
    );
  };
  const listen = (event, callback) => {
    if (typeof callback !== 'function') throw new TypeError('listen needs a callback');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { callback };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.callback(payload);
      } catch (error) {
        console.error('[bridge] listener of ' + event + ' failed:', error);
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
)JS";

constexpr std::string_view kLoadedReport = R"JS(
  document.addEventListener('DOMContentLoaded', () => {
    const loaded = window.webkit.messageHandlers.quibrelleLoaded;
    if (loaded) loaded.postMessage(String(performance.now()));
  }, { once: true });
)JS";

}  // namespace

std::string bridge_script(std::string_view token, bool report_dom_loaded) {
  std::string script = "(() => {\n  'use strict';\n  const TOKEN = " + js_literal(Json(std::string(token))) + ";";
  script += kBridgeBody;
  if (report_dom_loaded) script += kLoadedReport;
  script += "})();\n";
  return script;
}

std::string event_script(std::string_view event, const Json& payload) {
  return "window.__QUIBRELLE_DELIVER__ && window.__QUIBRELLE_DELIVER__(" + js_literal(Json(std::string(event))) +
         ", " + js_literal(payload) + ");";
}

std::string reply_text(const Json& value) {
  return Json{{"ok", value}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_reply_text(std::string_view message) {
  return Json{{"error", std::string(message)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quibrelle::shell
