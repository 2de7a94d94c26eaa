/*
 * Checks the cluster header: its 448-byte record form and the bookkeeping done on its blocklets in
 * memory. Clusters are built through the shared fixture, then either serialised, checked and
 * loaded back, or changed through the reference count, placeholder and flag calls. Expected bytes,
 * offsets and counters are worked out by hand, so they don't depend on the code under test. The
 * record has three digested parts (summary, reference counts, blocklet records), and a test that
 * edits a digested field must redo that part's digest before the record can load.
 */
#include "revireraz/lib/cluster/bp_cluster_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "tests/fakes/cluster_fixture.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;
using vvtest::Md5;
using vvtest::PutBytes;
using vvtest::PutLe;
using vvtest::Letters;

// Uppercase, high nibble first: the underflow test searches the log for a hash in exactly this
// form. Comparing records as such text also makes a mismatch readable.
std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

class HeaderTest : public vvtest::ClusterFixture {
 protected:
  // Takes flags before references, the reverse of AddData, and passes no extra data. The result is
  // the hash that the tests later expect in records, lookups and log lines.
  Bytes AddPlain(bp_cluster* c, const Bytes& data, uint32_t flags, uint32_t references) {
    return AddData(c, data, references, flags, nullptr, 0);
  }
};

// The tiny pool's record is 448 bytes: L = 200 + 11 x (4 + 23) = 497, rounded
// up to 512, less the 64-byte log entry header.
TEST_F(HeaderTest, SerialisedRecordMatchesHandWrittenBytes) {
  bp_cluster* c = NewCluster(7);
  Bytes d0 = Letters(64, 1), d1 = Letters(128, 2), d2 = Letters(192, 3);
  Bytes h0 = AddPlain(c, d0, 0, 1);
  Bytes h1 = AddPlain(c, d1, BLOCKLET_DUPLICATE, 2);
  Bytes h2 = AddPlain(c, d2, 0, 0);
  Bytes h4 = Md5(Letters(100, 4)), h5 = Md5(Letters(50, 5));
  bp_cluster_blocklets* blocklets = bp_cluster_get_blocklets(c);
  // Added in the order 100, then 50; the record lists them the other way round, which the expected
  // bytes below rely on.
  bp_cluster_blocklets_add_compacted(blocklets, 100, 100, BLOCKLET_COMPRESSED, h4.data());
  bp_cluster_blocklets_add_compacted(blocklets, 50, 50, BLOCKLET_COLLIDED, h5.data());
  bp_cluster_set_integrity_tag(c, 0x11223344);
  for (int i = 0; i < 5; ++i) bp_cluster_bump_header_sequence(c);
  // The elements take 68 + 132 + 196 = 396 bytes, so padding brings the body to the 512 expected
  // at offset 24.
  bp_cluster_pad_body(c);
  ASSERT_EQ(bp_cluster_header_record_size(settings_, states_), 448u);

  Bytes expected(448, 0);
  PutLe(expected, 0, 7, 4);
  PutLe(expected, 4, 3, 4);
  PutLe(expected, 8, 0x11223344, 4);
  PutLe(expected, 12, 2, 4);
  PutLe(expected, 16, 5, 8);
  PutLe(expected, 24, 512, 4);
  // The digest covers bytes 0-87, so it has to come after each summary field is in place. The
  // bytes between the body length and offset 88 stay zero but are digested as well.
  PutBytes(expected, 88, Md5(expected.data(), 88));
  // One 4-byte count per stored blocklet, in blocklet order; the two compacted entries have none.
  // The 12 bytes get a digest of their own at 116, which puts the first blocklet record at 132.
  PutLe(expected, 104, 1, 4);
  PutLe(expected, 108, 2, 4);
  PutLe(expected, 112, 0, 4);
  PutBytes(expected, 116, Md5(expected.data() + 104, 12));
  // A blocklet record is 23 bytes: three length bytes, 4 of flags and 16 of hash. For the first
  // one the serialised length is 64 + 4 = 68, the element with its 4-byte prefix; a compacted
  // entry has 0 there, as it holds no body bytes.
  auto record = [&](size_t at, uint8_t serialised, uint8_t length, uint32_t flags, const Bytes& hash) {
    expected[at] = serialised;
    expected[at + 1] = length;
    expected[at + 2] = length;
    PutLe(expected, at + 3, flags, 4);
    PutBytes(expected, at + 7, hash);
  };
  record(132, 68, 64, 0, h0);
  record(155, 132, 128, 0x10, h1);
  record(178, 196, 192, 0, h2);
  record(201, 0, 50, 0x403, h5);  // compacted entry 1, the newest, first
  record(224, 0, 100, 0x402, h4);
  // The five records end at 132 + 5 x 23 = 247. The digest runs on over the zero bytes up to 431
  // and fills the last 16 bytes of the 448.
  PutBytes(expected, 432, Md5(expected.data() + 132, 300));

  Bytes serialised = vvtest::SerialiseRecord(c);
  EXPECT_EQ(Hex(serialised), Hex(expected));
  const char* failed = "unset";
  // Success is reported as the cluster number, with the failed part set to null. Starting from
  // "unset" proves that the call writes it.
  EXPECT_EQ(bp_cluster_header_record_check(settings_, states_, nullptr, serialised.data(), &failed), 7u);
  EXPECT_EQ(failed, nullptr);
}

