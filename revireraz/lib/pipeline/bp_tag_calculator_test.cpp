// The BLOB tag calculator: Hash and HashOfHashes tags against digests
// computed outside this code (Python's hashlib), writes in and out of
// order, the walk of the stored BLOB at finish, Sequence tags, and the
// refusals.
#include "revireraz/lib/pipeline/bp_tag_calculator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;

// 200 bytes: i * 7 mod 256. md5 = d96c89b9da43f6903ceaa14a7166a22e.
Bytes Data() {
  Bytes d(200);
  // 7 and 256 share no factor, so the 200 bytes all differ and a shifted or swapped range changes
  // the digest.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 % 256);
  return d;
}

std::string Hex(const bp_blob_tag& tag) {
  // Two hex digits a byte and the terminating zero. The digits come out in upper case, as the
  // expected strings below have them.
  char text[2 * BP_BLOB_TAG_MAX_WIDTH + 1];
  bp_blob_tag_to_hex(&tag, text);
  return text;
}

// A stored BLOB: its blocklets by offset, in the order they sit there.
class FakeBlob : public bp::TaggedBlob {
 public:
  struct Blocklet {
    uint64_t offset;
    uint64_t length;
    Bytes hash;
  };
  uint64_t length() override { return length_; }
  uint64_t blocklet_count() override { return blocklets_.size(); }
  error_stack* blocklet_at(bv_log*, uint64_t offset, uint64_t index, bool* found, uint8_t* hash, uint64_t* length,
                           uint64_t* start, bool* more) override {
    // Counts calls, not whole walks, and counts a failing call too.
    ++walks;
    if (fail_walk) return errstack_create(6, "Blocklet list is corrupt.");
    std::vector<const Blocklet*> at;
    // Add order is index order for blocklets at one offset, so a zero-length one has to be added
    // before the data blocklet that shares its offset.
    for (const Blocklet& b : blocklets_)
      if (b.offset == offset) at.push_back(&b);
    *found = index < at.size();
    if (!*found) return nullptr;
    // Copies as many bytes as the blocklet's hash has. The calculator passes a buffer of its hash
    // length, so a blocklet that is walked needs a 16-byte MD5 hash.
    std::copy(at[index]->hash.begin(), at[index]->hash.end(), hash);
    *length = at[index]->length;
    *start = at[index]->offset;
    *more = index + 1 < at.size();
    return nullptr;
  }
  error_stack* sequence_tag(bv_log*, bp_blob_tag* out) override {
    const uint8_t bytes[8] = {0, 0, 0, 3, 0, 0, 0, 0x2a};
    bp_blob_tag_init(out, bytes, 8);
    return nullptr;
  }
  void Add(uint64_t offset, uint64_t length, Bytes hash) {
    blocklets_.push_back({offset, length, std::move(hash)});
    // The furthest end, not the sum: 0-10 with 15-20 gives 20 although the blocklets hold 15
    // bytes.
    length_ = std::max(length_, offset + length);
  }
  int walks = 0;
  bool fail_walk = false;

 private:
  std::vector<Blocklet> blocklets_;
  uint64_t length_ = 0;
};

class TagCalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    settings_ = vvtest::TinySettings();  // MD5
  }
  void TearDown() override {
    // Accepts null when Create failed, and comes first because the settings must outlive the
    // calculator.
    bp_tag_calculator_destroy(calc_);
    bp_settings_destroy(settings_);
  }
  void Create(uint32_t algorithm) {
    // 7 is the setting the calculator reads its algorithm from, so it must be set before the
    // create.
    bp_settings_set_int(settings_, 7, algorithm);
    ASSERT_EQ(bp_tag_calculator_create(settings_, nullptr, &calc_), nullptr);
    ASSERT_EQ(bp_tag_calculator_get_algorithm(calc_), algorithm);
  }
  // Gives the tag in hex, or the error's line after "error: ", so one string comparison covers
  // both outcomes. The error is freed here.
  std::string Finish(FakeBlob& blob) {
    bp_blob_tag tag;
    error_stack* e = bp_tag_calculator_finish(calc_, &blob, nullptr, &tag);
    if (e != nullptr) {
      std::string line = errstack_line(e, 1);
      errstack_destroy(e);
      return "error: " + line;
    }
    return Hex(tag);
  }
  bp_settings_t* settings_ = nullptr;
  bp_tag_calculator* calc_ = nullptr;
};

