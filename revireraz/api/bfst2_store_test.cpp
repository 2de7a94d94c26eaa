// Stores of the interface against the blob-store server loop in this
// process, with the stand-in pool lines and the in-memory BLOB streams
// behind it: the data path's call order, the state rules, memory, file and
// tag buffers, whole-file stores and the refusals that come before any
// data moves. Every stored BLOB is read back from the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/server_test_util.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_objects_i.h"
#include "revireraz/api/bfst2_test_util.h"
#include "revireraz/lib/wire/bp_loop_server_test_util.h"
#include "revireraz/lib/wire/bp_retrieve_test_util.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/blob_stream_double.h"
#include "tests/fakes/pool_double.h"

namespace {

using bfst2test::call;
using bfst2test::Outcome;

constexpr uint32_t kWidth = 16;  // MD5 under the pool's default tag algorithm

using bpwire::pattern;

// Holds a file with exactly the given bytes for as long as the object lives. The tests hand its
// path to the interface, so the object must outlive the calls and buffers that use that path.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp writes the unique name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/vv_bfst2_store_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    // The content goes in through the path and not through fd. The stream is a temporary that
    // closes at the end of this statement, so the bytes are flushed before any test opens the
    // file.
    std::ofstream(path_, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// A tag of the handle's width, freed with the object.
struct Tag {
  // The tag must have the width the pool uses, since tag calls compare the two widths;
  // ATagBufferOfAnotherWidthIsRefused shows what a different one gets.
  Tag() { EXPECT_EQ(bfst2_tag_create(&tag, kWidth, nullptr), 0u); }
  ~Tag() { (void)bfst2_tag_destroy(tag, nullptr); }
  // Byte 0 of a tag is its length, so the digest begins one byte in.
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(tag) + 1, kWidth); }
  // Copies exactly kWidth bytes and leaves the length byte alone. The string must hold at least
  // that many.
  void set(const std::string& b) { std::memcpy(reinterpret_cast<char*>(tag) + 1, b.data(), kWidth); }
  _bfst2_tag_t* tag = nullptr;
};

// An interface buffer that starts with nothing attached; the test then attaches memory, a file or
// a tag to it. The tests declare the data before the buffer, so the data is destroyed after it.
struct Buffer {
  Buffer() { EXPECT_EQ(bfst2_buffer_create(0, &b, nullptr), 0u); }
  ~Buffer() { (void)bfst2_buffer_destroy(b, 0, nullptr); }
  uint64_t position() const {
    uint64_t p = 0;
    EXPECT_EQ(bfst2_buffer_tell(b, 0, &p, nullptr), 0u);
    return p;
  }
  _bfst2_buffer_t* b = nullptr;
};

