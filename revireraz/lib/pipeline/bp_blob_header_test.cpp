// BLOB headers: the short and tagged forms as hand-written bytes (digests
// from an independent MD5 tool), old records and their upgrade, damaged
// records from disk, flags, counting, marks and the printed form.
#include "revireraz/lib/pipeline/bp_blob_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the byte groups in the order given, so a record can be written one field per group. A
// field's offset is the sum of the group sizes before it, which is why a group of the wrong width
// would shift every later field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parentheses matter: with braces, the list constructor would be chosen and the result would
// be a vector holding the values n and 0 instead of n zero bytes.
Bytes zeros(size_t n) { return Bytes(n, 0); }

// Each of the 20 bytes differs, so a tag copied from the wrong offset or cut short cannot compare
// equal. In hex it prints as 0102 up to 1314, the text expected by the log and print tests.
const Bytes kTag = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// A v3 record with a distinct value in every field.
const Bytes kV3 = cat({{0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 3},
                       {0, 0, 0, 1, 0, 0, 0, 0x10},           // length 4294967312
                       {0, 0, 0, 0, 0, 0, 0x01, 0x2C},        // 300 blocklets
                       {0, 0, 0, 2},                          // BLOB references
                       {0, 0, 0, 5},                          // unique clusters
                       {0, 0, 0, 0x0A},                       // lowest
                       {0, 0, 0, 0x63},                       // highest
                       {0, 0, 0, 0, 0, 0, 0x30, 0x39},        // sequence 12345
                       {0, 0, 0, 7},                          // blocklet references
                       {0, 0, 0, 0, 0, 0, 0, 4},              // meta-data blocklets
                       {0, 0, 0, 0, 0, 0, 0x02, 0},           // metadata length 512
                       {0, 0, 0x02, 0x90},                    // New stats|Support non-linear|Full hash
                       {0, 0, 0, 0, 0, 0, 0, 3},              // non-linear segments
                       zeros(24)});

// A version 1 record with zeros for magic and version.
const Bytes kV1 = cat({zeros(8),
                       {0, 0, 0, 0, 0, 0, 0x10, 0},  // length 4096
                       {0, 0, 0, 0, 0, 0, 0, 3},     // 3 blocklets
                       {0, 0, 0, 4},                 // reference count
                       {0x08},                       // Filtered
                       {0, 0, 0, 2},                 // unique
                       {0, 0, 0, 0x11},              // lowest
                       {0, 0, 0, 0x12}});            // highest

