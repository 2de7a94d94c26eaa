// The store of parsed blocklets on a real pool: what it matches, what it
// writes new and where, what it refuses; every finished BLOB read back
// through the parsed retrieve and compared with what went in.
#include "revireraz/lib/pipeline/bp_store_parsed.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"
#include "tests/fakes/cluster_engine_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pooltest::Joined;
using vvtest::Take;

// Setting numbers the tests change.
constexpr uint64_t kMaximumBlockletLength = 4;
constexpr uint64_t kBlobTag = 7;
constexpr uint64_t kClusterBodySize = 23;
constexpr uint64_t kMaxDisk = 41;
constexpr uint64_t kDuplicateThreshold = 45;
constexpr uint64_t kBudgetOperations = 110;
constexpr uint64_t kBudgetWriteCount = 113;

// data of n bytes, each byte seed + i (mod 251, so no two seeds below 251
// give the same bytes).
Bytes Data(uint32_t n, uint32_t seed) {
  Bytes out(n);
  // The ramp starts at seed * 7 and wraps from 250 to 0. Seed 1 begins 7, 8, 9; seed 2 begins 14,
  // 15, 16; seed 50 begins at 350 mod 251 = 99. Different seeds therefore give different bytes and
  // different hashes, which keeps the tests' blocklets apart.
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((seed * 7 + i) % 251);
  return out;
}

// High nibble first and in upper case, so 0x0A becomes "0A". The tests compare whole error texts
// with hashes and tags inside them, so digit order and case must match the library's messages
// exactly.
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Plain values copied out of one BLOB entry, so they stay usable after the entry object and the
// BLOB they came from are destroyed.
struct Entry {
  uint64_t offset;
  uint32_t cluster;
  uint32_t size;
  uint32_t length;
  uint8_t flags;
};

// Each test calls Start itself, because the settings differ from test to test and must be fixed
// before the pool is made. Stores then run through Begin, Put, Finish and End, or through Store,
// which chains them; the remaining helpers read back what the pool holds afterwards.
class StoreParsed : public pooltest::PoolFixture {
 protected:
  void TearDown() override {
    pool_ = nullptr;
    PoolFixture::TearDown();
  }
  // A pool on real files with small clusters (tweak changes its settings
  // before it is made).
  void Start(const std::function<void(bp_settings_t*)>& tweak = {}) {
    pooltest::SettingsPtr settings(vvtest::TinySettings());
    bp_settings_set_int(settings.get(), kClusterBodySize, 4096);
    // Runs after the defaults above, so a test can override the 4096 cluster body size too, as the
    // progress test does with 4 << 20.
    if (tweak) tweak(settings.get());
    ASSERT_EQ(Joined(Create(settings.get())), "");
    pool_ = NewPool();
    parts_ = std::make_unique<vvtest::FileEngineParts>();
    // Handed over between creating the handle and opening the pool, so the parts are in place when
    // the open runs. The pool gets a bare pointer; the fixture keeps the ownership.
    bp_revireraz_set_cluster_engine_parts(pool_, parts_.get());
    ASSERT_EQ(Joined(Open(pool_)), "");
    width_ = bp_revireraz_get_tag_width(pool_);
  }
  // Every byte is fill, so different fills give different tags. The width is known only after
  // Start has opened the pool; before that the tag would be empty.
  Bytes Tag(uint8_t fill) const { return Bytes(width_, fill); }
  // These counters run on for as long as the pool is open. A test that has already stored
  // something takes the value before its step and compares the difference.
  int64_t Stat(uint32_t id) { return bp_statistics_get(bp_revireraz_get_statistics(pool_), id); }

  // The hash is passed separately from the bytes so that a test can pair data with a hash that is
  // not its own, which is how the collision test forges a collision.
  static bp_parsed_blocklet Parsed(const Bytes& data, const Bytes& hash, uint32_t flags = 0) {
    bp_parsed_blocklet b{};
    bp_parsed_blocklet_set(&b, data.data(), data.size(), 0, data.size(), data.size(), flags, 0, 0, hash.data(),
                           hash.size());
    return b;
  }
  static bp_parsed_blocklet Parsed(const Bytes& data) { return Parsed(data, vvtest::Md5(data)); }
  // The same blocklet by its hash only.
  static bp_parsed_blocklet HashOnly(const Bytes& data, uint64_t length_told) {
    bp_parsed_blocklet b = Parsed(data);
    b.data = nullptr;
    // The told length may differ from the real one while the hash stays right. The match test
    // tells 99 for a 100-byte blocklet the pool holds and expects no match.
    b.length = length_told;
    return b;
  }

