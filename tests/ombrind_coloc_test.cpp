// Colocated clients of a real ombrind on 127.A.B.n: through the
// interface, files the server reads and writes itself (whole, a range, a
// longer file cut, the final hash check) read back byte for byte, and
// reference counts raised by tag; through the requests themselves, the
// paths the server refuses to open for a client.
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/file_read_test_util.h"
#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_test_util.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_request.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/wire/bp_handle_store_stream.h"
#include "revireraz/lib/wire/bp_handle_file.h"
#include "revireraz/lib/wire/bp_trans_local_blob.h"
#include "revireraz/lib/wire/bp_trans_server_set.h"
#include "tests/bfst2_connection.h"
#include "tests/blob_session.h"
#include "tests/ombrind_fixture.h"

namespace {

using bfst2test::call;
using bfst2test::Outcome;
using vvtest::service_up;
using vvtest::slurp;
using blob_session::text_of;

const auto* const g_library = ::testing::AddGlobalTestEnvironment(new blob_session::Library("ombrind_coloc_test"));

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Bytes that neither repeat nor compress to nothing: an LCG's high bytes.
std::string noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

// A started session through the interface, with one store and one
// retrieve object.
class Api {
 public:
  explicit Api(const std::string& host)
      : up_(service_up(host)), connection_(host, BFST2_SECURITY_METHOD_SHA256_AES256, "ost") {
    EXPECT_TRUE(up_);
    must(connection_.connect());
    must(vvtest::start_session(connection_.handle, &session_, &width_));
  }
  // The connection then ends and frees the handle.
  ~Api() {
    drop();
    if (session_) {
      (void)call([&](char** t) { return bfst2_session_finish(session_, 0, t); });
      (void)call([&](char** t) { return bfst2_session_destroy(session_, 0, t); });
    }
  }

  // The stored file's tag in hexadecimal ("" on failure, *out the outcome).
  std::string store_file(const std::string& path, bfst2_flags_t flags, Outcome* out = nullptr) {
    use_store();
    Outcome o = call([&](char** t) { return bfst2_store_file(store_, path.c_str(), nullptr, 512, flags, t); });
    if (out) *out = o;
    if (o.code != 0) return "";
    return tag_hex();
  }
  std::string tag_hex() {
    _bfst2_tag_t* tag = nullptr;
    must(call([&](char** t) { return bfst2_tag_create(&tag, width_, t); }));
    must(call([&](char** t) { return bfst2_store_tag(store_, 0, tag, t); }));
    std::string hex(width_ * 2, '\0');
    must(call([&](char** t) { return bfst2_tag_to_ascii(tag, hex.data(), width_ * 2, t); }));
    must(call([&](char** t) { return bfst2_tag_destroy(tag, t); }));
    return hex;
  }
  Outcome retrieve_file(const std::string& hex, const uint64_t* range, const std::string& path,
                        bfst2_flags_t flags) {
    use_retrieve();
    _bfst2_tag_t* tag = make_tag(hex);
    Outcome o = call(
        [&](char** t) { return bfst2_retrieve_file(retrieve_, tag, range, path.c_str(), nullptr, 512, flags, t); });
    must(call([&](char** t) { return bfst2_tag_destroy(tag, t); }));
    return o;
  }
  Outcome increment(const std::string& hex, int32_t count) {
    use_store();
    _bfst2_tag_t* tag = make_tag(hex);
    Outcome o = call([&](char** t) { return bfst2_store_increment_reference_count(store_, tag, count, 0, t); });
    must(call([&](char** t) { return bfst2_tag_destroy(tag, t); }));
    return o;
  }
  // Stores length bytes at position of the shared memory buffer (key,
  // type) through a colocated store; the tag in hexadecimal, "" on failure.
  std::string store_shared(const std::string& key, int32_t type, uint64_t buffer_length, uint64_t position,
                           uint64_t length, Outcome* out) {
    use_store();
    _bfst2_buffer_t* b = shared_buffer(key, type, buffer_length, position);
    std::string hex;
    *out = call([&](char** t) { return bfst2_store_start(store_, BFST2_FLAG_COLOCATED, t); });
    if (out->code == 0) *out = call([&](char** t) { return bfst2_store_buffer(store_, b, length, 0, t); });
    if (out->code == 0) hex = tag_hex();
    const Outcome finish = call([&](char** t) { return bfst2_store_finish(store_, 0, t); });
    if (out->code == 0) *out = finish;
    must(call([&](char** t) { return bfst2_buffer_destroy(b, 0, t); }));
    return out->code == 0 ? hex : "";
  }
  // Reads length bytes of the BLOB into the shared memory buffer at
  // position through a colocated retrieve; *got what came.
  Outcome retrieve_shared(const std::string& hex, const std::string& key, int32_t type, uint64_t buffer_length,
                          uint64_t position, uint64_t length, uint64_t* got) {
    use_retrieve();
    _bfst2_buffer_t* b = shared_buffer(key, type, buffer_length, position);
    _bfst2_tag_t* tag = make_tag(hex);
    uint64_t left = 0;
    Outcome o = call([&](char** t) { return bfst2_retrieve_start(retrieve_, tag, BFST2_FLAG_COLOCATED, t); });
    if (o.code == 0) o = call([&](char** t) { return bfst2_retrieve_buffer(retrieve_, b, length, 0, got, &left, t); });
    (void)call([&](char** t) { return bfst2_retrieve_finish(retrieve_, 0, t); });
    must(call([&](char** t) { return bfst2_tag_destroy(tag, t); }));
    must(call([&](char** t) { return bfst2_buffer_destroy(b, 0, t); }));
    return o;
  }
  _bfst2_operation_statistics_t statistics() {
    use_store();
    _bfst2_operation_statistics_t s{};
    must(call([&](char** t) { return bfst2_store_get_operation_statistics(store_, 0, &s, t); }));
    return s;
  }