// Owns the settings and the headers that tests make. New and Read put their headers in made_ for
// TearDown to destroy. A test that calls bp_blob_header_read_tagged itself has to push the result
// into made_, or the header leaks.
class BlobHeaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
  void SetUp() override {
    settings_ = bp_settings_create();
    // The tag length comes from this setting, so it must be set before a header is created or
    // read; the sizes below, such as 140 = 104 + 20 + 16, rely on it.
    bp_settings_set_int(settings_, 6, 1);  // SHA-1: 20-byte tags and hashes
  }
  void TearDown() override {
    // Headers go before the settings they were created with.
    for (bp_blob_header* h : made_) bp_blob_header_destroy(h);
    bp_settings_destroy(settings_);
  }
  // emplace_back returns a reference to the new element, so the header is recorded for clean-up
  // and handed to the test in one step.
  bp_blob_header* New() { return made_.emplace_back(bp_blob_header_create(settings_)); }
  // Reads an untagged record, with the tag passed separately because the short form does not hold
  // one. An unexpected error marks the test as failed but does not stop it, and null is then
  // returned. The caller must not destroy the result, as made_ owns it.
  bp_blob_header* Read(const Bytes& record, uint32_t serial = 9) {
    bp_blob_header* h = nullptr;
    error_stack* e = bp_blob_header_deserialise(settings_, record.data(), record.size(), kTag.data(), kTag.size(),
                                                serial, &h);
    EXPECT_EQ(e, nullptr);
    if (e != nullptr) errstack_destroy(e);
    return h != nullptr ? made_.emplace_back(h) : nullptr;
  }
  // The error of a record that must not read; its code and first line.
  std::pair<int32_t, std::string> Refused(const Bytes& record) {
    // Starts as null so that the check below can tell that a refused read hands out no header.
    bp_blob_header* h = nullptr;
    error_stack* e = bp_blob_header_deserialise(settings_, record.data(), record.size(), kTag.data(), kTag.size(), 1,
                                                &h);
    EXPECT_EQ(h, nullptr);
    // A read that wrongly succeeds yields code 0 and an empty line, which match none of the
    // expected values, so the caller's comparisons fail too.
    if (e == nullptr) return {0, ""};
    EXPECT_STREQ(errstack_line(e, errstack_line_count(e) - 1), "BLOB or blocklet data is missing or corrupt.");
    // The line is copied into a std::string here because the stack that holds it is destroyed
    // next.
    std::pair<int32_t, std::string> out{errstack_code(e), errstack_line(e, 0)};
    errstack_destroy(e);
    return out;
  }
  // Returns the short form at its real size. The buffer has room for the largest form, 104 bytes,
  // and is cut to the count that the serialiser returns, 41 for a version 1 header. The 0xCC
  // filling makes a byte that was counted but not written show up in comparisons.
  static Bytes Short(const bp_blob_header* h) {
    Bytes out(104, 0xCC);
    out.resize(bp_blob_header_serialise(h, out.data(), out.size()));
    return out;
  }
  // Collects the printed form in a string. The four figures and the sub-tree number are the
  // caller's values, which the header does not hold or may not know; details adds the in-memory
  // lines at the end.
  static std::string Print(const bp_blob_header* h, uint64_t newly, uint32_t lowest, uint32_t highest,
                           uint32_t unique, uint32_t sub_tree, bool details) {
    rope* text = rope_create_from_text(nullptr);
    o_stream* os = os_create();
    os_att_rope(os, text);
    bp_blob_header_print(h, os, newly, lowest, highest, unique, sub_tree, details);
    // The stream is flushed and destroyed before the rope is read, so that no text is still
    // waiting in the stream. The rope must outlive the stream that writes to it.
    os_flush(os);
    os_destroy(os);
    std::string out(rope_data_const(text), rope_length(text));
    rope_destroy(text);
    return out;
  }

  bp_settings_t* settings_ = nullptr;
  std::vector<bp_blob_header*> made_;
};

TEST_F(BlobHeaderTest, VersionThreeRecordReadAndWrittenByteForByte) {
  bp_blob_header* h = Read(kV3);
  EXPECT_EQ(bp_blob_header_get_version(h), 3u);
  // 4294967312 is 2^32 + 16, so a length cut to 32 bits would come out as 16.
  EXPECT_EQ(bp_blob_header_get_length(h), 4294967312u);
  EXPECT_EQ(bp_blob_header_get_blocklet_count(h), 300u);
  EXPECT_EQ(bp_blob_header_get_blob_references(h), 2u);
  EXPECT_EQ(bp_blob_header_get_blocklet_references(h), 7u);
  EXPECT_EQ(bp_blob_header_get_unique_cluster_count(h), 5u);
  EXPECT_EQ(bp_blob_header_get_lowest_cluster(h), 10u);
  EXPECT_EQ(bp_blob_header_get_highest_cluster(h), 99u);
  EXPECT_EQ(bp_blob_header_get_sequence(h), 12345u);
  EXPECT_EQ(bp_blob_header_get_meta_data_count(h), 4u);
  EXPECT_EQ(bp_blob_header_get_metadata_length(h), 512u);
  EXPECT_EQ(bp_blob_header_get_flags(h), 0x290u);
  EXPECT_EQ(bp_blob_header_get_hole_count(h), 3u);
  EXPECT_EQ(bp_blob_header_get_serial(h), 9u);
  EXPECT_EQ(Bytes(bp_blob_header_get_tag(h), bp_blob_header_get_tag(h) + 20), kTag);
  EXPECT_FALSE(bp_blob_header_is_modified(h));
  // Writing back gives the same 104 bytes, including the 24 zeros at the end. As the fields hold
  // distinct values, two that were swapped on reading and not on writing would be caught by the
  // getters above.
  EXPECT_EQ(Short(h), kV3);
  EXPECT_EQ(bp_blob_header_get_hash_width(h, settings_), 20u);  // "Full hash"
  // The width follows the header's own flag: kV3 has 0x10 set in 0x290 and gets the full 20 bytes,
  // while a new header with no flags gets 8 under the same settings.
  EXPECT_EQ(bp_blob_header_get_hash_width(New(), settings_), 8u);
}

