// BNP4 messages pinned by bytes written by hand from the message layouts:
// each golden frame is produced by its writer and parsed by its reader
// over a real transaction pair; crafted frames show every refusal of the
// readers (short bodies, widths above 32, counts the body cannot hold,
// flags that contradict each other) as an error, never an assertion.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_reply.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_request.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_menu_reply.h"
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_reply.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_request.h"
#include "revireraz/lib/wire/bp_bnp4_tag_reply.h"
#include "revireraz/lib/wire/bp_bnp4_tag_request.h"

namespace {

using namespace bnp4test;

// The log is created on the first call and kept in a static, so the tests that need one share it.
// No code here destroys it, and a caller must not either, or the next caller would get a dead
// pointer.
bv_log* quiet_log() {
  static bv_log* log = log_create(nullptr, nullptr, nullptr);
  return log;
}

// Builds a blocklet that is neither compressed nor filtered, so the same length is passed for each
// of its length fields. The hash is the 20 bytes of hash20(from); different values of from give
// menus whose entries can be told apart by hash.
bp_parsed_blocklet plain_blocklet(uint8_t from, uint32_t length) {
  bp_parsed_blocklet b{};
  const Bytes h = hash20(from);
  bp_parsed_blocklet_set(&b, nullptr, length, 0, length, length, BP_PARSED_BLOCKLET_SKIPPED_FILTER, 0, 0, h.data(),
                         20);
  return b;
}

// The frame a writer produced on the client's channel, as the server
// reads it.
Bytes produced(const std::function<error_stack*(bv_transact*)>& writer, uint32_t channel) {
  // Requests and replies alike are written on the client's end and collected at the server's,
  // since the writers only need a transaction and a channel. A failing writer is recorded but does
  // not stop the function, so the comparison in the caller still shows how far the frame got.
  TransactionPair pair;
  EXPECT_EQ(take(writer(pair.client)).text, "");
  send(pair.client, channel, {}, true);
  EXPECT_EQ(take(tr_close_channel_e(pair.server, channel)).text, "");
  return waiting(pair.server, channel);
}

// One row of the writer table. The channel must be the one the writer sends on, because produced
// collects the bytes from that channel alone; a mismatch would compare the wrong stream with the
// expected frame.
struct Golden {
  const char* name;
  uint32_t channel;
  std::function<error_stack*(bv_transact*)> writer;
  Bytes expected;
};

// The rows call the writers with fixed arguments, so a change to an argument here needs the
// matching change in the golden bytes. Objects are built, written and destroyed inside each
// lambda, and the error is returned only after the cleanup.
TEST(Bnp4Golden, WritersProduceTheFramesOfTheLayouts) {
  const Golden cases[] = {
      {"client message, skip compaction", 6,
       [](bv_transact* tr) { return bp_bnp4_write_client_message(tr, 6, BP_BNP4_OPTION_SKIP_COMPACTION, 5); },
       golden::client_message()},
      {"server configuration 6, 1024, 2", 6,
       [](bv_transact* tr) { return bp_bnp4_write_server_configuration(tr, 6, 6, 1024, 2); },
       golden::server_configuration()},
      {"cancel reply", 4, [](bv_transact* tr) { return bp_bnp4_write_header(tr, 4, BP_BNP4_CANCEL_REPLY, 0); },
       golden::cancel_reply()},
      {"menu of three, version 5 (104)", 4,
       [](bv_transact* tr) {
         // Three blocklets of 4096 bytes make the stream length 0x3000, that is 12288. The hashes
         // start from 0x01, 0x21 and 0x41; the reader test below looks for the one of 0x41 in the
         // third entry.
         bp_bnp4_menu_request* r = bp_bnp4_menu_request_new(
             true, false, true, false, false, false, false,
             {plain_blocklet(0x01, 4096), plain_blocklet(0x21, 4096), plain_blocklet(0x41, 4096)}, 0, nullptr,
             0x3000);
         uint64_t data = 0;
         // Version 5 gives the frame with code 104. The last argument receives the sum of the
         // blocklet lengths, 3 * 4096 = 12288, and may be NULL, as the version 2 case shows.
         error_stack* es = bp_bnp4_menu_request_write(r, 5, tr, 4, nullptr, &data);
         EXPECT_EQ(data, 3u * 4096);
         bp_bnp4_menu_request_destroy(r);
         return es;
       },
       golden::menu_104()},
      {"the same menu, version 2 (101)", 4,
       [](bv_transact* tr) {
         // The same request as above, so that the version handed to the writer is the only
         // difference: with 2 the frame gets code 101 instead of 104.
         bp_bnp4_menu_request* r = bp_bnp4_menu_request_new(
             true, false, true, false, false, false, false,
             {plain_blocklet(0x01, 4096), plain_blocklet(0x21, 4096), plain_blocklet(0x41, 4096)}, 0, nullptr,
             0x3000);
         error_stack* es = bp_bnp4_menu_request_write(r, 2, tr, 4, nullptr, nullptr);
         bp_bnp4_menu_request_destroy(r);
         return es;
       },
       golden::menu_101()},
      {"menu reply of two entries", 4,
       [](bv_transact* tr) {
         bp_statistics_operation_t st;
         bp_statistics_operation_init(&st);
         // The three counters have different values, so that exchanging two of them in the writer
         // would change the frame. The reader test uses the same numbers and finds the third, 100,
         // in unique_after.
         bp_statistics_operation_set(&st, 300, 200, 100);
         bp_bnp4_menu_reply* r = bp_bnp4_menu_reply_new(
             false, nullptr, 1024, 2, {{BP_BNP4_MATCHED, 7}, {BP_BNP4_NEEDED_STORE, 9}}, nullptr, &st);
         error_stack* es = bp_bnp4_menu_reply_write(r, tr, 4, nullptr);
         bp_bnp4_menu_reply_destroy(r);
         return es;
       },
       golden::menu_reply()},
      {"blocklet request of one, compressed data accepted", 5,
       [](bv_transact* tr) {
         bp_bnp4_blocklet_request* r = bp_bnp4_blocklet_request_create();
         bp_parsed_blocklet b = plain_blocklet(0x01, 4096);
         b.cluster = 3;
         // The tag is created inside the call and no other pointer to it is kept, so from here on
         // only the request can release it. The request holds the blocklet twice.
         bp_bnp4_blocklet_request_init(r, false, false, true, bp_blob_tag_create(nullptr, 0), {b, b});
         uint32_t count = 0;
         // Both blocklets are marked as needed, yet the writer reports a count of 1: the count
         // tells what went into this one frame, not how many blocklets the request holds.
         error_stack* es = bp_bnp4_blocklet_request_write(r, 5, tr, 5, 1, {{BP_BNP4_NEEDED, 0}, {BP_BNP4_NEEDED, 0}},
                                                          nullptr, &count);
         EXPECT_EQ(count, 1u);
         bp_bnp4_blocklet_request_destroy(r);
         return es;
       },
       golden::blocklet_request()},
      {"blocklet reply carrying an error, no data", 5,
       [](bv_transact* tr) {
         bp_parsed_blocklet b = plain_blocklet(0x01, 4096);
         bp_bnp4_blocklet_reply reply;
         // The reply carries an error made here in place of blocklet data, so the write gets no
         // data buffer. It is cleared only after the write, which still has to read the error and
         // the blocklet.
         bp_bnp4_blocklet_reply_init(&reply, false, false, &b, errstack_create(10031, "No."));
         error_stack* es = bp_bnp4_blocklet_reply_write(&reply, 5, tr, 5, nullptr, nullptr);
         bp_bnp4_blocklet_reply_clear(&reply);
         return es;
       },
       golden::blocklet_reply_error()},
      {"stitch request", 4,
       [](bv_transact* tr) {
         const uint8_t t[2] = {0xAB, 0xCD};
         bp_blob_tag tag;
         bp_blob_tag_init(&tag, t, 2);
         return bp_bnp4_stitch_request_write(true, &tag, 0x100, 0x2000, tr, 4);
       },
       golden::stitch_request()},
      {"stitch reply", 4, [](bv_transact* tr) { return bp_bnp4_stitch_reply_write(0x2000, true, nullptr, tr, 4); },
       golden::stitch_reply()},
      {"tag request", 3,
       [](bv_transact* tr) {
         const uint8_t t[1] = {0x5A};
         bp_bnp4_tag_request r;
         bp_bnp4_tag_request_init(&r, true, 1, bp_blob_tag_create(t, 1), 77);
         error_stack* es = bp_bnp4_tag_request_write(&r, tr, 3);
         bp_bnp4_tag_request_clear(&r);
         return es;
       },
       golden::tag_request()},
      {"tag reply", 3, [](bv_transact* tr) { return bp_bnp4_tag_reply_write(nullptr, 2, nullptr, tr, 3); },
       golden::tag_reply()},
      {"pull reply", 6, [](bv_transact* tr) { return bp_bnp4_write_pull_reply(tr, 6, 5, 1); },
       golden::pull_reply()},
  };
  // Frames are compared as hexadecimal text, so a difference is printed as readable bytes. The
  // checks do not stop the loop: one wrong writer leaves the later rows still tested.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(produced(c.writer, c.channel)), to_hex(c.expected));
  }
}

