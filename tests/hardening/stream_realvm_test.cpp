// The collector stream in a real VM: a program with a signal handler that takes signals while
// the collector is slow keeps every class instrumented, and a VM that ends while a class waits
// for a stuck collector ends at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/fixtures/child_process.h"
#include "tests/hardening/java_probes.h"

namespace {

using fixtures::Peer;
using namespace realvm;

const std::string kLost =
    "[ZEV] Lost connection to the collector; classes load unchanged from now on.";
// Far beyond what a run takes, and far below the collector bound these tests set: a run that
// reaches it hangs.
constexpr int kWatchdogMs = 60000;

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The pid a java process wrote to path, once it has (0 if it never does).
pid_t waitForPid(const fs::path& path, const std::atomic<bool>& over) {
  while (!over) {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    pause(5);
  }
  return 0;
}

class CollectorStreamVm : public testing::TestWithParam<Jdk> {};

INSTANTIATE_TEST_SUITE_P(Vms, CollectorStreamVm, testing::ValuesIn(jdks()), jdkName);

// Sends sig to every thread of pid until over.
void signalEveryThread(pid_t pid, int sig, const std::atomic<bool>& over,
                       std::atomic<long>& sent) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (!over) {
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid > 0 && syscall(SYS_tgkill, pid, tid, sig) == 0) ++sent;
    }
    closedir(dir);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// SIGWINCH, which the program handles, sent to every thread of the VM again and again while
// every reply comes late and in pieces: no class is lost to an interrupted wait.
TEST_P(CollectorStreamVm, SignalsWhileRepliesAreSlowLoseNoClass) {
  const std::string java = GetParam().java();
  if (!fs::exists(java)) GTEST_SKIP() << "no " << java;
  TempDir dir;
  const fs::path pidFile = fs::path(dir.path()) / "pid";
  constexpr int kClasses = 20;
  std::atomic<bool> over{false};
  std::atomic<long> sent{0};
  fixtures::ChildResult child;
  std::vector<std::string> failures;
  {
    fixtures::ScriptedCollector collector([&](Peer& peer) {
      peer.handshake(kHostId);
      Peer::Config config;
      config.workingSet = "[+hardening/**]";
      peer.configure(config);
      for (;;) {
        const Peer::Request r = peer.readRequest();
        if (r.command != 50) continue;
        const Peer::Reply reply = instrumentGenerated(r);
        if (!isGenerated(r.name)) {
          peer.reply(reply);
          continue;
        }
        // The reply in four late pieces: L, the class bytes, N and the ids.
        pause(20);
        peer.writeInt(reply.length);
        pause(20);
        peer.writeBytes(reply.bytes);
        pause(20);
        peer.writeInt(static_cast<int32_t>(reply.ids.size()));
        pause(20);
        for (int32_t id : reply.ids) peer.writeInt(id);
      }
    });
    std::thread signaller([&] {
      const pid_t pid = waitForPid(pidFile, over);
      if (pid > 0) signalEveryThread(pid, SIGWINCH, over, sent);
    });
    std::vector<std::string> argv = javaWithAgent(java, collector.port());
    argv.insert(argv.end(), {"-Xcheck:jni", "hardening.SignalLoad", pidFile.string(), std::to_string(kClasses)});
    child = fixtures::runProgram(argv, {"ZEV_COLLECTOR_TIMEOUT=600"}, kWatchdogMs);
    over = true;
    signaller.join();
    failures = collector.failures();
  }
  const std::string report = "status " + std::to_string(child.status) + "\n--- stdout\n" +
                             child.out + "\n--- stderr\n" + child.err;
  ASSERT_FALSE(child.timedOut) << report;
  EXPECT_EQ(child.status, 0) << report;
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(contains(child.err, kLost)) << report;
  EXPECT_FALSE(contains(child.err, "FATAL")) << report;
  EXPECT_FALSE(contains(child.out + child.err, "WARNING")) << report;
  EXPECT_TRUE(contains(child.out, "signal-load replaced=20 of 20 with signals\n")) << report;
  EXPECT_GT(sent.load(), 1000) << "the signals must have rained on the whole run";
}

