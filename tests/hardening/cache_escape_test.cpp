// Class names that try to leave the cache directory, and links planted inside it: whatever the
// collector answers, nothing appears outside the cache directory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/cachewriter.h"
#include "tests/core/core_fixture.h"
#include "tests/fixtures/classfile.h"

namespace coretest {
namespace {

using fixtures::runInChild;

// Every path under root (directories and links included), relative to it, sorted.
std::vector<std::string> listAll(const std::string& root) {
  std::vector<std::string> out;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    out.push_back(fs::relative(it->path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string klass(const std::string& tag) { return "\xCA\xFE\xBA\xBE" + tag; }

// The collector's answer: a class file of the requested name, which the cache takes.
Peer::Reply instrumentedAs(const Peer::Request& r) {
  Peer::Reply reply;
  reply.bytes = fixtures::classFile(r.name, r.bytes);
  reply.length = static_cast<int32_t>(reply.bytes.size());
  reply.ids = {1};
  return reply;
}

Peer::Config everything() {
  Peer::Config c;
  c.workingSet = "[-none/*]";  // a class no step names takes the opposite of the first sign
  return c;
}

TEST(CacheEscape, HostileNamesCreateNothingOutsideTheCacheDirectory) {
  TempDir rootDir("zev-core");
  std::string root = rootDir.path();
  std::string cache = root + "/cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0777), 0);
  const std::string prefix = md5Hex("[-none/*]/db1");
  const std::vector<std::string> names = {
      "../Escape",
      "app/../../Escape",
      "app/../../../tmp/Escape",
      "/tmp/Absolute",
      "app\\..\\..\\Escape",
      "app//Empty",
      "app/./Dot",
      "app/",
      "..",
      std::string(65535, 'n'),
      "app/" + std::string(300, 'c') + "/Long",
      "app/" + std::string(200, 'c'),
      "app/Fine",
  };
  ScriptedCollector collector(serving(everything(), instrumentedAs));
  std::vector<std::string> before = listAll(root);
  auto r = runInChild([&] {
    connectAgent(collector, "0", cache.c_str());
    for (size_t i = 0; i < names.size(); ++i) loadClass(names[i].c_str(), klass(std::to_string(i)));
    // An empty name and a null one (a loader that names nothing) as well.
    loadClass("", klass("empty"));
    std::string bytes = klass("null");
    jint length = static_cast<jint>(bytes.size());
    auto* own = reinterpret_cast<unsigned char*>(&bytes[0]);
    unsigned char* out = own;
    agentClassFileLoadHook(nullptr, nullptr, length, own, &length, &out, vmAllocate);
    agentFlushCollector();  // as at VM death: the queued stores are written
  });
  ASSERT_EQ(r.status, 0) << describe(r);
  // Only the one sound name made an entry, inside the cache's prefix directory.
  std::vector<std::string> after = listAll(root);
  std::vector<std::string> created;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(created));
  const std::string entry = "cache/" + prefix + "/app/Fine." + md5Hex(klass("12"));
  EXPECT_EQ(created, (std::vector<std::string>{"cache/" + prefix, "cache/" + prefix + "/app",
                                               entry + ".class", entry + ".tm"}));
  // Nothing under the parent of the temporary root either.
  EXPECT_FALSE(exists(root + "/../Escape"));
  EXPECT_FALSE(exists("/tmp/Absolute"));
  std::filesystem::remove_all(root);
}

// A link inside the cache directory is never followed out of it. A link where an entry's file
// would go is replaced by the store, not written through; a linked directory makes the entry
// unreachable, which ends the process like any unreachable entry, before anything is read
// from behind the link or written there.
TEST(CacheEscape, ALinkPlantedInsideTheCacheIsNotFollowedOut) {
  TempDir rootDir("zev-core");
  std::string root = rootDir.path();
  std::string cache = root + "/cache", outside = root + "/outside";
  const std::string prefix = md5Hex("[-none/*]/db1");
  ASSERT_EQ(mkdir(cache.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((cache + "/" + prefix).c_str(), 0777), 0);
  ASSERT_EQ(symlink(outside.c_str(), (cache + "/" + prefix + "/app").c_str()), 0);
  // A planted entry behind the linked directory.
  std::string planted = klass("planted");
  std::string plantedEntry = "Planted." + md5Hex(planted);
  writeFile(outside + "/" + plantedEntry + ".class", "FROM OUTSIDE");
  writeFile(outside + "/" + plantedEntry + ".tm", fixtures::be32(0));
  // A dangling link as an entry's class file.
  std::string leaf = klass("leaf");
  std::string leafFile = cache + "/" + prefix + "/lib/Leaf." + md5Hex(leaf) + ".class";
  ASSERT_EQ(mkdir((cache + "/" + prefix + "/lib").c_str(), 0777), 0);
  ASSERT_EQ(symlink((outside + "/leaf.class").c_str(), leafFile.c_str()), 0);

  ScriptedCollector collector(serving(everything(), instrumentedAs));
  std::vector<std::string> before = listAll(outside);
  auto r = runInChild([&] {
    connectAgent(collector, "0", cache.c_str());
    Loaded l = loadClass("lib/Leaf", leaf);
    const bool instrumented = l.bytes == fixtures::classFile("lib/Leaf", leaf);
    std::printf("leaf %s\n", instrumented ? "instrumented" : "as it came");
    ASSERT_TRUE(cacheWriterWait(10000));  // its store is on disk before the process ends
    loadClass("app/Planted", planted);
    std::printf("survived\n");
  });
  EXPECT_EQ(r.status, 255) << describe(r);
  EXPECT_EQ(r.err, "FATAL IO ERROR, ABORTING: " + cache + "/" + prefix + "/app/" + plantedEntry +
                       ".class: Too many levels of symbolic links\n");
  EXPECT_NE(r.out.find("leaf instrumented\n"), std::string::npos) << describe(r);
  EXPECT_EQ(r.out.find("survived"), std::string::npos);
  EXPECT_EQ(listAll(outside), before);
  EXPECT_EQ(readFile(outside + "/" + plantedEntry + ".class"), "FROM OUTSIDE");
  // The store put a real file where the link was.
  struct stat st;
  ASSERT_EQ(lstat(leafFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace coretest
