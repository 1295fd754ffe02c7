// The cache's pack read from arbitrary bytes. A sound pack of three entries (instrumented bytes
// with ids, the class's own bytes with an id, an empty entry) is written once by the agent's
// own writer over a layout made for it. Byte 0 of each input chooses what is read: even, the
// sound pack with the input's edits (offset, value pairs); odd, the input itself as the pack.
// Bit 1 then fixes the header's and the index's checksums, so that the reading goes past them.
// Every class is looked up with its own bytes and with bytes differing in one place; then the
// pack is rewritten from what of it is still sound and read again. Whatever is served must be
// exactly what the layout holds for those very bytes: anything else is a fault.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cachepack.h"
#include "core/internal.h"
#include "support/md5.h"
#include "tests/fixtures/classfile.h"
#include "tests/fuzz/fuzz_common.h"

jlong agentimplGetObjectId(JNIEnv*, jobject) { return 0; }

namespace {

struct Class {
  std::string name;
  std::string bytes;   // as the VM hands them over
  std::string served;  // empty: the class keeps its own bytes
  std::vector<int32_t> ids;
  CachePaths paths;
};

std::vector<Class> classes;
std::string packPath;
std::string soundPack;

uint64_t le64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
void put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
uint64_t hash(const std::string& b, size_t from, size_t n) {
  return cachePackHash(reinterpret_cast<const unsigned char*>(b.data()) + from, n);
}

std::string readAll(const std::string& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}
void writeAll(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void setUp() {
  fatalHook = fuzz::throwFatal;
  propVerbose = 0;
  char dir[] = "/tmp/zev-fuzz-pack.XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  propCachePath = strdup(dir);
  classCachePrefix = "0123456789abcdef0123456789abcdef";
  classes = {{"app/Inst", "\xCA\xFE\xBA\xBE" "app/Inst" + std::string(40, 'x'),
              fixtures::classFile("app/Inst", "instrumented"), {4, -5}, {}},
             {"app/Own", fixtures::classFile("app/Own", "own"), "", {9}, {}},
             {"app/Empty", "\xCA\xFE\xBA\xBE" "app/Empty", "", {}, {}}};
  for (Class& c : classes) {
    unsigned char digest[16];
    char text[33];
    md5_buffer(c.bytes.data(), static_cast<unsigned int>(c.bytes.size()), digest);
    md5_sig_to_string(digest, text, sizeof text);
    c.paths = cachePaths(c.name.c_str(), text);
    if (c.name == "app/Empty") cacheStoreEmpty(c.paths);
    else if (c.served.empty()) cacheStore(c.name.c_str(), c.paths, u(c.bytes), static_cast<int32_t>(c.bytes.size()), c.ids);
    else cacheStore(c.name.c_str(), c.paths, u(c.served), static_cast<int32_t>(c.served.size()), c.ids);
  }
  // The writer packs only class files older than its own temporary file.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const Class& c : classes)
    cachePackNote(c.name.c_str(), c.paths, u(c.bytes), static_cast<int32_t>(c.bytes.size()), c.name == "app/Own");
  cachePackWrite();
  packPath = cachePackPath();
  soundPack = readAll(packPath);
  if (soundPack.empty()) std::abort();
  cachePackForget(true);
}

// Looks every class up in the pack now at packPath; the count served.
size_t lookUpAll() {
  size_t served = 0;
  for (const Class& c : classes) {
    for (int variant = 0; variant < 2; ++variant) {
      std::string bytes = c.bytes;
      if (variant == 1) bytes[bytes.size() / 2] ^= 1;
      std::unique_ptr<unsigned char[]> out;
      int32_t size = -1;
      std::vector<int32_t> ids;
      char digest[33];
      if (!cachePackLookup(c.name.c_str(), u(bytes), static_cast<int32_t>(bytes.size()), digest,
                           out, size, ids))
        continue;
      if (variant == 1) std::abort();  // bytes that are no entry's
      if (c.paths.classFile.find(std::string(digest) + ".class") == std::string::npos) std::abort();
      if (size != static_cast<int32_t>(c.served.size()) || ids != c.ids) std::abort();
      if (size > 0 && std::memcmp(out.get(), c.served.data(), c.served.size()) != 0) std::abort();
      ++served;
    }
  }
  return served;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (classes.empty()) setUp();
  std::string pack;
  if ((data[0] & 1) == 0) {
    pack = soundPack;
    for (size_t at = 1; at + 3 <= size; at += 3) {
      const size_t offset = (size_t{data[at]} << 8 | data[at + 1]) % pack.size();
      pack[offset] = static_cast<char>(data[at + 2]);
    }
  } else {
    pack.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  if ((data[0] & 2) != 0 && pack.size() >= 128) {
    const uint64_t index = le64(pack, 24);
    if (index <= pack.size()) put64(pack, 48, hash(pack, static_cast<size_t>(index), pack.size() - static_cast<size_t>(index)));
    put64(pack, 120, hash(pack, 0, 120));
  }
  writeAll(packPath, pack);
  try {
    if (lookUpAll() != classes.size() && pack == soundPack) std::abort();
    // What the writer keeps of it must be as sound.
    cachePackWrite();
    cachePackForget(true);
    lookUpAll();
  } catch (const fuzz::Fatal& fatal) {
    if (!fuzz::wellFormedFatal(fatal.line)) std::abort();
  }
  cachePackForget(true);
  return 0;
}
