// The administrative requests' client halves against replies written by
// hand channel by channel, their readers over damaged replies, and the
// server halves of Compact (with a stand-in compaction), QueryAllBLOBs,
// DeleteBLOB, Flush and defrag on a real, empty pool.
#include <pthread.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/blob/bp_blob_iterators.h"
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_trans_compact.h"
#include "revireraz/lib/wire/bp_trans_delete.h"
#include "revireraz/lib/wire/bp_trans_flush.h"
#include "revireraz/lib/wire/bp_trans_status.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::be8;
using bpwire::channel_text;
using bpwire::Link;
using bpwire::script;
using bpwire::take_failure;

class AdminClientTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the network set-up is in place before a Link is
  // made.
  static void SetUpTestSuite() { bv::nettest::init(); }
};

// The next control code the client sent on channel 2.
char next_code(bv_transact* tr) {
  // Blocks until the client has sent a code, which keeps the hand-written server in step with it.
  EXPECT_TRUE(tr_wait_for_bytes(tr, 2, 1));
  char code = 0;
  tr_read(tr, 2, &code, 1);
  return code;
}

void answer(bv_transact* tr, uint32_t channel, const std::string& bytes) {
  EXPECT_EQ(tr_write_e(tr, channel, bytes.data(), bytes.size()), nullptr);
  // Without the flush the bytes could stay buffered while the client waits for them. The channel
  // is left open, so further answers can follow on it.
  EXPECT_EQ(tr_flush_e(tr, channel), nullptr);
}

// ---- Compact ------------------------------------------------------------------

TEST_F(AdminClientTest, CompactConversation) {
  Link link;
  // Filled by the server side and compared only after link.join(), when that side has finished
  // writing them.
  std::string word, flags, codes;
  link.serve([&](bv_transact* tr) {
    word = channel_text(tr, 0);
    flags = channel_text(tr, 1);
    // The server answers in lock-step: it takes S, then T, then P, and replies to each before it
    // reads the next.
    codes += next_code(tr);
    answer(tr, 0, "S");
    codes += next_code(tr);
    answer(tr, 3, be8(2));
    answer(tr, 4, be8(0xffffffff));  // too large for the record: 0
    // A value above 32 bits shows that the byte count keeps its full width, unlike the cluster
    // counts.
    answer(tr, 5, be8(5ull << 32));
    codes += next_code(tr);
    answer(tr, 0, "P");
    // The answer to the stop is followed by the final status, code 0 with an empty text, which the
    // close then picks up.
    script(tr, {{1, be4(0)}, {2, ""}});
  });
  bp_trans_compact* c = nullptr;
  ASSERT_EQ(bp_trans_compact_open(link.client, BP_COMPACT_FLAG_K, &c), nullptr);
  EXPECT_EQ(take_failure(bp_trans_compact_start(c)).code, 0);
  bool running = false;
  // The status byte S is consumed by the poll, not by the start, which returns once its code is
  // sent.
  EXPECT_EQ(bp_trans_compact_poll(c, &running), nullptr);
  EXPECT_TRUE(running);
  bp_compact_stat stat;
  EXPECT_EQ(bp_trans_compact_get_stat(c, &stat), nullptr);
  EXPECT_EQ(stat.clusters_compacted, 2u);
  // The server sent 0xffffffff on channel 4; the reader reports 0 instead of passing the value on.
  EXPECT_EQ(stat.clusters_remaining, 0u);
  EXPECT_EQ(stat.bytes_reclaimed, 5ull << 32);
  EXPECT_EQ(take_failure(bp_trans_compact_stop(c)).code, 0);
  // The P that answers the stop turns running off at this poll.
  EXPECT_EQ(bp_trans_compact_poll(c, &running), nullptr);
  EXPECT_FALSE(running);
  EXPECT_EQ(take_failure(bp_trans_compact_close(c)).code, 0);
  EXPECT_TRUE(bp_trans_compact_is_closed(c));
  // Closing ends the conversation but does not free the object; destroy is still needed.
  bp_trans_compact_destroy(c);
  link.join();
  EXPECT_EQ(word, "Compact");
  EXPECT_EQ(flags, "K");
  EXPECT_EQ(codes, "STP");
}