// The cancel request goes out from the cancel exchange, which waits for
// the reply: the reply is sent first.
TEST(Bnp4Golden, CancelRequestWithoutError) {
  TransactionPair pair;
  // Both ends run on this one thread, so a reply that was not already waiting would leave the
  // exchange blocked. Of the 16 bytes read back afterwards, 8 are the header (code and length) and
  // 8 the body.
  send(pair.server, 4, golden::cancel_reply());
  EXPECT_EQ(take(bp_bnp4_cancel_exchange(pair.client, nullptr)).text, "");
  EXPECT_EQ(to_hex(receive(pair.server, 4, 16)), to_hex(golden::cancel_request()));
}

// Hand-written frames read back field by field.
TEST(Bnp4Golden, ReadersTakeTheFieldsOfTheLayouts) {
  {
    SCOPED_TRACE("menu 104 and 101");
    for (uint32_t code : {104u, 101u}) {
      TransactionPair pair;
      // The cancel reply behind the menu marks where the reader has to stop. If it took one byte
      // too many, the 8 bytes checked at the end of the loop, code 0x12E = 302 and length 0, would
      // no longer be complete.
      send(pair.client, 4, cat({code == 104 ? golden::menu_104() : golden::menu_101(), golden::cancel_reply()}));
      uint32_t got_code = 0, length = 0;
      // The header is read apart from the body, because a menu's code decides how the body is
      // parsed: code and length are handed on to the menu reader, which takes no header itself.
      ASSERT_EQ(take(bp_bnp4_read_header(pair.server, 4, &got_code, &length)).text, "");
      bp_bnp4_menu_request* r = nullptr;
      ASSERT_EQ(take(bp_bnp4_menu_request_read(&r, got_code, pair.server, 4, nullptr, length, 1024)).text, "");
      EXPECT_TRUE(bp_bnp4_menu_request_is_first(r));
      EXPECT_TRUE(bp_bnp4_menu_request_is_store(r));
      EXPECT_FALSE(bp_bnp4_menu_request_is_finish(r));
      EXPECT_EQ(r->stream_length, 0x3000u);
      EXPECT_EQ(r->tag, nullptr);
      ASSERT_EQ(r->blocklets.size(), 3u);
      EXPECT_EQ(r->blocklets[2].length, 4096u);
      EXPECT_EQ(r->blocklets[2].unfiltered_length, 4096u);
      // Only the first 20 bytes of the hash are compared, the width these descriptors carry.
      EXPECT_EQ(Bytes(r->blocklets[2].hash.bytes, r->blocklets[2].hash.bytes + 20), hash20(0x41));
      bp_bnp4_menu_request_destroy(r);
      // Nothing of the next frame was taken.
      EXPECT_EQ(to_hex(waiting(pair.server, 4)), "00 00 01 2E 00 00 00 00");
    }
  }
  {
    SCOPED_TRACE("menu reply with and without statistics");
    // The head is 18 bytes: flags 1 (final), an error field of size 4 and code 0 meaning no error,
    // first index 0x400 = 1024 and count 2. The tag field is a width byte followed by that many
    // bytes, here 2.
    const Bytes head = hex("00 01  00 00 00 04 00 00 00 00  00 00 04 00  00 00 00 02");
    const Bytes tag = hex("02 AB CD");
    const Bytes stats = hex("00 00 00 00 00 00 01 2C  00 00 00 00 00 00 00 C8  00 00 00 00 00 00 00 64");
    // Only 1 means matched: the second entry's 00 or 02 is needed.
    for (const char* second : {"00", "02"}) {
      // The statistics are the optional end of the body, and only the frame's length tells whether
      // they are there. The reader must then leave valid at 0 instead of waiting for 24 more
      // bytes.
      for (bool with_stats : {true, false}) {
        SCOPED_TRACE(second);
        // An entry takes nine bytes, one for the disposition and eight for the cluster, so the two
        // add 18 to the body.
        const Bytes entries = hex("01 00 00 00 00 00 00 00 07  " + std::string(second) + " 00 00 00 00 00 00 00 00");
        TransactionPair pair;
        const Bytes body = with_stats ? cat({head, entries, tag, stats}) : cat({head, entries, tag});
        // The length in the header is four less than the bytes sent, because a frame with an error
        // field leaves four bytes of that field out of its length. With statistics the body is 18
        // + 18 + 3 + 24 = 63 bytes and the header says 59; without them it is 39 and 35.
        send(pair.client, 4, frame_with_length(103, uint32_t(body.size() - 4), body));
        bp_bnp4_menu_reply* r = nullptr;
        ASSERT_EQ(take(bp_bnp4_menu_reply_read(&r, pair.server, 4, quiet_log())).text, "")
            << with_stats;
        EXPECT_TRUE(r->final);
        EXPECT_EQ(r->first_index, 1024u);
        ASSERT_EQ(r->count, 2u);
        EXPECT_EQ(r->entries[0].disposition, BP_BNP4_MATCHED);
        EXPECT_EQ(r->entries[0].cluster, 7u);
        EXPECT_EQ(r->entries[1].disposition, BP_BNP4_NEEDED);
        ASSERT_NE(r->tag, nullptr);
        EXPECT_EQ(bp_blob_tag_get_length(r->tag), 2u);
        EXPECT_EQ(r->statistics.valid, with_stats ? 1u : 0u);
        if (with_stats) {
          EXPECT_EQ(r->statistics.unique_after, 100u);
        }
        bp_bnp4_menu_reply_destroy(r);
      }
    }
  }
  {
    SCOPED_TRACE("pattern and meta-data descriptors");
    TransactionPair pair;
    // Each descriptor opens with its own size, not counting those two bytes: 0x27 = 39 is 2 for
    // the flags, 1 for the hash width, 20 for the hash and 16 for the fields behind it, so 41
    // bytes are consumed. The flags decide what those fields mean: for the pattern, 0x100 is the
    // unfiltered length and the last four bytes the pattern; for meta-data, 0x64 is the input
    // length and the last eight bytes the cluster.
    send(pair.client, 5, cat({hex("00 27 20 00 14"), hash20(1), hex("00 00 00 00  00 00 01 00  00 00 00 00 5A 5A 5A 5A"),
                              hex("00 27 02 00 14"), hash20(2), hex("00 00 00 80  00 00 00 64  00 00 00 00 00 00 00 09")}));
    bp_parsed_blocklet b{};
    uint64_t consumed = 0;
    ASSERT_EQ(take(bp_bnp4_read_blocklet(pair.server, 5, &b, &consumed)).text, "");
    EXPECT_EQ(consumed, 41u);
    EXPECT_EQ(b.flags, BP_PARSED_BLOCKLET_PATTERN);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.unfiltered_length, 256u);
    EXPECT_EQ(b.pattern, 0x5A5A5A5Au);
    EXPECT_EQ(b.cluster, 0u);
    // The same b is read into again without being cleared. Its unfiltered length was 256 after the
    // pattern, so the 0 expected below shows that the reader resets fields a meta-data descriptor
    // does not carry.
    ASSERT_EQ(take(bp_bnp4_read_blocklet(pair.server, 5, &b, &consumed)).text, "");
    EXPECT_EQ(b.flags, BP_PARSED_BLOCKLET_META_DATA);
    EXPECT_EQ(b.length, 128u);
    EXPECT_EQ(b.input_length, 100u);
    EXPECT_EQ(b.unfiltered_length, 0u);
    EXPECT_EQ(b.cluster, 9u);
  }
  {
    SCOPED_TRACE("short client message and long server configuration");
    TransactionPair pair;
    // Three frames wait on one channel, so each read also depends on the one before having taken
    // exactly its frame. The 402 has only its options and its version is taken as 2; the first 401
    // has four bytes more than the known fields, which must be skipped for the next header to be
    // found.
    send(pair.client, 6, cat({frame(402, hex("00 00 00 03")),
                              frame(401, hex("00 00 00 02 00 00 00 10 00 00 00 03 DE AD BE EF")),
                              frame(401, hex("00 00 00 02 00 00 00 10"))}));
    uint32_t options = 0, pending = 0, count = 0, header = 0;
    uint16_t version = 0;
    ASSERT_EQ(take(bp_bnp4_read_client_message(pair.server, 6, &options, &version)).text, "");
    EXPECT_EQ(options, 3u);
    EXPECT_EQ(version, 2u);
    ASSERT_EQ(take(bp_bnp4_read_server_configuration(pair.server, 6, &pending, &count, &header)).text, "");
    EXPECT_EQ(header, 3u);
    ASSERT_EQ(take(bp_bnp4_read_server_configuration(pair.server, 6, &pending, &count, &header)).text, "");
    EXPECT_EQ(pending, 2u);
    EXPECT_EQ(count, 16u);
    // The short configuration ends after the count. Since header still held 3 from the frame
    // before, the 0 must have been set by the reader.
    EXPECT_EQ(header, 0u);
  }
  {
    SCOPED_TRACE("stitch and tag replies carrying errors");
    TransactionPair pair;
    // An error field is its size 12, the code 0x2711 = 10001, the text length 4 and the text
    // "Bad.", 16 bytes in all.
    const Bytes field = hex("00 00 00 0C 00 00 27 11 00 00 00 04 42 61 64 2E");
    // The body is 8 + 2 + 16 = 26 bytes and the stated length 22, again without four bytes of the
    // error field. The tag reply on the next line is 4 + 16 = 20 bytes, stated as 16.
    send(pair.client, 4, cat({frame_with_length(502, 22, cat({be64(5), be16(1), field}))}));
    send(pair.client, 3, frame_with_length(2, 16, cat({hex("01 77 00 04"), field})));
    bp_bnp4_stitch_reply* stitch = nullptr;
    ASSERT_EQ(take(bp_bnp4_stitch_reply_read(&stitch, pair.server, 4)).text, "");
    EXPECT_EQ(stitch->appended, 5u);
    EXPECT_TRUE(stitch->source_corrupt);
    // The carried error is handed to take, so the pointer is cleared before the reply is
    // destroyed; otherwise the reply would release an error it no longer owns. The tag reply below
    // is treated the same way.
    const Failure carried = take(stitch->error);
    stitch->error = nullptr;
    EXPECT_EQ(carried.code, 10001);
    EXPECT_EQ(carried.text, "Bad.");
    bp_bnp4_stitch_reply_destroy(stitch);
    bp_bnp4_tag_reply* tag = nullptr;
    ASSERT_EQ(take(bp_bnp4_tag_reply_read(&tag, pair.server, 3)).text, "");
    EXPECT_EQ(tag->result, BP_BNP4_TAG_FAILED);
    EXPECT_EQ(take(tag->error).code, 10001);
    tag->error = nullptr;
    bp_bnp4_tag_reply_destroy(tag);
  }
}

