// The local retrieve stream on a real pool: BLOBs stored in the pool's BLOB
// tree over real clusters, read back through the pool's retrieve queue.
// Expected bytes are written by hand.
#include "revireraz/lib/pipeline/bp_retrieve_stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_observe.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_i.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_test_util.h"
#include "revireraz/lib/wire/bp_local_retrieve_stream.h"

namespace {

using streamtest::Bytes;
using streamtest::Joined;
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

// Bytes lost from a body file after they were read, while the cluster's
// header stays in the cache: a fresh stream's read of them fails as
// corrupt, although the buffer the pool kept from the first read held
// them.
TEST_P(RetrieveStreamTest, BytesCutFromTheBodyFileAreNotServedFromAnEarlierRead) {
  const Bytes t = PoolTag(0x35);
  const std::vector<parsedtest::Piece> pieces = Cut(kSixty, {20, 20, 20});
  StoreInPool(t, pieces);
  uint32_t offset = 0;
  const std::filesystem::path body = BodyFileOf(pieces[2].cluster, pieces[2].hash, &offset);
  ASSERT_FALSE(body.empty());
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
  EXPECT_EQ(ReadAt(s, 0, 60), kSixty);
  std::filesystem::resize_file(body, offset + 10);
  bp_retrieve_stream* fresh = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &fresh, GetParam())), "");
  const std::string failed = ReadAt(fresh, 40, 20);
  EXPECT_EQ(failed.substr(0, 8), "error 6:") << failed;
}

INSTANTIATE_TEST_SUITE_P(Modes, RetrieveStreamTest,
                         ::testing::Values(BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return i.param == BP_RETRIEVE_STREAM_DIRECT ? std::string("Direct")
                                                                       : std::string("ReadAhead");
                         });

// A BLOB longer than the read-ahead buffer (the smallest the settings
// allow, 102912 bytes): long pattern runs between short data blocklets.
// Small sequential reads cross the buffer's end again and again, reads at
// offsets jump in and out of it; every byte as written.
class ReadAheadTest : public streamtest::StreamFixture {
 protected:
  void tweak(bp_settings_t* s) override { bp_settings_set_int(s, 151, 102912); }  // RetrieveStreamBufferSize
};

TEST_F(ReadAheadTest, ReadsAcrossTheReadAheadBufferGiveEveryByte) {
  std::vector<parsedtest::Piece> pieces;
  std::string want;
  const uint32_t patterns[] = {0x64636261u, 0x30313233u, 0x5A5A5A5Au, 0x21402324u};
  for (uint32_t n = 0; n < 8; ++n) {
    const std::string data = "data blocklet " + std::to_string(n) + " ends here.";
    pieces.push_back(Data(want.size(), Text(data)));
    want += data;
    const uint32_t length = 30011 + 977 * n;
    const uint32_t pattern = patterns[n % 4];
    pieces.push_back(Pattern(want.size(), pattern, length));
    for (uint32_t i = 0; i < length; ++i) want += static_cast<char>(pattern >> (8 * (i % 4)));
  }
  ASSERT_GT(want.size(), 2 * 102912u);
  const Bytes t = PoolTag(0x51);
  StoreInPool(t, pieces);
  for (uint64_t step : {1000u, 4096u, 102911u}) {
    bp_retrieve_stream* s = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &s, BP_RETRIEVE_STREAM_READ_AHEAD)), "");
    std::string all;
    while (!bp_retrieve_stream_at_end(s)) all += ReadNext(s, step);
    EXPECT_TRUE(all == want) << "reads of " << step;
    Destroy(s);
  }
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, BP_RETRIEVE_STREAM_READ_AHEAD)), "");
  const uint64_t offsets[] = {0, 102900, 102912, 50, 205000, 102000, 3, want.size() - 10};
  for (uint64_t at : offsets) EXPECT_TRUE(ReadAt(s, at, 5000) == want.substr(at, 5000)) << at;
  // Reads that reach the end, shorter than the buffer (they bypass it),
  // then reads the buffer held before them and reads it must fill anew.
  const uint64_t w = want.size();
  const std::pair<uint64_t, uint64_t> reads[] = {{w - 50000, 50000}, {3, 5000},        {w - 60000, 70000},
                                                 {w - 1, 1},         {102000, 900},    {w - 50010, 20},
                                                 {w - 102911, 102911}, {150000, w},    {1, 2}};
  for (const auto& [at, n] : reads) EXPECT_TRUE(ReadAt(s, at, n) == want.substr(at, n)) << at << " " << n;
}

