// The local retrieve stream on a real pool: BLOBs stored in the pool's BLOB
// tree over real clusters, read back through the pool's retrieve queue.
// Expected bytes are written by hand.
#include "revireraz/lib/pipeline/bp_retrieve_stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_observe.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_test_util.h"
#include "revireraz/lib/wire/bp_local_retrieve_stream.h"

namespace {

using streamtest::Bytes;
using streamtest::Joined;
using streamtest::Record;
using streamtest::Take;
using streamtest::Text;

// 33 bytes: two data blocklets of 10, a 7-byte pattern 0x44434241 ("ABCD"
// repeated), and one of 6.
const std::string kPlain = "abcdefghijKLMNOPQRSTABCDABCuvwxyz";
// 60 bytes for blocklets long enough to be damaged on disk.
const std::string kSixty = "0123456789abcdefghijABCDEFGHIJklmnopqrstKLMNOPQRSTuvwxyz!@#$";

std::string LowerHex(const Bytes& t) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : t) hex += {digits[b >> 4], digits[b & 15]};
  return hex;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class RetrieveStreamTest : public streamtest::StreamFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void StorePlain(const Bytes& t) {
    std::vector<parsedtest::Piece> pieces = Cut(kPlain, {10, 10});
    pieces.push_back(Pattern(20, 0x44434241u, 7));
    pieces.push_back(Data(27, Text("uvwxyz")));
    StoreInPool(t, pieces);
  }
};

TEST_P(RetrieveStreamTest, ReadsWindowsAcrossAndInsideBlockletsAndAtTheEnd) {
  const Bytes t = PoolTag(0x31);
  StorePlain(t);
  struct Case {
    uint64_t offset, length;
    const char* expected;
  };
  const Case cases[] = {
      {0, 33, "abcdefghijKLMNOPQRSTABCDABCuvwxyz"},
      {2, 5, "cdefg"},         // inside one blocklet
      {8, 5, "ijKLM"},         // across a boundary
      {5, 20, "fghijKLMNOPQRSTABCDA"},
      {21, 3, "BCD"},          // inside the pattern
      {10, 10, "KLMNOPQRST"},  // exactly one blocklet
      {30, 10, "xyz"},         // runs past the end: cut there
      {32, 1, "z"},
      {33, 4, ""},             // at the end
      {40, 1, ""},             // past it
      {3, 0, ""},
  };
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
  EXPECT_EQ(bp_retrieve_stream_get_length(s), 33u);
  for (const Case& c : cases) EXPECT_EQ(ReadAt(s, c.offset, c.length), c.expected) << c.offset << "+" << c.length;
  // The same reads in reverse order on a fresh stream (the cursor comes
  // from the other side).
  bp_retrieve_stream* r = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &r, GetParam())), "");
  for (size_t i = std::size(cases); i-- > 0;)
    EXPECT_EQ(ReadAt(r, cases[i].offset, cases[i].length), cases[i].expected) << cases[i].offset;
}

TEST_P(RetrieveStreamTest, SequentialReadsOfEverySizeGiveTheBlob) {
  const Bytes t = PoolTag(0x32);
  StorePlain(t);
  for (uint64_t step : {1u, 2u, 3u, 5u, 7u, 9u, 10u, 11u, 15u, 16u, 17u, 33u, 34u}) {
    bp_retrieve_stream* s = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
    std::string all;
    while (!bp_retrieve_stream_at_end(s)) {
      const std::string got = ReadNext(s, step);
      ASSERT_FALSE(got.empty()) << step;
      all += got;
    }
    EXPECT_EQ(all, kPlain) << "reads of " << step;
    EXPECT_EQ(bp_retrieve_stream_tell(s), 33u);
    EXPECT_EQ(ReadNext(s, 4), "");
    Destroy(s);
  }
}

