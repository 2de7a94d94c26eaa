// The parsed retrieve on a real pool: listing BLOBs with full and partial
// hashes, reads whole and in parts, checked reads with a mask, started
// reads, and what a failure leaves.
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"

#include <gtest/gtest.h>


#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"

namespace {

using parsedtest::Bytes;
using parsedtest::Joined;
using parsedtest::Piece;
using parsedtest::Text;
using vvtest::Take;

// Drives the parsed retrieve against BLOBs stored before each test body, mostly in the order open,
// list, read, compare bytes, destroy. The list comes before the reads because they take the listed
// blocklets, starting with the one at the read position, and fill in their data addresses. The
// fixture derived from this one stores the same bytes again with shortened hashes, so both ways of
// listing are compared with one expected text. Failure tests look at the error's code and lines
// first, then at the flag left on the stored BLOB.
class ParsedRetrieve : public parsedtest::ParsedFixture {
 protected:
  // Three data blocklets (30, 25 and 20 bytes) and a pattern blocklet of
  // 12 bytes between the first two.
  void SetUp() override {
    // The base fixture is set up first because the lines below store a BLOB through its helpers.
    ParsedFixture::SetUp();
    a_ = Text("The first blocklet, 30 bytes..");
    b_ = Text("second one has 25 bytes..");
    c_ = Text("and a third of 20 by");
    // The sizes are pinned because the offsets below and the room values in the tests are written
    // as plain numbers. A fatal failure here keeps the test body from running.
    ASSERT_EQ(a_.size(), 30u);
    ASSERT_EQ(b_.size(), 25u);
    ASSERT_EQ(c_.size(), 20u);
    // Each offset is the sum of the lengths before it: 0, 30, 30 + 12 = 42, 42 + 25 = 67, and the
    // BLOB ends at 67 + 20 = 87.
    pieces_ = {Data(0, a_), Pattern(30, 0x2A2A2A2A, 12), Data(42, b_), Data(67, c_)};
    StoreBlob(Tag(0x11), pieces_);
  }
  // Builds the expected bytes without asking the pool. The pattern word 0x2A2A2A2A is four '*'
  // characters, so its 12 bytes become 12 stars at positions 30 to 41.
  Bytes Whole() const {
    Bytes all = a_;
    all.insert(all.end(), 12, '*');
    all.insert(all.end(), b_.begin(), b_.end());
    all.insert(all.end(), c_.begin(), c_.end());
    return all;
  }
  // Moves the list position but not the read position, so a read may follow from blocklet 0. The
  // check is EXPECT because ASSERT cannot be used in a function that returns a value; after a
  // failure the caller gets whatever was listed.
  std::vector<bp_parsed_blocklet> List(bp_retrieve_parsed* r, uint64_t count) {
    std::vector<bp_parsed_blocklet> out;
    EXPECT_EQ(Joined(Take(bp_retrieve_parsed_list(r, count, &out, log_.log()))), "");
    return out;
  }
  Bytes a_, b_, c_;
  // Kept after storing so that tests can compare cluster numbers and hashes, and can build further
  // BLOBs from the same stored blocklets.
  std::vector<Piece> pieces_;
};

TEST_F(ParsedRetrieve, ListsFullHashBlockletsFromTheBlobEntries) {
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x11), &r)), "");
  EXPECT_EQ(bp_retrieve_parsed_get_blocklet_count(r), 4u);
  EXPECT_EQ(bp_retrieve_parsed_get_length(r), 87u);
  EXPECT_TRUE(bp_retrieve_parsed_test_flag(r, BP_BLOB_FLAG_FULL_HASH));
  const std::vector<bp_parsed_blocklet> listed = List(r, 10);  // cut to the 4 there are
  ASSERT_EQ(listed.size(), 4u);
  struct Want {
    uint64_t length, input, unfiltered;
    uint32_t flags, pattern;
    bool cluster;
  };
  const Want want[] = {{30, 30, 30, 0, 0, true},
                       {12, 12, 12, BP_PARSED_BLOCKLET_PATTERN, 0x2A2A2A2A, false},
                       {25, 25, 25, 0, 0, true},
                       {20, 20, 20, 0, 0, true}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].length, want[i].length);
    EXPECT_EQ(listed[i].input_length, want[i].input);
    EXPECT_EQ(listed[i].unfiltered_length, want[i].unfiltered);
    EXPECT_EQ(listed[i].compressed_length, 0u);
    EXPECT_EQ(listed[i].flags, want[i].flags);
    EXPECT_EQ(listed[i].pattern, want[i].pattern);
    // Cluster number 0 stands for no cluster, which is what the pattern blocklet must show.
    EXPECT_EQ(listed[i].cluster != 0, want[i].cluster);
    EXPECT_EQ(listed[i].cluster, pieces_[i].cluster);
    EXPECT_EQ(listed[i].data, nullptr);
    if (want[i].cluster) {
      EXPECT_EQ(Bytes(listed[i].hash.bytes, listed[i].hash.bytes + 16), pieces_[i].hash);
    }
  }
  EXPECT_EQ(bp_retrieve_parsed_get_list_position(r), 4u);
  // Listing at the end is no error: it gives an empty vector. After the position is set back to 2,
  // listing one blocklet leaves it at 3.
  EXPECT_TRUE(List(r, 5).empty());
  bp_retrieve_parsed_set_list_position(r, 2);
  EXPECT_EQ(List(r, 1).size(), 1u);
  EXPECT_EQ(bp_retrieve_parsed_get_list_position(r), 3u);
  bp_retrieve_parsed_destroy(r);
  EXPECT_FALSE(bp_transaction_is_in_operation(Reading())) << "the operation it began is ended";
}

