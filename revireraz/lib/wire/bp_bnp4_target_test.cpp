// The BNP4 target against a scripted source over a real transaction pair,
// with the in-memory engine behind it: versions, in-flight duplicates
// matched without a lookup, pattern blocklets never requested, menu order
// errors, tag and length checks, received data checked against its hash
// whatever the source claims, retries when a copy cannot be used, cancel,
// stitches, failures while the store runs beside the reading of the next
// replies; then the tag server and the blocklet server on their own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_reply.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_request.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_server.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_menu_reply.h"
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"
#include "revireraz/lib/wire/bp_bnp4_menu_server.h"
#include "revireraz/lib/wire/bp_bnp4_server.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_reply.h"
#include "revireraz/lib/wire/bp_bnp4_stitch_request.h"
#include "revireraz/lib/wire/bp_bnp4_tag_reply.h"
#include "revireraz/lib/wire/bp_bnp4_tag_request.h"
#include "revireraz/lib/wire/bp_bnp4_tag_server.h"
#include "tests/fakes/bnp4_fakes.h"

namespace {

using namespace bnp4test;
using vvtest::FakeBnp4Pool;

// Made on the first call and then shared by the tests that bring no log of their own. Nothing
// destroys it, so a handler that is still finishing can write to it.
bv_log* quiet_log() {
  static bv_log* log = log_create(nullptr, nullptr, nullptr);
  return log;
}

// Gives the 16 bytes that blocklet_of passes on as the hash, and so has to agree with the hash
// kind that SetUp chooses for the pool.
Bytes md5(const uint8_t* data, size_t n) {
  Bytes out(16);
  unsigned int len = 0;
  EVP_Digest(data, n, out.data(), &len, EVP_md5(), nullptr);
  return out;
}
Bytes md5(const Bytes& b) { return md5(b.data(), b.size()); }

// The same length and seed give the same bytes on each run, because the sequence of mt19937 is
// fixed by the standard. Blocklets that are meant to differ therefore need different seeds.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// A piece of data offered as one plain, unfiltered blocklet.
struct Piece {
  Piece() = default;
  // A piece made from bytes alone keeps the defaults below: no filter, no pattern, and a hash
  // worked out from the data.
  explicit Piece(Bytes bytes) : data(std::move(bytes)) {}
  Bytes data;
  uint32_t flags = BP_PARSED_BLOCKLET_SKIPPED_FILTER;
  uint32_t pattern = 0;
  uint64_t unfiltered = 0;  // for a pattern blocklet without data
  Bytes hash_override;      // a hash that does not belong to the data
};

// Describes a piece the way the source would offer it. An override replaces the computed hash,
// which is how a test offers data that does not fit. The unfiltered length is the piece's own
// field for a pattern, 0 for meta data and the data size otherwise. The piece's data pointer is
// handed in, so callers keep the pieces alive while they use the blocklets.
bp_parsed_blocklet blocklet_of(const Piece& p) {
  bp_parsed_blocklet b{};
  const Bytes h = p.hash_override.empty() ? md5(p.data) : p.hash_override;
  const uint64_t unfiltered = (p.flags & BP_PARSED_BLOCKLET_PATTERN) ? p.unfiltered : p.data.size();
  bp_parsed_blocklet_set(&b, p.data.data(), p.data.size(), 0, p.data.size(),
                         (p.flags & BP_PARSED_BLOCKLET_META_DATA) ? 0 : unfiltered, p.flags, 0, p.pattern, h.data(),
                         16);
  return b;
}

// Runs the target's handler on the server end of a transaction pair, with a fake pool behind it,
// while the test body plays the source on the client end. The usual order is open, one or more
// menus, a cancel where the exchange is still open, then a join of the pair. Only after the join
// may result_ be read, since the handler sets it when it returns.
class TargetTest : public ::testing::Test {
 public:
  void SetUp() override {
    init();
    pair_ = std::make_unique<TransactionPair>();
    bp_settings_t* s = bp_settings_create();
    bp_settings_set_int(s, 4, 4096);
    bp_settings_set_int(s, 6, 0);  // MD5
    // With 1 the tag of a BLOB is the hash of its blocklets' hashes; tests that set it to 0 get
    // the hash of the data instead. They change it through the pool's settings after SetUp and
    // before open.
    bp_settings_set_int(s, 7, 1);  // hash of hashes
    pool_ = std::make_unique<FakeBnp4Pool>(s);
    session_ = pool_->session();
    bp_bnp4_menu_server_set_drain_wait(2000000);
  }
  // The serving lambda uses this object, so the handler must have returned before the members go.
  // Most tests have joined by then, which means that the same pair is joined twice. Tests with
  // several cases also call this by hand, followed by SetUp, to get a fresh pool.
  void TearDown() override { pair_->join(); }
  // A new connection to the same pool.
  void reconnect() {
    // The old exchange has to be over before its pair is replaced. Pool and session stay, so what
    // the first connection stored can be matched on the second.
    pair_->join();
    pair_ = std::make_unique<TransactionPair>();
  }

  // The server side: the command word, then the handler.
  void serve() {
    pair_->serve([this](bv_transact* tr) {
      EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
      // The word is taken off channel 0 here, so the handler starts with what follows it.
      const Bytes word = waiting(tr, 0);
      EXPECT_EQ(std::string(word.begin(), word.end()), "BNP4Server");
      result_ = bp_bnp4_server_accept(session_.get(), tr, server_log_ != nullptr ? server_log_ : quiet_log());
    });
  }
  // The source's opening: 402 (unless announce is 0), the command word,
  // the answer and the configuration.
  std::string open(uint16_t announce = 5, uint32_t options = 0) {
    // The target must be running before the source writes, because the source then waits for its
    // answer. The announcement goes out ahead of the command word; without one the target answers
    // with version 2. The returned text, such as BNP4Server_V5, is left for the test to compare.
    serve();
    if (announce != 0) {
      EXPECT_EQ(take(bp_bnp4_write_client_message(pair_->client, 6, options, announce)).text, "");
    }
    EXPECT_EQ(take(tr_write_string_eoc_e(pair_->client, 0, "BNP4Server")).text, "");
    EXPECT_EQ(take(tr_close_channel_e(pair_->client, 0)).text, "");
    const Bytes answer = waiting(pair_->client, 0);
    EXPECT_EQ(take(tr_reset_channel_e(pair_->client, 0)).text, "");
    uint32_t pending = 0, count = 0, header = 0;
    EXPECT_EQ(take(bp_bnp4_read_server_configuration(pair_->client, 6, &pending, &count, &header)).text, "");
    EXPECT_EQ(pending, 6u);
    // The most entries the target takes in one menu. A later test offers 1025 to go just past it.
    EXPECT_EQ(count, 1024u);
    EXPECT_EQ(header, 2u);
    return std::string(answer.begin(), answer.end());
  }

