// MD5 digests (RFC 1321) of byte buffers, and their 32-digit text form.
#pragma once

#include <cstdint>

struct md5_t {
  uint32_t state[4];
  uint32_t total[2];  // byte count, low word first
  uint32_t buffered;
  unsigned char buffer[128];
};

void md5_init(md5_t* context);
void md5_process(md5_t* context, const void* data, unsigned int length);
void md5_finish(md5_t* context, void* signature);
void md5_buffer(const char* data, unsigned int length, void* signature);
void md5_sig_to_string(void* signature, char* text, int size);