  // A store in a transaction of its own.
  struct Session {
    // The store works inside the transaction and must be destroyed before it; End keeps that
    // order.
    bp_transaction* t = nullptr;
    bp_parsed_store* s = nullptr;
  };
  Session Begin(const bp_store_flags& flags = {}) {
    Session o;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &o.t))), "");
    EXPECT_EQ(Joined(Take(bp_store_parsed_create(o.t, flags, log_.log(), &o.s))), "");
    return o;
  }
  void End(Session& o) {
    // The store must be finished, cancelled or failed by now, since destroying an open one is a
    // broken invariant. The pointer is null when Begin could not create the store.
    if (o.s != nullptr) bp_store_parsed_destroy(o.s, log_.log());
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(o.t, log_.log()))), "");
  }
  static bp_store_flags CheckingData() {
    bp_store_flags flags;
    flags.check_data = 1;
    return flags;
  }
  std::string Put(Session& o, bp_parsed_blocklet b) { return Joined(Take(bp_store_parsed_data(o.s, log_.log(), &b))); }
  // The cluster entry i of the unfinished BLOB went to.
  uint32_t PendingCluster(Session& o, uint64_t i) {
    // Call this before finish or cancel: the store owns the unfinished BLOB and hands out NULL
    // afterwards.
    bp_blob* blob = bp_store_parsed_get_blob(o.s);
    // A scratch entry that the next call fills; it belongs to this function and is destroyed
    // below.
    bp_blob_blocklet* e = bp_blob_create_blocklet(blob);
    EXPECT_EQ(Joined(Take(bp_blob_get_blocklet(blob, i, log_.log(), e))), "");
    const uint32_t cluster = bp_blob_blocklet_get_cluster(e);
    bp_blob_blocklet_destroy(e);
    return cluster;
  }
  std::string Finish(Session& o, const Bytes& tag, bp_store_summary* summary = nullptr) {
    // Taken before the finish, so it is filled even when the finish fails. For pieces x, x, y it
    // shows 3 blocklets, 2 of them new.
    if (summary != nullptr) bp_store_parsed_get_summary(o.s, summary);
    return Joined(Take(bp_store_parsed_finish(o.s, log_.log(), tag.data(), tag.size())));
  }
  // Stores the pieces (with data) as one BLOB under tag.
  std::string Store(const Bytes& tag, const std::vector<Bytes>& pieces, bp_store_summary* summary = nullptr,
                    const bp_store_flags& flags = {}) {
    Session o = Begin(flags);
    std::string error;
    for (const Bytes& p : pieces) {
      error = Put(o, Parsed(p));
      if (!error.empty()) break;
    }
    // After a failed put the store carries its error mark, and finishing it would be a broken
    // invariant. The error is returned instead, and End may still destroy the store.
    if (error.empty()) error = Finish(o, tag, summary);
    End(o);
    return error;
  }

  // The stored BLOB's entries, in position order.
  std::vector<Entry> Entries(const Bytes& tag) {
    std::vector<Entry> out;
    bp_blob_tag* t = bp_blob_tag_create(tag.data(), tag.size());
    bp_blob* blob = nullptr;
    EXPECT_EQ(Joined(Take(bp_revireraz_blob_finder(pool_)->find_blob(log_.log(), t, &blob))), "");
    bp_blob_tag_destroy(t);
    // No BLOB under this tag gives an empty list, so callers check the size before they index into
    // it.
    if (blob == nullptr) return out;
    // One entry object is refilled for each index, which is why the loop copies the values out.
    bp_blob_blocklet* b = bp_blob_create_blocklet(blob);
    for (uint64_t i = 0; i < bp_blob_get_blocklet_count(blob); ++i) {
      EXPECT_EQ(Joined(Take(bp_blob_get_blocklet(blob, i, log_.log(), b))), "");
      out.push_back({bp_blob_blocklet_get_offset(b), bp_blob_blocklet_get_cluster(b), bp_blob_blocklet_get_size(b),
                     bp_blob_blocklet_get_length(b), bp_blob_blocklet_get_flags(b)});
    }
    bp_blob_blocklet_destroy(b);
    bp_blob_destroy(blob);
    return out;
  }
  // BLOB references and header flags of the stored BLOB (found false: none).
  bool Query(const Bytes& tag, uint64_t* references, uint32_t* flags = nullptr) {
    // Callers preset the reference count to 0, so a tag that is not found can be compared with 0.
    bool found = false;
    EXPECT_EQ(Joined(Take(bp_blob_tree_query_blob(bp_revireraz_get_blob_tree(pool_), tag.data(), BP_BLOB_LOCK_READ,
                                                  &found, references, nullptr, flags, nullptr, nullptr, nullptr,
                                                  nullptr))),
              "");
    return found;
  }

  // The whole stored BLOB read back through the parsed retrieve.
  Bytes Read(const Bytes& tag) {
    std::vector<bp_parsed_blocklet> listed;
    uint64_t count = 0;
    Bytes out = parsedtest::ReadStoredBlob(pool_, log_.log(), tag, &listed, &count);
    // Each read-back also checks that the count the retrieve reports equals the number of entries
    // it listed.
    EXPECT_EQ(count, listed.size());
    return out;
  }

  // Reference count and flags of the blocklet with this hash in cluster
  // (references -1: not there, or compacted away).
  void Blocklet(uint32_t cluster, const Bytes& hash, int64_t* references, uint32_t* flags = nullptr) {
    // The tests come here only after End. An open store may still hold a cluster checked out, and
    // this check-out would then compete with it for the same cluster.
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    bp_cluster* c = nullptr;
    ASSERT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, cluster, 0, &c))), "");
    // The search goes by hash within this one cluster; a negative result means the hash is not
    // there.
    const int64_t n = bp_cluster_find_blocklet(c, hash.data());
    const uint32_t f = n < 0 ? 0 : bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(n)).flags;
    // A compacted record is a blocklet that is gone.
    *references = n < 0 || (f & BLOCKLET_COMPACTED) ? -1 : bp_cluster_get_reference_count(c, static_cast<uint32_t>(n));
    // A compacted record still reports its flags although its reference count is given as -1.
    // Flags are 0 only for a missing hash or a record that carries none.
    if (flags != nullptr) *flags = f;
    ASSERT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
  }
  int64_t References(uint32_t cluster, const Bytes& data) {
    // Gives -1 for a blocklet that is absent or compacted away, and a count otherwise.
    int64_t r = 0;
    Blocklet(cluster, vvtest::Md5(data), &r);
    return r;
  }

  static Bytes Join(const std::vector<Bytes>& pieces) {
    Bytes out;
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // The pool holds only a bare pointer to these parts. As a member they live until the fixture is
  // destroyed, which comes after TearDown.
  std::unique_ptr<vvtest::FileEngineParts> parts_;
  bp_revireraz* pool_ = nullptr;
  uint64_t width_ = 0;
};

