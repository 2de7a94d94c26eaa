// Retrieves of the interface against the blob-store server loop in this
// process over loopback, with the pool stand-in and the in-memory BLOB
// streams behind it: the daemon's read road (create, start, seek, read
// into memory, finish, destroy), the state table, the object checks,
// every buffer kind, retrieves to files, and a connection lost in the
// middle of a retrieve.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_objects_i.h"
#include "revireraz/api/bfst2_test_util.h"
#include "revireraz/lib/wire/bp_loop_server_test_util.h"
#include "revireraz/lib/wire/bp_retrieve_test_util.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/blob_stream_double.h"
#include "tests/fakes/pool_double.h"

namespace {

using bfst2test::call;
using bfst2test::Outcome;

constexpr uint32_t kWidth = 32;  // SHA-256 tags (hash function 11)

using bpwire::pattern;
using bpwire::read_file;

// One initialize and finalize of the interface serve the whole suite, while each test gets its own
// directory, server, BLOB store and connection. Tests call start_session() themselves, so that one
// of them can first change the pool settings. Tags, credential, handle and session belong to the
// fixture; retrieves and buffers belong to the test, which destroys them before it ends.
class Bfst2RetrieveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char* text = nullptr;
    ASSERT_EQ(bfst2_initialize("bfst2_retrieve_test", &text), 0u);
  }
  static void TearDownTestSuite() {
    char* text = nullptr;
    // The text stays null when finalize hands none back, hence the fallback to an empty string in
    // the message.
    EXPECT_EQ(bfst2_finalize(&text), 0u) << (text ? text : "");
  }
  void SetUp() override {
    char dir[] = "/tmp/bfst2_retrieve_test_XXXXXX";
    // mkdtemp writes the final name over the X characters, so dir has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    vvtest::pool_double_reset();
    vvtest::pool_double_install();
    vvtest::pool_double_set_hash(11);
    vvtest::pool_double_set_streams(&store_);
    server_ = std::make_unique<bpwire::LoopServer>(log_.get());
  }
  void TearDown() override {
    for (_bfst2_tag_t* t : tags_) bfst2_tag_destroy(t, nullptr);
    if (session_) {
      // The result is ignored because the test may already have finished the session, as
      // StatesAndChecks does. The destroy that follows has to succeed with an empty text either
      // way.
      bfst2_session_finish(session_, 0, nullptr);
      EXPECT_EQ(call([&](char** t) { return bfst2_session_destroy(session_, 0, t); }), (Outcome{0, ""}));
    }
    if (handle_) {
      // Close and disconnect may be refused, for instance after the lost connection, so their
      // results are ignored; what counts is that the handle can still be destroyed.
      bfst2_close(handle_, 0, nullptr);
      bfst2_disconnect(handle_, 0, nullptr);
      EXPECT_EQ(call([&](char** t) { return bfst2_handle_destroy(handle_, 0, t); }).code, 0u);
    }
    if (credential_) bfst2_credential_destroy(credential_, 0, nullptr);
    server_.reset();
    vvtest::pool_double_set_streams(nullptr);
    vvtest::pool_double_uninstall();
    (void)std::system(("rm -rf " + dir_).c_str());
  }

  // A connected, open handle with a started session.
  void start_session() {
    // The order follows from what each call takes: the credential goes into the handle, the handle
    // is connected and then opened, and the session is created on the open handle before it is
    // started. The creates are compared by code alone, the other steps by code and text.
    ASSERT_EQ(call([&](char** t) {
                return bfst2_credential_create_password(BFST2_SECURITY_METHOD_SHA_AES, "pw", 0, &credential_, t);
              }).code,
              0u);
    ASSERT_EQ(call([&](char** t) {
                return bfst2_handle_create_remote_with_credential("127.0.0.1", server_->port(), 0, "ost", credential_,
                                                                  0, &handle_, t);
              }).code,
              0u);
    ASSERT_EQ(call([&](char** t) { return bfst2_connect(handle_, 0, t); }), (Outcome{0, ""}));
    ASSERT_EQ(call([&](char** t) { return bfst2_open(handle_, 0, t); }), (Outcome{0, ""}));
    ASSERT_EQ(call([&](char** t) { return bfst2_session_create(handle_, 0, &session_, t); }).code, 0u);
    ASSERT_EQ(call([&](char** t) { return bfst2_session_start(session_, 0, t); }), (Outcome{0, ""}));
  }
  // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
  // returns a pointer. The session takes one retrieve at a time, so a test must destroy the first
  // before it calls this again.
  _bfst2_retrieve_t* create() {
    _bfst2_retrieve_t* r = nullptr;
    EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_create(session_, 0, &r, t); }), (Outcome{0, ""}));
    return r;
  }
  // Stores bytes in the BLOB stand-in and gives the interface tag (freed
  // at the end of the test).
  _bfst2_tag_t* put(const std::string& bytes) { return tag_of(store_.put(bytes)); }
  // Copies the raw bytes into the tag's own storage and records the tag for TearDown. The store is
  // not asked, so this also builds tags of a wrong width or of BLOBs that do not exist. The tag's
  // length is taken from raw, not from kWidth.
  _bfst2_tag_t* tag_of(const std::string& raw) {
    _bfst2_tag_t* tag = nullptr;
    EXPECT_EQ(bfst2_tag_create(&tag, static_cast<uint32_t>(raw.size()), nullptr), 0u);
    std::memcpy(api_tag_bytes(tag), raw.data(), raw.size());
    tags_.push_back(tag);
    return tag;
  }
  int32_t session_state() {
    // Starts at -1 so that a call which succeeds without writing the state shows up in the
    // comparison. The tests expect 2 while a retrieve exists on the session and 1 once it is
    // destroyed.
    int32_t state = -1;
    EXPECT_EQ(bfst2_session_get_state(session_, &state, 0, nullptr), 0u);
    return state;
  }
  // A buffer on the caller's memory (destroyed by the test).
  static _bfst2_buffer_t* memory_buffer(std::string& memory) {
    // The buffer works on the string's own storage, so the string must outlive it and must not be
    // resized while attached. Its size at this moment becomes the buffer's length.
    _bfst2_buffer_t* b = nullptr;
    EXPECT_EQ(bfst2_buffer_create(0, &b, nullptr), 0u);
    EXPECT_EQ(bfst2_buffer_attach_memory(b, memory.data(), memory.size(), 0, nullptr), 0u);
    return b;
  }
  // Passes length on as it is: 0 means as much as the buffer has room for or the BLOB still holds,
  // while a length above the buffer's room is an error. got receives the bytes moved, left what
  // remains of the BLOB after them.
  Outcome read(_bfst2_retrieve_t* r, _bfst2_buffer_t* b, uint64_t length, uint64_t* got, uint64_t* left) {
    return call([&](char** t) { return bfst2_retrieve_buffer(r, b, length, 0, got, left, t); });
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Declared ahead of server_ because members are destroyed in reverse order: the store and the
  // log the server uses outlive it even where TearDown did not reset it.
  vvtest::MemoryBlobStore store_{kWidth};
  bpwire::CapturedLog log_;
  std::unique_ptr<bpwire::LoopServer> server_;
  std::string dir_;
  _bfst2_credential_t* credential_ = nullptr;
  _bfst2_handle_t* handle_ = nullptr;
  _bfst2_session_t* session_ = nullptr;
  std::vector<_bfst2_tag_t*> tags_;
};

