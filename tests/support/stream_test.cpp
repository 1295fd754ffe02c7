// The big-endian stream primitives on an in-memory stream.
#include "support/utils.h"
#include "support/wire.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Narrows the ints to chars, so a value from 0 to 255 becomes the byte with that bit pattern. The
// length is the number of values, so zero bytes count: bytes({0, 7}) is two bytes long, where a C
// string would end at the first.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The expected bytes are a std::string, so the comparison runs past embedded zeros and covers the
// length too.
struct WriteCase {
  const char* name;
  std::function<void(std::iostream*)> write;
  std::string expected;
};

TEST(StreamWrite, EncodesBigEndianAndDropsHighBits) {
  // Only the low bits reach the stream: 0x1C8 leaves 0xC8, and 0x1ABCD as a short leaves AB CD.
  // The sequence row is 1 + 2 + 4 = 7 bytes, which shows there is no padding between fields.
  const std::vector<WriteCase> cases = {
      {"byte low 8 bits", [](std::iostream* s) { writeByte(s, 0x1C8); }, bytes({0xC8})},
      {"byte -1", [](std::iostream* s) { writeByte(s, -1); }, bytes({0xFF})},
      {"short", [](std::iostream* s) { writeShort(s, 0xABCD); }, bytes({0xAB, 0xCD})},
      {"short bit 16 dropped", [](std::iostream* s) { writeShort(s, 0x1ABCD); },
       bytes({0xAB, 0xCD})},
      {"short -2", [](std::iostream* s) { writeShort(s, -2); }, bytes({0xFF, 0xFE})},
      {"int -2", [](std::iostream* s) { writeInt(s, -2); }, bytes({0xFF, 0xFF, 0xFF, 0xFE})},
      {"int order", [](std::iostream* s) { writeInt(s, 0x01020304); },
       bytes({0x01, 0x02, 0x03, 0x04})},
      {"int min", [](std::iostream* s) { writeInt(s, INT_MIN); }, bytes({0x80, 0, 0, 0})},
      {"utf empty", [](std::iostream* s) { writeUTF(s, ""); }, bytes({0, 0})},
      {"utf no-name", [](std::iostream* s) { writeUTF(s, "no-name"); },
       bytes({0, 7}) + "no-name"},
      {"utf bytes as stored", [](std::iostream* s) { writeUTF(s, "\xC3\xA9\xFF"); },
       bytes({0, 3, 0xC3, 0xA9, 0xFF})},
      {"sequence", [](std::iostream* s) { writeByte(s, 1); writeShort(s, 2); writeInt(s, 3); },
       bytes({1, 0, 2, 0, 0, 0, 3})},
  };
  // A new stream for each row keeps its bytes apart, and comparing the whole content also catches
  // a surplus byte.
  for (const WriteCase& c : cases) {
    std::stringstream s;
    c.write(&s);
    EXPECT_EQ(s.str(), c.expected) << c.name;
    EXPECT_TRUE(s.good()) << c.name;
  }
}

// A text longer than the length field can carry is cut to exactly 65535 bytes, so the next
// field starts where a reader expects it.
TEST(StreamWrite, OverlongUtfIsCutToTheLengthField) {
  // 65535 is the largest length two bytes can hold. Were only the low 16 bits of a longer one
  // written, 65536 would read back as 0 and 70000 as 4464, and the reader would lose its place.
  for (size_t length : {size_t{65535}, size_t{65536}, size_t{70000}, size_t{200000}}) {
    std::string text(length, 'x');
    // A repeating alphabet shows up text taken from a wrong offset, which a run of one letter
    // would hide. It is plain ASCII, so the cut never falls inside a character.
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::stringstream s;
    writeUTF(&s, text.c_str());
    // A marker directly behind the text: it reads back correctly only if the length field agrees
    // with the bytes written.
    writeByte(&s, 0x5A);
    ASSERT_EQ(s.str().size(), 2 + 65535 + 1u) << length;
    EXPECT_EQ(s.str().substr(0, 2), bytes({0xFF, 0xFF})) << length;
    EXPECT_EQ(s.str().substr(2, 65535), text.substr(0, 65535)) << length;

    // A stringstream keeps separate read and write positions, so this starts at the length field
    // without a rewind. The caller owns the returned buffer and releases it with free.
    char* back = readUTF(&s);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), text.substr(0, 65535)) << length;
    std::free(back);
    EXPECT_EQ(readByte(&s), 0x5A) << length;
  }
}