TEST_F(HeaderTest, OneChangedByteFailsTheDigestThatCoversIt) {
  bp_cluster* c = NewCluster(9);
  AddPlain(c, Letters(64, 1), 0, 1);
  AddPlain(c, Letters(100, 2), 0, 3);
  bp_cluster_blocklets_add_compacted(bp_cluster_get_blocklets(c), 10, 10, 0, Md5(Letters(10, 9)).data());
  Bytes good = vvtest::SerialiseRecord(c);
  struct Case {
    size_t offset;
    const char* part;
  };
  // n = 2: counts at 104..111, their digest at 112, records from 128.
  const Case cases[] = {{0, "header summary"},     {24, "header summary"},     {60, "header summary"},
                        {95, "header summary"},    {105, "blocklet reference"}, {120, "blocklet reference"},
                        {130, "blocklet main"},    {180, "blocklet main"},      {300, "blocklet main"},
                        {440, "blocklet main"}};
  // The offsets hit fields, zero padding (60 and 300) and the digests themselves (95, 120 and
  // 440). With three records from 128 on, the last ends at 197, so 180 is still in its flags. A
  // failed check returns 0 and names the part.
  for (const Case& k : cases) {
    Bytes damaged = good;
    damaged[k.offset] ^= 0x40;
    const char* failed = nullptr;
    EXPECT_EQ(bp_cluster_header_record_check(settings_, states_, nullptr, damaged.data(), &failed), 0u) << k.offset;
    EXPECT_STREQ(failed, k.part) << k.offset;
  }
  // Counts beyond the pool's capacity are refused with a sound summary
  // digest, before anything is sized by them.
  Bytes counts = good;
  // 10 blocklets and 2 compacted entries make 12, one more than the 11 the tiny pool's record has
  // room for. Redoing the digest leaves the counts as the only reason to refuse.
  PutLe(counts, 4, 10, 4);
  PutLe(counts, 12, 2, 4);
  PutBytes(counts, 88, Md5(counts.data(), 88));
  const char* failed = nullptr;
  EXPECT_EQ(bp_cluster_header_record_check(settings_, states_, nullptr, counts.data(), &failed), 0u);
  EXPECT_STREQ(failed, "header summary");
  // A count near the top of the 32-bit range, where size arithmetic could wrap, must be refused
  // the same way.
  PutLe(counts, 4, 0xFFFFFFF0u, 4);
  PutBytes(counts, 88, Md5(counts.data(), 88));
  EXPECT_EQ(bp_cluster_header_record_check(settings_, states_, nullptr, counts.data(), &failed), 0u);
  EXPECT_STREQ(failed, "header summary");
}

