// The asynchronous request descriptor, pinned by bytes written out by hand
// from its layout: what the writer produces, what the reader takes (whole
// u64 values above 4 GiB included), and every malformed descriptor a peer
// may send.
#include "revireraz/lib/wire/bp_trans_stream_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_request.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bnp4test::Bytes;
using bnp4test::hex;
using bnp4test::receive;
using bnp4test::send;
using bnp4test::take;
using bnp4test::to_hex;
using bnp4test::TransactionPair;

// Must lie below the channel count of 32 that SetUp gives both ends.
constexpr uint32_t kChannel = 20;

// A new memory request: 4096-byte buffer, range 0x1000 + 0x800.
const char* const kNewMemory =
    "0000003c 7356ddcd 0000000000001000 0000000000000000 0000000000001000 0000000000000800"
    " 0000000000000000 0000000000000000 00000004 00000000";
// A new shared memory request, POSIX segment "/bvab12" of 1 MiB, data at
// 0x10 of it.
const char* const kNewShared =
    "0000004b 43e5d61c 0000000000100000 0000000000000010 0000000000000000 0000000000002000"
    " 0000000000000000 0000000000000000 00000001 00000007 2f627661623132 00000004 00000000";
// The server's result for token 5: 0x800 bytes read, no error.
const char* const kResult =
    "0000003c 7356ddcd 0000000000001000 0000000000000000 0000000000001000 0000000000000800"
    " 0000000000000005 0000000000000800 00000004 00000000";

// Holds one connected pair for each test. The client end writes descriptors or raw bytes, and the
// server end receives them, either as bytes to compare or through the reader.
class DescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bnp4test::init();
    tr_set_channel_count(pair_.client, 32);
    tr_set_channel_count(pair_.server, 32);
  }
  // What the client wrote on the channel, as the server receives it.
  std::string written(uint64_t n) {
    // The writer leaves its bytes unflushed, so they are flushed here before the server end waits
    // for them. n is the whole descriptor, which is its size field plus the 4 bytes of the size
    // word.
    EXPECT_EQ(take(tr_flush_e(pair_.client, kChannel)).text, "");
    return to_hex(receive(pair_.server, kChannel, n));
  }
  TransactionPair pair_;
};

// Checks the computed size and the bytes together for both buffer kinds, since the size is sent
// ahead of the fields it counts.
TEST_F(DescriptorTest, WriterProducesTheHandWrittenBytes) {
  {
    bp_trans_stream_descriptor d;
    d.kind = BP_STREAM_BUFFER_MEMORY;
    d.buffer_length = 0x1000;
    d.blob_offset = 0x1000;
    d.length = 0x800;
    // 56 fixed bytes and 4 for the absent error's code. With the size word itself, 64 bytes
    // arrive.
    EXPECT_EQ(bp_trans_stream_descriptor_size(d), 60u);
    ASSERT_EQ(take(bp_trans_stream_write_descriptor(pair_.client, kChannel, d)).text, "");
    EXPECT_EQ(written(64), to_hex(hex(kNewMemory)));
  }
  {
    bp_trans_stream_descriptor d;
    d.kind = BP_STREAM_BUFFER_SHARED;
    d.buffer_length = 0x100000;
    d.buffer_offset = 0x10;
    d.length = 0x2000;
    d.shared_kind = 1;
    d.key = "/bvab12";
    // 56 + 8 for segment kind and key length + 7 for the key + 4 for the absent error's code,
    // which is the 0x4b that opens the expected bytes.
    EXPECT_EQ(bp_trans_stream_descriptor_size(d), 75u);
    ASSERT_EQ(take(bp_trans_stream_write_descriptor(pair_.client, kChannel, d)).text, "");
    EXPECT_EQ(written(79), to_hex(hex(kNewShared)));
  }
}

// Goes through a real request and buffer, so it also covers how the descriptor is filled from
// them. The buffer's data starts at 0, so its whole length equals the 0x1000 bytes remaining.
TEST_F(DescriptorTest, RequestWritesItsBufferRangeAndResult) {
  std::vector<uint8_t> memory(0x1000);
  bp_stream_buffer* buffer = bp_stream_buffer_create_memory(memory.data(), memory.size());
  bp_retrieve_stream_request* r = bp_retrieve_stream_request_create();
  bp_retrieve_stream_request_set_buffer(r, buffer);
  bp_retrieve_stream_request_set_offset(r, 0x1000);
  bp_retrieve_stream_request_set_length(r, 0x800);
  bp_retrieve_stream_request_set_number(r, 5);
  bp_retrieve_stream_request_set_retrieved(r, 0x800);
  ASSERT_EQ(take(bp_trans_stream_write_request(pair_.client, r, kChannel)).text, "");
  EXPECT_EQ(written(64), to_hex(hex(kResult)));
  // An error travels in the field and counts in the size: 56 + 4 + 4 + 5.
  bp_retrieve_stream_request_set_error(r, errstack_create(10017, "hello"));
  ASSERT_EQ(take(bp_trans_stream_write_request(pair_.client, r, kChannel)).text, "");
  // The size word is 0x45 = 69, and 73 bytes arrive with it. The error field's own length is 0x0d
  // = 13: code 10017 (0x2721), text length 5 and "hello".
  EXPECT_EQ(written(73),
            to_hex(hex("00000045 7356ddcd 0000000000001000 0000000000000000 0000000000001000 0000000000000800"
                       " 0000000000000005 0000000000000800 0000000d 00002721 00000005 68656c6c6f")));
  bp_retrieve_stream_request_destroy(r);
  bp_stream_buffer_destroy(buffer, nullptr);
}

