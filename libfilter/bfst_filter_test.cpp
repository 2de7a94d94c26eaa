// The filter library's interface and the filters on hand-built headers,
// each laid out byte by byte from its format's description.
#include "libfilter/bfst_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "libfilter/bfst_filter_test_util.h"

namespace {

class FilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
  bool warned(const char* text) const {
    for (const auto& m : log_.messages())
      if (m.second == text && m.first == 3) return true;
    return false;
  }
  LogCapture log_;
};

// ---- The library ----

TEST_F(FilterTest, RegistersFourteenFiltersInOrder) {
  struct Expected {
    const char* name;
    uint8_t id;
    const char* version;
    Bytes marker;
    uint32_t window;
    uint8_t region_class;
  } expected[] = {
      {"tar", 10, "POSIX 1003.1-1990", {'u', 's', 't', 'a', 'r'}, 512, 1},
      {"commvault", 11, "v6.1.0", {'T', 'A', 'G', 'H', 'D', '0', '1', 0}, 96, 1},
      {"networker", 12, "V7.3", {'N', 'E', 'T', 'W', 'O', 'R', 'K', 'E', 'R'}, 512, 1},
      {"tsm", 13, "v5.3", {'Z', 'M', 'N', 'P', 0, 0, 0, 5}, 65535, 2},
      {"hpdp", 14, "V6.0", {'n', 'N', 'B', 'S', 'A', 'B', 'C', 'D'}, 120, 1},
      {"rman2K", 15, "10.2.0.1.0", {0x06, 0x62, 0, 0}, 32768, 1},
      {"rman4K", 16, "10.2.0.1.0", {0x06, 0x82, 0, 0}, 32768, 1},
      {"rman8K", 17, "10.2.0.1.0", {0x06, 0xA2, 0, 0}, 32768, 1},
      {"rman16K", 18, "10.2.0.1.0", {0x06, 0xC2, 0, 0}, 32768, 1},
      {"rman32K", 19, "10.2.0.1.0", {0x06, 0xE2, 0, 0}, 32768, 1},
      {"cpio_newc", 20, "SVR4", {'0', '7', '0', '7', '0', '1'}, 2048, 1},
      {"netappdump", 21, "7.2.4", {0x00, 0x00, 0xEA, 0x6C}, 1024, 1},
      {"mtf", 22, "1.x", {'S', 'T', 'A', 'N'}, 55, 1},
      {"luminex", 26, "v1.0.1.6", {'L', 'U', 'M', 'I', 'N', 'E', 'X', '1'}, 24, 1},
  };
  const auto all = all_filters();
  ASSERT_EQ(all.size(), 14u);
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& d = all[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(d.name, e.name);
    EXPECT_EQ(d.id, e.id);
    EXPECT_STREQ(d.version, e.version);
    EXPECT_EQ(Bytes(d.marker, d.marker + d.marker_length), e.marker);
    EXPECT_EQ(d.window, e.window);
    EXPECT_EQ(d.region_class, e.region_class);
  }
  EXPECT_STREQ(bfst_filter_library_version(), "1.2.0");
  EXPECT_EQ(std::string(bfst_filter_library_banner()).rfind("BFST filter DLL V1.2.0 (), compiled ", 0), 0u);
}

// Missing arguments answer an error and write nothing; no filter offers
// extra markers.
TEST_F(FilterTest, MissingArgumentsAndNextMarker) {
  const Bytes data(4096, 0x41);
  for (const auto& d : all_filters()) {
    SCOPED_TRACE(d.name);
    void* context = nullptr;
    ASSERT_EQ(d.operations.create(nullptr, nullptr, nullptr, &context), 0u);
    bfst_filter_result r;
    std::memset(&r, 0xAB, sizeof r);
    const bfst_filter_result untouched = r;
    EXPECT_EQ(d.operations.scan(context, nullptr, &r, nullptr, 0, nullptr, 100), BFST_FILTER_ERROR);
    EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0);
    EXPECT_EQ(d.operations.scan(context, nullptr, nullptr, nullptr, 0, data.data(), data.size()), BFST_FILTER_ERROR);
    bfst_filter_marker m{};
    EXPECT_EQ(d.operations.next_marker(context, nullptr, nullptr, 100, nullptr, &m), BFST_FILTER_ERROR);
    EXPECT_EQ(d.operations.marker_offset(context, nullptr, nullptr, 50, nullptr, 100), -1);
    EXPECT_EQ(d.operations.shift(context, nullptr, nullptr, 10), 0u);
    if (context != nullptr) {
      // Filters with a context need it.
      EXPECT_EQ(d.operations.scan(nullptr, nullptr, &r, nullptr, 0, data.data(), data.size()), BFST_FILTER_ERROR);
      EXPECT_EQ(d.operations.marker_offset(nullptr, nullptr, nullptr, 50, data.data(), data.size()), -1);
    }
    EXPECT_EQ(d.operations.destroy(context, nullptr, nullptr), 0u);
  }
}

