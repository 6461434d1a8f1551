#pragma once
// The one HTTP client of the core (libcurl underneath): stations, DeepSeek, the vendor service and
// the console all talk through it.
//
// What it guarantees to every caller:
// - only http and https are spoken, also on redirects;
// - HTTP/1.1, TLS verified against the system CA store, proxies from the usual environment variables;
// - custom headers go out byte for byte, in the order given;
// - redirects are followed here (up to a limit), so that credentials never travel to another origin:
//   on a redirect to another origin the `cookie` and `authorization` headers are dropped, and a
//   request that carries a password (`same_origin_redirects_only`) refuses such a redirect outright;
// - the reply body is read whole but never beyond a cap (8 MiB): a larger body fails without being
//   read into memory;
// - the body is decoded as UTF-8, every invalid sequence becoming U+FFFD.
//
// A Client owns one curl easy handle. Requests through one client are serialised; use a client per
// task when requests should run side by side.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace quibrelle::http {

// Initialises libcurl once for the whole process. Idempotent and thread-safe; the app calls it at
// start, and every Client calls it too so tests need not.
void global_init();

inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultTimeout{20'000};
inline constexpr int kMaxRedirects = 10;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};  // sent in this order, names and values as given
  std::string body{};  // sent with every method but GET and HEAD
  // A request whose body holds a password follows a redirect only within its own origin.
  bool same_origin_redirects_only = false;
  // How the request is named in error texts, in place of its address (and of any redirect target):
  // for addresses whose query must not reach a message. Empty: the address without user information.
  std::string shown_as{};
  // The reply's body is dropped unread: the exchange ends as soon as the final reply's headers are
  // in (the cookies they set are kept), so neither a huge nor a stalled body holds it up.
  bool body_unread = false;

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct Response {
  int status = 0;
  std::string url;  // the address that gave this reply, after redirects
  Headers headers;  // of the final reply, in the order received; values with surrounding blanks removed
  std::string body;  // decoded as UTF-8 with replacement

  // Every Set-Cookie value of the final reply, in order, bytes exactly as received.
  std::vector<std::string> set_cookies() const;
  // First value of a header (name compared without case); empty when absent.
  std::string header(std::string_view name) const;
};

struct ClientOptions {
  // Total time for one send: connection, every redirect hop, request and whole reply.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  int max_redirects = kMaxRedirects;
  bool cookie_jar = false;  // keep cookies between the requests of this client (in memory only)
  std::size_t max_body_bytes = kMaxBodyBytes;
};

class Client {
 public:
  // The error is the client's description of why it could not be made.
  static Result<Client> create(ClientOptions options = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request and reads the whole reply. Any status is a reply; the error is the client's
  // own text for a request that could not be sent or a reply that could not be read.
  Result<Response> send(const Request& request);

  const ClientOptions& options() const { return options_; }

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state, ClientOptions options);

  std::unique_ptr<State> state_;
  ClientOptions options_;
};

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(int status);
// "404 Not Found".
std::string status_text(int status);

// Bytes taken as UTF-8; each invalid sequence (its maximal invalid part) becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// scheme://host[:port] of an absolute http(s) address, lower case, default port dropped; empty when
// the address does not parse.
std::string origin_of(std::string_view url);

// The address with any user name and password removed, for error texts.
std::string redact_url(std::string_view url);

}  // namespace quibrelle::http
