// The cluster header log on real files: entry headers and logs written by
// hand, striping, the arithmetic of its positions, appends, reads and
// reopens, recovery of the tail and the index, damaged entries, moving
// under low space, the guard, roll-over, the iterator and the
// reconciliation with the body files.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_header_index.h"
#include "revireraz/lib/cluster/bp_cluster_header_log_test_util.h"
#include "tests/crash_harness.h"

namespace fs = std::filesystem;

namespace vvtest {
namespace {

constexpr uint32_t kNone = BP_CLUSTER_HEADER_LOG_NONE;

// ---- Entry headers ----

TEST(HeaderLogFormatTest, EntryHeadersAreTheHandWrittenBytes) {
  struct Case {
    uint64_t offset, stamp;
    uint32_t cluster, moves, flags;
  } cases[] = {
      {0, 1, 1, 0, 0},
      {33, 34, 0x01020304, 2, 1},
      {0xfffffffe, 0x0102030405060708ULL, 0xffffffff, 0xfffffffe, 0},
  };
  for (const Case& c : cases) {
    Bytes expected = EntryHeader(c.offset, c.stamp, c.cluster, c.moves, c.flags);
    Bytes entry(64, 0xAA);
    bp_cluster_header_log_header_write(entry.data(), c.offset, c.stamp, c.cluster, c.moves, c.flags);
    EXPECT_EQ(entry, expected) << "offset " << c.offset;
    bp_cluster_log_header h;
    uint8_t digest[8];
    ASSERT_TRUE(bp_cluster_header_log_header_read(expected.data(), &h, digest));
    EXPECT_EQ(h.offset, c.offset);
    EXPECT_EQ(h.time_stamp, c.stamp);
    EXPECT_EQ(h.cluster, c.cluster);
    EXPECT_EQ(h.value, c.moves);
    EXPECT_EQ(h.flags, c.flags);
    EXPECT_EQ(Bytes(digest, digest + 8), Bytes(expected.begin() + 56, expected.end()));
  }
}

TEST(HeaderLogFormatTest, ReaderRefusesDamageAndFlagsAboveOneWithoutStopping) {
  // Flags 2 with a matching digest comes from disk: a damaged entry.
  bp_cluster_log_header h;
  EXPECT_FALSE(bp_cluster_header_log_header_read(EntryHeader(5, 6, 7, 0, 2).data(), &h, nullptr));
  EXPECT_TRUE(bp_cluster_header_log_header_read(EntryHeader(5, 6, 7, 0, 1).data(), &h, nullptr));
  for (size_t byte : {0u, 16u, 30u, 56u, 63u}) {
    Bytes e = EntryHeader(5, 6, 7, 0, 0);
    e[byte] ^= 0x10;
    EXPECT_FALSE(bp_cluster_header_log_header_read(e.data(), &h, nullptr)) << "byte " << byte;
  }
}

// ---- Arithmetic of the positions ----

TEST(HeaderLogFormatTest, AvailableSpaceGuardGradesAndCapacity) {
  struct Available {
    uint64_t k, t;
    uint32_t h;
    uint64_t a;
  } available[] = {
      {24, 0, kNone, 24},   // no head: the capacity
      {24, 10, kNone, 24},  // also with the tail elsewhere
      {24, 10, 4, 18},      // head behind the tail: K - T + H
      {24, 24, 4, 4},       // tail at K before the roll-over
      {24, 3, 9, 6},        // head ahead: H - T
      {24, 9, 9, 0},        // head at the tail: full
  };
  for (const auto& c : available)
    EXPECT_EQ(bp_cluster_header_log_available(c.k, c.t, c.h), c.a) << "K " << c.k << " T " << c.t << " H " << c.h;

  struct Guard {
    uint64_t tail, end;
    uint32_t guard;
    bool passes;
  } guards[] = {
      {4, 9, 9, false},      // ends exactly at the guard entry
      {4, 10, 9, true},      // overwrites it
      {9, 10, 9, true},      // the guard entry is the tail
      {10, 20, 9, false},    // the guard lies behind the tail
      {4, 20, kNone, false}, // no sync yet: no guard
  };
  for (const auto& c : guards)
    EXPECT_EQ(bp_cluster_header_log_passes_guard(c.tail, c.end, c.guard), c.passes)
        << "T " << c.tail << " end " << c.end << " G " << c.guard;

  // Low 10, critical 2: eight entries make five grades of 1.6 entries.
  struct Grade {
    uint64_t a, ratio;
  } grades[] = {{9, 50}, {8, 100}, {7, 100}, {6, 200}, {5, 400}, {4, 400}, {3, 800}};
  for (const auto& c : grades)
    EXPECT_EQ(bp_cluster_header_log_rewrite_ratio(c.a, 10, 2, 50, 5), c.ratio) << "A " << c.a;
  // With the default thresholds: just below low 50, just above critical 800.
  EXPECT_EQ(bp_cluster_header_log_rewrite_ratio(2097151, 2097152, 204800, 50, 5), 50u);
  EXPECT_EQ(bp_cluster_header_log_rewrite_ratio(204801, 2097152, 204800, 50, 5), 800u);

  struct Capacity {
    uint64_t k, n, clusters, ratio, minimum, low, expected;
  } capacities[] = {
      {0, 0, 0, 150, 16, 8, 24},     // the minimum and the low threshold
      {0, 0, 20, 150, 16, 8, 38},    // 150% of 20 clusters beats the minimum
      {50, 0, 20, 150, 16, 8, 50},   // never shrinks
      {0, 60, 20, 150, 16, 8, 60},   // never below the blocks on disk
      {0, 0, 11, 100, 0, 8, 19},     // 100%: exactly the clusters
  };
  for (const auto& c : capacities)
    EXPECT_EQ(bp_cluster_header_log_capacity_for(c.k, c.n, c.clusters, c.ratio, c.minimum, c.low), c.expected)
        << "clusters " << c.clusters;
}

TEST(HeaderLogFormatTest, SettingsThatDoNotFitTheEntryAreRefused) {
  ClusterTestInit();
  bp_settings_t* s = TinySettings();
  bp_states* states = bp_states_create();
  EXPECT_EQ(bp_cluster_header_log_get_entry_length(s, states), kEntry);
  ApplyShape(s, LogShape{});
  EXPECT_EQ(bp_cluster_header_log_check_settings(s, states), nullptr);
  // Critical in the same entry as low; the hint is a whole entry above
  // critical (2 x 512 + 512 bytes).
  bp_settings_set_int(s, 131, 2 * kEntry - 100);
  Failure low = Take(bp_cluster_header_log_check_settings(s, states));
  EXPECT_EQ(low.code, 9);
  ASSERT_FALSE(low.lines.empty());
  EXPECT_EQ(low.lines.back(),
            "The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value consistent with your other "
            "settings is 1536.");
  ApplyShape(s, LogShape{});
  bp_settings_set_int(s, 129, kEntry - 1);
  Failure buffer = Take(bp_cluster_header_log_check_settings(s, states));
  EXPECT_EQ(buffer.code, 9);
  ASSERT_FALSE(buffer.lines.empty());
  EXPECT_EQ(buffer.lines.back(),
            "The ClusterHeaderBufferSize settings is too small. The minimum safe value consistent with your other "
            "settings is 512.");
  bp_states_destroy(states);
  bp_settings_destroy(s);
}

class HeaderLogTest : public HeaderLogFixture {
 protected:
  // Laps of a small log: random batches of clusters 1 to 12 (cluster 1
  // once in one_in, so its entry stays the oldest for long); after each
  // round for which check is true every cluster must read its newest
  // header. Every sync_every rounds a sync (0: none), every reopen_every a
  // reopen, every second of them without the index file when drop_index.
  struct Laps {
    uint32_t seed = 0;
    uint32_t rounds = 0;
    uint32_t one_in = 50;
    uint32_t sync_every = 0;
    uint32_t reopen_every = 0;
    bool drop_index = false;
    bool (*check)(uint32_t round) = nullptr;
  };
  void RunLaps(const Laps& laps) {
    Open();
    std::vector<int64_t> newest(13, 0);
    uint32_t seed = laps.seed;
    auto next = [&seed]() {
      seed = seed * 1103515245 + 12345;
      return (seed >> 16) & 0x7fff;
    };
    for (uint32_t round = 1; round <= laps.rounds; ++round) {
      std::vector<uint32_t> batch;
      const uint32_t k = 1 + next() % 3;
      for (uint32_t i = 0; i < k; ++i) batch.push_back(next() % laps.one_in == 0 ? 1 : 2 + next() % 11);
      Append(batch, round);
      for (uint32_t n : batch) newest[n] = round;
      if (laps.sync_every != 0 && round % laps.sync_every == 0) {
        ASSERT_EQ(bp_cluster_header_log_flush(chl_, log_.log(), round % (2 * laps.sync_every) == 0), nullptr);
      }
      if (round % laps.reopen_every == 0) {
        Close();
        if (laps.drop_index && round % (2 * laps.reopen_every) == 0) fs::remove(dir_ + "cluster_header_index.dat");
        Open();
      }
      if (laps.check(round)) {
        for (uint32_t n = 1; n <= 12; ++n) ASSERT_EQ(Tag(n), newest[n]) << "cluster " << n << " after round " << round;
      }
    }
  }

