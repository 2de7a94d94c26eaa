// The file store over real files: whole files, ranges, "-" through a pipe,
// buffers too small for the carry reserve, failures while storing; on the
// pool's store (the in-memory stand-in) and over loopback by StreamBLOB and
// BNP4. Each store is read back through the stand-in that kept it.
#include "revireraz/lib/wire/bp_handle_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "lib_brisvane_c/bv_compress_set.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/version.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_bnp4_server.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_retrieve_test_util.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_serve.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/blob_stream_double.h"
#include "tests/fakes/bnp4_fakes.h"
#include "tests/fakes/pool_double.h"

namespace {

using bnp4test::Bytes;
using bnp4test::take;
using bnp4test::TransactionPair;
using bnp4test::waiting;

// Sizes the tag buffers in this file, and the session test asserts that the pool's width agrees
// with it.
constexpr uint32_t kWidth = 16;
constexpr int64_t kStoreBuffer = 4 << 20;  // two buffers of 2 MiB for filter kind 1

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { bnp4test::init(); }
};
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

using bpwire::pattern;

// Gives a fresh settings object that the caller owns. Only the store buffer size (36) and the
// maximum (4) vary between tests, because the buffer and carry reserve are worked out from these
// two.
bp_settings_t* settings(int64_t store_buffer = kStoreBuffer, int64_t maximum = 32768) {
  bp_settings_t* s = bp_settings_create();
  bp_settings_set_int(s, 1, 5);
  bp_settings_set_int(s, 2, 8192);
  bp_settings_set_int(s, 3, 16384);
  bp_settings_set_int(s, 4, maximum);
  bp_settings_set_int(s, 5, BV_COMPRESS_LZJB);
  bp_settings_set_int(s, 6, 0);
  bp_settings_set_int(s, 7, 1);
  bp_settings_set_int(s, 36, store_buffer);
  return s;
}

// Frees the settings when the test leaves its scope, also through a failed ASSERT. It must not be
// copied, as both copies would destroy the same object.
struct Settings {
  explicit Settings(int64_t store_buffer = kStoreBuffer, int64_t maximum = 32768)
      : s(settings(store_buffer, maximum)) {}
  ~Settings() { bp_settings_destroy(s); }
  bp_settings_t* s;
};

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/vv_store_file_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is on disk before any test opens the path.
    std::ofstream(path_, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A length of 0 means up to the end of the file, and the path "-" means standard input.
bp_handle_file_description describe(const std::string& path, uint64_t offset = 0, uint64_t length = 0) {
  bp_handle_file_description d;
  d.path = path;
  d.start_offset = offset;
  d.length = length;
  return d;
}

// What one store gave back. streams_made counts how often the store stream was asked for, so a 0
// shows that the failure came before any store was begun.
struct Outcome {
  bnp4test::Failure failure;
  std::string tag;
  uint64_t stored = 0;
  bp_link_statistics link;
  bp_statistics_operation_t operation;
  int streams_made = 0;
};

// A file store on the pool's store.
Outcome store_locally(vvtest::MemoryBlobStore* store, const bp_handle_file_description& file,
                      const bp_settings_t* s) {
  Outcome o;
  // Zeroed so that the tag copied below is defined even when the store fails and leaves it
  // untouched.
  uint8_t tag[kWidth] = {};
  bp_statistics_operation_init(&o.operation);
  // The file store asks for its stream through this callback, so the same reading code runs over a
  // local or a remote store. The link statistics are null because a local store has none.
  o.failure = take(bp_handle_store_file_with(
      s, nullptr, file, 1,
      [&](bp_store_stream_handle** out) {
        ++o.streams_made;
        return bp_handle_store_stream_create_local(store, kWidth, nullptr, {}, {}, false, nullptr, out);
      },
      tag, &o.stored, nullptr, &o.operation));
  o.tag.assign(reinterpret_cast<char*>(tag), kWidth);
  return o;
}

TEST(StoreFileSizes, BufferAndReserveFollowTheSettings) {
  struct Case {
    int64_t store_buffer;
    int64_t maximum;
    uint32_t alignment;
    uint32_t filter_kind;
    uint64_t buffer;
    uint64_t reserve;
  };
  // Half (kind 1) or a third (other kinds) of StoreBufferSize, rounded up
  // to 2 MiB; the reserve is 3 L - 38, or L below 20.
  const Case cases[] = {
      {4 << 20, 32768, 0, 1, 2097152, 98266},
      {4 << 20, 32768, 4096, 1, 2097152, 98304},
      {5 << 20, 32768, 0, 1, 4194304, 98266},
      {6 << 20, 32768, 0, 3, 2097152, 98266},
      {(6 << 20) + 3, 32768, 0, 4, 4194304, 98266},
      {4 << 20, 16, 0, 1, 2097152, 16},
      {4 << 20, 20, 512, 1, 2097152, 512},
      {0, 32768, 0, 1, 0, 98266},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.store_buffer << " " << c.maximum << " " << c.alignment << " "
                                    << c.filter_kind);
    // The values are passed through a real settings object, so the reading of the settings is
    // tested along with the arithmetic.
    Settings s(c.store_buffer, c.maximum);
    uint64_t buffer = 0, reserve = 0;
    bp_handle_store_file_sizes(s.s, c.alignment, c.filter_kind, &buffer, &reserve);
    EXPECT_EQ(buffer, c.buffer);
    EXPECT_EQ(reserve, c.reserve);
  }
}