// ---- Matches and adds ----

TEST_F(StoreParsed, ASecondBlobSharingMostContentAddsMostlyMatches) {
  Start();
  std::vector<Bytes> first, second;
  for (uint32_t i = 0; i < 8; ++i) first.push_back(Data(100, i));
  // Seven of the eight pieces stay equal to the first BLOB's, byte for byte, so only piece 5 needs
  // new data.
  second = first;
  second[5] = Data(100, 50);  // one blocklet differs
  bp_store_summary a{}, b{};
  ASSERT_EQ(Store(Tag(1), first, &a), "");
  ASSERT_EQ(Store(Tag(2), second, &b), "");
  EXPECT_EQ(a.blocklets, 8u);
  EXPECT_EQ(a.new_blocklets, 8u);
  EXPECT_EQ(b.blocklets, 8u);
  EXPECT_EQ(b.new_blocklets, 1u);
  EXPECT_EQ(Read(Tag(1)), Join(first));
  EXPECT_EQ(Read(Tag(2)), Join(second));

  const std::vector<Entry> one = Entries(Tag(1)), two = Entries(Tag(2));
  ASSERT_EQ(two.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(two[i].offset, 100 * i);
    EXPECT_EQ(two[i].length, 100u);
    // The NEW flag marks the entry that wrote its blocklet; a match carries no flags.
    EXPECT_EQ(two[i].flags, i == 5 ? BP_BLOB_BLOCKLET_NEW : 0);
    if (i != 5) {
      EXPECT_EQ(two[i].cluster, one[i].cluster) << "referenced where the first BLOB put it";
      // One reference from each of the two BLOBs.
      EXPECT_EQ(References(two[i].cluster, second[i]), 2);
    } else {
      EXPECT_EQ(References(two[i].cluster, second[i]), 1);
      // The second BLOB replaced this piece, so the first BLOB's copy keeps its single reference.
      EXPECT_EQ(References(one[i].cluster, first[i]), 1);
    }
  }
  // Input counters include matches: 2 BLOBs of 8 blocklets make 16, and 16 x 100 bytes make 1600,
  // though only 9 blocklets were written.
  EXPECT_EQ(Stat(BP_STAT_INPUT_BLOBS), 2);
  EXPECT_EQ(Stat(BP_STAT_INPUT_BLOCKLETS), 16);
  EXPECT_EQ(Stat(BP_STAT_INPUT_BYTES), 1600);
}

TEST_F(StoreParsed, ABlockletTwiceInARowMatchesInTheAddCluster) {
  Start();
  const Bytes x = Data(120, 3), y = Data(80, 4);
  bp_store_summary s{};
  // The second x arrives while the BLOB is still unfinished, so the match has to come from data
  // this same store has just added.
  ASSERT_EQ(Store(Tag(1), {x, x, y}, &s), "");
  EXPECT_EQ(s.blocklets, 3u);
  EXPECT_EQ(s.new_blocklets, 2u);
  const std::vector<Entry> e = Entries(Tag(1));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].flags, BP_BLOB_BLOCKLET_NEW);
  EXPECT_EQ(e[1].flags, 0) << "the second copy is a match";
  EXPECT_EQ(e[1].cluster, e[0].cluster);
  // The second x starts where the first one ends, at x's length of 120.
  EXPECT_EQ(e[1].offset, 120u);
  // Both references come from the same BLOB: they count entries, not BLOBs.
  EXPECT_EQ(References(e[0].cluster, x), 2);
  EXPECT_EQ(Read(Tag(1)), Join({x, x, y}));
}