// ---- tar ----

TEST_F(FilterTest, Tar) {
  Filter tar("tar");
  Bytes h = tar_header("file.bin", 1000);
  auto r = tar.scan(h);
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 512u);
  EXPECT_EQ(r.boundary, 1);
  EXPECT_EQ(r.boundary_offset, 1512);
  EXPECT_EQ(r.marker_type, BFST_FILTER_MARK_PADDING);
  EXPECT_EQ(r.marker_offset, 1512);
  EXPECT_EQ(r.marker_length, 24u);
  EXPECT_EQ(r.next_offset, 1536);
  // Offsets follow the base; a pax header's records are metadata too.
  r = tar.scan(tar_header("PaxHeaders/f", 100, 'x'), 0, 1024);
  EXPECT_EQ(r.header_length, 612u);
  EXPECT_EQ(r.boundary_offset, 1024 + 612);
  EXPECT_EQ(r.next_offset, 1024 + 1024);
  // A whole number of blocks: no padding region.
  r = tar.scan(tar_header("f", 2048));
  EXPECT_EQ(r.next_offset, 2560);
  EXPECT_EQ(r.marker_type, 0u);
  EXPECT_EQ(tar.marker_offset(h, 257), 257);

  struct Bad {
    const char* what;
    size_t at;
    std::string bytes;
  } bad[] = {
      {"checksum all spaces", 148, "        "},
      {"no ustar", 257, "ustaR"},
      {"size not octal", 124, "0000000009"},
  };
  for (const auto& b : bad) {
    Bytes x = h;
    put_text(x, b.at, b.bytes);
    if (b.at != 148) tar_reseal(x);
    EXPECT_EQ(tar.scan(x).status, BFST_FILTER_NO_MATCH) << b.what;
  }
  Bytes off_by_one = h;
  off_by_one[0] ^= 1;  // the sum no longer matches the stored checksum
  EXPECT_EQ(tar.scan(off_by_one).status, BFST_FILTER_NO_MATCH);
  // Eleven spaces are size 0; seven digits of checksum when byte 154 is one.
  Bytes spaces = tar_header("d/", 0, '5');
  put_text(spaces, 124, "           ");
  unsigned sum = 0;
  std::memset(&spaces[148], ' ', 8);
  for (uint8_t c : spaces) sum += c;
  char field[9];
  snprintf(field, sizeof field, "%07o ", sum);
  put_text(spaces, 148, field);
  r = tar.scan(spaces);
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.next_offset, 512);
  EXPECT_EQ(tar.scan(Bytes(h.begin(), h.begin() + 511)).status, BFST_FILTER_MORE_DATA);
}

// ---- cpio ----

