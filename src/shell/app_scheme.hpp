#pragma once
// The app's own URI scheme: every page, script and style sheet is served from memory under
// quibrelle://app/, registered as a secure scheme (so WebCrypto is available) and sent with the
// content security policy. Nothing outside the embedded files is reachable through it.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace quibrelle::shell {

inline constexpr std::string_view kAppScheme = "quibrelle";
inline constexpr std::string_view kAppOrigin = "quibrelle://app";

// "quibrelle://app/" + path, e.g. page_url("windows/widget.html").
std::string page_url(std::string_view path);

// True for URLs under the app's own origin; app views may navigate to nothing else.
bool is_app_url(std::string_view url);

// The embedded file's path for an app URL ("windows/widget.html"), without query or fragment;
// empty when the URL is not under the app origin or tries to leave the root.
std::string resource_path(std::string_view url);

void register_app_scheme(WebKitWebContext* context);

}  // namespace quibrelle::shell