TEST_F(ParsedRetrieve, ReadsTheWholeBlobAndTheBlockletsThatFit) {
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x11), &r)), "");
  std::vector<bp_parsed_blocklet> listed = List(r, 4);
  struct Case {
    uint64_t room;
    uint64_t count;  // blocklets read from the read position 0
  };
  // The running sums are 30, 42, 67 and 87, and a blocklet is read only when it fits whole. Room
  // 86 is one byte short of the fourth, so three are read; 41 is one short of the second, so one
  // is read.
  const Case cases[] = {{87, 4}, {200, 4}, {86, 3}, {42, 2}, {41, 1}, {30, 1}, {29, 0}, {0, 0}};
  const Bytes whole = Whole();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    // Each round starts over, since the read before it moved the position on by its count.
    bp_retrieve_parsed_set_position(r, 0);
    // The extra byte keeps out[bytes] valid when the room is filled exactly, as with 87, and gives
    // the buffer an element even for room 0.
    Bytes out(c.room + 1, 0xEE);
    // A starting value no case expects, so a count that was never written shows up, also where 0
    // is wanted.
    uint64_t count = 99;
    ASSERT_EQ(Joined(Take(bp_retrieve_parsed_read(r, out.data(), c.room, &listed, &count, log_.log()))), "");
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(bp_retrieve_parsed_get_position(r), c.count);
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < c.count; ++i) bytes += listed[i].length;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + bytes), Bytes(whole.begin(), whole.begin() + bytes));
    EXPECT_EQ(out[bytes], 0xEE) << "nothing written past the blocklets read";
    if (c.count > 0) {
      EXPECT_EQ(listed[0].data, out.data());
    }
    // Only blocklets read in this round are checked. The data address of a later one may still
    // point into the buffer of an earlier round, which no longer exists.
    for (uint64_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(listed[i].compressed_length, 0u) << "read plain, as listed";
      EXPECT_EQ(Joined(Take(bp_parsed_blocklet_check(&listed[i]))), "");
    }
  }
  // The rest from the read position on.
  bp_retrieve_parsed_set_position(r, 2);
  // The vector must begin with the blocklet at the read position, here number 2. The two left take
  // 25 + 20 = 45 bytes, and the position ends at 4, the blocklet count.
  std::vector<bp_parsed_blocklet> tail(listed.begin() + 2, listed.end());
  Bytes out(45);
  uint64_t count = 0;
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_read(r, out.data(), out.size(), &tail, &count, log_.log()))), "");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(out, Bytes(whole.begin() + 42, whole.end()));
  EXPECT_FALSE(bp_retrieve_parsed_has_more(r));
  bp_retrieve_parsed_destroy(r);
}

// With reporting off the listed blocklet shows neither the flag nor the pattern word, yet the read
// must still produce the stars at bytes 30 to 41.
TEST_F(ParsedRetrieve, PatternsNotReportedAreStillFilledWithTheirBytes) {
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x11), &r, false)), "");
  std::vector<bp_parsed_blocklet> listed = List(r, 4);
  EXPECT_EQ(listed[1].flags, 0u);
  EXPECT_EQ(listed[1].pattern, 0u);
  Bytes out(87);
  uint64_t count = 0;
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_read(r, out.data(), out.size(), &listed, &count, log_.log()))), "");
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(out, Whole());
  bp_retrieve_parsed_destroy(r);
}