class Bfst2StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(bfst2_initialize("bfst2_store_test", nullptr), 0u); }
  static void TearDownTestSuite() {
    char* text = nullptr;
    EXPECT_EQ(bfst2_finalize(&text), 0u) << (text ? text : "");
  }
  void SetUp() override {
    vvtest::pool_double_reset();
    vvtest::pool_double_install();
    vvtest::pool_double_set_streams(&blobs_);
    server_ = std::make_unique<bpwire::LoopServer>(log_.get());
    ASSERT_EQ(bfst2_credential_create_password(BFST2_SECURITY_METHOD_SHA_AES, "pw", 0, &credential_, nullptr), 0u);
    ASSERT_EQ(bfst2_handle_create_remote_with_credential("127.0.0.1", server_->port(), 0, "ost", credential_, 0,
                                                         &handle_, nullptr),
              0u);
    // The order is fixed: connect, open, create the session, start it. TearDown undoes the steps
    // in reverse.
    ASSERT_EQ(call([&](char** t) { return bfst2_connect(handle_, 0, t); }), (Outcome{0, ""}));
    ASSERT_EQ(call([&](char** t) { return bfst2_open(handle_, 0, t); }), (Outcome{0, ""}));
    ASSERT_EQ(bfst2_session_create(handle_, 0, &session_, nullptr), 0u);
    ASSERT_EQ(bfst2_session_start(session_, 0, nullptr), 0u);
  }
  void TearDown() override {
    // A test may leave its store idle, started, cancelled or in error. Finish brings it back to a
    // state that destroy accepts, and its result is ignored because an idle store answers that it
    // was not started. Destroy itself must then succeed.
    if (store_ != nullptr) {
      (void)bfst2_store_finish(store_, 0, nullptr);
      EXPECT_EQ(call([&](char** t) { return bfst2_store_destroy(store_, 0, t); }), (Outcome{0, ""}));
    }
    EXPECT_EQ(call([&](char** t) { return bfst2_session_finish(session_, 0, t); }), (Outcome{0, ""}));
    EXPECT_EQ(bfst2_session_destroy(session_, 0, nullptr), 0u);
    EXPECT_EQ(bfst2_close(handle_, 0, nullptr), 0u);
    EXPECT_EQ(bfst2_disconnect(handle_, 0, nullptr), 0u);
    EXPECT_EQ(bfst2_handle_destroy(handle_, 0, nullptr), 0u);
    EXPECT_EQ(bfst2_credential_destroy(credential_, 0, nullptr), 0u);
    // The server goes before the streams are detached, so it cannot ask for a stream that is no
    // longer there.
    server_.reset();
    vvtest::pool_double_set_streams(nullptr);
    vvtest::pool_double_uninstall();
    // Checked last, when the server is gone: a stream still open here was neither finished nor
    // cancelled.
    EXPECT_EQ(blobs_.open_streams(), 0);
  }
  int32_t session_state() {
    // Starts at -1 so that a failed call cannot pass for one of the states the tests expect, 2
    // while a store exists and 1 after it is destroyed.
    int32_t state = -1;
    EXPECT_EQ(bfst2_session_get_state(session_, &state, 0, nullptr), 0u);
    return state;
  }
  // ASSERT_EQ in a helper leaves only the helper. After a failure the test runs on with store_
  // null, and its later steps fail as well.
  void create() { ASSERT_EQ(call([&](char** t) { return bfst2_store_create(session_, 0, &store_, t); }), (Outcome{0, ""})); }
  // This wrapper and those below return the code together with the error text, so one comparison
  // with an Outcome checks both. Success is {0, ""}.
  Outcome start(bfst2_flags_t flags = 0) {
    return call([&](char** t) { return bfst2_store_start(store_, flags, t); });
  }
  // A length of 0 stands for everything from the buffer's position to its end.
  Outcome store(Buffer& buffer, uint64_t length, bfst2_flags_t flags = 0) {
    return call([&](char** t) { return bfst2_store_buffer(store_, buffer.b, length, flags, t); });
  }
  Outcome tag(Tag& t) {
    return call([&](char** text) { return bfst2_store_tag(store_, 0, t.tag, text); });
  }
  Outcome finish() { return call([&](char** t) { return bfst2_store_finish(store_, 0, t); }); }
  _bfst2_link_stat_t link() {
    _bfst2_link_stat_t l{};
    EXPECT_EQ(call([&](char** t) { return bfst2_store_get_link_statistics(store_, 0, &l, t); }), (Outcome{0, ""}));
    return l;
  }

  vvtest::MemoryBlobStore blobs_{kWidth};
  // Declared before server_, which is built on it, so the log is destroyed after the server.
  bpwire::CapturedLog log_;
  std::unique_ptr<bpwire::LoopServer> server_;
  _bfst2_credential_t* credential_ = nullptr;
  _bfst2_handle_t* handle_ = nullptr;
  _bfst2_session_t* session_ = nullptr;
  _bfst2_store_t* store_ = nullptr;
};