TEST_F(AdminClientTest, CompactFlagsAndServerEndings) {
  {
    Link link;
    bp_trans_compact* c = nullptr;
    // Flag value 2 is refused on the client's side: no server is running on this link, and c stays
    // null, so there is nothing to destroy.
    auto f = take_failure(bp_trans_compact_open(link.client, 2, &c));
    EXPECT_EQ(f.code, 8);
    EXPECT_EQ(f.lines, std::vector<std::string>{"Unknown compact flags."});
    EXPECT_EQ(c, nullptr);
  }
  {
    // The compaction could not start: the server ends at once with its
    // error, which the client's start returns.
    Link link;
    link.serve([&](bv_transact* tr) {
      // Flags 0 travel as an empty text, where flag K travels as "K".
      EXPECT_EQ(channel_text(tr, 1), "");
      // Sent without waiting for a control code, so the client finds the end of the conversation
      // while it tries to start.
      script(tr, {{1, be4(7)}, {2, "Compaction is not available on this server."}}, false, false);
      EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
      EXPECT_EQ(tr_end_e(tr), nullptr);
    });
    bp_trans_compact* c = nullptr;
    ASSERT_EQ(bp_trans_compact_open(link.client, 0, &c), nullptr);
    auto f = take_failure(bp_trans_compact_start(c));
    EXPECT_EQ(f.code, 7);
    EXPECT_EQ(f.lines, std::vector<std::string>{"Compaction is not available on this server."});
    // A failed start leaves the object closed, but the caller still owns it and must destroy it.
    EXPECT_TRUE(bp_trans_compact_is_closed(c));
    bp_trans_compact_destroy(c);
  }
  {
    // A status byte outside S, T and P.
    Link link;
    link.serve([&](bv_transact* tr) {
      EXPECT_EQ(next_code(tr), 'S');
      answer(tr, 0, "X");
      // The server waits for the client's end here, so a client that gave up on the bad byte
      // without ending its side would hang this test.
      EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
      script(tr, {{1, be4(0)}, {2, ""}}, false, true);
    });
    bp_trans_compact* c = nullptr;
    ASSERT_EQ(bp_trans_compact_open(link.client, 1, &c), nullptr);
    EXPECT_EQ(take_failure(bp_trans_compact_start(c)).code, 0);
    // Starts as true so that the check below proves the failed poll cleared it.
    bool running = true;
    auto f = take_failure(bp_trans_compact_poll(c, &running));
    EXPECT_EQ(f.code, -1);
    // 88 is the character code of the X sent above.
    EXPECT_EQ(f.lines, std::vector<std::string>{"Client received unknown status code 88."});
    EXPECT_FALSE(running);
    bp_trans_compact_destroy(c);
  }
}

// ---- DeleteBLOB -----------------------------------------------------------------

TEST_F(AdminClientTest, DeleteBlobChannels) {
  struct Case {
    // The first three shape the request; offers says whether the server announced the statistics
    // feature, which decides if channel 2 of the reply is used.
    bool all, defer, wait, offers;
    std::string reply_statistics;
    const char* amount;  // channel 2 as the server saw it
    bool valid;
  };
  // Three 8-byte numbers and one flag byte make 25 bytes, so the 23-byte case ends inside the
  // third number.
  const std::string stats = be8(100) + be8(60) + be8(40) + std::string(1, '\x01');
  // The request below carries a reference count of 3 in every case. With all set, 0 is sent in its
  // place, since an amount of 0 stands for the whole BLOB.
  const Case cases[] = {
      {false, false, true, true, stats, "\x00\x00\x00\x03", true},
      {true, true, false, true, stats, "\x00\x00\x00\x00", true},
      // A server without the statistics feature: whatever it sends is not read.
      {false, false, false, false, stats, "\x00\x00\x00\x03", false},
      // 23 bytes are not statistics.
      {false, false, true, true, stats.substr(0, 23), "\x00\x00\x00\x03", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.all ? "all " : "") + (k.offers ? "offers " : "") + std::to_string(k.reply_statistics.size()));
    Link link;
    std::map<uint32_t, std::string> seen;
    link.serve([&](bv_transact* tr) {
      // Reads all five request channels to their ends before replying.
      for (uint32_t ch = 0; ch <= 4; ++ch) seen[ch] = channel_text(tr, ch);
      script(tr, {{0, be4(0)}, {1, ""}, {2, k.reply_statistics}});
    });
    bp_delete_request request;
    const std::string tag = "0123456789abcdef";
    bp_blob_tag_init(&request.tag, reinterpret_cast<const uint8_t*>(tag.data()), 16);
    request.reference_count = 3;
    request.defer_compaction = k.defer;
    request.wait = k.wait;
    // Left uninitialised on purpose of the checks below: the exchange must fill it even when no
    // usable statistics arrive.
    bp_statistics_operation_t st;
    EXPECT_EQ(take_failure(bp_trans_delete_blob_exchange(link.client, k.offers, k.all, &request, &st)).code, 0);
    // The request's tag is released by the test; the exchange does not take it over.
    bp_blob_tag_deinit(&request.tag);
    link.join();
    EXPECT_EQ(seen[0], "DeleteBLOB");
    EXPECT_EQ(seen[1], tag);
    // The explicit length is needed because the amount begins with zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(seen[2], std::string(k.amount, 4));
    EXPECT_EQ(seen[3], k.defer ? "Yes" : "No");
    EXPECT_EQ(seen[4], k.wait ? "Yes" : "No");
    // Missing or short statistics are not an error: the exchange returns code 0, with valid off
    // and the numbers at 0.
    EXPECT_EQ(st.valid != 0, k.valid);
    EXPECT_EQ(st.input_bytes, k.valid ? 100u : 0u);
    EXPECT_EQ(st.unique_after, k.valid ? 40u : 0u);
  }
}

