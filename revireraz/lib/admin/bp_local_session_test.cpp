// The sessions of a real pool's transaction: the BNP4 target's members over
// the engine (matcher, tag calculator, stitch master, parsed retrieve) and
// the StreamBLOB session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_local_session.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_ports.h"

namespace {

using pooltest::Joined;
using vvtest::Take;
using Bytes = std::vector<uint8_t>;

// A stored BLOB as the tag calculator walks it: blocklets by offset.
class FakeTagged : public bp::TaggedBlob {
 public:
  // The tests list entries in offset order, and length() and the more flag of blocklet_at() depend
  // on that.
  struct Entry {
    uint64_t offset, length;
    Bytes hash;
  };
  std::vector<Entry> entries;
  // The end of the last entry: with {0, 60} and {60, 70} this is 130, and with no entries 0.
  uint64_t length() override { return entries.empty() ? 0 : entries.back().offset + entries.back().length; }
  uint64_t blocklet_count() override { return entries.size(); }
  // Finds the index-th entry that covers offset, not just one that starts there: with entries at 0
  // to 60 and 60 to 130, offset 59 gives the first and offset 60 the second. The more flag is set
  // only when the next entry has the very same start. When nothing covers the offset, found is
  // false, the other outputs stay as they were and the result is still no error.
  error_stack* blocklet_at(bv_log*, uint64_t offset, uint64_t index, bool* found, uint8_t* hash, uint64_t* length,
                           uint64_t* start, bool* more) override {
    *found = false;
    uint64_t seen = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (offset < e.offset || offset >= e.offset + e.length) continue;
      // Counts the covering entries passed so far, so index 0 takes the first of them and index 1
      // the second.
      if (seen++ != index) continue;
      *found = true;
      // Copies as many bytes as the entry's hash has, so the caller's buffer must hold 16 for an
      // md5.
      std::memcpy(hash, e.hash.data(), e.hash.size());
      *length = e.length;
      *start = e.offset;
      *more = i + 1 < entries.size() && entries[i + 1].offset == e.offset;
      return nullptr;
    }
    return nullptr;
  }
  // Fails instead of leaving the tag unset, so a calculator that came this way would show up as an
  // error in its finish().
  error_stack* sequence_tag(bv_log*, bp_blob_tag*) override {
    return errstack_create(7, "no sequence tags here");
  }
};

// Remembers the offset it is given and nothing more; with nothing buffered, flush() has no work
// and succeeds.
class FakeTarget : public bp::StitchTarget {
 public:
  error_stack* flush(bv_log*) override { return nullptr; }
  uint64_t offset() override { return offset_; }
  void set_offset(uint64_t offset) override { offset_ = offset; }
  uint64_t offset_ = 0;
};

// Two lower-case digits a byte, high half first, so 16 bytes give 32 characters and 0x4b gives
// "4b".
std::string Hex(const uint8_t* p, uint64_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint64_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Starts from a zeroed struct and passes the data's size for each of the lengths. A test that
// wants a blocklet without data, or in a certain cluster, changes those fields afterwards.
bp_parsed_blocklet Parsed(const Bytes& data, const Bytes& hash) {
  bp_parsed_blocklet b{};
  bp_parsed_blocklet_set(&b, data.data(), data.size(), 0, data.size(), data.size(), 0, 0, 0, hash.data(), hash.size());
  return b;
}

// Gives each test a fresh pool, a transaction on it and that transaction's BNP4 session. The
// session is fetched from the transaction and not deleted here, so session_ must not be used once
// t_ is destroyed.
class LocalSession : public pooltest::PoolFixture {
 protected:
  void SetUp() override {
    pooltest::PoolFixture::SetUp();
    pool_ = OpenedPool();
    ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t_))), "");
    ASSERT_EQ(Joined(Take(bp_revireraz_bnp4_session(t_, &session_))), "");
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped at a failed assertion, so there may be no
    // transaction to destroy. One that exists has to go before the base class closes and destroys
    // its pool.
    if (t_ != nullptr) {
      EXPECT_EQ(Joined(Take(bp_transaction_destroy(t_, log_.log()))), "");
    }
    pooltest::PoolFixture::TearDown();
  }
  // Hides the base's two-argument form and fills in the fixture's transaction. Its callers open a
  // shared write operation on t_ around the call.
  uint32_t StoreBlocklet(const Bytes& data) { return PoolFixture::StoreBlocklet(t_, data); }
  bp_revireraz* pool_ = nullptr;
  bp_transaction* t_ = nullptr;
  bp::Bnp4Session* session_ = nullptr;
};