TEST_F(FilterTest, Cpio) {
  Filter cpio("cpio_newc");
  Bytes h = cpio_header("0123456789", 6);  // name size 11
  append(h, Bytes(64, 'x'));
  auto r = cpio.scan(h);
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 124u);
  EXPECT_EQ(r.boundary_offset, 130);
  EXPECT_EQ(r.marker_type, BFST_FILTER_MARK_PADDING);
  EXPECT_EQ(r.marker_offset, 130);
  EXPECT_EQ(r.marker_length, 2u);
  EXPECT_EQ(r.next_offset, 132);
  r = cpio.scan(cpio_header("abc", 8));  // 110 + 4 rounds to 116
  EXPECT_EQ(r.boundary, 1);
  EXPECT_EQ(r.next_offset, 116 + 8);
  r = cpio.scan(cpio_header("TRAILER!!!", 0));
  EXPECT_EQ(r.boundary, 0);
  EXPECT_EQ(r.next_offset, 124);
  // The longest name taken: 1937 characters and the NUL, name size 0x792;
  // with the 110-byte header exactly 2048 bytes, no padding.
  r = cpio.scan(cpio_header(std::string(1937, 'n'), 0));
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 2048u);
  EXPECT_EQ(r.next_offset, 2048);
  Bytes lower = cpio_header("abc", 0xAB);
  put_text(lower, 54, "000000ab");
  EXPECT_EQ(cpio.scan(lower).status, BFST_FILTER_HEADER);

  struct Bad {
    const char* what;
    size_t at;
    std::string bytes;
    uint32_t status;
  } bad[] = {
      {"check field", 102, "00000001", BFST_FILTER_NO_MATCH},
      {"size not hex", 54, "0000000G", BFST_FILTER_NO_MATCH},
      {"name size 0", 94, "00000000", BFST_FILTER_NO_MATCH},
      {"name size above 1938", 94, "00000793", BFST_FILTER_NO_MATCH},
      {"name runs past the data", 94, "00000400", BFST_FILTER_MORE_DATA},
      {"NUL inside the name", 112, std::string(1, '\0'), BFST_FILTER_NO_MATCH},
      {"old binary magic", 0, "070707", BFST_FILTER_NO_MATCH},
  };
  for (const auto& b : bad) {
    Bytes x = h;
    put_text(x, b.at, b.bytes);
    EXPECT_EQ(cpio.scan(x).status, b.status) << b.what;
  }
  EXPECT_EQ(cpio.scan(Bytes(h.begin(), h.begin() + 109)).status, BFST_FILTER_MORE_DATA);
}

// ---- MTF ----

Bytes mtf_block(const char* id, uint16_t first_event) {
  Bytes b(first_event, 0);
  put_text(b, 0, id);
  put_le16(b, 8, first_event);
  b[48] = 2;  // string type
  uint16_t x = 0;
  for (int i = 0; i < 25; ++i) x ^= uint16_t(b[2 * i] | b[2 * i + 1] << 8);
  put_le16(b, 50, x);
  return b;
}

Bytes mtf_stream(const char* id, uint64_t length, uint16_t fs = 0, uint16_t media = 0) {
  Bytes s(22, 0);
  put_text(s, 0, id);
  put_le16(s, 4, fs);
  put_le16(s, 6, media);
  put_le64(s, 8, length);
  uint16_t x = 0;
  for (int i = 0; i < 10; ++i) x ^= uint16_t(s[2 * i] | s[2 * i + 1] << 8);
  put_le16(s, 20, x);
  return s;
}

void pad4(Bytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}

TEST_F(FilterTest, Mtf) {
  Filter mtf("mtf");
  // FILE block, its data stream, a checksum stream, the next file's block
  // and the next data stream.
  Bytes s = mtf_block("FILE", 80);                       // 0
  append(s, mtf_stream("STAN", 4096));                  // 80
  append(s, Bytes(4096, 'd'));                          // 102
  pad4(s);                                              // 4198 -> 4200
  append(s, mtf_stream("CSUM", 4));                     // 4200
  append(s, Bytes(4, 'c'));
  pad4(s);                                              // 4226 -> 4228
  append(s, mtf_block("FILE", 80));                     // 4228
  append(s, mtf_stream("STAN", 100));                   // 4308
  append(s, Bytes(100, 'e'));
  auto r = mtf.scan(s);
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 102u);
  EXPECT_EQ(r.boundary, 1);
  EXPECT_EQ(r.boundary_offset, 4198);
  EXPECT_EQ(r.marker_type, BFST_FILTER_MARK_METADATA);
  EXPECT_EQ(r.marker_offset, 4198);
  EXPECT_EQ(r.marker_length, 4308u - 4198u);
  EXPECT_EQ(r.next_offset, 4308);
  // From the next data stream on: its header, then its data to the end.
  r = mtf.scan(s, 4308);
  EXPECT_EQ(r.header_length, 22u);
  EXPECT_EQ(r.boundary_offset, 4308 + 122);
  EXPECT_EQ(r.next_offset, 4308 + 122);
  // A padding stream.
  Bytes pad = mtf_stream("SPAD", 100);
  append(pad, Bytes(100, 0));
  r = mtf.scan(pad);
  EXPECT_EQ(r.header_length, 22u);
  EXPECT_EQ(r.marker_type, BFST_FILTER_MARK_PADDING);
  EXPECT_EQ(r.marker_offset, 22);
  EXPECT_EQ(r.marker_length, 100u);
  EXPECT_EQ(r.next_offset, 122);
  // A data stream whose media attributes ask for no boundary.
  r = mtf.scan(mtf_stream("STAN", 10, 0, 2));
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.boundary, 0);

  Bytes bad_sum = mtf_stream("STAN", 4096);
  bad_sum[20] ^= 1;
  Bytes bad_fs = mtf_stream("STAN", 4096, 0x10);
  Bytes sparse_stan = mtf_stream("STAN", 4096, 0x8);
  Bytes media = mtf_stream("STAN", 4096, 0, 4);
  Bytes four_zeros(30, 0);
  Bytes unknown = mtf_stream("XXXX", 4);
  for (const Bytes* b : {&bad_sum, &bad_fs, &sparse_stan, &media, &four_zeros, &unknown})
    EXPECT_EQ(mtf.scan(*b).status, BFST_FILTER_NO_MATCH);
  // A block cut by the data's end is still metadata up to its first event;
  // one too short to judge is more data.
  r = mtf.scan(Bytes(s.begin(), s.begin() + 60));
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 80u);
  EXPECT_EQ(mtf.scan(Bytes(s.begin(), s.begin() + 40)).status, BFST_FILTER_MORE_DATA);
}