  // What a test sees of one menu round: error, entries and tag come from the menu reply, the
  // requested hashes from the blocklet requests before it. The values are copies, because the wire
  // objects are destroyed within the round. If the connection ends before the menu reply, the
  // defaults stay, so an empty error alone does not prove success; final or the entries do.
  struct Reply {
    Failure error;
    bool final = false;
    std::vector<bp_bnp4_menu_entry> entries;
    Bytes tag;
    std::vector<Bytes> requested;  // hashes asked for
  };
  // Offers the pieces in one menu and answers the blocklet requests with
  // their data (compressed when compress is set); returns the reply.
  Reply menu(const std::vector<Piece>& pieces, uint32_t flags, uint64_t stream_length, const Bytes& tag = {},
             bool compress = false, uint32_t first = 0) {
    std::vector<bp_parsed_blocklet> blocklets;
    for (const auto& p : pieces) blocklets.push_back(blocklet_of(p));
    bp_bnp4_menu_request* r = bp_bnp4_menu_request_create();
    // The flag bits are a shorthand for the tests. Each bit that is set here becomes a separate
    // argument of the request, which also takes over the new tag.
    bp_bnp4_menu_request_init(r, (flags & BP_BNP4_MENU_STORE) != 0, false, (flags & BP_BNP4_MENU_FIRST) != 0,
                              (flags & BP_BNP4_MENU_TAG) != 0, (flags & BP_BNP4_MENU_FINISH) != 0, compress, false,
                              blocklets, first, tag.empty() ? nullptr : bp_blob_tag_create(tag.data(), tag.size()),
                              stream_length);
    EXPECT_EQ(take(bp_bnp4_menu_request_write(r, 5, pair_->client, 4, nullptr, nullptr)).text, "");
    bp_bnp4_menu_request_destroy(r);
    Reply reply;
    // Channel 4 brings the menu reply and channel 5 the blocklet requests. Requests are answered
    // first, and the loop ends once something waits on channel 4. The target may ask more than
    // once before that, as it does when a matched copy turns out to be unusable.
    for (;;) {
      // Waits for either channel. A lost connection ends the round with what has been collected,
      // so that a test fails on its checks instead of hanging.
      while (tr_bytes_available(pair_->client, 4) == 0 && tr_bytes_available(pair_->client, 5) == 0)
        if (take(tr_receive_parcel_e(pair_->client)).code != 0) return reply;
      while (tr_bytes_available(pair_->client, 5) > 0) {
        bp_bnp4_blocklet_request* request = nullptr;
        EXPECT_EQ(take(bp_bnp4_blocklet_request_read(pair_->client, 5, nullptr, &request)).text, "");
        if (request == nullptr) return reply;
        for (const auto& asked : request->blocklets) {
          reply.requested.emplace_back(asked.hash.bytes, asked.hash.bytes + asked.hash.width);
          // Looks up the offered blocklet by its hash and sends it once. For the offer a, b, a the
          // hash of a finds index 0, and the break keeps the twin at index 2 from being sent as a
          // second reply to one request.
          for (size_t i = 0; i < blocklets.size(); ++i) {
            if (!bp_blocklet_hash_equal(&blocklets[i].hash, &asked.hash)) continue;
            // Compression works on this copy. The offered blocklet stays plain, so it can be sent
            // again if the target asks for the same hash later.
            bp_parsed_blocklet copy = blocklets[i];
            rope* work = rope_create(copy.length + 4);
            rope* out = rope_create(copy.length + 36);
            if (compress) {
              EXPECT_EQ(take(bp_parsed_blocklet_compress(&copy, 7, 2, work, out)).text, "");
            }
            bp_bnp4_blocklet_reply reply_out;
            bp_bnp4_blocklet_reply_init(&reply_out, false, false, &copy, nullptr);
            EXPECT_EQ(take(bp_bnp4_blocklet_reply_write(&reply_out, 5, pair_->client, 5, nullptr, nullptr)).text, "");
            // The ropes were handed to the compression, so they are released only after the reply
            // has been written.
            rope_destroy(work);
            rope_destroy(out);
            break;
          }
        }
        bp_bnp4_blocklet_request_destroy(request);
        // Sends the replies to this request together. Without the flush the target could wait for
        // data while this side waits for the menu reply.
        EXPECT_EQ(take(tr_flush_e(pair_->client, 5)).text, "");
      }
      if (tr_bytes_available(pair_->client, 4) > 0) break;
    }
    bp_bnp4_menu_reply* got = nullptr;
    EXPECT_EQ(take(bp_bnp4_menu_reply_read(&got, pair_->client, 4, quiet_log())).text, "");
    if (got == nullptr) return reply;
    reply.error = take(got->error);
    // The error has been taken over above. Clearing the pointer keeps the destroy call from
    // releasing it a second time.
    got->error = nullptr;
    reply.final = got->final;
    // Only the first count entries belong to the reply, so the copy stops there and not at the end
    // of the container.
    reply.entries.assign(got->entries.begin(), got->entries.begin() + long(got->count));
    if (got->tag != nullptr) reply.tag.assign(got->tag->bytes, got->tag->bytes + got->tag->width);
    bp_bnp4_menu_reply_destroy(got);
    return reply;
  }
  // The source gives up: 301 and the 302.
  void cancel() {
    EXPECT_EQ(take(bp_bnp4_cancel_exchange(pair_->client, nullptr)).text, "");
  }