TEST(StoreFileLocal, WholeFilesAndRangesReadBack) {
  // 5 MB spans three rounds of 2 MiB less the reserve.
  const std::string content = pattern(5000000, 1);
  TempFile file(content);
  Settings s;
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t length;
    std::string expected;
  };
  // The single-piece range ends exactly where a round does, so no short read follows to mark the
  // end. The range past the end starts 1000 bytes before it, so 1000 of the 5000 bytes asked for
  // are stored.
  const Case cases[] = {
      {"whole file", 0, 0, content},
      {"from an offset to the end", 1000, 0, content.substr(1000)},
      {"a range across rounds", 12345, 3000000, content.substr(12345, 3000000)},
      {"a range of one piece exactly", 0, 2097152 - 98266, content.substr(0, 2097152 - 98266)},
      {"a range past the end stores the rest", 4999000, 5000, content.substr(4999000)},
      {"one byte", 77, 1, content.substr(77, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so neither BLOBs nor open streams of an earlier case can hide a
    // failure.
    vvtest::MemoryBlobStore store(kWidth);
    const Outcome o = store_locally(&store, describe(file.path(), c.offset, c.length), s.s);
    ASSERT_EQ(o.failure.text, "");
    EXPECT_EQ(o.stored, c.expected.size());
    EXPECT_EQ(store.get(o.tag), c.expected);
    EXPECT_TRUE(o.operation.valid);
    EXPECT_EQ(store.open_streams(), 0);
  }
}

TEST(StoreFileLocal, AnEmptyFileIsAnEmptyBlob) {
  TempFile file("");
  Settings s;
  vvtest::MemoryBlobStore store(kWidth);
  const Outcome o = store_locally(&store, describe(file.path()), s.s);
  ASSERT_EQ(o.failure.text, "");
  EXPECT_EQ(o.stored, 0u);
  // Asks for the tag itself, so the test does not rest on what get answers for a tag it does not
  // know.
  EXPECT_TRUE(store.has(o.tag));
  EXPECT_EQ(store.get(o.tag), "");
}

TEST(StoreFileLocal, TheConsoleIsReadThroughAPipe) {
  const std::string content = pattern(3000000, 2);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Keeps the real standard input, which the test replaces with the read end of the pipe and puts
  // back at the end.
  const int saved = dup(0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  // Descriptor 0 now refers to the same read end, so the first descriptor is no longer needed.
  close(fds[0]);
  // The writer needs its own thread: 3000000 bytes do not fit in a pipe by default, so writing
  // them before the store starts reading would block for good.
  std::thread writer([&] {
    // Small pieces: the reader sees many short reads before the end.
    for (size_t at = 0; at < content.size(); at += 4093) {
      const size_t n = std::min<size_t>(4093, content.size() - at);
      ASSERT_EQ(write(fds[1], content.data() + at, n), static_cast<ssize_t>(n));
    }
    // Closing the only write end is what gives the reader its end of file; a pipe has no length to
    // go by.
    close(fds[1]);
  });
  Settings s;
  vvtest::MemoryBlobStore store(kWidth);
  const Outcome o = store_locally(&store, describe("-"), s.s);
  writer.join();
  // Restores standard input for the tests that run after this one in the same process.
  dup2(saved, 0);
  close(saved);
  ASSERT_EQ(o.failure.text, "");
  EXPECT_EQ(o.stored, content.size());
  EXPECT_EQ(store.get(o.tag), content);
}

TEST(StoreFileLocal, FailuresAreReportedWithTheFileAndLeaveNothingOpen) {
  const std::string content = pattern(300000, 3);
  TempFile file(content);
  Settings s;
  {
    SCOPED_TRACE("a store buffer smaller than the reserve fails before anything is opened");
    // A store buffer of 0 gives read buffers of 0 bytes, below the reserve of 98266. The path does
    // not exist either, so getting code 9 shows that the sizes are checked before the file is
    // opened.
    Settings small(0);
    vvtest::MemoryBlobStore store(kWidth);
    const Outcome o = store_locally(&store, describe("/nonexistent/file"), small.s);
    EXPECT_EQ(o.failure.code, 9);
    EXPECT_EQ(o.failure.text,
              "The store buffer size setting is too small.\n-\nError storing file \"/nonexistent/file\".");
    EXPECT_EQ(o.streams_made, 0);
  }
  {
    SCOPED_TRACE("a missing file");
    vvtest::MemoryBlobStore store(kWidth);
    const Outcome o = store_locally(&store, describe("/nonexistent/file"), s.s);
    // The code for a missing file comes from the system, so the test asks only that there is one.
    EXPECT_NE(o.failure.code, 0);
    EXPECT_NE(o.failure.text.find("Error storing file \"/nonexistent/file\"."), std::string::npos);
    // The file is opened before the stream is asked for, so a bad path starts no BLOB.
    EXPECT_EQ(o.streams_made, 0);
  }
  {
    SCOPED_TRACE("the store fails a write: the BLOB is cancelled");
    vvtest::MemoryBlobStore store(kWidth);
    // The store's code 10016 must survive while the message naming the file is added to it.
    store.fail_next_write(10016);
    const Outcome o = store_locally(&store, describe(file.path()), s.s);
    EXPECT_EQ(o.failure.code, 10016);
    EXPECT_NE(o.failure.text.find("Error storing file \"" + file.path() + "\"."), std::string::npos);
    EXPECT_EQ(store.cancelled(), 1);
    EXPECT_EQ(store.blob_count(), 0u);
    EXPECT_EQ(store.open_streams(), 0);
  }
  {
    SCOPED_TRACE("an offset past the end stores an empty BLOB");
    vvtest::MemoryBlobStore store(kWidth);
    // The file has 300000 bytes, so nothing is left at offset 400000. This counts as an empty
    // BLOB, not as an error, even though 10 bytes were asked for.
    const Outcome o = store_locally(&store, describe(file.path(), 400000, 10), s.s);
    EXPECT_EQ(o.failure.text, "");
    EXPECT_EQ(o.stored, 0u);
    EXPECT_EQ(store.get(o.tag), "");
  }
}

// ---- Over loopback ---------------------------------------------------------

class StoreFileRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    tr_set_channel_count(pair_.client, 32);
    tr_set_channel_count(pair_.server, 32);
    features_ = bp_server_features_for_version(nullptr, version_make(1, 10, 2, 0),
                                               "BP_SERVER_FEATURES_TAG_AND_FINISH,BP_SERVER_FEATURES_BNP4,"
                                               "BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS");
  }
  // The server half may still be running when a test fails early, so it is joined before the
  // features go. There is no handle to drop here, because store() keeps none in the fixture.
  void TearDown() override {
    pair_.join();
    bp_server_features_destroy(features_);
  }
  // BNP is asked for each time, so bnp_version alone picks the road: 0 gives StreamBLOB, 4 gives
  // BNP4. The server half must have been started for the same road.
  Outcome store(const std::string& path, int32_t bnp_version) {
    Outcome o;
    bp_store_remote r;
    r.connection = pair_.client;
    r.features = features_;
    r.server_settings = settings_.s;
    r.compression_set = bv_compress_set_add(0, BV_COMPRESS_LZJB);
    r.bnp_version = bnp_version;
    uint8_t tag[kWidth] = {};
    bp_statistics_operation_init(&o.operation);
    o.failure = take(bp_handle_store_file_with(
        settings_.s, log_.get(), describe(path), 1,
        [&](bp_store_stream_handle** out) {
          ++o.streams_made;
          return bp_handle_store_stream_create_remote(r, log_.get(), {}, {}, false, false, true, out);
        },
        tag, &o.stored, &o.link, &o.operation));
    o.tag.assign(reinterpret_cast<char*>(tag), kWidth);
    return o;
  }

  TransactionPair pair_;
  Settings settings_;
  bp_server_features* features_ = nullptr;
  bpwire::CapturedLog log_;
};

