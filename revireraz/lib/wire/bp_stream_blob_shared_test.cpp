// Shared memory sub-commands of "StreamBLOB": the client half against
// channel contents written by hand (7 read into a segment, 8 write from
// one, 9 release one with its three state words), and the server half with
// a real segment: a segment changed while it is stored, a client that may
// not name segments.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob.h"
#include "revireraz/lib/wire/bp_stream_blob_serve.h"
#include "revireraz/lib/wire/bp_stream_blob_test_util.h"
#include "tests/fakes/blob_stream_double.h"

namespace {

using bnp4test::be32;
using bnp4test::be64;
using bnp4test::Bytes;
using bnp4test::cat;
using bnp4test::hex;
using bnp4test::receive;
using bnp4test::send;
using bnp4test::take;

using streamblobtest::closed;
using streamblobtest::end_with_status;
using streamblobtest::kWidth;
using streamblobtest::str;
using streamblobtest::text;

using SharedStreamTest = streamblobtest::StreamPairTest;

TEST_F(SharedStreamTest, ClientHalfAsOnTheWire) {
  // The block is a 4-byte big-endian length, 7, then the seven characters of the key: 11 bytes.
  // That is why channel 8 is read in portions of 11 both for the write and for the releases.
  const Bytes key_block = cat({be32(7), text("/bvab12")});
  pair_.serve([&](bv_transact* tr) {
    EXPECT_EQ(closed(tr, 0), "StreamBLOB");
    EXPECT_EQ(closed(tr, 1), "CreateBLOB");
    // 8: length, kind, offset, the key block; "Complete".
    EXPECT_EQ(receive(tr, 6, 1), hex("08"));
    // The length 0x100000002 has a set bit in both 32-bit halves, so a length cut to 32 bits or
    // sent with its halves swapped would not match. The offset 12345 arrives below as 0x3039, also
    // in eight bytes.
    EXPECT_EQ(receive(tr, 7, 8), hex("00 00 00 01 00 00 00 02"));
    EXPECT_EQ(receive(tr, 19, 4), hex("00 00 00 03"));
    EXPECT_EQ(receive(tr, 12, 8), hex("00 00 00 00 00 00 30 39"));
    EXPECT_EQ(receive(tr, 8, 11), key_block);
    send(tr, 3, text("Complete"));
    // 9 three times: each state word.
    for (const char* word : {"BusyBusy", "NotFound", "Complete"}) {
      EXPECT_EQ(receive(tr, 6, 1), hex("09"));
      EXPECT_EQ(receive(tr, 8, 11), key_block);
      send(tr, 3, text(word));
    }
    EXPECT_EQ(receive(tr, 6, 1), hex("05"));
    end_with_status(tr);
  });
  bp_server_features* features = bp_server_features_for_version(nullptr, version_make(1, 10, 2, 0), "");
  bp_trans_stream_server server;
  server.features = features;
  server.tag_width = kWidth;
  ASSERT_EQ(take(bp_trans_stream_create(pair_.client, server, BP_TRANS_STREAM_CREATE_BLOB, BP_TRANS_STREAM_WRITE_ONLY,
                                        bp_store_options{}, bp_store_flags{}, 1, nullptr, nullptr, &stream_))
                .text,
            "");
  EXPECT_EQ(take(bp_trans_stream_write_shared(stream_, "/bvab12", 3, 12345, 0x100000002ull)).text, "");
  // No data byte went over the connection, yet the stream's length has grown by the full 64-bit
  // length of the shared write.
  EXPECT_EQ(bp_trans_stream_get_length(stream_), 0x100000002ull);
  // The three releases meet the server's three words in the order of its loop: BusyBusy becomes
  // 10019, NotFound becomes 50005, Complete is success. The first two failures leave the stream
  // open, otherwise the later releases and the close could not be exchanged.
  const bnp4test::Failure busy = take(bp_trans_stream_release_segment(stream_, "/bvab12"));
  EXPECT_EQ(busy.code, 10019);
  EXPECT_EQ(busy.text, "The shared memory segment \"/bvab12\" is currently in use.");
  const bnp4test::Failure missing = take(bp_trans_stream_release_segment(stream_, "/bvab12"));
  EXPECT_EQ(missing.code, 50005);
  EXPECT_EQ(missing.text, "The shared memory segment \"/bvab12\" can not be found.");
  EXPECT_EQ(take(bp_trans_stream_release_segment(stream_, "/bvab12")).text, "");
  EXPECT_EQ(take(bp_trans_stream_close(stream_, nullptr)).text, "");
  bp_server_features_destroy(features);
}

TEST_F(SharedStreamTest, ClientReadIntoSharedMemoryAsOnTheWire) {
  pair_.serve([&](bv_transact* tr) {
    EXPECT_EQ(closed(tr, 0), "StreamBLOB");
    EXPECT_EQ(closed(tr, 5).size(), kWidth);
    // With 5000 bytes in the BLOB the first request for 4096 can be met in full, so its count is
    // accepted.
    send(tr, 2, be64(5000));
    EXPECT_EQ(receive(tr, 6, 1), hex("07"));
    // The fields come from the call below: kind 1, offset 7 inside the segment, 4096 (0x1000)
    // bytes, then the key behind its 4-byte length. The offset and the length travel on different
    // channels, 12 and 7.
    EXPECT_EQ(receive(tr, 19, 4), hex("00 00 00 01"));
    EXPECT_EQ(receive(tr, 12, 8), hex("00 00 00 00 00 00 00 07"));
    EXPECT_EQ(receive(tr, 7, 8), hex("00 00 00 00 00 00 10 00"));
    EXPECT_EQ(receive(tr, 8, 8), cat({be32(4), text("/seg")}));
    send(tr, 2, be64(4096));
    // A count above the request is refused.
    EXPECT_EQ(receive(tr, 6, 1), hex("07"));
    (void)receive(tr, 19, 4);
    (void)receive(tr, 12, 8);
    (void)receive(tr, 7, 8);
    (void)receive(tr, 8, 8);
    send(tr, 2, be64(4097));
    EXPECT_EQ(receive(tr, 6, 1), hex("05"));
    end_with_status(tr);
  });
  bp_trans_stream_server server;
  server.tag_width = kWidth;
  const Bytes tag(kWidth, 0x42);
  ASSERT_EQ(take(bp_trans_stream_create(pair_.client, server, BP_TRANS_STREAM_OPEN_BLOB, BP_TRANS_STREAM_READ_ONLY,
                                        bp_store_options{}, bp_store_flags{}, 1, tag.data(), nullptr, &stream_))
                .text,
            "");
  uint64_t count = 0;
  EXPECT_EQ(take(bp_trans_stream_read_shared(stream_, "/seg", 1, 7, 4096, &count)).text, "");
  EXPECT_EQ(count, 4096u);
  // The stream's place moves by the count the server gave; the offset 7 belongs to the segment and
  // does not enter into it.
  EXPECT_EQ(bp_trans_stream_tell(stream_), 4096u);
  const bnp4test::Failure too_much = take(bp_trans_stream_read_shared(stream_, "/seg", 1, 7, 4096, &count));
  EXPECT_EQ(too_much.code, 10021);
  EXPECT_EQ(too_much.text, "Server sent too much data.");
  // The count still held 4096 from the first read, so the failing call itself must have set it to
  // 0.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(take(bp_trans_stream_close(stream_, nullptr)).text, "");
}

// A real segment the test makes: the server half maps it through its
// table.
class ServerSegment {
 public:
  // Failures are reported with EXPECT because a constructor cannot use the returning ASSERT forms.
  // The creation fills key_, and the attach right after it needs that key. The mapping is writable
  // so that a test can change the bytes under the server.
  explicit ServerSegment(uint64_t length) {
    key_ = rope_create_from_text("");
    EXPECT_EQ(take(bv_shared_memory_create("bp_shared_test", length, 0600, BV_SHM_POSIX, key_)).text, "");
    EXPECT_EQ(take(bv_shared_memory_attach(key_, BV_SHM_POSIX, BV_SHM_READ_WRITE, &mapped_)).text, "");
  }
  // The removal works through the mapped handle, so it comes before the detach and the destruction
  // of that handle. A thread still using bytes() must be joined before this runs.
  ~ServerSegment() {
    EXPECT_EQ(take(bv_shared_memory_remove(mapped_)).text, "");
    EXPECT_EQ(take(bv_shared_memory_detach(mapped_)).text, "");
    bv_shared_memory_destroy(mapped_);
    rope_destroy(key_);
  }
  std::string key() const { return rope_data_const(key_); }
  uint8_t* bytes() const { return static_cast<uint8_t*>(bv_shared_memory_address(mapped_)); }