// A new header with a 20-byte tag: 104 + 20 + 16 = 140 bytes, read back
// from the tagged form with the cursor moved past it.
TEST_F(BlobHeaderTest, NewHeaderTaggedGolden) {
  bp_blob_header* h = New();
  bp_blob_header_set_tag(h, kTag.data());
  // A new header starts with one BLOB reference at bytes 24 to 27 and one blocklet reference at
  // bytes 48 to 51. Apart from magic and version, the rest is zero: 8 + 16 + 4 + 20 + 4 + 28 + 24
  // = 104.
  const Bytes expected_short = cat({{0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 3}, zeros(16), {0, 0, 0, 1}, zeros(20),
                                    {0, 0, 0, 1}, zeros(28), zeros(24)});
  const Bytes expected = cat({expected_short, kTag,
                              {0x83, 0x11, 0x25, 0x40, 0x00, 0x5A, 0x6B, 0xF6, 0x4A, 0x48, 0xB6, 0xE1, 0xFA, 0xEE,
                               0xF4, 0x50}});
  Bytes tagged, short_form;
  bp_blob_header_serialise_tagged(h, false, &tagged, &short_form);
  EXPECT_EQ(tagged.size(), 140u);
  EXPECT_EQ(bp_blob_header_get_tagged_size(h), 140u);
  EXPECT_EQ(tagged, expected);
  EXPECT_EQ(short_form, expected_short);

  // One byte follows the header, so the test can tell a cursor moved by the header's size, 140,
  // from one moved to the end of the input, 141.
  Bytes stream = cat({expected, {0xAB}});
  const uint8_t* cursor = stream.data();
  bp_blob_header* back = nullptr;
  ASSERT_EQ(bp_blob_header_read_tagged(settings_, &cursor, stream.size(), 3, &back), nullptr);
  made_.push_back(back);
  EXPECT_EQ(cursor, stream.data() + 140);
  EXPECT_EQ(bp_blob_header_get_blob_references(back), 1u);
  EXPECT_EQ(bp_blob_header_get_blocklet_references(back), 1u);
  EXPECT_EQ(bp_blob_header_get_serial(back), 3u);
  EXPECT_EQ(Bytes(bp_blob_header_get_tag(back), bp_blob_header_get_tag(back) + 20), kTag);
}

// An old zero-prefixed record: read as version 1, upgraded into a 104-byte
// slot (which must then carry magic and version), read again unchanged.
TEST_F(BlobHeaderTest, VersionOneRecordUpgradesIntoALargerSlot) {
  ASSERT_EQ(kV1.size(), 41u);
  bp_blob_header* h = Read(kV1);
  EXPECT_EQ(bp_blob_header_get_version(h), 1u);
  EXPECT_EQ(bp_blob_header_get_length(h), 4096u);
  EXPECT_EQ(bp_blob_header_get_blocklet_count(h), 3u);
  EXPECT_EQ(bp_blob_header_get_blob_references(h), 4u);
  EXPECT_EQ(bp_blob_header_get_blocklet_references(h), 4u);
  EXPECT_EQ(bp_blob_header_get_flags(h), 0x08u);
  EXPECT_EQ(bp_blob_header_get_sequence(h), 0u);

  // The slot is filled with 0x5A rather than zero, so the comparison proves that the upgrade
  // clears the 63 bytes after the record: 8 + 33 + 63 = 104.
  Bytes slot(104, 0x5A);
  ASSERT_EQ(bp_blob_header_reserialise(kV1.data(), kV1.size(), slot.data(), slot.size()), nullptr);
  EXPECT_EQ(slot, cat({{0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 1}, Bytes(kV1.begin() + 8, kV1.end()), zeros(63)}));
  // The slot is now 104 bytes long, yet it reads as version 1: with the magic present, the version
  // field decides and the extra length is accepted.
  bp_blob_header* again = Read(slot);
  EXPECT_EQ(bp_blob_header_get_version(again), 1u);
  EXPECT_TRUE(bp_blob_header_same_blob(h, again));
  EXPECT_EQ(Short(again), Bytes(slot.begin(), slot.begin() + 41));
  // The detailed print also compares fields that have no check of their own here, such as the
  // cluster figures and the modified marks. Both headers were read with the default serial 9, so
  // that line agrees as well.
  EXPECT_EQ(Print(again, 0, 0, 0, 0, 0, true), Print(h, 0, 0, 0, 0, 0, true));

  // The same 81-byte zero-prefixed record is version 2 (sequence at 41).
  Bytes v2 = cat({kV1, {0, 0, 0, 0, 0, 0, 0, 0x2A}, zeros(32)});
  // With zeros in place of magic and version, an untagged record is told apart by its size: 41
  // bytes read as version 1 and 41 + 8 + 32 = 81 as version 2. Read appends to made_, so
  // made_.back() in the next check is this header.
  EXPECT_EQ(bp_blob_header_get_version(Read(v2)), 2u);
  EXPECT_EQ(bp_blob_header_get_sequence(made_.back()), 42u);
}