 private:
  static void must(const Outcome& o) { EXPECT_EQ(o.code, 0u) << o.text; }
  // A session carries one store or one retrieve at a time.
  void drop() {
    if (retrieve_) must(call([&](char** t) { return bfst2_retrieve_destroy(retrieve_, 0, t); }));
    if (store_) must(call([&](char** t) { return bfst2_store_destroy(store_, 0, t); }));
    retrieve_ = nullptr;
    store_ = nullptr;
  }
  void use_store() {
    if (store_) return;
    drop();
    must(call([&](char** t) { return bfst2_store_create(session_, 0, &store_, t); }));
  }
  void use_retrieve() {
    if (retrieve_) return;
    drop();
    must(call([&](char** t) { return bfst2_retrieve_create(session_, 0, &retrieve_, t); }));
  }
  _bfst2_buffer_t* shared_buffer(const std::string& key, int32_t type, uint64_t length, uint64_t position) {
    _bfst2_buffer_t* b = nullptr;
    must(call([&](char** t) { return bfst2_buffer_create(0, &b, t); }));
    must(call([&](char** t) { return bfst2_buffer_attach_shared_memory_type(b, key.c_str(), type, length, 0, t); }));
    must(call([&](char** t) { return bfst2_buffer_seek(b, position, 0, t); }));
    return b;
  }
  _bfst2_tag_t* make_tag(const std::string& hex) {
    _bfst2_tag_t* tag = nullptr;
    must(call([&](char** t) { return bfst2_tag_create(&tag, width_, t); }));
    must(call([&](char** t) {
      return bfst2_ascii_to_tag(hex.c_str(), static_cast<uint32_t>(hex.size()), tag, t);
    }));
    return tag;
  }