// The daemon's file read: create, start on the tag, seek to the offset,
// read into its own memory, finish; then another BLOB on the same retrieve.
TEST_F(Bfst2RetrieveTest, TheDaemonsReadRoad) {
  start_session();
  const std::string data = pattern(2 * 1048576 + 999);
  _bfst2_tag_t* tag = put(data);
  _bfst2_retrieve_t* r = create();
  // The session counts as busy from the creation of the retrieve, before it is started on any
  // BLOB.
  EXPECT_EQ(session_state(), 2);
  ASSERT_EQ(call([&](char** t) { return bfst2_retrieve_start(r, tag, BFST2_FLAG_BUFFERED, t); }), (Outcome{0, ""}));
  // offset starts at a value that is not an expected answer, so a tell that wrote nothing would be
  // noticed.
  uint64_t length = 0, offset = 9;
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_get_length(r, 0, &length, t); }), (Outcome{0, ""}));
  EXPECT_EQ(length, data.size());
  uint64_t remaining = 0;
  // Seeks to 1047576 in a BLOB of 2098151 bytes, which leaves 1050575. The read of 3096 bytes
  // below then runs across the 1 MiB mark and leaves 1047479.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_seek(r, 1048576 - 1000, 0, &remaining, t); }),
            (Outcome{0, ""}));
  EXPECT_EQ(remaining, data.size() - (1048576 - 1000));
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_tell(r, 0, &offset, t); }), (Outcome{0, ""}));
  EXPECT_EQ(offset, 1048576u - 1000);
  // Length 0 into a 4096-byte buffer at position 1000: at most 3096 bytes.
  std::string memory(4096, '\0');
  _bfst2_buffer_t* b = memory_buffer(memory);
  ASSERT_EQ(bfst2_buffer_seek(b, 1000, 0, nullptr), 0u);
  uint64_t got = 0;
  EXPECT_EQ(read(r, b, 0, &got, &remaining), (Outcome{0, ""}));
  EXPECT_EQ(got, 3096u);
  EXPECT_EQ(remaining, data.size() - (1048576 - 1000) - 3096);
  // The data lands at the buffer's position and not at its start, hence the comparison from byte
  // 1000 on.
  EXPECT_EQ(memory.substr(1000), data.substr(1048576 - 1000, 3096));
  uint64_t position = 0;
  // The read moved the buffer's position to its end. The next read needs the seek back to 0, or
  // there would be no room for its 100 bytes.
  EXPECT_EQ(bfst2_buffer_tell(b, 0, &position, nullptr), 0u);
  EXPECT_EQ(position, 4096u);
  // The end: a short read, then nothing.
  ASSERT_EQ(bfst2_retrieve_seek(r, data.size() - 10, 0, &remaining, nullptr), 0u);
  ASSERT_EQ(bfst2_buffer_seek(b, 0, 0, nullptr), 0u);
  // Asking for more than the BLOB still holds is no error: 100 wanted, 10 delivered, code 0. The
  // repeat at the very end also succeeds and reports 0 bytes, which is how a caller recognises the
  // end.
  EXPECT_EQ(read(r, b, 100, &got, &remaining), (Outcome{0, ""}));
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(memory.substr(0, 10), data.substr(data.size() - 10));
  EXPECT_EQ(read(r, b, 100, &got, &remaining), (Outcome{0, ""}));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_finish(r, 0, t); }), (Outcome{0, ""}));
  // Started again on another BLOB.
  const std::string small = "another BLOB";
  _bfst2_tag_t* other = put(small);
  ASSERT_EQ(call([&](char** t) { return bfst2_retrieve_start(r, other, 0, t); }), (Outcome{0, ""}));
  // The position still stands at 10 after the short read, and the new BLOB is compared from the
  // start of the memory.
  ASSERT_EQ(bfst2_buffer_seek(b, 0, 0, nullptr), 0u);
  // Here length 0 is bounded by the BLOB and not by the buffer: 12 bytes arrive although there is
  // room for 4096.
  EXPECT_EQ(read(r, b, 0, &got, &remaining), (Outcome{0, ""}));
  EXPECT_EQ(memory.substr(0, got), small);
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_finish(r, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_destroy(r, 0, t); }), (Outcome{0, ""}));
  // Destroying the retrieve, not finishing it, is what gives the session back.
  EXPECT_EQ(session_state(), 1);
  EXPECT_EQ(bfst2_buffer_destroy(b, 0, nullptr), 0u);
  EXPECT_TRUE(store_.wait_streams_ended());
}

