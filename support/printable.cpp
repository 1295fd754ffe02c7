/*
 * Escapes text byte by byte for log lines; doubling the backslash keeps a literal \x0a distinct
 * from an escaped newline.
 */
#include "support/printable.h"

#include <cstdio>

std::string printable(const char* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Four characters such as \x1f, plus the terminator.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}