TEST_F(AdminClientTest, DeleteBlobBusy) {
  Link link;
  link.serve([&](bv_transact* tr) { script(tr, {{0, be4(10019)}, {1, "BLOB is in use by another operation."}}); });
  bp_delete_request request;
  const std::string tag(16, '\x11');
  bp_blob_tag_init(&request.tag, reinterpret_cast<const uint8_t*>(tag.data()), 16);
  request.reference_count = 1;
  // A null statistics pointer is allowed when the caller does not want them.
  auto f = take_failure(bp_trans_delete_blob_exchange(link.client, true, false, &request, nullptr));
  bp_blob_tag_deinit(&request.tag);
  EXPECT_EQ(f.code, 10019);
  EXPECT_EQ(f.lines, std::vector<std::string>{"BLOB is in use by another operation."});
  // The connection goes on.
  link.serve([&](bv_transact* tr) { script(tr, {{0, be4(0)}, {1, ""}}); });
  EXPECT_EQ(take_failure(bp_trans_flush(link.client, 0, false)).code, 0);
}

// ---- QueryAllBLOBs ---------------------------------------------------------------

// One listed BLOB's cells on channels 4 to 11.
struct Listed {
  // Raw tag bytes; their number must match the width given to reply_of, because tags are joined
  // without separators.
  std::string tag;
  uint32_t references;
  uint64_t length;
  uint32_t flags, unique, lowest, highest;
  uint64_t attribute;
};
// Builds a reply column by column, one channel per attribute. The count is a separate argument, so
// a test can leave the end entry uncounted or claim more entries than it sends.
std::map<uint32_t, std::string> reply_of(uint32_t width, uint32_t count, const std::vector<Listed>& entries) {
  // With no entries, channels 4 to 11 do not appear in the map at all.
  std::map<uint32_t, std::string> ch{{0, be4(0)}, {1, ""}, {2, be4(width)}, {3, be4(count)}};
  for (const Listed& e : entries) {
    ch[4] += e.tag;
    ch[5] += be4(e.references);
    ch[6] += be8(e.length);
    ch[7] += be4(e.flags);
    ch[8] += be4(e.unique);
    ch[9] += be4(e.lowest);
    ch[10] += be4(e.highest);
    ch[11] += be8(e.attribute);
  }
  return ch;
}

