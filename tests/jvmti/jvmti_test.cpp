// The JVMTI agent library in real java processes, against the scripted collector in this
// process: early classes and the capture start, lambdas and hidden classes, a null class name, 16
// loading threads, object ids, exceptions and the loaders' probes, option refusals, attach refusal,
// and javac as a real workload.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/realvm.h"
#include "tests/fixtures/scripted_collector.h"

namespace fs = std::filesystem;
using fixtures::Peer;
using namespace realvm;

namespace {

constexpr int32_t kHostId = 7;
// Limit for one child process, in milliseconds: five minutes.
constexpr int kRunTimeoutMs = 300000;
// A first step that excludes (here: the unnamed package only) makes the set accept the rest.
const char* const kEveryClass = "[-**]";
// The probe program and its thrower, traced (handed back by fixtures::tracedAsIs): exceptions
// are reported only where they concern traced code.
const char* const kTracedProbe = "[+jvmtiapp/Probe +jvmtiapp/Thrower]";

// The key=value pairs of the first output line that starts with prefix.
std::map<std::string, std::string> fieldsOf(const std::string& out, const std::string& prefix) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : lines(out)) {
    // rfind with position 0 matches only at the start of the line, so it serves as a "starts with"
    // test here and below.
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream in(line.substr(prefix.size()));
    for (std::string word; in >> word;) {
      const size_t eq = word.find('=');
      // Splits at the first '=', and words without one are skipped: with prefix "ids ", the line
      // "ids a1=5 b1=6" gives a1 -> 5 and b1 -> 6. No matching line gives an empty map.
      if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    break;
  }
  return fields;
}

// The probe's payload classes return "ORIGINAL"; a class the collector changes says "REPLACED".
Peer::Reply replaced(const Peer::Request& request, std::vector<int32_t> ids = {}) {
  Peer::Reply reply = fixtures::sameBytes(request, std::move(ids));
  size_t replacedCount = 0;
  for (size_t at = reply.bytes.find("ORIGINAL"); at != std::string::npos;
       at = reply.bytes.find("ORIGINAL", at)) {
    // Both words have 8 letters, so the lengths and offsets in the class file stay valid. The new
    // text does not contain the old one, so searching again from the same position moves on.
    reply.bytes.replace(at, 8, "REPLACED");
    ++replacedCount;
  }
  // A payload without the word would come back unchanged, and the test would then look for an
  // effect that could not occur.
  if (replacedCount == 0) throw std::runtime_error("no ORIGINAL in " + request.name);
  return reply;
}

// What one run showed on both sides.
struct AgentRun {
  fixtures::ChildResult child;
  // Written by the collector's script, like requests, while the child runs; both may be read only
  // after runWithAgent has returned.
  Peer::Hello hello{};
  std::vector<Peer::Request> requests;
  std::vector<std::string> failures;
  bool finished = false;

  size_t count(const std::string& name) const {
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [&](const Peer::Request& r) { return r.name == name; }));
  }
  std::string report() const {
    // Each stream is cut to its first 20000 characters to keep failure messages readable.
    return "status " + std::to_string(child.status) + "\n--- stdout\n" + child.out.substr(0, 20000) +
           "\n--- stderr\n" + child.err.substr(0, 20000);
  }
};

struct RunSpec {
  Peer::Config config;
  std::function<Peer::Reply(const Peer::Request&)> policy = [](const Peer::Request& r) {
    return fixtures::sameBytes(r);
  };
  std::string verbosity = "0";                // the first field of the option string
  std::string optionsTail = ",,jvmti-test";  // the fields after host and port
  std::vector<std::string> program;          // VM flags, main class and its arguments
  bool runtime = true;                        // the Java side on the boot class path
};

std::string agentOption(const std::string& options) {
  return std::string("-agentpath:") + ZEV_AGENT_LIB + "=" + options;
}

// What follows the main class goes to the program: first the payload directory, then the actions
// to perform. Any VM flag must come before this list.
std::vector<std::string> probe(std::vector<std::string> actions) {
  std::vector<std::string> args = {"-cp", ZEV_JVMTI_APP, "jvmtiapp.Probe", ZEV_JVMTI_PAYLOAD};
  args.insert(args.end(), actions.begin(), actions.end());
  return args;
}