TEST_P(RetrieveStreamTest, SeeksMoveTheReadPositionAnywhere) {
  const Bytes t = PoolTag(0x33);
  StorePlain(t);
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
  const std::pair<uint64_t, const char*> seeks[] = {{25, "BCuv"}, {3, "defg"}, {19, "TABC"}, {0, "abcd"}, {31, "yz"}};
  for (const auto& [at, expected] : seeks) {
    ASSERT_EQ(Joined(Take(bp_retrieve_stream_seek(s, log_.log(), at))), "");
    EXPECT_EQ(bp_retrieve_stream_tell(s), at);
    EXPECT_EQ(ReadNext(s, 4), expected) << at;
  }
  ASSERT_EQ(Joined(Take(bp_retrieve_stream_seek(s, log_.log(), 100))), "");
  EXPECT_TRUE(bp_retrieve_stream_at_end(s));
  EXPECT_EQ(ReadNext(s, 4), "");
}

// The tail blocklet of a read is kept: after the first read has ended
// inside the second blocklet, that blocklet's stored copy is damaged, and
// the next sequential read still gives its bytes (from the kept copy). A
// fresh stream shows the damage is real.
TEST_P(RetrieveStreamTest, ReadsContinueFromTheKeptTailWithoutReadingItAgain) {
  const Bytes t = PoolTag(0x34);
  const std::vector<parsedtest::Piece> pieces = Cut(kSixty, {20, 20, 20});
  StoreInPool(t, pieces);
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
  EXPECT_EQ(ReadNext(s, 24), "0123456789abcdefghijABCD");
  DamageOnDisk(pieces[1].cluster, pieces[1].hash);
  EXPECT_EQ(ReadNext(s, 16), "EFGHIJklmnopqrst");
  EXPECT_EQ(ReadNext(s, 20), "KLMNOPQRSTuvwxyz!@#$");

  bp_retrieve_stream* fresh = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &fresh, GetParam())), "");
  const std::string failed = ReadAt(fresh, 24, 4);
  EXPECT_EQ(failed.substr(0, 8), "error 6:") << failed;
  EXPECT_TRUE(bp_retrieve_stream_failed(fresh));
}

INSTANTIATE_TEST_SUITE_P(Modes, RetrieveStreamTest,
                         ::testing::Values(BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param == BP_RETRIEVE_STREAM_DIRECT ? std::string("Direct")
                                                                       : std::string("ReadAhead");
                         });

// A filtered BLOB: the stream "abcd|XXXXXX|efghijkl|YYYY|mnop|ZZZZZZZZ|qrstuv"
// (40 bytes) with the three regions X (4..9), Y (18..21) and Z (26..33)
// taken out into meta-data blocklets. Data blocklets: [0,14) stored
// "abcdefgh", [14,30) stored "ijklmnop", [30,40) stored "qrstuv"; Z
// crosses the edge at 30. Meta-data blocklets stand before the data
// blocklets whose spans they reach into.
const std::string kFiltered = "abcdXXXXXXefghijklYYYYmnopZZZZZZZZqrstuv";

class FilteredStreamTest : public streamtest::StreamFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  static Bytes Overlapping() {
    Bytes r = Record(1, "XX");
    const Bytes y = Record(2, "YY");
    r.insert(r.end(), y.begin(), y.end());
    return r;
  }
  void StoreFiltered(const Bytes& t) {
    Bytes m2 = Record(18, "YYYY");
    const Bytes z = Record(26, "ZZZZZZZZ");
    m2.insert(m2.end(), z.begin(), z.end());
    StoreInPool(t,
                {Meta(0, Record(4, "XXXXXX"), 6), Filtered(0, Text("abcdefgh"), 14), Meta(14, m2, 12),
                 Filtered(14, Text("ijklmnop"), 16), Filtered(30, Text("qrstuv"), 10)},
                BP_BLOB_FLAG_FILTERED);
  }
};

