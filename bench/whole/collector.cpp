// A fast collector for the whole-process benchmarks, so that the agent is what is measured.
// It listens on 127.0.0.1 (port 0 unless given), prints "port <n>" on stdout and serves every
// connection on a thread of its own until SIGTERM or SIGINT arrives.
//
// The client name chooses the mode of an agent connection:
//   instrument...  every class is in scope and each request is answered with the class's own
//                  bytes as instrumented bytes (L > 0, no traced-method ids);
//   capture...     as below, with exception capture on;
//   anything else  a working set that accepts nothing: every class arrives as a registration.
// A connection that does not open with the agent's magic (the runtime's trace channel, say)
// is read to its end and dropped.
//
// With --log FILE, one line per finished agent connection is appended:
//   <client> registered <r> requested <q> bytes <b>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "wire.h"

using namespace benchcollector;

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--log" && i + 1 < argc) {
      logFile = std::fopen(argv[++i], "a");
      if (!logFile) {
        std::fprintf(stderr, "zev_bench_collector: cannot open %s: %s\n", argv[i],
                     std::strerror(errno));
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: zev_bench_collector [--port N] [--log FILE]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 64) != 0) {
    std::fprintf(stderr, "zev_bench_collector: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  // Stops on SIGTERM/SIGINT; the connections still open end with the process.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    int sig;
    sigwait(&stop, &sig);
    done = true;
    ::shutdown(lfd, SHUT_RDWR);
  });
  watcher.detach();

  while (!done) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
  if (logFile) {
    std::lock_guard<std::mutex> lock(logMutex);
    std::fflush(logFile);
  }
  return 0;
}