// Runs two complete stores through one store object, in the order start, write, tag, finish. The
// second round shows that nothing from the first is carried over into the data, the tag or the
// counters.
TEST_F(Bfst2StoreTest, TheDataPathsOrderStoresAndReadsBack) {
  create();
  EXPECT_EQ(session_state(), 2);
  const std::string data = pattern(1000000, 1);
  Buffer memory;
  ASSERT_EQ(bfst2_buffer_attach_memory(memory.b, const_cast<char*>(data.data()), data.size(), 0, nullptr), 0u);
  Tag first, second;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Round 0 writes 300000 bytes and then the remaining 700000. Round 1 writes only the first
    // 300000, so its BLOB is shorter and must get another tag.
    const std::string expected = round == 0 ? data : data.substr(0, 300000);
    ASSERT_EQ(start(BFST2_FLAG_FILTER_METADATA | BFST2_FLAG_SKIP_COMPACTION), (Outcome{0, ""}));
    // Round 0 leaves the buffer at 300000. Without this seek round 1 would store bytes 300000 to
    // 599999 and the comparison with expected would fail.
    ASSERT_EQ(bfst2_buffer_seek(memory.b, 0, 0, nullptr), 0u);
    ASSERT_EQ(store(memory, 300000), (Outcome{0, ""}));
    EXPECT_EQ(memory.position(), 300000u);
    if (round == 0) {
      // Length 0 stores the rest and leaves the position where it was.
      ASSERT_EQ(store(memory, 0), (Outcome{0, ""}));
      EXPECT_EQ(memory.position(), 300000u);
    }
    // Each round has its own tag object, because the first tag is read again in round 1 and both
    // are compared at the end.
    Tag& t = round == 0 ? first : second;
    ASSERT_EQ(tag(t), (Outcome{0, ""}));
    if (round == 1) {
      // The first BLOB's tag stays readable until the second finish.
      EXPECT_EQ(blobs_.get(first.bytes()), data);
    }
    // The counter is complete before finish and starts anew with each store: round 1 expects
    // 300000 and not 1300000.
    EXPECT_EQ(link().virtual_tx, expected.size());
    ASSERT_EQ(finish(), (Outcome{0, ""}));
    _bfst2_operation_statistics_t op{};
    EXPECT_EQ(call([&](char** text) { return bfst2_store_get_operation_statistics(store_, 0, &op, text); }),
              (Outcome{0, ""}));
    EXPECT_EQ(op.input, expected.size());
    const _bfst2_link_stat_t l = link();
    EXPECT_EQ(l.virtual_tx, expected.size());
    EXPECT_EQ(l.virtual_rx, 0u);
    // The actual counters cover what went over the connection, requests and replies included. They
    // are therefore checked only against a lower bound, while the virtual ones must match exactly.
    EXPECT_GT(l.actual_tx, expected.size());
    EXPECT_GT(l.actual_rx, 0u);
    EXPECT_EQ(blobs_.get(t.bytes()), expected);
    // After finish the tag is the one of the BLOB just finished.
    Tag again;
    EXPECT_EQ(tag(again), (Outcome{0, ""}));
    EXPECT_EQ(again.bytes(), t.bytes());
    // Shows that the flags given to start reached the server's side: the metadata filter arrives
    // as filter kind 3 and skip compaction as 1.
    const bp_store_options options = blobs_.last_options();
    EXPECT_EQ(options.filter_kind, 3);
    EXPECT_EQ(blobs_.last_flags().skip_compaction, 1);
  }
  EXPECT_NE(first.bytes(), second.bytes());
  EXPECT_EQ(call([&](char** t) { return bfst2_store_destroy(store_, 0, t); }), (Outcome{0, ""}));
  // The store is already destroyed here. Clearing the pointer keeps TearDown from finishing and
  // destroying it a second time.
  store_ = nullptr;
  EXPECT_EQ(session_state(), 1);
}