// One crafted frame and the error it must lead to. The text is only a part of the expected
// message, so a row may give its telling words and leave out the rest.
struct Refusal {
  const char* name;
  uint32_t channel;
  Bytes bytes;
  std::function<error_stack*(bv_transact*)> reader;
  int32_t code;
  const char* text;
};

// Reads the header first, as the menu reader expects the code and length from its caller. The last
// argument, 1024, is the most blocklets a menu may offer, which the row with a count of 1025 goes
// past by one.
error_stack* read_menu(bv_transact* tr) {
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, 4, &code, &length)) return es;
  bp_bnp4_menu_request* r = nullptr;
  error_stack* es = bp_bnp4_menu_request_read(&r, code, tr, 4, nullptr, length, 1024);
  if (r != nullptr) bp_bnp4_menu_request_destroy(r);
  return es;
}

// Returns only the reading's own error. One carried inside a reply that was read goes unseen here;
// read_menu_reply_error is for that.
error_stack* read_menu_reply(bv_transact* tr) {
  bp_bnp4_menu_reply* r = nullptr;
  error_stack* es = bp_bnp4_menu_reply_read(&r, tr, 4, quiet_log());
  if (r != nullptr) bp_bnp4_menu_reply_destroy(r);
  return es;
}

// The error a reply was read with, or the reading's own.
error_stack* read_menu_reply_error(bv_transact* tr) {
  bp_bnp4_menu_reply* r = nullptr;
  error_stack* es = bp_bnp4_menu_reply_read(&r, tr, 4, quiet_log());
  if (r == nullptr) return es;
  EXPECT_TRUE(r->final);
  es = r->error;
  // The error is detached before the reply is destroyed, because it goes on to the caller, who has
  // to release it.
  r->error = nullptr;
  bp_bnp4_menu_reply_destroy(r);
  return es;
}

