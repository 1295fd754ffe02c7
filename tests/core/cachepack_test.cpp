// The cache's pack: the entries of a configuration in one file beside the cache's layout,
// written at VM death. A pack hit serves what the layout serves; an entry changed in the layout
// afterwards is never served from it; a damaged pack falls back to the layout and is written
// again; a pack is written only when entries are new.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "core/cachewriter.h"
#include "tests/core/core_fixture.h"
#include "tests/fixtures/classfile.h"

namespace coretest {
namespace {

using fixtures::be32;
using fixtures::classFile;
using fixtures::runInChild;

// As in cache_test.cpp: a class's bytes as the VM hands them over, and what the collector of
// these tests answers for it.
std::string klass(const std::string& name) { return "\xCA\xFE\xBA\xBE" + name + std::string(40, 'x'); }
std::string instrumented(const std::string& name) { return classFile(name, "instrumented"); }

// The pack: the entries of a configuration in one file beside the layout, written at VM death.
std::string packOf(const std::string& dir, const std::string& workingSet) {
  return dir + "/" + prefixOf(workingSet) + ".v2.pack";
}

// The classes of the pack's tests, and what the collector answers for each: instrumented with
// ids, instrumented without, declined (an empty entry), and left alone with an id (an entry of
// the class's own bytes).
struct PackClass {
  const char* name;
  std::string bytes;     // as the VM hands them over
  std::string served;    // what the VM defines
  std::vector<int32_t> ids;
};
std::vector<PackClass> packClasses() {
  return {{"app/A$1", klass("app/A$1"), instrumented("app/A$1"), {4, -5}},
          {"app/NoIds", klass("app/NoIds"), instrumented("app/NoIds"), {}},
          {"app/Empty", klass("app/Empty"), klass("app/Empty"), {}},
          {"app/Left", classFile("app/Left", "own"), classFile("app/Left", "own"), {9}}};
}

ScriptedCollector::Script packCollector(std::shared_ptr<std::atomic<int>> requests) {
  return serving(workingSetOf("[+app/**]"), [requests](const Peer::Request& r) {
    ++*requests;
    Peer::Reply reply;
    if (r.name == "app/Empty") return reply;
    reply.bytes = r.name == "app/Left" ? r.bytes : instrumented(r.name);
    reply.length = static_cast<int32_t>(reply.bytes.size());
    if (r.name == "app/A$1") reply.ids = {4, -5};
    if (r.name == "app/Left") reply.ids = {9};
    return reply;
  });
}

struct PackRun {
  fixtures::ChildResult r;
  int requests = 0;
  size_t fromPack = 0;  // lookups the pack served
};

// One agent on dir at verbosity 3: loads the classes (each checked against what it must be),
// then exits as at VM death.
PackRun packRun(const std::string& dir, const std::vector<PackClass>& classes,
                const std::string& verbose = "3") {
  auto requests = std::make_shared<std::atomic<int>>(0);
  ScriptedCollector sc(packCollector(requests));
  PackRun run;
  run.r = runInChild([&] {
    connectAgent(sc, verbose.c_str(), dir.c_str());
    std::vector<int32_t> ids;
    for (const PackClass& c : classes) {
      EXPECT_EQ(loadClass(c.name, c.bytes).bytes, c.served) << c.name;
      ids.insert(ids.end(), c.ids.begin(), c.ids.end());
    }
    EXPECT_EQ(tmpTracedMethods, ids);
    agentVMDeath(nullptr);
  });
  run.requests = requests->load();
  for (size_t at = run.r.out.find("Found in the cache pack.\n"); at != std::string::npos;
       at = run.r.out.find("Found in the cache pack.\n", at + 1))
    ++run.fromPack;
  return run;
}

struct FileId {
  ino_t ino = 0;
  timespec mtime{};
  bool operator==(const FileId& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
FileId fileId(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim};
}

// Stores, then a run that finds the entries in the layout and packs them (a class file stored
// in the same clock tick as the pack is begun waits for the next run).
void fillPack(const std::string& dir, const std::vector<PackClass>& classes) {
  for (int run = 0; run < 2; ++run) {
    PackRun r = packRun(dir, classes, "0");
    ASSERT_EQ(r.r.status, 0) << describe(r.r);
  }
  ASSERT_TRUE(exists(packOf(dir, "[+app/**]")));
}

TEST(CachePack, ServesWhatTheLayoutServesAndIsRewrittenOnlyForNewEntries) {
  TempDir dirDir("zev-core");
  const std::string dir = dirDir.path();
  const std::vector<PackClass> classes = packClasses();
  fillPack(dir, classes);
  const std::string pack = packOf(dir, "[+app/**]");
  const FileId written = fileId(pack);

  // Every entry from the pack, with the lines of a hit in the layout, and on several threads.
  const std::string a = entryOf(dir, "[+app/**]", "app/A_1", klass("app/A$1"));
  auto requests = std::make_shared<std::atomic<int>>(0);
  ScriptedCollector sc(packCollector(requests));
  auto r = runInChild([&] {
    connectAgent(sc, "3", dir.c_str());
    for (const PackClass& c : classes) EXPECT_EQ(loadClass(c.name, c.bytes).bytes, c.served);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round)
          for (const PackClass& c : classes) EXPECT_EQ(loadClass(c.name, c.bytes).bytes, c.served);
      });
    for (auto& t : threads) t.join();
    std::multiset<int32_t> ids(tmpTracedMethods.begin(), tmpTracedMethods.end());
    EXPECT_EQ(ids.count(4), 161u);
    EXPECT_EQ(ids.count(-5), 161u);
    EXPECT_EQ(ids.count(9), 161u);
    EXPECT_EQ(ids.size(), 3 * 161u);
    agentVMDeath(nullptr);
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(requests->load(), 0);
  EXPECT_EQ(r.err, "");
  size_t found = 0;
  for (size_t at = r.out.find("Found in the cache pack.\n"); at != std::string::npos;
       at = r.out.find("Found in the cache pack.\n", at + 1))
    ++found;
  EXPECT_EQ(found, 4u * 161);
  EXPECT_NE(r.out.find("Looking for " + a + ".class\nFound in the cache pack.\n"
                       "Instrumented: app/A$1\nClass definition uploaded from cache.\n"),
            std::string::npos);
  const std::string empty = entryOf(dir, "[+app/**]", "app/Empty", klass("app/Empty"));
  EXPECT_NE(r.out.find("Looking for " + empty + ".class\nFound in the cache pack.\nUsing original\n"),
            std::string::npos);
  EXPECT_TRUE(fileId(pack) == written) << "nothing was new, yet the pack was written";
  EXPECT_EQ(listFiles(dir).size(), 8u);  // the layout's seven files and the pack