  // Holds the pool's first data store until the target has read `replies`
  // blocklet replies (or 10 s passed): overlapped_ says whether it did, so
  // that the blocklets after the first were read while it was stored.
  void hold_first_store_until_read(int64_t replies) {
    overlapped_ = false;
    // The hook runs inside the pool's data store and blocks the first call only; the flag lives in
    // the lambda, hence mutable. It polls the count of received replies every millisecond. When
    // the count is not reached in 10 seconds it returns with overlapped_ still false, so the test
    // fails on its own check and the store goes on.
    pool_->before_data_store = [this, replies, first = true]() mutable {
      if (!first) return;
      first = false;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (bp_statistics_get(pool_->statistics(), BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED) < replies) {
        if (std::chrono::steady_clock::now() > until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      overlapped_ = true;
    };
  }

  // Members are destroyed in reverse order: first the pair, then the session, and last the pool
  // that the session came from.
  std::unique_ptr<FakeBnp4Pool> pool_;
  std::unique_ptr<bp::Bnp4Session> session_;
  std::unique_ptr<TransactionPair> pair_;
  // Stays -1 until the handler returns. In these tests 0 follows an exchange brought to its end,
  // also by a cancel, and 2 one that the target gave up.
  int result_ = -1;
  // Atomic because the store hook sets it while the test body runs on its own.
  std::atomic<bool> overlapped_{false};
  bv_log* server_log_ = nullptr;  // the target's log; none: quiet
};

TEST_F(TargetTest, VersionAnsweredIsTheSmallerOfTheAnnouncedAndFive) {
  struct Case {
    uint16_t announce;
    const char* answer;
  };
  // An announced 7 is cut down to 5, an announced 4 is kept, and no announcement at all gives 2.
  for (const Case c : {Case{7, "BNP4Server_V5"}, Case{4, "BNP4Server_V4"}, Case{0, "BNP4Server_V2"}}) {
    SCOPED_TRACE(c.answer);
    // Each case has its own pair and a local result, as three exchanges run within one test and
    // the pair of the fixture is not used.
    TransactionPair pair;
    int result = -1;
    pair.serve([&](bv_transact* tr) {
      EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
      (void)waiting(tr, 0);
      result = bp_bnp4_server_accept(session_.get(), tr, quiet_log());
    });
    if (c.announce != 0) {
      EXPECT_EQ(take(bp_bnp4_write_client_message(pair.client, 6, 0, c.announce)).text, "");
    }
    EXPECT_EQ(take(tr_write_string_eoc_e(pair.client, 0, "BNP4Server")).text, "");
    EXPECT_EQ(take(tr_close_channel_e(pair.client, 0)).text, "");
    const Bytes answer = waiting(pair.client, 0);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), c.answer);
    EXPECT_EQ(take(tr_reset_channel_e(pair.client, 0)).text, "");
    // No menu follows the answer, so the cancel is what lets the handler return, here with 0.
    EXPECT_EQ(take(bp_bnp4_cancel_exchange(pair.client, nullptr)).text, "");
    pair.join();
    EXPECT_EQ(result, 0);
  }
}

TEST_F(TargetTest, AShortClientMessageIsAnsweredCancelled) {
  serve();
  // The frame is put together by hand with a body of three bytes, which the regular writer would
  // not produce. The source then gets error 10017 in place of a version.
  send(pair_->client, 6, frame(402, hex("00 00 00")));
  EXPECT_EQ(take(tr_write_string_eoc_e(pair_->client, 0, "BNP4Server")).text, "");
  uint32_t version = 0;
  EXPECT_EQ(take(bp_bnp4_read_answer(pair_->client, &version)).code, 10017);
  pair_->join();
  EXPECT_EQ(result_, 2);
}

TEST_F(TargetTest, StoresABlobMatchingDuplicatesInFlightWithoutALookup) {
  ASSERT_EQ(open(), "BNP4Server_V5");
  // The offer a, b, a, pattern adds up to 3000 + 2000 + 3000 + 500 = 8500 bytes, the stream length
  // given to the menu. The replies go out compressed, so the stored bytes also show that they were
  // unpacked.
  const Piece a{random_bytes(3000, 1)}, b{random_bytes(2000, 2)};
  // The bytes serve the hash in blocklet_of; the offer itself is marked as a pattern, with the
  // byte 0x41 four times as its value and 500 as its length.
  Piece pattern{Bytes(500, 0x41)};
  pattern.flags = BP_PARSED_BLOCKLET_PATTERN;
  pattern.pattern = 0x41414141;
  pattern.unfiltered = 500;
  Reply r = menu({a, b, a, pattern}, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH, 8500, {}, true);
  pair_->join();
  EXPECT_EQ(r.error.text, "");
  EXPECT_TRUE(r.final);
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(r.entries[0].disposition, BP_BNP4_NEEDED);
  EXPECT_EQ(r.entries[1].disposition, BP_BNP4_NEEDED);
  EXPECT_EQ(r.entries[2].disposition, BP_BNP4_MATCHED);
  // The twin is matched with a blocklet that is still on its way and has no place in the pool yet,
  // hence cluster 0. A match with a stored blocklet has another cluster, as the next test checks.
  EXPECT_EQ(r.entries[2].cluster, 0u);
  EXPECT_EQ(r.entries[3].disposition, BP_BNP4_MATCHED);
  // Only the first of the twins and the other blocklet were looked up and
  // asked for; the pattern blocklet was neither.
  EXPECT_EQ(pool_->lookups(), 2u);
  ASSERT_EQ(r.requested.size(), 2u);
  EXPECT_EQ(r.requested[0], md5(a.data));
  EXPECT_EQ(r.requested[1], md5(b.data));
  // Tag kind 1: the hash of the four hashes in stream order.
  Bytes hashes;
  // The order and the repeat both count: the hash of a enters twice, which makes 4 * 16 = 64 bytes
  // under the outer hash.
  for (const Piece* p : std::initializer_list<const Piece*>{&a, &b, &a, &pattern}) {
    const Bytes h = md5(p->data);
    hashes.insert(hashes.end(), h.begin(), h.end());
  }
  EXPECT_EQ(r.tag, md5(hashes));
  Bytes stored;
  ASSERT_TRUE(pool_->read_blob(r.tag, &stored));
  Bytes expected = a.data;
  expected.insert(expected.end(), b.data.begin(), b.data.end());
  expected.insert(expected.end(), a.data.begin(), a.data.end());
  expected.insert(expected.end(), 500, 0x41);
  EXPECT_EQ(stored.size(), 8500u);
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(result_, 0);
  // The exchange is over and the channels are new: the next request fits.
  EXPECT_EQ(bp_statistics_get(pool_->statistics(), BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED), 2);
}

TEST_F(TargetTest, AStoredBlobIsMatchedTheSecondTime) {
  const Piece a{random_bytes(3000, 3)}, b{random_bytes(2000, 4)};
  ASSERT_EQ(open(), "BNP4Server_V5");
  // Fills the pool with both blocklets. The second round offers the same two on a new connection,
  // so both must be matched from the pool and nothing may be asked for.
  Reply first = menu({a, b}, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH, 5000);
  pair_->join();
  ASSERT_EQ(first.error.text, "");
  reconnect();
  ASSERT_EQ(open(), "BNP4Server_V5");
  Reply second = menu({a, b}, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH, 5000);
  pair_->join();
  EXPECT_EQ(second.error.text, "");
  EXPECT_TRUE(second.requested.empty());
  ASSERT_EQ(second.entries.size(), 2u);
  EXPECT_EQ(second.entries[0].disposition, BP_BNP4_MATCHED);
  // A cluster other than 0 shows that the match came from the pool and not from the same menu.
  EXPECT_NE(second.entries[0].cluster, 0u);
  EXPECT_EQ(second.tag, first.tag);
  EXPECT_EQ(result_, 0);
}

TEST_F(TargetTest, MenuOrderAndLengthErrorsAreAnsweredThenTheSourceCancels) {
  struct Case {
    const char* name;
    std::function<Reply(TargetTest*)> steps;
    const char* line;
  };
  // Both pieces are 1000 bytes long. The length 999 in the TAG case is thus one short of what has
  // been stored, and the 2000 in the first case would fit both pieces, so that only the repeated
  // FIRST is wrong there.
  const Piece a{random_bytes(1000, 5)}, b{random_bytes(1000, 6)};
  const Case cases[] = {
      {"a FIRST menu while a BLOB is open",
       [&](TargetTest* t) {
         // This menu has no FINISH bit, so it succeeds and leaves the BLOB open for the second one
         // to run into.
         EXPECT_EQ(t->menu({a}, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE, 1000).error.text, "");
         return t->menu({b}, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE, 2000);
       },
       "Invalid BNP4 server command sequence. Server stream is already open."},
      {"a menu before FIRST",
       [&](TargetTest* t) { return t->menu({a}, BP_BNP4_MENU_STORE, 1000); },
       "Invalid BNP4 server command sequence. Only idle server streams may be opened."},
      {"a TAG menu whose stream length is not what was stored",
       [&](TargetTest* t) { return t->menu({a}, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_TAG, 999); },
       "Unexpected BLOB length."},
      {"a stitch on a pool whose tags are hashes of the data",
       [&](TargetTest* t) {
         // The menu helper cannot send a stitch, so the request is written and flushed here and
         // its answer read directly. Only the error is carried over into a Reply; final stays
         // false, and the common checks below apply unchanged.
         bp_blob_tag tag;
         bp_blob_tag_init(&tag, nullptr, 16);
         EXPECT_EQ(take(bp_bnp4_stitch_request_write(false, &tag, 0, 10, t->pair_->client, 4)).text, "");
         EXPECT_EQ(take(tr_flush_e(t->pair_->client, 4)).text, "");
         bp_bnp4_stitch_reply* sr = nullptr;
         EXPECT_EQ(take(bp_bnp4_stitch_reply_read(&sr, t->pair_->client, 4)).text, "");
         Reply r;
         if (sr != nullptr) {
           r.error = take(sr->error);
           sr->error = nullptr;
           bp_bnp4_stitch_reply_destroy(sr);
         }
         return r;
       },
       "Stitching is not supported by a pool whose BLOB tags are hashes of the data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework sets the fixture up once per test, so each case makes its own fresh pool and
    // connection.
    TearDown();
    SetUp();
    // The stitch is refused only when tags are hashes of the data. The setting is switched after
    // SetUp has made the pool and before the target starts serving.
    if (std::string(c.name).find("stitch") != std::string::npos)
      bp_settings_set_int(const_cast<bp_settings_t*>(pool_->settings()), 7, 0);
    ASSERT_EQ(open(), "BNP4Server_V5");
    const Reply r = c.steps(this);
    EXPECT_NE(r.error.code, 0);
    EXPECT_NE(r.error.text.find(c.line), std::string::npos) << r.error.text;
    EXPECT_FALSE(r.final);
    // A failed stitch fails the store on both sides; anything else waits
    // for the source's cancel.
    if (std::string(c.name).find("stitch") == std::string::npos) cancel();
    pair_->join();
    EXPECT_EQ(result_, 0);
  }
}

TEST_F(TargetTest, ReceivedDataMustMatchItsHashCompressedOrNot) {
  // The same wrong offer goes out plain and compressed, so the check must hold for the data in
  // either form.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    TearDown();
    SetUp();
    ASSERT_EQ(open(), "BNP4Server_V5");
    Piece liar{Bytes(3000, 'x')};
    // The data is 3000 times x, but the hash is that of other bytes of the same length. Lengths
    // agree everywhere, so only the comparison of the contents can find the difference.
    liar.hash_override = md5(random_bytes(3000, 7));
    const Reply r =
        menu({liar}, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH, 3000, {}, compressed);
    EXPECT_EQ(r.error.code, 10021);
    EXPECT_NE(r.error.text.find("Blocklet hash or CRC does not match contents."), std::string::npos) << r.error.text;
    pair_->join();
    // Nothing was stored, and the connection is not trusted further.
    EXPECT_EQ(pool_->blocklet_count(), 0u);
    // The target gives up the connection by itself here, so the source sends no cancel before the
    // join.
    EXPECT_EQ(result_, 2);
  }
}

// n pieces of 3000 random bytes (seeds from seed on); the hashes of the
// liars do not fit their data.
std::vector<Piece> pieces_with_liars(uint32_t n, uint32_t seed, const std::vector<int>& liars) {
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < n; ++i) pieces.emplace_back(random_bytes(3000, seed + i));
  // Seed 99 lies outside the ranges the callers use, 100 to 107 and 200 to 219, so the false hash
  // belongs to none of the offered pieces. The liars are indices and must be below n.
  for (int liar : liars) pieces[liar].hash_override = md5(random_bytes(3000, 99));
  return pieces;
}