TEST_F(HeaderTest, LoadedHeaderEqualsTheSerialisedOne) {
  bp_cluster* c = NewCluster(4);
  Bytes h0 = AddPlain(c, Letters(30, 1), BLOCKLET_NOT_INDEXED, 6);
  Bytes h1 = AddPlain(c, Letters(40, 2), BLOCKLET_SUSPECT, 0);
  bp_cluster_bump_header_sequence(c);
  bp_cluster_pad_body(c);
  Bytes record = vvtest::SerialiseRecord(c);

  // Created as cluster 1 so that the number 4 read below can only have come from the record.
  bp_cluster* loaded = bp_cluster_create(1, false, settings_, states_);
  clusters_.push_back(loaded);
  ASSERT_EQ(bp_cluster_load_header(loaded, record.data()), nullptr);
  EXPECT_EQ(bp_cluster_get_number(loaded), 4u);
  EXPECT_EQ(bp_cluster_get_blocklet_count(loaded), 2u);
  EXPECT_EQ(bp_cluster_get_body_length(loaded), 512u);
  EXPECT_EQ(bp_cluster_get_stored_body_size(loaded), 512u);
  EXPECT_EQ(bp_cluster_get_header_sequence(loaded), 1u);
  EXPECT_FALSE(bp_cluster_is_modified(loaded));
  EXPECT_EQ(bp_cluster_find_blocklet(loaded, h1.data()), 1);
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(loaded, 1);
  // The record stores lengths but no offsets, so this one is derived: the first element takes 30 +
  // 4 = 34 bytes.
  EXPECT_EQ(info.offset, 34u);
  EXPECT_EQ(info.flags, BLOCKLET_SUSPECT);
  EXPECT_EQ(bp_cluster_get_reference_count(loaded, 0), 6u);
  // Blocklet 1 has no references but is suspect, which keeps it from counting as reclaimable.
  EXPECT_EQ(bp_cluster_header_get_reclaimable_count(bp_cluster_get_header(loaded)), 0u);
  EXPECT_EQ(vvtest::SerialiseRecord(loaded), record);

  // A body length of 0 with blocklets stands for their end, rounded up.
  PutLe(record, 24, 0, 4);
  // The changed body length lies under the summary digest, so that is redone. The elements end at
  // 34 + 44 = 78, which rounds up to the same 512.
  PutBytes(record, 88, Md5(record.data(), 88));
  ASSERT_EQ(bp_cluster_load_header(loaded, record.data()), nullptr);
  EXPECT_EQ(bp_cluster_get_body_length(loaded), 512u);
}

