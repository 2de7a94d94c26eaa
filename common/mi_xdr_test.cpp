// Golden byte vectors of the MI records, written by hand from the message
// layouts, so that client and stand-in cannot agree on a mistake.
#include "common/mi_xdr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/mi_comm.h"
#include "common/os_compat.h"
#include "common/pgnauth.h"
#include "lib/hex_test_util.h"

namespace {

using vvtest::hex;

// Used to spell long runs of equal bytes: rep("A5", 64) gives 128 hex digits, the 64 challenge
// bytes of an auth reply.
std::string rep(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Runs one filter against a zeroed 4096-byte memory stream and returns just the bytes it wrote. A
// failing filter yields an empty vector, so callers can test for refusal with empty() and a failed
// encode cannot match a non-empty golden vector.
std::vector<uint8_t> encode(const std::function<bool_t(XDR*)>& fn) {
  std::vector<uint8_t> buf(4096, 0);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), 4096, XDR_ENCODE);
  bool ok = fn(&x);
  // The position has to be read while the stream still exists; it becomes the length of the
  // result.
  u_int n = xdr_getpos(&x);
  xdr_destroy(&x);
  if (!ok) return {};
  buf.resize(n);
  return buf;
}

// True only if the filter succeeds and has also consumed every input byte, so a filter that reads
// too few fields fails the test as well. The record must come in zeroed, because decoding
// allocates strings and arrays only into null pointers. Strings and arrays it allocates belong to
// the caller, who releases them with free_rec.
template <typename R>
bool decode(bool_t (*f)(XDR*, R*), const std::vector<uint8_t>& bytes, R* out) {
  // xdrmem_create takes a non-const buffer, so the stream gets a private copy of the caller's
  // bytes.
  std::vector<uint8_t> b = bytes;
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
  bool ok = f(&x, out);
  bool all = xdr_getpos(&x) == b.size();
  xdr_destroy(&x);
  return ok && all;
}

// Releases what decode allocated by running the same filter in free mode. The stream has no buffer
// and no operations table, just x_op, so this works as long as a filter does no stream access
// while freeing.
template <typename R>
void free_rec(bool_t (*f)(XDR*, R*), R* r) {
  XDR x{};
  x.x_op = XDR_FREE;
  f(&x, r);
}

// Lets a string literal fill a char* field of a record that will be encoded, which only reads it.
// Such a record must not go to free_rec, which would try to free the literal.
char* S(const char* s) { return const_cast<char*>(s); }

const char* kPathF = "0000000D 67656E65 7269633A 2F732F2F 66000000";  // "generic:/s//f"
// One mi_file_attr in wire order, 108 bytes. The mode 0x81A4 is octal 0100644, a regular file with
// permissions 0644. The times count up from 10 to 15, so a swap of seconds and nanoseconds, or of
// two timestamps, shows. There is no padding between the 4-byte blksize and the 8-byte blocks,
// unlike in the struct in memory.
const char* kAttr =
    "00000000 00000001 | 00000000 00000002 | 000081A4 | 00000001 | 000003E8 | 00000064 | "
    "00000000 00000000 | 00000000 00000005 | 00000000 0000000A 00000000 0000000B | "
    "00000000 0000000C 00000000 0000000D | 00000000 0000000E 00000000 0000000F | 00001000 | "
    "00000000 00000008";

// The decoded counterpart of kAttr, shared by the stat and directory tests; the two must change
// together.
void expect_attr(const mi_file_attr& a) {
  EXPECT_EQ(a.dev, 1u);
  EXPECT_EQ(a.ino, 2u);
  EXPECT_EQ(a.mode, 0x81A4u);
  EXPECT_EQ(a.nlink, 1u);
  EXPECT_EQ(a.uid, 1000u);
  EXPECT_EQ(a.gid, 100u);
  EXPECT_EQ(a.rdev, 0u);
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.atime.tv_sec, 10);
  EXPECT_EQ(a.atime.tv_nsec, 11);
  EXPECT_EQ(a.mtime.tv_sec, 12);
  EXPECT_EQ(a.mtime.tv_nsec, 13);
  EXPECT_EQ(a.ctime.tv_sec, 14);
  EXPECT_EQ(a.ctime.tv_nsec, 15);
  EXPECT_EQ(a.blksize, 4096u);
  EXPECT_EQ(a.blocks, 8u);
}

