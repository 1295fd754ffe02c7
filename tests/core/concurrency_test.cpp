// Sixteen threads through the class hook at once against one collector connection:
// registrations, misses and cache hits mixed. Runs in-process (also under ThreadSanitizer).
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/fixtures/barrier.h"
#include "core/cachewriter.h"
#include "tests/core/core_fixture.h"
#include "tests/fixtures/classfile.h"

namespace coretest {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 20;

std::string klass(const std::string& name) { return "\xCA\xFE\xBA\xBE" + name + std::string(500, '.'); }

std::string replyBytes(const std::string& name) {
  return fixtures::classFile(name, "INSTRUMENTED");
}

int32_t firstId(int thread, int round) { return thread * 1000 + round * 2; }

std::string name(const char* kind, int thread, int round) {
  return std::string(kind) + std::to_string(thread) + "_" + std::to_string(round);
}

using fixtures::Barrier;

TEST(HookConcurrency, ExchangesStayWholeAndEveryIdArrivesOnce) {
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  auto seen = std::make_shared<std::vector<Peer::Request>>();
  std::map<std::string, int32_t> idOf;
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kRounds; ++k) idOf[name("app/I", t, k)] = firstId(t, k);
  Peer::Config config;
  config.workingSet = "[+app/**]";
  std::vector<int32_t> expectedIds;
  {
    ScriptedCollector collector(configured(config, [seen, idOf](Peer& peer) {
      for (;;) {
        Peer::Request r = peer.readRequest();
        seen->push_back(r);
        if (r.command == 99) return;  // agentStop: everything before it has arrived
        if (r.command != 50) continue;
        Peer::Reply reply;
        auto id = idOf.find(r.name);
        if (id != idOf.end() && r.bytes == klass(r.name)) {
          reply.bytes = replyBytes(r.name);
          reply.length = static_cast<int32_t>(reply.bytes.size());
          reply.ids = {id->second, id->second + 1};
        }
        peer.reply(reply);  // L = 0 for the app/Z classes (and for a garbled request)
      }
    }));
    connectAgent(collector, "0", dir.c_str());

    Barrier barrier(kThreads);
    std::vector<std::string> failures(kThreads);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        barrier.wait();
        std::string& failure = failures[t];
        for (int k = 0; k < kRounds; ++k) {
          std::string reg = name("other/R", t, k), ins = name("app/I", t, k), zero = name("app/Z", t, k);
          if (loadClass(reg.c_str(), klass(reg)).replaced) failure += reg + " replaced; ";
          for (int pass = 0; pass < 2; ++pass) {  // a miss, then a hit
            Loaded l = loadClass(ins.c_str(), klass(ins));
            if (l.bytes != replyBytes(ins)) failure += ins + " got " + l.bytes + "; ";
          }
          if (loadClass(zero.c_str(), klass(zero)).replaced) failure += zero + " replaced; ";
        }
      });
    }
    for (auto& t : threads) t.join();
    // The cache writers are done before the cache directory goes.
    EXPECT_TRUE(cacheWriterWait(30000));
    agentStop();
    std::string out = testing::internal::GetCapturedStdout();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

    size_t starts = 0;
    for (size_t at = out.find("[ZEV] Starting capture"); at != std::string::npos;
         at = out.find("[ZEV] Starting capture", at + 1))
      ++starts;
    EXPECT_EQ(starts, 1u) << out;
    ASSERT_TRUE(collector.waitFinished());
    EXPECT_EQ(collector.failures(), std::vector<std::string>{});
  }

  // Every message parsed whole with its own bytes, each class asked for once.
  std::map<std::string, int> count50, count51;
  for (const auto& r : *seen) {
    if (r.command == 99) continue;
    EXPECT_EQ(r.bytes, klass(r.name)) << r.name;
    (r.command == 50 ? count50 : count51)[r.name]++;
  }
  EXPECT_EQ(count51.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(count50.size(), static_cast<size_t>(2 * kThreads * kRounds));
  for (const auto& c : count50) EXPECT_EQ(c.second, 1) << c.first;
  for (const auto& c : count51) EXPECT_EQ(c.second, 1) << c.first;

  // The agent has not started: every id of every load (miss and hit) waits in the buffer once.
  for (const auto& e : idOf)
    for (int pass = 0; pass < 2; ++pass) {
      expectedIds.push_back(e.second);
      expectedIds.push_back(e.second + 1);
    }
  std::vector<int32_t> buffered = tmpTracedMethods;
  std::sort(buffered.begin(), buffered.end());
  std::sort(expectedIds.begin(), expectedIds.end());
  EXPECT_EQ(buffered, expectedIds);
}

}  // namespace
}  // namespace coretest
