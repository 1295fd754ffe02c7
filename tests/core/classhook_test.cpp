// The class-load hook against a scripted collector, each scenario in a child process: scope,
// registration and instrumentation on the wire, replies, capture start and a lost collector.
#include <poll.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "tests/core/core_fixture.h"
#include "tests/fixtures/classfile.h"
#include "workingset/workingset.h"

namespace coretest {
namespace {

using fixtures::be32;
using fixtures::runInChild;
using fixtures::utf;

// record() starts with the bytes of the connection setup, so tests cut off this prefix before they
// compare class messages. The count holds only for a four-letter client name: 4 bytes of magic, 2
// + 4 for the name, 1 for the flag.
constexpr size_t kHandshakeBytes = 11;  // magic, "test", flag

// Only the magic makes this look like a class file; the name repeated behind it makes the contents
// differ between classes, so mixed-up replies show. A size below 4 would cut into the magic.
std::string klass(const std::string& name, size_t size = 64) {
  std::string bytes = "\xCA\xFE\xBA\xBE";
  while (bytes.size() < size) bytes += name + ";";
  // Drops the overshoot of the last repetition: "other/Reg;" is 10 bytes, so for size 300 the loop
  // stops at 4 + 30 * 10 = 304 and this trims 4.
  bytes.resize(size);
  return bytes;
}

// Builds the expected wire form: one command byte, the name behind its two-byte length, a
// four-byte size, then the bytes. Command 51 registers a class, 50 asks for its instrumentation. A
// 64-byte other/R takes 1 + 2 + 7 + 4 + 64 = 78 bytes.
std::string message(int command, const std::string& name, const std::string& bytes) {
  return std::string(1, static_cast<char>(command)) + utf(name) +
         be32(static_cast<int32_t>(bytes.size())) + bytes;
}

// Adds a line break of its own, so an expected text that already ends in one stands for two on
// stderr.
std::string fatal(const std::string& m) { return "FATAL ERROR, ABORTING: " + m + "\n"; }

// A missing marker yields a text that names it, so the comparison fails with a readable reason
// instead of an exception from substr.
std::string after(const std::string& out, const std::string& marker) {
  size_t at = out.find(marker);
  return at == std::string::npos ? "(no " + marker + ")" : out.substr(at + marker.size());
}

// Requests seen by a serving script, read once the script has finished.
struct Seen {
  std::mutex mutex;
  std::vector<Peer::Request> requests;
};

// The script holds its own reference to seen. The list is stored in one go after serve() returns,
// so tests call waitFinished() before they read it; until then it is empty.
ScriptedCollector::Script servingInto(std::shared_ptr<Seen> seen, const Peer::Config& config,
                                      std::function<Peer::Reply(const Peer::Request&)> policy) {
  return configured(config, [seen, policy](Peer& peer) {
    auto requests = peer.serve(policy);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->requests = requests;
  });
}

// With this working set, names under app/ are sent for instrumentation and names such as other/R
// are only registered.
Peer::Config appOnly() {
  Peer::Config c;
  c.workingSet = "[+app/**]";
  return c;
}

TEST(ClassHook, RegistrationWaitsUnflushedUntilTheNextRequest) {
  int signal[2], ack[2];  // child to script: registered; script to child: checked
  ASSERT_EQ(pipe(signal), 0);
  ASSERT_EQ(pipe(ack), 0);
  // Starts at a value the test rejects, so a signal that never arrives cannot pass for an empty
  // socket.
  auto unsentAfterRegistration = std::make_shared<size_t>(99);
  auto seen = std::make_shared<Seen>();
  ScriptedCollector collector(configured(appOnly(), [&, seen](Peer& peer) {
    // The timeout matters because this process also holds the write end: if the child died early,
    // a bare read would see no end of file and block for good.
    pollfd p{signal[0], POLLIN, 0};
    if (poll(&p, 1, 60000) == 1) {
      char c;
      if (read(signal[0], &c, 1) == 1) *unsentAfterRegistration = peer.available();
    }
    // The child may go on only after available() was sampled; its next request pushes the queued
    // registration out and would spoil the measurement.
    if (write(ack[1], "x", 1) != 1) return;
    auto requests = peer.serve([](const Peer::Request& r) { return fixtures::sameBytes(r, {5}); });
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->requests = requests;
  }));
  auto r = runInChild([&] {
    connectAgent(collector, "1");
    Loaded reg = loadClass("other/Reg", klass("other/Reg", 300));
    EXPECT_FALSE(reg.replaced);
    ASSERT_EQ(write(signal[1], "x", 1), 1);
    char c;
    pollfd p{ack[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    ASSERT_EQ(read(ack[0], &c, 1), 1);
    // The instrumentation request needs an answer, so it takes the waiting registration along;
    // hence 51 before 50 in the expected record.
    Loaded ins = loadClass("app/Ins", klass("app/Ins", 5000));
    // Replaced means a new buffer, not new contents: the collector sent the same bytes back, and
    // the hook still hands over a copy from the allocator.
    EXPECT_TRUE(ins.replaced);
    EXPECT_EQ(ins.bytes, klass("app/Ins", 5000));
    // The Java side is not running in this test, so the method id stays in the buffer instead of
    // being registered at once.
    EXPECT_EQ(tmpTracedMethods, std::vector<int32_t>{5});
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_TRUE(collector.waitFinished());
  // The script uses two of these descriptors, so they are closed only after waitFinished().
  for (int fd : {signal[0], signal[1], ack[0], ack[1]}) close(fd);
  EXPECT_EQ(*unsentAfterRegistration, 0u);
  EXPECT_EQ(collector.record().substr(kHandshakeBytes),
            message(51, "other/Reg", klass("other/Reg", 300)) +
                message(50, "app/Ins", klass("app/Ins", 5000)));
  // Capture starts at other/Reg although the working set turns it down: the start depends on the
  // package, not on scope.
  EXPECT_EQ(after(r.out, "Config done.\n"),
            "[ZEV] Starting capture (other/Reg).\n"
            "Registering other/Reg\n"
            "Instrumented: app/Ins\n"
            "Buffering 1 traced methods, will register later\n");
}

// A name longer than the two-byte length field goes out cut to 65535 bytes, in a registration
// and in a request alike, so the collector stays in step with the stream.
TEST(ClassHook, ANameTooLongForItsLengthFieldIsCutThere) {
  // 6 + 70000 characters; the cut leaves the prefix and 65529 times 'r'. The name below keeps its
  // 4-character prefix and 65531 times 'q'.
  const std::string registered = "other/" + std::string(70000, 'r');
  const std::string requested = "app/" + std::string(70000, 'q');
  ScriptedCollector collector(serving(appOnly(), [](const Peer::Request& r) {
    return fixtures::sameBytes(r);
  }));
  auto r = runInChild([&] {
    connectAgent(collector, "0");
    loadClass(registered.c_str(), klass("R", 40));
    EXPECT_TRUE(loadClass(requested.c_str(), klass("Q", 50)).replaced);
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_TRUE(collector.waitFinished());
  // Spelled out rather than built with message(), so the expected length does not lean on how
  // utf() treats a long name: 0x33 is 51, 0x32 is 50 and 0xFFFF is 65535. The four-byte sizes
  // still have to follow directly after the cut names.
  EXPECT_EQ(collector.record().substr(kHandshakeBytes),
            "\x33\xFF\xFF" + registered.substr(0, 65535) + be32(40) + klass("R", 40) +
                "\x32\xFF\xFF" + requested.substr(0, 65535) + be32(50) + klass("Q", 50));
}

// One class for each outcome: new bytes with ids, new bytes without ids, length 0 for a declined
// class, and a negative length that is not the error code.
Peer::Reply replyFor(const Peer::Request& r) {
  Peer::Reply reply;
  if (r.name == "app/A") {
    reply.length = 5;
    reply.bytes = "INSTR";
    // A negative id is valid data and must reach the buffer unchanged.
    reply.ids = {7, -3};
  } else if (r.name == "app/B") {
    reply.length = 3;
    reply.bytes = "BBB";
  } else if (r.name == "app/C") {
    reply.length = 0;
  } else {
    // Only -1 announces an error text and ends the process; -2 leaves the class as it was, and the
    // agent carries on.
    reply.length = -2;
  }
  return reply;
}

// Runs the same four loads at three verbosity levels. The effect on the classes must stay the same
// while the log grows, so the expected output is put together per level.
TEST(ClassHook, AppliesEachKindOfReply) {
  for (const char* verbose : {"1", "2", "3"}) {
    auto seen = std::make_shared<Seen>();
    ScriptedCollector collector(servingInto(seen, appOnly(), replyFor));
    auto r = runInChild([&] {
      connectAgent(collector, verbose);
      Loaded a = loadClass("app/A", klass("app/A"));
      EXPECT_TRUE(a.replaced);
      EXPECT_EQ(a.bytes, "INSTR");
      Loaded b = loadClass("app/B", klass("app/B"));
      EXPECT_TRUE(b.replaced);
      EXPECT_EQ(b.bytes, "BBB");
      Loaded c = loadClass("app/C", klass("app/C"));
      EXPECT_FALSE(c.replaced);
      EXPECT_EQ(c.bytes, klass("app/C"));
      Loaded d = loadClass("app/D", klass("app/D"));
      EXPECT_FALSE(d.replaced);
      EXPECT_EQ(tmpTracedMethods, (std::vector<int32_t>{7, -3}));
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_TRUE(collector.waitFinished());
    // The reply's every byte was consumed: the next request parsed whole.
    ASSERT_EQ(seen->requests.size(), 4u);
    EXPECT_EQ(seen->requests[3].name, "app/D");
    EXPECT_EQ(seen->requests[3].bytes, klass("app/D"));

    std::string expected = "[ZEV] Starting capture (app/A).\n";
    int level = verbose[0] - '0';
    for (const char* name : {"app/A", "app/B", "app/C", "app/D"}) {
      // Level 3 logs each class before the scope decision, with the size and digest of the bytes
      // as they came in, so app/C and app/D appear here too.
      if (level > 2)
        expected += std::string("Checking scope (hook) name: ") + name + ", len: 64\nMD5 sum: " +
                    md5Hex(klass(name)) + "\n";
      // Index 4 is the letter after "app/". Only A and B were given new bytes, so at level 1 the
      // other two leave no line of their own.
      if (name[4] == 'A' || name[4] == 'B') {
        expected += std::string("Instrumented: ") + name + "\n";
        if (level > 1) expected += "Class definition uploaded.\n";
      }
      // B was instrumented with an empty id list, and an empty list logs nothing about buffering.
      if (name[4] == 'A') expected += "Buffering 2 traced methods, will register later\n";
    }
    EXPECT_EQ(after(r.out, "Config done.\n"), expected) << "verbosity " << verbose;
  }
}

// Which classes count as traced, and what the question costs: nothing at all before the first
// traced class, then one class lookup per method however often it is asked.
TEST(ClassHook, OnlyClassesGivenOtherBytesCountAsTraced) {
  auto seen = std::make_shared<Seen>();
  ScriptedCollector collector(servingInto(seen, appOnly(), [](const Peer::Request& r) {
    return r.name == "app/Same" ? fixtures::sameBytes(r, {4}) : replyFor(r);
  }));
  auto r = runInChild([&] {
    // Fake method ids: the lookup names their classes.
    static int methods[5];
    // A fake id is the address of an array slot, so the lookup gets the index back by subtraction:
    // id(3) minus methods is 3, which is app/Same.
    const auto id = [](int i) { return reinterpret_cast<jmethodID>(&methods[i]); };
    static const char* const classOf[] = {"Lapp/A;", "Lapp/B;", "Lapp/C;", "Lapp/Same;",
                                          "Ljava/lang/Integer;"};
    static std::map<jmethodID, int> asked;
    static bool failing = false;
    // The lambda captures nothing, so all it works on is static. It counts the call before it may
    // fail, so failed lookups show up in asked as well.
    MethodClassSignature lookup = [](JNIEnv*, jmethodID method, jclass, std::string* signature) {
      ++asked[method];
      if (failing) return false;
      *signature = classOf[reinterpret_cast<int*>(method) - methods];
      return true;
    };
    // A catcher of -1 stands for an exception without a catching method.
    const auto concerns = [&](int thrower, int catcher) {
      return exceptionConcernsTracedCode(nullptr, {id(thrower), nullptr},
                                         {catcher < 0 ? nullptr : id(catcher), nullptr}, lookup);
    };

    connectAgent(collector, "0");
    EXPECT_FALSE(concerns(0, 1));
    EXPECT_TRUE(asked.empty()) << "looked up before any class was traced";
    for (const char* name : {"app/A", "app/B", "app/C", "app/Same"})
      loadClass(name, klass(name));

    // A and B came back instrumented; C was declined; Same came back as it went (ids and all).
    const struct {
      int thrower, catcher;
      bool concerns;
    } cases[] = {{0, -1, true}, {1, 4, true}, {4, 0, true}, {2, -1, false},
                 {3, 2, false}, {4, 3, false}, {4, -1, false}};
    for (int round = 0; round < 3; ++round)
      for (const auto& c : cases)
        EXPECT_EQ(concerns(c.thrower, c.catcher), c.concerns)
            << "thrower " << c.thrower << ", catcher " << c.catcher;
    // Three rounds of seven questions make 21 calls, yet each of the five methods was looked up
    // once: the negative answers are remembered too.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(asked[id(i)], 1) << classOf[i];

    // A method the VM cannot name is asked again next time.
    tracedCodeResetForTests();
    // The reset also forgot that app/A is traced. Without this load the next question would be
    // answered with no lookup at all.
    loadClass("app/A", klass("app/A"));
    asked.clear();
    failing = true;
    EXPECT_FALSE(concerns(0, -1));
    failing = false;
    EXPECT_TRUE(concerns(0, -1));
    // One failed lookup and one that worked. Had the failure been remembered as "not traced", the
    // second question would have returned false.
    EXPECT_EQ(asked[id(0)], 2);
  });
  ASSERT_EQ(r.status, 0) << describe(r);
}

struct FatalReply {
  const char* what;
  std::function<void(Peer&)> reply;  // after reading the request
  // The whole of stderr, so a second message would fail the case as well.
  std::string err;
};

// Each case is a reply the agent cannot go on from. Two break off early: an error text announced
// with 0x20 = 32 bytes of which 3 arrive, and a class of 100 bytes of which 10 arrive.
TEST(ClassHook, FatalRepliesEndTheProcess) {
  const FatalReply cases[] = {
      {"error text", [](Peer& p) { p.writeInt(-1); p.writeUTF("Cannot instrument app/A"); },
       fatal("Cannot instrument app/A")},
      {"error text cut short", [](Peer& p) { p.writeBytes(be32(-1) + "\x00\x20" "abc"); p.close(); },
       fatal("Collector reported an error for a class; its text could not be read.\n")},
      {"negative count",
       [](Peer& p) { p.writeBytes(be32(2) + "XY" + be32(-4)); },
       fatal("Collector sent a negative traced method count (-4) for app/A\n")},
      {"end of stream inside the class bytes",
       [](Peer& p) { p.writeBytes(be32(100) + "0123456789"); p.close(); },
       fatal("Collector closed the connection while sending the class app/A.\n")},
  };
  for (const auto& c : cases) {
    ScriptedCollector collector(configured(appOnly(), [&c](Peer& peer) {
      peer.readRequest();
      c.reply(peer);
      // Where the case did not close the connection itself, it stays open here until the agent is
      // gone, so the expected message comes from the reply and not from a lost connection.
      peer.readToEnd();
    }));
    auto r = runInChild([&] {
      connectAgent(collector, "0");
      loadClass("app/A", klass("app/A"));
      // Reached only if the hook returns; the text must then be missing from the output.
      std::printf("survived\n");
    });
    EXPECT_EQ(r.status, 255) << c.what << describe(r);
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out.find("survived"), std::string::npos) << c.what;
  }
}

void* noMemory(unsigned int) { return nullptr; }

// Calls the hook directly because loadClass() has the working allocator built in. The collector
// answers properly, so the failure can only come from noMemory.
TEST(ClassHook, AnAllocatorWithoutMemoryEndsTheProcess) {
  ScriptedCollector collector(serving(appOnly(), [](const Peer::Request& r) {
    return fixtures::sameBytes(r);
  }));
  auto r = runInChild([&] {
    connectAgent(collector, "0");
    std::string bytes = klass("app/A");
    auto* own = reinterpret_cast<const unsigned char*>(bytes.data());
    jint length = 64;
    // As in loadClass(), the out pointer starts at the original bytes, which means "not replaced"
    // unless the hook changes it.
    auto* out = const_cast<unsigned char*>(own);
    agentClassFileLoadHook(nullptr, "app/A", 64, own, &length, &out, noMemory);
  });
  EXPECT_EQ(r.status, 255) << describe(r);
  EXPECT_EQ(r.err, fatal("Cannot allocate 64 bytes for the instrumented class app/A\n"));
}

struct LostCase {
  const char* what;
  std::function<void(Peer&)> collector;  // after the configuration
  // Used as a yes or no: zero expects an empty record, anything else exactly the request for
  // app/A.
  size_t requestsSeen;                   // requests that reached the collector
};

// Once the collector is gone, classes load unchanged and quietly; cached ones still load
// instrumented. Dead-socket writes must not raise SIGPIPE (the child would die of it).
TEST(ClassHook, ALostCollectorLeavesClassesUnchanged) {
  // Compared with the whole of stderr, so the message has to come once, however many loads,
  // flushes and stops follow the loss.
  const std::string lost =
      "[ZEV] Lost connection to the collector; classes load unchanged from now on.\n";
  const LostCase cases[] = {
      {"closed after configuration", [](Peer& p) { p.close(); }, 0},
      {"reset after configuration", [](Peer& p) { p.reset(); }, 0},
      {"closed instead of replying", [](Peer& p) { p.readRequest(); p.close(); }, 1},
      {"closed among the ids",
       [](Peer& p) {
         p.readRequest();
         // Two complete class bytes, then a count of 2147483647 ids of which only two follow. The
         // class bytes arrived whole, but the exchange did not, so app/A must stay unchanged.
         p.writeBytes(be32(2) + "XY" + be32(0x7FFFFFFF) + be32(1) + be32(2));
         p.close();
       },
       1},
  };
  for (const auto& c : cases) {
    TempDir dirDir("zev-core");
    std::string dir = dirDir.path();
    Peer::Config config = appOnly();
    // The cache directory is named after the digest of the working set text plus "/db1". The text
    // has to be the one appOnly() sends, or the agent would look elsewhere and miss the entry.
    std::string prefix = md5Hex("[+app/**]/db1");
    std::string cachedBytes = klass("app/Cached");
    // The file name carries the digest of the incoming bytes, not of the instrumented ones. The
    // .class file holds the result, the .tm file a count and the ids, here one id, 77.
    std::string entry = dir + "/" + prefix + "/app/Cached." + md5Hex(cachedBytes);
    writeFile(entry + ".class", fixtures::classFile("app/Cached", "CACHED"));
    writeFile(entry + ".tm", be32(1) + be32(77));

    ScriptedCollector collector(configured(config, c.collector));
    auto r = runInChild([&] {
      connectAgent(collector, "0", dir.c_str());
      EXPECT_FALSE(loadClass("app/A", klass("app/A")).replaced);
      // Registrations have no reply, so a dead connection shows here only when something is sent;
      // that must not print a second message.
      loadClass("other/R", klass("other/R"));
      EXPECT_FALSE(loadClass("app/B", klass("app/B")).replaced);
      Loaded cached = loadClass("app/Cached", cachedBytes);
      EXPECT_TRUE(cached.replaced);
      EXPECT_EQ(cached.bytes, fixtures::classFile("app/Cached", "CACHED"));
      EXPECT_EQ(tmpTracedMethods, std::vector<int32_t>{77});
      // Flush and stop must also cope with the lost connection: neither may write to stderr, and
      // no final command may appear in the record.
      agentFlushCollector();
      agentStop();
    });
    EXPECT_EQ(r.status, 0) << c.what << describe(r);
    EXPECT_EQ(r.err, lost) << c.what;
    ASSERT_TRUE(collector.waitFinished());
    std::string sent = collector.record().substr(kHandshakeBytes);
    EXPECT_EQ(sent, c.requestsSeen ? message(50, "app/A", klass("app/A")) : "") << c.what;
    // Nothing was cached from the broken exchanges.
    EXPECT_EQ(listFiles(dir).size(), 2u) << c.what;
  }
}

// A peer that closed first and then reset the connection makes the next send fail with EPIPE,
// which raises SIGPIPE unless the send says otherwise; the default disposition would kill us.
TEST(ClassHook, WritesToAVanishedCollectorRaiseNoSignal) {
  int closed[2];  // script to child: the collector has closed its end
  ASSERT_EQ(pipe(closed), 0);
  ScriptedCollector collector(configured(appOnly(), [&](Peer& p) {
    // Closing comes before the signal, so the child starts sending only when the other end is
    // already gone.
    p.close();
    if (write(closed[1], "x", 1) != 1) return;
  }));
  auto r = runInChild([&] {
    connectAgent(collector, "0");
    char c;
    pollfd p{closed[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    ASSERT_EQ(read(closed[0], &c, 1), 1);
    // Enough registrations to make the queue leave several times.
    for (int i = 0; i < 300; ++i) loadClass("other/R", klass("other/R", 1000));
    // Printed only if the child outlived the sends. One registration is 1 + 2 + 7 + 4 + 1000 =
    // 1014 bytes, so 300 of them make 304200.
    std::printf("done\n");
  });
  EXPECT_TRUE(collector.waitFinished());
  for (int fd : closed) close(fd);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "[ZEV] Lost connection to the collector; classes load unchanged from now on.\n");
  EXPECT_EQ(after(r.out, "(other/R).\n"), "done\n");
}

TEST(ClassHook, OwnPackagesAreLeftAloneAndTheFirstOtherClassStartsCapture) {
  auto seen = std::make_shared<Seen>();
  ScriptedCollector collector(
      servingInto(seen, appOnly(), [](const Peer::Request& r) { return fixtures::sameBytes(r); }));
  auto r = runInChild([&] {
    connectAgent(collector, "0");
    // The first two names are not sent at all. The next three are registered but do not start
    // capture; com/sun/First does, since the package prefix has to stand at the start of the name.
    for (const char* name : {"java/zev/Foo", "zev/agent/Bar", "java/lang/Foo", "sun/X", "zev/Baz",
                             "com/sun/First", "app/Second", "other/Third"})
      loadClass(name, klass(name));
    EXPECT_EQ(CAPTURE_STARTED.load(), 1);
    EXPECT_TRUE(captureStartPending.load());  // no Java side yet: agentStart will call start
    // other/Third is a registration with no request after it, so nothing else here would push it
    // out of the queue.
    agentFlushCollector();
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  // Skips the configuration output and compares all the rest, which shows that capture was
  // announced once.
  EXPECT_EQ(r.out.substr(r.out.find("[ZEV]")), "[ZEV] Starting capture (com/sun/First).\n");
  ASSERT_TRUE(collector.waitFinished());
  std::vector<std::string> names;
  for (const auto& q : seen->requests) names.push_back(std::to_string(q.command) + " " + q.name);
  EXPECT_EQ(names, (std::vector<std::string>{"51 java/lang/Foo", "51 sun/X", "51 zev/Baz",
                                             "51 com/sun/First", "50 app/Second",
                                             "51 other/Third"}));
}

// A binding may count more packages as the VM's own (jdk/ on today's VMs); the 1.4 rule stays
// the default.
TEST(ClassHook, CaptureStartsAtTheFirstClassOutsideTheBindingsOwnPackages) {
  // Name prefixes ended by a null pointer, not by a count.
  static const char* const modern[] = {"java/", "sun/", "jdk/", "zev/", nullptr};
  const struct {
    const char* const* packages;  // null: the default
    const char* firstOutside;
  } cases[] = {{nullptr, "jdk/internal/misc/X"}, {modern, "app/Main"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firstOutside);
    ScriptedCollector collector(configured(appOnly(), [](Peer& peer) {
      peer.serve([](const Peer::Request& r) { return fixtures::sameBytes(r); });
    }));
    auto r = runInChild([&] {
      // Set inside the child, so the change does not reach the parent or other tests.
      if (c.packages != nullptr) vmOwnPackages = c.packages;
      connectAgent(collector, "0");
      for (const char* name : {"java/lang/Foo", "sun/X", "zev/Baz", "jdk/internal/misc/X",
                               "app/Main", "app/Other"})
        loadClass(name, klass(name));
      agentFlushCollector();
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out.substr(r.out.find("[ZEV]")),
              std::string("[ZEV] Starting capture (") + c.firstOutside + ").\n");
    EXPECT_TRUE(collector.waitFinished());
  }
}

// The working set accepts every core name in the table, so only the core rule can turn
// sun/misc/Foo down: 51 with the rule, 50 without. Special cases win over both refusals:
// sun/misc/Special passes despite the core rule, app/Special despite the working set.
TEST(ClassHook, ScopeAppliesCoreRuleThenWorkingSetThenSpecialCases) {
  struct Case {
    const char* name;
    int withCoreRule;
    int withoutCoreRule;
  };
  const Case cases[] = {
      {"sun/misc/Foo", 51, 50},     {"java/util/X", 51, 50},
      {"com/sun/Y", 51, 50},        {"net/sourceforge/retroweaver/Z", 51, 50},
      {"com/other/W", 50, 50},      {"sun/misc/Special", 50, 50},
      {"app/Other", 51, 51},        {"app/Special", 50, 50},
  };
  for (int skipCore : {1, 0}) {
    Peer::Config config;
    config.skipCoreClasses = skipCore;
    config.workingSet = "[+sun/** +java/** +com/** +net/**]";
    config.specialCases = "[+sun/misc/Special +app/Special]";
    auto seen = std::make_shared<Seen>();
    ScriptedCollector collector(servingInto(seen, config, [](const Peer::Request& r) {
      return fixtures::sameBytes(r);
    }));
    auto r = runInChild([&] {
      // Level 2 is needed for the "Rejected by working set" lines checked below.
      connectAgent(collector, "2");
      for (const auto& c : cases) loadClass(c.name, klass(c.name));
      agentFlushCollector();
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_TRUE(collector.waitFinished());
    // Every class goes over the wire once, as 50 or 51, and in load order, so index i pairs a
    // request with its case.
    ASSERT_EQ(seen->requests.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(seen->requests[i].name, cases[i].name);
      EXPECT_EQ(seen->requests[i].command, skipCore ? cases[i].withCoreRule : cases[i].withoutCoreRule)
          << cases[i].name << " core rule " << skipCore;
    }
    EXPECT_NE(r.out.find("Rejected by working set: app/Other\nRegistering app/Other\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Rejected by working set: app/Special\nAccepted as special case: app/Special\n"),
              std::string::npos);
  }
}

TEST(ClassHook, WithoutACollectorStreamRegistrationIsReported) {
  auto r = runInChild([] {
    // Without connectAgent() no configuration arrives, so the test sets what the hook reads by
    // hand.
    propVerbose = 1;
    workingSet = parseWorkingSet("[+app/**]");
    specialCaseWorkingSet = parseWorkingSet("[]");
    // A load without a name must return without touching the null pointers. It must not start
    // capture either: the expected output begins with lib/B.
    agentClassFileLoadHook(nullptr, nullptr, 0, nullptr, nullptr, nullptr, vmAllocate);
    EXPECT_FALSE(loadClass("lib/B", klass("lib/B")).replaced);
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "[ZEV] Starting capture (lib/B).\n[ZEV] Unable to register lib/B\n");
}

// A class loader may define a name with control bytes in it: every line that names a class
// shows them escaped, so that no name can end a line of ours and forge the next one.
TEST(ClassHook, NamesAreLoggedWithControlBytesEscaped) {
  const std::string forged = "app/X\nFATAL ERROR, ABORTING: forged\r\x1b[2J\\";
  // Line feed, carriage return and escape become \x0a, \x0d and \x1b. The backslash is doubled, so
  // a name that spells out "\x0a" in plain characters cannot look like an escaped one.
  const std::string shown = "app/X\\x0aFATAL ERROR, ABORTING: forged\\x0d\\x1b[2J\\\\";
  auto seen = std::make_shared<Seen>();
  ScriptedCollector collector(
      servingInto(seen, appOnly(), [](const Peer::Request& r) { return fixtures::sameBytes(r); }));
  auto r = runInChild([&] {
    connectAgent(collector, "2");
    loadClass(forged.c_str(), klass("app/X"));
    // Swaps "app/" for "lib/", which leaves the working set, so the rejection and registration
    // lines are covered as well.
    const std::string registered = "lib/" + forged.substr(4);
    loadClass(registered.c_str(), klass("lib/X"));
    agentFlushCollector();
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  for (const std::string& line :
       {"[ZEV] Starting capture (" + shown + ").", "Instrumented: " + shown,
        "Rejected by working set: lib/" + shown.substr(4), "Registering lib/" + shown.substr(4)})
    EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("\nFATAL ERROR"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  ASSERT_TRUE(collector.waitFinished());
  // The wire still carries the name as the VM gave it.
  ASSERT_EQ(seen->requests.size(), 2u);
  EXPECT_EQ(seen->requests[0].name, forged);
}

// The final command is the single byte 'c', or 99. It has to follow the queued registration,
// because a collector that stops reading at this byte would miss whatever came later.
TEST(AgentStop, SendsTheFinalCommandAfterQueuedRegistrations) {
  auto seen = std::make_shared<Seen>();
  ScriptedCollector collector(servingInto(seen, appOnly(), [](const Peer::Request& r) {
    return fixtures::sameBytes(r);
  }));
  auto r = runInChild([&] {
    connectAgent(collector, "1");
    loadClass("other/R", klass("other/R"));
    agentStop();
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  ASSERT_TRUE(collector.waitFinished());
  EXPECT_EQ(collector.record().substr(kHandshakeBytes),
            message(51, "other/R", klass("other/R")) + "c");
  EXPECT_NE(r.out.find("Registering other/R\nSent flush\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace coretest