TEST_F(LocalSession, BelongsToTheTransactionAndServesThePool) {
  bp::Bnp4Session* again = nullptr;
  ASSERT_EQ(Joined(Take(bp_revireraz_bnp4_session(t_, &again))), "");
  EXPECT_EQ(again, session_) << "one session per transaction";
  // Settings and statistics are compared as pointers: the session must hand out the pool's own
  // objects, not equal copies.
  EXPECT_EQ(session_->settings(), bp_revireraz_get_settings(pool_));
  EXPECT_EQ(session_->statistics(), bp_revireraz_get_statistics(pool_));
  EXPECT_EQ(session_->logs_blob_operations(), bp_revireraz_get_blob_logging(pool_));

  bp::StreamBlobSession* stream = nullptr;
  ASSERT_EQ(Joined(Take(bp_revireraz_stream_session(t_, &stream))), "");
  ASSERT_NE(stream, nullptr);

  // Another transaction has its own.
  bp_transaction* other = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &other))), "");
  bp::Bnp4Session* theirs = nullptr;
  ASSERT_EQ(Joined(Take(bp_revireraz_bnp4_session(other, &theirs))), "");
  EXPECT_NE(theirs, session_);
  // TearDown knows only t_, so this transaction must be ended here, before the pool is closed.
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(other, log_.log()))), "");
}

