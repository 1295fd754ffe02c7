// The collector protocol, named once: the handshake's magic number, the command bytes of each
// direction, and the big-endian encoding of its ints, shorts and texts in memory (utils.h puts
// the same encoding on a stream). Header-only, so that the agent core, the benchmarks'
// collector and the tests' scripted collector share it without linking anything.
// Tests spell the bytes they expect out literally, as a check on these names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

// The agent's first four bytes.
constexpr int32_t kMagic = 0x03A71BE0;

// Configuration, collector to agent: a command byte, then a byte or a text as noted.
constexpr int kSkipCoreClasses = 'Q';     // byte
constexpr int kCaptureExceptions = 'S';   // byte
constexpr int kHostBits = 'T';            // byte
constexpr int kWorkingSet = 'U';          // text
constexpr int kStructDbId = 'V';          // text
constexpr int kSpecialCases = 'W';        // text
constexpr int kEndOfConfiguration = 'c';  // nothing

// Agent to collector, once configured: a command byte, then the class name as a text, its
// length and its bytes (a request is answered, a registration is not). The last command
// carries nothing and is the same byte as the end of configuration.
constexpr int kRequest = '2';
constexpr int kRegister = '3';
constexpr int kLastCommand = kEndOfConfiguration;

// A reply's length field: positive, the instrumented class follows; 0, the class stays as it
// is; this, an error text follows. Other negative values carry nothing.
constexpr int32_t kReplyError = -1;

// A text's length field is two bytes: a longer text is cut there.
constexpr size_t kMaxText = 0xFFFF;

inline void putShort(unsigned char* to, int value) {
  to[0] = static_cast<unsigned char>(value >> 8);
  to[1] = static_cast<unsigned char>(value);
}

inline void putInt(unsigned char* to, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  to[0] = static_cast<unsigned char>(v >> 24);
  to[1] = static_cast<unsigned char>(v >> 16);
  to[2] = static_cast<unsigned char>(v >> 8);
  to[3] = static_cast<unsigned char>(v);
}

inline int getShort(const unsigned char* from) { return (from[0] << 8) | from[1]; }

inline int32_t getInt(const unsigned char* from) {
  return static_cast<int32_t>((uint32_t{from[0]} << 24) | (uint32_t{from[1]} << 16) |
                              (uint32_t{from[2]} << 8) | uint32_t{from[3]});
}

// Appends to a std::string or a std::vector of bytes.
template <typename Bytes>
void appendInt(Bytes& out, int32_t value) {
  unsigned char b[4];
  putInt(b, value);
  out.insert(out.end(), b, b + 4);
}

// How much of a (modified) UTF-8 text of length bytes goes into a text field: all of it, or at
// most kMaxText bytes ending at a character, so that the peer decodes no broken one. A surrogate
// pair (two 3-byte sequences in modified UTF-8) is not split either.
inline size_t textLength(const char* text, size_t length) {
  if (length <= kMaxText) return length;
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  size_t cut = kMaxText;
  // Back over the continuation bytes of the character the bound falls in (at most three).
  for (int i = 0; i < 3 && cut > 0 && (b[cut] & 0xC0) == 0x80; ++i) --cut;
  // A high surrogate (ED A0..AF xx) right before the cut would be left without its low half.
  if (cut >= 3 && b[cut - 3] == 0xED && (b[cut - 2] & 0xF0) == 0xA0) cut -= 3;
  return cut;
}

// The text's length (cut by textLength) and then as many of its bytes.
template <typename Bytes>
void appendText(Bytes& out, const char* text, size_t length) {
  length = textLength(text, length);
  unsigned char b[2];
  putShort(b, static_cast<int>(length));
  out.insert(out.end(), b, b + 2);
  out.insert(out.end(), text, text + length);
}

}  // namespace wire