TEST_F(StoreFileRemote, ByStreamBlob) {
  const std::string content = pattern(4500000, 4);
  TempFile file(content);
  vvtest::MemoryBlobStore blobs(kWidth);
  // Starts at -1 so that a 0 after the join shows the server half ran and succeeded.
  std::atomic<int> result{-1};
  pair_.serve([&](bv_transact* tr) {
    EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
    (void)waiting(tr, 0);
    result = bp_trans_stream_serve(tr, nullptr, &blobs, kWidth, 0);
  });
  const Outcome o = store(file.path(), 0);
  // The store and the result belong to the server half until it has returned, so they are looked
  // at only after this.
  pair_.join();
  ASSERT_EQ(o.failure.text, "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(blobs.get(o.tag), content);
  EXPECT_EQ(o.link.virtual_sent, content.size());
  // Link compression is left at 0, and the request and commands cross the connection besides the
  // content.
  EXPECT_GT(o.link.actual_sent, content.size());
  EXPECT_TRUE(o.operation.valid);
  EXPECT_TRUE(log_.contains("Storing file \"" + file.path() + "\"."));
}

TEST_F(StoreFileRemote, FailuresMidStreamAreReportedAndLeaveNothingOpen) {
  const std::string content = pattern(4500000, 6);
  TempFile file(content);
  {
    SCOPED_TRACE("the server's store fails after the first MiB");
    vvtest::MemoryBlobStore blobs(kWidth);
    // The failure happens on the server while the client may still be reading and sending the
    // file. The code has to travel back and end the store with the same 10016.
    blobs.fail_next_write(10016);
    pair_.serve([&](bv_transact* tr) {
      EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
      (void)waiting(tr, 0);
      (void)bp_trans_stream_serve(tr, nullptr, &blobs, kWidth, 0);
    });
    const Outcome o = store(file.path(), 0);
    pair_.join();
    EXPECT_EQ(o.failure.code, 10016) << o.failure.text;
    EXPECT_NE(o.failure.text.find("Error storing file \"" + file.path() + "\"."), std::string::npos);
    EXPECT_EQ(blobs.blob_count(), 0u);
    EXPECT_EQ(blobs.open_streams(), 0);
  }
}

TEST(StoreFileLostConnection, TheReaderStopsAndTheErrorNamesTheFile) {
  const std::string content = pattern(4500000, 7);
  TempFile file(content);
  Settings s;
  bp_server_features* features = bp_server_features_for_version(nullptr, version_make(1, 10, 2, 0),
                                                                "BP_SERVER_FEATURES_TAG_AND_FINISH");
  // A pair of its own, because the peer destroys the server end in the middle of the store.
  bv::trtest::StreamPair link;
  bv_transact* client = tr_create(link.client);
  tr_set_channel_count(client, 32);
  // Runs alongside the store, unlike a peer joined beforehand: the connection must break while the
  // file of 4500000 bytes is being read and sent.
  std::thread peer([&] {
    bv_thread_exception_state_create();
    bv_transact* tr = tr_create(link.server);
    tr_set_channel_count(tr, 32);
    EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
    // The server goes away once the store has begun.
    (void)bnp4test::receive(tr, 8, 100000);
    // The transaction works over the connection, so it is destroyed before it.
    tr_destroy(tr);
    cs_destroy(link.server);
    link.server = nullptr;
    bv_thread_exception_state_destroy();
  });
  bp_store_remote r;
  r.connection = client;
  r.features = features;
  r.server_settings = s.s;
  uint8_t tag[kWidth];
  uint64_t stored = 0;
  // Left unset because the store fails and the test does not read it.
  bp_statistics_operation_t operation;
  const auto failure = take(bp_handle_store_file_with(
      s.s, nullptr, describe(file.path()), 1,
      [&](bp_store_stream_handle** out) {
        return bp_handle_store_stream_create_remote(r, nullptr, {}, {}, false, false, false, out);
      },
      tag, &stored, nullptr, &operation));
  // The peer uses link by reference, so it has to be finished before the checks and before link
  // goes out of scope.
  peer.join();
  EXPECT_EQ(failure.code, 10021) << failure.text;
  EXPECT_NE(failure.text.find("Error storing file \"" + file.path() + "\"."), std::string::npos);
  // By now the file store has returned, and with it the last use of the client transaction.
  tr_destroy(client);
  bp_server_features_destroy(features);
}

TEST_F(StoreFileRemote, ByBnp4) {
  const std::string content = pattern(4500000, 5);
  TempFile file(content);
  // Built from the same default values as the fixture's settings, so the target and the client
  // agree on how the content is cut.
  vvtest::FakeBnp4Pool pool(settings());
  std::atomic<int> result{-1};
  bpwire::CapturedLog target_log;
  pair_.serve([&](bv_transact* tr) {
    auto session = pool.session();
    EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
    (void)waiting(tr, 0);
    result = bp_bnp4_server_accept(session.get(), tr, target_log.get());
  });
  const Outcome o = store(file.path(), 4);
  pair_.join();
  ASSERT_EQ(o.failure.text, "");
  EXPECT_EQ(result, 0);
  Bytes stored;
  // The target keeps blocklets, so the content is rebuilt from the tag before it is compared.
  ASSERT_TRUE(pool.read_blob(Bytes(o.tag.begin(), o.tag.end()), &stored));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), content);
  EXPECT_EQ(o.link.virtual_sent, content.size());
}

}  // namespace

