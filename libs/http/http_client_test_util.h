// A small HTTP/1.1 client over plain sockets for the listener's tests, the same on every
// system: it sends a request as it stands (the target unchanged, "/../x" included), reads the
// answer (status, type, length, the body by its length, its chunks or the connection's end)
// and keeps its connection for the next request until the server ends it.
#pragma once
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace httptest {

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(Socket s) { closesocket(s); }
constexpr int kSendFlags = 0;
// Winsock is started once for the test program and stays up.
inline bool StartSockets() {
  static const bool ok = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  return ok;
}
#else
using Socket = int;
const Socket kNoSocket = -1;
inline void CloseSocket(Socket s) { ::close(s); }
constexpr int kSendFlags = MSG_NOSIGNAL;  // a server that closed early is an answer, not a signal
inline bool StartSockets() { return true; }
#endif

struct Reply {
  bool ok = false;          // an answer came whole
  long code = 0;
  std::string body;
  std::string type;
  long connects = -1;       // 1 when the request needed a new connection, else 0
  long long length = -1;    // the answer's Content-Length, -1 without one
};

// A connection of the client's from `from` (empty: any local address) to host:port.
inline Socket Connect(const std::string& host, int port, const std::string& from) {
  if (!StartSockets()) return kNoSocket;
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (!from.empty()) {
    if (inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      CloseSocket(s);
      return kNoSocket;
    }
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
#ifdef _WIN32
  DWORD ms = 20000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  return s;
}

inline bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    auto n = send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), kSendFlags);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline std::string Lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Drop(); }

  // method "GET", "HEAD", "POST", "POST-CHUNKED" (body.size() bytes of 'z', sent in chunks)
  // or any other verb, sent with the body when there is one.
  Reply Send(int port, const std::string& method, const std::string& target,
             const std::string& body = {}, const char* host = "127.0.0.1") {
    if (s_ != kNoSocket && (port != port_ || host_ != host)) Drop();
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool fresh = false;
      if (s_ == kNoSocket) {
        s_ = Connect(host, port, from);
        if (s_ == kNoSocket) return Reply{};
        port_ = port;
        host_ = host;
        fresh = true;
      }
      SendAll(s_, Request(port, method, target, body));  // a refusal may end the upload early
      Reply r;
      bool any = false;
      r.ok = ReadReply(method == "HEAD", &r, &any);
      r.connects = fresh ? 1 : 0;
      if (!r.ok) Drop();
      // A kept connection the server had closed: once more on a new one.
      if (!r.ok && !any && !fresh) continue;
      return r;
    }
    return Reply{};
  }

  std::string extraHeader;  // one more request header line, when set
  std::string from;         // the local address to send from, when set

 private:
  std::string Request(int port, const std::string& method, const std::string& target,
                      const std::string& body) const {
    const bool chunked = method == "POST-CHUNKED";
    std::string verb = chunked ? "POST" : method;
    std::string r = verb + " " + target + " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port) + "\r\n";
    if (!extraHeader.empty()) r += extraHeader + "\r\n";
    if (chunked) {
      r += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t left = body.size(); left > 0;) {
        size_t k = std::min<size_t>(left, 16 * 1024);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", k);
        r += line + std::string(k, 'z') + "\r\n";
        left -= k;
      }
      r += "0\r\n\r\n";
    } else if (method != "GET" && method != "HEAD" && (method == "POST" || !body.empty())) {
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      r += "\r\n";
    }
    return r;
  }

  // More bytes into in_; false at the connection's end or a failure.
  bool Fill() {
    char buf[64 * 1024];
    auto n = recv(s_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  bool ReadReply(bool head, Reply* r, bool* any) {
    size_t end;
    for (;;) {
      while ((end = in_.find("\r\n\r\n")) == std::string::npos)
        if (!Fill()) return false;
        else *any = true;
      std::string_view status(in_.data(), in_.find("\r\n"));
      if (status.substr(0, 5) != "HTTP/" || status.size() < 12) return false;
      r->code = std::strtol(std::string(status.substr(9, 3)).c_str(), nullptr, 10);
      if (r->code != 100) break;
      in_.erase(0, end + 4);  // the interim answer to an expectation
    }
    *any = true;
    bool chunked = false, close = false;
    std::string_view headers(in_.data(), end);
    for (size_t pos = headers.find("\r\n") + 2; pos < headers.size();) {
      size_t e = headers.find("\r\n", pos);
      if (e == std::string_view::npos) e = headers.size();
      std::string_view h = headers.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = Lower(h.substr(0, colon));
      std::string value(h.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-type") r->type = value;
      else if (name == "content-length") r->length = std::atoll(value.c_str());
      else if (name == "transfer-encoding") chunked = Lower(value) == "chunked";
      else if (name == "connection") close = Lower(value) == "close";
    }
    in_.erase(0, end + 4);
    bool ok = true;
    if (head || r->code == 204 || r->code == 304) {
    } else if (chunked) {
      ok = ReadChunks(&r->body);
    } else if (r->length >= 0) {
      while (in_.size() < static_cast<size_t>(r->length))
        if (!Fill()) return false;
      r->body = in_.substr(0, static_cast<size_t>(r->length));
      in_.erase(0, static_cast<size_t>(r->length));
    } else {
      while (Fill()) {
      }
      r->body.swap(in_);
      in_.clear();
      close = true;
    }
    if (close) Drop();
    return ok;
  }

  bool ReadChunks(std::string* body) {
    for (;;) {
      size_t e;
      while ((e = in_.find("\r\n")) == std::string::npos)
        if (!Fill()) return false;
      size_t n = std::strtoul(in_.substr(0, e).c_str(), nullptr, 16);
      in_.erase(0, e + 2);
      if (n == 0) {
        while ((e = in_.find("\r\n")) == std::string::npos)
          if (!Fill()) return false;
        in_.erase(0, e + 2);  // no trailers are sent to this client
        return true;
      }
      while (in_.size() < n + 2)
        if (!Fill()) return false;
      body->append(in_, 0, n);
      in_.erase(0, n + 2);
    }
  }

  void Drop() {
    if (s_ != kNoSocket) CloseSocket(s_);
    s_ = kNoSocket;
    in_.clear();
  }

  Socket s_ = kNoSocket;
  int port_ = 0;
  std::string host_;
  std::string in_;
};

// Whether this machine lets a client send from the loopback address `from`.
inline bool CanSendFrom(const char* from) {
  if (!StartSockets()) return false;
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bool ok = inet_pton(AF_INET, from, &a.sin_addr) == 1 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  CloseSocket(s);
  return ok;
}

}  // namespace httptest
