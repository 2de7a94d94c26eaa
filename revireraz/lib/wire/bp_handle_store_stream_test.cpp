// The store stream handle on its three roads: the pool's store (the
// in-memory stand-in), StreamBLOB against the server half over a loopback
// transaction pair, and BNP4 against the target with the engine stand-in.
// Every store is read back through the stand-in that kept it.
#include "revireraz/lib/wire/bp_handle_store_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/bv_compress_set.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/version.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_bnp4_server.h"
#include "revireraz/lib/wire/bp_retrieve_test_util.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_serve.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/blob_stream_double.h"
#include "tests/fakes/bnp4_fakes.h"

namespace {

using bnp4test::Bytes;
using bnp4test::take;
using bnp4test::TransactionPair;
using bnp4test::waiting;

constexpr uint32_t kWidth = 16;  // MD5-wide tags, as the settings below give

// GoogleTest runs SetUp once, before the first test, so each test body and the threads it starts
// find the C library initialised.
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { bnp4test::init(); }
};
// Registered during static initialisation because an environment has to be added before
// RUN_ALL_TESTS starts. GoogleTest takes ownership of the object, so nothing here deletes it; the
// pointer exists just to give the call a place to run.
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

using bpwire::pattern;

bp_server_features* features(const char* names) {
  return bp_server_features_for_version(nullptr, version_make(1, 10, 2, 0), names);
}

// The literals join into one list, so a new name needs its own comma. The tag-and-finish entry is
// what lets a StreamBLOB store give its tag early; the test with a BNP4-only set shows the
// opposite.
constexpr const char* kAll =
    "BP_SERVER_FEATURES_TAG_AND_FINISH,BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS,"
    "BP_SERVER_FEATURES_BNP4";

// Owns the raw handle, so a failed ASSERT, which returns from the test at once, still destroys it.
// An unfinished BLOB is then abandoned, and the error of destroying is dropped because the test
// has already had its say.
struct Handle {
  bp_store_stream_handle* h = nullptr;
  ~Handle() {
    if (h) (void)take(bp_handle_store_stream_destroy(h, nullptr));
  }
};

// The tag is binary and may hold zero bytes, so the length is given explicitly instead of stopping
// at a terminator.
std::string tag_text(const uint8_t* tag) { return std::string(reinterpret_cast<const char*>(tag), kWidth); }

// ---- The pool's store ------------------------------------------------------

TEST(StoreStreamLocal, WritesSeeksAndRangesReachTheStoreInOrder) {
  vvtest::MemoryBlobStore store(kWidth);
  const std::string source = "0123456789abcdefghij";
  const std::string source_tag = store.put(source);
  // Declared after the store, so it is destroyed before it: the stream inside the handle borrows
  // the store.
  Handle handle;
  ASSERT_EQ(take(bp_handle_store_stream_create_local(&store, kWidth, nullptr, {}, {}, false, nullptr, &handle.h)).text,
            "");
  EXPECT_TRUE(bp_handle_store_stream_can_tag(handle.h));
  EXPECT_EQ(bp_handle_store_stream_get_bnp_version(handle.h), 0);
  ASSERT_EQ(take(bp_handle_store_stream_write(handle.h, nullptr, "hello world", 11, false)).text, "");
  // Moves back into bytes already written. The next five bytes replace "world" at positions 6 to
  // 10, so the length stays 11 and the position ends at 11 again.
  ASSERT_EQ(take(bp_handle_store_stream_seek(handle.h, nullptr, 6)).text, "");
  ASSERT_EQ(take(bp_handle_store_stream_write(handle.h, nullptr, "WORLD", 5, false)).text, "");
  uint64_t taken = 0;
  // Starts as true so that the check below proves the call wrote the answer.
  bool corrupt = true;
  // Bytes 10 to 13 of the source are "abcd". They are appended at position 11, which brings both
  // position and length to 15.
  ASSERT_EQ(take(bp_handle_store_stream_add_range(handle.h, nullptr,
                                                  reinterpret_cast<const uint8_t*>(source_tag.data()), kWidth, false,
                                                  10, 4, &taken, &corrupt))
                .text,
            "");
  EXPECT_EQ(taken, 4u);
  EXPECT_FALSE(corrupt);
  uint64_t position = 0, length = 0;
  EXPECT_EQ(take(bp_handle_store_stream_tell(handle.h, &position)).text, "");
  EXPECT_EQ(take(bp_handle_store_stream_get_length(handle.h, &length)).text, "");
  EXPECT_EQ(position, 15u);
  EXPECT_EQ(length, 15u);
  // The carried bytes and the new ones all go to the pool's store.
  ASSERT_EQ(take(bp_handle_store_stream_write_at(handle.h, nullptr, "xyz", 1, 2, false, &taken)).text, "");
  EXPECT_EQ(taken, 3u);
  uint8_t early[kWidth], tag[kWidth];
  // Taking the tag leaves the stream open. Nothing is written between this call and finish, so
  // both must give the same tag.
  ASSERT_EQ(take(bp_handle_store_stream_tag(handle.h, nullptr, early)).text, "");
  ASSERT_EQ(take(bp_handle_store_stream_finish(handle.h, nullptr, tag)).text, "");
  const std::string expected = "hello WORLDabcdxyz";
  EXPECT_EQ(store.get(tag_text(tag)), expected);
  EXPECT_EQ(tag_text(early), tag_text(tag));
  EXPECT_TRUE(bp_handle_store_stream_is_done(handle.h));
  // The write with a carry arrives as a single write of 3. Tell and get_length leave no event, so
  // the list shows just the calls that change the store or ask for its tag.
  const std::vector<std::string> events = {"create", "write 11", "seek 6", "write 5", "range 4", "write 3", "tag",
                                           "finish"};
  EXPECT_EQ(store.events(), events);
}