TEST_F(TagCalculatorTest, HashTagsTheBytesInOrder) {
  Create(BP_TAG_ALGORITHM_HASH);
  Bytes d = Data();
  FakeBlob blob;
  // An empty hash is enough, as the Hash path asks the BLOB for nothing but its length.
  blob.Add(0, 200, {});
  bp_tag_calculator_add_data(calc_, d.data(), 100, 0);
  bp_tag_calculator_wait(calc_);
  bp_tag_calculator_add_data(calc_, d.data() + 100, 100, 100);
  bp_tag_calculator_add_blocklet(calc_, d.data(), 100, 0);  // not this algorithm's: ignored
  EXPECT_EQ(Finish(blob), "D96C89B9DA43F6903CEAA14A7166A22E");
}

TEST_F(TagCalculatorTest, HashRefusesASeekAndAShortBlob) {
  Create(BP_TAG_ALGORITHM_HASH);
  Bytes d = Data();
  EXPECT_BV_ASSERT(bp_tag_calculator_add_data(calc_, d.data() + 100, 100, 100),
                   "The hash tag algorithm takes bytes in order only: got offset 100, expected 0.");
  // next_offset is still 0 after the refused call, so the same calculator can begin at 0. It gets
  // half of the 200 bytes, which finish turns down.
  bp_tag_calculator_add_data(calc_, d.data(), 100, 0);
  FakeBlob blob;
  blob.Add(0, 200, {});
  EXPECT_EQ(Finish(blob), "error: Not all bytes have been tagged.");
}

// Blocklets of Data(): [0, 60), a meta-data blocklet of length 0 at 60
// (hash md5("meta")), [60, 130), [130, 200). md5 of their concatenated
// md5s = 48771eb654bfdc7024095f5ab315d7e1.
struct HashOfHashesCase {
  const char* name;
  std::vector<int> order;  // indexes into the four blocklets, as written
  int walks_expected;      // 0: all hashed as written
};

class HashOfHashesTest : public TagCalculatorTest, public ::testing::WithParamInterface<HashOfHashesCase> {};

TEST_P(HashOfHashesTest, TagsOfAnyWriteOrderAgree) {
  Create(BP_TAG_ALGORITHM_HASH_OF_HASHES);
  Bytes d = Data();
  std::string meta = "meta";
  const FakeBlob::Blocklet four[4] = {
      {0, 60, vvtest::Md5(d.data(), 60)},
      {60, 0, vvtest::Md5(reinterpret_cast<const uint8_t*>(meta.data()), meta.size())},
      {60, 70, vvtest::Md5(d.data() + 60, 70)},
      {130, 70, vvtest::Md5(d.data() + 130, 70)},
  };
  FakeBlob blob;
  // The BLOB is filled in offset order whatever order is tested; what varies is the order in which
  // the calculator hears of the blocklets.
  for (const auto& b : four) blob.Add(b.offset, b.length, b.hash);
  for (int i : GetParam().order) bp_tag_calculator_add_blocklet(calc_, four[i].hash.data(), four[i].length, four[i].offset);
  EXPECT_EQ(Finish(blob), "48771EB654BFDC7024095F5AB315D7E1");
  // Compares only whether there was a walk, since one walk makes several blocklet_at calls.
  EXPECT_EQ(blob.walks != 0, GetParam().walks_expected != 0);
}