  bool up_;
  vvtest::DataConnection connection_;
  _bfst2_session_t* session_ = nullptr;
  _bfst2_store_t* store_ = nullptr;
  _bfst2_retrieve_t* retrieve_ = nullptr;
  uint32_t width_ = 0;
};

TEST(OmbrindColoc, FilesTheServerReadsAndWritesItselfReadBackByteForByte) {
  vvtest::Server server(vvtest::ip(1));
  vvtest::TempDir dir;
  Api api(vvtest::ip(1));
  const std::string source = dir.path() + "/source";
  const std::string data = noise(3 * 1048576 + 4321, 7);
  write_file(source, data);

  Outcome stored;
  const std::string tag = api.store_file(source, BFST2_FLAG_COLOCATED, &stored);
  ASSERT_FALSE(tag.empty()) << stored.text;
  // The server stored it: the same bytes come back over the stream.
  blob_session::Session check(vvtest::ip(1));
  ASSERT_EQ(check.error(), "");
  EXPECT_TRUE(check.read(tag) == data);
  // The server's own store counted the file's bytes.
  EXPECT_EQ(api.statistics().input, data.size());

  // Whole, with the final hash check; a longer file is cut to the BLOB.
  const std::string whole = dir.path() + "/whole";
  write_file(whole, std::string(data.size() + 5000, 'x'));
  Outcome o = api.retrieve_file(tag, nullptr, whole, BFST2_FLAG_COLOCATED);
  ASSERT_EQ(o.code, 0u) << o.text;
  EXPECT_TRUE(slurp(whole) == data);

  // A range, into a new file.
  const uint64_t range[2] = {1048576 - 17, 1048576 + 100};
  const std::string part = dir.path() + "/part";
  o = api.retrieve_file(tag, range, part, BFST2_FLAG_COLOCATED);
  ASSERT_EQ(o.code, 0u) << o.text;
  EXPECT_TRUE(slurp(part) == data.substr(range[0], range[1]));
}

TEST(OmbrindColoc, IncrementRaisesTheReferenceCount) {
  vvtest::Server server(vvtest::ip(2));
  Api api(vvtest::ip(2));
  blob_session::Session s(vvtest::ip(2));
  ASSERT_EQ(s.error(), "");
  const std::string tag = s.store(noise(200000, 3));
  ASSERT_FALSE(tag.empty());
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(bp_tag_from_hex(tag, bp_session_handle_get_tag_width(s.session()), &bytes));
  auto references = [&] {
    uint32_t count = 0, attributes[4] = {};
    uint64_t length = 0;
    int64_t attribute64 = 0;
    EXPECT_EQ(text_of(bp_handle_query_blob(s.session(), s.log(), bytes.data(), static_cast<uint32_t>(bytes.size()),
                                           &count, &length, attributes, &attribute64)),
              "");
    return count;
  };
  const uint32_t before = references();
  Outcome o = api.increment(tag, 2);
  ASSERT_EQ(o.code, 0u) << o.text;
  EXPECT_EQ(references(), before + 2);
  // The request itself: the server's feature 14 sends the statistics of
  // the store, the BLOB's bytes once per reference.
  bp_statistics_operation_t statistics;
  EXPECT_EQ(text_of(bp_trans_store_parsed_tag(bp_handle_get_client(bp_session_handle_get_handle(s.session())),
                                              bytes.data(), static_cast<uint32_t>(bytes.size()), 3, false,
                                              &statistics)),
            "");
  EXPECT_EQ(statistics.valid, 1u);
  EXPECT_EQ(statistics.input_bytes, 3u * 200000u);
  EXPECT_EQ(references(), before + 5);
  // An unknown tag: nothing is raised, the pool's "not found".
  o = api.increment(std::string(tag.size(), '0'), 1);
  EXPECT_NE(o.code, 0u);
  EXPECT_EQ(references(), before + 5);
}

// A segment this process makes and maps, removed at the end.
class Segment {
 public:
  Segment(uint32_t kind, uint64_t length) : kind_(kind) {
    key_ = rope_create_from_text("");
    EXPECT_EQ(text_of(bv_shared_memory_create("coloc_e2e", length, 0600, kind, key_)), "");
    EXPECT_EQ(text_of(bv_shared_memory_attach(key_, kind, BV_SHM_READ_WRITE, &mapped_)), "");
  }
  ~Segment() {
    if (mapped_) {
      EXPECT_EQ(text_of(bv_shared_memory_remove(mapped_)), "");
      EXPECT_EQ(text_of(bv_shared_memory_detach(mapped_)), "");
      bv_shared_memory_destroy(mapped_);
    }
    rope_destroy(key_);
  }
  std::string key() const { return rope_data_const(key_); }
  int32_t type() const { return kind_ == BV_SHM_XSI ? BFST2_SHARED_MEMORY_XSI : BFST2_SHARED_MEMORY_POSIX; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(bv_shared_memory_address(mapped_)); }
  // Hands the segment to another user (we run as root in the tests).
  void give_away(uid_t user) {
    if (kind_ == BV_SHM_XSI) {
      struct shmid_ds record {};
      ASSERT_EQ(shmctl(mapped_->descriptor, IPC_STAT, &record), 0);
      record.shm_perm.uid = user;
      ASSERT_EQ(shmctl(mapped_->descriptor, IPC_SET, &record), 0);
    } else {
      ASSERT_EQ(fchown(mapped_->descriptor, user, static_cast<gid_t>(-1)), 0);
    }
  }

