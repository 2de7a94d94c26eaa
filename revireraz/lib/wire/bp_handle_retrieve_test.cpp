// The retrieve stream handle and the retrieves to a file, on a local
// session (the pool stand-in with the in-memory BLOB streams) and on a
// remote session (the server loop in this process over loopback, the same
// streams behind it): reads, seeks, the end of the BLOB, refusals, the
// final hash check, files with ranges, offsets, truncation and the
// console, and a connection lost in the middle of a stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_file.h"
#include "revireraz/lib/wire/bp_handle_retrieve.h"
#include "revireraz/lib/wire/bp_loop_server_test_util.h"
#include "revireraz/lib/wire/bp_retrieve_test_util.h"
#include "revireraz/lib/wire/wire_test_util.h"
#include "tests/fakes/blob_stream_double.h"
#include "tests/fakes/pool_double.h"

namespace {

struct Result {
  int32_t code = 0;
  std::string text;
};
Result take(error_stack* es) {
  Result r;
  if (es) {
    r.code = errstack_code(es);
    r.text = errstack_to_text(es, kErrstackWire);
    errstack_destroy(es);
  }
  return r;
}

// Bytes that differ at every offset of a few MiB, so that a misplaced
// piece shows.
using bpwire::pattern;
using bpwire::read_file;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

enum class Kind { local, remote };

class HandleRetrieve : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    bv::nettest::init();
  }
  void SetUp() override {
    char dir[] = "/tmp/bp_handle_retrieve_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    vvtest::pool_double_reset();
    vvtest::pool_double_install();
    vvtest::pool_double_set_streams(&store_);
  }
  void TearDown() override {
    close();
    server_.reset();
    vvtest::pool_double_set_streams(nullptr);
    vvtest::pool_double_uninstall();
    bp_revireraz_allow_local(false);
    (void)std::system(("rm -rf " + dir_).c_str());
  }

  // A started session of the parameter's kind; hash 11 makes the pool's
  // tags 32-byte SHA-256 values, as the BLOB stand-in computes them.
  void open(int64_t blob_tag = 1) {
    vvtest::pool_double_set_hash(11);
    vvtest::pool_double_set_blob_tag(blob_tag);
    if (GetParam() == Kind::local) {
      bp_revireraz_allow_local(true);
      handle_ = bp_handle_create_local();
      ASSERT_EQ(take(bp_handle_establish_local(handle_, (dir_ + "/").c_str())).text, "");
      ASSERT_EQ(take(bp_handle_open(handle_, BP_OPEN_RECOVER_BACKGROUND, 0, log_.get())).text, "");
    } else {
      server_ = std::make_unique<bpwire::LoopServer>(log_.get());
      handle_ = bp_handle_create_remote("bp_handle_retrieve_test");
      ASSERT_EQ(take(bp_credential_create_password(BP_SECURITY_METHOD_SHA_AES, "pw", &credential_)).text, "");
      info_ = bp_connect_info_create();
      info_->kind = BP_HANDLE_REMOTE;
      info_->host = "127.0.0.1";
      info_->port = server_->port();
      info_->virtual_server = "ost";
      info_->credential = credential_;
      info_->bnp_version = 4;
      ASSERT_EQ(take(bp_handle_connect(handle_, info_, 0, BP_CONNECT_MODE_FOREGROUND, log_.get(), nullptr)).text,
                "");
    }
    ASSERT_EQ(take(bp_session_handle_create(handle_, log_.get(), &session_)).text, "");
    ASSERT_EQ(take(bp_session_handle_start(session_)).text, "");
    ASSERT_EQ(bp_session_handle_get_tag_width(session_), 32u);
  }
  void close() {
    if (session_) {
      errstack_discard(bp_session_handle_finish(session_));
      errstack_discard(bp_session_handle_destroy(session_, log_.get()));
      session_ = nullptr;
    }
    if (handle_) {
      if (GetParam() == Kind::local)
        errstack_discard(bp_handle_close(handle_, true, false, log_.get()));
      else
        errstack_discard(bp_handle_close_and_disconnect(handle_, log_.get(), nullptr));
      bp_handle_destroy(handle_);
      handle_ = nullptr;
    }
    if (info_) bp_connect_info_destroy(info_);
    info_ = nullptr;
    if (credential_) bp_credential_destroy(credential_);
    credential_ = nullptr;
  }
  Result create(const std::string& tag, bp_retrieve_stream_handle** out, bool colocated = false) {
    return take(bp_handle_retrieve_stream_create(session_, log_.get(), bytes(tag), static_cast<uint32_t>(tag.size()),
                                                 0, colocated, nullptr, out));
  }
  std::string read(bp_retrieve_stream_handle* h, uint64_t n) {
    std::string out(n, '\0');
    uint64_t got = 99;
    EXPECT_EQ(take(bp_handle_retrieve_stream_read(h, log_.get(), out.data(), n, &got)).text, "");
    out.resize(got);
    return out;
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  uint64_t sent() {
    return GetParam() == Kind::remote ? bp_client_get_bytes_sent(bp_session_handle_get_client(session_)) : 0;
  }

  vvtest::MemoryBlobStore store_{32};
  bpwire::CapturedLog log_;
  std::unique_ptr<bpwire::LoopServer> server_;
  std::string dir_;
  bp_handle* handle_ = nullptr;
  bp_connect_info* info_ = nullptr;
  bp_credential* credential_ = nullptr;
  bp_session_handle* session_ = nullptr;
};