// The refusals of the state rules and of the checks, each with its code
// and text; none changes the retrieve's state.
TEST_F(Bfst2RetrieveTest, StatesAndChecks) {
  start_session();
  _bfst2_tag_t* tag = put("0123456789");
  // Half the expected width, for the length check on the tag.
  _bfst2_tag_t* narrow = tag_of(std::string(16, 'n'));
  _bfst2_retrieve_t* r = create();
  // Two bytes shorter than the BLOB on purpose: a read of 9 further down is within the BLOB but
  // not within the buffer.
  std::string memory(8, '\0');
  _bfst2_buffer_t* b = memory_buffer(memory);
  uint64_t got = 1, left = 1, value = 1;
  _bfst2_retrieve_t* second = nullptr;
  // A copy is damaged instead of r itself, which the remaining cases still need. The copy is
  // released by its unique_ptr and must not be passed to bfst2_retrieve_destroy.
  auto corrupted = std::make_unique<_bfst2_retrieve_t>(*r);
  corrupted->magic2 = 0;
  // One refused call: a label for the failure message, the call itself, and the exact code and
  // text it must give. The calls are stored as functions so that they run later, in table order.
  struct Case {
    const char* step;
    std::function<bfst2_error_t(char**)> f;
    Outcome expected;
  };
  // All of these run on the idle r and none may start it, or the cases after it would meet another
  // state. Texts are compared to the last character: those for a bad tag end in a newline, and
  // those for a bad retrieve context carry no function name.
  const Case cases[] = {
      {"finish before start", [&](char** t) { return bfst2_retrieve_finish(r, 0, t); },
       {221647973, "bfst2_retrieve_finish() failed: Retrieve not started."}},
      {"read before start", [&](char** t) { return bfst2_retrieve_buffer(r, b, 0, 0, &got, &left, t); },
       {221647973, "bfst2_retrieve_buffer() failed: Retrieve not started."}},
      {"seek before start", [&](char** t) { return bfst2_retrieve_seek(r, 0, 0, &left, t); },
       {221647973, "bfst2_retrieve_seek() failed: Retrieve not started."}},
      {"length before start", [&](char** t) { return bfst2_retrieve_get_length(r, 0, &value, t); },
       {221647973, "bfst2_retrieve_get_length() failed: Retrieve not started."}},
      {"tell before start", [&](char** t) { return bfst2_retrieve_tell(r, 0, &value, t); },
       {221647973, "bfst2_retrieve_tell() failed: Retrieve not started."}},
      {"second retrieve", [&](char** t) { return bfst2_retrieve_create(session_, 0, &second, t); },
       {249413407, "bfst2_retrieve_create() failed: Session still in operation."}},
      {"null out", [&](char** t) { return bfst2_retrieve_create(session_, 0, nullptr, t); },
       {142949813, "bfst2_retrieve_create() failed: Parameter \"p_bfst_retrieve\" is NULL."}},
      {"null retrieve", [&](char** t) { return bfst2_retrieve_start(nullptr, tag, 0, t); },
       {257512487, "NULL retrieve context passed."}},
      {"corrupted retrieve", [&](char** t) { return bfst2_retrieve_finish(corrupted.get(), 0, t); },
       {257512487, "Corrupted retrieve context passed."}},
      {"null tag", [&](char** t) { return bfst2_retrieve_start(r, nullptr, 0, t); },
       {142949813, "bfst2_retrieve_start() failed: NULL tag passed.\n"}},
      {"narrow tag", [&](char** t) { return bfst2_retrieve_start(r, narrow, 0, t); },
       {174893151,
        "bfst2_retrieve_start() failed: The specified tag was an incorrect length. Expected 32 characters.\n"}},
      {"flag", [&](char** t) { return bfst2_retrieve_start(r, tag, BFST2_FLAG_DIRECT_IO, t); },
       {142949813, "bfst2_retrieve_start() failed: Invalid flag encountered '0x00000008'."}},
      {"null count", [&](char** t) { return bfst2_retrieve_buffer(r, b, 0, 0, nullptr, &left, t); },
       {142949813, "bfst2_retrieve_buffer() failed: Parameter \"bytes_retrieved\" is NULL."}},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.f), c.expected) << c.step;
  // The refused creates must not have written their out pointer.
  EXPECT_EQ(second, nullptr);
  // A colocated retrieve reads into shared memory only.
  ASSERT_EQ(call([&](char** t) { return bfst2_retrieve_start(r, tag, BFST2_FLAG_COLOCATED, t); }), (Outcome{0, ""}));
  // The start itself was accepted; the buffer's kind is checked against the colocated flag only
  // when data is asked for.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_buffer(r, b, 0, 0, &got, &left, t); }),
            (Outcome{142949813, "bfst2_retrieve_buffer() failed: Buffer type is incompatible with colocation."}));
  ASSERT_EQ(call([&](char** t) { return bfst2_retrieve_finish(r, 0, t); }), (Outcome{0, ""}));
  // Started: a second start, a retrieve to a file and destroy are refused.
  ASSERT_EQ(call([&](char** t) { return bfst2_retrieve_start(r, tag, 0, t); }), (Outcome{0, ""}));
  const std::string file = path("f");
  // The same form of table for a retrieve that is started and healthy. Destroy is refused here,
  // whereas a retrieve in error may be destroyed without a finish.
  const Case started[] = {
      {"start twice", [&](char** t) { return bfst2_retrieve_start(r, tag, 0, t); },
       {142886827, "bfst2_retrieve_start() failed: Retrieve already started."}},
      {"file while started",
       [&](char** t) { return bfst2_retrieve_file(r, tag, nullptr, file.c_str(), nullptr, 512, 0, t); },
       {142886827, "bfst2_retrieve_file() failed: Retrieve already started."}},
      {"destroy while started", [&](char** t) { return bfst2_retrieve_destroy(r, 0, t); },
       {230918556, "bfst2_retrieve_destroy() failed: Retrieve in use."}},
  };
  for (const Case& c : started) EXPECT_EQ(call(c.f), c.expected) << c.step;
  // A read larger than the buffer puts the retrieve in error; only finish
  // and destroy are accepted then.
  Outcome too_long = call([&](char** t) { return bfst2_retrieve_buffer(r, b, 9, 0, &got, &left, t); });
  // 9 bytes are asked for with room for 8. An explicit length is not cut down to the room as
  // length 0 is; the call fails and the count is set to 0.
  EXPECT_EQ(too_long.code, 142949813u) << too_long;
  EXPECT_NE(too_long.text.find("Data length exceeds buffer length."), std::string::npos) << too_long;
  EXPECT_EQ(got, 0u);
  // A length of 1 would fit, so this refusal comes from the state left by the failed read and not
  // from the arguments.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_buffer(r, b, 1, 0, &got, &left, t); }),
            (Outcome{113914472, "bfst2_retrieve_buffer() failed: Retrieve context in error."}));
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_seek(r, 1, 0, &left, t); }),
            (Outcome{113914472, "bfst2_retrieve_seek() failed: Retrieve context in error."}));
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_finish(r, 0, t); }), (Outcome{0, ""}));
  // The second finish finds nothing started, which shows that the first one brought the retrieve
  // from error back to idle.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_finish(r, 0, t); }),
            (Outcome{221647973, "bfst2_retrieve_finish() failed: Retrieve not started."}));
  // Asynchronous requests are not offered.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_request_issue_list(r, nullptr, 0, nullptr, t); }),
            (Outcome{62783328, "bfst2_retrieve_request_issue_list() failed: Asynchronous retrieve not supported."}));
  // The answer is the same whatever the arguments: r is idle and the pointers are null, yet
  // neither the state nor a parameter is complained about.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_request_next(r, 0, nullptr, nullptr, t); }),
            (Outcome{62783328, "bfst2_retrieve_request_next() failed: Asynchronous retrieve not supported."}));
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_request_cancel(r, 0, nullptr, t); }),
            (Outcome{62783328, "bfst2_retrieve_request_cancel() failed: Asynchronous retrieve not supported."}));
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_destroy(r, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(session_state(), 1);
  EXPECT_EQ(bfst2_buffer_destroy(b, 0, nullptr), 0u);
  EXPECT_TRUE(store_.wait_streams_ended());
  // A session that is not started takes no retrieve.
  ASSERT_EQ(bfst2_session_finish(session_, 0, nullptr), 0u);
  // Carries the same code as the refusal of a second retrieve; the text alone tells the two apart.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_create(session_, 0, &second, t); }),
            (Outcome{249413407, "bfst2_retrieve_create() failed: Session not started."}));
}

