// The class's own name, read from the constant pool of its class-file bytes.
#pragma once

#include <cstddef>

// Position of the entry that follows `count` slots from `start`, or -1 when the walk would
// leave the `length` class bytes.
long getConstant(const unsigned char* bytes, long length, long start, int count);

// Copies the name (internal form) and a terminator into buffer. False when the name does not
// fit in size bytes or cannot be read within the class bytes.
bool getClassName(const unsigned char* bytes, long length, char* buffer, size_t size);