// Zero-prefixed tagged headers are told apart by their digest, version 2
// first: here the record's digest matches as version 2 and as version 1.
TEST_F(BlobHeaderTest, ZeroPrefixedTaggedHeaderMatchingBothVersionsIsVersionTwo) {
  Bytes record = cat({kV1, zeros(40), kTag, zeros(16)});  // 41 + 40 + 20 + 16
  // The v1 reading: tag at 41..60, digest at 61..76 (inside v2's tail).
  for (size_t i = 0; i < 20; ++i) record[41 + i] = static_cast<uint8_t>(0xA0 + i);
  // The order of the two digests matters. The version 1 digest is stored at 61 to 76, inside the
  // 101 bytes that the version 2 digest covers, so it has to be in place before the second one is
  // made. The other way round, the version 2 digest would no longer match.
  sf_md5_buffer(record.data(), 61, record.data() + 61);
  sf_md5_buffer(record.data(), 101, record.data() + 101);
  EXPECT_EQ(bp_blob_header_detect_version(record.data(), record.size(), true, 20), 2u);
  const uint8_t* cursor = record.data();
  bp_blob_header* h = nullptr;
  ASSERT_EQ(bp_blob_header_read_tagged(settings_, &cursor, record.size(), 1, &h), nullptr);
  made_.push_back(h);
  EXPECT_EQ(bp_blob_header_get_version(h), 2u);
  // 81 + 20 + 16 = 117, the full version 2 size. Taking the header as version 1 would have moved
  // the cursor by 77 and left the next read in the middle of this header.
  EXPECT_EQ(cursor, record.data() + 117);
  // Without the v2 digest it is version 1, 77 bytes long.
  record.resize(77);
  EXPECT_EQ(bp_blob_header_detect_version(record.data(), record.size(), true, 20), 1u);
}

// Every byte of a tagged header's short header and tag is covered: a change
// anywhere fails the read with code -1, and the cursor stays.
TEST_F(BlobHeaderTest, AnyChangedByteFailsTheChecksum) {
  bp_blob_header* h = Read(kV3);
  Bytes tagged, short_form;
  bp_blob_header_serialise_tagged(h, false, &tagged, &short_form);
  // Bytes 0 to 7 are skipped because they hold magic and version, which decide how the rest is
  // read. The sweep ends at 124 = 104 + 20, where the stored digest begins.
  for (size_t at = 8; at < 124; ++at) {
    Bytes damaged = tagged;
    damaged[at] ^= 0x01;
    const uint8_t* cursor = damaged.data();
    bp_blob_header* out = nullptr;
    error_stack* e = bp_blob_header_read_tagged(settings_, &cursor, damaged.size(), 1, &out);
    ASSERT_NE(e, nullptr) << at;
    EXPECT_EQ(errstack_code(e), -1);
    EXPECT_STREQ(errstack_line(e, 0), "BLOB header checksum failed.");
    errstack_destroy(e);
    EXPECT_EQ(cursor, damaged.data());
    EXPECT_EQ(out, nullptr);
  }
  // Cut short: no digest to check.
  const uint8_t* cursor = tagged.data();
  bp_blob_header* out = nullptr;
  error_stack* e = bp_blob_header_read_tagged(settings_, &cursor, 139, 1, &out);
  ASSERT_NE(e, nullptr);
  errstack_destroy(e);
}