// Runs one java process with the agent against a collector of its own and gathers what both sides
// saw. Nothing is asserted here, so each test first passes the result to expectCleanRun and then
// checks its own points.
AgentRun runWithAgent(const Jdk& vm, const RunSpec& spec) {
  AgentRun run;
  {
    // The collector comes first because its port goes into the agent's options. Its script refers
    // to run and spec, which both outlive this inner block. Requests are stored only when serve
    // returns, so a script that breaks off earlier leaves them empty.
    fixtures::ScriptedCollector collector([&](Peer& peer) {
      run.hello = peer.handshake(kHostId);
      peer.configure(spec.config);
      run.requests = peer.serve(spec.policy);
    });
    std::vector<std::string> argv = {
        vm.java(), agentOption(spec.verbosity + ",127.0.0.1," + collector.portText() +
                                spec.optionsTail),
        "-Dzev.test.echo=true"};
    // These flags go ahead of spec.program, since java treats everything after the main class as
    // program arguments.
    if (spec.runtime) argv.push_back(std::string("-Xbootclasspath/a:") + ZEV_TEST_CLASSES);
    if (vm.checkJni) argv.push_back("-Xcheck:jni");
    argv.insert(argv.end(), spec.program.begin(), spec.program.end());
    run.child = fixtures::runProgram(argv, {}, kRunTimeoutMs);
    // The child has ended by now; this allows the script another 60 seconds to finish before its
    // failures are collected.
    run.finished = collector.waitFinished(1, 60000);
    run.failures = collector.failures();
  }  // the collector's threads are joined here: run is complete
  return run;
}

void expectCleanRun(const Jdk& vm, const AgentRun& run) {
  EXPECT_FALSE(run.child.timedOut) << run.report();
  EXPECT_EQ(run.child.status, 0) << run.report();
  EXPECT_TRUE(run.finished) << "the collector's script did not finish";
  // The text after << is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(run.failures.empty()) << run.failures.front();
  EXPECT_FALSE(contains(run.child.err, "ERROR")) << run.report();
  EXPECT_FALSE(contains(run.child.err, "FATAL")) << run.report();
  // Under -Xcheck:jni the VM reports misuse of JNI as WARNING lines and may still exit with 0, so
  // the output has to be searched. Other runs may print warnings for unrelated reasons.
  if (vm.checkJni) {
    EXPECT_FALSE(contains(run.child.out + run.child.err, "WARNING")) << run.report();
  }
}

class JvmtiAgent : public testing::TestWithParam<Jdk> {};

// Runs each JvmtiAgent test once for each entry of jdksWithCheckJni(), with jdkName supplying the
// suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Vms, JvmtiAgent, testing::ValuesIn(jdksWithCheckJni()), jdkName);

TEST_P(JvmtiAgent, EarlyClassesReachTheCollectorAndStartUpRunsInOrder) {
  RunSpec spec;
  spec.config.workingSet = "[]";  // accepts nothing: every class is registered
  // Two fields more than the agent needs: the run must still be clean, and the client name must
  // still be the fifth field.
  spec.optionsTail = ",,jvmti-test,sixth,seventh";
  spec.program = probe({"last"});
  const AgentRun run = runWithAgent(GetParam(), spec);
  expectCleanRun(GetParam(), run);

  EXPECT_EQ(run.hello.magic, 0x03A71BE0);
  EXPECT_EQ(run.hello.clientName, "jvmti-test");
  EXPECT_EQ(run.hello.flag, 0) << "this binding is not the 1.4 one";

  ASSERT_FALSE(run.requests.empty());
  // Requests are kept in order of arrival, so the front one shows that nothing was loaded unseen
  // before it.
  EXPECT_EQ(run.requests.front().name, "java/lang/Object") << "the first class the VM defines";
  // The four bytes that open every class file, which shows that real class bytes arrived and not
  // just a name.
  EXPECT_EQ(run.requests.front().bytes.substr(0, 4), "\xCA\xFE\xBA\xBE");
  for (const char* early : {"java/lang/String", "java/lang/Thread", "java/lang/ClassLoader"}) {
    EXPECT_EQ(run.count(early), 1u) << early;
  }
  EXPECT_EQ(run.count("jvmtiapp/Probe"), 1u);
  // Defined just before exit: its registration leaves the buffer only at VM death.
  EXPECT_EQ(run.count("jvmtiapp/LastLoaded"), 1u);
  for (const Peer::Request& r : run.requests) {
    // The tests tell two commands apart: 51 registers a class that stays as it is, 50 asks for
    // instrumentation and takes bytes back. With an empty working set, only 51 may occur.
    EXPECT_EQ(r.command, 51) << r.name;
    EXPECT_NE(r.name.rfind("java/zev/", 0), 0u) << "own classes stay away from the collector";
  }

  const std::vector<std::string> out = lines(run.child.out);
  const long registering = lineIndex(out, "Registering native methods...");
  const long registered = lineIndex(out, "Registered native methods.");
  const long loaded = lineIndex(out, "[java] nativeAgentLoaded");
  const long last = lineIndex(out, "last loaded");
  // Only the first index needs this check. Each later one must be greater than the one before it,
  // so a line that is not found, with a negative index, fails the chain.
  ASSERT_GE(registering, 0) << run.report();
  EXPECT_LT(registering, registered);
  EXPECT_LT(registered, loaded);
  EXPECT_LT(loaded, last);
  EXPECT_EQ(count(out, "[java] nativeAgentLoaded"), 1u);
  EXPECT_EQ(count(out, "[java] start"), 1u);
  // The JDK's own jdk/ classes come first: capture starts with the program.
  EXPECT_EQ(lineIndex(out, "[ZEV] Starting capture (jvmtiapp/Probe)."), loaded + 1)
      << run.report();
  // Together with the check above, this demands three adjacent lines: agent loaded, capture
  // starting, start called. Any other output in between fails the test, even if the order is
  // right.
  EXPECT_EQ(lineIndex(out, "[java] start"), loaded + 2);
  EXPECT_EQ(out.back(), "done");
}

