// Source BLOBs on a real pool: segments of stored BLOBs written into a
// recording store -- whole copies by reference, cut blocklets as new data,
// patterns, meta-data records moved to the new BLOB's offsets, segments
// outside the source, and corrupt sources.
#include "revireraz/lib/pipeline/bp_source_blob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"
#include "revireraz/lib/pipeline/bp_stitch_master.h"
#include "revireraz/lib/pipeline/bp_tag_calculator.h"

namespace {

using parsedtest::Bytes;
using parsedtest::Joined;
using parsedtest::Piece;
using parsedtest::Text;
using vvtest::Take;

// What the source handed the store, in order.
struct Stored {
  bool by_reference;
  uint64_t at;  // the store's offset then
  uint32_t cluster;
  uint32_t flags;
  uint64_t length, input_length, unfiltered_length;
  // Hash and data are copies, since the blocklet passed in is valid just for the call.
  Bytes hash;
  Bytes data;  // stored data (new blocklets only)
};

// Stands in for the new BLOB's store. It keeps a record of each stored blocklet and moves its
// offset on by the unfiltered length, so meta-data, with length 0, leaves the offset alone. With
// damage_references set, each add by reference reports damage and records nothing.
class RecordingStore : public bp::SegmentStore {
 public:
  error_stack* flush(bv_log*) override {
    ++flushes;
    return nullptr;
  }
  uint64_t offset() override { return at; }
  void set_offset(uint64_t o) override { at = o; }
  error_stack* store_by_cluster(bv_log*, const bp_parsed_blocklet* b, bool* damaged) override {
    *damaged = damage_references;
    if (!damage_references) Keep(true, b);
    return nullptr;
  }
  error_stack* store_data(bv_log*, const bp_parsed_blocklet* b) override {
    Keep(false, b);
    return nullptr;
  }
  void set_flag(uint32_t flag) override { flags |= flag; }

  void Keep(bool reference, const bp_parsed_blocklet* b) {
    // at is taken before it moves, so a record shows where its blocklet starts.
    Stored s{reference, at, b->cluster, b->flags, b->length, b->input_length, b->unfiltered_length,
             Bytes(b->hash.bytes, b->hash.bytes + b->hash.width), {}};
    // The source reuses one buffer for its rewritten blocklets, so keeping the pointer would show
    // later bytes.
    if (!reference) s.data.assign(b->data, b->data + b->length);
    calls.push_back(s);
    at += b->unfiltered_length;
  }
  uint64_t at = 0;
  uint32_t flags = 0;
  int flushes = 0;
  bool damage_references = false;
  std::vector<Stored> calls;
};

// A serialised meta-data record, written out field by field.
Bytes Record(uint8_t filter, uint64_t offset, const std::string& region) {
  Bytes r = {0xE9, 0x1A, 0x39, 0x91, filter, 0x01, 0x00};
  // Offset and length go out lowest byte first. Together with the 7 bytes above, 7 + 8 + 4 = 19
  // bytes stand before the region.
  for (int i = 0; i < 8; ++i) r.push_back(static_cast<uint8_t>(offset >> (8 * i)));
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(region.size() >> (8 * i)));
  r.insert(r.end(), region.begin(), region.end());
  return r;
}

