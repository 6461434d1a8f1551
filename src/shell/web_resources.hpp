#pragma once
// The built pages (web/dist), compiled into the program and served from memory by the shell's
// URI scheme handler.
#include <cstddef>
#include <span>
#include <string_view>

namespace quibrelle::shell {

struct WebResource {
  std::string_view path;  // relative to the page root, e.g. "windows/widget.html"
  std::string_view mime;  // Content-Type to answer with
  const unsigned char* data;
  std::size_t size;
};

// The resource at `path` ("windows/widget.html", "assets/x.js"; leading slashes are ignored), or
// nullptr when there is none. Paths are matched exactly: no query, fragment, "." or "..".
const WebResource* find_web_resource(std::string_view path);

// Every embedded resource, sorted by path.
std::span<const WebResource> web_resources();

}  // namespace quibrelle::shell