TEST(StoreStreamLocal, RefusalsAndFailuresOfThePoolsStore) {
  vvtest::MemoryBlobStore store(kWidth);
  Handle handle;
  // The one local test that passes colocated as true, to see it come back from the handle.
  ASSERT_EQ(take(bp_handle_store_stream_create_local(&store, kWidth, nullptr, {}, {}, true, nullptr, &handle.h)).text,
            "");
  EXPECT_TRUE(bp_handle_store_stream_is_colocated(handle.h));
  bp_link_statistics link;
  auto f = take(bp_handle_store_stream_get_link_statistics(handle.h, &link));
  EXPECT_EQ(f.code, 10000);
  EXPECT_EQ(f.text, "Link statistics are only available on remote stores.");
  f = take(bp_handle_store_stream_write_shared(handle.h, nullptr, "seg", 1, 0, 10));
  EXPECT_EQ(f.code, 7);
  EXPECT_NE(f.text.find("7EA3F829"), std::string::npos);
  EXPECT_NE(f.text.find("The shared memory interface is not supported in local mode."), std::string::npos);
  f = take(bp_handle_store_stream_release_segment(handle.h, "seg"));
  EXPECT_NE(f.text.find("D3F35864"), std::string::npos);
  // Makes the next write fail with code 11, which must pass through the handle unchanged.
  store.fail_next_write(11);
  EXPECT_EQ(take(bp_handle_store_stream_write(handle.h, nullptr, "abc", 3, false)).code, 11);
  // Cancelling still succeeds after a failed write, and it must reach the pool's store exactly
  // once.
  EXPECT_EQ(take(bp_handle_store_stream_cancel(handle.h, nullptr)).text, "");
  EXPECT_TRUE(bp_handle_store_stream_is_done(handle.h));
  EXPECT_EQ(store.cancelled(), 1);
  EXPECT_EQ(store.blob_count(), 0u);
}

TEST(StoreStreamLocal, AFailedCreateLeavesNothing) {
  vvtest::MemoryBlobStore store(kWidth);
  store.fail_next_create(10016);
  bp_store_stream_handle* h = nullptr;
  // A raw pointer is used here instead of the owning struct because the create is expected to
  // leave it null, with no stream open in the store.
  EXPECT_EQ(take(bp_handle_store_stream_create_local(&store, kWidth, nullptr, {}, {}, false, nullptr, &h)).code, 10016);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(store.open_streams(), 0);
}

// ---- Remote: StreamBLOB and BNP4 over a loopback pair ----------------------

