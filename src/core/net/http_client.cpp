/*
 * Sends HTTP requests over one reused libcurl handle and turns each outcome into a Response or an
 * error text. Client::send() holds the client's lock, checks the headers, then runs a loop with
 * one transfer per hop: on_header() and on_body() fill a fresh Transfer, and a redirect rewrites
 * the address, method, body and headers before the next pass. Redirects are followed here and not
 * by libcurl, so that scheme, origin and hop count are checked before anything is sent on. One
 * deadline covers the whole chain. The handle, its error buffer and its cookie state outlive a
 * request, so options set for one request stay in force until they are set again. The helpers at
 * the end name statuses, repair UTF-8, compare origins and strip credentials from addresses for
 * messages.
 */
#include "core/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "core/store/url.hpp"

namespace quibrelle::http {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking each byte as unsigned char keeps std::tolower defined for bytes of 0x80 and above.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// CR and LF count as blank too, because libcurl hands over header lines with their line ending.
// The result is a view into the caller's text and must not outlive it.
std::string_view trim_ows(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

struct CurlEasyDeleter {
  void operator()(CURL* handle) const {
    if (handle) curl_easy_cleanup(handle);
  }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const {
    if (list) curl_slist_free_all(list);
  }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const {
    if (url) curl_url_cleanup(url);
  }
};
struct CurlFree {
  void operator()(char* text) const {
    if (text) curl_free(text);
  }
};

using EasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;

// What one transfer (one hop) collects.
struct Transfer {
  // Counts bytes as received. The decoded text in the Response can be longer, since one invalid
  // byte becomes a three-byte replacement character.
  std::size_t max_body = kMaxBodyBytes;
  std::string body;
  bool body_too_large = false;
  Headers headers;
  bool headers_only = false;   // stop once the final reply's headers are in
  int status = 0;              // of the reply whose headers are being read
  bool headers_done = false;   // the final reply's headers are all in, and the transfer was stopped
};

// libcurl calls this for each chunk of the body. The cap is checked before the append, so `body`
// never grows past it: with a cap of 10 and 8 bytes held, a chunk of 2 is taken and a chunk of 3
// is refused whole.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->body.size() + n > transfer->max_body) {
    // Returning less than was handed over makes curl stop the transfer: the rest is never read.
    transfer->body_too_large = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

// libcurl calls this once per header line, the status line and the closing blank line included.
// The data is not NUL-terminated, hence the view of exactly `n` bytes. Returning anything other
// than `n` makes the transfer fail.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply starts (an interim 1xx reply or a proxy's answer came first): keep only the last.
    transfer->headers.clear();
    transfer->status = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos) {
      // At most three digits after the first space are read. In "HTTP/1.1 404 Not Found" the space
      // is at 8, so `end` is 12 and positions 9 to 11 give 404.
      const std::size_t end = std::min(line.size(), space + 4);
      for (std::size_t i = space + 1; i < end && line[i] >= '0' && line[i] <= '9'; ++i) {
        transfer->status = transfer->status * 10 + (line[i] - '0');
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    // The blank line ending the headers. libcurl has taken in every header line before it (the
    // cookies included); returning short stops the transfer before any of the body is read.
    if (transfer->headers_only && transfer->status >= 200) {
      // send() needs this flag to tell the stop made here from a real write failure, as libcurl
      // reports both as CURLE_WRITE_ERROR.
      transfer->headers_done = true;
      return 0;
    }
    return n;
  }
  // The split is at the first colon, so a value may hold further colons, as a Location address
  // does.
  std::string_view name = trim_ows(line.substr(0, colon));
  std::string_view value = trim_ows(line.substr(colon + 1));
  transfer->headers.emplace_back(std::string(name), std::string(value));
  return n;
}

// parse_url() lower-cases scheme and host, so that origins built from these parts can be compared
// as plain strings.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlParts> parse_url(std::string_view url) {
  UrlPtr handle(curl_url());
  if (!handle) return std::nullopt;
  std::string text(url);
  // The flag lets addresses with schemes libcurl cannot transfer be parsed as well. The copy in
  // `text` supplies the NUL that this call needs.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK) return std::nullopt;
    // Text from curl_url_get() belongs to the caller and has to be released with curl_free(),
    // which CurlText does after the copy is made.
    CurlText owned(raw);
    return std::string(raw ? raw : "");
  };
  UrlParts parts;
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  parts.scheme = lower(*scheme);
  parts.host = lower(*host);
  // The flag fills in the scheme's default port when the address names none, so https without a
  // port reads as 443. A scheme with no known default leaves the port empty.
  parts.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return parts;
}

