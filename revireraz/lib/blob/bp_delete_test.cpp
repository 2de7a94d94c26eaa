// Deleting BLOB references and dropping blocklet references, on a real pool:
// blocklets stored in the pool's clusters, BLOBs in the pool's BLOB tree.
#include "revireraz/lib/blob/bp_delete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "revireraz/lib/admin/bp_session_journal.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"

namespace {

using parsedtest::Bytes;
using parsedtest::Piece;
using pooltest::Joined;
using vvtest::Failure;
using vvtest::Take;

// Setting numbers handed to bp_settings_set_int. Delete sets the buffer size and both tenures;
// TenuredDelete and UncountedDelete then replace single values.
constexpr uint32_t kReferenceCounting = 8;
constexpr uint32_t kDeleteBufferSize = 34;
constexpr uint32_t kBlockletTenure = 50;
constexpr uint32_t kBlobTenure = 59;

// A blocklet's distinct bytes.
Bytes Block(uint32_t i, size_t size = 60) {
  Bytes b(size);
  // The first four bytes hold i, lowest byte first, so two different numbers cannot give equal
  // blocks as long as size is at least 4. The rest is filler modulo 256: Block(1000) starts E8 03
  // 00 00, and its byte 4 is (31000 + 28) mod 256 = 52.
  for (size_t k = 0; k < size; ++k) b[k] = static_cast<uint8_t>(k < 4 ? i >> (8 * k) : i * 31 + k * 7);
  return b;
}

// Two upper-case digits per byte, high half first, the form in which tags and full hashes appear
// in the expected messages: 0xA1 gives "A1".
std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

class Delete : public parsedtest::ParsedFixture {
 protected:
  void tweak(bp_settings_t* s) override {
    // Batches of 40 entries, so that cancels land on batch boundaries.
    bp_settings_set_int(s, kDeleteBufferSize, 40 * 32);
    // Both thresholds lie far above the counts of up to 3 that the tests on this fixture store, so
    // tenure does not hold back their deletes. TenuredDelete lowers them to 5.
    bp_settings_set_int(s, kBlobTenure, 1000);
    bp_settings_set_int(s, kBlockletTenure, 1000);
  }
  void TearDown() override {
    // The hook is set without naming a pool, and its context points at a local variable of the
    // test. It is cleared here so that neither outlives the test, even one that ended early.
    bp_delete_set_cancel_hook(nullptr, nullptr);
    ParsedFixture::TearDown();
  }

  bp_blob_tree* Tree() { return bp_revireraz_get_blob_tree(pool_); }
  bp_statistics_t* Stats() { return bp_revireraz_get_statistics(pool_); }

  // n data blocklets of 60 bytes, each stored with `references`.
  std::vector<Piece> Pieces(uint32_t n, uint32_t first = 0, uint32_t references = 1) {
    // Offsets run on without gaps: 0, 60, 120 and so on. `first` picks the block numbers, so
    // ranges that do not overlap give distinct blocklets. `references` is the count kept in the
    // cluster and is independent of what a BLOB later claims: 2 stands for a second holder, 0 for
    // a count that is already too low.
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < n; ++i) {
      const Bytes data = Block(first + i);
      pieces.push_back({i * 60ull, Put(data, false, 0, references), 0, vvtest::Md5(data), 60, 0, 60});
    }
    return pieces;
  }

  // Stores a finished BLOB into the pool's tree with the counts R and L.
  void Store(const Bytes& tag, const std::vector<Piece>& pieces, uint32_t r, uint32_t l, uint32_t flags = 0) {
    // Only the BLOB records r and l; the counts in the clusters stay as Pieces put them. For a
    // delete to balance, the pieces need at least l references each.
    const parsedtest::ReferenceCounts counts{r, l};
    parsedtest::StoreFinishedBlob(Tree(), log_.log(), tag, pieces, flags, &counts);
  }

  // The BLOB reference sum of a tag; -1 when the tree lacks it.
  int64_t References(const Bytes& tag) {
    bool found = false;
    uint64_t references = 0;
    EXPECT_EQ(Joined(Take(bp_blob_tree_query_blob(Tree(), tag.data(), BP_BLOB_UNLOCKED, &found, &references, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr))),
              "");
    // A missing tag gives -1 rather than 0, so a test can tell a deleted BLOB from a reference sum
    // of zero.
    return found ? static_cast<int64_t>(references) : -1;
  }

