/*
 * Reads a class's own name straight from its class-file bytes, without building a table of the
 * constant pool. getClassName follows three links: the end of the pool leads to this_class, that
 * entry to the index of its name, and the name entry to the text. Entries differ in length, so
 * each link is a fresh walk by getConstant from the first entry.
 */
#include "binding/classname.h"
#include "support/log.h"

#include <cstdio>
#include <cstring>

namespace {

inline unsigned u1(const unsigned char* p) { return p[0]; }
inline unsigned u2(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

}  // namespace

long getConstant(const unsigned char* bytes, long length, long start, int count) {
  long pos = start;
  for (int i = 0; i < count; ++i) {
    if (pos < 0 || pos >= length) return -1;
    const unsigned tag = u1(bytes + pos);
    long size = 1;
    switch (tag) {
      case 1:  // Utf8
        if (pos + 3 > length) return -1;
        // Tag, two length bytes, then the text: "Foo" takes 3 + 3 = 6 bytes.
        size = 3 + long(u2(bytes + pos + 1));
        break;
      case 3: case 4:                // Integer, Float
      case 9: case 10: case 11:      // Fieldref, Methodref, InterfaceMethodref
      case 12:                       // NameAndType
      case 17: case 18:              // Dynamic, InvokeDynamic
        size = 5;
        break;
      case 5: case 6:  // Long, Double take two slots
        size = 9;
        // The second slot has no bytes of its own; counting it here keeps i in step with the
        // pool's indexes.
        ++i;
        break;
      case 7: case 8:                // Class, String
      case 16:                       // MethodType
      case 19: case 20:              // Module, Package
        size = 3;
        break;
      case 15:  // MethodHandle
        size = 4;
        break;
      default:
        std::fprintf(logStream, "ERROR: unknown entry type: %d\n", int(tag));
        std::fflush(logStream);
        size = 1;
        break;
    }
    if (pos + size > length) return -1;
    pos += size;
  }
  return pos;
}

bool getClassName(const unsigned char* bytes, long length, char* buffer, size_t size) {
  const long poolStart = 10;
  if (bytes == nullptr || length < poolStart) return false;
  const int poolCount = int(u2(bytes + 8));

  // Index 0 is unused but counted, so a stored count of 16 means 15 slots to walk.
  const long afterPool = getConstant(bytes, length, poolStart, poolCount - 1);
  if (afterPool < 0 || afterPool + 4 > length) return false;
  // Two bytes of access flags come first.
  const int thisClass = int(u2(bytes + afterPool + 2));

  // Entry n begins after n - 1 slots.
  const long classEntry = getConstant(bytes, length, poolStart, thisClass - 1);
  if (classEntry < 0 || classEntry + 3 > length) return false;
  const int nameIndex = int(u2(bytes + classEntry + 1));

  const long nameEntry = getConstant(bytes, length, poolStart, nameIndex - 1);
  if (nameEntry < 0 || nameEntry + 3 > length) return false;
  const size_t nameLength = u2(bytes + nameEntry + 1);

  // The terminator needs a byte too: a 20-byte name needs size 21.
  if (nameLength + 1 > size) return false;
  if (nameEntry + 3 + long(nameLength) > length) return false;
  std::memcpy(buffer, bytes + nameEntry + 3, nameLength);
  buffer[nameLength] = '\0';
  return true;
}
