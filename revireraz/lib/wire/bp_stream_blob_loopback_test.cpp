// "StreamBLOB" and "BNP4Server" through the blob-store server loop: a
// client connects over loopback (greeting to SelectDifference, Open,
// TransactionStart), stores and reads BLOBs with the client halves while
// the server loop in this process dispatches to the server halves, the
// in-memory stand-ins behind them; with link compression None and LZJB.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_compress_set.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/linemac.h"
#include "lib_brisvane_c/server.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_bnp4_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_server.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob.h"
#include "revireraz/lib/wire/bp_trans_authenticate.h"
#include "revireraz/lib/wire/bp_trans_greet.h"
#include "revireraz/lib/wire/bp_trans_hello.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "revireraz/lib/wire/bp_trans_select.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/blob_stream_double.h"
#include "tests/fakes/bnp4_fakes.h"
#include "tests/fakes/pool_double.h"

namespace {

constexpr uint32_t kWidth = 16;  // the pool double's tags (MD5 width)

// Only the compression word varies. The virtual server's ID and the password have to agree with
// those that Connection::start presents, or the session never gets as far as Open.
std::string config_text(const char* compression) {
  return std::string(
             "=====(BeginRevirerazServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
             "Arguments None\nListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /tmp/\n"
             "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail a@b\n"
             "-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n"
             "Enabled Yes\nServerIP *\nClientIP *\nDomain None\nDomainAlias None\nCompression ") +
         compression +
         "\nBPRootDir /pool-s/\nUser *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /files/\n"
         "Security SHA-AES:pw\n-----(EndDefaultSettings)-----\n"
         "-----(BeginVirtualServer)-----\nID ost\nDesc Object store\n-----(EndVirtualServer)-----\n"
         "=====(EndRevirerazServerConfigV1)=====\n";
}

// A failure reduced to its code and text, which outlive the error itself; code 0 with empty text
// is success.
struct Result {
  int32_t code = 0;
  std::string text;
};
// Consumes the error: code and text are copied out before it is destroyed, so the caller must not
// use the pointer again. A null error gives the default Result.
Result take(error_stack* es) {
  Result r;
  if (es) {
    r.code = errstack_code(es);
    r.text = errstack_to_text(es, kErrstackWire);
    errstack_destroy(es);
  }
  return r;
}

// A connection served by the server loop on a thread of the test; the
// client side runs the requests of a data session up to TransactionStart.
class Connection {
 public:
  // The server thread uses pair_ at once, so pair_ has to be built first. That thread also closes
  // the server's end when the loop returns, which is how the client gets to see a dropped
  // connection.
  Connection(bv_server* frame, bv_log* log) : pair_(std::make_unique<bv::trtest::StreamPair>()) {
    thread_ = std::thread([this, frame, log] {
      bp_server_connection(frame, pair_->server, log);
      cs_destroy(pair_->server);
      pair_->server = nullptr;
    });
  }
  // The client's transaction goes before the connection under it, and the connection goes before
  // the join: closing it is what ends a server loop still waiting for a request. Joining first
  // could block here. The thread may already have been joined by join().
  ~Connection() {
    if (features) bp_server_features_destroy(features);
    bp_settings_destroy(settings);
    if (tr) tr_destroy(tr);
    if (pair_->client) cs_destroy(pair_->client);
    pair_->client = nullptr;
    if (thread_.joinable()) thread_.join();
  }
  // The failure's code and text, empty on success.
  std::string start() {
    // The greeting runs on the bare connection; the transaction is created only once it has
    // succeeded. Each later step runs only while es is null, so the first failure skips the rest
    // and its text is what the test sees.
    if (error_stack* es = bp_trans_greet(pair_->client)) return take(es).text;
    tr = tr_create(pair_->client);
    std::string version, address, offer;
    error_stack* es = bp_trans_hello(tr, nullptr, &version, &features, &address);
    if (!es) es = bp_trans_select_server(tr, "localhost", "ost");
    bp_credential* credential = nullptr;
    if (!es) es = bp_credential_create_password(4, "pw", &credential);
    if (!es) es = bp_trans_authenticate(tr, credential);
    // Released whether or not authentication succeeded, as the steps after it do not need it.
    if (credential) bp_credential_destroy(credential);
    if (!es) es = bp_trans_select_compression(tr, &offer, &compression);
    int32_t bnp = 0;
    if (!es) es = bp_trans_select_difference(tr, &offer, &bnp, 4);
    int64_t count = 0;
    uint64_t set = 0;
    std::string root;
    if (!es) es = bp_trans_open(tr, BP_OPEN_WORD_BACKGROUND, settings, &count, &set, &root);
    // The width is read from the settings that the Open reply filled in, so it is known only after
    // a successful Open.
    if (!es) tag_width = bp_settings_get_blob_tag_length(settings);
    if (!es) es = bp_trans_transaction_start(tr);
    return es ? take(es).text : "";
  }
  // Passing another feature set makes the client act as if it faced a different server, while tag
  // width and compression stay as negotiated.
  bp_trans_stream_server server(const bp_server_features* set = nullptr) const {
    bp_trans_stream_server s;
    s.features = set ? set : features;
    s.tag_width = tag_width;
    s.link_compression = compression;
    return s;
  }
  uint64_t sent() { return cs_get_bytes_sent(pair_->client); }
  uint64_t received() { return cs_get_bytes_received(pair_->client); }
  // After the parcels the client still holds have left.
  void join() {
    if (!thread_.joinable()) return;
    // The server may be gone already, in which case the push fails; that error is dropped because
    // the caller wants only the thread's end.
    if (tr) errstack_discard(tr_push_e(tr));
    thread_.join();
  }