// Takes no header of its own: the blocklet request reader consumes the whole frame, header
// included, unlike the menu and stitch request readers.
error_stack* read_blocklet_request(bv_transact* tr) {
  bp_bnp4_blocklet_request* r = nullptr;
  error_stack* es = bp_bnp4_blocklet_request_read(tr, 5, nullptr, &r);
  if (r != nullptr) bp_bnp4_blocklet_request_destroy(r);
  return es;
}

error_stack* read_blocklet_reply(bv_transact* tr) {
  // The buffer is kept far below a real blocklet. The oversized row announces 4096 bytes of data
  // but sends only 64, so the reader has to refuse it from the stated lengths, before it tries to
  // receive the data.
  uint8_t buffer[64];
  bp_parsed_blocklet b{};
  bp_bnp4_blocklet_reply reply;
  bp_bnp4_blocklet_reply_init(&reply, false, false, &b, nullptr);
  error_stack* es = bp_bnp4_blocklet_reply_read(&reply, buffer, sizeof buffer, tr, 5, nullptr, nullptr);
  bp_bnp4_blocklet_reply_clear(&reply);
  return es;
}

error_stack* read_stitch_request(bv_transact* tr) {
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, 4, &code, &length)) return es;
  bp_bnp4_stitch_request r{};
  error_stack* es = bp_bnp4_stitch_request_read(&r, tr, 4, length);
  // The tag is released only after a successful read, so a reader that fails must not leave a tag
  // in r.
  if (es == nullptr) bp_blob_tag_deinit(&r.tag);
  return es;
}