bool speaks(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Works on the text alone, without the parser. "mailto:x" gives "mailto", and text without a
// colon, such as a relative path, gives an empty string, which speaks() turns down.
std::string scheme_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    auto colon = url.find(':');
    return colon == std::string_view::npos ? std::string() : lower(url.substr(0, colon));
  }
  return lower(url.substr(0, sep));
}

// The client's own error texts. They name the kind of failure in the words the refresh engine's
// reason table looks for (time-out, dns, connect, tls).
std::string transport_error(CURLcode code, const char* detail, std::string_view shown) {
  std::string what;
  // Prefers libcurl's detailed message and falls back to the general text for the code when the
  // buffer is null or empty.
  std::string extra = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      what = "operation timed out";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      what = "dns error: failed to lookup address information: " + extra;
      break;
    case CURLE_COULDNT_CONNECT:
      what = "error trying to connect: " + extra;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      what = "tls error: " + extra;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      what = "URL scheme is not allowed (only http and https)";
      break;
    case CURLE_URL_MALFORMAT:
      what = "builder error: invalid URL";
      break;
    case CURLE_GOT_NOTHING:
      what = "connection closed before message completed";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      what = "error reading response body: " + extra;
      break;
    case CURLE_SEND_ERROR:
      what = "error writing request: " + extra;
      break;
    default:
      what = extra;
      break;
  }
  // `shown` goes into the message as it is, so the caller must pass an address already stripped of
  // credentials.
  return "error sending request for url (" + std::string(shown) + "): " + what;
}

// The limit is given in MiB only when it is a whole number of them: 8388608 becomes "8 MiB", while
// 1500000 becomes "1500000 bytes".
std::string body_too_large_error(std::size_t cap, std::string_view shown) {
  const std::size_t mib = cap / (1024 * 1024);
  std::string limit = mib * 1024 * 1024 == cap && mib > 0 ? std::to_string(mib) + " MiB" : std::to_string(cap) + " bytes";
  return "响应内容超过 " + limit + " 上限，已停止读取 (" + std::string(shown) + ")";
}

// Accepts just the characters HTTP allows in a token. A space, colon or line break in a name would
// change how the header line is read.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Refuses control characters other than tab. CR and LF matter most, since they would end the line
// and start another header. Bytes from 0x80 up pass, so UTF-8 values work, and so does an empty
// value.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

// Other 3xx statuses, such as 300 and 304, are handed to the caller as ordinary responses.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

// create() calls this before it makes a handle. The once flag makes threads that arrive together
// wait until the one initialization is over.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on the heap behind a pointer so that its address survives a move of the Client: libcurl
// keeps a raw pointer to `errbuf`, and a mutex cannot be moved.
struct Client::State {
  EasyPtr easy;
  std::mutex mutex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool cookie_engine_on = false;
};

