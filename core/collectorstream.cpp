// The collector stream over a socket of our own. The socket is non-blocking and every wait is
// a poll: a signal's EINTR resumes the same wait (with what is left of its bound), and only
// the end of stream, an error or a wait that outlives the bound ends the stream.
#include "core/collectorstream.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <streambuf>

int collectorTimeoutMs = kDefaultCollectorTimeoutMs;

namespace {
std::atomic<bool> exiting{false};
// How often a wait looks whether the VM has begun to exit.
constexpr int kSliceMs = 100;
}  // namespace

void streamExitBegun() { exiting.store(true); }

int parseCollectorTimeout(const char* text) {
  if (text == nullptr || *text == '\0') return kDefaultCollectorTimeoutMs;
  long seconds = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    seconds = seconds * 10 + (*p - '0');
    if (seconds > INT_MAX / 1000) break;
  }
  if (*p != '\0') {
    std::fprintf(stderr,
                 "[ZEV] ZEV_COLLECTOR_TIMEOUT=%s is not a count of seconds up to %d; waiting "
                 "%d s for the collector.\n",
                 text, INT_MAX / 1000, kDefaultCollectorTimeoutMs / 1000);
    std::fflush(stderr);
    return kDefaultCollectorTimeoutMs;
  }
  return static_cast<int>(seconds * 1000);
}

namespace {

using Clock = std::chrono::steady_clock;

class SocketBuf : public std::streambuf {
 public:
  explicit SocketBuf(int fd) : fd_(fd) {
    setg(in_, in_, in_);
    setp(out_, out_ + sizeof out_);
    if (fd_ < 0) end_ = StreamEnd::error;
  }
  ~SocketBuf() override {
    if (fd_ >= 0) ::close(fd_);
  }

  StreamEnd end() const { return end_; }
  int error() const { return error_; }

  bool readExact(unsigned char* dest, size_t n) {
    size_t taken = static_cast<size_t>(egptr() - gptr());
    if (taken > n) taken = n;
    std::memcpy(dest, gptr(), taken);
    gbump(static_cast<int>(taken));
    while (taken < n) {
      // What follows the bytes asked for lands in the stream's buffer in the same call (it is
      // empty here): the ids after a class's bytes need no read of their own.
      iovec parts[2] = {{dest + taken, n - taken}, {in_, sizeof in_}};
      ssize_t got = receive(parts, 2);
      if (got <= 0) return false;
      const size_t wanted = n - taken;
      if (static_cast<size_t>(got) > wanted) {
        setg(in_, in_, in_ + (static_cast<size_t>(got) - wanted));
        return true;
      }
      taken += static_cast<size_t>(got);
    }
    return true;
  }

