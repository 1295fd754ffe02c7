// The agent in real java processes, for every way of loading it and every VM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/realvm/suite.h"

namespace realvm {
namespace {

using fixtures::Peer;

class RealVm : public ::testing::TestWithParam<std::tuple<AgentLoader, Jdk>> {
 protected:
  const AgentLoader& loader() const { return std::get<0>(GetParam()); }
  const Jdk& vm() const { return std::get<1>(GetParam()); }

  fixtures::ChildResult run(const std::string& opts, const JavaRun& javaRun) {
    fixtures::ChildResult result = runJava(vm(), loader(), opts, javaRun);
    EXPECT_FALSE(result.timedOut) << describe(result);
    return result;
  }

  void expectClean(const fixtures::ChildResult& result) {
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(jniWarnings(result), std::vector<std::string>()) << describe(result);
  }

  static std::string classBytes(const std::string& dir, const std::string& name) {
    return readFile(suiteClasses(dir) + "/" + name + ".class");
  }
};

std::string paramName(const ::testing::TestParamInfo<std::tuple<AgentLoader, Jdk>>& info) {
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

// Start-up in its order, the road of one class (own packages, registration, instrumentation,
// traced ids), the configuration natives, and exceptions with capture off.
TEST_P(RealVm, StartsUpAndInstrumentsOneClass) {
  Peer::Config config;
  config.workingSet = "[+suite/** -suite/Registered]";
  const std::string instrumented = classBytes("instrumented", "suite/Target");
  Collector collector(config, 5, [&](const Peer::Request& r) {
    if (r.name == "suite/Target") {
      Peer::Reply reply;
      reply.length = static_cast<int32_t>(instrumented.size());
      reply.bytes = instrumented;
      reply.ids = {7, 8};
      return reply;
    }
    return declineAll(r);
  });
  TempDir cache;
  JavaRun javaRun;
  javaRun.actions = {"config", "target", "throw", "registered"};
  auto result = run(options(1, collector.port(), cache.path()), javaRun);
  expectClean(result);
  ASSERT_TRUE(collector.finished());
  EXPECT_EQ(collector.failures(), std::vector<std::string>());

  const std::string port = std::to_string(collector.port());
  std::vector<std::string> out = lines(result.out);
  EXPECT_EQ(missingInOrder(out, {"Loading ZEV agent - v4.0", "Property: agent-verbose=1",
                                 "Property: collector-host=127.0.0.1",
                                 "Property: agent-cache-path=" + cache.path(),
                                 "Property: client-name=client", "Property: collector-port=" + port,
                                 "Connecting to 127.0.0.1:" + port, "Sending client name: client",
                                 "Assigned host id: 5", "Config done.",
                                 "Registering native methods...", "Registered native methods.",
                                 "[ZEV] Initializing...", "[java] nativeAgentLoaded",
                                 "Agent start - done", "[java] done"}),
            "")
      << describe(result);
  // Unflushed by design: they leave with the next flush, after the Java side's own lines.
  EXPECT_TRUE(contains(out, "Instrumented: suite/Target"));
  EXPECT_TRUE(contains(out, "Registering 2 traced methods"));
  // The natives are in place before the Java side hears that the agent is loaded.
  EXPECT_EQ(count(out, "Registering native methods..."), 1u);
  EXPECT_EQ(count(out, "[java] nativeAgentLoaded"), 1u);

  std::vector<std::string> log = javaLog(result.out);
  // Capture starts once, with the Java side ready.
  EXPECT_EQ(count(log, "start"), 1u) << describe(result);
  EXPECT_EQ(missingInOrder(log, {"nativeAgentLoaded", "start", "setTraced 7", "setTraced 8",
                                 "target instrumented", "done"}),
            "")
      << describe(result);
  EXPECT_TRUE(contains(log, "config 5 [127.0.0.1] [" + port + "] [client]")) << describe(result);
  if (loader().jvm14) {
    EXPECT_TRUE(contains(log, "aliases 5 0")) << describe(result);
    EXPECT_TRUE(contains(log, "identity 0 0")) << describe(result);
    // The twelve natives of the table came through registration; the VM bound only the three
    // others by their exported names.
    EXPECT_TRUE(contains(out, "[standin] bound by exported name: java/zev/ObjectIdentity.get15 "
                              "java/zevX/ObjectIdentity.get15 java/zevX/_AgConfig.getHostId"))
        << describe(result);
  }
  EXPECT_TRUE(contains(log, "fresh true"));
  // Capture of exceptions is off: the throw is caught and nothing is reported.
  EXPECT_TRUE(contains(log, "caught thrown by suite"));
  EXPECT_EQ(countPrefix(log, "exceptionGenerated"), 0u);
  EXPECT_EQ(countPrefix(out, "Exception generated"), 0u);

  Peer::Hello hello = collector.hello();
  EXPECT_EQ(hello.magic, 0x03A71BE0);
  EXPECT_EQ(hello.clientName, "client");
  EXPECT_EQ(hello.flag, loader().jvm14 ? 1 : 0);

  std::vector<Peer::Request> requests = collector.requests();
  for (const Peer::Request& r : requests) {
    EXPECT_NE(r.name.rfind("java/zev/", 0), 0u) << "own class reached the collector: " << r.name;
    EXPECT_NE(r.name.rfind("zev/agent/", 0), 0u) << r.name;
  }
  auto target = collector.find("suite/Target");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->command, 50);
  EXPECT_EQ(target->bytes, classBytes("program", "suite/Target"));
  // Registered late in the run: it reaches the collector only through the flush at VM death.
  auto registered = collector.find("suite/Registered");
  ASSERT_TRUE(registered) << describe(result);
  EXPECT_EQ(registered->command, 51);
  EXPECT_EQ(registered->bytes, classBytes("program", "suite/Registered"));
  EXPECT_TRUE(contains(out, "Registering suite/Registered"));
  if (loader().jvm14) {
    // As on a 1.4 VM, the first classes of all reach the hook.
    auto object = collector.find("java/lang/Object");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->command, 51);
    EXPECT_EQ(object->bytes.substr(0, 4), "\xca\xfe\xba\xbe");
  }
}

// Replies 0 and -2, and the cache: a second run takes Target and Declined from it.
TEST_P(RealVm, RepliesAndTheCacheOnASecondRun) {
  Peer::Config config;
  config.workingSet = "[+suite/Target +suite/Declined +suite/Refused]";
  const std::string instrumented = classBytes("instrumented", "suite/Target");
  TempDir cache;
  JavaRun javaRun;
  javaRun.actions = {"target", "declined", "refused"};

  auto policy = [&](const Peer::Request& r) {
    Peer::Reply reply;
    if (r.name == "suite/Target") {
      reply.length = static_cast<int32_t>(instrumented.size());
      reply.bytes = instrumented;
      reply.ids = {11};
    } else if (r.name == "suite/Refused") {
      reply.length = -2;
    }
    return reply;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round + 1));
    Collector collector(config, 5, policy);
    auto result = run(options(2, collector.port(), cache.path()), javaRun);
    expectClean(result);
    ASSERT_TRUE(collector.finished());
    std::vector<std::string> log = javaLog(result.out);
    EXPECT_EQ(missingInOrder(log, {"setTraced 11", "target instrumented", "declined declined",
                                   "refused refused", "done"}),
              "")
        << describe(result);
    auto target = collector.find("suite/Target");
    auto declined = collector.find("suite/Declined");
    auto refused = collector.find("suite/Refused");
    ASSERT_TRUE(refused);  // -2 is never cached
    EXPECT_EQ(refused->command, 50);
    std::vector<std::string> out = lines(result.out);
    if (round == 0) {
      ASSERT_TRUE(target);
      ASSERT_TRUE(declined);
      EXPECT_EQ(declined->command, 50);
    } else {
      EXPECT_FALSE(target) << "Target asked again";
      EXPECT_FALSE(declined) << "Declined asked again";
      EXPECT_TRUE(contains(out, "Class definition uploaded from cache.")) << describe(result);
      EXPECT_TRUE(contains(out, "Using original")) << describe(result);
    }
  }

  // One entry for Target (class and ids), an empty one for Declined, none for Refused; and
  // beside the configuration's directory the pack that VM death wrote.
  std::map<std::string, std::string> files;
  size_t packs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache.path())) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".pack") {
      EXPECT_EQ(entry.path().parent_path(), std::filesystem::path(cache.path()));
      ++packs;
      continue;
    }
    files[name.substr(0, name.find('.')) + entry.path().extension().string()] =
        readFile(entry.path().string());
  }
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["Target.class"], instrumented);
  EXPECT_EQ(files["Target.tm"], std::string("\0\0\0\1\0\0\0\x0b", 8));
  EXPECT_EQ(files["Declined.class"], "");
  EXPECT_EQ(packs, 1u);
}

