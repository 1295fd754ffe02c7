// The instrumented-class cache: entry paths, name safety, store and lookup through the hook,
// atomic entries stored as pairs, what is believed of replies and entries, the cache
// directory made again, temporaries of dead writers, and the fatal ends of damaged or
// unreachable entries.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <tuple>

#include "core/cachewriter.h"
#include "tests/core/core_fixture.h"
#include "tests/fixtures/classfile.h"

namespace coretest {
namespace {

using fixtures::be32;
using fixtures::classFile;
using fixtures::runInChild;

std::string klass(const std::string& name, char fill = 'x') {
  return "\xCA\xFE\xBA\xBE" + name + std::string(40, fill);
}

// What the collector of these tests answers for a class it instruments.
std::string instrumented(const std::string& name) { return classFile(name, "instrumented"); }

// Stores are written by the cache writer after the class load; a child that ends the way the VM
// does (agentFlushCollector, at VM death) has written them all.
void endAsTheVmDoes() { agentFlushCollector(); }

// The writer's lines come between the loading thread's wherever its stores fall: the output
// without them, and them alone.
std::pair<std::string, std::string> splitStoreLines(const std::string& output) {
  std::string rest, stores;
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    end = end == std::string::npos ? output.size() : end + 1;
    const std::string line = output.substr(at, end - at);
    (line.rfind("Caching", 0) == 0 || line.rfind("Cached", 0) == 0 ? stores : rest) += line;
    at = end;
  }
  return {rest, stores};
}

// Serves requests, counting them; replies by the class name.
struct Counting {
  std::shared_ptr<std::atomic<int>> requests = std::make_shared<std::atomic<int>>(0);
  ScriptedCollector::Script script(const Peer::Config& config) {
    auto count = requests;
    return serving(config, [count](const Peer::Request& r) {
      ++*count;
      Peer::Reply reply;
      if (r.name.find("Empty") != std::string::npos) return reply;  // L = 0
      reply.bytes = instrumented(r.name);
      reply.length = static_cast<int32_t>(reply.bytes.size());
      if (r.name.find("NoIds") == std::string::npos) reply.ids = {4, -5};
      return reply;
    });
  }
};

TEST(CachePaths, EachPackageComponentIsADirectoryAndDollarBecomesUnderscore) {
  propCachePath = "/c";
  classCachePrefix = "0123456789abcdef0123456789abcdef";
  CachePaths p = cachePaths("java/util/Map$Entry", "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(p.classFile,
            "/c/0123456789abcdef0123456789abcdef/java/util/Map_Entry.d41d8cd98f00b204e9800998ecf8427e.class");
  EXPECT_EQ(p.tracedMethodsFile,
            "/c/0123456789abcdef0123456789abcdef/java/util/Map_Entry.d41d8cd98f00b204e9800998ecf8427e.tm");
}

TEST(CachePaths, UnsafeNamesAreNeverCached) {
  propCachePath = "/c";  // the length of every path counts too
  classCachePrefix = "0123456789abcdef0123456789abcdef";
  const std::string longLast(161, 'n'), okLast(160, 'n'), longDir(256, 'd'), okDir(255, 'd');
  const std::pair<std::string, bool> cases[] = {
      {"a/B", true},           {"Main", true},          {"a/B$1", true},
      {"a.b/..C", true},       {"a/" + okLast, true},   {okDir + "/C", true},
      {"", false},             {"/a/B", false},         {"a//B", false},
      {"a/./B", false},        {"a/../B", false},       {"../B", false},
      {"a/..", false},         {"a/", false},           {".", false},
      {"a\\B", false},         {"a/" + longLast, false}, {longDir + "/C", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cacheableName(c.first.c_str()), c.second) << c.first;
}

TEST(Cache, StoresAMissAndServesItLaterWithoutTheCollector) {
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  std::string a = entryOf(dir, "[+app/**]", "app/A_1", klass("app/A$1"));
  std::string empty = entryOf(dir, "[+app/**]", "app/Empty", klass("app/Empty"));
  std::string noIds = entryOf(dir, "[+app/**]", "app/NoIds", klass("app/NoIds"));
  auto r = runInChild([&] {
    connectAgent(sc, "2", dir.c_str());
    for (int round = 0; round < 2; ++round) {
      Loaded l = loadClass("app/A$1", klass("app/A$1"));
      EXPECT_TRUE(l.replaced);
      EXPECT_EQ(l.bytes, instrumented("app/A$1"));
      Loaded e = loadClass("app/Empty", klass("app/Empty"));
      EXPECT_FALSE(e.replaced);
      Loaded n = loadClass("app/NoIds", klass("app/NoIds"));
      EXPECT_EQ(n.bytes, instrumented("app/NoIds"));
    }
    EXPECT_EQ(tmpTracedMethods, (std::vector<int32_t>{4, -5, 4, -5}));
    endAsTheVmDoes();
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(collector.requests->load(), 3);  // the second round came from the cache
  EXPECT_EQ(readFile(a + ".class"), instrumented("app/A$1"));
  EXPECT_EQ(readFile(a + ".tm"), be32(2) + be32(4) + be32(-5));
  EXPECT_EQ(readFile(empty + ".class"), "");
  EXPECT_FALSE(exists(empty + ".tm"));
  EXPECT_EQ(readFile(noIds + ".tm"), std::string(4, '\0'));
  EXPECT_EQ(listFiles(dir).size(), 5u);  // no temporary file left behind

  std::string out, stores;
  std::tie(out, stores) = splitStoreLines(r.out.substr(r.out.find("(app/A$1).\n") + 11));
  EXPECT_EQ(stores, "Caching " + a + ".class\nCached.\nCaching empty: " + empty +
                        ".class\nCached empty.\nCaching " + noIds + ".class\nCached.\n");
  EXPECT_EQ(out.substr(0, out.find("Looking for " + empty)),
            "Looking for " + a + ".class\n"
            "Class not found in cache.\n"
            "Instrumented: app/A$1\n"
            "Class definition uploaded.\n"
            "Buffering 2 traced methods, will register later\n");
  EXPECT_NE(out.find("Looking for " + empty + ".class\nClass not found in cache.\n"),
            std::string::npos);
  EXPECT_NE(out.find("Looking for " + a + ".class\nInstrumented: app/A$1\n"
                     "Class definition uploaded from cache.\n"
                     "Buffering 2 traced methods, will register later\n"),
            std::string::npos);
  EXPECT_NE(out.find("Looking for " + empty + ".class\nUsing original\n"), std::string::npos);
}

// Bytes that come back as the class's own (a class the collector left alone, with the id of its
// decline record) replace nothing: the VM would only verify them again. The VM's buffer goes back
// where the binding can give it back; the cached copy is served without taking one at all.
int ownBytesFreed = 0;
void countingFree(void* p) {
  ++ownBytesFreed;
  std::free(p);
}

TEST(Cache, BytesThatComeBackAsTheyWentAreNoReplacement) {
  TempDir dirDir("zev-core");
  const std::string dir = dirDir.path();
  const std::string own = classFile("app/Left", "own");
  ScriptedCollector sc(serving(workingSetOf("[+app/**]"), [](const Peer::Request& r) {
    Peer::Reply reply;
    reply.bytes = r.bytes;  // the class as it came
    reply.length = static_cast<int32_t>(reply.bytes.size());
    reply.ids = {9};
    return reply;
  }));
  auto r = runInChild([&] {
    connectAgent(sc, "0", dir.c_str());
    auto* ownBytes = reinterpret_cast<const unsigned char*>(own.data());
    for (const char* from : {"the collector", "the cache"}) {
      SCOPED_TRACE(from);
      jint length = static_cast<jint>(own.size());
      auto* bytes = const_cast<unsigned char*>(ownBytes);
      agentClassFileLoadHook(nullptr, "app/Left", length, ownBytes, &length, &bytes, vmAllocate,
                             countingFree);
      EXPECT_EQ(bytes, ownBytes);
      EXPECT_EQ(length, static_cast<jint>(own.size()));
      EXPECT_EQ(ownBytesFreed, 1);  // the collector's copy went back; the cache took none
    }
    EXPECT_EQ(tmpTracedMethods, (std::vector<int32_t>{9, 9}));
    // Without a way to give the VM's buffer back, the VM keeps the copy it was handed.
    Loaded again = loadClass("app/Other", classFile("app/Other", "own"));
    EXPECT_TRUE(again.replaced);
    EXPECT_EQ(again.bytes, classFile("app/Other", "own"));
    endAsTheVmDoes();
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  std::string entry = entryOf(dir, "[+app/**]", "app/Left", own);
  EXPECT_EQ(readFile(entry + ".class"), own);
  EXPECT_EQ(readFile(entry + ".tm"), be32(1) + be32(9));
}

// A lookup reads an entry in one go when it is about the class's size; an entry far larger
// than the class, or a traced-methods file with many ids, is read whole all the same.
TEST(Cache, EntriesOfAnySizeAreServedWhole) {
  struct Case {
    const char* what;
    size_t padding;  // of the instrumented class
    size_t ids;
  };
  const Case cases[] = {
      {"about the class's size, two ids", 0, 2},
      {"many times the class's size", 300 * 1024, 2},
      {"a thousand ids and more", 0, 1500},
      {"both", 300 * 1024, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dirDir("zev-core");
    const std::string dir = dirDir.path();
    const std::string big = classFile("app/A", "instrumented" + std::string(c.padding, 'p'));
    std::vector<int32_t> ids;
    for (size_t i = 0; i < c.ids; ++i) ids.push_back(static_cast<int32_t>(i * 7 - 3));
    auto requests = std::make_shared<std::atomic<int>>(0);
    ScriptedCollector sc(serving(workingSetOf("[+app/**]"), [&](const Peer::Request&) {
      ++*requests;
      Peer::Reply reply;
      reply.bytes = big;
      reply.length = static_cast<int32_t>(big.size());
      reply.ids = ids;
      return reply;
    }));
    auto r = runInChild([&] {
      connectAgent(sc, "0", dir.c_str());
      for (int round = 0; round < 2; ++round)
        EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, big) << round;
      std::vector<int32_t> twice = ids;
      twice.insert(twice.end(), ids.begin(), ids.end());
      EXPECT_EQ(tmpTracedMethods, twice);
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(requests->load(), 1);  // the second load came from the cache
  }
}

TEST(Cache, AnotherConfigurationOrOtherBytesMakeANewEntry) {
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  struct Run {
    const char* ws;
    char fill;
  };
  int total = 0;
  for (Run run : {Run{"[+app/**]", 'x'}, Run{"[+app/** +lib/**]", 'x'}, Run{"[+app/**]", 'y'},
                  Run{"[+app/**]", 'x'}}) {
    Counting collector;
    ScriptedCollector sc(collector.script(workingSetOf(run.ws)));
    auto r = runInChild([&] {
      connectAgent(sc, "0", dir.c_str());
      EXPECT_EQ(loadClass("app/A", klass("app/A", run.fill)).bytes, instrumented("app/A"));
      endAsTheVmDoes();
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    total += collector.requests->load();
  }
  EXPECT_EQ(total, 3);  // the last run found the first run's entry
  EXPECT_EQ(listFiles(dir).size(), 6u);
}

TEST(Cache, AnEmptyCacheDirectoryTurnsTheCacheOff) {
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  auto r = runInChild([&] {
    connectAgent(sc, "2", "");
    loadClass("app/A", klass("app/A"));
    loadClass("app/A", klass("app/A"));
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(collector.requests->load(), 2);
  EXPECT_EQ(r.out.find("Looking for"), std::string::npos);
  EXPECT_FALSE(exists("/" + prefixOf("[+app/**]")));
}

TEST(Cache, UnsafeNamesGoToTheCollectorAndCreateNoFile) {
  TempDir rootDir("zev-core");
  std::string root = rootDir.path();
  std::string dir = root + "/cache";
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  const std::string names[] = {"app/../../evil", "app//B", "app/./C", "app/D\\E",
                               "app/" + std::string(200, 'L')};
  auto r = runInChild([&] {
    connectAgent(sc, "0", dir.c_str());
    for (const auto& name : names) EXPECT_TRUE(loadClass(name.c_str(), klass(name)).replaced) << name;
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(collector.requests->load(), 5);
  EXPECT_EQ(listFiles(root), std::vector<std::string>{});
}

TEST(Cache, PathsHaveNoLengthLimit) {
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  for (int i = 0; i < 24; ++i) dir += "/" + std::string(100, static_cast<char>('a' + i));
  std::string one = "app/" + std::string(150, 'q') + "1";
  std::string two = "app/" + std::string(150, 'q') + "2";
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  auto r = runInChild([&] {
    connectAgent(sc, "0", dir.c_str());
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(loadClass(one.c_str(), klass("same")).bytes, instrumented(one));
      EXPECT_EQ(loadClass(two.c_str(), klass("same")).bytes, instrumented(two));
    }
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_GT(dir.size(), 2400u);
  EXPECT_EQ(collector.requests->load(), 2);
}

TEST(Cache, ATracedMethodsFileWithoutItsClassFileIsNoEntry) {
  // What a store cut short between its two renames leaves behind, with a stray temporary.
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  std::string entry = entryOf(dir, "[+app/**]", "app/A", klass("app/A"));
  writeFile(entry + ".tm", be32(1) + be32(99));
  writeFile(entry + ".class.123.1.tmp", "PARTIAL");
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  auto r = runInChild([&] {
    connectAgent(sc, "0", dir.c_str());
    EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, instrumented("app/A"));
    EXPECT_EQ(tmpTracedMethods, (std::vector<int32_t>{4, -5}));
    endAsTheVmDoes();
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(collector.requests->load(), 1);
  EXPECT_EQ(readFile(entry + ".tm"), be32(2) + be32(4) + be32(-5));
}

// A class name whose class file path is `length` bytes long in the cache dir.
std::string nameForPathLength(const std::string& dir, size_t length) {
  const size_t fixed = dir.size() + 1 + 32 + 1 + 1 + 32 + std::strlen(".class");
  const size_t stem = length - fixed;
  std::string name = "app";
  while (name.size() + 102 < stem) name += "/" + std::string(100, 'd');
  return name + "/" + std::string(stem - name.size() - 1, 'C');
}

// Every path the cache uses must fit a path argument, temporary names included; a class
// whose paths would not is never cached and goes to the collector each time.
TEST(Cache, PathsTooLongForAPathArgumentAreNotCached) {
  struct Case {
    const char* what;
    size_t classFileLength;
    bool cached;
  };
  const Case cases[] = {
      {"room for the longest temporary name", PATH_MAX - 1 - 36, true},
      {"the class file fits, its temporary name does not", PATH_MAX - 10, false},
      {"the class file does not fit", PATH_MAX + 500, false},
  };
  for (const Case& c : cases) {
    TempDir dirDir("zev-core");
    std::string dir = dirDir.path();
    std::string name = nameForPathLength(dir, c.classFileLength);
    Counting collector;
    ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
    auto r = runInChild([&] {
      connectAgent(sc, "0", dir.c_str());
      ASSERT_EQ(cachePaths(name.c_str(), md5Hex(klass(name)).c_str()).classFile.size(),
                c.classFileLength);
      for (int round = 0; round < 2; ++round)
        EXPECT_EQ(loadClass(name.c_str(), klass(name)).bytes, instrumented(name)) << round;
      endAsTheVmDoes();
    });
    EXPECT_EQ(r.status, 0) << c.what << describe(r);
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(collector.requests->load(), c.cached ? 1 : 2) << c.what;
    EXPECT_EQ(listFiles(dir).size(), c.cached ? 2u : 0u) << c.what;
    fixtures::runProgram({"/bin/rm", "-rf", dir});
  }
}

// The cache directory removed, or moved away, and made again while the agent runs, or the
// agent's handle on it closed by the program: the entries stored after that are found again.
TEST(Cache, ACacheDirectoryMadeAgainDuringTheRunIsFoundAgain) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> disturb;
    size_t filesAfter;  // in the cache directory at the end
  };
  const Case cases[] = {
      {"removed and made again",
       [](const std::string& dir) {
         fixtures::runProgram({"/bin/rm", "-rf", dir});
         ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
       },
       2},
      {"moved away and made again",
       [](const std::string& dir) {
         ASSERT_EQ(rename(dir.c_str(), (dir + ".old").c_str()), 0);
         ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
       },
       2},
      {"its handle closed and the number taken by a file",
       [](const std::string& dir) {
         DIR* fds = opendir("/proc/self/fd");
         ASSERT_NE(fds, nullptr);
         int handle = -1;
         while (dirent* e = readdir(fds)) {
           char target[PATH_MAX];
           std::string link = std::string("/proc/self/fd/") + e->d_name;
           ssize_t n = readlink(link.c_str(), target, sizeof target);
           if (n > 0 && std::string(target, static_cast<size_t>(n)) == dir)
             handle = atoi(e->d_name);
         }
         closedir(fds);
         ASSERT_GE(handle, 0);
         close(handle);
         ASSERT_EQ(open("/dev/null", O_RDONLY), handle);
       },
       4},
  };
  for (const Case& c : cases) {
    TempDir dirDir("zev-core");
    std::string dir = dirDir.path();
    Counting collector;
    ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
    auto r = runInChild([&] {
      connectAgent(sc, "0", dir.c_str());
      loadClass("app/A", klass("app/A"));
      ASSERT_TRUE(cacheWriterWait(10000));
      EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, instrumented("app/A"));  // a hit
      c.disturb(dir);
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(loadClass("app/B", klass("app/B")).bytes, instrumented("app/B")) << round;
        ASSERT_TRUE(cacheWriterWait(10000));  // the second load finds it on disk
      }
      endAsTheVmDoes();
    });
    EXPECT_EQ(r.status, 0) << c.what << describe(r);
    // The second app/B came from the cache.
    EXPECT_EQ(collector.requests->load(), 2) << c.what;
    EXPECT_EQ(listFiles(dir).size(), c.filesAfter) << c.what;
    fixtures::runProgram({"/bin/rm", "-rf", dir, dir + ".old"});
  }
}

// A store removes what killed writers left in its directory: temporary files of an entry
// whose writer's pid is gone (or is ours, so the writer is gone) and that are older than any
// store takes. Anything else stays: a young temporary may be a live writer's in another pid
// namespace sharing the cache.
TEST(Cache, AStoreRemovesTheTemporaryFilesOfDeadWriters) {
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string entry = entryOf(dir, "[+app/**]", "app/A", klass("app/A"));
  const std::string package = entry.substr(0, entry.rfind('/') + 1);
  const std::string deadPid = std::to_string(dead), livePid = std::to_string(getpid());
  struct Planted {
    std::string name;  // in the entry's directory; "@" stands for the storing process's pid
    bool old;
    bool removed;
  };
  const Planted planted[] = {
      {"A.x.class." + deadPid + ".1.tmp", true, true},
      {"Other.x.tm." + deadPid + ".17.tmp", true, true},
      {"A.x.class.@.2.tmp", true, true},
      {"A.x.class." + deadPid + ".3.tmp", false, false},
      {"A.x.class." + livePid + ".4.tmp", true, false},
      {"A.x.jar." + deadPid + ".5.tmp", true, false},
      {"A.x.class.tmp", true, false},
      {"notes.txt", true, false},
  };
  // This process stores first: the storing child, its fork, must still know its own pid.
  TempDir parentDir("zev-core");
  const std::string parentCache = parentDir.path();
  propVerbose = 0;
  propCachePath = parentCache.c_str();
  classCachePrefix = "0123456789abcdef0123456789abcdef";
  const CachePaths parentEntry = cachePaths("app/P", md5Hex("p").c_str());
  ASSERT_TRUE(mkdirs(parentEntry.classFile));
  const std::string parentBytes = classFile("app/P");
  cacheStore("app/P", parentEntry, reinterpret_cast<const unsigned char*>(parentBytes.data()),
             static_cast<int32_t>(parentBytes.size()), {});
  ASSERT_TRUE(exists(parentEntry.classFile));
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  auto r = runInChild([&] {
    for (const Planted& p : planted) {
      std::string name = p.name;
      if (name.find('@') != std::string::npos)
        name.replace(name.find('@'), 1, std::to_string(getpid()));
      writeFile(package + name, "partial");
      if (p.old) {
        struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (package + name).c_str(), times, 0), 0);
      }
    }
    connectAgent(sc, "0", dir.c_str());
    EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, instrumented("app/A"));
    std::printf("pid %d\n", getpid());
    endAsTheVmDoes();
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::string child = std::to_string(std::atoi(r.out.c_str() + r.out.rfind("pid ") + 4));
  for (const Planted& p : planted) {
    std::string name = p.name;
    if (name.find('@') != std::string::npos) name.replace(name.find('@'), 1, child);
    EXPECT_EQ(exists(package + name), !p.removed) << p.name;
  }
  EXPECT_TRUE(exists(entry + ".class"));
  EXPECT_TRUE(exists(entry + ".tm"));
}

// What the cache holds is what the collector would send for that class: a reply that is not
// a class file of the requested name is used for this load only, and an entry that is not is
// a miss, replaced by the collector's next answer. One line each on standard error.
TEST(Cache, RepliesAndEntriesThatAreNotTheClassAreNotBelieved) {
  const std::string ws = "[+app/**]";
  const std::string good = instrumented("app/A");
  const std::pair<const char*, std::string> bad[] = {
      {"not a class file", "I:app/A"},
      {"the magic and nothing readable", "\xCA\xFE\xBA\xBE" + std::string(40, '\xEE')},
      {"cut inside its constant pool", good.substr(0, 20)},
      {"another class", classFile("app/Other")},
      {"a class of a longer name", classFile("app/AB")},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.first);
    TempDir dirDir("zev-core");
    std::string dir = dirDir.path();
    std::string entry = entryOf(dir, ws, "app/A", klass("app/A"));
    {
      // The reply: installed, not stored, asked again next time.
      auto requests = std::make_shared<std::atomic<int>>(0);
      ScriptedCollector sc(serving(workingSetOf(ws), [&c, requests](const Peer::Request&) {
        ++*requests;
        Peer::Reply reply;
        reply.bytes = c.second;
        reply.length = static_cast<int32_t>(reply.bytes.size());
        reply.ids = {7};
        return reply;
      }));
      auto r = runInChild([&] {
        connectAgent(sc, "0", dir.c_str());
        EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, c.second);
        EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, c.second);
      });
      ASSERT_EQ(r.status, 0) << describe(r);
      const std::string line =
          "[ZEV] The collector's reply for app/A is not that class; it is not cached.\n";
      EXPECT_EQ(r.err, line + line);
      EXPECT_EQ(requests->load(), 2);
      EXPECT_EQ(listFiles(dir), std::vector<std::string>{});
    }
    {
      // The same bytes as an entry: a miss, and the good reply takes its place.
      writeFile(entry + ".class", c.second);
      writeFile(entry + ".tm", be32(1) + be32(7));
      Counting collector;
      ScriptedCollector sc(collector.script(workingSetOf(ws)));
      auto r = runInChild([&] {
        connectAgent(sc, "0", dir.c_str());
        for (int round = 0; round < 2; ++round)
          EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, good) << round;
        EXPECT_EQ(tmpTracedMethods, (std::vector<int32_t>{4, -5, 4, -5}));
        endAsTheVmDoes();
      });
      ASSERT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(r.err, "[ZEV] The cache entry " + entry +
                           ".class is not the class app/A; asking the collector.\n");
      EXPECT_EQ(collector.requests->load(), 1);
      EXPECT_EQ(readFile(entry + ".class"), good);
      EXPECT_EQ(readFile(entry + ".tm"), be32(2) + be32(4) + be32(-5));
    }
  }
}

// A store that cannot have its directory's lock (its holder stopped, say) gives up after a
// bounded wait instead of holding the class load: the class is still instrumented, the entry
// is not stored, and the next load asks again.
TEST(Cache, AStoreWhoseDirectoryStaysLockedIsSkipped) {
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  const std::string entry = entryOf(dir, "[+app/**]", "app/A", klass("app/A"));
  writeFile(entry.substr(0, entry.rfind('/')) + "/Other.class", "");
  int held = open(entry.substr(0, entry.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  auto r = runInChild(
      [&] {
        connectAgent(sc, "1", dir.c_str());
        for (int round = 0; round < 2; ++round) {
          EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, instrumented("app/A")) << round;
          ASSERT_TRUE(cacheWriterWait(10000));  // written or given up: the next load misses
        }
      },
      30000);
  close(held);
  ASSERT_EQ(r.status, 0) << describe(r);
  const std::string busy = "Cache entry busy, not stored: " + entry + ".class\n";
  EXPECT_NE(r.out.find(busy), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(busy, r.out.find(busy) + 1), std::string::npos) << r.out;
  EXPECT_EQ(collector.requests->load(), 2);
  EXPECT_EQ(listFiles(dir).size(), 1u);  // Other.class: no entry, no temporary left
}

// Two processes store the same entry over and over while three others look it up; each
// store has a number of its own, in its class bytes and in its ids. Every hit has the bytes
// and the ids of one store, and so has the entry at the end.
// Only the round trip holds the collector stream: a store waiting on its entry's directory (held
// here by another process) holds up no other class's exchange.
TEST(Cache, AStoreHoldsUpNoOtherClassesExchange) {
  TempDir dirDir("zev-core");
  const std::string dir = dirDir.path();
  const std::string entry = entryOf(dir, "[+app/**]", "app/A", klass("app/A"));
  const std::string entryDir = entry.substr(0, entry.rfind('/'));
  writeFile(entryDir + "/Other.class", "");
  int held = open(entryDir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  auto r = runInChild(
      [&] {
        connectAgent(sc, "1", dir.c_str());
        std::thread a([] { loadClass("app/A", klass("app/A")); });
        // A's store has written its temporaries and waits for the directory.
        bool waiting = false;
        for (int i = 0; i < 5000 && !waiting; ++i) {
          for (const std::string& f : listFiles(entryDir))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0) waiting = true;
          if (!waiting) usleep(200);
        }
        EXPECT_TRUE(waiting);
        EXPECT_EQ(loadClass("app/B", klass("app/B")).bytes, instrumented("app/B"));
        a.join();
        endAsTheVmDoes();
      },
      30000);
  close(held);
  ASSERT_EQ(r.status, 0) << describe(r);
  const size_t b = r.out.find("Instrumented: app/B\n");
  const size_t busy = r.out.find("Cache entry busy, not stored: " + entry + ".class\n");
  ASSERT_NE(b, std::string::npos) << r.out;
  ASSERT_NE(busy, std::string::npos) << r.out;
  EXPECT_LT(b, busy) << "B's exchange waited for A's store:\n" << r.out;
}

TEST(Cache, TwoStoresRacingReadersInOtherProcessesNeverMix) {
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  propVerbose = 0;
  propCachePath = dir.c_str();
  classCachePrefix = "0123456789abcdef0123456789abcdef";
  const CachePaths paths = cachePaths("app/Pair", md5Hex("pair").c_str());
  ASSERT_TRUE(mkdirs(paths.classFile));
  constexpr size_t kIds = 64, kDigits = 10, kTail = 14;  // the class file ends in 14 bytes
  auto bytesOf = [](long store) {
    char number[kDigits + 1];
    std::snprintf(number, sizeof number, "%010ld", store);
    return classFile("app/Pair", std::string(64 * 1024, 'a') + number);
  };
  auto idsOf = [](long store) {
    std::vector<int32_t> ids;
    for (size_t i = 0; i < kIds; ++i) ids.push_back(static_cast<int32_t>(store * 100 + i));
    return ids;
  };
  struct Shared {
    std::atomic<int> readersReady, writersDone;
    std::atomic<long> stores, hits, mixed;
  };
  void* map =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  Shared* shared = new (map) Shared{};
  constexpr int kReaders = 3;
  // The store whose bytes, and the store whose ids, a lookup found (-1: no such store).
  auto lookUp = [&](long* bytesStore, long* idsStore) {
    jint length = 0;
    unsigned char* got = nullptr;
    std::vector<int32_t> ids;
    if (!cacheLookup("app/Pair", paths, &length, &got, vmAllocate, ids)) return false;
    std::string b(reinterpret_cast<char*>(got), static_cast<size_t>(length));
    std::free(got);
    *bytesStore = std::strtol(b.substr(b.size() - kTail - kDigits, kDigits).c_str(), nullptr, 10);
    if (b != bytesOf(*bytesStore)) *bytesStore = -1;
    *idsStore = ids.empty() ? -1 : ids[0] / 100;
    if (ids != idsOf(*idsStore)) *idsStore = -1;
    return true;
  };
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      while (shared->readersReady.load() < kReaders) sched_yield();
      // Stores go on until the readers have had their hits while stores ran.
      for (long i = 0; i < 300 || (shared->hits.load() < 300 && i < 200000); ++i) {
        const long store = ++shared->stores;
        const std::string bytes = bytesOf(store);
        boost::recursive_mutex::scoped_lock lock(loadMutex);
        cacheStore("app/Pair", paths, reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<int32_t>(bytes.size()), idsOf(store));
      }
      ++shared->writersDone;
      _exit(0);
    }
    children.push_back(pid);
  }
  for (int r = 0; r < kReaders; ++r) {
    pid_t pid = fork();
    if (pid == 0) {
      ++shared->readersReady;
      while (shared->writersDone.load() < 2) {
        long b, i;
        if (!lookUp(&b, &i)) continue;
        ++shared->hits;
        if (b < 0 || b != i) ++shared->mixed;
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(shared->mixed.load(), 0) << "of " << shared->hits.load() << " hits";
  EXPECT_GE(shared->hits.load(), 300);
  EXPECT_GE(shared->stores.load(), 600);
  long b = -1, i = -2;
  ASSERT_TRUE(lookUp(&b, &i));
  EXPECT_TRUE(b >= 0 && b == i) << "the entry at the end: bytes of store " << b << ", ids of " << i;
  EXPECT_EQ(listFiles(dir).size(), 2u);
  RecordProperty("hits", static_cast<int>(shared->hits.load()));
  munmap(map, sizeof(Shared));
}

struct DamagedCase {
  const char* what;
  std::function<void(const std::string& dir, const std::string& entry)> prepare;
  std::function<std::string(const std::string& entry)> err;
};

TEST(Cache, DamagedOrUnreachableEntriesEndTheProcess) {
  const std::string ws = "[+app/**]";
  auto fatal = [](const std::string& m) { return [m](const std::string&) { return "FATAL ERROR, ABORTING: " + m + "\n"; }; };
  const DamagedCase cases[] = {
      {"count beyond the ids",
       [](const std::string&, const std::string& e) {
         writeFile(e + ".class", classFile("app/A"));
         writeFile(e + ".tm", be32(5) + be32(1) + be32(2));
       },
       fatal("Damaged traced methods file")},
      {"negative count",
       [](const std::string&, const std::string& e) {
         writeFile(e + ".class", classFile("app/A"));
         writeFile(e + ".tm", be32(-1));
       },
       fatal("Damaged traced methods file")},
      {"count cut short",
       [](const std::string&, const std::string& e) {
         writeFile(e + ".class", classFile("app/A"));
         writeFile(e + ".tm", std::string(2, '\0'));
       },
       fatal("Damaged traced methods file")},
      {"missing traced methods",
       [](const std::string&, const std::string& e) {
         writeFile(e + ".class", classFile("app/A"));
       },
       fatal("Could not open traced methods file")},
      {"existence test fails",
       [ws](const std::string& dir, const std::string&) {
         std::string loop = dir + "/" + prefixOf(ws);
         ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
       },
       [](const std::string& e) {
         return "FATAL IO ERROR, ABORTING: " + e + ".class: Too many levels of symbolic links\n";
       }},
      // Not regular files: opened without blocking and refused, never read.
      {"a FIFO as the class file",
       [](const std::string&, const std::string& e) {
         writeFile(e + ".tm", be32(0));
         ASSERT_EQ(mkfifo((e + ".class").c_str(), 0666), 0);
       },
       fatal("Could not open class file")},
      {"a FIFO as the traced methods file",
       [](const std::string&, const std::string& e) {
         writeFile(e + ".class", classFile("app/A"));
         ASSERT_EQ(mkfifo((e + ".tm").c_str(), 0666), 0);
       },
       fatal("Could not open traced methods file")},
      {"a directory as the class file",
       [](const std::string&, const std::string& e) {
         writeFile(e + ".tm", be32(0));
         ASSERT_EQ(mkdir((e + ".class").c_str(), 0777), 0);
       },
       fatal("Could not open class file")},
      {"a directory as the traced methods file",
       [](const std::string&, const std::string& e) {
         writeFile(e + ".class", classFile("app/A"));
         ASSERT_EQ(mkdir((e + ".tm").c_str(), 0777), 0);
       },
       fatal("Could not open traced methods file")},
      {"directory cannot be made",
       [ws](const std::string& dir, const std::string&) { writeFile(dir + "/" + prefixOf(ws), "file"); },
       [](const std::string&) { return std::string("FATAL IO ERROR, ABORTING: Error in mkdirs: Not a directory\n"); }},
  };
  for (const auto& c : cases) {
    TempDir dirDir("zev-core");
    std::string dir = dirDir.path();
    std::string entry = entryOf(dir, ws, "app/A", klass("app/A"));
    c.prepare(dir, entry);
    Counting collector;
    ScriptedCollector sc(collector.script(workingSetOf(ws)));
    auto r = runInChild(
        [&] {
          connectAgent(sc, "0", dir.c_str());
          loadClass("app/A", klass("app/A"));
          endAsTheVmDoes();
        },
        20000);
    EXPECT_FALSE(r.timedOut) << c.what;
    EXPECT_EQ(r.status, 255) << c.what << describe(r);
    EXPECT_EQ(r.err, c.err(entry)) << c.what;
  }
}

// A reader racing a writer that keeps replacing the same entry sees the whole of one version
// each time, never a mix or a short file.
TEST(Cache, ReadersNeverSeeAPartialEntry) {
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  propVerbose = 0;
  propCachePath = dir.c_str();
  classCachePrefix = "0123456789abcdef0123456789abcdef";
  CachePaths paths = cachePaths("app/Big", md5Hex("big").c_str());
  const std::vector<int32_t> ids = {1, 2, 3};
  std::string versions[2] = {classFile("app/Big", std::string(256 * 1024, 'a')),
                             classFile("app/Big", std::string(256 * 1024, 'b'))};
  const size_t size = versions[0].size();
  ASSERT_TRUE(mkdirs(paths.classFile));
  std::atomic<bool> done{false};
  std::atomic<int> hits{0};
  std::thread writer([&] {
    // At least 300 stores, and on until the reader has had hits while they ran.
    for (int i = 0; i < 300 || (hits.load() < 10 && i < 100000); ++i) {
      const std::string& v = versions[i % 2];
      boost::recursive_mutex::scoped_lock lock(loadMutex);
      cacheStore("app/Big", paths, reinterpret_cast<const unsigned char*>(v.data()),
                 static_cast<int32_t>(v.size()), ids);
    }
    done = true;
  });
  while (!done) {
    jint length = 0;
    unsigned char* bytes = nullptr;
    std::vector<int32_t> got;
    if (!cacheLookup("app/Big", paths, &length, &bytes, vmAllocate, got)) continue;
    ++hits;
    ASSERT_EQ(static_cast<size_t>(length), size);
    std::string seen(reinterpret_cast<char*>(bytes), size);
    std::free(bytes);
    ASSERT_TRUE(seen == versions[0] || seen == versions[1]);
    ASSERT_EQ(got, ids);
  }
  writer.join();
  EXPECT_GE(hits.load(), 10);
  jint length = 0;
  unsigned char* bytes = nullptr;
  std::vector<int32_t> got;
  ASSERT_TRUE(cacheLookup("app/Big", paths, &length, &bytes, vmAllocate, got));
  std::string last(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
  std::free(bytes);
  EXPECT_TRUE(last == versions[0] || last == versions[1]);
  EXPECT_EQ(listFiles(dir).size(), 2u);
  RecordProperty("hitsWhileWriting", hits.load());
}

// The directory of an entry, made and locked as another store's would be (a lock of its own
// open file, so that it holds against this process's stores too); unlocked when destroyed.
struct LockedDirectory {
  int fd = -1;
  explicit LockedDirectory(const std::string& entry) {
    const std::string directory = entry.substr(0, entry.rfind('/'));
    writeFile(directory + "/Other.class", "");
    fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
  }
  void unlock() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~LockedDirectory() { unlock(); }
};

// A class loaded again while its store still waits in the queue is answered from the queue as
// the cache would answer it (bytes, ids, lines), without a second request; the store then
// writes the copy it took, though the VM's buffer was freed long before.
TEST(CacheWriter, AClassWhoseStoreIsStillQueuedIsServedFromTheQueue) {
  TempDir dirDir("zev-core");
  const std::string dir = dirDir.path();
  const std::string a = entryOf(dir, "[+app/**]", "app/A", klass("app/A"));
  const std::string empty = entryOf(dir, "[+app/**]", "app/Empty", klass("app/Empty"));
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  auto r = runInChild([&] {
    connectAgent(sc, "2", dir.c_str());
    LockedDirectory locked(a);  // a store waits up to a second for it
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, instrumented("app/A")) << round;
      EXPECT_FALSE(loadClass("app/Empty", klass("app/Empty")).replaced) << round;
    }
    EXPECT_FALSE(exists(a + ".class"));
    EXPECT_EQ(tmpTracedMethods, (std::vector<int32_t>{4, -5, 4, -5}));
    locked.unlock();
    endAsTheVmDoes();
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(collector.requests->load(), 2);
  EXPECT_EQ(readFile(a + ".class"), instrumented("app/A"));
  EXPECT_EQ(readFile(a + ".tm"), be32(2) + be32(4) + be32(-5));
  EXPECT_EQ(readFile(empty + ".class"), "");
  const std::string out = splitStoreLines(r.out).first;
  EXPECT_NE(out.find("Looking for " + a + ".class\nInstrumented: app/A\n"
                     "Class definition uploaded from cache.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(out.find("Looking for " + empty + ".class\nUsing original\n"), std::string::npos)
      << r.out;
}

// A store that fails on the writer's thread ends the process as one on the loading thread
// would, the same line and status, while the program runs on.
TEST(CacheWriter, AStoreFailingOnTheWriterEndsTheRunningProcess) {
  TempDir dirDir("zev-core");
  const std::string dir = dirDir.path();
  const std::string ws = "[+app/** +bad/**]";
  // The first store waits about a second for a directory another process holds, so the store
  // that fails comes well after the loads have returned, however quickly it fails.
  LockedDirectory locked(entryOf(dir, ws, "app/A", klass("app/A")));
  writeFile(dir + "/" + prefixOf(ws) + "/bad", "a file where the directory goes");
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf(ws)));
  auto r = runInChild(
      [&] {
        connectAgent(sc, "0", dir.c_str());
        EXPECT_EQ(loadClass("app/A", klass("app/A")).bytes, instrumented("app/A"));
        EXPECT_EQ(loadClass("bad/X", klass("bad/X")).bytes, instrumented("bad/X"));
        std::printf("loaded\n");
        std::fflush(stdout);
        for (int i = 0; i < 1000; ++i) usleep(10 * 1000);
        std::printf("ran on\n");
      },
      20000);
  EXPECT_EQ(r.status, 255) << describe(r);
  EXPECT_EQ(r.err, "FATAL IO ERROR, ABORTING: Error in mkdirs: Not a directory\n");
  EXPECT_NE(r.out.find("loaded\n"), std::string::npos);
  EXPECT_EQ(r.out.find("ran on"), std::string::npos);
}

// VM death waits for the queue a bounded time: stores stuck on a directory that another
// process keeps locked do not hold the exit. After that wait the VM ends the process, so a
// store that fails later must not end it too: the run ends as the program does.
TEST(CacheWriter, VmDeathWaitsABoundedTimeAndTheWriterEndsNothingAfterIt) {
  TempDir dirDir("zev-core");
  const std::string dir = dirDir.path();
  const std::string ws = "[+app/** +bad/**]";
  LockedDirectory locked(entryOf(dir, ws, "app/A0", klass("app/A0")));
  writeFile(dir + "/" + prefixOf(ws) + "/bad", "a file where the directory goes");
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf(ws)));
  auto r = runInChild(
      [&] {
        connectAgent(sc, "1", dir.c_str());
        // Four stores of about a second each (the lock's wait), then one that fails.
        for (const char* name : {"app/A0", "app/A1", "app/A2", "app/A3", "bad/X"})
          EXPECT_TRUE(loadClass(name, klass(name)).replaced) << name;
        endAsTheVmDoes();
        std::printf("exit went on\n");
        std::fflush(stdout);
        for (int i = 0; i < 300; ++i) usleep(10 * 1000);  // the failing store comes meanwhile
        std::printf("ran on\n");
      },
      30000);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(" cache entries were not written before the exit.\nexit went on\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ran on\n"), std::string::npos) << r.out;
  EXPECT_EQ(collector.requests->load(), 5);
}

// A child of fork has no writer thread: its own stores start one, and are written.
TEST(CacheWriter, AForkChildWritesItsOwnStores) {
  TempDir dirDir("zev-core");
  const std::string dir = dirDir.path();
  Counting collector;
  ScriptedCollector sc(collector.script(workingSetOf("[+app/**]")));
  const std::string b = entryOf(dir, "[+app/**]", "app/B", klass("app/B"));
  auto r = runInChild([&] {
    connectAgent(sc, "0", dir.c_str());
    loadClass("app/A", klass("app/A"));  // the writer runs
    pid_t pid = fork();
    if (pid == 0) {
      const CachePaths paths = cachePaths("app/B", md5Hex(klass("app/B")).c_str());
      const std::string bytes = instrumented("app/B");
      cacheStoreLater("app/B", paths, reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int32_t>(bytes.size()), {3});
      _exit(cacheWriterWait(10000) ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    endAsTheVmDoes();
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(readFile(b + ".class"), instrumented("app/B"));
  EXPECT_EQ(readFile(b + ".tm"), be32(1) + be32(3));
  EXPECT_EQ(listFiles(dir).size(), 4u);
}

}  // namespace
}  // namespace coretest