Client::Client(std::unique_ptr<State> state, ClientOptions options) : state_(std::move(state)), options_(options) {}
// The move operations and the destructor are defaulted here, where State is a complete type that
// unique_ptr can delete. A moved-from Client holds no state, and send() must not be called on it.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(ClientOptions options) {
  global_init();
  auto state = std::make_unique<State>();
  state->easy.reset(curl_easy_init());
  if (!state->easy) return fail("builder error: cannot create an HTTP client");
  // Settings that hold for every request of this client.
  CURL* easy = state->easy.get();
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->errbuf);
  // Keeps libcurl from using signals for its time-outs, which would not suit a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // send() follows redirects itself, because it may have to drop credentials or refuse the next
  // address between two hops.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, in addition to the chain check
  // above.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  // Stops a reply whose announced length is over the cap before its body is read. on_body() does
  // its own count for replies that announce no length.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  // With 0 the first redirect is already an error, so a negative setting means the same as none
  // allowed.
  if (options.max_redirects < 0) options.max_redirects = 0;
  // A zero or negative time-out becomes the shortest one, not an unlimited wait.
  if (options.timeout.count() <= 0) options.timeout = std::chrono::milliseconds(1);
  return Client(std::move(state), options);
}

Result<Response> Client::send(const Request& request) {
  // A libcurl handle must not be used by two threads at once, so requests on one client run one
  // after another. The deadline is taken after the lock, so time spent waiting here does not count
  // against it.
  std::lock_guard lock(state_->mutex);
  CURL* easy = state_->easy.get();
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;

  // Working copies, because a redirect may change the address and method, empty the body and
  // remove headers, while `request` stays as the caller gave it.
  std::string method = request.method;
  std::string url = request.url;
  std::string body = request.body;
  Headers headers = request.headers;
  // The address as error texts name it: the caller's name for it, or the current hop's address.
  auto shown = [&](const std::string& address) {
    return request.shown_as.empty() ? redact_url(address) : request.shown_as;
  };

  // One check before the first transfer is enough for the whole chain, since later hops remove
  // headers but never add or alter any.
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) {
      return fail("builder error: invalid header name for url (" + shown(url) + ")");
    }
    // The value is not quoted: it may be a credential.
    if (!valid_header_value(value)) {
      return fail("builder error: invalid value of header `" + name + "` for url (" + shown(url) + ")");
    }
  }

  for (int hop = 0;; ++hop) {
    if (!speaks(scheme_of(url))) {
      return fail(transport_error(CURLE_UNSUPPORTED_PROTOCOL, nullptr, shown(url)));
    }
    // Each hop gets what is left of the shared deadline: with 20 seconds in all and 15 used, the
    // next has 5. The result is cut to whole milliseconds, and 0 must not reach libcurl, which
    // takes it as no time-out.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return fail(transport_error(CURLE_OPERATION_TIMEDOUT, nullptr, shown(url)));

    // Fresh for each hop, so headers and body of a redirect reply never mix with those of the
    // final one.
    Transfer transfer;
    transfer.max_body = options_.max_body_bytes;
    transfer.headers_only = request.body_unread;
    char* errbuf = state_->errbuf;
    // Cleared so that transport_error() cannot pick up a message from an earlier transfer.
    errbuf[0] = '\0';

    // libcurl does not copy this list, so it has to live until the transfer is over.
    SlistPtr list;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      // curl_slist_append() returns the head of the list, which is the old pointer again once the
      // list has an entry. Resetting without releasing first would free the list just extended. On
      // failure the old list stays owned and is still freed.
      if (next) {
        (void)list.release();
        list.reset(next);
      }
      return next != nullptr;
    };
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
      if (iequals(name, "content-type")) has_content_type = true;
      // "name;" is curl's way of sending a header with an empty value.
      if (!add(value.empty() ? name + ";" : name + ": " + value)) return fail("builder error: out of memory");
    }
    // No headers of curl's own beyond Host, Accept (when none is given) and Content-Length.
    add("Expect:");
    const bool sends_body = method != "GET" && method != "HEAD";
    // A name with nothing after the colon removes a header libcurl would add itself, here the form
    // content type it gives to posted data.
    if (sends_body && !has_content_type) add("Content-Type:");

    // The handle is not reset between requests (a reset would drop the cookie engine's state), so
    // every per-request option is set here, each time.
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    // Undoes what an earlier request or hop may have left on the handle: the method name of a PUT,
    // or the mode without a body of a HEAD.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    // A body that is not read has no size to check (its announced length would stop the headers).
    if (request.body_unread) curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(0));
    if (method == "GET") {
      // Also switches the handle back from POST, for instance after a redirect has turned a POST
      // into a GET.
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // An explicit size lets the body contain NUL bytes, which would otherwise end it. libcurl
      // reads the data in place, so `body` must stay unchanged until the transfer returns.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      // Changes only the method's name on the request line; the body is still sent the way a POST
      // sends it.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The cookie engine, in memory only (no file is read or written). It is switched on right
    // before the first transfer because libcurl frees the pending cookie-file list only when a
    // transfer starts: a client that never sent anything would leak it.
    if (options_.cookie_jar && !state_->cookie_engine_on) {
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
      state_->cookie_engine_on = true;
    }
    CURLcode code = curl_easy_perform(easy);
    // Nothing of this hop may be reached through the handle once it returns.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    if (request.body_unread) {
      // Puts the cap back, because the handle would otherwise carry the lifted limit into the next
      // request.
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
    }
    if (transfer.headers_done && code == CURLE_WRITE_ERROR) code = CURLE_OK;  // stopped on purpose
    // Has to come before the general check below: a stop by on_body() also arrives as
    // CURLE_WRITE_ERROR and would be reported as a vague transfer error.
    if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return fail(body_too_large_error(options_.max_body_bytes, shown(url)));
    }
    if (code != CURLE_OK) return fail(transport_error(code, errbuf, shown(url)));

    // libcurl writes a long through this pointer, so an int would not do.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    // libcurl gives the redirect target as a full address, with a relative Location such as
    // "/login" resolved against the current one. The text belongs to the handle and is copied into
    // `next` before another transfer can replace it.
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);

    // A redirect status without a Location header is no error; it is returned as the final
    // response.
    bool has_location = std::any_of(transfer.headers.begin(), transfer.headers.end(),
                                    [](const auto& h) { return iequals(h.first, "location"); });
    if (is_redirect(status) && has_location) {
      std::string next;
      if (location) {
        next = location;
      } else {
        // Falls back on the first Location header as sent. It is not resolved here, so a relative
        // one has no scheme and is refused just below.
        for (const auto& [name, value] : transfer.headers) {
          if (iequals(name, "location")) {
            next = value;
            break;
          }
        }
      }
      if (!speaks(scheme_of(next))) {
        return fail("error following redirect for url (" + shown(url) +
                    "): URL scheme is not allowed (only http and https): " + shown(next));
      }
      // `hop` counts the redirects followed so far. With a limit of 3, hops 0, 1 and 2 may
      // redirect and a redirect from hop 3 is an error, so at most four requests go out.
      if (hop >= options_.max_redirects) {
        return fail("error following redirect for url (" + shown(url) + "): too many redirects");
      }
      const std::string from = origin_of(url);
      const std::string to = origin_of(next);
      // An origin that cannot be read counts as a different one. A change from http to https on
      // the same host is a different origin too. Headers dropped here stay dropped for the rest of
      // the chain, even if a later hop returns to the first origin.
      if (from.empty() || to.empty() || from != to) {
        if (request.same_origin_redirects_only) {
          return fail("error following redirect for url (" + shown(url) +
                      "): a login request is not sent on to another site (" + shown(to.empty() ? next : to) + ")");
        }
        // Credentials stay with the origin they were meant for.
        std::erase_if(headers, [](const auto& h) {
          return iequals(h.first, "cookie") || iequals(h.first, "authorization") ||
                 iequals(h.first, "proxy-authorization");
        });
      }
      // A 303 turns any method but HEAD into GET, while 301 and 302 do so for POST alone. A PUT
      // answered with 302 is therefore sent again as a PUT with its body, and 307 and 308 keep
      // method and body in each case.
      if (status == 303 ? method != "HEAD" : (status == 301 || status == 302) && method == "POST") {
        method = "GET";
        body.clear();
        // These headers described the body that was just dropped.
        std::erase_if(headers, [](const auto& h) {
          return iequals(h.first, "content-type") || iequals(h.first, "content-length");
        });
      }
      url = next;
      continue;
    }

    Response response;
    // Error statuses such as 404 or 500 are responses as well; judging them is left to the caller.
    response.status = static_cast<int>(status);
    // The address of the last hop, which differs from the requested one after a redirect. It has
    // not been through redact_url().
    response.url = url;
    response.headers = std::move(transfer.headers);
    // Makes the body valid UTF-8 whatever the server sent. It is empty when the request asked for
    // the body to stay unread.
    response.body = decode_utf8_lossy(transfer.body);
    return response;
  }
}