// A BNP4 target's store: blocklets with data, the tag over them, the
// finish; then the same blocklets again by hash, and a new reference by tag.
TEST_F(LocalSession, AParsedStoreKeepsItsBlobAndMatchesItLater) {
  // The sizes 60 and 70 lead to the offsets 0 and 60 and to the length of 130 checked below.
  const Bytes a(60, 'a'), b(70, 'b');
  const Bytes ha = vvtest::Md5(a), hb = vvtest::Md5(b);
  // The 16-byte hashes are put together in offset order, 32 bytes in all; the other order would
  // give another tag.
  Bytes both = ha;
  both.insert(both.end(), hb.begin(), hb.end());
  const std::string expected_tag = Hex(vvtest::Md5(both).data(), 16);  // md5 of the md5s

  // These outlive the loop because the queries after it use the tag and width of the last round.
  // The buffer has room to spare, and width tells how much of it is filled.
  uint8_t tag[32];
  uint64_t width = 0;
  uint32_t cluster = 0;
  // Round 0 hands over the data; round 1 sends only hashes and the cluster where a lookup found
  // them. Both rounds must come to the same tag, and each finish adds one reference to the same
  // BLOB, which makes the 2 expected after the loop.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new data" : "by hash");
    bp::ParsedStore* raw = nullptr;
    ASSERT_EQ(Joined(Take(session_->create_parsed_store(bp_store_flags{}, log_.log(), &raw))), "");
    // The session returns a plain pointer that the caller owns; wrapping it at once frees it even
    // when a later assertion leaves the test.
    std::unique_ptr<bp::ParsedStore> store(raw);
    bp::TagCalculator* raw_calculator = nullptr;
    ASSERT_EQ(Joined(Take(session_->create_tag_calculator(log_.log(), &raw_calculator))), "");
    std::unique_ptr<bp::TagCalculator> calculator(raw_calculator);
    uint64_t offset = 0;
    for (const Bytes* data : {&a, &b}) {
      bp_parsed_blocklet p = Parsed(*data, vvtest::Md5(*data));
      if (round == 0) {
        ASSERT_EQ(Joined(Take(store->data_ex(log_.log(), &p, 0))), "");
      } else {
        bp::BlockletMatcher* raw_matcher = nullptr;
        ASSERT_EQ(Joined(Take(session_->create_matcher(&raw_matcher))), "");
        std::unique_ptr<bp::BlockletMatcher> matcher(raw_matcher);
        bp::Bnp4Lookup found;
        ASSERT_EQ(Joined(Take(matcher->lookup(log_.log(), &p, 0, &found))), "");
        ASSERT_TRUE(found.found);
        // The match below goes by the cluster number just copied out, so the matcher can be let go
        // first.
        matcher->release();
        cluster = found.cluster;
        // Without data the store has only the hash and the cluster to go by, so a match shows that
        // the blocklet from round 0 is reused.
        p.data = nullptr;
        bool matched = false;
        ASSERT_EQ(Joined(Take(store->match(log_.log(), &p, cluster, &matched))), "");
        EXPECT_TRUE(matched);
      }
      // The calculator is told each blocklet's place itself: length 60 at offset 0, then length 70
      // at offset 60. It is fed the same way in both rounds, whether the store took data or a
      // match.
      calculator->add(&p.hash, data->size(), offset);
      offset += data->size();
    }
    EXPECT_EQ(store->length(), 130u);
    EXPECT_EQ(store->blocklet_count(), 2u);
    // The tag comes first because the store's own finish() takes it as input to file the BLOB
    // under.
    ASSERT_EQ(Joined(Take(calculator->finish(store.get(), log_.log(), tag, &width))), "");
    EXPECT_EQ(Hex(tag, width), expected_tag);
    ASSERT_EQ(Joined(Take(store->finish(log_.log(), tag, width))), "");
    EXPECT_TRUE(store->is_done());
  }
  // Only round 1 sets the cluster, so a number other than 0 also shows that the lookups ran.
  EXPECT_NE(cluster, 0u);

  uint32_t references = 0, attributes[4];
  uint64_t length = 0;
  int64_t location = 0;
  ASSERT_EQ(Joined(Take(bp_revireraz_query_blob(t_, tag, width, &references, &length, attributes, &location))), "");
  EXPECT_EQ(references, 2u);
  EXPECT_EQ(length, 130u);
  // No blocklets are sent here: naming the tag of a stored BLOB is enough to raise its references
  // from 2 to 3.
  ASSERT_EQ(Joined(Take(session_->store_parsed_tag(log_.log(), tag, width, 1, false, nullptr))), "");
  ASSERT_EQ(Joined(Take(bp_revireraz_query_blob(t_, tag, width, &references, &length, attributes, &location))), "");
  EXPECT_EQ(references, 3u);
  const Bytes unknown(16, 0x33);
  // No BLOB was stored under this tag. The tests expect code 5 wherever a tag leads to no BLOB.
  EXPECT_EQ(Take(session_->store_parsed_tag(log_.log(), unknown.data(), 16, 1, false, nullptr)).code, 5);
}