// A retrieve in error still holds its stream; destroying it ends the
// stream instead of leaving it open on the connection, which then carries
// the next retrieve.
TEST_F(Bfst2RetrieveTest, DestroyInErrorEndsTheStream) {
  start_session();
  _bfst2_tag_t* tag = put(pattern(5000));
  _bfst2_retrieve_t* r = create();
  ASSERT_EQ(bfst2_retrieve_start(r, tag, 0, nullptr), 0u);
  std::string memory(8, '\0');
  _bfst2_buffer_t* b = memory_buffer(memory);
  uint64_t got = 0, left = 0;
  // 100 bytes do not fit into 8, which is the cheapest way to put a started retrieve in error
  // while the connection stays good.
  EXPECT_EQ(read(r, b, 100, &got, &left).code, 142949813u);
  // No finish comes before it: the error state is what makes destroy acceptable here, so ending
  // the stream falls to destroy.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_destroy(r, 0, t); }), (Outcome{0, ""}));
  r = create();
  ASSERT_EQ(call([&](char** t) { return bfst2_retrieve_start(r, tag, 0, t); }), (Outcome{0, ""}));
  // Fills the 8 bytes from the start, so the failed read before it did not move the buffer's
  // position.
  EXPECT_EQ(read(r, b, 0, &got, &left), (Outcome{0, ""}));
  EXPECT_EQ(memory, pattern(5000).substr(0, 8));
  // Finishes with 8 of 5000 bytes read; a stream need not be read to its end to be ended properly.
  EXPECT_EQ(bfst2_retrieve_finish(r, 0, nullptr), 0u);
  EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), 0u);
  EXPECT_EQ(bfst2_buffer_destroy(b, 0, nullptr), 0u);
  EXPECT_TRUE(store_.wait_streams_ended());
}