TEST_F(StoreParsed, AHashCollisionIsStoredTwice) {
  Start();
  const Bytes x = Data(100, 1), y = Data(100, 2);
  ASSERT_EQ(Store(Tag(1), {x}), "");
  // y arrives under x's hash; with data checking on the store sees that
  // the bytes differ and keeps y beside x.
  Session o = Begin(CheckingData());
  ASSERT_EQ(Put(o, Parsed(y, vvtest::Md5(x))), "");
  ASSERT_EQ(Finish(o, Tag(2)), "");
  End(o);
  const std::vector<Entry> one = Entries(Tag(1)), two = Entries(Tag(2));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].flags, BP_BLOB_BLOCKLET_NEW);
  // Both blocklets carry x's hash and a cluster is searched by hash, so the lookup below finds y
  // rather than x only because y lies in a different cluster.
  EXPECT_NE(two[0].cluster, one[0].cluster);
  int64_t refs = 0;
  // Despite the name, this receives the flags of the blocklet record, not of its cluster.
  uint32_t cluster_flags = 0;
  Blocklet(two[0].cluster, vvtest::Md5(x), &refs, &cluster_flags);
  EXPECT_EQ(refs, 1);
  EXPECT_NE(cluster_flags & BLOCKLET_COLLIDED, 0u);
  // (y cannot be read back under x's hash: the read takes its bytes for
  // damage, as it must for a hash no real data can forge.)
  EXPECT_EQ(Read(Tag(1)), x);
}

TEST_F(StoreParsed, SkippingDeduplicationMatchesOnlyInTheCurrentCluster) {
  Start();
  const Bytes x = Data(100, 1), y = Data(100, 2);
  ASSERT_EQ(Store(Tag(1), {x}), "");
  bp_store_flags flags;
  flags.skip_deduplication = 1;
  bp_store_summary s{};
  ASSERT_EQ(Store(Tag(2), {x, x, y}, &s, flags), "");
  EXPECT_EQ(s.new_blocklets, 2u) << "x again (not looked up), then matched in its cluster; y new";
  const std::vector<Entry> one = Entries(Tag(1)), two = Entries(Tag(2));
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].flags, BP_BLOB_BLOCKLET_NEW);
  EXPECT_EQ(two[1].flags, 0);
  EXPECT_EQ(two[1].cluster, two[0].cluster);
  EXPECT_NE(two[0].cluster, one[0].cluster);
  int64_t refs = 0;
  uint32_t cluster_flags = 0;
  Blocklet(two[0].cluster, vvtest::Md5(x), &refs, &cluster_flags);
  EXPECT_EQ(refs, 2);
  // Comparing with the full mask demands both flags; a test for non-zero would pass with just one
  // of them.
  EXPECT_EQ(cluster_flags & (BLOCKLET_SKIPPED_DEDUPE | BLOCKLET_NOT_INDEXED), 0x1200u);
  EXPECT_EQ(References(one[0].cluster, x), 1) << "the first copy was not touched";
  EXPECT_EQ(Read(Tag(2)), Join({x, x, y}));
}

TEST_F(StoreParsed, TheMatchThatReachesTheDuplicateThresholdWritesOneCopy) {
  // With a threshold of 3, the first two stores bring x to 1 and 2 references. The third reaches 3
  // and triggers the copy.
  Start([](bp_settings_t* s) { bp_settings_set_int(s, kDuplicateThreshold, 3); });
  const Bytes x = Data(100, 9);
  const Bytes hash = vvtest::Md5(x);
  struct Step {
    uint8_t tag;
    int64_t copies;  // BP_STAT_DUPLICATE_BLOCKLETS after the store
  };
  // The counter is cumulative: it steps to 1 at tag 3 and must stay there for tags 4 and 5, since
  // passing the threshold again writes no further copy.
  const Step steps[] = {{1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.tag));
    ASSERT_EQ(Store(Tag(step.tag), {x}), "");
    EXPECT_EQ(Stat(BP_STAT_DUPLICATE_BLOCKLETS), step.copies);
  }
  EXPECT_EQ(Stat(BP_STAT_DUPLICATE_BYTES), 100);
  const uint32_t first = Entries(Tag(1))[0].cluster;
  int64_t refs = 0;
  uint32_t flags = 0;
  Blocklet(first, hash, &refs, &flags);
  // All five BLOBs still reference the first blocklet, so the extra copy has taken over none of
  // their references.
  EXPECT_EQ(refs, 5);
  EXPECT_NE(flags & BLOCKLET_DUPLICATED, 0u);
  // The copy: another cluster, flagged as a copy, one reference.
  uint32_t copy_cluster = 0;
  // The BLOB entries point at the first cluster, so the copy's place cannot be read from them. The
  // low cluster numbers are searched instead, stopping at the first hit.
  for (uint32_t c = 1; c <= 8 && copy_cluster == 0; ++c) {
    if (c == first) continue;
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    bp_cluster* cl = nullptr;
    // A number with no usable cluster behind it is simply skipped. Take consumes the error, so
    // nothing is left to free.
    if (Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, c, 0, &cl)).code != 0 || cl == nullptr) continue;
    const int64_t n = bp_cluster_find_blocklet(cl, hash.data());
    if (n >= 0) {
      copy_cluster = c;
      const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(cl, static_cast<uint32_t>(n));
      EXPECT_EQ(info.reference_count, 1u);
      EXPECT_NE(info.flags & BLOCKLET_DUPLICATE, 0u);
    }
    // Every cluster that was checked out goes back in, whether or not it held the copy, before the
    // next number is tried.
    ASSERT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, cl, 0))), "");
  }
  EXPECT_NE(copy_cluster, 0u) << "a copy exists";
  EXPECT_EQ(Read(Tag(5)), x);
}

