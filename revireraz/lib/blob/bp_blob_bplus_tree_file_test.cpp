/*
 * Checks the on-disk side of a BLOB sub-tree: the byte layout of blocklet list records, the
 * sequence and affinity tags, directory naming and recovery, creating and opening the strand
 * files, and the translation of error codes. Expected bytes are spelled out as hexadecimal text
 * and compared with what the functions produce, so a change of layout shows up even where writer
 * and reader still agree with each other. Recovery cases build real directories with a marker file
 * in each, and the marker found afterwards tells which one was kept. SequenceTree makes fresh
 * files for each test that opens a strand system; the test must close each system it opens before
 * the tree goes out of scope. An error returned by a call belongs to the test, which has to
 * destroy or discard it.
 */
#include "revireraz/lib/blob/bp_blob_bplus_tree_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"

namespace {

namespace fs = std::filesystem;

// GoogleTest runs SetUp once before the first test, so the file tests find the library initialised
// whichever of them is selected.
class FileInit : public testing::Environment {
 public:
  void SetUp() override { bv_file_test_init(); }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the object, so it must not be deleted here.
testing::Environment* const kFileInit = testing::AddGlobalTestEnvironment(new FileInit);

// Turns hexadecimal text into bytes. Spaces are dropped first, so they may stand anywhere to
// separate fields; a single digit left over at the end is ignored.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives n consecutive byte values starting at first, wrapping after 0xFF. bytes_from(0x11, 8) is
// 11 12 … 18, which makes a hash easy to find again in the golden text.
std::vector<uint8_t> bytes_from(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Records written by hand field by field; digests from Python's hashlib.
const std::string kEmptyRecord = "00000000 d41d8cd98f00b204e9800998ecf8427e";
// Little-endian layout: a 4-byte count, the entries, then a 16-byte MD5 digest. An entry here is 8
// bytes of offset, 8 of hash, 4 of cluster, 4 for the next number and 1 of flags, 25 in all;
// 64000000 is 100 and 32000000 is 50.
const std::string kNarrowRecord =
    "02000000"
    "0000000000000000 0102030405060708 07000000 64000000 00"
    "6400000000000000 1112131415161718 09000000 32000000 02"
    "8dcf6fc06660db613d04a31fd19a763b";
// Entries of a list with lengths end in 4 more bytes: 00100000 is 4096 and 00200000 is 8192. With
// the 32-byte hash that makes 8 + 32 + 4 + 4 + 1 + 4 = 53 bytes each.
const std::string kWideRecord =
    "02000000"
    "0000000000000000 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f 07000000 64000000 00 00100000"
    "0010000000000000 404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f 03000000 00000000 08 00200000"
    "9afb5ed64ddf124088f8caa14dfc5f23";

// The list that kNarrowRecord describes; values changed here must be changed there too, digest
// included. The caller destroys the list.
bp_blob_blocklet_list* narrow_list() {
  bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(8, false);
  std::vector<uint8_t> h1 = bytes_from(0x01, 8), h2 = bytes_from(0x11, 8);
  bp_blob_blocklet_list_append(list, 0, h1.data(), 8, 7, 0, 100, 0, 0);
  bp_blob_blocklet_list_append(list, 100, h2.data(), 8, 9, 0, 50, 0, BP_BLOB_BLOCKLET_NEW);
  return list;
}

bp_blob_blocklet_list* wide_list() {
  bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(32, true);
  std::vector<uint8_t> h1 = bytes_from(0x20, 32), h2 = bytes_from(0x40, 32);
  bp_blob_blocklet_list_append(list, 0, h1.data(), 32, 7, 0, 100, 4096, 0);
  // A pattern entry passes cluster 0 and pattern 3. The record has one slot for both, so the 3
  // appears where the first entry has its cluster 7, and flag 08 tells them apart.
  bp_blob_blocklet_list_append(list, 4096, h2.data(), 32, 0, 3, 0, 8192, BP_BLOB_BLOCKLET_PATTERN);
  return list;
}

// Writes each list and compares it with the golden bytes, then parses the golden bytes rather than
// the output, so that a mistake made alike in both directions can't cancel out. Sizes are entries
// plus 20 for count and digest: two narrow entries give 2 * 25 + 20 = 70.
TEST(BlobListRecord, GoldenRecordsAreWrittenAndReadByteForByte) {
  struct Case {
    const char* name;
    bp_blob_blocklet_list* (*make)();
    uint64_t width;
    bool lengths;
    const std::string& golden;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"empty", [] { return bp_blob_blocklet_list_create(8, false); }, 8, false, kEmptyRecord, 20},
      {"width 8", narrow_list, 8, false, kNarrowRecord, 2 * 25 + 20},
      {"width 32, non-linear", wide_list, 32, true, kWideRecord, 2 * 53 + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp_blob_blocklet_list* list = c.make();
    std::vector<uint8_t> out;
    bp_blob_list_record_serialise(list, &out);
    EXPECT_EQ(out, hex(c.golden));
    EXPECT_EQ(out.size(), c.bytes);
    std::vector<uint8_t> golden = hex(c.golden);
    // The record holds neither hash width nor the lengths setting, so the receiving list must be
    // created with the same two values as the one written.
    bp_blob_blocklet_list* back = bp_blob_blocklet_list_create(c.width, c.lengths);
    ASSERT_EQ(bp_blob_list_record_parse(golden.data(), golden.size(), back), nullptr);
    EXPECT_TRUE(bp_blob_blocklet_list_equal(list, back));
    bp_blob_blocklet_list_destroy(back);
    bp_blob_blocklet_list_destroy(list);
  }
}

// The record after the 0xAA byte equals the stand-alone one, digest included. The digest must
// therefore start at the record's own count and not at the start of the vector.
TEST(BlobListRecord, SerialiseAppendsAfterWhatIsThere) {
  bp_blob_blocklet_list* list = narrow_list();
  std::vector<uint8_t> out = {0xAA};
  bp_blob_list_record_serialise(list, &out);
  std::vector<uint8_t> expected = {0xAA};
  std::vector<uint8_t> record = hex(kNarrowRecord);
  expected.insert(expected.end(), record.begin(), record.end());
  EXPECT_EQ(out, expected);
  bp_blob_blocklet_list_destroy(list);
}

// Fewer than 20 bytes, the size of an empty record, is "too small"; the other damage is reported
// as a checksum failure, including lengths that don't fit the count. A count of 2^32-1 must end
// the same way, without entries being read past the buffer.
TEST(BlobListRecord, DamagedRecordsAreCode6AndLeaveTheListEmpty) {
  const std::vector<uint8_t> good = hex(kNarrowRecord);
  // Each change is made on a copy, so the cases stay independent and good remains intact.
  auto with = [&](auto change) {
    std::vector<uint8_t> v = good;
    change(v);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {"nothing", {}, "BLOB blocklet list too small."},
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19), "BLOB blocklet list too small."},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), "BLOB blocklet list checksum failed."},
      {"one byte long", with([](std::vector<uint8_t>& v) { v.push_back(0); }), "BLOB blocklet list checksum failed."},
      {"count 3", with([](std::vector<uint8_t>& v) { v[0] = 3; }), "BLOB blocklet list checksum failed."},
      {"count 2^32-1", with([](std::vector<uint8_t>& v) { v[0] = v[1] = v[2] = v[3] = 0xFF; }),
       "BLOB blocklet list checksum failed."},
      {"entry byte", with([](std::vector<uint8_t>& v) { v[12] ^= 1; }), "BLOB blocklet list checksum failed."},
      {"digest byte", with([](std::vector<uint8_t>& v) { v.back() ^= 0x80; }), "BLOB blocklet list checksum failed."},
      // Width 32 read as width 8: the lengths disagree.
      {"other width", hex(kWideRecord), "BLOB blocklet list checksum failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(8, false);
    // For the "nothing" case data() may be a null pointer, so the size has to be tested before any
    // byte is read.
    error_stack* error = bp_blob_list_record_parse(c.bytes.data(), c.bytes.size(), list);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(errstack_code(error), 6);
    EXPECT_STREQ(errstack_line(error, 0), c.text);
    // A caller that goes on after the error must not see entries from a half-read record.
    EXPECT_EQ(bp_blob_blocklet_list_get_count(list), 0u);
    errstack_destroy(error);
    bp_blob_blocklet_list_destroy(list);
  }
}