// Tag, shared memory and file buffers.
TEST_F(Bfst2RetrieveTest, OtherBuffers) {
  start_session();
  const std::string data = pattern(3 * 1048576 + 17);
  _bfst2_tag_t* tag = put(data);
  _bfst2_retrieve_t* r = create();
  ASSERT_EQ(bfst2_retrieve_start(r, tag, 0, nullptr), 0u);
  uint64_t got = 9, left = 9;
  // A tag buffer takes nothing.
  _bfst2_buffer_t* tb = nullptr;
  ASSERT_EQ(bfst2_buffer_create(0, &tb, nullptr), 0u);
  ASSERT_EQ(bfst2_buffer_attach_tag(tb, tag, 0, nullptr), 0u);
  // Succeeds without moving anything: the count goes from 9 to 0 and the whole BLOB is reported as
  // left.
  EXPECT_EQ(read(r, tb, 0, &got, &left), (Outcome{0, ""}));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(left, data.size());
  // Shared memory needs a colocated retrieve.
  _bfst2_buffer_t* sb = nullptr;
  ASSERT_EQ(bfst2_buffer_create(0, &sb, nullptr), 0u);
  ASSERT_EQ(bfst2_buffer_attach_shared_memory(sb, "/bfst2_retrieve_test", 4096, 0, nullptr), 0u);
  // Unlike a length beyond the buffer, this refusal does not put the retrieve in error: the seek
  // and the reads below go on with the same one.
  EXPECT_EQ(read(r, sb, 0, &got, &left),
            (Outcome{142949813, "bfst2_retrieve_buffer() failed: Buffer type is incompatible with colocation."}));
  // A file buffer: the rest of the BLOB through the staging buffer, then a
  // given length at the file's position.
  _bfst2_buffer_t* fb = nullptr;
  const std::string file = path("buffer");
  ASSERT_EQ(bfst2_buffer_create(0, &fb, nullptr), 0u);
  ASSERT_EQ(bfst2_buffer_attach_file(fb, file.c_str(), BFST2_BUFFER_MODE_WRITE, 4096, 0, nullptr), 0u);
  // Only the BLOB's position moves. The file starts at its own position 0, so byte 0 of the file
  // is byte 100 of the BLOB.
  ASSERT_EQ(bfst2_retrieve_seek(r, 100, 0, &left, nullptr), 0u);
  // 1000 is not a multiple of the 4096-byte block. The read after it has to continue at byte 1000
  // of the file without a gap, and brings the remaining 3144645 bytes.
  EXPECT_EQ(read(r, fb, 1000, &got, &left), (Outcome{0, ""}));
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(read(r, fb, 0, &got, &left), (Outcome{0, ""}));
  EXPECT_EQ(got, data.size() - 1100);
  EXPECT_EQ(left, 0u);
  // Comes before the file is read back by its path, so that the comparison sees everything the
  // buffer has taken in.
  ASSERT_EQ(bfst2_buffer_sync(fb, 0, nullptr), 0u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(read_file(file) == data.substr(100));
  // A block larger than half the retrieve buffer leaves no staging room:
  // refused before anything moves.
  ASSERT_EQ(bfst2_retrieve_seek(r, 0, 0, &left, nullptr), 0u);
  // Shrinks the retrieve's internal size directly: half of 4096 is 2048, less than the file
  // buffer's block of 4096.
  r->retrieve_buffer_size = 4096;
  Outcome refused = read(r, fb, 0, &got, &left);
  EXPECT_EQ(refused.code, 142949813u) << refused;
  EXPECT_NE(refused.text.find("exceeds the staging room"), std::string::npos) << refused;
  uint64_t offset = 9;
  // The position is still 0 and the file below still has its old size, so the refusal came before
  // any byte was taken from the BLOB or written.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_tell(r, 0, &offset, t); }), (Outcome{0, ""}));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(read_file(file).size(), data.size() - 100);
  EXPECT_EQ(bfst2_retrieve_finish(r, 0, nullptr), 0u);
  EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), 0u);
  for (_bfst2_buffer_t* x : {tb, sb, fb}) EXPECT_EQ(bfst2_buffer_destroy(x, 0, nullptr), 0u);
}