TEST_P(JvmtiAgent, ObjectIdsAreStableAndDistinct) {
  RunSpec spec;
  spec.config.workingSet = "[]";
  spec.program = probe({"ids"});
  const AgentRun run = runWithAgent(GetParam(), spec);
  expectCleanRun(GetParam(), run);

  std::map<std::string, std::string> ids = fieldsOf(run.child.out, "ids ");
  ASSERT_FALSE(ids.empty()) << run.report();
  // at() throws when the probe did not print a key, so a missing value fails the test and does not
  // pass as zero.
  auto id = [&](const char* key) { return std::stoll(ids.at(key)); };
  EXPECT_GT(id("a1"), 0);
  EXPECT_EQ(id("a2"), id("a1")) << "same object, same id, also after a GC";
  EXPECT_EQ(id("aliasA"), id("a1")) << "the zevX alias answers the same";
  EXPECT_GT(id("b1"), 0);
  EXPECT_NE(id("b1"), id("a1"));
  // The a1 object is asked for directly first and then through the alias, this one the other way
  // round. Both orders must agree, which two separate id tables would not manage.
  EXPECT_GT(id("aliasC"), 0);
  EXPECT_EQ(id("c1"), id("aliasC")) << "an id first handed out through the alias";
  EXPECT_NE(id("c1"), id("a1"));
  EXPECT_NE(id("c1"), id("b1"));
  EXPECT_EQ(id("null"), 0);
  EXPECT_EQ(id("aliasNull"), 0);
  // The probe's bulk check: 10000 different ids, none of them zero or negative, because 0 is the
  // answer for null.
  EXPECT_EQ(id("distinct"), 10000);
  EXPECT_EQ(id("nonPositive"), 0);
  EXPECT_EQ(id("stable"), 10000);
  EXPECT_EQ(id("raceDisagreements"), 0) << "16 threads asking at once got different ids";
  // Having no disagreements is not enough, since one id handed to every object would pass that
  // check too; 200 different ids must also come out of the race.
  EXPECT_EQ(id("raceDistinct"), 200);
}

TEST_P(JvmtiAgent, LambdasAndHiddenClassesNeverReachTheHook) {
  RunSpec spec;
  spec.config.workingSet = kEveryClass;  // every class goes through an instrumentation round trip
  spec.program = probe({"lambdas", "hidden"});
  const AgentRun run = runWithAgent(GetParam(), spec);
  expectCleanRun(GetParam(), run);

  const std::vector<std::string> out = lines(run.child.out);
  EXPECT_GE(lineIndex(out, "lambdas lambda 0,1,2"), 0) << run.report();
  // The default policy echoes bytes, so this line shows only that the hidden class loads and runs
  // under the agent. That it was never sent is shown by the request list below.
  EXPECT_GE(lineIndex(out, "hidden true ORIGINAL"), 0) << run.report();
  EXPECT_EQ(run.count("jvmtiapp/Probe"), 1u);
  for (const Peer::Request& r : run.requests) {
    EXPECT_EQ(r.command, 50) << r.name;
    EXPECT_FALSE(contains(r.name, "HiddenPayload")) << r.name;
    EXPECT_FALSE(contains(r.name, "$$Lambda")) << r.name;
    // The VM ends the name of a hidden class with a slash and a hexadecimal suffix, so this also
    // catches hidden classes that the two checks above do not name.
    EXPECT_FALSE(contains(r.name, "/0x")) << r.name;
  }
}