  bv_transact* tr = nullptr;
  bp_server_features* features = nullptr;
  uint32_t compression = 0;
  uint32_t tag_width = 0;
  bp_settings_t* settings = bp_settings_create();  // as the Open reply gave them

 private:
  std::unique_ptr<bv::trtest::StreamPair> pair_;
  std::thread thread_;
};

// Gives each test its own configuration, store and server frame. The pool double directs the
// server's streams to store_, so a test can check on the server's side what its client sent.
class StreamBlobLoopback : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  void SetUp() override {
    char dir[] = "/tmp/bp_stream_blob_loopback_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/config";
    std::ofstream(path) << config_text(GetParam());
    chmod(path.c_str(), 0600);
    linemac* macros = lm_create();
    // The configuration is parsed once here and its directory is deleted straight afterwards, so
    // nothing later can read it from disk.
    ASSERT_EQ(bp_config_load(path.c_str(), macros, &config_), nullptr);
    lm_destroy(macros);
    (void)std::system((std::string("rm -rf ") + dir).c_str());
    // Resetting first clears what an earlier test left in the double, which is shared by the whole
    // process. The pointer to store_ set here is valid only as long as this fixture, so TearDown
    // withdraws it.
    vvtest::pool_double_reset();
    vvtest::pool_double_install();
    vvtest::pool_double_set_streams(&store_);
    frame_ = server_create();
    context_ = bp_server_context_create(config_, log_.get(), nullptr);
    bp_server_frame_attach(frame_, context_);
  }
  // The context goes before the frame it is attached to and the configuration it was created from.
  // Connections are locals of the test bodies, so their server threads have been joined by the
  // time this runs.
  void TearDown() override {
    bp_server_context_destroy(context_);
    server_destroy(frame_);
    bp_config_destroy(config_);
    vvtest::pool_double_set_streams(nullptr);
    vvtest::pool_double_set_bnp4(nullptr);
    vvtest::pool_double_uninstall();
  }
  // Opens a store with default options and flags. A null set means the features the server itself
  // announced.
  Result create(Connection& c, bp_trans_stream** s, const bp_server_features* set = nullptr) {
    return take(bp_trans_stream_create(c.tr, c.server(set), BP_TRANS_STREAM_CREATE_BLOB, BP_TRANS_STREAM_WRITE_ONLY,
                                       bp_store_options{}, bp_store_flags{}, 1, nullptr, nullptr, s));
  }
  // Only the tag's address is passed on, so the string must hold at least tag_width bytes.
  Result open(Connection& c, const std::string& tag, bp_trans_stream** s) {
    return take(bp_trans_stream_create(c.tr, c.server(), BP_TRANS_STREAM_OPEN_BLOB, BP_TRANS_STREAM_READ_ONLY,
                                       bp_store_options{}, bp_store_flags{}, 0,
                                       reinterpret_cast<const uint8_t*>(tag.data()), nullptr, s));
  }