// A write into the file buffer fails: the retrieve is in error and the
// text names the file.
TEST_F(Bfst2RetrieveTest, FileBufferWriteFails) {
  start_session();
  _bfst2_tag_t* tag = put(pattern(10000));
  _bfst2_retrieve_t* r = create();
  ASSERT_EQ(bfst2_retrieve_start(r, tag, 0, nullptr), 0u);
  _bfst2_buffer_t* fb = nullptr;
  ASSERT_EQ(bfst2_buffer_create(0, &fb, nullptr), 0u);
  // On Linux /dev/full can be opened for writing, but each write to it fails with "no space left
  // on device". That lets the attach succeed and the retrieve fail.
  ASSERT_EQ(bfst2_buffer_attach_file(fb, "/dev/full", BFST2_BUFFER_MODE_WRITE, 512, 0, nullptr), 0u);
  uint64_t got = 9, left = 9;
  Outcome failed = read(r, fb, 0, &got, &left);
  EXPECT_EQ(failed.code, 119553621u) << failed;
  EXPECT_NE(failed.text.find("Error retrieving BLOB to file \"/dev/full\"."), std::string::npos) << failed;
  EXPECT_EQ(got, 0u);
  // Both outputs are set to 0 on failure, so left does not say how much of the BLOB is
  // outstanding.
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(read(r, fb, 0, &got, &left).code, 113914472u);
  EXPECT_EQ(bfst2_retrieve_finish(r, 0, nullptr), 0u);
  EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), 0u);
  EXPECT_EQ(bfst2_buffer_destroy(fb, 0, nullptr), 0u);
}