 private:
  uint32_t kind_;
  rope* key_ = nullptr;
  bv_shared_memory* mapped_ = nullptr;
};

TEST(OmbrindColoc, SharedMemoryStoresAndReadsAtOddPositions) {
  vvtest::Server server(vvtest::ip(4));
  Api api(vvtest::ip(4));
  blob_session::Session check(vvtest::ip(4));
  ASSERT_EQ(check.error(), "");
  constexpr uint64_t kLength = 4 * 1048576 + 4096;
  const std::string data = noise(3 * 1048576 + 999, 11);
  for (uint32_t kind : {BV_SHM_POSIX, BV_SHM_XSI}) {
    SCOPED_TRACE(kind == BV_SHM_XSI ? "XSI" : "POSIX");
    Segment segment(kind, kLength);
    std::memcpy(segment.bytes() + 12345, data.data(), data.size());
    Outcome o;
    const std::string tag = api.store_shared(segment.key(), segment.type(), kLength, 12345, data.size(), &o);
    ASSERT_FALSE(tag.empty()) << o.text;
    EXPECT_TRUE(check.read(tag) == data);
    std::memset(segment.bytes(), 0, kLength);
    uint64_t got = 0;
    o = api.retrieve_shared(tag, segment.key(), segment.type(), kLength, 777, data.size() + 100, &got);
    ASSERT_EQ(o.code, 0u) << o.text;
    EXPECT_EQ(got, data.size());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(segment.bytes()) + 777, data.size()) == data);
    EXPECT_EQ(segment.bytes()[776], 0);
  }
}

TEST(OmbrindColoc, ReleaseTellsWhetherTheSegmentIsInUse) {
  vvtest::Server server(vvtest::ip(5));
  blob_session::Session a(vvtest::ip(5));
  blob_session::Session b(vvtest::ip(5));
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(b.error(), "");
  Segment segment(BV_SHM_POSIX, 65536);
  std::memset(segment.bytes(), 'q', 65536);
  // Both connections map the segment with a store each.
  bp_store_stream_handle* stores[2] = {};
  blob_session::Session* sessions[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(text_of(bp_handle_store_stream_create(sessions[i]->session(), sessions[i]->log(), bp_store_options{},
                                                    bp_store_flags{}, false, true, false, nullptr, &stores[i])),
              "");
    ASSERT_EQ(text_of(bp_handle_store_stream_write_shared(stores[i], sessions[i]->log(), segment.key().c_str(),
                                                          BV_SHM_POSIX, 1, 1000)),
              "");
  }
  const std::string key = segment.key();
  // a lets go of its reference; b still holds one.
  EXPECT_EQ(text_of(bp_handle_store_stream_release_segment(stores[0], key.c_str())),
            "10019 The shared memory segment \"" + key + "\" is currently in use.");
  EXPECT_EQ(text_of(bp_handle_store_stream_release_segment(stores[1], key.c_str())), "");
  EXPECT_EQ(text_of(bp_handle_store_stream_release_segment(stores[0], key.c_str())),
            "50005 The shared memory segment \"" + key + "\" can not be found.");
  // The stores go on: each stored its thousand bytes.
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> tag(bp_session_handle_get_tag_width(sessions[i]->session()));
    ASSERT_EQ(text_of(bp_handle_store_stream_finish(stores[i], sessions[i]->log(), tag.data())), "");
    EXPECT_EQ(text_of(bp_handle_store_stream_destroy(stores[i], sessions[i]->log())), "");
    EXPECT_EQ(sessions[i]->read(bp_tag_to_hex(tag)), std::string(1000, 'q'));
  }
}