error_stack* read_stitch_reply(bv_transact* tr) {
  bp_bnp4_stitch_reply* r = nullptr;
  error_stack* es = bp_bnp4_stitch_reply_read(&r, tr, 4);
  bp_bnp4_stitch_reply_destroy(r);
  return es;
}

error_stack* read_tag_request(bv_transact* tr) {
  // r is declared without a value and cleared whatever the result, so the reader has to set it up
  // before its first error return.
  bp_bnp4_tag_request r;
  error_stack* es = bp_bnp4_tag_request_read(&r, tr, 3);
  bp_bnp4_tag_request_clear(&r);
  return es;
}

error_stack* read_tag_reply(bv_transact* tr) {
  bp_bnp4_tag_reply* r = nullptr;
  error_stack* es = bp_bnp4_tag_reply_read(&r, tr, 3);
  bp_bnp4_tag_reply_destroy(r);
  return es;
}

error_stack* read_client_message(bv_transact* tr) {
  uint32_t options = 0;
  uint16_t version = 0;
  return bp_bnp4_read_client_message(tr, 6, &options, &version);
}

error_stack* read_configuration(bv_transact* tr) {
  uint32_t a = 0, b = 0, c = 0;
  return bp_bnp4_read_server_configuration(tr, 6, &a, &b, &c);
}

