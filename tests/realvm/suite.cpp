/*
 * Builds and launches the java command lines of the real-VM tests, then turns what the process
 * printed into values a test can compare. An AgentLoader supplies the agent arguments, options()
 * the string they carry, and runJava places them among the VM options. Collector is the other end
 * of the agent's connection: its script shakes hands, configures and serves in that order, storing
 * results under a mutex. Create the Collector before the run, since its port goes into the option
 * string.
 */
#include "tests/realvm/suite.h"

#include <cstdio>
#include <sstream>

namespace realvm {

namespace {

// The separator is added only once there is text, so leading empty parts vanish: {"", "a"} with
// ':' gives "a", not ":a".
std::string join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

void PrintTo(const AgentLoader& loader, std::ostream* os) { *os << loader.name; }

AgentLoader standinLoader() {
  AgentLoader loader;
  loader.name = "standin14";
  loader.jvm14 = true;
  loader.prefix = [](const std::string& options) {
    return std::vector<std::string>{"-agentpath:" + libDir() + "/libzev-jvm14.so=" + libDir() +
                                    "/libzev-zevud14.so," + options};
  };
  return loader;
}

// The JVMTI library, loaded straight by today's VMs: the handshake flag is 0, get15 gives ids.
AgentLoader jvmtiLoader() {
  AgentLoader loader;
  loader.name = "jvmti";
  loader.jvm14 = false;
  loader.prefix = [](const std::string& options) {
    return std::vector<std::string>{"-agentpath:" + libDir() + "/libzevagent.so=" + options};
  };
  return loader;
}

std::vector<AgentLoader> agentLoaders() { return {standinLoader(), jvmtiLoader()}; }

std::string libDir() { return ZEV_LIB_DIR; }
std::string suiteClasses(const std::string& name) { return std::string(ZEV_SUITE_JAVA) + "/" + name; }
std::string testClasses() { return ZEV_TEST_CLASSES; }

fixtures::ChildResult runJava(const Jdk& vm, const AgentLoader& loader, const std::string& opts,
                              const JavaRun& run) {
  std::vector<std::string> argv = {vm.java()};
  if (vm.checkJni) argv.push_back("-Xcheck:jni");
  // A VM that ends through FatalError must not leave core files behind.
  argv.push_back("-XX:-CreateCoredumpOnCrash");
  argv.push_back("-XX:ErrorFile=/dev/null");
  // A given bootPath replaces the test classes instead of adding to them; a run that needs both
  // must list both.
  std::vector<std::string> boot = run.bootPath.empty() ? std::vector<std::string>{testClasses()}
                                                       : run.bootPath;
  argv.push_back("-Xbootclasspath/a:" + join(boot, ':'));
  argv.push_back("-Dzev.test.echo=true");
  argv.insert(argv.end(), run.jvmArgs.begin(), run.jvmArgs.end());
  // The agent arguments must come before the main class, because java hands everything after that
  // name to the program.
  std::vector<std::string> prefix = loader.prefix(opts);
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  argv.push_back("-cp");
  argv.push_back(run.classPath.empty() ? suiteClasses("program") : run.classPath);
  argv.push_back(run.mainClass);
  argv.insert(argv.end(), run.actions.begin(), run.actions.end());
  if (run.openFileLimit > 0) {
    // The VM raises its soft limit to the hard one: both are set.
    argv.insert(argv.begin(), {"/bin/sh", "-c",
                               "ulimit -n " + std::to_string(run.openFileLimit) +
                                   " && exec \"$0\" \"$@\""});
  }
  return fixtures::runProgram(argv, run.env, 300000);
}

std::string options(int verbose, int port, const std::string& cache, const std::string& client) {
  return std::to_string(verbose) + ",127.0.0.1," + std::to_string(port) + "," + cache + "," +
         client;
}

std::vector<std::string> javaLog(const std::string& out) {
  std::vector<std::string> log;
  for (const std::string& line : lines(out)) {
    if (line.rfind("[java] ", 0) == 0) log.push_back(line.substr(7));
  }
  return log;
}

std::vector<std::string> jniWarnings(const fixtures::ChildResult& result) {
  std::vector<std::string> out;
  // All stdout matches precede those from stderr, so the order is not that of time.
  for (const std::string* text : {&result.out, &result.err}) {
    for (const std::string& line : lines(*text)) {
      if (line.rfind("WARNING", 0) == 0) out.push_back(line);
    }
  }
  return out;
}

std::string describe(const fixtures::ChildResult& result) {
  std::ostringstream s;
  s << "status " << result.status << ", signal " << result.signal
    << (result.timedOut ? ", timed out" : "") << "\n--- stderr:\n"
    << result.err.substr(0, 8000) << "\n--- stdout (tail):\n"
    << (result.out.size() > 8000 ? result.out.substr(result.out.size() - 8000) : result.out);
  return s.str();
}

Lookups standinLookups(const fixtures::ChildResult& result) {
  Lookups found;
  for (const std::string& line : lines(result.out)) {
    // sscanf stops at the first mismatch, so unrelated lines leave the -1 defaults alone, and a
    // line cut short fills only its leading counts.
    std::sscanf(line.c_str(),
                "[standin] jvmdi lookups: exception events %ld, method-name %ld, "
                "declaring-class %ld, class-signature %ld",
                &found.events, &found.methodName, &found.declaringClass, &found.classSignature);
  }
  return found;
}

// The script captures its arguments by value because it runs after the constructor's parameters
// may be gone. It also uses mutex_, hello_ and requests_, which are declared before collector_ and
// so are built before it and destroyed after it.
Collector::Collector(fixtures::Peer::Config config, int32_t hostId, Policy policy)
    : collector_([this, config, hostId, policy](fixtures::Peer& peer) {
        fixtures::Peer::Hello hello = peer.handshake(hostId);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          hello_ = hello;
        }
        peer.configure(config);
        std::vector<fixtures::Peer::Request> seen =
            peer.serve([&](const fixtures::Peer::Request& r) {
              return policy ? policy(r) : declineAll(r);
            });
        // Requests are published only once serve returns, so requests() and find() see nothing
        // until then; wait for finished() first.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_ = std::move(seen);
      }) {}

fixtures::Peer::Hello Collector::hello() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hello_;
}

std::vector<fixtures::Peer::Request> Collector::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::optional<fixtures::Peer::Request> Collector::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searching from the back returns the latest request when a class name was sent more than once.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->name == name) return *it;
  }
  return std::nullopt;
}

fixtures::Peer::Reply declineAll(const fixtures::Peer::Request&) { return fixtures::Peer::Reply{}; }

fixtures::Peer::Reply traceMain(const fixtures::Peer::Request& request) {
  return request.name == "suite/Main" ? fixtures::tracedAsIs(request) : declineAll(request);
}

}  // namespace realvm