// Replies are read ahead and their hashes checked on the store lane: the
// first reply in the stream that does not match is the menu's failure, the
// ones before it are stored and none after it.
TEST_F(TargetTest, ReceivedDataIsCheckedInStreamOrderWhateverIsReadAhead) {
  struct Case {
    const char* name;
    std::vector<int> liars;
    bool compressed;
    size_t stored;
  };
  // The stored number is the index of the first liar, or 20 without one. With liars 3 and 11 the
  // pieces 0, 1 and 2 are stored, which gives 3, and the second liar has no effect. The menu's
  // length of 60000 is 20 * 3000.
  const Case cases[] = {
      {"all match", {}, false, 20},
      {"all match, compressed", {}, true, 20},
      {"the first does not match", {0}, false, 0},
      {"one in the middle of a later batch", {13}, false, 13},
      {"the last does not match", {19}, false, 19},
      {"two liars: the earlier one counts", {3, 11}, false, 3},
      {"compressed, one in the middle", {9}, true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::vector<Piece> pieces = pieces_with_liars(20, 200, c.liars);
    ASSERT_EQ(open(), "BNP4Server_V5");
    const Reply r =
        menu(pieces, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH, 60000, {}, c.compressed);
    if (c.liars.empty()) {
      EXPECT_EQ(r.error.code, 0) << r.error.text;
      EXPECT_TRUE(r.final);
      EXPECT_EQ(r.entries.size(), 20u);
    } else {
      // A menu that fails this way carries both the cause and the protocol error around it, and
      // neither entries nor a final mark.
      EXPECT_EQ(r.error.code, 10021);
      EXPECT_NE(r.error.text.find("Blocklet hash or CRC does not match contents."), std::string::npos)
          << r.error.text;
      EXPECT_NE(r.error.text.find("Protocol error."), std::string::npos) << r.error.text;
      EXPECT_FALSE(r.final);
      EXPECT_TRUE(r.entries.empty());
    }
    pair_->join();
    EXPECT_EQ(result_, c.liars.empty() ? 0 : 2);
    EXPECT_EQ(pool_->data_stores(), c.stored);
    // The number of stores and the number of blocklets in the pool agree: nothing after the first
    // liar was stored, even if it had been read ahead.
    EXPECT_EQ(pool_->blocklet_count(), c.stored);
  }
}

TEST_F(TargetTest, WithTagsThatAreHashesOfTheDataTheSourcesTagIsChecked) {
  const Bytes data = random_bytes(3000, 8);
  for (bool honest : {true, false}) {
    SCOPED_TRACE(honest ? "the right tag" : "another tag");
    TearDown();
    SetUp();
    // With this kind of tag the claim can be compared with the hash of the received data. For the
    // single piece here that is simply the MD5 of its 3000 bytes.
    bp_settings_set_int(const_cast<bp_settings_t*>(pool_->settings()), 7, 0);
    ASSERT_EQ(open(), "BNP4Server_V5");
    const Bytes claimed = honest ? md5(data) : md5(random_bytes(10, 9));
    const Reply r = menu({Piece{data}}, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH, 3000, claimed);
    if (honest) {
      EXPECT_EQ(r.error.text, "");
      EXPECT_EQ(r.tag, md5(data));
    } else {
      EXPECT_NE(r.error.text.find("Unexpected BLOB tag."), std::string::npos) << r.error.text;
      // A wrong tag, unlike a wrong blocklet hash, leaves the connection usable. The target waits
      // for the source's cancel, and the handler then ends with 0.
      cancel();
      EXPECT_FALSE(pool_->has_blob(claimed));
    }
    pair_->join();
    EXPECT_EQ(result_, 0);
  }
}

TEST_F(TargetTest, AMenuWithoutStoreIsAnsweredAtOnce) {
  const Piece a{random_bytes(1000, 10)};
  // Puts the first piece into the pool beforehand, so the menu gets one match and one miss.
  pool_->put_blocklet(blocklet_of(a), a.data.data());
  ASSERT_EQ(open(), "BNP4Server_V5");
  // No flag is set, so the menu only asks what is there. The missing piece is reported as needed,
  // yet no request for its data follows. The length is 1000 + 500.
  const Reply r = menu({a, Piece{random_bytes(500, 11)}}, 0, 1500);
  EXPECT_EQ(r.error.text, "");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].disposition, BP_BNP4_MATCHED);
  EXPECT_EQ(r.entries[1].disposition, BP_BNP4_NEEDED);
  EXPECT_TRUE(r.requested.empty());
  cancel();
  pair_->join();
  EXPECT_EQ(result_, 0);
}