 private:
  rope* key_ = nullptr;
  bv_shared_memory* mapped_ = nullptr;
};

// The client side of a CreateBLOB request and one shared write, by hand;
// the status code the server ends with (-1: none) and in *word what came on
// channel 3.
int32_t shared_write(bv_transact* tr, const std::string& key, uint64_t offset, uint64_t length, std::string* word) {
  // These sends form the whole request up to the two shift bytes on channel 4; the 8 on channel 6
  // then starts the shared write. The length, kind, offset and key block follow on channels 7, 19,
  // 12 and 8.
  send(tr, 0, text("StreamBLOB"), true);
  send(tr, 1, text("CreateBLOB"), true);
  send(tr, 2, text("WriteOnly"), true);
  send(tr, 3, text("DontCheckData"), true);
  send(tr, 4, hex("00 00"), true);
  send(tr, 6, hex("08"));
  send(tr, 7, be64(length));
  send(tr, 19, be32(1));
  send(tr, 12, be64(offset));
  send(tr, 8, cat({be32(static_cast<uint32_t>(key.size())), text(key)}));
  // No close or abort is sent: the caller's cases expect the server to end the transaction with an
  // error. Once its end has arrived, the word on channel 3 and the status on channel 0 can be
  // taken as they lie there.
  EXPECT_EQ(take(tr_wait_for_eot_e(tr)).text, "");
  *word = str(bnp4test::waiting(tr, 3));
  const Bytes code = bnp4test::waiting(tr, 0);
  EXPECT_EQ(take(tr_send_eot_e(tr)).text, "");
  EXPECT_EQ(take(tr_end_e(tr)).text, "");
  // A status is exactly four big-endian bytes, so 00 00 00 10 gives 16; any other size counts as
  // no status.
  if (code.size() != 4) return -1;
  return static_cast<int32_t>((code[0] << 24) | (code[1] << 16) | (code[2] << 8) | code[3]);
}

TEST_F(SharedStreamTest, ServerHalfFindsASegmentChangedWhileStored) {
  vvtest::MemoryBlobStore store(kWidth);
  bp_server_access* access = bp_server_access_create(nullptr);
  bp_trans_stream_colocation colocation;
  colocation.access = access;
  colocation.peer = tr_get_clientsv(pair_.server);  // this process: colocated
  colocation.modification_check = true;
  // At 16 MiB the store takes long enough for the changing thread to hit the segment while the
  // server is working on it.
  constexpr uint64_t kLength = 16 * 1048576;
  ServerSegment segment(kLength);
  std::atomic<bool> stop{false};
  std::atomic<int> result{-1};
  pair_.serve([&](bv_transact* tr) {
    EXPECT_EQ(closed(tr, 0), "StreamBLOB");
    result = bp_trans_stream_serve(tr, nullptr, &store, kWidth, 0, &colocation);
  });
  // A writer that keeps changing the segment while the server stores it.
  std::thread changer([&] {
    uint8_t* bytes = segment.bytes();
    // The odd step 4099 shares no factor with the power-of-two length, so the writes wander over
    // the whole segment instead of staying near its start: i = 1 hits byte 4099, and i = 4094 has
    // wrapped round to byte 4090.
    for (uint32_t i = 0; !stop.load(); ++i) __atomic_store_n(&bytes[(i * 4099u) % kLength], uint8_t(i), __ATOMIC_RELAXED);
  });
  std::string word;
  const int32_t code = shared_write(pair_.client, segment.key(), 0, kLength, &word);
  // The writer runs until the server has answered. It must be joined before the segment goes out
  // of scope, or it would write to memory that is no longer mapped.
  stop = true;
  changer.join();
  pair_.join();
  // The shared write's own word is still "Complete"; the change is told by status 16, which ends
  // the transaction. As that status reached the client, the handler's result is 0.
  EXPECT_EQ(code, 16);
  EXPECT_EQ(word, "Complete");
  EXPECT_EQ(result, 0);
  // The handler borrows the table through colocation, so the table is destroyed after
  // pair_.join().
  bp_server_access_destroy(access);
}

TEST_F(SharedStreamTest, ServerHalfMapsNothingWithoutColocation) {
  vvtest::MemoryBlobStore store(kWidth);
  ServerSegment segment(65536);
  std::atomic<int> result{-1};
  pair_.serve([&](bv_transact* tr) {
    EXPECT_EQ(closed(tr, 0), "StreamBLOB");
    result = bp_trans_stream_serve(tr, nullptr, &store, kWidth, 0, nullptr);
  });
  std::string word;
  // The segment exists and 1000 bytes from offset 0 lie well inside its 65536, so neither the key
  // nor the range can be the cause of code 7; what is missing is the colocation record. The empty
  // word shows that the write was not acknowledged.
  EXPECT_EQ(shared_write(pair_.client, segment.key(), 0, 1000, &word), 7);
  EXPECT_EQ(word, "");
  pair_.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(store.blob_count(), 0u);
}

}  // namespace
