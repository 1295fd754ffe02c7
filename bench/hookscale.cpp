// The class-load hook against a fast collector in this process, beside what the network
// alone costs: a 4 KiB class's collector round trip through the hook, the same bytes as a raw
// loopback round trip on a plain socket, cache hits on 1, 2, 4 and 8 threads (hits take no
// lock, so they should scale with the threads), and cold classes on as many threads: each a
// miss, a round trip and a store, of which only the round trip holds the collector stream.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/whole/wire.h"
#include "core/agent.h"
#include "core/cachewriter.h"
#include "core/internal.h"
#include "support/wire.h"
#include "bench/hookcall.h"

// The core asks its binding for object ids; no objects are involved here.
jlong agentimplGetObjectId(JNIEnv*, jobject) { return 0; }

namespace {

using benchhook::allocate;
using benchhook::classBytes;
using benchhook::hook;

constexpr int kMaxThreads = 8;

// Every class is in scope for the "instrument" client: each request gets the class's own
// bytes back as instrumented bytes, which the cache then holds.
struct Agent {
  benchcollector::Server collector;
  std::string cacheDir;
  std::string port;
  const char* cachePath = nullptr;
  std::vector<std::string> names;
  std::vector<std::string> bytes;
  bool ready = false;

  Agent() {
    char tmpl[] = "/tmp/zev-bench-hookscale.XXXXXX";
    if (!mkdtemp(tmpl) || collector.port() == 0) return;
    cacheDir = tmpl;
    port = std::to_string(collector.port());
    // agentInit prints the settings; keep them out of the benchmark's output.
    std::fflush(stdout);
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    agentInit("0", "127.0.0.1", port.c_str(), cacheDir.c_str(), "instrument-hookscale");
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    cachePath = propCachePath;
    for (int t = 0; t < kMaxThreads; ++t) {
      names.push_back("java/bench/Sample4k" + std::to_string(t));
      bytes.push_back(classBytes(names.back(), 100 + static_cast<unsigned>(t)));
      if (!hook(names.back().c_str(), bytes.back())) return;  // the miss fills the cache
    }
    cacheWriterWait(60000);  // the entries on disk, where the hits look
    ready = true;
  }
  ~Agent() {
    std::error_code ec;
    if (!cacheDir.empty()) std::filesystem::remove_all(cacheDir, ec);
  }
};

Agent& agent() {
  static Agent a;
  return a;
}

void BM_HookCacheHit(benchmark::State& state) {
  Agent& a = agent();
  if (!a.ready) {
    state.SkipWithError("the agent did not connect to the in-process collector");
    return;
  }
  const std::string& name = a.names[static_cast<size_t>(state.thread_index())];
  const std::string& bytes = a.bytes[static_cast<size_t>(state.thread_index())];
  const long asked = benchcollector::requestsAnswered.load();
  // The entry holds the class's own bytes (what this collector sends back), so a hit leaves
  // the class as it is; a miss would show at the collector.
  for (auto _ : state) hook(name.c_str(), bytes);
  if (benchcollector::requestsAnswered.load() != asked)
    state.SkipWithError("a lookup missed the cache");
  state.SetItemsProcessed(state.iterations());
}

// Classes of a name never seen before, one after another on each thread: a miss, the round
// trip, and the store of the reply (queued for the cache writer; a full queue waits for it).
void BM_HookColdClass(benchmark::State& state) {
  Agent& a = agent();
  if (!a.ready) {
    state.SkipWithError("the agent did not connect to the in-process collector");
    return;
  }
  // Every pass a new class of the same size, in a package of each thread's own (the stores of
  // one package take turns on its directory, in the kernel too): the digits of its name change
  // in place.
  static std::atomic<long> classes{0};
  std::string name = "java/bench/cold" + std::to_string(state.thread_index()) + "/C000000000";
  std::string bytes = classBytes(name, 7 + static_cast<unsigned>(state.thread_index()));
  const size_t inName = name.size() - 9, inBytes = bytes.find(name) + inName;
  for (auto _ : state) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09ld", ++classes % 1000000000);
    name.replace(inName, 9, digits);
    bytes.replace(inBytes, 9, digits);
    if (!hook(name.c_str(), bytes)) {
      state.SkipWithError("the collector's reply should replace the class");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The stores still queued are written before the next benchmark starts, outside the timing:
  // what is timed is what the loading threads wait for.
  cacheWriterWait(60000);
}

// The cache is off for this one (an empty cache directory), so every pass asks the collector.
void BM_HookRoundTrip(benchmark::State& state) {
  Agent& a = agent();
  if (!a.ready) {
    state.SkipWithError("the agent did not connect to the in-process collector");
    return;
  }
  propCachePath = "";
  for (auto _ : state) {
    if (!hook(a.names[0].c_str(), a.bytes[0])) {
      state.SkipWithError("the collector's reply should replace the class");
      break;
    }
  }
  propCachePath = a.cachePath;
  state.SetItemsProcessed(state.iterations());
}

bool sendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recvAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The same request and reply with nothing but a plain socket: one send, reads into a buffer.
void BM_RawRoundTrip(benchmark::State& state) {
  Agent& a = agent();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(a.collector.port()));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect to the in-process collector");
    if (fd >= 0) ::close(fd);
    return;
  }
  std::string hello;
  wire::appendInt(hello, wire::kMagic);
  benchcollector::putUTF(hello, "instrument-raw");
  hello += '\0';
  sendAll(fd, hello.data(), hello.size());
  // Host id, then the configuration up to its end command.
  std::vector<unsigned char> config(4);
  bool ok = recvAll(fd, config.data(), 4);
  for (unsigned char c = 0; ok && c != wire::kEndOfConfiguration;) {
    ok = recvAll(fd, &c, 1);
    if (c == wire::kWorkingSet || c == wire::kStructDbId || c == wire::kSpecialCases) {
      unsigned char len[2];
      std::string text;
      ok = ok && recvAll(fd, len, 2);
      text.resize(static_cast<size_t>(wire::getShort(len)));
      ok = ok && recvAll(fd, text.data(), text.size());
    } else if (c != wire::kEndOfConfiguration) {
      unsigned char b;
      ok = ok && recvAll(fd, &b, 1);
    }
  }
  std::string request;
  request += char(wire::kRequest);
  benchcollector::putUTF(request, a.names[0]);
  // The class's real size: the class file holds a little more than kClassBytes.
  wire::appendInt(request, static_cast<int32_t>(a.bytes[0].size()));
  request += a.bytes[0];
  std::vector<unsigned char> reply(4 + a.bytes[0].size() + 4);
  for (auto _ : state) {
    if (!ok || !sendAll(fd, request.data(), request.size()) ||
        !recvAll(fd, reply.data(), reply.size())) {
      state.SkipWithError("the collector went away");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_HookCacheHit)->ThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_HookColdClass)->ThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_HookRoundTrip)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

BENCHMARK_MAIN();