// bfst2_retrieve_file does start, transfer and end in one call on an idle retrieve, so r is not
// started anywhere in this test. A null range means the whole BLOB. The destination pair holds the
// file offset going in and receives the byte count in its second element.
TEST_F(Bfst2RetrieveTest, RetrieveToAFile) {
  start_session();
  const std::string data = pattern(2 * 1048576 + 300);
  const std::string raw = store_.put(data);
  _bfst2_tag_t* tag = tag_of(raw);
  vvtest::pool_double_add_blob("/pool-a/", raw, 1, data.size());
  _bfst2_retrieve_t* r = create();
  const std::string file = path("out");
  // Whole, over a longer file: cut after the written end.
  { std::ofstream(file, std::ios::binary) << pattern(3 * 1048576, 2); }
  // The file held 3145728 bytes before and the BLOB has 2097452; without the cut the old tail
  // would stay behind the new data.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_file(r, tag, nullptr, file.c_str(), nullptr, 4096, 0, t); }),
            (Outcome{0, ""}));
  EXPECT_TRUE(read_file(file) == data);
  // A range at a destination offset: the count comes back, the rest of the
  // file stays.
  const std::string old = pattern(100000, 4);
  { std::ofstream(file, std::ios::binary) << old; }
  // Each range is an offset and a length. The second case asks for 100 bytes with 7 left and gets
  // 7; the third shows that length 0 means nothing here, not the rest as in a buffer read.
  const struct {
    uint64_t range[2];
    uint64_t written;
  } cases[] = {{{10, 5000}, 5000}, {{data.size() - 7, 100}, 7}, {{50, 0}, 0}};
  for (const auto& c : cases) {
    { std::ofstream(file, std::ios::binary) << old; }
    // Writing starts at byte 1000 of the file; 99 has to be replaced by the count.
    uint64_t destination[2] = {1000, 99};
    EXPECT_EQ(call([&](char** t) {
                return bfst2_retrieve_file(r, tag, c.range, file.c_str(), destination, 512, 0, t);
              }),
              (Outcome{0, ""}))
        << c.range[0];
    EXPECT_EQ(destination[1], c.written);
    std::string expected = old;
    // Replaces as many bytes as it removes, so the expected file keeps its 100000 bytes. In the
    // first case bytes 1000 to 5999 come from bytes 10 to 5009 of the BLOB.
    expected.replace(1000, c.written, data.substr(c.range[0], c.written));
    EXPECT_TRUE(read_file(file) == expected) << c.range[0];
  }
  // One byte past the end. The refusal also has to set the count from 99 to 0.
  uint64_t beyond[2] = {data.size() + 1, 10};
  uint64_t destination[2] = {0, 99};
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_file(r, tag, beyond, file.c_str(), destination, 512, 0, t); }),
            (Outcome{142949813, "bfst2_retrieve_file() failed: The offset specified is greater than the BLOB length."}));
  EXPECT_EQ(destination[1], 0u);
  const std::string exists_text =
      "bfst2_retrieve_file() failed: A file called \"" + file + "\" as specified in the 'file_path_name' argument "
      "already exists.";
  EXPECT_EQ(call([&](char** t) {
              return bfst2_retrieve_file(r, tag, nullptr, file.c_str(), nullptr, 512, BFST2_FLAG_FAIL_IF_EXISTS, t);
            }),
            (Outcome{192590968, exists_text}));
  // Colocated: the server writes the file itself, by its path.
  { std::ofstream(file, std::ios::binary) << old; }
  EXPECT_EQ(call([&](char** t) {
              return bfst2_retrieve_file(r, tag, nullptr, file.c_str(), nullptr, 512, BFST2_FLAG_COLOCATED, t);
            }),
            (Outcome{0, ""}));
  EXPECT_TRUE(read_file(file) == data);
  Outcome bad_block = call([&](char** t) {
    return bfst2_retrieve_file(r, tag, nullptr, file.c_str(), nullptr, 1000, BFST2_FLAG_DIRECT_IO, t);
  });
  // The flag is accepted by this function, unlike by bfst2_retrieve_start; what is refused is the
  // block size of 1000, which is not a multiple of 512.
  EXPECT_EQ(bad_block.code, 142949813u) << bad_block;
  EXPECT_NE(bad_block.text.find("The block_size argument is not valid."), std::string::npos) << bad_block;
  // An unknown BLOB.
  Outcome unknown = call([&](char** t) {
    return bfst2_retrieve_file(r, tag_of(std::string(kWidth, 'u')), nullptr, file.c_str(), nullptr, 512, 0, t);
  });
  // The made-up tag has the right width, so it passes the length check and the failure comes from
  // looking for the BLOB.
  EXPECT_EQ(unknown.code, 243315379u) << unknown;
  EXPECT_NE(unknown.text.find("Error retrieving BLOB to file"), std::string::npos) << unknown;
  // The retrieve stays idle throughout.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_finish(r, 0, t); }).code, 221647973u);
  EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), 0u);
  EXPECT_TRUE(store_.wait_streams_ended());
}

