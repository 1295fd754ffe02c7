// The collector stream under real conditions, each scenario in a child process: signals while
// the collector is slow, a collector that stalls, replies cut short after the VM's buffer was
// taken, and the exit while an exchange waits.
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <thread>

#include "core/collectorstream.h"
#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

using fixtures::be32;
using fixtures::runInChild;
using fixtures::utf;

const std::string kLost =
    "[ZEV] Lost connection to the collector; classes load unchanged from now on.\n";

std::string klass(const std::string& name, size_t size = 64) {
  std::string bytes = "\xCA\xFE\xBA\xBE";
  while (bytes.size() < size) bytes += name + ";";
  bytes.resize(size);
  return bytes;
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sends bytes one piece at a time with a pause before each, so the agent waits for every field.
void trickle(Peer& peer, const std::string& bytes, size_t piece, int ms) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    pause(ms);
    peer.writeBytes(bytes.substr(at, piece));
  }
}

// The VM's allocator, counted: what the hook took and did not hand to the VM must come back.
std::atomic<int> liveBuffers{0};
std::atomic<int> releasedBuffers{0};
void* countingAllocate(unsigned int size) {
  ++liveBuffers;
  return std::malloc(size);
}
void countingRelease(void* memory) {
  --liveBuffers;
  ++releasedBuffers;
  std::free(memory);
}

// One class through the hook with the counting allocator; the VM frees what it receives.
Loaded loadCounted(const char* name, const std::string& bytes) {
  auto* own = reinterpret_cast<const unsigned char*>(bytes.data());
  jint newLength = static_cast<jint>(bytes.size());
  auto* newBytes = const_cast<unsigned char*>(own);
  agentClassFileLoadHook(nullptr, name, newLength, own, &newLength, &newBytes, countingAllocate,
                         countingRelease);
  Loaded l;
  l.replaced = newBytes != own;
  l.bytes.assign(reinterpret_cast<char*>(newBytes), static_cast<size_t>(newLength));
  if (l.replaced) {
    std::free(newBytes);
    --liveBuffers;
  }
  return l;
}

// SIGUSR2, with a handler installed without SA_RESTART, sent to every other thread of the
// process again and again: every blocking call of the agent meets EINTR.
std::atomic<long> signalsTaken{0};
void onSignal(int) { ++signalsTaken; }