  // A blocklet's reference count in its cluster; -1 when the cluster lacks it.
  int64_t Count(const Piece& p) {
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    bp_cluster* c = nullptr;
    EXPECT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, p.cluster, 0, &c))), "");
    // EXPECT_EQ does not leave the function, so a failed check-out still gets here and must not go
    // on with a null cluster.
    if (c == nullptr) return -1;
    // The result is an index into the cluster, negative when the hash is absent. The test of n < 0
    // below comes first, so a negative value is never cast and used as an index.
    const int64_t n = bp_cluster_find_blocklet(c, p.hash.data());
    // A compacted blocklet is gone: only its record is left.
    const bool gone = n < 0 || (bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(n)).flags & BLOCKLET_COMPACTED);
    // Two outcomes that tests rely on: 0 means the blocklet is still in its cluster without
    // references, as after a deferred delete; -1 means it is absent or compacted.
    const int64_t count = gone ? -1 : int64_t{bp_cluster_get_reference_count(c, static_cast<uint32_t>(n))};
    // Pairs with the check-out above. The count is read before this, because the cluster may no
    // longer be used once it is checked in.
    EXPECT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
    return count;
  }
  std::vector<int64_t> Counts(const std::vector<Piece>& pieces) {
    std::vector<int64_t> counts;
    for (const Piece& p : pieces) counts.push_back(Count(p));
    return counts;
  }

  // Runs one delete through the public entry points, in a transaction of its own that is left
  // outside any operation, as they require. n has no effect when all is set. By default compaction
  // is deferred, so that Count can still see a blocklet at 0, and a locked tag is refused instead
  // of waited for.
  Failure Run(const Bytes& tag, uint32_t n, bool all, uint8_t defer = 1, uint8_t wait = 0) {
    bp_delete_request request;
    bp_blob_tag_init(&request.tag, tag.data(), tag.size());
    request.reference_count = n;
    request.defer_compaction = defer;
    request.wait = wait;
    bp_transaction* t = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
    Failure f = Take(all ? bp_delete_blob_all(t, log_.log(), &request, nullptr)
                         : bp_delete_blob(t, log_.log(), &request, nullptr));
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
    return f;
  }

  // Drops L references from every blocklet of the stored BLOB under tag, in
  // an operation of its own transaction.
  Failure DropAll(const Bytes& tag, uint32_t h, uint32_t l, bool reverse) {
    // Calls the blocklet engine directly, so unlike Run it must begin the operation, find the BLOB
    // under a write lock and end the operation itself. The BLOB is not removed from the tree here;
    // only its blocklets lose references.
    bp_transaction* t = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
    EXPECT_EQ(Joined(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY,
                                                         false))),
              "");
    bp_blob* b = nullptr;
    bool differs = false;
    EXPECT_EQ(Joined(Take(bp_blob_tree_find_blob(Tree(), tag.data(), BP_BLOB_LOCK_WRITE, false,
                                                 BP_BLOB_ITERATOR_COMPLETE_SET, log_.log(), &differs, &b))),
              "");
    Failure f;
    if (b != nullptr) {
      // Compaction is deferred (the first true), which keeps the blocklets in their clusters for
      // Count to read afterwards.
      f = Take(bp_delete_all_blob_blocklets(pool_, bp_transaction_get_cluster_view(t),
                                            bp_transaction_get_session_journal(t), t, b, h, l, true, reverse,
                                            log_.log()));
      // find_blob handed the BLOB to this function, which gives it up before the operation it was
      // found in ends.
      bp_blob_destroy(b);
    }
    bp_transaction_end_operation(t);
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
    return f;
  }

  // The "Cancelled" BLOBs of the tree: their counts and blocklet hashes.
  struct Kept {
    // r is the BLOB reference count and l the blocklet reference count, both carried over from the
    // BLOB whose deletion was cancelled.
    uint32_t r = 0, l = 0;
    std::vector<Bytes> hashes;
  };
  std::vector<Kept> Cancelled() {
    std::vector<Kept> all;
    bp_blob_iterator* it = bp_blob_tree_iterator_create_cancelled(Tree(), BP_BLOB_UNLOCKED);
    for (;;) {
      bp_blob* b = nullptr;
      EXPECT_EQ(Joined(Take(bp_blob_tree_iterator_next(it, log_.log(), &b))), "");
      // A null BLOB without an error marks the end of the iteration.
      if (b == nullptr) break;
      EXPECT_TRUE(bp_blob_test_flag(b, BP_BLOB_FLAG_CANCELLED));
      Kept k{bp_blob_get_blob_reference_count(b), bp_blob_get_blocklet_reference_count(b), {}};
      // One entry object is refilled for each blocklet, so the hash has to be copied out before
      // the next round of the loop.
      bp_blob_blocklet* entry = bp_blob_create_blocklet(b);
      for (uint64_t i = 0; i < bp_blob_get_blocklet_count(b); ++i) {
        EXPECT_EQ(Joined(Take(bp_blob_get_blocklet(b, i, log_.log(), entry))), "");
        Bytes hash(16);
        bp_blob_blocklet_copy_hash(entry, hash.data(), hash.size());
        k.hashes.push_back(hash);
      }
      bp_blob_blocklet_destroy(entry);
      // Each BLOB the iterator returns belongs to the caller and is destroyed before the next one
      // is fetched.
      bp_blob_destroy(b);
      all.push_back(k);
    }
    bp_blob_tree_iterator_destroy(it);
    return all;
  }

  size_t Logged(const std::string& text) { return log_.count(text); }
};