// Records from disk that are no header are corrupt data (code 6), never a
// stop: a wrong start, a version outside 1 to 3 after the magic, a record
// shorter than its version, BLOB references without blocklet references.
TEST_F(BlobHeaderTest, DamagedRecordsAreCorruptDataNotAStop) {
  // Takes the record by value and returns the changed copy, so the shared constants stay as they
  // are and calls can be nested. The value must fit inside the record, since std::copy does not
  // extend it.
  auto with = [](Bytes b, size_t at, Bytes value) {
    std::copy(value.begin(), value.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // Each case differs from a sound record in one respect, so that the first error line shows which
  // check refused it. For instance, the version 2 case is sound in its first 8 bytes but has 41
  // bytes where version 2 needs 81.
  struct {
    const char* name;
    Bytes record;
    const char* first_line;
  } cases[] = {
      {"wrong magic", with(kV3, 0, {0xEA, 0xEB, 0xE8, 0x4F}), "BLOB header magic number mismatch."},
      {"bytes 0-7 neither", with(kV1, 5, {1}), "BLOB header magic number mismatch."},
      {"version 4", with(kV3, 4, {0, 0, 0, 4}), "Unsupported BLOB header version."},
      {"version 0", with(kV3, 4, {0, 0, 0, 0}), "Unsupported BLOB header version."},
      {"version all ones", with(kV3, 4, {0xFF, 0xFF, 0xFF, 0xFF}), "Unsupported BLOB header version."},
      {"v3 cut to 103", Bytes(kV3.begin(), kV3.end() - 1), "BLOB header record is too short."},
      {"v2 with magic in 41", with(kV1, 0, {0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 2}), "BLOB header record is too short."},
      {"too short to tell", Bytes(kV3.begin(), kV3.begin() + 7), "BLOB header magic number mismatch."},
      {"BLOB references without blocklet references", with(kV3, 48, {0, 0, 0, 0}),
       "BLOB header has BLOB references but no blocklet references."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, line] = Refused(c.record);
    EXPECT_EQ(code, 6);
    EXPECT_EQ(line, c.first_line);
  }
  // No references at all is a sound record.
  EXPECT_NE(Read(with(with(kV3, 24, {0, 0, 0, 0}), 48, {0, 0, 0, 0})), nullptr);

  // The same damage in a tagged header whose digest was made over it.
  Bytes bad = cat({with(kV3, 48, {0, 0, 0, 0}), kTag, zeros(16)});
  // The digest is made after the damage and covers the 124 bytes of short header and tag. The
  // checksum therefore passes, and the error has to come from the check of the fields: code 6, not
  // the -1 of a failed checksum.
  sf_md5_buffer(bad.data(), 124, bad.data() + 124);
  const uint8_t* cursor = bad.data();
  bp_blob_header* out = nullptr;
  error_stack* e = bp_blob_header_read_tagged(settings_, &cursor, bad.size(), 1, &out);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 6);
  errstack_destroy(e);
  Bytes seven = cat({with(kV3, 4, {0, 0, 0, 7}), kTag, zeros(16)});
  sf_md5_buffer(seven.data(), 124, seven.data() + 124);
  cursor = seven.data();
  e = bp_blob_header_read_tagged(settings_, &cursor, seven.size(), 1, &out);
  ASSERT_NE(e, nullptr);
  errstack_destroy(e);

  // An upgrade of a slot that holds no header leaves the destination alone.
  Bytes slot(104, 0x5A);
  // One source has a first byte that fits neither the magic nor the zero prefix; the other has the
  // magic but version 9. The 0x5A filling shows that both are refused before a single byte is
  // written.
  for (const Bytes& source : {with(kV1, 0, {7}), with(kV3, 4, {0, 0, 0, 9})}) {
    e = bp_blob_header_reserialise(source.data(), source.size(), slot.data(), slot.size());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(errstack_code(e), 6);
    errstack_destroy(e);
    EXPECT_EQ(slot, Bytes(104, 0x5A));
  }
}

TEST_F(BlobHeaderTest, CountingBlocklets) {
  bp_blob_header* h = New();
  // The arguments used here are the start offset, the flags, the stored size and the original
  // size. The second blocklet starts at 100, exactly where the first ends, so the BLOB is still
  // linear.
  bp_blob_header_add_blocklet(h, 0, 0, 100, 100);
  bp_blob_header_add_blocklet(h, 100, 0, 100, 100);
  EXPECT_FALSE(bp_blob_header_test_flag(h, BP_BLOB_FLAG_NON_LINEAR));
  // The data so far ends at 200 and this blocklet starts at 250, which counts as one hole. The
  // length becomes the end of the blocklet, 250 + 100 = 350, and not the 300 bytes added up.
  bp_blob_header_add_blocklet(h, 250, 0, 100, 100);
  EXPECT_TRUE(bp_blob_header_test_flag(h, BP_BLOB_FLAG_NON_LINEAR));
  EXPECT_EQ(bp_blob_header_get_hole_count(h), 1u);
  EXPECT_EQ(bp_blob_header_get_length(h), 350u);
  bp_blob_header_add_blocklet(h, 350, 0x1, 60, 80);  // meta-data
  EXPECT_EQ(bp_blob_header_get_length(h), 350u);
  EXPECT_EQ(bp_blob_header_get_meta_data_count(h), 1u);
  EXPECT_EQ(bp_blob_header_get_hole_count(h), 1u);
  bp_blob_header_add_blocklet(h, 350, 0, 70, 90);  // stores 70 of 90 bytes
  EXPECT_EQ(bp_blob_header_get_blocklet_count(h), 5u);
  // The 60 of 80 and the 70 of 90 calls both differ by 20, yet the total is 20 and not 40, so one
  // of them alone is counted.
  EXPECT_EQ(bp_blob_header_get_metadata_length(h), 20u);
  // The length grows by the original size, 350 + 90 = 440, not by the 70 bytes stored.
  EXPECT_EQ(bp_blob_header_get_length(h), 440u);
  // A BLOB whose first blocklet starts elsewhere is non-linear at once.
  bp_blob_header* late = New();
  bp_blob_header_add_blocklet(late, 10, 0, 5, 5);
  EXPECT_EQ(bp_blob_header_get_hole_count(late), 1u);
}

TEST_F(BlobHeaderTest, FlagsTagsAndRepairLine) {
  LogCapture log;
  bp_blob_header* h = New();
  bp_blob_header_set_tag(h, kTag.data());
  bp_blob_header_set_flag(h, log.log(), BP_BLOB_FLAG_PARTIAL, true);
  // Marking a BLOB as partial clears its tag to zeros, and so does marking it as cancelled below.
  // The tag is set again before each step so that each flag is tested by itself.
  EXPECT_EQ(Bytes(bp_blob_header_get_tag(h), bp_blob_header_get_tag(h) + 20), zeros(20));
  bp_blob_header_set_tag(h, kTag.data());
  bp_blob_header_set_flag(h, log.log(), BP_BLOB_FLAG_CANCELLED, true);
  EXPECT_EQ(Bytes(bp_blob_header_get_tag(h), bp_blob_header_get_tag(h) + 20), zeros(20));
  bp_blob_header_set_tag(h, kTag.data());
  bp_blob_header_set_flag(h, log.log(), BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  bp_blob_header_set_flag(h, log.log(), BP_BLOB_FLAG_POSSIBLY_CORRUPT, false);
  bp_blob_header_set_flag(h, log.log(), BP_BLOB_FLAG_POSSIBLY_CORRUPT, false);
  // One message for three calls: setting the flag logs nothing, clearing it logs the repair, and
  // clearing it again changes nothing and stays silent. The tag in the text also shows that this
  // flag, unlike the two before it, leaves the tag in place.
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0],
            (std::pair<int, std::string>(4, "BLOB 0102030405060708090A0B0C0D0E0F1011121314 has been repaired.")));
  EXPECT_EQ(bp_blob_header_get_flags(h), BP_BLOB_FLAG_PARTIAL | BP_BLOB_FLAG_CANCELLED);
  // A flag argument must be exactly one known bit: 0 has none, 0x3 has two, and 0x800 lies just
  // above the highest known flag, 0x400.
  for (uint32_t bad : {0u, 0x3u, 0x800u}) {
    EXPECT_BV_ASSERT(bp_blob_header_set_flag(h, nullptr, bad, true), "Unknown BLOB flag.");
    EXPECT_BV_ASSERT((void)bp_blob_header_test_flag(h, bad), "Unknown BLOB flag.");
  }
  struct {
    uint32_t flags;
    const char* text;
  } texts[] = {{0, "Normal"},
               {0x1, "Possibly Corrupt"},
               {0x1 | 0x100 | 0x400, "Possibly Corrupt|Non-linear|References required"},
               {0x7FF,
                "Possibly Corrupt|Cancelled|Partial|Filtered|Full hash|Skipped filter|Budget limited|Support "
                "non-linear|Non-linear|New stats|References required"}};
  for (const auto& t : texts) {
    // The rope starts with some text, which shows that the names are appended and do not replace
    // what is there. Names come in order of their bits, lowest first, and the word Normal stands
    // for no flags.
    rope* r = rope_create_from_text("x=");
    bp_blob_header_flags_to_text(t.flags, r);
    EXPECT_EQ(std::string(rope_data_const(r)), std::string("x=") + t.text);
    rope_destroy(r);
  }
}

