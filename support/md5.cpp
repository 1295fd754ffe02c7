// MD5 (RFC 1321) over byte buffers, incremental or in one call.
#include "support/md5.h"

#include <cstring>

namespace {

// MD5 reads its words low byte first: bytes 01 02 03 04 give 0x04030201 on either byte order. The
// memcpy allows p to be unaligned, as caller data may be.
inline uint32_t loadLE32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// The inverse of loadLE32, used for the length field and the digest.
inline void storeLE32(unsigned char* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, sizeof v);
}

// s must be 1 to 31, as a shift by 32 is undefined; the steps pass 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The four round functions, written for short dependency chains: F and G as selects, G's two
// halves added separately since they never share a set bit.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Each STEP macro updates only its first argument. The calls rotate the names a, d, c, b instead
// of moving values between variables, so the order of the calls matters. A macro expands to two
// statements and needs braces under an if.
#define STEP_F(a, b, c, d, k, s, t)                   \
  a += MD5_F(b, c, d) + x[k] + static_cast<uint32_t>(t); \
  a = rotl(a, s) + b;
#define STEP_G(a, b, c, d, k, s, t)                                 \
  a += ((c) & ~(d)) + x[k] + static_cast<uint32_t>(t) + ((b) & (d)); \
  a = rotl(a, s) + b;
#define STEP_H(a, b, c, d, k, s, t)                   \
  a += MD5_H(b, c, d) + x[k] + static_cast<uint32_t>(t); \
  a = rotl(a, s) + b;
#define STEP_I(a, b, c, d, k, s, t)                   \
  a += MD5_I(b, c, d) + x[k] + static_cast<uint32_t>(t); \
  a = rotl(a, s) + b;

// The block transform over `blocks` consecutive 64-byte blocks.
void transform(uint32_t state[4], const unsigned char* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLE32(p + 4 * i);
    // The values from before the block are added back after its 64 steps, and the sums are the
    // input to the next block. That chaining is why blocks must be processed in order.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    STEP_F(a, b, c, d, 0, 7, 0xd76aa478)
    STEP_F(d, a, b, c, 1, 12, 0xe8c7b756)
    STEP_F(c, d, a, b, 2, 17, 0x242070db)
    STEP_F(b, c, d, a, 3, 22, 0xc1bdceee)
    STEP_F(a, b, c, d, 4, 7, 0xf57c0faf)
    STEP_F(d, a, b, c, 5, 12, 0x4787c62a)
    STEP_F(c, d, a, b, 6, 17, 0xa8304613)
    STEP_F(b, c, d, a, 7, 22, 0xfd469501)
    STEP_F(a, b, c, d, 8, 7, 0x698098d8)
    STEP_F(d, a, b, c, 9, 12, 0x8b44f7af)
    STEP_F(c, d, a, b, 10, 17, 0xffff5bb1)
    STEP_F(b, c, d, a, 11, 22, 0x895cd7be)
    STEP_F(a, b, c, d, 12, 7, 0x6b901122)
    STEP_F(d, a, b, c, 13, 12, 0xfd987193)
    STEP_F(c, d, a, b, 14, 17, 0xa679438e)
    STEP_F(b, c, d, a, 15, 22, 0x49b40821)

    STEP_G(a, b, c, d, 1, 5, 0xf61e2562)
    STEP_G(d, a, b, c, 6, 9, 0xc040b340)
    STEP_G(c, d, a, b, 11, 14, 0x265e5a51)
    STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa)
    STEP_G(a, b, c, d, 5, 5, 0xd62f105d)
    STEP_G(d, a, b, c, 10, 9, 0x02441453)
    STEP_G(c, d, a, b, 15, 14, 0xd8a1e681)
    STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8)
    STEP_G(a, b, c, d, 9, 5, 0x21e1cde6)
    STEP_G(d, a, b, c, 14, 9, 0xc33707d6)
    STEP_G(c, d, a, b, 3, 14, 0xf4d50d87)
    STEP_G(b, c, d, a, 8, 20, 0x455a14ed)
    STEP_G(a, b, c, d, 13, 5, 0xa9e3e905)
    STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8)
    STEP_G(c, d, a, b, 7, 14, 0x676f02d9)
    STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a)

    STEP_H(a, b, c, d, 5, 4, 0xfffa3942)
    STEP_H(d, a, b, c, 8, 11, 0x8771f681)
    STEP_H(c, d, a, b, 11, 16, 0x6d9d6122)
    STEP_H(b, c, d, a, 14, 23, 0xfde5380c)
    STEP_H(a, b, c, d, 1, 4, 0xa4beea44)
    STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9)
    STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60)
    STEP_H(b, c, d, a, 10, 23, 0xbebfbc70)
    STEP_H(a, b, c, d, 13, 4, 0x289b7ec6)
    STEP_H(d, a, b, c, 0, 11, 0xeaa127fa)
    STEP_H(c, d, a, b, 3, 16, 0xd4ef3085)
    STEP_H(b, c, d, a, 6, 23, 0x04881d05)
    STEP_H(a, b, c, d, 9, 4, 0xd9d4d039)
    STEP_H(d, a, b, c, 12, 11, 0xe6db99e5)
    STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8)
    STEP_H(b, c, d, a, 2, 23, 0xc4ac5665)

    STEP_I(a, b, c, d, 0, 6, 0xf4292244)
    STEP_I(d, a, b, c, 7, 10, 0x432aff97)
    STEP_I(c, d, a, b, 14, 15, 0xab9423a7)
    STEP_I(b, c, d, a, 5, 21, 0xfc93a039)
    STEP_I(a, b, c, d, 12, 6, 0x655b59c3)
    STEP_I(d, a, b, c, 3, 10, 0x8f0ccc92)
    STEP_I(c, d, a, b, 10, 15, 0xffeff47d)
    STEP_I(b, c, d, a, 1, 21, 0x85845dd1)
    STEP_I(a, b, c, d, 8, 6, 0x6fa87e4f)
    STEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0)
    STEP_I(c, d, a, b, 6, 15, 0xa3014314)
    STEP_I(b, c, d, a, 13, 21, 0x4e0811a1)
    STEP_I(a, b, c, d, 4, 6, 0xf7537e82)
    STEP_I(d, a, b, c, 11, 10, 0xbd3af235)
    STEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb)
    STEP_I(b, c, d, a, 9, 21, 0xeb86d391)

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef STEP_F
#undef STEP_G
#undef STEP_H
#undef STEP_I
#undef MD5_F
#undef MD5_H
#undef MD5_I