TEST_P(JvmtiAgent, ClassDefinedWithANullNameIsNamedFromItsBytes) {
  const std::string payload =
      readFile(fs::path(ZEV_JVMTI_PAYLOAD) / "jvmtiapp" / "NullNamePayload.class");
  RunSpec spec;
  spec.config.workingSet = "[+jvmtiapp/**]";
  spec.policy = [](const Peer::Request& r) {
    // The policy matches on the name the agent sent. If the agent had not worked the name out, the
    // class would come back unchanged and the probe would print ORIGINAL.
    return r.name == "jvmtiapp/NullNamePayload" ? replaced(r) : fixtures::sameBytes(r);
  };
  spec.program = probe({"nullname"});
  const AgentRun run = runWithAgent(GetParam(), spec);
  expectCleanRun(GetParam(), run);

  EXPECT_GE(lineIndex(lines(run.child.out), "nullname jvmtiapp.NullNamePayload REPLACED"), 0)
      << run.report();
  // Must come before the loop, which would otherwise pass without comparing anything if the class
  // had never arrived.
  ASSERT_EQ(run.count("jvmtiapp/NullNamePayload"), 1u);
  for (const Peer::Request& r : run.requests) {
    if (r.name != "jvmtiapp/NullNamePayload") continue;
    EXPECT_EQ(r.command, 50);
    EXPECT_EQ(r.bytes, payload) << "the VM's bytes go to the collector as they are";
  }
}

// The agent run by hand without the runtime on the boot class path: instrumented classes would
// call classes the VM cannot find and the program would die. The agent says so once and leaves
// every class as it came (registered, never requested).
TEST_P(JvmtiAgent, WithoutTheRuntimeClassesLoadUnchanged) {
  RunSpec spec;
  spec.runtime = false;
  // The set accepts the probe's classes, so command 51 for them below can come only from the
  // missing runtime, not from the filter.
  spec.config.workingSet = "[+jvmtiapp/**]";
  spec.program = probe({});
  const AgentRun run = runWithAgent(GetParam(), spec);
  expectCleanRun(GetParam(), run);
  EXPECT_EQ(count(lines(run.child.out), "[ZEV] The Java-side runtime (java/zev/) is not on the "
                                        "boot class path; classes load unchanged from now on."),
            1u)
      << run.report();
  // Makes sure that a class the working set accepts is among the requests, so the check on the
  // next line has something to prove.
  ASSERT_GE(run.count("jvmtiapp/Probe"), 1u) << run.report();
  for (const Peer::Request& r : run.requests) EXPECT_EQ(r.command, 51) << r.name;
}

TEST_P(JvmtiAgent, ClassesLoadedOnSixteenThreadsAtOnce) {
  std::vector<int32_t> handedOut;  // written on the collector's thread, read after the run
  RunSpec spec;
  spec.config.workingSet = "[+jvmtiapp/**]";
  spec.policy = [&handedOut](const Peer::Request& r) {
    if (r.name.rfind("jvmtiapp/Par$C", 0) != 0) return fixtures::sameBytes(r);
    // Two ids per reply, counted up from 1000: the first class gets 1000 and 1001, the second 1002
    // and 1003. As no id repeats, each can be looked for in the output by itself.
    const int32_t first = 1000 + int32_t(handedOut.size());
    handedOut.push_back(first);
    handedOut.push_back(first + 1);
    return replaced(r, {first, first + 1});
  };
  spec.program = probe({"parallel"});
  const AgentRun run = runWithAgent(GetParam(), spec);
  expectCleanRun(GetParam(), run);

  const std::vector<std::string> out = lines(run.child.out);
  // 8 classes, each defined by 16 loaders, make 128. The single value in the brackets means that
  // no thread ever saw an unchanged class.
  EXPECT_GE(lineIndex(out, "parallel loaded=128 values=[REPLACED] failures=0"), 0)
      << run.report();
  for (int i = 0; i < 8; ++i) {
    const std::string name = "jvmtiapp/Par$C" + std::to_string(i);
    EXPECT_EQ(run.count(name), 16u) << name << ": one definition per loader";
  }
  // Two ids for each of the 128 definitions; after this the loop checks that each id was passed to
  // setTraced exactly once, neither lost nor repeated.
  ASSERT_EQ(handedOut.size(), 256u);
  for (int32_t id : handedOut) {
    EXPECT_EQ(count(out, "[java] setTraced " + std::to_string(id)), 1u) << id;
  }
}