class StoreStreamRemote : public ::testing::Test {
 protected:
  // Both ends get the same channel count before a server half starts or a handle sends its
  // request.
  void SetUp() override {
    tr_set_channel_count(pair_.client, 32);
    tr_set_channel_count(pair_.server, 32);
    settings_ = vvtest::Bnp4PoolSettings();
    all_ = features(kAll);
  }
  // The order matters. The handle goes first because destroying it may still use the connection;
  // the join then waits for the server half; the features and settings go last because the handle
  // borrows them.
  void TearDown() override {
    handle_.reset();
    pair_.join();
    bp_server_features_destroy(all_);
    bp_settings_destroy(settings_);
  }
  // Describes a session that agreed on bnp_version; whether BNP is used also depends on the flag
  // given to create. All pointers are borrowed, so a test that passes its own feature set must
  // keep it until the handle is reset.
  bp_store_remote remote(int32_t bnp_version, const bp_server_features* set) {
    bp_store_remote r;
    r.connection = pair_.client;
    r.features = set;
    r.server_settings = settings_;
    r.compression_set = bv_compress_set_add(0, BV_COMPRESS_LZJB);
    r.bnp_version = bnp_version;
    return r;
  }
  // The StreamBLOB server half after the command word.
  void serve_stream_blob(vvtest::MemoryBlobStore* store) {
    // The command word has to be taken off channel 0 first, since the serving function starts with
    // what follows it. Comparing as hex makes a mismatch readable in the test output.
    pair_.serve([this, store](bv_transact* tr) {
      EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
      EXPECT_EQ(bnp4test::to_hex(waiting(tr, 0)), bnp4test::to_hex(Bytes{'S', 't', 'r', 'e', 'a', 'm', 'B', 'L', 'O', 'B'}));
      result_ = bp_trans_stream_serve(tr, log_.get(), store, kWidth, 0);
    });
  }
  // The BNP4 target after the command word.
  void serve_bnp4(vvtest::FakeBnp4Pool* pool) {
    // The session is made inside the served function, so it lives exactly until the target has
    // finished with this store.
    pair_.serve([this, pool](bv_transact* tr) {
      auto session = pool->session();
      EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
      EXPECT_EQ(bnp4test::to_hex(waiting(tr, 0)),
                bnp4test::to_hex(Bytes{'B', 'N', 'P', '4', 'S', 'e', 'r', 'v', 'e', 'r'}));
      result_ = bp_bnp4_server_accept(session.get(), tr, log_.get());
    });
  }
  // Any previous handle is destroyed when the new holder is assigned, before the request for the
  // new store goes out. On failure the holder exists but its pointer stays null, which the refusal
  // test checks through h().
  error_stack* create(const bp_store_remote& r, bool bnp, const bp_store_flags& flags = {}) {
    handle_ = std::make_unique<Handle>();
    return bp_handle_store_stream_create_remote(r, client_log_.get(), {}, flags, false, false, bnp, &handle_->h);
  }
  // Usable only between create and handle_.reset(); after the reset there is no holder to look
  // into.
  bp_store_stream_handle* h() { return handle_->h; }

  TransactionPair pair_;
  bp_settings_t* settings_ = nullptr;
  bp_server_features* all_ = nullptr;
  std::unique_ptr<Handle> handle_;
  bpwire::CapturedLog log_;
  bpwire::CapturedLog client_log_;
  // Written by the server half and meaningful after pair_.join(). It starts at -1, so a 0 shows
  // that the server half ran to its end and succeeded.
  std::atomic<int> result_{-1};
};