TEST_F(TargetTest, ACopyThatCannotBeUsedIsAskedForAgain) {
  const Piece a{random_bytes(1000, 12)}, b{random_bytes(1000, 13)};
  pool_->put_blocklet(blocklet_of(a), a.data.data());
  // The pool reports a as present, but the copy fails when it is to be used. It has to be set
  // before the menu, since the match is made while that is handled.
  pool_->lose_next_match = true;
  ASSERT_EQ(open(), "BNP4Server_V5");
  const Reply r = menu({a, b}, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH, 2000);
  pair_->join();
  EXPECT_EQ(r.error.text, "");
  // In the first pass only b is missing. Once a proves unusable both are asked for again, which
  // makes 1 + 2 = 3 requests, two of them counted as resends.
  ASSERT_EQ(r.requested.size(), 3u);  // b, then a and b again
  EXPECT_EQ(r.requested[0], md5(b.data));
  EXPECT_EQ(r.requested[1], md5(a.data));
  EXPECT_EQ(bp_statistics_get(pool_->statistics(), BP_STAT_REPLICATION_RESENDS), 2);
  Bytes stored;
  ASSERT_TRUE(pool_->read_blob(r.tag, &stored));
  Bytes expected = a.data;
  expected.insert(expected.end(), b.data.begin(), b.data.end());
  EXPECT_EQ(stored, expected);
}

TEST_F(TargetTest, AMenuAboveTheAnnouncedCountIsRefused) {
  ASSERT_EQ(open(), "BNP4Server_V5");
  // One entry more than the 1024 that open has checked. The request is written directly, because
  // the menu helper would go on to wait for a reply.
  std::vector<bp_parsed_blocklet> many(1025, blocklet_of(Piece{Bytes(1, 'z')}));
  bp_bnp4_menu_request* r = bp_bnp4_menu_request_new(true, false, true, false, false, false, false, many, 0,
                                                     nullptr, 1025);
  EXPECT_EQ(take(bp_bnp4_menu_request_write(r, 5, pair_->client, 4, nullptr, nullptr)).text, "");
  bp_bnp4_menu_request_destroy(r);
  // The frames that follow cannot be found any more: the target ends the
  // connection.
  pair_->join();
  EXPECT_EQ(result_, 2);
}