  vvtest::MemoryBlobStore store_{kWidth};
  bpwire::CapturedLog log_;
  bp_config_t* config_ = nullptr;
  bv_server* frame_ = nullptr;
  bp_server_context* context_ = nullptr;
};

TEST_P(StreamBlobLoopback, StoreAndReadBackThroughTheServerLoop) {
  Connection c(frame_, log_.get());
  ASSERT_EQ(c.start(), "");
  EXPECT_EQ(c.tag_width, kWidth);
  EXPECT_EQ(c.compression, std::string(GetParam()) == "LZJB" ? 7u : 0u);
  // The highest channel of the conversation is 21 (kNoReply), and indexes 0 to 21 take 22
  // channels.
  EXPECT_GT(tr_get_channel_count(c.tr), 21u);

  // 2 * 1048576 + 4321 = 2101473 bytes make two full pieces of kPiece and a remainder. The pattern
  // repeats every 241 bytes, which does not divide a piece, so swapped or repeated pieces would
  // not compare equal.
  std::string data(2 * 1048576 + 4321, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13) % 241);
  bp_trans_stream* s = nullptr;
  ASSERT_EQ(create(c, &s).text, "");
  // two writes, a zero-length write, then a seek back: the first two reach
  // the store before the seek
  EXPECT_EQ(take(bp_trans_stream_write(s, data.data(), 1000)).text, "");
  EXPECT_EQ(take(bp_trans_stream_write(s, data.data() + 1000, data.size() - 1000)).text, "");
  EXPECT_EQ(take(bp_trans_stream_write(s, data.data(), 0)).text, "");
  EXPECT_EQ(take(bp_trans_stream_seek(s, 10)).text, "");
  EXPECT_EQ(take(bp_trans_stream_write(s, "0123", 4)).text, "");
  // Keeps the expected contents in step with the store: the four bytes written after the seek
  // replace indexes 10 to 13, and the length stays the same.
  data.replace(10, 4, "0123");
  // The tag asked for while the stream is open covers everything written so far, including the
  // overwrite, so it must equal the tag of the edited data.
  uint8_t partial[kWidth];
  EXPECT_EQ(take(bp_trans_stream_get_tag(s, partial)).text, "");
  EXPECT_EQ(std::string(partial, partial + kWidth), store_.tag_of(data));
  bp_statistics_operation_t op;
  EXPECT_EQ(take(bp_trans_stream_get_operation_statistics(s, &op)).text, "");
  // Input bytes count what was written, not the BLOB's length: 1000 + 2100473 + 0 + 4 = 2101477,
  // so the four overwritten bytes count twice.
  EXPECT_EQ(op.input_bytes, data.size() + 4);
  uint8_t tag[kWidth];
  EXPECT_EQ(take(bp_trans_stream_close(s, tag)).text, "");
  // The stream is closed now, so this answer comes from the copy it holds and nothing is asked of
  // the server.
  EXPECT_EQ(take(bp_trans_stream_get_operation_statistics(s, &op)).text, "");
  EXPECT_EQ(op.valid, 1u);
  EXPECT_EQ(op.unique_before, data.size());
  bp_trans_stream_destroy(s, nullptr);
  s = nullptr;
  const std::string stored(tag, tag + kWidth);
  EXPECT_EQ(store_.get(stored), data);
  const auto events = store_.events();
  const auto seek = std::find(events.begin(), events.end(), "seek 10");
  ASSERT_NE(seek, events.end());
  // The server may hand the data to the store in pieces of other sizes than the client's writes,
  // so the sizes logged before the seek are added up instead of being compared one by one. The
  // prefix "write " is six characters long, hence the substr.
  uint64_t before = 0;
  for (auto it = events.begin(); it != seek; ++it)
    if (it->rfind("write ", 0) == 0) before += std::stoull(it->substr(6));
  EXPECT_EQ(before, data.size());
  EXPECT_EQ(std::count(events.begin(), events.end(), "write 0"), 0);

  ASSERT_EQ(open(c, stored, &s).text, "");
  EXPECT_EQ(bp_trans_stream_get_length(s), data.size());
  std::string back(data.size(), '\0');
  uint64_t count = 0;
  EXPECT_EQ(take(bp_trans_stream_read(s, back.data(), 1048576, &count)).text, "");
  EXPECT_EQ(count, 1048576u);
  // Asks for the full length from position 1048576, where only 1052897 bytes remain, so the count
  // has to come back smaller than the request.
  EXPECT_EQ(take(bp_trans_stream_read(s, back.data() + 1048576, data.size(), &count)).text, "");
  EXPECT_EQ(count, data.size() - 1048576);  // the short final read
  EXPECT_EQ(back, data);
  EXPECT_TRUE(bp_trans_stream_at_end(s));
  // The first value is the position already reached, so its seek moves nothing; the second really
  // lies beyond the end. Both must read as zero bytes without an error and leave the position
  // where it was put.
  for (uint64_t past : {data.size(), data.size() + 100}) {
    EXPECT_EQ(take(bp_trans_stream_seek(s, past)).text, "");
    EXPECT_EQ(take(bp_trans_stream_read(s, back.data(), 10, &count)).text, "");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bp_trans_stream_tell(s), past);
  }
  EXPECT_EQ(take(bp_trans_stream_seek(s, 7)).text, "");
  const uint64_t sent = c.sent();
  EXPECT_EQ(take(bp_trans_stream_seek(s, 7)).text, "");
  EXPECT_EQ(c.sent(), sent);  // a seek to the position sends nothing
  EXPECT_EQ(take(bp_trans_stream_read(s, back.data(), 5, &count)).text, "");
  EXPECT_EQ(back.substr(0, 5), data.substr(7, 5));
  EXPECT_EQ(take(bp_trans_stream_close(s, nullptr)).text, "");
  bp_trans_stream_destroy(s, nullptr);
  s = nullptr;
  // The server ends its streams before it serves the next request.
  EXPECT_EQ(take(bp_trans_transaction_finish(c.tr)).code, 0);
  EXPECT_EQ(store_.open_streams(), 0);
}

