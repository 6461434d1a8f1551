#pragma once
// A URL parser after the WHATWG URL Standard, limited to absolute URLs (no base URL): what the app
// needs to canonicalise station addresses and check links. tests/data/store/url_cases.json holds
// the cases the app relies on with the answers of Node's parser, which ours matches.
//
// International host names are turned into their ASCII form by ICU's UTS #46 processing with the
// settings the standard gives (non-transitional, bidi and joiner rules on, hyphen and DNS length
// rules off). A label of more than 1000 code points is refused, as browsers built on ICU do.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace quibrelle {

struct Url {
  std::string scheme;                // lower case, without the colon
  std::string username;              // percent-encoded, as serialised
  std::string password;              // percent-encoded, as serialised; empty when none
  std::optional<std::string> host;   // serialised host ("example.com", "1.2.3.4", "[::1]"); none when absent
  std::optional<std::uint16_t> port; // none when not given or equal to the scheme's default
  std::string path;                  // serialised path ("/a/b"), or the opaque path of "mailto:x"
  bool opaque_path = false;
  std::optional<std::string> query;    // without the "?"
  std::optional<std::string> fragment; // without the "#"

  bool is_special() const;
  // The whole address as the standard serialises it.
  std::string href() const;
  // The query read as application/x-www-form-urlencoded: "+" is a space, escapes are decoded.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

// "scheme://host" with ":port" when the port is not the scheme's default; nothing else.
std::string scheme_host_port(const Url& url);

// Parses an absolute URL. The error says briefly why the text is not one.
Result<Url> parse_url(std::string_view input);

// The input with exactly what parse_url() reads as user information (and its "@") cut out; the
// input unchanged when it holds none; none when it does not parse.
std::optional<std::string> without_userinfo(std::string_view input);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21), if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Domain to ASCII: maps and normalises the name (UTS #46) and Punycode-encodes its non-ASCII labels.
Result<std::string> domain_to_ascii(std::string_view domain);

// Reads application/x-www-form-urlencoded text into name/value pairs.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace quibrelle
