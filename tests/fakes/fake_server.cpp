/*
 * Runs an HTTP server on its own thread and turns each incoming request into a RecordedRequest,
 * which answer() logs and matches to a queued reply, a route or the fallback. The library handler
 * then applies the reply's delay or stall and translates it into a response. One mutex guards the
 * log, the routes and the stop flag, and the waits share a condition variable that stop() signals.
 * Stalled workers have to be released before the server thread can be joined.
 */
#include "fakes/fake_server.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <stdexcept>

namespace quibrelle::fakes {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a holds. The
// casts keep negative char values out of std::tolower, where they are undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Shuts this process's connection from the loopback port `peer_port` to `local_port` down both
// ways, so its client meets a connection closed without a reply. (The HTTP library gives a handler
// no hold on its socket; the socket is found by its two ends.)
void shut_connection(int local_port, int peer_port) {
  // Each entry is named after an open descriptor. Files and other non-sockets drop out when
  // getsockname fails, and the listening socket drops out at getpeername because it has no peer.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = 0;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    // getsockname wrote the size it used into length, so it is set again for the second call.
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    // Both ports must match in this direction. With the server on 40000 and a client on 51000, a
    // client socket in the same process has them reversed and is left alone. The descriptor is
    // shut down, not closed, because the library still owns it.
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == peer_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Parses the raw query anew on each call. A parameter with an empty value cannot be told from a
// missing one.
std::string RecordedRequest::param(std::string_view name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(query, params);
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) {
  // Enough workers that stalled replies and wide refresh chunks never queue behind each other.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_keep_alive_max_count(100);
  server_->set_payload_max_length(64 * 1024 * 1024);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // req.path has no query, so the raw text is cut from the request target: "/a?x=1" gives "x=1".
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.remote_address = req.remote_addr;
    rec.received = std::chrono::steady_clock::now();

    int now = ++in_flight_;
    // Raises the recorded peak without a lock. If now is 3 and another thread stores 4 first, the
    // exchange fails, reloads seen as 4 and the loop ends, so a higher peak is never overwritten.
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    Reply reply = answer(rec);
    {
      // Waiting releases the mutex, so other requests are still recorded and answered meanwhile. A
      // stall outranks a delay, and stop() ends either one early.
      std::unique_lock lock(mutex_);
      if (reply.stall) {
        stopped_cv_.wait(lock, [this] { return stopped_; });
      } else if (reply.delay.count() > 0) {
        stopped_cv_.wait_for(lock, reply.delay, [this] { return stopped_; });
      }
    }
    // The in-flight count covers the handler and the wait, but not the sending of the body.
    --in_flight_;

    res.status = reply.status;
    // The library's header map accepts repeated names, so several Set-Cookie headers all go out.
    for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    if (reply.hang_up) {
      shut_connection(port_, req.remote_port);
      return;
    }
    if (reply.stall_body) {
      // The announced 1 MiB makes the client expect a body after the headers. The provider blocks
      // until stop() and then returns false, which tells the library to give up on the response.
      res.set_content_provider(1024 * 1024, reply.content_type,
                               [this](std::size_t, std::size_t, httplib::DataSink&) {
                                 std::unique_lock lock(mutex_);
                                 stopped_cv_.wait(lock, [this] { return stopped_; });
                                 return false;
                               });
    } else if (reply.stream_bytes > 0) {
      std::size_t total = reply.stream_bytes;
      // The library calls this again with what remains until the total is sent: 100,000 bytes go
      // out as 65,536 and then 34,464. The chunk is shared by all streams, so a large body needs
      // no buffer of its own size.
      res.set_content_provider(total, reply.content_type,
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 (void)offset;
                                 static const std::string chunk(64 * 1024, 'x');
                                 std::size_t n = std::min(length, chunk.size());
                                 return sink.write(chunk.data(), n);
                               });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };
  const std::string any = R"(/.*)";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Delete(any, handler);
  server_->Patch(any, handler);
  server_->Options(any, handler);

  // Binding happens here and not on the server thread, so port() and origin() are valid once the
  // constructor returns. A failure throws before a thread exists that would need joining.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is bound and listening already; connections queue until the loop accepts them.
  // Wait for the loop itself: a stop() that came before it started would be lost, and the join in
  // the destructor would then wait forever.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() { stop(); }

// The flag is set under the mutex so that a worker about to wait cannot miss it. Must not be
// called from a handler, since the join would wait for that same handler. A second call finds no
// thread left to join.
void FakeServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces an earlier handler for the same method and path; requests already running keep their
// copy of the old one.
void FakeServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void FakeServer::on(const std::string& method, const std::string& path, Reply reply) {
  on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeServer::queue(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  queued_[{method, path}].push_back(std::move(reply));
}

void FakeServer::otherwise(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

// Logs the request before looking for a reply, so those that end in 404 are counted too. With a
// route giving 200 and one queued 502, the first request gets 502 and the next 200. A queued reply
// skips the route's handler, so state kept by that handler does not change.
Reply FakeServer::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto key = std::make_pair(request.method, request.path);
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return r;
    }
    if (auto r = routes_.find(key); r != routes_.end()) {
      handler = r->second;
    } else {
      handler = fallback_;
    }
  }
  if (!handler) return Reply::text("", 404);
  // Runs on a copy of the handler with the mutex released, so a slow handler does not hold up
  // others and may itself call on(), queue() or requests(). Handlers can run in parallel and must
  // guard their own state.
  return handler(request);
}

// Returns a copy, so a test can go through it while further requests arrive.
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeServer::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }));
}

// Empties only the log; routes, queued replies and the in-flight peak stay as they are.
void FakeServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace quibrelle::fakes
