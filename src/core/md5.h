// MD5 digest (RFC 1321) of a byte stream fed in pieces. Plain data, so that
// a frame R may jump out of can hold it; the values agree with
// tools::md5sum() of a file holding the same bytes.
#ifndef MORVEX_CORE_MD5_H
#define MORVEX_CORE_MD5_H

#include <cstddef>
#include <cstdint>

namespace Md5 {

struct State {
  uint32_t h[4];
  uint64_t length;  // bytes fed so far
  unsigned char block[64];
};

void init(State& s);
void update(State& s, const void* bytes, size_t n);
// The digest as 32 lower-case hexadecimal digits and a terminating 0.
void hex(State& s, char out[33]);

}  // namespace Md5

#endif