TEST_F(AdminClientTest, QueryAllBlobsOverSeveralReplies) {
  // The length needs 33 bits and the attribute has eight different bytes, so a cut value or a
  // wrong byte order would show.
  const Listed a{std::string(4, 'a'), 2, 0x100000000ull, 1, 3, 7, 9, 0x0102030405060708ull};
  const Listed b{std::string(4, 'b'), 1, 5, 0, 1, 4, 4, 11};
  const Listed c{std::string(4, 'c'), 9, 6, 0, 1, 5, 5, 12};
  // The end marker: a zero tag and an all-ones attribute. The second reply counts 2 while carrying
  // three entries, and this one must not be listed.
  const Listed end{std::string(4, '\0'), 0, 0, 0, 0, 0, 0, 0xffffffffffffffffull};
  Link link;
  std::vector<std::pair<std::string, std::string>> asked;  // channels 1 and 2 per request
  link.serve([&](bv_transact* tr) {
    asked.emplace_back(channel_text(tr, 1), channel_text(tr, 2));
    script(tr, reply_of(4, 2, {a, b}));
    asked.emplace_back(channel_text(tr, 1), channel_text(tr, 2));
    // The next batch starts with the tag it was asked from, then the end.
    script(tr, reply_of(4, 2, {b, c, end}));
  });
  std::vector<bp_blob_attributes*> listed;
  ASSERT_EQ(bp_trans_query_all_blobs(link.client, "", 2, &listed), nullptr);
  // The start tag is hexadecimal text: 62 is the byte for 'b', so this asks from the last entry of
  // the first batch.
  ASSERT_EQ(bp_trans_query_all_blobs(link.client, "62626262", 1024, &listed), nullptr);
  link.join();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, "");
  EXPECT_EQ(asked[0].second, be4(2));
  EXPECT_EQ(asked[1].first, "62626262");
  EXPECT_EQ(asked[1].second, be4(1024));
  // The batches are a, b and then b, c. Results are appended and the repeated b is kept, so a
  // caller paging through a pool has to drop it.
  ASSERT_EQ(listed.size(), 4u);
  const std::vector<uint8_t> tag_a(4, 'a');
  EXPECT_EQ(bp_blob_attr_get_tag(listed[0]), tag_a);
  EXPECT_EQ(bp_blob_attr_get_references(listed[0]), 2u);
  EXPECT_EQ(bp_blob_attr_get_length(listed[0]), 0x100000000ull);
  EXPECT_EQ(bp_blob_attr_get_flags(listed[0]), 1u);
  EXPECT_EQ(bp_blob_attr_get_unique_clusters(listed[0]), 3u);
  EXPECT_EQ(bp_blob_attr_get_lowest_cluster(listed[0]), 7u);
  EXPECT_EQ(bp_blob_attr_get_highest_cluster(listed[0]), 9u);
  EXPECT_EQ(bp_blob_attr_get_location(listed[0]), 0x0102030405060708ll);
  // Index 3 is c, the last real entry, with its 9 references.
  EXPECT_EQ(bp_blob_attr_get_references(listed[3]), 9u);
  // The listed attributes belong to the caller.
  for (bp_blob_attributes* x : listed) bp_blob_attr_destroy(x);
}