  // Flips one byte of the entry of cluster n in its member file.
  void Damage(uint32_t n, uint64_t byte) {
    std::string file;
    uint64_t position = 0;
    ASSERT_TRUE(bp_cluster_header_log_get_file_for_cluster(chl_, n, &file, &position));
    Bytes bytes = ReadFile(file);
    bytes[position + byte] ^= 0x5A;
    WriteFile(file, bytes);
  }
};

// ---- Logs on disk ----

// Two entries written by hand into a one-file log: the open finds the tail
// from the time stamps, fixes both states, rebuilds the index (no index
// file) and reads both headers.
TEST_F(HeaderLogTest, HandWrittenTwoEntryLogOpens) {
  LogShape shape;
  shape.files = 1;
  Shape(shape);
  Bytes file;
  for (uint32_t i = 0; i < 2; ++i) {
    bp_cluster* c = NewCluster(7 + i, false);
    bp_cluster_set_integrity_tag(c, 100 + i);
    Bytes header = EntryHeader(i, i + 1, 7 + i, 0, 0);
    Bytes record = SerialiseRecord(c);
    ASSERT_EQ(record.size() + 64, kEntry);
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), record.begin(), record.end());
  }
  WriteFile(dir_ + "cluster_headers.dat", file);
  Open();
  bp_cluster_header_log_positions p = Positions();
  EXPECT_EQ(p.count, 2u);
  EXPECT_EQ(p.tail, 2u);
  EXPECT_EQ(p.time_stamp, 3u);
  EXPECT_EQ(p.head, 0u);
  EXPECT_EQ(bp_states_get(states_, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET), 2u);
  EXPECT_EQ(bp_states_get(states_, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 2u);
  EXPECT_EQ(log_.count("The cluster header log tail offset state 0 is invalid. Found 2. Fixed."), 1u);
  EXPECT_EQ(log_.count("The cluster header log time stamp state 1 is invalid. Found 3. Fixed."), 1u);
  EXPECT_EQ(log_.count("Complete cluster header log index rebuild finished. 2 index entries rebuilt."), 1u);
  EXPECT_EQ(Tag(7), 100);
  EXPECT_EQ(Tag(8), 101);
  EXPECT_EQ(bp_cluster_header_log_get_offset(chl_, 8), 1u);
  EXPECT_EQ(bp_cluster_header_log_get_cluster_count(chl_), 2u);
}

// Striped over 4 member files in runs of 32 blocks: block 33 is block 1 of
// 0001.dat and block 128 is block 32 of 0000.dat.
TEST_F(HeaderLogTest, EntriesStripeOverFourMemberFiles) {
  LogShape shape;
  shape.minimum = 200;
  Shape(shape);
  Open();
  Append(Range(1, 129), 5);
  struct Where {
    uint64_t block;
    uint32_t member;
    uint64_t position;
  } where[] = {{0, 0, 0}, {33, 1, 1}, {64, 2, 0}, {128, 0, 32}};
  for (const Where& w : where) {
    Bytes member = ReadFile(LogFile(w.member));
    ASSERT_GE(member.size(), (w.position + 1) * kEntry) << "member " << w.member;
    Bytes header(member.begin() + w.position * kEntry, member.begin() + w.position * kEntry + 64);
    EXPECT_EQ(header, EntryHeader(w.block, w.block + 1, static_cast<uint32_t>(w.block + 1), 0, 0))
        << "block " << w.block;
    std::string file;
    uint64_t position = 0;
    ASSERT_TRUE(bp_cluster_header_log_get_file_for_cluster(chl_, static_cast<uint32_t>(w.block + 1), &file, &position));
    EXPECT_EQ(fs::path(file).filename().string(), fs::path(LogFile(w.member)).filename().string());
    EXPECT_EQ(position, w.position * kEntry);
  }
}

TEST_F(HeaderLogTest, AppendsReadBackNewestFirstAndSurviveAReopen) {
  Open();
  bp_cluster_header_log_positions p = Positions();
  EXPECT_EQ(p.count, 0u);
  EXPECT_EQ(p.tail, 0u);
  EXPECT_EQ(p.time_stamp, 1u);
  EXPECT_EQ(p.head, kNone);
  EXPECT_EQ(p.capacity, 24u);  // minimum 16 + low 8
  Append({1, 2, 3}, 10);
  Append({2}, 20);
  Append({3, 3}, 30);  // twice in one batch: the newest wins
  EXPECT_EQ(Tag(1), 10);
  EXPECT_EQ(Tag(2), 20);
  EXPECT_EQ(Tag(3), 30);
  p = Positions();
  EXPECT_EQ(p.tail, 6u);
  EXPECT_EQ(p.time_stamp, 7u);
  EXPECT_EQ(p.head, 0u);  // cluster 1's entry is the oldest valid
  EXPECT_EQ(bp_cluster_header_log_get_offset(chl_, 3), 5u);
  EXPECT_EQ(bp_cluster_header_log_get_highest_cluster(chl_), 3u);
  Reopen();
  EXPECT_EQ(log_.count("rebuild finished"), 0u);
  EXPECT_EQ(Tag(1), 10);
  EXPECT_EQ(Tag(2), 20);
  EXPECT_EQ(Tag(3), 30);
  EXPECT_EQ(Positions().tail, 6u);
  // A cluster the log has never seen and without a body: an empty cluster.
  EXPECT_EQ(Tag(9), 0);
  EXPECT_TRUE(quarantine_.events().empty());
}

// A crash after a write and before the states were saved: the open finds
// the tail and the time stamp on disk and fixes both states.
TEST_F(HeaderLogTest, StatesLaggingBehindTheDiskAreFixed) {
  Open();
  Append({1, 2}, 1);
  uint64_t tail = bp_states_get(states_, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET);
  uint64_t stamp = bp_states_get(states_, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
  Append({3}, 1);
  Close();
  bp_states_set(states_, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, tail);
  bp_states_set(states_, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, stamp);
  Open();
  EXPECT_EQ(log_.count("The cluster header log tail offset state 2 is invalid. Found 3. Fixed."), 1u);
  EXPECT_EQ(log_.count("The cluster header log time stamp state 3 is invalid. Found 4. Fixed."), 1u);
  EXPECT_EQ(Positions().tail, 3u);
  EXPECT_EQ(bp_states_get(states_, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP), 3u);
  EXPECT_EQ(Tag(3), 1);
}

TEST_F(HeaderLogTest, AMissingIndexIsRebuiltCompletelyAndALaggingOnePartially) {
  Open();
  Append(Range(1, 10), 1);
  Append({4, 5}, 2);
  Close();
  ASSERT_TRUE(fs::remove(dir_ + "cluster_header_index.dat"));
  bp_states_set(states_, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
  Open();
  EXPECT_EQ(log_.count("Complete cluster header log index rebuild finished. 12 index entries rebuilt."), 1u);
  EXPECT_EQ(Tag(4), 2);
  EXPECT_EQ(Tag(10), 1);
  EXPECT_EQ(bp_cluster_header_log_get_cluster_count(chl_), 10u);
  EXPECT_EQ(Positions().head, 0u);

  // The index one run behind: its file keeps what the last flush wrote.
  Close();
  Bytes index = ReadFile(dir_ + "cluster_header_index.dat");
  uint64_t index_tail = bp_states_get(states_, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET);
  Open();
  Append({6, 7, 8}, 3);
  Close();
  WriteFile(dir_ + "cluster_header_index.dat", index);
  bp_states_set(states_, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, index_tail);
  log_.clear();
  Open();
  EXPECT_EQ(log_.count("The entries are missing from the tail of the cluster header log index. Log count 15, tail "
                       "offset 15, missing log count 3. Disk sizes:"),
            1u);
  EXPECT_EQ(log_.count("Partial cluster header log index rebuild finished. 3 index entries rebuilt."), 1u);
  for (uint32_t n : {6u, 7u, 8u}) EXPECT_EQ(Tag(n), 3);
  EXPECT_EQ(Tag(5), 2);
  EXPECT_EQ(Tag(1), 1);
}

// ---- Damaged entries ----

TEST_F(HeaderLogTest, ADamagedHeaderIsRebuiltFromItsBodyWithForensicsFirst) {
  Open();
  Bytes record = WriteBody(3, {Letters(100, 1), Letters(120, 2)});
  std::vector<bp_cluster_header_log_record> one(1);
  one[0].cluster = 3;
  one[0].entry = new uint8_t[kEntry]();
  std::copy(record.begin(), record.end(), one[0].entry + 64);
  ASSERT_EQ(bp_cluster_header_log_append(chl_, log_.log(), one.data(), 1), nullptr);
  delete[] one[0].entry;
  Append({4}, 44);
  Damage(3, 64 + 20);  // inside the header summary
  bp_cluster* c = nullptr;
  ASSERT_EQ(bp_cluster_header_log_read(chl_, log_.log(), 3, &c), nullptr);
  EXPECT_EQ(bp_cluster_get_blocklet_count(c), 2u);
  EXPECT_FALSE(bp_cluster_is_complete(c));
  EXPECT_TRUE(bp_cluster_get_modified(c) & BP_CLUSTER_HEADER_MODIFIED);
  pool_->put(c);
  EXPECT_EQ(log_.count("Cluster header 3 is corrupt, failed header summary checksum."), 1u);
  std::vector<RecordingQuarantine::Event> events = quarantine_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "reconstructing cluster header 3");
  EXPECT_TRUE(events[0].ended);
  bool entry = false;
  bool slice = false;
  for (const auto& item : events[0].items) {
    entry |= item.first == "original cluster header log entry for cluster 3 at offset 0" && item.second == kEntry;
    slice |= item.first == "Slice from CHL." && item.second == 2 * kEntry;
  }
  EXPECT_TRUE(entry);
  EXPECT_TRUE(slice);
  EXPECT_GT(Stat(BP_STAT_QUARANTINE_DISK), 0);
  // A damaged entry header alone does not matter to a read: the header
  // record decides.
  Damage(4, 10);
  EXPECT_EQ(Tag(4), 44);
}

// A record whose digests hold but whose content the loader refuses (a body
// length short of its blocklets) is damage like any other: rebuilt from
// the body, with forensics, and nothing stops.
TEST_F(HeaderLogTest, ARecordTheLoaderRefusesIsRebuiltFromItsBody) {
  Open();
  Bytes record = WriteBody(5, {Letters(100, 3), Letters(110, 4)});
  PutLe(record, 24, 1, 4);  // body length 1
  Bytes digest = Md5(record.data(), 88);
  std::copy(digest.begin(), digest.end(), record.begin() + 88);
  std::vector<bp_cluster_header_log_record> one(1);
  one[0].cluster = 5;
  one[0].entry = new uint8_t[kEntry]();
  std::copy(record.begin(), record.end(), one[0].entry + 64);
  ASSERT_EQ(bp_cluster_header_log_append(chl_, log_.log(), one.data(), 1), nullptr);
  delete[] one[0].entry;
  bp_cluster* c = nullptr;
  ASSERT_EQ(bp_cluster_header_log_read(chl_, log_.log(), 5, &c), nullptr);
  EXPECT_EQ(bp_cluster_get_blocklet_count(c), 2u);
  pool_->put(c);
  ASSERT_EQ(quarantine_.events().size(), 1u);
  EXPECT_EQ(quarantine_.events()[0].name, "reconstructing cluster header 5");
}

// An index whose time stamp is ahead of the log (the log's files are older
// than the index's) starts empty and is rebuilt from the log.
TEST_F(HeaderLogTest, AnIndexAheadOfTheLogIsRebuilt) {
  Open();
  Append(Range(1, 8), 1);
  Close();
  // Every index entry 100 time stamps ahead, resealed: an index from a
  // later life of the log.
  std::string index = dir_ + "cluster_header_index.dat";
  Bytes bytes = ReadFile(index);
  ASSERT_GE(bytes.size(), 8u * 64);
  for (uint32_t o = 0; o < 8; ++o) {
    ASSERT_EQ(Bytes(bytes.begin() + o * 64, bytes.begin() + (o + 1) * 64), EntryHeader(o, o + 1, o + 1, 0, 0));
    Bytes ahead = EntryHeader(o, o + 101, o + 1, 0, 0);
    std::copy(ahead.begin(), ahead.end(), bytes.begin() + o * 64);
  }
  WriteFile(index, bytes);
  log_.clear();
  Open();
  // The index's check against the log's entries finds it out of date: it
  // starts empty and the whole index is rebuilt.
  EXPECT_EQ(log_.count("Internal reference #092E679D."), 1u);
  EXPECT_EQ(log_.count("Complete cluster header log index rebuild finished. 8 index entries rebuilt."), 1u);
  EXPECT_EQ(bp_cluster_header_log_get_cluster_count(chl_), 8u);
  for (uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(Tag(n), 1) << n;
  Append({2}, 2);
  Reopen();
  EXPECT_EQ(Tag(2), 2);
}

TEST_F(HeaderLogTest, AMissingHeaderOfAClusterWithABodyIsRebuilt) {
  Open();
  WriteBody(6, {Letters(90, 3)});
  bp_cluster* c = nullptr;
  ASSERT_EQ(bp_cluster_header_log_read(chl_, log_.log(), 6, &c), nullptr);
  EXPECT_EQ(bp_cluster_get_blocklet_count(c), 1u);
  pool_->put(c);
  EXPECT_EQ(log_.count("Cluster header 6 is missing."), 1u);
  ASSERT_EQ(quarantine_.events().size(), 1u);
  EXPECT_EQ(quarantine_.events()[0].items.back().first,
            "original cluster header log entry for cluster 6 at offset 4294967295\nUnable to find cluster 6 in the "
            "cluster header log index.");
}

TEST_F(HeaderLogTest, AnAnalysisPoolNeverRebuilds) {
  bp_settings_set_int(settings_, 51, 1);
  Open();
  Append({2}, 9);
  Damage(2, 64 + 3);
  EXPECT_EQ(Tag(2), 0);
  EXPECT_EQ(log_.count("Cluster header 2 is corrupt. Unable to repair in BAT."), 1u);
  EXPECT_TRUE(quarantine_.events().empty());
}

// The tail scan skips entries whose header is damaged, also those with a
// digest that matches but flags above 1; the write they belonged to counts
// as not done.
// A settings object handed over while the log is open is the one its next
// append reads the rewrite ratio and grades from.
TEST_F(HeaderLogTest, NewSettingsTakeEffectAtTheNextAppend) {
  Open();
  bp_settings_t* changed = bp_settings_create();
  bp_settings_assign(settings_, changed);
  bp_settings_set_int(changed, 187, 20);  // ClusterHeaderBaseRewriteRatio
  bp_settings_set_int(changed, 188, 3);   // ClusterHeaderLowSpaceGrades
  const int64_t base = bp_settings_get_int(settings_, 187);
  const int64_t grades = bp_settings_get_int(settings_, 188);
  bp_cluster_header_log_use_settings(chl_, changed);
  Append({4}, 44);
  EXPECT_EQ(log_.count("The cluster header logs rewrite ratio has changed from " + std::to_string(base) + " to 20."),
            1u);
  EXPECT_EQ(log_.count("The cluster header logs low space grades ratio has changed from " + std::to_string(grades) +
                       " to 3."),
            1u);
  Close();
  bp_settings_destroy(changed);
}

TEST_F(HeaderLogTest, TheTailScanSkipsDamagedEntryHeaders) {
  Open();
  Append({1, 2}, 1);
  Append({3}, 2);
  std::string file;
  uint64_t position = 0;
  ASSERT_TRUE(bp_cluster_header_log_get_file_for_cluster(chl_, 3, &file, &position));
  Close();
  Bytes bytes = ReadFile(file);
  Bytes bad = EntryHeader(2, 3, 3, 0, 2);
  std::copy(bad.begin(), bad.end(), bytes.begin() + position);
  WriteFile(file, bytes);
  Open();
  EXPECT_EQ(log_.count("Corrupt cluster header log entry found at offset 2. Ignoring."), 1u);
  EXPECT_EQ(Positions().tail, 2u);
  EXPECT_EQ(Tag(1), 1);
}

// ---- Low space ----

// Just below the low threshold (ratio 50) an append writes two new entries
// for each one moved from the head.
TEST_F(HeaderLogTest, JustBelowLowTwoNewEntriesGoWithOneMovedOne) {
  LogShape shape;
  shape.low = 10;
  shape.critical = 2;
  shape.minimum = 16;
  Shape(shape);
  Open();
  ASSERT_EQ(Positions().capacity, 26u);
  Append({1}, 1);                  // offset 0, the oldest valid entry
  for (int i = 0; i < 16; ++i) Append({2 + i % 2u}, 2);  // 1 .. 16
  bp_cluster_header_log_positions p = Positions();
  ASSERT_EQ(p.tail, 17u);
  ASSERT_EQ(p.available, 9u);
  int64_t writes = Stat(BP_STAT_CLUSTER_HEADER_WRITE_COUNT);
  Append({2, 3}, 3);
  // How far the read-ahead got decides how many valid entries the ring
  // offers (offset 0, and maybe 15 and 16): all of them may move, but at
  // least one per two new entries must.
  int64_t moved = Stat(BP_STAT_CLUSTER_HEADER_REWRITE_COUNT);
  EXPECT_GE(moved, 1);
  EXPECT_LE(moved, 3);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_HEADER_WRITE_COUNT) - writes - moved, 2);
  EXPECT_EQ(bp_cluster_header_log_get_offset(chl_, 1), 17u);  // moved first, to the tail
  EXPECT_EQ(Tag(1), 1);
  EXPECT_EQ(Tag(2), 3);
  EXPECT_EQ(Tag(3), 3);
}

// A damaged entry met while moving is copied on: with only its entry header
// damaged (the record still names the cluster) it moves with move count 1
// and flags 0; with the record damaged too it moves with flag 1 and
// forensics. Nothing stops.
TEST_F(HeaderLogTest, DamagedEntriesMoveOnWithTheirRepairFlag) {
  struct Case {
    const char* name;
    std::vector<uint64_t> bytes;  // damaged bytes of the entry
    uint32_t flags;
    const char* warning;
    size_t events;
  };
  const Case cases[] = {
      {"entry header", {10}, 0, "Cluster 1 log entry header is corrupt at offset 0. Ignored.", 0},
      {"entry header and record", {10, 64 + 20}, 1, "Cluster 1 log entry and header are corrupt at offset 0. Ignored.",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    CloseTree();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    size_t events_before = quarantine_.events().size();
    for (uint32_t i = 0; i < BP_STATES_COUNT; ++i) bp_states_set(states_, i, 0);
    LogShape shape;
    shape.low = 10;
    shape.critical = 2;
    shape.minimum = 16;
    Shape(shape);
    Open();
    Append({1}, 1);  // offset 0
    for (uint64_t byte : c.bytes) Damage(1, byte);
    for (int i = 0; i < 16; ++i) Append({2 + i % 2u}, 2);
    log_.clear();
    Append({2, 3}, 3);  // below low space: cluster 1 moves to the tail
    EXPECT_EQ(bp_cluster_header_log_get_offset(chl_, 1), 17u);
    EXPECT_EQ(log_.count(c.warning), 1u);
    std::string file;
    uint64_t position = 0;
    ASSERT_TRUE(bp_cluster_header_log_get_file_for_cluster(chl_, 1, &file, &position));
    Bytes moved = ReadFile(file);
    ASSERT_GE(moved.size(), position + 64);
    // An intact entry header (its time stamp depends on how many entries
    // the ring offered to move before it: any after the first 17).
    bp_cluster_log_header h;
    ASSERT_TRUE(bp_cluster_header_log_header_read(moved.data() + position, &h, nullptr));
    EXPECT_EQ(Bytes(moved.begin() + static_cast<long>(position), moved.begin() + static_cast<long>(position) + 64),
              EntryHeader(17, h.time_stamp, 1, 1, c.flags));
    EXPECT_GE(h.time_stamp, 18u);
    EXPECT_EQ(quarantine_.events().size() - events_before, c.events);
    if (c.events == 0) {
      EXPECT_EQ(Tag(1), 1);
    }
  }
}

// Just above the critical threshold (ratio 800) at least eight entries move
// for one new one.
TEST_F(HeaderLogTest, JustAboveCriticalEightEntriesMoveForOneNewOne) {
  // Filled under a low threshold of 3, so that nothing moves yet.
  LogShape fill;
  fill.low = 3;
  fill.critical = 1;
  fill.minimum = 47;
  Shape(fill);
  Open();
  ASSERT_EQ(Positions().capacity, 50u);
  Append(Range(1, 20), 1);                       // offsets 0 .. 19
  for (int i = 0; i < 27; ++i) Append({20}, 2);  // 20 .. 46
  Close();
  LogShape shape;
  shape.low = 10;
  shape.critical = 2;
  shape.minimum = 40;
  Shape(shape);
  Open();
  bp_cluster_header_log_positions p = Positions();
  ASSERT_EQ(p.capacity, 50u);
  ASSERT_EQ(p.tail, 47u);
  ASSERT_EQ(p.available, 3u);
  int64_t writes = Stat(BP_STAT_CLUSTER_HEADER_WRITE_COUNT);
  Append({5}, 3);
  int64_t moved = Stat(BP_STAT_CLUSTER_HEADER_REWRITE_COUNT);
  EXPECT_GE(moved, 8);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_HEADER_WRITE_COUNT) - writes - moved, 1);
  EXPECT_GE(Stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 1);
  for (uint32_t n = 1; n <= 20; ++n) EXPECT_EQ(Tag(n), n == 5 ? 3 : n == 20 ? 2 : 1) << "cluster " << n;
  Reopen();
  for (uint32_t n = 1; n <= 20; ++n) EXPECT_EQ(Tag(n), n == 5 ? 3 : n == 20 ? 2 : 1) << "cluster " << n;
}