// Exceptions forwarded with their texts and location; those before the start, in the ignored
// methods and during the lazy set-up are not; the set-up runs once when threads race to it.
TEST_P(RealVm, ForwardsExceptions) {
  Peer::Config config;
  config.workingSet = "[+suite/Main]";
  config.captureExceptions = 1;
  Collector collector(config, 5, traceMain);
  JavaRun javaRun;
  javaRun.bootPath = {suiteClasses("nostart"), testClasses()};
  javaRun.actions = {"race", "16", "throw", "urlloader"};
  auto result = run(options(2, collector.port(), ""), javaRun);
  expectClean(result);
  ASSERT_TRUE(collector.finished());

  std::vector<std::string> out = lines(result.out);
  std::vector<std::string> log = javaLog(result.out);
  EXPECT_TRUE(contains(log, "caught before start"));
  EXPECT_EQ(countPrefix(log, "exceptionGenerated beforeStart"), 0u) << describe(result);
  EXPECT_TRUE(contains(log, "race done"));
  // Events that meet the set-up in progress are dropped, so fewer than 16 may be reported; the
  // thread that ran the set-up goes on with its own event.
  const size_t raced = countPrefix(log, "exceptionGenerated raceThrower ()V Lsuite/Main;");
  EXPECT_GE(raced, 1u) << describe(result);
  EXPECT_LE(raced, 16u) << describe(result);
  // The ignored-method lookups ran exactly once.
  EXPECT_EQ(count(out, "Loading (jni-ignore) java/lang/ClassLoader"), 1u) << describe(result);
  EXPECT_EQ(count(out, "Loading (jni-ignore) java/net/URLClassLoader"), 1u);

  EXPECT_EQ(count(log, "exceptionGenerated thrower ()V Lsuite/Main; 9 "
                       "java.lang.IllegalStateException"),
            1u)
      << describe(result);
  EXPECT_TRUE(contains(out, "Exception generated: thrower, ()V, Lsuite/Main;, 9"));
  EXPECT_EQ(missingInOrder(log, {"exceptionGenerated thrower ()V Lsuite/Main; 9 "
                                 "java.lang.IllegalStateException",
                                 "caught thrown by suite"}),
            "");
  EXPECT_TRUE(contains(log, "urlloader caught"));
  EXPECT_EQ(countPrefix(log, "exceptionGenerated findClass (Ljava/lang/String;)Ljava/lang/Class; "
                             "Ljava/net/URLClassLoader;"),
            0u)
      << describe(result);
  if (loader().jvm14) {
    // Every text the exception events took from the debugger interface was given back.
    std::string standin;
    for (const std::string& line : out) {
      if (line.rfind("[standin] jvmdi texts: ", 0) == 0) standin = line;
    }
    long allocated = -1, released = -2;
    ASSERT_EQ(std::sscanf(standin.c_str(), "[standin] jvmdi texts: allocated %ld, released %ld",
                          &allocated, &released),
              2)
        << describe(result);
    EXPECT_GT(allocated, 0);
    EXPECT_EQ(allocated, released);
    // Only the events the core let through were looked up by name: the filtered ones (before
    // the start, in the ignored methods, during the set-up) cost no such lookup. Whether an
    // event concerns traced code costs one class lookup per method, however often it throws:
    // the sixteen raced throws of one method cost one.
    const Lookups lookups = standinLookups(result);
    const long reported = static_cast<long>(countPrefix(out, "Exception generated: "));
    EXPECT_GT(lookups.events, reported) << describe(result);
    EXPECT_EQ(lookups.methodName, reported) << describe(result);
    EXPECT_EQ(lookups.declaringClass, reported) << describe(result);
    EXPECT_GT(lookups.classSignature, reported) << describe(result);
    EXPECT_LT(lookups.classSignature - reported, 16) << describe(result);
  }
}

