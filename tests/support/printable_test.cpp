// Names made safe for one log line.
#include <gtest/gtest.h>

#include "support/printable.h"

namespace {

TEST(Printable, EscapesControlBytesAndBackslashesOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"app/Main", "app/Main"},
      {"", ""},
      {"a\nb", "a\\x0ab"},
      {"\r\t\x1b[2J", "\\x0d\\x09\\x1b[2J"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\x0a", "back\\\\x0a"},  // a literal backslash cannot pass for an escape
      {"caf\xc3\xa9 \xc0\x80", "caf\xc3\xa9 \xc0\x80"},  // modified UTF-8 stays as it is
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in.c_str()), c.out) << c.in;
  EXPECT_EQ(printable(nullptr), "(null)");
}

}  // namespace
