// The collector stream once classes load. Messages are built here and written straight to the
// socket: class bytes go out from the VM's buffer, queued registrations and the next request
// leave together in one write, and raw reply bytes land straight in the caller's buffer.
// The stream's own primitives still read L, N, the ids and error texts.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/internal.h"

namespace {

std::atomic<bool> lost{false};

// Registrations not sent yet; like the stream's own buffer they leave when enough has
// gathered or with the next request or flush. Never destroyed (hooks may run during exit).
std::vector<unsigned char>& queued = *new std::vector<unsigned char>;
constexpr size_t kQueueLimit = 64 * 1024;
std::vector<unsigned char>& header = *new std::vector<unsigned char>;

// The stream's socket is in non-blocking mode (the stream polls itself); so do these.
int collectorFd() {
  return static_cast<boost::asio::ip::tcp::iostream*>(gSocket)->socket().native_handle();
}

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void appendInt(std::vector<unsigned char>& out, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  out.insert(out.end(), b, b + 4);
}

// Command byte, class name as a length-prefixed string (cut at 65535 bytes, like every
// string of the protocol), class length.
void appendHeader(std::vector<unsigned char>& out, int command, const char* name, jint length) {
  size_t n = std::strlen(name);
  if (n > 0xFFFF) n = 0xFFFF;
  out.push_back(static_cast<unsigned char>(command));
  out.push_back(static_cast<unsigned char>(n >> 8));
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), name, name + n);
  appendInt(out, length);
}

// MSG_NOSIGNAL: a collector that has gone away gives EPIPE here, never SIGPIPE, and the
// process's signal dispositions stay untouched (Asio's own sends do the same).
bool send(iovec* parts, int count) {
  int fd = collectorFd();
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT)) continue;
      collectorFailed();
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

iovec part(const void* data, size_t size) { return iovec{const_cast<void*>(data), size}; }

}  // namespace

bool collectorLost() { return lost.load(); }

void collectorFailed() {
  if (lost.exchange(true)) return;
  queued.clear();
  std::fputs("[ZEV] Lost connection to the collector; classes load unchanged from now on.\n",
             stderr);
  std::fflush(stderr);
}

void collectorReset() {
  queued.clear();
  lost.store(false);
}

void collectorRegister(const char* className, jint classLength, const unsigned char* classBytes) {
  if (lost) return;
  appendHeader(queued, 51, className, classLength);
  queued.insert(queued.end(), classBytes, classBytes + classLength);
  if (queued.size() >= kQueueLimit) collectorFlush();
}

bool collectorRequest(const char* className, jint classLength, const unsigned char* classBytes) {
  if (lost) return false;
  header.clear();
  appendHeader(header, 50, className, classLength);
  iovec parts[3] = {part(queued.data(), queued.size()), part(header.data(), header.size()),
                    part(classBytes, static_cast<size_t>(classLength))};
  bool ok = send(parts, 3);
  queued.clear();
  return ok;
}

bool collectorFlush() {
  if (lost) return false;
  if (queued.empty()) return true;
  iovec parts[1] = {part(queued.data(), queued.size())};
  bool ok = send(parts, 1);
  queued.clear();
  return ok;
}

bool collectorReadRaw(unsigned char* dest, size_t n) {
  // The stream may already hold the first bytes, read with L.
  std::streambuf* buffered = gSocket->rdbuf();
  size_t taken = 0;
  std::streamsize available = buffered->in_avail();
  if (available > 0) {
    taken = std::min(n, static_cast<size_t>(available));
    buffered->sgetn(reinterpret_cast<char*>(dest), static_cast<std::streamsize>(taken));
  }
  int fd = collectorFd();
  while (taken < n) {
    ssize_t got = ::recv(fd, dest + taken, n - taken, 0);
    if (got > 0) {
      taken += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) {
      errno = 0;  // end of stream
      return false;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN)) continue;
    return false;
  }
  return true;
}