// Only the exceptions that concern traced code are reported: thrown in it (the throw, then the
// rethrow of its catch-all handler), caught by it, or passing through it (its handler catches
// and rethrows). Not those that the JDK throws and catches for itself, called from traced code
// or not, nor those that pass through untraced frames only.
TEST_P(RealVm, OnlyExceptionsThatConcernTracedCodeAreReported) {
  Peer::Config config;
  config.workingSet = "[+suite/Traced]";
  config.captureExceptions = 1;
  const std::string instrumented = classBytes("instrumented", "suite/Traced");
  Collector collector(config, 5, [&](const Peer::Request& r) {
    if (r.name != "suite/Traced") return declineAll(r);
    Peer::Reply reply;
    reply.length = static_cast<int32_t>(instrumented.size());
    reply.bytes = instrumented;
    return reply;
  });
  JavaRun javaRun;
  javaRun.jvmArgs = {"-Dsuite.notANumber=x"};
  javaRun.actions = {"concerns"};
  auto result = run(options(0, collector.port(), ""), javaRun);
  expectClean(result);

  std::vector<std::string> log = javaLog(result.out);
  std::vector<std::string> reported;
  for (const std::string& line : log)
    if (line.rfind("exceptionGenerated ", 0) == 0) reported.push_back(line);
  ASSERT_EQ(reported.size(), 5u) << describe(result);
  EXPECT_EQ(reported[0],
            "exceptionGenerated thrower ()V Lsuite/Traced; 9 java.lang.IllegalStateException");
  EXPECT_EQ(reported[1],
            "exceptionGenerated thrower ()V Lsuite/Traced; 12 java.lang.IllegalStateException");
  // Thrown in the JDK's parseInt (its bytecode index is the JDK's), caught by traced code.
  for (size_t i : {2, 3}) {
    EXPECT_EQ(reported[i].rfind("exceptionGenerated parseInt (Ljava/lang/String;", 0), 0u)
        << reported[i];
    EXPECT_TRUE(contains(reported[i], " Ljava/lang/Integer; ")) << reported[i];
    EXPECT_EQ(reported[i].substr(reported[i].rfind(' ') + 1), "java.lang.NumberFormatException");
  }
  EXPECT_EQ(reported[4], "exceptionGenerated call ()Ljava/lang/Object; Lsuite/Traced; 11 "
                         "java.lang.NumberFormatException");
  EXPECT_EQ(missingInOrder(log, {"traced getInteger 7", reported[0], reported[1],
                                 "traced caught thrown in traced code", reported[2],
                                 "traced caught the callee's", reported[3], reported[4],
                                 "traced task failed java.lang.NumberFormatException",
                                 "untraced getInteger 7",
                                 "untraced task failed java.lang.NumberFormatException", "done"}),
            "")
      << describe(result);
}