TEST_F(HeaderTest, ReferenceCountChangesKeepTheStatistics) {
  bp_cluster* c = NewCluster(3);
  AddPlain(c, Letters(64, 1), 0, 1);
  bp_cluster_header* h = bp_cluster_get_header(c);
  struct Case {
    uint32_t from, to;
    int64_t data_blocklets, data_bytes, deleted_blocklets, deleted_bytes, pre, post, resurrected;
  };
  // Length 64, element 68, input 64.
  const Case cases[] = {
      {1, 0, -1, -64, 1, 68, -68, -68, 0},
      {0, 1, 1, 64, -1, -68, 68, 68, 1},
      {1, 2, 0, 0, 0, 0, 0, 0, 0},
      {2, 2, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    // Puts the count at the starting value without statistics; the reset then leaves only the
    // second call's changes to be measured.
    bp_cluster_header_set_reference_count(h, nullptr, nullptr, 0, k.from, nullptr);
    bp_statistics_reset(stats_);
    bp_statistics_operation_t op;
    bp_statistics_operation_init(&op);
    bp_cluster_header_set_reference_count(h, stats_, nullptr, 0, k.to, &op);
    EXPECT_EQ(Stat(BP_STAT_DATA_BLOCKLETS), k.data_blocklets) << k.from << "->" << k.to;
    EXPECT_EQ(Stat(BP_STAT_DATA_BYTES), k.data_bytes) << k.from << "->" << k.to;
    EXPECT_EQ(Stat(BP_STAT_DELETED_BLOCKLETS), k.deleted_blocklets) << k.from << "->" << k.to;
    EXPECT_EQ(Stat(BP_STAT_DELETED_BYTES), k.deleted_bytes) << k.from << "->" << k.to;
    EXPECT_EQ(Stat(BP_STAT_SERIALISED_PRE_DATA_BYTES), k.pre);
    EXPECT_EQ(Stat(BP_STAT_SERIALISED_POST_DATA_BYTES), k.post);
    EXPECT_EQ(Stat(BP_STAT_RESURRECTED_BLOCKLETS), k.resurrected);
    EXPECT_EQ(Stat(BP_STAT_COMPRESS_BLOCKLETS), 0);
    EXPECT_EQ(op.valid, 1u);
    // The operation gets the 68-byte element as unique only when the last reference goes, as in 1
    // to 0.
    EXPECT_EQ(op.unique_before, k.to == 0 && k.from != 0 ? 68u : 0u);
    EXPECT_EQ(bp_cluster_get_reference_count(c, 0), k.to);
  }
}

TEST_F(HeaderTest, TenuredCountsStay) {
  // Setting 50 is the count at which a blocklet becomes tenured; from then on, neither additions
  // nor drops move it.
  bp_settings_set_int(settings_, 50, 10);
  bp_cluster* c = NewCluster(3);
  AddPlain(c, Letters(64, 1), 0, 5);
  AddPlain(c, Letters(70, 2), 0, 9);
  bp_cluster_header* h = bp_cluster_get_header(c);
  bool suspect = false;
  // 5 + 7 = 12 is held at the limit of 10, and the blocklet enters the tenure statistics once. The
  // later add of 3 must not count it again.
  EXPECT_EQ(bp_cluster_header_add_references(h, stats_, nullptr, 0, 7), 10u);
  EXPECT_EQ(Stat(BP_STAT_TENURE_BLOCKLETS), 1);
  EXPECT_EQ(Stat(BP_STAT_TENURE_BYTES), 64);
  EXPECT_EQ(bp_cluster_header_add_references(h, stats_, nullptr, 0, 3), 10u);
  EXPECT_EQ(bp_cluster_header_drop_references(h, stats_, nullptr, 0, 4, nullptr, &suspect), 10u);
  EXPECT_FALSE(suspect);
  // Reaching the limit exactly, 9 + 1 = 10, is enough. The tenured bytes become 64 + 70 = 134.
  EXPECT_EQ(bp_cluster_header_add_references(h, stats_, nullptr, 1, 1), 10u);
  EXPECT_EQ(Stat(BP_STAT_TENURE_BLOCKLETS), 2);
  EXPECT_EQ(Stat(BP_STAT_TENURE_BYTES), 134);
  // An addition that would overflow is tenured too.
  bp_settings_set_int(settings_, 50, 4294967295LL);
  // 0xFFFFFFF0 + 0x100 would wrap to 0xF0 in 32 bits, a small count for a heavily used blocklet;
  // the result has to stop at the maximum.
  bp_cluster_header_set_reference_count(h, nullptr, nullptr, 1, 0xFFFFFFF0u, nullptr);
  EXPECT_EQ(bp_cluster_header_add_references(h, nullptr, nullptr, 1, 0x100), 0xFFFFFFFFu);
}

TEST_F(HeaderTest, UnderflowMakesTheClusterSuspectAndWarnsThePoolOnce) {
  bp_cluster* c = NewCluster(12);
  Bytes h0 = AddPlain(c, Letters(64, 1), 0, 2);
  AddPlain(c, Letters(80, 2), 0, 0);
  AddPlain(c, Letters(90, 3), 0, 4);
  bool suspect = false;
  // Dropping 3 from 2 ends at 0 instead of wrapping, and reports the cluster as suspect.
  EXPECT_EQ(bp_cluster_drop_blocklet_references(c, nullptr, log_.log(), 0, 3, nullptr, &suspect), 0u);
  EXPECT_TRUE(suspect);
  // The flag goes on all three blocklets, not just the one that underflowed, since the other
  // counts can no longer be relied on.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), i, BLOCKLET_SUSPECT));
  EXPECT_EQ(bp_states_get(states_, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1u);
  EXPECT_EQ(log_.count("Cluster 12 contains a blocklet with hash " + Hex(h0) +
                       ", whose reference count was too low. Reference count was 2, decrement was 3. Flagged as "
                       "suspect."),
            1u);
  EXPECT_EQ(log_.count("Cluster blocklet reference counts are now untrusted. It is possible data loss has already "
                       "occurred and there is a risk of future data loss until a \"blocklet_references\" or "
                       "\"blocklet_references_online\" verify is completed."),
            1u);
  // Every unreferenced blocklet is now in the suspect set, kept by compaction.
  EXPECT_EQ(bp_cluster_get_reclaimable_count(c), 0u);
  // Another cluster of the pool underflowing warns about itself only.
  bp_cluster* other = NewCluster(13);
  AddPlain(other, Letters(64, 9), 0, 1);
  // The pool state is already set, so its warning stays at one while the per-cluster warning rises
  // to two.
  EXPECT_EQ(bp_cluster_drop_blocklet_references(other, nullptr, log_.log(), 0, 2, nullptr, &suspect), 0u);
  EXPECT_EQ(log_.count("reference counts are now untrusted"), 1u);
  EXPECT_EQ(log_.count("whose reference count was too low"), 2u);
}

TEST_F(HeaderTest, PlaceholderMovesLastWithItsPrefix) {
  bp_cluster* c = NewCluster(5);
  Bytes h0 = AddPlain(c, Letters(20, 1), 0, 1);
  Bytes hp = Md5(Letters(33, 7));
  ASSERT_TRUE(bp_cluster_add_placeholder_blocklet(c, nullptr, 33, hp.data(), false, 2));
  Bytes h2 = AddPlain(c, Letters(40, 2), 0, 1);
  bp_cluster_header* h = bp_cluster_get_header(c);
  bp_cluster_blocklets* b = bp_cluster_get_blocklets(c);
  EXPECT_EQ(bp_cluster_blocklets_get_offset(b, 1), 24u);
  EXPECT_EQ(bp_cluster_blocklets_get_offset(b, 2), 24u);  // a placeholder takes no body bytes
  bp_cluster_blocklets_take_new_corruption(b);
  // Raised before the move, so that taking it afterwards shows whether the reordering lost it.
  bp_cluster_blocklets_set_new_corruption(b, true);
  // In and out: the placeholder's index going in, its new index coming back.
  uint32_t n = 1;
  bp_cluster_header_move_placeholder_last(h, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(bp_cluster_find_blocklet(c, hp.data()), 2);
  EXPECT_EQ(bp_cluster_find_blocklet(c, h2.data()), 1);
  EXPECT_EQ(bp_cluster_blocklets_get_offset(b, 1), 24u);
  // The 40-byte blocklet moves to index 1 but keeps offset 24; the placeholder now starts behind
  // it, at 24 + 44 = 68.
  EXPECT_EQ(bp_cluster_blocklets_get_offset(b, 2), 68u);
  EXPECT_EQ(bp_cluster_get_reference_count(c, 2), 2u);
  EXPECT_TRUE(bp_cluster_blocklets_take_new_corruption(b));  // kept as it was
  // Already last: it keeps its number.
  bp_cluster_header_move_placeholder_last(h, &n);
  EXPECT_EQ(n, 2u);
  n = 0;
  // Index 0 is a real blocklet and index 3 is one past the last of three; both are caller errors
  // that assert.
  EXPECT_BV_ASSERT(bp_cluster_header_move_placeholder_last(h, &n), "Not a placeholder blocklet.");
  n = 3;
  EXPECT_BV_ASSERT(bp_cluster_header_move_placeholder_last(h, &n), "Blocklet index out of range.");
}

TEST_F(HeaderTest, FlagWordAndStaleIndexHashes) {
  bp_cluster* c = NewCluster(6);
  AddPlain(c, Letters(20, 1), BLOCKLET_SKIP_COMPRESSION, 1);
  Bytes h1 = AddPlain(c, Letters(30, 2), 0, 0);
  AddPlain(c, Letters(40, 3), BLOCKLET_NOT_INDEXED, 0);
  bp_cluster_header* h = bp_cluster_get_header(c);
  EXPECT_EQ(bp_cluster_header_get_cluster_flags(h), BP_CLUSTER_FLAG_SKIPPED_COMPRESSION | BP_CLUSTER_FLAG_SKIPPED_COMPACTION);
  bv_array* stale = bp_cluster_get_stale_index_hashes(c);
  // Only blocklet 1 qualifies: blocklet 0 is still referenced, and blocklet 2, though
  // unreferenced, is marked as not indexed. The array belongs to the caller, which destroys it.
  ASSERT_EQ(array_get_length(stale), 1u);
  EXPECT_EQ(0, std::memcmp(bv_array_element(stale, 0), h1.data(), 16));
  bv_array_destroy(stale);
  bp_cluster_change_blocklet_flags(c, 0, BLOCKLET_CORRUPT | BLOCKLET_SKIPPED_DEDUPE | BLOCKLET_RCVOL, true);
  EXPECT_EQ(bp_cluster_header_get_cluster_flags(h), 0x10u | 0x4u | 0x8u | 0x40u | 0x2u);
  // The used end is that of the last referenced blocklet, 20 + 4 = 24; the two unreferenced ones
  // behind it don't extend it.
  EXPECT_EQ(bp_cluster_header_get_used_end(h), 24u);
}

}  // namespace