TEST_P(HandleRetrieve, ReadsSeeksAndTheEnd) {
  open();
  const std::string data = pattern(3 * 1048576 + 123);
  const std::string tag = store_.put(data);
  bp_retrieve_stream_handle* h = nullptr;
  ASSERT_EQ(create(tag, &h).text, "");
  EXPECT_EQ(bp_handle_retrieve_stream_get_length(h), data.size());
  EXPECT_EQ(bp_handle_retrieve_stream_tell(h), 0u);
  EXPECT_EQ(read(h, 1000), data.substr(0, 1000));
  // Across the 1 MiB pieces of the wire, then a short final read.
  ASSERT_EQ(take(bp_handle_retrieve_stream_seek(h, log_.get(), 1048576 - 10)).text, "");
  EXPECT_EQ(read(h, 2 * 1048576), data.substr(1048576 - 10, 2 * 1048576));
  EXPECT_EQ(read(h, 1048576), data.substr(3 * 1048576 - 10));
  EXPECT_TRUE(bp_handle_retrieve_stream_at_end(h));
  EXPECT_EQ(read(h, 10), "");  // at the end: nothing, position kept
  EXPECT_EQ(bp_handle_retrieve_stream_tell(h), data.size());
  // Back, then past the end.
  ASSERT_EQ(take(bp_handle_retrieve_stream_seek(h, log_.get(), 5)).text, "");
  EXPECT_FALSE(bp_handle_retrieve_stream_at_end(h));
  EXPECT_EQ(read(h, 3), data.substr(5, 3));
  ASSERT_EQ(take(bp_handle_retrieve_stream_seek(h, log_.get(), data.size() + 100)).text, "");
  EXPECT_TRUE(bp_handle_retrieve_stream_at_end(h));
  EXPECT_EQ(read(h, 10), "");
  // A seek to where the stream stands sends nothing.
  const uint64_t before = sent();
  ASSERT_EQ(take(bp_handle_retrieve_stream_seek(h, log_.get(), data.size() + 100)).text, "");
  EXPECT_EQ(sent(), before);
  EXPECT_EQ(take(bp_handle_retrieve_stream_destroy(h, log_.get())).text, "");
  EXPECT_TRUE(store_.wait_streams_ended());
}

TEST_P(HandleRetrieve, EmptyBlob) {
  open();
  const std::string tag = store_.put("");
  bp_retrieve_stream_handle* h = nullptr;
  ASSERT_EQ(create(tag, &h).text, "");
  EXPECT_EQ(bp_handle_retrieve_stream_get_length(h), 0u);
  EXPECT_TRUE(bp_handle_retrieve_stream_at_end(h));
  EXPECT_EQ(read(h, 10), "");
  EXPECT_EQ(take(bp_handle_retrieve_stream_destroy(h, log_.get())).text, "");
}

// Destroying before the end finishes the stream, locally and on the
// server; the connection then carries the next stream.
TEST_P(HandleRetrieve, DestroyBeforeTheEndAndAgain) {
  open();
  const std::string data = pattern(100000);
  const std::string tag = store_.put(data);
  for (int round = 0; round < 2; ++round) {
    bp_retrieve_stream_handle* h = nullptr;
    ASSERT_EQ(create(tag, &h).text, "") << round;
    EXPECT_EQ(read(h, 10), data.substr(0, 10));
    EXPECT_EQ(take(bp_handle_retrieve_stream_destroy(h, log_.get())).text, "");
    EXPECT_TRUE(store_.wait_streams_ended()) << round;
  }
}