class SourceBlob : public parsedtest::ParsedFixture {
 protected:
  // Plain BLOB 0x11 (87 bytes): 30 data, a 12-byte pattern of '*', 25 and
  // 20 data. Filtered BLOB 0x55 (40 stream bytes): "0123456789", a region
  // "MMMMMMMM" the filter took out, "abcdefghijklmnopqrstuv"; stored as a
  // meta-data blocklet, then one data blocklet of 32 bytes standing for 40.
  void SetUp() override {
    ParsedFixture::SetUp();
    a_ = Text("The first blocklet, 30 bytes..");
    b_ = Text("second one has 25 bytes..");
    c_ = Text("and a third of 20 by");
    // The pieces start at 0, 30, 42 and 67 and end at 87; the segment cases below are chosen
    // around these borders.
    pieces_ = {Data(0, a_), Pattern(30, 0x2A2A2A2A, 12), Data(42, b_), Data(67, c_)};
    StoreBlob(Tag(0x11), pieces_);
    meta_ = Record(3, 10, "MMMMMMMM");
    // The 10 digits and 22 letters make 32 stored bytes; the 8 bytes of the region bring the span
    // to 40.
    filtered_ = {Meta(0, meta_, 8), Filtered(0, Text("0123456789abcdefghijklmnopqrstuv"), 40)};
    StoreBlob(Tag(0x55), filtered_, 16, BP_BLOB_FLAG_FILTERED);
    // Sources are created inside an operation that is already open, so it begins here, before a
    // test calls Source.
    ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(Reading(), log_.log(), BP_ACCESS_SHARED_READ,
                                                         BP_OPERATION_ORDINARY, false))),
              "");
  }
  void TearDown() override {
    // The source reads within the operation, so it goes before the operation ends.
    if (source_ != nullptr) bp_source_blob_destroy(source_);
    if (reading_ != nullptr && bp_transaction_is_in_operation(reading_)) bp_transaction_end_operation(reading_);
    ParsedFixture::TearDown();
  }
  bp_source_blob* Source(uint8_t fill) {
    // Each call starts with a fresh source, which also resets the counters and the resume point.
    // The pointer is cleared because create refuses an out pointer that is not null.
    if (source_ != nullptr) bp_source_blob_destroy(source_);
    source_ = nullptr;
    const Bytes t = Tag(fill);
    bp_blob_tag* tag = bp_blob_tag_create(t.data(), t.size());
    EXPECT_EQ(Joined(Take(bp_source_blob_create(Reading(), &finder_, tag, log_.log(), &source_))), "");
    bp_blob_tag_destroy(tag);
    return source_;
  }
  vvtest::Failure Write(uint64_t o, uint64_t n, bool allow_corrupt = false) {
    // Cleared first, so a test sees what this call set and nothing left over from the last one.
    written_ = 0;
    corrupt_ = false;
    return Take(bp_source_blob_write_segment(source_, log_.log(), &store_, nullptr, o, n, allow_corrupt, &written_,
                                             &corrupt_));
  }
  std::pair<uint64_t, uint64_t> Counts() {
    // The counts are added to, not assigned, so they start at 0. They run over the source's whole
    // life, not one segment.
    uint64_t read = 0, added = 0;
    bp_source_blob_add_counts(source_, &read, &added);
    return {read, added};
  }
  Bytes Whole() const {
    Bytes all = a_;
    // The pattern blocklet has no data bytes of its own, so its 12 bytes are spelled out.
    all.insert(all.end(), 12, '*');
    all.insert(all.end(), b_.begin(), b_.end());
    all.insert(all.end(), c_.begin(), c_.end());
    return all;
  }

  Bytes a_, b_, c_, meta_;
  std::vector<Piece> pieces_, filtered_;
  bp_source_blob* source_ = nullptr;
  RecordingStore store_;
  uint64_t written_ = 0;
  bool corrupt_ = false;
};

TEST_F(SourceBlob, AWholeCopyAddsEveryBlockletByReferenceAndReadsNoData) {
  for (uint8_t fill : {0x11, 0x55}) {
    SCOPED_TRACE(fill);
    store_.calls.clear();
    Source(fill);
    const std::vector<Piece>& pieces = fill == 0x11 ? pieces_ : filtered_;
    // Offset 0 with length 0 means up to the end, and with the store at 0 this is a whole copy.
    // Even the meta-data blocklet of 0x55 then goes by reference.
    ASSERT_EQ(Joined(Write(0, 0)), "");
    EXPECT_EQ(written_, fill == 0x11 ? 87u : 40u);
    ASSERT_EQ(store_.calls.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(store_.calls[i].by_reference) << i;
      EXPECT_EQ(store_.calls[i].cluster, pieces[i].cluster) << i;
      if (pieces[i].cluster != 0) {
        EXPECT_EQ(store_.calls[i].hash, pieces[i].hash) << i;
      }
    }
    EXPECT_EQ(Counts(), (std::pair<uint64_t, uint64_t>{0, pieces.size()}));
    // The second source must start at store offset 0 as well; at 87 it would not be a whole copy
    // and its meta-data blocklet would be rewritten.
    store_.at = 0;
  }
  EXPECT_EQ(store_.flags, BP_BLOB_FLAG_FILTERED) << "the filtered source's flag is carried";
}

