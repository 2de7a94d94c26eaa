// Verification: the action word's refusals, names and progress lists from
// hand-written tables, and runs on a real pool whose files are damaged by
// hand (a flipped body byte with and without a second copy, a lost and a
// stale index entry, wrong counters, an unclean end).
#include "revireraz/lib/verify/bp_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/verify/bp_verify_stats.h"
#include "revireraz/lib/verify/bp_verify_test_util.h"
#include "revireraz/lib/verify/bp_verify_work.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_test_util.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_ports.h"

namespace {

using pooltest::Joined;
using vvtest::Failure;
using vvtest::Take;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// ---- Tables ---------------------------------------------------------------------

// The library's packages (error stacks among them) start once.
class Environment : public ::testing::Environment {
  void SetUp() override { pooltest::Init(); }
};
// GoogleTest takes ownership of the environment and runs its SetUp once before the tests; the
// variable exists only so that the registration happens while statics are set up.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

TEST(VerifyTables, ActionWordsAndTheirRefusals) {
  // clusters says whether a cluster list comes with the word; code 0 with an empty text means the
  // word is accepted.
  struct Case {
    uint32_t actions;
    bool clusters;
    int32_t code;
    const char* text;
  };
  // The 0x10 and 0x20 steps are accepted alone and in the full depth 0x7F but not in the other
  // mixes here: 0x30 would run neither, and 0x5F, which is 0x4F plus 0x10, would skip 0x10. A
  // cluster list is fine with 0x4000 and refused with 0x10000.
  const Case cases[] = {
      {0, false, 0, ""},
      {0x47, false, 0, ""},
      {0x4F, false, 0, ""},
      {0x7F, false, 0, ""},
      {0x10, false, 0, ""},
      {0x20, true, 0, ""},
      {0x200, false, 0, ""},
      {0x81, false, 0, ""},
      {0xFFF, false, 8, "Verify actions 0xfff would skip Index Cluster References, Blocklet References, Repopulate "
                        "Index; give it alone or use the Full depth."},
      {0x4000, true, 0, ""},
      {0x10000, false, 0, ""},
      {0x8000, false, 8, "Unknown verify actions."},
      {0x20000, false, 8, "Unknown verify actions."},
      {0x14000, false, 8, "RCVOL resume and normal actions should not both be set."},
      {0x10000, true, 8, "Cluster list not allowed when resuming RCVOL."},
      {0x30, false, 8, "Verify actions 0x30 would run none of their steps; give one at a time."},
      {0x21, false, 8, "Verify actions 0x21 would skip Blocklet References; give it alone or use the Full depth."},
      {0x4F | 0x10, false, 8,
       "Verify actions 0x5f would skip Index Cluster References; give it alone or use the Full depth."},
  };
  for (const Case& c : cases) {
    Failure f = Take(bp_verify_check_actions(c.actions, c.clusters));
    EXPECT_EQ(f.code, c.code) << std::hex << c.actions;
    EXPECT_EQ(Joined(f), c.text) << std::hex << c.actions;
  }
  EXPECT_TRUE(bp_verify_actions_valid(0));
  // 0x17FFF is every known bit at once, 0x7FFF and 0x10000 without 0x8000. This check looks at the
  // bits only; a valid word can still be refused above, as 0x14000 is.
  EXPECT_TRUE(bp_verify_actions_valid(0x17FFF));
  EXPECT_FALSE(bp_verify_actions_valid(0x8000));
  // The cluster actions stand alone: 4096 and 8192 pass, but 4097 mixes in 0x1 and 0x3000 is both
  // together.
  EXPECT_TRUE(bp_verify_cluster_actions_valid(4096));
  EXPECT_TRUE(bp_verify_cluster_actions_valid(8192));
  EXPECT_FALSE(bp_verify_cluster_actions_valid(4097));
  EXPECT_FALSE(bp_verify_cluster_actions_valid(0x3000));
}

TEST(VerifyTables, Names) {
  const std::pair<uint32_t, const char*> actions[] = {
      {0x1, "Clusters"},
      {0x2, "BLOB Index"},
      {0x4, "BLOB Data"},
      {0x8, "Index Blocklet References"},
      {0x10, "Index Cluster References"},
      {0x20, "Blocklet References"},
      {0x40, "Cluster Table"},
      {0x80, "Clusters (fast)"},
      {0x100, "Index (fast)"},
      {0x200, "Repopulate Index"},
      {0x400, "BLOB Data (fast)"},
      {0x800, "Statistics"},
      {0x1000, "Cluster"},
      {0x2000, "Cluster (fast)"},
      {0x4000, "Blocklet References Online"},
      {0x10000, "Blocklet References Online (resume)"},
  };
  for (const auto& [bit, name] : actions) EXPECT_STREQ(bp_verify_action_name(bit), name);
  EXPECT_EQ(bp_verify_action_name(0x8000), nullptr);
  // A name belongs to a single bit, so 0x3 has none even though 0x1 and 0x2 do.
  EXPECT_EQ(bp_verify_action_name(0x3), nullptr);
  EXPECT_STREQ(bp_verify_depth_name(0x47), "Data");
  EXPECT_STREQ(bp_verify_depth_name(0x4F), "Index");
  EXPECT_STREQ(bp_verify_depth_name(0x7F), "Full");
  // Depth names match the whole word: 0x7E is the full depth without 0x1 and has no name.
  EXPECT_EQ(bp_verify_depth_name(0x7E), nullptr);
  const std::pair<uint32_t, const char*> statuses[] = {{0, "OK"}, {1, "Corrupt"}, {2, "Error"}};
  for (const auto& [status, name] : statuses) {
    char value[128];
    EXPECT_EQ(Joined(Take(bp_verify_status_name(&status, value))), "");
    EXPECT_STREQ(value, name);
  }
  const uint32_t requested = 3;
  char value[128];
  // A status without a name is an error, yet the buffer is still filled, so value can be shown
  // either way.
  Failure f = Take(bp_verify_status_name(&requested, value));
  EXPECT_EQ(f.code, -1);
  EXPECT_EQ(Joined(f), "Unknown Verify Status.");
  EXPECT_STREQ(value, "Unavailable");
}

TEST(VerifyTables, ErrorRanking) {
  struct Case {
    int32_t first, second;  // 0: none
    int32_t kept;
    const char* line;
  };
  // Codes 5 and 6 rank below every other; between equals the first stays.
  const Case cases[] = {
      {0, 0, 0, ""},      {0, 6, 6, "second"},  {6, 0, 6, "first"},   {6, 5, 6, "first"},
      {5, 6, 5, "first"}, {6, 8, 8, "second"},  {5, 10017, 10017, "second"},
      {8, 6, 8, "first"}, {8, 10017, 8, "first"}, {10009, 7, 10009, "first"},
  };
  for (const Case& c : cases) {
    error_stack* a = c.first ? errstack_create(c.first, "first") : nullptr;
    error_stack* b = c.second ? errstack_create(c.second, "second") : nullptr;
    Failure f = Take(bp_verify_merge_errors(a, b));
    EXPECT_EQ(f.code, c.kept) << c.first << " " << c.second;
    EXPECT_EQ(Joined(f), c.line) << c.first << " " << c.second;
  }
}

TEST(VerifyTables, ProgressLists) {
  struct Case {
    // step is the action bit of the running step, apart from 0 before the first step and 5 for the
    // statistics.
    uint32_t actions, step;
    const char *completed, *pending, *current;
  };
  // Statistics come right after BLOB Data, ahead of the index steps, as the 0x7F line shows; in
  // these cases they are listed only with both 0x1 and 0x4 in the word. With 0x47 at step 4,
  // Clusters and BLOB Index are done and Statistics still to come.
  const Case cases[] = {
      {0x47, 0, "", "Clusters, BLOB Index, BLOB Data, Statistics", "Initialising"},
      {0x47, 1, "", "BLOB Index, BLOB Data, Statistics", "Clusters"},
      {0x47, 4, "Clusters, BLOB Index", "Statistics", "BLOB Data"},
      {0x47, 5, "Clusters, BLOB Index, BLOB Data", "", "Statistics"},
      {0x7F, 16, "Clusters, BLOB Index, BLOB Data, Statistics, Index Blocklet References", "Blocklet References",
       "Index Cluster References"},
      {0x4, 4, "", "", "BLOB Data"},
      {0x1, 1, "", "", "Clusters"},  // no statistics without BLOB Data
      {0x40, 64, "", "", ""},        // the table pass has no list entry
      {0x10000, 0x10000, "", "", "Blocklet References Online"},
      {0x4001, 0x4000, "Clusters", "", "Blocklet References Online"},
      {0, 0, "", "", "Initialising"},
  };
  for (const Case& c : cases) {
    const bp_verify_progress_lists l = bp_verify_progress(c.actions, c.step);
    EXPECT_EQ(l.completed, c.completed) << std::hex << c.actions << " " << c.step;
    EXPECT_EQ(l.pending, c.pending) << std::hex << c.actions << " " << c.step;
    EXPECT_EQ(l.current, c.current) << std::hex << c.actions << " " << c.step;
  }
}

TEST(VerifyTables, TheCorrectedStatistics) {
  const std::vector<uint32_t>& ids = bp_verify_corrected_statistics();
  EXPECT_EQ(ids.size(), 333u);
  EXPECT_EQ(ids.front(), static_cast<uint32_t>(BP_STAT_INPUT_BYTES));
  // Disk usage is the 28th of the single counters, and the last array of 16 ends at its first id
  // plus 15.
  EXPECT_EQ(ids[27], static_cast<uint32_t>(BP_STAT_DISK));
  EXPECT_EQ(ids.back(), static_cast<uint32_t>(BP_STAT_CLUSTER_USAGE_SERIALSED) + 15);
  // This counter's name resembles the corrected BP_STAT_CLUSTER_USAGE_REFERENCED array, but the
  // correction must leave it alone.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<uint32_t>(BP_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT)),
            0);
}