// One golden vector: a callable that builds a record and runs its filter on the given stream, and
// the expected bytes as hex text. Building the record inside the callable keeps it alive while the
// filter reads it.
struct EncodeCase {
  const char* name;
  std::function<bool_t(XDR*)> encode;
  std::string bytes;
};

TEST(MiXdr, RequestGoldenVectors) {
  // One record serves all three versions of the set-extent message, whose filters differ in how
  // many trailing fields they write. The integers are numbered 1 to 18 in wire order, skipping the
  // tag, so a dropped or swapped field is visible at once in the bytes.
  mi_set_extent_req ext{};
  ext.handle = 1;
  ext.offset = 2;
  ext.tag = S("AB");
  ext.tag_offset = 3;
  ext.length = 4;
  ext.link[0] = 5;
  ext.link[1] = 6;
  ext.link[2] = 7;
  ext.link[3] = 8;
  ext.store_ms = 9;
  ext.bytes_input = 10;
  ext.unique_before = 11;
  ext.unique_after = 12;
  ext.ingest_data = 13;
  ext.ingest_unique = 14;
  ext.ingest_synth = 15;
  ext.data_extents = 16;
  ext.synth_extents = 17;
  ext.close_ms = 18;
  // Version 1 ends after store_ms, at 80 bytes. The tag "AB" takes a length word of 2, two
  // characters and two bytes of padding.
  const std::string ext_v1 =
      "00000000 00000001 00000000 00000002 00000002 41420000 00000000 00000003 00000000 00000004 "
      "00000000 00000005 00000000 00000006 00000000 00000007 00000000 00000008 00000000 00000009";
  // Later versions only append: 24 bytes here and 48 more for version 3, giving 104 and 152. The
  // shorter vector stays an exact prefix of the longer one.
  const std::string ext_v2 = ext_v1 + " 00000000 0000000A 00000000 0000000B 00000000 0000000C";
  const std::string ext_v3 = ext_v2 +
                             " 00000000 0000000D 00000000 0000000E 00000000 0000000F 00000000 00000010"
                             " 00000000 00000011 00000000 00000012";

  const EncodeCase cases[] = {
      {"mi_header",
       [](XDR* x) {
         // The message id is the one of MI_STAT. The wire form is 8 + 8 + 4 + 4 + 8 + 4 = 36
         // bytes, without the tail padding a 64-bit compiler adds to the struct.
         mi_header h{0, 0x5F5E1000, 0, 0x2000003e, 0, 0};
         return xdr_mi_header(x, &h);
       },
       "00000000 00000000 00000000 5F5E1000 00000000 2000003E 00000000 00000000 00000000"},
      {"MI_CONFIG_GET_AUTH_ATTR",
       [](XDR* x) {
         mi_get_auth_attr_req r{1};
         return xdr_mi_get_auth_attr_req(x, &r);
       },
       "00000001"},
      {"MI_AUTHENTICATE_CLIENT",
       [](XDR* x) {
         mi_auth_credential c{};
         // Kind 1 selects the digest arm, so password stays null and is not written. The 16 digest
         // bytes follow the padded user name directly, with no length word because their size is
         // fixed.
         c.kind = 1;
         c.user = S("alice");
         for (int i = 0; i < 16; ++i) c.digest[i] = static_cast<uint8_t>(i);
         return xdr_mi_auth_credential(x, &c);
       },
       "00000001 00000005 616C6963 65000000 00010203 04050607 08090A0B 0C0D0E0F"},
      {"MI_GET_VERSION",
       [](XDR* x) {
         mi_get_version_req r{S(""), 9, 11, 0x000a000b};
         return xdr_mi_get_version_req(x, &r);
       },
       "00000000 00000009 0000000B 000A000B"},
      {"MI_CLIENT_INFO",
       [](XDR* x) {
         mi_client_info_req r{S("VevereZU 1")};
         return xdr_mi_client_info_req(x, &r);
       },
       "0000000A 56657665 72655A55 20310000"},
      {"MI_OPEN_FILE_V2",
       [](XDR* x) {
         // The octal mode 0644 appears as 0x1A4, followed by user 1000 (0x3E8) and group 100
         // (0x64).
         mi_open_file_req r{0x18, S("generic:/s//f"), 0644, 1000, 100};
         return xdr_mi_open_file_req(x, &r);
       },
       std::string("00000018 ") + kPathF + " 000001A4 000003E8 00000064"},
      {"MI_CLOSE_FILE",
       [](XDR* x) {
         // Eight different bytes in the handle reveal any mix-up of byte or word order: XDR sends
         // the high word first.
         mi_close_file_req r{0, 0x0102030405060708ull};
         return xdr_mi_close_file_req(x, &r);
       },
       "00000000 01020304 05060708"},
      {"MI_STAT by path",
       [](XDR* x) {
         // With by_handle 0 the path follows the discriminant and the handle is not sent at all;
         // the next case is the reverse, where the null path is left out.
         mi_object o{0, S("generic:/s//f"), 0};
         return xdr_mi_object(x, &o);
       },
       std::string("00000000 ") + kPathF},
      {"MI_STAT by handle",
       [](XDR* x) {
         mi_object o{1, nullptr, 42};
         return xdr_mi_object(x, &o);
       },
       "00000001 00000000 0000002A"},
      {"MI_SET_ATTR group and mtime",
       [](XDR* x) {
         // The five set_ flags go out first, then all five values whether flagged or not. That is
         // why the nanoseconds of atime appear in the bytes although set_atime is 0, and why mode
         // and uid are sent as zero words.
         mi_set_attr_req r{};
         r.obj = {0, S("generic:/s//f"), 0};
         r.set_gid = 1;
         r.set_mtime = 1;
         r.gid = 100;
         r.atime = {0, 0x3FFFFFFE};
         r.mtime = {0x6553F100, 5};
         return xdr_mi_set_attr_req(x, &r);
       },
       std::string("00000000 ") + kPathF +
           " 00000000 00000000 00000001 00000000 00000001 00000000 00000000 00000064"
           " 00000000 00000000 00000000 3FFFFFFE 00000000 6553F100 00000000 00000005"},
      {"MI_TRUNCATE by handle",
       [](XDR* x) {
         // The size 0x100000000 has a low word of zero, so a filter that cut it to 32 bits would
         // send 0 and fail here.
         mi_truncate_req r{{1, nullptr, 7}, 0x100000000ull};
         return xdr_mi_truncate_req(x, &r);
       },
       "00000001 00000000 00000007 00000001 00000000"},
      {"MI_FSYNC",
       [](XDR* x) {
         mi_fsync_req r{9, 1};
         return xdr_mi_fsync_req(x, &r);
       },
       "00000000 00000009 00000001"},
      {"MI_MKDIR",
       [](XDR* x) {
         // The mode goes out with its file type bits: octal 040755 is 0x41ED, a directory with
         // permissions 0755.
         mi_mkdir_req r{S("generic:/s//d"), 040755, 1000, 100};
         return xdr_mi_mkdir_req(x, &r);
       },
       "0000000D 67656E65 7269633A 2F732F2F 64000000 000041ED 000003E8 00000064"},
      {"MI_UNLINK",
       [](XDR* x) {
         mi_path_req r{S("generic:/s//f")};
         return xdr_mi_path_req(x, &r);
       },
       kPathF},
      {"MI_RENAME",
       [](XDR* x) {
         // Paths of 13 and 14 characters need three and two bytes of padding, so the second string
         // checks that padding is worked out per string. The old name comes first.
         mi_rename_req r{S("generic:/s//a"), S("generic:/s//bb")};
         return xdr_mi_rename_req(x, &r);
       },
       "0000000D 67656E65 7269633A 2F732F2F 61000000 0000000E 67656E65 7269633A 2F732F2F 62620000"},
      {"MI_SYMLINK",
       [](XDR* x) {
         // The link's target precedes the path where the link is created; swapping them would
         // still encode without an error.
         mi_symlink_req r{S("t"), S("generic:/s//l"), 1, 2};
         return xdr_mi_symlink_req(x, &r);
       },
       "00000001 74000000 0000000D 67656E65 7269633A 2F732F2F 6C000000 00000001 00000002"},
      {"MI_READ_DIR",
       [](XDR* x) {
         // The offset is 64 bits wide but the count only 32, so the request is 20 bytes long.
         mi_read_dir_req r{5, 20, 10};
         return xdr_mi_read_dir_req(x, &r);
       },
       "00000000 00000005 00000000 00000014 0000000A"},
      {"MI_CLOSE_DIR",
       [](XDR* x) {
         mi_handle_req r{5};
         return xdr_mi_handle_req(x, &r);
       },
       "00000000 00000005"},
      {"MI_RESERVE_LSUSPACE",
       [](XDR* x) {
         mi_handle_size_req r{3, 0x10000000};
         return xdr_mi_handle_size_req(x, &r);
       },
       "00000000 00000003 00000000 10000000"},
      {"MI_CHECK_SPACE",
       [](XDR* x) {
         // This message reuses the close-file record, since it has the same layout of a 32-bit
         // word followed by a handle. A change to that record's filter therefore affects both
         // messages.
         mi_close_file_req r{0, 3};
         return xdr_mi_close_file_req(x, &r);
       },
       "00000000 00000000 00000003"},
      {"MI_BFST_GET_EXTENT",
       [](XDR* x) {
         mi_get_extent_req r{3, 4096};
         return xdr_mi_get_extent_req(x, &r);
       },
       "00000000 00000003 00000000 00001000"},
      {"MI_BFST_HOLD_TAG",
       [](XDR* x) {
         // Four characters fill a whole word, so no padding follows the tag.
         mi_tag_req r{3, S("AB12")};
         return xdr_mi_tag_req(x, &r);
       },
       "00000000 00000003 00000004 41423132"},
      {"MI_BFST_SET_EXTENT", [&ext](XDR* x) { return xdr_mi_set_extent_v1_req(x, &ext); }, ext_v1},
      {"MI_BFST_SET_EXTENT_V2", [&ext](XDR* x) { return xdr_mi_set_extent_v2_req(x, &ext); }, ext_v2},
      {"MI_BFST_SET_EXTENT_V3", [&ext](XDR* x) { return xdr_mi_set_extent_v3_req(x, &ext); }, ext_v3},
      {"MI_ADMIN_ALERT",
       [](XDR* x) {
         mi_admin_alert_req r{1, 2, 3, S("hi"), 9};
         return xdr_mi_admin_alert_req(x, &r);
       },
       "00000000 00000001 00000000 00000002 00000000 00000003 00000002 68690000 00000000 00000009"},
  };
  // EXPECT lets the loop go on after a mismatch, and the trace names the failing message, so one
  // run reports every broken vector.
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.encode), hex(c.bytes));
  }
}