TEST_F(BlobHeaderTest, MarksTellWhatASaveMustWrite) {
  bp_blob_header* h = Read(kV3);
  // kV3 holds 2 BLOB and 7 blocklet references. Going to 3 and 7 changes the BLOB count alone,
  // which gets the narrower mark. Going to 3 and 8 below changes the blocklet count too, and the
  // header no longer counts as changed in its references only.
  bp_blob_header_set_reference_counts(h, 3, 7);
  EXPECT_TRUE(bp_blob_header_only_references_modified(h));
  bp_blob_header_clear_modified(h);
  EXPECT_FALSE(bp_blob_header_is_modified(h));
  bp_blob_header_set_reference_counts(h, 3, 8);
  EXPECT_TRUE(bp_blob_header_is_modified(h));
  EXPECT_FALSE(bp_blob_header_only_references_modified(h));
  bp_blob_header_clear_modified(h);
  // Both counts may be zero together; what is refused is a BLOB count above zero with no blocklet
  // references.
  bp_blob_header_set_reference_counts(h, 0, 0);
  EXPECT_BV_ASSERT(bp_blob_header_set_reference_counts(h, 1, 0),
                   "Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
  EXPECT_BV_ASSERT(bp_blob_header_set_cluster_counts(h, 0x40001, 1, 2), "Unique cluster count is too large.");
  // The limit itself, 0x40000, is accepted, and one more is refused above.
  bp_blob_header_set_cluster_counts(h, 0x40000, 1, 2);
  // A tagged write makes an old header version 3.
  bp_blob_header* old = Read(kV1);
  Bytes tagged, short_form;
  // With true, the header keeps its old layout, so the tagged size is 77 bytes. With false, the
  // call changes the header object itself to version 3, as the version getter shows afterwards.
  bp_blob_header_serialise_tagged(old, true, &tagged, &short_form);
  EXPECT_EQ(tagged.size(), 41u + 20 + 16);
  bp_blob_header_serialise_tagged(old, false, &tagged, &short_form);
  EXPECT_EQ(bp_blob_header_get_version(old), 3u);
  EXPECT_EQ(short_form.size(), 104u);
}

TEST_F(BlobHeaderTest, SameBlob) {
  bp_blob_header* a = Read(kV3);
  bp_blob_header* b = Read(kV3);
  EXPECT_TRUE(bp_blob_header_same_blob(a, b));
  // A lowest cluster of 0 means not known and matches any value. The known value 11 does not match
  // the 10 in kV3, and neither does a unique count of 6 match 5.
  bp_blob_header_set_cluster_counts(b, 5, 0, 99);  // lowest unknown
  EXPECT_TRUE(bp_blob_header_same_blob(a, b));
  bp_blob_header_set_cluster_counts(b, 5, 11, 99);
  EXPECT_FALSE(bp_blob_header_same_blob(a, b));
  bp_blob_header_set_cluster_counts(b, 6, 10, 99);
  EXPECT_FALSE(bp_blob_header_same_blob(a, b));
  // The cluster figures are put back to those of kV3 first, so that the added blocklet is the sole
  // cause of the difference.
  bp_blob_header_set_cluster_counts(b, 5, 10, 99);
  bp_blob_header_add_blocklet(b, 0, 0, 1, 1);
  EXPECT_FALSE(bp_blob_header_same_blob(a, b));
  bp_blob_header* c = Read(kV3);
  Bytes other = kTag;
  other[19] = 0;
  bp_blob_header_set_tag(c, other.data());
  EXPECT_FALSE(bp_blob_header_same_blob(a, c));
}

TEST_F(BlobHeaderTest, PrintedForm) {
  // The unique count in kV3 is 5, so the header's own 5, 10 and 99 are printed and the caller's 3,
  // 1 and 2 are ignored. The newly added count 11 and the sub-tree 4 still come from the caller.
  EXPECT_EQ(Print(Read(kV3), 11, 1, 2, 3, 4, false),
            "BLOB Tag                 = 0102030405060708090A0B0C0D0E0F1011121314\n"
            "Serial Number            = 9\n"
            "Sequence Number          = 12345\n"
            "BLOB Reference Count     = 2\n"
            "Blocklet Reference Count = 7\n"
            "BLOB Flags               = Full hash|Support non-linear|New stats\n"
            "Length                   = 4294967312\n"
            "Unique Clusters          = 5\n"
            "Lowest Cluster           = 10\n"
            "Highest Cluster          = 99\n"
            "Blocklets                = 300\n"
            "Newly Added Blocklets    = 11\n"
            "On-disk Header Version   = 3\n"
            "Sub-tree ID              = 4\n"
            "Non-Linear Segment Count = 3\n"
            "\n"
            "Note: The newly added blocklet count and the BLOB blocklet flags may not be\n"
            "valid for revirerazs upgraded from an older BFST version.\n"
            "\n");
  // Unique count 0: the caller's three figures; in-memory details.
  bp_blob_header* h = New();
  // A unique count of 0 makes the header's cluster figures unusable as a group: 7 and 8 are set
  // here but do not appear in the text. The line for non-linear segments is also left out for this
  // header.
  bp_blob_header_set_cluster_counts(h, 0, 7, 8);
  EXPECT_EQ(Print(h, 0, 1, 2, 3, 0, true),
            "BLOB Tag                 = 0000000000000000000000000000000000000000\n"
            "Serial Number            = 0\n"
            "Sequence Number          = 0\n"
            "BLOB Reference Count     = 1\n"
            "Blocklet Reference Count = 1\n"
            "BLOB Flags               = Normal\n"
            "Length                   = 0\n"
            "Unique Clusters          = 3\n"
            "Lowest Cluster           = 1\n"
            "Highest Cluster          = 2\n"
            "Blocklets                = 0\n"
            "Newly Added Blocklets    = 0\n"
            "On-disk Header Version   = 3\n"
            "Sub-tree ID              = 0\n"
            "\n"
            "Note: The newly added blocklet count and the BLOB blocklet flags may not be\n"
            "valid for revirerazs upgraded from an older BFST version.\n"
            "\n"
            "Metadata blocklets:                      0\n"
            "Metadata length:                         0\n"
            "In-memory modified:                      Yes\n"
            "In-memory BLOB reference count modified: No\n");
}

// Stands in for the quarantine store and keeps the last attachment. It ignores the event and the
// log, which is why the test can pass null for both. Null as a return value means no error.
struct RecordingQuarantine : bp::QuarantinePort {
  error_stack* create_event(bv_log*, const char*, bv_quarantine_event**) override { return nullptr; }
  error_stack* attach(bv_quarantine_event*, bv_log*, const char* description, const void* data,
                      uint64_t size) override {
    title = description;
    // Copies the text by its size, so it remains available for the checks after the call has
    // returned.
    text.assign(static_cast<const char*>(data), size);
    return nullptr;
  }
  error_stack* end_event(bv_quarantine_event*, bv_log*, uint64_t*) override { return nullptr; }
  std::string title, text;
};

TEST_F(BlobHeaderTest, QuarantineAttachesThePrintedForm) {
  RecordingQuarantine q;
  bp_blob_header* h = Read(kV3);
  ASSERT_EQ(bp_blob_header_quarantine(&q, nullptr, nullptr, h, "sub-tree 3"), nullptr);
  EXPECT_EQ(q.title, "BLOB header from sub-tree 3.");
  // rfind with position 0 tests for a prefix: the attachment begins with the detailed print, with
  // zeros for the figures that a caller would supply. The note explaining the zero for newly added
  // blocklets must then be the very end of the text.
  EXPECT_EQ(q.text.rfind(Print(h, 0, 0, 0, 0, 0, true), 0), 0u);
  EXPECT_NE(q.text.find("Newly Added Blocklets    = 0\n"), std::string::npos);
  const std::string note =
      "\nThe newly-added blocklet count is not available directly in the\nBLOB header on-disk; it must be "
      "calculated from the Blocklet\ndata. The field has been set to zero to reflect this.\n";
  EXPECT_EQ(q.text.substr(q.text.size() - note.size()), note);
}

}  // namespace
