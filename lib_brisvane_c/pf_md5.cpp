// The MD5-based content-defined parser: a cut falls before the first 16-byte
// window, at or after the minimum, whose MD5 (first 8 bytes, big-endian)
// leaves remainder 1 modulo the boundary divisor. Slow, but independent of
// any table; the lengths are checked and the divisor derived at every parse.
#include <cstdint>

#include "lib_brisvane_c/blocklet_parser_i.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature.h"

namespace {

struct Md5ParserState {
  uint64_t min;
  uint64_t mean;
  uint64_t max;
  uint64_t divisor;
  bv_signature* md5;
};

uint64_t md5_large_blocklets(Md5ParserState* s, const uint8_t* start, uint64_t n) {
  if (s->min < 64 || s->max > 102400 || s->min >= s->max || s->mean < s->min + 64 || s->mean > s->max - 64)
    BV_FAIL("pf_md5: illegal blocklet length parameters.");
  s->divisor = bv_blocklet_parser_mean_divisor(s->min, s->mean, s->max);
  const uint64_t cap = n < s->max ? n : s->max;
  uint64_t answer = cap;
  if (n >= s->min + 16) {
    const uint64_t end = n - 15 < s->max ? n - 15 : s->max;
    uint64_t i = s->min;
    bool cut = false;
    for (; i < end; ++i) {
      uint8_t digest[16];
      signature_buffer(s->md5, start + i, 16, digest);
      uint64_t word = 0;
      for (int b = 0; b < 8; ++b) word = word << 8 | digest[b];
      if (word % s->divisor == 1) {
        cut = true;
        break;
      }
    }
    // With no window found the blocklet runs to the end of the data, or to
    // the maximum when the search stopped there.
    answer = cut ? i : (end == n - 15 ? cap : s->max);
  }
  if (answer < (s->min < n ? s->min : n)) BV_FAIL("pf_md5.md5_large_blocklets: Min.");
  if (answer > cap) BV_FAIL("pf_md5.md5_large_blocklets: Max.");
  return answer;
}

}  // namespace

uint64_t pf_md5(uint32_t operation, void* state, const uint8_t* data, uint64_t number) {
  auto* s = static_cast<Md5ParserState*>(state);
  switch (operation) {
    case PF_OP_IDENTIFY:
      return BV_BLOCKLET_PARSER_IDENTITY;
    case PF_OP_NAME:
      return reinterpret_cast<uint64_t>("MD5");
    case PF_OP_VERSION_NAME:
      return reinterpret_cast<uint64_t>("MD5-02");
    case PF_OP_DESCRIPTION:
      return reinterpret_cast<uint64_t>("MD5 based parser with settable blocklet lengths");
    case PF_OP_AVAILABLE:
      return 1;
    case PF_OP_STATE_SIZE:
      return sizeof(Md5ParserState);
    case PF_OP_INIT:
      s->min = 128;
      s->mean = 2048;
      s->max = 8192;
      s->md5 = signature_create(SIG_MD5);
      return 0;
    case PF_OP_FINISH:
      signature_destroy(s->md5);
      s->md5 = nullptr;
      return 0;
    case PF_OP_PARSE:
      return md5_large_blocklets(s, data, number);
    default: {
      uint64_t answer = 0;
      if (s != nullptr && pf_length_operation(operation, &s->min, &s->mean, &s->max, number, &answer)) return answer;
      BV_FAIL("pf_md5: Unknown operation argument.");
      return 0;
    }
  }
}
