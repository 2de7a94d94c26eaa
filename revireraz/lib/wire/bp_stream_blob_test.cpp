// The "StreamBLOB" halves over a loopback transaction pair: each half
// against the other side played by hand with channel contents written out
// from the conversation's layout (so both halves cannot agree on a
// mistake), the server half with the in-memory store behind it, and the
// refusals and malformed replies of both sides.
#include "revireraz/lib/wire/bp_stream_blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/transact_test_util.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_serve.h"
#include "revireraz/lib/wire/bp_stream_blob_test_util.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/blob_stream_double.h"

namespace {

using bnp4test::be16;
using bnp4test::be32;
using bnp4test::be64;
using bnp4test::Bytes;
using bnp4test::cat;
using bnp4test::hex;
using bnp4test::receive;
using bnp4test::send;
using bnp4test::take;
using bnp4test::TransactionPair;
using bnp4test::waiting;

using streamblobtest::closed;
using streamblobtest::end_with_status;
using streamblobtest::kWidth;
using streamblobtest::str;
using streamblobtest::text;

// n bytes of a pattern that repeats no short run: byte i is
// (i * step + i / run) % mod (run 0: no run term).
std::string pattern(size_t n, size_t step, size_t run, size_t mod) {
  std::string data(n, '\0');
  // With step 7, run 0 and mod 251 the bytes are 0, 7, 14 up to 245 at i = 35, then 1 at i = 36.
  // The sequence repeats after 251 bytes, so it compresses well. A run adds one more for each
  // block of that many bytes, which makes equal places in neighbouring blocks differ and so shows
  // data put in the wrong block.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * step + (run != 0 ? i / run : 0)) % mod);
  return data;
}

Bytes tag_bytes() {
  Bytes t(kWidth);
  // The bytes count up from 0x10, so a tag that was shifted, cut or reversed on its way does not
  // compare equal.
  for (uint32_t i = 0; i < kWidth; ++i) t[i] = uint8_t(0x10 + i);
  return t;
}

// The version stays fixed and the names alone vary between tests. The caller owns the set and
// frees it with bp_server_features_destroy.
bp_server_features* features(const char* names) {
  return bp_server_features_for_version(nullptr, version_make(1, 10, 2, 0), names);
}

// Tests pass this set where get tag and the statistics have to reach the server; with a set that
// lacks these names the client refuses both calls itself.
constexpr const char* kAll =
    "BP_SERVER_FEATURES_TAG_AND_FINISH,BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS,"
    "BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH";

class StreamBlobTest : public streamblobtest::StreamPairTest {
 protected:
  void SetUp() override {
    StreamPairTest::SetUp();
    all_ = features(kAll);
  }
  // The join comes first because the server thread writes to log_ and result_. The captured log is
  // printed for failed tests alone. all_ is destroyed last, as the streams of the test were
  // created with a pointer to it.
  void TearDown() override {
    pair_.join();
    if (HasFailure())
      for (const auto& m : log_.messages()) std::fprintf(stderr, "server log %d: %s\n", m.first, m.second.c_str());
    StreamPairTest::TearDown();
    bp_server_features_destroy(all_);
  }
  // The feature set is passed on as a borrowed pointer and must outlive the stream made with it. A
  // null set describes a server about whose features nothing is known.
  bp_trans_stream_server server(const bp_server_features* set, uint32_t compression = 0) {
    bp_trans_stream_server s;
    s.features = set;
    s.tag_width = kWidth;
    s.link_compression = compression;
    return s;
  }
  // Success shows as an empty text in the returned Failure, and the new stream is then in stream_.
  // A buffering of 0 asks for an unbuffered retrieve, which UnbufferedReadsAheadStopAtTheirEnd
  // depends on.
  bnp4test::Failure open(const Bytes& tag, const bp_server_features* set = nullptr, uint32_t compression = 0,
                         uint32_t buffering = 1) {
    return take(bp_trans_stream_create(pair_.client, server(set, compression), BP_TRANS_STREAM_OPEN_BLOB,
                                       BP_TRANS_STREAM_READ_ONLY, bp_store_options{}, bp_store_flags{}, buffering,
                                       tag.data(), nullptr, &stream_));
  }
  bnp4test::Failure create(const bp_server_features* set, const bp_store_options& options = {},
                           const bp_store_flags& flags = {}, uint32_t compression = 0) {
    return take(bp_trans_stream_create(pair_.client, server(set, compression), BP_TRANS_STREAM_CREATE_BLOB,
                                       BP_TRANS_STREAM_WRITE_ONLY, options, flags, 1, nullptr, nullptr, &stream_));
  }
  // The server half on its own thread, after the command word.
  void serve_half(vvtest::MemoryBlobStore* store, uint32_t compression = 0) {
    // The thread takes the command word itself, since bp_trans_stream_serve expects it to have
    // been read. result_ holds the handler's result once pair_.join() has returned; after that
    // join the function may be called again on the same pair, as the store-then-read tests do.
    pair_.serve([this, store, compression](bv_transact* tr) {
      EXPECT_EQ(closed(tr, 0), "StreamBLOB");
      result_ = bp_trans_stream_serve(tr, log_.get(), store, kWidth, compression);
      if (result_ != 0)
        for (const auto& m : log_.messages()) std::fprintf(stderr, "server: %s\n", m.second.c_str());
    });
  }

  bp_server_features* all_ = nullptr;
  struct ReadStep {
    int64_t seek;  // -1: none
    uint64_t length;
  };
  // Reads the open stream step by step, seeking first where a step says
  // so; each read must give the BLOB's bytes at its place, all it asked
  // for or up to the end. after_each gets the count and the new place.
  void read_steps(const std::string& data, std::initializer_list<ReadStep> steps,
                  const std::function<void(uint64_t count, uint64_t at)>& after_each = {}) {
    // The place is tracked here apart from the stream, so a read that continues from a wrong
    // position is caught by the comparison with data.
    uint64_t at = 0;
    std::vector<char> buffer(4 * 1048576);
    for (const ReadStep& step : steps) {
      if (step.seek >= 0) {
        ASSERT_EQ(take(bp_trans_stream_seek(stream_, static_cast<uint64_t>(step.seek))).text, "");
        at = static_cast<uint64_t>(step.seek);
      }
      // The buffer is allocated once at 4 MiB, which is therefore the longest step a caller may
      // list.
      ASSERT_LE(step.length, buffer.size());
      uint64_t count = 0;
      ASSERT_EQ(take(bp_trans_stream_read(stream_, buffer.data(), step.length, &count)).text, "") << at;
      // The expected count is cut at the BLOB's end: 4 MiB asked at 9 MiB of a BLOB of 12 MiB + 77
      // bytes must give 3 MiB + 77. The place must not lie beyond the end, or the unsigned
      // difference would wrap. A failed ASSERT leaves just this function, so callers wrap it in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_EQ(count, std::min<uint64_t>(step.length, data.size() - at)) << at;
      // Comparing inside EXPECT_TRUE keeps megabytes of data out of the failure message; the place
      // is printed instead.
      EXPECT_TRUE(std::string(buffer.data(), count) == data.substr(at, count)) << at;
      at += count;
      if (after_each) after_each(count, at);
    }
  }

