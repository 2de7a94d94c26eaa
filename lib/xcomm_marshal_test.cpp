/*
 * Pins the wire layout by comparing encoded bytes with hand-written hex and then decoding them
 * again, so a mistake made alike in encoder and decoder still shows. The endpoint argument is
 * nullptr throughout, since the marshalling functions don't read it. The last tests cover other
 * helpers: the text of system errors, a 64-bit compare-and-swap, and mutex wrappers that end the
 * process on misuse.
 */
#include "lib/xcomm_marshal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/hex_test_util.h"
#include "lib/os_wrappers.h"
#include "lib/pthread_locks.h"

namespace {

using vvtest::hex;

TEST(XcommMarshal, HeaderGoldenVectors) {
  struct Case {
    const char* name;
    xcomm_hdr_t hdr;
    uint32_t body;
    const char* bytes;
  } cases[] = {
      {"request with a 70000-byte body", {1, 0, 0, 5, 5, 1, 0, 0x0102030405060708ull}, 70000,
       "01 01 1170 0005 0005 00000001 00000000 0102030405060708"},
      {"MI reply", {2, 0, 0, 0x00FF, 0x0003, 0x01020304, 0, 0}, 4108,
       "02 00 100C 00FF 0003 01020304 00000000 0000000000000000"},
      {"acknowledgement", {4, 0, 0, 0, 0x0102, 7, 0, 0xFFFFFFFFFFFFFFFFull}, 0,
       "04 00 0000 0000 0102 00000007 00000000 FFFFFFFFFFFFFFFF"},
      {"largest body", {3, 0, 0, 0, 0, 0, 0, 0}, 0xFFFFFF, "03 FF FFFF 0000 0000 00000000 00000000 0000000000000000"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size fields in the table are 0 and get filled from body here: 4108 becomes sz_u 0 and
    // sz_l 0x100C.
    xcomm_hdr_set_body_len(c.hdr, c.body);
    uint8_t b[24];
    xcomm_encode_hdr(nullptr, b, &c.hdr);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 24), hex(c.bytes));
    xcomm_hdr_t back{};
    xcomm_decode_hdr(nullptr, b, &back);
    // Comparing the whole struct works because its fields, at their usual alignment, fill 24 bytes
    // without padding.
    EXPECT_EQ(std::memcmp(&back, &c.hdr, sizeof back), 0);
    EXPECT_EQ(xcomm_hdr_body_len(back), c.body);
  }
  EXPECT_EQ(xcomm_get_hdr_size(nullptr), 24u);
}

TEST(XcommMarshal, SeventyThousandByteBodySplitsIntoUpperAndLower) {
  xcomm_hdr_t h{};
  // 70000 = 1 * 65536 + 4464.
  xcomm_hdr_set_body_len(h, 70000);
  EXPECT_EQ(h.sz_u, 1);
  EXPECT_EQ(h.sz_l, 4464);
}

TEST(XcommMarshal, MiSubHeaderAndBody) {
  ost_mi_hdr_t sub{1, 0, 0xFFFE, 0x0102030405060708ull};
  uint8_t b[12];
  ost_mi_encode_hdr(nullptr, b, &sub);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 12), hex("01 00 FFFE 0102030405060708"));
  ost_mi_hdr_t back{};
  ost_mi_decode_hdr(nullptr, b, &back);
  EXPECT_EQ(back.kind, 1);
  EXPECT_EQ(back.status, 0xFFFE);
  EXPECT_EQ(back.reserved2, 0x0102030405060708ull);

  // The payload crosses as it stands: XDR bytes are not converted again.
  auto rec = std::make_unique<ost_mi_xdr_req_t>();
  rec->hdr = ost_mi_hdr_t{2, 0, 0, 0};
  // The factor 7 makes neighbouring bytes differ, so a payload shifted by one byte would fail the
  // compare.
  for (size_t i = 0; i < sizeof rec->payload; ++i) rec->payload[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(get_ost_mi_xdr_req_size(nullptr, rec.get()), 4108u);
  EXPECT_EQ(get_ost_mi_ping_req_size(nullptr, rec.get()), 4108u);
  std::vector<uint8_t> wire(4108);
  ost_mi_encode_xdr_req(nullptr, wire.data(), rec.get());
  EXPECT_EQ(wire[0], 2);
  EXPECT_EQ(std::memcmp(wire.data() + 12, rec->payload, 4096), 0);
  auto back2 = std::make_unique<ost_mi_xdr_req_t>();
  ost_mi_decode_xdr_req(nullptr, wire.data(), back2.get());
  EXPECT_EQ(std::memcmp(back2->payload, rec->payload, 4096), 0);
}

TEST(XcommMarshal, DataMoverBlocks) {
  dm_open_t o{};
  // The header fields differ from each other, and the wide ones differ byte by byte, so a swap
  // shows in the hex.
  o.hdr = {3, 0x01, 0x0203, 0x0405, 0x0607, 0x08090A0B0C0D0E0Full};
  o.attr[0] = 1;
  o.attr[3] = 4;
  o.attr_size = 5;
  o.x = 6;
  o.y = 7;
  std::vector<uint8_t> b(get_dm_open_size(nullptr));
  dm_encode_open(nullptr, b.data(), &o);
  EXPECT_EQ(b, hex("03 01 0203 0405 0607 08090A0B0C0D0E0F 00000001 00000000 00000000 00000004 "
                   "0000000000000005 00000006 00000007"));
  dm_open_t back{};
  dm_decode_open(nullptr, b.data(), &back);
  EXPECT_EQ(back.hdr.offset, o.hdr.offset);
  EXPECT_EQ(back.y, 7u);
  EXPECT_EQ(get_dm_sess_attrs_size(nullptr), 32u);
  EXPECT_EQ(get_dm_xattr_req_size(nullptr), 20u);
  EXPECT_EQ(get_dm_delete_req_size(nullptr), 16u);
}

TEST(OsWrappers, ErrorText) {
  char buf[8];
  EXPECT_EQ(os_error_text(ENOENT, buf, sizeof buf), ENOENT);
  // Eight bytes hold seven characters and the terminator: "No such file or directory" becomes "No
  // such".
  EXPECT_LE(std::strlen(buf), 7u);
  EXPECT_EQ(std::string(buf), std::string(std::strerror(ENOENT)).substr(0, 7));
  errno = EACCES;
  char big[128];
  // With code 0 the text comes from errno, set just above, and the code used is returned.
  EXPECT_EQ(os_error_text(0, big, sizeof big), EACCES);
  EXPECT_STREQ(big, std::strerror(EACCES));
  EXPECT_FALSE(os_host_is_big_endian());
  volatile uint64_t v = 5;
  EXPECT_EQ(os_cas64(&v, 5, 9), 5u);
  EXPECT_EQ(v, 9u);
  // The call returns the value it found: 9 is not the expected 5, so nothing is stored.
  EXPECT_EQ(os_cas64(&v, 5, 1), 9u);
  EXPECT_EQ(v, 9u);
}

TEST(PthreadLocksDeathTest, RelockingStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pthread_mutex_t m;
        ost_mutex_init(&m);
        ost_mutex_lock(&m);
        ost_mutex_lock(&m);
      },
      "err == 0");
  // Unlocking a mutex that is not held must end the process too; the pattern looks for the
  // function's signature in the message.
  EXPECT_DEATH(
      {
        pthread_mutex_t m;
        ost_mutex_init(&m);
        ost_mutex_unlock(&m);
      },
      "void ost_mutex_unlock\\(pthread_mutex_t ?\\*\\)");  // GCC and clang print the type apart
}

}  // namespace