// N + P - S: what changed during the recount survives it.
TEST(VerifyTables, TheCorrectionKeepsChangesMadeMeanwhile) {
  pooltest::Init();
  vvtest::LogCapture log;
  bp_statistics_t* p = bp_statistics_create();
  bp_statistics_set(p, nullptr, BP_STAT_DATA_BYTES, 1000);
  bp_statistics_set(p, nullptr, BP_STAT_INPUT_BLOBS, 5);
  // The snapshot comes before the adds below. Taken after them it would already hold the 50, and
  // the store would be missing from the result: 700 + 1050 - 1050 = 700.
  bp_statistics_t* s = bp_verify_statistics_snapshot(p);
  bp_statistics_t* n = bp_statistics_create();
  bp_statistics_set(n, nullptr, BP_STAT_DATA_BYTES, 700);  // the recount
  bp_statistics_set(n, nullptr, BP_STAT_INPUT_BLOBS, 5);
  bp_statistics_add(p, nullptr, BP_STAT_DATA_BYTES, 50);   // a store meanwhile
  bp_statistics_add(p, nullptr, BP_STAT_INPUT_BLOBS, 1);
  uint64_t fixed = 0;
  // 700 + 1050 - 1000 = 750 for the bytes, and 5 + 6 - 5 = 6 for the BLOBs. The latter equals the
  // live value, so only one counter is reported as fixed.
  bp_verify_statistics_fix(log.log(), s, p, n, &fixed);
  EXPECT_EQ(bp_statistics_get(p, BP_STAT_DATA_BYTES), 750);
  EXPECT_EQ(bp_statistics_get(p, BP_STAT_INPUT_BLOBS), 6);
  EXPECT_EQ(fixed, 1u);
  EXPECT_EQ(log.count("Statistic BP_STAT_DATA_BYTES was 1050 should be 750. Fixed."), 1u);
  EXPECT_EQ(log.count("1 statistics were incorrect. Fixed."), 1u);
  for (bp_statistics_t* x : {p, s, n}) bp_statistics_destroy(x);
}

// ---- Runs on a real pool ---------------------------------------------------------------

using verifytest::Data;
using verifytest::FlipByte;

