// The cache's pack (see cachepack.h for what it is for).
//
// The file: a header, the entries' data (each the bytes the VM handed over for the class, then
// its class file's bytes unless they are those same bytes, then the ids as in a traced-methods
// file without its count), and at the end the index: one fixed-size record per entry, sorted by
// a hash of pieces of the VM's bytes (sampleHash), then the class names. All numbers are
// little-endian. The header carries the configuration prefix, the index's place and checksum
// and a checksum of its own; each record carries the checksums of its data. The first lookup
// reads the header and the index; a hit is then one stat and one read of the entry's data, with
// `pread` from a descriptor kept open. The data is not mapped: a pack cut short by someone while
// mapped would raise SIGBUS in the program, and bytes changed under a mapping could differ
// between their check and their use. Nor is it read whole at the start: on this machine one
// read of Hello World's 2.7 MB cost as much as a read per class.
//
// Why no digest is computed on a hit. The layout's key is the MD5 of the VM's bytes; the pack
// keeps those bytes themselves. A lookup finds its candidates by class name, length and hash,
// and serves one only when the VM's bytes equal the pack's copy in full: no key is stronger
// than the bytes it stands for. The candidate's record then names the layout's entry (its
// digest, recorded when the entry was noted, from the MD5 the hook computed), whose class file
// is stat'ed as below. Only a lookup the pack cannot serve computes the MD5.
//
// When an entry may be served. A record holds the identity of the class file it copied: device,
// inode, size and change time (ctime, which no one can set back by hand). A hit stats the class
// file in the layout and serves the pack's copy only if all four are unchanged. Every store
// renames a new class file into place (a new inode, a new ctime), a write in place changes the
// ctime, and a removal leaves nothing to stat. The pack's writer creates its temporary file
// first and takes its ctime T, the file system's clock at that moment, then copies only class
// files changed before T: any later change of one of them gets a ctime of T or more, never the
// one recorded, however coarse the file system's clock. The traced-methods file is not stat'ed
// on a hit: the class file stands for the pair, as it does for a lookup in the layout (a store
// replaces the class file whenever it replaces the traced-methods file).
//
// Concurrency. Lookups take no lock: the first one reads the pack while the others meanwhile
// use the layout, and the pack, once published, is never changed or freed (its descriptor stays
// open; a later pack is a new file renamed over the name). Noted entries go on a lock-free list.
// The writer runs once, at VM death, and replaces the pack by a rename, so other processes see
// the old pack or the new one, never part of one.
#include "core/cachepack.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "core/cachefiles.h"
#include "core/internal.h"
#include "support/classname.h"
#include "support/md5.h"
#include "support/log.h"
#include "support/printable.h"

namespace {

constexpr char kMagic[8] = {'Z', 'E', 'V', 'P', 'A', 'C', 'K', '2'};
constexpr uint32_t kVersion = 2;
constexpr size_t kHeaderSize = 128;
constexpr size_t kRecordSize = 112;
constexpr size_t kDigestLength = 32;
// Bounds of what a pack holds: a pack larger than this would cost more to read than it saves.
constexpr uint64_t kMaxDataBytes = 64ull << 20;
constexpr uint32_t kMaxEntries = 100000;
constexpr uint32_t kMaxIds = 1u << 20;
constexpr uint64_t kMaxNameBytes = 32ull << 20;
constexpr size_t kKeptReadBytes = 256 * 1024;

// The checksum reads words: a plain load where the machine is little-endian.
uint64_t get64(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
#else
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
#endif
}
uint32_t get32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// A 64-bit hash, four lanes wide so that it runs at memory speed: the checksum against damage,
// and what finds a class's candidate entry (never what serves it: the bytes are compared).
uint64_t checksum(const unsigned char* p, size_t n) {
  constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full,
                     k3 = 0x165667B19E3779F9ull, k4 = 0x85EBCA77C2B2AE63ull;
  uint64_t lane[4] = {k1 + k2, k2, 0, 0 - k1};
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; ++l) lane[l] = rotl(lane[l] + get64(p + i + 8 * l) * k2, 31) * k1;
  uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
  h ^= static_cast<uint64_t>(n) * k4;
  for (; i + 8 <= n; i += 8) h = rotl(h ^ (get64(p + i) * k2), 27) * k1 + k4;
  for (; i < n; ++i) h = rotl(h ^ (p[i] * k3), 11) * k1;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  return h ^ (h >> 32);
}

