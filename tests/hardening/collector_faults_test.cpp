// A collector that lies or dies: every way it can cut the exchange short ends in one clear
// outcome within a bounded time, never a hang, a signal or a part-installed class.
#include <sys/resource.h>

#include <chrono>
#include <climits>

#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

using fixtures::be32;
using fixtures::runInChild;
using fixtures::utf;

const std::string kLost =
    "[ZEV] Lost connection to the collector; classes load unchanged from now on.\n";
const std::string kFread =
    "FATAL ERROR, ABORTING: Collector closed the connection while sending the class app/A.\n\n";

std::string klass(const std::string& name) { return "\xCA\xFE\xBA\xBE" + name + ";padding"; }

// What a well-behaved collector sends after reading the handshake: host id, configuration,
// then one reply carrying instrumented bytes and two ids.
struct Valid {
  std::string config = be32(1) + std::string("Q\0S\0T\x08", 6) + "U" + utf("[+app/**]") + "V" +
                       utf("db1") + "W" + utf("[]") + "c";
  std::string body = "INSTRUMENTED";
  std::string reply = be32(12) + body + be32(2) + be32(7) + be32(8);
};

struct Outcome {
  fixtures::ChildResult result;
  double seconds = 0;
};

// The collector sends `config`, then (if the agent gets that far) reads its request and sends
// `reply`; then it closes, or resets when `reset` is set. The agent loads app/A then app/B.
Outcome run(const std::string& config, const std::string& reply, bool reset) {
  ScriptedCollector collector([&](Peer& peer) {
    // The agent's half of the handshake; the host id that answers it starts `config`.
    peer.readInt();
    peer.readUTF();
    peer.readByte();
    peer.writeBytes(config);
    if (!reply.empty()) {
      peer.readRequest();
      peer.writeBytes(reply);
    }
    if (reset) {
      peer.reset();
    } else {
      peer.close();
    }
  });
  auto started = std::chrono::steady_clock::now();
  Outcome o;
  o.result = runInChild([&] {
    connectAgent(collector, "0");
    Loaded a = loadClass("app/A", klass("app/A"));
    std::printf("A %s\n", a.replaced ? a.bytes.c_str() : "unchanged");
    Loaded b = loadClass("app/B", klass("app/B"));
    std::printf("B %s\n", b.replaced ? b.bytes.c_str() : "unchanged");
    std::printf("ids %zu\n", tmpTracedMethods.size());
  }, 60000);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return o;
}

struct Expected {
  int status;
  std::string err;
  std::string out;  // a line sequence the child printed
};

// The outcome of a valid exchange closed after `cut` bytes.
Expected expectedAt(const Valid& v, size_t cut) {
  const std::string unchanged = "A unchanged\nB unchanged\nids 0\n";
  if (cut < 4)
    return {255, "FATAL ERROR, ABORTING: Collector closed the connection during the handshake.\n\n",
            ""};
  if (cut < v.config.size())
    return {255, "FATAL ERROR, ABORTING: Collector closed the connection during configuration.\n\n",
            ""};
  size_t at = cut - v.config.size();  // reply bytes sent
  if (at < 4) return {0, kLost, unchanged};
  // A whole L with its class bytes cut short: the VM's buffer cannot be handed back part-filled.
  if (at < 4 + v.body.size()) return {255, kFread, ""};
  if (at < v.reply.size()) return {0, kLost, unchanged};
  // The whole exchange: app/A instrumented with its ids; app/B finds the collector gone.
  return {0, kLost, "A INSTRUMENTED\nB unchanged\nids 2\n"};
}

bool matches(const fixtures::ChildResult& r, Expected e, bool reset) {
  // A reset inside the class bytes is the same fatal read, with the reset as its cause.
  if (reset && e.err == kFread && r.err != kFread)
    e.err = "FATAL IO ERROR, ABORTING: Collector closed the connection while sending the class "
            "app/A: Connection reset by peer\n";
  return r.status == e.status && r.err == e.err && r.out.find(e.out) != std::string::npos;
}