TEST_F(DescriptorTest, ReaderTakesEveryFieldWhole) {
  // Buffer length 2^32 + 16, offset 2^32, length 2^32 + 8, bytes read
  // 2^33: the low halves alone would read 16, 0, 8 and 0.
  send(pair_.client, kChannel,
       hex("0000004b 43e5d61c 0000000100000010 0000000100000000 0000000200000003 0000000100000008"
           " 000000000000002a 0000000200000000 00000003 00000007 2f627661623132 00000004 00000000"));
  bp_trans_stream_descriptor d;
  ASSERT_EQ(take(bp_trans_stream_read_request(pair_.server, kChannel, &d)).text, "");
  EXPECT_EQ(d.kind, BP_STREAM_BUFFER_SHARED);
  EXPECT_EQ(d.buffer_length, 0x100000010ull);
  EXPECT_EQ(d.buffer_offset, 0x100000000ull);
  EXPECT_EQ(d.blob_offset, 0x200000003ull);
  EXPECT_EQ(d.length, 0x100000008ull);
  EXPECT_EQ(d.token, 42u);
  EXPECT_EQ(d.bytes_read, 0x200000000ull);
  // 3 is the highest segment kind the reader accepts.
  EXPECT_EQ(d.shared_kind, 3u);
  EXPECT_EQ(d.key, "/bvab12");
  EXPECT_EQ(d.error, nullptr);
}

TEST_F(DescriptorTest, ReaderTakesTheErrorAndSkipsWhatTheSizeAddsBeyondIt) {
  // Size 73: 56 + 13 of error field + 4 bytes of a newer peer; then a
  // second descriptor follows on the channel.
  send(pair_.client, kChannel,
       hex(bpwire::joined({"00000049 7356ddcd 0000000000001000 0000000000000000 0000000000001000 0000000000000800"
                           " 0000000000000005 0000000000000000 0000000d 00002721 00000005 68656c6c6f deadbeef ",
                           kResult})));
  bp_trans_stream_descriptor first;
  ASSERT_EQ(take(bp_trans_stream_read_request(pair_.server, kChannel, &first)).text, "");
  ASSERT_NE(first.error, nullptr);
  EXPECT_EQ(errstack_code(first.error), 10017);
  // A copy is examined because the descriptor still owns its error and discards it when it goes
  // out of scope.
  EXPECT_EQ(take(errstack_copy(first.error)).text, "hello");
  bp_trans_stream_descriptor second;
  // Succeeds only if the reader stopped right after the four extra bytes. Had it left them,
  // deadbeef would pass as a size, and the real size word 0x3c would then be refused as an unknown
  // buffer type.
  ASSERT_EQ(take(bp_trans_stream_read_request(pair_.server, kChannel, &second)).text, "");
  EXPECT_EQ(second.token, 5u);
  EXPECT_EQ(second.bytes_read, 0x800u);
}

// One refused descriptor: its bytes in hex, and the code and text of the error the reader must
// return.
struct Malformed {
  const char* name;
  std::string bytes;
  int32_t code;
  std::string text;
};

TEST_F(DescriptorTest, MalformedDescriptorsAreRefused) {
  const std::string fields = " 0000000000001000 0000000000000000 0000000000000000 0000000000000800 0000000000000000 0000000000000000";
  // Each size is chosen to reach one particular check. Size 0x44 = 68 leaves exactly the 8 bytes a
  // shared part needs, so segment kind 4 is what fails. Size 0x45 = 69 leaves one byte for a key
  // that claims two. The largest possible size leaves ample room for a key of 0x1001 = 4097 bytes,
  // so only the fixed limit can refuse it.
  const std::vector<Malformed> cases = {
      {"size below 60", "0000003b 7356ddcd" + fields + " 00000004 00000000", 8,
       "The request size parameter is too small, it is 59, needs to be at least 60."},
      {"unknown kind", "0000003c 12345678" + fields + " 00000004 00000000", 8, "Unknown buffer type 0x12345678."},
      {"shared without room for kind and key length", "0000003c 43e5d61c" + fields + " 00000004 00000000", 8,
       "The shared memory size parameter is too small, it is 0, needs to be at least 8."},
      {"unknown segment kind", "00000044 43e5d61c" + fields + " 00000004 00000000 00000004 00000000", 8,
       "Unknown buffer type 0x4."},
      {"key beyond the size", "00000045 43e5d61c" + fields + " 00000001 00000002 41 00000004 00000000", 8,
       "The shared memory key parameter is too small, it is 1, needs to be at least 2."},
      {"key above the limit",
       "ffffffff 43e5d61c" + fields + " 00000001 00001001", 8,
       "A shared memory key of 4097 bytes is longer than 4096."},
      {"channel ends inside", "0000003c 7356ddcd 0000000000001000 00000000", 10021, "Network transaction error."},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused descriptor can leave unread bytes on its channel, which would spoil the next case,
    // so each case gets its own pair.
    TransactionPair pair;
    tr_set_channel_count(pair.client, 32);
    tr_set_channel_count(pair.server, 32);
    // The case cut short expects an error rather than a wait for more bytes, so the channel has to
    // end after what is sent.
    send(pair.client, kChannel, hex(c.bytes), true);
    bp_trans_stream_descriptor d;
    const bnp4test::Failure f = take(bp_trans_stream_read_request(pair.server, kChannel, &d));
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.text);
    // After a failure the descriptor again meets the reader's precondition of a null error and an
    // empty key.
    EXPECT_EQ(d.error, nullptr);
    EXPECT_TRUE(d.key.empty());
  }
}

}  // namespace