// ---- Counted deletes and deletes of all references ----

TEST_F(Delete, CountedAndAllDeletesTakeBackExactlyWhatTheyOwn) {
  struct Case {
    const char* name;
    uint32_t n;
    bool all;
    int32_t code;
    int64_t references_left;  // -1: gone
    int64_t own_count;        // count of the BLOB's own blocklets after
    int64_t shared_count;     // count of the blocklet another BLOB also holds
  };
  // The BLOB holds R = 3, L = 1 on two own blocklets and one shared with a
  // second BLOB (which holds its own reference on it): counts 1, 1, 2.
  const Case cases[] = {
      {"one of three", 1, false, 0, 2, 1, 2},
      {"two of three", 2, false, 0, 1, 1, 2},
      {"all three, counted", 3, false, 0, -1, 0, 1},
      {"more than it has", 4, false, 8, 3, 1, 2},
      {"all references", 0, true, 0, -1, 0, 1},
  };
  // All cases share one pool, so the round number keeps them apart. Round 1 uses blocks 1000, 1001
  // and 1500 with tags 0x01 and 0x81; round 2 uses 2000, 2001 and 2500 with 0x02 and 0x82.
  uint32_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::vector<Piece> own = Pieces(2, 1000 * round);
    std::vector<Piece> shared = Pieces(1, 1000 * round + 500, 2);
    std::vector<Piece> pieces = {own[0], shared[0], own[1]};
    // Pieces numbered the offsets of own and shared separately (0, 60 and 0). Resetting them to 0,
    // 60, 120 makes the combined list contiguous in the order own, shared, own.
    pieces[1].offset = 60;
    pieces[2].offset = 120;
    const Bytes tag = Tag(static_cast<uint8_t>(round));
    Store(tag, pieces, 3, 1);
    Store(Tag(static_cast<uint8_t>(0x80 + round)), shared, 1, 1);
    // Set after the stores and right before the delete, so the check below measures the delete
    // alone.
    bp_statistics_set(Stats(), nullptr, BP_STAT_INPUT_BLOBS, 100);

    Failure f = Run(tag, c.n, c.all);
    EXPECT_EQ(f.code, c.code) << Joined(f);
    EXPECT_EQ(References(tag), c.references_left);
    // Blocklet counts move only when the last BLOB reference goes, and then by L = 1, not by R =
    // 3. Deleting two of three leaves own blocklets at 1; deleting all three takes them to 0 and
    // the shared one from 2 to 1.
    EXPECT_EQ(Counts(own), std::vector<int64_t>(2, c.own_count));
    EXPECT_EQ(Count(shared[0]), c.shared_count);
    // BLOB references that should have left the statistics: none after a failure, all 3 for a
    // delete of everything, otherwise n. Two of three leaves 100 - 2 = 98; the refused count of 4
    // leaves 100.
    const int64_t deleted = c.code != 0 ? 0 : c.all ? 3 : c.n;
    EXPECT_EQ(bp_statistics_get(Stats(), BP_STAT_INPUT_BLOBS), 100 - deleted);
    if (c.code == 8) {
      // The lines run from the cause to its context: the innermost message comes first and the one
      // naming the whole delete last.
      EXPECT_EQ(f.lines, (std::vector<std::string>{
                             "Internal reference #70A670D8.",
                             "The delete reference count argument is higher than the BLOB reference count.",
                             "Error deleting BLOB " + Hex(tag) + "."}));
    }
    // The other BLOB is untouched.
    EXPECT_EQ(References(Tag(static_cast<uint8_t>(0x80 + round))), 1);
  }
}

TEST_F(Delete, ATagThePoolLacksIsNotFound) {
  const Bytes tag = Tag(0x44);
  // The counted delete and the delete of all references share code 5 but word their first and last
  // lines differently, so each is checked in full.
  Failure counted = Run(tag, 1, false);
  EXPECT_EQ(counted.code, 5);
  EXPECT_EQ(counted.lines, (std::vector<std::string>{"Internal reference #C0FE74EE.",
                                                     "BLOB " + Hex(tag) + " is not in the revireraz.",
                                                     "Error deleting BLOB " + Hex(tag) + "."}));
  Failure all = Run(tag, 0, true);
  EXPECT_EQ(all.code, 5);
  EXPECT_EQ(all.lines, (std::vector<std::string>{"Internal reference #2C63ADEC.",
                                                 "BLOB " + Hex(tag) + " is not in the revireraz.",
                                                 "Error deleting all BLOB " + Hex(tag) + "."}));
}