// A StreamBLOB store: bytes in, the BLOB kept under its tag at its length.
TEST_F(LocalSession, AStreamStoreKeepsItsBlob) {
  bp::StreamBlobSession* stream = nullptr;
  ASSERT_EQ(Joined(Take(bp_revireraz_stream_session(t_, &stream))), "");
  std::unique_ptr<bp::StoreStream> store;
  ASSERT_EQ(Joined(Take(stream->create_store(log_.log(), bp_store_options{}, bp_store_flags{}, nullptr, &store))), "");
  Bytes data(300000);
  // A linear congruential sequence from a fixed seed gives the same varied bytes on every run, so
  // a byte read back from the wrong place shows up. The unsigned arithmetic wraps at 32 bits, and
  // the top eight bits are used.
  uint32_t x = 12345;
  for (auto& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(x >> 24);
  }
  // The split into 100001 and 199999 bytes follows no round boundary, so the store has to join
  // data across two uneven writes.
  ASSERT_EQ(Joined(Take(store->write(log_.log(), data.data(), 100001))), "");
  ASSERT_EQ(Joined(Take(store->write(log_.log(), data.data() + 100001, data.size() - 100001))), "");
  uint8_t tag[16];
  ASSERT_EQ(Joined(Take(store->finish(log_.log(), tag, 16))), "");
  // The store object is gone before the query, so what the query finds must have been kept by
  // finish().
  store.reset();
  uint32_t references = 0, attributes[4];
  uint64_t length = 0;
  int64_t location = 0;
  ASSERT_EQ(Joined(Take(bp_revireraz_query_blob(t_, tag, 16, &references, &length, attributes, &location))), "");
  EXPECT_EQ(references, 1u);
  EXPECT_EQ(length, data.size());

  // Read back whole, then from an odd offset.
  std::unique_ptr<bp::RetrieveStream> retrieve;
  ASSERT_EQ(Joined(Take(stream->open_retrieve(log_.log(), tag, 16, 0, nullptr, &retrieve))), "");
  ASSERT_EQ(retrieve->length(), data.size());
  Bytes back(data.size());
  uint64_t at = 0;
  // A read may give less than was asked for, so the loop goes on from where the last one ended
  // until all 300000 bytes are there.
  while (at < back.size()) {
    uint64_t got = 0;
    ASSERT_EQ(Joined(Take(retrieve->read(log_.log(), back.data() + at, back.size() - at, &got))), "");
    // Without this check a read that succeeds with no bytes would keep the loop running for ever.
    ASSERT_GT(got, 0u);
    at += got;
  }
  EXPECT_TRUE(back == data);
  // The stream stands at its end after the loop, so this is a seek backwards.
  ASSERT_EQ(Joined(Take(retrieve->seek(log_.log(), 123457))), "");
  Bytes piece(1000);
  uint64_t got = 0;
  // One read has to fill the piece: it ends at 124457, well inside the BLOB.
  ASSERT_EQ(Joined(Take(retrieve->read(log_.log(), piece.data(), piece.size(), &got))), "");
  ASSERT_EQ(got, piece.size());
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + 123457));
  ASSERT_EQ(Joined(Take(retrieve->finish(log_.log()))), "");
  // Empties the pointer so that it can serve for the open that is expected to fail.
  retrieve.reset();

  const Bytes unknown(16, 0x33);
  EXPECT_EQ(Take(stream->open_retrieve(log_.log(), unknown.data(), 16, 0, nullptr, &retrieve)).code, 5);
}

TEST_F(LocalSession, TheMatcherFindsStoredBlockletsByHash) {
  // The operation spans both the store and the lookups, and it ends only after the matcher is
  // gone.
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t_, log_.log(), BP_ACCESS_SHARED_WRITE,
                                                       BP_OPERATION_ORDINARY, false))),
            "");
  // Equal lengths with different bytes, so the two blocklets differ in content and hash but not in
  // size.
  const Bytes stored(100, 'q'), other(100, 'r');
  const uint32_t number = StoreBlocklet(stored);
  ASSERT_NE(number, 0u);

  bp::BlockletMatcher* raw = nullptr;
  ASSERT_EQ(Joined(Take(session_->create_matcher(&raw))), "");
  std::unique_ptr<bp::BlockletMatcher> matcher(raw);
  // Here held is the cluster number passed to the lookup as already held, with 0 for none.
  struct Case {
    const char* name;
    const Bytes* data;
    uint32_t held;
    bool found;
  };
  // The order counts: one matcher runs all the cases, so whatever a lookup leaves behind reaches
  // the next. The last case repeats the first to show that a miss does not spoil a later hit.
  const Case cases[] = {
      {"stored, nothing held", &stored, 0, true},
      {"stored again, its cluster held", &stored, number, true},
      {"never stored", &other, number, false},
      {"stored, after a miss", &stored, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes hash = vvtest::Md5(*c.data);
    bp_parsed_blocklet b = Parsed(*c.data, hash);
    bp::Bnp4Lookup found;
    ASSERT_EQ(Joined(Take(matcher->lookup(log_.log(), &b, c.held, &found))), "");
    EXPECT_EQ(found.found, c.found);
    // A miss must report cluster 0 even though that case passes in a real cluster as held.
    EXPECT_EQ(found.cluster, c.found ? number : 0u);
    EXPECT_FALSE(found.no_share);
  }
  matcher->release();
  matcher.reset();
  bp_transaction_end_operation(t_);
}