TEST_P(HandleRetrieve, Refusals) {
  open();
  const std::string tag = store_.put("abc");
  bp_retrieve_stream_handle* h = nullptr;
  // An unknown tag fails with the store's error; nothing stays open.
  const std::string unknown(32, '\x5a');
  Result missing = create(unknown, &h);
  EXPECT_EQ(missing.code, 5) << missing.text;
  EXPECT_NE(missing.text.find("BLOB is not in the revireraz."), std::string::npos) << missing.text;
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(store_.wait_streams_ended());
  const uint64_t before = sent();
  // A tag of another width than the session's.
  if (GetParam() == Kind::remote) {
    Result narrow = create(tag.substr(0, 16), &h);
    EXPECT_EQ(narrow.code, 10018) << narrow.text;
    EXPECT_EQ(sent(), before);
  }
  // Colocated handles read into shared memory: a local session cannot; a
  // server cannot map a segment nobody made (its error ends the stream).
  ASSERT_EQ(create(tag, &h, true).text, "");
  EXPECT_EQ(bp_handle_retrieve_stream_get_length(h), 3u);
  uint64_t got = 5;
  Result shared = take(bp_handle_retrieve_stream_read_shared(h, "/bp_no_such_segment", 1, 0, 3, &got));
  EXPECT_EQ(got, 0u);
  if (GetParam() == Kind::local) {
    EXPECT_EQ(shared.code, 7);
    EXPECT_NE(shared.text.find("The shared memory interface is not supported in local mode."), std::string::npos)
        << shared.text;
  } else {
    EXPECT_EQ(shared.code, 8) << shared.text;
  }
  (void)take(bp_handle_retrieve_stream_destroy(h, log_.get()));
}

TEST_P(HandleRetrieve, FinalHashCheck) {
  open();
  const std::string tag = store_.put("some data");
  bp_retrieve_stream_handle* h = nullptr;
  ASSERT_EQ(create(tag, &h).text, "");
  EXPECT_EQ(take(bp_handle_retrieve_stream_check_hash(h, log_.get(), bytes(tag), bytes(tag), 32)).text, "");
  std::string other = tag;
  other[31] ^= 1;
  Result failed = take(bp_handle_retrieve_stream_check_hash(h, log_.get(), bytes(other), bytes(tag), 32));
  EXPECT_EQ(failed.code, 6);
  for (const char* line : {"Internal reference #F134D537.", "Final hash check failed.",
                           "BLOB or blocklet data is missing or corrupt."})
    EXPECT_NE(failed.text.find(line), std::string::npos) << failed.text;
  EXPECT_EQ(take(bp_handle_retrieve_stream_destroy(h, log_.get())).text, "");
}

// ---- Retrieves to a file ----

TEST_P(HandleRetrieve, WholeBlobIntoAFile) {
  open();
  const std::string data = pattern(5 * 1048576 + 77);
  const std::string tag = store_.put(data);
  bp_handle_file_description file;
  file.path = path("whole");
  file.truncate = true;
  // A longer file is cut after what the retrieve wrote.
  { std::ofstream(file.path, std::ios::binary) << pattern(6 * 1048576, 3); }
  ASSERT_EQ(take(retrieve_complete_file(session_, log_.get(), nullptr, bytes(tag), 32, file, true, nullptr)).text,
            "");
  EXPECT_TRUE(read_file(file.path) == data);
  // At an offset, without truncation: the bytes before and after stay.
  const std::string old = pattern(6 * 1048576, 5);
  { std::ofstream(file.path, std::ios::binary) << old; }
  file.start_offset = 4096;
  file.truncate = false;
  ASSERT_EQ(take(retrieve_complete_file(session_, log_.get(), nullptr, bytes(tag), 32, file, true, nullptr)).text,
            "");
  EXPECT_TRUE(read_file(file.path) == old.substr(0, 4096) + data + old.substr(4096 + data.size()));
  EXPECT_TRUE(store_.wait_streams_ended());
}