error_stack* read_pull_request(bv_transact* tr) {
  uint16_t version = 0;
  uint32_t pending = 0, count = 0;
  uint64_t set = 0;
  bool skip = false;
  // The tag stays NULL unless the reader makes one; if it does, the caller owns it and destroys
  // it.
  bp_blob_tag* tag = nullptr;
  error_stack* es = bp_bnp4_read_pull_request(tr, 6, &version, &pending, &count, &set, &skip, &tag);
  if (tag != nullptr) bp_blob_tag_destroy(tag);
  return es;
}

error_stack* read_pull_reply(bv_transact* tr) {
  uint16_t version = 0;
  uint32_t flags = 0;
  return bp_bnp4_read_pull_reply(tr, 6, &version, &flags);
}

// A menu head: flags, first index, count, stream length, tag field.
Bytes menu_head(uint16_t flags, uint32_t count, const Bytes& tag = hex("00")) {
  // With the default empty tag the head is 2 + 4 + 4 + 8 + 1 = 19 bytes. First index and stream
  // length stay 0, as the refusals turn on the flags, the count and the tag.
  return cat({be16(flags), be32(0), be32(count), be64(0), tag});
}

// A tag field of the given width with all its bytes present, so that widths such as 33 or 255 are
// refused for the width itself and not for missing data. A legal width serves to use up room:
// wide(8) takes 9 bytes of the 21 byte stitch request, leaving 10 after the flags where 16 are
// needed.
Bytes wide(uint8_t width) { return cat({Bytes{width}, Bytes(width, 0xEE)}); }

