// What a burst of small stores costs the pool, by its own counters: the
// bytes it writes and reads of its files, against the bytes of the BLOBs
// stored. A pool on real files with 8 MiB cluster bodies, 2 KiB BLOB
// index nodes and the index held in memory, as the stand-in server makes
// its pool; each BLOB is 16 KiB of bytes no other shares, in four
// blocklets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_flush.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_file.h"
#include "revireraz/lib/blob/bp_store_test_util.h"
#include "revireraz/lib/cluster/bp_cluster_header_log.h"

namespace {

using pooltest::Joined;
using storetest::Bytes;

constexpr uint32_t kBlobBytes = 16 << 10;
constexpr uint32_t kPieces = 4;

std::vector<Bytes> Pieces(uint32_t blob) {
  std::vector<Bytes> pieces;
  uint64_t x = 0x9E3779B97F4A7C15ULL * (blob + 1);
  for (uint32_t p = 0; p < kPieces; ++p) {
    Bytes b(kBlobBytes / kPieces);
    for (uint8_t& byte : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      byte = static_cast<uint8_t>(x);
    }
    pieces.push_back(std::move(b));
  }
  return pieces;
}

struct Counters {
  int64_t written = 0, read = 0, disk = 0;
};

class StoreAmplification : public storetest::StoreFixture {
 protected:
  void SetUp() override {
    storetest::StoreFixture::SetUp();
    pooltest::SettingsPtr settings(bp_settings_create());
    bp_settings_set_int(settings.get(), 13, 2);          // IndexCacheMode: memory
    bp_settings_set_int(settings.get(), 79, 4 << 20);    // IndexMinSize
    bp_settings_set_int(settings.get(), 91, 128);        // ClusterAllocateBatchCount
    bp_settings_set_int(settings.get(), 52, 0);          // DirectIO
    bp_settings_set_int(settings.get(), 73, 2048);       // BLOBIndexBplusNodeSize_
    ASSERT_EQ(Joined(Create(settings.get())), "");
    // The engine's own cluster parts, as a server opens its pool.
    pool_ = NewPool();
    ASSERT_EQ(Joined(Open(pool_)), "");
  }
  Bytes TagOf(uint32_t blob) const {
    Bytes tag(bp_revireraz_get_tag_width(pool_), 0xA5);
    for (size_t k = 0; k < 4 && k < tag.size(); ++k) tag[k] = static_cast<uint8_t>(blob >> (8 * k));
    return tag;
  }
  Counters Now() const {
    bp_statistics_t* s = bp_revireraz_get_statistics(pool_);
    return {bp_statistics_get(s, BP_STAT_WRITE_BYTES), bp_statistics_get(s, BP_STAT_READ_BYTES),
            bp_statistics_get(s, BP_STAT_DISK)};
  }
  // Bytes of one cluster header log entry and of one BLOB index node.
  int64_t HeaderEntry() {
    return bp_cluster_header_log_get_entry_length(bp_revireraz_get_settings(pool_), bp_revireraz_get_states(pool_));
  }
  int64_t IndexNode() { return bp_settings_get_int(bp_revireraz_get_settings(pool_), BP_BLOB_SETTING_NODE_SIZE); }
  // Stores BLOBs [first, first + count), each in a transaction of its own
  // (a file per data session, as the daemon stores them).
  // With commit_every, the pool's commits are shared: one is made after
  // every commit_every stores, as a server makes one every commit interval.
  void StoreEach(uint32_t first, uint32_t count, uint32_t commit_every = 0) {
    for (uint32_t i = first; i < first + count; ++i) {
      ASSERT_EQ(Store(TagOf(i), Pieces(i), log_.log()), "") << i;
      if (commit_every != 0 && (i + 1) % commit_every == 0) {
        ASSERT_EQ(Joined(pooltest::Take(bp_revireraz_commit(pool_, log_.log()))), "");
      }
    }
  }
  void ReadBack(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) EXPECT_EQ(Read(TagOf(i)), storetest::Join(Pieces(i))) << i;
  }
};