TEST_P(FilteredStreamTest, WholeSmallAndSeekingReadsGiveTheOriginalBytes) {
  ASSERT_EQ(kFiltered.size(), 40u);
  const Bytes t = PoolTag(0x41);
  StoreFiltered(t);
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
  EXPECT_EQ(bp_retrieve_stream_get_length(s), 40u);
  EXPECT_EQ(ReadAt(s, 0, 40), kFiltered);
  for (uint64_t step = 1; step <= 9; ++step) {
    bp_retrieve_stream* r = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &r, GetParam())), "");
    std::string all;
    while (!bp_retrieve_stream_at_end(r)) all += ReadNext(r, step);
    EXPECT_EQ(all, kFiltered) << "reads of " << step;
    Destroy(r);
  }
  // Every window of 1 to 12 bytes, reached by a seek on a fresh stream and
  // by read_at on one stream going backwards.
  bp_retrieve_stream* back = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &back, GetParam())), "");
  for (uint64_t at = 40; at-- > 0;) {
    for (uint64_t n : {1u, 5u, 12u}) {
      const std::string want = kFiltered.substr(at, n);
      EXPECT_EQ(ReadAt(back, at, n), want) << at << "+" << n;
    }
  }
  for (uint64_t at : {5u, 13u, 14u, 20u, 27u, 29u, 30u, 32u, 39u}) {
    bp_retrieve_stream* r = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &r, GetParam())), "");
    ASSERT_EQ(Joined(Take(bp_retrieve_stream_seek(r, log_.log(), at))), "");
    EXPECT_EQ(ReadNext(r, 7), kFiltered.substr(at, 7)) << at;
    Destroy(r);
  }
}

// Stored content that does not add up is corruption (code 6, the BLOB
// flagged), never a stop of the process.
TEST_P(FilteredStreamTest, BrokenStoredEntriesAndRecordsAreCorruption) {
  struct Case {
    const char* name;
    std::vector<parsedtest::Piece> pieces;
    uint32_t flags;
  };
  const Case cases[] = {
      // A meta-data blocklet whose bytes are not meta-data records.
      {"not meta-data", {Meta(0, Text("plain bytes, no records"), 0), Filtered(0, Text("abcd"), 4)},
       BP_BLOB_FLAG_FILTERED},
      // A meta-data blocklet in a BLOB that is not filtered.
      {"not filtered", {Meta(0, Record(2, "XX"), 2), Data(0, Text("efgh"))}, 0},
      // A stored blocklet longer than its span.
      {"stored beyond the span", {Filtered(0, Text("ijklmnop"), 4), Filtered(4, Text("qrst"), 4)},
       BP_BLOB_FLAG_FILTERED},
      // Two records over the same bytes.
      {"overlapping records", {Meta(0, Overlapping(), 4), Filtered(0, Text("uv"), 6)}, BP_BLOB_FLAG_FILTERED},
  };
  // (Each case stores bytes of its own: the fixture stores a blocklet once.)
  uint8_t fill = 0x50;
  for (const Case& c : cases) {
    const Bytes t = PoolTag(fill++);
    StoreInPool(t, c.pieces, c.flags);
    bp_retrieve_stream* s = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "") << c.name;
    const std::string got = ReadAt(s, 0, 4);
    EXPECT_EQ(got.substr(0, 8), "error 6:") << c.name << ": " << got;
    EXPECT_TRUE(bp_retrieve_stream_failed(s)) << c.name;
    EXPECT_EQ(Instances(t), (std::vector<std::pair<uint64_t, bool>>{{c.pieces.size(), true}})) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FilteredStreamTest,
                         ::testing::Values(BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param == BP_RETRIEVE_STREAM_DIRECT ? std::string("Direct")
                                                                       : std::string("ReadAhead");
                         });

class StreamInstanceTest : public streamtest::StreamFixture {};

// Two instances of one tag, cut differently. The one the lookup gives is
// damaged on disk: the read goes on with the other, the first is left
// flagged "Possibly Corrupt".
TEST_F(StreamInstanceTest, ADamagedInstanceIsReadFromAnotherAndFlagged) {
  const Bytes t = PoolTag(0x61);
  const std::string text = kSixty.substr(0, 40);
  const std::vector<parsedtest::Piece> even = Cut(text, {20, 20});
  const std::vector<parsedtest::Piece> odd = Cut(text, {21, 19});
  StoreInPool(t, even);
  StoreInPool(t, odd);
  ASSERT_EQ(Instances(t).size(), 2u);
  const uint32_t first = FirstInstanceFirstSize(t);
  ASSERT_TRUE(first == 20 || first == 21) << first;
  const parsedtest::Piece& damaged = first == 20 ? even[0] : odd[0];
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s)), "");
  DamageOnDisk(damaged.cluster, damaged.hash);
  EXPECT_EQ(ReadAt(s, 0, 40), text);
  EXPECT_FALSE(bp_retrieve_stream_failed(s));
  EXPECT_EQ(log_.count("Retrieve flagged a BLOB as corrupt. Re-trying retrieve with BLOB copy..."), 1u);
  EXPECT_EQ(FlaggedFirstSizes(t), std::vector<uint32_t>{first});
  // Reads go on in the sound instance.
  EXPECT_EQ(ReadAt(s, 19, 3), "jAB");
  EXPECT_EQ(ReadAt(s, 0, 5), "01234");
}