class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR2, &action, nullptr);
    thread_ = std::thread([this] {
      const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
      while (!stop_) {
        if (DIR* tasks = opendir("/proc/self/task")) {
          while (dirent* e = readdir(tasks)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
            if (tid > 0 && tid != self) syscall(SYS_tgkill, getpid(), tid, SIGUSR2);
          }
          closedir(tasks);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every field the agent waits for comes late, in pieces, while signals rain on the agent's
// threads: the handshake's host id, each configuration byte, L, the class bytes, N and the
// ids; and a class of 8 MiB that the collector reads slowly, so the agent's send waits too.
TEST(CollectorStream, SignalsWhileTheCollectorIsSlowLoseNothing) {
  const std::string big = klass("app/Big", 8 << 20);
  ScriptedCollector collector([&](Peer& peer) {
    peer.readInt();
    peer.readUTF();
    peer.readByte();
    trickle(peer, be32(1), 2, 50);
    const std::string config = std::string("Q\0S\0T\x08", 6) + "U" + utf("[+app/**]") + "V" +
                               utf("db1") + "W" + utf("[]") + "c";
    trickle(peer, config, 1, 10);
    Peer::Request a = peer.readRequest();
    trickle(peer, be32(12) + "INSTRUMENTED" + be32(2) + be32(7) + be32(8), 3, 20);
    // The big request, taken in small reads with pauses.
    peer.readByte();
    peer.readUTF();
    const int32_t length = peer.readInt();
    std::string bytes;
    while (bytes.size() < static_cast<size_t>(length)) {
      bytes += peer.readBytes(std::min<size_t>(256 << 10, length - bytes.size()));
      pause(5);
    }
    trickle(peer, be32(length), 1, 20);
    peer.writeBytes(bytes);
    trickle(peer, be32(1) + be32(9), 4, 20);
    peer.readToEnd();
  });
  auto r = runInChild([&] {
    SignalStorm storm;
    connectAgent(collector, "0");
    Loaded a = loadClass("app/A", klass("app/A"));
    Loaded b = loadClass("app/Big", big);
    std::printf("A %s\n", a.bytes.c_str());
    std::printf("Big %s\n", b.replaced && b.bytes == big ? "same bytes" : "unchanged");
    std::printf("ids %zu\n", tmpTracedMethods.size());
    std::printf("signals %s\n", signalsTaken > 100 ? "many" : "few");
  });
  ASSERT_FALSE(r.timedOut) << describe(r);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "") << describe(r);
  EXPECT_NE(r.out.find("A INSTRUMENTED\nBig same bytes\nids 3\nsignals many\n"),
            std::string::npos)
      << describe(r);
}

struct Stall {
  const char* what;
  std::string sent;  // what the collector sends after the host id and before it stalls
  bool close;        // closes after `sent` instead of stalling
  int status;
  std::string err;
  std::string out;    // the child's last lines
  int released;       // buffers the hook gave back
};

// With ZEV_COLLECTOR_TIMEOUT at 1 s, a collector that stops sending is given up after a second
// (fail-open once classes load; a named fatal line during start-up); a reply cut short after the
// VM's buffer was taken gives that buffer back, whether it stalled or closed.
TEST(CollectorStream, AStalledCollectorIsLostAfterTheBoundAndCutRepliesGiveTheirBufferBack) {
  const std::string config = std::string("Q\0S\0T\x08", 6) + "U" + utf("[+app/**]") + "V" +
                             utf("db1") + "W" + utf("[]") + "c";
  const std::string unchanged = "A unchanged\nB unchanged\nids 0 live 0\n";
  const Stall cases[] = {
      {"no host id", "", false, 255,
       "FATAL ERROR, ABORTING: Collector sent nothing for 1 s during the handshake.\n\n", "", 0},
      {"configuration stops", be32(1) + "Q", false, 255,
       "FATAL ERROR, ABORTING: Collector sent nothing for 1 s during configuration.\n\n", "", 0},
      {"no reply", be32(1) + config, false, 0, kLost, unchanged, 0},
      {"L only", be32(1) + config + be32(12), false, 0, kLost, unchanged, 1},
      {"class bytes stop", be32(1) + config + be32(12) + "INSTR", false, 0, kLost, unchanged, 1},
      {"no N", be32(1) + config + be32(12) + "INSTRUMENTED", false, 0, kLost, unchanged, 1},
      {"ids stop", be32(1) + config + be32(12) + "INSTRUMENTED" + be32(2) + be32(7), false, 0,
       kLost, unchanged, 1},
      {"closed before N", be32(1) + config + be32(12) + "INSTRUMENTED", true, 0, kLost,
       unchanged, 1},
      {"closed among ids", be32(1) + config + be32(12) + "INSTRUMENTED" + be32(2) + be32(7),
       true, 0, kLost, unchanged, 1},
      {"whole reply", be32(1) + config + be32(12) + "INSTRUMENTED" + be32(1) + be32(7), false, 0,
       kLost, "A INSTRUMENTED\nB unchanged\nids 1 live 0\n", 0},
  };
  for (const Stall& c : cases) {
    ScriptedCollector collector([&](Peer& peer) {
      peer.readInt();
      peer.readUTF();
      peer.readByte();
      const size_t reply = c.sent.size() > 4 + config.size() ? 4 + config.size() : c.sent.size();
      peer.writeBytes(c.sent.substr(0, reply));
      if (reply < c.sent.size()) {
        peer.readRequest();
        peer.writeBytes(c.sent.substr(reply));
      }
      if (c.close) {
        peer.close();
      } else {
        peer.readToEnd();  // stalls until the agent goes
      }
    });
    auto r = runInChild([&] {
      setenv("ZEV_COLLECTOR_TIMEOUT", "1", 1);
      connectAgent(collector, "0");
      Loaded a = loadCounted("app/A", klass("app/A"));
      std::printf("A %s\n", a.replaced ? a.bytes.c_str() : "unchanged");
      Loaded b = loadCounted("app/B", klass("app/B"));
      std::printf("B %s\n", b.replaced ? b.bytes.c_str() : "unchanged");
      std::printf("ids %zu live %d\n", tmpTracedMethods.size(), liveBuffers.load());
      std::printf("released %d\n", releasedBuffers.load());
    });
    ASSERT_FALSE(r.timedOut) << c.what << describe(r);
    EXPECT_EQ(r.status, c.status) << c.what << describe(r);
    EXPECT_EQ(r.err, c.err) << c.what << describe(r);
    if (c.status == 0) {
      EXPECT_NE(r.out.find(c.out + "released " + std::to_string(c.released) + "\n"),
                std::string::npos)
          << c.what << describe(r);
    }
  }
}

// VM death while another thread's class waits for a collector that never answers (and whose
// bound is ten minutes away): registrations still go through without waiting, the waiting
// class gives up a second into the exit (the collector is lost), and the exit flush does not
// hang. When the stream is held by something that is not a wait for the collector, the flush
// gives up after its own bounded wait, with one line.
TEST(CollectorStream, ExitWhileTheStreamIsHeldNeitherRegistrationNorFlushWaits) {
  Peer::Config config;
  config.workingSet = "[+app/**]";
  struct Case {
    const char* what;
    bool exchange;  // the stream is held by a stuck exchange, else by a long hold
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      {"stuck exchange", true, kLost, "registered unchanged\nflushed\n"},
      {"long hold", false,
       "[ZEV] The collector stream is busy at exit; registrations still queued are not sent.\n",
       "registered unchanged\nflushed\n"},
  };
  for (const Case& c : cases) {
    ScriptedCollector collector(configured(config, [](Peer& peer) {
      peer.readRequest();
      peer.readToEnd();
    }));
    auto r = runInChild([&] {
      setenv("ZEV_COLLECTOR_TIMEOUT", "600", 1);
      connectAgent(collector, "0");
      std::thread holder([&] {
        if (c.exchange) {
          loadClass("app/Waits", klass("app/Waits"));
        } else {
          boost::recursive_mutex::scoped_lock lock(loadMutex);
          pause(600000);
        }
      });
      holder.detach();
      // The holder has the stream once the lock is taken.
      for (;;) {
        if (!loadMutex.try_lock()) break;
        loadMutex.unlock();
        pause(1);
      }
      Loaded other = loadClass("other/Registered", klass("other/Registered"));
      std::printf("registered %s\n", other.replaced ? "replaced" : "unchanged");
      std::fflush(stdout);
      agentFlushCollector();
      std::printf("flushed\n");
      std::fflush(stdout);
    }, 30000);
    ASSERT_FALSE(r.timedOut) << c.what << describe(r);
    EXPECT_EQ(r.status, 0) << c.what << describe(r);
    EXPECT_EQ(r.err, c.err) << c.what << describe(r);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << describe(r);
  }
}

TEST(CollectorStream, TheBoundIsWholeSecondsAndAnythingElseKeepsTheDefaultWithOneLine) {
  struct Case {
    const char* text;
    int ms;
    bool line;
  };
  const Case cases[] = {
      {nullptr, 60000, false}, {"", 60000, false},     {"1", 1000, false},
      {"0", 0, false},         {"2147483", 2147483000, false}, {"2147484", 60000, true},
      {"99999999999999999999", 60000, true}, {"5s", 60000, true}, {"-1", 60000, true},
      {" 5", 60000, true},     {"1.5", 60000, true},
  };
  for (const Case& c : cases) {
    auto r = runInChild([&] { std::printf("%d\n", parseCollectorTimeout(c.text)); });
    const std::string what = c.text ? c.text : "(unset)";
    EXPECT_EQ(r.out, std::to_string(c.ms) + "\n") << what;
    EXPECT_EQ(r.err, c.line ? std::string("[ZEV] ZEV_COLLECTOR_TIMEOUT=") + c.text +
                                  " is not a count of seconds up to 2147483; waiting 60 s for "
                                  "the collector.\n"
                            : "")
        << what;
  }
}

}  // namespace
}  // namespace coretest