TEST(MiXdr, ReplyGoldenVectors) {
  {
    mi_get_auth_attr_reply r{};
    // The challenge is a fixed 64 bytes and has no length word: status, kind and challenge make 72
    // bytes.
    ASSERT_TRUE(decode(xdr_mi_get_auth_attr_reply, hex("00000000 00000001" + rep("A5", 64)), &r));
    EXPECT_EQ(r.attr.kind, 1);
    for (uint8_t b : r.attr.challenge) EXPECT_EQ(b, 0xA5);
    mi_get_auth_attr_reply k0{};
    ASSERT_TRUE(decode(xdr_mi_get_auth_attr_reply, hex("00000000 00000000"), &k0));  // kind 0: 4 bytes
    EXPECT_EQ(k0.attr.kind, 0);
  }
  {
    mi_status_reply r{};
    ASSERT_TRUE(decode(xdr_mi_status_reply, hex("21E0001D"), &r));
    EXPECT_EQ(r.status, 0x21e0001d);
  }
  {
    mi_get_version_reply r{};
    // The high half, 0x000B, is MI protocol 11 and the low half is ost version 1; the filter hands
    // both over unsplit in one integer.
    ASSERT_TRUE(decode(xdr_mi_get_version_reply, hex("00000000 000B0001"), &r));
    EXPECT_EQ(r.version, 0x000B0001);
  }
  {
    mi_open_file_reply r{};
    ASSERT_TRUE(decode(xdr_mi_open_file_reply, hex("00000000 00000E40 00000000 0000002A"), &r));
    EXPECT_EQ(r.image_flags, 0xE40u);
    EXPECT_EQ(r.handle, 42u);
  }
  {
    mi_status_u32_reply r{};
    // The value is on the wire and gets decoded even though the status is not zero.
    ASSERT_TRUE(decode(xdr_mi_status_u32_reply, hex("21E0001F 00000007"), &r));
    EXPECT_EQ(r.status, 0x21e0001f);
    EXPECT_EQ(r.value, 7u);
  }
  {
    mi_stat_reply r{};
    ASSERT_TRUE(decode(xdr_mi_stat_reply, hex(std::string("00000000 ") + kAttr), &r));
    expect_attr(r.attr);
  }
  {
    mi_readlink_reply r{};
    ASSERT_TRUE(decode(xdr_mi_readlink_reply, hex("00000000 00000003 61626300"), &r));
    EXPECT_STREQ(r.target, "abc");
    // Freeing also nulls the pointer, so the record can be freed again or decoded into once more.
    free_rec(xdr_mi_readlink_reply, &r);
    EXPECT_EQ(r.target, nullptr);
  }
  {
    std::string b = "00000000";
    // Builds the values 1 to 11 as 64-bit integers after the status word. Reading them back in
    // declaration order below catches any two fields that were exchanged.
    for (int i = 1; i <= 11; ++i) {
      char w[32];
      snprintf(w, sizeof w, " 00000000 %08X", i);
      b += w;
    }
    mi_statfs_reply r{};
    ASSERT_TRUE(decode(xdr_mi_statfs_reply, hex(b), &r));
    const uint64_t got[] = {r.bsize, r.frsize, r.blocks, r.bfree, r.bavail, r.files,
                            r.ffree, r.favail, r.fsid,   r.flag,  r.namemax};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(got[i], static_cast<uint64_t>(i + 1));
  }
  {
    mi_open_dir_reply r{};
    ASSERT_TRUE(decode(xdr_mi_open_dir_reply, hex("00000000 00000000 00000063"), &r));
    EXPECT_EQ(r.handle, 99u);
  }
  {
    // An empty directory is status, next offset and a count of zero, 16 bytes in all; freeing such
    // a record must work too.
    mi_read_dir_reply empty{};
    ASSERT_TRUE(decode(xdr_mi_read_dir_reply, hex("00000000 00000000 00000000 00000000"), &empty));
    EXPECT_EQ(empty.entries.entries_len, 0u);
    free_rec(xdr_mi_read_dir_reply, &empty);
    mi_read_dir_reply one{};
    ASSERT_TRUE(decode(xdr_mi_read_dir_reply,
                       hex(std::string("00000000 00000000 00000001 00000001 00000001 61000000 ") + kAttr), &one));
    EXPECT_EQ(one.next_offset, 1u);
    ASSERT_EQ(one.entries.entries_len, 1u);
    EXPECT_STREQ(one.entries.entries_val[0].name, "a");
    expect_attr(one.entries.entries_val[0].attr);
    // The free has to release the entry's name as well as the array that holds the entries.
    free_rec(xdr_mi_read_dir_reply, &one);
    EXPECT_EQ(one.entries.entries_val, nullptr);
  }
  {
    mi_get_extent_reply r{};
    ASSERT_TRUE(decode(xdr_mi_get_extent_reply,
                       hex("00000000 00000002 41420000 00000000 00000010 00000000 00000020"), &r));
    EXPECT_STREQ(r.tag, "AB");
    EXPECT_EQ(r.tag_offset, 16u);
    EXPECT_EQ(r.length, 32u);
    free_rec(xdr_mi_get_extent_reply, &r);
  }
  {
    mi_identity_reply r{};
    // The server id is an array of bytes in which each byte takes a full 4-byte word, not packed
    // opaque data. Two elements thus need 8 bytes after the count, and 000000FF decodes to 0xFF.
    ASSERT_TRUE(decode(xdr_mi_identity_reply, hex("00000000 00000002 00000001 000000FF"), &r));
    ASSERT_EQ(r.server_id.len, 2u);
    EXPECT_EQ(r.server_id.val[1], 0xFF);
    free_rec(xdr_mi_identity_reply, &r);
  }
  {
    mi_get_ip_addresses_reply r{};
    // The address "1.2" takes one byte of padding, then come its two 64-bit numbers. The server id
    // follows the whole address array with its own count.
    ASSERT_TRUE(decode(xdr_mi_get_ip_addresses_reply,
                       hex("00000000 00000001 00000003 312E3200 00000000 00000001 00000000 00000002 "
                           "00000001 00000007"),
                       &r));
    ASSERT_EQ(r.addresses.addresses_len, 1u);
    EXPECT_STREQ(r.addresses.addresses_val[0].address, "1.2");
    EXPECT_EQ(r.addresses.addresses_val[0].b, 2u);
    EXPECT_EQ(r.server_id.val[0], 7);
    free_rec(xdr_mi_get_ip_addresses_reply, &r);
  }
}