TEST_P(JvmtiAgent, RedefinitionsByAnotherAgentAreLeftAlone) {
  RunSpec spec;
  spec.config.workingSet = "[+jvmtiapp/**]";
  // -javaagent is a VM flag, so it has to come before the class path and main class that probe()
  // returns.
  spec.program = {std::string("-javaagent:") + ZEV_REDEFINE_AGENT_JAR};
  const std::vector<std::string> program = probe({"redefine"});
  spec.program.insert(spec.program.end(), program.begin(), program.end());
  const AgentRun run = runWithAgent(GetParam(), spec);
  expectCleanRun(GetParam(), run);

  // The collector echoes bytes in this test, so REPLACED can come only from the other agent's
  // redefinition. Seeing it proves that the redefinition took effect and was not undone.
  EXPECT_GE(lineIndex(lines(run.child.out), "redefine ORIGINAL REPLACED"), 0) << run.report();
  EXPECT_EQ(run.count("jvmtiapp/Redefinable"), 1u) << "only its first definition is ours";
}

TEST_P(JvmtiAgent, ExceptionsReachTheReceiverWithTheirLocation) {
  RunSpec spec;
  spec.config.workingSet = kTracedProbe;
  spec.config.captureExceptions = 1;
  // The thrower has to count as traced code; with the default policy, which hands out no ids, the
  // exception would not concern any traced class.
  spec.policy = fixtures::tracedAsIs;
  spec.program = probe({"throw"});
  const AgentRun run = runWithAgent(GetParam(), spec);
  expectCleanRun(GetParam(), run);

  const std::vector<std::string> out = lines(run.child.out);
  // The whole line is compared, so method name, signature, class, location and exception type must
  // all be right, and a second report would fail as well.
  EXPECT_EQ(count(out, "[java] exceptionGenerated thrower ()V Ljvmtiapp/Thrower; 9 "
                           "java.lang.IllegalStateException"),
            1u)
      << run.report();
  EXPECT_GE(lineIndex(out, "throw caught thrown by probe"), 0);
}

// HotSpot slows caught exceptions down once an environment merely holds the exception-event
// capability: a run that captures none must not hold it, and one that does still reports them.
// At verbosity 3 the agent prints what its environment holds (read back from the VM).
TEST_P(JvmtiAgent, TheExceptionCapabilityIsHeldOnlyWhenExceptionsAreCaptured) {
  for (int capture : {0, 1}) {
    SCOPED_TRACE("captureExceptions " + std::to_string(capture));
    RunSpec spec;
    spec.verbosity = "3";
    spec.config.workingSet = kTracedProbe;
    spec.config.captureExceptions = capture;
    spec.policy = fixtures::tracedAsIs;
    spec.program = probe({"throw"});
    const AgentRun run = runWithAgent(GetParam(), spec);
    expectCleanRun(GetParam(), run);

    const std::vector<std::string> out = lines(run.child.out);
    const auto held = std::find_if(out.begin(), out.end(), [](const std::string& line) {
      return line.rfind("JVMTI capabilities:", 0) == 0;
    });
    // An ASSERT, because held is dereferenced just below and must not be the end iterator.
    ASSERT_NE(held, out.end()) << run.report();
    std::set<std::string> names;
    std::istringstream words(held->substr(std::string("JVMTI capabilities:").size()));
    for (std::string word; words >> word;) names.insert(word);
    std::set<std::string> expected = {"can_generate_all_class_hook_events",
                                      "can_generate_early_class_hook_events", "can_tag_objects"};
    if (capture) expected.insert("can_generate_exception_events");
    // The sets must be equal, so an additional capability fails the test just as a missing one
    // does.
    EXPECT_EQ(names, expected) << *held;

    EXPECT_EQ(count(out, "[java] exceptionGenerated thrower ()V Ljvmtiapp/Thrower; 9 "
                         "java.lang.IllegalStateException"),
              size_t(capture))
        << run.report();
    // The program catches its exception in both runs, so the count of 0 above means that it was
    // not reported, not that it was never thrown.
    EXPECT_GE(lineIndex(out, "throw caught thrown by probe"), 0) << run.report();
  }
}

// Lookups that end in "not found" inside the JDK's loaders are how loaders work, not the
// program's failures, even where traced code catches them; the program's own exception still
// reaches the receiver.
TEST_P(JvmtiAgent, LoaderProbesAreNotReportedButTheProgramsExceptionIs) {
  RunSpec spec;
  spec.config.workingSet = kTracedProbe;
  spec.config.captureExceptions = 1;
  spec.policy = fixtures::tracedAsIs;
  // The throw comes after the probes in the same run, so its report shows that exceptions were
  // still being captured when the lookups stayed silent.
  spec.program = probe({"probes", "throw"});
  const AgentRun run = runWithAgent(GetParam(), spec);
  expectCleanRun(GetParam(), run);

  const std::vector<std::string> out = lines(run.child.out);
  EXPECT_GE(lineIndex(out, "probes app=missing platform=missing child=C0,missing forName=missing"),
            0)
      << run.report();
  std::vector<std::string> reported;
  for (const std::string& line : out) {
    if (line.rfind("[java] exceptionGenerated ", 0) == 0) reported.push_back(line);
    EXPECT_NE(line.rfind("Could not", 0), 0u) << "every ignored method is found: " << line;
  }
  // Compares the full list: one report from a loader lookup, or a second one for the thrown
  // exception, would fail.
  EXPECT_EQ(reported, std::vector<std::string>{"[java] exceptionGenerated thrower ()V "
                                               "Ljvmtiapp/Thrower; 9 "
                                               "java.lang.IllegalStateException"});
}