TEST(BlobListRecord, AWellSealedEntryWithoutClusterIsRefused) {
  // Count 1, an entry that is no pattern and names cluster 0, a good digest
  // (hashlib): only the entry check can catch it.
  std::vector<uint8_t> bytes =
      hex("01000000 0000000000000000 0102030405060708 00000000 64000000 00 bef6b33a9728478cf1641caefdb5a1c2");
  bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(8, false);
  error_stack* error = bp_blob_list_record_parse(bytes.data(), bytes.size(), list);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 6);
  errstack_destroy(error);
  bp_blob_blocklet_list_destroy(list);
}

// An offset is the header, plus 20 for each of the k records in front, plus e for each of the
// entries those records hold. For k = 3, e = 53 and 4 entries that is 136 + 60 + 212 = 408.
TEST(BlobListRecord, RecordOffsets) {
  // Tagged header of a 16-byte tag: 104 + 16 + 16 = 136 bytes.
  struct Case {
    uint64_t k, e, before, offset;
  } cases[] = {{0, 25, 0, 136}, {1, 25, 2, 136 + 20 + 50}, {2, 25, 5, 136 + 40 + 125}, {3, 53, 4, 136 + 60 + 212}};
  for (const Case& c : cases) EXPECT_EQ(bp_blob_list_record_offset(136, c.k, c.e, c.before), c.offset);
  // The fixed fields take 8 + 4 + 4 + 1 = 17 bytes. The hash width comes on top, and 4 more when
  // the list carries lengths: 17 + 32 + 4 = 53.
  EXPECT_EQ(bp_blob_list_record_entry_size(8, false), 25u);
  EXPECT_EQ(bp_blob_list_record_entry_size(8, true), 29u);
  EXPECT_EQ(bp_blob_list_record_entry_size(32, false), 49u);
  EXPECT_EQ(bp_blob_list_record_entry_size(32, true), 53u);
}

