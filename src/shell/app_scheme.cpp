/*
 * Answers WebKit's requests for the app's own pages out of a table of resources held in memory.
 * register_app_scheme ties the scheme to serve, which turns the request's address into a table
 * path with resource_path, looks it up, and replies with the bytes and headers or with a not-found
 * error. The same URL test, is_app_url, is open to other callers.
 */
#include "shell/app_scheme.hpp"

#include <libsoup/soup.h>

#include "shell/content_policy.hpp"
#include "shell/web_resources.hpp"

namespace quibrelle::shell {

std::string page_url(std::string_view path) { return std::string(kAppOrigin) + "/" + std::string(path); }

bool is_app_url(std::string_view url) {
  std::string prefix = std::string(kAppOrigin) + "/";
  return url.starts_with(prefix);
}

std::string resource_path(std::string_view url) {
  if (!is_app_url(url)) return {};
  auto path = url.substr(kAppOrigin.size() + 1);
  path = path.substr(0, path.find_first_of("?#"));
  // The table holds plain relative paths; anything with a dot segment or a backslash is no file of ours.
  if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return {};
  return std::string(path);
}

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = resource_path(uri != nullptr ? uri : "");
  // An empty path means a refused URL or the bare root; both end as not found.
  const WebResource* resource = path.empty() ? nullptr : find_web_resource(path);
  if (resource == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static; the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(resource->data, static_cast<gssize>(resource->size),
                                                             nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resource->size));
  // WebKit takes the bare media type here; the charset parameter travels in the header.
  std::string content_type(resource->mime);
  // "text/html; charset=utf-8" becomes "text/html"; a type without a semicolon is kept whole.
  std::string mime = content_type.substr(0, content_type.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", app_content_security_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response hold references of their own, so only ours are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quibrelle::shell