// Gives each test a new pool, opened, with a transaction t_ on it. Tests that work without a
// transaction call End themselves and Begin again.
class VerifyPool : public pooltest::PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    pooltest::SettingsPtr settings(bp_settings_create());
    // SetUp runs on the finished object, so a derived fixture's Tune is the one called; it changes
    // the settings before the pool is created from them.
    Tune(settings.get());
    ASSERT_EQ(Joined(Create(settings.get())), "");
    pool_ = NewPool();
    ASSERT_EQ(Joined(Open(pool_)), "");
    Begin();
  }
  virtual void Tune(bp_settings_t*) {}
  void TearDown() override {
    // The transaction was made on pool_, so it ends before the base fixture tears down.
    End();
    PoolFixture::TearDown();
  }
  void Begin() { ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t_))), ""); }
  // Does nothing without a transaction, so that TearDown may follow a test that has already ended
  // its own.
  void End() {
    if (t_ != nullptr) {
      EXPECT_EQ(Joined(Take(bp_transaction_destroy(t_, log_.log()))), "");
    }
    t_ = nullptr;
  }
  // Closes the pool, lets damage run on its files, opens it again.
  void Reopen(const std::function<void()>& damage = {}) {
    // The files are changed while the pool is closed, so no copy kept in memory by the open pool
    // can hide the damage. The transaction ends first, which means a cluster view fetched from t_
    // earlier has to be fetched again. pool_ itself stays the same.
    End();
    ASSERT_EQ(Joined(Close(pool_)), "");
    if (damage) damage();
    ASSERT_EQ(Joined(Open(pool_)), "");
    Begin();
  }
  Bytes Store(const Bytes& data) {
    bp::StreamBlobSession* stream = nullptr;
    // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has a result.
    EXPECT_EQ(Joined(Take(bp_revireraz_stream_session(t_, &stream))), "");
    std::unique_ptr<bp::StoreStream> store;
    EXPECT_EQ(Joined(Take(stream->create_store(log_.log(), bp_store_options{}, bp_store_flags{}, nullptr, &store))),
              "");
    EXPECT_EQ(Joined(Take(store->write(log_.log(), data.data(), data.size()))), "");
    // The buffer takes its size from the pool's tag width before finish fills it in.
    Bytes tag(bp_revireraz_get_tag_width(pool_));
    EXPECT_EQ(Joined(Take(store->finish(log_.log(), tag.data(), tag.size()))), "");
    return tag;
  }
  // The BLOB's bytes, or the failure's code.
  Failure Read(const Bytes& tag, Bytes* out) {
    bp::StreamBlobSession* stream = nullptr;
    EXPECT_EQ(Joined(Take(bp_revireraz_stream_session(t_, &stream))), "");
    std::unique_ptr<bp::RetrieveStream> retrieve;
    Failure f = Take(stream->open_retrieve(log_.log(), tag.data(), tag.size(), 0, nullptr, &retrieve));
    // On a failed open *out stays as it was.
    if (f.code != 0) return f;
    out->assign(retrieve->length(), 0);
    uint64_t at = 0;
    // A read may give fewer bytes than asked for, so the loop goes on from at; a read of 0 bytes
    // ends it, or it would go round for ever.
    while (at < out->size()) {
      uint64_t got = 0;
      f = Take(retrieve->read(log_.log(), out->data() + at, out->size() - at, &got));
      if (f.code != 0 || got == 0) break;
      at += got;
    }
    // finish runs after a failed read too, but the read's failure is the one returned.
    Failure finished = Take(retrieve->finish(log_.log()));
    return f.code != 0 ? f : finished;
  }
  uint32_t BlobFlags(const Bytes& tag) {
    uint32_t references = 0, attributes[4] = {};
    uint64_t length = 0;
    int64_t location = 0;
    EXPECT_EQ(Joined(Take(bp_revireraz_query_blob(t_, tag.data(), tag.size(), &references, &length, attributes,
                                                  &location))),
              "");
    // The first attribute word holds the flags; the tests look at its bit 0, the possibly corrupt
    // mark.
    return attributes[0];
  }
  Failure Run(uint32_t actions, uint32_t* status) {
    return Take(bp_verify_run(t_, log_.log(), actions, false, nullptr, status));
  }
  std::string BiggestBody() { return verifytest::BiggestBody(Path("clusters")); }
  bp_states* States() { return bp_revireraz_get_states(pool_); }
  bp_statistics_t* Stats() { return bp_revireraz_get_statistics(pool_); }

  bp_revireraz* pool_ = nullptr;
  bp_transaction* t_ = nullptr;
};

