// A small HTTP CONNECT proxy on 127.0.0.1 for the tests of the agent's proxy settings: it
// answers CONNECT to a loopback target with 200, relays the bytes both ways, and records each
// target it was asked for, so a test can prove that a contact went through it. Targets other
// than 127.0.0.1 are refused (403): the proxy never reaches off the machine. Test code only.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ConnectProxy {
 public:
  ConnectProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> tunnels;
    {
      std::lock_guard<std::mutex> g(mu_);
      tunnels.swap(tunnels_);
    }
    for (auto& t : tunnels) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // 0 when the proxy could not listen.
  uint16_t Port() const { return port_; }
  // The "host:port" of every CONNECT asked for, in order.
  std::vector<std::string> Targets() const {
    std::lock_guard<std::mutex> g(mu_);
    return targets_;
  }
  // Bytes relayed from the target back to the client, over all tunnels.
  uint64_t BytesFromTargets() const { return nFromTargets_.load(); }

 private:
  // Waits for `fd` to be readable, looking at the stop flag every 100 ms; false once stopped.
  bool WaitReadable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  void AcceptLoop() {
    while (WaitReadable(listen_)) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      tunnels_.emplace_back([this, c] { Serve(c); });
    }
  }

  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  void Serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && WaitReadable(client)) {
      ssize_t r = ::recv(client, buf, sizeof buf, 0);
      if (r <= 0) break;
      head.append(buf, size_t(r));
    }
    const size_t end = head.find("\r\n\r\n");
    std::string target;
    if (end != std::string::npos && head.rfind("CONNECT ", 0) == 0) {
      const size_t sp = head.find(' ', 8);
      target = head.substr(8, sp == std::string::npos ? std::string::npos : sp - 8);
      std::lock_guard<std::mutex> g(mu_);
      targets_.push_back(target);
    }
    int server = -1;
    const size_t colon = target.rfind(':');
    if (colon != std::string::npos && target.substr(0, colon) == "127.0.0.1") {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(std::atoi(target.c_str() + colon + 1)));
      server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        server = -1;
      }
    }
    if (server < 0) {
      const char* no = target.empty() ? "HTTP/1.1 400 Bad Request\r\n\r\n" : "HTTP/1.1 403 Forbidden\r\n\r\n";
      SendAll(client, no, std::strlen(no));
      ::close(client);
      return;
    }
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = SendAll(client, ok, std::strlen(ok));
    // Bytes the client sent after its request head belong to the tunnel.
    if (open && head.size() > end + 4) open = SendAll(server, head.data() + end + 4, head.size() - end - 4);
    while (open && !stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (r <= 0) {
          open = false;
          break;
        }
        open = SendAll(i == 0 ? server : client, buf, size_t(r));
        if (i == 1) nFromTargets_ += uint64_t(r);
      }
    }
    ::close(server);
    ::close(client);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> nFromTargets_{0};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
  std::thread accept_;
};