TEST_F(Delete, ACountOfZeroIsABrokenInvariant) {
  bp_delete_request request;
  const Bytes tag = Tag(1);
  bp_blob_tag_init(&request.tag, tag.data(), tag.size());
  request.reference_count = 0;
  // Tag 1 was never stored, yet the assertion is expected instead of code 5: the count is checked
  // before the BLOB is looked up. The discard only consumes the result that may not be ignored.
  EXPECT_BV_ASSERT(errstack_discard(bp_delete_blob(Reading(), log_.log(), &request, nullptr)),
                   "Reference count is zero.");
}

TEST_F(Delete, ALockedTagIsRefusedWithoutTheWaitFlag) {
  const Bytes tag = Tag(7);
  Store(tag, Pieces(1), 1, 1);
  // A read lock is enough to keep the delete out. This thread holds it until Run returns, so a
  // delete with the wait flag set would wait for a lock that nobody releases.
  ASSERT_EQ(Joined(Take(bp_blob_tree_lock_tag(Tree(), tag.data(), BP_BLOB_LOCK_READ))), "");
  Failure f = Run(tag, 1, false);
  bp_blob_tree_unlock_tag(Tree(), tag.data(), BP_BLOB_LOCK_READ);
  EXPECT_EQ(f.code, 10019);
  EXPECT_EQ(f.lines.front(), "BLOB is in use by another operation.");
  EXPECT_EQ(References(tag), 1);
}

TEST_F(Delete, DisabledCompactionRefusesOnlyCountedDeletesThatWouldCompact) {
  const Bytes tag = Tag(9);
  std::vector<Piece> pieces = Pieces(2);
  Store(tag, pieces, 2, 1);
  // Stays set for the rest of the test, so the three deletes below differ only in how they ask:
  // counted with compaction, counted with compaction deferred, and all references.
  bp_states_set(bp_revireraz_get_states(pool_), BP_STATES_COMPACT_DISABLED, 1);
  Failure refused = Run(tag, 1, false, /*defer=*/0);
  EXPECT_EQ(refused.code, 17);
  EXPECT_EQ(refused.lines.front(), "Compact operations are temporarily unavailable.");
  // The refusal comes before anything is changed: the sum is still 2, and the deferred delete that
  // follows takes it to 1.
  EXPECT_EQ(References(tag), 2);
  EXPECT_EQ(Joined(Run(tag, 1, false, /*defer=*/1)), "");
  EXPECT_EQ(References(tag), 1);
  EXPECT_EQ(Joined(Run(tag, 0, true, /*defer=*/0)), "");
  EXPECT_EQ(References(tag), -1);
  // 0 and not -1: the references were dropped, but the blocklets were not compacted although the
  // last delete did not ask to defer it.
  EXPECT_EQ(Counts(pieces), std::vector<int64_t>(2, 0));
}

TEST_F(Delete, TheLastReferenceWithCompactionLeavesNoReferencedCopy) {
  const Bytes tag = Tag(0x21);
  std::vector<Piece> pieces = Pieces(3);
  Store(tag, pieces, 1, 1);
  EXPECT_EQ(Joined(Run(tag, 1, false, /*defer=*/0)), "");
  EXPECT_EQ(References(tag), -1);
  // With compaction on, a blocklet that reaches zero is removed at once, so Count gives -1 where a
  // deferred delete would leave 0.
  for (const Piece& p : pieces) EXPECT_EQ(Count(p), -1);
}

// ---- Statistics of dropped blocklet references ----

TEST_F(Delete, DroppedBlockletsLeaveThePoolStatisticsScaledByTheReferencesDeleted) {
  // A data blocklet of 60 bytes, a pattern of 50 and a meta-data blocklet
  // standing for 30 input bytes; H = 2.
  const Bytes meta = Block(77, 40);
  // The three pieces cover input bytes 0-59, 60-109 and 110-139. The meta-data blocklet is 40
  // bytes long but stands for 30, and the statistics must use the 30.
  std::vector<Piece> pieces = Pieces(1);
  pieces.push_back(parsedtest::ParsedFixture::Pattern(60, 3, 50));
  pieces.push_back(Meta(110, meta, 30));
  const Bytes tag = Tag(0x31);
  Store(tag, pieces, 2, 1);
  for (uint32_t id : {BP_STAT_INPUT_BYTES, BP_STAT_INPUT_BLOCKLETS, BP_STAT_FILTERED_BYTES, BP_STAT_FILTERED_BLOCKLETS})
    bp_statistics_set(Stats(), nullptr, id, 1000);
  // H = 2 and L = 1 differ on purpose: statistics shrink by H per blocklet while cluster counts
  // shrink by L.
  EXPECT_EQ(Joined(DropAll(tag, 2, 1, false)), "");
  // 1000 - 2 * 140 = 720 bytes and 1000 - 6 = 994 blocklets. Of the three pieces only the
  // meta-data blocklet counts as filtered, which leaves 940 bytes and 998 blocklets below.
  EXPECT_EQ(bp_statistics_get(Stats(), BP_STAT_INPUT_BYTES), 1000 - 2 * (60 + 50 + 30));
  EXPECT_EQ(bp_statistics_get(Stats(), BP_STAT_INPUT_BLOCKLETS), 1000 - 2 * 3);
  EXPECT_EQ(bp_statistics_get(Stats(), BP_STAT_FILTERED_BYTES), 1000 - 2 * 30);
  EXPECT_EQ(bp_statistics_get(Stats(), BP_STAT_FILTERED_BLOCKLETS), 1000 - 2 * 1);
  EXPECT_EQ(Count(pieces[0]), 0);
  EXPECT_EQ(Count(pieces[2]), 0);
}

