/*
 * Builds the JavaScript that a console window runs at start-up: a login part that puts credentials
 * where the site's front end looks for them, and a guard that routes links leaving the site to the
 * confirmation command. Each site type lists its own storage writes and target path and hands them
 * to one shared frame. Every outside value enters the script through json_string_literal, which is
 * what keeps it data instead of code. The guard is a separate function that the caller appends to
 * the login part.
 */
#include "core/console/console_scripts.hpp"

#include "core/base/json.hpp"
#include "core/store/data_rules.hpp"

namespace quibrelle::console {
namespace {

// The search resumes behind the inserted text, so a replacement that contained the pattern would
// not be replaced again. The pattern must not be empty, since an empty one matches at every
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The frame every login script shares: act on the expected origin only, write inside one try block,
// report a failed write, then send the page to the target unless it is there already.
std::string login_script(std::string_view base_url, std::string_view target_path, std::string_view constants,
                         std::string_view writes, std::string_view failure_text) {
  // The constants and writes are inserted as code, so callers must already have escaped the values
  // in them; the origin, the target and the failure text are escaped here. The early return keeps
  // credentials from being written into the storage of another origin.
  const std::string origin = normalize_url(base_url);
  std::string script = "(() => {\n  const expectedOrigin = " + json_string_literal(origin) + ";\n";
  script += "  if (window.location.origin !== expectedOrigin) return;\n";
  script += constants;
  script += "  const targetUrl = " + json_string_literal(origin + std::string(target_path)) + ";\n";
  script += "  try {\n";
  script += writes;
  // A failed write is only logged and the page still moves on, so the user lands on the site's own
  // page even when the sign-in data could not be stored.
  script += "  } catch (error) {\n    console.error(" + json_string_literal(failure_text) + ", error);\n  }\n";
  // The comparison stops a reload loop when the script runs again on the target page. Using
  // replace keeps the start page out of the window's history, so going back does not return to it.
  script += "  if (window.location.href !== targetUrl) window.location.replace(targetUrl);\n})();\n";
  return script;
}

// localStorage.setItem(key, value), only when the value is not blank as the page's trim sees it.
std::string set_when_not_blank(std::string_view key, std::string_view value) {
  // The test is written into the script and decided in the page. For a value of two spaces the
  // condition is false, setItem is not called, and the key keeps whatever an earlier visit stored.
  const std::string literal = json_string_literal(value);
  return "    if (" + literal + ".trim() !== \"\") localStorage.setItem(" + json_string_literal(key) + ", " + literal +
         ");\n";
}

}  // namespace

// Returns the text with its quotes, ready to stand in a script or a JSON text: a"b becomes "a\"b".
// Bytes that are not valid UTF-8 turn into the replacement character; with the default handler,
// dump would throw on them.
std::string json_string_literal(std::string_view text) {
  std::string literal = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  // JSON lets these through; a script must not: U+2028 and U+2029 end a line in older engines, and
  // "</" could close a script element that holds the literal.
  replace_all(literal, "\xE2\x80\xA8", "\\u2028");
  // These replacements must follow dump. Done earlier, dump would double their backslashes and the
  // page would read the escape as plain characters. Inside a string the escaped forms mean the
  // same characters, so the value does not change.
  replace_all(literal, "\xE2\x80\xA9", "\\u2029");
  replace_all(literal, "</", "<\\/");
  return literal;
}

// The cookie is written first, so a storage write that throws afterwards skips the remaining keys
// but leaves the cookie set. The optional values are checked one by one, and a blank one does not
// hold back the others.
std::string newapi_console_script(std::string_view base_url, std::string_view session_cookie,
                                  const NewApiScriptValues& values) {
  const std::string constants = "  const sessionCookie = " + json_string_literal(session_cookie) + ";\n";
  std::string writes = "    document.cookie = sessionCookie + \"; path=/; SameSite=Lax\";\n";
  writes += set_when_not_blank("new-api-user", values.new_api_user);
  writes += set_when_not_blank("user", values.user);
  writes += set_when_not_blank("status", values.status);
  writes += set_when_not_blank("quota_display_type", values.quota_display_type);
  writes += set_when_not_blank("quota_per_unit", values.quota_per_unit);
  writes += set_when_not_blank("system_name", values.system_name);
  return login_script(base_url, "/console", constants, writes, kNewApiInitFailed);
}

// The token and the user record are written even when blank, replacing those of an earlier
// session, whereas a blank refresh token leaves the stored one in place.
std::string sub2api_console_script(std::string_view base_url, std::string_view token, std::string_view user,
                                   std::string_view refresh_token, std::int64_t expires_at_ms) {
  std::string writes = "    localStorage.setItem(\"auth_token\", " + json_string_literal(token) + ");\n";
  writes += "    localStorage.setItem(\"auth_user\", " + json_string_literal(user) + ");\n";
  writes += set_when_not_blank("refresh_token", refresh_token);
  // The number is placed in the script bare and turned into text by the page: 1700000000000 is
  // stored as "1700000000000".
  writes += "    localStorage.setItem(\"token_expires_at\", String(" + std::to_string(expires_at_ms) + "));\n";
  return login_script(base_url, "/dashboard", "", writes, kSub2ApiInitFailed);
}

// Builds the JSON text by hand around an escaped token: after normalizing, abc gives
// {"__version":"0","value":"abc"}. Only the token varies, so it alone needs escaping.
std::string deepseek_token_record(std::string_view token) {
  return "{\"__version\":\"0\",\"value\":" + json_string_literal(normalize_bearer_token(token)) + "}";
}

// The record is escaped twice on purpose: once for the token inside the JSON, and once to make
// that whole JSON a script string. With one level, setItem would receive an object and store its
// useless text form.
std::string deepseek_console_script(std::string_view base_url, std::string_view token) {
  const std::string record = json_string_literal(deepseek_token_record(token));
  std::string writes = "    localStorage.setItem(\"userToken\", " + record + ");\n";
  // The same record goes to both stores; the session copy lasts only as long as the window's
  // browsing session.
  writes += "    sessionStorage.setItem(\"userToken\", " + record + ");\n";
  return login_script(base_url, "/usage", "", writes, kDeepseekInitFailed);
}

namespace {

// Everything of the guard after its two literals. On this engine the location's operations cannot
// be replaced (they are unforgeable); the assignments then change nothing and the shell's own
// navigation check stops what they would have stopped. For the same reason a pop-up to another
// origin goes through the page's own `window.open`: the shell takes the engine's new-window request
// into the console itself, where a change of the location would look like any scripted change.
constexpr std::string_view kGuardBody = R"JS(  let __QB_FORM_NAV = false;
  const isSameOrigin = (url) => {
    try {
      return new URL(url, window.location.href).origin === __QB_ORIGIN;
    } catch (_) {
      return false;
    }
  };
  const isNavigable = (url) => {
    try {
      const protocol = new URL(url, window.location.href).protocol;
      return protocol === "https:" || protocol === "http:";
    } catch (_) {
      return false;
    }
  };
  const resolve = (url) => new URL(url, window.location.href).href;
  const requestOpen = (url, reason) => {
    if (!isNavigable(url)) return;
    const bridge = window.__QUIBRELLE__;
    if (!bridge || typeof bridge.invoke !== "function") return;
    bridge.invoke("confirm_open_external_url", { url: url, stationName: __QB_NAME, reason: reason }).catch(() => {});
  };
  const allowNavigationForAMoment = () => {
    __QB_FORM_NAV = true;
    setTimeout(() => {
      __QB_FORM_NAV = false;
    }, 1000);
  };
  const origOpen = window.open;
  window.open = function (url) {
    if (url && !isSameOrigin(url)) {
      allowNavigationForAMoment();
      origOpen.call(window, url);
    } else if (url) {
      window.location.href = url;
    }
    return null;
  };
  const prepareForm = (form) => {
    const action = form.getAttribute("action") || "";
    if (action !== "" && !isSameOrigin(action)) {
      allowNavigationForAMoment();
      if (form.target === "_blank") form.target = "_self";
    }
  };
  const origSubmit = HTMLFormElement.prototype.submit;
  HTMLFormElement.prototype.submit = function () {
    prepareForm(this);
    return origSubmit.call(this);
  };
  document.addEventListener("submit", (event) => {
    const form = event.target;
    if (form && form.tagName === "FORM") prepareForm(form);
  }, true);
  const onLinkClick = (event) => {
    const target = event.target;
    const link = target && typeof target.closest === "function" ? target.closest("a") : null;
    if (!link) return;
    const href = link.getAttribute("href");
    if (!href) return;
    const blank = link.target === "_blank";
    if (!blank && isSameOrigin(href)) return;
    event.preventDefault();
    event.stopPropagation();
    let resolved = href;
    try {
      resolved = resolve(href);
    } catch (_) {
      return;
    }
    requestOpen(resolved, blank ? "target_blank" : "cross_origin");
  };
  document.addEventListener("click", onLinkClick, true);
  document.addEventListener("auxclick", (event) => {
    if (event.button === 1) onLinkClick(event);
  }, true);
  const origAssign = window.location.assign.bind(window.location);
  const origReplace = window.location.replace.bind(window.location);
  window.location.assign = function (url) {
    if (__QB_FORM_NAV || isSameOrigin(url)) return origAssign(url);
    requestOpen(resolve(url), "cross_origin");
  };
  window.location.replace = function (url) {
    if (__QB_FORM_NAV || isSameOrigin(url)) return origReplace(url);
    requestOpen(resolve(url), "cross_origin");
  };
  try {
    const descriptor = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(window.location), "href") ||
      Object.getOwnPropertyDescriptor(window.location, "href");
    if (descriptor && descriptor.set) {
      const origSet = descriptor.set;
      Object.defineProperty(window.location, "href", {
        configurable: true,
        get: descriptor.get ? descriptor.get.bind(window.location) : () => document.URL,
        set: function (url) {
          if (__QB_FORM_NAV || isSameOrigin(url)) {
            origSet.call(window.location, url);
            return;
          }
          requestOpen(resolve(url), "cross_origin");
        },
      });
    }
  } catch (_) {}
)JS";

}  // namespace

// The origin must be spelled exactly as a browser reports it, without path or trailing slash,
// because the guard compares it with URL.origin as text. The leading newline separates the guard
// from the login part. Being a function of its own, the guard still runs when the login part
// returns early on another origin.
std::string external_link_guard_script(std::string_view origin, std::string_view station_name) {
  std::string script = "\n(() => {\n  const __QB_ORIGIN = " + json_string_literal(origin) + ";\n";
  // The page side sends this name along with its request, but for a console window the
  // confirmation uses the name in the registry instead.
  script += "  const __QB_NAME = " + json_string_literal(station_name) + ";\n";
  // The body reads both constants, so they must come first. A link to "/a" resolves against the
  // page, matches the origin and passes; a link to another origin, or one opening a new tab, is
  // stopped and sent for confirmation. A mailto link is stopped too, but is not http or https, so
  // nothing is asked. A form or pop-up bound for another origin lets location changes through for
  // 1000 milliseconds.
  script += kGuardBody;
  script += "})();\n";
  return script;
}

}  // namespace quibrelle::console