  bpwire::CapturedLog log_;
  // The server thread stores the result while the test's thread reads it, hence the atomic; -1
  // means that no handler has returned yet.
  std::atomic<int> result_{-1};
};

// ---- The client half against channel contents written by hand -------------

TEST_F(StreamBlobTest, OpenBlobRequestReadsAndCloseAsOnTheWire) {
  const Bytes tag = tag_bytes();
  // The question mark tells "not filled in" apart from the empty string that is expected at the
  // end.
  std::string ch7_after_close = "?";
  pair_.serve([&](bv_transact* tr) {
    EXPECT_EQ(closed(tr, 0), "StreamBLOB");
    EXPECT_EQ(closed(tr, 1), "OpenBLOB");
    EXPECT_EQ(closed(tr, 13), "Yes");
    EXPECT_EQ(closed(tr, 2), "ReadOnly");
    EXPECT_EQ(closed(tr, 5), str(tag));
    send(tr, 2, hex("00 00 00 00 00 00 00 0a"));  // the BLOB's length
    // read 4: the byte 1 on channel 6, the length on 7
    EXPECT_EQ(receive(tr, 6, 1), hex("01"));
    EXPECT_EQ(receive(tr, 7, 8), hex("00 00 00 00 00 00 00 04"));
    send(tr, 3, text("abcd"));
    send(tr, 2, hex("00 00 00 00 00 00 00 04"));
    // read 10 with 6 left: a short final read
    EXPECT_EQ(receive(tr, 6, 1), hex("01"));
    EXPECT_EQ(receive(tr, 7, 8), hex("00 00 00 00 00 00 00 0a"));
    send(tr, 3, text("efghij"));
    send(tr, 2, hex("00 00 00 00 00 00 00 06"));
    // read at the end: count 0, no data
    EXPECT_EQ(receive(tr, 6, 1), hex("01"));
    EXPECT_EQ(receive(tr, 7, 8), hex("00 00 00 00 00 00 00 05"));
    send(tr, 2, hex("00 00 00 00 00 00 00 00"));
    // seek to 2 (the one to the position itself sent nothing), then close
    EXPECT_EQ(receive(tr, 6, 2), hex("03 05"));
    EXPECT_EQ(receive(tr, 7, 8), hex("00 00 00 00 00 00 00 02"));
    end_with_status(tr);
    // Taken after the client's end, so whatever it sent on channel 7 has arrived. Three read
    // lengths and one seek offset were consumed above; an empty rest proves that the seek to the
    // current position sent no offset either.
    ch7_after_close = str(waiting(tr, 7));
  });
  ASSERT_EQ(open(tag).text, "");
  EXPECT_EQ(bp_trans_stream_get_length(stream_), 10u);
  char buffer[16] = {};
  // A value no reply gives, so the first read has to set the count itself.
  uint64_t count = 99;
  EXPECT_EQ(take(bp_trans_stream_read(stream_, buffer, 4, &count)).text, "");
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(take(bp_trans_stream_read(stream_, buffer, 10, &count)).text, "");
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(std::string(buffer, 6), "efghij");
  // The two reads gave 4 and 6 of the 10 bytes, so the client knows it is at the end from its own
  // position, before the read that returns 0.
  EXPECT_TRUE(bp_trans_stream_at_end(stream_));
  EXPECT_EQ(take(bp_trans_stream_read(stream_, buffer, 5, &count)).text, "");
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bp_trans_stream_tell(stream_), 10u);
  EXPECT_EQ(take(bp_trans_stream_seek(stream_, 10)).text, "");
  EXPECT_EQ(take(bp_trans_stream_seek(stream_, 2)).text, "");
  EXPECT_EQ(take(bp_trans_stream_close(stream_, nullptr)).text, "");
  EXPECT_TRUE(bp_trans_stream_is_closed(stream_));
  // The server thread fills ch7_after_close, so it must be joined before the string is read.
  pair_.join();
  EXPECT_EQ(ch7_after_close, "");
}

TEST_F(StreamBlobTest, CreateBlobEndingInCloseAsOnTheWire) {
  const Bytes tag = tag_bytes();
  pair_.serve([&](bv_transact* tr) {
    EXPECT_EQ(closed(tr, 0), "StreamBLOB");
    EXPECT_EQ(closed(tr, 1), "CreateBLOB");
    EXPECT_EQ(closed(tr, 13), "Yes");
    EXPECT_EQ(closed(tr, 21), "No");
    EXPECT_EQ(closed(tr, 2), "WriteOnly");
    EXPECT_EQ(closed(tr, 3), "CheckData");
    // The options arrive in fixed widths: filter kind 3 as four big-endian bytes here, the shift
    // 0x0102 as two bytes on channel 4 further down. Unequal bytes in the shift would show a
    // swapped order.
    EXPECT_EQ(closed(tr, 9), str(hex("00 00 00 03")));
    EXPECT_EQ(closed(tr, 10), "Yes");
    EXPECT_EQ(closed(tr, 11), "No");
    EXPECT_EQ(closed(tr, 16), "No");
    EXPECT_EQ(closed(tr, 4), str(hex("01 02")));
    // A write is the byte 2, its length and its data, and the server answers nothing. The next
    // thing it sees is the close, and the tag and the statistics are sent in reply to that.
    EXPECT_EQ(receive(tr, 6, 1), hex("02"));
    EXPECT_EQ(receive(tr, 7, 8), hex("00 00 00 00 00 00 00 05"));
    EXPECT_EQ(receive(tr, 8, 5), text("hello"));
    EXPECT_EQ(receive(tr, 6, 1), hex("05"));
    send(tr, 4, tag);
    // The close carries 25 bytes of statistics: three 8-byte numbers (5, 5, 3) and a last byte 1
    // that marks them as valid.
    send(tr, 7, hex("00 00 00 00 00 00 00 05  00 00 00 00 00 00 00 05  00 00 00 00 00 00 00 03  01"), true);
    end_with_status(tr);
  });
  bp_store_options options;
  options.filter_kind = 3;
  options.shift = 0x0102;
  bp_store_flags flags;
  flags.check_data = 1;
  flags.skip_compression = 1;
  ASSERT_EQ(create(all_, options, flags).text, "");
  EXPECT_EQ(take(bp_trans_stream_write(stream_, "hello", 5)).text, "");
  EXPECT_EQ(bp_trans_stream_get_length(stream_), 5u);
  uint8_t got[kWidth] = {};
  EXPECT_EQ(take(bp_trans_stream_close(stream_, got)).text, "");
  EXPECT_EQ(Bytes(got, got + kWidth), tag);
  bp_statistics_operation_t op;
  // The server has ended the transaction by now, so the statistics must come from what the client
  // kept of the close reply.
  EXPECT_EQ(take(bp_trans_stream_get_operation_statistics(stream_, &op)).text, "");
  EXPECT_EQ(op.valid, 1u);
  EXPECT_EQ(op.input_bytes, 5u);
  EXPECT_EQ(op.unique_before, 5u);
  EXPECT_EQ(op.unique_after, 3u);
}