// The agent must turn the VM's start down while it reads its options. No collector is started, so
// the command lines are built here and not by runWithAgent.
TEST_P(JvmtiAgent, OptionStringsWithoutFiveFieldsAreRefused) {
  const struct {
    const char* agent;  // what follows the library path
    int fields;
  } cases[] = {
      {"", 0},                // no option string at all
      {"=", 0},               // an empty one
      {"=0,127.0.0.1,1,c", 4},
      {"=0,127.0.0.1,1,c,", 4},  // an empty fifth field at the very end is no field
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("options '") + c.agent + "'");
    std::vector<std::string> argv = {GetParam().java(),
                                     std::string("-agentpath:") + ZEV_AGENT_LIB + c.agent};
    if (GetParam().checkJni) argv.push_back("-Xcheck:jni");
    argv.insert(argv.end(), {"-cp", ZEV_JVMTI_APP, "jvmtiapp.Probe", ZEV_JVMTI_PAYLOAD});
    const fixtures::ChildResult child = fixtures::runProgram(argv, {}, kRunTimeoutMs);
    EXPECT_NE(child.status, 0);
    const std::vector<std::string> err = lines(child.err);
    EXPECT_GE(lineIndex(err, "ERROR: Could not parse options (" + std::to_string(c.fields) + ")"),
              0)
        << child.err;
    // Both streams are searched, so the check does not depend on which one the VM writes this
    // message to.
    EXPECT_TRUE(contains(child.out + child.err, "Error occurred during initialization of VM"))
        << child.out << child.err;
    EXPECT_FALSE(contains(child.out, "Loading ZEV agent")) << "agentInit must not run";
    EXPECT_FALSE(contains(child.out, "done"));
  }
}

TEST_P(JvmtiAgent, AttachingToARunningVmIsRefused) {
  // Since JDK 9 a process may not attach to itself by default. Without this property the VM would
  // refuse before the agent was asked.
  std::vector<std::string> argv = {GetParam().java(), "-Djdk.attach.allowAttachSelf=true"};
  if (GetParam().checkJni) argv.push_back("-Xcheck:jni");
  const std::vector<std::string> program = probe({"attach", ZEV_AGENT_LIB});
  argv.insert(argv.end(), program.begin(), program.end());
  const fixtures::ChildResult child = fixtures::runProgram(argv, {}, kRunTimeoutMs);
  // A refused attach must leave the program running, so it still ends normally; compare the
  // refused options above, which stop the VM.
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_GE(lineIndex(lines(child.out), "attach refused -1"), 0) << child.out << child.err;
  EXPECT_GE(lineIndex(lines(child.err),
                      "ERROR: the ZEV agent cannot be attached to a running VM: it must see every "
                      "class from the start (load it with -agentpath)"),
            0)
      << child.err;
  EXPECT_FALSE(contains(child.out, "Loading ZEV agent")) << "agentInit must not run";
}

// javac, the JDK's own compiler (a couple of thousand classes), compiling a fixed set of sources.
class JavacUnderTheAgent : public JvmtiAgent {
 protected:
  // The outcome of compiling under the agent: the usual run, the class files javac wrote and the
  // VM's own list of loaded classes, against which the requests are checked.
  struct Compile {
    AgentRun run;
    std::map<std::string, std::string> classFiles;  // relative path -> bytes
    std::set<std::string> loaded;                   // what the VM's class+load log lists
  };