TEST_F(StoreStreamRemote, BnpOnAVersionZeroSessionStoresByStreamBlob) {
  vvtest::MemoryBlobStore store(kWidth);
  serve_stream_blob(&store);
  // Read before the handle is made, because the actual counters cover the opening request too.
  const uint64_t sent_before = cs_get_bytes_sent(tr_get_clientsv(pair_.client));
  // BNP is asked for, but the session agreed on version 0, so the create falls back to StreamBLOB
  // instead of failing.
  ASSERT_EQ(take(create(remote(0, all_), true)).text, "");
  EXPECT_EQ(bp_handle_store_stream_get_bnp_version(h()), 0);
  EXPECT_TRUE(bp_handle_store_stream_can_tag(h()));
  const std::string data = pattern(300000, 1);
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, data.data(), 100000, false)).text, "");
  uint64_t taken = 0;
  ASSERT_EQ(take(bp_handle_store_stream_write_at(h(), nullptr, data.data() + 100000, 0, 200000, false, &taken)).text,
            "");
  EXPECT_EQ(taken, 200000u);
  // A remote stream keeps no carry: handing it one is refused.
  EXPECT_EQ(take(bp_handle_store_stream_write_at(h(), nullptr, data.data(), 1, 1, false, &taken)).code, 10000);
  // Five bytes from position 5 are overwritten, so the position ends at 10 while the length stays
  // at 300000.
  ASSERT_EQ(take(bp_handle_store_stream_seek(h(), nullptr, 5)).text, "");
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, "#####", 5, false)).text, "");
  uint64_t position = 0, length = 0;
  EXPECT_EQ(take(bp_handle_store_stream_tell(h(), &position)).text, "");
  EXPECT_EQ(take(bp_handle_store_stream_get_length(h(), &length)).text, "");
  EXPECT_EQ(position, 10u);
  EXPECT_EQ(length, 300000u);
  uint8_t early[kWidth], tag[kWidth];
  ASSERT_EQ(take(bp_handle_store_stream_tag(h(), nullptr, early)).text, "");
  ASSERT_EQ(take(bp_handle_store_stream_finish(h(), nullptr, tag)).text, "");
  std::string expected = data;
  expected.replace(5, 5, "#####");
  EXPECT_EQ(store.get(tag_text(tag)), expected);
  EXPECT_EQ(tag_text(early), tag_text(tag));
  bp_link_statistics link;
  ASSERT_EQ(take(bp_handle_store_stream_get_link_statistics(h(), &link)).text, "");
  // 100000 + 200000 + 5 = 300005: the overwritten bytes count again although the BLOB is 300000
  // long, and the two bytes of the refused write do not count.
  EXPECT_EQ(link.virtual_sent, 300005u);
  EXPECT_EQ(link.virtual_received, 0u);
  // Exact equality holds because nothing else uses this connection while the handle is open.
  EXPECT_EQ(link.actual_sent, cs_get_bytes_sent(tr_get_clientsv(pair_.client)) - sent_before);
  EXPECT_GT(link.actual_sent, 300005u);
  EXPECT_GT(link.actual_received, 0u);
  bp_statistics_operation_t op;
  bp_statistics_operation_init(&op);
  EXPECT_EQ(take(bp_handle_store_stream_get_operation_statistics(h(), &op)).text, "");
  EXPECT_TRUE(op.valid);
  EXPECT_TRUE(bp_handle_store_stream_is_done(h()));
  // The handle is destroyed first and the server half joined next; until then result_ may still be
  // -1.
  handle_.reset();
  pair_.join();
  EXPECT_EQ(result_, 0);
}

TEST_F(StoreStreamRemote, CancelZeroesTheVirtualCountersButNotTheActualOnes) {
  vvtest::MemoryBlobStore store(kWidth);
  serve_stream_blob(&store);
  ASSERT_EQ(take(create(remote(4, all_), false)).text, "");  // no BNP asked: StreamBLOB
  EXPECT_EQ(bp_handle_store_stream_get_bnp_version(h()), 0);
  const std::string data = pattern(70000, 2);
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, data.data(), data.size(), false)).text, "");
  EXPECT_EQ(take(bp_handle_store_stream_cancel(h(), nullptr)).text, "");
  bp_link_statistics link;
  ASSERT_EQ(take(bp_handle_store_stream_get_link_statistics(h(), &link)).text, "");
  EXPECT_EQ(link.virtual_sent, 0u);
  // The 70000 bytes had already crossed the connection, so cancelling cannot take them off the
  // actual counter.
  EXPECT_GT(link.actual_sent, data.size());
  EXPECT_TRUE(bp_handle_store_stream_is_done(h()));
  handle_.reset();
  pair_.join();
  EXPECT_EQ(result_, 0);
  // Looked at after the join, since the server half is what cancels in the store.
  EXPECT_EQ(store.cancelled(), 1);
  EXPECT_EQ(store.blob_count(), 0u);
}

TEST_F(StoreStreamRemote, WithoutTagAndFinishTheTagComesOnlyWithFinish) {
  vvtest::MemoryBlobStore store(kWidth);
  // Leaves out tag-and-finish. The set is borrowed by the handle, so it is destroyed at the end,
  // after the reset and the join.
  bp_server_features* none = features("BP_SERVER_FEATURES_BNP4");
  serve_stream_blob(&store);
  ASSERT_EQ(take(create(remote(0, none), false)).text, "");
  EXPECT_FALSE(bp_handle_store_stream_can_tag(h()));
  uint8_t tag[kWidth];
  // The refusal leaves the stream usable: the write and the finish that follow succeed.
  EXPECT_EQ(take(bp_handle_store_stream_tag(h(), nullptr, tag)).code, 7);
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, "abc", 3, false)).text, "");
  ASSERT_EQ(take(bp_handle_store_stream_finish(h(), nullptr, tag)).text, "");
  EXPECT_EQ(store.get(tag_text(tag)), "abc");
  handle_.reset();
  pair_.join();
  bp_server_features_destroy(none);
}