TEST_F(StreamBlobTest, AddRangeGetTagAndStatisticsAsOnTheWire) {
  const Bytes tag = tag_bytes();
  pair_.serve([&](bv_transact* tr) {
    EXPECT_EQ(closed(tr, 0), "StreamBLOB");
    EXPECT_EQ(closed(tr, 4), str(hex("00 00")));
    // add range: 10, then Yes on 14, the tag on 15, offset on 18, length on 17
    EXPECT_EQ(receive(tr, 6, 1), hex("0a"));
    EXPECT_EQ(receive(tr, 14, 3), text("Yes"));
    EXPECT_EQ(receive(tr, 15, kWidth), tag);
    EXPECT_EQ(receive(tr, 18, 8), hex("00 00 00 00 00 00 01 00"));
    EXPECT_EQ(receive(tr, 17, 8), hex("00 00 00 00 00 00 00 00"));
    // The reply to an added range has two parts, the appended length on channel 5 and the corrupt
    // flag as a word on channel 6. The client must take both, or the remainder would be left for a
    // later exchange.
    send(tr, 5, hex("00 00 00 00 00 00 00 00"));
    send(tr, 6, text("Yes"));
    // get tag
    EXPECT_EQ(receive(tr, 6, 1), hex("0b"));
    send(tr, 4, tag);
    // statistics
    EXPECT_EQ(receive(tr, 6, 1), hex("0c"));
    // As a sub-command the statistics are 24 bytes, without the validity byte that follows them at
    // the close. The client still reports them as valid.
    send(tr, 7, hex("00 00 00 00 00 00 00 07  00 00 00 00 00 00 00 06  00 00 00 00 00 00 00 05"));
    EXPECT_EQ(receive(tr, 6, 1), hex("04"));  // abort
    end_with_status(tr);
  });
  ASSERT_EQ(create(all_).text, "");
  // Both results start at the opposite of what the server sends (0 and "Yes"), so a call that
  // leaves them alone fails the checks below.
  uint64_t appended = 1;
  bool corrupt = false;
  // A length of 0 waits for the reply even where range appends need none.
  EXPECT_EQ(take(bp_trans_stream_add_range(stream_, tag.data(), kWidth, true, 256, 0, &appended, &corrupt)).text, "");
  EXPECT_EQ(appended, 0u);
  EXPECT_TRUE(corrupt);
  uint8_t got[kWidth] = {};
  EXPECT_EQ(take(bp_trans_stream_get_tag(stream_, got)).text, "");
  EXPECT_EQ(Bytes(got, got + kWidth), tag);
  bp_statistics_operation_t op;
  EXPECT_EQ(take(bp_trans_stream_get_operation_statistics(stream_, &op)).text, "");
  EXPECT_EQ(op.valid, 1u);
  EXPECT_EQ(op.input_bytes, 7u);
  EXPECT_EQ(op.unique_after, 5u);
  EXPECT_EQ(take(bp_trans_stream_abort(stream_)).text, "");
  EXPECT_TRUE(bp_trans_stream_is_closed(stream_));
}

TEST_F(StreamBlobTest, FeaturesTheServerLacksAreRefusedWithoutSending) {
  bp_server_features* none = features("BP_SERVER_FEATURES_BNP4");
  // The byte count before the attempt; the same count after the refusal shows that not even a part
  // of the request left the client, so the connection stays usable for the next transaction.
  const uint64_t sent = cs_get_bytes_sent(tr_get_clientsv(pair_.client));
  // skip compaction needs channel 16
  tr_set_channel_count(pair_.client, 16);
  bp_store_flags flags;
  flags.skip_compaction = 1;
  auto refused = create(none, {}, flags);
  EXPECT_EQ(refused.code, 7);
  EXPECT_EQ(refused.text, "The server does not support the skip compaction request.\n-\nTry upgrading the server.");
  EXPECT_EQ(stream_, nullptr);
  EXPECT_EQ(cs_get_bytes_sent(tr_get_clientsv(pair_.client)), sent);
  // The same pair goes on to a full transaction below, which needs the usual channels again.
  tr_set_channel_count(pair_.client, 32);

  pair_.serve([&](bv_transact* tr) {
    EXPECT_EQ(closed(tr, 4), str(hex("00 00")));
    // After the request the server expects the close byte and nothing else. If get tag or the
    // statistics were sent in spite of the missing features, their byte 0b or 0c would arrive here
    // first.
    EXPECT_EQ(receive(tr, 6, 1), hex("05"));
    send(tr, 4, tag_bytes());
    end_with_status(tr);
  });
  ASSERT_EQ(create(none).text, "");
  uint8_t tag[kWidth];
  auto no_tag = take(bp_trans_stream_get_tag(stream_, tag));
  EXPECT_EQ(no_tag.code, 7);
  EXPECT_EQ(no_tag.text, "The server does not support access to the tag without closing the stream.");
  bp_statistics_operation_t op;
  auto no_statistics = take(bp_trans_stream_get_operation_statistics(stream_, &op));
  EXPECT_EQ(no_statistics.code, 7);
  EXPECT_EQ(no_statistics.text, "The server does not support access to the operation statistics.");
  // Both refusals are made by the client before it sends anything, so the stream stays open and
  // can still be closed in order with its tag.
  EXPECT_FALSE(bp_trans_stream_is_closed(stream_));
  EXPECT_EQ(take(bp_trans_stream_close(stream_, tag)).text, "");
  // Closed without statistics from the server: none to copy.
  auto after = take(bp_trans_stream_get_operation_statistics(stream_, &op));
  EXPECT_EQ(after.code, 7);
  EXPECT_EQ(after.text, "Revireraz feature is not supported.");
  bp_server_features_destroy(none);
}