// One connection reads a long BLOB, then shorter ones: each read gets its
// own BLOB's bytes and nothing of an earlier stream's, whatever buffers
// the server keeps between them.
TEST_P(StreamBlobLoopback, LaterStreamsGetOnlyTheirOwnBytes) {
  Connection c(frame_, log_.get());
  ASSERT_EQ(c.start(), "");
  // The lengths fall on both sides of kPiece: 1053576, 5, 70000 and 1048575 bytes. The longest
  // comes first, so leftovers in a reused buffer would show up in the shorter reads after it.
  std::vector<std::string> blobs = {std::string(1048576 + 5000, '\0'), "short", std::string(70000, '\0'),
                                    std::string(1048576 - 1, '\0')};
  // Adding b shifts the alphabet for each BLOB, so the generated BLOBs differ at every index and
  // bytes of an earlier one cannot pass for the right ones.
  for (size_t b = 0; b < blobs.size(); ++b)
    for (size_t i = 0; i < blobs[b].size(); ++i)
      if (b != 1) blobs[b][i] = static_cast<char>('a' + (i * 7 + b) % 26);
  for (const std::string& data : blobs) {
    const std::string tag = store_.put(data);
    bp_trans_stream* s = nullptr;
    ASSERT_EQ(open(c, tag, &s).text, "");
    // The fill character occurs in none of the BLOBs and the buffer is longer than each of them,
    // so any byte past the count that is no longer '#' was written by mistake.
    std::string back(2 * 1048576, '#');
    uint64_t count = 0;
    EXPECT_EQ(take(bp_trans_stream_read(s, back.data(), back.size(), &count)).text, "");
    EXPECT_EQ(count, data.size());
    EXPECT_TRUE(back.substr(0, data.size()) == data) << data.size();
    EXPECT_EQ(back.find_first_not_of('#', data.size()), std::string::npos) << data.size();
    EXPECT_EQ(take(bp_trans_stream_close(s, nullptr)).text, "");
    bp_trans_stream_destroy(s, nullptr);
  }
  EXPECT_EQ(take(bp_trans_transaction_finish(c.tr)).code, 0);
}