// Which passes a word runs, what it corrects and whether it clears the
// unclean mark: the order's table.
TEST_F(VerifyPool, WhatEachActionWordRuns) {
  for (uint32_t i = 0; i < 3; ++i) Store(Data(i + 1, 200000));
  struct Case {
    uint32_t actions;
    bool table, fast, full, blobs, fixes_stats, clears_unclean;
  };
  // The statistics are corrected only when the full cluster pass and the BLOB pass both run (0x5,
  // 0x47). The unclean mark goes with either cluster pass plus the BLOB pass, so 0x84 clears it
  // without touching the statistics. In 0x81 the full pass replaces the fast one.
  const Case cases[] = {
      {0x0, false, false, false, false, false, false},   {0x40, true, false, false, false, false, false},
      {0x80, false, true, false, false, false, false},   {0x81, false, false, true, false, false, false},
      {0x1, false, false, true, false, false, false},    {0x4, false, false, false, true, false, false},
      {0x5, false, false, true, true, true, true},       {0x84, false, true, false, true, false, true},
      {0x47, false, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    log_.clear();
    // The mark and the counter are both spoilt before each run, so no case can pass on what an
    // earlier one repaired. Three BLOBs are stored; 999 can only come from here.
    bp_states_set(States(), BP_STATES_UNCLEAN_SHUTDOWN, 1);
    const int64_t blobs = bp_statistics_get(Stats(), BP_STAT_DATA_BLOBS);
    bp_statistics_set(Stats(), nullptr, BP_STAT_DATA_BLOBS, 999);
    // 7 is no named status, so the 0 checked below must have been written by this run.
    uint32_t status = 7;
    EXPECT_EQ(Joined(Run(c.actions, &status)), "") << std::hex << c.actions;
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(log_.count("Verifying cluster table completed"), c.table ? 1u : 0u) << std::hex << c.actions;
    EXPECT_EQ(log_.count("Verifying cluster tree (fast) completed"), c.fast ? 1u : 0u) << std::hex << c.actions;
    EXPECT_EQ(log_.count("Verifying cluster tree completed"), c.full ? 1u : 0u) << std::hex << c.actions;
    EXPECT_EQ(log_.count("Verifying BLOBs' blocklet lists completed"), c.blobs ? 1u : 0u) << std::hex << c.actions;
    EXPECT_EQ(bp_statistics_get(Stats(), BP_STAT_DATA_BLOBS), c.fixes_stats ? 3 : 999) << std::hex << c.actions;
    EXPECT_EQ(bp_states_get(States(), BP_STATES_UNCLEAN_SHUTDOWN), c.clears_unclean ? 0u : 1u)
        << std::hex << c.actions;
    EXPECT_EQ(log_.count("Verify complete."), 1u);
    bp_statistics_set(Stats(), nullptr, BP_STAT_DATA_BLOBS, blobs);
  }
  // A refused word runs nothing and says why.
  uint32_t status = 0;
  // A refusal fails with the check's code 8, sets the status to 2 and adds its own line at the end
  // of the error.
  Failure f = Run(0x30, &status);
  EXPECT_EQ(f.code, 8);
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(f.lines.back(), "Error verifying the repository.");
}

TEST_F(VerifyPool, AFlippedBodyByteWithoutACopyMarksTheBlobAndReadsFail) {
  const Bytes data = Data(7, 300000);
  const Bytes tag = Store(data);
  const Bytes other = Store(Data(8, 100));
  std::string body;
  Reopen([&] {
    body = BiggestBody();
    ASSERT_FALSE(body.empty());
    FlipByte(body, fs::file_size(body) / 2);
  });
  uint32_t status = 0;
  EXPECT_EQ(Joined(Run(BP_VERIFY_DEPTH_DATA, &status)), "");
  EXPECT_EQ(status, BP_VERIFY_STATUS_CORRUPT);
  EXPECT_EQ(BlobFlags(tag) & 1, 1u) << "Possibly Corrupt";
  EXPECT_GE(log_.count("stays corrupt"), 1u);
  Bytes back;
  EXPECT_EQ(Read(tag, &back).code, BP_ERR_CORRUPT) << "never wrong bytes";
  // Preset to true, so that false can only come from the call.
  bool good = true;
  EXPECT_EQ(Joined(Take(bp_verify_blob(t_, log_.log(), tag.data(), static_cast<uint32_t>(tag.size()), &good))), "");
  EXPECT_FALSE(good);
  // A tag one byte short is refused before any work.
  Failure f = Take(bp_verify_blob(t_, log_.log(), tag.data(), static_cast<uint32_t>(tag.size() - 1), &good));
  EXPECT_EQ(f.code, BP_ERR_TAG_LENGTH);
  // The unclean mark stays while the data is damaged? No: the run
  // completed; damage is the status, not a failure.
  EXPECT_EQ(bp_states_get(States(), BP_STATES_UNCLEAN_SHUTDOWN), 0u);
}

TEST_F(VerifyPool, AFlippedBodyByteIsRepairedFromASecondCopy) {
  const Bytes data = Data(9, 150000);
  const Bytes tag = Store(data);
  // A second copy of every blocklet of the first cluster, in another
  // cluster, with its index entry: as a store that missed the index leaves.
  bp_cluster_view* view = bp_transaction_get_cluster_view(t_);
  // The view and the index are used directly here, so the test opens an operation of its own and
  // ends it before the pool is closed.
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t_, log_.log(), 1, 0, false))), "");
  bp_cluster* first = nullptr;
  ASSERT_EQ(Joined(Take(bp_cluster_view_check_out(view, log_.log(), 1, BP_CHECK_OUT_COMPLETE, &first))), "");
  ASSERT_NE(first, nullptr);
  std::vector<std::pair<Bytes, Bytes>> copies;  // hash, data
  const uint64_t width = bp_revireraz_get_hash_width(pool_);
  for (uint32_t n = 0; n < bp_cluster_get_blocklet_count(first); ++n) {
    const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(first, n);
    bp_cluster_data_request r{};
    // Hashes are copied while the cluster is still checked out and used after it has gone back.
    Bytes hash(info.hash, info.hash + width);
    copies.push_back({hash, {}});
    (void)r;
  }
  ASSERT_EQ(Joined(Take(bp_cluster_view_check_in(view, first, false))), "");
  for (auto& [hash, bytes] : copies) {
    uint64_t word = 0;
    // The first 8 bytes of the hash pick out the blocklet in cluster 1; memcpy avoids an unaligned
    // read.
    std::memcpy(&word, hash.data(), 8);
    ASSERT_EQ(Joined(Take(bp_compare_blocklets_read_data(view, log_.log(), 1, word, &bytes))), "");
  }
  bp_index* index = bp_revireraz_get_index(pool_);
  for (const auto& [hash, bytes] : copies) {
    bp_cluster* c = nullptr;
    bool duplicate = false;
    ASSERT_EQ(Joined(Take(bp_cluster_view_check_out_for_store(view, log_.log(), hash.data(), false, &c, &duplicate))),
              "");
    ASSERT_NE(c, nullptr);
    // A copy put into cluster 1 would sit in the very file that gets damaged below, next to its
    // original.
    ASSERT_NE(bp_cluster_get_number(c), 1u);
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                        static_cast<uint32_t>(bytes.size()), hash.data(), 0, 1, nullptr));
    // The number is read before the check-in, after which c is no longer used; the index entry is
    // made last, when the cluster already holds the blocklet.
    const uint32_t number = bp_cluster_get_number(c);
    ASSERT_EQ(Joined(Take(bp_cluster_view_check_in(view, c, false))), "");
    bp_cycle_lock lock{};
    // The cycle is locked by the blocklet's hash and freed within the same turn, so this loop
    // holds one lock at a time.
    ASSERT_EQ(Joined(Take(bp_index_lock_cycle(index, log_.log(), hash.data(), &lock))), "");
    EXPECT_EQ(Joined(Take(bp_index_update_entry(index, log_.log(), &lock, number, hash.data()))), "");
    bp_index_unlock_cycle(index, log_.log(), &lock);
  }
  // Written out before the operation ends, since the repair after the reopen has only the files to
  // go by.
  ASSERT_EQ(Joined(Take(bp_cluster_view_flush(view, log_.log()))), "");
  bp_transaction_end_operation(t_);
  Reopen([&] {
    // Cluster 1's body: the file of the stored data, not the copies'.
    std::string body;
    // Cluster 1's body is found by its number in the file name. Picking the biggest file could hit
    // the copies, which hold the same data, so that is only the fallback.
    for (const auto& e : fs::recursive_directory_iterator(Path("clusters")))
      if (e.is_regular_file() && e.path().filename().string().find("00000001") != std::string::npos)
        body = e.path().string();
    if (body.empty()) body = BiggestBody();
    ASSERT_FALSE(body.empty());
    FlipByte(body, fs::file_size(body) / 2);
  });
  uint32_t status = 7;
  EXPECT_EQ(Joined(Run(BP_VERIFY_DEPTH_DATA, &status)), "");
  // Damage that was wholly repaired leaves the status at OK, in contrast to the test before, where
  // the flipped byte has no second copy.
  EXPECT_EQ(status, BP_VERIFY_STATUS_OK);
  EXPECT_GE(log_.count("Repaired all referenced blocklets in cluster"), 1u);
  EXPECT_EQ(BlobFlags(tag) & 1, 0u);
  Bytes back;
  EXPECT_EQ(Joined(Read(tag, &back)), "");
  EXPECT_TRUE(back == data);
}