// A text cut at the length field ends at a character: the bound falling inside a 2- or 3-byte
// sequence, or between the halves of a surrogate pair, takes the whole character out; one that
// ends at the bound stays. The same through writeUTF and wire::appendText.
TEST(StreamWrite, OverlongUtfIsCutAtACharacter) {
  // The count in before places tail relative to the 65535-byte bound, and kept is the text length
  // that must remain.
  struct Case {
    const char* name;
    size_t before;  // ASCII bytes before tail
    std::string tail;
    size_t kept;
  };
  // With 65534 bytes before it, a 3-byte character has one byte inside the bound, so it goes and
  // 65534 remain. With 65532 before it, it ends exactly at 65535 and only the z is lost. In the
  // split pair the first half also ends at 65535, yet both halves go, leaving 65532.
  const Case cases[] = {
      {"3-byte straddling", 65534, "\xE2\x82\xAC" "z", 65534},
      {"3-byte, one byte in", 65533, "\xE2\x82\xAC" "z", 65533},
      {"3-byte ending at the bound", 65532, "\xE2\x82\xAC" "z", 65535},
      {"2-byte straddling", 65534, "\xC3\xA9" "z", 65534},
      {"surrogate pair split between its halves", 65532, "\xED\xA0\x80\xED\xB0\x80", 65532},
      {"surrogate pair straddling", 65531, "\xED\xA0\x80\xED\xB0\x80", 65531},
  };
  for (const Case& c : cases) {
    std::string text = std::string(c.before, 'a') + c.tail;
    std::stringstream s;
    writeUTF(&s, text.c_str());
    writeByte(&s, 0x5A);
    std::string appended;
    // appendText takes a pointer and a length where writeUTF takes a terminated string; both must
    // give the same length field and text, so one loop checks the two outputs.
    wire::appendText(appended, text.data(), text.size());
    appended.push_back(0x5A);
    for (const std::string& out : {s.str(), appended}) {
      // Compared by length and head, so that a failure does not print 64 KiB.
      ASSERT_EQ(out.size(), 2 + c.kept + 1) << c.name;
      EXPECT_EQ(wire::getShort(reinterpret_cast<const unsigned char*>(out.data())),
                static_cast<int>(c.kept))
          << c.name;
      EXPECT_EQ(out.compare(2, c.kept, text, 0, c.kept), 0) << c.name;
      EXPECT_EQ(out.back(), 0x5A) << c.name;
    }
  }
}

// failedAfter tells a zero that was really read from one that stands in for a missing byte.
struct ReadCase {
  const char* name;
  std::string input;
  std::function<int(std::iostream*)> read;
  int expected;
  bool failedAfter;
};

TEST(StreamRead, DecodesAndCountsMissingBytesAsZero) {
  const auto rb = [](std::iostream* s) { return readByte(s); };
  const auto rs = [](std::iostream* s) { return readShort(s); };
  const auto ri = [](std::iostream* s) { return readInt(s); };
  // Bytes that did arrive keep their high places: AB alone reads as the short 0xAB00, and three FF
  // bytes as the int 0xFFFFFF00, which is -256. A single byte has -1 for the end, outside its
  // range of 0 to 255.
  const std::vector<ReadCase> cases = {
      {"byte unsigned", bytes({0xC8}), rb, 200, false},
      {"byte zero", bytes({0}), rb, 0, false},
      {"byte at end", "", rb, -1, true},
      {"short unsigned", bytes({0xFF, 0xFE}), rs, 65534, false},
      {"short", bytes({0x01, 0x02}), rs, 0x0102, false},
      {"int -2", bytes({0xFF, 0xFF, 0xFF, 0xFE}), ri, -2, false},
      {"int 256", bytes({0, 0, 1, 0}), ri, 256, false},
      {"int min", bytes({0x80, 0, 0, 0}), ri, INT_MIN, false},
      {"int max", bytes({0x7F, 0xFF, 0xFF, 0xFF}), ri, INT_MAX, false},
      {"int sign from bit 31 only", bytes({0x00, 0x80, 0x80, 0x80}), ri, 0x00808080, false},
      {"short one byte", bytes({0xAB}), rs, 0xAB00, true},
      {"short none", "", rs, 0, true},
      {"int two bytes", bytes({0x01, 0x02}), ri, 0x01020000, true},
      {"int three bytes", bytes({0xFF, 0xFF, 0xFF}), ri, static_cast<int>(0xFFFFFF00u), true},
      {"int none", "", ri, 0, true},
  };
  for (const ReadCase& c : cases) {
    std::stringstream s(c.input);
    EXPECT_EQ(c.read(&s), c.expected) << c.name;
    EXPECT_EQ(s.fail(), c.failedAfter) << c.name;
  }
}