  bool send(iovec* parts, int count, int timeoutMs) {
    if (!flushOut(timeoutMs)) return false;
    while (count > 0) {
      if (parts->iov_len == 0) {
        ++parts;
        --count;
        continue;
      }
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<size_t>(count);
      // MSG_NOSIGNAL: a collector that has gone away gives EPIPE here, never SIGPIPE.
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, timeoutMs)) continue;
        if (end_ == StreamEnd::none) fail(StreamEnd::error, errno);
        return false;
      }
      auto left = static_cast<size_t>(sent);
      while (count > 0 && left >= parts->iov_len) {
        left -= parts->iov_len;
        ++parts;
        --count;
      }
      if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + left;
        parts->iov_len -= left;
      }
    }
    return true;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // What was written leaves before the stream waits for an answer.
    if (!flushOut(collectorTimeoutMs)) return traits_type::eof();
    iovec part{in_, sizeof in_};
    ssize_t got = receive(&part, 1);
    if (got <= 0) return traits_type::eof();
    setg(in_, in_, in_ + got);
    return traits_type::to_int_type(*gptr());
  }

  int_type overflow(int_type c) override {
    if (!flushOut(collectorTimeoutMs)) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override { return flushOut(collectorTimeoutMs) ? 0 : -1; }

 private:
  int fd_;
  StreamEnd end_ = StreamEnd::none;
  int error_ = 0;
  char in_[64 * 1024];  // a usual reply whole, its length, class bytes and ids
  char out_[4096];

  void fail(StreamEnd why, int error) {
    end_ = why;
    error_ = error;
  }

  // Waits until the socket is ready for events; false (and the stream ended) on a timeout or
  // an error. EINTR waits again for what is left of the bound.
  // Waits in slices, so that the start of the exit shortens a long wait.
  bool wait(short events, int timeoutMs) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto now = Clock::now();
      const bool overBound = timeoutMs > 0 && now >= deadline;
      if (overBound || (exiting && now - start >= std::chrono::milliseconds(kExitGraceMs))) {
        fail(StreamEnd::timedOut, ETIMEDOUT);
        return false;
      }
      int slice = kSliceMs;
      if (timeoutMs > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left < slice) slice = static_cast<int>(left > 0 ? left : 1);
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, slice);
      if (r > 0) return true;  // ready, or hung up: the next call says which
      if (r == 0) continue;
      if (errno != EINTR) {
        fail(StreamEnd::error, errno);
        return false;
      }
    }
  }

  ssize_t receive(iovec* parts, int count) {
    if (end_ != StreamEnd::none) return -1;
    for (;;) {
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t got = ::recvmsg(fd_, &msg, 0);
      if (got > 0) return got;
      if (got == 0) {
        fail(StreamEnd::closed, 0);
        return 0;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN, collectorTimeoutMs))
        continue;
      if (end_ == StreamEnd::none) fail(StreamEnd::error, errno);
      return -1;
    }
  }

  bool flushOut(int timeoutMs) {
    if (end_ != StreamEnd::none) return false;
    if (pptr() == pbase()) return true;
    iovec part{pbase(), static_cast<size_t>(pptr() - pbase())};
    setp(out_, out_ + sizeof out_);
    return send(&part, 1, timeoutMs);
  }
};

// The buffer is a base, so that it exists before the iostream that uses it.
struct SocketBufHolder {
  explicit SocketBufHolder(int fd) : buf(fd) {}
  SocketBuf buf;
};

class SocketStream : private SocketBufHolder, public std::iostream {
 public:
  explicit SocketStream(int fd) : SocketBufHolder(fd), std::iostream(&buf) {
    if (fd < 0) setstate(std::ios_base::failbit);
  }
  SocketBuf& socketBuf() { return buf; }
};

SocketBuf* bufOf(std::iostream* stream) {
  auto* s = dynamic_cast<SocketStream*>(stream);
  return s != nullptr ? &s->socketBuf() : nullptr;
}

// A blocking connect that a signal interrupts goes on in the background: wait for it.
bool connectTo(int fd, const addrinfo* address) {
  if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return true;
  if (errno != EINTR && errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

int connectSocket(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int r;
  do {
    r = ::getaddrinfo(host != nullptr && *host != '\0' ? host : nullptr,
                      port != nullptr && *port != '\0' ? port : nullptr, &hints, &found);
  } while (r == EAI_SYSTEM && errno == EINTR);
  if (r != 0) return -1;
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Close-on-exec: a program that starts others does not hand them our connection.
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connectTo(fd, a)) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

std::iostream* openCollectorStream(const char* host, const char* port) {
  return new SocketStream(connectSocket(host, port));
}

bool streamReadExact(std::iostream* stream, unsigned char* dest, size_t n) {
  SocketBuf* buf = bufOf(stream);
  return buf != nullptr && buf->readExact(dest, n);
}

bool streamSend(std::iostream* stream, iovec* parts, int count) {
  return streamSendWithin(stream, parts, count, collectorTimeoutMs);
}

bool streamSendWithin(std::iostream* stream, iovec* parts, int count, int timeoutMs) {
  SocketBuf* buf = bufOf(stream);
  return buf != nullptr && buf->send(parts, count, timeoutMs);
}

StreamEnd streamEnd(std::iostream* stream) {
  SocketBuf* buf = bufOf(stream);
  return buf != nullptr ? buf->end() : StreamEnd::error;
}

int streamError(std::iostream* stream) {
  SocketBuf* buf = bufOf(stream);
  return buf != nullptr ? buf->error() : 0;
}