TEST_F(VerifyPool, ALostIndexEntryIsRelinkedAndAStaleOneCleared) {
  const Bytes tag = Store(Data(11, 120000));
  bp_cluster_view* view = bp_transaction_get_cluster_view(t_);
  bp_index* index = bp_revireraz_get_index(pool_);
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t_, log_.log(), 1, 0, false))), "");
  bp_cluster* c = nullptr;
  ASSERT_EQ(Joined(Take(bp_cluster_view_check_out(view, log_.log(), 1, 0, &c))), "");
  ASSERT_NE(c, nullptr);
  const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, 0);
  const Bytes hash(info.hash, info.hash + bp_revireraz_get_hash_width(pool_));
  ASSERT_EQ(Joined(Take(bp_cluster_view_check_in(view, c, false))), "");
  Bytes stranger = hash;
  // XOR with a non-zero value always changes a byte, so this hash differs from the one copied
  // above, and its entry will lead to cluster 1 without a matching blocklet there.
  stranger[0] ^= 0xFF;
  stranger[3] ^= 0x77;
  bp_cycle_lock lock{};
  ASSERT_EQ(Joined(Take(bp_index_lock_cycle(index, log_.log(), hash.data(), &lock))), "");
  EXPECT_EQ(Joined(Take(bp_index_delete_entry(index, log_.log(), &lock, hash.data(), 1))), "");
  // Unlocked before the next lock, which reuses the same variable and may fall on the same cycle.
  bp_index_unlock_cycle(index, log_.log(), &lock);
  ASSERT_EQ(Joined(Take(bp_index_lock_cycle(index, log_.log(), stranger.data(), &lock))), "");
  EXPECT_EQ(Joined(Take(bp_index_add_entry(index, log_.log(), &lock, 1, stranger.data()))), "");
  bp_index_unlock_cycle(index, log_.log(), &lock);
  bp_transaction_end_operation(t_);

  uint32_t status = 7;
  // Index (fast) alone fixes the cycles only: neither link is looked at.
  const int64_t runs = bp_statistics_get(Stats(), BP_STAT_OP_VERIFY_COUNT);
  log_.clear();
  EXPECT_EQ(Joined(Run(BP_VERIFY_INDEX_FAST, &status)), "");
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(log_.count("Verifying index completed"), 1u);
  EXPECT_EQ(log_.count("Verifying cluster header links"), 0u);
  EXPECT_EQ(log_.count("Verifying index entry links"), 0u);
  EXPECT_EQ(log_.count("Fixed."), 0u);
  EXPECT_EQ(bp_statistics_get(Stats(), BP_STAT_OP_VERIFY_COUNT), runs + 1);

  // The first action goes from the clusters to the index and finds the deleted entry; the second
  // goes from the index entries to the clusters and finds the invented one.
  EXPECT_EQ(Joined(Run(BP_VERIFY_INDEX_BLOCKLET_REFERENCES, &status)), "");
  EXPECT_EQ(log_.count("Index missing links to cluster 1. Fixed."), 1u);
  EXPECT_EQ(Joined(Run(BP_VERIFY_INDEX_CLUSTER_REFERENCES, &status)), "");
  EXPECT_EQ(log_.count("contained bad links. Fixed."), 1u);
  // A second pass finds nothing more to fix.
  log_.clear();
  EXPECT_EQ(Joined(Run(BP_VERIFY_INDEX_BLOCKLET_REFERENCES, &status)), "");
  EXPECT_EQ(Joined(Run(BP_VERIFY_INDEX_CLUSTER_REFERENCES, &status)), "");
  EXPECT_EQ(log_.count("Fixed."), 0u);
  (void)tag;
}