TEST(StreamRead, FailedStreamYieldsZerosAndEndOfStream) {
  std::stringstream s(bytes({0x01}));
  EXPECT_EQ(readInt(&s), 0x01000000);
  ASSERT_TRUE(s.fail());
  // The failed state persists, so later reads give their end values without touching data.
  EXPECT_EQ(readShort(&s), 0);
  EXPECT_EQ(readInt(&s), 0);
  EXPECT_EQ(readByte(&s), -1);
  // The missing length counts as 0, but the result is still an allocated empty string that has to
  // be freed.
  char* text = readUTF(&s);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  std::free(text);
}

TEST(StreamRead, ReadsSequenceInOrder) {
  // Fields of 1, 2 and 4 bytes, then length 2 with its text, then one byte. A read of the wrong
  // width would shift all the values after it.
  std::stringstream s(bytes({0x07, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0, 2}) + "hi" +
                      bytes({0x2A}));
  EXPECT_EQ(readByte(&s), 7);
  EXPECT_EQ(readShort(&s), 0x1234);
  EXPECT_EQ(readInt(&s), static_cast<int>(0xDEADBEEFu));
  char* text = readUTF(&s);
  EXPECT_STREQ(text, "hi");
  std::free(text);
  EXPECT_EQ(readByte(&s), 0x2A);
  EXPECT_EQ(readByte(&s), -1);
}

struct UtfCase {
  const char* name;
  std::string input;
  std::string expected;  // the n bytes of the buffer, before its terminator
  bool failedAfter;
};

TEST(StreamRead, UtfBuffers) {
  std::string big(65535, '\0');
  // Cycles through 1 to 255, leaving out zero, so a zero inside the longest text can only mean a
  // lost byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(1 + i % 255);
  // The buffer has the announced size even when the input ends early. Input 01 alone gives a
  // length of 0x0100, so 256 zero bytes are expected.
  const std::vector<UtfCase> cases = {
      {"empty", bytes({0, 0}), "", false},
      {"text", bytes({0, 3}) + "abc", "abc", false},
      {"high bytes", bytes({0, 2, 0xC3, 0xFF}), bytes({0xC3, 0xFF}), false},
      {"longest", bytes({0xFF, 0xFF}) + big, big, false},
      {"ends inside text", bytes({0, 5}) + "ab", std::string("ab\0\0\0", 5), true},
      {"ends after length", bytes({1, 0}), std::string(256, '\0'), true},
      {"ends inside length", bytes({0x01}), std::string(256, '\0'), true},
      {"nothing", "", "", true},
  };
  for (const UtfCase& c : cases) {
    std::stringstream s(c.input);
    char* text = readUTF(&s);
    ASSERT_NE(text, nullptr) << c.name;
    // The explicit size lets the comparison run over zero bytes; the terminator sits just behind
    // them.
    EXPECT_EQ(std::string(text, c.expected.size()), c.expected) << c.name;
    EXPECT_EQ(text[c.expected.size()], '\0') << c.name;
    EXPECT_EQ(s.fail(), c.failedAfter) << c.name;
    std::free(text);
  }
}

// Counts the flushes that reach the buffer underneath the stream.
class CountingBuf : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  // Flushing an iostream calls sync on its buffer, so this override sees each flush that gets
  // through.
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

TEST(StreamWrite, OnlyFlushFlushes) {
  CountingBuf buf;
  std::iostream s(&buf);
  writeByte(&s, 1);
  writeShort(&s, 2);
  writeInt(&s, 3);
  writeUTF(&s, "abc");
  // Checked before the explicit flush, so a flush hidden in one of the writers cannot be mistaken
  // for it.
  EXPECT_EQ(buf.syncs, 0);
  flush(&s);
  EXPECT_EQ(buf.syncs, 1);
  EXPECT_EQ(buf.str(), bytes({1, 0, 2, 0, 0, 0, 3, 0, 3}) + "abc");
}

TEST(StartsWith, Table) {
  struct Case {
    const char* name;
    const char* prefix;
    int expected;
  };
  // The comparison is by bytes: the last row shares C3 and differs only in the second byte. A name
  // shorter than the prefix gives 0, and an empty prefix fits any name here, even an empty one.
  const Case cases[] = {
      {"java/lang/Object", "java/", 1},
      {"jav", "java/", 0},
      {"java", "java/", 0},
      {"java/", "java/", 1},
      {"javax/swing/JFrame", "java/", 0},
      {"java/lang/Object", "", 1},
      {"", "", 1},
      {"", "j", 0},
      {"zev/agent/X", "zev/", 1},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", 1},
      {"\xC3\xA9", "\xC3\xA8", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startsWith(c.name, c.prefix), c.expected) << c.name << " / " << c.prefix;
  }
}

}  // namespace