// What finds a class's candidates in the index: the length and three 64-byte pieces of the
// bytes (the start, the middle, the end). Only the comparison in full serves an entry, so this
// need not see every byte: two versions of a class alike in these pieces cost a comparison
// each, never a wrong hit.
constexpr size_t kSampleBytes = 64;
uint64_t sampleHash(const unsigned char* p, size_t n) {
  if (n <= 3 * kSampleBytes) return checksum(p, n);
  unsigned char sample[3 * kSampleBytes + 8];
  std::memcpy(sample, p, kSampleBytes);
  std::memcpy(sample + kSampleBytes, p + n / 2 - kSampleBytes / 2, kSampleBytes);
  std::memcpy(sample + 2 * kSampleBytes, p + n - kSampleBytes, kSampleBytes);
  put64(sample + 3 * kSampleBytes, n);
  return checksum(sample, sizeof sample);
}

bool hexDigest(const char* text, unsigned char digest[16]) {
  for (int i = 0; i < 16; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[2 * i + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    digest[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// The digest text of an entry's class file path: "<stem>.<digest>.class".
const char* digestOf(const CachePaths& paths) {
  const std::string& file = paths.classFile;
  return file.c_str() + file.size() - std::strlen(".class") - kDigestLength;
}

// What a record says of its class file, and what a stat says now.
struct Identity {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, ctimeSec = 0;
  uint32_t ctimeNsec = 0;
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && ctimeSec == o.ctimeSec &&
           ctimeNsec == o.ctimeNsec;
  }
};

Identity identityOf(const struct stat& st) {
  Identity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.ctimeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
  id.ctimeNsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return id;
}

bool before(const Identity& a, const struct timespec& t) {
  return a.ctimeSec < t.tv_sec || (a.ctimeSec == t.tv_sec && a.ctimeNsec < t.tv_nsec);
}

// One record of the index, decoded.
struct Record {
  uint64_t key = 0;  // sampleHash of the VM's bytes
  uint64_t originalChecksum = 0;  // their checksum, against damage
  unsigned char digest[16] = {};
  std::string name;
  Identity identity;
  uint32_t originalLength = 0;  // the VM's bytes, first in the data
  uint32_t classLength = 0, idCount = 0;
  // An entry whose class file holds the VM's bytes themselves: the data keeps them once.
  bool own = false;
  uint64_t dataOffset = 0, dataChecksum = 0;
  uint64_t classInData() const { return own ? 0 : classLength; }
  uint64_t dataLength() const { return uint64_t{originalLength} + classInData() + 4ull * idCount; }
};

constexpr uint32_t kOwnBytes = 1;

void encodeRecord(const Record& r, uint32_t nameOffset, unsigned char* p) {
  std::memset(p, 0, kRecordSize);
  put64(p, r.key);
  std::memcpy(p + 8, r.digest, 16);
  put32(p + 24, nameOffset);
  put32(p + 28, static_cast<uint32_t>(r.name.size()));
  put64(p + 32, r.identity.dev);
  put64(p + 40, r.identity.ino);
  put64(p + 48, static_cast<uint64_t>(r.identity.size));
  put64(p + 56, static_cast<uint64_t>(r.identity.ctimeSec));
  put32(p + 64, r.identity.ctimeNsec);
  put32(p + 68, r.classLength);
  put64(p + 72, r.dataOffset);
  put32(p + 80, r.idCount);
  put32(p + 84, r.own ? kOwnBytes : 0);
  put64(p + 88, r.dataChecksum);
  put32(p + 96, r.originalLength);
  put64(p + 104, r.originalChecksum);
}

bool readAt(int fd, unsigned char* dest, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, dest + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// A pack as read at the first lookup; never changed or freed once published.
struct Pack {
  int fd = -1;
  uint32_t count = 0;
  uint64_t dataEnd = 0;  // where the index begins
  std::unique_ptr<unsigned char[]> index;
  size_t indexLength = 0;
  std::atomic<bool> damaged{false};  // an entry failed its checks: the pack is used no more

  const unsigned char* record(uint32_t i) const { return index.get() + kRecordSize * i; }
  uint64_t keyAt(uint32_t i) const { return get64(record(i)); }
  const unsigned char* names() const { return index.get() + kRecordSize * count; }
  bool named(const unsigned char* r, const char* name, size_t nameLength) const {
    return get32(r + 28) == nameLength && std::memcmp(names() + get32(r + 24), name, nameLength) == 0;
  }

  // The first record of the key, or count when there is none.
  uint32_t firstOf(uint64_t key) const {
    uint32_t low = 0, high = count;
    while (low < high) {
      uint32_t mid = low + (high - low) / 2;
      if (keyAt(mid) < key) low = mid + 1;
      else high = mid;
    }
    return low;
  }

  // Whether record i is a candidate for the VM's bytes of a class: its name and their length.
  bool candidate(uint32_t i, const char* name, size_t nameLength, uint32_t length) const {
    const unsigned char* r = record(i);
    return get32(r + 96) == length && named(r, name, nameLength);
  }

  // The record; its name too unless withName is false (a lookup knows it already).
  Record decode(uint32_t i, bool withName = true) const {
    const unsigned char* p = record(i);
    Record r;
    r.key = get64(p);
    std::memcpy(r.digest, p + 8, 16);
    if (withName) r.name.assign(reinterpret_cast<const char*>(names() + get32(p + 24)), get32(p + 28));
    r.identity.dev = get64(p + 32);
    r.identity.ino = get64(p + 40);
    r.identity.size = static_cast<int64_t>(get64(p + 48));
    r.identity.ctimeSec = static_cast<int64_t>(get64(p + 56));
    r.identity.ctimeNsec = get32(p + 64);
    r.classLength = get32(p + 68);
    r.dataOffset = get64(p + 72);
    r.idCount = get32(p + 80);
    r.own = (get32(p + 84) & kOwnBytes) != 0;
    r.dataChecksum = get64(p + 88);
    r.originalLength = get32(p + 96);
    r.originalChecksum = get64(p + 104);
    return r;
  }

  // The record's data, read into `into` (its place was checked when the index was read);
  // false when it is not there whole.
  bool entry(const Record& r, std::vector<unsigned char>& into) const {
    const size_t n = static_cast<size_t>(r.dataLength());
    try {
      into.resize(n > 0 ? n : 1);
    } catch (const std::exception&) {
      return false;
    }
    return readAt(fd, into.data(), n, static_cast<off_t>(r.dataOffset));
  }
  // Whether the data after the VM's bytes, and those too when `whole`, are as written.
  static bool sound(const Record& r, const unsigned char* d, bool whole) {
    return checksum(d + r.originalLength, static_cast<size_t>(r.dataLength() - r.originalLength)) ==
               r.dataChecksum &&
           (!whole || checksum(d, r.originalLength) == r.originalChecksum);
  }
};

// 0: not read yet; 1: being read by one lookup; 2: read (thePack null when there is none).
std::atomic<int> packState{0};
std::atomic<Pack*> thePack{nullptr};
// The pack file was there but was no sound pack of ours, or an entry of it failed: rewrite.
std::atomic<bool> packUnsound{false};

void sayDamaged(const std::string& path) {
  // The pack is derived data that the run repairs: the program's own stderr stays untouched.
  static std::atomic<bool> said{false};
  if (propVerbose <= 0 || said.exchange(true)) return;
  std::fprintf(logStream, "[ZEV] The cache pack %s is damaged; its entries are read from the "
               "cache directory.\n", printable(path.c_str()).c_str());
  std::fflush(logStream);
}

// Reads and checks the header and index of the pack at path; null when there is no sound pack
// of this configuration there (unsound set when a file was there).
Pack* readPack(const std::string& path, bool& unsound) {
  unsound = false;
  int fd = openEntryFile(path, false);
  if (fd < 0) {
    unsound = errno != ENOENT && errno != ENOTDIR;
    return nullptr;
  }
  auto fail = [&]() -> Pack* {
    if (fd >= 0) ::close(fd);
    unsound = true;
    return nullptr;
  };
  struct stat st;
  unsigned char header[kHeaderSize];
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < kHeaderSize || !readAt(fd, header, kHeaderSize, 0))
    return fail();
  if (std::memcmp(header, kMagic, 8) != 0 || get32(header + 8) != kVersion ||
      get32(header + 12) != kHeaderSize || checksum(header, 120) != get64(header + 120) ||
      std::memcmp(header + 56, classCachePrefix, kDigestLength) != 0)
    return fail();
  const uint32_t count = get32(header + 16);
  const uint64_t indexOffset = get64(header + 24), indexLength = get64(header + 32);
  const uint64_t fileLength = get64(header + 40);
  if (fileLength != static_cast<uint64_t>(st.st_size) || count > kMaxEntries ||
      indexOffset < kHeaderSize || indexOffset > fileLength ||
      indexLength != fileLength - indexOffset || indexLength < uint64_t{count} * kRecordSize ||
      indexLength - uint64_t{count} * kRecordSize > std::min(uint64_t{count} * PATH_MAX, kMaxNameBytes) ||
      indexOffset - kHeaderSize > kMaxDataBytes)
    return fail();
  std::unique_ptr<Pack> pack(new (std::nothrow) Pack);
  if (!pack) return fail();
  pack->index.reset(new (std::nothrow) unsigned char[indexLength > 0 ? indexLength : 1]);
  if (!pack->index ||
      !readAt(fd, pack->index.get(), static_cast<size_t>(indexLength), static_cast<off_t>(indexOffset)) ||
      checksum(pack->index.get(), static_cast<size_t>(indexLength)) != get64(header + 48))
    return fail();
  pack->count = count;
  pack->dataEnd = indexOffset;
  pack->indexLength = static_cast<size_t>(indexLength);
  // The checksum says the index is what a writer wrote; that it points only inside the file is
  // checked as well, so that no record can ask for more than is there.
  const uint64_t namesLength = indexLength - uint64_t{count} * kRecordSize;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* r = pack->record(i);
    const Record d = pack->decode(i, false);
    const uint64_t nameEnd = uint64_t{get32(r + 24)} + get32(r + 28);
    if ((i > 0 && pack->keyAt(i - 1) > pack->keyAt(i)) || nameEnd > namesLength ||
        d.idCount > kMaxIds || d.originalLength > kMaxDataBytes || d.classLength > kMaxDataBytes ||
        (d.own && d.classLength != d.originalLength) || d.dataOffset < kHeaderSize ||
        d.dataOffset > indexOffset || d.dataLength() > indexOffset - d.dataOffset) {
      return fail();
    }
  }
  pack->fd = fd;
  return pack.release();
}

// The pack for lookups: read by the first caller; null while it is being read or when there is
// none.
Pack* packForLookups() {
  int state = packState.load(std::memory_order_acquire);
  if (state == 2) return thePack.load(std::memory_order_acquire);
  if (state == 1) return nullptr;
  int expected = 0;
  if (!packState.compare_exchange_strong(expected, 1)) return nullptr;
  bool unsound = false;
  const std::string path = cachePackPath();
  Pack* pack = readPack(path, unsound);
  if (unsound) {
    packUnsound.store(true);
    sayDamaged(path);
  }
  thePack.store(pack, std::memory_order_release);
  packState.store(2, std::memory_order_release);
  return pack;
}

void markDamaged(Pack* pack) {
  pack->damaged.store(true);
  packUnsound.store(true);
  sayDamaged(cachePackPath());
}

std::atomic<bool> packWritten{false};  // the writer ran

// Entries noted for the next pack: a lock-free list, taken whole by the writer. An entry whose
// class file holds the VM's bytes needs no copy of them (the writer reads them there and checks
// their MD5 against the entry's digest); any other keeps a copy. Bounded in entries and in the
// bytes copied, so that a program of very many classes costs at most a few MiB here (the
// agent's budget in the program); what is not noted in one run is packed by a later one.
struct Note {
  Note* next;
  unsigned char digest[16];
  uint32_t length;
  const unsigned char* bytes;  // a copy of the VM's bytes, after the name; null: the class file's
  char name[1];                // allocated to the class name's length, then the bytes
};
constexpr size_t kMaxNotes = 16384;
constexpr uint64_t kMaxNoteBytes = 2ull << 20;
std::atomic<Note*> notes{nullptr};
std::atomic<size_t> noteCount{0};
std::atomic<uint64_t> noteBytes{0};

void digestText(const unsigned char digest[16], char text[kDigestLength + 1]) {
  static const char hex[] = "0123456789abcdef";
  for (int k = 0; k < 16; ++k) {
    text[2 * k] = hex[digest[k] >> 4];
    text[2 * k + 1] = hex[digest[k] & 15];
  }
  text[kDigestLength] = '\0';
}

// Entries this process stored, by class file, as their stores wrote them: the class bytes
// (none for the class's own), then the ids as the traced-methods file holds them. Bounded in
// memory (the hook's memory stays flat over any number of classes: what does not fit is read
// back from the layout); never destroyed (a writer may store during the exit).
struct Stored {
  Identity identity;
  uint32_t classLength = 0, idCount = 0;
  bool own = false;
  std::string data;
};
constexpr size_t kMaxStoredBytes = 1u << 20;  // with the keys and the map's own
std::mutex& storedMutex = *new std::mutex;  // no call out under it
std::unordered_map<std::string, Stored>& stored = *new std::unordered_map<std::string, Stored>;
size_t storedBytes = 0;
// A fork child inherits the list (its entries are still facts about the files) with the lock
// free: a writer of the parent may hold it at the fork.
void lockStored() { storedMutex.lock(); }
void unlockStored() { storedMutex.unlock(); }

std::string keyOf(const std::string& name, const unsigned char digest[16]) {
  return name + '\0' + std::string(reinterpret_cast<const char*>(digest), 16);
}

// An entry of the layout read for the pack, never ending the process: false for anything that
// is not a whole entry (absent, not a regular file, a store in the middle, no class of the
// name, damaged ids). data receives the entry's class bytes, unless they are the VM's own
// (`original`), then its ids. Without `original`, the class file must hold the VM's bytes (its
// MD5 is the entry's digest): data then starts with them.
bool readLayoutEntry(const char* className, const CachePaths& paths, const unsigned char digest[16],
                     const unsigned char* original, uint32_t originalLength, std::string& data,
                     Identity& identity,
                     uint32_t& classLength, uint32_t& idCount, bool& own) {
  int fd = openEntryFile(paths.classFile, false);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= kMaxDataBytes;
  if (ok) {
    identity = identityOf(st);
    data.resize(static_cast<size_t>(st.st_size));
    ok = readFully(fd, reinterpret_cast<unsigned char*>(&data[0]), data.size()) &&
         (data.empty() || isClassFileNamed(reinterpret_cast<const unsigned char*>(data.data()),
                                           static_cast<long>(data.size()), className));
  }
  idCount = 0;
  if (ok && !data.empty()) {
    // The ids, as a lookup in the layout believes them: only beside a class file that still
    // has its name afterwards.
    int tracedFd = openEntryFile(paths.tracedMethodsFile, false);
    struct stat tracedSt;
    ok = tracedFd >= 0 && ::fstat(tracedFd, &tracedSt) == 0 && S_ISREG(tracedSt.st_mode) &&
         tracedSt.st_size >= 4 && static_cast<uint64_t>(tracedSt.st_size) <= 4ull * kMaxIds + 4;
    std::string traced;
    if (ok) {
      traced.resize(static_cast<size_t>(tracedSt.st_size));
      ok = readFully(tracedFd, reinterpret_cast<unsigned char*>(&traced[0]), traced.size());
    }
    if (tracedFd >= 0) ::close(tracedFd);
    if (ok) {
      const auto* t = reinterpret_cast<const unsigned char*>(traced.data());
      const int32_t count = static_cast<int32_t>(uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 |
                                                 uint32_t{t[2]} << 8 | t[3]);
      ok = count >= 0 && static_cast<size_t>(count) <= (traced.size() - 4) / 4;
      if (ok) {
        idCount = static_cast<uint32_t>(count);
        data.append(traced, 4, 4 * idCount);
      }
    }
    struct stat after;
    ok = ok && ::fstat(fd, &after) == 0 && after.st_nlink > 0 && identityOf(after) == identity;
  }
  ::close(fd);
  classLength = static_cast<uint32_t>(identity.size);
  if (original == nullptr) {
    unsigned char sum[16];
    if (ok && classLength > 0) md5_buffer(data.data(), classLength, sum);
    own = ok && classLength > 0 && std::memcmp(sum, digest, 16) == 0;
    return own;
  }
  own = ok && classLength > 0 && classLength == originalLength &&
        std::memcmp(data.data(), original, classLength) == 0;
  if (own) data.erase(0, classLength);
  return ok;
}

// Writes the pack's temporary file as a stream: the data from the header on, then the index,
// then the header.
struct PackWriter {
  int fd;
  uint64_t at = kHeaderSize;
  bool ok = true;
  bool write(const void* p, size_t n, uint64_t offset) {
    const auto* b = static_cast<const unsigned char*>(p);
    while (ok && n > 0) {
      ssize_t r = ::pwrite(fd, b, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) ok = false;
      else {
        b += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
      }
    }
    return ok;
  }
  bool append(const void* p, size_t n) {
    if (!write(p, n, at)) return false;
    at += n;
    return true;
  }
};

}  // namespace

std::string cachePackPath() {
  return std::string(propCachePath) + "/" + classCachePrefix + ".v2.pack";
}

uint64_t cachePackHash(const unsigned char* bytes, size_t length) { return checksum(bytes, length); }

bool cachePackLookup(const char* className, const unsigned char* classBytes, int32_t classLength,
                     char digest[33], std::unique_ptr<unsigned char[]>& bytes, int32_t& size,
                     std::vector<int32_t>& ids) {
  if (classBytes == nullptr || classLength < 0) return false;
  Pack* pack = packForLookups();
  if (pack == nullptr || pack->damaged.load(std::memory_order_relaxed)) return false;
  const auto length = static_cast<uint32_t>(classLength);
  const uint64_t key = sampleHash(classBytes, length);
  const size_t nameLength = std::strlen(className);
  for (uint32_t i = pack->firstOf(key); i < pack->count && pack->keyAt(i) == key; ++i) {
    if (!pack->candidate(i, className, nameLength, length)) continue;
    const Record r = pack->decode(i, false);
    // One buffer per thread, kept: a hit allocates only the bytes it serves, so that thousands
    // of hits do not scatter freed buffers among the VM's own allocations. One grown for a large
    // class is not kept.
    thread_local std::vector<unsigned char> read;
    struct Shrink {
      std::vector<unsigned char>& buffer;
      ~Shrink() {
        if (buffer.capacity() > kKeptReadBytes) std::vector<unsigned char>().swap(buffer);
      }
    } shrink{read};
    if (!pack->entry(r, read)) {
      markDamaged(pack);
      return false;
    }
    const unsigned char* data = read.data();
    if (std::memcmp(data, classBytes, length) != 0) {
      // Another version of the class, unless the copy is no longer what was written.
      if (checksum(data, length) == r.originalChecksum) continue;
      markDamaged(pack);
      return false;
    }
    const unsigned char* classFile = r.own ? data : data + length;
    if (!Pack::sound(r, data, false) || r.classLength != static_cast<uint64_t>(r.identity.size) ||
        (r.classLength > 0 && !r.own &&
         !isClassFileNamed(classFile, static_cast<long>(r.classLength), className))) {
      markDamaged(pack);
      return false;
    }
    digestText(r.digest, digest);
    struct stat st;
    if (statEntryFile(cachePaths(className, digest).classFile, st) != 0 ||
        !(identityOf(st) == r.identity))
      return false;
    ids.resize(r.idCount);
    const unsigned char* p = data + length + r.classInData();
    for (uint32_t k = 0; k < r.idCount; ++k, p += 4)
      ids[k] = static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                                    uint32_t{p[2]} << 8 | p[3]);
    // An entry of the class's own bytes serves as an empty one does: the class keeps its bytes.
    size = r.own ? 0 : static_cast<int32_t>(r.classLength);
    if (size > 0) {
      bytes.reset(new (std::nothrow) unsigned char[r.classLength]);
      if (!bytes) return false;  // the layout serves it
      std::memcpy(bytes.get(), classFile, r.classLength);
    }
    return true;
  }
  return false;
}