TEST_F(SourceBlob, CutBlockletsAreStoredAsNewDataAndTheRestByReference) {
  struct Case {
    uint64_t o, n;
    std::vector<std::string> stored;  // per call: "ref" or the new bytes
  };
  // For {20, 40} the segment is [20, 60): the last 10 bytes of the first blocklet, the pattern at
  // [30, 42) whole, and 18 bytes of the blocklet at 42. {30, 37} ends exactly at 67, on a border,
  // so nothing is cut.
  const Case cases[] = {
      {5, 10, {"irst block"}},  // inside one blocklet
      {20, 40, {"30 bytes..", "ref", "second one has 25 "}},
      {30, 37, {"ref", "ref"}},
      {50, 0, {"ne has 25 bytes..", "ref"}},  // length 0: to the end
      {33, 5, {"*****"}},                   // inside the pattern: its bytes
      {86, 1, {"y"}},
  };
  const Bytes whole = Whole();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.o);
    Source(0x11);
    store_.calls.clear();
    // A start other than 0 makes no difference to a BLOB without meta-data; the store must simply
    // end n bytes further on.
    store_.at = 1000;
    ASSERT_EQ(Joined(Write(c.o, c.n)), "");
    const uint64_t n = c.n == 0 ? 87 - c.o : c.n;
    EXPECT_EQ(written_, n);
    ASSERT_EQ(store_.calls.size(), c.stored.size());
    Bytes joined;
    uint64_t reads = 0;
    for (size_t i = 0; i < c.stored.size(); ++i) {
      const Stored& s = store_.calls[i];
      if (c.stored[i] == "ref") {
        EXPECT_TRUE(s.by_reference) << i;
        // Bytes taken by reference never reach the store, so just their number is filled in for
        // the size check.
        joined.resize(joined.size() + s.unfiltered_length);
        continue;
      }
      ++reads;
      EXPECT_FALSE(s.by_reference) << i;
      EXPECT_EQ(std::string(s.data.begin(), s.data.end()), c.stored[i]) << i;
      EXPECT_EQ(s.length, c.stored[i].size());
      EXPECT_EQ(s.input_length, c.stored[i].size());
      EXPECT_EQ(s.unfiltered_length, c.stored[i].size());
      EXPECT_EQ(s.cluster, 0u);
      EXPECT_EQ(s.flags, 0u);
      EXPECT_EQ(s.hash, vvtest::Md5(s.data)) << "the hash of the new bytes";
      joined.insert(joined.end(), s.data.begin(), s.data.end());
    }
    EXPECT_EQ(joined.size(), n);
    EXPECT_EQ(store_.at, 1000 + n);
    const auto [read, added] = Counts();
    EXPECT_EQ(added, c.stored.size());
    // An upper limit, because the case inside the pattern stores one new blocklet without a read.
    EXPECT_LE(read, reads) << "patterns are filled, not read";
  }
}

TEST_F(SourceBlob, ACutThroughAPatternOfDifferentBytesIsRefused) {
  // The four bytes differ, so a cut would have to keep track of where in the pattern it starts.
  StoreBlob(Tag(0x66), {Pattern(0, 0x44434241, 16)});
  Source(0x66);
  const vvtest::Failure f = Write(2, 4);
  EXPECT_EQ(f.code, 7);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines[0], "Writing a BLOB segment that cuts through a multi-byte pattern blocklet is not supported.");
  // The whole pattern is taken by reference.
  Source(0x66);
  store_.calls.clear();
  EXPECT_EQ(Joined(Write(0, 16)), "");
  ASSERT_EQ(store_.calls.size(), 1u);
  EXPECT_TRUE(store_.calls[0].by_reference);
}

