// Cluster repair and cluster reads of retrieves, on an open pool whose
// cluster cache runs over in-memory engine parts: pattern fills, reads by
// hash word, low reference counts, corrupt bodies healed from a copy in
// another cluster, and what stays when there is no copy or no room.
#include "revireraz/lib/admin/bp_repair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_blocklet.h"
#include "tests/fakes/cluster_fixture.h"

namespace {

using pooltest::Joined;
using vvtest::Bytes;
using vvtest::Failure;
using vvtest::Take;

// The index as repair sees it: which cluster holds a copy of a hash, and
// the entries repair pointed.
class FakeCopies : public bp::BlockletCopies {
 public:
  // Keyed by the 16 bytes of an MD5 hash. exclude is recorded but not applied, so a test must not
  // register the damaged cluster itself as the copy. Every question is recorded, including those
  // answered with 0.
  error_stack* find_copy(bv_log*, const uint8_t* hash, uint32_t exclude, uint32_t* cluster) override {
    asked.push_back({Bytes(hash, hash + 16), exclude});
    auto it = copies.find(Bytes(hash, hash + 16));
    *cluster = it == copies.end() ? 0 : it->second;
    return nullptr;
  }
  // Only records the call; it does not add to copies, so pointing a hash here never makes a later
  // find_copy succeed.
  error_stack* point_at(bv_log*, const uint8_t* hash, uint32_t cluster) override {
    pointed.push_back({Bytes(hash, hash + 16), cluster});
    return nullptr;
  }
  // Filled by the tests themselves: storing a blocklet in a second cluster is not enough for
  // repair to find it.
  std::map<Bytes, uint32_t> copies;
  std::vector<std::pair<Bytes, uint32_t>> asked;
  std::vector<std::pair<Bytes, uint32_t>> pointed;
};

class FakeForensics : public bp::BlockletForensics {
 public:
  void collect(bp_blocklet_quarantine* quarantine, bp_cluster_view*, bp_cluster* cluster, uint32_t blocklet,
               const char* message, const char* detail) override {
    // The cluster number and both texts are copied during the call, because the cluster is checked
    // out only until the read gives it back.
    calls.push_back({quarantine, bp_cluster_get_number(cluster), blocklet, std::string(message) + " / " + detail});
  }
  struct Call {
    bp_blocklet_quarantine* quarantine;
    uint32_t cluster;
    uint32_t blocklet;
    std::string text;
  };
  std::vector<Call> calls;
};

// Builds the same little-endian prefix that the cluster search expects. The loop runs from byte 7
// down, so hash[0] ends in the lowest byte: 01 02 and six zero bytes give 0x0201.
uint64_t Word(const Bytes& hash) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = w << 8 | hash[i];
  return w;
}

// A made-up address that serves as an identity: the tests compare the pointer and must never
// follow it.
bp_blocklet_quarantine* const kQuarantine = reinterpret_cast<bp_blocklet_quarantine*>(0x1000);

class Repair : public pooltest::PoolFixture {
 protected:
  // The order counts: the ports are set before the pool opens, and the cache and the view are
  // fetched after it, since they belong to the open pool. The view also keeps using journal_, a
  // member that outlives it.
  void SetUp() override {
    PoolFixture::SetUp();
    tiny_.reset(vvtest::TinySettings());
    ASSERT_EQ(Joined(Create(tiny_.get())), "");
    store_states_ = bp_states_create();
    store_ = std::make_unique<vvtest::FakeClusterStore>(tiny_.get(), store_states_);
    pool_ = NewPool();
    bp_revireraz_set_cluster_ports(pool_, store_->ports());
    bp_revireraz_set_repair_ports(pool_, {&copies_, &forensics_});
    ASSERT_EQ(Joined(Open(pool_)), "");
    cache_ = bp_revireraz_get_cluster_cache(pool_);
    ASSERT_EQ(Joined(Take(bp_cluster_view_create(&view_, log_.log(), cache_, bp_revireraz_get_settings(pool_),
                                                 bp_revireraz_get_statistics(pool_), bp_revireraz_get_states(pool_),
                                                 &journal_))),
              "");
  }
  // Undoes SetUp from the inside out: the view before the pool closes, then the base fixture, then
  // the store the pool ran on, and last the states that store was built with. The checks on view_
  // and on the open pool allow for a SetUp that stopped halfway.
  void TearDown() override {
    if (view_ != nullptr) {
      EXPECT_EQ(Joined(Take(bp_cluster_view_release_allocated(view_, log_.log()))), "");
      bp_cluster_view_destroy(view_);
    }
    if (bp_revireraz_is_open(pool_)) {
      EXPECT_EQ(Joined(Close(pool_)), "");
    }
    PoolFixture::TearDown();
    store_.reset();
    bp_states_destroy(store_states_);
  }

