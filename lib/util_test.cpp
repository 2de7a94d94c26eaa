/*
 * Checks the utility functions against tables of inputs and expected results, and the message
 * routing and data-mover options through a capturing log function that fills g_seen. Registered
 * functions, debug flags and settings belong to the process and are not put back, so the cases
 * depend on their order: MessageRouting expects that nothing was registered before it, and
 * DmSettings expects untouched defaults.
 */
#include "lib/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dm.h"

namespace {

// File and text are copied into strings because the text pointer leads to a buffer on
// lib_log_callback's stack, gone once the call returns.
struct Captured {
  int level;
  std::string file;
  unsigned long line;
  std::string text;
};
std::vector<Captured> g_seen;

void capture(void* ctx, int level, const char* file, unsigned long line, const char* fmt, ...) {
  EXPECT_EQ(ctx, nullptr);
  EXPECT_STREQ(fmt, "%s");
  va_list ap;
  va_start(ap, fmt);
  // Reading one string argument is correct only because the format is "%s", which the expectation
  // above checks.
  const char* text = va_arg(ap, const char*);
  va_end(ap);
  g_seen.push_back({level, file, line, text});
}

TEST(FileErrorString, NamesEachRangeAndFallsBack) {
  // The rows sit on both edges of the ranges: -511 is the last file code and -512 already unnamed,
  // -600 lies just before the next range and -604 just after it.
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {-501, "FILE_ERR_NOMEM"},     {-511, "FILE_ERR_NOSPC"},      {-512, "undefined"},
      {-601, "PCACHE_ERR_NOMEM"},   {-603, "PCACHE_ERR_PGSTATE"},  {-600, "undefined"},
      {-604, "undefined"},          {-701, "XCOMM_ERR_NOMEM"},     {-714, "XCOMM_ERR_BUSY"},
      {-730, "XCOMM_ERR_CLOSED"},   {-731, "undefined"},           {-801, "DM_ERR_NOMEM"},
      {-813, "DM_ERR_INVALID_LEN"}, {-814, "DM_ERR_INVALID_ARGS"}, {-815, "undefined"},
      {0, "undefined"},             {-1, "undefined"},
  };
  for (const Case& c : cases) EXPECT_STREQ(file_error_string(c.code), c.name) << c.code;
  EXPECT_STREQ(file_error_string(ENOENT), strerror(ENOENT));
}

TEST(FileErrnoToErr, MapsTwoValuesAndDefaults) {
  EXPECT_EQ(file_errno_to_err(ENOMEM), -501);
  EXPECT_EQ(file_errno_to_err(ENOSPC), -511);
  EXPECT_EQ(file_errno_to_err(EIO), -508);
  EXPECT_EQ(file_errno_to_err(0), -508);
}

TEST(UtilStrlcpy, BoundsAndTerminates) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // Size 0 must write nothing, so the fill byte is still there, yet the length is reported: 3
  // characters plus the terminator.
  EXPECT_EQ(util_strlcpy(buf, "abc", 0), 4u);
  EXPECT_EQ(buf[0], 'x');
  // Eight bytes hold 7 characters and the NUL; the result 11 describes the source, not what was
  // copied.
  EXPECT_EQ(util_strlcpy(buf, "abcdefghij", sizeof buf), 11u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(util_strlcpy(buf, "ab", sizeof buf), 3u);
  EXPECT_STREQ(buf, "ab");
  // With one byte there is room for the terminator alone.
  EXPECT_EQ(util_strlcpy(buf, "ab", 1), 3u);
  EXPECT_STREQ(buf, "");
}

TEST(FindPrime, Table) {
  // 9, 25 and 121 are squares of odd primes and would pass as prime if the divisor bound left out
  // equality. 2 gives 1 because the search looks at odd numbers.
  struct Case {
    unsigned n, want;
  } cases[] = {{1024, 1021}, {9, 7}, {7, 7}, {1, 1}, {2, 1}, {3, 3}, {25, 23}, {121, 113}};
  for (const Case& c : cases) EXPECT_EQ(find_prime(c.n), c.want) << c.n;
}

// The last two inputs are 62 and 80 bytes long: the first leaves no room for the length in its
// block, so padding spills into a second one, and the other fills a whole block before the
// padding.
TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* in;
    const char* hex;
  } cases[] = {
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
    unsigned char d[16];
    char hex[33];
    md5_buffer(c.in, static_cast<int>(std::strlen(c.in)), d);
    ASSERT_EQ(md5_digest_hex(d, hex), 0);
    EXPECT_STREQ(hex, c.hex) << c.in;
  }
}

TEST(Md5, PiecewiseUpdatesMatchOneShotAndZeroLengthIsNoop) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  unsigned char whole[16], parts[16];
  md5_buffer(data.data(), static_cast<int>(data.size()), whole);
  md5_ctx_t ctx;
  md5_ctx_init(&ctx);
  size_t off = 0;
  // The steps hit the block borders: 1 + 63 completes a block exactly, 64 goes through whole, 65
  // leaves one byte over, and 0 and -5 must change nothing.
  for (int step : {1, 63, 64, 65, 0, -5, 127, 300}) {
    // Keeps the offset from moving backwards on the negative step.
    int n = step > 0 ? step : 0;
    md5_ctx_update(&ctx, data.data() + off, step);
    off += n;
  }
  md5_ctx_update(&ctx, data.data() + off, static_cast<int>(data.size() - off));
  md5_ctx_final(&ctx, parts);
  EXPECT_EQ(std::memcmp(whole, parts, 16), 0);
  char hex[33] = "unchanged";
  EXPECT_EQ(md5_digest_hex(nullptr, hex), -1);
  EXPECT_STREQ(hex, "unchanged");
  EXPECT_EQ(md5_digest_hex(whole, nullptr), -1);
}