// A sequence tag is four zero bytes, the sub-tree number in 4 bytes and the sequence in 8, both
// big-endian, unlike the little-endian records. Comparing two tags byte by byte thus orders them
// by number and then by sequence.
TEST(BlobSubTreeTags, SequenceAndAffinityTags) {
  uint8_t tag[16];
  bp_blob_sequence_tag_make(0x00001234, 1, tag);
  EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), hex("00000000 00001234 0000000000000001"));
  EXPECT_EQ(bp_blob_sequence_tag_number(tag), 1u);
  bp_blob_sequence_tag_make(0xA1B2C3D4, 0x0102030405060708ull, tag);
  EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), hex("00000000 A1B2C3D4 0102030405060708"));
  EXPECT_EQ(bp_blob_sequence_tag_number(tag), 0x0102030405060708ull);

  // Only the low 16 bits of the number enter an affinity tag: 0xABCDEF0A ends in EF0A. Sub-trees
  // that agree in those bits get equal tags. The create and open tags differ in their fourth
  // letter.
  std::string create, open;
  bp_blob_sub_tree_affinity_tags(0x00001234, &create, &open);
  EXPECT_EQ(create, "BPBI1234");
  EXPECT_EQ(open, "BPBJ1234");
  bp_blob_sub_tree_affinity_tags(0xABCDEF0A, &create, &open);
  EXPECT_EQ(create, "BPBIEF0A");
  EXPECT_EQ(open, "BPBJEF0A");
}

// The number is padded to eight hexadecimal digits. A sibling name drops however many slashes end
// the path before adding its suffix, so "///" and "/" lead to the same form.
TEST(BlobSubTreeDirectories, Names) {
  EXPECT_EQ(bp_blob_sub_tree_directory("/r/blob/", 0x1234), "/r/blob/00001234/");
  EXPECT_EQ(bp_blob_sub_tree_sibling("/r/blob/00001234/", "defrag"), "/r/blob/00001234_defrag/");
  EXPECT_EQ(bp_blob_sub_tree_sibling("/r/blob/00001234///", "temp"), "/r/blob/00001234_temp/");
}

using A = bp_blob_dir_action;