TEST_P(StreamBlobLoopback, RefusalsLeaveTheSessionUsable) {
  Connection c(frame_, log_.get());
  ASSERT_EQ(c.start(), "");
  bp_trans_stream* s = nullptr;
  // An unknown tag fails the create with the server's error.
  auto unknown = open(c, std::string(kWidth, '\x5a'), &s);
  EXPECT_EQ(unknown.code, 5);
  EXPECT_EQ(unknown.text, "BLOB is not in the revireraz.");
  EXPECT_EQ(s, nullptr);

  // Without TAG_AND_FINISH the tag waits for the close; the stream goes on.
  bp_server_features* old = bp_server_features_for_version(nullptr, version_make(1, 3, 0, 0), "BP_SERVER_FEATURES_BNP4");
  ASSERT_EQ(create(c, &s, old).text, "");
  EXPECT_EQ(take(bp_trans_stream_write(s, "abc", 3)).text, "");
  uint8_t tag[kWidth];
  // The refusal comes from the feature set given at creation and leaves the stream open, so "def"
  // still lands behind "abc" in the stored BLOB.
  EXPECT_EQ(take(bp_trans_stream_get_tag(s, tag)).code, 7);
  EXPECT_EQ(take(bp_trans_stream_write(s, "def", 3)).text, "");
  EXPECT_EQ(take(bp_trans_stream_close(s, tag)).text, "");
  EXPECT_EQ(store_.get(std::string(tag, tag + kWidth)), "abcdef");
  bp_trans_stream_destroy(s, nullptr);
  s = nullptr;
  bp_server_features_destroy(old);

  // Abort cancels the store; nothing is kept.
  const size_t blobs = store_.blob_count();
  ASSERT_EQ(create(c, &s).text, "");
  EXPECT_EQ(take(bp_trans_stream_write(s, "lost", 4)).text, "");
  EXPECT_EQ(take(bp_trans_stream_abort(s)).text, "");
  EXPECT_TRUE(bp_trans_stream_is_closed(s));
  bp_trans_stream_destroy(s, nullptr);
  s = nullptr;

  // A store error surfaces at the next exchange that waits, or at the
  // close (whether or not the server's end arrived before it).
  for (bool at_close : {false, true}) {
    // Armed before the store begins. The write itself reports success because it has no reply;
    // code 11 can reach the client only in a later exchange.
    store_.fail_next_write(11);
    ASSERT_EQ(create(c, &s).text, "");
    EXPECT_EQ(take(bp_trans_stream_write(s, "xyz", 3)).text, "");
    // The pause gives the server's end of transaction time to arrive before the close is sent. The
    // other pass leaves that order open, and both have to report the same error.
    if (at_close) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto failed = take(at_close ? bp_trans_stream_close(s, tag) : bp_trans_stream_get_tag(s, tag));
    EXPECT_EQ(failed.code, 11);
    EXPECT_EQ(failed.text, "The store could not take the data.");
    EXPECT_TRUE(bp_trans_stream_is_closed(s));
    bp_trans_stream_destroy(s, nullptr);
    s = nullptr;
  }

  // The server ends its streams before it serves the next request.
  EXPECT_EQ(take(bp_trans_transaction_finish(c.tr)).code, 0);
  EXPECT_EQ(store_.open_streams(), 0);
  EXPECT_EQ(store_.cancelled(), 3);  // the aborted and the two failed stores
  EXPECT_EQ(store_.blob_count(), blobs);
}

