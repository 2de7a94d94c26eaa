/*
 * Routes the library's messages to a log function supplied by the program and holds small helpers:
 * error-code names, MD5, prime search, bounded copy, atomic counters and a few settings. A
 * stdmsg_* call picks a level and passes through send() to the function stored by stdmsg_init;
 * after dm_log_init that is lib_log_callback, which turns format and arguments into text for the
 * program's function. The routing pointers and flags are plain globals without a lock, so
 * registration has to finish before other threads log.
 */
#include "lib/util.h"

#include <cstdlib>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Null until stdmsg_init runs; send() drops messages in that state.
LibLogFuncPtr_t g_lib_log = nullptr;
ProgramLogFuncPtr_t g_program_log = nullptr;
bool g_debug = false;
int g_trace_level = 0;
bool g_xcomm_verbose = false;
int g_checksums = 0;
int g_read_ahead_mb = 16;

// Uses the caller's va_list without ending it, so the va_end stays with the stdmsg_* function that
// started the list. The pointer is read once into a local, so the null test and the call see the
// same value.
void send(int level, const char* file, unsigned long line, const char* fmt, va_list ap) {
  LibLogFuncPtr_t fn = g_lib_log;
  if (fn != nullptr) fn(level, file, line, fmt, ap);
}

// A name's position is its code: index = first code minus code, so -508 gives -501 + 508 = 7,
// FILE_ERR_AIO. Inserting or reordering entries renames existing codes; new ones go at the end.
const char* const kFileErrors[] = {
    "FILE_ERR_NOMEM", "FILE_ERR_OPEN",  "FILE_ERR_STAT",  "FILE_ERR_NOTFILE",
    "FILE_ERR_NOFILE", "FILE_ERR_AOPEN", "FILE_ERR_IO",   "FILE_ERR_AIO",
    "FILE_ERR_HDRIO", "FILE_ERR_DELETE", "FILE_ERR_NOSPC"};
const char* const kPcacheErrors[] = {"PCACHE_ERR_NOMEM", "PCACHE_ERR_NOPAGE",
                                     "PCACHE_ERR_PGSTATE"};
const char* const kXcommErrors[] = {
    "XCOMM_ERR_NOMEM",   "XCOMM_ERR_ENDP",      "XCOMM_ERR_SOCKET",        "XCOMM_ERR_SOCKOPT",
    "XCOMM_ERR_BIND",    "XCOMM_ERR_NAME",      "XCOMM_ERR_CONN",          "XCOMM_ERR_LISTEN",
    "XCOMM_ERR_BADSEL",  "XCOMM_ERR_INTR",      "XCOMM_ERR_TIMEOUT",       "XCOMM_ERR_NOCONN",
    "XCOMM_ERR_FD",      "XCOMM_ERR_BUSY",      "XCOMM_ERR_BADMSG",        "XCOMM_ERR_NOSUP",
    "XCOMM_ERR_SEQ",     "XCOMM_ERR_NOMSG",     "XCOMM_ERR_ACCEPT",        "XCOMM_ERR_SEND",
    "XCOMM_ERR_RCV",     "XCOMM_ERR_AUTH",      "XCOMM_ERR_DROPPED",       "XCOMM_ERR_NEGOTIATE",
    "XCOMM_ERR_VERSION", "XCOMM_ERR_DOS_ATTACK", "XCOMM_ERR_PARTIAL_WRITE", "XCOMM_ERR_THROTTLE",
    "XCOMM_ERR_CONN_REFUSED", "XCOMM_ERR_CLOSED"};
const char* const kDmErrors[] = {
    "DM_ERR_NOMEM",   "DM_ERR_AIO",    "DM_ERR_NOPAGE",      "DM_ERR_NOMSG",
    "DM_ERR_UNKNOWN", "DM_ERR_NOFILES", "DM_ERR_BADFILE",    "DM_ERR_BADMSG",
    "DM_ERR_PAGESZ",  "DM_ERR_NOSESS", "DM_ERR_PERM",        "DM_ERR_NOSPC",
    "DM_ERR_INVALID_LEN", "DM_ERR_INVALID_ARGS"};