// Three existing directories can't be explained and give unknown_state. A main directory holding
// data is kept, and one that is bare yields to a sibling with data. Without a main directory the
// more complete sibling wins, defrag on a tie: {0, 3, 7} takes temp and {0, 7, 7} takes defrag. If
// the sub-tree is already recorded, a sibling may replace a missing main only when it has both
// files, so {0, 3, 3} turns from use_defrag into unavailable.
TEST(BlobSubTreeDirectories, RecoveryPlan) {
  // main, defrag, temp presence (0 none, 1 directory, 3 + data, 7 + index).
  struct Case {
    int m, d, t;
    A unrecorded, recorded;
  } cases[] = {
      {7, 7, 7, A::unknown_state, A::unknown_state},
      {1, 1, 1, A::unknown_state, A::unknown_state},
      {7, 0, 0, A::keep_main, A::keep_main},
      {3, 7, 0, A::keep_main, A::keep_main},
      {3, 0, 7, A::keep_main, A::keep_main},
      {1, 0, 0, A::keep_main, A::keep_main},
      {1, 7, 0, A::use_defrag, A::use_defrag},
      {1, 0, 7, A::use_temp, A::use_temp},
      {1, 3, 0, A::use_defrag, A::use_defrag},
      {1, 0, 3, A::use_temp, A::use_temp},
      {1, 1, 0, A::keep_main, A::keep_main},
      {1, 0, 1, A::keep_main, A::keep_main},
      {0, 7, 7, A::use_defrag, A::use_defrag},
      {0, 3, 7, A::use_temp, A::use_temp},
      {0, 7, 3, A::use_defrag, A::use_defrag},
      {0, 3, 3, A::use_defrag, A::unavailable},
      {0, 1, 3, A::use_temp, A::unavailable},
      {0, 1, 1, A::use_defrag, A::unavailable},
      {0, 0, 1, A::use_temp, A::unavailable},
      {0, 0, 0, A::create_fresh, A::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << " " << c.d << " " << c.t);
    EXPECT_EQ(bp_blob_sub_tree_recovery_plan(c.m, c.d, c.t, false), c.unrecorded);
    EXPECT_EQ(bp_blob_sub_tree_recovery_plan(c.m, c.d, c.t, true), c.recorded);
  }
}

// Builds a directory of the given presence holding a marker file.
void build(const std::string& dir, int presence, const char* marker) {
  if (presence == 0) return;
  fs::create_directories(dir);
  std::ofstream(dir + "marker") << marker;
  // Presence is a set of bits: 1 the directory, 2 the data file, 4 the index file. The marker
  // doesn't count, so a directory built with presence 1 still reads as bare.
  if (presence & 2) std::ofstream(dir + "blob_data.dat") << "d";
  if (presence & 4) std::ofstream(dir + "blob_index.dat") << "i";
}

// A missing directory or marker gives an empty string, because the stream fails to open and
// nothing is extracted. The cases expecting "" rely on this.
std::string marker(const std::string& dir) {
  std::ifstream in(dir + "marker");
  std::string text;
  in >> text;
  return text;
}

// The callback that recovery calls when it wants a new directory. The context is the test's
// counter, and a null return means success.
error_stack* create_fresh(void* context, const std::string& directory) {
  ++*static_cast<int*>(context);
  fs::create_directories(directory);
  std::ofstream(directory + "marker") << "fresh";
  return nullptr;
}