  static std::vector<std::string> sources() {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(fs::path(ZEV_WORKLOAD) / "shapes")) {
      files.push_back(entry.path().string());
    }
    // A directory is listed in no fixed order. Sorting gives both compilations the same command
    // line, so a difference in their output cannot come from the order of the sources.
    std::sort(files.begin(), files.end());
    return files;
  }

  static std::vector<std::string> javacArgs(const fs::path& out) {
    // Starts the compiler as the main class of an ordinary java process, so the agent and logging
    // flags can stand in front of it as for any other program.
    std::vector<std::string> args = {"--module", "jdk.compiler/com.sun.tools.javac.Main", "-d",
                                     out.string()};
    const std::vector<std::string> files = sources();
    args.insert(args.end(), files.begin(), files.end());
    return args;
  }

  static std::map<std::string, std::string> classFilesIn(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) {
        // Keyed by the path relative to dir, so that the results from two output directories can
        // be compared directly.
        files[fs::relative(entry.path(), dir).string()] = readFile(entry.path());
      }
    }
    return files;
  }

  // Internal names of the classes the log lists, hidden classes (named .../0x...) left out.
  static std::set<std::string> loadedClasses(const fs::path& log) {
    std::set<std::string> names;
    for (const std::string& line : lines(readFile(log))) {
      // A line such as "java.lang.Object source: jrt:/java.base" yields java/lang/Object, the form
      // of the names in the requests.
      const size_t source = line.find(" source: ");  // other lines tell where the VM looks
      if (source == std::string::npos) continue;
      const std::string name = line.substr(0, source);
      // Must run before the dots are replaced: at this point only a hidden class has a slash in
      // its name, afterwards every class in a package would.
      if (name.empty() || contains(name, "/")) continue;
      std::string internal = name;
      std::replace(internal.begin(), internal.end(), '.', '/');
      names.insert(internal);
    }
    return names;
  }

  // Compiles the same sources on the same JDK without the agent, which gives the class files that
  // the runs under the agent must reproduce.
  std::map<std::string, std::string> baseline(const TempDir& tmp) {
    const fs::path out = tmp / "baseline";
    fs::create_directories(out);
    std::vector<std::string> argv = {GetParam().java()};
    const std::vector<std::string> args = javacArgs(out);
    argv.insert(argv.end(), args.begin(), args.end());
    const fixtures::ChildResult child = fixtures::runProgram(argv, {}, kRunTimeoutMs);
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    return classFilesIn(out);
  }

  Compile underAgent(const TempDir& tmp, RunSpec spec) {
    const fs::path out = tmp / "agent";
    const fs::path log = tmp / "class-load.log";
    fs::create_directories(out);
    // The "none" at the end removes the time and tag decorations, so each line begins with the
    // class name as loadedClasses expects. This assignment also replaces any program the caller
    // had set in its copy of the spec.
    spec.program = {"-Xlog:class+load=info:file=" + log.string() + ":none"};
    const std::vector<std::string> args = javacArgs(out);
    spec.program.insert(spec.program.end(), args.begin(), args.end());
    Compile compile;
    compile.run = runWithAgent(GetParam(), spec);
    // The output directory and the log are read only after runWithAgent has returned, when the
    // process that writes them has ended.
    compile.classFiles = classFilesIn(out);
    compile.loaded = loadedClasses(log);
    return compile;
  }

  // The collector saw every class the VM defined, except the agent's own Java side.
  static void expectEveryClassSeen(const Compile& compile) {
    std::set<std::string> expected;
    for (const std::string& name : compile.loaded) {
      // Classes under these two prefixes are in the VM's log but must not reach the collector. If
      // one were sent anyway, it would turn up in extra below.
      if (name.rfind("java/zev/", 0) != 0 && name.rfind("zev/agent/", 0) != 0) {
        expected.insert(name);
      }
    }
    std::set<std::string> seen;
    for (const Peer::Request& r : compile.run.requests) seen.insert(r.name);
    std::vector<std::string> missing, extra;
    // set_difference needs sorted ranges, which std::set provides. It runs in both directions:
    // once for classes that were never sent, once for requests that the log does not list.
    std::set_difference(expected.begin(), expected.end(), seen.begin(), seen.end(),
                        std::back_inserter(missing));
    std::set_difference(seen.begin(), seen.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    // Shows that the log was really written and understood; a nearly empty list would make the
    // comparison worth little.
    EXPECT_GT(expected.size(), 1500u) << "javac loads a couple of thousand classes";
    EXPECT_TRUE(missing.empty()) << missing.size() << " never reached the collector, e.g. "
                                 << missing.front();
    EXPECT_TRUE(extra.empty()) << extra.size() << " not in the VM's log, e.g. " << extra.front();
  }
};

INSTANTIATE_TEST_SUITE_P(Vms, JavacUnderTheAgent, testing::ValuesIn(jdksWithCheckJni()), jdkName);