TEST_F(ParsedRetrieve, CheckedReadWithAMaskReadsOnlyTheMarkedBlocklets) {
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x11), &r)), "");
  std::vector<bp_parsed_blocklet> listed = List(r, 4);
  // Blocklets 0 and 3 are marked, so the room needed is 30 + 20 = 50. The data is packed without
  // gaps: the fourth blocklet lands at 30, not at its BLOB offset 67.
  const std::vector<bool> mask = {true, false, false, true};
  Bytes out(50, 0xEE);
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_read_checked(r, out.data(), 50, &listed, 4, &mask, log_.log()))), "");
  Bytes want = a_;
  want.insert(want.end(), c_.begin(), c_.end());
  EXPECT_EQ(out, want);
  EXPECT_EQ(bp_retrieve_parsed_get_position(r), 4u) << "masked-out blocklets are passed over";
  EXPECT_EQ(listed[3].data, out.data() + 30);
  EXPECT_EQ(listed[0].input_length, 30u) << "the cluster's record";

  // Without a mask, from position 1.
  bp_retrieve_parsed_set_position(r, 1);
  // The vector is cut to match read position 1. Its three blocklets need 12 + 25 + 20 = 57 bytes,
  // which are the BLOB's bytes from 30 on.
  std::vector<bp_parsed_blocklet> rest(listed.begin() + 1, listed.end());
  Bytes all(57);
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_read_checked(r, all.data(), 57, &rest, 3, nullptr, log_.log()))), "");
  const Bytes whole = Whole();
  EXPECT_EQ(all, Bytes(whole.begin() + 30, whole.end()));
  bp_retrieve_parsed_destroy(r);
}

TEST_F(ParsedRetrieve, AStartedReadIsFinishedLater) {
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x11), &r)), "");
  std::vector<bp_parsed_blocklet> listed = List(r, 4);
  bp_retrieve_parsed_job job;
  Bytes out(87);
  // Room 10 is less than the first blocklet's 30 bytes, so no job is started and there is nothing
  // to finish.
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_start_read(r, out.data(), 10, &listed, ~0ULL, &job))), "");
  EXPECT_EQ(job.job, 0u) << "nothing fits: an empty handle";
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_start_read(r, out.data(), 87, &listed, ~0ULL, &job))), "");
  ASSERT_NE(job.job, 0u);
  // Starting a read leaves the position where it was. Until the finish returns, neither out nor
  // listed may be changed or freed.
  EXPECT_EQ(bp_retrieve_parsed_get_position(r), 0u);
  uint64_t count = 0;
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_finish_read(r, &job, log_.log(), &count))), "");
  EXPECT_EQ(count, 4u);
  // The finish has freed the records and emptied the handle, so it must not be finished a second
  // time.
  EXPECT_EQ(job.job, 0u);
  EXPECT_EQ(job.records, nullptr);
  EXPECT_EQ(out, Whole());
  bp_retrieve_parsed_destroy(r);
}

TEST_F(ParsedRetrieve, CreateInTheCallersOperationLeavesItOpen) {
  // The test opens the operation itself, so it must also end it after the destroy, which leaves it
  // open.
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(Reading(), log_.log(), BP_ACCESS_SHARED_READ,
                                                       BP_OPERATION_ORDINARY, false))),
            "");
  bp_retrieve_parsed* r = nullptr;
  const Bytes t = Tag(0x11);
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_create_in_operation(Reading(), &finder_, t.data(), t.size(), ~0ULL, true,
                                                               &r, log_.log()))),
            "");
  bp_retrieve_parsed_destroy(r);
  EXPECT_TRUE(bp_transaction_is_in_operation(Reading()));
  bp_transaction_end_operation(Reading());
}

TEST_F(ParsedRetrieve, AMissingBlobIsReportedAndEndsTheOperation) {
  bp_retrieve_parsed* r = nullptr;
  const vvtest::Failure f = Open(Tag(0x99), &r);
  EXPECT_EQ(f.code, 5);
  // A failed open leaves nothing to destroy, and the operation begun for it must already be ended.
  EXPECT_EQ(r, nullptr);
  EXPECT_FALSE(bp_transaction_is_in_operation(Reading()));
}