// Blocklets are stored while the next replies are read. A failure in the
// middle is answered as when each was stored as soon as it was read: the
// same menu reply, and nothing from the failing blocklet on is stored.
TEST_F(TargetTest, AFailureAmongOverlappedRepliesIsAnsweredAndEndsTheStoreThere) {
  struct Case {
    const char* name;
    int liar;                 // the piece whose hash does not fit its data, or -1
    int64_t fail_data_after;  // see FakeBnp4Pool
    int32_t code;
    const char* error;
    const char* result_line;
    size_t stored;
    bool source_cancels;  // else the target does not trust the connection further
  };
  // The pool's limit is the number of stores that still succeed: 2 lets pieces 0 and 1 through and
  // fails the third, 7 fails the last of the eight. The liar at index 4 leaves the four pieces
  // before it stored.
  const Case cases[] = {
      {"the store of the third blocklet fails", -1, 2, 10007, "Fake pool: store of data failed.",
       "Unable to store data.", 2, true},
      {"the store of the last blocklet fails after every reply was read", -1, 7, 10007,
       "Fake pool: store of data failed.", "Unable to store data.", 7, true},
      {"the fifth blocklet does not match its hash", 4, -1, 10021, "Blocklet hash or CRC does not match contents.",
       "Protocol error.", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::vector<Piece> pieces =
        pieces_with_liars(8, 100, c.liar >= 0 ? std::vector<int>{c.liar} : std::vector<int>{});
    pool_->fail_data_after = c.fail_data_after;
    // Keeps the first store waiting until five replies have been read. The failures thus happen
    // while later replies are already in memory, which is the situation under test.
    hold_first_store_until_read(5);
    ASSERT_EQ(open(), "BNP4Server_V5");
    const Reply r = menu(pieces, BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE | BP_BNP4_MENU_FINISH, 24000);
    // Without this check a target that reads and stores one by one would pass the rest unnoticed.
    EXPECT_TRUE(overlapped_);
    EXPECT_EQ(r.error.code, c.code);
    EXPECT_NE(r.error.text.find(c.error), std::string::npos) << r.error.text;
    EXPECT_NE(r.error.text.find(c.result_line), std::string::npos) << r.error.text;
    EXPECT_FALSE(r.final);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.tag.empty());
    // After a failed store the target still waits for the source. After a hash that does not match
    // it has already ended the connection, and a cancel would have no one to read it.
    if (c.source_cancels) cancel();
    pair_->join();
    EXPECT_EQ(result_, c.source_cancels ? 0 : 2);
    EXPECT_EQ(pool_->data_stores(), c.stored);
    EXPECT_EQ(pool_->blocklet_count(), c.stored);
  }
}