// Stores of a session each: every one appends to the same partly filled
// cluster, and a later store must cost what an early one did. A store that
// wrote the cluster's whole body again (and read it back first) cost more
// with every store: the second half of such a burst wrote about two and a
// half times what the first did, and the burst read the pool's files
// nearly as much as it wrote.
//
// Nor may a store write or grow the pool by more than a store of its own
// transaction must: its blocklets (the body's new end, from its last whole
// sector: the bytes stored and at most two sectors more); its cluster's
// header once (one header log entry); one commit of the BLOB's index entry
// (the changed leaf and the index header, each through the journal and
// then in place; with a split now and then, at most six node blocks a
// store); small records (the session journal's entries, the pool's
// states and statistics files, the BLOB's record in the data heap: 16 KiB
// together); and the journal's two writes that only cancel entries (the
// transaction's end and the journal's release), each made over the file
// in place when it is at most a page long: a page each at most. The pool
// grows by the blocklets, the header log's entry
// (until the log wraps) and the BLOB's record and index share (4 KiB).
// Each index commit rewrote the header twice more with nothing changed
// (about 48 KB a store), and the body was rewritten whole.
TEST_F(StoreAmplification, ABurstOfStoresOfTheirOwnSessionsCostsWhatEachMustEarlyAndLate) {
  constexpr uint32_t kHalf = 60;
  const Counters start = Now();
  StoreEach(0, kHalf);
  const Counters middle = Now();
  StoreEach(kHalf, kHalf);
  const Counters end = Now();
  const int64_t first = middle.written - start.written, second = end.written - middle.written;
  EXPECT_LE(second * 10, first * 12) << "first half wrote " << first << ", second " << second;
  const int64_t stores = 2 * kHalf, stored = stores * kBlobBytes;
  EXPECT_LE(end.read - start.read, stored / 10);
  const int64_t must_write =
      stores * (kBlobBytes + 2 * 512 + HeaderEntry() + 6 * IndexNode() + (16 << 10) + 2 * 4096);
  EXPECT_LE(end.written - start.written, must_write)
      << (end.written - start.written) / static_cast<double>(stored) << " bytes written per byte stored";
  const int64_t must_grow = stores * (kBlobBytes + HeaderEntry() + (4 << 10));
  EXPECT_LE(end.disk - start.disk, must_grow)
      << (end.disk - start.disk) / static_cast<double>(stored) << " times the bytes stored";
  ReadBack(0, stores);
}

// The same burst with the pool's commits shared, one every 40 stores, as
// the server runs its pool: a store writes its blocklets (the body's new
// end), its index commit (the leaf and the index header through the
// journal and in place, with a split now and then: at most eight nodes)
// and its small records (the session journal's files, about ten writes of
// a kilobyte, and the BLOB's record: 12 KiB together; the states and
// statistics wait for the pool's commit), and each pool commit writes the
// headers of the clusters the stores filled (one or two) once, with the
// states and statistics. The pool grows by the blocklets, the BLOB's
// record and index share (2 KiB) and a header entry a cluster a commit,
// not an entry a store. When each store's own commit wrote its cluster's
// whole header (a 50 KB entry for 16 KiB stored) the burst wrote 5.2
// bytes per byte stored and grew the pool 3.0 times the bytes; now about
// 2.6 and 1.1.
TEST_F(StoreAmplification, ABurstOfStoresSharingThePoolsCommitsWritesEachHeaderOnceACommit) {
  constexpr uint32_t kStores = 120, kCommitEvery = 40;
  bp_revireraz_set_shared_commits(pool_, true);
  const Counters start = Now();
  StoreEach(0, kStores, kCommitEvery);
  const Counters end = Now();
  const int64_t stored = kStores * kBlobBytes, commits = kStores / kCommitEvery;
  EXPECT_LE(end.read - start.read, stored / 10);
  const int64_t must_write = kStores * (kBlobBytes + 2 * 512 + 8 * IndexNode() + (12 << 10)) +
                             commits * (2 * HeaderEntry() + (16 << 10));
  EXPECT_LE(end.written - start.written, must_write)
      << (end.written - start.written) / static_cast<double>(stored) << " bytes written per byte stored";
  const int64_t must_grow = kStores * (kBlobBytes + (2 << 10)) + commits * 2 * HeaderEntry();
  EXPECT_LE(end.disk - start.disk, must_grow)
      << (end.disk - start.disk) / static_cast<double>(stored) << " times the bytes stored";
  ReadBack(0, kStores);
}

}  // namespace
