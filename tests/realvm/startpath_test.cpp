// What the runtime's capture start and end load in a real VM. Under the early class hook the VM
// has class data sharing off, so every method-handle, lambda or VarHandle class that the JDK
// would map from its archive is generated at run time instead (on JDK 25 a reflective call spins
// nearly 300 classes that way): the runtime must use none of that machinery.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/realvm/suite.h"

namespace realvm {
namespace {

using fixtures::Peer;

constexpr int32_t kTraceMagic = 0x5A455654;

// Registers every class the agent sends, and reads the runtime's trace channel to its end.
class StartCollector {
 public:
  StartCollector()
      : collector_([this](Peer& peer) {
          if (peer.readInt() == kTraceMagic) {
            bool ended = peer.readToEnd();
            std::lock_guard<std::mutex> lock(mutex_);
            traceEnded_ = ended;
            trace_ = peer.record();
            return;
          }
          peer.readUTF();
          peer.readByte();
          peer.writeInt(5);
          Peer::Config config;
          config.workingSet = "[]";
          peer.configure(config);
          peer.serve(declineAll);
        }) {}

  int port() const { return collector_.port(); }
  bool finished(int connections) { return collector_.waitFinished(connections, 60000); }
  bool traceEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return traceEnded_;
  }
  // The trace channel's bytes, the magic included.
  std::string trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
  }

 private:
  mutable std::mutex mutex_;
  bool traceEnded_ = false;
  std::string trace_;
  fixtures::ScriptedCollector collector_;
};

// The classes of a -Xlog:class+load log that class-spinning machinery loads or makes: hidden
// classes (named with their address, which is dropped here), lambdas, lambda forms, and
// java.lang.invoke and the class-file API that spin them.
std::set<std::string> spun(const std::string& log) {
  std::set<std::string> names;
  const std::string tag = "[class,load] ";
  for (const std::string& line : lines(log)) {
    size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    at += tag.size();
    std::string name = line.substr(at, line.find(' ', at) - at);
    size_t hidden = name.find("/0x");
    if (hidden != std::string::npos) name.erase(hidden);
    if (hidden != std::string::npos || name.find("$$Lambda") != std::string::npos ||
        name.find("LambdaForm$") != std::string::npos ||
        name.rfind("java.lang.invoke.", 0) == 0 || name.rfind("java.lang.classfile.", 0) == 0 ||
        name.rfind("jdk.internal.classfile.", 0) == 0)
      names.insert(name);
  }
  return names;
}

// The frames of a trace channel that carries no event, one letter each after the head ("IIIIE":
// four INFO frames and the END); what does not parse as such ends the text with "?".
std::string frameLetters(const std::string& bytes) {
  size_t at = 0;
  bool ok = true;
  auto take = [&](size_t n) {
    uint64_t v = 0;
    if (!ok || at + n > bytes.size()) {
      ok = false;
      return v;
    }
    for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<unsigned char>(bytes[at++]);
    return v;
  };
  auto skipUtf = [&] {
    size_t n = take(2);
    if (ok && at + n <= bytes.size()) at += n;
    else ok = false;
  };
  if (take(4) != static_cast<uint32_t>(kTraceMagic)) return "?";
  take(4);  // version
  take(4);  // host id
  skipUtf();
  std::string letters;
  while (ok && at < bytes.size()) {
    const char type = static_cast<char>(take(1));
    if (type == 'I') {
      skipUtf();
      skipUtf();
    } else if (type != 'H' && type != 'E') {
      ok = false;
      break;
    }
    letters += type;
    if (type == 'E') break;
  }
  if (!ok || at != bytes.size()) letters += "?";
  return letters;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += "  " + n + "\n";
  return text;
}

class StartPath : public ::testing::TestWithParam<std::tuple<AgentLoader, Jdk>> {
 protected:
  const AgentLoader& loader() const { return std::get<0>(GetParam()); }
  const Jdk& vm() const { return std::get<1>(GetParam()); }

  // hello.Main with the Java side on the boot path; the classes it loaded, as the VM logged them.
  std::string run(const std::string& javaSide, bool captures, StartCollector& collector,
                  std::vector<std::string> actions = {}) {
    TempDir dir;
    JavaRun javaRun;
    javaRun.bootPath = {javaSide};
    javaRun.classPath = suiteClasses("hello");
    javaRun.mainClass = "hello.Main";
    javaRun.actions = std::move(actions);
    javaRun.jvmArgs = {"-Xlog:class+load:file=" + (dir / "classes.log").string()};
    fixtures::ChildResult result =
        runJava(vm(), loader(), options(0, collector.port(), ""), javaRun);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(contains(lines(result.out), "Hello, World!")) << describe(result);
    EXPECT_TRUE(collector.finished(captures ? 2 : 1)) << describe(result);
    return readFile(dir / "classes.log");
  }
};

// Against the same run with the tests' stand-in runtime, whose start does nothing: whatever the
// JDK spins for its own reasons is in both.
TEST_P(StartPath, CaptureSpinsNoClasses) {
  StartCollector withRuntime;
  const std::string log = run(ZEV_RUNTIME_JAR, true, withRuntime);
  // Capture did start, and the trace was ended: the whole path ran.
  EXPECT_TRUE(withRuntime.traceEnded());
  EXPECT_TRUE(contains(log, "java.zev.Sender ")) << "the runtime's sender never loaded";

  StartCollector withStandIn;
  const std::set<std::string> bySelf = spun(run(testClasses(), false, withStandIn));
  std::set<std::string> byRuntime;
  for (const std::string& name : spun(log)) {
    if (bySelf.count(name) == 0) byRuntime.insert(name);
  }
  EXPECT_TRUE(byRuntime.empty()) << "classes the runtime's start made the VM load or spin:\n"
                                 << joined(byRuntime);
}

// Nothing traced: the runtime starts no sender, and the exit flush (or the agent's VM death, after
// a halt) writes the trace's end itself: the INFO frames, HALT after a halt, END last.
TEST_P(StartPath, NothingTracedStillEndsTheTrace) {
  const struct {
    const char* action;
    const char* frames;
  } cases[] = {{"exit", "IIIIE"}, {"halt", "IIIIHE"}};
  for (const auto& c : cases) {
    StartCollector collector;
    run(ZEV_RUNTIME_JAR, true, collector, {c.action});
    EXPECT_EQ(frameLetters(collector.trace()), c.frames) << c.action;
  }
}

std::string paramName(const ::testing::TestParamInfo<std::tuple<AgentLoader, Jdk>>& info) {
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Suite, StartPath,
                         ::testing::Combine(::testing::ValuesIn(agentLoaders()),
                                            ::testing::ValuesIn(jdks())),
                         paramName);

}  // namespace
}  // namespace realvm