// The collector answers every class but StuckExit$Late, whose reply never comes; its bound
// is ten minutes away. System.exit and SIGTERM end the VM all the same, with their own status:
// a second into the exit the waiting class gives the collector up, and a class that the
// program's own shutdown hook loads meanwhile does not wait longer than that.
TEST_P(CollectorStreamVm, TheVmEndsWhileAClassWaitsForAStuckCollector) {
  const std::string java = GetParam().java();
  if (!fs::exists(java)) GTEST_SKIP() << "no " << java;
  struct Case {
    const char* mode;
    int status;
  };
  for (const Case& c : {Case{"exit", 3}, Case{"hook", 3}, Case{"term", 143}}) {
    TempDir dir;
    const fs::path pidFile = fs::path(dir.path()) / "pid";
    std::atomic<bool> stuck{false};
    std::atomic<bool> over{false};
    fixtures::ChildResult child;
    {
      fixtures::ScriptedCollector collector([&](Peer& peer) {
        peer.handshake(kHostId);
        Peer::Config config;
        config.workingSet = "[+hardening/**]";
        peer.configure(config);
        for (;;) {
          const Peer::Request r = peer.readRequest();
          if (r.name == "hardening/StuckExit$Late") break;
          if (r.command == 50) peer.reply(fixtures::sameBytes(r));
        }
        stuck = true;
        peer.readToEnd();
      });
      std::thread terminator([&] {
        if (std::string(c.mode) != "term") return;
        const pid_t pid = waitForPid(pidFile, over);
        while (!stuck && !over) pause(5);
        if (pid > 0 && stuck) kill(pid, SIGTERM);
      });
      std::vector<std::string> argv = javaWithAgent(java, collector.port());
      argv.insert(argv.end(), {"-Xcheck:jni", "hardening.StuckExit", c.mode, pidFile.string()});
      child = fixtures::runProgram(argv, {"ZEV_COLLECTOR_TIMEOUT=600"}, kWatchdogMs);
      over = true;
      terminator.join();
    }
    const std::string report = std::string(c.mode) + ": status " + std::to_string(child.status) +
                               "\n--- stdout\n" + child.out + "\n--- stderr\n" + child.err;
    ASSERT_FALSE(child.timedOut) << report;
    EXPECT_EQ(child.status, c.status) << report;
    EXPECT_TRUE(contains(child.out, "waiting\nexiting\n")) << report;
    EXPECT_FALSE(contains(child.out, "failed")) << report;
    EXPECT_FALSE(contains(child.out, "WARNING")) << report;
    EXPECT_EQ(child.err, kLost + "\n") << report;
    if (std::string(c.mode) == "hook") EXPECT_TRUE(contains(child.out, "at exit loaded\n")) << report;
  }
}

// With the collector's bound at one second, the class whose reply never comes loads unchanged
// once the second has passed, the loss is told once, and the program runs on to its end.
TEST_P(CollectorStreamVm, AShortBoundMakesTheStuckClassLoadUnchanged) {
  const std::string java = GetParam().java();
  if (!fs::exists(java)) GTEST_SKIP() << "no " << java;
  TempDir dir;
  fixtures::ChildResult child;
  {
    fixtures::ScriptedCollector collector([&](Peer& peer) {
      peer.handshake(kHostId);
      Peer::Config config;
      config.workingSet = "[+hardening/**]";
      peer.configure(config);
      for (;;) {
        const Peer::Request r = peer.readRequest();
        if (r.name == "hardening/StuckExit$Late") break;
        if (r.command == 50) peer.reply(fixtures::sameBytes(r));
      }
      peer.readToEnd();
    });
    std::vector<std::string> argv = javaWithAgent(java, collector.port());
    argv.insert(argv.end(), {"-Xcheck:jni", "hardening.StuckExit", "join", (fs::path(dir.path()) / "pid").string()});
    child = fixtures::runProgram(argv, {"ZEV_COLLECTOR_TIMEOUT=1"}, kWatchdogMs);
  }
  const std::string report = "status " + std::to_string(child.status) + "\n--- stdout\n" +
                             child.out + "\n--- stderr\n" + child.err;
  ASSERT_FALSE(child.timedOut) << report;
  EXPECT_EQ(child.status, 0) << report;
  EXPECT_TRUE(contains(child.out, "waiting\nlate loaded\njoined\n")) << report;
  EXPECT_FALSE(contains(child.out, "WARNING")) << report;
  EXPECT_EQ(child.err, kLost + "\n") << report;
}

}  // namespace
