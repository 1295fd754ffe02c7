// The class's own name, read from the constant pool of its class-file bytes. The bindings use
// it to name classes; the cache uses the same walk to check that bytes are the class they
// claim to be.
#pragma once

#include <cstddef>

// Position of the entry that follows `count` slots from `start`, or -1 when the walk would
// leave the `length` class bytes.
long getConstant(const unsigned char* bytes, long length, long start, int count);

// Copies the name (internal form) and a terminator into buffer. False when the name does not
// fit in size bytes or cannot be read within the class bytes.
bool getClassName(const unsigned char* bytes, long length, char* buffer, size_t size);

// True when the bytes start with the class-file magic, their whole constant pool can be
// walked inside them with known tags only, and this class's own name (a Class entry naming a
// Utf8 entry) is exactly `name`. Prints nothing.
bool isClassFileNamed(const unsigned char* bytes, long length, const char* name);