void cachePackNote(const char* className, const CachePaths& paths, const unsigned char* classBytes,
                   int32_t classLength, bool inClassFile) {
  if (classBytes == nullptr || classLength < 0) return;
  const size_t copied = inClassFile ? 0 : static_cast<size_t>(classLength);
  if (noteCount.fetch_add(1, std::memory_order_relaxed) >= kMaxNotes ||
      noteBytes.fetch_add(copied, std::memory_order_relaxed) + copied > kMaxNoteBytes)
    return;
  unsigned char digest[16];
  if (!hexDigest(digestOf(paths), digest)) return;
  const size_t nameLength = std::strlen(className);
  void* memory = std::malloc(offsetof(Note, name) + nameLength + 1 + copied);
  if (memory == nullptr) return;  // the pack only misses it
  Note* note = static_cast<Note*>(memory);
  std::memcpy(note->digest, digest, 16);
  std::memcpy(note->name, className, nameLength + 1);
  note->length = static_cast<uint32_t>(classLength);
  note->bytes = nullptr;
  if (!inClassFile) {
    note->bytes = reinterpret_cast<const unsigned char*>(note->name + nameLength + 1);
    std::memcpy(note->name + nameLength + 1, classBytes, copied);
  }
  note->next = notes.load(std::memory_order_relaxed);
  while (!notes.compare_exchange_weak(note->next, note, std::memory_order_release,
                                      std::memory_order_relaxed)) {
  }
}

