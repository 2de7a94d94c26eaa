// The cluster header log on real files: entry headers and logs written by
// hand, striping, the arithmetic of its positions, appends, reads and
// reopens, recovery of the tail and the index, damaged entries, moving
// under low space, the guard, roll-over, the iterator and the
// reconciliation with the body files.
#include <filesystem>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_header_index.h"
#include "revireraz/lib/cluster/bp_cluster_header_log_test_util.h"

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

class HeaderLogTest : public HeaderLogFixture {};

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

}  // namespace
}  // namespace vvtest