TEST_P(RealVm, AReceiverThatThrowsEndsTheVm) {
  Peer::Config config;
  config.workingSet = "[+suite/Main]";
  config.captureExceptions = 1;
  Collector collector(config, 5, traceMain);
  JavaRun javaRun;
  javaRun.jvmArgs = {"-Dzev.test.receiverThrows=true"};
  javaRun.actions = {"throw"};
  auto result = run(options(0, collector.port(), ""), javaRun);
  EXPECT_NE(result.status, 0) << describe(result);
  // The receiver's exception is described, then the VM ends with our text (the VM prints
  // its fatal errors on standard output).
  EXPECT_TRUE(contains(lines(result.err), "Exception in thread \"main\" "
                                          "java.lang.RuntimeException: receiver throws"))
      << describe(result);
  EXPECT_TRUE(contains(lines(result.out + result.err),
                       "FATAL ERROR in native method: Exception detected while processing "
                       "exeception event. Exiting."))
      << describe(result);
  EXPECT_FALSE(contains(javaLog(result.out), "caught thrown by suite"));
  EXPECT_FALSE(contains(javaLog(result.out), "done"));
  EXPECT_EQ(jniWarnings(result), std::vector<std::string>()) << describe(result);
}

// Where each of the parts occurs in text, in this order; the first one missing, or "".
std::string missingInText(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return part;
    at += part.size();
  }
  return "";
}