// Appends of random clusters into a log of a few entries, round and round
// through low and critical space: after every append every cluster reads
// its newest header, also after reopens.
TEST_F(HeaderLogTest, EveryClusterKeepsItsNewestHeaderThroughManyLaps) {
  LogShape shape;
  shape.low = 10;
  shape.critical = 2;
  shape.minimum = 16;
  shape.buffer = 6;
  Shape(shape);
  Laps laps;
  laps.seed = 12345;
  laps.rounds = 600;
  laps.reopen_every = 97;
  laps.check = [](uint32_t round) { return round % 10 == 0 || round > 560; };
  RunLaps(laps);
  if (HasFatalFailure()) return;
  EXPECT_GT(Stat(BP_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
  EXPECT_GT(Stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 10);
}

// ---- Space given back ----

// Bytes the file system holds for a file (du's figure), not its length.
uint64_t Allocated(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// 256 headers of one cluster: until a sync every entry stays (a crash
// could still need the older ones); after it only the newest and the page
// it shares are left. Rebuilt from the log alone, the punched entries are
// neither damage nor a header.
TEST_F(HeaderLogTest, SupersededEntriesGiveTheirSpaceBackOnceASyncCoversTheirReplacement) {
  LogShape shape;
  shape.files = 1;
  shape.run = 1;
  shape.minimum = 1024;
  Shape(shape);
  Open();
  for (uint32_t i = 1; i <= 256; ++i) Append({1}, i);
  const std::string file = LogFile(0);
  EXPECT_GE(Allocated(file), 256 * kEntry);
  ASSERT_EQ(bp_cluster_header_log_flush(chl_, log_.log(), false), nullptr);
  EXPECT_LE(Allocated(file), 2 * 4096u);
  EXPECT_EQ(Tag(1), 256);
  Close();
  fs::remove(dir_ + "cluster_header_index.dat");
  Open();
  EXPECT_EQ(log_.count("Complete cluster header log index rebuild finished. 256 index entries rebuilt."), 1u);
  EXPECT_EQ(log_.count("Corrupt cluster header log entry"), 0u);
  EXPECT_EQ(Tag(1), 256);
  EXPECT_EQ(Positions().tail, 256u);
}

// Many laps of a small log with syncs now and then, reopens and an index
// rebuilt from the log: every cluster still reads its newest header, so
// nothing given back was a header still needed.
TEST_F(HeaderLogTest, GivingSpaceBackNeverTakesANewestHeader) {
  LogShape shape;
  shape.low = 10;
  shape.critical = 2;
  shape.minimum = 40;
  shape.buffer = 6;
  shape.files = 1;
  shape.run = 1;
  Shape(shape);
  Laps laps;
  laps.seed = 777;
  laps.rounds = 500;
  laps.one_in = 40;
  laps.sync_every = 5;
  laps.reopen_every = 89;
  laps.drop_index = true;
  laps.check = [](uint32_t) { return true; };
  RunLaps(laps);
  if (HasFatalFailure()) return;
  EXPECT_GT(Stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 10);
  EXPECT_EQ(log_.count("Corrupt cluster header log entry"), 0u);
  EXPECT_TRUE(quarantine_.events().empty());
}

// ---- Guard and roll-over ----

TEST_F(HeaderLogTest, TheGuardSyncsOnlyBeforeOverwritingTheEntryValidAtTheLastSync) {
  Open();
  uint64_t k = Positions().capacity;
  Append(Range(1, 5), 1);
  Append(Range(1, 5), 2);  // offsets 5 .. 9: the head is 5
  ASSERT_EQ(bp_cluster_header_log_flush(chl_, log_.log(), true), nullptr);
  ASSERT_EQ(Positions().guard, 5u);
  uint32_t n = 0;
  while (Positions().tail != k) Append({1 + n++ % 5}, 3);
  Append({1 + n++ % 5}, 3);  // rolls over: offset 0
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 1);
  while (Positions().tail != 5) Append({1 + n++ % 5}, 3);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT), 0);  // ended exactly at the guard
  Append({1 + n++ % 5}, 3);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_HEADER_LOG_GUARD_COUNT), 1);
  EXPECT_NE(Positions().guard, 5u);
}

