// Each road of the class-load hook for a 4 KiB class, beside a call that does nothing: a class
// of the agent's own packages, a registration (queued, not flushed), a cache hit (taken while
// another thread holds loadMutex: a hit never waits for it), and a collector round trip
// against the scripted collector on loopback. BM_CopyClassBytes is the floor of a
// registration: appending its message to a buffer; BM_CopyAndSendClassBytes adds the sends
// that take the queue to a loopback peer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/agent.h"
#include "core/cachewriter.h"
#include "core/internal.h"
#include "support/wire.h"
#include "bench/hookcall.h"
#include "tests/fixtures/scripted_collector.h"

jlong agentimplGetObjectId(JNIEnv*, jobject) { return 0; }

namespace {

using fixtures::Peer;

using benchhook::allocate;
using benchhook::classBytes;
using benchhook::hook;

// Requests the collector answered: a cache hit asks nothing.
std::atomic<long> requestsAnswered{0};

// One agent for the whole run: configured for app/**, a cache in a temporary directory.
struct Agent {
  fixtures::ScriptedCollector collector{[](Peer& peer) {
    peer.keepRecord(false);
    peer.handshake(1);
    Peer::Config config;
    config.workingSet = "[+app/**]";
    peer.configure(config);
    for (;;) {  // answers without keeping the requests
      Peer::Request r = peer.readRequest();
      if (r.command != wire::kRequest) continue;
      peer.reply(fixtures::sameBytes(r, {1, 2, 3}));
      ++requestsAnswered;
    }
  }};
  std::string dir;
  std::string port;
  Agent() {
    char pattern[] = "/tmp/zev-bench-hook-XXXXXX";
    dir = mkdtemp(pattern);
    port = collector.portText();
    agentInit("0", "127.0.0.1", port.c_str(), dir.c_str(), "bench");
    CAPTURE_STARTED = 1;  // keeps the capture-start line out of the figures
    hook("app/Hit", classBytes("app/Hit", 1));  // the entry the hits find
    cacheWriterWait(60000);                      // on disk, where the hits look
  }
};

Agent& agent() {
  static Agent* a = new Agent;  // lives to the end: the collector thread serves until exit
  return *a;
}

__attribute__((noinline)) void doNothing(JNIEnv*, const char* name, jint length,
                                         const unsigned char* bytes, jint* newLength,
                                         unsigned char** newBytes, ClassAllocator) {
  benchmark::DoNotOptimize(name);
  benchmark::DoNotOptimize(bytes);
  *newLength = length;
  benchmark::DoNotOptimize(newBytes);
}

void BM_DoNothing(benchmark::State& state) {
  std::string bytes = classBytes("app/Any", 2);
  auto* own = reinterpret_cast<const unsigned char*>(bytes.data());
  for (auto _ : state) {
    jint newLength = 0;
    auto* newBytes = const_cast<unsigned char*>(own);
    doNothing(nullptr, "app/Any", static_cast<jint>(bytes.size()), own, &newLength, &newBytes,
              allocate);
  }
}
BENCHMARK(BM_DoNothing);

void BM_OwnPackage(benchmark::State& state) {
  agent();
  std::string bytes = classBytes("java/zev/Own", 3);
  for (auto _ : state) benchmark::DoNotOptimize(hook("java/zev/Own", bytes));
}
BENCHMARK(BM_OwnPackage);

void BM_CopyClassBytes(benchmark::State& state) {
  std::string text = classBytes("app/Copied", 4);
  auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<unsigned char> queue;
  for (auto _ : state) {
    queue.push_back(wire::kRegister);
    queue.insert(queue.end(), bytes, bytes + 22);  // about a header's worth
    queue.insert(queue.end(), bytes, bytes + text.size());
    if (queue.size() >= 64 * 1024) queue.clear();
    benchmark::DoNotOptimize(queue.data());
  }
}
BENCHMARK(BM_CopyClassBytes);

// A loopback TCP connection whose far end a thread drains as fast as it can.
struct DrainedSocket {
  int fd = -1;
  std::thread drain;
  DrainedSocket() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    drain = std::thread([peer] {
      std::vector<char> buffer(64 * 1024);
      while (::recv(peer, buffer.data(), buffer.size(), 0) > 0) {
      }
      ::close(peer);
    });
  }
  ~DrainedSocket() {
    ::shutdown(fd, SHUT_RDWR);
    drain.join();
    ::close(fd);
  }
};

// The floor of a registration with the sending counted in: the message appended to a queue
// that leaves in one send per 64 KiB, as the agent's does.
void BM_CopyAndSendClassBytes(benchmark::State& state) {
  DrainedSocket socket;
  std::string text = classBytes("app/Copied", 4);
  auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<unsigned char> queue;
  for (auto _ : state) {
    queue.push_back(wire::kRegister);
    queue.insert(queue.end(), bytes, bytes + 22);
    queue.insert(queue.end(), bytes, bytes + text.size());
    if (queue.size() >= 64 * 1024) {
      size_t sent = 0;
      while (sent < queue.size()) {
        ssize_t n = ::send(socket.fd, queue.data() + sent, queue.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      queue.clear();
    }
  }
}
BENCHMARK(BM_CopyAndSendClassBytes);

void BM_Registration(benchmark::State& state) {
  agent();
  std::string bytes = classBytes("other/Registered", 5);
  for (auto _ : state) benchmark::DoNotOptimize(hook("other/Registered", bytes));
  agentFlushCollector();
}
BENCHMARK(BM_Registration);

void BM_CacheHit(benchmark::State& state) {
  agent();
  std::string bytes = classBytes("app/Hit", 1);
  // Holds loadMutex for the whole measurement: a hit that wanted it would never finish.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  std::thread holder([&] {
    boost::recursive_mutex::scoped_lock lock(loadMutex);
    std::unique_lock<std::mutex> l(m);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return held; });
  }
  // The entry holds the class's own bytes (what this collector sends back), so a hit leaves
  // the class as it is; a miss would show at the collector.
  const long asked = requestsAnswered.load();
  for (auto _ : state) hook("app/Hit", bytes);
  const bool allHits = requestsAnswered.load() == asked;
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
  }
  cv.notify_all();
  holder.join();
  tmpTracedMethods.clear();
  if (!allHits) state.SkipWithError("a lookup missed the cache");
}
BENCHMARK(BM_CacheHit);

void BM_CollectorRoundTrip(benchmark::State& state) {
  agent();
  std::string bytes = classBytes("app/Miss", 6);
  const char* cache = propCachePath;
  propCachePath = nullptr;  // every load asks the collector
  bool allReplaced = true;
  for (auto _ : state) allReplaced &= hook("app/Miss", bytes);
  propCachePath = cache;
  tmpTracedMethods.clear();
  if (!allReplaced) state.SkipWithError("a reply did not replace the class");
}
BENCHMARK(BM_CollectorRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
