// Colocated clients of a real ombrind on 127.A.B.n: through the
// interface, files the server reads and writes itself (whole, a range, a
// longer file cut, the final hash check) read back byte for byte, and
// reference counts raised by tag; through the requests themselves, the
// paths the server refuses to open for a client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_test_util.h"
#include "revireraz/lib/wire/bp_handle_file.h"
#include "revireraz/lib/wire/bp_trans_local_blob.h"
#include "tests/blob_session.h"
#include "tests/ombrind_fixture.h"

namespace {

using bfst2test::call;
using bfst2test::Outcome;
using blob_session::text_of;

const auto* const g_library = ::testing::AddGlobalTestEnvironment(new blob_session::Library("ombrind_coloc_test"));

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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

bool service_up(const std::string& host) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1062);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A started session through the interface, with one store and one
// retrieve object.
class Api {
 public:
  explicit Api(const std::string& host) {
    EXPECT_TRUE(service_up(host));
    must(call([&](char** t) {
      return bfst2_credential_create_password(BFST2_SECURITY_METHOD_SHA256_AES256,
                                              blob_session::data_password().c_str(), 0, &credential_, t);
    }));
    must(call([&](char** t) {
      return bfst2_handle_create_remote_with_credential(host.c_str(), 1062, 0, "ost", credential_, 0, &handle_, t);
    }));
    must(call([&](char** t) { return bfst2_connect(handle_, 0, t); }));
    must(call([&](char** t) { return bfst2_open(handle_, 0, t); }));
    must(call([&](char** t) { return bfst2_session_create(handle_, 0, &session_, t); }));
    must(call([&](char** t) { return bfst2_session_start(session_, 0, t); }));
    must(call([&](char** t) { return bfst2_get_tag_length(handle_, &width_, t); }));
  }
  ~Api() {
    drop();
    if (session_) {
      (void)call([&](char** t) { return bfst2_session_finish(session_, 0, t); });
      (void)call([&](char** t) { return bfst2_session_destroy(session_, 0, t); });
    }
    if (handle_) {
      (void)call([&](char** t) { return bfst2_disconnect(handle_, 0, t); });
      (void)call([&](char** t) { return bfst2_handle_destroy(handle_, 0, t); });
    }
    if (credential_) (void)call([&](char** t) { return bfst2_credential_destroy(credential_, 0, t); });
  }

  // The stored file's tag in hexadecimal ("" on failure, *out the outcome).
  std::string store_file(const std::string& path, bfst2_flags_t flags, Outcome* out = nullptr) {
    use_store();
    Outcome o = call([&](char** t) { return bfst2_store_file(store_, path.c_str(), nullptr, 512, flags, t); });
    if (out) *out = o;
    if (o.code != 0) return "";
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
  _bfst2_tag_t* make_tag(const std::string& hex) {
    _bfst2_tag_t* tag = nullptr;
    must(call([&](char** t) { return bfst2_tag_create(&tag, width_, t); }));
    must(call([&](char** t) {
      return bfst2_ascii_to_tag(hex.c_str(), static_cast<uint32_t>(hex.size()), tag, t);
    }));
    return tag;
  }

  _bfst2_credential_t* credential_ = nullptr;
  _bfst2_handle_t* handle_ = nullptr;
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
  EXPECT_TRUE(read_file(whole) == data);

  // A range, into a new file.
  const uint64_t range[2] = {1048576 - 17, 1048576 + 100};
  const std::string part = dir.path() + "/part";
  o = api.retrieve_file(tag, range, part, BFST2_FLAG_COLOCATED);
  ASSERT_EQ(o.code, 0u) << o.text;
  EXPECT_TRUE(read_file(part) == data.substr(range[0], range[1]));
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
  EXPECT_EQ(read_file(secret), "not for clients");
  EXPECT_EQ(s.read(tag), "a small BLOB");
}

}  // namespace
