// The runtime's recording in real VMs, for both bindings: a program calls the probes straight
// (recording.Main), a scripted collector takes the agent's connection and the whole trace
// channel, and the test decodes the channel and compares what it carries.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>

#include "tests/realvm/suite.h"

namespace realvm {
namespace {

using fixtures::Peer;

constexpr int32_t kTraceMagic = 0x5A455654;
constexpr int64_t kOwnIdBit = int64_t{1} << 62;

// Serves the agent (declining every class) and keeps the bytes of the trace channel.
class TraceCollector {
 public:
  TraceCollector()
      : collector_([this](Peer& peer) {
          if (peer.readInt() == kTraceMagic) {
            peer.readToEnd();
            std::lock_guard<std::mutex> lock(mutex_);
            trace_ = peer.record();
            return;
          }
          peer.readUTF();
          peer.readByte();
          peer.writeInt(5);
          Peer::Config config;
          config.workingSet = "[+recording/**]";
          peer.configure(config);
          peer.serve(declineAll);
        }) {}

  int port() const { return collector_.port(); }
  // Both connections have ended.
  bool finished() { return collector_.waitFinished(2, 60000); }
  std::string trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
  }

 private:
  mutable std::mutex mutex_;
  std::string trace_;
  fixtures::ScriptedCollector collector_;
};

// Big-endian reads that fail softly: past the end, ok turns false and reads give 0.
struct Reader {
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;