TEST_F(StreamInstanceTest, WithNoOtherInstanceTheReadFailsAndTheStreamIsFailed) {
  const Bytes t = PoolTag(0x62);
  const std::vector<parsedtest::Piece> pieces = Cut(kSixty.substr(0, 40), {20, 20});
  StoreInPool(t, pieces);
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s)), "");
  DamageOnDisk(pieces[1].cluster, pieces[1].hash);
  const std::string got = ReadAt(s, 5, 20);
  EXPECT_EQ(got.substr(0, 8), "error 6:") << got;
  EXPECT_NE(Lower(got).find("error retrieving blob " + LowerHex(t) + "."), std::string::npos) << got;
  EXPECT_TRUE(bp_retrieve_stream_failed(s));
  EXPECT_EQ(Instances(t), (std::vector<std::pair<uint64_t, bool>>{{2, true}}));
  // A later request on the failed stream is answered, not a stop.
  EXPECT_EQ(ReadAt(s, 0, 2).substr(0, 12), "error 10000:");

  // The server's adapter keeps answering too.
  bp_retrieve_stream* raw = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &raw)), "");
  std::erase(streams_, raw);
  bp::LocalRetrieveStream adapter(raw);
  EXPECT_EQ(adapter.length(), 40u);
  char buffer[40];
  uint64_t got_bytes = 0;
  EXPECT_EQ(Take(adapter.read(log_.log(), buffer, 40, &got_bytes)).code, BP_ERR_CORRUPT);
  EXPECT_EQ(adapter.length(), 40u);
  EXPECT_EQ(adapter.position(), 0u);
  EXPECT_TRUE(adapter.at_end());
  EXPECT_EQ(Take(adapter.seek(log_.log(), 3)).code, BP_ERR_INTERNAL);
  EXPECT_EQ(Take(adapter.read(log_.log(), buffer, 2, &got_bytes)).code, BP_ERR_INTERNAL);
}

class StreamOpenTest : public streamtest::StreamFixture {};

TEST_F(StreamOpenTest, OpeningCountsAndRefusesWhatItCannotServe) {
  const Bytes t = PoolTag(0x71);
  StoreInPool(t, Cut("0123456789", {10}));
  bp_retrieve_stream* s = nullptr;
  EXPECT_EQ(OpenStream(PoolTag(0x72), &s).code, BP_ERR_NOT_FOUND);
  EXPECT_EQ(s, nullptr);
  // The buffer mode comes from remote clients.
  EXPECT_EQ(OpenStream(t, &s, 2).code, BP_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(OpenStream(t, &s, 0xFFFFFFFFu).code, BP_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(bp_transaction_is_in_operation(LastTransaction())) << "failed opens end their operation";
  ASSERT_EQ(Joined(OpenStream(t, &s)), "");
  EXPECT_TRUE(bp_transaction_is_in_operation(LastTransaction()));
  EXPECT_FALSE(bp_retrieve_stream_test_flag(s, BP_BLOB_FLAG_FILTERED));
  Destroy(s);
  EXPECT_FALSE(bp_transaction_is_in_operation(LastTransaction()));
}

TEST_F(StreamOpenTest, TheStreamPublishesItsTagLengthAndOffset) {
  const Bytes t = PoolTag(0xAB);
  StoreInPool(t, Cut("0123456789", {4, 6}));
  bv_observe_t* observe = nullptr;
  ASSERT_EQ(Joined(Take(bv_observe_create(&observe))), "");
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, BP_RETRIEVE_STREAM_DIRECT, observe)), "");
  EXPECT_EQ(ReadNext(s, 6), "012345");
  ASSERT_EQ(Joined(Take(bv_observe_update(observe))), "");
  auto value = [observe](const char* name) {
    bv_observe_data_t d{};
    bv_observe_get_value(observe, name, 0, &d);
    return std::string(d.value);
  };
  EXPECT_EQ(value("Stream Type"), "Retrieve");
  EXPECT_EQ(Lower(value("BLOB Tag")), LowerHex(t));
  EXPECT_EQ(value("Length"), "10");
  EXPECT_EQ(value("Offset"), "6");
  Destroy(s);
  EXPECT_EQ(bv_observe_count(observe), 0u);
  bv_observe_destroy(observe);
}