TEST(OmbrindColoc, SegmentsOfAnotherUserAndRangesBeyondTheSegmentAreRefused) {
  vvtest::Server server(vvtest::ip(6));
  blob_session::Session s(vvtest::ip(6));
  ASSERT_EQ(s.error(), "");
  const std::string tag = s.store(noise(100000, 5));
  for (uint32_t kind : {BV_SHM_POSIX, BV_SHM_XSI}) {
    SCOPED_TRACE(kind);
    Segment segment(kind, 65536);
    if (getuid() != 0) GTEST_SKIP() << "handing a segment to another user needs root";
    segment.give_away(65534);
    Api api(vvtest::ip(6));
    Outcome o;
    EXPECT_EQ(api.store_shared(segment.key(), segment.type(), 65536, 0, 1000, &o), "");
    EXPECT_NE(o.text.find("does not belong to the server's user"), std::string::npos) << o.text;
    uint64_t got = 0;
    o = api.retrieve_shared(tag, segment.key(), segment.type(), 65536, 0, 1000, &got);
    EXPECT_NE(o.text.find("does not belong to the server's user"), std::string::npos) << o.text;
    EXPECT_EQ(got, 0u);
  }
  // A buffer that claims more than the segment holds: the server gives the
  // connection up without writing a byte.
  Segment small(BV_SHM_POSIX, 65536);
  std::memset(small.bytes(), 0x5a, 65536);
  Api api(vvtest::ip(6));
  uint64_t got = 0;
  const Outcome o = api.retrieve_shared(tag, small.key(), small.type(), 1 << 20, 60000, 10000, &got);
  EXPECT_NE(o.code, 0u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.bytes()), 65536), std::string(65536, 0x5a));
  // The server goes on serving.
  EXPECT_EQ(s.read(tag), noise(100000, 5));
}

// A range request over a buffer of its own (fake: a buffer the server
// must refuse before anything is read into it).
bp_retrieve_stream_request* range(uint64_t offset, uint64_t length, uint64_t buffer_length = 0, bool fake = false) {
  bp_stream_buffer* buffer = nullptr;
  if (fake)
    buffer = bp_stream_buffer_create_memory(reinterpret_cast<void*>(uintptr_t{4096}), buffer_length);
  else
    EXPECT_EQ(text_of(bp_stream_buffer_create_alloc(length, &buffer)), "");
  bp_retrieve_stream_request* r = bp_retrieve_stream_request_create();
  bp_retrieve_stream_request_set_buffer(r, buffer);
  bp_retrieve_stream_request_set_offset(r, offset);
  bp_retrieve_stream_request_set_length(r, length);
  return r;
}

void free_range(bp_retrieve_stream_request* r) {
  bp_stream_buffer_destroy(bp_retrieve_stream_request_get_buffer(r), nullptr);
  bp_retrieve_stream_request_destroy(r);
}