// Walks one store object through its states in a fixed sequence: idle, started, cancelled,
// finished, started again, in error, finished. Each step relies on the state the step before it
// left, so steps cannot be moved or dropped on their own.
TEST_F(Bfst2StoreTest, StateRules) {
  create();
  // A second store on the session is refused while the first exists.
  _bfst2_store_t* other = nullptr;
  EXPECT_EQ(call([&](char** t) { return bfst2_store_create(session_, 0, &other, t); }),
            (Outcome{BFST2_ERROR_SESSION, "bfst2_store_create() failed: Session still in operation."}));
  const std::string data = pattern(1000, 2);
  Buffer memory;
  ASSERT_EQ(bfst2_buffer_attach_memory(memory.b, const_cast<char*>(data.data()), data.size(), 0, nullptr), 0u);
  Tag t;
  // Only receives the results of tell and length; this test checks that the calls are allowed, and
  // the next one checks the numbers.
  uint64_t value = 0;
  TempFile file("abc");
  struct Step {
    const char* name;
    // Held as a function so that the whole list can be built before the first call is made.
    std::function<Outcome()> call;
    Outcome expected;
  };
  // The lambdas capture by reference and so act on the same store_, memory and t. A cancelled
  // store and one in error both refuse a tag, but with different codes, and both need a finish
  // before the next start.
  const std::vector<Step> steps = {
      {"finish before start", [&] { return finish(); },
       {BFST2_ERROR_OPERATION_NOT_STARTED, "bfst2_store_finish() failed: Store not started."}},
      {"tag before start", [&] { return tag(t); },
       {BFST2_ERROR_OPERATION_NOT_STARTED, "bfst2_store_tag() failed: Store not started."}},
      {"cancel before start",
       [&] { return call([&](char** x) { return bfst2_store_cancel(store_, 0, x); }); },
       {BFST2_ERROR_OPERATION_NOT_STARTED, "bfst2_store_cancel() failed: Store not started."}},
      {"statistics before start",
       [&] {
         _bfst2_operation_statistics_t op{};
         return call([&](char** x) { return bfst2_store_get_operation_statistics(store_, 0, &op, x); });
       },
       {BFST2_ERROR_OPERATION_NOT_STARTED, "bfst2_store_get_operation_statistics() failed: Store not started."}},
      {"start", [&] { return start(); }, {0, ""}},
      {"start twice", [&] { return start(); },
       {BFST2_ERROR_OPERATION_ALREADY_STARTED, "bfst2_store_start() failed: Store already started."}},
      {"destroy while started", [&] { return call([&](char** x) { return bfst2_store_destroy(store_, 0, x); }); },
       {BFST2_ERROR_OPERATION_IN_USE, "bfst2_store_destroy() failed: Store not finished."}},
      {"file store while started",
       [&] { return call([&](char** x) { return bfst2_store_file(store_, file.path(), nullptr, 512, 0, x); }); },
       {BFST2_ERROR_OPERATION_ALREADY_STARTED, "bfst2_store_file() failed: Store already in operation."}},
      {"write", [&] { return store(memory, 10); }, {0, ""}},
      {"seek", [&] { return call([&](char** x) { return bfst2_store_seek(store_, 2, 0, x); }); }, {0, ""}},
      {"write at 2", [&] { return store(memory, 3); }, {0, ""}},
      {"tell", [&] { return call([&](char** x) { return bfst2_store_tell(store_, 0, &value, x); }); }, {0, ""}},
      {"length", [&] { return call([&](char** x) { return bfst2_store_get_length(store_, 0, &value, x); }); },
       {0, ""}},
      {"cancel", [&] { return call([&](char** x) { return bfst2_store_cancel(store_, 0, x); }); }, {0, ""}},
      {"tag after cancel", [&] { return tag(t); },
       {BFST2_ERROR_CANCELLED, "bfst2_store_tag() failed: Store was cancelled."}},
      {"start after cancel", [&] { return start(); },
       {BFST2_ERROR_OPERATION_IN_USE, "bfst2_store_start_internal() failed: Store not finished."}},
      {"destroy after cancel", [&] { return call([&](char** x) { return bfst2_store_destroy(store_, 0, x); }); },
       {BFST2_ERROR_OPERATION_IN_USE, "bfst2_store_destroy() failed: Store not finished."}},
      {"finish after cancel", [&] { return finish(); }, {0, ""}},
      {"finish twice", [&] { return finish(); },
       {BFST2_ERROR_OPERATION_NOT_STARTED, "bfst2_store_finish() failed: Store not started."}},
      {"start again", [&] { return start(); }, {0, ""}},
      {"a write past the buffer's end", [&] { return store(memory, 1000); },
       {BFST2_ERROR_INVALID_ARGUMENT, "bfst2_store_buffer() failed: Data length exceeds buffer length.\n"}},
      {"buffer after an error", [&] { return store(memory, 1); },
       {BFST2_ERROR_OPERATION_NOT_STARTED, "bfst2_store_buffer() failed: Store not started."}},
      {"tag after an error", [&] { return tag(t); },
       {BFST2_ERROR_OPERATION_IN_ERROR, "bfst2_store_tag() failed: Store in error."}},
      {"finish after an error cancels", [&] { return finish(); }, {0, ""}},
  };
  // The loop goes on after a mismatch. When several steps fail, look at the first, as the later
  // ones may only follow from it.
  for (const Step& s : steps) EXPECT_EQ(s.call(), s.expected) << s.name;
  // The server cancels its half after it answered the abort.
  EXPECT_TRUE(bv::servertest::eventually([&] { return blobs_.cancelled() == 2; }));
  // Neither start became a BLOB: the first was cancelled by the caller, and the second went into
  // error, where finish cancels instead of storing. These are the two cancellations counted above.
  EXPECT_EQ(blobs_.blob_count(), 0u);
  // Only the two good writes moved the buffer, 10 + 3 = 13. The seek to 2 moved the store and not
  // the buffer, and the refused write of 1000 had 987 bytes left to take and moved nothing.
  EXPECT_EQ(memory.position(), 13u);
}

