/*
 * Checks how a cluster's header and body are matched, verified and rebuilt when they disagree. One
 * group of tests fills a source cluster, loads its serialised record into an incomplete cluster
 * and attaches intact or damaged body bytes; another hands over body bytes alone and has the
 * header reconstructed. The expected offsets follow from the body layout: a plain element is a
 * four-byte little-endian length followed by the data, a compressed one is four 0xFF bytes
 * followed by the block, and 0xFE fills the body up to a multiple of 512. Blocklets are recognised
 * by the MD5 of their uncompressed data, so the hashes show which of them survived.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"
#include "tests/fakes/cluster_fixture.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;
using vvtest::Md5;
using vvtest::PutBytes;
using vvtest::PutLe;
using vvtest::Letters;
using vvtest::Periodic;
using vvtest::PlainElement;

// The helpers share the fixture's settings_, stats_ and log_. Tests look for exact log texts, so a
// reworded message in the cluster code shows up here as a failed count.
class VerifyTest : public vvtest::ClusterFixture {
 protected:
  void SetUp() override {
    // settings_ belongs to the fixture, so the fixture's setup has to run before the setting is
    // changed.
    ClusterFixture::SetUp();
    bp_settings_set_int(settings_, 5, 7);  // LZJB: 22 slots
  }
  void Add(bp_cluster* c, const Bytes& data, uint32_t references, uint32_t flags = 0) {
    AddData(c, data, references, flags);
  }
  // An incomplete cluster loaded from the source's record.
  bp_cluster* Loaded(bp_cluster* source) {
    Bytes record = vvtest::SerialiseRecord(source);
    // The number 1 is a placeholder; loading the record replaces it with the source's number,
    // which is why later log messages name cluster 4 or 5.
    bp_cluster* c = NewCluster(1, false);
    error_stack* e = bp_cluster_load_header(c, record.data());
    EXPECT_EQ(e, nullptr);
    if (e != nullptr) errstack_destroy(e);
    return c;
  }
  // Wraps a copy of the test's bytes in a new body. The caller owns the body until a cluster
  // accepts it.
  bp_cluster_body* Body(const Bytes& bytes) {
    bp_cluster_body* body = bp_cluster_body_create_empty();
    EXPECT_EQ(bp_cluster_body_set(nullptr, nullptr, "0000000B", body, bytes.data(), bytes.size()), nullptr);
    return body;
  }
  vvtest::Failure Attach(bp_cluster* c, const Bytes& bytes, bool repair, bp_cluster_rebuild_counts* counts = nullptr) {
    bp_cluster_body* body = Body(bytes);
    error_stack* e = bp_cluster_attach_body(c, log_.log(), stats_, body, repair, counts);
    // A failed attach leaves the body with the caller, so it is destroyed here; after a successful
    // one the cluster holds it and destroying it would free it twice.
    if (e != nullptr) bp_cluster_body_destroy(body);
    return vvtest::Take(e);
  }
  // Copies a range of the attached body, so the bytes can still be compared after the source
  // cluster has changed.
  Bytes Slice(bp_cluster* c, uint32_t from, uint32_t length) {
    const uint8_t* data = bp_cluster_body_get_data(bp_cluster_get_body(c));
    return Bytes(data + from, data + from + length);
  }

};

TEST_F(VerifyTest, AttachAcceptsTheExactOrRoundedSizeOnly) {
  bp_cluster* source = NewCluster(2);
  Add(source, Letters(100, 1), 1, BLOCKLET_SKIP_COMPRESSION);
  Bytes body = vvtest::BodyBytes(source);
  // The only element takes 4 + 100 = 104 bytes, which is also the body length written in the
  // header record.
  Bytes exact(body.begin(), body.begin() + 104);
  bp_cluster* c = Loaded(source);  // body length 104
  EXPECT_EQ(Attach(c, exact, false).code, 0);
  EXPECT_TRUE(bp_cluster_is_complete(c));
  EXPECT_FALSE(bp_cluster_is_modified(c));
  // Detaching passes the body back to the test and makes the cluster incomplete again, so the next
  // attach starts from the same state.
  bp_cluster_body_destroy(bp_cluster_detach_body(c));
  EXPECT_EQ(Attach(c, body, false).code, 0);  // 512: 104 rounded up
  bp_cluster_body_destroy(bp_cluster_detach_body(c));
  // 105 bytes is neither the exact 104 nor the rounded 512, so the attach has to be refused.
  Bytes longer = exact;
  longer.push_back(0xFE);
  vvtest::Failure f = Attach(c, longer, false);
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"Body size does not match header body size. Internal reference #43DFEB2A.",
                                               "BLOB or blocklet data is missing or corrupt."}));
  EXPECT_FALSE(bp_cluster_is_complete(c));
  // The refused body must leave no trace: the cluster stays incomplete and reports a stored size
  // of zero.
  EXPECT_EQ(bp_cluster_get_stored_body_size(c), 0u);
}

TEST_F(VerifyTest, VerifyingIntactClusterChangesNothing) {
  bp_cluster* source = NewCluster(3);
  Add(source, Letters(60, 1), 1, BLOCKLET_SKIP_COMPRESSION);
  Add(source, Periodic(150, 0), 2);
  bp_cluster_pad_body(source);
  Bytes record = vvtest::SerialiseRecord(source);
  bp_cluster* c = Loaded(source);
  ASSERT_EQ(Attach(c, vvtest::BodyBytes(source), false).code, 0);
  // Attaching without repair compares sizes only, so the cluster does not count as verified yet.
  EXPECT_FALSE(bp_cluster_is_verified(c));
  // The first pass decompresses and starts from an unverified cluster; the second skips
  // decompression and runs on one already marked verified. Neither may alter the header record.
  for (bool decompress : {true, false}) {
    EXPECT_EQ(bp_cluster_verify(c, log_.log(), nullptr, decompress), nullptr);
    EXPECT_TRUE(bp_cluster_is_verified(c));
    EXPECT_FALSE(bp_cluster_is_modified(c));
    EXPECT_EQ(vvtest::SerialiseRecord(c), record);
  }
  EXPECT_TRUE(log_.messages().empty());
}

// Three elements: a plain one, one whose length prefix reads above the
// maximum blocklet length, and a compressed one.
TEST_F(VerifyTest, RebuildFindsWhatIsLeftAndKeepsTheLostBlockletAsPlaceholder) {
  bp_cluster* source = NewCluster(4);
  Bytes d0 = Letters(60, 1), d1 = Letters(80, 2), d2 = Periodic(150, 1);
  Add(source, d0, 3, BLOCKLET_SKIP_COMPRESSION);
  Add(source, d1, 2, BLOCKLET_SKIP_COMPRESSION);
  Add(source, d2, 5);
  bp_cluster_pad_body(source);
  bp_cluster_blocklet_info i2 = bp_cluster_get_blocklet_info(source, 2);
  ASSERT_TRUE(i2.flags & BLOCKLET_COMPRESSED);
  // The first two elements take 4 + 60 = 64 and 4 + 80 = 84 bytes, so the third starts at 148.
  ASSERT_EQ(i2.offset, 148u);
  // The element is saved with its prefix, because the rebuild is expected to move it unchanged to
  // a lower offset.
  Bytes element2 = Slice(source, 148, i2.serialised_length);
  Bytes body = vvtest::BodyBytes(source);
  // Offset 64 holds the length prefix of the second element. Its 80 data bytes stay intact, but
  // without a believable length they can no longer be delimited.
  PutLe(body, 64, 4095, 4);

  bp_cluster* c = Loaded(source);
  // The damage does not change the body's size, so the attach succeeds and only the verification
  // below can find it.
  ASSERT_EQ(Attach(c, body, false).code, 0);
  bp_cluster_context* context = bp_cluster_context_create(settings_);
  bp_cluster_rebuild_counts counts;
  vvtest::Failure f = vvtest::Take(bp_cluster_verify_body(c, log_.log(), nullptr, context, &counts, true, false));
  bp_cluster_context_destroy(context);
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"No data for blocklet. Internal reference #D2DC47A0.",
                                               "BLOB or blocklet data is missing or corrupt."}));
  // The header listed three blocklets: two turn up in the body, one does not, and nothing unknown
  // is found, hence 2, 1 and 0.
  EXPECT_EQ(counts.found, 2u);
  EXPECT_EQ(counts.not_found, 1u);
  EXPECT_EQ(counts.added, 0u);
  EXPECT_TRUE(counts.partial);
  EXPECT_TRUE(bp_cluster_is_verified(c));

  // The count stays at three because the lost blocklet keeps an entry. Survivors come first in
  // body order and the lost one moves to the end, so the old index 2 is now 1 and the old index 1
  // is now 2.
  ASSERT_EQ(bp_cluster_get_blocklet_count(c), 3u);
  bp_cluster_blocklet_info b0 = bp_cluster_get_blocklet_info(c, 0);
  bp_cluster_blocklet_info b2 = bp_cluster_get_blocklet_info(c, 1);
  bp_cluster_blocklet_info b1 = bp_cluster_get_blocklet_info(c, 2);
  EXPECT_EQ(0, std::memcmp(b0.hash, Md5(d0).data(), 16));
  // Reference counts of blocklets known to the old header are carried over by hash; a tenured
  // count here would mean the match had failed.
  EXPECT_EQ(b0.reference_count, 3u);
  EXPECT_EQ(b0.flags, BLOCKLET_SKIP_COMPRESSION);
  EXPECT_EQ(0, std::memcmp(b2.hash, Md5(d2).data(), 16));
  EXPECT_EQ(b2.reference_count, 5u);
  EXPECT_EQ(b2.offset, 64u);  // moved down over the lost element
  EXPECT_EQ(b2.flags, BLOCKLET_COMPRESSED);
  EXPECT_EQ(0, std::memcmp(b1.hash, Md5(d1).data(), 16));
  EXPECT_EQ(b1.reference_count, 2u);
  EXPECT_EQ(b1.serialised_length, 0u);
  // The placeholder has no bytes of its own, so its offset is simply the end of the last surviving
  // element.
  EXPECT_EQ(b1.offset, 64u + i2.serialised_length);
  EXPECT_EQ(b1.flags, BLOCKLET_SKIP_COMPRESSION | BLOCKLET_CORRUPT);
  // The rebuilt body is the two surviving elements back to back, with padding where the rest used
  // to be.
  Bytes expected(512, 0xFE);
  PutBytes(expected, 0, PlainElement(d0));
  PutBytes(expected, 64, element2);
  EXPECT_EQ(vvtest::BodyBytes(c), expected);
  EXPECT_EQ(bp_cluster_get_body_length(c), 512u);
  EXPECT_TRUE(bp_cluster_take_new_corruption(c));
  EXPECT_EQ(log_.count("Cluster 4 contains corrupt data. "), 1u);
  EXPECT_EQ(log_.count("Cluster header 4 was partially reconstructed. Cluster header contains 3 blocklets. Cluster "
                       "body contains 2 blocklets. 0 blocklets were added to the header. 1 blocklets from the header "
                       "were not found in the body."),
            1u);
  // Reading what survived works; the lost blocklet fails fast.
  Bytes out(200);
  // Index 1 is the compressed blocklet after the reordering. The buffer holds 200 bytes, so only
  // the first 150 are compared.
  EXPECT_EQ(bp_cluster_read_blocklet(c, nullptr, nullptr, 1, out.data(), out.size()), nullptr);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 150), d2);
  EXPECT_EQ(vvtest::Take(bp_cluster_read_blocklet(c, nullptr, nullptr, 2, out.data(), out.size())).code, 6);
}

TEST_F(VerifyTest, RepairingAttachOfAShortBodyRebuildsTheHeader) {
  bp_cluster* source = NewCluster(5);
  Bytes d0 = Letters(100, 1), d1 = Letters(120, 2);
  Add(source, d0, 1, BLOCKLET_SKIP_COMPRESSION);
  Add(source, d1, 1, BLOCKLET_SKIP_COMPRESSION);
  bp_cluster_pad_body(source);
  Bytes body = vvtest::BodyBytes(source);
  // The elements cover 0 to 104 and 104 to 228. Cutting at 150 leaves 46 bytes of the second: its
  // prefix, still saying 120, and 42 data bytes.
  body.resize(150);  // the second element is cut
  bp_cluster* c = Loaded(source);
  bp_cluster_rebuild_counts counts;
  EXPECT_EQ(Attach(c, body, true, &counts).code, 0);  // corrupt data is not an error here
  EXPECT_TRUE(bp_cluster_is_complete(c));
  EXPECT_TRUE(bp_cluster_is_verified(c));
  // The body is marked shrunk as well as modified, since 150 bytes arrived where the header
  // expected 512.
  EXPECT_EQ(bp_cluster_get_modified(c), BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED | BP_CLUSTER_BODY_SHRUNK);
  // The cut element reads on into the padding: what it holds now is kept
  // as a blocklet of its own (tenured), and the lost one as a placeholder.
  ASSERT_EQ(bp_cluster_get_blocklet_count(c), 3u);
  EXPECT_EQ(0, std::memcmp(bp_cluster_get_blocklet_info(c, 0).hash, Md5(d0).data(), 16));
  bp_cluster_blocklet_info cut = bp_cluster_get_blocklet_info(c, 1);
  EXPECT_EQ(cut.offset, 104u);
  // 0xFFFFFFFF is the tenured reference count. The old header has no entry with this hash, so
  // there is no real count to carry over.
  EXPECT_EQ(cut.reference_count, 0xFFFFFFFFu);
  bp_cluster_blocklet_info lost = bp_cluster_get_blocklet_info(c, 2);
  EXPECT_EQ(0, std::memcmp(lost.hash, Md5(d1).data(), 16));
  EXPECT_EQ(lost.serialised_length, 0u);
  EXPECT_EQ(bp_cluster_get_corrupt_count(c), 1u);
  // The added blocklet is also one of the two found: the elements in the body are d0 and the
  // altered one, and d1 is the one not found.
  EXPECT_EQ(counts.found, 2u);
  EXPECT_EQ(counts.added, 1u);
  EXPECT_EQ(counts.not_found, 1u);
  EXPECT_EQ(log_.count("Cluster 5 contains corrupt data, cluster body size 150, cluster header expected body size "
                       "512, cluster header blocklet count 2."),
            1u);
  EXPECT_EQ(log_.count("Cluster 5 has been successfully verified, cluster body size 512, blocklet count 3. Cluster "
                       "contains 1 corrupt blocklets."),
            1u);
}

TEST_F(VerifyTest, HeaderRebuiltFromBodyAloneTenuresEveryBlocklet) {
  bp_cluster* source = NewCluster(6);
  Bytes d0 = Letters(40, 1), d1 = Periodic(160, 2), d2 = Letters(70, 3);
  Add(source, d0, 1, BLOCKLET_SKIP_COMPRESSION);
  Add(source, d1, 1);
  Add(source, d2, 1, BLOCKLET_SKIP_COMPRESSION);
  Bytes body = vvtest::BodyBytes(source);
  bp_cluster* c = NewCluster(1, false);
  // The test keeps no pointer to the body, so the cluster must take it over. The number 8 comes
  // from the call, not from the source, which was 6.
  ASSERT_EQ(bp_cluster_reconstruct_header(c, log_.log(), 8, Body(body), stats_), nullptr);
  EXPECT_EQ(bp_cluster_get_number(c), 8u);
  ASSERT_EQ(bp_cluster_get_blocklet_count(c), 3u);
  const Bytes* data[3] = {&d0, &d1, &d2};
  for (uint32_t i = 0; i < 3; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, i);
    EXPECT_EQ(0, std::memcmp(info.hash, Md5(*data[i]).data(), 16)) << i;
    EXPECT_EQ(info.reference_count, 0xFFFFFFFFu) << i;
    // The rebuilt entries are flagged as still to be put in the index.
    EXPECT_TRUE(info.flags & BLOCKLET_INDEX_PENDING) << i;
  }
  EXPECT_TRUE(bp_cluster_get_blocklet_info(c, 1).flags & BLOCKLET_COMPRESSED);
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_TENURE_BLOCKLETS), 3);
  // Tenured bytes count uncompressed data: 40 + 160 + 70 = 270, although the second blocklet is
  // stored compressed.
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_TENURE_BYTES), 270);
  EXPECT_TRUE(bp_cluster_get_modified(c) & BP_CLUSTER_HEADER_MODIFIED);
  // Reconstruction marks the header modified but does not count as verification.
  EXPECT_FALSE(bp_cluster_is_verified(c));
  EXPECT_EQ(log_.count("Cluster header 8 was reconstructed. Cluster contains 3 blocklets."), 1u);

  // A body of padding only gives an empty header and body.
  bp_cluster* empty = NewCluster(1, false);
  ASSERT_EQ(bp_cluster_reconstruct_header(empty, log_.log(), 9, Body(Bytes(512, 0xFE)), nullptr), nullptr);
  EXPECT_EQ(bp_cluster_get_blocklet_count(empty), 0u);
  EXPECT_EQ(bp_cluster_get_body_length(empty), 0u);
}

// Stand-in meta-data reader: data that begins with "META" stands for ten
// times its length in stream bytes.
class TenfoldMetaData : public bp::MetaDataReader {
 public:
  bool is_blocklet(const uint8_t* data, uint64_t length) override {
    // The length test comes first so that data shorter than four bytes is not read past its end.
    return length >= 4 && std::memcmp(data, "META", 4) == 0;
  }
  error_stack* input_length(const uint8_t*, uint64_t length, uint64_t* out) override {
    *out = length * 10;
    return nullptr;
  }
};

TEST_F(VerifyTest, RebuildRecognisesMetaDataBlocklets) {
  bp_settings_set_int(settings_, 4, 1000);  // input lengths need two bytes
  bp_cluster* source = NewCluster(7);
  Bytes meta = Letters(20, 1);
  // Only the first four bytes are overwritten, so the blocklet stays 20 bytes long and the reader
  // reports 20 * 10 = 200 as its input length.
  std::memcpy(meta.data(), "META", 4);
  Add(source, meta, 1, BLOCKLET_SKIP_COMPRESSION);
  Add(source, Letters(30, 2), 1, BLOCKLET_SKIP_COMPRESSION);
  TenfoldMetaData reader;
  bp_cluster_set_meta_data_reader(&reader);
  bp_cluster* c = NewCluster(1, false);
  error_stack* e = bp_cluster_reconstruct_header(c, nullptr, 7, Body(vvtest::BodyBytes(source)), nullptr);
  // The reader is registered for all clusters and lives on this test's stack. It is removed before
  // the assertion, because a failing ASSERT leaves the function at once and would leave a dangling
  // pointer for later tests.
  bp_cluster_set_meta_data_reader(nullptr);
  ASSERT_EQ(e, nullptr);
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, 0);
  EXPECT_TRUE(info.flags & BLOCKLET_META_DATA);
  EXPECT_EQ(info.input_length, 200u);
  EXPECT_FALSE(bp_cluster_get_blocklet_info(c, 1).flags & BLOCKLET_META_DATA);
  // Data the reader does not recognise gets its own length as input length.
  EXPECT_EQ(bp_cluster_get_blocklet_info(c, 1).input_length, 30u);
}

TEST_F(VerifyTest, DamagedCompressedBlocksInABodyNeverStopTheRebuild) {
  // A well-formed block that decompresses to more than any element, and a
  // block whose header is damaged, between two good elements.
  Bytes big(400, 'z');
  Bytes block(500);
  uint64_t block_length = 0;
  ASSERT_EQ(bv_compress(BV_COMPRESS_LZJB, 2, big.data(), big.size(), block.data(), block.size(), &block_length), nullptr);
  Bytes d0 = Letters(50, 1), d1 = Letters(60, 2);
  Bytes body;
  for (uint8_t b : PlainElement(d0)) body.push_back(b);
  // Four 0xFF bytes in place of a length announce a compressed block.
  for (int i = 0; i < 4; ++i) body.push_back(0xFF);
  body.insert(body.end(), block.begin(), block.begin() + block_length);
  for (int i = 0; i < 4; ++i) body.push_back(0xFF);
  body.insert(body.end(), block.begin(), block.begin() + block_length);
  // The second block starts block_length bytes before the end, so adding 3 reaches the fourth byte
  // of its header.
  body[body.size() - block_length + 3] ^= 0x10;  // header flags: the header CRC fails
  for (uint8_t b : PlainElement(d1)) body.push_back(b);
  while (body.size() % 512 != 0) body.push_back(0xFE);
  bp_cluster* c = NewCluster(1, false);
  ASSERT_EQ(bp_cluster_reconstruct_header(c, log_.log(), 10, Body(body), nullptr), nullptr);
  ASSERT_EQ(bp_cluster_get_blocklet_count(c), 2u);
  EXPECT_EQ(0, std::memcmp(bp_cluster_get_blocklet_info(c, 0).hash, Md5(d0).data(), 16));
  EXPECT_EQ(0, std::memcmp(bp_cluster_get_blocklet_info(c, 1).hash, Md5(d1).data(), 16));
  // The second good element directly follows the first, at 4 + 50 = 54, so both damaged blocks
  // were dropped from the body and not just skipped.
  EXPECT_EQ(bp_cluster_get_blocklet_info(c, 1).offset, 54u);
  EXPECT_EQ(log_.count("Cluster header 10 was partially reconstructed."), 1u);
  // The two messages exclude each other: a rebuild that had to drop bytes must not be reported as
  // a complete one.
  EXPECT_EQ(log_.count("Cluster header 10 was reconstructed."), 0u);
}

TEST_F(VerifyTest, NothingBeyondTheLargestBodyBecomesABlocklet) {
  // A body file twice as long as a body may be, with elements past the end.
  Bytes d0 = Letters(100, 1), d1 = Letters(150, 2);
  Bytes body(2048, 0xFE);
  PutBytes(body, 0, PlainElement(d0));
  // Offset 1200 lies past the 1024 bytes a body may hold here, so this well-formed element has to
  // be ignored.
  PutBytes(body, 1200, PlainElement(d1));
  bp_cluster* c = NewCluster(1, false);
  ASSERT_EQ(bp_cluster_reconstruct_header(c, log_.log(), 11, Body(body), nullptr), nullptr);
  ASSERT_EQ(bp_cluster_get_blocklet_count(c), 1u);
  EXPECT_EQ(0, std::memcmp(bp_cluster_get_blocklet_info(c, 0).hash, Md5(d0).data(), 16));
  // What remains is one element of 104 bytes, rounded up to 512.
  EXPECT_EQ(bp_cluster_get_body_length(c), 512u);
}

TEST_F(VerifyTest, QuarantineGetsHeaderAsLogEntryAndPaddedBody) {
  bp_cluster* c = NewCluster(3);
  Add(c, Letters(100, 1), 1, BLOCKLET_SKIP_COMPRESSION);
  vvtest::RecordingQuarantine quarantine;
  bv_quarantine_event* event = nullptr;
  ASSERT_EQ(quarantine.create_event(nullptr, "test", &event), nullptr);
  ASSERT_EQ(bp_cluster_quarantine_attach(c, &quarantine, event, nullptr, "new"), nullptr);
  std::vector<vvtest::RecordingQuarantine::Event> events = quarantine.events();
  ASSERT_EQ(events[0].items.size(), 2u);
  EXPECT_EQ(events[0].items[0].first, "new cluster header 3");
  // The expected size is computed from settings and states alone, so the header is stored at its
  // full entry size and not at a size depending on the single blocklet.
  EXPECT_EQ(events[0].items[0].second, bp_cluster_blocklets_serialised_header_length(settings_, states_));
  EXPECT_EQ(events[0].items[1].first, "new cluster body 3");
  // The cluster's body was not padded by the test; its 104 bytes reach the quarantine rounded up
  // to 512.
  EXPECT_EQ(events[0].items[1].second, 512u);
}

}  // namespace