// Runs recovery against real directories. After success the siblings are gone, whether one was
// moved into place or both were leftovers; after an error everything stays as it was found. {0, 7,
// 7} ends with the defrag marker in main and no temp, while {1, 7, 7} gives 10000 and leaves all
// three.
TEST(BlobSubTreeDirectories, RecoveryOnDisk) {
  struct Case {
    int m, d, t;
    bool recorded;
    int32_t code;           // 0 for success
    const char* in_main;    // marker left in the sub-tree directory ("" none)
    bool defrag_left, temp_left;
  } cases[] = {
      {7, 0, 0, true, 0, "main", false, false},
      {7, 1, 0, true, 0, "main", false, false},
      {7, 0, 7, true, 0, "main", false, false},
      {7, 7, 7, true, 10000, "main", true, true},
      {1, 7, 0, true, 0, "defrag", false, false},
      {1, 7, 7, true, 10000, "main", true, true},
      {1, 0, 3, true, 0, "temp", false, false},
      {0, 7, 7, true, 0, "defrag", false, false},
      {0, 3, 7, true, 0, "temp", false, false},
      {0, 1, 0, false, 0, "defrag", false, false},
      {0, 0, 0, false, 0, "fresh", false, false},
      // The sub-tree is known: its directory is gone (disk not mounted) and
      // nothing complete can stand in; nothing is created or deleted.
      {0, 0, 0, true, 333, "", false, false},
      {0, 3, 1, true, 333, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << " " << c.d << " " << c.t << " " << c.recorded);
    TempDir root;
    ASSERT_TRUE(root.ok());
    const std::string m = bp_blob_sub_tree_directory(root.path() + "/", 0x1234);
    const std::string d = bp_blob_sub_tree_sibling(m, "defrag");
    const std::string t = bp_blob_sub_tree_sibling(m, "temp");
    ASSERT_EQ(d, root.path() + "/00001234_defrag/");
    build(m, c.m, "main");
    build(d, c.d, "defrag");
    build(t, c.t, "temp");
    // Confirms that the helper above and the presence function read the bits alike, before
    // recovery changes anything.
    EXPECT_EQ(bp_blob_sub_tree_presence(m), c.m);
    int created = 0;
    error_stack* error = bp_blob_bplus_tree_recover_directories(0x1234, m, c.recorded, create_fresh, &created, nullptr);
    EXPECT_EQ(errstack_code_or_zero(error), c.code);
    if (c.code == 10000) {
      EXPECT_STREQ(errstack_line(error, 0), "Unknown BLOB sub-tree 0x00001234 directory state.");
    }
    // Discard is used because error is null in the cases that succeed; the text check above must
    // come first, as it reads the error.
    errstack_discard(error);
    EXPECT_EQ(marker(m), c.in_main);
    EXPECT_EQ(fs::exists(d), c.defrag_left);
    EXPECT_EQ(fs::exists(t), c.temp_left);
    // Counts calls as well as the result: fresh files must be made once where they are wanted, and
    // not at all where recovery keeps, moves or refuses.
    EXPECT_EQ(created, std::string(c.in_main) == "fresh" ? 1 : 0);
  }
}

}  // namespace

namespace {

// The first call makes the missing parent directories and both files. The second finds the
// directory and must refuse with code 2 instead of replacing the data.
TEST(BlobSubTreeDirectories, CreateFilesMakesAStrandSystemOnce) {
  TempDir root;
  ASSERT_TRUE(root.ok());
  bp_settings_t* settings = bp_settings_create();
  // The BLOB root itself is missing: it is made first.
  const std::string m = bp_blob_sub_tree_directory(root.path() + "/blob/", 0x1234);
  uint64_t size = 0;
  error_stack* error = bp_blob_sub_tree_create_files(m, 0x1234, settings, nullptr, &size);
  ASSERT_EQ(error, nullptr) << errstack_to_text(error, 0);
  EXPECT_GT(size, 0u);
  EXPECT_TRUE(fs::is_regular_file(m + "blob_data.dat"));
  EXPECT_TRUE(fs::is_regular_file(m + "blob_index.dat"));
  EXPECT_EQ(bp_blob_sub_tree_presence(m), 7);

  error = bp_blob_sub_tree_create_files(m, 0x1234, settings, nullptr, &size);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 2);
  EXPECT_EQ(std::string(errstack_line(error, 0)), m + " already exists.");
  EXPECT_STREQ(errstack_line(error, 1), "Unable to create new BLOB sub-tree 0x00001234.");
  // size still held the first call's value, so the failing call itself has to set it to 0.
  EXPECT_EQ(size, 0u);
  errstack_destroy(error);
  bp_settings_destroy(settings);
}

}  // namespace