  // Returns null after a failed check-out. It uses EXPECT because the ASSERT macros of GoogleTest
  // work only in functions returning void; callers that go on to use the cluster assert on the
  // pointer themselves. Each successful Out needs an In.
  bp_cluster* Out(uint32_t number, uint32_t flags = BP_CHECK_OUT_COMPLETE) {
    bp_cluster* c = nullptr;
    EXPECT_EQ(Joined(Take(bp_cluster_view_check_out(view_, log_.log(), number, flags, &c))), "");
    return c;
  }
  void In(bp_cluster* c) { EXPECT_EQ(Joined(Take(bp_cluster_view_check_in(view_, c, false))), ""); }

  // Stores data (under its MD5 hash) in cluster number with the reference
  // count; returns the hash.
  Bytes Store(uint32_t number, const Bytes& data, uint32_t references = 1) {
    Bytes hash = vvtest::Md5(data);
    bp_cluster* c = Out(number);
    if (c == nullptr) return hash;
    // The blocklet is added plain, with both sizes equal. Blocklets take positions in the order of
    // the calls, 0 for the first one in a cluster, and tests rely on that. Passing 0 references
    // makes a dead blocklet.
    EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, data.data(), static_cast<uint32_t>(data.size()),
                                        static_cast<uint32_t>(data.size()), hash.data(), 0, references, nullptr));
    In(c);
    return hash;
  }
  // Writes every cluster back and drops them from the cache, so that the
  // next read goes to the stored bytes.
  void Evict() {
    // The view's changes go to the cache, the cache's to the store, and only then can clean
    // clusters be dropped. A cluster left dirty would stay cached and hide what a test does to the
    // stored bytes.
    ASSERT_EQ(Joined(Take(bp_cluster_view_flush(view_, log_.log()))), "");
    ASSERT_EQ(Joined(Take(bp_cluster_cache_flush(cache_, log_.log()))), "");
    ASSERT_EQ(Joined(Take(bp_cluster_cache_evict_clean(cache_, log_.log()))), "");
  }
  // Flips a byte of the stored data of the blocklet with this hash.
  void Damage(uint32_t number, const Bytes& hash) {
    // Simulates damage on disk: the read has to discover it, and the header does not yet know. A
    // fatal assertion in here ends only this helper, not the test that called it.
    bp_cluster* c = Out(number, 0);
    ASSERT_NE(c, nullptr);
    const int64_t n = bp_cluster_find_blocklet(c, hash.data());
    ASSERT_GE(n, 0);
    const uint32_t offset = bp_cluster_blocklets_get_offset(bp_cluster_get_blocklets(c), static_cast<uint32_t>(n));
    In(c);
    // Must come before the body is patched. Otherwise the cached cluster would answer the next
    // read, or a later flush would write the good bytes over the damaged ones.
    Evict();
    Bytes body = store_->queue.Body(number);
    // Keeps the patched byte inside the body. The blocklet must also be longer than 10 bytes, or
    // the change would land in its neighbour.
    ASSERT_GT(body.size(), offset + 10);
    body[offset + 10] ^= 0x5A;
    store_->queue.PutBody(number, body);
  }
  // Marks the blocklet as having lost its data (its bytes stay).
  void MarkCorrupt(uint32_t number, const Bytes& hash) {
    bp_cluster* c = Out(number);
    ASSERT_NE(c, nullptr);
    const int64_t n = bp_cluster_find_blocklet(c, hash.data());
    ASSERT_GE(n, 0);
    bp_cluster_change_blocklet_flags(c, static_cast<uint32_t>(n), BLOCKLET_CORRUPT, true);
    In(c);
  }
  uint32_t Flags(uint32_t number, const Bytes& hash) {
    bp_cluster* c = Out(number, 0);
    const int64_t n = bp_cluster_find_blocklet(c, hash.data());
    // A blocklet missing from the cluster also gives 0. A test that expects a flag to be clear
    // should therefore know by other means that the blocklet is there.
    const uint32_t flags = n < 0 ? 0 : bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(c), n);
    In(c);
    return flags;
  }

  // Only the first eight bytes of the hash go into the record, and the pattern is 0. destination
  // must hold length bytes and stay in place until the retrieve is over.
  bp_retrieve_blocklet Record(uint32_t cluster, const Bytes& hash, uint8_t* destination, uint64_t length,
                              bp_parsed_blocklet* parsed = nullptr, bp_blocklet_quarantine* quarantine = nullptr) {
    bp_retrieve_blocklet r{};
    bp_retrieve_blocklet_init(&r, parsed, destination, Word(hash), cluster, 0, length, quarantine);
    return r;
  }
  // Sorts the caller's vector in place, so afterwards records[0] need not be the first one
  // requested. The default set asks for plain data, which is why records without a parsed blocklet
  // are allowed.
  Failure Retrieve(uint32_t number, std::vector<bp_retrieve_blocklet>& records, uint64_t set = ~0ULL) {
    return Take(bp_retrieve_blocklets(pool_, number, set, nullptr, view_, records.data(), records.size(),
                                      log_.log()));
  }

  vvtest::RecordingJournal journal_;
  pooltest::SettingsPtr tiny_;
  bp_states* store_states_ = nullptr;
  std::unique_ptr<vvtest::FakeClusterStore> store_;
  FakeCopies copies_;
  FakeForensics forensics_;
  bp_revireraz* pool_ = nullptr;
  bp_cluster_cache* cache_ = nullptr;
  bp_cluster_view* view_ = nullptr;
};