// A program that catches its own StackOverflowError (a recursion guard, a regular expression
// that recurses too deep) runs as it does without the agent: the receiver, which has no stack
// left either, gives way and the report is dropped; later exceptions are reported again.
// (The agent's own lines at verbosity 1 may cut into the Java side's: the [java] lines are
// looked for anywhere in the output.)
TEST_P(RealVm, ProgramsThatRunOutOfStackRunOn) {
  Peer::Config config;
  config.workingSet = "[+suite/Main]";
  config.captureExceptions = 1;
  Collector collector(config, 5, traceMain);
  JavaRun javaRun;
  javaRun.actions = {"throw", "overflow", "regex", "throw"};
  auto result = run(options(1, collector.port(), ""), javaRun);
  expectClean(result);
  const std::string reported =
      "[java] exceptionGenerated thrower ()V Lsuite/Main; 9 java.lang.IllegalStateException\n";
  EXPECT_EQ(missingInText(result.out,
                          {reported, "[java] caught thrown by suite\n",
                           "[java] overflow caught true\n", "[java] regex caught\n", reported,
                           "[java] caught thrown by suite\n", "[java] done\n"}),
            "")
      << describe(result);
  EXPECT_GE(countPrefix(lines(result.out),
                        "Exception report dropped: the receiver ran out of stack ("),
            1u)
      << describe(result);
}

// The same for a program that fills the heap and catches its OutOfMemoryErrors: the receiver,
// which cannot allocate either, gives way.
TEST_P(RealVm, ProgramsThatRunOutOfHeapRunOn) {
  Peer::Config config;
  config.workingSet = "[+suite/Main]";
  config.captureExceptions = 1;
  Collector collector(config, 5, traceMain);
  JavaRun javaRun;
  javaRun.jvmArgs = {"-Xmx64m"};
  javaRun.actions = {"throw", "heap", "throw"};
  auto result = run(options(1, collector.port(), ""), javaRun);
  expectClean(result);
  const std::string reported =
      "[java] exceptionGenerated thrower ()V Lsuite/Main; 9 java.lang.IllegalStateException\n";
  EXPECT_EQ(missingInText(result.out, {reported, "[java] heap exhausted true\n", reported,
                                       "[java] done\n"}),
            "")
      << describe(result);
  EXPECT_GE(countPrefix(lines(result.out), "Exception report dropped: the receiver ran out of "),
            1u)
      << describe(result);
}

// The first exception the agent sees is the program's StackOverflowError: the set-up that it
// starts has no stack to look the receiver up with, and is done again at the next exception.
TEST_P(RealVm, ExceptionSetUpWithoutStackIsRetried) {
  Peer::Config config;
  config.workingSet = "[+suite/Main]";
  config.captureExceptions = 1;
  Collector collector(config, 5, traceMain);
  JavaRun javaRun;
  javaRun.actions = {"overflow", "throw"};
  auto result = run(options(1, collector.port(), ""), javaRun);
  expectClean(result);
  EXPECT_EQ(missingInText(result.out, {"[java] overflow caught true\n",
                                       "[java] exceptionGenerated thrower ()V Lsuite/Main; 9 "
                                       "java.lang.IllegalStateException\n",
                                       "[java] caught thrown by suite\n", "[java] done\n"}),
            "")
      << describe(result);
  EXPECT_TRUE(contains(lines(result.out), "Exception reporting set-up ran out of stack or heap; "
                                          "retried at the next exception"))
      << describe(result);
  EXPECT_EQ(countPrefix(lines(result.out), "Could not load"), 0u) << describe(result);
}