// A read's data and its count, however the server's parcels cut and order
// them (the data is taken as it comes).
TEST_F(StreamBlobTest, ReadDataInPiecesAndCountInAnyOrder) {
  const Bytes tag = tag_bytes();
  struct Case {
    const char* name;
    // For channel 2 the string is ignored: the sending loop puts the 8-byte count 8 there in its
    // place. The data parts of a case must therefore add up to 8 bytes.
    std::vector<std::pair<uint32_t, std::string>> sends;  // channel, bytes
  } cases[] = {
      {"data, then count", {{3, "abcdefgh"}, {2, ""}}},
      {"data in three parcels", {{3, "abc"}, {3, "d"}, {3, "efgh"}, {2, ""}}},
      {"count first", {{2, ""}, {3, "abcdefgh"}}},
      {"count between the pieces", {{3, "abcde"}, {2, ""}, {3, "fgh"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a pair of its own, so bytes left over from one order of parcels cannot reach
    // the next case.
    TransactionPair pair;
    tr_set_channel_count(pair.client, 32);
    tr_set_channel_count(pair.server, 32);
    pair.serve([&](bv_transact* tr) {
      EXPECT_EQ(closed(tr, 0), "StreamBLOB");
      EXPECT_EQ(closed(tr, 2), "ReadOnly");
      EXPECT_EQ(closed(tr, 5).size(), kWidth);
      // The BLOB has 20 bytes and 10 are asked for, yet the server gives 8. A short read away from
      // the BLOB's end is accepted, and the position then follows the count, 8.
      send(tr, 2, be64(20));
      EXPECT_EQ(receive(tr, 6, 1), hex("01"));
      EXPECT_EQ(receive(tr, 7, 8), be64(10));
      for (const auto& [channel, bytes] : c.sends) send(tr, channel, channel == 2 ? be64(8) : text(bytes));
      EXPECT_EQ(receive(tr, 6, 1), hex("05"));
      end_with_status(tr);
    });
    bp_trans_stream* stream = nullptr;
    ASSERT_EQ(take(bp_trans_stream_create(pair.client, server(nullptr), BP_TRANS_STREAM_OPEN_BLOB,
                                          BP_TRANS_STREAM_READ_ONLY, bp_store_options{}, bp_store_flags{}, 1,
                                          tag.data(), nullptr, &stream))
                  .text,
              "");
    char buffer[10] = {};
    uint64_t count = 0;
    EXPECT_EQ(take(bp_trans_stream_read(stream, buffer, 10, &count)).text, "");
    EXPECT_EQ(std::string(buffer, count), "abcdefgh");
    EXPECT_EQ(bp_trans_stream_tell(stream), 8u);
    EXPECT_EQ(take(bp_trans_stream_close(stream, nullptr)).text, "");
    bp_trans_stream_destroy(stream, nullptr);
    pair.join();
  }
}

// What a misbehaving server does after the request, and what the client
// makes of it.
struct BadServerCase {
  const char* name;
  // Selects both the mode and the access of the request: 0 opens a BLOB for reading, 1 creates one
  // for writing. The server thread uses it to know which request to take off the channels before
  // the case's own part runs.
  uint32_t mode;
  std::function<void(bv_transact*)> server;               // after the request
  std::function<error_stack*(bp_trans_stream*)> client;  // the exchange
  // The code and the text are those of the client's exchange, not of the creation, which has to
  // succeed in every case.
  int32_t code;
  std::string text;
};

TEST_F(StreamBlobTest, MalformedRepliesGiveNetworkErrors) {
  const Bytes tag = tag_bytes();
  char buffer[32];
  uint64_t count = 0;
  const std::vector<BadServerCase> cases = {
      {"count above the request", 0,
       [](bv_transact* tr) {
         // Waiting for the read's length keeps the reply from running ahead of the request. The
         // other cases likewise first take the last piece they need of what the client sends.
         receive(tr, 7, 8);
         send(tr, 2, be64(9));
         end_with_status(tr);
       },
       [&](bp_trans_stream* s) { return bp_trans_stream_read(s, buffer, 8, &count); }, 10021,
       "Server sent too much data."},
      // Bytes past the count would otherwise be taken as the next read's.
      {"data beyond the count", 0,
       [](bv_transact* tr) {
         receive(tr, 7, 8);
         // Six bytes of data but a count of 4: both are within the 8 asked for, so comparing with
         // the request alone would not notice the two extra bytes.
         send(tr, 3, text("abcdef"));
         send(tr, 2, be64(4));
         end_with_status(tr);
       },
       [&](bp_trans_stream* s) { return bp_trans_stream_read(s, buffer, 8, &count); }, 10021,
       "Server sent too much data."},
      {"data beyond the request", 0,
       [](bv_transact* tr) {
         receive(tr, 7, 8);
         // Here the count is right at 8 and the data is one byte too long, the reverse of a count
         // that is too high.
         send(tr, 3, text("abcdefghi"));
         send(tr, 2, be64(8));
         end_with_status(tr);
       },
       [&](bp_trans_stream* s) { return bp_trans_stream_read(s, buffer, 8, &count); }, 10021,
       "Server sent too much data."},
      {"data shorter than the count", 0,
       [](bv_transact* tr) {
         receive(tr, 7, 8);
         // The count promises 8 bytes, three follow and then the transaction ends. The client must
         // notice that the missing five can no longer come, instead of waiting for them.
         send(tr, 2, be64(8));
         send(tr, 3, text("abc"));
         end_with_status(tr);
       },
       [&](bp_trans_stream* s) { return bp_trans_stream_read(s, buffer, 8, &count); }, 10021,
       "Internal reference #B2F51D03.\n-\nError detected in the BNP protocol."},
      {"ended without a status", 0,
       [](bv_transact* tr) {
         receive(tr, 7, 8);
         // The transaction ends in the regular way for the connection, but channel 0 carries no
         // status. The client takes this as an abort by the server.
         EXPECT_EQ(take(tr_send_eot_e(tr)).text, "");
         EXPECT_EQ(take(tr_wait_for_eot_e(tr)).text, "");
         EXPECT_EQ(take(tr_end_e(tr)).text, "");
       },
       [&](bp_trans_stream* s) { return bp_trans_stream_read(s, buffer, 8, &count); }, 10021,
       "The transaction was aborted by the server."},
      {"tag missing at close", 1,
       [](bv_transact* tr) {
         receive(tr, 6, 1);
         // Three bytes where a tag has kWidth. The statistics that follow are complete, so the tag
         // is the one thing wrong in this reply.
         send(tr, 4, hex("01 02 03"));
         send(tr, 7, cat({be64(1), be64(1), be64(1), hex("01")}), true);
         end_with_status(tr);
       },
       [&](bp_trans_stream* s) {
         uint8_t t[kWidth];
         return bp_trans_stream_close(s, t);
       },
       10021, "Internal reference #A3EB5747.\n-\nError retrieving BLOB tag."},
      {"statistics short at close", 1,
       [&](bv_transact* tr) {
         receive(tr, 6, 1);
         send(tr, 4, tag);
         // Two of the three numbers and no validity byte, behind a correct tag: the failure is
         // then about the statistics, with code 10026 instead of the 10021 of the tag cases.
         send(tr, 7, cat({be64(1), be64(1)}), true);
         end_with_status(tr);
       },
       [&](bp_trans_stream* s) {
         uint8_t t[kWidth];
         return bp_trans_stream_close(s, t);
       },
       10026, "Not all of the operation statistics have been supplied by the server."},
      {"tag not delivered by get tag", 1,
       [](bv_transact* tr) {
         receive(tr, 6, 1);
         send(tr, 4, hex("01 02"), true);
         end_with_status(tr, 0);
       },
       [&](bp_trans_stream* s) {
         uint8_t t[kWidth];
         return bp_trans_stream_get_tag(s, t);
       },
       10021, "Internal reference #B7E9A711.\n-\nError retrieving BLOB tag."},
      {"unknown corrupt flag", 1,
       [](bv_transact* tr) {
         receive(tr, 17, 8);
         send(tr, 5, be64(0));
         send(tr, 6, text("Maybe"));
         end_with_status(tr);
       },
       [&](bp_trans_stream* s) {
         uint64_t appended = 0;
         bool corrupt = false;
         return bp_trans_stream_add_range(s, tag.data(), kWidth, false, 0, 0, &appended, &corrupt);
       },
       10021, "The server sent an unknown corrupt flag."},
      {"an error ended the store", 1,
       [](bv_transact* tr) {
         // Receiving the three data bytes first makes sure the client has sent its write before
         // the error status goes out.
         receive(tr, 8, 3);
         end_with_status(tr, 11, "The disk is full.");
       },
       [&](bp_trans_stream* s) {
         error_stack* es = bp_trans_stream_write(s, "abc", 3);
         // A write waits for nothing: the status comes with the next
         // exchange that waits for a reply.
         uint8_t t[kWidth];
         if (es == nullptr && !bp_trans_stream_is_closed(s)) es = bp_trans_stream_get_tag(s, t);
         return es;
       },
       11, "The disk is full."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionPair pair;
    tr_set_channel_count(pair.client, 32);
    tr_set_channel_count(pair.server, 32);
    pair.serve([&](bv_transact* tr) {
      EXPECT_EQ(closed(tr, 2), c.mode == 0 ? "ReadOnly" : "WriteOnly");
      if (c.mode == 0) {
        EXPECT_EQ(closed(tr, 5).size(), kWidth);
        // The creation of a retrieve waits for the BLOB's length, so it must be sent before the
        // case's own part. A store gets no such reply; there the two shift bytes on channel 4 are
        // taken as the end of the request.
        send(tr, 2, be64(100));
      } else {
        EXPECT_EQ(closed(tr, 4).size(), 2u);
      }
      c.server(tr);
    });
    bp_trans_stream* s = nullptr;
    // The same number is passed as mode and as access, which works because the pairs used here
    // match: 0 and 0 for a retrieve, 1 and 1 for a store.
    ASSERT_EQ(take(bp_trans_stream_create(pair.client, server(all_), c.mode, c.mode, bp_store_options{},
                                          bp_store_flags{}, 1, c.mode == 0 ? tag.data() : nullptr, nullptr, &s))
                  .text,
              "");
    auto failure = take(c.client(s));
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.text, c.text);
    // Some failures leave the stream open on the client's side. It is ended here so that the
    // server thread, which waits for the client's end, can finish before the join.
    if (!bp_trans_stream_is_closed(s)) {
      // The server has ended its side: the next exchange finds it.
      (void)take(bp_trans_stream_abort(s));
    }
    pair.join();
    bp_trans_stream_destroy(s, nullptr);
    // Both ends were exchanged: the connection can carry the next request.
    EXPECT_FALSE(tr_has_error(pair.client));
  }
}

TEST_F(StreamBlobTest, ALostConnectionClosesTheStream) {
  bv::trtest::StreamPair link;
  bv_transact* client = tr_create(link.client);
  tr_set_channel_count(client, 32);
  std::thread peer([&] {
    // This thread is started directly and not through a pair's serve(), so it sets up the
    // library's per-thread error state itself before the first library call and removes it after
    // the last.
    bv_thread_exception_state_create();
    bv_transact* tr = tr_create(link.server);
    tr_set_channel_count(tr, 32);
    // The shift is the last piece of the request taken here; the connection is then dropped while
    // the client believes its store is open.
    EXPECT_EQ(closed(tr, 4), str(hex("00 00")));
    // The server goes away in the middle of the store.
    tr_destroy(tr);
    cs_destroy(link.server);
    // The connection is destroyed already, so the pointer in link is cleared and cannot be used or
    // destroyed a second time.
    link.server = nullptr;
    bv_thread_exception_state_destroy();
  });
  bp_trans_stream* s = nullptr;
  ASSERT_EQ(take(bp_trans_stream_create(client, server(all_), BP_TRANS_STREAM_CREATE_BLOB, BP_TRANS_STREAM_WRITE_ONLY,
                                        bp_store_options{}, bp_store_flags{}, 1, nullptr, nullptr, &s))
                .text,
            "");
  // The request is held until the client waits: it leaves first.
  EXPECT_EQ(take(tr_push_e(client)).text, "");
  // Joining first makes sure that the other end is closed before any data is written.
  peer.join();
  std::string data(4 << 20, 'x');
  error_stack* es = nullptr;
  // The system may still accept the first writes into its buffers after the peer has gone. Up to
  // 64 MiB are offered in 4 MiB writes, and the loop stops at the first error.
  for (int i = 0; i < 16 && es == nullptr; ++i) es = bp_trans_stream_write(s, data.data(), data.size());
  auto lost = take(es);
  EXPECT_EQ(lost.code, 10021);
  EXPECT_NE(lost.text.find("Network connection lost."), std::string::npos);
  EXPECT_TRUE(bp_trans_stream_is_closed(s));
  bp_trans_stream_destroy(s, nullptr);
  tr_destroy(client);
}

// ---- The server half with the in-memory store behind it -------------------

TEST_F(StreamBlobTest, ServerHalfAnswersAsOnTheWire) {
  vvtest::MemoryBlobStore store(kWidth);
  const std::string blob = "0123456789abcdefghij";
  const std::string tag = store.put(blob);
  serve_half(&store);
  bv_transact* tr = pair_.client;
  send(tr, 0, text("StreamBLOB"), true);
  send(tr, 1, text("OpenBLOB"), true);
  send(tr, 13, text("No"), true);
  send(tr, 2, text("ReadOnly"), true);
  send(tr, 5, text(tag), true);
  // The length of the BLOB, 0x14 = 20, is sent without being asked for, as soon as the stream is
  // open.
  EXPECT_EQ(receive(tr, 2, 8), hex("00 00 00 00 00 00 00 14"));
  // A seek has no reply, so the read behind it can be sent at once. From place 15 of 20, a request
  // for 100 bytes gives the five that are left, "fghij".
  send(tr, 6, hex("03"));
  send(tr, 7, be64(15));
  send(tr, 6, hex("01"));
  send(tr, 7, be64(100));
  EXPECT_EQ(receive(tr, 2, 8), hex("00 00 00 00 00 00 00 05"));
  // The server sends a read's data ahead of its count, so once the count has been received the
  // data is waiting.
  EXPECT_EQ(str(waiting(tr, 3)), "fghij");
  send(tr, 6, hex("01"));
  send(tr, 7, be64(3));
  // A read at the end is answered with count 0 and does not end the transaction; the close still
  // follows in order.
  EXPECT_EQ(receive(tr, 2, 8), hex("00 00 00 00 00 00 00 00"));
  send(tr, 6, hex("05"));
  // The client announces its end before it waits for the server's, and the status is read after
  // that. Code 0 comes with an empty text.
  EXPECT_EQ(take(tr_send_eot_e(tr)).text, "");
  EXPECT_EQ(take(tr_wait_for_eot_e(tr)).text, "");
  EXPECT_EQ(closed(tr, 0), str(hex("00 00 00 00")));
  EXPECT_EQ(closed(tr, 1), "");
  EXPECT_EQ(take(tr_end_e(tr)).text, "");
  pair_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(store.open_streams(), 0);
}

TEST_F(StreamBlobTest, ServerHalfStoresAndClosesAsOnTheWire) {
  vvtest::MemoryBlobStore store(kWidth);
  serve_half(&store);
  bv_transact* tr = pair_.client;
  send(tr, 0, text("StreamBLOB"), true);
  send(tr, 1, text("CreateBLOB"), true);
  send(tr, 2, text("WriteOnly"), true);
  send(tr, 3, text("DontCheckData"), true);
  // The values set here are found again in the store's last options and flags below: filter kind
  // 4, channel 10 as skip compression, channel 16 as skip compaction, shift 7. The other switches
  // are left out and must come out as 0.
  send(tr, 9, hex("00 00 00 04"), true);
  send(tr, 10, text("Yes"), true);
  send(tr, 16, text("Yes"), true);
  send(tr, 4, be16(7), true);
  // two writes, then a seek: both writes reach the store before it
  send(tr, 6, hex("02"));
  send(tr, 7, be64(5));
  send(tr, 8, text("hello"));
  send(tr, 6, hex("02"));
  send(tr, 7, be64(6));
  send(tr, 8, text(" world"));
  send(tr, 6, hex("02"));
  // A write of length 0 has no data on channel 8. The server must not wait for any, and must not
  // pass it on: the store's events may not contain "write 0".
  send(tr, 7, be64(0));
  send(tr, 6, hex("03"));
  send(tr, 7, be64(0));
  send(tr, 6, hex("02"));
  send(tr, 7, be64(1));
  send(tr, 8, text("H"));
  // Asking for the tag forces the gathered bytes out first. The tag must be that of "Hello world",
  // with the single H already written over the h.
  send(tr, 6, hex("0b"));
  const std::string partial = store.tag_of("Hello world");
  EXPECT_EQ(str(receive(tr, 4, kWidth)), partial);
  send(tr, 6, hex("0c"));
  // The first number counts what was sent, 5 + 6 + 1 = 12 bytes. The second is 11, the length of
  // the content, since the H replaced a byte instead of adding one.
  EXPECT_EQ(receive(tr, 7, 24), cat({be64(12), be64(11), be64(5)}));
  send(tr, 6, hex("05"));
  EXPECT_EQ(take(tr_send_eot_e(tr)).text, "");
  EXPECT_EQ(take(tr_wait_for_eot_e(tr)).text, "");
  EXPECT_EQ(closed(tr, 0), str(hex("00 00 00 00")));
  // The close sends the tag once more, although get tag has given it already, and repeats the
  // statistics with the validity byte 1 behind them.
  EXPECT_EQ(str(waiting(tr, 4)), partial);
  EXPECT_EQ(waiting(tr, 7), cat({be64(12), be64(11), be64(5), hex("01")}));
  EXPECT_EQ(take(tr_end_e(tr)).text, "");
  pair_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_TRUE(store.has(partial));
  EXPECT_EQ(store.get(partial), "Hello world");
  const auto events = store.events();
  ASSERT_GE(events.size(), 4u);
  const auto seek = std::find(events.begin(), events.end(), "seek 0");
  ASSERT_NE(seek, events.end());
  // The server may join the two writes or pass them singly, so the sizes in the "write N" events
  // before the seek are added up: 5 + 6 = 11 bytes must have reached the store by then, however
  // they were cut. substr(6) skips the word and its blank.
  uint64_t before = 0;
  for (auto it = events.begin(); it != seek; ++it)
    if (it->rfind("write ", 0) == 0) before += std::stoull(it->substr(6));
  EXPECT_EQ(before, 11u);
  EXPECT_EQ(std::count(events.begin(), events.end(), "write 0"), 0);
  EXPECT_EQ(store.last_options().filter_kind, 4);
  EXPECT_EQ(store.last_options().shift, 7u);
  EXPECT_EQ(store.last_flags().unfiltered, 0);
  EXPECT_EQ(store.last_flags().skip_compression, 1);
  EXPECT_EQ(store.last_flags().skip_compaction, 1);
  EXPECT_EQ(store.last_flags().skip_deduplication, 0);
}

// The request or a sub-command as a client might send it, and what the
// server half answers.
struct ServerCase {
  const char* name;
  std::function<void(bv_transact*)> client;  // after "StreamBLOB"
  int32_t status;                            // -1: no status reply
  std::string text;
  // What bp_trans_stream_serve returns: 0 where the transaction ended in order, an error status
  // included, and 2 where the connection is given up.
  int result;
  // 1 when the store stream was already open as the transaction failed, 0 when the request was
  // refused before that or concerned a retrieve.
  int cancelled;
};

TEST_F(StreamBlobTest, ServerHalfRefusals) {
  // Sends the mode and the access and nothing more, for refusals that the server must make from
  // these two words alone.
  auto request = [](const char* mode, const char* access) {
    return [=](bv_transact* tr) {
      send(tr, 1, text(mode), true);
      send(tr, 2, text(access), true);
    };
  };
  // Sends a complete and valid store request first, so that the fault lies in what more() sends
  // and a half-made BLOB exists that has to be cancelled.
  auto store_then = [](std::function<void(bv_transact*)> more) {
    return [more](bv_transact* tr) {
      send(tr, 1, text("CreateBLOB"), true);
      send(tr, 2, text("WriteOnly"), true);
      send(tr, 3, text("DontCheckData"), true);
      send(tr, 4, be16(0), true);
      more(tr);
    };
  };
  const std::vector<ServerCase> cases = {
      {"unknown mode", request("OpenBlob", "ReadOnly"), 7,
       "The server received an unknown mode. Try upgrading the server.", 2, 0},
      {"unknown access", request("OpenBLOB", "readonly"), 7,
       "The server received an unknown access type. Try upgrading the server.", 2, 0},
      {"open for writing", request("OpenBLOB", "WriteOnly"), 7,
       "The server received an unsupported mode/access combination.\n-\nTry upgrading the server.", 2, 0},
      {"tag longer than the pool's", [](bv_transact* tr) {
         send(tr, 1, text("OpenBLOB"), true);
         send(tr, 2, text("ReadOnly"), true);
         // One byte longer than the pool's tags, 17 against 16. The next case sends a tag of the
         // right length that the empty store does not hold, which is an ordinary error: status 5
         // and result 0.
         send(tr, 5, Bytes(kWidth + 1, 1), true);
       },
       10026, "The server received a BLOB tag of 17 bytes; the pool's tags have 16.", 2, 0},
      {"unknown tag", [](bv_transact* tr) {
         send(tr, 1, text("OpenBLOB"), true);
         send(tr, 2, text("ReadOnly"), true);
         send(tr, 5, Bytes(kWidth, 1), true);
       },
       5, "BLOB is not in the revireraz.", 0, 0},
      {"unknown check data word",
       [](bv_transact* tr) {
         send(tr, 1, text("CreateBLOB"), true);
         send(tr, 2, text("WriteOnly"), true);
         // The words the server knows are "CheckData" and "DontCheckData". It refuses before it
         // opens the store stream, so nothing is cancelled.
         send(tr, 3, text("Check"), true);
       },
       10021, "The server received an unknown check data setting.", 2, 0},
      {"filter of 3 bytes", store_then([](bv_transact*) {}), 0, "", 0, 0},  // replaced below
      {"read on a store", store_then([](bv_transact* tr) {
         send(tr, 6, hex("01"));
         send(tr, 7, be64(1));
       }),
       10021, "Attempt to read with write-only access.", 2, 1},
      {"unknown sub-command", store_then([](bv_transact* tr) { send(tr, 6, hex("06")); }), 7,
       "The server received an unknown command. Try upgrading the server.", 2, 1},
      {"shared memory sub-command on a connection without colocation", store_then([](bv_transact* tr) {
         send(tr, 6, hex("08"));
         send(tr, 7, be64(10));
         send(tr, 8, cat({be32(3), text("/ab")}));
       }),
       7, "Shared memory is not served on this connection.", 0, 1},
      {"corrupt flag neither Yes nor No", store_then([](bv_transact* tr) {
         send(tr, 6, hex("0a"));
         send(tr, 14, text("Maybe"));
         send(tr, 15, Bytes(kWidth, 1));
         send(tr, 18, be64(0));
         send(tr, 17, be64(1));
         // The client ends its side here because no status will come: the server gives up the
         // transaction with result 2 and cancels the store.
         EXPECT_EQ(take(tr_send_eot_e(tr)).text, "");
       }),
       -1, "", 2, 1},
      {"statistics that fail", store_then([](bv_transact* tr) { send(tr, 6, hex("0c")); }), 10000,
       "The statistics are not available.", 0, 1},
      {"write the store refuses", store_then([](bv_transact* tr) {
         send(tr, 6, hex("02"));
         send(tr, 7, be64(2));
         send(tr, 8, text("ab"));
       }),
       11, "The store could not take the data.", 0, 1},
      {"end right after the request", store_then([](bv_transact* tr) {
         EXPECT_EQ(take(tr_send_eot_e(tr)).text, "");
       }),
       -1, "", 2, 1},
  };
  for (const auto& base : cases) {
    ServerCase c = base;
    // The row in the table holds a place for this case. Its request, status and text are set here,
    // while its result 0 and cancelled 0 stay in force: a wrong filter size is answered with a
    // status and the connection is kept.
    if (std::string(c.name) == "filter of 3 bytes") {
      c.client = [](bv_transact* tr) {
        send(tr, 1, text("CreateBLOB"), true);
        send(tr, 2, text("WriteOnly"), true);
        send(tr, 3, text("DontCheckData"), true);
        send(tr, 9, hex("00 00 01"), true);
        send(tr, 4, be16(0), true);
      };
      c.status = 10021;
      c.text = "The server received an incorrect filter data type.";
    }
    SCOPED_TRACE(c.name);
    vvtest::MemoryBlobStore store(kWidth);
    // Both faults are armed for every case but show in those alone that ask for the statistics or
    // write data. The 11 is the code the refused write passes on as the client's status.
    store.fail_statistics(true);
    store.fail_next_write(11);
    bpwire::CapturedLog log;
    TransactionPair pair;
    tr_set_channel_count(pair.client, 32);
    tr_set_channel_count(pair.server, 32);
    std::atomic<int> result{-1};
    pair.serve([&](bv_transact* tr) {
      EXPECT_EQ(closed(tr, 0), "StreamBLOB");
      result = bp_trans_stream_serve(tr, log.get(), &store, kWidth, 0);
    });
    bv_transact* tr = pair.client;
    send(tr, 0, text("StreamBLOB"), true);
    c.client(tr);
    // Where no status is expected there is nothing to wait for, so the server is joined first;
    // whatever it sent is then on its way before the input is examined.
    if (c.status < 0) pair.join();
    if (c.status >= 0) {
      EXPECT_EQ(closed(tr, 0), str(be32(static_cast<uint32_t>(c.status))));
      EXPECT_EQ(closed(tr, 1), c.text);
      // Reading the status may already have brought in the server's end of transaction, and
      // waiting for it a second time would be wrong. The client then sends its own end, so that
      // the server thread can finish before the join.
      if (!tr_input_at_eot(tr)) {
        EXPECT_EQ(take(tr_wait_for_eot_e(tr)).text, "");
      }
      if (!tr_has_error(tr)) (void)take(tr_send_eot_e(tr));
    } else {
      // No status: at most the server's end of transaction came.
      bool received = false;
      // Takes in what has arrived without waiting, with a timeout of 0, until the end of the
      // transaction, an error or an empty poll. After that channel 0 must hold no byte of a
      // status.
      while (!tr_input_at_eot(tr) && !tr_has_error(tr) &&
             take(tr_poll_receive_timeout_e(tr, 0, &received)).code == 0 && received) {
      }
      EXPECT_EQ(tr_bytes_available(tr, 0), 0u);
    }
    pair.join();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(store.cancelled(), c.cancelled);
    EXPECT_EQ(store.open_streams(), 0);
    // The client ended in order for the connection but without a close or an abort, which the
    // server logs as an abort by the client.
    if (std::string(c.name) == "end right after the request") {
      EXPECT_TRUE(log.contains("The transaction was aborted by the client."));
    }
  }
}

// ---- Both halves together --------------------------------------------------

class BothHalves : public StreamBlobTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BothHalves, StoreThenReadBack) {
  vvtest::MemoryBlobStore store(kWidth);
  // 3158073 bytes are more than three times the server's 1 MiB gathering buffer, with an odd
  // remainder, so full and partly filled buffers both occur.
  const std::string data = pattern(3 * 1048576 + 12345, 7, 0, 251);
  serve_half(&store, GetParam());
  const uint64_t sent = cs_get_bytes_sent(tr_get_clientsv(pair_.client));
  ASSERT_EQ(create(all_, {}, {}, GetParam()).text, "");
  size_t at = 0;
  // The pieces do not line up with the buffer: 1, 700000, 0 and 2097157 bytes make 2797158, and
  // the write after the loop brings the remaining 360915. The empty piece must not disturb the
  // position.
  for (size_t piece : {size_t(1), size_t(700000), size_t(0), size_t(2 * 1048576 + 5)}) {
    ASSERT_EQ(take(bp_trans_stream_write(stream_, data.data() + at, piece)).text, "");
    at += piece;
  }
  ASSERT_EQ(take(bp_trans_stream_write(stream_, data.data() + at, data.size() - at)).text, "");
  uint8_t tag[kWidth];
  EXPECT_EQ(take(bp_trans_stream_close(stream_, tag)).text, "");
  // The data is compressible: only a compressed link sends less than it.
  const uint64_t on_the_wire = cs_get_bytes_sent(tr_get_clientsv(pair_.client)) - sent;
  if (GetParam() == 0)
    EXPECT_GT(on_the_wire, data.size());
  else
    EXPECT_LT(on_the_wire, data.size() / 2);
  // The stream is destroyed and the pointer cleared, because open() fills stream_ again for the
  // second transaction on the same pair.
  bp_trans_stream_destroy(stream_, nullptr);
  stream_ = nullptr;
  // The first handler must have returned before serve_half starts the next one, and before result_
  // and the store are looked at.
  pair_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(store.get(std::string(tag, tag + kWidth)), data);

  serve_half(&store, GetParam());
  const uint64_t received = cs_get_bytes_received(tr_get_clientsv(pair_.client));
  ASSERT_EQ(open(Bytes(tag, tag + kWidth), nullptr, GetParam()).text, "");
  EXPECT_EQ(bp_trans_stream_get_length(stream_), data.size());
  std::string back;
  // Seven bytes more than the server's pieces of 1 MiB, so a full read has to be put together from
  // two pieces. The BLOB takes three full reads and one of 12324 bytes.
  std::vector<char> buffer(1048576 + 7);
  uint64_t count = 0;
  // The loop ends at the BLOB's end, or when a read brings nothing, so a failing read cannot keep
  // it running.
  do {
    EXPECT_EQ(take(bp_trans_stream_read(stream_, buffer.data(), buffer.size(), &count)).text, "");
    back.append(buffer.data(), count);
  } while (count > 0 && !bp_trans_stream_at_end(stream_));
  EXPECT_EQ(back, data);
  const uint64_t came = cs_get_bytes_received(tr_get_clientsv(pair_.client)) - received;
  if (GetParam() == 0)
    EXPECT_GT(came, data.size());
  else
    EXPECT_LT(came, data.size() / 2);
  EXPECT_EQ(take(bp_trans_stream_read(stream_, buffer.data(), 1, &count)).text, "");
  EXPECT_EQ(count, 0u);
  // Having reached the end does not finish the stream: after a seek back to 5 the same stream
  // delivers data again.
  EXPECT_EQ(take(bp_trans_stream_seek(stream_, 5)).text, "");
  EXPECT_EQ(take(bp_trans_stream_read(stream_, buffer.data(), 3, &count)).text, "");
  EXPECT_EQ(std::string(buffer.data(), count), data.substr(5, 3));
  EXPECT_EQ(take(bp_trans_stream_close(stream_, nullptr)).text, "");
  pair_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(store.open_streams(), 0);
}

// One read larger than everything the client's receive side may hold at
// once: the data leaves the queues as it arrives, so the size of a read is
// not bounded by that limit.
TEST_P(BothHalves, AReadLargerThanTheReceiveLimit) {
  vvtest::MemoryBlobStore store(kWidth);
  // 16 MiB is about five times the limit of 3276800 bytes set below. The run of 4096 changes the
  // pattern from block to block, so blocks that were mixed up would show.
  const std::string data = pattern(16 * 1048576, 13, 4096, 253);
  serve_half(&store, GetParam());
  ASSERT_EQ(create(all_, {}, {}, GetParam()).text, "");
  ASSERT_EQ(take(bp_trans_stream_write(stream_, data.data(), data.size())).text, "");
  uint8_t tag[kWidth];
  ASSERT_EQ(take(bp_trans_stream_close(stream_, tag)).text, "");
  bp_trans_stream_destroy(stream_, nullptr);
  stream_ = nullptr;
  pair_.join();

  // A limit of 0 is raised to the smallest one, and the value returned is the one in force. It is
  // set between the transactions because it matters for the read.
  EXPECT_EQ(tr_set_memory_limit(pair_.client, 0), 3276800u);  // the smallest limit there is
  serve_half(&store, GetParam());
  ASSERT_EQ(open(Bytes(tag, tag + kWidth), nullptr, GetParam()).text, "");
  // The whole BLOB is asked for in a single call, and the filling shows places the read left
  // untouched.
  std::string back(data.size(), '?');
  uint64_t count = 0;
  EXPECT_EQ(take(bp_trans_stream_read(stream_, back.data(), back.size(), &count)).text, "");
  EXPECT_EQ(count, data.size());
  EXPECT_TRUE(back == data);
  EXPECT_EQ(take(bp_trans_stream_close(stream_, nullptr)).text, "");
  pair_.join();
  EXPECT_EQ(result_, 0);
}

// A BLOB read in steps while the server reads ahead of them: after a seek
// back behind the read-ahead, and forward past it, the bytes are those of
// the new place; damage the read-ahead ran into fails only the read that
// reaches it, not the intact reads before.
TEST_P(BothHalves, ReadsAheadKeepTheirPlaceAcrossSeeksAndDamage) {
  constexpr uint64_t M = 1048576;
  vvtest::MemoryBlobStore store(kWidth);
  const std::string data = pattern(20 * M + 321, 29, 65536, 241);
  const std::string tag = store.put(data);
  // Reads from 100 bytes past 18 MiB on fail with code 6, which lies behind the last intact step
  // but within reach of a server that reads ahead.
  store.fail_reads_from(18 * M + 100, 6);
  serve_half(&store, GetParam());
  ASSERT_EQ(open(Bytes(tag.begin(), tag.end()), nullptr, GetParam()).text, "");
  // The places run 3 MiB + 1, then 1000 further, back to 1 MiB and on to 3 MiB + 5, forward to 12
  // MiB, 14 MiB and at last 17 MiB. Both seeks must drop what was read ahead for the old place,
  // otherwise its bytes would be delivered at the new one.
  ASSERT_NO_FATAL_FAILURE(read_steps(data, {
                                                {-1, 3 * M + 1},           // starts the read-ahead
                                                {-1, 1000},                // a short read out of it
                                                {int64_t(M), 2 * M + 5},   // back behind what it read
                                                {int64_t(12 * M), 2 * M},  // forward past it
                                                {-1, 3 * M},  // up to 17 MiB: intact, though read ahead of
                                            }));
  std::vector<char> buffer(2 * M);
  uint64_t count = 0;
  // From 17 MiB this read would end at 19 MiB and so crosses the damage. It fails as a whole with
  // count 0, although its first MiB is intact. The error ends the transaction, so the stream is
  // closed without a call to close, and the server's result is still 0.
  const bnp4test::Failure damaged = take(bp_trans_stream_read(stream_, buffer.data(), 2 * M, &count));
  EXPECT_EQ(damaged.code, 6);
  EXPECT_NE(damaged.text.find("The BLOB's data is damaged."), std::string::npos) << damaged.text;
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(bp_trans_stream_is_closed(stream_));
  pair_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(store.open_streams(), 0);
}

// An unbuffered retrieve reads only what was asked: a large read still
// runs its reads ahead of the sending, but no further than its own end,
// so a client reading parts of one BLOB over several connections (each
// seeking past the others' parts) makes the pool read every byte once.
TEST_P(BothHalves, UnbufferedReadsAheadStopAtTheirEnd) {
  constexpr uint64_t M = 1048576;
  vvtest::MemoryBlobStore store(kWidth);
  const std::string data = pattern(12 * M + 77, 31, 4096, 239);
  const std::string tag = store.put(data);
  serve_half(&store, GetParam());
  // The last argument, 0, makes the retrieve unbuffered; the default of 1 would let the server
  // read beyond what was asked.
  ASSERT_EQ(open(Bytes(tag.begin(), tag.end()), nullptr, GetParam(), 0).text, "");
  uint64_t asked = 0;
  // The counts are 3 MiB + 1, 2 MiB, then 3 MiB + 77 because the BLOB ends there, then 1000. The
  // store's total is compared after every step, so a read-ahead beyond the end of a read shows at
  // the step that caused it.
  ASSERT_NO_FATAL_FAILURE(read_steps(
      data,
      {
          {-1, 3 * M + 1},          // more than a piece: read ahead up to its end
          {-1, 2 * M},              // on from there
          {int64_t(9 * M), 4 * M},  // past the parts "others" read, up to the BLOB's end
          {int64_t(100), 1000},     // a short one back at the start
      },
      [&](uint64_t count, uint64_t at) {
        // Bytes read a second time count again on both sides: the last step repeats bytes 100 to
        // 1099, which the first had read already.
        asked += count;
        EXPECT_EQ(store.bytes_read(), asked) << at;
      }));
  EXPECT_EQ(take(bp_trans_stream_close(stream_, nullptr)).text, "");
  pair_.join();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(store.open_streams(), 0);
}

// Bytes the pool reports as not compressing travel as stored blocks over a
// compressed link (so this compressible data, falsely reported, is not
// shrunk there) and arrive intact; the rest is still compressed.
TEST_F(StreamBlobTest, ReportedIncompressibleBytesTravelStoredOverACompressedLink) {
  vvtest::MemoryBlobStore store(kWidth);
  const std::string data = pattern(2 * 1048576 + 999, 7, 0, 251);
  const std::string tag = store.put(data);
  const uint64_t reported = 1048576;
  // The store claims that the first MiB does not compress, though it is the same pattern as the
  // rest. The amount on the wire thus shows whether the server followed the report.
  store.set_incompressible_below(reported);
  serve_half(&store, BV_COMPRESS_LZJB);
  const uint64_t received = cs_get_bytes_received(tr_get_clientsv(pair_.client));
  ASSERT_EQ(open(Bytes(tag.begin(), tag.end()), nullptr, BV_COMPRESS_LZJB).text, "");
  std::string back;
  std::vector<char> buffer(1048576);
  uint64_t count = 0;
  do {
    EXPECT_EQ(take(bp_trans_stream_read(stream_, buffer.data(), buffer.size(), &count)).text, "");
    back.append(buffer.data(), count);
  } while (count > 0 && !bp_trans_stream_at_end(stream_));
  EXPECT_TRUE(back == data);
  const uint64_t came = cs_get_bytes_received(tr_get_clientsv(pair_.client)) - received;
  // The first MiB whole, the rest (compressing to a fraction) on top.
  EXPECT_GT(came, reported);
  // The rest is 1049575 bytes, so the bound is 1048576 + 524787 = 1573363. Sending everything
  // stored would take more than 2 MiB and exceed it, while compressing everything would stay below
  // the lower bound.
  EXPECT_LT(came, reported + (data.size() - reported) / 2);
  EXPECT_EQ(take(bp_trans_stream_close(stream_, nullptr)).text, "");
  pair_.join();
  EXPECT_EQ(result_, 0);
}

// Each BothHalves test runs twice, with 0 for a plain link and 7 for a compressed one. The value
// goes to both halves, which must agree on it, since the one unpacks what the other packed.
INSTANTIATE_TEST_SUITE_P(LinkCompression, BothHalves, ::testing::Values(0u, 7u),
                         [](const auto& info) { return info.param == 0 ? "None" : "LZJB"; });

}  // namespace