// ---- Pattern blocklets and bad requests ----

TEST_F(Repair, PatternBlockletsAreFilledLeastSignificantByteFirst) {
  struct Case {
    uint32_t pattern;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {0x44332211, {0x11, 0x22, 0x33, 0x44, 0x11, 0x22}},
      {0x000000AB, {0xAB, 0x00, 0x00}},
      {0, {0, 0, 0, 0, 0}},
      {0xDEADBEEF, {}},
  };
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<bp_retrieve_blocklet> records;
  // The buffers start as 0xEE, so a byte the fill missed shows up, even for the pattern 0.
  for (const Case& c : cases) buffers.emplace_back(c.expected.size(), 0xEE);
  for (size_t i = 0; i < cases.size(); ++i) {
    bp_retrieve_blocklet r{};
    bp_retrieve_blocklet_init(&r, nullptr, buffers[i].data(), 0, 0, cases[i].pattern, cases[i].expected.size(),
                              nullptr);
    records.push_back(r);
  }
  ASSERT_EQ(Joined(Retrieve(0, records)), "");
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(buffers[i], cases[i].expected) << i;
}

// Three refusals with the same code but different paths: a number above the highest cluster and a
// foreign record stop before any read, while an unknown hash is noticed only inside the cluster.
TEST_F(Repair, RequestsNoClusterCanAnswerAreRefusedAsCorruptData) {
  Bytes data = vvtest::Letters(100, 1);
  Bytes hash = Store(1, data);
  // With the cache emptied, even a look at a header would raise header_reads, so the unchanged
  // count below proves something.
  Evict();
  const int header_reads = store_->queue.header_reads;
  Bytes out(100);

  std::vector<bp_retrieve_blocklet> beyond = {Record(9, hash, out.data(), 100)};
  Failure f = Retrieve(9, beyond);
  EXPECT_EQ(f.code, BP_ERR_CORRUPT);
  EXPECT_EQ(Joined(f),
            "Internal reference #0x9F3AD471.\nRequest for non-existent cluster 9. Ignored.\n"
            "BLOB or blocklet data is missing or corrupt.");
  EXPECT_EQ(store_->queue.header_reads, header_reads) << "no cluster is touched";

  // A damaged blocklet list can put a data blocklet among the patterns.
  std::vector<bp_retrieve_blocklet> mixed = {Record(0, hash, out.data(), 4), Record(1, hash, out.data(), 100)};
  mixed[0].pattern = 7;
  f = Retrieve(0, mixed);
  EXPECT_EQ(f.code, BP_ERR_CORRUPT);
  EXPECT_NE(Joined(f).find("Blocklet is not a pattern blocklet."), std::string::npos) << Joined(f);

  Bytes other = vvtest::Letters(100, 2);
  std::vector<bp_retrieve_blocklet> missing = {Record(1, vvtest::Md5(other), out.data(), 100)};
  // Goes the whole way: the first read fails, verification and repair find nothing to heal, and
  // the second read returns the message compared below.
  f = Retrieve(1, missing);
  EXPECT_EQ(f.code, BP_ERR_CORRUPT);
  char line[96];
  std::snprintf(line, sizeof line, "Cluster 1 does not contain blocklet with partial hash %lx.",
                static_cast<unsigned long>(Word(vvtest::Md5(other))));
  EXPECT_EQ(Joined(f), std::string("Internal reference #0xA8F23415.\n") + line +
                           "\nBLOB or blocklet data is missing or corrupt.");
}