// One entry per Set-Cookie line, in order of arrival. They come from the final reply alone, so
// cookies set by a redirect on the way are not among them.
std::vector<std::string> Response::set_cookies() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "set-cookie")) out.push_back(value);
  }
  return out;
}

// The first match wins, whatever its case. A missing header and one with an empty value both give
// an empty string.
std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

// The views point at string literals, so they stay valid for the life of the program. The wording
// comes from this table and not from the server's status line.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// For example "404 Not Found", or "599 <unknown status code>" for a number the table lacks.
std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

// Copies valid UTF-8 unchanged and replaces broken parts. For E2 82 41 the first byte asks for
// three, 82 fits and 41 does not, so `k` stops at 2: one replacement is written, `i` moves by 2,
// and 41 is then copied as "A". `k` is at least 1, so the loop always moves on.
std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      // Copy a run of ASCII at once.
      std::size_t j = i + 1;
      while (j < n && s[j] < 0x80) ++j;
      out.append(bytes.data() + i, j - i);
      i = j;
      continue;
    }
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // The narrowed second byte rules out forms that look well built but are invalid: overlong
      // encodings after E0 and F0, surrogates after ED, and values above U+10FFFF after F4. ED A0
      // 80 thus fails at A0 and gives three replacements, one per byte.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Reached by stray continuation bytes and by C0, C1 and F5 to FF, which cannot start a
      // sequence.
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length; ++k) {
      // A sequence cut off by the end of the input is treated like a broken one.
      if (i + k >= n) break;
      const unsigned char c = s[i + k];
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (k == length) {
      out.append(bytes.data() + i, length);
    } else {
      // The maximal prefix of a valid sequence becomes one replacement character.
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

// Scheme, host and port in one comparable form, or an empty string when the address cannot be
// read. The default port is left out, so an https address naming 443 equals one naming no port.
std::string origin_of(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || parts->host.empty()) return {};
  std::string port = parts->port;
  if ((parts->scheme == "http" && port == "80") || (parts->scheme == "https" && port == "443")) port.clear();
  return parts->scheme + "://" + parts->host + (port.empty() ? "" : ":" + port);
}

std::string redact_url(std::string_view url) {
  // What the address parser reads as user information is what a request would carry as such.
  if (auto clean = without_userinfo(url)) return std::move(*clean);
  // Not an address the parser reads: drop anything up to an "@" of what follows "://".
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  // Ending the authority at the first "/", "?" or "#" keeps an "@" in a path or query from being
  // taken for the end of user information.
  auto authority_end = url.find_first_of("/?#", authority_start);
  std::string_view authority =
      url.substr(authority_start, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
  // The last "@" is the one that counts, since a badly written password may contain one:
  // "u:p@q@host" is cut down to "host".
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out.append(authority.substr(at + 1));
  if (authority_end != std::string_view::npos) out.append(url.substr(authority_end));
  return out;
}

}  // namespace quibrelle::http