TEST_F(HeaderLogTest, AWriteThatFillsTheLogLeavesTheTailAtTheEndUntilTheNext) {
  bp_settings_set_int(settings_, 139, 1);  // a dump directory at each roll-over
  Open();
  uint64_t k = Positions().capacity;
  uint32_t n = 0;
  while (Positions().tail + 3 <= k) Append({1 + n++ % 3, 1 + n++ % 3, 1 + n++ % 3}, 1);
  while (Positions().tail != k) Append({1 + n++ % 3}, 1);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 0);
  EXPECT_FALSE(fs::exists(dir_ + "cluster_headers_dump"));
  Append({1}, 2);
  EXPECT_EQ(Positions().tail, 1u);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 1);
  EXPECT_EQ(bp_cluster_header_log_get_offset(chl_, 1), 0u);
  size_t dumps = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "cluster_headers_dump"))
    dumps += e.path().filename().string().rfind("cluster_header_log_dump", 0) == 0;
  EXPECT_EQ(dumps, 1u);
  EXPECT_EQ(log_.count("is created for dumping the cluster header log every time it rolls over."), 1u);
}

// ---- Open: critical space and bodies ----

TEST_F(HeaderLogTest, CriticalSpaceAtOpenIsRelieved) {
  LogShape fill;
  fill.low = 3;
  fill.critical = 1;
  fill.minimum = 21;
  Shape(fill);
  Open();
  Append({1}, 1);
  for (int i = 0; i < 19; ++i) Append({2}, 2);  // 1 .. 19
  ASSERT_EQ(Positions().available, 4u);
  Close();
  LogShape shape;
  shape.low = 10;
  shape.critical = 6;
  Shape(shape);
  Open();
  EXPECT_EQ(log_.count("The cluster header log is in critical low space during open."), 1u);
  EXPECT_EQ(log_.count("Moving cluster header log entries to create more space after tail offset."), 1u);
  bp_cluster_header_log_positions p = Positions();
  EXPECT_GE(p.available, 7u);
  EXPECT_EQ(p.guard, p.head);
  EXPECT_EQ(bp_cluster_header_log_get_offset(chl_, 1), 20u);
  EXPECT_GE(Stat(BP_STAT_CLUSTER_HEADER_REREAD_COUNT), 1);
  EXPECT_EQ(Tag(1), 1);
  EXPECT_EQ(Tag(2), 2);
}