// Reversed, traced: the blocklet at 130 and both at 60 are passed over, 0-60 is hashed and
// next_offset becomes 60. The walk then reads the zero-length one and 60-130, then 130-200, and
// ends at 200, where nothing is found.
INSTANTIATE_TEST_SUITE_P(
    Orders, HashOfHashesTest,
    ::testing::Values(HashOfHashesCase{"InOrder", {0, 1, 2, 3}, 0},
                      HashOfHashesCase{"LastFirst", {3, 0, 1, 2}, 1},
                      HashOfHashesCase{"Reversed", {3, 2, 1, 0}, 1},
                      // The meta-data blocklet at the break was hashed as
                      // written; the walk must not hash it again.
                      HashOfHashesCase{"MetaDataAtTheBreak", {2, 0, 1, 3}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TagCalculatorTest, HashOfHashesWalkErrorsAndShortBlobs) {
  Create(BP_TAG_ALGORITHM_HASH_OF_HASHES);
  Bytes h(16, 1);
  FakeBlob blob;
  blob.Add(0, 10, h);
  blob.Add(10, 10, h);
  // Out of order: 10 of 20 bytes are counted and none hashed. Finish returns before any walk, and
  // the calculator can still be fed.
  bp_tag_calculator_add_blocklet(calc_, h.data(), 10, 10);
  EXPECT_EQ(Finish(blob), "error: Not all bytes have been tagged.");
  bp_tag_calculator_add_blocklet(calc_, h.data(), 10, 0);
  // Now 20 bytes are counted but one of two blocklets is hashed, so finish walks the BLOB and
  // passes its code 6 through.
  blob.fail_walk = true;
  bp_blob_tag tag;
  error_stack* e = bp_tag_calculator_finish(calc_, &blob, nullptr, &tag);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 6);
  errstack_destroy(e);
}

TEST_F(TagCalculatorTest, HashOfHashesWalkThatMissesBlockletsStops) {
  Create(BP_TAG_ALGORITHM_HASH_OF_HASHES);
  Bytes h(16, 1);
  FakeBlob blob;
  blob.Add(0, 10, h);
  blob.Add(15, 5, h);  // a gap at 10: the walk cannot reach it
  // 5 + 10 + 5 = 20 gets past the byte count. The blocklet at 0 is hashed, then the walk starts at
  // 10, finds nothing and leaves one of two hashed.
  bp_tag_calculator_add_blocklet(calc_, h.data(), 5, 15);
  bp_tag_calculator_add_blocklet(calc_, h.data(), 10, 0);
  bp_tag_calculator_add_blocklet(calc_, h.data(), 5, 30);  // bytes add up to the length
  bp_blob_tag tag;
  EXPECT_BV_ASSERT(errstack_discard(bp_tag_calculator_finish(calc_, &blob, nullptr, &tag)),
                   "Hash of blocklet hashes did not hash every blocklet. Hashed 1 of 2 blocklets. Hashed 10 of 20 "
                   "bytes.");
}

TEST_F(TagCalculatorTest, SequenceTagComesFromTheBlob) {
  Create(BP_TAG_ALGORITHM_SEQUENCE);
  Bytes d = Data();
  // Offset 50 would stop the Hash algorithm, which expects 0 first. The BLOB below stays empty, as
  // the sequence path compares no lengths.
  bp_tag_calculator_add_data(calc_, d.data(), 10, 50);  // no-ops
  FakeBlob blob;
  EXPECT_EQ(Finish(blob), "000000030000002A");
}

TEST_F(TagCalculatorTest, CreationRefusals) {
  Create(BP_TAG_ALGORITHM_HASH_OF_HASHES);
  // calc_ already holds the calculator from Create, and TearDown still destroys it.
  EXPECT_BV_ASSERT(errstack_discard(bp_tag_calculator_create(settings_, nullptr, &calc_)), "NULL context required.");
  bp_tag_calculator* other = nullptr;
  // 5 is none of the three known values. The existing calc_ keeps the algorithm it copied at
  // creation.
  bp_settings_set_int(settings_, 7, 5);
  EXPECT_BV_ASSERT(errstack_discard(bp_tag_calculator_create(settings_, nullptr, &other)),
                   "Unknown BLOB tag algorithm.");
}

}  // namespace