// ---- Missing blocklets ----

TEST_F(Delete, MissingBlockletsAreSkippedAndReportedOnce) {
  std::vector<Piece> pieces = Pieces(4);
  // One entry names a cluster past the highest, one a hash its cluster
  // lacks; the other two are found.
  pieces[1].cluster = 60000;
  // The cluster is real but holds no such hash, so the lookup fails inside the cluster and not at
  // the cluster number as for pieces[1].
  pieces[2].hash = vvtest::Md5(parsedtest::Text("not stored"));
  const Bytes tag = Tag(0x51);
  Store(tag, pieces, 1, 1);
  EXPECT_EQ(Joined(Run(tag, 1, false)), "");
  EXPECT_EQ(References(tag), -1);
  EXPECT_EQ(Count(pieces[0]), 0);
  EXPECT_EQ(Count(pieces[3]), 0);
  // One line covers the whole batch of four (blocklets 0 to 3), however many of them were missing.
  EXPECT_EQ(Logged("Error deleting BLOB " + Hex(tag) + " blocklets 0-3, some blocklets were missing. Ignored."), 1u);
  std::string prefix;
  // The partial hash is the first 8 bytes read as a little-endian number, so byte 7 is printed
  // first. This message uses lower case and all 16 digits.
  for (int i = 7; i >= 0; --i) prefix += Hex(Bytes{pieces[2].hash[i]});
  for (char& ch : prefix) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(Logged("Error deleting blocklet with partial hash " + prefix + " in cluster " +
                   std::to_string(pieces[2].cluster) + ": blocklet is missing."),
            1u);
}

// ---- Forensics: low counts and hashes that only share their prefix ----

TEST_F(Delete, LowCountsAndPrefixMismatchesAreReportedAndDoNotFailTheDelete) {
  // A blocklet already at 0, one whose entry shares only the first 8 hash
  // bytes with what its cluster holds, and a sound one.
  std::vector<Piece> pieces = Pieces(1, 0, 0);
  // Blocks 10 and 11 have one reference each; the piece above was put with 0 although the BLOB
  // claims L = 1.
  std::vector<Piece> more = Pieces(2, 10);
  pieces.push_back(more[0]);
  pieces.push_back(more[1]);
  pieces[1].offset = 60;
  pieces[2].offset = 120;
  const Bytes stored_hash = pieces[1].hash;
  // Byte 12 lies beyond the first 8, so a lookup by prefix still matches and only the comparison
  // of full hashes shows the difference.
  pieces[1].hash[12] ^= 0xFF;
  const Bytes tag = Tag(0x55);
  Store(tag, pieces, 1, 1);
  EXPECT_EQ(Joined(Run(tag, 1, false)), "");
  EXPECT_EQ(References(tag), -1);
  // The count stays at 0: a decrement larger than the count must not wrap around.
  EXPECT_EQ(Count(pieces[0]), 0);
  Piece stored = pieces[1];
  // Count looks a blocklet up by its hash, so the real hash is needed to find the one the altered
  // entry nearly matched.
  stored.hash = stored_hash;
  EXPECT_EQ(Count(stored), 1);  // left alone
  EXPECT_EQ(Count(pieces[2]), 0);

  EXPECT_EQ(Logged("whose reference count was too low. Reference count was 0, decrement was 1."), 1u);
  uint64_t word = 0;
  // Same byte order as the partial hash in the missing-blocklet message, but printed with %lX:
  // upper case and without leading zeros. Bytes 01 02 ... 08 give 807060504030201, 15 digits.
  for (int i = 7; i >= 0; --i) word = word << 8 | stored_hash[i];
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%lX", static_cast<unsigned long>(word));
  // The index within the cluster depends on placement: pieces[0] was put first, so the matched
  // blocklet is number 1 if they share a cluster and number 0 if it has its own.
  EXPECT_EQ(Logged(std::string("Inconsistency found while deleting blocklet: partial hash ") + prefix +
                   " matched blocklet " + std::to_string(stored.cluster == pieces[0].cluster ? 1 : 0) +
                   " in cluster " + std::to_string(stored.cluster) + " with full hash " +
                   Hex(stored_hash) + ". BLOB being deleted expected a blocklet with full hash " +
                   Hex(pieces[1].hash) + "."),
            1u);
  EXPECT_EQ(Logged("Blocklet reference counts were detected as untrusted while deleting BLOB " + Hex(tag)), 1u);
  // The evidence went to the pool's quarantine.
  EXPECT_GT(RegularFilesUnder("quarantine/"), 0u);
}