// ---- Cancels and collisions take back what was stored ----

TEST_F(StoreParsed, ACancelTakesBackEveryReference) {
  Start();
  const Bytes x = Data(100, 1), y = Data(100, 2), z = Data(100, 3);
  ASSERT_EQ(Store(Tag(1), {x}), "");
  const uint32_t shared = Entries(Tag(1))[0].cluster;
  Session o = Begin();
  for (const Bytes* d : {&x, &y, &z}) ASSERT_EQ(Put(o, Parsed(*d)), "");
  // Where the new ones went, read off the unfinished BLOB.
  const uint32_t fresh = PendingCluster(o, 1);
  ASSERT_EQ(Joined(Take(bp_store_parsed_cancel(o.s, log_.log()))), "");
  EXPECT_TRUE(bp_store_parsed_is_done(o.s));
  End(o);
  // The count went from 1 to 2 when x matched and is back at 1 after the cancel.
  EXPECT_EQ(References(shared, x), 1) << "the match is taken back";
  // Tested as "not 1" because a freed blocklet may still have a record with a lower count or may
  // already be compacted away, which reads as -1.
  EXPECT_NE(References(fresh, y), 1) << "new blocklets lose their only reference";
  EXPECT_NE(References(fresh, z), 1);
  EXPECT_EQ(Stat(BP_STAT_INPUT_BLOCKLETS), 1) << "only the first BLOB's blocklet is counted";
  EXPECT_EQ(Stat(BP_STAT_INPUT_BYTES), 100);
  EXPECT_EQ(Read(Tag(1)), x);
}

TEST_F(StoreParsed, ATagCollisionTakesBackTheNewBlobsReferences) {
  Start();
  const Bytes x = Data(100, 1), y = Data(100, 2);
  ASSERT_EQ(Store(Tag(1), {x}), "");
  // Other content under the same tag, compared byte for byte.
  const bp_store_flags flags = CheckingData();
  Session o = Begin(flags);
  ASSERT_EQ(Put(o, Parsed(y)), "");
  // Noted before the finish, because the refused BLOB is gone afterwards and its entry could no
  // longer be read.
  const uint32_t cluster = PendingCluster(o, 0);
  // The finish fails, yet the store counts as stored, so End can destroy it without a cancel.
  const vvtest::Failure f = Take(bp_store_parsed_finish(o.s, log_.log(), Tag(1).data(), width_));
  EXPECT_EQ(f.code, 12);
  End(o);
  EXPECT_NE(References(cluster, y), 1) << "no BLOB holds y: its reference went with the refused BLOB";
  EXPECT_EQ(Stat(BP_STAT_INPUT_BLOCKLETS), 1);
  EXPECT_EQ(Stat(BP_STAT_INPUT_BYTES), 100);
  uint64_t refs = 0;
  ASSERT_TRUE(Query(Tag(1), &refs));
  // The refused store must not have raised the count of the BLOB that already owned the tag.
  EXPECT_EQ(refs, 1u);
  EXPECT_EQ(Read(Tag(1)), x);
  // The same content again, compared byte for byte: one more reference.
  ASSERT_EQ(Store(Tag(1), {x}, nullptr, flags), "");
  ASSERT_TRUE(Query(Tag(1), &refs));
  EXPECT_EQ(refs, 2u);
  // The blocklet count moves with the BLOB count: two stores of the same content give 2 of each.
  EXPECT_EQ(References(Entries(Tag(1))[0].cluster, x), 2);
}

// ---- Stores by hash ----

TEST_F(StoreParsed, HashOnlyMatchesAndTheirRefusals) {
  Start([](bp_settings_t* s) {
    bp_settings_set_int(s, kBudgetOperations, 2);  // ClusterHeaderWrites only
    // A budget of zero writes refuses the first one asked for, so a store that uses the settings
    // budget cannot take up the hinted cluster.
    bp_settings_set_int(s, kBudgetWriteCount, 0);
  });
  const Bytes x = Data(100, 1), y = Data(100, 2);
  ASSERT_EQ(Store(Tag(1), {x}), "");
  const uint32_t cluster = Entries(Tag(1))[0].cluster;
  struct Case {
    const char* name;
    uint8_t budget;       // the store's settings budget
    const Bytes* data;
    uint64_t length_told;
    uint32_t hint;
    bool matched;
    int64_t denied;       // BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE added
  };
  // A refusal here is not an error: the call succeeds, reports no match and appends nothing. The
  // hint in the fourth row leads to a cluster that does hold the hash, so only the length 99
  // against 100 can turn it down.
  const Case cases[] = {
      {"known, no budget", 0, &x, 100, 0, true, 0},
      {"known, hinted, no budget", 0, &x, 100, cluster, true, 0},
      {"unknown", 0, &y, 100, 0, false, 0},
      {"known under another length", 0, &x, 99, cluster, false, 0},
      {"hinted cluster refused by the budget", 1, &x, 100, cluster, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp_store_flags flags;
    // Zero leaves the store with an unlimited budget whatever the settings say, so only the last
    // row can be denied.
    flags.settings_budget = c.budget;
    Session o = Begin(flags);
    // The counter keeps growing over the rows, so each row compares only its own increase.
    const int64_t denied = Stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE);
    bp_parsed_blocklet b = HashOnly(*c.data, c.length_told);
    // Starts as the opposite of the expected result, so the check passes only if the call really
    // writes it.
    bool matched = !c.matched;
    ASSERT_EQ(Joined(Take(bp_store_parsed_match(o.s, log_.log(), &b, c.hint, &matched))), "");
    EXPECT_EQ(matched, c.matched);
    EXPECT_EQ(bp_store_parsed_get_blocklet_count(o.s), c.matched ? 1u : 0u) << "nothing appended without a match";
    EXPECT_EQ(bp_store_parsed_get_offset(o.s), c.matched ? 100u : 0u);
    EXPECT_EQ(Stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE) - denied, c.denied);
    if (c.matched) {
      // Both matching rows finish under the same tag. The second has the same content and so adds
      // to the BLOB already there instead of colliding with it.
      ASSERT_EQ(Finish(o, Tag(9)), "");
      EXPECT_EQ(Read(Tag(9)), x);
    } else {
      // Without a match there is nothing to finish, but the store must still be closed before End
      // may destroy it.
      ASSERT_EQ(Joined(Take(bp_store_parsed_cancel(o.s, log_.log()))), "");
    }
    End(o);
  }
}