TEST_P(HandleRetrieve, RangesIntoAFile) {
  open();
  const std::string data = pattern(3 * 1048576 + 5);
  const std::string tag = store_.put(data);
  const struct {
    uint64_t start, length;
    std::string expected;
  } cases[] = {
      {0, 10, data.substr(0, 10)},
      {1048570, 2 * 1048576, data.substr(1048570, 2 * 1048576)},
      {data.size() - 5, 100, data.substr(data.size() - 5)},  // cut at the end
      {data.size(), 100, ""},
      {data.size() + 7, 100, ""},  // starts past the end: nothing
      {17, 0, ""},
  };
  for (const auto& c : cases) {
    bp_handle_file_description file;
    file.path = path("range");
    file.truncate = true;
    { std::ofstream(file.path, std::ios::binary) << "previous contents of the file"; }
    EXPECT_EQ(take(retrieve_partial_file(session_, log_.get(), nullptr, bytes(tag), 32, file, c.start, c.length,
                                         nullptr))
                  .text,
              "")
        << c.start;
    EXPECT_TRUE(read_file(file.path) == c.expected) << c.start << " " << read_file(file.path).size();
  }
  EXPECT_TRUE(store_.wait_streams_ended());
}

// "-" writes to standard output.
TEST_P(HandleRetrieve, ToTheConsole) {
  open();
  const std::string data = pattern(70000);
  const std::string tag = store_.put(data);
  bp_handle_file_description file;
  file.path = "-";
  const std::string out = path("stdout");
  fflush(stdout);
  const int saved = dup(1);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  Result r = take(retrieve_partial_file(session_, log_.get(), nullptr, bytes(tag), 32, file, 100, 50000, nullptr));
  fflush(stdout);
  dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(read_file(out) == data.substr(100, 50000));
}

// With BLOBTag 0 the data's hash must equal the tag; with another tag
// algorithm nothing is checked; skipping the check is the caller's choice.
TEST_P(HandleRetrieve, CorruptBlobFailsTheFinalCheck) {
  const struct {
    int64_t blob_tag;
    bool check;
    int32_t code;
  } cases[] = {{0, true, 6}, {0, false, 0}, {1, true, 0}};
  for (const auto& c : cases) {
    open(c.blob_tag);
    std::string data = pattern(300000);
    const std::string tag = store_.tag_of(data);
    data[0] ^= 0x01;
    store_.put_as(tag, data);
    bp_handle_file_description file;
    file.path = path("corrupt");
    file.truncate = true;
    Result r =
        take(retrieve_complete_file(session_, log_.get(), nullptr, bytes(tag), 32, file, c.check, nullptr));
    EXPECT_EQ(r.code, c.code) << c.blob_tag << " " << r.text;
    if (c.code == 6) {
      EXPECT_NE(r.text.find("Final hash check failed."), std::string::npos) << r.text;
      EXPECT_NE(r.text.find("Error retrieving BLOB to file \"" + file.path + "\"."), std::string::npos) << r.text;
    }
    // A good BLOB passes the check.
    const std::string good = store_.put(pattern(1000, 9));
    EXPECT_EQ(take(retrieve_complete_file(session_, log_.get(), nullptr, bytes(good), 32, file, c.check, nullptr))
                  .text,
              "");
    EXPECT_TRUE(read_file(file.path) == pattern(1000, 9));
    EXPECT_TRUE(store_.wait_streams_ended());
    close();
    server_.reset();
  }
}