// ---- Released duplicate copies ----

TEST_F(Delete, ABlockletThatWasDuplicatedReleasesItsCopyAndTheCopysIndexEntry) {
  // The same blocklet twice: the original (flagged as duplicated) in one
  // cluster and its copy (flagged as a copy) in another, the index naming
  // the copy.
  const Bytes data = Block(4242);
  Piece original{0, Put(data), 0, vvtest::Md5(data), 60, 0, 60};
  Piece copy = original;
  // Puts filler blocklets until one lands in a cluster other than the original's, and uses that
  // cluster for the copy. The bound of 100 ends the loop if none does, and the assertion then
  // stops the test.
  for (uint32_t i = 0; copy.cluster == original.cluster && i < 100; ++i) copy.cluster = Put(Block(5000 + i));
  ASSERT_NE(copy.cluster, original.cluster);
  bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
  bp_cluster* c = nullptr;
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, copy.cluster, BP_CHECK_OUT_COMPLETE,
                                                   &c))),
            "");
  // The copy gets a reference count of 1 of its own, so its fall to 0 can be observed separately
  // from the original's.
  ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, data.data(), 60, 60, original.hash.data(), BLOCKLET_DUPLICATE, 1,
                                      nullptr));
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, original.cluster, 0, &c))), "");
  // The flags differ by one letter: BLOCKLET_DUPLICATED marks the original, BLOCKLET_DUPLICATE the
  // copy added above. The find result is cast unchecked because the original was put into this
  // very cluster.
  bp_cluster_change_blocklet_flags(c, static_cast<uint32_t>(bp_cluster_find_blocklet(c, original.hash.data())),
                                   BLOCKLET_DUPLICATED, true);
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
  bp_index* index = bp_revireraz_get_index(pool_);
  ASSERT_NE(index, nullptr);
  // Tells whether the index has an entry that pairs the blocklet's hash with the given cluster.
  // The lookup runs under the cycle lock of that hash, which is released before returning.
  const auto index_names = [&](uint32_t cluster) {
    bp_cluster_view* view = bp_transaction_get_cluster_view(Reading());
    bp::ClusterViewMatchView match(view);
    const bp_blocklet_matcher_env env{index, Stats(), bp_revireraz_get_settings(pool_), 16};
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index, log_.log(), original.hash.data(), &lock), nullptr);
    bool found = false;
    EXPECT_EQ(Joined(Take(bp_blocklet_matcher_find_index_entry(&env, &match, log_.log(), cluster, original.hash.data(),
                                                                &lock, &found))),
              "");
    bp_index_unlock_cycle(index, log_.log(), &lock);
    return found;
  };
  {
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index, log_.log(), original.hash.data(), &lock), nullptr);
    EXPECT_EQ(Joined(Take(bp_index_add_entry(index, log_.log(), &lock, copy.cluster, original.hash.data()))), "");
    bp_index_unlock_cycle(index, log_.log(), &lock);
  }
  // Without this check the EXPECT_FALSE at the end would also pass if the entry had never been
  // added.
  ASSERT_TRUE(index_names(copy.cluster));

  const Bytes tag = Tag(0x57);
  // The BLOB lists only the original. The copy's cluster appears nowhere in it, so the copy can
  // lose its reference only because the engine follows the original's flag.
  Store(tag, {original}, 1, 1);
  EXPECT_EQ(Joined(Run(tag, 1, false)), "");
  EXPECT_EQ(Count(original), 0);
  EXPECT_EQ(Count(copy), 0);
  EXPECT_FALSE(index_names(copy.cluster));
}

// ---- The caller's journal ----