TEST_F(SourceBlob, ASegmentOutsideTheSourceIsAnError) {
  struct Case {
    uint64_t o, n;
    std::string text;
  };
  // 80 + 10 passes 87. At 88 the length stays 0, since it is extended just for offsets below the
  // total. 1 + ~0 would wrap to 0 and look valid as a sum; the comparison by subtraction catches
  // it.
  const Case cases[] = {
      {80, 10, "Segment offset is 80, length is 10. Source BLOB length is 87."},
      {88, 0, "Segment offset is 88, length is 0. Source BLOB length is 87."},
      {1, ~0ULL, "Segment offset is 1, length is 18446744073709551615. Source BLOB length is 87."},
  };
  Source(0x11);
  for (const Case& c : cases) {
    const vvtest::Failure f = Write(c.o, c.n);
    EXPECT_EQ(f.code, 8);
    EXPECT_EQ(Joined(f), "The requested segment is not in the source BLOB. " + c.text);
  }
  EXPECT_TRUE(store_.calls.empty());
  // Offset 87 equals the length, so the range is valid and holds no bytes.
  EXPECT_EQ(Joined(Write(87, 0)), "") << "an empty segment at the end";
  EXPECT_EQ(written_, 0u);
}

TEST_F(SourceBlob, MetaDataRecordsMoveToTheNewBlobsOffsets) {
  struct Case {
    uint64_t o, n, at;
    Bytes record;      // the rewritten meta-data blocklet
    std::string data;  // the cut data blocklet
    uint64_t span;
  };
  // The source region covers [10, 18). In the first case the data keeps 12 of its 32 bytes for a
  // span of 20: 15 go at the end and 5 at the start, and the 8 filtered bytes lie wholly inside.
  const Case cases[] = {
      // The whole region inside: offset 10 - 5 in the segment, + 0.
      {5, 20, 0, Record(3, 5, "MMMMMMMM"), "56789abcdefg", 20},
      // The region cut at the segment's start: its last 6 bytes at 100.
      {12, 10, 100, Record(3, 100, "MMMMMM"), "abcd", 10},
      // Cut at the end: its first 3 bytes at 7 + 50.
      {3, 10, 50, Record(3, 57, "MMM"), "3456789", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.o);
    Source(0x55);
    store_.calls.clear();
    store_.at = c.at;
    ASSERT_EQ(Joined(Write(c.o, c.n)), "");
    // The meta-data blocklet comes first, ahead of the data blocklet its records belong to.
    ASSERT_EQ(store_.calls.size(), 2u);
    const Stored& m = store_.calls[0];
    EXPECT_FALSE(m.by_reference);
    EXPECT_EQ(m.flags, static_cast<uint32_t>(BP_PARSED_BLOCKLET_META_DATA));
    EXPECT_EQ(m.data, c.record);
    EXPECT_EQ(m.length, c.record.size());
    // 19 is the size of the record header, which input_length leaves out.
    EXPECT_EQ(m.input_length, c.record.size() - 19);
    EXPECT_EQ(m.unfiltered_length, 0u);
    EXPECT_EQ(m.hash, vvtest::Md5(c.record));
    EXPECT_EQ(m.at, c.at) << "meta-data does not move the offset";
    const Stored& d = store_.calls[1];
    EXPECT_EQ(std::string(d.data.begin(), d.data.end()), c.data);
    EXPECT_EQ(d.input_length, c.data.size());
    // The span still counts the filtered bytes inside the segment, so it is larger than the data:
    // 10 against 7 in the last case.
    EXPECT_EQ(d.unfiltered_length, c.span);
    EXPECT_EQ(store_.at, c.at + c.n);
    // The meta-data is read once to rewrite its records and again to find out where the data
    // blocklet's missing bytes were.
    EXPECT_EQ(Counts().first, 3u) << "the meta-data blocklet twice, the data blocklet once";
  }
}

TEST_F(SourceBlob, ASegmentWithoutMetaDataDropsTheRewrittenBlocklet) {
  Source(0x55);
  // The region [10, 18) lies before the segment. The head cut of 20 bytes holds all 8 filtered
  // ones, so the data pointer moves 12 bytes, to the letter c.
  ASSERT_EQ(Joined(Write(20, 10)), "");
  ASSERT_EQ(store_.calls.size(), 1u) << "no record overlaps [20, 30)";
  EXPECT_EQ(std::string(store_.calls[0].data.begin(), store_.calls[0].data.end()), "cdefghijkl");
}