TEST_F(HeaderLogTest, BodyCountsAreReconciledWithTheLog) {
  // More bodies than the log knows: the log's highest cluster follows.
  Open();
  Append({1, 2, 3}, 1);
  WriteBody(5, {Letters(80, 1)});
  Close();
  CloseTree();
  Open();
  EXPECT_EQ(log_.count("The cluster header log is too small. Index had 3 log entries, changed it to match the number "
                       "of cluster bodies of 5."),
            1u);
  EXPECT_EQ(bp_cluster_header_log_get_highest_cluster(chl_), 5u);
  Close();
  CloseTree();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  fs::create_directories(dir_);
  bp_states_destroy(states_);
  states_ = bp_states_create();
  pool_ = std::make_unique<FakeClusterPool>(settings_, states_);

  // Headers of clusters 3 and 4 listing blocklets whose bodies never got
  // written: their bodies are written (empty) and their headers rewritten.
  Open();
  WriteBody(1, {Letters(70, 1)});
  WriteBody(2, {Letters(70, 2)});
  std::vector<bp_cluster_header_log_record> records(4);
  for (uint32_t n = 1; n <= 4; ++n) {
    bp_cluster* c = NewCluster(n);
    AddData(c, Letters(70, n), 1, 0, nullptr, 0);
    records[n - 1].cluster = n;
    records[n - 1].entry = bp_cluster_header_log_make_entry(chl_, c);
  }
  ASSERT_EQ(bp_cluster_header_log_append(chl_, log_.log(), records.data(), 4), nullptr);
  for (auto& r : records) bp_cluster_header_log_free_entry(r.entry);
  Close();
  CloseTree();
  OpenTree();
  ASSERT_EQ(bp_cluster_body_tree_get_highest(tree_), 2u);
  Open();
  EXPECT_EQ(log_.count("Changed the cluster body count from 2 to match the cluster header log count of 4."), 1u);
  EXPECT_EQ(bp_cluster_body_tree_get_highest(tree_), 4u);
  EXPECT_TRUE(fs::exists(bp_cluster_body_tree_get_path(tree_, 4)));
  EXPECT_EQ(bp_cluster_header_log_get_offset(chl_, 3), 4u);
  EXPECT_EQ(bp_cluster_header_log_get_offset(chl_, 4), 5u);
  bp_cluster* c = nullptr;
  ASSERT_EQ(bp_cluster_header_log_read(chl_, log_.log(), 1, &c), nullptr);
  EXPECT_EQ(bp_cluster_get_blocklet_count(c), 1u);
  pool_->put(c);
  EXPECT_EQ(pool_->outstanding(), 0);
}

