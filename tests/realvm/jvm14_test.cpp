// What only the Java 1.4 binding does: its entry point, its option string, the profiler and
// debugger interfaces as the stand-in serves them (faults included), its class-name walk on
// the VM's own bytes, and -Xrun straight into a modern VM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/realvm/suite.h"

namespace realvm {
namespace {

using fixtures::Peer;

class Jvm14 : public ::testing::TestWithParam<Jdk> {
 protected:
  fixtures::ChildResult run(const std::string& opts, const JavaRun& javaRun) {
    fixtures::ChildResult result = runJava(GetParam(), standinLoader(), opts, javaRun);
    EXPECT_FALSE(result.timedOut) << describe(result);
    EXPECT_EQ(jniWarnings(result), std::vector<std::string>()) << describe(result);
    return result;
  }

  // The stand-in's count of debugger texts handed out and given back.
  static std::pair<long, long> texts(const fixtures::ChildResult& result) {
    long allocated = -1, released = -1;
    for (const std::string& line : lines(result.out)) {
      std::sscanf(line.c_str(), "[standin] jvmdi texts: allocated %ld, released %ld", &allocated,
                  &released);
    }
    return {allocated, released};
  }

  static Peer::Config registerOnly() {
    Peer::Config config;
    config.workingSet = "[+nothing/Here]";
    return config;
  }
};

// The stand-in passes a null option string when the agent path has no comma after the library.
AgentLoader noOptionsLoader() {
  AgentLoader loader = standinLoader();
  loader.prefix = [](const std::string&) {
    return std::vector<std::string>{"-agentpath:" + libDir() + "/libzev-jvm14.so=" + libDir() +
                                    "/libzev-zevud14.so"};
  };
  return loader;
}

TEST_P(Jvm14, OptionStringsTheAgentRefuses) {
  struct Case {
    const char* what;
    bool null;
    std::string options;
    int fields;
  };
  const std::string port = std::to_string(closedPort());
  const Case cases[] = {
      {"null", true, "", 0},
      {"empty", false, "", 0},
      {"four fields", false, "1,127.0.0.1," + port + ",/tmp", 4},
      {"four fields and a comma", false, "1,127.0.0.1," + port + ",/tmp,", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::ChildResult result =
        c.null ? runJava(GetParam(), noOptionsLoader(), "", JavaRun{})
               : run(c.options, JavaRun{});
    // The VM refuses the agent with its own error, after ours.
    EXPECT_NE(result.status, 0) << describe(result);
    EXPECT_TRUE(contains(lines(result.err),
                         "ERROR: Could not parse options (" + std::to_string(c.fields) + ")"))
        << describe(result);
    EXPECT_NE((result.out + result.err).find("Error occurred during initialization of VM"),
              std::string::npos)
        << describe(result);
    // agentInit never ran.
    EXPECT_EQ(result.out.find("Loading ZEV agent"), std::string::npos) << describe(result);
    EXPECT_TRUE(javaLog(result.out).empty());
  }
}

TEST_P(Jvm14, OptionStringsTheAgentAccepts) {
  // Empty fields everywhere: verbosity 0, no host and no port. The split accepts them; the
  // empty port is refused before any connection is tried.
  {
    SCOPED_TRACE(",,,,x");
    auto result = run(",,,,x", JavaRun{});
    EXPECT_EQ(result.status, 255) << describe(result);
    EXPECT_EQ(missingInOrder(lines(result.out), {"Loading ZEV agent - v4.0",
                                                 "Property: agent-verbose=0"}),
              "")
        << describe(result);
    EXPECT_EQ(countPrefix(lines(result.out), "Property: collector-host"), 0u);
    EXPECT_TRUE(contains(lines(result.err),
                         "FATAL ERROR, ABORTING: Collector port must be a number from 1 to "
                         "65535: ''"))
        << describe(result);
  }
  struct Case {
    const char* what;
    std::string tail;  // after "1,127.0.0.1,PORT,"
    std::string clientName;
  };
  const Case cases[] = {
      // An empty cache field is a cache at the root: the working set keeps every class away.
      {"empty fourth field", ",client", "client"},
      {"seven fields", "CACHE,client,six,seven", "client"},
      {"empty fifth field before more", "CACHE,,six", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir cache;
    Collector collector(registerOnly());
    std::string tail = c.tail;
    if (tail.rfind("CACHE", 0) == 0) tail.replace(0, 5, cache.path());
    JavaRun javaRun;
    javaRun.actions = {"config"};
    const std::string port = std::to_string(collector.port());
    auto result = run("1,127.0.0.1," + port + "," + tail, javaRun);
    EXPECT_EQ(result.status, 0) << describe(result);
    ASSERT_TRUE(collector.finished());
    EXPECT_EQ(collector.hello().clientName, c.clientName);
    EXPECT_TRUE(contains(javaLog(result.out),
                         "config 5 [127.0.0.1] [" + port + "] [" + c.clientName + "]"))
        << describe(result);
  }
}

// check_jvmpi_error and check_jvmdi_error on the codes the stand-in is told to answer; loading
// goes on after each.
TEST_P(Jvm14, InterfaceErrorsAreReportedAndLoadingGoesOn) {
  struct Case {
    const char* faults;
    std::vector<std::string> outLines;
    size_t errors;  // "ERROR: JVMPI: " lines in all
    bool initDone;
  };
  const Case cases[] = {
      {"enable35=1,enable46=-1,hook=114",
       {"ERROR: JVMPI: 1(N): Enable JVMPI_EVENT_CLASS_LOAD_HOOK",
        "ERROR: JVMPI: -1(N): Enable JVMPI_EVENT_JVM_INIT_DONE",
        "ERROR: JVMPI: 114(Unknown): SetEventHook", "Loading ZEV agent - v4.0"},
       3, false},
      {"enable35=7,hook=113",
       {"ERROR: JVMPI: 7(Unknown): Enable JVMPI_EVENT_CLASS_LOAD_HOOK",
        "ERROR: JVMPI: 113(N): SetEventHook", "Loading ZEV agent - v4.0",
        "Registering native methods..."},
       2, true},
      {"hook=110", {"ERROR: JVMPI: 110(N): SetEventHook"}, 1, true},
      {"hook=111", {"ERROR: JVMPI: 111(N): SetEventHook"}, 1, true},
      {"hook=112", {"ERROR: JVMPI: 112(N): SetEventHook"}, 1, true},
      {"hook=115", {"ERROR: JVMPI: 115(N): SetEventHook"}, 1, true},
      {"hook=116", {"ERROR: JVMPI: 116(Unknown): SetEventHook"}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    Collector collector(registerOnly());
    JavaRun javaRun;
    javaRun.env = {std::string("ZEV_STANDIN_FAULTS=") + c.faults};
    auto result = run(options(0, collector.port(), ""), javaRun);
    EXPECT_EQ(result.status, 0) << describe(result);
    std::vector<std::string> out = lines(result.out);
    EXPECT_EQ(missingInOrder(out, c.outLines), "") << describe(result);
    EXPECT_EQ(countPrefix(out, "ERROR: JVMPI: "), c.errors) << describe(result);
    EXPECT_EQ(contains(javaLog(result.out), "nativeAgentLoaded"), c.initDone);
    EXPECT_TRUE(contains(javaLog(result.out), "done"));
    ASSERT_TRUE(collector.finished());
    EXPECT_EQ(collector.hello().flag, 1);
  }
}

TEST_P(Jvm14, InterfacesTheVmDoesNotOffer) {
  struct Case {
    const char* faults;
    const char* line;
  };
  const Case cases[] = {
      {"jvmpi-getenv=-3", "ERROR: Unable to get jvmpi, GetEnv failed, error=-3"},
      {"jvmdi-getenv=-2", "ERROR: Unable to get jvmdi, GetEnv failed, error=-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    JavaRun javaRun;
    javaRun.env = {std::string("ZEV_STANDIN_FAULTS=") + c.faults};
    auto result = run(options(0, closedPort(), ""), javaRun);
    EXPECT_NE(result.status, 0) << describe(result);
    EXPECT_TRUE(contains(lines(result.err), c.line)) << describe(result);
    EXPECT_NE((result.out + result.err).find("Error occurred during initialization of VM"),
              std::string::npos)
        << describe(result);
    EXPECT_EQ(result.out.find("Loading ZEV agent"), std::string::npos);
  }
}

// A profiler event the agent never enabled is reported; a debugger event of another kind is
// ignored without a word.
TEST_P(Jvm14, UnexpectedEvents) {
  Collector collector(registerOnly());
  JavaRun javaRun;
  javaRun.env = {"ZEV_STANDIN_FAULTS=jvmpi-event=7,jvmdi-event=2"};
  auto result = run(options(0, collector.port(), ""), javaRun);
  EXPECT_EQ(result.status, 0) << describe(result);
  std::vector<std::string> err = lines(result.err);
  EXPECT_EQ(err, std::vector<std::string>{"ERROR: unknown JVMPI event type: 7"})
      << describe(result);
  EXPECT_TRUE(contains(javaLog(result.out), "done"));
}

// With exception capture off the core refuses every exception event before the binding asks
// the debugger interface anything about it.
TEST_P(Jvm14, ExceptionsWithCaptureOffAreNotLookedUp) {
  Peer::Config config;
  config.workingSet = "[+suite/Main]";  // capture off
  Collector collector(config, 5, traceMain);
  JavaRun javaRun;
  javaRun.actions = {"throw"};
  auto result = run(options(1, collector.port(), ""), javaRun);
  EXPECT_EQ(result.status, 0) << describe(result);
  EXPECT_TRUE(contains(javaLog(result.out), "caught thrown by suite")) << describe(result);
  EXPECT_EQ(countPrefix(lines(result.out), "Exception generated"), 0u) << describe(result);
  const Lookups lookups = standinLookups(result);
  EXPECT_GT(lookups.events, 0) << describe(result);
  EXPECT_EQ(lookups.methodName, 0) << describe(result);
  EXPECT_EQ(lookups.declaringClass, 0) << describe(result);
  EXPECT_EQ(lookups.classSignature, 0) << describe(result);
  EXPECT_EQ(texts(result), std::make_pair(0L, 0L)) << describe(result);
}

// A lookup of the exception event that fails: the event is skipped and the texts already
// received are given back. The class signature is the first lookup (whether the exception
// concerns traced code), and its failure is said.
TEST_P(Jvm14, FailedExceptionLookups) {
  struct Case {
    const char* faults;
    bool textsBeforeFailure;
    const char* line;  // on stderr, or null
  };
  const Case cases[] = {
      {"method-name=113", true, nullptr},
      {"declaring-class=113", true, nullptr},
      {"class-signature=113", false,
       "ERROR: exception event skipped, GetClassSignature failed, JVMDI error=113"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    Peer::Config config;
    config.workingSet = "[+suite/Main]";
    config.captureExceptions = 1;
    Collector collector(config, 5, traceMain);
    JavaRun javaRun;
    javaRun.env = {std::string("ZEV_STANDIN_FAULTS=") + c.faults};
    javaRun.actions = {"throw"};
    auto result = run(options(1, collector.port(), ""), javaRun);
    EXPECT_EQ(result.status, 0) << describe(result);
    std::vector<std::string> log = javaLog(result.out);
    EXPECT_TRUE(contains(log, "caught thrown by suite"));
    EXPECT_EQ(countPrefix(log, "exceptionGenerated"), 0u) << describe(result);
    EXPECT_EQ(countPrefix(lines(result.out), "Exception generated"), 0u);
    auto counts = texts(result);
    EXPECT_EQ(counts.first, counts.second) << describe(result);
    if (c.textsBeforeFailure) {
      EXPECT_GT(counts.first, 0) << describe(result);
    } else {
      EXPECT_EQ(counts.first, 0) << describe(result);
    }
    if (c.line != nullptr) EXPECT_TRUE(contains(lines(result.err), c.line)) << describe(result);
  }
}

// Class bytes that the VM is handed by a class loader: the name is read from them, within them.
TEST_P(Jvm14, ClassNamesFromTheVmsBytes) {
  Peer::Config config;
  config.workingSet = "[+suite/**]";
  Collector collector(config);
  JavaRun javaRun;
  // Names of 2047 and 2048 bytes, then a class cut short after 20 bytes.
  javaRun.actions = {"define", "2047", "0", "define", "2048", "0", "define", "30", "20"};
  auto result = run(options(0, collector.port(), ""), javaRun);
  EXPECT_EQ(result.status, 0) << describe(result);
  ASSERT_TRUE(collector.finished());
  std::vector<std::string> log = javaLog(result.out);
  EXPECT_EQ(missingInOrder(log, {"defined 2047", "defined 2048",
                                 "define failed java.lang.ClassFormatError", "done"}),
            "")
      << describe(result);
  // The long name reached the collector; the longer one and the cut one did not.
  size_t asked2047 = 0, askedOther = 0;
  for (const Peer::Request& r : collector.requests()) {
    if (r.name.rfind("suite/nnn", 0) != 0) continue;
    (r.name.size() == 2047 ? asked2047 : askedOther) += 1;
  }
  EXPECT_EQ(asked2047, 1u);
  EXPECT_EQ(askedOther, 0u);
  EXPECT_EQ(count(lines(result.err), "ERROR: class name too big"), 2u) << describe(result);
}

// Without the stand-in a modern VM offers no JVMPI: our message with the VM's code, and the VM
// refuses the library.
TEST_P(Jvm14, XrunStraightIntoAModernVm) {
  std::vector<std::string> argv = {GetParam().java()};
  if (GetParam().checkJni) argv.push_back("-Xcheck:jni");
  argv.push_back("-Xrunzev-zevud14:" + options(1, closedPort(), "/tmp"));
  argv.push_back("-version");
  // The VM finds -Xrun libraries through the dynamic loader's path.
  auto result = fixtures::runProgram(argv, {"LD_LIBRARY_PATH=" + libDir()}, 120000);
  EXPECT_NE(result.status, 0) << describe(result);
  EXPECT_TRUE(contains(lines(result.err), "ERROR: Unable to get jvmpi, GetEnv failed, error=-3"))
      << describe(result);
  EXPECT_NE((result.out + result.err).find("-Xrun library failed to init: zev-zevud14"),
            std::string::npos)
      << describe(result);
  EXPECT_EQ(result.out.find("Loading ZEV agent"), std::string::npos);
  EXPECT_EQ(result.err.find("version \""), std::string::npos) << "the VM went on";
}

// The library exports its entry point and the 15 natives under their plain names, and
// nothing else (the decorated @N names belong to the Windows calling convention).
TEST(Jvm14Library, ExportsTheEntryPointAndTheNativesOnly) {
  auto result = fixtures::runProgram(
      {"/usr/bin/nm", "-D", "--defined-only", libDir() + "/libzev-zevud14.so"}, {}, 60000);
  ASSERT_EQ(result.status, 0) << result.err;
  std::vector<std::string> names;
  for (const std::string& line : lines(result.out)) {
    size_t space = line.rfind(' ');
    if (space != std::string::npos) names.push_back(line.substr(space + 1));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {
      "JVM_OnLoad",
      "Java_java_zevX_ObjectIdentity_get15",
      "Java_java_zevX__1AgConfig_getHostId",
      "Java_java_zev_Lost_agentLost",
      "Java_java_zev_ObjectIdentity_get15",
      "Java_java_zev__1AgConfig_getClientName",
      "Java_java_zev__1AgConfig_getCollectorHost",
      "Java_java_zev__1AgConfig_getCollectorPort",
      "Java_java_zev__1AgConfig_getHostId",
      "Java_java_zev_io__1IO_err",
      "Java_java_zev_io__1IO_out",
      "Java_java_zev_io__1SocketChannel_close0",
      "Java_java_zev_io__1SocketChannel_flush0",
      "Java_java_zev_io__1SocketChannel_in_1avail0",
      "Java_java_zev_io__1SocketChannel_open0",
      "Java_java_zev_io__1SocketChannel_read0",
      "Java_java_zev_io__1SocketChannel_write0",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(Suite, Jvm14, ::testing::ValuesIn(jdksWithCheckJni()), jdkName);

}  // namespace
}  // namespace realvm
