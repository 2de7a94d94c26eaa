// The client's refusals of broken read replies, as hand-made bytes (also
// the seed cases of the reply fuzzer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdlib>

#include "lib/dm.h"
#include "lib/dm_errors.h"
#include "lib/dm_i.h"
#include "lib/dm_reply_fuzz.h"
#include "lib/stdmsg_capture_test_util.h"

namespace {

// Appends the low `bytes` bytes of x, highest first: be(&v, 0x1234, 2) appends 0x12, then 0x34.
void be(std::vector<uint8_t>* v, uint64_t x, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Transport header: type, sz_u, sz_l, rpc_id, msg_id, seq_no, gen_no, tag;
// then the data-mover header: cmd, len_u, status, server handle, slot,
// offset; then `data` bytes.
std::vector<uint8_t> message(uint8_t type, uint16_t rpc, uint8_t cmd, uint16_t status, uint16_t slot,
                             uint64_t off, uint32_t data, int body_cut = 0) {
  std::vector<uint8_t> v;
  // The announced body length is the 16 header bytes plus data, less body_cut. The cut changes the
  // announcement alone: with data 0 and body_cut 10 the header says 6 while 16 body bytes still
  // follow.
  uint32_t body = 16 + data - static_cast<uint32_t>(body_cut);
  v.push_back(type);
  // The length is 24 bits wide, a high byte and a low half: the 8208 of a full reply (16 + 8192)
  // goes out as 0x00, 0x20, 0x10.
  v.push_back(static_cast<uint8_t>(body >> 16));
  be(&v, body & 0xFFFF, 2);
  be(&v, rpc, 2);
  be(&v, 0, 2);
  be(&v, 1, 4);
  be(&v, 1, 4);
  be(&v, 0, 8);
  v.push_back(cmd);
  v.push_back(0);
  be(&v, status, 2);
  be(&v, 9, 2);
  be(&v, slot, 2);
  be(&v, off, 8);
  v.insert(v.end(), data, 'r');
  return v;
}

// Runs the rows through dm_reply_fuzz_one and compares the recorded fault. A nonzero server status
// still makes a well-formed reply, so that row expects 0. The row beyond its page starts at
// 524278, 10 bytes before a 262144-byte boundary.
TEST(DmReplies, ReadRepliesAcceptedAndRefused) {
  stdmsgtest::start();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int fault;
  } cases[] = {
      {"the reply asked for", message(2, 7, 3, 0, 3, DM_FUZZ_OFF, DM_FUZZ_LEN), 0},
      {"shorter (end of file)", message(2, 7, 3, 0, 3, DM_FUZZ_OFF, 100), 0},
      {"a server status", message(2, 7, 3, 5, 3, DM_FUZZ_OFF, 0), 0},
      {"an acknowledgement", message(4, 7, 3, 0, 3, DM_FUZZ_OFF, 0), 0},
      {"longer than asked", message(2, 7, 3, 0, 3, DM_FUZZ_OFF, DM_FUZZ_LEN + 1), -808},
      {"beyond its page", message(2, 7, 3, 0, 3, 2 * 262144 - 10, DM_FUZZ_LEN), -808},
      {"at another offset", message(2, 7, 3, 0, 3, DM_FUZZ_OFF + 1, 10), -808},
      {"slot above 31", message(2, 7, 3, 0, 40, DM_FUZZ_OFF, 10), -808},
      {"a slot not open", message(2, 7, 3, 0, 4, DM_FUZZ_OFF, 10), -808},
      {"no pending read", message(2, 8, 3, 0, 3, DM_FUZZ_OFF, 10), -808},
      {"a slot beyond the table", message(2, 300, 3, 0, 3, DM_FUZZ_OFF, 10), -808},
      {"a one-way message", message(5, 7, 3, 0, 3, DM_FUZZ_OFF, 10), -808},
      {"a request", message(1, 7, 3, 0, 3, DM_FUZZ_OFF, 10), -808},
      {"an unknown command", message(2, 7, 12, 0, 3, DM_FUZZ_OFF, 10), -808},
      {"a write reply to the read", message(2, 7, 4, 0, 3, DM_FUZZ_OFF, 0), -808},
      {"shorter than a header", message(2, 7, 3, 0, 3, DM_FUZZ_OFF, 0, 10), -808},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dm_reply_fuzz_one(c.bytes.data(), c.bytes.size()), c.fault) << c.what;
}

// Pins what dm_page_count makes of the variable: 9000 comes down to 4096, 2 goes up to 4, and
// "12x" gives the same defaults as no variable at all.
TEST(DmClientSettings, PageCountFromTheEnvironment) {
  struct Case {
    const char* env;  // null: unset
    int small;
    int pages;
  } cases[] = {
      {nullptr, 0, 128}, {nullptr, 1, 4}, {"9000", 0, 4096}, {"2", 0, 4},
      {"12x", 0, 128},   {"12x", 1, 4},   {"", 0, 128},      {"300", 1, 300},
  };
  for (const Case& c : cases) {
    if (c.env) {
      setenv("DMC_PAGE_CNT", c.env, 1);
    } else {
      unsetenv("DMC_PAGE_CNT");
    }
    EXPECT_EQ(dm_page_count(c.small), c.pages) << (c.env ? c.env : "unset") << " small " << c.small;
  }
  // The last row leaves 300 in the environment, where later tests in this process would read it.
  unsetenv("DMC_PAGE_CNT");
}

TEST(DmClientSettings, OptionOutsideTheTableOrOfAnotherSize) {
  int v = 1;
  short s = 1;
  // An option number outside the table and a value of the wrong size are told apart by neither
  // call: the code is the same.
  EXPECT_EQ(dm_set_option(7, &v, 4), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_set_option(3, &s, 2), DM_ERR_INVALID_LEN);
  EXPECT_EQ(dm_get_option(7, &v, 4), DM_ERR_INVALID_LEN);
}

}  // namespace
