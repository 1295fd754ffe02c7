// MD5 against RFC 1321's suite and against OpenSSL, whole and in arbitrary splits.
#include "support/md5.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Digests are compared as lowercase hex text, which this helper makes from the 16 raw bytes in a
// buffer of 32 digits plus the terminator. The same data goes through md5_buffer in one call,
// through md5_init, md5_process and md5_finish in pieces, and through OpenSSL, and the results
// must agree. Later tests set the context's byte count directly to reach lengths too large to
// feed, and check how the hex conversion behaves when its room is short.
std::string hex(const unsigned char sig[16]) {
  char text[33];
  md5_sig_to_string(const_cast<unsigned char*>(sig), text, sizeof text);
  return text;
}

std::string ours(const std::string& data) {
  unsigned char sig[16];
  md5_buffer(data.data(), static_cast<unsigned int>(data.size()), sig);
  return hex(sig);
}

// The parts must add up to the size of data, since each one moves the read position forward; the
// sum is checked after the loop.
std::string oursSplit(const std::string& data, const std::vector<size_t>& parts) {
  md5_t ctx;
  md5_init(&ctx);
  size_t at = 0;
  for (size_t n : parts) {
    md5_process(&ctx, data.data() + at, static_cast<unsigned int>(n));
    at += n;
    // A full block of 64 may stay waiting between calls, so the bound includes 64. Within a call
    // the buffer can fill further, but no more than one block may be left on return.
    EXPECT_LE(ctx.buffered, 64u);
  }
  EXPECT_EQ(at, data.size());
  unsigned char sig[16];
  md5_finish(&ctx, sig);
  return hex(sig);
}

std::string reference(const std::string& data) {
  unsigned char sig[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), sig, &len, EVP_md5(), nullptr), 1);
  EXPECT_EQ(len, 16u);
  return hex(sig);
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Draws part sizes until they add up to total, for example 3, 0, 2 for a total of 5. Zero is a
// legal draw, so empty calls get tested too, and maxPart must be at least 1 or the loop would
// never end. A total of 0 gives no parts, so the digest is finished without any data call.
std::vector<size_t> randomSplit(std::mt19937& rng, size_t total, size_t maxPart) {
  std::vector<size_t> parts;
  while (total > 0) {
    size_t n = std::uniform_int_distribution<size_t>(0, std::min(total, maxPart))(rng);
    parts.push_back(n);
    total -= n;
  }
  return parts;
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ours(c.input), c.digest) << '"' << c.input << '"';
    std::string in = c.input;
    // One part of size 1 per byte; for the empty input the list is empty and md5_process isn't
    // called.
    std::vector<size_t> bytewise(in.size(), 1);
    EXPECT_EQ(oursSplit(in, bytewise), c.digest) << '"' << c.input << "\" byte by byte";
  }
}

// Every length 0..300 covers the padding boundaries (55, 56, 63, 64, 65, 119, 120, 128, ...).
TEST(Md5, MatchesOpenSslForEveryLengthAndSplit) {
  // A fixed seed repeats the same data and splits on each run, so a failing length can be
  // reproduced.
  std::mt19937 rng(1321);
  for (size_t n = 0; n <= 300; ++n) {
    std::string data = randomBytes(rng, n);
    std::string expected = reference(data);
    ASSERT_EQ(ours(data), expected) << "length " << n;
    for (size_t maxPart : {size_t{1}, size_t{17}, size_t{64}, size_t{130}}) {
      for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(oursSplit(data, randomSplit(rng, n, maxPart)), expected)
            << "length " << n << " parts up to " << maxPart;
      }
    }
  }
}

TEST(Md5, ChosenSplitsAgreeWithOneCall) {
  std::mt19937 rng(7);
  // 200 bytes are three blocks of 64 plus 8, and each split below adds up to 200.
  std::string data = randomBytes(rng, 200);
  const std::string whole = ours(data);
  EXPECT_EQ(whole, reference(data));
  const std::vector<std::vector<size_t>> splits = {
      {1, 63, 64, 1, 71},  // the buffer holds exactly 64, then one more arrives
      {64, 64, 72},        // 64 waiting, then a whole block fills the buffer to 128
      {10, 118, 72},       // the buffer fills to exactly 128
      {10, 54, 0, 136},    // empty calls change nothing
      {0, 200},
      {65, 135},
      {127, 1, 72},
      {128, 72},
      {200},
  };
  for (const auto& parts : splits) {
    EXPECT_EQ(oursSplit(data, parts), whole) << ::testing::PrintToString(parts);
  }
}