// The BLOB is 32 MiB, not the gigabyte a client may read this way: the
// list, its order and the 64-bit lengths are what is tested, and a
// sanitizer build stores a gigabyte too slowly for every run.
TEST(OmbrindColoc, RangeRequestsCollectedOutOfOrder) {
  vvtest::Server server(vvtest::ip(7));
  blob_session::Session s(vvtest::ip(7));
  ASSERT_EQ(s.error(), "");
  constexpr uint64_t kPiece = 512 * 1024;
  const std::string data = noise(64 * kPiece, 13);
  const std::string hex = s.store(data);
  std::vector<uint8_t> tag;
  ASSERT_TRUE(bp_tag_from_hex(hex, bp_session_handle_get_tag_width(s.session()), &tag));
  // A pool queues no requests until it is told how many it may hold (a
  // setting of the administrative virtual server).
  {
    std::ifstream in(server.dir.path() + "/admin.secret");
    std::string secret;
    std::getline(in, secret);
    blob_session::Session admin(vvtest::ip(7), "admin", secret);
    ASSERT_EQ(admin.error(), "");
    bp_settings_array_t* settings = bp_settings_array_create();
    bp_settings_array_set_int(settings, 162, 128);  // RetrieveStreamRequestLimit
    const std::string set = text_of(bp_trans_set_settings(admin.tr(), settings));
    bp_settings_array_destroy(settings);
    ASSERT_EQ(set, "");
  }
  bp_retrieve_stream_handle* h = nullptr;
  ASSERT_EQ(text_of(bp_handle_retrieve_stream_create(s.session(), s.log(), tag.data(),
                                                     static_cast<uint32_t>(tag.size()), 0, false, nullptr, &h)),
            "");
  // 64 ranges in a scattered order, each a little short of its piece.
  std::vector<bp_retrieve_stream_request*> batch;
  for (uint64_t i = 0; i < 64; ++i) batch.push_back(range(((i * 37) % 64) * kPiece + i, kPiece - 2 * i - 1));
  ASSERT_EQ(text_of(bp_handle_retrieve_stream_add_requests(h, batch)), "");
  std::set<uint64_t> tokens;
  for (bp_retrieve_stream_request* r : batch) tokens.insert(bp_retrieve_stream_request_get_number(r));
  EXPECT_EQ(tokens.size(), 64u);
  EXPECT_EQ(tokens.count(0), 0u);
  for (int n = 0; n < 64; ++n) {
    bp_retrieve_stream_request* r = nullptr;
    ASSERT_EQ(text_of(bp_handle_retrieve_stream_next_request(h, -1, s.log(), &r)), "");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tokens.erase(bp_retrieve_stream_request_get_number(r)), 1u);
    const uint64_t offset = bp_retrieve_stream_request_get_offset(r);
    const uint64_t length = bp_retrieve_stream_request_get_length(r);
    EXPECT_EQ(bp_retrieve_stream_request_get_retrieved(r), length);
    uint8_t* bytes = nullptr;
    ASSERT_EQ(text_of(bp_stream_buffer_take(bp_retrieve_stream_request_get_buffer(r), nullptr, &bytes)), "");
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(bytes), length) == data.substr(offset, length)) << offset;
    free_range(r);
  }
  EXPECT_TRUE(tokens.empty());

  // An idle stream: a short wait is the server's time-out, and the stream
  // goes on as before.
  bp_retrieve_stream_request* none = nullptr;
  std::string t = text_of(bp_handle_retrieve_stream_next_request(h, 300, s.log(), &none));
  EXPECT_EQ(t.rfind("10032 ", 0), 0u) << t;
  EXPECT_EQ(none, nullptr);

  // Cancelling a token nobody holds sends nothing.
  bv_client_server* connection = tr_get_clientsv(s.tr());
  const uint64_t sent = cs_get_bytes_sent(connection);
  EXPECT_EQ(text_of(bp_handle_retrieve_stream_cancel_requests(h, 0xabcdef)), "8 Request token 0xabcdef is invalid.");
  EXPECT_EQ(cs_get_bytes_sent(connection), sent);

  // A queued request cancelled comes back with 10017.
  batch.clear();
  for (uint64_t i = 0; i < 32; ++i) batch.push_back(range(i * kPiece, 2 * kPiece));
  ASSERT_EQ(text_of(bp_handle_retrieve_stream_add_requests(h, batch)), "");
  const uint64_t last = bp_retrieve_stream_request_get_number(batch.back());
  EXPECT_EQ(text_of(bp_handle_retrieve_stream_cancel_requests(h, last)), "");
  for (int n = 0; n < 32; ++n) {
    bp_retrieve_stream_request* r = nullptr;
    ASSERT_EQ(text_of(bp_handle_retrieve_stream_next_request(h, -1, s.log(), &r)), "");
    error_stack* error = bp_retrieve_stream_request_get_error(r);
    if (bp_retrieve_stream_request_get_number(r) == last) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(errstack_code(error), 10017);
    } else {
      EXPECT_EQ(error, nullptr);
    }
    errstack_discard(error);
    free_range(r);
  }

  // Buffers beyond what a stream may hold are refused before anything is
  // queued: one of 2^32 + 16 bytes (its low half alone would be 16), and a
  // batch that adds up past the limit.
  const std::vector<std::vector<bp_retrieve_stream_request*>> over = {
      {range(0, 16, (uint64_t{1} << 32) + 16, true)},
      {range(0, 16, 100ull << 20, true), range(0, 16, 100ull << 20, true), range(0, 16, 100ull << 20, true)},
  };
  for (const auto& list : over) {
    t = text_of(bp_handle_retrieve_stream_add_requests(h, list));
    EXPECT_EQ(t.rfind("10009 Request would exceed the server's retrieve stream buffer memory limit.", 0), 0u) << t;
    for (bp_retrieve_stream_request* r : list) {
      EXPECT_EQ(bp_retrieve_stream_request_get_number(r), 0u);
      free_range(r);
    }
    t = text_of(bp_handle_retrieve_stream_next_request(h, 100, s.log(), &none));
    EXPECT_EQ(t.rfind("10032 ", 0), 0u) << t;
  }
  // Plain reads go on over the same stream.
  EXPECT_EQ(text_of(bp_handle_retrieve_stream_seek(h, s.log(), 1000)), "");
  std::string head(100, '\0');
  uint64_t got = 0;
  EXPECT_EQ(text_of(bp_handle_retrieve_stream_read(h, s.log(), head.data(), head.size(), &got)), "");
  EXPECT_EQ(head, data.substr(1000, 100));
  EXPECT_EQ(text_of(bp_handle_retrieve_stream_destroy(h, s.log())), "");
}