// Repopulate Index refuses an index that holds entries; an emptied one
// gets back every entry, and the links check then finds none missing.
TEST_F(VerifyPool, AnEmptiedIndexIsRepopulated) {
  const Bytes data = Data(12, 300000);
  const Bytes tag = Store(data);
  bp_index* index = bp_revireraz_get_index(pool_);
  const uint64_t entries = bp_index_get_entry_count(index);
  ASSERT_GT(entries, 0u);
  uint32_t status = 7;
  Failure f = Run(BP_VERIFY_REPOPULATE_INDEX, &status);
  EXPECT_EQ(f.code, 7);
  EXPECT_EQ(status, 2u);
  EXPECT_NE(Joined(f).find("This operation can only repopulate an empty index."), std::string::npos) << Joined(f);

  // Every blocklet's entry of every cluster goes.
  bp_cluster_view* view = bp_transaction_get_cluster_view(t_);
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t_, log_.log(), 1, 0, false))), "");
  const uint64_t width = bp_revireraz_get_hash_width(pool_);
  // Cluster numbers start at 1 and the highest is included; a number without a cluster gives null
  // and is skipped.
  for (uint32_t n = 1; n <= bp_cluster_view_get_highest_cluster_number(view); ++n) {
    bp_cluster* c = nullptr;
    ASSERT_EQ(Joined(Take(bp_cluster_view_check_out(view, log_.log(), n, 0, &c))), "");
    if (c == nullptr) continue;
    // All hashes are copied and the cluster is checked in before the index is touched, so no
    // cluster is held while a cycle is locked.
    std::vector<Bytes> hashes;
    for (uint32_t b = 0; b < bp_cluster_get_blocklet_count(c); ++b) {
      const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, b);
      hashes.emplace_back(info.hash, info.hash + width);
    }
    ASSERT_EQ(Joined(Take(bp_cluster_view_check_in(view, c, false))), "");
    for (const Bytes& hash : hashes) {
      bp_cycle_lock lock{};
      ASSERT_EQ(Joined(Take(bp_index_lock_cycle(index, log_.log(), hash.data(), &lock))), "");
      // The delete names the cluster as well as the hash. Not found is accepted, for a blocklet
      // that has no entry leading to cluster n, and the unlock comes before the check so that it
      // happens in either case.
      Failure gone = Take(bp_index_delete_entry(index, log_.log(), &lock, hash.data(), n));
      bp_index_unlock_cycle(index, log_.log(), &lock);
      EXPECT_TRUE(gone.code == 0 || gone.code == BP_ERR_NOT_FOUND) << Joined(gone);
    }
  }
  bp_transaction_end_operation(t_);
  // The repopulate below would be refused if a single entry were left.
  ASSERT_EQ(bp_index_get_entry_count(index), 0u);

  EXPECT_EQ(Joined(Run(BP_VERIFY_REPOPULATE_INDEX, &status)), "");
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(bp_index_get_entry_count(index), entries);
  log_.clear();
  EXPECT_EQ(Joined(Run(BP_VERIFY_INDEX_BLOCKLET_REFERENCES, &status)), "");
  EXPECT_EQ(log_.count("Index missing links"), 0u);
  Bytes back;
  EXPECT_EQ(Joined(Read(tag, &back)), "");
  EXPECT_TRUE(back == data);
}

// Whether Index Blocklet References runs the cluster header links check:
// the index's completeness against IndexMaxSize.
class VerifyPoolWithIndexLimit : public VerifyPool {
  // Setting 20 is given 2^30, so the index size of the pool created from these settings is no
  // longer unlimited.
  void Tune(bp_settings_t* s) override { bp_settings_set_int(s, 20, int64_t{1} << 30); }
};
// run is passed in as a function because Run is a protected member of the fixture, out of reach of
// a free function.
void IndexMessages(bp_revireraz* pool, bool limited, vvtest::LogCapture* log,
                   const std::function<Failure(uint32_t, uint32_t*)>& run) {
  struct Case {
    bool sifted;
    const char* message;
    bool runs;
  };
  // Over both tables only the sifted index with a limit skips the check. A null message means that
  // none is looked for.
  const Case unlimited[] = {
      {false, nullptr, true},
      {true,
       "The index has been sifted but now the IndexMaxSize is Unlimited. The\ncluster links check will be performed "
       "to build the index to completeness.\nExpect missing blocklet warnings.",
       true},
  };
  const Case with_limit[] = {
      {false,
       "The cluster links check will be performed since the index has not been\nsifted, despite the IndexMaxSize "
       "setting not being Unlimited.",
       true},
      {true, "Cluster header links check skipped since index is not expected to be complete.", false},
  };
  // Both tables must keep the same length: then the condition yields an array that the loop can
  // walk, while arrays of different sizes would turn into pointers and fail to compile.
  for (const Case& c : limited ? with_limit : unlimited) {
    log->clear();
    bp_states_set(bp_revireraz_get_states(pool), BP_STATES_HAS_SIFTED_INDEX, c.sifted ? 1 : 0);
    uint32_t status = 7;
    EXPECT_EQ(Joined(run(BP_VERIFY_INDEX_BLOCKLET_REFERENCES, &status)), "");
    if (c.message) {
      EXPECT_EQ(log->count(c.message), 1u) << c.sifted << " " << limited;
    }
    EXPECT_EQ(log->count("Verifying cluster header links completed"), c.runs ? 1u : 0u) << c.sifted << " " << limited;
  }
}
TEST_F(VerifyPool, IndexCheckMessagesWithoutALimit) {
  Store(Data(60, 50000));
  IndexMessages(pool_, false, &log_, [&](uint32_t a, uint32_t* st) { return Run(a, st); });
}
TEST_F(VerifyPoolWithIndexLimit, IndexCheckMessagesWithALimit) {
  Store(Data(61, 50000));
  IndexMessages(pool_, true, &log_, [&](uint32_t a, uint32_t* st) { return Run(a, st); });
}

TEST_F(VerifyPool, ZeroedCountersAreRecounted) {
  for (uint32_t i = 0; i < 4; ++i) Store(Data(20 + i, 80000));
  const int64_t input = bp_statistics_get(Stats(), BP_STAT_INPUT_BYTES);
  const int64_t blocklets = bp_statistics_get(Stats(), BP_STAT_DATA_BLOCKLETS);
  // Makes sure the input counter was right to start with, as the recount is compared with it: 4
  // BLOBs of 80000 bytes make 320000.
  ASSERT_EQ(input, 4 * 80000);
  bp_statistics_set(Stats(), nullptr, BP_STAT_INPUT_BYTES, 0);
  bp_statistics_set(Stats(), nullptr, BP_STAT_DATA_BLOCKLETS, 0);
  bp_statistics_set(Stats(), nullptr, BP_STAT_DISK, 0);
  uint32_t status = 7;
  EXPECT_EQ(Joined(Run(BP_VERIFY_STATISTICS, &status)), "");
  EXPECT_EQ(bp_statistics_get(Stats(), BP_STAT_INPUT_BYTES), input);
  EXPECT_EQ(bp_statistics_get(Stats(), BP_STAT_DATA_BLOCKLETS), blocklets);
  // Disk usage is checked against half the stored bytes, 160000, and not against its earlier
  // value, which may have included files that the recount leaves out.
  EXPECT_GT(bp_statistics_get(Stats(), BP_STAT_DISK), 4 * 80000 / 2);
}

