// Big-endian stream primitives of the collector protocol, and the two fatal exits.
#pragma once

#include <iostream>

void writeByte(std::iostream* stream, int value);
void writeShort(std::iostream* stream, int value);
void writeInt(std::iostream* stream, int value);

// 0..255, or -1 at end of stream.
int readByte(std::iostream* stream);
// On a stream that ends early the missing bytes count as zero and the stream is left failed.
int readShort(std::iostream* stream);
int readInt(std::iostream* stream);

// A text longer than 65535 bytes is cut to 65535 bytes: the length field never lies.
void writeUTF(std::iostream* stream, const char* text);
// A new malloc'ed, zero-terminated buffer owned by the caller (null if it cannot be allocated).
char* readUTF(std::iostream* stream);

void flush(std::iostream* stream);

int startsWith(const char* name, const char* prefix);

// Fuzzing seam: when set, the fatal exits hand it their whole line instead of printing it and
// ending the process. It should not return (a fuzz target throws from it); if it does, the
// process still ends.
using FatalHook = void (*)(const char* line);
extern FatalHook fatalHook;

// The first thread to fail ends the process; one failing meanwhile waits for that end,
// printing nothing.
// One line on standard error, then exit(-1).
[[noreturn]] void fatal_error(const char* message);
// "FATAL IO ERROR, ABORTING: " then perror(message), then exit(-1).
[[noreturn]] void fatal_ioerror(const char* message);