  // A new class: the pack is written again, with it and the entries it had.
  std::vector<PackClass> more = classes;
  more.push_back({"app/B", klass("app/B"), instrumented("app/B"), {}});
  PackRun withNew = packRun(dir, more);
  ASSERT_EQ(withNew.r.status, 0) << describe(withNew.r);
  EXPECT_EQ(withNew.requests, 1);
  EXPECT_EQ(withNew.fromPack, 4u);
  PackRun inLayout = packRun(dir, more);  // B in the layout now (stored a clock tick before)
  ASSERT_EQ(inLayout.r.status, 0) << describe(inLayout.r);
  EXPECT_EQ(inLayout.requests, 0);
  EXPECT_FALSE(fileId(pack) == written);
  PackRun after = packRun(dir, more);
  ASSERT_EQ(after.r.status, 0) << describe(after.r);
  EXPECT_EQ(after.requests, 0);
  EXPECT_EQ(after.fromPack, 5u);
}

// An entry that a store replaces, or that is changed or removed by hand, after the pack was
// written is served as the layout holds it now.
TEST(CachePack, AnEntryChangedInTheLayoutIsNotServedFromThePack) {
  struct Case {
    const char* what;
    std::function<void(const std::string& entry)> change;
    std::string served;
    std::vector<int32_t> ids;
    int requests;
  };
  const std::string other = classFile("app/A$1", "other");
  const std::string sameSize = classFile("app/A$1", "INSTRUMENTED");
  ASSERT_EQ(sameSize.size(), instrumented("app/A$1").size());
  const Case cases[] = {
      {"replaced as a store replaces it",
       [&](const std::string& e) {
         writeFile(e + ".tm.new", be32(1) + be32(77));
         writeFile(e + ".class.new", other);
         ASSERT_EQ(::unlink((e + ".class").c_str()), 0);
         ASSERT_EQ(::rename((e + ".tm.new").c_str(), (e + ".tm").c_str()), 0);
         ASSERT_EQ(::rename((e + ".class.new").c_str(), (e + ".class").c_str()), 0);
       },
       other, {77}, 0},
      {"rewritten in place, same size",
       [&](const std::string& e) {
         int fd = ::open((e + ".class").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, sameSize.data(), sameSize.size()),
                   static_cast<ssize_t>(sameSize.size()));
         ::close(fd);
       },
       sameSize, {4, -5}, 0},
      {"removed", [](const std::string& e) { ASSERT_EQ(::unlink((e + ".class").c_str()), 0); },
       instrumented("app/A$1"), {4, -5}, 1},
      {"removed with its directory",
       [](const std::string& e) {
         fixtures::runProgram({"/bin/rm", "-rf", e.substr(0, e.find_last_of('/'))});
       },
       instrumented("app/A$1"), {4, -5}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dirDir("zev-core");
    const std::string dir = dirDir.path();
    fillPack(dir, packClasses());
    c.change(entryOf(dir, "[+app/**]", "app/A_1", klass("app/A$1")));
    PackRun run = packRun(dir, {{"app/A$1", klass("app/A$1"), c.served, c.ids}});
    ASSERT_EQ(run.r.status, 0) << describe(run.r);
    EXPECT_EQ(run.fromPack, 0u);
    EXPECT_EQ(run.requests, c.requests);
    EXPECT_EQ(run.r.err, "");
    // The next pack holds the entry as it is now (one stored by this run waits a run more).
    ASSERT_EQ(packRun(dir, {{"app/A$1", klass("app/A$1"), c.served, c.ids}}).r.status, 0);
    PackRun again = packRun(dir, {{"app/A$1", klass("app/A$1"), c.served, c.ids}});
    ASSERT_EQ(again.r.status, 0) << describe(again.r);
    EXPECT_EQ(again.fromPack, 1u);
    EXPECT_EQ(again.requests, 0);
  }
}

// The run that stores an entry packs it as it stored it, without reading it back; an entry that
// another process replaced in the layout before the exit is packed as the layout holds it then.
TEST(CachePack, TheStoringRunPacksWhatTheLayoutHoldsAtItsExit) {
  TempDir dirDir("zev-core");
  const std::string dir = dirDir.path();
  const std::vector<PackClass> classes = packClasses();
  const std::string a = entryOf(dir, "[+app/**]", "app/A_1", klass("app/A$1"));
  const std::string other = classFile("app/A$1", "other");
  auto requests = std::make_shared<std::atomic<int>>(0);
  ScriptedCollector sc(packCollector(requests));
  auto r = runInChild([&] {
    connectAgent(sc, "0", dir.c_str());
    for (const PackClass& c : classes) EXPECT_EQ(loadClass(c.name, c.bytes).bytes, c.served);
    ASSERT_TRUE(cacheWriterWait(10000));
    // As another process's store replaces it.
    writeFile(a + ".tm.new", be32(1) + be32(77));
    writeFile(a + ".class.new", other);
    ASSERT_EQ(::unlink((a + ".class").c_str()), 0);
    ASSERT_EQ(::rename((a + ".tm.new").c_str(), (a + ".tm").c_str()), 0);
    ASSERT_EQ(::rename((a + ".class.new").c_str(), (a + ".class").c_str()), 0);
    usleep(50 * 1000);  // the class files a clock tick older than the pack
    agentVMDeath(nullptr);
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(requests->load(), 4);
  ASSERT_TRUE(exists(packOf(dir, "[+app/**]")));

  std::vector<PackClass> now = classes;
  now[0].served = other;
  now[0].ids = {77};
  PackRun next = packRun(dir, now);
  ASSERT_EQ(next.r.status, 0) << describe(next.r);
  EXPECT_EQ(next.requests, 0);
  EXPECT_EQ(next.fromPack, now.size());
}

// A pack that is damaged, cut short or no pack at all serves nothing: every entry comes from
// the layout, one line says so, and the pack is written again at the end of the run.
TEST(CachePack, ADamagedPackFallsBackToTheLayoutAndIsWrittenAgain) {
  struct Case {
    const char* what;
    std::function<void(const std::string& pack)> damage;
    bool entriesBefore;  // entries looked up before the damage is met may come from the pack
  };
  auto flip = [](const std::string& pack, long fromEnd, long fromStart) {
    std::string bytes = readFile(pack);
    const size_t at = fromEnd > 0 ? bytes.size() - static_cast<size_t>(fromEnd)
                                  : static_cast<size_t>(fromStart);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    writeFile(pack, bytes);
  };
  const Case cases[] = {
      {"cut in half",
       [](const std::string& p) {
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(readFile(p).size() / 2)), 0);
       },
       false},
      {"a byte of the header", [&](const std::string& p) { flip(p, 0, 20); }, false},
      {"a byte of the index", [&](const std::string& p) { flip(p, 3, 0); }, false},
      // Still a class file of its name: only the entry's checksum tells.
      {"a byte of an entry's class bytes",
       [&](const std::string& p) {
         const size_t at = readFile(p).find("instrumented");
         ASSERT_NE(at, std::string::npos);
         flip(p, 0, static_cast<long>(at + 2));
       },
       true},
      // The copy of the class's bytes that a hit is compared with.
      {"a byte of an entry's class bytes as the VM hands them over",
       [&](const std::string& p) {
         const size_t at = readFile(p).find(klass("app/A$1"));
         ASSERT_NE(at, std::string::npos);
         flip(p, 0, static_cast<long>(at + 12));
       },
       true},
      {"empty", [](const std::string& p) { writeFile(p, ""); }, false},
      {"another kind of file", [](const std::string& p) { writeFile(p, std::string(4096, 'z')); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dirDir("zev-core");
    const std::string dir = dirDir.path();
    const std::vector<PackClass> classes = packClasses();
    fillPack(dir, classes);
    const std::string pack = packOf(dir, "[+app/**]");
    c.damage(pack);
    PackRun run = packRun(dir, classes);
    ASSERT_EQ(run.r.status, 0) << describe(run.r);
    EXPECT_EQ(run.requests, 0);
    if (c.entriesBefore) EXPECT_LT(run.fromPack, classes.size());
    else EXPECT_EQ(run.fromPack, 0u);
    EXPECT_EQ(run.r.err, "");
    EXPECT_NE(run.r.out.find("[ZEV] The cache pack " + pack +
                             " is damaged; its entries are read from the cache directory.\n"),
              std::string::npos)
        << run.r.out;
    PackRun again = packRun(dir, classes);
    ASSERT_EQ(again.r.status, 0) << describe(again.r);
    EXPECT_EQ(again.fromPack, classes.size());
    EXPECT_EQ(again.r.err, "");
  }
}

// A hit needs the VM's bytes to be the very bytes the pack copied: other bytes of the same class
// name and length are looked up by their MD5, in the layout, whether their hash differs or the
// pack's record claims it for them.
TEST(CachePack, ServesAnEntryOnlyForTheBytesItCopied) {
  std::string other = klass("app/A$1");
  other.back() = 'y';
  auto le64 = [](const std::string& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  auto put64 = [](std::string& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  auto hash = [](const std::string& b, size_t from, size_t n) {
    return cachePackHash(reinterpret_cast<const unsigned char*>(b.data()) + from, n);
  };
  struct Case {
    const char* what;
    bool forged;  // the pack's one record made to claim the other bytes' hash
    size_t fromPack;
  };
  const Case cases[] = {{"other bytes, another hash", false, 1}, {"other bytes, the same hash", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dirDir("zev-core");
    const std::string dir = dirDir.path();
    const PackClass a{"app/A$1", klass("app/A$1"), instrumented("app/A$1"), {4, -5}};
    fillPack(dir, {a});
    const std::string pack = packOf(dir, "[+app/**]");
    if (c.forged) {
      std::string bytes = readFile(pack);
      ASSERT_EQ(le64(bytes, 16) & 0xffffffffu, 1u);  // one record, first in the index
      const size_t index = static_cast<size_t>(le64(bytes, 24));
      put64(bytes, index, hash(other, 0, other.size()));
      put64(bytes, 48, hash(bytes, index, bytes.size() - index));
      put64(bytes, 120, hash(bytes, 0, 120));
      writeFile(pack, bytes);
    }
    // The other bytes first, then the copied ones.
    PackRun run = packRun(dir, {{"app/A$1", other, instrumented("app/A$1"), {4, -5}}, a});
    ASSERT_EQ(run.r.status, 0) << describe(run.r);
    EXPECT_EQ(run.requests, 1);  // the other bytes have no entry in the layout
    EXPECT_EQ(run.fromPack, c.fromPack);
    EXPECT_EQ(run.r.err, "");
  }
}

}  // namespace
}  // namespace coretest