TEST_F(VerifyPool, OneClusterThroughTheWorkQueue) {
  Store(Data(30, 100000));
  uint32_t status = 7;
  // With true the call waits for the job and gives its result, 0; with false below it gives the
  // requested status instead of a result.
  EXPECT_EQ(Joined(Take(bp_verify_cluster(t_, log_.log(), BP_VERIFY_CLUSTER, 1, true, &status))), "");
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Joined(Take(bp_verify_cluster(t_, log_.log(), BP_VERIFY_CLUSTER_FAST, 1, false, &status))), "");
  EXPECT_EQ(status, BP_VERIFY_STATUS_REQUESTED);
  Failure f = Take(bp_verify_cluster(t_, log_.log(), BP_VERIFY_CLUSTER, 100000, true, &status));
  EXPECT_EQ(f.code, 8);
  EXPECT_EQ(Joined(f), "Internal reference #771A44CA.\nThe cluster is not in the revireraz.\nError verifying cluster 100000.");
  EXPECT_EQ(status, 2u);
  // 4097 is refused as in the tables above: 0x1000 with 0x1 mixed in.
  f = Take(bp_verify_cluster(t_, log_.log(), 4097, 1, true, &status));
  EXPECT_EQ(f.code, 8);
}

// A second request for the same cluster and action while the first is
// queued shares its job: both callers receive the job's one error.
TEST_F(VerifyPool, ASecondRequestForAQueuedClusterSharesItsJob) {
  Store(Data(32, 50000));
  bp_work_queue* queue = bp_revireraz_get_work_queue(pool_);
  // The queue's one worker stays in this job until released, so the
  // requests below wait in the queue together.
  struct Blocker {
    // Atomic, as the worker sets running and polls release while the test thread does the
    // opposite.
    std::atomic<bool> running{false}, release{false};
  } blocker;
  bp_work_callbacks hold{};
  // Captures nothing and gets its state through the void pointer, as a C callback does.
  hold.execute = [](void* c, bv_log*) {
    auto* b = static_cast<Blocker*>(c);
    b->running = true;
    while (!b->release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return BP_WORK_COMPLETED;
  };
  hold.progress = [](void*, uint64_t* done, uint64_t* remaining) { *done = *remaining = 0; };
  hold.compare = [](void* a, void* b) { return a == b ? 0 : 1; };
  hold.merge = [](void*, void*) { return 0; };
  hold.finish = [](void*, bv_log*, int32_t) {};
  // Waiting for running below matters: until the worker has this job, it could take the first
  // request before the second is queued, and nothing would be shared.
  const uint64_t blocking =
      bp_work_queue_add_custom_job(queue, "test", "hold the worker", BP_WORK_HIGH, &blocker, &hold, false, log_.log());
  ASSERT_NE(blocking, 0u);
  while (!blocker.running) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // A cluster beyond the pool: the job's step fails.
  error_stack* first = nullptr;
  error_stack* second = nullptr;
  const uint64_t a = bp_work_queue_add_job(
      queue, BP_WORK_VERIFY_CLUSTER, nullptr, BP_WORK_HIGH,
      bp_verify_cluster_create_for_revireraz(100000, BP_VERIFY_CLUSTER, pool_, &first), false, log_.log());
  // Same cluster and action, so the queue gives back the number of the first job, while both error
  // slots are still filled when it fails.
  const uint64_t b = bp_work_queue_add_job(
      queue, BP_WORK_VERIFY_CLUSTER, nullptr, BP_WORK_HIGH,
      bp_verify_cluster_create_for_revireraz(100000, BP_VERIFY_CLUSTER, pool_, &second), false, log_.log());
  // The other action is another job.
  error_stack* fast = nullptr;
  const uint64_t c = bp_work_queue_add_job(
      queue, BP_WORK_VERIFY_CLUSTER, nullptr, BP_WORK_HIGH,
      bp_verify_cluster_create_for_revireraz(100000, BP_VERIFY_CLUSTER_FAST, pool_, &fast), false, log_.log());
  EXPECT_NE(a, 0u);
  EXPECT_EQ(b, a);
  EXPECT_NE(c, a);
  blocker.release = true;
  // blocker lives on this function's stack, so its job has to end before the test returns.
  bp_work_queue_wait_job(queue, blocking);
  bp_work_queue_wait_job(queue, a);
  bp_work_queue_wait_job(queue, c);
  const std::string expected = "Internal reference #B9730C72.\nThe cluster is not in the revireraz.";
  for (error_stack** slot : {&first, &second, &fast}) {
    Failure f = Take(*slot);
    EXPECT_EQ(f.code, 8);
    EXPECT_EQ(Joined(f), expected);
  }
}

// A tag stored twice, cut differently, with the first blocklet of none,
// one or both instances damaged on disk: one sound instance makes the tag
// pass (the damaged one is named at Debug), none makes it corrupt. A fresh
// pool each: the damage needs the pool's one body file.
struct InstanceCase {
  bool damage_first, damage_second, good;
  const char* line;  // what the verification says of the tag, after "BLOB <tag> "
};
class VerifyInstances : public streamtest::StreamFixture, public ::testing::WithParamInterface<InstanceCase> {};
TEST_P(VerifyInstances, OneSoundInstanceMakesTheTagPass) {
  const InstanceCase& c = GetParam();
  const std::string text = "0123456789abcdefghijABCDEFGHIJklmnopqrst";
  const Bytes t = PoolTag(0x6A);
  // 40 characters cut 20 + 20 and 21 + 19, so the two first blocklets differ and damage to one
  // leaves the other instance whole.
  const std::vector<parsedtest::Piece> first = Cut(text, {20, 20});
  const std::vector<parsedtest::Piece> second = Cut(text, {21, 19});
  StoreInPool(t, first);
  StoreInPool(t, second);
  ASSERT_EQ(Instances(t).size(), 2u);
  if (c.damage_first) DamageOnDisk(first[0].cluster, first[0].hash);
  if (c.damage_second) DamageOnDisk(second[0].cluster, second[0].hash);
  log_.clear();
  // Starts as the opposite of what is expected, so that a call that leaves it alone fails the
  // test.
  bool good = !c.good;
  EXPECT_EQ(Joined(Take(bp_verify_blob(Transaction(), log_.log(), t.data(), static_cast<uint32_t>(t.size()), &good))),
            "");
  EXPECT_EQ(good, c.good);
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) hex += "6A";
  // Both messages are looked up each time: the expected one must appear once and the other not at
  // all; with a null line neither may appear.
  for (const char* line : {"has 1 corrupt instances out of 2 total.", "is corrupt."})
    EXPECT_EQ(log_.count("BLOB " + hex + " " + line), c.line != nullptr && std::strcmp(c.line, line) == 0 ? 1u : 0u)
        << line;
}
INSTANTIATE_TEST_SUITE_P(Damage, VerifyInstances,
                         ::testing::Values(InstanceCase{false, false, true, nullptr},
                                           InstanceCase{true, false, true, "has 1 corrupt instances out of 2 total."},
                                           InstanceCase{false, true, true, "has 1 corrupt instances out of 2 total."},
                                           InstanceCase{true, true, false, "is corrupt."}));