// Each case returns whether its malformed input was accepted. Records that can own memory are
// freed after the failed decode, so a partly filled record must be releasable too.
TEST(MiXdr, RefusedInput) {
  struct Case {
    const char* name;
    std::function<bool()> decode_it;
  } cases[] = {
      {"mi_object discriminant 2",
       [] {
         mi_object o{};
         // A filter that took every value but 1 as a path would read the second word as a zero
         // length, use up all the input and pass, so this shows that 2 itself is refused.
         bool ok = decode(xdr_mi_object, hex("00000002 00000000"), &o);
         free_rec(xdr_mi_object, &o);
         return ok;
       }},
      {"auth attr kind 2",
       [] {
         mi_get_auth_attr_reply r{};
         return decode(xdr_mi_get_auth_attr_reply, hex("00000000 00000002"), &r);
       }},
      {"credential kind 5",
       [] {
         mi_auth_credential c{};
         bool ok = decode(xdr_mi_auth_credential, hex("00000005 00000000"), &c);
         free_rec(xdr_mi_auth_credential, &c);
         return ok;
       }},
      {"string longer than a payload",
       [] {
         // The length 0x1001 is 4097, one above the limit. The 4100 bytes added are those
         // characters plus three of padding, so the string is complete and the bound alone can
         // refuse it.
         std::vector<uint8_t> b = hex("00000000 00001001");
         b.resize(b.size() + 4100, 'x');
         mi_readlink_reply r{};
         bool ok = decode(xdr_mi_readlink_reply, b, &r);
         free_rec(xdr_mi_readlink_reply, &r);
         return ok;
       }},
      // The padding is part of the string: without it, or with the text
      // cut short, nothing is decoded (and nothing is left allocated).
      {"string without its padding",
       [] {
         mi_readlink_reply r{};
         bool ok = decode(xdr_mi_readlink_reply, hex("00000000 00000003 616263"), &r);
         free_rec(xdr_mi_readlink_reply, &r);
         return ok;
       }},
      {"string cut short",
       [] {
         mi_readlink_reply r{};
         bool ok = decode(xdr_mi_readlink_reply, hex("00000000 00000003 6162"), &r);
         free_rec(xdr_mi_readlink_reply, &r);
         return ok;
       }},
      {"entry count beyond a payload",
       [] {
         mi_read_dir_reply r{};
         // The count claims 0x7FFFFFFF entries while no entry follows. An entry needs at least 112
         // bytes, a name length word and 108 bytes of attributes, so at most 36 could fit in a
         // payload.
         bool ok = decode(xdr_mi_read_dir_reply, hex("00000000 00000000 00000000 7FFFFFFF"), &r);
         free_rec(xdr_mi_read_dir_reply, &r);
         return ok;
       }},
      {"truncated attributes",
       [] {
         mi_stat_reply r{};
         // Only the first attribute is present. The record holds no pointers, so there is nothing
         // to free afterwards.
         return decode(xdr_mi_stat_reply, hex("00000000 00000000 00000001"), &r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.decode_it());
  }
  // Freeing a record that was never decoded releases nothing.
  mi_read_dir_reply never{};
  free_rec(xdr_mi_read_dir_reply, &never);
  // The reply free function is given a record with null pointers, then no record, then an id below
  // the first one in the message table; all three calls must return without touching memory.
  miFreeReply(MI_READ_DIR, &never);
  miFreeReply(MI_READ_DIR, nullptr);
  miFreeReply(0x12345678, &never);
}

TEST(MiTable, RowsAndColumns) {
  // Adding or removing a table row means updating this count, and the set of flag 0 ids below if
  // the row has that flag.
  ASSERT_EQ(mi_message_count, 58u);
  std::set<uint32_t> flag0;
  for (size_t i = 0; i < mi_message_count; ++i) {
    const mi_message_desc& d = mi_messages[i];
    if (i > 0) {
      // Ids must rise strictly, which also rules out duplicate rows.
      EXPECT_LT(mi_messages[i - 1].id, d.id);
    }
    EXPECT_EQ(d.nine, 9u);
    EXPECT_EQ(d.zero, 0u);
    if (d.flag == 0) flag0.insert(d.id);
    // A size of zero and a null filter must go together, for requests and replies alike, so code
    // may test either one to learn that a message has no body in that direction.
    EXPECT_EQ(d.request_size == 0, d.request == nullptr) << std::hex << d.id;
    EXPECT_EQ(d.reply_size == 0, d.reply == nullptr) << std::hex << d.id;
  }
  EXPECT_EQ(flag0, (std::set<uint32_t>{0x20000001, 0x20000002, 0x2000001b, 0x2000004a, 0x2000004b}));
  EXPECT_EQ(mi_messages[0].id, 0x20000001u);
  EXPECT_NE(mi_find_message(MI_IDENTITY), nullptr);
  // An id in a gap of the numbering gives null. The lookups after it find a row, but the filter
  // for the direction without a body is null.
  EXPECT_EQ(mi_find_message(0x20000004), nullptr);
  EXPECT_EQ(mi_find_message(MI_CLIENT_INFO)->reply, nullptr);
  EXPECT_EQ(mi_find_message(MI_GET_IP_ADDRESSES)->request, nullptr);
  EXPECT_EQ(mi_find_message(0x20000003)->request, nullptr);
}

// The rows of messages the client never sends encode field by field too.
TEST(MiTable, GenericRowEncodesFieldsInOrder) {
  const mi_message_desc* d = mi_find_message(0x20000029);
  ASSERT_NE(d, nullptr);
  struct {
    char* s;
  } rec{S("ab")};
  // The row's filter takes an untyped pointer, so the compiler cannot check that rec fits the
  // message. It must hold the string pointer where the filter reads it.
  std::vector<uint8_t> got = encode([&](XDR* x) { return d->request(x, &rec); });
  EXPECT_EQ(got, hex("00000002 61620000"));
}

TEST(PgnAuth, BlockLayoutAndDigest) {
  uint8_t challenge[64];
  // The challenge runs from 0x40 to 0x7F and contains no zero byte, so it cannot be mistaken for
  // the zero fill around it.
  for (int i = 0; i < 64; ++i) challenge[i] = static_cast<uint8_t>(0x40 + i);
  // The layout is 32 bytes of zero-padded password, 64 of challenge and 32 of zeros. The array
  // starts uninitialised, so the zero checks rely on pgn_auth_block writing all 128 bytes.
  uint8_t block[128];
  pgn_auth_block("pw", challenge, block);
  EXPECT_EQ(block[0], 'p');
  EXPECT_EQ(block[1], 'w');
  for (int i = 2; i < 32; ++i) EXPECT_EQ(block[i], 0) << i;
  EXPECT_EQ(std::memcmp(block + 32, challenge, 64), 0);
  for (int i = 96; i < 128; ++i) EXPECT_EQ(block[i], 0) << i;
  // 40 characters authenticate as their first 32.
  uint8_t d40[16], d32[16], other[16];
  pgn_auth_digest(std::string(32, 'k').append("12345678").c_str(), challenge, d40);
  pgn_auth_digest(std::string(32, 'k').c_str(), challenge, d32);
  // With 31 characters the digest must differ, which shows that the 32nd character still counts.
  pgn_auth_digest(std::string(31, 'k').c_str(), challenge, other);
  EXPECT_EQ(std::memcmp(d40, d32, 16), 0);
  EXPECT_NE(std::memcmp(d32, other, 16), 0);
}

TEST(OsCompat, MutexIsErrorChecking) {
  pthread_mutex_t m;
  compat_mutex_init(&m);
  ASSERT_EQ(pthread_mutex_lock(&m), 0);
  // An error-checking mutex reports a second lock by its owner, where a normal one would hang the
  // test here. Unlocking it when it is not held gives EPERM.
  EXPECT_EQ(pthread_mutex_lock(&m), EDEADLK);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(pthread_mutex_unlock(&m), EPERM);
  pthread_mutex_destroy(&m);
}

}  // namespace

namespace {

TEST(MiXdr, RecordsNothingSends) {
  // Bounded field of mi_rec_c: 1024 characters pass, 1025 fail.
  for (size_t n : {size_t{1024}, size_t{1025}}) {
    std::string text(n, 'c');
    mi_rec_c c{};
    c.s1 = S("");
    c.s2.s = text.data();
    c.s3 = S("");
    c.s4.s = S("");
    // The 8192 bytes leave ample room, so the failure at 1025 characters comes from the field's
    // bound and not from a full stream. Unlike plain strings, bounded ones keep their limit when
    // encoding.
    std::vector<uint8_t> buf(8192);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), static_cast<u_int>(buf.size()), XDR_ENCODE);
    EXPECT_EQ(xdr_mi_rec_c(&x, &c) != 0, n == 1024) << n;
    xdr_destroy(&x);
  }
  // Fixed vectors carry no count word: 4 + 3 * 4 + 65 * 4 + 8 * 4 + 4 bytes.
  mi_rec_e e{};
  e.s1 = S("");
  e.s2 = S("");
  // The last element of each fixed vector is set. Here v begins at byte 16, so v[64] lies at 16 +
  // 64 * 4 = 272, where the check below looks for it.
  e.v[64] = 0x01020304;
  e.e[7] = 5;
  std::vector<uint8_t> eb = encode([&](XDR* x) { return xdr_mi_rec_e(x, &e); });
  ASSERT_EQ(eb.size(), 4u + 12 + 260 + 32 + 4);
  EXPECT_EQ(std::vector<uint8_t>(eb.begin() + 16 + 64 * 4, eb.begin() + 16 + 65 * 4), hex("01020304"));
  // Unions: the kind selects the arm; unknown kinds fail.
  mi_union5 u{};
  u.kind = 3;
  u.k34.i = 7;
  u.k34.s = S("a");
  u.k34.text.s = S("bc");
  EXPECT_EQ(encode([&](XDR* x) { return xdr_mi_union5(x, &u); }),
            hex("00000003 00000007 00000001 61000000 00000002 62630000"));
  // Kind 6 is one past the last arm; the empty result is how encode reports the filter's failure.
  u.kind = 6;
  EXPECT_TRUE(encode([&](XDR* x) { return xdr_mi_union5(x, &u); }).empty());
  mi_union2b b{};
  b.kind = 0;
  // The arm is written as the 64-bit number, the enum and the integer, with -1 sent as FFFFFFFF.
  b.k0 = {9, 1, -1};
  EXPECT_EQ(encode([&](XDR* x) { return xdr_mi_union2b(x, &b); }),
            hex("00000000 00000000 00000009 00000001 FFFFFFFF"));
  // Decoding an array arm and freeing it leaves nothing behind.
  mi_union2a a{};
  // The input reads as kind 1, the string "x" with three bytes of padding, the number 2 and an
  // array count of 0.
  ASSERT_TRUE(decode(xdr_mi_union2a, hex("00000001 00000001 78000000 00000000 00000002 00000000"), &a));
  EXPECT_STREQ(a.k1.s, "x");
  EXPECT_EQ(a.k1.x, 2u);
  EXPECT_EQ(a.k1.d.len, 0u);
  free_rec(xdr_mi_union2a, &a);
  EXPECT_EQ(a.k1.s, nullptr);
}

}  // namespace