struct ErrorRange {
  int first;  // e.g. -501; names follow with decreasing codes
  const char* const* names;
  int count;
};

// The counts come from the arrays themselves, so a name appended to a table is reachable without
// an edit here. The ranges must not overlap, because the first match wins.
const ErrorRange kRanges[] = {
    {-501, kFileErrors, static_cast<int>(std::size(kFileErrors))},
    {-601, kPcacheErrors, static_cast<int>(std::size(kPcacheErrors))},
    {-701, kXcommErrors, static_cast<int>(std::size(kXcommErrors))},
    {-801, kDmErrors, static_cast<int>(std::size(kDmErrors))},
};

}  // namespace

void stdmsg_error(int severity_class, const char* file, unsigned long line, const char* fmt, ...) {
  // Classes 1 and 3 become level 3, class 2 becomes 5, and whatever else is passed, 0 or 9 for
  // instance, keeps 4.
  int level = 4;
  if (severity_class == 1 || severity_class == 3) level = 3;
  else if (severity_class == 2) level = 5;
  va_list ap;
  va_start(ap, fmt);
  send(level, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_info(const char* file, unsigned long line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  send(6, file, line, fmt, ap);
  va_end(ap);
}

// Sent at level 7 like stdmsg_debug, but without asking g_debug, so it reaches the log function
// even when debug output is off.
void stdmsg_print(const char* file, unsigned long line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  send(7, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_debug(const char* file, unsigned long line, const char* fmt, ...) {
  if (!g_debug) return;
  va_list ap;
  va_start(ap, fmt);
  send(7, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_trace(int detail, const char* file, unsigned long line, const char* fmt, ...) {
  // The zero test is not covered by the comparison: with tracing off, a message of detail 0 would
  // pass the second test alone.
  if (g_trace_level == 0 || g_trace_level < detail) return;
  va_list ap;
  va_start(ap, fmt);
  send(8, file, line, fmt, ap);
  va_end(ap);
}

void stdmsg_init(const char* log_fname, const char* out_fname, LibLogFuncPtr_t fn) {
  // Only routing through a function is supported: file output would bypass
  // the program's log and its rotation.
  if (log_fname != nullptr || out_fname != nullptr) {
    std::fprintf(stderr, "stdmsg_init: %s\n",
                 log_fname != nullptr ? "log_fname == __null" : "out_fname == __null");
    std::abort();
  }
  g_lib_log = fn;
}

void dm_log_init(int level, ProgramLogFuncPtr_t fn) {
  // The two tests build on each other: level 7 sets g_debug alone, level 8 and above set all three
  // flags.
  if (level > 6) g_debug = true;
  if (level > 7) {
    g_trace_level = 1;
    g_xcomm_verbose = true;
  }
  g_program_log = fn;
  stdmsg_init(nullptr, nullptr, lib_log_callback);
}

void lib_log_callback(int level, const char* file, unsigned long line, const char* fmt,
                      va_list ap) {
  ProgramLogFuncPtr_t fn = g_program_log;
  if (fn == nullptr) return;
  char text[1024];
  // vsnprintf consumes the list it is given; working on a copy leaves the caller's own list as it
  // was handed over.
  va_list copy;
  va_copy(copy, ap);
  std::vsnprintf(text, sizeof text, fmt, copy);
  va_end(copy);
  // The finished text travels as an argument of "%s", so a percent sign inside it is not taken for
  // a conversion a second time.
  fn(nullptr, level, file, line, "%s", text);
}

ProgramLogFuncPtr_t dm_program_log() { return g_program_log; }
bool stdmsg_debug_enabled() { return g_debug; }
int stdmsg_trace_level() { return g_trace_level; }
bool xcomm_verbose_enabled() { return g_xcomm_verbose; }

const char* file_error_string(int code) {
  // For -714 the first two ranges give 213 and 113, beyond their counts, and the third gives 13,
  // XCOMM_ERR_BUSY. A positive code yields a negative index in all ranges and falls through to the
  // errno text.
  for (const ErrorRange& r : kRanges) {
    int idx = r.first - code;
    if (idx >= 0 && idx < r.count) return r.names[idx];
  }
  if (code <= 0) return "undefined";
  thread_local char buf[256];
  // This strerror_r returns the text and need not have put it into buf, so its result is returned
  // rather than the buffer.
  return strerror_r(code, buf, sizeof buf);
}

int file_errno_to_err(int err) {
  if (err == ENOMEM) return -501;
  if (err == ENOSPC) return -511;
  return -508;
}

size_t util_strlcpy(char* dst, const char* src, size_t size) {
  size_t len = std::strlen(src);
  // Must come before the arithmetic below: size - 1 would wrap to a huge value and the copy would
  // overrun dst.
  if (size == 0) return len + 1;
  // The copy takes the terminator along when it fits. With size 8, "ab" copies 3 bytes, while
  // "abcdefghij" copies 7 and gets its NUL from the next store. That store hits the last byte of
  // dst in either case, so size must not exceed the real buffer. A result greater than size tells
  // the caller that text was cut.
  size_t n = len + 1 < size - 1 ? len + 1 : size - 1;
  std::memcpy(dst, src, n);
  dst[size - 1] = '\0';
  return len + 1;
}

// Walks down over odd candidates. For 25 the divisor 5 is found, then 23 survives 3 and stops at 5
// because 23 / 5 is 4. An n of 2 starts at 1, skips the loop and returns 1; 0 would wrap to the
// largest unsigned value.
unsigned find_prime(unsigned n) {
  unsigned p = (n % 2 == 0) ? n - 1 : n;
  for (; p > 1; p -= 2) {
    bool prime = true;
    // Comparing d with p / d instead of d * d with p avoids overflow for large p. The bound
    // includes equality so that squares such as 9 and 25 are caught.
    for (unsigned d = 3; d <= p / d; d += 2) {
      if (p % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) return p;
  }
  return 1;
}

void dm_set_checksums(int on) { g_checksums = on; }
int dm_get_checksums() { return g_checksums; }
void dm_set_read_ahead_mb(int mb) { g_read_ahead_mb = mb; }
int dm_get_read_ahead_mb() { return g_read_ahead_mb; }

void atomic_inc64(volatile uint64_t* counter) {
  uint64_t old = __atomic_load_n(counter, __ATOMIC_RELAXED);
  // A failed exchange stores the current value into old, so the loop retries with fresh data
  // without another load.
  while (!__atomic_compare_exchange_n(counter, &old, old + 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
  }
}

// Same loop as atomic_inc64. There is no floor: decrementing 0 wraps to the largest 64-bit value.
void atomic_dec64(volatile uint64_t* counter) {
  uint64_t old = __atomic_load_n(counter, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(counter, &old, old - 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
  }
}

// ---- MD5 ----

namespace {

#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Needs a 32-bit unsigned v and a shift between 1 and 31; a shift of 0 would make the right shift
// 32, which is undefined. The calls below use 4 to 23.
#define MD5_ROTL(v, s) (((v) << (s)) | ((v) >> (32 - (s))))
// Changes its first argument and reads the other three registers, which is why successive calls
// rotate the names a, d, c, b instead of moving values around.
#define MD5_STEP(f, a, b, c, d, xk, s, t) \
  do {                                    \
    (a) += f((b), (c), (d)) + (xk) + (t); \
    (a) = MD5_ROTL((a), (s));             \
    (a) += (b);                           \
  } while (0)
#define FF(a, b, c, d, xk, s, t) MD5_STEP(MD5_F, a, b, c, d, xk, s, t)
#define GG(a, b, c, d, xk, s, t) MD5_STEP(MD5_G, a, b, c, d, xk, s, t)
#define HH(a, b, c, d, xk, s, t) MD5_STEP(MD5_H, a, b, c, d, xk, s, t)
#define II(a, b, c, d, xk, s, t) MD5_STEP(MD5_I, a, b, c, d, xk, s, t)

void md5_transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  // Assembles the words low byte first by hand, so the result does not depend on the host's byte
  // order or on the block's alignment: bytes 01 02 03 04 become 0x04030201.
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  }
  // The rounds below use the sixteen words once each but in different orders, all modulo 16: round
  // 1 in sequence, round 2 in steps of 5 (1, 6, 11, 0), round 3 in steps of 3 (5, 8, 11, 14),
  // round 4 in steps of 7 (0, 7, 14, 5).
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Round 1
  FF(a, b, c, d, x[0], 7, 0xd76aa478);
  FF(d, a, b, c, x[1], 12, 0xe8c7b756);
  FF(c, d, a, b, x[2], 17, 0x242070db);
  FF(b, c, d, a, x[3], 22, 0xc1bdceee);
  FF(a, b, c, d, x[4], 7, 0xf57c0faf);
  FF(d, a, b, c, x[5], 12, 0x4787c62a);
  FF(c, d, a, b, x[6], 17, 0xa8304613);
  FF(b, c, d, a, x[7], 22, 0xfd469501);
  FF(a, b, c, d, x[8], 7, 0x698098d8);
  FF(d, a, b, c, x[9], 12, 0x8b44f7af);
  FF(c, d, a, b, x[10], 17, 0xffff5bb1);
  FF(b, c, d, a, x[11], 22, 0x895cd7be);
  FF(a, b, c, d, x[12], 7, 0x6b901122);
  FF(d, a, b, c, x[13], 12, 0xfd987193);
  FF(c, d, a, b, x[14], 17, 0xa679438e);
  FF(b, c, d, a, x[15], 22, 0x49b40821);
  // Round 2
  GG(a, b, c, d, x[1], 5, 0xf61e2562);
  GG(d, a, b, c, x[6], 9, 0xc040b340);
  GG(c, d, a, b, x[11], 14, 0x265e5a51);
  GG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  GG(a, b, c, d, x[5], 5, 0xd62f105d);
  GG(d, a, b, c, x[10], 9, 0x02441453);
  GG(c, d, a, b, x[15], 14, 0xd8a1e681);
  GG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  GG(a, b, c, d, x[9], 5, 0x21e1cde6);
  GG(d, a, b, c, x[14], 9, 0xc33707d6);
  GG(c, d, a, b, x[3], 14, 0xf4d50d87);
  GG(b, c, d, a, x[8], 20, 0x455a14ed);
  GG(a, b, c, d, x[13], 5, 0xa9e3e905);
  GG(d, a, b, c, x[2], 9, 0xfcefa3f8);
  GG(c, d, a, b, x[7], 14, 0x676f02d9);
  GG(b, c, d, a, x[12], 20, 0x8d2a4c8a);
  // Round 3
  HH(a, b, c, d, x[5], 4, 0xfffa3942);
  HH(d, a, b, c, x[8], 11, 0x8771f681);
  HH(c, d, a, b, x[11], 16, 0x6d9d6122);
  HH(b, c, d, a, x[14], 23, 0xfde5380c);
  HH(a, b, c, d, x[1], 4, 0xa4beea44);
  HH(d, a, b, c, x[4], 11, 0x4bdecfa9);
  HH(c, d, a, b, x[7], 16, 0xf6bb4b60);
  HH(b, c, d, a, x[10], 23, 0xbebfbc70);
  HH(a, b, c, d, x[13], 4, 0x289b7ec6);
  HH(d, a, b, c, x[0], 11, 0xeaa127fa);
  HH(c, d, a, b, x[3], 16, 0xd4ef3085);
  HH(b, c, d, a, x[6], 23, 0x04881d05);
  HH(a, b, c, d, x[9], 4, 0xd9d4d039);
  HH(d, a, b, c, x[12], 11, 0xe6db99e5);
  HH(c, d, a, b, x[15], 16, 0x1fa27cf8);
  HH(b, c, d, a, x[2], 23, 0xc4ac5665);
  // Round 4
  II(a, b, c, d, x[0], 6, 0xf4292244);
  II(d, a, b, c, x[7], 10, 0x432aff97);
  II(c, d, a, b, x[14], 15, 0xab9423a7);
  II(b, c, d, a, x[5], 21, 0xfc93a039);
  II(a, b, c, d, x[12], 6, 0x655b59c3);
  II(d, a, b, c, x[3], 10, 0x8f0ccc92);
  II(c, d, a, b, x[10], 15, 0xffeff47d);
  II(b, c, d, a, x[1], 21, 0x85845dd1);
  II(a, b, c, d, x[8], 6, 0x6fa87e4f);
  II(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  II(c, d, a, b, x[6], 15, 0xa3014314);
  II(b, c, d, a, x[13], 21, 0x4e0811a1);
  II(a, b, c, d, x[4], 6, 0xf7537e82);
  II(d, a, b, c, x[11], 10, 0xbd3af235);
  II(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  II(b, c, d, a, x[9], 21, 0xeb86d391);
  // The result is added to the previous state, which chains the blocks together; wrapping at 32
  // bits is intended.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef FF
#undef GG
#undef HH
#undef II

}  // namespace

void md5_ctx_init(md5_ctx_t* ctx) {
  ctx->bits[0] = ctx->bits[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void md5_ctx_update(md5_ctx_t* ctx, const void* data, int len) {
  if (len < 1) return;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  // Bytes waiting in the buffer, derived from the bit count: there is no separate fill counter, so
  // bits and buffer must change together.
  uint32_t have = (ctx->bits[0] >> 3) & 0x3f;
  uint32_t add = static_cast<uint32_t>(len);
  uint32_t low = ctx->bits[0] + (add << 3);
  // The sum is smaller than before exactly when it wrapped, which carries into the high word. The
  // bits that add << 3 pushed out are added below: 2^29 bytes give a low part of 0 and add >> 29 =
  // 1.
  if (low < ctx->bits[0]) ctx->bits[1]++;
  ctx->bits[0] = low;
  ctx->bits[1] += add >> 29;
  uint32_t room = 64 - have;
  uint32_t i = 0;
  // Tops up the waiting block first. With 60 bytes held and 10 new ones, 4 complete the block and
  // the last 6 start the next; whole blocks in between are hashed straight from the input.
  if (add >= room) {
    std::memcpy(ctx->buffer + have, in, room);
    md5_transform(ctx->state, ctx->buffer);
    for (i = room; i + 63 < add; i += 64) md5_transform(ctx->state, in + i);
    have = 0;
  }
  std::memcpy(ctx->buffer + have, in + i, add - i);
}

void md5_ctx_final(md5_ctx_t* ctx, unsigned char digest[16]) {
  // The length is saved before padding, because the padding goes through md5_ctx_update and would
  // be counted too.
  unsigned char count[8];
  for (int i = 0; i < 4; ++i) {
    count[i] = static_cast<unsigned char>(ctx->bits[0] >> (8 * i));
    count[4 + i] = static_cast<unsigned char>(ctx->bits[1] >> (8 * i));
  }
  uint32_t have = (ctx->bits[0] >> 3) & 0x3f;
  // Pads to 56 modulo 64 so that the 8 length bytes end a block. With 55 bytes held one padding
  // byte is enough; with 56 there is no room left, and 64 are added to reach the next block.
  uint32_t pad_len = have < 56 ? 56 - have : 120 - have;
  static const unsigned char kPad[64] = {0x80};
  md5_ctx_update(ctx, kPad, static_cast<int>(pad_len));
  md5_ctx_update(ctx, count, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
  }
  // The context is all zero afterwards, start state included, so it needs md5_ctx_init before it
  // can be used again.
  std::memset(ctx, 0, sizeof *ctx);
}

void md5_buffer(const void* data, int len, unsigned char digest[16]) {
  md5_ctx_t ctx;
  md5_ctx_init(&ctx);
  md5_ctx_update(&ctx, data, len);
  md5_ctx_final(&ctx, digest);
}

int md5_digest_hex(const unsigned char* digest, char* out) {
  if (digest == nullptr || out == nullptr) return -1;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  out[32] = '\0';
  return 0;
}