// A callback of the Java side that throws: the agent clears the exception with one line and
// goes on, so no JNI call is made with it pending (-Xcheck:jni would say so) and the class
// load that made the call does not fail with it.
TEST_P(RealVm, CallbacksThatThrowAreClearedWithOneLine) {
  struct Case {
    const char* callback;
    std::vector<std::string> errLines;
  };
  const Case cases[] = {
      {"setTraced",
       {"[ZEV] java/zev/TracedMethods.setTraced(7) left java.lang.IllegalStateException; cleared",
        "[ZEV] java/zev/TracedMethods.setTraced(8) left java.lang.IllegalStateException; "
        "cleared"}},
      {"nativeAgentLoaded",
       {"[ZEV] java/zev/AgentReady.nativeAgentLoaded left java.lang.IllegalStateException; "
        "cleared"}},
      {"start", {"[ZEV] java/zev/AgentReady.start left java.lang.IllegalStateException; cleared"}},
  };
  const std::string instrumented = classBytes("instrumented", "suite/Target");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callback);
    Peer::Config config;
    config.workingSet = "[+suite/Target]";
    Collector collector(config, 5, [&](const Peer::Request& r) {
      if (r.name != "suite/Target") return declineAll(r);
      Peer::Reply reply;
      reply.length = static_cast<int32_t>(instrumented.size());
      reply.bytes = instrumented;
      reply.ids = {7, 8};
      return reply;
    });
    JavaRun javaRun;
    javaRun.jvmArgs = {std::string("-Dzev.test.throwIn=") + c.callback};
    javaRun.actions = {"target"};
    auto result = run(options(0, collector.port(), ""), javaRun);
    expectClean(result);
    EXPECT_EQ(missingInOrder(javaLog(result.out), {"nativeAgentLoaded", "start", "setTraced 7",
                                                   "setTraced 8", "target instrumented", "done"}),
              "")
        << describe(result);
    std::vector<std::string> err = lines(result.err);
    for (const std::string& line : c.errLines) EXPECT_EQ(count(err, line), 1u) << describe(result);
    EXPECT_EQ(countPrefix(err, "[ZEV] "), c.errLines.size()) << describe(result);
  }
}

// The console natives write the modified UTF-8 bytes, one line each, null as "null"; what the
// agent still buffers leaves first.
TEST_P(RealVm, ConsoleNatives) {
  Peer::Config config;
  config.workingSet = "[+nothing/Here]";
  Collector collector(config);
  JavaRun javaRun;
  javaRun.actions = {"console"};
  auto result = run(options(1, collector.port(), ""), javaRun);
  expectClean(result);
  const std::string expected =
      "Registering suite/Registered\nabc\n\ntwo\nlines\n\xc3\xa9\n\xc0\x80\nnull\nconsole end\n";
  const size_t console = result.out.find("[java] console\n");
  ASSERT_NE(console, std::string::npos) << describe(result);
  EXPECT_NE(result.out.find(expected, console), std::string::npos) << describe(result);
  EXPECT_NE(result.err.find("abc\nnull\n"), std::string::npos) << describe(result);
}

