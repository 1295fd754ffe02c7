// The fast collector's wire side, shared by zev_bench_collector and the hook benchmarks:
// one agent connection served on the calling thread. See collector.cpp for the modes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wire.h"

namespace benchcollector {

// Plays the collector's end of the agent protocol: serve checks the magic number, sends a fixed
// configuration, then loops over commands, skipping the classes it is told about and echoing
// unchanged those it is asked for. Conn does the buffered socket work and throws Closed when the
// peer goes, which takes serve out of whichever loop it is in. Server gives each accepted
// connection to serve on a detached thread, so those threads share requestsAnswered and the log,
// the latter under logMutex.
constexpr int32_t kHostId = 1;

struct Closed {};

// Buffered reads and writes over one socket; a short read at end of stream throws Closed.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd), in_(1 << 16) {}
  ~Conn() { ::close(fd_); }

  // Receives only once the buffer is used up, so unread bytes are not overwritten, and returns
  // with at least one byte available. End of stream and errors other than EINTR both throw.
  void fill() {
    if (pos_ < end_) return;
    for (;;) {
      ssize_t n = ::recv(fd_, in_.data(), in_.size(), 0);
      if (n > 0) {
        pos_ = 0;
        end_ = size_t(n);
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      throw Closed{};
    }
  }
  void read(void* to, size_t n) {
    auto* out = static_cast<unsigned char*>(to);
    // A read may span several fills: with 4 bytes buffered and n = 10, the first pass copies 4 and
    // later ones the other 6. With n = 0 the socket is not touched, so an empty string or class
    // does not block.
    while (n > 0) {
      fill();
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(out, in_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
  }
  void skip(size_t n) {
    while (n > 0) {
      fill();
      size_t k = std::min(n, end_ - pos_);
      pos_ += k;
      n -= k;
    }
  }
  int readByte() {
    unsigned char b;
    read(&b, 1);
    return b;
  }
  int32_t readInt() {
    unsigned char b[4];
    read(b, 4);
    return wire::getInt(b);
  }
  std::string readUTF() {
    unsigned char b[2];
    read(b, 2);
    std::string s(size_t(wire::getShort(b)), '\0');
    read(s.data(), s.size());
    return s;
  }

  void send(const struct iovec* iov, int count) {
    // Working copy, because a partial send moves the entries forward and the caller's array is
    // const.
    std::vector<struct iovec> v(iov, iov + count);
    size_t i = 0;
    while (i < v.size()) {
      struct msghdr msg {};
      msg.msg_iov = v.data() + i;
      msg.msg_iovlen = v.size() - i;
      // MSG_NOSIGNAL turns a write to a closed peer into an error, and so into Closed, instead of
      // a SIGPIPE that could end the process.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Closed{};
      }
      // Drops the entries sent in full and trims the next. For lengths 4, 100, 4 and n = 50, the
      // first goes, left becomes 46, and the second resumes 46 bytes in with 54 to send.
      size_t left = size_t(n);
      while (i < v.size() && left >= v[i].iov_len) left -= v[i++].iov_len;
      if (i < v.size()) {
        v[i].iov_base = static_cast<char*>(v[i].iov_base) + left;
        v[i].iov_len -= left;
      }
    }
  }

 private:
  int fd_;
  std::vector<unsigned char> in_;
  size_t pos_ = 0, end_ = 0;
};

inline void putUTF(std::string& out, const std::string& s) {
  wire::appendText(out, s.data(), s.size());
}

// Requests answered by every connection of this process (the in-process benchmarks tell a
// cache hit from a round trip by it).
inline std::atomic<long> requestsAnswered{0};

inline std::mutex logMutex;
inline FILE* logFile = nullptr;

// Serves one connection until the agent goes away; closes fd.
inline void serve(int fd) {
  Conn c(fd);
  std::string client = "?";
  long registered = 0, requested = 0;
  long long bytes = 0;
  bool agent = false;
  try {
    if (c.readInt() != wire::kMagic) {
      // A peer without the magic number is drained until Closed ends the loop; agent stays false,
      // so it gets no log line.
      for (;;) c.skip(1 << 16);
    }
    agent = true;
    client = c.readUTF();
    c.readByte();
    bool instrument = client.rfind("instrument", 0) == 0;
    bool capture = client.rfind("capture", 0) == 0;

    std::string out;
    wire::appendInt(out, kHostId);
    out += char(wire::kHostBits);
    out += char(8);
    out += char(wire::kWorkingSet);
    putUTF(out, instrument ? "[-nothing/at/all]" : "[]");
    out += char(wire::kStructDbId);
    putUTF(out, "bench");
    out += char(wire::kSpecialCases);
    putUTF(out, "[]");
    out += char(wire::kSkipCoreClasses);
    out += char(0);
    out += char(wire::kCaptureExceptions);
    out += char(capture ? 1 : 0);
    out += char(wire::kEndOfConfiguration);
    struct iovec hello = {out.data(), out.size()};
    c.send(&hello, 1);

    std::vector<unsigned char> cls;
    for (;;) {
      int command = c.readByte();
      if (command == wire::kLastCommand) break;
      // The length of an unknown command is unknown too, so the next one could not be found in the
      // stream.
      if (command != wire::kRequest && command != wire::kRegister) {
        std::fprintf(stderr, "zev_bench_collector: unknown command %d from %s\n", command,
                     client.c_str());
        break;
      }
      std::string name = c.readUTF();
      int32_t length = c.readInt();
      // Checked before the casts to size_t, which would turn -1 into a huge count.
      if (length < 0) {
        std::fprintf(stderr, "zev_bench_collector: negative class length from %s\n",
                     client.c_str());
        break;
      }
      bytes += length;
      if (command == wire::kRegister) {
        ++registered;
        // The class bytes must be consumed even though unused, or the next command would be read
        // out of them.
        c.skip(size_t(length));
        continue;
      }
      ++requested;
      cls.resize(size_t(length));
      c.read(cls.data(), cls.size());
      unsigned char head[4], tail[4] = {0, 0, 0, 0};
      wire::putInt(head, length);
      struct iovec reply[3] = {{head, 4}, {cls.data(), cls.size()}, {tail, 4}};
      c.send(reply, 3);
      ++requestsAnswered;
    }
  } catch (const Closed&) {
  }
  // The Conn outlives the try block, so this line is flushed before the socket closes.
  if (agent && logFile) {
    std::lock_guard<std::mutex> lock(logMutex);
    std::fprintf(logFile, "%s registered %ld requested %ld bytes %lld\n", client.c_str(),
                 registered, requested, bytes);
    std::fflush(logFile);
  }
}

// The collector inside the calling process: listens on 127.0.0.1 with a free port and serves
// each connection on a thread of its own, for as long as the process lives.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 from the zeroed address lets the kernel choose, and getsockname reads the choice
    // back. If any step fails, port() stays 0.
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "bench collector: cannot listen: %s\n", std::strerror(errno));
      return;
    }
    port_ = ntohs(addr.sin_port);
    // fd is captured by value, so the thread does not depend on the Server object.
    std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, c).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace benchcollector