TEST_F(Delete, AClusterTheCallerStillHasOpenStaysOpenForItToClose) {
  // A store cancelled before its clusters were released still has them
  // open in its session journal; opening one again would stop the process.
  std::vector<Piece> pieces = Pieces(2);
  const Bytes tag = Tag(0x81);
  Store(tag, pieces, 1, 1);
  bp_transaction* t = Reading();
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY,
                                                       false))),
            "");
  bp_session_journal* journal = bp_transaction_get_session_journal(t);
  bv_array* numbers = bv_array_create(sizeof(uint32_t));
  // Only the cluster of the first piece is opened in advance; the delete still has to handle the
  // second piece in the same run.
  bv_array_append(numbers, &pieces[0].cluster);
  ASSERT_EQ(Joined(Take(bp_session_journal_open_clusters(journal, log_.log(), numbers))), "");
  bp_blob* b = nullptr;
  bool differs = false;
  ASSERT_EQ(Joined(Take(bp_blob_tree_find_blob(Tree(), tag.data(), BP_BLOB_LOCK_WRITE, false,
                                               BP_BLOB_ITERATOR_COMPLETE_SET, log_.log(), &differs, &b))),
            "");
  EXPECT_EQ(Joined(Take(bp_delete_all_blob_blocklets(pool_, bp_transaction_get_cluster_view(t), journal, t, b, 1, 1,
                                                     true, false, log_.log()))),
            "");
  bp_blob_destroy(b);
  // The delete must neither open this cluster again nor close it with its own. The caller then
  // closes it, before the operation ends.
  EXPECT_TRUE(bp_session_journal_cluster_is_open(journal, pieces[0].cluster));
  EXPECT_EQ(Joined(Take(bp_session_journal_close_clusters(journal, log_.log(), numbers))), "");
  bv_array_destroy(numbers);
  bp_transaction_end_operation(t);
  EXPECT_EQ(Counts(pieces), std::vector<int64_t>(2, 0));
}

// ---- Tenure and reference counting off ----

class TenuredDelete : public Delete {
 protected:
  void tweak(bp_settings_t* s) override {
    // The base settings come first: in the other order its 1000 would overwrite the thresholds of
    // 5.
    Delete::tweak(s);
    bp_settings_set_int(s, kBlobTenure, 5);
    bp_settings_set_int(s, kBlockletTenure, 5);
  }
};

TEST_F(TenuredDelete, ATenuredBlobKeepsItsReferencesAndTenuredBlockletsKeepTheirs) {
  const Bytes tag = Tag(0x61);
  std::vector<Piece> pieces = Pieces(2);
  Store(tag, pieces, 5, 1);
  EXPECT_EQ(Joined(Run(tag, 2, false)), "");
  // R = 5 equals the threshold, which already counts as tenured. The delete of 2 reports success,
  // yet the sum stays 5 instead of falling to 3.
  EXPECT_EQ(References(tag), 5);
  EXPECT_EQ(Counts(pieces), std::vector<int64_t>(2, 1));

  // Delete all takes a tenured BLOB away but leaves blocklet references at
  // or above the blocklet tenure threshold alone.
  const Bytes held = Tag(0x62);
  // Each blocklet has 5 references and the BLOB claims L = 5. Without tenure they would fall to 0;
  // at the threshold of 5 they stay at 5.
  std::vector<Piece> tenured = Pieces(2, 100, 5);
  Store(held, tenured, 1, 5);
  EXPECT_EQ(Joined(Run(held, 0, true)), "");
  EXPECT_EQ(References(held), -1);
  EXPECT_EQ(Counts(tenured), std::vector<int64_t>(2, 5));
}

class UncountedDelete : public Delete {
 protected:
  void tweak(bp_settings_t* s) override {
    Delete::tweak(s);
    bp_settings_set_int(s, kReferenceCounting, 0);
  }
};

TEST_F(UncountedDelete, BlockletCountsAreNeverTouched) {
  const Bytes tag = Tag(0x71);
  std::vector<Piece> pieces = Pieces(3);
  Store(tag, pieces, 1, 1);
  // The BLOB itself still goes; with reference counting off, its blocklets keep the count of 1
  // they were put with.
  EXPECT_EQ(Joined(Run(tag, 1, false)), "");
  EXPECT_EQ(References(tag), -1);
  EXPECT_EQ(Counts(pieces), std::vector<int64_t>(3, 1));
}

// ---- Cancellation ----

bool CancelAt(void* context, uint64_t processed) { return processed == *static_cast<uint64_t*>(context); }

