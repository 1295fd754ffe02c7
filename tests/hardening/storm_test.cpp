// A class-loading storm through the real VM: 64 threads released at once, each defining its own
// classes through fresh loaders, every class instrumented by the scripted collector.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/fixtures/child_process.h"
#include "tests/hardening/java_probes.h"

namespace {

using fixtures::Peer;
using namespace realvm;

// The storm runs in one java child whose agent talks to a scripted collector here, and the test
// compares what both sides saw. The collector's script fills the list of requests while the child
// runs, and the child's status and output come back once it ends. The assertions start only after
// the collector's scope has closed, so nothing adds to the results while they are read. They look
// first at the child's own verdict, then match requests and output lines against every name and id
// the storm should produce.
constexpr int kThreads = 64;
constexpr int kPerThread = 64;  // 4096 classes
constexpr int kPerLoader = 8;
// Far beyond the few seconds a storm takes: a run that reaches it hangs.
constexpr int kWatchdogMs = 120000;

class ClassLoadingStorm : public testing::TestWithParam<Jdk> {};

INSTANTIATE_TEST_SUITE_P(Vms, ClassLoadingStorm, testing::ValuesIn(jdks()), jdkName);

TEST_P(ClassLoadingStorm, EveryClassDefinedOnceEveryExchangeWhole) {
  const std::string java = GetParam().java();
  std::vector<Peer::Request> requests;
  fixtures::ChildResult child;
  bool finished = false;
  std::vector<std::string> failures;
  {
    // The script writes to requests by reference, so that vector is declared outside this scope
    // and outlives the collector.
    fixtures::ScriptedCollector collector([&](Peer& peer) {
      peer.handshake(kHostId);
      Peer::Config config;
      config.workingSet = "[+hardening/**]";
      peer.configure(config);
      requests = peer.serve(instrumentGenerated);
    });
    std::vector<std::string> argv = javaWithAgent(java, collector.port());
    argv.insert(argv.end(), {"-Xcheck:jni", "hardening.Storm", std::to_string(kThreads),
                             std::to_string(kPerThread), std::to_string(kPerLoader)});
    child = fixtures::runProgram(argv, {}, kWatchdogMs);
    finished = collector.waitFinished(1, 60000);
    failures = collector.failures();
  }
  // Only the last 4000 characters of stdout are kept: 10000 characters start at 6000. Shorter
  // output starts at 0, since the unsigned subtraction would wrap.
  const std::string report = "status " + std::to_string(child.status) + "\n--- stdout (tail)\n" +
                             child.out.substr(child.out.size() > 4000 ? child.out.size() - 4000 : 0) +
                             "\n--- stderr\n" + child.err.substr(0, 20000);
  ASSERT_FALSE(child.timedOut) << "the watchdog fired\n" << report;
  ASSERT_EQ(child.status, 0) << report;
  EXPECT_TRUE(finished) << "the collector's script did not finish";
  // The streamed operand is evaluated only on failure, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(contains(child.err, "FATAL")) << report;
  EXPECT_FALSE(contains(child.err, "ERROR")) << report;
  EXPECT_FALSE(contains(child.out + child.err, "WARNING")) << report;

  const std::vector<std::string> out = lines(child.out);
  std::map<std::string, int> outCount;
  for (const std::string& line : out) ++outCount[line];
  const int total = kThreads * kPerThread;
  EXPECT_EQ(count(out, "storm defined=" + std::to_string(total) + " values={REPLACED=" +
                           std::to_string(total) + "} failures=0"),
            1u)
      << report;
  EXPECT_EQ(count(out, "[java] start"), 1u) << "capture starts once";
  EXPECT_EQ(count(out, "[java] nativeAgentLoaded"), 1u);

  // Each class reached the collector once, with the very bytes its loader defined.
  std::map<std::string, int> seen;
  for (const Peer::Request& r : requests) {
    if (!isGenerated(r.name)) continue;
    EXPECT_EQ(r.command, 50) << r.name;
    // Only the first request's bytes are compared; a repeat shows up as a count above 1 below.
    if (++seen[r.name] == 1) {
      EXPECT_EQ(r.bytes, generatedBytes(r.name)) << r.name;
    }
  }
  int once = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int c = 0; c < kPerThread; ++c) {
      const std::string name = generatedName(t, c);
      // Looking with count first keeps a missing name out of the map, where operator[] would
      // insert it and distort the size checked at the end.
      const int n = seen.count(name) ? seen[name] : 0;
      EXPECT_EQ(n, 1) << name;
      once += n == 1;
      // Its two ids reached the Java side once each.
      for (int32_t id : generatedIds(name)) {
        EXPECT_EQ(outCount["[java] setTraced " + std::to_string(id)], 1) << name << " " << id;
      }
    }
  }
  EXPECT_EQ(once, total);
  // With each expected name seen once, a larger map could only hold a generated name outside the
  // storm's ranges.
  EXPECT_EQ(seen.size(), size_t(total)) << "no class the storm did not define";
}

}  // namespace
