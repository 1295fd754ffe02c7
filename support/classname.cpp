#include "support/classname.h"

#include <cstdio>
#include <cstring>

#include "support/log.h"

namespace {

inline unsigned u1(const unsigned char* p) { return p[0]; }
inline unsigned u2(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

// Bytes taken by an entry with this tag, its tag included, 0 for an unknown tag (a Utf8
// entry's own length comes on top); `slots` is 2 for the two-slot entries.
long entrySize(unsigned tag, int& slots) {
  slots = 1;
  switch (tag) {
    case 1:  // Utf8
      return 3;
    case 3: case 4:                // Integer, Float
    case 9: case 10: case 11:      // Fieldref, Methodref, InterfaceMethodref
    case 12:                       // NameAndType
    case 17: case 18:              // Dynamic, InvokeDynamic
      return 5;
    case 5: case 6:  // Long, Double take two slots
      slots = 2;
      return 9;
    case 7: case 8:                // Class, String
    case 16:                       // MethodType
    case 19: case 20:              // Module, Package
      return 3;
    case 15:  // MethodHandle
      return 4;
    default:
      return 0;
  }
}

// The walk of getConstant; an unknown tag is reported and stepped over as one byte, or, when
// strict, ends the walk with -1.
long walkConstants(const unsigned char* bytes, long length, long start, int count, bool strict) {
  long pos = start;
  for (int i = 0; i < count;) {
    if (pos < 0 || pos >= length) return -1;
    const unsigned tag = u1(bytes + pos);
    int slots;
    long size = entrySize(tag, slots);
    if (size == 0) {
      if (strict) return -1;
      std::fprintf(logStream, "ERROR: unknown entry type: %d\n", int(tag));
      std::fflush(logStream);
      size = 1;
    } else if (tag == 1) {
      if (pos + 3 > length) return -1;
      size += long(u2(bytes + pos + 1));
    }
    if (pos + size > length) return -1;
    pos += size;
    i += slots;
  }
  return pos;
}

}  // namespace

long getConstant(const unsigned char* bytes, long length, long start, int count) {
  return walkConstants(bytes, length, start, count, false);
}

bool getClassName(const unsigned char* bytes, long length, char* buffer, size_t size) {
  const long poolStart = 10;
  if (bytes == nullptr || length < poolStart) return false;
  const int poolCount = int(u2(bytes + 8));

  const long afterPool = getConstant(bytes, length, poolStart, poolCount - 1);
  if (afterPool < 0 || afterPool + 4 > length) return false;
  const int thisClass = int(u2(bytes + afterPool + 2));

  const long classEntry = getConstant(bytes, length, poolStart, thisClass - 1);
  if (classEntry < 0 || classEntry + 3 > length) return false;
  const int nameIndex = int(u2(bytes + classEntry + 1));

  const long nameEntry = getConstant(bytes, length, poolStart, nameIndex - 1);
  if (nameEntry < 0 || nameEntry + 3 > length) return false;
  const size_t nameLength = u2(bytes + nameEntry + 1);

  if (nameLength + 1 > size) return false;
  if (nameEntry + 3 + long(nameLength) > length) return false;
  std::memcpy(buffer, bytes + nameEntry + 3, nameLength);
  buffer[nameLength] = '\0';
  return true;
}

bool isClassFileNamed(const unsigned char* bytes, long length, const char* name) {
  const long poolStart = 10;
  if (bytes == nullptr || length < poolStart) return false;
  if (u2(bytes) != 0xCAFE || u2(bytes + 2) != 0xBABE) return false;
  const int poolCount = int(u2(bytes + 8));
  if (poolCount < 1) return false;
  const long afterPool = walkConstants(bytes, length, poolStart, poolCount - 1, true);
  if (afterPool < 0 || afterPool + 4 > length) return false;
  // The indexes below lie inside the pool just walked, so their walks stay inside it too.
  const int thisClass = int(u2(bytes + afterPool + 2));
  if (thisClass < 1 || thisClass >= poolCount) return false;
  const long classEntry = walkConstants(bytes, length, poolStart, thisClass - 1, true);
  if (classEntry < 0 || classEntry >= afterPool || u1(bytes + classEntry) != 7) return false;
  const int nameIndex = int(u2(bytes + classEntry + 1));
  if (nameIndex < 1 || nameIndex >= poolCount) return false;
  const long nameEntry = walkConstants(bytes, length, poolStart, nameIndex - 1, true);
  if (nameEntry < 0 || nameEntry >= afterPool || u1(bytes + nameEntry) != 1) return false;
  const size_t nameLength = u2(bytes + nameEntry + 1);
  return std::strlen(name) == nameLength &&
         std::memcmp(bytes + nameEntry + 3, name, nameLength) == 0;
}