TEST_P(StreamBlobLoopback, AClientThatEndsAfterTheRequestLosesTheConnection) {
  Connection c(frame_, log_.get());
  ASSERT_EQ(c.start(), "");
  // The request of a store, and at once the client's end of transaction:
  // the server logs, answers with its end of transaction only, cancels the
  // half-made store and drops the connection.
  EXPECT_EQ(take(tr_write_string_eoc_e(c.tr, 0, "StreamBLOB")).text, "");
  EXPECT_EQ(take(tr_write_string_eoc_e(c.tr, 1, "CreateBLOB")).text, "");
  EXPECT_EQ(take(tr_write_string_eoc_e(c.tr, 2, "WriteOnly")).text, "");
  EXPECT_EQ(take(tr_write_string_eoc_e(c.tr, 3, "DontCheckData")).text, "");
  EXPECT_EQ(take(tr_write_u16_e(c.tr, 4, 0)).text, "");
  EXPECT_EQ(take(tr_send_eot_e(c.tr)).text, "");
  EXPECT_EQ(take(tr_wait_for_eot_e(c.tr)).text, "");
  EXPECT_EQ(tr_bytes_available(c.tr, 0), 0u);
  // Waiting for the server thread makes the log and the store's counters final before they are
  // checked.
  c.join();
  EXPECT_TRUE(log_.contains("The transaction was aborted by the client."));
  EXPECT_EQ(store_.cancelled(), 1);
  EXPECT_EQ(store_.open_streams(), 0);
  // The stream then finds the connection gone.
  EXPECT_EQ(take(tr_end_e(c.tr)).text, "");
  bp_trans_stream* next = nullptr;
  Result result = create(c, &next);
  std::string big(4 << 20, 'x');
  // Creating the stream and the first writes can still succeed, since sent bytes may only sit in
  // buffers. Up to 16 writes of 4 MiB, 64 MiB in all, force the loss to show.
  for (int i = 0; i < 16 && result.code == 0; ++i) result = take(bp_trans_stream_write(next, big.data(), big.size()));
  EXPECT_EQ(result.code, 10021);
  EXPECT_NE(result.text.find("Network connection lost."), std::string::npos);
  // The stream is null when the create already failed; otherwise the failed write has closed it
  // and it only needs freeing.
  if (next) {
    EXPECT_TRUE(bp_trans_stream_is_closed(next));
    bp_trans_stream_destroy(next, nullptr);
  }
}

// What one BNP4 store did: blocklets offered to the server, blocklets it asked for, and the bytes
// the client sent from creation to the tag.
struct Bnp4Outcome {
  Result result;
  std::string tag;
  uint64_t offered = 0, requested = 0, wire = 0;
};

// A BNP4 store of data in 64 KiB writes, as the daemon's store does.
Bnp4Outcome bnp4_store(Connection& c, const std::string& data, bv_log* log) {
  Bnp4Outcome out;
  const uint64_t before = c.sent();
  bp_bnp4_client* client = nullptr;
  error_stack* es = bp_bnp4_client_create(c.tr, c.settings, bv_compress_set_add(0, BV_COMPRESS_LZJB), 0, false, false, false, 0,
                                          log, BP_BNP4_CLIENT_INITIAL_BUFFER, &client);
  // The end is tested after the write, so empty data still sends one write of 0 bytes marked as
  // the finish. For 65536 bytes the single full write is also the last; 3 MiB + 777 bytes take 48
  // full writes and one of 777.
  for (size_t at = 0; es == nullptr;) {
    const size_t n = std::min<size_t>(65536, data.size() - at);
    const bool last = at + n == data.size();
    es = bp_bnp4_client_write(client, data.data() + at, n, last ? BP_BNP4_WRITE_FINISH : BP_BNP4_WRITE_DATA);
    at += n;
    if (last) break;
  }
  uint8_t tag[32];
  uint64_t width = 0;
  if (es == nullptr) es = bp_bnp4_client_get_tag(client, tag, &width);
  if (es == nullptr) out.tag.assign(tag, tag + width);
  // The client is null if its creation failed. The counts are taken before it is destroyed, even
  // when a later step failed.
  if (client != nullptr) {
    out.offered = bp_bnp4_client_get_counts(client).blocklets_offered;
    out.requested = bp_bnp4_client_get_counts(client).blocklets_requested;
    bp_bnp4_client_destroy(client);
  }
  out.result = take(es);
  out.wire = c.sent() - before;
  return out;
}