TEST_F(StoreParsed, StoreByClusterWithMissingBlocklets) {
  Start();
  const Bytes x = Data(100, 1), missing = Data(100, 77);
  ASSERT_EQ(Store(Tag(1), {x}), "");
  const uint32_t cluster = Entries(Tag(1))[0].cluster;
  {
    Session o = Begin();
    bp_parsed_blocklet b = HashOnly(missing, 100);
    bool corrupt = false;
    // With allow_missing false the absent blocklet fails the call and sets the store's error mark,
    // so this block ends without a cancel.
    const vvtest::Failure f = Take(bp_store_parsed_store_by_cluster(o.s, log_.log(), &b, cluster, false, &corrupt));
    EXPECT_EQ(f.code, 6);
    EXPECT_EQ(Joined(f), "Internal reference #0F24591C\nCluster " + std::to_string(cluster) +
                             " does not contain blocklet: '" + Hex(vvtest::Md5(missing)) +
                             "'.\nBLOB or blocklet data is missing or corrupt.");
    EXPECT_TRUE(bp_store_parsed_is_done(o.s));
    End(o);
  }
  Session o = Begin();
  bp_parsed_blocklet a = HashOnly(x, 100), b = HashOnly(missing, 100);
  // Preset to true so that the false expected for x must come from the call. The same variable is
  // then false when the missing blocklet has to set it.
  bool corrupt = true;
  ASSERT_EQ(Joined(Take(bp_store_parsed_store_by_cluster(o.s, log_.log(), &a, cluster, true, &corrupt))), "");
  EXPECT_FALSE(corrupt);
  ASSERT_EQ(Joined(Take(bp_store_parsed_store_by_cluster(o.s, log_.log(), &b, cluster, true, &corrupt))), "");
  EXPECT_TRUE(corrupt);
  // The tolerated loss is not returned as an error, so the log and the corrupt output are where it
  // shows.
  EXPECT_TRUE(0 < log_.count("does not contain blocklet"));
  ASSERT_EQ(Finish(o, Tag(2)), "");
  End(o);
  uint64_t refs = 0;
  uint32_t flags = 0;
  ASSERT_TRUE(Query(Tag(2), &refs, &flags));
  EXPECT_NE(flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
  const std::vector<Entry> e = Entries(Tag(2));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].cluster, cluster);
  // The missing blocklet keeps its full 100 bytes of the layout: its entry follows x's, which
  // covers 0 to 99.
  EXPECT_EQ(e[1].offset, 100u);
  // One reference from the first BLOB and one from the tolerant store; the failed store above left
  // none behind.
  EXPECT_EQ(References(cluster, x), 2);
}

// ---- Progress, overwrites and the store's states ----

TEST_F(StoreParsed, TheProgressCheckComesAtThe17th64KiBBlocklet) {
  Start([](bp_settings_t* s) {
    bp_settings_set_int(s, kMaximumBlockletLength, 65536);
    // Replaces the 4096 from Start. All 17 blocklets, 17 x 65536 = 1114112 bytes, fit within one
    // body of 4194304.
    bp_settings_set_int(s, kClusterBodySize, 4 << 20);
    bp_settings_set_int(s, kMaxDisk, 1LL << 30);
  });
  Session o = Begin();
  // Over the limit from now on: only a progress check notices.
  bp_statistics_set(bp_revireraz_get_statistics(pool_), log_.log(), BP_STAT_DISK, 2LL << 30);
  std::vector<Bytes> pieces;
  for (uint32_t i = 0; i < 17; ++i) pieces.push_back(Data(65536, i));
  // These 16 blocklets add up to 16 x 65536 = 0x100000 bytes, exactly one progress interval. All
  // of them still succeed, although the disk figure is over the limit the whole time.
  for (uint32_t i = 0; i < 16; ++i) {
    bp_parsed_blocklet b = Parsed(pieces[i]);
    ASSERT_EQ(Joined(Take(bp_store_parsed_data(o.s, log_.log(), &b))), "") << i;
  }
  bp_parsed_blocklet b = Parsed(pieces[16]);
  // The interval is full by now, so this call looks at disk usage, finds 2 << 30 above the limit
  // of 1 << 30 and fails.
  const vvtest::Failure f = Take(bp_store_parsed_data(o.s, log_.log(), &b));
  EXPECT_EQ(f.code, 10013);
  EXPECT_TRUE(bp_store_parsed_is_done(o.s));
  End(o);
}

