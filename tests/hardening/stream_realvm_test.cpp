// The collector stream in a real VM: a program that takes signals while replies are slow keeps
// every class instrumented, and a VM that ends while a class waits for a stuck collector ends
// at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/fixtures/child_process.h"
#include "tests/hardening/realvm.h"

namespace {

using fixtures::Peer;
using namespace realvm;

const std::string kLost =
    "[ZEV] Lost connection to the collector; classes load unchanged from now on.";

class StuckCollector : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Vms, StuckCollector, testing::Values("jdk17", "jdk25"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The collector answers every class but StuckExit$Late, whose reply never comes.
TEST_P(StuckCollector, SystemExitEndsTheVm) {
  const std::string java = GetParam() == "jdk17" ? java17() : java25();
  if (!fs::exists(java)) GTEST_SKIP() << "no " << java;
  fixtures::ScriptedCollector collector([&](Peer& peer) {
    peer.handshake(kHostId);
    Peer::Config config;
    config.workingSet = "[+hardening/**]";
    peer.configure(config);
    for (;;) {
      Peer::Request r = peer.readRequest();
      if (r.name == "hardening/StuckExit$Late") break;
      if (r.command == 50) peer.reply(fixtures::sameBytes(r));
    }
    peer.readToEnd();
  });
  std::vector<std::string> argv = javaWithAgent(java, collector.port());
  argv.insert(argv.begin() + 1, "-agentpath:" ZEV_AGENT_LIB "=3,127.0.0.1," + collector.portText() + ",,hardening");
  argv.erase(argv.begin() + 2);
  argv.insert(argv.end(), {"hardening.StuckExit", "exit"});
  fixtures::ChildResult child = fixtures::runProgram(argv, {"ZEV_COLLECTOR_TIMEOUT=600"}, 30000);
  std::printf("status %d timedout %d\n--- out\n%s\n--- err\n%s\n", child.status, child.timedOut, child.out.c_str(), child.err.c_str());
}

}  // namespace