TEST_F(ParsedRetrieve, ABlockletWithoutReferencesReadIsQuarantined) {
  const Bytes d = Text("a blocklet nobody counts");
  StoreBlob(Tag(0x66), {{0, Put(d, false, 0, 0), 0, vvtest::Md5(d), static_cast<uint32_t>(d.size()), 0,
                         static_cast<uint32_t>(d.size())}});
  const std::string quarantine = bp_revireraz_quarantine_dir_path(root_.c_str());
  // Counts regular files at any depth. The directory may not exist yet, and iterating over a
  // missing one would throw, so that case counts as 0.
  auto files = [&] {
    size_t n = 0;
    if (std::filesystem::exists(quarantine))
      for (const auto& f : std::filesystem::recursive_directory_iterator(quarantine)) n += f.is_regular_file();
    return n;
  };
  const size_t before = files();
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x66), &r)), "");
  std::vector<bp_parsed_blocklet> listed = List(r, 1);
  Bytes out(d.size());
  uint64_t count = 0;
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_read(r, out.data(), out.size(), &listed, &count, log_.log()))), "");
  EXPECT_EQ(out, d) << "the data is still given";
  bp_retrieve_parsed_destroy(r);
  // Only growth against the earlier count is asked for, so the test does not depend on how many
  // files one event writes.
  EXPECT_GT(files(), before) << "the finding went to a quarantine event";
}

// ---- Partial hashes ----

class PartialHashes : public ParsedRetrieve {
 protected:
  // The last argument, 8, cuts the stored hashes to 8 bytes. The pattern is replaced by a data
  // blocklet of the same 12 stars at offset 30, so Whole() also describes this BLOB.
  void SetUp() override {
    ParsedRetrieve::SetUp();
    // Only data blocklets: pattern blocklets need full hashes.
    StoreBlob(Tag(0x22), {pieces_[0], Data(30, Bytes(12, '*')), pieces_[2], pieces_[3]}, 8);
  }
};

TEST_F(PartialHashes, ListingTakesTheFullHashesFromTheClusters) {
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x22), &r)), "");
  EXPECT_FALSE(bp_retrieve_parsed_test_flag(r, BP_BLOB_FLAG_FULL_HASH));
  std::vector<bp_parsed_blocklet> listed = List(r, 4);
  ASSERT_EQ(listed.size(), 4u);
  const Bytes star = vvtest::Md5(Bytes(12, '*'));
  const Bytes* want[] = {&pieces_[0].hash, &star, &pieces_[2].hash, &pieces_[3].hash};
  for (size_t i = 0; i < 4; ++i) {
    // The entries hold only 8 bytes of each hash, so a width of 16 shows that the rest came from
    // the cluster.
    EXPECT_EQ(listed[i].hash.width, 16u);
    EXPECT_EQ(Bytes(listed[i].hash.bytes, listed[i].hash.bytes + 16), *want[i]) << i;
  }
  Bytes out(87);
  uint64_t count = 0;
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_read(r, out.data(), out.size(), &listed, &count, log_.log()))), "");
  EXPECT_EQ(out, Whole());
  bp_retrieve_parsed_destroy(r);
}

TEST_F(PartialHashes, ABlockletItsClusterLacksIsCorruptionAndFlagsTheBlob) {
  // The cluster number stays right and only the hash is changed, so the cluster is found and the
  // lookup inside it fails. Offset 30 lets the blocklet follow the first one directly.
  Piece wrong = pieces_[2];
  wrong.hash[0] ^= 0xFF;  // a hash word the cluster does not hold
  wrong.offset = 30;
  StoreBlob(Tag(0x33), {pieces_[0], wrong}, 8);
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x33), &r)), "");
  std::vector<bp_parsed_blocklet> listed;
  const vvtest::Failure f = Take(bp_retrieve_parsed_list(r, 4, &listed, log_.log()));
  EXPECT_EQ(f.code, 6);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[0], "Internal reference #07D786E3.");
  char word[32];
  uint64_t w = 0;
  // Reads the first 8 hash bytes as a little-endian number, byte 7 highest: bytes 01 02 followed
  // by zeros give 201 in hex. The message prints it without leading zeros.
  for (int i = 7; i >= 0; --i) w = w << 8 | wrong.hash[i];
  std::snprintf(word, sizeof word, "%lx", static_cast<unsigned long>(w));
  EXPECT_EQ(f.lines[1], "Cluster " + std::to_string(wrong.cluster) + " does not contain blocklet with partial hash " +
                            word + ".");
  EXPECT_EQ(f.lines[2], "BLOB or blocklet data is missing or corrupt.");
  // The tag is printed in hex, two digits for each byte, hence twice the tag width.
  EXPECT_EQ(f.lines[3], "Error retrieving BLOB " + std::string(2 * tag_width_, '3') + ".");
  EXPECT_EQ(listed.size(), 1u) << "the blocklet listed before the failure stays";
  bp_retrieve_parsed_destroy(r);
  EXPECT_TRUE(StoredFlag(Tag(0x33), BP_BLOB_FLAG_POSSIBLY_CORRUPT));
  // The BLOB under 0x11 uses the same first blocklet and cluster but must stay unflagged: the flag
  // belongs to the BLOB being retrieved.
  EXPECT_FALSE(StoredFlag(Tag(0x11), BP_BLOB_FLAG_POSSIBLY_CORRUPT));
}