// A termination of the server process in the middle of a store ends the
// exchange at once: the source was told nothing (its menu stays
// unanswered), so waiting for its cancel request would only hold both sides
// and the server's stop until the time-out.
TEST_F(TargetTest, ATerminationEndsTheExchangeWithoutWaitingForTheSource) {
  // This style runs the test binary anew for the child instead of only forking the present
  // process, which is what a test with threads needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The termination request concerns the whole process, so the exchange runs in a child. The child
  // reports by its exit code: 0 when the handler returned 2 and no message about waiting for a
  // cancel was logged, 3 when the opening went wrong, 1 otherwise. The request is made from the
  // store hook, that is in the middle of a store.
  EXPECT_EXIT(
      {
        LogCapture capture;
        server_log_ = capture.log();
        pool_->before_data_store = [] { ms_request_hard_termination(SIGTERM); };
        if (open() != "BNP4Server_V5") std::_Exit(3);
        // A first menu of a longer BLOB: the exchange is still open when the
        // target next looks for a termination.
        (void)menu(pieces_with_liars(8, 100, {}), BP_BNP4_MENU_FIRST | BP_BNP4_MENU_STORE, 24000);
        pair_->join();
        bool waited = false;
        for (const auto& [level, text] : capture.messages())
          waited = waited || text.find("Timeout waiting for cancel request") != std::string::npos;
        std::_Exit(result_ == 2 && !waited ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TargetTest, ASourceGoneInTheMiddleLeavesWhatItSentStoredAndNoBlob) {
  std::vector<Piece> pieces;
  std::vector<bp_parsed_blocklet> blocklets;
  for (uint32_t i = 0; i < 8; ++i) pieces.emplace_back(random_bytes(3000, 200 + i));
  for (const auto& p : pieces) blocklets.push_back(blocklet_of(p));
  // Five is also the number of replies sent below, so the first store is held until everything the
  // source sent has been read.
  hold_first_store_until_read(5);
  ASSERT_EQ(open(), "BNP4Server_V5");
  // The menu helper would answer all eight requests. Here the source's steps are written out, so
  // that it can stop after the fifth.
  bp_bnp4_menu_request* m = bp_bnp4_menu_request_create();
  bp_bnp4_menu_request_init(m, true, false, true, false, true, false, false, blocklets, 0, nullptr, 24000);
  ASSERT_EQ(take(bp_bnp4_menu_request_write(m, 5, pair_->client, 4, nullptr, nullptr)).text, "");
  bp_bnp4_menu_request_destroy(m);
  while (tr_bytes_available(pair_->client, 5) == 0) ASSERT_EQ(take(tr_receive_parcel_e(pair_->client)).text, "");
  bp_bnp4_blocklet_request* request = nullptr;
  ASSERT_EQ(take(bp_bnp4_blocklet_request_read(pair_->client, 5, nullptr, &request)).text, "");
  // All eight are asked for in one request, so three are still owed when the connection breaks.
  ASSERT_EQ(request->blocklets.size(), 8u);
  bp_bnp4_blocklet_request_destroy(request);
  for (size_t i = 0; i < 5; ++i) {
    bp_bnp4_blocklet_reply reply;
    bp_bnp4_blocklet_reply_init(&reply, false, false, &blocklets[i], nullptr);
    ASSERT_EQ(take(bp_bnp4_blocklet_reply_write(&reply, 5, pair_->client, 5, nullptr, nullptr)).text, "");
  }
  ASSERT_EQ(take(tr_flush_e(pair_->client, 5)).text, "");
  bv_client_server* cs = tr_get_clientsv(pair_->client);
  // The socket itself is looked up by its two ports and shut down below the transaction. The
  // target then sees a lost connection, with no cancel and no orderly end.
  const int fd = bv::nettest::find_socket(cs_get_local_port(cs), cs_get_remote_port(cs));
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  pair_->join();
  EXPECT_TRUE(overlapped_);
  EXPECT_EQ(result_, 2);
  // The five blocklets that arrived whole are kept, although their BLOB was not finished. The
  // handler reports 2, and the statistic checked next stays at 0.
  EXPECT_EQ(pool_->data_stores(), 5u);
  EXPECT_EQ(bp_statistics_get(pool_->statistics(), BP_STAT_REPLICATE_BLOCKLETS_RECEIVED), 0);
}

TEST_F(TargetTest, TagServerAnswersEachRequest) {
  const Bytes present = Bytes(16, 0x01), corrupt = Bytes(16, 0x02), absent = Bytes(16, 0x03),
              empty = Bytes(16, 0x04);
  pool_->put_blob(present, FakeBnp4Pool::Blob{});
  FakeBnp4Pool::Blob broken;
  broken.corrupt = true;
  pool_->put_blob(corrupt, broken);
  struct Case {
    Bytes tag;
    uint64_t length;
    uint16_t result;
  };
  // The four cases cover the outcomes of a lookup: held, held but corrupt, absent with data to
  // send, and absent with length 0. The last is answered like the first, because the target makes
  // the empty BLOB itself.
  const Case cases[] = {{present, 100, BP_BNP4_TAG_PRESENT_INCREMENTED},
                        {corrupt, 100, BP_BNP4_TAG_CORRUPT},
                        {absent, 100, BP_BNP4_TAG_NOT_PRESENT},
                        {empty, 0, BP_BNP4_TAG_PRESENT_INCREMENTED}};
  for (const auto& c : cases) {
    bp_bnp4_tag_request r;
    // The request takes the new tag, and the clear at the end of the round frees it.
    bp_bnp4_tag_request_init(&r, false, 1, bp_blob_tag_create(c.tag.data(), 16), c.length);
    EXPECT_EQ(take(bp_bnp4_tag_request_write(&r, pair_->client, 3)).text, "");
    bp_bnp4_tag_request_clear(&r);
  }
  // Ends the requests on channel 3. Both ends are driven from this one thread, so the requests
  // must have been sent in full before the server is called, and the replies are read only after
  // it has returned.
  send(pair_->client, 3, {}, true);
  ASSERT_EQ(take(tr_close_channel_e(pair_->server, 3)).text, "");
  uint64_t handled = 0;
  // Starts as true, so the check below proves that the server wrote the flag.
  bool corrupt_flag = true;
  bp_blob_tag* last = nullptr;
  ASSERT_EQ(take(bp_bnp4_tag_server_serve(session_.get(), pair_->server, 3, quiet_log(), 5, &handled, &corrupt_flag,
                                          &last, nullptr)).text,
            "");
  // Only the present and the empty BLOB count as found; the corrupt and the absent one do not.
  EXPECT_EQ(handled, 2u);
  EXPECT_FALSE(corrupt_flag);
  ASSERT_NE(last, nullptr);
  // The tag handed back is that of the last request read, which is the empty BLOB. It is a copy
  // and belongs to this test.
  EXPECT_EQ(Bytes(last->bytes, last->bytes + 16), empty);
  bp_blob_tag_destroy(last);
  for (const auto& c : cases) {
    bp_bnp4_tag_reply* reply = nullptr;
    ASSERT_EQ(take(bp_bnp4_tag_reply_read(&reply, pair_->client, 3)).text, "");
    EXPECT_EQ(reply->result, c.result);
    EXPECT_EQ(Bytes(reply->tag->bytes, reply->tag->bytes + 16), c.tag);
    bp_bnp4_tag_reply_destroy(reply);
  }
  // The empty BLOB was made by the target itself.
  EXPECT_TRUE(pool_->has_blob(empty));
  // The increment of 1 in the request raised the count of the BLOB that was already there.
  EXPECT_EQ(pool_->blob(present).references, 2u);
  // Requests are counted whatever their outcome, so all four are in here.
  EXPECT_EQ(bp_statistics_get(pool_->statistics(), BP_STAT_TARGET_REPLICATE_COUNT), 4);
}

// Drives the blocklet server from the test's own thread instead of a serving one. The client end
// writes its request, then the server's calls are made directly, then the client end reads the
// replies. This order matters, since neither side moves on while the other waits.
class BlockletServerTest : public TargetTest {
 protected:
  // Stores n blocklets of the given length in the pool and asks for them.
  std::vector<Piece> store(size_t n, size_t length) {
    std::vector<Piece> pieces;
    for (size_t i = 0; i < n; ++i) {
      // The seeds run from 100 on, so the blocklets differ from each other and each has a hash of
      // its own.
      pieces.push_back(Piece{random_bytes(length, uint32_t(100 + i))});
      pool_->put_blocklet(blocklet_of(pieces.back()), pieces.back().data.data());
    }
    return pieces;
  }
  void request(const std::vector<Piece>& pieces, bool compressed) {
    bp_bnp4_blocklet_request* r = bp_bnp4_blocklet_request_create();
    std::vector<bp_parsed_blocklet> blocklets;
    for (const auto& p : pieces) blocklets.push_back(blocklet_of(p));
    // The tag is made with width 0, as these requests name their blocklets by hash.
    bp_bnp4_blocklet_request_init(r, false, false, compressed, bp_blob_tag_create(nullptr, 0), blocklets);
    uint32_t count = 0;
    // Each entry is marked as needed, so the request asks for every piece in the given order.
    EXPECT_EQ(take(bp_bnp4_blocklet_request_write(r, 5, pair_->client, 5, 0,
                                                  std::vector<bp_bnp4_menu_entry>(pieces.size(), {BP_BNP4_NEEDED, 0}),
                                                  nullptr, &count)).text,
              "");
    bp_bnp4_blocklet_request_destroy(r);
  }
  // Replies on the client side, data checked against each piece.
  std::vector<Failure> replies(const std::vector<Piece>& pieces) {
    std::vector<Failure> errors;
    // The server side runs on this thread: what it still holds leaves
    // before this side reads.
    EXPECT_EQ(take(tr_push_e(pair_->server)).text, "");
    // One buffer of 131072 bytes serves all replies. Each blocklet is compared with its piece
    // before the next read reuses the space.
    Bytes buffer(1 << 17);
    for (const auto& p : pieces) {
      bp_parsed_blocklet b{};
      bp_bnp4_blocklet_reply reply;
      bp_bnp4_blocklet_reply_init(&reply, false, false, &b, nullptr);
      EXPECT_EQ(take(bp_bnp4_blocklet_reply_read(&reply, buffer.data(), buffer.size(), pair_->client, 5, nullptr,
                                                 nullptr)).text,
                "");
      errors.push_back(take(bp_bnp4_blocklet_reply_take_error(&reply)));
      // An error reply is the last one, and waiting for another would hang. The returned list can
      // therefore be shorter than the list of pieces.
      if (errors.back().code != 0) break;
      bool equal = false;
      EXPECT_EQ(take(bp_parsed_blocklet_compare_data(&b, p.data.data(), &equal)).text, "");
      EXPECT_TRUE(equal);
    }
    return errors;
  }
};

TEST_F(BlockletServerTest, RequestsAreCutIntoJobsOfAQuarterOfTheBuffer) {
  const auto pieces = store(10, 16384);
  bp::ParsedRetrieve* retrieve = nullptr;
  ASSERT_EQ(take(session_->create_parsed_retrieve(nullptr, 0, 0, quiet_log(), &retrieve)).text, "");
  bp_bnp4_blocklet_server* server = nullptr;
  ASSERT_EQ(take(bp_bnp4_blocklet_server_create(session_.get(), pair_->server, 5, quiet_log(), 5, -1, retrieve, 131072,
                                                &server)).text,
            "");
  request(pieces, false);
  send(pair_->client, 5, {}, true);  // the target ends its requests
  ASSERT_EQ(take(tr_close_channel_e(pair_->server, 5)).text, "");
  ASSERT_EQ(take(bp_bnp4_blocklet_server_serve(server)).text, "");
  // A quarter of the 131072 bytes is 32768, which holds two blocklets of 16384. Ten blocklets thus
  // make five jobs.
  EXPECT_EQ(bp_bnp4_blocklet_server_job_count(server), 5u);
  while (bp_bnp4_blocklet_server_job_count(server) > 0)
    ASSERT_EQ(take(bp_bnp4_blocklet_server_reply_oldest(server)).text, "");
  // Serving only queued the jobs. Answering them one by one, oldest first, gives the ten replies
  // in the order of the request, which is how the helper below reads them.
  EXPECT_EQ(bp_bnp4_blocklet_server_replies_sent(server), 10u);
  for (const auto& f : replies(pieces)) EXPECT_EQ(f.text, "");
  // Its requests ended and everything answered: the source ends channel 5.
  ASSERT_EQ(take(tr_close_channel_e(pair_->client, 5)).text, "");
  // The server was given the retrieve to work with, so it goes first.
  bp_bnp4_blocklet_server_destroy(server);
  delete retrieve;
}

TEST_F(BlockletServerTest, CompressedWhenTheTargetAcceptsIt) {
  std::vector<Piece> pieces;
  for (int i = 0; i < 3; ++i) {
    pieces.push_back(Piece{Bytes(4000, uint8_t('a' + i))});
    // One byte that differs keeps the piece from being a plain repeat, while it still compresses
    // well.
    pieces.back().data[7] = 1;
    pool_->put_blocklet(blocklet_of(pieces.back()), pieces.back().data.data());
  }
  bp::ParsedRetrieve* retrieve = nullptr;
  ASSERT_EQ(take(session_->create_parsed_retrieve(nullptr, 0, 0, quiet_log(), &retrieve)).text, "");
  bp_bnp4_blocklet_server* server = nullptr;
  ASSERT_EQ(take(bp_bnp4_blocklet_server_create(session_.get(), pair_->server, 5, quiet_log(), 5, BV_COMPRESS_LZJB,
                                                retrieve, 0, &server)).text,
            "");
  request(pieces, true);
  // Brings the request over to the server end, since no serving thread is there to receive it.
  ASSERT_EQ(take(tr_receive_parcel_e(pair_->server)).text, "");
  ASSERT_EQ(take(bp_bnp4_blocklet_server_serve(server)).text, "");
  while (bp_bnp4_blocklet_server_job_count(server) > 0)
    ASSERT_EQ(take(bp_bnp4_blocklet_server_reply_oldest(server)).text, "");
  for (const auto& f : replies(pieces)) EXPECT_EQ(f.text, "");
  EXPECT_EQ(bp_statistics_get(pool_->statistics(), BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT), 3);
  // Less than the 12000 bytes of the three pieces went out, which shows that compressed data was
  // sent. The comparison in the helper shows that it unpacks to the original.
  EXPECT_LT(bp_statistics_get(pool_->statistics(), BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE), 3 * 4000);
  bp_bnp4_blocklet_server_destroy(server);
  delete retrieve;
}

TEST_F(BlockletServerTest, AFailedRetrieveIsAnsweredWithItsError) {
  const auto pieces = store(2, 1000);
  bp::ParsedRetrieve* retrieve = nullptr;
  ASSERT_EQ(take(session_->create_parsed_retrieve(nullptr, 0, 0, quiet_log(), &retrieve)).text, "");
  bp_bnp4_blocklet_server* server = nullptr;
  ASSERT_EQ(take(bp_bnp4_blocklet_server_create(session_.get(), pair_->server, 5, quiet_log(), 5, -1, retrieve, 0,
                                                &server)).text,
            "");
  // Switched on once retrieve and server exist, so that the failure belongs to the fetching of the
  // data and not to the setting up.
  pool_->fail_retrieve = true;
  request(pieces, false);
  ASSERT_EQ(take(tr_receive_parcel_e(pair_->server)).text, "");
  ASSERT_EQ(take(bp_bnp4_blocklet_server_serve(server)).text, "");
  // The error comes out twice: the server's caller gets it here, and the other side reads it from
  // the reply below, both with code 6.
  const Failure f = take(bp_bnp4_blocklet_server_reply_oldest(server));
  EXPECT_EQ(f.code, 6);
  const auto errors = replies(pieces);
  // Two blocklets were asked for, but the first reply with an error ends the answers.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 6);
  EXPECT_NE(errors[0].text.find("retrieve failed"), std::string::npos);
  bp_bnp4_blocklet_server_destroy(server);
  delete retrieve;
}

}  // namespace