TEST(OmbrindColoc, PathsTheServerRefusesToOpen) {
  vvtest::Server server(vvtest::ip(3));
  vvtest::TempDir dir;
  blob_session::Session s(vvtest::ip(3));
  ASSERT_EQ(s.error(), "");
  const std::string tag = s.store("a small BLOB");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(bp_tag_from_hex(tag, bp_session_handle_get_tag_width(s.session()), &bytes));
  const std::string secret = dir.path() + "/secret";
  write_file(secret, "not for clients");
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  bp_client* client = bp_handle_get_client(bp_session_handle_get_handle(s.session()));
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/sub/../secret", "may not hold \"..\""},
      {"relative", "is not absolute"},
      {link, "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bp_handle_file_description file;
    file.path = c.path;
    uint8_t stored[64] = {};
    bp_statistics_operation_t statistics;
    std::string t = text_of(bp_trans_store_local_blob(client, file, bp_store_options{}, bp_store_flags{}, stored,
                                                      sizeof stored, &statistics));
    EXPECT_EQ(t.rfind("8 ", 0), 0u) << t;
    EXPECT_NE(t.find(c.text), std::string::npos) << t;
    t = text_of(bp_trans_retrieve_local_blob(s.tr(), file, bytes.data(), static_cast<uint32_t>(bytes.size()), false,
                                             0, 0, true));
    EXPECT_EQ(t.rfind("8 ", 0), 0u) << t;
  }
  // Nothing was written through the link, and the connection goes on.
  EXPECT_EQ(slurp(secret), "not for clients");
  EXPECT_EQ(s.read(tag), "a small BLOB");
}

}  // namespace