TEST(Bnp4Refusals, CraftedFramesAreErrors) {
  const Bytes no_error = hex("00 00 00 04 00 00 00 00");
  // Rows built with frame state the true size of their body; those with frame_with_length state
  // another, to leave out four bytes of an error field or to announce data that is not sent. Apart
  // from the fault under test the sizes agree: the descriptor with a hash of width 33 says 0x34 =
  // 52, which is 2 + 1 + 33 + 16. The last row is a well-formed error message, whose own code 8
  // and text must come out in place of 10031.
  const Refusal cases[] = {
      {"client message of 3 bytes", 6, frame(402, hex("00 00 00")), read_client_message, 10031,
       "The package size 3 is too small. Should at least be 4."},
      {"server configuration of 6 bytes", 6, frame(401, hex("00 00 00 06 00 00")), read_configuration, 10031,
       "Incorrect bytes read"},
      {"server configuration of 10 bytes", 6, frame(401, Bytes(10, 0)), read_configuration, 10031,
       "Received BNP4 server configuration is corrupt."},
      {"a 402 where a 401 belongs", 6, frame(402, Bytes(6, 0)), read_configuration, 10031,
       "Unexpected command received."},
      {"stitch request of 18 bytes", 4, frame(501, Bytes(18, 0)), read_stitch_request, 10031,
       "The package size 18 is too small. Should at least be 19."},
      {"stitch request whose tag leaves no room", 4, frame(501, cat({be16(0), wide(8), Bytes(10, 0)})),
       read_stitch_request, 10031, "The package size 21 is too small."},
      {"stitch reply of 13 bytes", 4, frame(502, Bytes(13, 0)), read_stitch_reply, 10031,
       "The package size 13 is too small. Should at least be 14."},
      {"stitch reply whose error field passes its body", 4,
       frame_with_length(502, 14, cat({be64(0), be16(0), hex("00 00 00 10 00 00 27 11"), Bytes(12, 0)})),
       read_stitch_reply, 10031, "The package size 14 is too small."},
      {"empty menu without FINISH or TAG", 4, frame(104, menu_head(0x11, 0)), read_menu, 10022,
       "Inconsistent BNP4 menu state. No flag set on empty menu."},
      {"menu with FINISH and TAG", 4, frame(104, menu_head(0x52, 0)), read_menu, 10031, "Conflicting menu flags."},
      {"menu above the menu count", 4, frame(104, cat({menu_head(0x10, 1025), Bytes(64, 0)})), read_menu, 10031,
       "is above the menu count of 1024."},
      {"menu counting more descriptors than its body holds", 4, frame(104, cat({menu_head(0x10, 1000), Bytes(64, 0)})),
       read_menu, 10031, "Incorrect bytes read BNP4 message."},
      {"menu tag of width 33", 4, frame(104, cat({menu_head(0x10, 1, wide(33)), descriptor(1)})), read_menu, 10031,
       "BLOB tag width 33 is larger than the maximum of 32."},
      {"menu tag of width 255", 4, frame(104, cat({menu_head(0x10, 1, wide(255)), descriptor(1)})), read_menu, 10031,
       "BLOB tag width 255 is larger than the maximum of 32."},
      {"descriptor hash of width 33", 4,
       frame(104, cat({menu_head(0x10, 1), hex("00 34 10 00 21"), Bytes(33 + 16, 0)})), read_menu, 10031,
       "Blocklet hash width 33 is larger than the maximum of 32."},
      {"descriptor hash of width 255", 4,
       frame(104, cat({menu_head(0x10, 1), hex("01 12 10 00 FF"), Bytes(255 + 16, 0)})), read_menu, 10031,
       "Blocklet hash width 255 is larger than the maximum of 32."},
      {"descriptor shorter than its fields", 4, frame(104, cat({menu_head(0x10, 1), hex("00 10 10 00 14"), Bytes(36, 0)})),
       read_menu, 10031, "Incorrect bytes read BNP4 message."},
      {"compressed descriptor with no compressed length", 4,
       frame(104, cat({menu_head(0x10, 1), hex("00 2B 04 00 14"), hash20(1),
                       hex("00 00 10 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00")})),
       read_menu, 10031, "Compressed length should not be zero for compressed blocklets."},
      {"final menu reply with neither tag nor error", 4,
       frame_with_length(103, 39, cat({be16(1), no_error, be32(0), be32(0), hex("00"), Bytes(24, 0)})),
       read_menu_reply_error, 10031, "Final menu reply without a BLOB tag or an error."},
      {"menu reply counting more entries than its body holds", 4,
       frame_with_length(103, 39, cat({be16(0), no_error, be32(0), be32(3), hex("00"), Bytes(24, 0)})),
       read_menu_reply, 10031, "Incorrect bytes read BNP4 message."},
      {"blocklet request of no blocklets", 5, frame(203, cat({be16(0), hex("00"), be32(0)})), read_blocklet_request,
       10031, "Received blocklet request with zero blocklets"},
      {"blocklet request counting more than its body holds", 5,
       frame(203, cat({be16(0), hex("00"), be32(100000), Bytes(20, 0)})), read_blocklet_request, 10031,
       "Incorrect bytes read BNP4 message."},
      {"reference hash of width 33", 5, frame(203, cat({be16(0), hex("00"), be32(1), hex("00 2F 00 21"), Bytes(45, 0)})),
       read_blocklet_request, 10031, "Blocklet hash width 33 is larger than the maximum of 32."},
      {"blocklet reply longer than the receive buffer", 5,
       frame_with_length(204, 2 + 4 + 41 + 4096, cat({be16(0), no_error, descriptor(1), Bytes(64, 0)})),
       read_blocklet_reply, 10031, "Replication settings mismatch"},
      {"a menu where a blocklet reply belongs", 5, frame(104, menu_head(0x12, 0)), read_blocklet_reply, 10031,
       "Unexpected command received."},
      {"tag request with a negative remainder", 3, frame(1, cat({be16(0), hex("00"), be64(0)})), read_tag_request, 10031,
       "Incorrect bytes read BNP4 message."},
      {"tag request of tag width 40", 3, frame(1, cat({be16(0), wide(40), be64(0), be32(0)})), read_tag_request, 10031,
       "BLOB tag width 40 is larger than the maximum of 32."},
      {"tag reply with a negative remainder", 3, frame(2, cat({hex("00"), be16(2)})), read_tag_reply, 10031,
       "Incorrect bytes read BNP4 message."},
      {"pull request of 22 bytes", 6, frame(601, Bytes(22, 0)), read_pull_request, 10031,
       "Not enough bytes in pull request."},
      {"pull reply of 5 bytes", 6, frame(602, Bytes(5, 0)), read_pull_reply, 10031, "Not enough bytes in pull reply."},
      {"error message of 3 bytes", 6, frame(701, Bytes(3, 0)), read_pull_reply, 10031,
       "Not enough bytes in BNP4 error command."},
      {"error message carrying its error", 6, frame_with_length(701, 12, hex("00 00 00 0C 00 00 00 08 00 00 00 04 4C 6F 73 74")),
       read_pull_reply, 8, "Lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionPair pair;
    // A sentinel after the frame: a reader must not wait for more.
    send(pair.client, c.channel, cat({c.bytes, frame(999, {})}), true);
    // The readers are run on the server's end for replies too; they do not depend on which side of
    // the transaction they are called.
    const Failure f = take(c.reader(pair.server));
    EXPECT_EQ(f.code, c.code);
    EXPECT_NE(f.text.find(c.text), std::string::npos) << f.text;
  }
}

TEST(Bnp4Refusals, AnswersToTheCommandWord) {
  // The version is compared only when the code is 0, so the 0 in the refused rows is just a
  // filler.
  struct Case {
    std::string answer;
    int32_t code;
    uint32_t version;
    const char* text;
  };
  // The answer is matched without regard to case, and the digits after the prefix give the
  // version. The last row is 12 + 200 = 212 bytes, above the limit of 128, and is refused for its
  // length although it begins like a good answer.
  const Case cases[] = {
      {"BNP4Server_V5", 0, 5, ""},
      {"bnp4server_v4", 0, 4, ""},
      {"Cancelled", 10017, 0, "BNP4 cancelled by target server"},
      {"CANCELLED", 10017, 0, "BNP4 cancelled by target server"},
      {"BNP4Server_Vx", 10031, 0, "Incompatible BNP4 version \"BNP4Server_Vx\"."},
      {"Hello", 10031, 0, "Incompatible BNP4 version \"Hello\"."},
      {"BNP4Server_V" + std::string(200, '9'), 10031, 0, "more than 128 bytes is refused."},
  };
  for (const auto& c : cases) {
    // The trace is cut to 20 characters to keep the 212 byte answer out of the test output.
    SCOPED_TRACE(c.answer.substr(0, 20));
    TransactionPair pair;
    send(pair.server, 0, Bytes(c.answer.begin(), c.answer.end()), true);
    // 99 is a version no row expects, so an accepted answer whose version was not stored would be
    // noticed.
    uint32_t version = 99;
    const Failure f = take(bp_bnp4_read_answer(pair.client, &version));
    EXPECT_EQ(f.code, c.code);
    // An empty text is found in every string, so for the accepted answers this line checks nothing
    // and the code above carries the test.
    EXPECT_NE(f.text.find(c.text), std::string::npos) << f.text;
    if (c.code == 0) {
      EXPECT_EQ(version, c.version);
    }
  }
}

}  // namespace