void cachePackStored(const CachePaths& paths, const unsigned char* bytes, int32_t length,
                     bool ownBytes, const std::vector<int32_t>& ids, const struct stat& published) {
  static const bool forkHandled = ::pthread_atfork(lockStored, unlockStored, unlockStored) == 0;
  if (!forkHandled || published.st_nlink == 0 || length < 0 || ids.size() > kMaxIds) return;
  try {
    Stored entry;
    entry.identity = identityOf(published);
    entry.classLength = static_cast<uint32_t>(length);
    entry.idCount = length > 0 ? static_cast<uint32_t>(ids.size()) : 0;
    entry.own = ownBytes && length > 0;
    if (entry.identity.size != length) return;
    const size_t size = (entry.own ? 0 : static_cast<size_t>(length)) + 4 * entry.idCount;
    const size_t footprint = size + paths.classFile.size() + sizeof(Stored) + 64;
    std::lock_guard<std::mutex> lock(storedMutex);
    if (stored.count(paths.classFile) != 0 || storedBytes + footprint > kMaxStoredBytes) return;
    entry.data.reserve(size);
    if (!entry.own) entry.data.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    for (uint32_t k = 0; k < entry.idCount; ++k) {
      const auto id = static_cast<uint32_t>(ids[k]);
      const char be[4] = {static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                          static_cast<char>(id >> 8), static_cast<char>(id)};
      entry.data.append(be, 4);
    }
    stored.emplace(paths.classFile, std::move(entry));
    storedBytes += footprint;
  } catch (const std::exception&) {
    // Without memory the pack reads the entry from the layout.
  }
}

