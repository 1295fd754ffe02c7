// 100,000 classes through the hook, registrations, misses and cache hits mixed, in a child
// process of its own: the agent's resident memory stays flat once it has warmed up.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>

#include "tests/core/core_fixture.h"
#include "tests/fixtures/classfile.h"

namespace coretest {
namespace {

constexpr int kClasses = 100000;
constexpr int kWarmUp = 10000;
constexpr int kSampleEvery = 10000;
constexpr long kAllowedGrowthKiB = 4 * 1024;

std::string klass(const std::string& name) {
  return "\xCA\xFE\xBA\xBE" + name + std::string(400, '.');
}

long residentKiB() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Class i: registration (half of them, out of scope), a miss the collector declines (an
// empty entry), a miss it instruments, or a hit on the class instrumented just before.
std::string nameOf(int i) {
  switch (i % 4) {
    case 0:
    case 1: return "other/R" + std::to_string(i);
    case 2: return "app/E" + std::to_string(i);
    default: return "app/I" + std::to_string(i % 8 == 7 ? i - 4 : i);
  }
}

TEST(HookMemory, StaysFlatOverAHundredThousandClasses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own bookkeeping grows with every allocation";
#endif
  TempDir cacheDir("zev-core");
  const std::string cache = cacheDir.path();
  Peer::Config config;
  config.workingSet = "[+app/**]";
  std::atomic<int> registrations{0}, requests{0};
  ScriptedCollector collector(configured(config, [&](Peer& peer) {
    peer.keepRecord(false);
    for (;;) {
      const Peer::Request r = peer.readRequest();
      if (r.command == 51) ++registrations;
      if (r.command != 50) continue;
      ++requests;
      Peer::Reply reply;
      if (r.name.rfind("app/I", 0) == 0) {
        reply.bytes = fixtures::classFile(r.name, "INSTRUMENTED");
        reply.length = static_cast<int32_t>(reply.bytes.size());
      }
      peer.reply(reply);
    }
  }));
  const fixtures::ChildResult child = fixtures::runInChild(
      [&] {
        connectAgent(collector, "0", cache.c_str());
        long warm = 0;
        int wrong = 0;
        for (int i = 0; i < kClasses; ++i) {
          const std::string name = nameOf(i);
          const Loaded l = loadClass(name.c_str(), klass(name));
          const bool instrumented = name.rfind("app/I", 0) == 0;
          if (l.replaced != instrumented ||
              (instrumented && l.bytes != fixtures::classFile(name, "INSTRUMENTED"))) {
            ++wrong;
          }
          if (i + 1 == kWarmUp) warm = residentKiB();
          if ((i + 1) % kSampleEvery == 0) {
            std::printf("rss %d %ld\n", i + 1, residentKiB());
          }
        }
        std::printf("warm %ld end %ld wrong %d\n", warm, residentKiB(), wrong);
        std::fflush(stdout);
      },
      300000);
  ASSERT_FALSE(child.timedOut) << describe(child);
  ASSERT_EQ(child.status, 0) << describe(child);
  long warm = -1, end = -1;
  int wrong = -1;
  std::istringstream out(child.out);
  for (std::string line; std::getline(out, line);) {
    std::sscanf(line.c_str(), "warm %ld end %ld wrong %d", &warm, &end, &wrong);
  }
  ASSERT_GT(warm, 0) << describe(child);
  EXPECT_EQ(wrong, 0) << "classes defined with the wrong bytes\n" << describe(child);
  EXPECT_LT(end - warm, kAllowedGrowthKiB) << "resident KiB after warm-up and at the end\n"
                                           << child.out;
  // Every hit was served from the cache: only the misses reached the collector.
  ASSERT_TRUE(collector.waitFinished(1, 60000));
  EXPECT_EQ(registrations, kClasses / 2);
  EXPECT_EQ(requests, kClasses / 4 + kClasses / 8);
  std::cout << "[ info ] " << child.out.substr(child.out.rfind("warm "));
  fixtures::runProgram({"/bin/rm", "-rf", cache});
}

}  // namespace
}  // namespace coretest
