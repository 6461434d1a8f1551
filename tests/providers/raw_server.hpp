#pragma once
// A bare loopback socket server for the few tests that must see a request's exact bytes (header
// order and spelling) or send a reply no HTTP library would send (no length, endless body, raw
// header bytes). One connection at a time; each gets the same scripted reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quibrelle::testsupport {

class RawServer {
 public:
  // `reply` is written as it stands; when `endless_bytes` > 0 that many bytes of 'x' follow it
  // (or fewer, when the client hangs up first).
  explicit RawServer(std::string reply, std::size_t endless_bytes = 0)
      : reply_(std::move(reply)), endless_(endless_bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { loop(); });
  }

  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t bytes_sent() const { return sent_.load(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  void serve(int client) {
    std::string request;
    char buffer[4096];
    // Headers, then as many body bytes as Content-Length announces.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto head_end = request.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      auto at = request.find(name);
      if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + std::string(name).size()));
    }
    while (request.size() < head_end + length) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (!write_all(client, reply_.data(), reply_.size())) return;
    static const std::string chunk(64 * 1024, 'x');
    std::size_t left = endless_;
    while (left > 0 && !stop_) {
      const std::size_t n = std::min(left, chunk.size());
      if (!write_all(client, chunk.data(), n)) return;
      left -= n;
    }
  }

  bool write_all(int client, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(client, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent_ += static_cast<std::size_t>(n);
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string reply_;
  std::size_t endless_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quibrelle::testsupport
