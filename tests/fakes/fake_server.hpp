#pragma once
// A loopback HTTP server for tests: records every request it sees and serves scripted replies,
// delays, stalls and large bodies. Listens on an ephemeral port of 127.0.0.1.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quibrelle::fakes {

// The time-out for requests a loopback fake answers. Only a fake that stalls on purpose ever meets
// it, however slow a sanitizer build on a busy machine runs; a test that wants a stall to end soon
// gives a short time-out of its own to the requests that meet the stall, and to no other.
inline constexpr std::chrono::milliseconds kPatientTimeout = std::chrono::minutes(5);

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query text after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as parsed; names as sent
  std::string body;
  std::string remote_address;  // the client's address, as servers key their rate limits
  std::chrono::steady_clock::time_point received;  // when the request had been read

  // First value of a header, matched without regard to case; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // A query parameter's decoded value; empty when absent.
  std::string param(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, repeated names allowed
  std::chrono::milliseconds delay{0};  // wait before answering
  bool stall = false;                  // never answer (until the server stops)
  std::size_t stream_bytes = 0;        // when > 0: stream this many bytes of 'x' instead of body
  bool stall_body = false;             // send the status and headers, then never the body
  bool hang_up = false;                // close the connection without a reply: fails at once

  static Reply json(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply text(std::string body, int status = 200) {
    Reply r = json(std::move(body), status);
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
  // A redirect as sites send one: the status and an absolute Location, with a short HTML body.
  static Reply redirect(std::string location, int status = 302) {
    Reply r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<a href=\"" + location + "\">moved</a>";
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  Reply&& with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // A route answers every request with this method and exact path (query ignored).
  void on(const std::string& method, const std::string& path, Handler handler);
  void on(const std::string& method, const std::string& path, Reply reply);
  // One-shot replies, served in order before the route's handler for that method and path.
  void queue(const std::string& method, const std::string& path, Reply reply);
  // Requests that match no route get this handler (default: 404 with an empty body).
  void otherwise(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  void clear_requests();

  // Most requests that were being answered at the same moment since the last reset.
  int max_in_flight() const { return max_in_flight_.load(); }
  void reset_in_flight() { max_in_flight_ = 0; }

  // Ends stalls and stops the server; the destructor calls it.
  void stop();

 private:
  Reply answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> queued_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace quibrelle::fakes