// With BLOBTag 0 a whole-BLOB retrieve checks the data's hash against the
// tag: a BLOB whose bytes changed fails, unless the check is skipped.
TEST_F(Bfst2RetrieveTest, CorruptBlobToAFile) {
  vvtest::pool_double_set_blob_tag(0);
  start_session();
  const std::string data = pattern(70000);
  std::string changed = data;
  // Flips one bit and keeps the length at 70000, so nothing but the hash can reveal the change.
  changed[12345] ^= 0x40;
  // The stand-in names BLOBs by the hash of their bytes: store the changed
  // bytes under the tag of the original ones.
  const std::string raw = store_.tag_of(data);
  _bfst2_tag_t* tag = tag_of(raw);
  store_.put_as(raw, changed);
  _bfst2_retrieve_t* r = create();
  const std::string file = path("corrupt");
  Outcome failed =
      call([&](char** t) { return bfst2_retrieve_file(r, tag, nullptr, file.c_str(), nullptr, 512, 0, t); });
  EXPECT_EQ(failed.code, 122869033u) << failed;
  EXPECT_NE(failed.text.find("Final hash check failed."), std::string::npos) << failed;
  EXPECT_EQ(call([&](char** t) {
              // The same call with the check left out delivers the changed bytes as they are
              // stored.
              return bfst2_retrieve_file(r, tag, nullptr, file.c_str(), nullptr, 512, BFST2_FLAG_SKIP_VERIFY, t);
            }),
            (Outcome{0, ""}));
  EXPECT_TRUE(read_file(file) == changed);
  // A range is never checked.
  const uint64_t range[2] = {0, 100000};
  // The range covers all 70000 bytes and more, yet it is still treated as a range and passes
  // without the hash check.
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_file(r, tag, range, file.c_str(), nullptr, 512, 0, t); }),
            (Outcome{0, ""}));
  EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), 0u);
}

// The server's side goes away in the middle of a retrieve: the read fails
// with a network error, the retrieve is in error and the handle failed;
// finish and destroy send nothing more, and the handle can be dropped.
TEST_F(Bfst2RetrieveTest, LostConnection) {
  start_session();
  const std::string data = pattern(50000);
  _bfst2_tag_t* tag = put(data);
  _bfst2_retrieve_t* r = create();
  ASSERT_EQ(bfst2_retrieve_start(r, tag, 0, nullptr), 0u);
  std::string memory(1000, '\0');
  _bfst2_buffer_t* b = memory_buffer(memory);
  uint64_t got = 0, left = 0;
  // A first read that works shows that the failure below comes from the connection and not from
  // the set-up.
  EXPECT_EQ(read(r, b, 100, &got, &left), (Outcome{0, ""}));
  // Both ends of the connection live in this process, so the socket can be looked up by the
  // server's port. It is shut down and not closed: the descriptor stays with its owner, and its
  // number cannot be reused underneath it.
  const int fd = bv::nettest::find_socket(server_->port(), 0);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  Outcome lost = read(r, b, 100, &got, &left);
  EXPECT_EQ(lost.code, 8107160u) << lost;
  EXPECT_EQ(got, 0u);
  int32_t state = -1;
  EXPECT_EQ(bfst2_handle_get_state(handle_, &state, 0, nullptr), 0u);
  // 3 is the state of a failed handle. The loss is recorded on the handle as well as on the
  // retrieve, so finishing the retrieve does not bring the connection back.
  EXPECT_EQ(state, 3);
  EXPECT_EQ(call([&](char** t) { return bfst2_retrieve_finish(r, 0, t); }), (Outcome{0, ""}));
  Outcome again = call([&](char** t) { return bfst2_retrieve_start(r, tag, 0, t); });
  // Finish made the retrieve idle again, so this start gets the network code and not the one for a
  // retrieve in error.
  EXPECT_EQ(again.code, 8107160u) << again;
  EXPECT_EQ(bfst2_retrieve_destroy(r, 0, nullptr), 0u);
  EXPECT_EQ(bfst2_buffer_destroy(b, 0, nullptr), 0u);
  EXPECT_EQ(call([&](char** t) { return bfst2_session_finish(session_, 0, t); }), (Outcome{0, ""}));
  EXPECT_EQ(bfst2_session_destroy(session_, 0, nullptr), 0u);
  // Keeps TearDown from finishing and destroying the session a second time; it goes straight on to
  // the failed handle, whose destroy must still succeed.
  session_ = nullptr;
  server_->drain();
  EXPECT_TRUE(store_.wait_streams_ended());
}

}  // namespace