// The 64-bit count is kept in two words. An unsigned sum smaller than what was added has wrapped:
// 0xFFFFFFC0 + 0x80 gives 0x40, so the high word takes a carry.
void addToTotal(md5_t* context, uint32_t length) {
  context->total[0] += length;
  if (context->total[0] < length) ++context->total[1];
}

// Counts length (a multiple of 64) bytes and transforms them.
void process_block(md5_t* context, const void* data, unsigned int length) {
  addToTotal(context, length);
  transform(context->state, static_cast<const unsigned char*>(data), length / 64);
}

}  // namespace

// Must run before md5_process, and again before a context is reused after md5_finish. The buffer
// needs no clearing, since only its first `buffered` bytes are ever read.
void md5_init(md5_t* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->total[0] = 0;
  context->total[1] = 0;
  context->buffered = 0;
}

// Input may arrive in pieces of any size. Between calls 0 to 64 bytes wait in the buffer, so a
// full block may stay there until more data or md5_finish arrives. Waiting bytes are not yet in
// total; they are counted when transformed or at the finish.
void md5_process(md5_t* context, const void* data, unsigned int length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);

  if (context->buffered > 0) {
    unsigned int room = sizeof context->buffer - context->buffered;
    unsigned int take = length < room ? length : room;
    std::memcpy(context->buffer + context->buffered, p, take);
    context->buffered += take;
    p += take;
    length -= take;
    // With 50 bytes waiting and 30 new ones, 80 are buffered: 64 are transformed and 16 move to
    // the front. If the input exceeds the room, all 128 bytes are transformed and the buffer is
    // empty before the rest is handled below.
    if (context->buffered > 64) {
      unsigned int whole = context->buffered & ~63u;
      process_block(context, context->buffer, whole);
      context->buffered -= whole;
      std::memmove(context->buffer, context->buffer + whole, context->buffered);
    }
  }

  // Whole blocks are transformed straight from the caller's data without a copy. A length of 200
  // transforms 192 bytes and leaves 8.
  if (length > 64) {
    unsigned int whole = length & ~63u;
    process_block(context, p, whole);
    p += whole;
    length -= whole;
  }

  // Input is left here only when the buffer is empty, so writing from its start loses nothing. At
  // most 64 bytes remain.
  if (length > 0) {
    std::memcpy(context->buffer, p, length);
    context->buffered = length;
  }
}

// Writes 16 bytes to signature. The context is used up afterwards: its state includes the padding.
void md5_finish(md5_t* context, void* signature) {
  addToTotal(context, context->buffered);

  unsigned int used = context->buffered;
  // The 0x80 byte and the 8-byte length must fit behind the data. With 55 bytes waiting they
  // exactly fill one block; with 56 a second block is needed, and 63 zero bytes go in between.
  unsigned int padded = used < 56 ? 64 : 128;
  context->buffer[used] = 0x80;
  std::memset(context->buffer + used + 1, 0, padded - 8 - used - 1);
  // The length field counts bits, so the 64-bit byte count is multiplied by 8 across both words.
  // For 0x20000000 bytes the low word becomes 0 and the three bits shifted out make the high word
  // 1.
  storeLE32(context->buffer + padded - 8, context->total[0] << 3);
  storeLE32(context->buffer + padded - 4, (context->total[1] << 3) | (context->total[0] >> 29));
  // The padding is not message data: transform it without counting it.
  transform(context->state, context->buffer, padded / 64);

  unsigned char* out = static_cast<unsigned char*>(signature);
  for (int i = 0; i < 4; ++i) storeLE32(out + 4 * i, context->state[i]);
}

void md5_buffer(const char* data, unsigned int length, void* signature) {
  md5_t context;
  md5_init(&context);
  md5_process(&context, data, length);
  md5_finish(&context, signature);
}

// Writes whole digit pairs only, high half of the byte first. A size of 33 holds all 32 digits and
// the terminator; a size of 5 gives two pairs and the terminator.
void md5_sig_to_string(void* signature, char* text, int size) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* sig = static_cast<const unsigned char*>(signature);
  int room = size;
  for (int i = 0; i < 16 && room >= 2; ++i) {
    *text++ = digits[sig[i] >> 4];
    *text++ = digits[sig[i] & 0x0F];
    room -= 2;
  }
  // The terminator is written only when a byte is left after the digits.
  if (room >= 1) *text = '\0';
}