// ---- NetApp dump ----

// A 1024-byte header whose checksum word makes the big-endian words sum to
// 84446.
Bytes dump_header(uint32_t type, uint32_t count, uint64_t size) {
  Bytes h(1024, 0);
  put_be32(h, 0, type);
  h[24] = 0x00;
  h[25] = 0x00;
  h[26] = 0xEA;
  h[27] = 0x6C;
  put_be64(h, 40, size);
  put_be32(h, 160, count);
  uint32_t sum = 0;
  for (size_t i = 0; i < 1024; i += 4) sum += uint32_t(h[i]) << 24 | h[i + 1] << 16 | h[i + 2] << 8 | h[i + 3];
  put_be32(h, 28, 84446u - sum);
  return h;
}

TEST_F(FilterTest, NetAppDump) {
  Filter dump("netappdump");
  auto r = dump.scan(dump_header(2, 2, 1500));
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 1024u);
  EXPECT_EQ(r.boundary_offset, 2524);
  EXPECT_EQ(r.marker_type, BFST_FILTER_MARK_PADDING);
  EXPECT_EQ(r.marker_offset, 2524);
  EXPECT_EQ(r.marker_length, 548u);
  EXPECT_EQ(r.next_offset, 3072);
  // A 5000-byte file over an inode header and an address header: the file
  // ends in the second one's records.
  r = dump.scan(dump_header(2, 4, 5000));
  EXPECT_EQ(r.boundary, 0);
  r = dump.scan(dump_header(4, 2, 5000), 0, 10000);
  EXPECT_EQ(r.boundary_offset, 10000 + 1024 + (5000 - 4096));
  EXPECT_EQ(r.marker_length, 6144u - 5000u);
  // Bit maps and others: a boundary after their records.
  r = dump.scan(dump_header(3, 3, 0));
  EXPECT_EQ(r.boundary_offset, 4096);
  EXPECT_EQ(r.next_offset, 4096);
  EXPECT_EQ(dump.marker_offset(dump_header(1, 0, 0), 24), 24);

  Bytes bad_sum = dump_header(2, 1, 10);
  bad_sum[500] = 1;
  for (const Bytes& b : {dump_header(9, 1, 10), dump_header(2, 0x80000001u, 10), bad_sum})
    EXPECT_EQ(dump.scan(b).status, BFST_FILTER_NO_MATCH);
  EXPECT_EQ(dump.scan(Bytes(1023, 0)).status, BFST_FILTER_MORE_DATA);
}

// ---- Commvault ----

Bytes commvault_header(uint32_t type, uint32_t length40, uint32_t length36, uint32_t at56) {
  Bytes h(96, 0);
  put_text(h, 0, std::string("TAGHD01\0", 8));
  put_be32(h, 32, type);
  put_be32(h, 36, length36);
  put_be32(h, 40, length40);
  put_be32(h, 56, at56);
  return h;
}