class HashTagStreamTest : public streamtest::StreamFixture {
 protected:
  void tweak(bp_settings_t* s) override { bp_settings_set_int(s, 7, 0); }  // BLOBTag: Hash
};

TEST_F(HashTagStreamTest, TheFinalCheckSetsAndClearsPossiblyCorrupt) {
  const Bytes t = PoolTag(0x73);
  StoreInPool(t, Cut("0123456789", {10}));
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s)), "");
  Bytes wrong = t;
  wrong.back() ^= 1;
  const vvtest::Failure f = Take(bp_retrieve_stream_check_hash(s, log_.log(), wrong.data()));
  EXPECT_EQ(f.code, BP_ERR_CORRUPT);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[0], "Internal reference #96ABE312.");
  EXPECT_EQ(f.lines[1], "Final hash check failed.");
  EXPECT_EQ(f.lines[2], "BLOB or blocklet data is missing or corrupt.");
  EXPECT_EQ(Lower(f.lines[3]), "error retrieving blob " + LowerHex(t) + ".");
  EXPECT_EQ(Instances(t), (std::vector<std::pair<uint64_t, bool>>{{1, true}}));
  EXPECT_FALSE(bp_retrieve_stream_failed(s));
  EXPECT_EQ(Joined(Take(bp_retrieve_stream_check_hash(s, log_.log(), t.data()))), "");
  EXPECT_EQ(Instances(t), (std::vector<std::pair<uint64_t, bool>>{{1, false}}));
}

// Other tag kinds have no final hash to compare: an answer, not a stop.
TEST_F(StreamOpenTest, TheFinalCheckIsRefusedForOtherTagKinds) {
  const Bytes t = PoolTag(0x74);
  StoreInPool(t, Cut("0123456789", {10}));
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s)), "");
  EXPECT_EQ(Take(bp_retrieve_stream_check_hash(s, log_.log(), t.data())).code, BP_ERR_NOT_SUPPORTED);
  EXPECT_FALSE(bp_retrieve_stream_failed(s));
  EXPECT_EQ(Instances(t), (std::vector<std::pair<uint64_t, bool>>{{1, false}}));
}