// Closed (FIN) after each byte offset: exactly the outcome of that phase. Reset (RST) after
// each offset: the reset may overtake bytes still in flight, so the outcome is that of the
// offset or of an earlier one, but always one of them.
TEST(DyingCollector, EveryCutOfAValidExchangeHasOneClearOutcome) {
  Valid v;
  const size_t total = v.config.size() + v.reply.size();
  for (bool reset : {false, true}) {
    for (size_t cut = 0; cut <= total; ++cut) {
      std::string config = v.config.substr(0, std::min(cut, v.config.size()));
      std::string reply = cut > v.config.size() ? v.reply.substr(0, cut - v.config.size()) : "";
      Outcome o = run(config, reply, reset);
      const auto& r = o.result;
      std::string what = (reset ? "reset at " : "closed at ") + std::to_string(cut) + describe(r);
      ASSERT_FALSE(r.timedOut) << what;
      EXPECT_EQ(r.signal, 0) << what;
      EXPECT_LT(o.seconds, 30.0) << what;
      bool legal = matches(r, expectedAt(v, cut), reset);
      for (size_t earlier = 0; reset && !legal && earlier < cut; ++earlier)
        legal = matches(r, expectedAt(v, earlier), reset);
      EXPECT_TRUE(legal) << what;
    }
  }
}

long childPeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// L and N that claim more than the collector sends, or make no sense as sizes.
TEST(LyingCollector, ImpossibleLengthsAndCountsEndClearlyWithoutTakingTheirMemory) {
  Valid v;
  struct Case {
    const char* what;
    std::string reply;
    int status;
    std::string err;      // exactly
    std::string outTail;  // what the child printed last
  };
  const std::string countFatal = "FATAL ERROR, ABORTING: Collector sent a negative traced method count";
  const Case cases[] = {
      {"L -1 without its text", be32(-1), 255,
       "FATAL ERROR, ABORTING: Collector reported an error for a class; its text could not be "
       "read.\n\n",
       ""},
      {"L 0", be32(0), 0, kLost, "A unchanged\nB unchanged\nids 0\n"},
      {"L INT_MIN", be32(INT_MIN), 0, kLost, "A unchanged\nB unchanged\nids 0\n"},
      {"L 0x7fffffff with 3 bytes", be32(INT_MAX) + "abc", 255, kFread, ""},
      {"L 100 with 12 bytes", be32(100) + v.body, 255, kFread, ""},
      {"N -1", be32(3) + "abc" + be32(-1), 255, countFatal + " (-1) for app/A\n\n", ""},
      {"N INT_MIN", be32(3) + "abc" + be32(INT_MIN), 255,
       countFatal + " (-2147483648) for app/A\n\n", ""},
      {"N 0", be32(3) + "abc" + be32(0), 0, kLost, "A abc\nB unchanged\nids 0\n"},
      {"N 0x7fffffff with 2 ids", be32(3) + "abc" + be32(INT_MAX) + be32(1) + be32(2), 0, kLost,
       "A unchanged\nB unchanged\nids 0\n"},
      {"N 3 with 1 id", be32(3) + "abc" + be32(3) + be32(1), 0, kLost,
       "A unchanged\nB unchanged\nids 0\n"},
  };
  for (const Case& c : cases) {
    long before = childPeakKilobytes();
    Outcome o = run(v.config, c.reply, false);
    const auto& r = o.result;
    std::string what = std::string(c.what) + describe(r);
    ASSERT_FALSE(r.timedOut) << what;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, c.err) << what;
    if (!c.outTail.empty()) {
      ASSERT_GE(r.out.size(), c.outTail.size()) << what;
      EXPECT_EQ(r.out.substr(r.out.size() - c.outTail.size()), c.outTail) << what;
    }
    // A 2 GiB claim may reserve address space but never fills it: no child has come near.
    long peak = std::max(before, childPeakKilobytes());
    EXPECT_LT(peak, 512L * 1024) << what;
  }
}

}  // namespace
}  // namespace coretest