// A header whose number lies far above the others (a damaged or made-up
// log): the open looks only at the clusters the log holds headers for, not
// at every number up to it, and writes nothing for the numbers between.
TEST_F(HeaderLogTest, AFarClusterNumberIsReconciledWithoutWalkingTheNumbersBelowIt) {
  constexpr uint32_t kFar = 200000;
  Open();
  WriteBody(1, {Letters(70, 1)});
  WriteBody(2, {Letters(70, 2)});
  Append({1, 2, kFar}, 1);
  Close();
  CloseTree();
  OpenTree();
  ASSERT_EQ(bp_cluster_body_tree_get_highest(tree_), 2u);
  const uint64_t before = pool_->gets.load();
  Open();
  EXPECT_LT(pool_->gets.load() - before, 10u);
  EXPECT_EQ(log_.count("Changed the cluster body count from 2 to match the cluster header log count of 200000."), 1u);
  EXPECT_EQ(bp_cluster_body_tree_get_highest(tree_), kFar);
  EXPECT_EQ(bp_cluster_header_log_get_cluster_count(chl_), 3u);
  EXPECT_EQ(Tag(kFar), 1);
  EXPECT_EQ(Tag(kFar - 1), 0);
  EXPECT_EQ(pool_->outstanding(), 0);
}