TEST_P(HandleRetrieve, FileFailuresCloseEverything) {
  open();
  const std::string tag = store_.put(pattern(1000));
  bp_handle_file_description file;
  file.path = path("no-such-dir/file");
  Result r = take(retrieve_complete_file(session_, log_.get(), nullptr, bytes(tag), 32, file, true, nullptr));
  EXPECT_EQ(r.code, 11) << r.text;
  EXPECT_NE(r.text.find("Error retrieving BLOB to file \"" + file.path + "\"."), std::string::npos) << r.text;
  EXPECT_TRUE(store_.wait_streams_ended());
  file.path = path("missing-blob");
  r = take(retrieve_complete_file(session_, log_.get(), nullptr, bytes(std::string(32, 'q')), 32, file, true,
                                  nullptr));
  EXPECT_EQ(r.code, 5) << r.text;
  EXPECT_NE(r.text.find("Error retrieving BLOB to file"), std::string::npos) << r.text;
  // A block larger than half the retrieve buffer leaves no room: refused
  // before the file is touched.
  file.path = path("kept");
  { std::ofstream(file.path, std::ios::binary) << "kept as it was"; }
  file.alignment = 32 * 1048576;  // the retrieve buffer is 40 MiB
  file.truncate = true;
  r = take(retrieve_complete_file(session_, log_.get(), nullptr, bytes(tag), 32, file, true, nullptr));
  EXPECT_EQ(r.code, 8) << r.text;
  EXPECT_NE(r.text.find("too small for a block size of 33554432 bytes"), std::string::npos) << r.text;
  EXPECT_EQ(read_file(file.path), "kept as it was");
  r = take(retrieve_partial_file(session_, log_.get(), nullptr, bytes(tag), 32, file, 0, 10, nullptr));
  EXPECT_EQ(r.code, 8) << r.text;
  EXPECT_EQ(read_file(file.path), "kept as it was");
  file.alignment = 0;
  file.truncate = false;
  // The connection carries the next retrieve.
  file.path = path("after");
  EXPECT_EQ(take(retrieve_partial_file(session_, log_.get(), nullptr, bytes(tag), 32, file, 0, 10, nullptr)).text,
            "");
  EXPECT_TRUE(read_file(file.path) == pattern(1000).substr(0, 10));
}

INSTANTIATE_TEST_SUITE_P(Sessions, HandleRetrieve, ::testing::Values(Kind::local, Kind::remote),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                           return i.param == Kind::local ? std::string("Local") : std::string("Remote");
                         });

// The server's side of the connection goes away in the middle of a
// stream: the next read fails with 10021, the stream is closed, and
// destroy only frees it.
class RemoteOnly : public HandleRetrieve {};

TEST_P(RemoteOnly, LostConnectionClosesTheStream) {
  open();
  const std::string data = pattern(200000);
  const std::string tag = store_.put(data);
  bp_retrieve_stream_handle* h = nullptr;
  ASSERT_EQ(create(tag, &h).text, "");
  EXPECT_EQ(read(h, 100), data.substr(0, 100));
  const int fd = bv::nettest::find_socket(server_->port(), 0);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  std::string buffer(1000, '\0');
  uint64_t got = 7;
  Result lost = take(bp_handle_retrieve_stream_read(h, log_.get(), buffer.data(), 1000, &got));
  EXPECT_EQ(lost.code, BP_ERR_NETWORK) << lost.text;
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(bp_handle_retrieve_stream_tell(h), 100u);  // where it stood
  Result again = take(bp_handle_retrieve_stream_read(h, log_.get(), buffer.data(), 1000, &got));
  EXPECT_EQ(again.code, BP_ERR_NETWORK);
  EXPECT_EQ(take(bp_handle_retrieve_stream_seek(h, log_.get(), 5)).code, BP_ERR_NETWORK);
  EXPECT_EQ(take(bp_handle_retrieve_stream_destroy(h, log_.get())).text, "");
  EXPECT_TRUE(store_.wait_streams_ended());
  // Nothing more goes over the broken connection: it is only dropped.
  errstack_discard(bp_session_handle_destroy(session_, log_.get()));
  session_ = nullptr;
  errstack_discard(bp_handle_disconnect(handle_));
  bp_handle_destroy(handle_);
  handle_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Sessions, RemoteOnly, ::testing::Values(Kind::remote),
                         [](const ::testing::TestParamInfo<Kind>&) { return std::string("Remote"); });

TEST(RetrieveBufferAlloc, HalfRoundedDownToTheBlockThenUpToHugePages) {
  const struct {
    uint64_t setting;
    uint32_t block;
    uint64_t expected;
  } cases[] = {
      {41943040, 4096, 20971520},    // 20 MiB: already a multiple of 2 MiB
      {41943040, 262144, 20971520},
      {1048576, 4096, 2097152},      // 512 KiB rounds up to one huge page
      {5000000, 3000, 4194304},      // 2500000 -> 2499000 -> 4 MiB
      {4194304 + 2, 512, 2097152},   // 2 MiB + 1 -> 2 MiB
      {1048576, 1048577, 0},         // a block larger than half: nothing
      {0, 512, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bp_retrieve_buffer_alloc(c.setting, c.block), c.expected) << c.setting;
}

}  // namespace