TEST_P(StreamBlobLoopback, Bnp4StoresThroughTheTransactionsSession) {
  bp_settings_t* pool_settings = bp_settings_create();
  vvtest::pool_double_fill_settings(pool_settings);
  vvtest::FakeBnp4Pool pool(pool_settings);
  // Atomic because the callback counts on the server's thread while the test reads the value on
  // its own.
  std::atomic<int> sessions{0};
  vvtest::pool_double_set_bnp4([&] {
    ++sessions;
    return pool.session();
  });
  std::string data(3 * 1048576 + 777, '\0');
  // A generator with a fixed start gives repeatable bytes with no evident repetition, so the first
  // store should find no blocklet it already has and link compression gains little.
  uint32_t x = 12345;
  for (char& ch : data) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  // Declared after the pool and the counter, so it is destroyed first, and its server thread has
  // ended before the objects the callback refers to go away.
  Connection c(frame_, log_.get());
  ASSERT_EQ(c.start(), "");
  Bnp4Outcome first = bnp4_store(c, data, log_.get());
  ASSERT_EQ(first.result.text, "");
  EXPECT_EQ(first.tag.size(), kWidth);
  vvtest::Bytes back;
  ASSERT_TRUE(pool.read_blob(vvtest::Bytes(first.tag.begin(), first.tag.end()), &back));
  EXPECT_TRUE(back == vvtest::Bytes(data.begin(), data.end()));
  EXPECT_GT(first.requested, 0u);
  EXPECT_EQ(first.requested, first.offered);  // nothing was stored before
  // Half the data's size is a loose lower bound that has to hold with link compression as well as
  // without.
  EXPECT_GT(first.wire, data.size() / 2);

  // The same bytes again in the same transaction: every blocklet matched,
  // the same tag, hardly anything on the wire.
  Bnp4Outcome again = bnp4_store(c, data, log_.get());
  ASSERT_EQ(again.result.text, "");
  EXPECT_EQ(again.tag, first.tag);
  EXPECT_EQ(again.requested, 0u);
  // 3146505 / 100 leaves about 31 KB, room for describing the blocklets but not for sending their
  // contents again.
  EXPECT_LT(again.wire, data.size() / 100);
  EXPECT_EQ(sessions, 1);  // one target session per transaction
  EXPECT_EQ(take(bp_trans_transaction_finish(c.tr)).code, 0);

  // A new transaction gets a session of its own; a small file and an empty
  // one store and read back.
  EXPECT_EQ(take(bp_trans_transaction_start(c.tr)).code, 0);
  // The empty string goes through the single finishing write of bnp4_store and must still yield a
  // tag that reads back as nothing.
  for (const std::string& small : {std::string("hello, world\n"), std::string()}) {
    Bnp4Outcome stored = bnp4_store(c, small, log_.get());
    ASSERT_EQ(stored.result.text, "") << small.size();
    ASSERT_TRUE(pool.read_blob(vvtest::Bytes(stored.tag.begin(), stored.tag.end()), &back)) << small.size();
    EXPECT_EQ(std::string(back.begin(), back.end()), small);
  }
  EXPECT_EQ(sessions, 2);
  EXPECT_EQ(take(bp_trans_transaction_finish(c.tr)).code, 0);
}