// A loopback peer for the socket-channel natives: data channel first, control channel second.
class ChannelPeer {
 public:
  ChannelPeer() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int no = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);  // 127.0.0.1 and ::1 alike
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ChannelPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    join();
    ::close(fd_);
  }
  int port() const { return port_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string received;   // the ten bytes on the data channel
  bool early = false;     // whether they arrived before the flush
  bool last = false;      // the third connection was accepted
  bool sawEnd = false;    // the final byte on the control channel

 private:
  static bool readExactly(int fd, char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return false;
      ssize_t r = ::recv(fd, buffer + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int acceptOne() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }
  void serve() {
    int data = acceptOne();
    int control = acceptOne();
    if (data < 0 || control < 0) return;
    ::send(control, "hi", 2, MSG_NOSIGNAL);
    char c;
    if (readExactly(control, &c, 1) && c == 'W') {
      // Written but not flushed: nothing may have reached us yet.
      pollfd p{data, POLLIN, 0};
      early = ::poll(&p, 1, 300) > 0;
      ::send(control, "K", 1, MSG_NOSIGNAL);
      char ten[10];
      if (readExactly(data, ten, 10)) received.assign(ten, 10);
    }
    if (readExactly(control, &c, 1) && c == 'R') {
      ::send(data, "xyz", 3, MSG_NOSIGNAL);
      ::shutdown(data, SHUT_WR);
    }
    int third = acceptOne();
    last = third >= 0;
    sawEnd = readExactly(control, &c, 1) && c == 'E';
    if (third >= 0) ::close(third);
    ::close(data);
    ::close(control);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_P(RealVm, SocketChannels) {
  Peer::Config config;
  config.workingSet = "[+nothing/Here]";
  Collector collector(config);
  ChannelPeer peer;
  const int closed = closedPort();
  JavaRun javaRun;
  javaRun.actions = {"sockets", std::to_string(peer.port()), std::to_string(closed)};
  auto result = run(options(0, collector.port(), ""), javaRun);
  expectClean(result);
  peer.join();

  std::vector<std::string> expected = {
      "sock open data 0", "sock open closed -1", "sock open control 1",
      "sock in_avail fresh 0", "sock read greeting 2", "greeting hi",
      "sock write data 10", "sock write W 1", "sock flush control 0", "sock read K 1",
      "sock flush data 0", "sock read none 0", "sock close data 0",
      "sock write R 1", "sock flush R 0", "sock read short -3", "short ..xyz.....",
      "sock read after end -2", "sock write after end -1", "sock flush after end -1",
      "sock read bad handle -2", "sock read negative handle -2", "sock write bad handle -1",
      "sock flush bad handle -1", "sock close bad handle -1", "sock in_avail bad handle -1",
      "sock read past end -2", "sock read negative offset -2", "sock write past end -1",
      "sock write negative length -1", "sock write null array -1", "sock read null array -2",
      "sock open null host -1", "sock open last 2", "sock write control 1",
      "sock flush control end 0"};
  std::vector<std::string> log = javaLog(result.out);
  std::vector<std::string> sockLines;
  for (const std::string& line : log) {
    if (line.rfind("sock ", 0) == 0 || line.rfind("greeting ", 0) == 0 ||
        line.rfind("short ", 0) == 0)
      sockLines.push_back(line);
  }
  EXPECT_EQ(sockLines, expected) << describe(result);
  EXPECT_TRUE(contains(lines(result.out), "Cannot connect to 127.0.0.1:" + std::to_string(closed)))
      << describe(result);
  EXPECT_FALSE(peer.early) << "write0 sent its bytes before flush0";
  EXPECT_EQ(peer.received, "0123456789");
  EXPECT_TRUE(peer.last);
  EXPECT_TRUE(peer.sawEnd);
}

// open0 with no file descriptor left fails through its result (the stream's own set-up, which
// throws then, must not take the VM down); with descriptors back a channel opens.
TEST_P(RealVm, OpenWithoutFileDescriptorsFails) {
  Peer::Config config;
  config.workingSet = "[+nothing/Here]";
  Collector collector(config);
  ChannelPeer peer;
  JavaRun javaRun;
  javaRun.openFileLimit = 256;
  javaRun.actions = {"exhaustfds", std::to_string(peer.port())};
  auto result = run(options(0, collector.port(), ""), javaRun);
  expectClean(result);
  std::vector<std::string> log = javaLog(result.out);
  EXPECT_EQ(missingInOrder(log, {"fds exhausted true", "sock open without fds -1",
                                 "sock open with fds 0", "done"}),
            "")
      << describe(result);
  EXPECT_EQ(countPrefix(lines(result.out), "Cannot connect to 127.0.0.1:" +
                                               std::to_string(peer.port()) + ": "),
            1u)
      << describe(result);
}

// An echoing peer for threads that share one channel: whatever arrives goes back.
class EchoPeer {
 public:
  EchoPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return;
      int conn = ::accept(fd_, nullptr, nullptr);
      char buffer[4096];
      for (;;) {
        ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        echoed_ += got;
        for (ssize_t sent = 0; sent < got;) {
          ssize_t n = ::send(conn, buffer + sent, size_t(got - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
        }
      }
      ::close(conn);
    });
  }
  ~EchoPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  long echoed() {
    if (thread_.joinable()) thread_.join();
    return echoed_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  long echoed_ = 0;
  std::thread thread_;
};

// Threads share one channel, writers and readers at once: every frame comes back whole and the
// peer gets exactly the bytes that were written. A reader waiting for the peer does not hold
// back the writers the peer is waiting for.
TEST_P(RealVm, ThreadsShareOneChannel) {
  Peer::Config config;
  config.workingSet = "[+nothing/Here]";
  Collector collector(config);
  EchoPeer peer;
  JavaRun javaRun;
  javaRun.actions = {"sharedchannel", std::to_string(peer.port()), "4"};
  auto result = run(options(0, collector.port(), ""), javaRun);
  expectClean(result);
  EXPECT_TRUE(contains(javaLog(result.out), "shared channel 0 failures 0")) << describe(result);
  EXPECT_EQ(peer.echoed(), 4L * 200 * 1000);
}

// The ways the process ends at start-up, on the collector's error or on a cache store that
// fails (on the cache writer's thread, while the program runs or at VM death), with their
// exact lines.
TEST_P(RealVm, FatalPaths) {
  struct Case {
    const char* what;
    int32_t hostId;
    bool listening;
    bool errorReply;
    const char* line;
    bool storeFails = false;  // the cache directory is a file
  };
  const Case cases[] = {
      {"no collector", 5, false, false, "FATAL ERROR, ABORTING: Could not connect."},
      {"host id overflow", 256, true, false, "FATAL ERROR, ABORTING: Host id overflow."},
      {"error reply", 5, true, true, "FATAL ERROR, ABORTING: no instrumentation today"},
      {"cache store fails", 5, true, false,
       "FATAL IO ERROR, ABORTING: Error in mkdirs: Not a directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer::Config config;
    config.workingSet = "[+suite/Target]";
    Collector collector(config, c.hostId, [&](const Peer::Request& r) {
      Peer::Reply reply;
      if (c.errorReply && r.name == "suite/Target") {
        reply.length = -1;
        reply.error = "no instrumentation today\n";
      }
      return reply;
    });
    const int port = c.listening ? collector.port() : closedPort();
    TempDir dir;
    const std::string cacheFile = dir.path() + "/cache";
    if (c.storeFails) std::ofstream(cacheFile) << "a file";
    JavaRun javaRun;
    javaRun.actions = {"target"};
    auto result = run(options(0, port, c.storeFails ? cacheFile : ""), javaRun);
    EXPECT_EQ(result.status, 255) << describe(result);
    EXPECT_TRUE(contains(lines(result.err), c.line)) << describe(result);
    // The store is written after the class load: the program may have finished meanwhile.
    if (!c.storeFails) {
      EXPECT_FALSE(contains(javaLog(result.out), "done"));
    }
  }
}

// Registration goes on past what is missing on the Java side: a class that cannot be found,
// a method that is not there; the agent still starts.
TEST_P(RealVm, RegistrationGoesOnPastMissingPieces) {
  // The test classes without java/zev/io.
  TempDir noIo;
  std::filesystem::copy(testClasses(), noIo.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(noIo.path() + "/java/zev/io");

  struct Case {
    const char* what;
    std::vector<std::string> bootPath;
    std::vector<std::string> actions;
    std::vector<std::string> outLines;
    std::vector<std::string> errLines;
  };
  const Case cases[] = {
      {"no io classes",
       {noIo.path()},
       {"config"},
       {"Registering native methods...", "Could not load java/zev/io/_IO!",
        "Could not load java/zev/io/_SocketChannel!", "Registered native methods.",
        "[ZEV] Initializing...", "[java] nativeAgentLoaded"},
       {}},
      {"no getClientName",
       {suiteClasses("noclientname"), testClasses()},
       {"console"},
       {"Registering native methods...", "Registered native methods.", "[ZEV] Initializing...",
        "[java] nativeAgentLoaded", "abc"},
       {"Failed to register getClientName ()Ljava/lang/String;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer::Config config;
    config.workingSet = "[+nothing/Here]";
    Collector collector(config);
    JavaRun javaRun;
    javaRun.bootPath = c.bootPath;
    javaRun.actions = c.actions;
    auto result = run(options(0, collector.port(), ""), javaRun);
    expectClean(result);
    EXPECT_EQ(missingInOrder(lines(result.out), c.outLines), "") << describe(result);
    for (const std::string& line : c.errLines)
      EXPECT_TRUE(contains(lines(result.err), line)) << describe(result);
    EXPECT_TRUE(contains(javaLog(result.out), "done")) << describe(result);
    if (loader().jvm14) {
      // Every native of the classes that were there was registered (the socket channel's
      // included): the VM had to bind none of them by name.
      std::string byName;
      for (const std::string& line : lines(result.out)) {
        if (line.rfind("[standin] bound by exported name:", 0) == 0) byName = line;
      }
      ASSERT_FALSE(byName.empty()) << describe(result);
      EXPECT_EQ(byName.find("java/zev/io/"), std::string::npos) << byName;
      EXPECT_EQ(byName.find("java/zev/_AgConfig."), std::string::npos) << byName;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Suite, RealVm,
                         ::testing::Combine(::testing::ValuesIn(agentLoaders()),
                                            ::testing::ValuesIn(jdksWithCheckJni())),
                         paramName);

}  // namespace
}  // namespace realvm