TEST(Md5, LargeInputInRandomSplits) {
  std::mt19937 rng(99);
  std::string data = randomBytes(rng, 1 << 20);
  std::string expected = reference(data);
  EXPECT_EQ(ours(data), expected);
  // Parts of up to 5000 bytes span many blocks, so single calls mix topping up waiting bytes with
  // long runs of whole blocks.
  EXPECT_EQ(oursSplit(data, randomSplit(rng, data.size(), 5000)), expected);
}

// The 64-bit length: start both digests as if gigabytes had passed, so the byte count carries
// into the high word during processing or at the finish.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(Md5, LengthCarriesIntoHighWord) {
  struct Case {
    uint32_t low, high;
    size_t length;
  };
  // The first case starts 64 bytes below 2^32, so adding 200 leaves the low word at 136 and
  // carries 1 into the high word.
  const Case cases[] = {
      {0xFFFFFFC0u, 0, 200},  // carry inside md5_process
      {0xFFFFFFF0u, 0, 30},   // carry when the waiting bytes are counted at the finish
      {0xFFFFFFC0u, 5, 64},
      {0xE0000000u, 0, 10},   // top bits of the low word shift into the bit count's high word
      {0x20000000u, 1, 100},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    std::string data = randomBytes(rng, c.length);

    md5_t ctx;
    md5_init(&ctx);
    // Only the count changes; the digest state and the empty buffer stay as md5_init left them.
    // The result is therefore no real message's digest and can be compared only with a reference
    // prepared the same way.
    ctx.total[0] = c.low;
    ctx.total[1] = c.high;
    md5_process(&ctx, data.data(), static_cast<unsigned int>(data.size()));
    unsigned char sig[16];
    md5_finish(&ctx, sig);

    MD5_CTX ref;
    MD5_Init(&ref);
    // The context counts bytes but OpenSSL counts bits, hence the shift by 3. For a low word of
    // 0xE0000000 the product is 7 * 2^32, so Nh becomes 7 and Nl 0.
    uint64_t bits = ((static_cast<uint64_t>(c.high) << 32) | c.low) << 3;
    ref.Nl = static_cast<MD5_LONG>(bits & 0xFFFFFFFFu);
    ref.Nh = static_cast<MD5_LONG>(bits >> 32);
    MD5_Update(&ref, data.data(), data.size());
    unsigned char refSig[16];
    MD5_Final(refSig, &ref);

    EXPECT_EQ(hex(sig), hex(refSig)) << std::hex << c.high << ":" << c.low << " +" << c.length;
  }
}
#pragma GCC diagnostic pop

TEST(Md5SigToString, SizeLimitsTheDigits) {
  unsigned char sig[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89,
                           0x9A, 0xBC, 0xDE, 0xF0, 0x0F, 0xA0, 0x5C, 0xFF};
  const std::string full = "abcdef01234567899abcdef00fa05cff";
  struct Case {
    int size;
    size_t digits;
    bool terminated;
  };
  // Digits are written in pairs, as many as fit up to 32, and a terminator follows only if a byte
  // is left. Size 11 holds five pairs and the terminator, size 10 holds five pairs and none, and
  // zero or negative sizes write nothing.
  const Case cases[] = {
      {33, 32, true}, {40, 32, true}, {32, 32, false}, {31, 30, true}, {11, 10, true},
      {10, 10, false}, {9, 8, true},  {2, 2, false},   {1, 0, true},   {0, 0, false},
      {-5, 0, false},
  };
  for (const Case& c : cases) {
    // Larger than the biggest size tried, so a write past the given room lands inside the array,
    // where the '#' filling, not a hex digit, reveals it.
    char text[48];
    std::memset(text, '#', sizeof text);
    md5_sig_to_string(sig, text, c.size);
    EXPECT_EQ(std::string(text, c.digits), full.substr(0, c.digits)) << "size " << c.size;
    size_t next = c.digits;
    if (c.terminated) {
      EXPECT_EQ(text[next], '\0') << "size " << c.size;
      ++next;
    }
    // Starts right after the last expected byte, so for size 40 it also checks that the unused
    // room behind the terminator is left alone.
    for (size_t i = next; i < sizeof text; ++i) {
      ASSERT_EQ(text[i], '#') << "size " << c.size << " wrote past its room at " << i;
    }
  }
}

}  // namespace