// VerifyBLOBsThreadCount 0 would leave the scrub waiting for ever: the job
// ends at its first step instead.
class VerifyPoolWithoutBlobThreads : public VerifyPool {
  void Tune(bp_settings_t* s) override { bp_settings_set_int(s, 163, 0); }
};
TEST_F(VerifyPoolWithoutBlobThreads, TheBlobScrubEnds) {
  Store(Data(31, 50000));
  bp_verify_blobs_t* entry = nullptr;
  ASSERT_EQ(Joined(Take(bp_verify_blobs_create(pool_, false, log_.log(), nullptr, &entry))), "");
  bp_work_queue* queue = bp_revireraz_get_work_queue(pool_);
  const uint64_t job = bp_work_queue_add_job(queue, BP_WORK_VERIFY_SCRUB_BLOBS_FAST, nullptr, BP_WORK_LOW, entry, false,
                                             log_.log());
  ASSERT_NE(job, 0u);
  // Coming back from this wait is the point of the test; the log line then gives the reason the
  // job ended.
  bp_work_queue_wait_job(queue, job);
  EXPECT_GE(log_.count("Verify BLOBs is off (VerifyBLOBsThreadCount is 0)."), 1u);
}

TEST_F(VerifyPool, TheOpenAfterAnUncleanEndChecksThePool) {
  const Bytes data = Data(40, 200000);
  const Bytes tag = Store(data);
  bp_states_set(States(), BP_STATES_UNCLEAN_SHUTDOWN, 1);
  // The maintenance takes the pool, not a transaction, so the fixture's own is closed first and a
  // new one begun for the read.
  End();
  EXPECT_EQ(Joined(Take(bp_verify_open_maintenance(pool_, log_.log()))), "");
  EXPECT_EQ(bp_states_get(States(), BP_STATES_UNCLEAN_SHUTDOWN), 0u);
  EXPECT_EQ(log_.count("Verify after an unclean shutdown complete."), 1u);
  Begin();
  Bytes back;
  EXPECT_EQ(Joined(Read(tag, &back)), "");
  EXPECT_TRUE(back == data);
}

// A compact-cluster setting that changed since the table was last brought
// in line: the open runs the table pass, and the state follows the setting.
TEST_F(VerifyPool, TheOpenFollowsAChangedCompactClusterSetting) {
  Store(Data(70, 100000));
  // Brought to 0 or 1, so that 1 - wanted is the opposite of the setting whatever its value, and
  // the open has a change to follow.
  const uint64_t wanted = bp_revireraz_get_setting(pool_, 156) != 0 ? 1 : 0;
  bp_states_set(States(), BP_STATES_STORE_COMPACT_CLUSTERS, 1 - wanted);
  End();
  EXPECT_EQ(Joined(Take(bp_verify_open_maintenance(pool_, log_.log()))), "");
  EXPECT_EQ(log_.count("Cluster reuse table verify required due to settings change."), 1u);
  EXPECT_EQ(bp_states_get(States(), BP_STATES_STORE_COMPACT_CLUSTERS), wanted);
  // In line now: the next open leaves it alone.
  log_.clear();
  EXPECT_EQ(Joined(Take(bp_verify_open_maintenance(pool_, log_.log()))), "");
  EXPECT_EQ(log_.count("Cluster reuse table verify required"), 0u);
  Begin();
}

// After a statistics reset the disk limit still holds: the usage is
// counted afresh.
class VerifyPoolWithDiskLimit : public VerifyPool {
  // The limit, 2^30 bytes, is far above the 600000 stored, so the check is expected to pass.
  void Tune(bp_settings_t* s) override { bp_settings_set_int(s, 41, int64_t{1} << 30); }
};
TEST_F(VerifyPoolWithDiskLimit, MaxDiskHoldsAfterAStatisticsReset) {
  Store(Data(50, 600000));
  const int64_t usage = bp_statistics_get(Stats(), BP_STAT_DISK);
  ASSERT_GT(usage, 600000);
  // A counter of 0 would pass a limit whatever is stored, so the check has to recount before it
  // compares; the bounds below show that it did.
  bp_statistics_set(Stats(), nullptr, BP_STAT_DISK, 0);
  EXPECT_EQ(Joined(Take(bp_revireraz_check_disk_usage(pool_))), "");
  // Counted afresh, within what the counter had (it also counts files the
  // recount leaves out, such as the body pre-allocations).
  EXPECT_GT(bp_statistics_get(Stats(), BP_STAT_DISK), 600000);
  EXPECT_LE(bp_statistics_get(Stats(), BP_STAT_DISK), usage);
}

}  // namespace