TEST_P(StreamBlobLoopback, Bnp4WithoutATargetSessionIsCancelledAndLogged) {
  Connection c(frame_, log_.get());
  ASSERT_EQ(c.start(), "");
  // This test installs no source of BNP4 sessions, so the server half has no target. The client
  // gets the code of a cancelled store, while the reason is found in the server's log.
  Bnp4Outcome refused = bnp4_store(c, "data", log_.get());
  EXPECT_EQ(refused.result.code, 10017);
  EXPECT_TRUE(log_.contains("Revireraz feature is not supported."));
  // The session goes on.
  EXPECT_EQ(take(bp_trans_ping(c.tr)).code, 0);
  EXPECT_EQ(take(bp_trans_transaction_finish(c.tr)).code, 0);
}

// Connections of one server store from one client segment at once: the
// server's segment table is shared by their threads, each takes and drops
// its reference, and the releases tell who still holds it.
TEST_P(StreamBlobLoopback, ConnectionsShareOneSegment) {
  rope* key = rope_create_from_text("");
  ASSERT_EQ(take(bv_shared_memory_create("bp_loopback_shared", 65536, 0600, BV_SHM_POSIX, key)).text, "");
  bv_shared_memory* mine = nullptr;
  ASSERT_EQ(take(bv_shared_memory_attach(key, BV_SHM_POSIX, BV_SHM_READ_WRITE, &mine)).text, "");
  auto* bytes = static_cast<uint8_t*>(bv_shared_memory_address(mine));
  // The pattern repeats every 256 bytes, and the offsets 0, 1000, 2000 and 3000 leave 0, 232, 208
  // and 184 modulo 256. Each connection therefore stores different bytes, and a mix-up between
  // them would be noticed.
  for (uint32_t i = 0; i < 65536; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const std::string name = rope_data_const(key);
  constexpr int kConnections = 4;
  std::atomic<int> stored{0};
  std::vector<std::thread> clients;
  for (int n = 0; n < kConnections; ++n) {
    // n is captured by value because the loop goes on changing it while the threads start. A
    // failed ASSERT leaves only this lambda, and the missing increment then shows in the final
    // count.
    clients.emplace_back([&, n] {
      Connection c(frame_, log_.get());
      ASSERT_EQ(c.start(), "");
      bp_trans_stream* s = nullptr;
      ASSERT_EQ(create(c, &s).text, "");
      for (int i = 0; i < 16; ++i)
        ASSERT_EQ(take(bp_trans_stream_write_shared(s, name.c_str(), BV_SHM_POSIX, 1000 * n, 4096)).text, "");
      const Result released = take(bp_trans_stream_release_segment(s, name.c_str()));
      // Which result comes depends on timing: 0 when this call released the segment, 10019 while
      // another connection still uses it, 50005 when the server no longer has it.
      EXPECT_TRUE(released.code == 0 || released.code == 10019 || released.code == 50005) << released.text;
      uint8_t tag[kWidth];
      EXPECT_EQ(take(bp_trans_stream_close(s, tag)).text, "");
      bp_trans_stream_destroy(s, nullptr);
      std::string expected;
      // Every connection wrote the same 4096-byte slice 16 times, so the stored BLOB is 65536
      // bytes of that slice repeated.
      for (int i = 0; i < 16; ++i) expected.append(reinterpret_cast<const char*>(bytes) + 1000 * n, 4096);
      if (store_.get(std::string(reinterpret_cast<const char*>(tag), kWidth)) == expected) ++stored;
    });
  }
  // Each connection lives inside its lambda, so after these joins the server threads are finished
  // too and the segment can be removed and unmapped.
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(stored.load(), kConnections);
  EXPECT_EQ(take(bv_shared_memory_remove(mine)).text, "");
  EXPECT_EQ(take(bv_shared_memory_detach(mine)).text, "");
  bv_shared_memory_destroy(mine);
  rope_destroy(key);
}

// Runs every test of the fixture with both compression words, and uses the word as the suffix of
// the test's name.
INSTANTIATE_TEST_SUITE_P(LinkCompression, StreamBlobLoopback, ::testing::Values("None", "LZJB"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