// ---- Reads ----

TEST_F(Repair, RecordsAreReadByHashWordAndSortedByPosition) {
  std::vector<Bytes> data = {vvtest::Letters(100, 1), vvtest::Letters(150, 2), vvtest::Letters(60, 3)};
  std::vector<Bytes> hashes;
  for (const Bytes& d : data) hashes.push_back(Store(1, d));
  Evict();
  // The requests name positions 2, 0 and 1, with a buffer for each in that order. After the sort
  // the record for position 0 comes first, and it still writes to out[1], the buffer it was given.
  std::vector<Bytes> out = {Bytes(60), Bytes(100), Bytes(150)};
  std::vector<bp_retrieve_blocklet> records = {Record(1, hashes[2], out[0].data(), 60),
                                               Record(1, hashes[0], out[1].data(), 100),
                                               Record(1, hashes[1], out[2].data(), 150)};
  ASSERT_EQ(Joined(Retrieve(1, records)), "");
  EXPECT_EQ(out[0], data[2]);
  EXPECT_EQ(out[1], data[0]);
  EXPECT_EQ(out[2], data[1]);
  ASSERT_EQ(records.size(), 3u);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].index, i) << "sorted by position in the cluster";
  EXPECT_EQ(records[0].destination, out[1].data());
}

// The dead blocklet is stored second and so has position 1, the number the forensics must report.
// One zero count has to flag the live neighbour as well, though no record asked for it.
TEST_F(Repair, AZeroReferenceCountMakesTheWholeClusterSuspect) {
  Bytes live = vvtest::Letters(100, 1), dead = vvtest::Letters(80, 2);
  Bytes live_hash = Store(1, live);
  Bytes dead_hash = Store(1, dead, 0);
  Evict();
  bp_parsed_blocklet parsed{};
  Bytes out(80);
  std::vector<bp_retrieve_blocklet> records = {Record(1, dead_hash, out.data(), 80, &parsed, kQuarantine)};
  ASSERT_EQ(Joined(Retrieve(1, records)), "");
  EXPECT_EQ(out, dead) << "the data is still handed out";
  // Comes from the cluster search, not from the read slot: with the default set the parsed
  // blocklet is not updated after the read. The blocklet is stored plain, so its stored size is
  // its length of 80.
  EXPECT_EQ(parsed.compressed_length, 80u);
  ASSERT_EQ(forensics_.calls.size(), 1u);
  EXPECT_EQ(forensics_.calls[0].quarantine, kQuarantine);
  EXPECT_EQ(forensics_.calls[0].cluster, 1u);
  EXPECT_EQ(forensics_.calls[0].blocklet, 1u);
  EXPECT_EQ(forensics_.calls[0].text,
            "Blocklet reference counts were found to be low / attempt to retrieve a blocklet with zero reference "
            "count.");
  EXPECT_EQ(log_.count("whose reference count was too low. Reference count was 0. Flagged as suspect."), 1u);
  EXPECT_NE(Flags(1, live_hash) & BLOCKLET_SUSPECT, 0u);
  EXPECT_NE(Flags(1, dead_hash) & BLOCKLET_SUSPECT, 0u);
  // (The clusters of these engine parts count in the parts' own states.)
  EXPECT_EQ(bp_states_get(store_states_, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1u);

  // Once suspect, the blocklet is not reported again.
  forensics_.calls.clear();
  records = {Record(1, dead_hash, out.data(), 80, nullptr, kQuarantine)};
  ASSERT_EQ(Joined(Retrieve(1, records)), "");
  EXPECT_TRUE(forensics_.calls.empty());
}

// ---- Corruption: repair from a copy, or point the index here ----

TEST_F(Repair, ACorruptReadIsRepairedFromACopyAndReadAgain) {
  Bytes data = vvtest::Letters(120, 4), neighbour = vvtest::Letters(90, 5);
  Bytes hash = Store(1, data);
  Store(1, neighbour);
  Store(2, data);
  copies_.copies[hash] = 2;
  Damage(1, hash);

  Bytes out(120);
  std::vector<bp_retrieve_blocklet> records = {Record(1, hash, out.data(), 120)};
  ASSERT_EQ(Joined(Retrieve(1, records)), "");
  EXPECT_EQ(out, data);
  // One question only: the intact neighbour was not flagged. pointed stays empty further down
  // because the second listing finds nothing left to repair.
  ASSERT_EQ(copies_.asked.size(), 1u);
  EXPECT_EQ(copies_.asked[0].second, 1u) << "the damaged cluster is excluded";
  EXPECT_GE(log_.count("Repaired all referenced blocklets in cluster 1."), 1u);
  EXPECT_TRUE(copies_.pointed.empty());
  EXPECT_EQ(Flags(1, hash) & BLOCKLET_CORRUPT, 0u);
}

// The damaged blocklet loses its bytes in the rebuilt header; its data
// fits back only once the dead blocklets before it are compacted away.
TEST_F(Repair, ARepairThatFitsOnlyAfterCompactionCompactsFirst) {
  std::vector<Bytes> dead;
  for (uint32_t i = 0; i < 4; ++i) {
    // Each seed gives different letters and so a different hash; equal data would be the same
    // blocklet four times.
    dead.push_back(vvtest::Letters(192, 20 + i));
    Store(1, dead.back(), 0);
  }
  Bytes data = vvtest::Letters(150, 30);
  Bytes hash = Store(1, data);
  Store(2, data);
  copies_.copies[hash] = 2;
  Damage(1, hash);

  Bytes out(150);
  std::vector<bp_retrieve_blocklet> records = {Record(1, hash, out.data(), 150)};
  ASSERT_EQ(Joined(Retrieve(1, records)), "");
  EXPECT_EQ(out, data);
  bp_cluster* c = Out(1);
  ASSERT_NE(c, nullptr);
  EXPECT_LT(bp_cluster_find_blocklet(c, vvtest::Md5(dead[1]).data()), 0) << "dead blocklets were compacted";
  EXPECT_LT(bp_cluster_get_body_length(c), 1024u) << "the body shrank from its full 1 KiB";
  In(c);
}

// No entry is made in copies_, so find_copy answers 0 and repair ends without an error. The
// failure the caller gets is that of the second read.
TEST_F(Repair, WithoutACopyTheReadFailsAndTheIndexIsPointedAtTheDamagedCluster) {
  Bytes data = vvtest::Letters(120, 6);
  Bytes hash = Store(1, data);
  Damage(1, hash);
  Bytes out(120);
  std::vector<bp_retrieve_blocklet> records = {Record(1, hash, out.data(), 120)};
  Failure f = Retrieve(1, records);
  EXPECT_EQ(f.code, BP_ERR_CORRUPT) << Joined(f);
  ASSERT_EQ(copies_.pointed.size(), 1u);
  EXPECT_EQ(copies_.pointed[0].first, hash);
  EXPECT_EQ(copies_.pointed[0].second, 1u);
  const uint32_t flags = Flags(1, hash);
  // Both flags matter together: the blocklet stays marked as lost, yet is no longer skipped by the
  // index, so a later store of the same data can find it and fill it in.
  EXPECT_NE(flags & BLOCKLET_CORRUPT, 0u);
  EXPECT_EQ(flags & BLOCKLET_NOT_INDEXED, 0u);
  EXPECT_EQ(log_.count("Repaired"), 0u);
}

// Calls the repair three times on one cluster, each time with a different set of damaged
// blocklets: none in use, then two with a copy for one of them, then the remaining one with a
// copy.
TEST_F(Repair, StatusTellsWhetherAllSomeOrNoneWereRepaired) {
  Bytes a = vvtest::Letters(100, 7), b = vvtest::Letters(110, 8), c = vvtest::Letters(70, 9);
  Bytes ha = Store(1, a), hb = Store(1, b), hc = Store(1, c, 0);
  Store(2, a);
  copies_.copies[ha] = 2;
  copies_.copies[hc] = 2;

  // Broken but unreferenced: nothing to repair, nobody asked.
  MarkCorrupt(1, hc);
  // A value that is no status, so the check shows that the call wrote one even with nothing to
  // repair.
  uint32_t status = 99;
  ASSERT_EQ(Joined(Take(bp_repair_cluster(pool_, view_, 1, &status, log_.log()))), "");
  EXPECT_EQ(status, BP_REPAIR_NONE);
  EXPECT_TRUE(copies_.asked.empty());

  MarkCorrupt(1, ha);
  MarkCorrupt(1, hb);
  ASSERT_EQ(Joined(Take(bp_repair_cluster(pool_, view_, 1, &status, log_.log()))), "");
  // One of two was repaired. Only hb is pointed at the cluster, as ha has its data back by the
  // time of the second listing.
  EXPECT_EQ(status, BP_REPAIR_SOME);
  EXPECT_EQ(log_.count("Repaired some blocklets in cluster 1."), 1u);
  EXPECT_EQ(Flags(1, ha) & BLOCKLET_CORRUPT, 0u);
  EXPECT_NE(Flags(1, hb) & BLOCKLET_CORRUPT, 0u);
  ASSERT_EQ(copies_.pointed.size(), 1u);
  EXPECT_EQ(copies_.pointed[0].first, hb);

  Store(3, b);
  copies_.copies[hb] = 3;
  ASSERT_EQ(Joined(Take(bp_repair_cluster(pool_, view_, 1, &status, log_.log()))), "");
  // One of one: ha is healthy by now and hc, still flagged but unreferenced, does not count
  // against the result.
  EXPECT_EQ(status, BP_REPAIR_ALL);
  EXPECT_EQ(Flags(1, hb) & BLOCKLET_CORRUPT, 0u);
}

// Offers 60 bytes for a blocklet of 100. The call must return no error and leave the blocklet
// alone, as a copy that does not match is logged and passed over.
TEST_F(Repair, ACopyOfAnotherLengthIsNotWritten) {
  Bytes data = vvtest::Letters(100, 10);
  Bytes hash = Store(1, data);
  // Starts as true so that the final check shows the function resets it on its own.
  bool repaired = true;
  Bytes shorter(60, 'x');
  ASSERT_EQ(Joined(Take(bp_repair_cluster_blocklet(view_, 1, hash.data(), shorter.data(), 60, &repaired,
                                                   log_.log()))),
            "");
  EXPECT_FALSE(repaired);
}

// ---- What a read tells the parsed blocklet ----

TEST(RepairParsed, UpdateFromTheReadSlot) {
  pooltest::Init();
  struct Case {
    const char* name;
    uint64_t version;
    uint64_t subversion;
    int64_t function;
    uint32_t slot_flags;
    bool compressed;
    uint32_t expected;
  };
  // Incompressible (0x8) unless the slot lacks 0x10000 and a plain blocklet
  // says nothing (new pool, coder 0/6/11, or stored compressed or skipped).
  const std::vector<Case> cases = {
      {"new pool, plain", 115, 2, 7, 0, false, 0},
      {"old pool, plain", 115, 1, 7, 0, false, 0x8},
      {"old pool, coder 6", 110, 0, 6, 0, false, 0},
      {"old pool, coder 11", 110, 0, 11, 0, false, 0},
      {"old pool, skipped compression", 110, 0, 7, 0x100, false, 0},
      {"old pool, compressed", 110, 0, 7, 0x20, true, 0x4},
      {"marked incompressible", 130, 18, 7, 0x10000, false, 0x8},
      {"compressed on a new pool", 130, 18, 7, 0x20, true, 0x4},
  };
  for (const Case& c : cases) {
    bp_settings_t* s = vvtest::TinySettings();
    bp_settings_header header = bp_settings_get_header(s);
    header.version = c.version;
    header.subversion = c.subversion;
    bp_settings_set_header(s, header);
    // The same setting number that the code under test reads; the function of each case goes in
    // under it.
    bp_settings_set_int(s, 5, c.function);
    bp_cluster_data_request slot{};
    slot.flags = c.slot_flags;
    slot.compressed = c.compressed;
    slot.length = 33;
    bp_parsed_blocklet parsed{};
    // A flag that the function has no business with. It must survive, which shows that flags are
    // added to the existing ones and do not replace them.
    parsed.flags = 0x2;
    bp_retrieve_blocklets_update_parsed(&parsed, &slot, s);
    EXPECT_EQ(parsed.flags, c.expected | 0x2) << c.name;
    if (c.compressed) {
      EXPECT_EQ(parsed.compressed_length, 33u) << c.name;
    }
    bp_settings_destroy(s);
  }
}

}  // namespace