// ---- Iterator ----

TEST_F(HeaderLogTest, TheIteratorGivesLogOrderFromTheHeadThenTheRest) {
  Open();
  Append({3, 1, 2}, 1);
  Append({1}, 2);  // valid: 3 at 0, 2 at 2, 1 at 3
  for (bool all : {true, false}) {
    bp_cluster_header_log_iterator* it = bp_cluster_header_log_iterator_create(chl_, 5, all);
    std::vector<uint32_t> got;
    while (uint32_t n = bp_cluster_header_log_iterator_next(it)) got.push_back(n);
    EXPECT_EQ(got, all ? (std::vector<uint32_t>{3, 2, 1, 4, 5}) : (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(bp_cluster_header_log_iterator_next(it), 0u);
    EXPECT_EQ(bp_cluster_header_log_iterator_count(it), 5u);
    bp_cluster_header_log_iterator_destroy(it);
  }
}

// ---- Crashes ----

// Appends that move entries under low space and roll over, cut at every
// write, truncate and sync (and torn there), with the states left as they
// were before: the reopen finds the tail, every cluster reads a header it
// was given (never one older than before the appends), the log takes new
// appends, and the whole run leaves every cluster's newest header.
TEST_F(HeaderLogTest, AnAppendCutAnywhereLosesNoClusterAndLeavesAWorkingLog) {
  LogShape shape;
  shape.low = 6;
  shape.critical = 2;
  shape.minimum = 16;
  shape.buffer = 6;
  Shape(shape);
  // Versions (tags) each cluster is given, before and by the operation:
  // clusters 1-3 are written over and over, so that the others' entries
  // have to move ahead of the tail.
  auto before = [](uint32_t n) { return n <= 5 ? 2 : 1; };
  const std::vector<std::pair<std::vector<uint32_t>, uint32_t>> appends = {
      {{1, 2, 3}, 3}, {{1, 2, 3}, 4}, {{1, 2, 3}, 5}, {{1, 2, 3}, 6}, {{4, 5}, 7}};
  std::vector<uint64_t> saved(BP_STATES_COUNT);
  CrashScenario s;
  s.prepare = [&] {
    Close();
    CloseTree();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (uint32_t i = 0; i < BP_STATES_COUNT; ++i) bp_states_set(states_, i, 0);
    Open();
    Append(Range(1, 10), 1);
    Append(Range(1, 5), 2);
    Close();
    CloseTree();
    for (uint32_t i = 0; i < BP_STATES_COUNT; ++i) saved[i] = bp_states_get(states_, i);
    bp_statistics_reset(stats_);
  };
  s.operation = [&] {
    Open();
    for (const auto& a : appends) Append(a.first, a.second);
    Close();
    CloseTree();
  };
  s.check = [&](const CrashCut* cut) {
    SCOPED_TRACE(cut == nullptr ? std::string("whole run")
                                : "cut at " + std::to_string(cut->point) + (cut->torn ? " (torn)" : ""));
    if (cut == nullptr) {
      // The operation moved entries and rolled over.
      EXPECT_GT(Stat(BP_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
      EXPECT_GT(Stat(BP_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT), 0);
    } else {
      for (uint32_t i = 0; i < BP_STATES_COUNT; ++i) bp_states_set(states_, i, saved[i]);
    }
    log_.clear();
    Open();
    for (uint32_t n = 1; n <= 10; ++n) {
      std::vector<int64_t> allowed = {before(n)};
      int64_t newest = before(n);
      for (const auto& a : appends)
        if (std::find(a.first.begin(), a.first.end(), n) != a.first.end()) {
          allowed.push_back(a.second);
          newest = a.second;
        }
      int64_t tag = Tag(n);
      if (cut == nullptr) {
        EXPECT_EQ(tag, newest) << "cluster " << n;
      } else {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), tag), allowed.end()) << "cluster " << n << " reads " << tag;
      }
    }
    Append({11, 3}, 9);
    Reopen();
    EXPECT_EQ(Tag(11), 9);
    EXPECT_EQ(Tag(3), 9);
    Close();
    CloseTree();
  };
  EXPECT_GT(crash_sweep(s), 10u);
}

}  // namespace
}  // namespace vvtest