TEST_F(StoreParsed, OverwritingStoredBytesIsRefused) {
  Start();
  const Bytes x = Data(100, 1), y = Data(100, 2);
  Session o = Begin();
  bp_parsed_blocklet a = Parsed(x), b = Parsed(y);
  ASSERT_EQ(Joined(Take(bp_store_parsed_data(o.s, log_.log(), &a))), "");
  // Offset 50 lies inside x, which covers 0 to 99, so y would overlap its second half.
  ASSERT_EQ(Joined(Take(bp_store_parsed_set_offset(o.s, 50))), "");
  const vvtest::Failure f = Take(bp_store_parsed_data(o.s, log_.log(), &b));
  EXPECT_EQ(f.code, 7);
  EXPECT_EQ(Joined(f), "Store does not support overwriting data.\nError storing BLOB.");
  End(o);
}

TEST_F(StoreParsed, AGapLeftByTheOffsetsIsRefusedAtFinish) {
  Start();
  const Bytes x = Data(100, 1);
  Session o = Begin();
  bp_parsed_blocklet a = Parsed(x);
  ASSERT_EQ(Joined(Take(bp_store_parsed_set_offset(o.s, 10))), "");
  // Storing at offset 10 is accepted, because blocklets may arrive in any order. The hole from 0
  // to 9 is only noticed at the finish.
  ASSERT_EQ(Joined(Take(bp_store_parsed_data(o.s, log_.log(), &a))), "");
  const vvtest::Failure f = Take(bp_store_parsed_finish(o.s, log_.log(), Tag(1).data(), width_));
  EXPECT_EQ(f.code, 8);
  End(o);
  uint64_t refs = 0;
  // The refused BLOB must not be found under the tag it was to receive.
  EXPECT_FALSE(Query(Tag(1), &refs));
}

using StoreParsedDeath = StoreParsed;

TEST_F(StoreParsedDeath, NothingButDestroyAfterFinish) {
  // This style starts the test program afresh for each death check and runs the test again up to
  // that statement, rather than carrying on in a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Start();
  const Bytes x = Data(100, 1);
  Session o = Begin();
  bp_parsed_blocklet a = Parsed(x);
  ASSERT_EQ(Joined(Take(bp_store_parsed_data(o.s, log_.log(), &a))), "");
  ASSERT_EQ(Finish(o, Tag(1)), "");
  bool matched = false, corrupt = false;
  bp_parsed_blocklet h = HashOnly(x, 100);
  // The fatal call dies in a child process, so this process's store is untouched and can serve the
  // next checks. The discard only uses up the returned value.
  EXPECT_DEATH(errstack_discard(bp_store_parsed_match(o.s, nullptr, &h, 0, &matched)), "already been stored");
  EXPECT_DEATH(errstack_discard(bp_store_parsed_store_by_cluster(o.s, nullptr, &h, 1, false, &corrupt)),
               "already been stored");
  EXPECT_DEATH(errstack_discard(bp_store_parsed_cancel(o.s, nullptr)), "already been stored");
  End(o);
  Session open = Begin();
  EXPECT_DEATH(bp_store_parsed_destroy(open.s, nullptr), "Finish or cancel not called.");
  // Destroying it died only in the child; here the store is still open and has to be cancelled
  // before End.
  ASSERT_EQ(Joined(Take(bp_store_parsed_cancel(open.s, log_.log()))), "");
  End(open);
  EXPECT_EQ(Read(Tag(1)), x);
}

// ---- Reference increment ----

TEST_F(StoreParsed, IncrementAddsReferencesAfterTheHeaderIsSaved) {
  Start();
  const Bytes x = Data(100, 1), y = Data(60, 2);
  ASSERT_EQ(Store(Tag(1), {x, y}), "");
  bp_transaction* t = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
  // Taken after the first store, so the differences below show the increment alone.
  const int64_t blobs = Stat(BP_STAT_INPUT_BLOBS), bytes = Stat(BP_STAT_INPUT_BYTES);
  bp_statistics_operation_t totals;
  bp_statistics_operation_init(&totals);
  ASSERT_EQ(Joined(Take(bp_store_parsed_increment_reference_count(t, log_.log(), Tag(1).data(), width_, 2, false,
                                                                  false, false, &totals))),
            "");
  // Two more stores of 100 + 60 bytes give 2 x 160 = 320.
  EXPECT_EQ(totals.input_bytes, 320u);
  EXPECT_EQ(totals.valid, 1u);
  EXPECT_EQ(Stat(BP_STAT_INPUT_BLOBS) - blobs, 2);
  EXPECT_EQ(Stat(BP_STAT_INPUT_BYTES) - bytes, 320);
  uint64_t refs = 0;
  ASSERT_TRUE(Query(Tag(1), &refs));
  // One reference from the original store plus two from the increment.
  EXPECT_EQ(refs, 3u);
  // Count 0 only checks.
  bp_statistics_operation_init(&totals);
  ASSERT_EQ(Joined(Take(bp_store_parsed_increment_reference_count(t, log_.log(), Tag(1).data(), width_, 0, false,
                                                                  false, false, &totals))),
            "");
  // The totals were initialised again before this call, so a zero here shows that a count of 0
  // leaves them alone.
  EXPECT_EQ(totals.valid, 0u);
  ASSERT_TRUE(Query(Tag(1), &refs));
  EXPECT_EQ(refs, 3u);
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
  EXPECT_EQ(Read(Tag(1)), Join({x, y}));
}

