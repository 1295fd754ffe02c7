// Big-endian stream primitives of the collector protocol, and the two fatal exits.
#include "support/utils.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/wire.h"

void writeByte(std::iostream* stream, int value) {
  stream->put(static_cast<char>(value & 0xFF));
}

void writeShort(std::iostream* stream, int value) {
  unsigned char bytes[2];
  wire::putShort(bytes, value);
  stream->write(reinterpret_cast<char*>(bytes), sizeof bytes);
}

void writeInt(std::iostream* stream, int value) {
  unsigned char bytes[4];
  wire::putInt(bytes, value);
  stream->write(reinterpret_cast<char*>(bytes), sizeof bytes);
}

int readByte(std::iostream* stream) {
  std::iostream::int_type c = stream->get();
  if (std::iostream::traits_type::eq_int_type(c, std::iostream::traits_type::eof())) return -1;
  return static_cast<unsigned char>(std::iostream::traits_type::to_char_type(c));
}

// The buffers start zeroed: bytes that never arrive count as zero, and the short read leaves
// the stream failed for callers that look.
int readShort(std::iostream* stream) {
  unsigned char bytes[2] = {0, 0};
  stream->read(reinterpret_cast<char*>(bytes), sizeof bytes);
  return wire::getShort(bytes);
}

int readInt(std::iostream* stream) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  stream->read(reinterpret_cast<char*>(bytes), sizeof bytes);
  return wire::getInt(bytes);
}

void writeUTF(std::iostream* stream, const char* text) {
  // The length field holds at most 65535: a longer text is cut there (at a character), so the
  // bytes that follow never outnumber the length and the peer stays in step with the stream.
  size_t length = wire::textLength(text, std::strlen(text));
  writeShort(stream, static_cast<int>(length));
  stream->write(text, static_cast<std::streamsize>(length));
}

char* readUTF(std::iostream* stream) {
  int length = readShort(stream);
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) {
    // Skip the text all the same, so the next read starts at the next field.
    stream->ignore(length);
    return nullptr;
  }
  stream->read(text, length);
  std::streamsize got = stream->gcount();
  if (got < length) std::memset(text + got, 0, static_cast<size_t>(length - got));
  text[length] = '\0';
  return text;
}

void flush(std::iostream* stream) {
  stream->flush();
}

int startsWith(const char* name, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (name[i] != prefix[i]) return 0;  // also stops at the end of a shorter name
  }
  return 1;
}

namespace {

// Log lines still buffered on stdout come out before the fatal line; errno is kept for perror.
void flushStdout() {
  int saved = errno;
  std::cout.flush();
  std::fflush(stdout);
  errno = saved;
}

// The agent's threads (the VM's in a hook, the cache writer) may fail at once: the first to
// fail ends the process, and a later one waits for that end instead of printing a second
// line and running the exit handlers at the same time (two exits at once are undefined).
std::atomic<bool> processEnding{false};
thread_local bool endingHere = false;

void claimTheEnd() {
  if (endingHere) ::_exit(255);  // failed again inside the exit handlers
  if (processEnding.exchange(true)) {
    for (;;) ::pause();
  }
  endingHere = true;
}

}  // namespace

FatalHook fatalHook = nullptr;

void fatal_error(const char* message) {
  if (fatalHook != nullptr) {
    std::string line = std::string("FATAL ERROR, ABORTING: ") + message + "\n";
    fatalHook(line.c_str());
  }
  claimTheEnd();
  flushStdout();
  std::fputs("FATAL ERROR, ABORTING: ", stderr);
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::exit(-1);
}

void fatal_ioerror(const char* message) {
  int saved = errno;
  if (fatalHook != nullptr) {
    std::string line = std::string("FATAL IO ERROR, ABORTING: ") + message + ": " +
                       std::strerror(saved) + "\n";
    fatalHook(line.c_str());
  }
  claimTheEnd();
  flushStdout();
  std::fputs("FATAL IO ERROR, ABORTING: ", stderr);
  errno = saved;
  std::perror(message);
  std::exit(-1);
}