namespace {

// Through a local session of a pool: the stream comes from the pool's
// BLOB streams (the stand-in's), whatever BNP asked for.
TEST(StoreFileSession, ALocalSessionStoresThroughThePoolsStreams) {
  char dir[] = "/tmp/vv_store_local_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  vvtest::MemoryBlobStore blobs(kWidth);
  vvtest::pool_double_reset();
  vvtest::pool_double_install();
  vvtest::pool_double_set_streams(&blobs);
  // A switch for the whole process, turned off again at the end so that other tests see the usual
  // state.
  bp_revireraz_allow_local(true);
  bpwire::CapturedLog log;
  bp_handle* handle = bp_handle_create_local();
  ASSERT_EQ(take(bp_handle_establish_local(handle, (std::string(dir) + "/").c_str())).text, "");
  ASSERT_EQ(take(bp_handle_open(handle, BP_OPEN_RECOVER_BACKGROUND, 0, log.get())).text, "");
  bp_session_handle* session = nullptr;
  ASSERT_EQ(take(bp_session_handle_create(handle, log.get(), &session)).text, "");
  // An ASSERT and not an EXPECT: the store writes a tag of the session's width into a buffer of
  // kWidth bytes, so the test must stop if they differ.
  ASSERT_EQ(bp_session_handle_get_tag_width(session), kWidth);

  const std::string content = pattern(3000000, 6);
  TempFile file(content);
  bp_store_options options;
  // A value that can be told from the default; the check on last_options below shows that the
  // options reach the pool's store.
  options.filter_kind = 3;
  uint8_t tag[kWidth] = {};
  uint64_t stored = 0;
  bp_link_statistics link;
  // Filled beforehand to prove that a local store sets the link statistics to zero and does not
  // just leave them alone.
  link.virtual_sent = 99;
  bp_statistics_operation_t operation;
  EXPECT_EQ(take(bp_handle_store_file(session, log.get(), describe(file.path()), options, {}, false, false, true,
                                      nullptr, tag, &stored, &link, &operation))
                .text,
            "");
  EXPECT_EQ(stored, content.size());
  EXPECT_EQ(blobs.get(std::string(reinterpret_cast<char*>(tag), kWidth)), content);
  EXPECT_EQ(blobs.last_options().filter_kind, 3);
  EXPECT_EQ(link.virtual_sent, 0u);  // no link statistics on a local store
  EXPECT_TRUE(operation.valid);

  // The second half makes a stream directly with BNP asked for and gets version 0, since a local
  // session goes to the pool. It is destroyed without being finished, which abandons the BLOB.
  bp_store_stream_handle* h = nullptr;
  ASSERT_EQ(take(bp_handle_store_stream_create(session, log.get(), {}, {}, false, false, true, nullptr, &h)).text, "");
  EXPECT_EQ(bp_handle_store_stream_get_bnp_version(h), 0);
  EXPECT_EQ(take(bp_handle_store_stream_destroy(h, log.get())).text, "");

  // The session belongs to the open handle, so it ends first; the handle is then closed, and only
  // after that destroyed.
  EXPECT_EQ(take(bp_session_handle_destroy(session, log.get())).text, "");
  EXPECT_EQ(take(bp_handle_close(handle, true, false, log.get())).text, "");
  bp_handle_destroy(handle);
  vvtest::pool_double_set_streams(nullptr);
  vvtest::pool_double_uninstall();
  bp_revireraz_allow_local(false);
  // Counts the abandoned stream as well: destroying it must have closed it in the store.
  EXPECT_EQ(blobs.open_streams(), 0);
  // Removes the directory only if it is empty; the result is ignored because it has no bearing on
  // the test.
  rmdir(dir);
}

}  // namespace