  bool more() const { return ok && at < bytes.size(); }
  uint64_t take(int n) {
    if (!ok || at + n > bytes.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | static_cast<unsigned char>(bytes[at++]);
    return v;
  }
  int u8() { return static_cast<int>(take(1)); }
  int32_t i32() { return static_cast<int32_t>(take(4)); }
  int64_t i64() { return static_cast<int64_t>(take(8)); }
  std::string utf() {
    size_t n = take(2);
    if (!ok || at + n > bytes.size()) {
      ok = false;
      return "";
    }
    std::string s = bytes.substr(at, n);
    at += n;
    return s;
  }
  std::string raw(size_t n) {
    if (!ok || at + n > bytes.size()) {
      ok = false;
      return "";
    }
    std::string s = bytes.substr(at, n);
    at += n;
    return s;
  }
};

// The trace channel's frames; each thread's events as one run of bytes.
struct Channel {
  int32_t magic = 0, version = 0, host = 0;
  std::string client;
  std::vector<std::pair<std::string, std::string>> info;
  std::set<int32_t> traced;
  std::map<int32_t, std::string> names;
  std::map<int32_t, std::string> events;
  std::set<int32_t> done;
  std::map<std::string, int64_t> lost;
  bool halt = false;
  bool end = false;
  std::string error;  // empty when every frame read whole and END came last
};

Channel readChannel(const std::string& bytes) {
  Channel c;
  Reader r{bytes};
  c.magic = r.i32();
  c.version = r.i32();
  c.host = r.i32();
  c.client = r.utf();
  while (r.more() && !c.end) {
    int type = r.u8();
    if (type == 'I') {
      std::string key = r.utf();
      c.info.emplace_back(key, r.utf());
    } else if (type == 'T') {
      for (int32_t n = r.i32(); n > 0 && r.ok; n--) c.traced.insert(r.i32());
    } else if (type == 'B') {
      int32_t thread = r.i32();
      c.names[thread] = r.utf();
      c.events[thread] += r.raw(static_cast<size_t>(r.i32()));
    } else if (type == 'D') {
      c.done.insert(r.i32());
    } else if (type == 'L') {
      std::string reason = r.utf();
      c.lost[reason] += r.i64();
    } else if (type == 'H') {
      c.halt = true;
    } else if (type == 'E') {
      c.end = true;
    } else {
      c.error = "unknown frame " + std::to_string(type) + " at " + std::to_string(r.at - 1);
      return c;
    }
  }
  if (!r.ok) c.error = "a frame cut short";
  else if (!c.end) c.error = "no END";
  else if (r.at != bytes.size()) c.error = "bytes after END";
  return c;
}

// Object ids as #1, #2, ... in the order the decoder first meets them, the raw ids kept.
struct Ids {
  std::map<int64_t, int> numbers;
  std::map<int64_t, int> descriptions;
  std::string name(int64_t id) {
    if (id == 0) return "0";
    auto it = numbers.find(id);
    if (it == numbers.end()) it = numbers.emplace(id, static_cast<int>(numbers.size()) + 1).first;
    return "#" + std::to_string(it->second);
  }
};

std::string hex(uint64_t v, int digits) {
  char b[20];
  std::snprintf(b, sizeof b, "%0*" PRIx64, digits, v);
  return b;
}

std::string value(Reader& r, Ids& ids, const std::set<int64_t>& described, std::string& error) {
  int tag = r.u8();
  std::string t(1, static_cast<char>(tag));
  switch (tag) {
    case 'V': case 'N':
      return t;
    case 'Z': case 'z':
      return t + ":" + std::to_string(r.u8());
    case 'B': case 'b':
      return t + ":" + std::to_string(static_cast<int8_t>(r.u8()));
    case 'C': case 'c':
      return t + ":" + std::to_string(static_cast<uint16_t>(r.take(2)));
    case 'S': case 's':
      return t + ":" + std::to_string(static_cast<int16_t>(r.take(2)));
    case 'I': case 'i':
      return t + ":" + std::to_string(r.i32());
    case 'J': case 'j':
      return t + ":" + std::to_string(r.i64());
    case 'F': case 'f':
      return t + ":" + hex(r.take(4), 8);
    case 'D': case 'd':
      return t + ":" + hex(r.take(8), 16);
    case 'L': {
      int64_t id = r.i64();
      if (!described.count(id) && error.empty()) error = "id " + std::to_string(id) + " used undescribed";
      return "L" + ids.name(id);
    }
    default:
      if (error.empty()) error = "unknown value tag " + std::to_string(tag);
      r.ok = false;
      return "?";
  }
}

// One thread's events as lines; an error when they do not decode, when an object id comes before
// its description, or when time runs backwards.
struct Events {
  std::vector<std::string> lines;
  std::string error;
};

Events readEvents(const std::string& bytes, Ids& ids, std::set<int64_t>& described) {
  Events out;
  Reader r{bytes};
  int64_t last = INT64_MIN;
  auto time = [&](int64_t nanos) {
    if (nanos < last && out.error.empty()) out.error = "time went back";
    last = nanos;
  };
  auto v = [&] { return value(r, ids, described, out.error); };
  while (r.more() && out.error.empty()) {
    int kind = r.u8();
    std::string line;
    if (kind >= 1 && kind <= 3) {
      int32_t id = r.i32();
      time(r.i64());
      line = std::string(kind == 1 ? "ENTER " : kind == 2 ? "EXIT " : "EXIT_THROW ") + std::to_string(id);
    } else if (kind == 4) {
      time(r.i64());
      line = "EXCEPTION " + r.utf();
      line += " " + r.utf();
      line += " " + r.utf();
      line += " " + std::to_string(r.i32());
      line += " " + r.utf();
      line += " " + r.utf();
      int64_t id = r.i64();
      if (id != 0 && !described.count(id)) out.error = "exception object undescribed";
      line += " L" + ids.name(id);
    } else if (kind == 5) {
      line = "ENTER_VALUES " + std::to_string(r.i32());
      time(r.i64());
      line += " " + v() + " [";
      for (int n = r.u8(), i = 0; i < n && r.ok; i++) line += (i ? " " : "") + v();
      line += "]";
    } else if (kind == 6 || kind == 7 || kind == 10) {
      line = std::string(kind == 6 ? "EXIT_VALUE " : kind == 7 ? "EXIT_THROW_VALUE " : "NEW ") +
             std::to_string(r.i32());
      time(r.i64());
      line += " " + v();
    } else if (kind == 8) {
      line = "FIELD_WRITE " + std::to_string(r.i32());
      time(r.i64());
      line += " " + v();
      line += " " + v();
    } else if (kind == 9) {
      line = "ARRAY_WRITE " + std::to_string(r.i32());
      time(r.i64());
      line += " " + v();
      line += " " + std::to_string(r.i32());
      line += " " + v();
    } else if (kind == 11) {
      int64_t id = r.i64();
      described.insert(id);
      ids.descriptions[id]++;
      line = "OBJECT " + ids.name(id) + " " + r.utf();
      line += " " + std::to_string(r.i32());
      line += " \"" + r.utf() + "\"";
    } else if (kind == 12) {
      line = "THROWN " + std::to_string(r.i32());
      time(r.i64());
      line += " " + std::to_string(r.i32());
      int64_t id = r.i64();
      line += " " + ids.name(id);
      for (int i = 0; i < 4; i++) line += " " + r.utf();
      line += " " + std::to_string(r.i32());
    } else if (kind == 13) {
      line = "STACK";
      for (int n = static_cast<int>(r.take(2)), i = 0; i < n && r.ok; i++) {
        line += " " + r.utf();
        line += "." + r.utf();
      }
    } else {
      out.error = "unknown event kind " + std::to_string(kind);
    }
    if (!r.ok && out.error.empty()) out.error = "an event cut short";
    out.lines.push_back(line);
  }
  return out;
}

// A whole run's recording: the channel, and every thread's events by thread name.
struct Recording {
  Channel channel;
  Ids ids;
  std::map<std::string, std::vector<std::string>> threads;
  std::string error;
};

Recording readRecording(const std::string& bytes) {
  Recording rec;
  rec.channel = readChannel(bytes);
  rec.error = rec.channel.error;
  std::set<int64_t> described;
  for (const auto& [thread, events] : rec.channel.events) {
    Events e = readEvents(events, rec.ids, described);
    if (rec.error.empty() && !e.error.empty()) rec.error = rec.channel.names[thread] + ": " + e.error;
    rec.threads[rec.channel.names[thread]] = e.lines;
  }
  return rec;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// The first line of out that begins with prefix, without the prefix.
std::string after(const std::string& out, const std::string& prefix) {
  for (const std::string& line : lines(out)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "(no line " + prefix + ")";
}

class Recorded : public ::testing::TestWithParam<std::tuple<AgentLoader, Jdk>> {
 protected:
  const AgentLoader& loader() const { return std::get<0>(GetParam()); }
  const Jdk& vm() const { return std::get<1>(GetParam()); }

  // Runs recording.Main with actions; the result and the decoded channel.
  Recording run(const std::vector<std::string>& actions, std::vector<std::string> jvmArgs,
                fixtures::ChildResult& result) {
    TraceCollector collector;
    TempDir cache;
    JavaRun javaRun;
    javaRun.bootPath = {ZEV_RUNTIME_JAR};
    javaRun.classPath = suiteClasses("recording");
    javaRun.mainClass = "recording.Main";
    javaRun.actions = actions;
    javaRun.jvmArgs = std::move(jvmArgs);
    result = runJava(vm(), loader(), options(0, collector.port(), cache.path()), javaRun);
    EXPECT_FALSE(result.timedOut) << describe(result);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(collector.finished()) << describe(result);
    return readRecording(collector.trace());
  }

  // Every object id is the agent's (JVMTI) or, where the VM gives none (1.4), the runtime's own.
  void expectIdsOfTheBinding(const Recording& rec) {
    for (const auto& [id, number] : rec.ids.numbers) {
      EXPECT_EQ((id & kOwnIdBit) != 0, loader().jvm14) << "#" << number << " is " << id;
      EXPECT_GT(id & (kOwnIdBit - 1), 0) << id;
    }
  }
};

std::string paramName(const ::testing::TestParamInfo<std::tuple<AgentLoader, Jdk>>& info) {
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

// Every kind of value and event, each object described once, before its first use, and named by
// the same id wherever it goes; the program's own methods never run from the runtime (but
// getMessage, on purpose, without recording what it calls).
TEST_P(Recorded, ValuesObjectsAndStateAsTheProgramPassedThem) {
  fixtures::ChildResult result;
  Recording rec = run({"values"}, {}, result);
  ASSERT_EQ(rec.error, "") << describe(result);
  const Channel& c = rec.channel;
  EXPECT_EQ(c.magic, kTraceMagic);
  EXPECT_EQ(c.version, 2);
  EXPECT_EQ(c.host, 5);
  EXPECT_EQ(c.client, "client");
  std::vector<std::pair<std::string, std::string>> info = {
      {"java.version", after(result.out, "java.version=")},
      {"java.vendor", after(result.out, "java.vendor=")},
      {"java.vm.name", after(result.out, "java.vm.name=")},
      {"command", "recording.Main values"}};
  EXPECT_EQ(c.info, info);
  std::set<int32_t> traced;
  for (int id = 1; id <= 40; id++) {
    if (id != 11) traced.insert(id);
  }
  EXPECT_EQ(c.traced, traced);
  EXPECT_TRUE(c.lost.empty()) << c.lost.begin()->first;
  EXPECT_FALSE(c.halt);

  const std::string text = std::string("\xc3\xa9\xf0\x9f\x98\x80") + std::string(252, 'a') + "?";
  std::vector<std::string> main = {
      "OBJECT #1 java.lang.String 5 \"hello\"",
      "ENTER_VALUES 1 N [i:3 i:-4 L#1]",
      "EXIT_VALUE 1 V",
      "OBJECT #2 recording.Main$Hostile -1 \"\"",
      "ENTER_VALUES 2 L#2 [z:1 b:-1 c:233 s:-2 j:-9223372036854775808 f:7fc00001 f:80000000 "
      "d:7ff8000000000001 d:8000000000000000 N]",
      "EXIT_VALUE 2 L#1",
      "OBJECT #3 java.lang.String 300 \"" + text + "\"",
      "OBJECT #4 recording.Main$Color -1 \"RED\"",
      "OBJECT #5 recording.Main$Color$1 -1 \"GREEN\"",
      "OBJECT #6 [I 5 \"\"",
      "OBJECT #7 [Ljava.lang.String; 0 \"\"",
      "OBJECT #8 [[Ljava.lang.Object; 2 \"\"",
      "ENTER_VALUES 3 N [L#3 L#4 L#5 L#6 L#7 L#8]",
      "OBJECT #9 recording.Main$Loud -1 \"\"",
      "EXIT_THROW_VALUE 3 L#9",
      "EXCEPTION run (I)V Lrecording/Main; 7 recording.Main$Loud described L#9",
      "FIELD_WRITE 100 L#2 i:5",
      "OBJECT #10 java.lang.String 6 \"static\"",
      "FIELD_WRITE 101 N L#10",
      "OBJECT #11 [C 4 \"\"",
      "ARRAY_WRITE 102 L#11 2 c:120",
      "OBJECT #12 java.lang.Object -1 \"\"",
      "NEW 103 L#12",
      "NEW 104 L#2",
      "ENTER 4",
      "EXIT 4",
      "EXIT_THROW 4",
      "ENTER_VALUES 9 L#2 []",
  };
  EXPECT_EQ(joined(rec.threads["main"]), joined(main));
  // The other thread names hello and the hostile object as main did, and describes only its own.
  EXPECT_EQ(joined(rec.threads["other"]),
            joined({"OBJECT #13 java.lang.String 5 \"fresh\"", "ENTER_VALUES 5 N [L#1 L#2 L#13]"}));
  EXPECT_EQ(rec.threads.size(), 2u);
  for (const auto& [thread, name] : c.names) {
    if (name == "other") {
      EXPECT_TRUE(c.done.count(thread)) << "the other thread's end is sent";
    }
  }
  for (const auto& [id, n] : rec.ids.descriptions) EXPECT_EQ(n, 1) << "described once: " << id;
  expectIdsOfTheBinding(rec);

  // Only the program's own h.toString() ran of its methods; getMessage once, for the exception.
  EXPECT_TRUE(contains(lines(result.out), "program calls 1")) << describe(result);
  EXPECT_TRUE(contains(lines(result.out), "loud asked 1")) << describe(result);
}

// A probe that meets a stack overflow or a full heap counts its event lost and leaves the thread's
// recording whole (a thread that starts after the overflow sends no stack); the runtime's own ids
// let go of the objects they named.
TEST_P(Recorded, OverflowFullHeapAndManyObjects) {
  fixtures::ChildResult result;
  Recording rec = run({"overflow", "oom", "churn"}, {"-Xmx64m"}, result);
  ASSERT_EQ(rec.error, "") << describe(result);
  std::vector<std::string> out = lines(result.out);
  EXPECT_TRUE(contains(out, "overflow done")) << describe(result);
  EXPECT_TRUE(contains(out, "oom done")) << describe(result);

  const auto& lost = rec.channel.lost;
  auto count = [&](const std::string& reason) {
    auto it = lost.find(reason);
    return it == lost.end() ? 0 : it->second;
  };
  EXPECT_GE(count("stack overflow in the runtime"), 1);
  EXPECT_GE(count("out of memory in the runtime"), 1);

  const std::vector<std::string>& main = rec.threads["main"];
  long overflowCalls = 0;
  for (const std::string& line : main) overflowCalls += line.rfind("ENTER_VALUES 20 N [L#", 0) == 0;
  EXPECT_GT(overflowCalls, 0);
  bool whole = false;
  for (size_t i = 1; i < main.size(); i++) {
    if (main[i].rfind("ENTER_VALUES 21 N [L#", 0) == 0) {
      whole = main[i - 1].find(" java.lang.String 14 \"after overflow\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(whole) << "recorded after the overflows:\n" << joined(main);
  // The overflows cut probes short: the thread sent its stack, its frames out to main.
  std::string lastStack;
  for (const std::string& line : main) {
    if (line.rfind("STACK ", 0) == 0) lastStack = line;
  }
  EXPECT_NE(lastStack.find(" recording.Main.main"), std::string::npos) << joined(main);

  // The first event under the full heap is lost; the next, with the heap back, is whole.
  std::vector<std::string> oom = rec.threads["oom"];
  ASSERT_EQ(oom.size(), 2u) << joined(oom);
  EXPECT_NE(oom[0].find(" java.lang.String 17 \"under a full heap\""), std::string::npos) << oom[0];
  EXPECT_EQ(oom[1].rfind("ENTER_VALUES 31 N [L#", 0), 0u) << oom[1];

  std::string held = after(result.out, "own ids held ");
  long entries = -1, made = -1;
  ASSERT_EQ(std::sscanf(held.c_str(), "%ld of %ld", &entries, &made), 2) << describe(result);
  if (loader().jvm14) {
    EXPECT_LE(entries, 5000) << held;
  } else {
    EXPECT_EQ(entries, 0) << "the agent's ids need none of the runtime's";
  }
  expectIdsOfTheBinding(rec);
}

INSTANTIATE_TEST_SUITE_P(Suite, Recorded,
                         ::testing::Combine(::testing::ValuesIn(agentLoaders()),
                                            ::testing::ValuesIn(jdks())),
                         paramName);

}  // namespace
}  // namespace realvm