TEST_F(StoreParsed, IncrementRefusesWhatCannotBeTrusted) {
  Start();
  const Bytes x = Data(100, 1);
  ASSERT_EQ(Store(Tag(1), {x}), "");
  // A "Cancelled" and a "Possibly Corrupt" BLOB written into the tree.
  for (uint8_t n : {2, 3}) {
    bp_blob* b = nullptr;
    ASSERT_EQ(Joined(Take(bp_blob_tree_create_blob(bp_revireraz_get_blob_tree(pool_), log_.log(),
                                                   bp_revireraz_get_hash_width(pool_), false, &b))),
              "");
    const Bytes hash = vvtest::Md5(x);
    // The entry points at the cluster where the first BLOB put x, so the blocklet itself is
    // present and only the BLOB's flags can cause a refusal.
    ASSERT_EQ(Joined(Take(bp_blob_add_blocklet(b, 0, Entries(Tag(1))[0].cluster, 0, hash.data(), hash.size(), 100,
                                               100, 0, log_.log()))),
              "");
    // A BLOB fresh from the tree is partial. That flag has to go first, or the increment would
    // treat either BLOB as not stored, whatever the other flag says.
    bp_blob_set_flag(b, log_.log(), BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_flag(b, log_.log(), n == 2 ? BP_BLOB_FLAG_CANCELLED : BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    bp_blob_set_reference_counts(b, log_.log(), 1, 1);
    const Bytes t = Tag(n);
    bp_blob_set_tag(b, t.data());
    // Writes the finished record into the tree. Tag, flags and counts must be set before this,
    // since the object is destroyed next.
    ASSERT_EQ(Joined(Take(bp_blob_flush(b, log_.log()))), "");
    bp_blob_destroy(b);
  }
  const std::string name2 = Hex(Tag(2)), name3 = Hex(Tag(3)), name9 = Hex(Tag(9));
  struct Case {
    uint8_t tag;
    uint32_t count;
    bool trust;
    int32_t code;
    std::string text;
    uint64_t references;  // afterwards
  };
  // The order matters: tag 3 is first refused and must stay at 1, then accepted with trust and
  // goes to 2. Trust does not help the cancelled BLOB, which counts as not stored.
  const Case cases[] = {
      {9, 1, false, 5,
       "Internal reference #5D9BE981.\nBLOB " + name9 + " is not in the revireraz.\nError storing BLOB " + name9 + ".",
       0},
      {2, 0, true, 5,
       "Internal reference #5D9BE981.\nBLOB " + name2 + " is not in the revireraz.\nError storing BLOB " + name2 + ".",
       1},
      {3, 0, false, 6,
       "Internal reference #87DD6CA0.\nBlob corrupt flag set.\nBLOB or blocklet data is missing or corrupt.\n"
       "Error storing BLOB " + name3 + ".",
       1},
      {3, 1, true, 0, "", 2},
  };
  bp_transaction* t = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tag));
    // All rows share one transaction, so a refused increment must leave it usable for the next.
    const vvtest::Failure f = Take(bp_store_parsed_increment_reference_count(t, log_.log(), Tag(c.tag).data(), width_,
                                                                             c.count, c.trust, false, false, nullptr));
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(Joined(f), c.text);
    uint64_t refs = 0;
    // The cancelled BLOB is not queried, so the reference value in its row is not compared.
    if (c.tag != 2) {
      Query(Tag(c.tag), &refs);
      EXPECT_EQ(refs, c.references);
    }
  }
  // Trusting a corrupt BLOB succeeds but leaves a line in the log.
  EXPECT_TRUE(0 < log_.count("Incrementing reference count of corrupt BLOB " + name3 + "."));
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
}

TEST_F(StoreParsed, IncrementIsRefusedWithSequenceTags) {
  Start([](bp_settings_t* s) { bp_settings_set_int(s, kBlobTag, 2); });
  bp_transaction* t = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
  // Nothing is stored under this tag, yet the answer is code 7 and not 5: the tag mode is refused
  // before the missing BLOB matters, even with count 0 and trust.
  const vvtest::Failure f = Take(bp_store_parsed_increment_reference_count(t, log_.log(), Tag(1).data(), width_, 0,
                                                                           true, false, false, nullptr));
  EXPECT_EQ(f.code, 7);
  EXPECT_EQ(Joined(f), "This operation is not supported for Revirerazs using BLOB sequence tags.");
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
}

}  // namespace