// Random access: a read that does not go on where the last batch ended
// (after a seek, or at another offset) reads just its bytes and leaves the
// read-ahead buffer as it was; the read after it, going on in order, fills
// the buffer (102912 bytes from where it starts).
TEST_F(ReadAheadTest, OnlyReadsGoingOnInOrderFillTheBuffer) {
  std::vector<parsedtest::Piece> pieces;
  std::string want;
  for (uint32_t n = 0; want.size() < 400000; ++n) {
    const std::string data = "piece " + std::to_string(n) + ";";
    pieces.push_back(Data(want.size(), Text(data)));
    want += data;
    pieces.push_back(Pattern(want.size(), 0x31323334u + n, 9000));
    for (uint32_t i = 0; i < 9000; ++i) want += static_cast<char>((0x31323334u + n) >> (8 * (i % 4)));
  }
  const Bytes t = PoolTag(0x58);
  StoreInPool(t, pieces);
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, BP_RETRIEVE_STREAM_READ_AHEAD)), "");
  struct Step {
    bool seek;  // by a seek and a read, else by a read at the offset
    uint64_t offset, length;
    uint64_t buffer_start, buffer_length;  // the buffer after the read
  };
  const Step steps[] = {
      {false, 0, 100, 0, 102912},           // the start: in order
      {true, 250000, 5000, 0, 102912},      // a seek: no batch into the buffer
      {false, 255000, 4000, 255000, 102912},  // on in order
      {false, 3000, 50, 255000, 102912},    // inside no buffer, away from the last batch
      {false, 3050, 50, 3050, 102912},      // on from there
      {true, 120000, 7, 3050, 102912},
  };
  for (const Step& st : steps) {
    std::string got;
    if (st.seek) {
      ASSERT_EQ(Joined(Take(bp_retrieve_stream_seek(s, log_.log(), st.offset))), "");
      got = ReadNext(s, st.length);
    } else {
      got = ReadAt(s, st.offset, st.length);
    }
    EXPECT_TRUE(got == want.substr(st.offset, st.length)) << st.offset;
    EXPECT_EQ(s->read_ahead_start, st.buffer_start) << st.offset;
    EXPECT_EQ(s->read_ahead_length, st.buffer_length) << st.offset;
  }
}

// Streams one after another: each read-ahead buffer a stream lets go may
// serve the next stream, which reads only its own BLOB's bytes from it,
// also where the BLOB ends before the bytes the buffer held.
TEST_F(ReadAheadTest, AStreamNeverReadsAnEarlierStreamsBytes) {
  struct Blob {
    Bytes tag;
    std::string want;
  };
  std::vector<Blob> blobs;
  const uint32_t lengths[] = {250000, 61000, 102912, 7000, 180000};
  for (uint32_t b = 0; b < 5; ++b) {
    std::vector<parsedtest::Piece> pieces;
    std::string want;
    while (want.size() < lengths[b]) {
      std::string data = "blob " + std::to_string(b) + " piece " + std::to_string(pieces.size()) + ";";
      data.resize(std::min<size_t>(data.size(), lengths[b] - want.size()));
      pieces.push_back(Data(want.size(), Text(data)));
      want += data;
      if (want.size() == lengths[b]) break;
      const uint32_t run = std::min<uint32_t>(9000 + 1000 * b, lengths[b] - static_cast<uint32_t>(want.size()));
      const uint32_t pattern = 0x41424344u + b;
      pieces.push_back(Pattern(want.size(), pattern, run));
      for (uint32_t i = 0; i < run; ++i) want += static_cast<char>(pattern >> (8 * (i % 4)));
    }
    blobs.push_back({PoolTag(static_cast<uint8_t>(0x60 + b)), want});
    StoreInPool(blobs.back().tag, pieces);
  }
  for (const Blob& blob : blobs) {
    bp_retrieve_stream* s = nullptr;
    ASSERT_EQ(Joined(OpenStream(blob.tag, &s, BP_RETRIEVE_STREAM_READ_AHEAD)), "");
    std::string all;
    while (!bp_retrieve_stream_at_end(s)) all += ReadNext(s, 999);
    EXPECT_TRUE(all == blob.want) << blob.want.size();
    EXPECT_EQ(ReadAt(s, blob.want.size() - 3, 1000), blob.want.substr(blob.want.size() - 3));
    Destroy(s);
  }
}