// Overwrites part of a BLOB while it is being written, which shows that the store and the buffer
// each keep a position of their own.
TEST_F(Bfst2StoreTest, SeekTellAndLengthOfAStreamBlobStore) {
  create();
  ASSERT_EQ(start(), (Outcome{0, ""}));
  const std::string data = "0123456789";
  Buffer memory;
  ASSERT_EQ(bfst2_buffer_attach_memory(memory.b, const_cast<char*>(data.data()), data.size(), 0, nullptr), 0u);
  // Writes all ten bytes but leaves the buffer at 0, so the two-byte write below takes "01" and
  // not the end of the data.
  ASSERT_EQ(store(memory, 0), (Outcome{0, ""}));
  ASSERT_EQ(call([&](char** x) { return bfst2_store_seek(store_, 4, 0, x); }), (Outcome{0, ""}));
  ASSERT_EQ(store(memory, 2), (Outcome{0, ""}));
  uint64_t position = 0, length = 0;
  EXPECT_EQ(call([&](char** x) { return bfst2_store_tell(store_, 0, &position, x); }), (Outcome{0, ""}));
  EXPECT_EQ(call([&](char** x) { return bfst2_store_get_length(store_, 0, &length, x); }), (Outcome{0, ""}));
  // The seek to 4 and the two bytes written there give 6. The overwrite lies inside the BLOB, so
  // the length stays 10.
  EXPECT_EQ(position, 6u);
  EXPECT_EQ(length, 10u);
  Tag t;
  ASSERT_EQ(tag(t), (Outcome{0, ""}));
  ASSERT_EQ(finish(), (Outcome{0, ""}));
  // Bytes 4 and 5 are replaced: "0123", then "01", then "6789".
  EXPECT_EQ(blobs_.get(t.bytes()), "0123016789");
}

TEST_F(Bfst2StoreTest, RefusalsBeforeAnyDataMoves) {
  create();
  TempFile file("abc");
  // The cases share one idle store, and the start() after the loop needs it to be idle still. A
  // case added here must therefore not leave the store started.
  const struct {
    const char* name;
    std::function<Outcome()> call;
    Outcome expected;
  } cases[] = {
      {"skip source compression without BNP at start",
       [&] { return start(BFST2_FLAG_SKIP_SOURCE_COMPRESSION); },
       {BFST2_ERROR_INVALID_ARGUMENT,
        "bfst2_store_start_internal failed: Flag BFST2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in "
        "conjunction with BFST2_FLAG_BNP."}},
      {"skip source compression without BNP in a file store",
       [&] {
         return call([&](char** x) {
           return bfst2_store_file(store_, file.path(), nullptr, 512, BFST2_FLAG_SKIP_SOURCE_COMPRESSION, x);
         });
       },
       {BFST2_ERROR_INVALID_ARGUMENT,
        "store_file_internal failed: Flag BFST2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in conjunction "
        "with BFST2_FLAG_BNP."}},
      {"no expected time",
       [&] {
         return call([&](char** x) {
           // This time value is refused before the file is looked at. The values 1 and 12345 in
           // the tests below are instead compared with the file's own time and end in a
           // file-changed error.
           return bfst2_store_file_mtime(store_, file.path(), 0x8000000000000000ULL, nullptr, 512, 0, x);
         });
       },
       {BFST2_ERROR_INVALID_ARGUMENT, "Invalid file_mtime supplied."}},
      {"direct I/O with a block size that is not a multiple of 512",
       [&] {
         return call([&](char** x) {
           // 1000 lies between 512 and 1024, so it is no multiple of 512. The expected text is
           // empty, which means that only the code is compared.
           return bfst2_store_file(store_, file.path(), nullptr, 1000, BFST2_FLAG_DIRECT_IO, x);
         });
       },
       {BFST2_ERROR_INVALID_ARGUMENT, ""}},
      {"a null path",
       [&] { return call([&](char** x) { return bfst2_store_file(store_, nullptr, nullptr, 512, 0, x); }); },
       {BFST2_ERROR_INVALID_ARGUMENT, "bfst2_store_file() failed: Parameter \"file_path_name\" is NULL."}},
      {"reference counts",
       [&] {
         Tag t;
         return call([&](char** x) { return bfst2_store_increment_reference_count(store_, t.tag, 1, 0, x); });
       },
       // The stand-in pool has no parsed store: the server's refusal.
       {BFST2_ERROR_FEATURE_UNSUPPORTED,
        "bfst2_store_increment_reference_count() failed: Revireraz feature is not supported.\n"}},
      {"reading back through a store",
       [&] {
         return call([&](char** x) { return bfst2_store_read_buffer(store_, nullptr, 0, nullptr, nullptr, 0, x); });
       },
       {BFST2_ERROR_FEATURE_UNSUPPORTED, "bfst2_store_read_buffer() failed: Revireraz feature is not supported."}},
      {"a null store",
       [&] { return call([&](char** x) { return bfst2_store_start(nullptr, 0, x); }); },
       {BFST2_ERROR_INVALID_HANDLE, "NULL store context passed."}},
      {"null link statistics",
       [&] { return call([&](char** x) { return bfst2_store_get_link_statistics(store_, 0, nullptr, x); }); },
       {BFST2_ERROR_INVALID_ARGUMENT, "bfst2_store_get_link_statistics() failed: NULL link statistics argument."}},
  };
  for (const auto& c : cases) {
    const Outcome o = c.call();
    EXPECT_EQ(o.code, c.expected.code) << c.name << ": " << o.text;
    // An empty expected text means the case fixes the code alone, not that the call gives no text.
    if (!c.expected.text.empty()) {
      EXPECT_EQ(o.text, c.expected.text) << c.name;
    }
  }
  EXPECT_TRUE(blobs_.events().empty());
  // Link statistics before any store are zero.
  const _bfst2_link_stat_t l = link();
  EXPECT_EQ(l.virtual_tx + l.actual_tx + l.actual_rx, 0u);

  // From here on the store is started, and the refusals must leave it usable. Had the shared
  // memory case put it in error, the file buffer would get "Store not started" instead of the
  // staging message.
  ASSERT_EQ(start(), (Outcome{0, ""}));
  Buffer shared;
  ASSERT_EQ(bfst2_buffer_attach_shared_memory(shared.b, "/vv_segment", 4096, 0, nullptr), 0u);
  EXPECT_EQ(store(shared, 0),
            (Outcome{BFST2_ERROR_INVALID_ARGUMENT,
                     "bfst2_store_buffer() failed: Shared memory buffer type requires colocation."}));
  // A file buffer whose block size exceeds the staging share (half the
  // server's 30 MiB StoreBufferSize) would store nothing and succeed.
  Buffer big_blocks;
  // 16 << 20 is 16 MiB, just above the 15 MiB that half of 30 MiB gives.
  ASSERT_EQ(bfst2_buffer_attach_file(big_blocks.b, file.path(), BFST2_BUFFER_MODE_READ, 16 << 20, 0, nullptr), 0u);
  const Outcome o = store(big_blocks, 0);
  EXPECT_EQ(o.code, BFST2_ERROR_INVALID_ARGUMENT) << o.text;
  EXPECT_NE(o.text.find("exceeds the store's staging share"), std::string::npos) << o.text;
  ASSERT_EQ(finish(), (Outcome{0, ""}));
  // The start has left events of its own by now, so the list is searched for writes instead of
  // being expected empty.
  for (const std::string& e : blobs_.events()) EXPECT_EQ(e.find("write"), std::string::npos) << e;
}