// Random files -- random bytes, regions repeated from earlier in the file,
// zero runs and repeated 4-byte patterns -- cut into blocklets of random
// sizes, each distinct blocklet stored once, read back at random offsets
// and lengths and sequentially in random steps: byte for byte the input.
class RandomFileTest : public streamtest::StreamFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The file and the BLOB's pieces.
  std::string Build(std::mt19937& rng, std::vector<parsedtest::Piece>* pieces) {
    std::string file;
    auto pick = [&rng](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    const uint32_t segments = pick(4, 12);
    for (uint32_t n = 0; n < segments; ++n) {
      const uint64_t at = file.size();
      switch (pick(0, 3)) {
        case 0: {  // random bytes in blocklets of 1 to 90
          const uint32_t length = pick(1, 400);
          for (uint32_t i = 0; i < length; ++i) file += static_cast<char>(pick(0, 255));
          Blocklets(rng, file, at, pieces);
          break;
        }
        case 1: {  // a region of earlier bytes, cut the same way where it can be
          if (at == 0) break;
          const uint32_t from = pick(0, static_cast<uint32_t>(at - 1));
          const uint32_t length = pick(1, static_cast<uint32_t>(at - from));
          file += file.substr(from, length);
          Blocklets(rng, file, at, pieces);
          break;
        }
        case 2: {  // a zero run (a hole)
          const uint32_t length = pick(1, 300);
          file.append(length, '\0');
          pieces->push_back({at, 0, 0, Bytes(16, 0), length,
                             static_cast<uint8_t>(BP_BLOB_BLOCKLET_PATTERN | BP_BLOB_BLOCKLET_HOLE), length});
          break;
        }
        default: {  // a repeated pattern, cut anywhere
          const uint32_t pattern = pick(1, 0xFFFFFFFFu);
          const uint32_t length = pick(1, 50);
          for (uint32_t i = 0; i < length; ++i) file += static_cast<char>(pattern >> (8 * (i % 4)));
          pieces->push_back(Pattern(at, pattern, length));
        }
      }
    }
    return file;
  }
  // Data blocklets over file[from, end): the same bytes reuse their stored
  // blocklet.
  void Blocklets(std::mt19937& rng, const std::string& file, uint64_t from, std::vector<parsedtest::Piece>* pieces) {
    while (from < file.size()) {
      const uint64_t left = file.size() - from;
      uint64_t n = std::uniform_int_distribution<uint64_t>(1, 90)(rng);
      if (n > left) n = left;
      const Bytes data(file.begin() + static_cast<std::ptrdiff_t>(from),
                       file.begin() + static_cast<std::ptrdiff_t>(from + n));
      auto it = stored_.find(data);
      if (it == stored_.end()) it = stored_.emplace(data, Data(0, data)).first;
      parsedtest::Piece p = it->second;
      p.offset = from;
      pieces->push_back(p);
      from += n;
    }
  }
  std::map<Bytes, parsedtest::Piece> stored_;
};

TEST_P(RandomFileTest, ReadsEqualTheInputByteForByte) {
  std::mt19937 rng(20261213 + GetParam());
  for (uint8_t file_number = 0; file_number < 3; ++file_number) {
    std::vector<parsedtest::Piece> pieces;
    const std::string file = Build(rng, &pieces);
    if (file.empty()) continue;
    const Bytes t = PoolTag(static_cast<uint8_t>(0x80 + file_number));
    StoreInPool(t, pieces);
    bp_retrieve_stream* s = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
    ASSERT_EQ(bp_retrieve_stream_get_length(s), file.size());
    const auto size = static_cast<uint32_t>(file.size());
    for (int i = 0; i < 150; ++i) {
      const uint32_t at = std::uniform_int_distribution<uint32_t>(0, size + 8)(rng);
      const uint32_t n = std::uniform_int_distribution<uint32_t>(0, 700)(rng);
      const std::string want = at < size ? file.substr(at, n) : "";
      ASSERT_EQ(ReadAt(s, at, n), want) << "file " << int(file_number) << " at " << at << "+" << n;
    }
    ASSERT_EQ(Joined(Take(bp_retrieve_stream_seek(s, log_.log(), 0))), "");
    std::string all;
    while (!bp_retrieve_stream_at_end(s)) all += ReadNext(s, std::uniform_int_distribution<uint32_t>(1, 200)(rng));
    ASSERT_EQ(all, file) << "file " << int(file_number);
    Destroy(s);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RandomFileTest,
                         ::testing::Values(BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param == BP_RETRIEVE_STREAM_DIRECT ? std::string("Direct")
                                                                       : std::string("ReadAhead");
                         });

TEST(RetrieveBufferSize, HalfTheSettingOnBlocksThenWholeHugePages) {
  struct Case {
    uint64_t size, block, expected;
  };
  const Case cases[] = {
      {41943040, 4096, 20971520},     // the defaults: 20 MiB
      {10485760, 3000, 6291456},      // 5242880 -> 5241000 -> three 2 MiB pages
      {8388610, 1, 6291456},          // 4194305 is one byte into a third page
      {8388608, 0, 4194304},          // block size 0 counts as 1
      {0, 4096, 0},
      {4096, 8192, 0},                // half is below one block
  };
  for (const Case& c : cases) EXPECT_EQ(bp_retrieve_buffer_size(c.size, c.block), c.expected) << c.size;
}

}  // namespace
