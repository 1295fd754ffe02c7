// The real-VM suite of both bindings: java processes with an agent library, against a scripted
// collector running in the test process. The JDKs and the output readers are the shared harness's.
#pragma once

#include <functional>
#include <ostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/realvm.h"
#include "tests/fixtures/scripted_collector.h"

namespace realvm {

// How the agent gets into the VM: the java arguments that load it with an option string.
struct AgentLoader {
  std::string name;
  // The Java 1.4 binding (through the stand-in): the handshake flag is 1, get15 answers 0.
  bool jvm14 = false;
  std::function<std::vector<std::string>(const std::string& options)> prefix;
};

void PrintTo(const AgentLoader& loader, std::ostream* os);

// Every way of loading the agent the suite runs with.
std::vector<AgentLoader> agentLoaders();
// The 1.4 library through the stand-in (the first of agentLoaders()).
AgentLoader standinLoader();

std::string libDir();
std::string suiteClasses(const std::string& name);  // program, instrumented, nostart, ...
std::string testClasses();

// One java run of suite.Main (or of another main class).
struct JavaRun {
  std::vector<std::string> bootPath;     // -Xbootclasspath/a entries; default: the test classes
  std::vector<std::string> jvmArgs;      // extra VM options, before the agent's
  std::vector<std::string> actions;      // arguments of the main class
  std::string mainClass = "suite.Main";
  std::string classPath;                 // default: the suite's program
  std::vector<std::string> env;          // extra environment entries
  int openFileLimit = 0;                 // RLIMIT_NOFILE for the VM (soft and hard); 0: as is
};

fixtures::ChildResult runJava(const Jdk& jdk, const AgentLoader& loader, const std::string& options,
                              const JavaRun& run);

// "VERBOSE,127.0.0.1,PORT,CACHE,CLIENT"
std::string options(int verbose, int port, const std::string& cache,
                    const std::string& client = "client");

// The [java] lines of the TestLog echo, without the prefix.
std::vector<std::string> javaLog(const std::string& out);
// Lines of -Xcheck:jni complaints ("WARNING in native method" and the like), for messages.
std::vector<std::string> jniWarnings(const fixtures::ChildResult& result);
std::string describe(const fixtures::ChildResult& result);

// The stand-in's count, printed at VM death, of the exception events it delivered and of the
// agent's calls of each JVMDI lookup (all -1 when the line is missing).
struct Lookups {
  long events = -1, methodName = -1, declaringClass = -1, classSignature = -1;
};
Lookups standinLookups(const fixtures::ChildResult& result);


// A collector that shakes hands, configures and serves every request by policy, keeping what
// it saw.
class Collector {
 public:
  using Policy = std::function<fixtures::Peer::Reply(const fixtures::Peer::Request&)>;

  explicit Collector(fixtures::Peer::Config config = {}, int32_t hostId = 5,
                     Policy policy = nullptr);

  int port() const { return collector_.port(); }
  // Waits for the connection's script to end (the agent went away).
  bool finished(int timeoutMs = 120000) { return collector_.waitFinished(1, timeoutMs); }

  fixtures::Peer::Hello hello() const;
  std::vector<fixtures::Peer::Request> requests() const;
  std::optional<fixtures::Peer::Request> find(const std::string& name) const;  // the last one
  std::vector<std::string> failures() const { return collector_.failures(); }

 private:
  mutable std::mutex mutex_;
  fixtures::Peer::Hello hello_{};
  std::vector<fixtures::Peer::Request> requests_;
  fixtures::ScriptedCollector collector_;
};

// Replies 0 (not instrumented) to every request.
fixtures::Peer::Reply declineAll(const fixtures::Peer::Request&);

// Traces suite/Main as it is (fixtures::tracedAsIs) and declines every other class (with the working set "[+suite/Main]").
fixtures::Peer::Reply traceMain(const fixtures::Peer::Request& request);

}  // namespace realvm