TEST_F(AdminClientTest, QueryAllBlobsReplyReader) {
  const Listed a{std::string(4, 'a'), 2, 10, 1, 3, 7, 9, 77};
  // The parser takes ten strings for channels 2 to 11, so index i is channel i + 2. The map is a
  // copy because looking up an absent channel inserts an empty one.
  auto channels_of = [](std::map<uint32_t, std::string> ch) {
    std::vector<std::string> out(10);
    for (uint32_t c = 2; c <= 11; ++c) out[c - 2] = ch[c];
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> channels;
    int32_t code;
    const char* line;
  };
  auto full = channels_of(reply_of(4, 1, {a}));
  auto old = full;  // an older server: no channels 7 to 11
  // Indexes 5 to 9 are channels 7 to 11, the optional columns.
  for (int c = 5; c < 10; ++c) old[c].clear();
  auto partial = full;  // channel 8 short of the count: unique clusters default
  partial[6] = "\x00\x00";
  auto no_width = full;
  no_width[0] = "\x00\x00\x04";
  auto no_count = full;
  no_count[1] = "";
  auto short_tags = full;
  // Three bytes cannot hold one tag of width 4.
  short_tags[2] = "aaa";
  auto short_lengths = full;
  // Four bytes where one length needs eight.
  short_lengths[4] = be4(10);
  // Five entries of width 0 would need no tag bytes at all, so a size check alone would pass; the
  // width itself has to be refused.
  auto zero_width = channels_of(reply_of(0, 5, {}));
  // Four bytes times 0xffffffff needs 34 bits. The reader must refuse the count from the few bytes
  // present, before it trusts it for sizes.
  auto huge_count = channels_of(reply_of(4, 0xffffffff, {a}));
  const std::vector<Case> cases = {
      {"full", full, 0, ""},
      {"older server", old, 0, ""},
      {"partial optional channel", partial, 0, ""},
      {"tag width not 4 bytes", no_width, 10021, "Error querying BLOB tag width."},
      {"no count", no_count, 10021, "Error querying BLOB counts."},
      {"tags short of the count", short_tags, 10021, "Error querying BLOB attributes."},
      {"lengths short of the count", short_lengths, 10021, "Error querying BLOB attributes."},
      {"tag width 0", zero_width, 10021, "Error querying BLOB attributes."},
      {"count past the entries", huge_count, 10021, "Error querying BLOB attributes."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<bp_blob_attributes*> out;
    auto f = take_failure(bp_trans_query_all_blobs_parse(k.channels.data(), &out));
    EXPECT_EQ(f.code, k.code);
    if (k.code != 0) {
      EXPECT_EQ(f.lines, std::vector<std::string>{k.line});
      // A failed parse hands out nothing, so the caller has no partial list to free.
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    const bool old_kind = std::string(k.name) == "older server";
    EXPECT_EQ(bp_blob_attr_get_references(out[0]), 2u);
    EXPECT_EQ(bp_blob_attr_get_length(out[0]), 10u);
    EXPECT_EQ(bp_blob_attr_get_flags(out[0]), old_kind ? 0u : 1u);
    EXPECT_EQ(bp_blob_attr_get_unique_clusters(out[0]), old_kind || k.channels[6].size() < 4 ? 0u : 3u);
    EXPECT_EQ(bp_blob_attr_get_highest_cluster(out[0]), old_kind ? 0u : 9u);
    // Without channel 11 the location falls back to -1, while the other missing columns fall back
    // to 0.
    EXPECT_EQ(bp_blob_attr_get_location(out[0]), old_kind ? -1 : 77);
    for (bp_blob_attributes* x : out) bp_blob_attr_destroy(x);
  }
}

// ---- Flush and defrag ------------------------------------------------------------

TEST_F(AdminClientTest, FlushAndDefragChannels) {
  Link link;
  std::map<std::string, std::string> seen;
  const std::string missing = "BLOB sub-tree 0x00000007 does not exist.";
  // One link serves three transactions in turn, so the request order below must match the order
  // read here.
  link.serve([&](bv_transact* tr) {
    seen["flush 0"] = channel_text(tr, 0);
    seen["flush 1"] = channel_text(tr, 1);
    seen["flush 2"] = channel_text(tr, 2);
    script(tr, {{0, be4(0)}, {1, ""}});
    seen["defrag 0"] = channel_text(tr, 0);
    seen["defrag 1"] = channel_text(tr, 1);
    // The error field: length, code, text length, text.
    script(tr, {{0, be4(8 + static_cast<uint32_t>(missing.size())) + be4(8) +
                        be4(static_cast<uint32_t>(missing.size())) + missing}});
    seen["defrag ok 1"] = channel_text(tr, 1);
    // Success is the short form: a length of 4 and code 0, with no text part.
    script(tr, {{0, be4(4) + be4(0)}});
  });
  EXPECT_EQ(take_failure(bp_trans_flush(link.client, 0x75E, true)).code, 0);
  auto f = take_failure(bp_trans_defrag(link.client, 7));
  // The code is taken from inside the error field, as defrag replies with no separate status
  // channel.
  EXPECT_EQ(f.code, 8);
  EXPECT_EQ(f.lines, std::vector<std::string>{missing});
  EXPECT_EQ(take_failure(bp_trans_defrag(link.client, 0)).code, 0);
  link.join();
  EXPECT_EQ(seen["flush 0"], "Flush");
  EXPECT_EQ(seen["flush 1"], be4(0x75E));
  EXPECT_EQ(seen["flush 2"], "Yes");
  EXPECT_EQ(seen["defrag 0"], "defrag");
  EXPECT_EQ(seen["defrag 1"], be4(7));
  EXPECT_EQ(seen["defrag ok 1"], be4(0));
  // A type past the last flush bit is refused before anything is sent.
  EXPECT_EQ(take_failure(bp_trans_flush(link.client, 0x800, false)).code, 8);
}

// ---- Status, Terminate, failure points -------------------------------------------

// One observation entry as it travels: 81 and 128 bytes, NUL-padded.
std::string entry(const std::string& description, const std::string& value) {
  // 81 + 128 = 209 bytes. Each replace swaps as many bytes as it writes, so the entry keeps its
  // size and the rest stays NUL.
  std::string e(209, '\0');
  e.replace(0, description.size(), description);
  e.replace(81, value.size(), value);
  return e;
}

TEST_F(AdminClientTest, StatusReply) {
  Link link;
  const std::string own = entry("Virtual Server ID", "admin") + entry("Server State", "Running");
  const std::string other = entry("Compact Status", "Started");
  link.serve([&](bv_transact* tr) {
    EXPECT_EQ(channel_text(tr, 0), "Status");
    // Channel 2 gives each object's size in bytes: 418 is two entries of 209, then one entry.
    // Channel 3 holds the entries end to end, and channel 4 one marker per object.
    script(tr, {{0, be4(0)}, {1, ""}, {2, be4(418) + be4(209)}, {3, own + other}, {4, "\x01\x01"}});
  });
  std::vector<bp_status_object> objects;
  ASSERT_EQ(bp_trans_status(link.client, &objects), nullptr);
  link.join();
  ASSERT_EQ(objects.size(), 2u);
  ASSERT_EQ(objects[0].size(), 2u);
  EXPECT_EQ(objects[0][0].description, "Virtual Server ID");
  EXPECT_EQ(objects[0][0].value, "admin");
  EXPECT_EQ(*bp_status_find(objects[0], "Server State"), "Running");
  EXPECT_EQ(*bp_status_find(objects[1], "Compact Status"), "Started");
  // Looking up an absent description gives null, so callers must check before they dereference.
  EXPECT_EQ(bp_status_find(objects[1], "Server State"), nullptr);
}

TEST_F(AdminClientTest, StatusReplyReader) {
  const std::string one = entry("A", "1");
  // The last byte of each field is kept for the NUL, so the texts come out as 80 and 127
  // characters.
  std::string unterminated(209, 'x');  // no NUL anywhere: texts stop at the fields' limits
  struct Case {
    const char* name;
    // The reply's channels as raw bytes. Any content in old_kind marks a server whose status
    // cannot be read.
    std::string lengths, data, markers, old_kind;
    int32_t code;
    size_t objects;
  };
  // An object of 0 bytes is valid and has no entries, while 208 is no multiple of 209 and gives
  // -1. Declaring 418 bytes and sending 209, or sending two markers for one length, gives 10021.
  const std::vector<Case> cases = {
      {"one object", be4(209), one, "\x01", "", 0, 1},
      {"an object without entries", be4(0) + be4(209), one, std::string("\x01\x01", 2), "", 0, 2},
      {"unterminated texts", be4(209), unterminated, "\x01", "", 0, 1},
      {"old server", be4(209), one, "\x01", "x", -1, 0},
      {"nothing on channel 2", "", "", "", "", 10021, 0},
      {"length cut short", std::string("\x00\x00", 2), one, "\x01", "", 10021, 0},
      {"entries cut short", be4(418), one, "\x01", "", 10021, 0},
      {"not whole entries", be4(208), one, "\x01", "", -1, 0},
      {"more markers than objects", be4(209), one, std::string("\x01\x01", 2), "", 10021, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<bp_status_object> out;
    auto f = take_failure(bp_trans_status_parse(k.lengths, k.data, k.markers, k.old_kind, &out));
    EXPECT_EQ(f.code, k.code);
    // After a failure the result holds no objects, not even those read before the error.
    EXPECT_EQ(out.size(), k.objects);
    if (std::string(k.name) == "unterminated texts") {
      EXPECT_EQ(out[0][0].description, std::string(80, 'x'));
      EXPECT_EQ(out[0][0].value, std::string(127, 'x'));
    }
    if (std::string(k.name) == "old server") {
      EXPECT_EQ(f.lines, (std::vector<std::string>{"Cannot process Revireraz v2.7 or earlier server status.",
                                                   "In order to receive status, please install Revireraz v2.8 "
                                                   "or greater."}));
    }
  }
}

TEST_F(AdminClientTest, TerminateAndFailurePoints) {
  Link link;
  std::vector<std::string> seen;
  link.serve([&](bv_transact* tr) {
    seen.push_back(channel_text(tr, 0));
    // The connection identifier travels as eight bytes, unlike the 4-byte numbers of Flush and
    // defrag.
    seen.push_back(channel_text(tr, 1));
    script(tr, {{0, be4(8)}, {1, "Connection identifier [42] not found."}});
    seen.push_back(channel_text(tr, 0));
    seen.push_back(channel_text(tr, 1));
    script(tr, {{0, be4(0)}, {1, ""}});
    seen.push_back(channel_text(tr, 0));
    script(tr, {{0, be4(0)}, {1, ""}});
  });
  auto f = take_failure(bp_trans_terminate(link.client, 42));
  EXPECT_EQ(f.code, 8);
  EXPECT_EQ(take_failure(bp_trans_failure_set(link.client, "a,b")).code, 0);
  EXPECT_EQ(take_failure(bp_trans_failure_unset(link.client)).code, 0);
  link.join();
  // The failure-point list is passed through as the caller wrote it.
  EXPECT_EQ(seen, (std::vector<std::string>{"Terminate", be8(42), "FailureSet", "a,b", "FailureUnSet"}));
}

}  // namespace