TEST_F(FilterTest, Commvault) {
  Filter cv("commvault", log_.log());
  auto r = cv.scan(commvault_header(2, 4000, 0, 1));
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 96u);
  EXPECT_EQ(r.boundary_offset, 4096);
  EXPECT_EQ(r.next_offset, 4096);
  r = cv.scan(commvault_header(5, 0, 300, 0));
  EXPECT_EQ(r.header_length, 396u);
  EXPECT_EQ(r.boundary, 0);
  r = cv.scan(commvault_header(0x80, 10, 0, 0));
  EXPECT_EQ(r.boundary_offset, 106);
  EXPECT_EQ(cv.scan(commvault_header(2, 65537, 0, 0)).status, BFST_FILTER_NO_MATCH);
  EXPECT_TRUE(warned("Filter encountered unexpected CommVault header format. No data loss occurred. Dedupe "
                     "performance may be impacted."));
  Bytes bad = commvault_header(2, 10, 0, 0);
  bad[66] = 1;
  EXPECT_EQ(cv.scan(bad).status, BFST_FILTER_NO_MATCH);
  EXPECT_TRUE(warned("Encountered unexpected CommVault header format. No data loss occurred. Dedupe performance "
                     "may be impacted."));
  EXPECT_EQ(cv.scan(Bytes(95, 0)).status, BFST_FILTER_MORE_DATA);
}

// ---- Luminex ----

Bytes luminex_header(uint32_t previous, uint32_t length) {
  Bytes h(24, 0);
  put_text(h, 0, "1XENIMUL");
  put_be32(h, 8, previous);
  put_text(h, 12, "LUMINEX1");
  put_be32(h, 20, length);
  return h;
}

TEST_F(FilterTest, Luminex) {
  Filter lx("luminex", log_.log());
  EXPECT_EQ(lx.marker_offset(luminex_header(0, 0), 12), 12);
  auto r = lx.scan(luminex_header(77, 1000));  // the first header takes any previous length
  EXPECT_EQ(r.header_length, 24u);
  EXPECT_EQ(r.next_offset, 1024);
  r = lx.scan(luminex_header(1000, 500), 0, 1024);
  EXPECT_EQ(r.next_offset, 1024 + 524);
  EXPECT_EQ(lx.scan(luminex_header(501, 500)).status, BFST_FILTER_NO_MATCH);
  EXPECT_TRUE(warned("Filter encountered unexpected Luminex header format. No data loss occurred. Dedupe "
                     "performance may be impacted."));
  EXPECT_EQ(lx.scan(luminex_header(500, 0x40001)).status, BFST_FILTER_NO_MATCH);
  EXPECT_EQ(lx.scan(luminex_header(500, 8)).status, BFST_FILTER_HEADER);  // the context kept 500
  Bytes wrong = luminex_header(8, 8);
  wrong[0] = '2';
  EXPECT_EQ(lx.scan(wrong).status, BFST_FILTER_NO_MATCH);
  EXPECT_TRUE(warned("Encountered unexpected Luminex header format. No data loss occurred. Dedupe performance may "
                     "be impacted."));
}

// ---- HP Data Protector ----

Bytes hpdp_block_header(uint32_t size, bool with_record, uint32_t o = 0, uint32_t r = 0) {
  Bytes h(120, 0);
  put_text(h, 0, "nNBSABCD");
  put_be32(h, 32, 1000);
  put_be32(h, 40, size);
  if (with_record) {
    h[80] = h[81] = h[82] = h[83] = 0xBB;
    put_text(h, 84, "ABCD");
    put_be32(h, 108, o);
    put_be32(h, 112, r);
  }
  return h;
}

Bytes hpdp_record(uint32_t code, uint32_t length) {
  Bytes h(120, 0);
  h[0] = h[1] = h[2] = h[3] = 0xAA;
  put_be32(h, 4, code);
  put_be32(h, 12, 1002);
  put_be32(h, 20, length);
  return h;
}

