// Start-up against a scripted collector, each run in a child process: settings, messages by
// verbosity, the handshake on the wire, configuration commands and every fatal exit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/core/core_fixture.h"
#include "workingset/workingset.h"

namespace coretest {
namespace {

using fixtures::be16;
using fixtures::be32;
using fixtures::runInChild;
using fixtures::utf;

// Builds the exact standard-error text of fatal_error for a message. Several callers pass a
// message that already ends in a newline, so the text they expect ends in two: "Host id
// overflow.\n" becomes the line and then an empty one.
std::string fatal(const std::string& message) { return "FATAL ERROR, ABORTING: " + message + "\n"; }

// One row per spelling of the verbosity field. The level is the parsed number, and it is also what
// the property line prints, so "abc" shows as 0 and "  +2x" as 2.
struct VerbosityCase {
  const char* field;  // null: absent
  int level;          // propVerbose afterwards
};

class AgentInitVerbosity : public ::testing::TestWithParam<VerbosityCase> {};

// The whole start-up output at each level: the settings, the connection, the configuration.
TEST_P(AgentInitVerbosity, PrintsExactlyTheMessagesOfItsLevel) {
  const VerbosityCase& c = GetParam();
  ScriptedCollector collector(configured(Peer::Config{}, {}, 1));
  // The agent's globals are set in the child process and never reach this one, so they are checked
  // inside the lambda. The parent sees the exit status and the captured output.
  auto r = runInChild([&] {
    connectAgent(collector, c.field, "/cache", "test");
    EXPECT_EQ(propVerbose, c.level);
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  std::string port = collector.portText();
  std::string expected = "Loading ZEV agent - v4.0\n";
  // An absent field and a field that parses to 0 both leave the agent silent, but the output tells
  // them apart: the first gets its own sentence, the second the property line.
  if (c.field == nullptr)
    expected += "agent-verbose property not specified, going silent.\n";
  else
    expected += "Property: agent-verbose=" + std::to_string(c.level) + "\n";
  // A negative level prints its property line and then nothing more, just as 0 does: the bound is
  // above 0, not different from 0.
  if (c.level > 0) {
    expected += "Property: collector-host=127.0.0.1\n"
                "Property: agent-cache-path=/cache\n"
                "Property: client-name=test\n"
                "Property: collector-port=" + port + "\n"
                "Connecting to 127.0.0.1:" + port + "\n"
                "Sending client name: test\n"
                "Assigned host id: 1\n"
                "Skipping core classes: No\n"
                "Capture exceptions: No\n"
                "Host bits: 8\n"
                "Working set: [+**]\n"
                "Structure database id.: db1\n";
    // The special cases are the one line that needs level 2; level 3 adds nothing to start-up.
    if (c.level > 1) expected += "Special cases working set: []\n";
    expected += "Computing class cache prefix from: [+**]/db1\n"
                "Class cache prefix: " + md5Hex("[+**]/db1") + "\n"
                "Config done.\n";
  }
  // The whole output is compared, not searched, so an extra, missing or reordered message fails
  // the test. A change of wording in the agent has to be made here too.
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

// The texts cover a leading blank, a plus sign and trailing letters, which the parser tolerates as
// atoi does, as well as text without digits, which gives 0.
INSTANTIATE_TEST_SUITE_P(Levels, AgentInitVerbosity,
                         ::testing::Values(VerbosityCase{nullptr, 0}, VerbosityCase{"0", 0},
                                           VerbosityCase{"", 0}, VerbosityCase{"-1", -1},
                                           VerbosityCase{"abc", 0}, VerbosityCase{"  +2x", 2},
                                           VerbosityCase{"1", 1}, VerbosityCase{"2", 2},
                                           VerbosityCase{"3", 3}));

TEST(AgentInit, StoresTheSettingsAsGiven) {
  ScriptedCollector collector(configured(Peer::Config{}));
  auto r = runInChild([&] {
    connectAgent(collector, "0", "", "");
    EXPECT_STREQ(propHost, "127.0.0.1");
    EXPECT_STREQ(propPort, collector.portText().c_str());
    ASSERT_NE(propCachePath, nullptr);
    EXPECT_STREQ(propCachePath, "");
    EXPECT_STREQ(propClientName, "");  // empty, not "no-name"
    EXPECT_NE(gSocket, nullptr);
  });
  ASSERT_EQ(r.status, 0) << describe(r);
}

// bytes is the agent's whole side of the conversation: magic number, name length, name, then one
// byte for the jvm14 flag. A null clientName stands for an absent setting.
struct HandshakeCase {
  const char* clientName;
  bool jvm14;
  std::string bytes;
};

TEST(AgentConnect, SendsTheHandshakeByteForByte) {
  // Each std::string gets an explicit length because the bytes contain zeros: 4 + 2 + 7 + 1 = 14
  // for "no-name", 4 + 2 + 0 + 1 = 7 for the empty name, 4 + 2 + 2 + 1 = 9 for "c1". The last
  // literal is split before "c1" because c and 1 are hex digits and would otherwise be read as
  // part of the \x02 escape.
  const HandshakeCase cases[] = {
      {nullptr, true, std::string("\x03\xA7\x1B\xE0\x00\x07no-name\x01", 14)},
      {"", true, std::string("\x03\xA7\x1B\xE0\x00\x00\x01", 7)},
      {"c1", false, std::string("\x03\xA7\x1B\xE0\x00\x02" "c1\x00", 9)},
  };
  for (const auto& c : cases) {
    ScriptedCollector collector(configured(Peer::Config{}));
    auto r = runInChild([&] {
      // Must be set before agentInit, which sends the flag as the last byte of the handshake.
      cfgIsJVM14 = c.jvm14;
      // Static, so that the pointer given to agentInit stays valid until the child ends, even if
      // the agent keeps it.
      static std::string port;
      port = collector.portText();
      agentInit("0", "127.0.0.1", port.c_str(), nullptr, c.clientName);
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    // The record is complete once the script has finished; read earlier, it could lack the last
    // bytes.
    ASSERT_TRUE(collector.waitFinished());
    EXPECT_EQ(collector.record(), c.bytes) << (c.clientName ? c.clientName : "(absent)");
  }
}

TEST(AgentConnect, HostIdWithBit31SetIsNegative) {
  Peer::Config config;
  // With 0 host bits the id is not checked against a range. With a width such as 8, the id -5
  // would end the process.
  config.hostBits = 0;
  ScriptedCollector collector(configured(config, {}, static_cast<int32_t>(0xFFFFFFFB)));
  auto r = runInChild([&] { connectAgent(collector, "1"); });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("Assigned host id: -5\n"), std::string::npos) << r.out;
}

// Sends the handshake reply and then raw configuration bytes.
ScriptedCollector::Script rawConfig(const std::string& bytes, int32_t hostId = 1) {
  // The bytes are captured by value because the script runs after the caller's temporary string is
  // gone.
  return [bytes, hostId](Peer& peer) {
    peer.handshake(hostId);
    peer.writeBytes(bytes);
  };
}

// The three texts without the end command, so that a test can put commands in front of them and
// has to append the "c" itself.
std::string standardConfig() { return "U" + utf("[+**]") + "W" + utf("[]") + "V" + utf("db1"); }

// R, X and 0 are no known commands, and each is dropped as a single byte; had one taken a payload,
// Q or its value would be lost. The length 10 also takes in the literal's closing zero, so another
// unknown 0 arrives after T's payload and is skipped before the texts.
TEST(AgentConfigure, SkipsUnknownCommandsAndTheirWouldBePayload) {
  // 82 is skipped; 88 is skipped; 0 is skipped; then Q takes the next byte as its payload.
  ScriptedCollector collector(rawConfig(std::string("RX\0Q\x01S\x02T\x05", 10) + standardConfig() + "c"));
  auto r = runInChild([&] {
    connectAgent(collector, "1");
    EXPECT_EQ(cfgSkipCoreClasses, 1);
    // The byte is stored as sent, not reduced to 0 or 1, while the message prints Yes for 2 as
    // well.
    EXPECT_EQ(cfgCaptureExceptions, 2);
    EXPECT_EQ(cfgHostBits, 5);
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_NE(r.out.find("Skipping core classes: Yes\nCapture exceptions: Yes\nHost bits: 5\n"),
            std::string::npos)
      << r.out;
}

TEST(AgentConfigure, ALaterCommandReplacesTheEarlierValue) {
  ScriptedCollector collector(rawConfig("U" + utf("[+a/**]") + standardConfig() + "c"));
  auto r = runInChild([&] {
    connectAgent(collector, "1");
    EXPECT_STREQ(cfgWorkingSet, "[+**]");
    // These two names tell the sets apart, which proves that the parsed set was replaced along
    // with its text.
    EXPECT_TRUE(workingSet->accept("Main"));
    EXPECT_FALSE(workingSet->accept("a/B"));  // the first set would take it
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  // Both values are printed because a command is reported when it arrives. The digest is taken
  // once the configuration has ended, so it sees just the later value.
  EXPECT_NE(r.out.find("Working set: [+a/**]\nWorking set: [+**]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Class cache prefix: " + md5Hex("[+**]/db1") + "\n"), std::string::npos);
}

TEST(AgentConfigure, CachePrefixIsTheDigestOfWorkingSetAndDatabaseId) {
  const std::pair<std::string, std::string> cases[] = {
      {"U" + utf("[+**]") + "W" + utf("[]") + "V" + utf("") + "c", "[+**]/"},
      {"U" + utf("[+app/**]") + "W" + utf("[]") + "V" + utf("db2") + "c", "[+app/**]/db2"},
  };
  for (const auto& c : cases) {
    ScriptedCollector collector(rawConfig(c.first));
    // The digest covers the two texts joined by a slash. It is computed here, before the child
    // starts, and the child inherits the result.
    std::string expected = md5Hex(c.second);
    auto r = runInChild([&] {
      connectAgent(collector, "0");
      EXPECT_STREQ(classCachePrefix, expected.c_str());
    });
    ASSERT_EQ(r.status, 0) << describe(r);
  }
}

// stored is what cfgHostId holds after a start-up that passes. In the rows that fail it is a
// filler, since the process ends before it could be compared.
struct HostIdCase {
  int bits;
  int32_t hostId;
  bool passes;
  int32_t stored;
};

TEST(AgentConfigure, ChecksTheHostIdAgainstTheHostBits) {
  // With 8 bits 255 fits and 256, which needs a ninth, does not; -1 has bit 31 set and fails even
  // with 31 bits. A count above 31 gives no wider range: 33 takes 1 and refuses 2, as a single bit
  // would. With 0 bits any id here passes, but 0 is stored in its place.
  const HostIdCase cases[] = {
      {8, 255, true, 255},          {8, 256, false, 0},      {8, -1, false, 0},
      {31, 0x7FFFFFFF, true, 0x7FFFFFFF}, {31, -1, false, 0},
      {32, 0, true, 0},             {32, 1, false, 0},       {33, 1, true, 1},
      {33, 2, false, 0},            {0, 99999, true, 0},     {0, -7, true, 0},
  };
  for (const auto& c : cases) {
    Peer::Config config;
    config.hostBits = c.bits;
    ScriptedCollector collector(configured(config, {}, c.hostId));
    auto r = runInChild([&] {
      connectAgent(collector, "0");
      EXPECT_EQ(cfgHostId, c.stored);
      // Called with a null environment and class, so the native method has to answer from the
      // global alone, without touching the VM.
      EXPECT_EQ(Java_java_zev__1AgConfig_getHostId(nullptr, nullptr), c.stored);
    });
    std::string where = "bits " + std::to_string(c.bits) + " id " + std::to_string(c.hostId);
    if (c.passes) {
      EXPECT_EQ(r.status, 0) << where << describe(r);
    } else {
      // exit(-1) reaches the parent as 255, since just the low eight bits of an exit status are
      // passed on.
      EXPECT_EQ(r.status, 255) << where << describe(r);
      EXPECT_EQ(r.err, fatal("Host id overflow.\n")) << where;
    }
  }
}

// A port on which nothing listens: bound, never listening, so connections are refused.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string port;
  RefusingPort() {
    sockaddr_in a{};
    // sin_port stays 0 from the initialiser, so the kernel picks a free port at bind; getsockname
    // then tells which one.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
  // The socket has to stay open as long as the port is in use by a test: once closed, another
  // process could take the port and listen on it.
  ~RefusingPort() { ::close(fd); }
};

TEST(AgentConnect, NoCollectorEndsTheProcess) {
  RefusingPort refusing;
  for (const char* verbose : {"0", "1"}) {
    // The fatal line is the same at both levels, because verbosity governs standard output and not
    // the fatal exits.
    auto r = runInChild([&] { agentInit(verbose, "127.0.0.1", refusing.port.c_str(), nullptr, "x"); });
    EXPECT_EQ(r.status, 255) << describe(r);
    EXPECT_EQ(r.err, fatal("Could not connect.\n"));
    if (std::string(verbose) == "1") {
      EXPECT_NE(r.out.find("Connecting to 127.0.0.1:" + refusing.port + "\n"), std::string::npos);
    }
    EXPECT_EQ(r.out.find("Sending client name"), std::string::npos);
  }
  // The .invalid domain is reserved and never resolves, so this run fails in the resolver, yet
  // ends with the same line as a refused connection.
  auto r = runInChild([&] { agentInit("0", "no-such-host.invalid", "1", nullptr, "x"); });
  EXPECT_EQ(r.status, 255) << describe(r);
  EXPECT_EQ(r.err, fatal("Could not connect.\n"));
}

// The port field is a port from 1 to 65535 in digits, or a service name for the resolver;
// anything else is refused before any connection is tried. The resolver would take a number
// past 65535 and wrap it (70000 would reach 4464), so one that lands on a listening collector
// must not connect either.
TEST(AgentConnect, APortOutsideItsRangeIsRefused) {
  ScriptedCollector collector([](Peer& peer) { peer.handshake(1); });
  // Cut to 16 bits this is the collector's own port: 40000 becomes 105536, which wraps back to
  // 40000. An agent that let it through would reach a listener and get an answer, so the mistake
  // could not hide behind a failed connection.
  const std::string wrapped = std::to_string(collector.port() + 65536);
  // The 20-digit number overflows even 64 bits, and "80x" and " 80" would pass a lenient parser
  // such as atoi.
  for (const std::string& port :
       {wrapped, std::string("0"), std::string("65536"), std::string("-1"),
        std::string("99999999999999999999"), std::string(""),
        std::string("80x"), std::string(" 80")}) {
    SCOPED_TRACE(port);
    // Run at level 1 so that "Connecting to" would be printed if a connection were tried; at level
    // 0 its absence below would prove nothing.
    auto r = runInChild([&] { agentInit("1", "127.0.0.1", port.c_str(), nullptr, "x"); });
    EXPECT_EQ(r.status, 255) << describe(r);
    EXPECT_EQ(r.err, fatal("Collector port must be a number from 1 to 65535: '" + port + "'\n"));
    EXPECT_EQ(r.out.find("Connecting to"), std::string::npos) << r.out;
  }
  // Both ends of the range and a service name must get past the port check. What happens next
  // depends on the machine, so neither the status nor a connection failure is asserted.
  for (const char* port : {"1", "65535", "no-such-zev-service"}) {
    SCOPED_TRACE(port);
    auto r = runInChild([&] { agentInit("0", "127.0.0.1", port, nullptr, "x"); });
    EXPECT_EQ(r.err.find("Collector port"), std::string::npos) << describe(r);
  }
}

// err is the complete standard error expected, not a fragment of it.
struct FatalCase {
  const char* what;
  ScriptedCollector::Script script;
  std::string err;
};

TEST(AgentConfigure, CollectorFailuresEndTheProcessWithOneClearLine) {
  const std::string closedConfig = fatal("Collector closed the connection during configuration.\n");
  // Reading 11 bytes takes in a handshake with a four-byte client name (4 + 2 + 4 + 1) before
  // closing; closing with input unread would make TCP send a reset instead of an orderly end. The
  // cut cases deliver 2 of the host id's 4 bytes and 3 of a text's 10. The stream readers count
  // missing bytes as zero, so the agent must look at the stream's state, not at the value. Without
  // any command the working set is still "undefined", which the parser refuses.
  const FatalCase cases[] = {
      {"closed before the host id", [](Peer& p) { p.readBytes(11); p.close(); },
       fatal("Collector closed the connection during the handshake.\n")},
      {"host id cut short", [](Peer& p) { p.readBytes(11); p.writeBytes("\x01\x02"); p.close(); },
       fatal("Collector closed the connection during the handshake.\n")},
      {"closed before any command", [](Peer& p) { p.handshake(1); p.close(); }, closedConfig},
      {"reset before any command", [](Peer& p) { p.handshake(1); p.reset(); }, closedConfig},
      {"closed before a byte payload", [](Peer& p) { p.handshake(1); p.writeBytes("Q"); p.close(); },
       closedConfig},
      {"closed inside a text",
       [](Peer& p) { p.handshake(1); p.writeBytes("U" + be16(10) + "[+a"); p.close(); },
       closedConfig},
      {"closed after some commands",
       [](Peer& p) { p.handshake(1); p.writeBytes("Q\x01" + std::string("U") + utf("[+**]")); p.close(); },
       closedConfig},
      {"unparsable working set",
       rawConfig("U" + utf("[+a/b*c]") + "W" + utf("[]") + "c"),
       fatal("Cannot parse working set '[+a/b*c]': Cannot parse\n")},
      {"unparsable special cases",
       rawConfig("U" + utf("[+**]") + "W" + utf("[*]") + "c"),
       fatal("Cannot parse working set '[*]': Cannot parse: invalid token\n")},
      {"only the end command", rawConfig("c"),
       fatal("Cannot parse working set 'undefined': Cannot parse: should start by '['\n")},
  };
  for (const auto& c : cases) {
    for (const char* verbose : {"0", "3"}) {
      ScriptedCollector collector(c.script);
      auto r = runInChild([&] { connectAgent(collector, verbose); });
      EXPECT_EQ(r.status, 255) << c.what << describe(r);
      EXPECT_EQ(r.err, c.err) << c.what;
    }
  }
}

TEST(AgentConfigure, OnlyTheEndCommandHashesTheInitialTexts) {
  ScriptedCollector collector(rawConfig("c"));
  auto r = runInChild([&] { connectAgent(collector, "1"); });
  EXPECT_EQ(r.status, 255) << describe(r);
  // The digest is computed and printed before the working set is parsed, so both lines appear
  // although the process then ends on the parse error.
  EXPECT_NE(r.out.find("Computing class cache prefix from: undefined/undefined\nClass cache prefix: " +
                       md5Hex("undefined/undefined") + "\n"),
            std::string::npos)
      << r.out;
}

// The core's state as the library was loaded (all of it constant-initialised, so readable while
// this file is initialised); logStream is compared with stdout instead.
struct CoreState {
  int32_t verbose = propVerbose;
  bool isJVM14 = cfgIsJVM14;
  const char* const* ownPackages = vmOwnPackages;
  const IgnoredExceptionMethod* ignoredList = ignoredExceptionList;
  int32_t captureExceptions = cfgCaptureExceptions;
  const char* host = propHost;
  const char* port = propPort;
  const char* cachePath = propCachePath;
  const char* clientName = propClientName;
  int32_t hostId = cfgHostId;
  int32_t hostBits = cfgHostBits;
  const char* workingSetText = cfgWorkingSet;
  const char* specialCasesText = cfgSpecialCaseWorkingSet;
  const char* structDbId = cfgStructDbId;
  int32_t skipCoreClasses = cfgSkipCoreClasses;
  const char* cachePrefix = classCachePrefix;
  CompoundClassSet* scope = workingSet;
  CompoundClassSet* specialCases = specialCaseWorkingSet;
  std::iostream* socket = gSocket;
  // An atomic cannot be copied, so its value is loaded into a plain field.
  int32_t agentStarted = AGENT_STARTED.load();
  int32_t captureStarted = CAPTURE_STARTED.load();
  StaticVoidMethod* setTraced = TracedMethods_setTraced;
  StaticVoidMethod* receiver = ExceptionGeneratedReceiver_exceptionGenerated.load();
  bool startPending = captureStartPending.load();
  bool javaReady = javaSideReady.load();
  bool javaMissing = javaSideMissing.load();
  int setupState = exceptionSetupState.load();
  int64_t eventsLost = exceptionEventsLost.load();
};
// Constructed before main and therefore before the first test can change anything.
const CoreState atLoad;

// Settings are compared by address, so one left pointing at an equal text still fails. The
// configuration texts and the cache prefix are compared by content, so the reset may supply a
// fresh copy; for that the texts seen at load must still exist.
void expectAtLoad(const CoreState& now) {
  EXPECT_EQ(now.verbose, atLoad.verbose);
  EXPECT_EQ(now.isJVM14, atLoad.isJVM14);
  EXPECT_EQ(now.ownPackages, atLoad.ownPackages);
  EXPECT_EQ(now.ignoredList, atLoad.ignoredList);
  EXPECT_EQ(now.captureExceptions, atLoad.captureExceptions);
  EXPECT_EQ(now.host, atLoad.host);
  EXPECT_EQ(now.port, atLoad.port);
  EXPECT_EQ(now.cachePath, atLoad.cachePath);
  EXPECT_EQ(now.clientName, atLoad.clientName);
  EXPECT_EQ(now.hostId, atLoad.hostId);
  EXPECT_EQ(now.hostBits, atLoad.hostBits);
  EXPECT_STREQ(now.workingSetText, atLoad.workingSetText);
  EXPECT_STREQ(now.specialCasesText, atLoad.specialCasesText);
  EXPECT_STREQ(now.structDbId, atLoad.structDbId);
  EXPECT_EQ(now.skipCoreClasses, atLoad.skipCoreClasses);
  EXPECT_STREQ(now.cachePrefix, atLoad.cachePrefix);
  EXPECT_EQ(now.scope, atLoad.scope);
  EXPECT_EQ(now.specialCases, atLoad.specialCases);
  EXPECT_EQ(now.socket, atLoad.socket);
  EXPECT_EQ(now.agentStarted, atLoad.agentStarted);
  EXPECT_EQ(now.captureStarted, atLoad.captureStarted);
  EXPECT_EQ(now.setTraced, atLoad.setTraced);
  EXPECT_EQ(now.receiver, atLoad.receiver);
  EXPECT_EQ(now.startPending, atLoad.startPending);
  EXPECT_EQ(now.javaReady, atLoad.javaReady);
  EXPECT_EQ(now.javaMissing, atLoad.javaMissing);
  EXPECT_EQ(now.setupState, atLoad.setupState);
  EXPECT_EQ(now.eventsLost, atLoad.eventsLost);
}

// Every value is changed first, by a start-up and by hand, so that one the reset forgets shows.
TEST(AgentResetForTests, RestoresTheStateOfLibraryLoad) {
  Peer::Config config;
  config.hostBits = 5;
  config.captureExceptions = 1;
  config.skipCoreClasses = 1;
  // Host id 3 fits the 5 bits configured above, so start-up succeeds and the id is stored.
  ScriptedCollector collector(configured(config, {}, 3));
  auto r = runInChild([&] {
    // For these two lists a different address is enough, since the snapshot compares the pointers
    // and not what they lead to.
    static const char* const otherPackages[] = {"other/", nullptr};
    static const IgnoredExceptionMethod otherIgnored[] = {{nullptr, nullptr, nullptr}};
    cfgIsJVM14 = true;
    vmOwnPackages = otherPackages;
    ignoredExceptionList = otherIgnored;
    // Moves the log off standard output, so that the check of logStream after the reset has
    // something to detect.
    chooseLogStream("stderr");
    connectAgent(collector, "1", "cache", "someone");
    // Merely a non-null address, with no such object behind it: the reset has to drop these
    // pointers without following or freeing them.
    auto* fake = reinterpret_cast<StaticVoidMethod*>(&config);
    AGENT_STARTED = 1;
    CAPTURE_STARTED = 1;
    TracedMethods_setTraced = fake;
    ExceptionGeneratedReceiver_exceptionGenerated = fake;
    tmpTracedMethods.push_back(7);
    ignoredExceptionMethods[0] = reinterpret_cast<jmethodID>(&config);
    captureStartPending = true;
    javaSideReady = true;
    javaSideMissing = true;
    exceptionSetupState = 2;
    exceptionEventsLost = 4;
    // CoreState has no field for a lost collector; the state is read back through collectorLost()
    // after the reset.
    collectorFailed();

    agentResetForTests();
    // A second snapshot, taken in the child after the reset, against the one the child inherited
    // from load time.
    expectAtLoad(CoreState{});
    EXPECT_EQ(logStream, stdout);
    EXPECT_TRUE(tmpTracedMethods.empty());
    // One slot was filled above, but the whole array is checked.
    for (jmethodID method : ignoredExceptionMethods) EXPECT_EQ(method, nullptr);
    EXPECT_FALSE(collectorLost());
  });
  EXPECT_EQ(r.status, 0) << describe(r);
}

}  // namespace
}  // namespace coretest