TEST_F(SourceBlob, ACorruptSourceIsRefusedUnlessCorruptDataIsAllowed) {
  StoreBlob(Tag(0x77), {pieces_[0]}, 16, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
  Source(0x77);
  // The flag is looked at before any blocklet is listed, so nothing reaches the store although the
  // blocklet itself is intact.
  vvtest::Failure f = Write(0, 30);
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(Joined(f), "Source BLOB is corrupt.");
  EXPECT_TRUE(corrupt_);
  EXPECT_TRUE(store_.calls.empty());
  ASSERT_EQ(Joined(Write(0, 30, true)), "");
  EXPECT_TRUE(corrupt_);
  EXPECT_EQ(store_.flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
  EXPECT_EQ(store_.calls.size(), 1u);
  // Once, from the allowed write; the refused one returns before the warning.
  EXPECT_EQ(log_.count("Writing corrupt BLOB " + std::string(2 * tag_width_, '7') + " data to new BLOB."), 1u);
}

TEST_F(SourceBlob, ADamagedBlockletFlagsTheSource) {
  Source(0x11);
  store_.damage_references = true;
  // Both blocklets in [30, 67) would go by reference, so the first one already meets the damage.
  vvtest::Failure f = Write(30, 37);
  EXPECT_EQ(f.code, 6);
  EXPECT_TRUE(corrupt_);
  EXPECT_EQ(log_.count("BLOB " + std::string(2 * tag_width_, '1') + " is corrupt."), 1u);
  EXPECT_TRUE(StoredFlag(Tag(0x11), BP_BLOB_FLAG_POSSIBLY_CORRUPT));
  // Nothing is cut here, so this flush comes from the damage handling, ahead of flagging the
  // source.
  EXPECT_GE(store_.flushes, 1);
}

TEST_F(SourceBlob, FollowingSegmentsAgreeWithOneWrite) {
  // Segments one after another (the resume point) give the bytes of one.
  Source(0x11);
  const Bytes whole = Whole();
  Bytes out;
  // One source serves all ten segments, nine of 9 bytes and a last one of 6, so each walk after
  // the first starts from the resume point. The smallest blocklet has 12 bytes and fits into none
  // of them.
  for (uint64_t o = 0; o < 87; o += 9) {
    store_.calls.clear();
    const uint64_t n = std::min<uint64_t>(9, 87 - o);
    ASSERT_EQ(Joined(Write(o, n)), "") << o;
    uint64_t got = 0;
    for (const Stored& s : store_.calls) {
      if (s.by_reference) {
        ADD_FAILURE() << "9-byte segments cut every blocklet";
        continue;
      }
      out.insert(out.end(), s.data.begin(), s.data.end());
      got += s.data.size();
    }
    EXPECT_EQ(got, n);
  }
  EXPECT_EQ(out, whole);
}

}  // namespace

namespace {

// ---- Through the stitch master ----

// Opens real source BLOBs; protections are not kept (nothing deletes here).
class SourcePool : public bp::StitchPool {
 public:
  SourcePool(bp_transaction* transaction, bp::BlobFinder* finder) : transaction_(transaction), finder_(finder) {}
  error_stack* reference(bv_log*, const bp_blob_tag*, void** reference) override {
    *reference = this;
    return nullptr;
  }
  void release(bv_log*, void*) override {}
  error_stack* open_source(bv_log* log, const bp_blob_tag* tag, bp::StitchSource** out) override {
    ++opened;
    bp_source_blob* source = nullptr;
    if (error_stack* e = bp_source_blob_create(transaction_, finder_, tag, log, &source)) return e;
    *out = new bp::SourceBlobStitch(source);
    return nullptr;
  }
  int opened = 0;

 private:
  bp_transaction* transaction_;
  bp::BlobFinder* finder_;
};

// A registry with no room: every stitch is performed at once.
class NoRoom : public bp::DeferredStitches {
 public:
  bool add(const bp_blob_tag*, uint64_t, uint64_t, uint64_t, uint8_t) override { return false; }
  bool contains(const bp_blob_tag*) override { return false; }
  bool first_tag(bp_blob_tag*) override { return false; }
  bool remove(const bp_blob_tag*, uint64_t*, uint64_t*, uint64_t*, uint8_t*) override { return false; }
  void clear() override {}
};

TEST_F(SourceBlob, TheStitchMasterWritesSegmentsThroughSourceBlobs) {
  pooltest::SettingsPtr settings(bp_settings_create());
  bp_settings_set_int(settings.get(), 7, BP_TAG_ALGORITHM_HASH_OF_HASHES);
  bp_settings_set_int(settings.get(), 174, 1);  // one source kept open
  bp_statistics_t* stats = bp_statistics_create();
  SourcePool pool(Reading(), &finder_);
  NoRoom deferred;
  bp_stitch_master* master = nullptr;
  ASSERT_EQ(Joined(Take(bp_stitch_master_create(settings.get(), stats, &pool, &deferred, &master))), "");
  const Bytes t = Tag(0x11);
  bp_blob_tag* tag = bp_blob_tag_create(t.data(), t.size());
  uint64_t stitched = 0;
  bool corrupt = false;
  ASSERT_EQ(Joined(Take(bp_stitch_master_write(master, &store_, nullptr, log_.log(), tag, false, 20, 40, &stitched,
                                               &corrupt))),
            "");
  EXPECT_EQ(stitched, 40u);
  EXPECT_EQ(store_.at, 40u);
  // The store stands at 40 now, so this is not a whole copy in the source's sense. The source has
  // no meta-data, though, and each of its blocklets lies inside the range.
  ASSERT_EQ(Joined(Take(bp_stitch_master_write(master, &store_, nullptr, log_.log(), tag, false, 0, 0, &stitched,
                                               &corrupt))),
            "");
  EXPECT_EQ(stitched, 87u);
  EXPECT_EQ(store_.at, 127u);
  ASSERT_EQ(Joined(Take(bp_stitch_master_flush(master, &store_, nullptr, log_.log(), &corrupt))), "");
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(pool.opened, 1) << "the cached source served both";
  // Two cut ends and the pattern by reference, then the whole source at
  // offset 40: no blocklet is cut, so all four go by reference.
  std::vector<bool> references;
  for (const Stored& s : store_.calls) references.push_back(s.by_reference);
  EXPECT_EQ(references, (std::vector<bool>{false, true, false, true, true, true, true}));
  uint64_t read = 0, added = 0;
  bp_stitch_master_get_source_counts(master, &read, &added);
  // One read for each of the two cut ends; 3 blocklets from the first write and 4 from the second
  // make the 7 added.
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(added, 7u);
  bp_stitch_master_destroy(master, log_.log());
  bp_blob_tag_destroy(tag);
  bp_statistics_destroy(stats);
}

}  // namespace

namespace {

TEST_F(SourceBlob, ADamagedCutBlockletFailsTheSegmentUnlessCorruptDataIsAllowed) {
  // Damages the stored bytes themselves, unlike damage_references, so the error comes out of the
  // read of a cut blocklet.
  DamageOnDisk(pieces_[0].cluster, pieces_[0].hash);
  Source(0x11);
  vvtest::Failure f = Write(5, 10);
  EXPECT_EQ(f.code, 6);
  ASSERT_FALSE(f.lines.empty());
  // The last line, because the text is added to the error that came from the read.
  EXPECT_EQ(f.lines.back(), "Source BLOB is corrupt.");
  EXPECT_TRUE(corrupt_);
  EXPECT_TRUE(store_.calls.empty());
  EXPECT_TRUE(StoredFlag(Tag(0x11), BP_BLOB_FLAG_POSSIBLY_CORRUPT)) << "the read flagged the source";
  // Allowed: the damaged blocklet is left out, the rest is written.
  ASSERT_EQ(Joined(Write(5, 40, true)), "");
  EXPECT_TRUE(corrupt_);
  // The left-out part counts as covered: 25 bytes of the damaged blocklet, 12 of the pattern and 3
  // of the next blocklet make 40.
  EXPECT_EQ(written_, 40u);
  ASSERT_EQ(store_.calls.size(), 2u);
  EXPECT_TRUE(store_.calls[0].by_reference) << "the pattern inside the segment";
  EXPECT_EQ(std::string(store_.calls[1].data.begin(), store_.calls[1].data.end()), "sec");
  EXPECT_EQ(store_.flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
}

}  // namespace