namespace {

// Sequence tags (setting BLOBTag 2): 16-byte keys.
struct SequenceTree {
  // Members are initialised in the order they are declared: dir reads root, and the constructor
  // body uses log, settings and dir. Moving dir above root would read an object not yet
  // constructed.
  TempDir root;
  LogCapture log;
  bp_settings_t* settings = bp_settings_create();
  std::string dir = bp_blob_sub_tree_directory(root.path() + "/", 0x1234);
  SequenceTree() {
    // Set before the files are created. Each later open passes the same settings object, so
    // creation and opening see the same tag kind.
    bp_settings_set_int(settings, 7, 2);
    uint64_t size = 0;
    error_stack* error = bp_blob_sub_tree_create_files(dir, 0x1234, settings, log.log(), &size);
    // ASSERT_ macros return from the function and can't be used in a constructor, so a failure
    // here is recorded and the test runs on.
    EXPECT_EQ(error, nullptr);
    errstack_discard(error);
  }
  ~SequenceTree() { bp_settings_destroy(settings); }

  error_stack* open(bv_strand_system** system) {
    return bp_blob_sub_tree_open_files(dir, 0x1234, settings, nullptr, nullptr, log.log(), system);
  }
  void close(bv_strand_system* system) {
    uint64_t size = 0;
    errstack_discard(bv_strand_system_close(system, log.log(), &size));
  }
  uint64_t last(bv_strand_system* system) {
    // Starts at 99 so that an expected 0 has to be written by the call and can't be a leftover.
    uint64_t n = 99;
    error_stack* error = bp_blob_sub_tree_last_sequence(system, log.log(), &n);
    EXPECT_EQ(error, nullptr);
    errstack_discard(error);
    return n;
  }
  // Stores one strand under the tag for sequence. The block_t values only point at the local tag
  // and vectors, which must stay alive until the create call returns. The strand is flushed, so it
  // is found after a reopen, and its handle is closed before the system is.
  void add(bv_strand_system* system, uint64_t sequence) {
    uint8_t tag[16];
    bp_blob_sequence_tag_make(0x1234, sequence, tag);
    std::vector<uint8_t> user(104, 0), data(40, 1);
    block_t key = {tag, 16}, user_data = {user.data(), user.size()}, block = {data.data(), data.size()};
    bv_strand* strand = nullptr;
    error_stack* error = bv_strand_create_and_flush(system, &key, &user_data, &block, 1, log.log(), &strand);
    ASSERT_EQ(error, nullptr) << errstack_to_text(error, 0);
    bv_strand_close(strand);
  }
};

// Adds 7, 300 and 41 out of order. After the reopen the answer must be the highest number, 300,
// and neither the last one added nor the count; continuing from 41 would in time hand out 300 a
// second time.
TEST(BlobSubTreeFiles, SequenceNumbersGoOnAfterReopen) {
  SequenceTree tree;
  bv_strand_system* system = nullptr;
  ASSERT_EQ(tree.open(&system), nullptr);
  EXPECT_EQ(tree.last(system), 0u);  // empty: the first new tag gets 1
  tree.add(system, 7);
  tree.add(system, 300);
  tree.add(system, 41);
  tree.close(system);
  ASSERT_EQ(tree.open(&system), nullptr);
  EXPECT_EQ(tree.last(system), 300u);
  tree.close(system);
}

// Removing the directory takes both files with it, and yet the code is 333 and not 331 or 332: the
// directory has to be checked before the files.
TEST(BlobSubTreeFiles, MissingPiecesAreTheirCodes) {
  struct Case {
    const char* remove;  // relative to the sub-tree directory ("" the directory)
    int32_t code;
  } cases[] = {{"blob_index.dat", 331}, {"blob_data.dat", 332}, {"", 333}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SequenceTree tree;
    fs::remove_all(tree.dir + c.remove);
    bv_strand_system* system = nullptr;
    error_stack* error = tree.open(&system);
    EXPECT_EQ(errstack_code_or_zero(error), c.code);
    errstack_discard(error);
    if (system != nullptr) tree.close(system);
  }
}

}  // namespace