TEST_P(JavacUnderTheAgent, RegisteringEveryClassChangesNothing) {
  TempDir tmp;
  const std::map<std::string, std::string> expected = baseline(tmp);
  // Guards against an empty baseline, which would equal the output of an agent run that compiled
  // nothing.
  ASSERT_EQ(expected.size(), 8u) << "the workload's classes";
  RunSpec spec;
  spec.config.workingSet = "[]";
  const Compile compile = underAgent(tmp, spec);
  expectCleanRun(GetParam(), compile.run);
  // Comparing inside EXPECT_TRUE keeps a failure from printing the binary contents of both maps.
  EXPECT_TRUE(compile.classFiles == expected) << "class files differ from a run without the agent";
  for (const Peer::Request& r : compile.run.requests) EXPECT_EQ(r.command, 51) << r.name;
  expectEveryClassSeen(compile);
}

// The counterpart of the test above: here each class travels to the collector and comes back, and
// the VM defines what was returned. The compiler must still behave the same and write identical
// files.
TEST_P(JavacUnderTheAgent, InstrumentingEveryClassWithItsOwnBytesChangesNothing) {
  TempDir tmp;
  const std::map<std::string, std::string> expected = baseline(tmp);
  ASSERT_EQ(expected.size(), 8u) << "the workload's classes";
  RunSpec spec;
  spec.config.workingSet = kEveryClass;
  spec.policy = [](const Peer::Request& r) { return fixtures::sameBytes(r); };  // L > 0
  const Compile compile = underAgent(tmp, spec);
  expectCleanRun(GetParam(), compile.run);
  EXPECT_TRUE(compile.classFiles == expected) << "class files differ from a run without the agent";
  for (const Peer::Request& r : compile.run.requests) EXPECT_EQ(r.command, 50) << r.name;
  expectEveryClassSeen(compile);
}

// javac throws and catches thousands of exceptions of its own (failed overload candidates,
// classes it probes for): with none of its classes traced, none of them concerns traced code and
// none is reported.
TEST_P(JavacUnderTheAgent, NoExceptionIsReportedWhileNothingIsTraced) {
  TempDir tmp;
  RunSpec spec;
  spec.config.workingSet = "[]";
  // Capturing is switched on, so a report could be made; with the empty working set, it is the
  // lack of traced code that has to keep the output silent.
  spec.config.captureExceptions = 1;
  const Compile compile = underAgent(tmp, spec);
  expectCleanRun(GetParam(), compile.run);
  // Shows that javac really did its work in this run. No baseline is needed, as the contents of
  // the files are not in question here.
  EXPECT_EQ(compile.classFiles.size(), 8u) << compile.run.report();
  EXPECT_EQ(countPrefix(lines(compile.run.child.out), "[java] exceptionGenerated "), 0u)
      << compile.run.report();
}

// Only the entry points and the natives leave the library.
TEST(JvmtiLibrary, ExportsOnlyTheEntryPointsAndTheNatives) {
  const fixtures::ChildResult nm =
      fixtures::runProgram({"/usr/bin/nm", "-D", "--defined-only", ZEV_AGENT_LIB});
  ASSERT_EQ(nm.status, 0) << nm.err;
  std::set<std::string> exported;
  for (const std::string& line : lines(nm.out)) {
    std::istringstream in(line);
    std::string address, type, name;
    // nm prints address, type and name for a defined symbol; a line without all three words is
    // skipped.
    if (in >> address >> type >> name) exported.insert(name);
  }
  // The names follow JNI's rules, where an underscore within a Java name is written _1:
  // Java_java_zev_io__1IO_out is the method out of java.zev.io._IO.
  const std::set<std::string> expected = {
      "Agent_OnLoad",
      "Agent_OnAttach",
      "Java_java_zev__1AgConfig_getHostId",
      "Java_java_zev__1AgConfig_getCollectorHost",
      "Java_java_zev__1AgConfig_getCollectorPort",
      "Java_java_zev__1AgConfig_getClientName",
      "Java_java_zev_ObjectIdentity_get15",
      "Java_java_zev_Lost_agentLost",
      "Java_java_zevX_ObjectIdentity_get15",
      "Java_java_zevX__1AgConfig_getHostId",
      "Java_java_zev_io__1IO_out",
      "Java_java_zev_io__1IO_err",
      "Java_java_zev_io__1SocketChannel_open0",
      "Java_java_zev_io__1SocketChannel_flush0",
      "Java_java_zev_io__1SocketChannel_close0",
      "Java_java_zev_io__1SocketChannel_write0",
      "Java_java_zev_io__1SocketChannel_read0",
      "Java_java_zev_io__1SocketChannel_in_1avail0",
  };
  // Equality works both ways: an internal symbol that leaks out fails, and so does an entry point
  // or native that is no longer exported. A new native has to be added to the list.
  EXPECT_EQ(exported, expected);
}

}  // namespace