TEST_F(Bfst2StoreTest, FileBuffersStoreThroughTheStagingBuffer) {
  // 20 << 20 is 20971520 bytes, so a single pass through the staging buffer cannot carry the file.
  const std::string content = pattern(20 << 20, 3);  // more than one staging buffer of 16 MiB
  TempFile file(content);
  create();
  ASSERT_EQ(start(), (Outcome{0, ""}));
  Buffer buffer;
  ASSERT_EQ(bfst2_buffer_attach_file(buffer.b, file.path(), BFST2_BUFFER_MODE_READ, 4096, 0, nullptr), 0u);
  // 1000 is not a multiple of the 4096-byte block size, so the next store has to go on from the
  // middle of a block with the other 20970520 bytes.
  ASSERT_EQ(store(buffer, 1000), (Outcome{0, ""}));
  ASSERT_EQ(store(buffer, 0), (Outcome{0, ""}));
  Tag t;
  ASSERT_EQ(tag(t), (Outcome{0, ""}));
  ASSERT_EQ(finish(), (Outcome{0, ""}));
  EXPECT_EQ(blobs_.get(t.bytes()), content);

  // A length beyond the file's end stores the rest without error.
  ASSERT_EQ(start(), (Outcome{0, ""}));
  Buffer again;
  ASSERT_EQ(bfst2_buffer_attach_file(again.b, file.path(), BFST2_BUFFER_MODE_READ, 4096, 0, nullptr), 0u);
  // Asks for 30 MiB of a 20 MiB file. A memory buffer treats such a length as an error that ends
  // the store, as StateRules shows; a file buffer stops at the end of the file.
  ASSERT_EQ(store(again, 30 << 20), (Outcome{0, ""}));
  ASSERT_EQ(tag(t), (Outcome{0, ""}));
  ASSERT_EQ(finish(), (Outcome{0, ""}));
  EXPECT_EQ(blobs_.get(t.bytes()), content);

  // A file that changed: the data is stored and the store goes on.
  ASSERT_EQ(start(), (Outcome{0, ""}));
  Buffer changed;
  // 12345 cannot be the time of a file written a moment ago, so the change is certain to be
  // noticed.
  ASSERT_EQ(bfst2_buffer_attach_file_mtime(changed.b, file.path(), 12345, BFST2_BUFFER_MODE_READ, 4096, 0, nullptr),
            0u);
  EXPECT_EQ(store(changed, 100), (Outcome{BFST2_ERROR_FILE_CHANGED, std::string("bfst2_store_buffer() failed: File \"") +
                                                                        file.path() + "\" changed while reading."}));
  // Unlike the errors that end a store, a changed file is only reported: the tag and the finish
  // still work, and the BLOB holds the 100 bytes asked for.
  ASSERT_EQ(tag(t), (Outcome{0, ""}));
  ASSERT_EQ(finish(), (Outcome{0, ""}));
  EXPECT_EQ(blobs_.get(t.bytes()), content.substr(0, 100));
}

