// The socket natives, called from Java in a real VM with the agent loaded and the VM checking
// JNI use: null arrays, stale and out-of-table handles, offsets and lengths outside the array.
#include <gtest/gtest.h>

#include "tests/fixtures/child_process.h"
#include "tests/hardening/java_probes.h"

namespace {

using fixtures::Peer;
using namespace realvm;

class HostileNatives : public testing::TestWithParam<Jdk> {};

INSTANTIATE_TEST_SUITE_P(Vms, HostileNatives, testing::ValuesIn(jdks()), jdkName);

TEST_P(HostileNatives, FailThroughTheirResultsAndLeaveTheChannelWhole) {
  const std::string java = GetParam().java();
  fixtures::ChildResult child;
  {
    fixtures::ScriptedCollector collector([](Peer& peer) {
      peer.handshake(kHostId);
      Peer::Config config;
      config.workingSet = "[]";
      peer.configure(config);
      peer.serve([](const Peer::Request& r) { return fixtures::sameBytes(r); });
    });
    std::vector<std::string> argv = javaWithAgent(java, collector.port());
    argv.insert(argv.end(), {"-Xcheck:jni", "hardening.Natives"});
    child = fixtures::runProgram(argv, {}, 120000);
    EXPECT_TRUE(collector.waitFinished(1, 60000));
  }
  const std::string report = "status " + std::to_string(child.status) + " signal " +
                             std::to_string(child.signal) + "\n--- stdout\n" + child.out +
                             "\n--- stderr\n" + child.err;
  ASSERT_FALSE(child.timedOut) << report;
  EXPECT_EQ(child.signal, 0) << report;
  EXPECT_EQ(child.status, 0) << report;
  EXPECT_EQ(count(lines(child.out), "natives failures=0"), 1u) << report;
  EXPECT_FALSE(contains(child.out, "MISMATCH")) << report;
  EXPECT_FALSE(contains(child.out + child.err, "WARNING")) << report;
  EXPECT_FALSE(contains(child.err, "FATAL")) << report;
}

}  // namespace