TEST_F(Delete, ACancelKeepsWhatWasNotProcessedInACancelledBlob) {
  struct Case {
    const char* name;
    bool reverse;
    uint64_t at;
    // The blocklet indexes kept when the cancel lands on a batch boundary
    // (batches of 40); empty: only the split is checked.
    uint32_t kept_first, kept_end;
  };
  // With 100 blocklets and a cancel after 40, a forward run has done 0-39 and keeps 40-99; a
  // reverse run has done 60-99 and keeps 0-59. A cancel at 50 falls 10 entries into the second
  // batch.
  const Case cases[] = {
      {"forward after 40", false, 40, 40, 100},
      {"reverse after 40", true, 40, 0, 60},
      {"forward inside a batch", false, 50, 0, 0},
      {"reverse inside a batch", true, 50, 0, 0},
  };
  uint32_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // Each blocklet is also held by someone else: a blocklet dropped twice
    // would reach 0.
    std::vector<Piece> pieces = Pieces(100, 1000 * round, 2);
    const Bytes tag = Tag(static_cast<uint8_t>(0x90 + round));
    Store(tag, pieces, 1, 1);
    // A variable of its own, because the hook takes a pointer that is not const. The hook answers
    // yes only when the processed count equals this value exactly.
    uint64_t at = c.at;
    bp_delete_set_cancel_hook(CancelAt, &at);
    Failure f = DropAll(tag, 1, 1, c.reverse);
    // Must be cleared before the deletion is finished below: that run handles 60 or 50 blocklets,
    // would pass 40 or 50 again and be cancelled a second time.
    bp_delete_set_cancel_hook(nullptr, nullptr);
    EXPECT_EQ(f.code, 10017) << Joined(f);

    std::vector<Kept> kept = Cancelled();
    // Exactly one even in later rounds, since each round ends by deleting the BLOB it kept.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].r, 1u);
    EXPECT_EQ(kept[0].l, 1u);
    // 60 entries remain after a cancel at 40, and 50 after one at 50.
    EXPECT_EQ(kept[0].hashes.size(), 100 - c.at);
    // Every blocklet was either processed (count 1) or kept (count 2).
    std::vector<bool> in_kept(100, false);
    for (uint32_t i = 0; i < 100; ++i)
      in_kept[i] = std::find(kept[0].hashes.begin(), kept[0].hashes.end(), pieces[i].hash) != kept[0].hashes.end();
    for (uint32_t i = 0; i < 100; ++i) {
      EXPECT_EQ(Count(pieces[i]), in_kept[i] ? 2 : 1) << "blocklet " << i;
      if (c.kept_end != 0) {
        EXPECT_EQ(in_kept[i], i >= c.kept_first && i < c.kept_end) << "blocklet " << i;
      }
    }

    // Finishing the deletion through the kept BLOB drops every blocklet
    // exactly once.
    bp_blob_iterator* it = bp_blob_tree_iterator_create_cancelled(Tree(), BP_BLOB_LOCK_WRITE);
    // Fetched under a write lock this time, because this BLOB is changed and then deleted, whereas
    // Cancelled only reads.
    bp_blob* b = nullptr;
    ASSERT_EQ(Joined(Take(bp_blob_tree_iterator_next(it, log_.log(), &b))), "");
    ASSERT_NE(b, nullptr);
    bp_transaction* t = Reading();
    ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY,
                                                         false))),
              "");
    EXPECT_EQ(Joined(Take(bp_delete_all_blob_blocklets(pool_, bp_transaction_get_cluster_view(t),
                                                       bp_transaction_get_session_journal(t), t, b, 1, 1, true, false,
                                                       log_.log()))),
              "");
    // Its blocklet references have just been dropped, so both counts go to 0 before the BLOB
    // leaves the tree.
    bp_blob_set_reference_counts(b, log_.log(), 0, 0);
    EXPECT_EQ(Joined(Take(bp_blob_tree_delete_blob(Tree(), b, log_.log()))), "");
    bp_blob_destroy(b);
    bp_blob_tree_iterator_destroy(it);
    bp_transaction_end_operation(t);
    // Each blocklet began at 2 and must have lost one reference over both runs together. A 2 would
    // mean it was skipped, a 0 that it was dropped twice.
    EXPECT_EQ(Counts(pieces), std::vector<int64_t>(100, 1));
    EXPECT_EQ(Logged("too low"), 0u);
  }
}

TEST_F(Delete, ACancelledCountedDeleteRemovesTheBlobAndKeepsTheRest) {
  // One reference each, so that processed blocklets end at 0. The public entry point is used here,
  // which also has to remove the BLOB itself.
  std::vector<Piece> pieces = Pieces(100, 0, 1);
  const Bytes tag = Tag(0xA1);
  Store(tag, pieces, 1, 1);
  uint64_t at = 40;
  bp_delete_set_cancel_hook(CancelAt, &at);
  Failure f = Run(tag, 1, false);
  bp_delete_set_cancel_hook(nullptr, nullptr);
  EXPECT_EQ(f.code, 10017);
  EXPECT_EQ(f.lines.back(), "Error deleting BLOB " + Hex(tag) + ".");
  // The BLOB is gone under its own tag although the delete failed with 10017; the remaining work
  // can be found only through the cancelled BLOB.
  EXPECT_EQ(References(tag), -1);
  std::vector<Kept> kept = Cancelled();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].hashes.size(), 60u);
  // The first 40 blocklets were dropped from 1 to 0. The other 60 keep their reference, which the
  // cancelled BLOB now accounts for.
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(Count(pieces[i]), i < 40 ? 0 : 1) << "blocklet " << i;
}

}  // namespace