TEST_F(PartialHashes, APatternEntryWithoutFullHashesIsCorruption) {
  StoreBlob(Tag(0x45), {Pattern(0, 0x2A2A2A2A, 12)}, 8);
  bp_retrieve_parsed* r = nullptr;
  // Opening succeeds; the unusable entry is noticed only when it is listed.
  ASSERT_EQ(Joined(Open(Tag(0x45), &r)), "");
  std::vector<bp_parsed_blocklet> listed;
  const vvtest::Failure f = Take(bp_retrieve_parsed_list(r, 1, &listed, log_.log()));
  EXPECT_EQ(f.code, 6);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines[0], "Pattern blocklets require the full hash.");
  bp_retrieve_parsed_destroy(r);
}

TEST_F(PartialHashes, AfterAFailureOnlyDestroyIsAllowed) {
  Piece wrong = pieces_[0];
  // Byte 3 lies within the 8 bytes kept, so the change reaches the partial hash and the lookup
  // fails.
  wrong.hash[3] ^= 0x01;
  StoreBlob(Tag(0x44), {wrong}, 8);
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x44), &r)), "");
  std::vector<bp_parsed_blocklet> listed;
  EXPECT_EQ(Take(bp_retrieve_parsed_list(r, 1, &listed, log_.log())).code, 6);
  // This style runs the test program anew for the death check instead of only forking, which is
  // unreliable while other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the retrieve queue's workers run
  // The process that stops is a child, so r is still there in this one, still marked failed, and
  // can be resumed below.
  EXPECT_DEATH(bp_retrieve_parsed_get_length(r), "Attempt to continue on error.");
  EXPECT_TRUE(bp_retrieve_parsed_resume_after_corruption(r)) << "code 6 may be passed over on purpose";
  EXPECT_EQ(bp_retrieve_parsed_get_length(r), 30u);
  bp_retrieve_parsed_destroy(r);
}

}  // namespace

namespace {

// ---- Damaged data on disk ----

TEST_F(ParsedRetrieve, DamagedDataFailsTheReadAndFlagsTheBlobPossiblyCorrupt) {
  ASSERT_EQ(pieces_[0].cluster, pieces_[3].cluster) << "the fixture's blocklets share a cluster";
  DamageOnDisk(pieces_[2].cluster, pieces_[2].hash);
  bp_retrieve_parsed* r = nullptr;
  ASSERT_EQ(Joined(Open(Tag(0x11), &r)), "");
  // Listing still succeeds, because with full hashes it needs only the BLOB's entries and does not
  // touch the damaged data.
  std::vector<bp_parsed_blocklet> listed = List(r, 4);
  // The blocklets before the damaged one read well.
  Bytes out(87);
  uint64_t count = 0;
  // The first two blocklets fill the 42 bytes of room exactly and move the read position to 2,
  // where the failing read starts.
  std::vector<bp_parsed_blocklet> head(listed.begin(), listed.begin() + 2);
  ASSERT_EQ(Joined(Take(bp_retrieve_parsed_read(r, out.data(), 42, &head, &count, log_.log()))), "");
  EXPECT_EQ(count, 2u);
  std::vector<bp_parsed_blocklet> tail(listed.begin() + 2, listed.end());
  const vvtest::Failure f = Take(bp_retrieve_parsed_read(r, out.data() + 42, 45, &tail, &count, log_.log()));
  EXPECT_EQ(f.code, 6);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines.back(), "Error retrieving BLOB " + std::string(2 * tag_width_, '1') + ".");
  // The count still held 2 from the read before, so 0 shows that the failed read reset it. The
  // undamaged last blocklet is not counted either, since the call fails as a whole.
  EXPECT_EQ(count, 0u);
  bp_retrieve_parsed_destroy(r);
  EXPECT_TRUE(StoredFlag(Tag(0x11), BP_BLOB_FLAG_POSSIBLY_CORRUPT));
}

}  // namespace