namespace {

// The last row holds codes without a translation of their own, which become 10000. Even 0 does, so
// the function is meant for failures and success must be sorted out before it is called.
TEST(BlobSubTreeCodes, TranslationOfEveryStrandCode) {
  const std::pair<std::vector<int32_t>, int32_t> rows[] = {
      {{201, 202, 221, 222, 301, 302, 321, 322, 331, 332, 333}, 10007},
      {{203, 211, 303, 311, 312, 341, 351, 371, 391}, 6},
      {{212}, 10004},
      {{213}, 10005},
      {{223}, 10014},
      {{224}, 10009},
      {{231}, 5},
      {{232}, 9},
      {{241, 361}, 1},
      {{251}, 10017},
      {{214, 399, 0, 17, 600}, 10000},
  };
  for (const auto& [codes, expected] : rows)
    for (int32_t code : codes) EXPECT_EQ(bp_blob_sub_tree_translate_code(code), expected) << code;
}

// A fault that marks the sub-tree returns 17 and is stored as its corruption code. On open (0),
// iterate (2) and write (3) it is reduced to 211 or 311 by its hundreds, so 341 on write is stored
// as 311; a read (1) keeps the exact code, such as 351. The missing-file codes 331 to 333 are kept
// as they are. Failures that mark nothing leave before unchanged, and a phase above 3 hands the
// code back untranslated.
TEST(BlobSubTreeCodes, NotingAFault) {
  struct Case {
    uint32_t phase;
    int32_t code;
    uint32_t before, after;
    int32_t result;
  } cases[] = {
      {0, 201, 0, 211, 17}, {0, 213, 0, 211, 17}, {0, 322, 0, 311, 17}, {0, 333, 0, 333, 17},
      {0, 231, 0, 0, 5},    {0, 251, 0, 0, 10017},
      {1, 203, 0, 203, 17}, {1, 351, 0, 351, 17}, {2, 212, 0, 211, 17}, {3, 341, 0, 311, 17},
      {3, 332, 0, 332, 17}, {1, 331, 0, 331, 17},
      // The first fault stays the sub-tree's code.
      {3, 341, 211, 211, 17}, {1, 333, 311, 311, 17},
      // A stale strand marks nothing.
      {1, 371, 0, 0, 17},   {2, 371, 311, 311, 17},
      // Other failures are translated and mark nothing.
      {3, 223, 0, 0, 10014}, {3, 224, 211, 211, 10009}, {1, 231, 0, 0, 5}, {2, 999, 0, 0, 10000},
      // Phases above 3 are ignored.
      {4, 311, 0, 0, 311},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.phase << " " << c.code << " " << c.before);
    bp_blob_sub_tree_fault f = bp_blob_sub_tree_classify(c.phase, c.code, c.before);
    EXPECT_EQ(f.corruption, c.after);
    EXPECT_EQ(f.code, c.result);
  }
}

}  // namespace

namespace {

// Finds the record holding blocklet a, giving the record's first blocklet and its byte offset. At
// a = 3 the empty record 1 also starts, but it is passed over and the offset is 251, that of
// record 2. At a = 5, the total, the answer is the end of the last record, where a new one would
// go.
TEST(BlobListRecord, LocatingARecordAndPartialWrites) {
  // Records of 3, 0 and 2 blocklets after a 136-byte tagged header, e = 25:
  // record 0 at 136, record 1 at 136+20+75 = 231, record 2 at 231+20 = 251,
  // the end at 251+20+50 = 321.
  const uint64_t counts[] = {3, 0, 2};
  struct Case {
    uint64_t a, start, offset;
  } cases[] = {{0, 0, 136}, {1, 0, 136}, {2, 0, 136}, {3, 3, 251}, {4, 3, 251}, {5, 5, 321}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    uint64_t start = 99, offset = 99;
    bp_blob_list_record_locate(counts, 3, 136, 25, c.a, &start, &offset);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(offset, c.offset);
    error_stack* error = bp_blob_list_record_check_write(c.a, start);
    // A record is sealed by one digest, so writing may only begin at its first blocklet. a = 1
    // lies inside the record starting at 0 and gives 10007, while a = 3 and the end at 5 are
    // accepted.
    EXPECT_EQ(errstack_code_or_zero(error), c.a == c.start ? 0 : 10007);
    if (error != nullptr) {
      EXPECT_STREQ(errstack_line(error, 0), "Unsupported partial blocklet list write.");
    }
    errstack_discard(error);
  }
  uint64_t start = 0, offset = 0;
  // With no records at all, the end is directly after the header.
  bp_blob_list_record_locate(counts, 0, 136, 25, 0, &start, &offset);
  EXPECT_EQ(offset, 136u);
}

}  // namespace