TEST_F(FilterTest, HpDataProtector) {
  Filter hp("hpdp");
  EXPECT_EQ(hp.scan(hpdp_block_header(4096, false)).status, BFST_FILTER_NO_MATCH);
  // A block of 64 KiB without the metadata record: all but the first 80
  // bytes are metadata.
  auto r = hp.scan(hpdp_block_header(65536, false));
  EXPECT_EQ(r.header_length, 65536u - 80u);
  // With it: 144 bytes, then records within the 65536 - 224 bytes left.
  r = hp.scan(hpdp_block_header(65536, true, 300, 100));
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 144u);
  EXPECT_EQ(r.next_offset, 144);
  r = hp.scan(hpdp_record(0, 100), 0, 144);  // kind 3, 100 rounds to 104
  EXPECT_EQ(r.header_length, 100u);
  EXPECT_EQ(r.marker_type, BFST_FILTER_MARK_PADDING);
  EXPECT_EQ(r.marker_offset, 244);
  EXPECT_EQ(r.marker_length, 4u);
  EXPECT_EQ(r.next_offset, 248);
  r = hp.scan(hpdp_record(2, 200), 0, 248);  // kind 5: 88 bytes of it
  EXPECT_EQ(r.header_length, 88u);
  EXPECT_EQ(r.next_offset, 448);
  r = hp.scan(hpdp_record(5, 64), 0, 448);  // kind 7: a boundary before it
  EXPECT_EQ(r.boundary_offset, 448);
  EXPECT_EQ(r.header_length, 64u);
  // Plain data whose length equals what is pending: the pending metadata.
  // Left: 65536 - 224 - 104 - 200 - 64 = 64944; pending 200 does not match.
  Bytes plain(120, 0x11);
  EXPECT_EQ(hp.scan(plain).status, BFST_FILTER_NO_MATCH);
  // Kind 8 takes what is left of the block.
  hp.scan(hpdp_block_header(8192, true, 0, 0));
  r = hp.scan(hpdp_record(6, 0));
  EXPECT_EQ(r.header_length, 8192u - 224u);
  // A record that does not fit what is left, and the BB..ABCD record alone.
  hp.scan(hpdp_block_header(8192, true, 0, 0));
  EXPECT_EQ(hp.scan(hpdp_record(0, 9000)).status, BFST_FILTER_NO_MATCH);
  Bytes bb = hpdp_block_header(8192, true, 0, 0);
  EXPECT_EQ(hp.scan(Bytes(bb.begin() + 80, bb.end())).status, BFST_FILTER_MORE_DATA);
  Bytes kind2(120, 0);
  std::memcpy(kind2.data(), bb.data() + 80, 40);
  EXPECT_EQ(hp.scan(kind2).status, BFST_FILTER_NO_MATCH);
  EXPECT_EQ(hp.scan(hpdp_block_header(65536, true, 100, 300)).status, BFST_FILTER_NO_MATCH);  // r > o
}

// ---- RMAN ----

// An Oracle-style block: format word, bytes 8-9 repeated at the end, byte 0
// repeated three from the end; flag 0x04 asks for a zero XOR of all words.
Bytes rman_block(uint32_t size, uint8_t type, uint8_t format, uint8_t flag, uint32_t fill) {
  Bytes b(size, 0);
  for (uint32_t i = 16; i < size - 4; ++i) b[i] = uint8_t(fill * 7 + i);
  b[0] = type;
  b[1] = format;
  b[8] = 0x12;
  b[9] = 0x34;
  b[15] = flag;
  b[size - 3] = type;
  b[size - 2] = 0x12;
  b[size - 1] = 0x34;
  b[size - 4] = 0x01;
  if (flag & 0x4) {
    uint16_t x = 0;
    for (uint32_t i = 0; i < size; i += 2) x ^= uint16_t(b[i] << 8 | b[i + 1]);
    b[16] ^= uint8_t(x >> 8);
    b[17] ^= uint8_t(x);
  }
  return b;
}