TEST(Atomic64, IncrementsAndDecrements) {
  volatile uint64_t c = 0;
  atomic_inc64(&c);
  atomic_inc64(&c);
  atomic_dec64(&c);
  EXPECT_EQ(c, 1u);
}

// The routing state is process-wide, so the level cases run in order in one
// test.
TEST(MessageRouting, LevelsDebugTraceAndCut) {
  g_seen.clear();
  STDMSG_INFO("dropped %d\n", 1);  // nothing registered yet
  EXPECT_TRUE(g_seen.empty());

  // 7 is above 6 but not above 7, so debug comes on while trace and verbose output stay off.
  dm_log_init(7, capture);
  EXPECT_TRUE(stdmsg_debug_enabled());
  EXPECT_EQ(stdmsg_trace_level(), 0);
  EXPECT_FALSE(xcomm_verbose_enabled());

  // Class 9 stands for an unknown class, which gets the same level 4 as class 0.
  struct Case {
    int cls;
    int level;
  } classes[] = {{0, 4}, {1, 3}, {2, 5}, {3, 3}, {9, 4}};
  for (const Case& c : classes) {
    g_seen.clear();
    stdmsg_error(c.cls, "/a/b/x.cpp", 12, "e%d", c.cls);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].level, c.level) << c.cls;
    EXPECT_EQ(g_seen[0].file, "/a/b/x.cpp");
    EXPECT_EQ(g_seen[0].line, 12u);
  }
  g_seen.clear();
  stdmsg_info("f", 1, "i");
  stdmsg_print("f", 1, "p");
  stdmsg_debug("f", 1, "d");
  stdmsg_trace(1, "f", 1, "t");  // trace still off at level 7
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0].level, 6);
  EXPECT_EQ(g_seen[1].level, 7);
  EXPECT_EQ(g_seen[2].level, 7);
  EXPECT_EQ(g_seen[2].text, "d");

  dm_log_init(9, capture);
  EXPECT_EQ(stdmsg_trace_level(), 1);
  EXPECT_TRUE(xcomm_verbose_enabled());
  g_seen.clear();
  stdmsg_trace(1, "f", 1, "t1");
  stdmsg_trace(2, "f", 1, "t2");  // more detail than configured
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].level, 8);

  dm_log_init(3, capture);  // lower levels switch nothing off
  EXPECT_TRUE(stdmsg_debug_enabled());

  g_seen.clear();
  std::string big(2000, 'q');
  stdmsg_info("f", 1, "%s", big.c_str());
  ASSERT_EQ(g_seen.size(), 1u);
  // The callback's 1024-byte buffer holds 1023 characters and the NUL.
  EXPECT_EQ(g_seen[0].text.size(), 1023u);
}

TEST(DmOptions, SetGetAndRejects) {
  // Registers the capture again so that this case does not rely on MessageRouting having run.
  dm_log_init(6, capture);
  // Option 3 stores 7 as 1, so value and stored differ there. The rows with -813 cover two unknown
  // options and a value size other than 4.
  struct Case {
    int opt;
    int value;
    int size;
    int rc;
    int stored;
  } cases[] = {
      {1, 65536, 4, 0, 65536}, {2, 0, 4, 0, 0},   {3, 7, 4, 0, 1},      {3, 0, 4, 0, 0},
      {4, 30, 4, 0, 30},       {5, 3, 4, 0, 3},   {6, 10, 4, 0, 10},    {7, 1, 4, -813, 0},
      {0, 1, 4, -813, 0},      {1, 1, 2, -813, 0},
  };
  for (const Case& c : cases) {
    g_seen.clear();
    EXPECT_EQ(dm_set_option(c.opt, &c.value, c.size), c.rc) << c.opt;
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(g_seen[0].file, "../lib/dm.cpp");
    if (c.rc == 0) {
      EXPECT_EQ(g_seen[0].text, "opt=" + std::to_string(c.opt) + ", val=" + std::to_string(c.value) + "\n");
      // A value that no row stores, so a getter that reports success without writing is noticed.
      int got = -99;
      EXPECT_EQ(dm_get_option(c.opt, &got, 4), 0);
      EXPECT_EQ(got, c.stored);
    } else {
      ASSERT_EQ(g_seen.size(), 2u);
      EXPECT_EQ(g_seen[1].text, c.size != 4 ? "valsize=2, not supported\n"
                                            : "opt=" + std::to_string(c.opt) + ", not supported\n");
    }
  }
  int got;
  EXPECT_EQ(dm_get_option(1, &got, 8), -813);
}

TEST(DmSettings, DefaultsAndSetters) {
  // Holds only while nothing in the process has called the setters; the new values stay set after
  // this test.
  EXPECT_EQ(dm_get_read_ahead_mb(), 16);
  EXPECT_EQ(dm_get_checksums(), 0);
  dm_set_read_ahead_mb(4);
  dm_set_checksums(1);
  EXPECT_EQ(dm_get_read_ahead_mb(), 4);
  EXPECT_EQ(dm_get_checksums(), 1);
}

}  // namespace