TEST_F(StoreStreamRemote, AStoreErrorOfTheServerEndsTheStream) {
  vvtest::MemoryBlobStore store(kWidth);
  store.fail_next_write(10016);
  serve_stream_blob(&store);
  ASSERT_EQ(take(create(remote(0, all_), false)).text, "");
  // Succeeds here although the store will fail: the data is only handed to the connection, and the
  // server's error comes back when finish waits for the reply.
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, "abc", 3, false)).text, "");
  uint8_t tag[kWidth];
  EXPECT_EQ(take(bp_handle_store_stream_finish(h(), nullptr, tag)).code, 10016);
  EXPECT_TRUE(bp_handle_store_stream_is_done(h()));
  handle_.reset();
  pair_.join();
  EXPECT_EQ(store.blob_count(), 0u);
  EXPECT_EQ(store.open_streams(), 0);
}

TEST_F(StoreStreamRemote, ALostConnectionClosesTheStream) {
  // A separate pair, because the peer destroys its own end, which the fixture's pair still needs
  // at tear-down.
  bv::trtest::StreamPair link;
  bv_transact* client = tr_create(link.client);
  tr_set_channel_count(client, 32);
  std::thread peer([&] {
    // Each thread that uses the library sets up its own exception state first and takes it down
    // last.
    bv_thread_exception_state_create();
    bv_transact* tr = tr_create(link.server);
    tr_set_channel_count(tr, 32);
    EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
    // The server goes away in the middle of the store.
    tr_destroy(tr);
    cs_destroy(link.server);
    // The object is gone, so the pointer is cleared to keep the pair from holding a dangling one.
    link.server = nullptr;
    bv_thread_exception_state_destroy();
  });
  bp_store_remote r = remote(0, all_);
  r.connection = client;
  ASSERT_EQ(take(create(r, false)).text, "");
  // The request waits in the client until it pushes: the peer must read it
  // before it goes away.
  ASSERT_EQ(take(tr_push_e(client)).text, "");
  // After the join the far end is certainly closed, so the 4 MiB write below meets a lost
  // connection and does not race with the closing.
  peer.join();
  const std::string data = pattern(4 << 20, 3);
  error_stack* es = bp_handle_store_stream_write(h(), nullptr, data.data(), data.size(), false);
  uint8_t tag[kWidth];
  // The loss may show in the write or not until finish. Finish is called only when the write gave
  // no error, so there is a single error stack to take.
  if (es == nullptr) es = bp_handle_store_stream_finish(h(), nullptr, tag);
  EXPECT_EQ(take(es).code, 10021);
  EXPECT_TRUE(bp_handle_store_stream_is_done(h()));
  // The handle borrows the client transaction, so it has to go before tr_destroy.
  handle_.reset();
  tr_destroy(client);
}

TEST_F(StoreStreamRemote, BnpOnAVersionFourSessionNegotiatesBlocklets) {
  // The target gets settings from the same function as the client's, so both sides cut and
  // compress by the same values.
  vvtest::FakeBnp4Pool pool(vvtest::Bnp4PoolSettings());
  serve_bnp4(&pool);
  const uint64_t sent_before = cs_get_bytes_sent(tr_get_clientsv(pair_.client));
  ASSERT_EQ(take(create(remote(4, all_), true)).text, "");
  EXPECT_EQ(bp_handle_store_stream_get_bnp_version(h()), 4);
  // Seek, tell and shared memory are not offered by a BNP store.
  auto f = take(bp_handle_store_stream_seek(h(), nullptr, 0));
  EXPECT_EQ(f.code, 7);
  EXPECT_NE(f.text.find("46BB6CEF"), std::string::npos);
  EXPECT_NE(f.text.find("Seeking in a BNP store is not supported."), std::string::npos);
  // A value other than 0, to prove that the refused tell still writes its output.
  uint64_t position = 99;
  f = take(bp_handle_store_stream_tell(h(), &position));
  EXPECT_NE(f.text.find("2A511D20"), std::string::npos);
  EXPECT_NE(f.text.find("The tell operation is not supported in a BNP store."), std::string::npos);
  EXPECT_EQ(position, 0u);
  f = take(bp_handle_store_stream_write_shared(h(), nullptr, "seg", 1, 0, 1));
  EXPECT_NE(f.text.find("0012AE66"), std::string::npos);
  EXPECT_NE(f.text.find("The shared memory interface is not supported in a BNP store."), std::string::npos);
  f = take(bp_handle_store_stream_release_segment(h(), "seg"));
  EXPECT_NE(f.text.find("7CE3658A"), std::string::npos);

  const std::string data = pattern(200000, 4);
  // The pieces are 123456, 0 and 76544 bytes, 200000 together. The empty write in the middle must
  // not end the stream; the last flag on the third one does.
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, data.data(), 123456, false)).text, "");
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, data.data() + 123456, 0, false)).text, "");
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, data.data() + 123456, data.size() - 123456, true)).text,
            "");
  uint64_t length = 0;
  EXPECT_EQ(take(bp_handle_store_stream_get_length(h(), &length)).text, "");
  EXPECT_EQ(length, data.size());
  uint8_t tag[kWidth];
  ASSERT_EQ(take(bp_handle_store_stream_finish(h(), nullptr, tag)).text, "");
  Bytes stored;
  // The target holds blocklets, so the BLOB is put together again from its tag and compared with
  // the source bytes.
  ASSERT_TRUE(pool.read_blob(Bytes(tag, tag + kWidth), &stored));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), data);
  bp_link_statistics link;
  ASSERT_EQ(take(bp_handle_store_stream_get_link_statistics(h(), &link)).text, "");
  EXPECT_EQ(link.virtual_sent, data.size());
  EXPECT_EQ(link.actual_sent, cs_get_bytes_sent(tr_get_clientsv(pair_.client)) - sent_before);
  EXPECT_GT(link.actual_received, 0u);
  handle_.reset();
  pair_.join();
  EXPECT_EQ(result_, 0);
}