// The pool's tags are md5 over the blocklets' md5s in offset order.
TEST_F(LocalSession, TheTagIsTakenOverTheRegisteredStore) {
  // The cast is unchecked and relies on the pool's session being of this type; registering stores
  // by hand is done through it.
  auto* local = static_cast<bp::LocalBnp4Session*>(session_);
  bp::TagCalculator* raw = nullptr;
  ASSERT_EQ(Joined(Take(session_->create_tag_calculator(log_.log(), &raw))), "");
  std::unique_ptr<bp::TagCalculator> calculator(raw);
  ASSERT_EQ(calculator->algorithm(), 1u) << "default BLOBTag: hash of hashes";

  const Bytes a(60, 'a'), b(70, 'b');
  FakeTagged blob;
  blob.entries = {{0, 60, vvtest::Md5(a)}, {60, 70, vvtest::Md5(b)}};
  for (const auto& e : blob.entries) {
    bp_blocklet_hash h{};
    // The offset tells which data belongs to the entry, 0 for a and 60 for b. The parsed blocklet
    // is built only to get the hash in the form that add() takes.
    bp_parsed_blocklet p = Parsed(e.offset == 0 ? a : b, e.hash);
    h = p.hash;
    calculator->add(&h, e.length, e.offset);
  }
  FakeTarget target;
  // Any object stands for the store: the session knows it by address.
  auto* store = reinterpret_cast<bp::ParsedStore*>(&blob);
  uint8_t tag[32];
  uint64_t width = 0;
  // The blocklets are already added, yet finish() still needs the store's parts from the session.
  // The same calculator must succeed after this failure, once the store is registered.
  EXPECT_EQ(Take(calculator->finish(store, log_.log(), tag, &width)).code, 7) << "a store the session does not know";

  // The parts hold the addresses of the two local objects, so both must live until the store is
  // unregistered.
  local->register_store(store, bp::LocalStoreParts{&target, &blob});
  ASSERT_EQ(Joined(Take(calculator->finish(store, log_.log(), tag, &width))), "");
  // md5(md5("a"*60) || md5("b"*70)), by an outside tool.
  Bytes both = vvtest::Md5(a);
  const Bytes hb = vvtest::Md5(b);
  both.insert(both.end(), hb.begin(), hb.end());
  EXPECT_EQ(Hex(tag, width), Hex(vvtest::Md5(both).data(), 16));
  // The session lives on until TearDown, while blob and target end with this function, so the
  // entry has to go now.
  local->unregister_store(store);
}

TEST_F(LocalSession, StitchesCheckTheirSource) {
  auto* local = static_cast<bp::LocalBnp4Session*>(session_);
  bp::TagCalculator* raw_calculator = nullptr;
  ASSERT_EQ(Joined(Take(session_->create_tag_calculator(log_.log(), &raw_calculator))), "");
  std::unique_ptr<bp::TagCalculator> calculator(raw_calculator);
  bp::StitchMaster* raw = nullptr;
  ASSERT_EQ(Joined(Take(session_->create_stitch_master(&raw))), "");
  std::unique_ptr<bp::StitchMaster> master(raw);

  FakeTagged blob;
  FakeTarget target;
  auto* store = reinterpret_cast<bp::ParsedStore*>(&blob);
  const Bytes missing(16, 0x42), short_tag(8, 0x42);
  // Starts at a value that no call here should leave, so the 0 checked at the end must have been
  // written by stitch().
  uint64_t appended = 9;
  bool corrupt = true;
  // This tag has no BLOB either, yet the code is 7 and not 5: the unknown store is noticed before
  // the source is looked up.
  EXPECT_EQ(Take(master->stitch(store, calculator.get(), log_.log(), missing.data(), 16, false, 0, 10, &appended,
                                &corrupt))
                .code,
            7)
      << "a store the session does not know";
  local->register_store(store, bp::LocalStoreParts{&target, &blob});
  // The width alone is refused: eight bytes of 0x42 give 10018, while sixteen of them give 5 in
  // the next call.
  EXPECT_EQ(Take(master->stitch(store, calculator.get(), log_.log(), short_tag.data(), 8, false, 0, 10, &appended,
                                &corrupt))
                .code,
            10018);
  EXPECT_EQ(Take(master->stitch(store, calculator.get(), log_.log(), missing.data(), 16, false, 0, 10, &appended,
                                &corrupt))
                .code,
            5);
  EXPECT_EQ(appended, 0u);
  // The master is cancelled and destroyed while the store is still registered, and only then is
  // the store taken out.
  master->cancel();
  master.reset();
  local->unregister_store(store);
}