// A pool compressing with LZJB: noise does not compress (the pool flags
// it), text does. The stream tells which bytes just read are such noise.
class IncompressibleHintTest : public streamtest::StreamFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void tweak(bp_settings_t* s) override { bp_settings_set_int(s, 5, 7); }  // CompressionFunction: LZJB
  static Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed;
    for (uint8_t& v : b) {
      x = x * 1103515245u + 12345u;
      v = static_cast<uint8_t>(x >> 23);
    }
    return b;
  }
};

TEST_P(IncompressibleHintTest, NoiseBlockletsAreTheOnlyRangesReportedIncompressible) {
  put_algorithm_ = BP_CLUSTER_OWN_COMPRESSION;
  // noise [0, 300) in two blocklets, text [300, 450), pattern [450, 600),
  // noise [600, 900) in two blocklets.
  const Bytes text = Text(std::string(150, 'a'));
  std::vector<parsedtest::Piece> pieces = {Data(0, Noise(150, 1)), Data(150, Noise(150, 2)), Data(300, text),
                                           Pattern(450, 0x64636261u, 150), Data(600, Noise(150, 3)),
                                           Data(750, Noise(150, 4))};
  const Bytes t = PoolTag(0x61);
  StoreInPool(t, pieces);
  auto expected = [](uint64_t at, uint64_t n) {
    return n > 0 && ((at + n <= 300) || (at >= 600 && at + n <= 900));
  };
  // Reads of every step leave the blocklets whole, cut, or in a side buffer
  // from the read before.
  for (uint64_t step : {900u, 100u, 75u, 160u, 7u}) {
    SCOPED_TRACE(step);
    bp_retrieve_stream* s = nullptr;
    ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
    EXPECT_FALSE(bp_retrieve_stream_incompressible(s, 0, 10)) << "nothing read yet";
    while (!bp_retrieve_stream_at_end(s)) {
      const uint64_t at = bp_retrieve_stream_tell(s);
      const std::string got = ReadNext(s, step);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(bp_retrieve_stream_incompressible(s, at, got.size()), expected(at, got.size())) << at;
    }
    Destroy(s);
  }
  // Windows of one whole read.
  bp_retrieve_stream* s = nullptr;
  ASSERT_EQ(Joined(OpenStream(t, &s, GetParam())), "");
  ASSERT_EQ(ReadNext(s, 900).size(), 900u);
  struct Window {
    uint64_t at, n;
    bool incompressible;
  };
  const Window windows[] = {{0, 300, true},   {0, 301, false},   {10, 100, true},  {299, 1, true},
                            {300, 1, false},  {450, 150, false}, {600, 300, true}, {599, 2, false},
                            {890, 10, true},  {890, 11, false},  {0, 900, false},  {100, 0, false},
                            {900, 1, false}};
  for (const Window& w : windows)
    EXPECT_EQ(bp_retrieve_stream_incompressible(s, w.at, w.n), w.incompressible) << w.at << "+" << w.n;
}

INSTANTIATE_TEST_SUITE_P(Modes, IncompressibleHintTest,
                         ::testing::Values(BP_RETRIEVE_STREAM_DIRECT, BP_RETRIEVE_STREAM_READ_AHEAD));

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
  EXPECT_EQ(ReadNext(s, 2).substr(0, 12), "error 10000:");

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