TEST_F(StoreStreamRemote, BnpTagBeforeFinishAndCancel) {
  vvtest::FakeBnp4Pool pool(vvtest::Bnp4PoolSettings());
  serve_bnp4(&pool);
  ASSERT_EQ(take(create(remote(4, all_), true)).text, "");
  const std::string data = pattern(50000, 5);
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, data.data(), data.size(), false)).text, "");
  EXPECT_EQ(take(bp_handle_store_stream_cancel(h(), nullptr)).text, "");
  EXPECT_TRUE(bp_handle_store_stream_is_done(h()));
  bp_link_statistics link;
  ASSERT_EQ(take(bp_handle_store_stream_get_link_statistics(h(), &link)).text, "");
  EXPECT_EQ(link.virtual_sent, 0u);
  handle_.reset();
  // The first server half must have returned before another is started on the same pair. The
  // second store then shows that a cancelled BNP4 store leaves the connection usable.
  pair_.join();

  serve_bnp4(&pool);
  ASSERT_EQ(take(create(remote(4, all_), true)).text, "");
  ASSERT_EQ(take(bp_handle_store_stream_write(h(), nullptr, data.data(), data.size(), false)).text, "");
  uint8_t early[kWidth], tag[kWidth];
  ASSERT_EQ(take(bp_handle_store_stream_tag(h(), nullptr, early)).text, "");
  ASSERT_EQ(take(bp_handle_store_stream_finish(h(), nullptr, tag)).text, "");
  EXPECT_EQ(tag_text(early), tag_text(tag));
  Bytes stored;
  ASSERT_TRUE(pool.read_blob(Bytes(tag, tag + kWidth), &stored));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), data);
  handle_.reset();
  pair_.join();
}

TEST_F(StoreStreamRemote, BnpRefusesFlagsItCannotHonourBeforeSendingAnything) {
  struct Case {
    const char* name;
    bp_store_flags flags;
    const char* text;
  };
  // Each set of flags differs from the defaults in one field, so each case can trip one check
  // alone.
  bp_store_flags check, dedupe, references;
  check.check_data = 1;
  dedupe.skip_deduplication = 1;
  references.reference_count = 2;
  const Case cases[] = {
      {"check data", check, "Cannot specify both BNP and check data."},
      {"skip de-duplication", dedupe, "Cannot specify both BNP and skip de-dupe."},
      {"reference count 2", references, "BNP currently does not support this feature."},
  };
  // No server half is started in this test. The unchanged byte count at the end shows that all
  // three refusals came before the request was sent.
  const uint64_t sent_before = cs_get_bytes_sent(tr_get_clientsv(pair_.client));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = take(create(remote(4, all_), true, c.flags));
    EXPECT_EQ(f.code, 10000);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(h(), nullptr);
  }
  EXPECT_EQ(cs_get_bytes_sent(tr_get_clientsv(pair_.client)), sent_before);
}

}  // namespace