TEST_F(FilterTest, Rman) {
  Filter rman("rman8K");
  Bytes header = rman_block(8192, 0x06, 0xA2, 0x04, 1);
  put_be32(header, 92, 0x10500);
  header[96] = header[97] = 0xFF;
  put_be16(header, 101, 0);
  // re-seal the checksum after the edits
  header = [&] {
    Bytes b = header;
    b[16] = b[17] = 0;
    uint16_t x = 0;
    for (uint32_t i = 0; i < 8192; i += 2) x ^= uint16_t(b[i] << 8 | b[i + 1]);
    b[16] = uint8_t(x >> 8);
    b[17] = uint8_t(x);
    return b;
  }();
  auto r = rman.scan(header);
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 120u);
  EXPECT_EQ(r.next_offset, 8192 - 4);
  // The block's tail is reported next as a 4-byte header.
  // With a header seen, a block cut by the data's end waits for the rest
  // rather than reading past what it was given.
  const Bytes data_block = rman_block(8192, 0x02, 0xA2, 0x04, 5);
  EXPECT_EQ(rman.scan(Bytes(data_block.begin(), data_block.begin() + 3000)).status, BFST_FILTER_MORE_DATA);
  r = rman.scan(header, 8192 - 4, 0);
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 4u);
  EXPECT_EQ(r.next_offset, 8192);
  EXPECT_EQ(rman.scan(data_block).status, BFST_FILTER_SKIP);

  // Data blocks without the checksum flag: four in a row before any is
  // trusted.
  Filter fresh("rman8K");
  Bytes three;
  for (uint32_t i = 0; i < 3; ++i) append(three, rman_block(8192, 0x02, 0xA2, 0, i));
  EXPECT_EQ(fresh.scan(three).status, BFST_FILTER_NO_MATCH);
  Bytes four = three;
  append(four, rman_block(8192, 0x02, 0xA2, 0, 3));
  r = fresh.scan(four);
  EXPECT_EQ(r.status, BFST_FILTER_SKIP);
  EXPECT_EQ(r.next_offset, 8192);
  // With the flag and a zero XOR, one block is enough.
  Filter once("rman2K");
  r = once.scan(rman_block(8192, 0x02, 0xA2, 0x04, 9));
  EXPECT_EQ(r.status, BFST_FILTER_SKIP);
  Bytes broken = rman_block(8192, 0x02, 0xA2, 0x04, 9);
  broken[100] ^= 1;
  EXPECT_EQ(once.scan(broken).status, BFST_FILTER_NO_MATCH);
  Bytes bad_tail = rman_block(8192, 0x02, 0xA2, 0x04, 9);
  bad_tail[8191] ^= 1;
  EXPECT_EQ(once.scan(bad_tail).status, BFST_FILTER_NO_MATCH);
  EXPECT_EQ(once.scan(Bytes(header.begin(), header.begin() + 4000)).status, BFST_FILTER_MORE_DATA);
  EXPECT_EQ(once.scan(Bytes{0x06, 0x11, 0, 0, 5}).status, BFST_FILTER_NO_MATCH);
}

// ---- NetWorker ----

// A stream header with "NETWORKER" after ten bytes, then one type-6 record
// whose body is two items: 48 bytes (an item followed by the same marker)
// and 152 bytes ending at the record's end.
Bytes networker_stream(uint32_t l, uint32_t m, uint32_t records) {
  Bytes s(164 + 32 + 200, 0);
  put_text(s, 10, "NETWORKER");
  put_be32(s, 120, 6);
  put_be32(s, 124, l);
  put_be32(s, 156, m);
  put_be32(s, 160, records);
  put_be32(s, 164, 6);
  put_be32(s, 164 + 28, 200);
  const size_t body = 196;
  put_be32(s, body, 1);
  put_be32(s, body + 4, 40);
  put_be32(s, body + 48, 1);
  put_be32(s, body + 52, 144);
  append(s, Bytes(120, 0x77));
  return s;
}

TEST_F(FilterTest, Networker) {
  Filter nw("networker");
  Bytes s = networker_stream(332, 232, 1);
  EXPECT_EQ(nw.marker_offset(s, 10), 10);
  auto r = nw.scan(s);
  EXPECT_EQ(r.status, BFST_FILTER_HEADER);
  EXPECT_EQ(r.header_length, 196u);  // stream header and record prefix
  EXPECT_EQ(r.next_offset, 196);     // the first item
  r = nw.scan(s, 196);
  EXPECT_EQ(r.header_length, 8u);
  EXPECT_EQ(r.next_offset, 244);
  r = nw.scan(s, 244);
  EXPECT_EQ(r.header_length, 8u);
  // The record's end, and the stream's padding (L less the record) after it.
  EXPECT_EQ(r.marker_type, BFST_FILTER_MARK_PADDING);
  EXPECT_EQ(r.marker_offset, 396);
  EXPECT_EQ(r.marker_length, 100u);
  EXPECT_EQ(r.next_offset, 496);

  Filter bad("networker");
  Bytes big = networker_stream(600000, 100, 1);
  EXPECT_EQ(bad.marker_offset(big, 10), 10);
  EXPECT_EQ(bad.scan(big).status, BFST_FILTER_NO_MATCH);
  // Spaces before the name move the header's start back; too far is none.
  Bytes spaced(200, 0);
  put_text(spaced, 150, "   NETWORKER");
  EXPECT_EQ(bad.marker_offset(spaced, 153), 13);
  Bytes far(300, ' ');
  put_text(far, 250, "NETWORKER");
  EXPECT_EQ(bad.marker_offset(far, 250), -1);
  EXPECT_EQ(bad.scan(Bytes(100, 0)).status, BFST_FILTER_MORE_DATA);
}