TEST_F(LocalSession, AParsedRetrieveNeedsAStoredBlob) {
  const Bytes missing(16, 0x42);
  bp::ParsedRetrieve* retrieve = nullptr;
  EXPECT_EQ(Take(session_->create_parsed_retrieve(missing.data(), 16, ~0ULL, log_.log(), &retrieve)).code, 5);
  // A failed create must leave the pointer null, so that a caller has nothing to free.
  EXPECT_EQ(retrieve, nullptr);

  // A BLOB of one 100-byte blocklet stored straight into the tree.
  const Bytes data(100, 'z');
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t_, log_.log(), BP_ACCESS_SHARED_WRITE,
                                                       BP_OPERATION_ORDINARY, false))),
            "");
  // The blocklet has to be in a cluster first, because the BLOB refers to it by that cluster's
  // number.
  const uint32_t number = StoreBlocklet(data);
  bp_transaction_end_operation(t_);
  ASSERT_NE(number, 0u);
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool_);
  bp_blob* b = nullptr;
  ASSERT_EQ(Joined(Take(bp_blob_tree_create_blob(tree, log_.log(), 16, false, &b))), "");
  const Bytes hash = vvtest::Md5(data);
  ASSERT_EQ(Joined(Take(bp_blob_add_blocklet(b, 0, number, 0, hash.data(), 16, 100, 100, 0, log_.log()))), "");
  // Cleared once the only blocklet is in and before the BLOB goes into the tree, so that it is
  // stored as a complete one.
  bp_blob_set_flag(b, log_.log(), BP_BLOB_FLAG_PARTIAL, false);
  // Not derived from the content: the retrieve uses the tag as a key, so an arbitrary value will
  // do.
  const Bytes tag(16, 0x77);
  bp_blob_set_tag(b, tag.data());
  ASSERT_EQ(Joined(Take(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log_.log()))), "");
  // Frees only this working object; the retrieve below finds the BLOB through the tree.
  bp_blob_destroy(b);

  ASSERT_EQ(Joined(Take(session_->create_parsed_retrieve(tag.data(), 16, ~0ULL, log_.log(), &retrieve))), "");
  std::unique_ptr<bp::ParsedRetrieve> owned(retrieve);
  std::vector<bp_parsed_blocklet> wanted{Parsed(data, hash)};
  // The request names the blocklet by hash and cluster and brings no data, so the bytes compared
  // at the end must come from the pool.
  wanted[0].cluster = number;
  wanted[0].data = nullptr;
  Bytes buffer(4096, 0);
  bp::ParsedRetrieve::Job* job = nullptr;
  ASSERT_EQ(Joined(Take(owned->start_job(buffer.data(), buffer.size(), &wanted, -1, &job))), "");
  // Declared after owned, so the job is freed before the retrieve that started it. The list and
  // the buffer were passed by address and stay in scope past the wait.
  std::unique_ptr<bp::ParsedRetrieve::Job> held(job);
  uint64_t count = 0;
  ASSERT_EQ(Joined(Take(owned->wait_job(job, log_.log(), &count))), "");
  EXPECT_EQ(count, 1u);
  // The one wanted blocklet lands at the front of the buffer; the other 3996 bytes are not looked
  // at.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 100), data);
}

}  // namespace