// A file store starts, writes and finishes in one call, so there is no start() or finish() around
// it and the tag can be asked for straight afterwards. One store object serves all the calls in
// turn.
TEST_F(Bfst2StoreTest, WholeFileStores) {
  const std::string content = pattern(5000000, 4);
  TempFile file(content);
  create();
  const struct {
    const char* name;
    bool ranged;
    // Offset first, then length, where a length of 0 runs to the end of the file: {4000000, 0} on
    // 5000000 bytes stores the last 1000000.
    uint64_t range[2];
    std::string expected;
  } cases[] = {
      {"whole file", false, {0, 0}, content},
      {"a range", true, {4096, 1000000}, content.substr(4096, 1000000)},
      {"from an offset to the end", true, {4000000, 0}, content.substr(4000000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call([&](char** x) {
                // A null range asks for the whole file, so the {0, 0} of the first case is never
                // passed on.
                return bfst2_store_file(store_, file.path(), c.ranged ? c.range : nullptr, 4096, 0, x);
              }),
              (Outcome{0, ""}));
    Tag t;
    ASSERT_EQ(tag(t), (Outcome{0, ""}));
    EXPECT_EQ(blobs_.get(t.bytes()), c.expected);
    const _bfst2_link_stat_t l = link();
    // Counts the range and not the file: for {4096, 1000000} it must be 1000000.
    EXPECT_EQ(l.virtual_tx, c.expected.size());
    EXPECT_GT(l.actual_tx, c.expected.size());
    _bfst2_operation_statistics_t op{};
    EXPECT_EQ(call([&](char** x) { return bfst2_store_get_operation_statistics(store_, 0, &op, x); }),
              (Outcome{0, ""}));
    EXPECT_EQ(op.input, c.expected.size());
  }
  // A file that changed while stored: the BLOB is finished all the same.
  EXPECT_EQ(call([&](char** x) { return bfst2_store_file_mtime(store_, file.path(), 1, nullptr, 4096, 0, x); }),
            (Outcome{BFST2_ERROR_FILE_CHANGED, std::string("File \"") + file.path() + "\" changed while being stored."}));
  Tag t;
  ASSERT_EQ(tag(t), (Outcome{0, ""}));
  EXPECT_EQ(blobs_.get(t.bytes()), content);
  // Colocated: the server (on this host, of this user) reads the file
  // itself by its path.
  ASSERT_EQ(call([&](char** x) {
              return bfst2_store_file(store_, file.path(), nullptr, 4096, BFST2_FLAG_COLOCATED, x);
            }),
            (Outcome{0, ""}));
  Tag colocated;
  ASSERT_EQ(tag(colocated), (Outcome{0, ""}));
  EXPECT_EQ(blobs_.get(colocated.bytes()), content);
  // A missing file is reported and the store can go on.
  const Outcome missing =
      call([&](char** x) { return bfst2_store_file(store_, "/nonexistent/vv/file", nullptr, 4096, 0, x); });
  // The exact code is left open; the test only asks for a failure whose text names the file.
  EXPECT_NE(missing.code, 0u);
  EXPECT_NE(missing.text.find("Error storing file \"/nonexistent/vv/file\"."), std::string::npos) << missing.text;
  // Start works only on an idle store, so this shows that the failed file store left nothing
  // behind. The store stays started, and TearDown finishes it.
  EXPECT_EQ(start(), (Outcome{0, ""}));
}

// A tag buffer stands for the content of a BLOB already stored: its position and the lengths count
// bytes of that content. The test appends pieces of two BLOBs to a new one and then looks at a
// corrupt source with and without the flag that allows it.
TEST_F(Bfst2StoreTest, TagBuffersAppendRangesOfStoredBlobs) {
  const std::string source = "the quick brown fox jumps over the lazy dog";
  Tag source_tag, corrupt_tag, wrong;
  source_tag.set(blobs_.put(source));
  corrupt_tag.set(blobs_.put("0123456789", true));
  create();
  ASSERT_EQ(start(), (Outcome{0, ""}));
  Buffer tags;
  ASSERT_EQ(bfst2_buffer_attach_tag(tags.b, source_tag.tag, 0, nullptr), 0u);
  // Bytes 4 to 8 of the source are "quick", so storing 5 from here leaves the buffer at 9.
  ASSERT_EQ(bfst2_buffer_seek(tags.b, 4, 0, nullptr), 0u);
  ASSERT_EQ(store(tags, 5), (Outcome{0, ""}));
  EXPECT_EQ(tags.position(), 9u);
  // A tag buffer accepts only BFST2_FLAG_ALLOW_CORRUPT_MATCH.
  EXPECT_EQ(store(tags, 1, BFST2_FLAG_BNP).code, BFST2_ERROR_INVALID_ARGUMENT);
  Buffer corrupt;
  ASSERT_EQ(bfst2_buffer_attach_tag(corrupt.b, corrupt_tag.tag, 0, nullptr), 0u);
  // With the flag the three bytes are appended although the call returns a code other than 0. A
  // caller must not take this code for a failed store: the position moves to 3 and "012" ends up
  // in the BLOB.
  EXPECT_EQ(store(corrupt, 3, BFST2_FLAG_ALLOW_CORRUPT_MATCH), (Outcome{BFST2_ERROR_CORRUPT_BLOB_DATA, ""}));
  EXPECT_EQ(corrupt.position(), 3u);
  Tag t;
  ASSERT_EQ(tag(t), (Outcome{0, ""}));
  ASSERT_EQ(finish(), (Outcome{0, ""}));
  EXPECT_EQ(blobs_.get(t.bytes()), "quick012");

  // Without the flag a corrupt source fails the store: the server ends
  // the stream and the failure comes back at the latest with finish.
  ASSERT_EQ(bfst2_buffer_seek(corrupt.b, 0, 0, nullptr), 0u);
  ASSERT_EQ(start(), (Outcome{0, ""}));
  // Counted before the failing append, so the comparison at the end shows that it added no BLOB.
  const size_t stored = blobs_.blob_count();
  const Outcome appended = store(corrupt, 3);
  const Outcome finished = finish();
  // Either call may be the one that reports the corrupt source, depending on when the server's
  // answer arrives, so the test accepts the code from both.
  EXPECT_TRUE(appended.code == 122869033u || finished.code == 122869033u) << appended << " / " << finished;
  // The position must not have moved, whichever of the two calls brought the failure.
  EXPECT_EQ(corrupt.position(), 0u);
  EXPECT_EQ(blobs_.blob_count(), stored);

  // Checking the data cannot be asked of appended ranges.
  ASSERT_EQ(start(BFST2_FLAG_IMMUNITY), (Outcome{0, ""}));
  EXPECT_EQ(store(tags, 1),
            (Outcome{BFST2_ERROR_INVALID_ARGUMENT, "bfst2_store_buffer() failed: Invalid flag \"BFST2_FLAG_IMMUNITY\"."}));
  ASSERT_EQ(finish(), (Outcome{0, ""}));
}

TEST_F(Bfst2StoreTest, ATagBufferOfAnotherWidthIsRefused) {
  // Handled by hand because Tag makes only tags of kWidth bytes.
  _bfst2_tag_t* narrow = nullptr;
  ASSERT_EQ(bfst2_tag_create(&narrow, 8, nullptr), 0u);
  // bfst2_tag_create sets the length byte and nothing else, so the eight bytes after it are filled
  // here.
  std::memset(reinterpret_cast<char*>(narrow) + 1, 0, 8);
  create();
  ASSERT_EQ(start(), (Outcome{0, ""}));
  Buffer tags;
  ASSERT_EQ(bfst2_buffer_attach_tag(tags.b, narrow, 0, nullptr), 0u);
  // The tag's own length byte says 8 while the pool's tags have 16 bytes, and the message names
  // the width that was expected.
  EXPECT_EQ(store(tags, 1), (Outcome{BFST2_ERROR_INVALID_TAG_FORMAT,
                                     "bfst2_store_buffer() failed: The specified tag was an incorrect length. "
                                     "Expected 16 characters.\n"}));
  ASSERT_EQ(finish(), (Outcome{0, ""}));
  (void)bfst2_tag_destroy(narrow, nullptr);
}

}  // namespace