// ---- TSM ----

Bytes tsm_frame(uint32_t sequence, uint32_t length) {
  Bytes f(48, 0);
  put_text(f, 0, std::string("ZMNP\0\0\0\5", 8));
  put_be32(f, 12, sequence);
  put_be32(f, 16, length);
  return f;
}

Bytes tsm_segment(uint32_t sequence, uint32_t length, uint32_t id) {
  Bytes s(32, 0);
  put_text(s, 0, std::string("SEFR\0\2\0\x20", 8));
  put_be32(s, 8, sequence);
  put_be32(s, 12, length);
  put_be32(s, 20, id);
  return s;
}

// A kind-1 verb of `length` + 11 bytes.
Bytes tsm_verb(uint16_t length) {
  Bytes v(length + 11u, 0x33);
  put_be16(v, 0, length);
  v[2] = 0xC5;
  v[3] = 0xA5;
  const uint8_t trailer[9] = {0, 0, 9, 0, 0, 0, 0, 0, 4};
  std::memcpy(&v[length + 2u], trailer, 9);
  return v;
}

TEST_F(FilterTest, Tsm) {
  // Frame 1: one segment of 600 bytes: a verb, data, a verb, data. Frame
  // 2: a segment whose last 10 bytes begin a verb that frame 3's headers
  // interrupt.
  Bytes s = tsm_frame(1, 632);       // 0
  append(s, tsm_segment(1, 600, 7));  // 48
  append(s, tsm_verb(20));           // 80: 31 bytes
  append(s, Bytes(300, 0x44));       // 111
  append(s, tsm_verb(20));           // 411
  append(s, Bytes(600 - 31 - 300 - 31, 0x45));
  ASSERT_EQ(s.size(), 680u);
  append(s, tsm_frame(2, 632));      // 680
  append(s, tsm_segment(2, 600, 7));  // 728
  append(s, Bytes(590, 0x46));       // 760
  Bytes spanning = tsm_verb(20);
  append(s, Bytes(spanning.begin(), spanning.begin() + 10));  // 1350
  append(s, tsm_frame(3, 632));      // 1360
  append(s, tsm_segment(3, 600, 7));  // 1408
  append(s, Bytes(spanning.begin() + 10, spanning.end()));  // 1440
  append(s, Bytes(600 - 21, 0x47));
  append(s, Bytes(64, 0));

  Filter tsm("tsm", log_.log());
  struct Step {
    size_t at;
    uint32_t length;
    int64_t next;
  } steps[] = {
      {0, 48, 48},      {48, 32, 80},     {80, 31, 411},    {411, 31, 680},
      {680, 48, 728},   {728, 32, 1350},  {1350, 31 + 80, 1360 + 80 + 600},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at);
    auto r = tsm.scan(s, st.at);
    ASSERT_EQ(r.status, BFST_FILTER_HEADER);
    EXPECT_EQ(r.header_length, st.length);
    EXPECT_EQ(r.next_offset, st.next);
  }

  // A frame whose sequence jumps by 3 is no match, with the warning.
  Filter jump("tsm", log_.log());
  Bytes two = tsm_frame(1, 0);
  append(two, tsm_segment(1, 0, 1));
  EXPECT_EQ(jump.scan(two).status, BFST_FILTER_HEADER);
  EXPECT_EQ(jump.scan(tsm_frame(4, 100)).status, BFST_FILTER_NO_MATCH);
  EXPECT_TRUE(warned("Suspected TSM header failed confirmation. No data was lost. Dedupe performance may be "
                     "impacted."));
  EXPECT_EQ(jump.scan(Bytes(47, 0)).status, BFST_FILTER_MORE_DATA);
}

}  // namespace