void cachePackWrite() {
  if (!cacheEnabled() || std::strlen(classCachePrefix) != kDigestLength || packWritten.exchange(true))
    return;
  Note* noted = notes.exchange(nullptr, std::memory_order_acquire);
  struct FreeNotes {
    Note* list;
    ~FreeNotes() {
      while (list != nullptr) {
        Note* next = list->next;
        std::free(list);
        list = next;
      }
    }
  } freeNotes{noted};
  // A pack still being read by a lookup is not waited for: it is left as it is.
  if (packState.load(std::memory_order_acquire) == 1) return;
  Pack* pack = packState.load() == 2 ? thePack.load(std::memory_order_acquire) : nullptr;
  bool changed = packUnsound.load();
  if (noted == nullptr && !changed) return;

  const std::string path = cachePackPath();
  removeStaleTemporaries(path);
  std::string temporary;
  auto failed = [&](int fd) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!temporary.empty()) ::unlink(temporary.c_str());
    // A read-only shared cache would otherwise say this on every run's stderr.
    if (propVerbose <= 0) return;
    std::fprintf(logStream, "[ZEV] Could not write the cache pack %s: %s\n",
                 printable(path.c_str()).c_str(), std::strerror(error));
    std::fflush(logStream);
  };
  // A name that exists was left by a killed process that had our pid: the next one is tried.
  int fd = -1;
  for (unsigned attempt = 1; fd < 0 && attempt <= 100; ++attempt) {
    temporary = path + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    temporary.clear();
    if (errno == ENOENT) return;  // no cache directory: nothing was stored to pack
  }
  struct stat created;
  if (fd < 0 || ::fstat(fd, &created) != 0) return failed(fd);
  // Only class files changed before this moment go in (see the top of the file).
  const struct timespec now = created.st_ctim;
  PackWriter out{fd};
  std::vector<Record> records;
  std::set<std::string> taken;
  std::map<std::string, uint32_t> old;  // the old pack's records by name and digest
  for (uint32_t i = 0; pack != nullptr && i < pack->count; ++i) {
    const Record r = pack->decode(i);
    old.emplace(keyOf(r.name, r.digest), i);
  }
  uint64_t dataBytes = 0;
  auto room = [&](uint64_t n) {
    return records.size() < kMaxEntries && dataBytes + n <= kMaxDataBytes;
  };
  auto take = [&](Record& r, const unsigned char* data) {
    r.key = sampleHash(data, r.originalLength);
    r.originalChecksum = checksum(data, r.originalLength);
    r.dataChecksum = checksum(data + r.originalLength, static_cast<size_t>(r.dataLength() - r.originalLength));
    r.dataOffset = out.at;
    if (!out.append(data, static_cast<size_t>(r.dataLength()))) return;
    dataBytes += r.dataLength();
    taken.insert(keyOf(r.name, r.digest));
    records.push_back(std::move(r));
  };

  // What this run used from the layout first, as the layout holds it now.
  std::string data;
  for (Note* n = noted; n != nullptr && out.ok; n = n->next) {
    Record r;
    std::memcpy(r.digest, n->digest, 16);
    if (taken.count(keyOf(n->name, r.digest)) || !cacheableName(n->name)) continue;
    char text[kDigestLength + 1];
    digestText(r.digest, text);
    const CachePaths paths = cachePaths(n->name, text);
    // What the layout holds after the original bytes: the class file's bytes unless they are
    // the class's own, then the ids.
    std::string entry;
    // An entry this process stored is taken as stored while its class file is still the one
    // the store named (a file changed since has another identity): one stat instead of
    // reading both files back. Its original bytes are the note's copy; an entry of the class's
    // own bytes noted without one is read from the layout, whose class file holds them.
    bool asStored = false;
    {
      std::lock_guard<std::mutex> lock(storedMutex);
      auto it = stored.find(paths.classFile);
      if (it != stored.end()) {
        r.identity = it->second.identity;
        r.classLength = it->second.classLength;
        r.idCount = it->second.idCount;
        r.own = it->second.own;
        entry.swap(it->second.data);
        stored.erase(it);
        asStored = n->bytes != nullptr && (!r.own || n->length == r.classLength);
      }
    }
    struct stat st;
    if (asStored && (statEntryFile(paths.classFile, st) != 0 || !S_ISREG(st.st_mode) ||
                     !(identityOf(st) == r.identity)))
      asStored = false;
    if (!asStored && !readLayoutEntry(n->name, paths, r.digest, n->bytes, n->length, entry,
                                      r.identity, r.classLength, r.idCount, r.own))
      continue;
    r.originalLength = n->bytes != nullptr ? n->length : r.classLength;
    data.assign(reinterpret_cast<const char*>(n->bytes), n->bytes != nullptr ? n->length : 0);
    data += entry;
    if (r.identity.dev != static_cast<uint64_t>(created.st_dev) || !before(r.identity, now) ||
        !room(data.size()))
      continue;
    r.name = n->name;
    const auto was = old.find(keyOf(r.name, r.digest));
    if (was == old.end() || !(pack->decode(was->second).identity == r.identity)) changed = true;
    take(r, reinterpret_cast<const unsigned char*>(data.data()));
  }
  // Then the old pack's entries that are still the layout's.
  for (uint32_t i = 0; pack != nullptr && i < pack->count && out.ok; ++i) {
    Record r = pack->decode(i);
    if (taken.count(keyOf(r.name, r.digest))) continue;
    struct stat st;
    std::vector<unsigned char> bytes;
    char text[kDigestLength + 1];
    digestText(r.digest, text);
    if (!cacheableName(r.name.c_str()) ||
        statEntryFile(cachePaths(r.name.c_str(), text).classFile, st) != 0 ||
        !(identityOf(st) == r.identity) || !room(r.dataLength()) || !pack->entry(r, bytes) ||
        !Pack::sound(r, bytes.data(), true)) {
      changed = true;  // dropped
      continue;
    }
    take(r, bytes.data());
  }
  if (!out.ok) return failed(fd);
  if (!changed) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return;
  }

  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.key < b.key; });
  std::string index(kRecordSize * records.size(), '\0');
  index.reserve(index.size() + 64 * records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    encodeRecord(records[i], static_cast<uint32_t>(index.size() - kRecordSize * records.size()),
                 reinterpret_cast<unsigned char*>(&index[kRecordSize * i]));
    index += records[i].name;
  }
  const uint64_t indexOffset = out.at;
  out.append(index.data(), index.size());
  unsigned char header[kHeaderSize] = {};
  std::memcpy(header, kMagic, 8);
  put32(header + 8, kVersion);
  put32(header + 12, kHeaderSize);
  put32(header + 16, static_cast<uint32_t>(records.size()));
  put64(header + 24, indexOffset);
  put64(header + 32, index.size());
  put64(header + 40, out.at);
  put64(header + 48, checksum(reinterpret_cast<const unsigned char*>(index.data()), index.size()));
  std::memcpy(header + 56, classCachePrefix, kDigestLength);
  put64(header + 120, checksum(header, 120));
  if (!out.write(header, kHeaderSize, 0)) return failed(fd);
  if (::close(fd) != 0) return failed(-1);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(-1);
}

void cachePackForget(bool release) {
  {
    std::lock_guard<std::mutex> lock(storedMutex);
    stored.clear();
    storedBytes = 0;
  }
  packState.store(0);
  Pack* read = thePack.exchange(nullptr);
  if (release && read != nullptr) {
    ::close(read->fd);
    delete read;
  }
  packUnsound.store(false);
  packWritten.store(false);
  notes.store(nullptr);
  noteCount.store(0);
  noteBytes.store(0);
}
