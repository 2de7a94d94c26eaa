// The server's MI request handling through its fuzz target: a session of
// valid requests answered as a client expects, then every request of it
// cut short, with its words set to extreme values and with bytes flipped
// (a fixed seed), each answered with a well-formed reply to the message
// asked. Runs under gcc in every CI build; with VV_MI_REQUEST_FUZZ_SEEDS set
// to a directory it also writes the session there as libFuzzer inputs.
#include "tools/ombrind/mi_request_fuzz.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "common/com_util.h"
#include "common/mi_xdr.h"

namespace ombrind {
namespace {

constexpr size_t kBuffer = 4096;

// A request buffer: the MI header, then what `body` encodes (a bare
// request has no body).
FuzzBytes header_and(int32_t id, const std::function<bool(XDR*)>& body) {
  FuzzBytes b(kBuffer, 0);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(b.data()), kBuffer, XDR_ENCODE);
  mi_header h{0, 0, MI_DIR_REQUEST, id, 0, 0};
  EXPECT_TRUE(xdr_mi_header(&x, &h));
  if (body) {
    EXPECT_TRUE(body(&x));
  }
  b.resize(xdr_getpos(&x));
  return b;
}

template <typename T>
FuzzBytes request(int32_t id, bool_t (*filter)(XDR*, T*), T body) {
  return header_and(id, [&](XDR* x) { return filter(x, &body) != 0; });
}

FuzzBytes bare(int32_t id) { return header_and(id, nullptr); }

// The reply's header (checked to be a reply) and its status.
struct Reply {
  mi_header header{};
  int32_t status = -1;
  XDR x{};
};

Reply read_reply(FuzzBytes& rep) {
  Reply r;
  xdrmem_create(&r.x, reinterpret_cast<char*>(rep.data()), static_cast<u_int>(rep.size()), XDR_DECODE);
  EXPECT_TRUE(xdr_mi_header(&r.x, &r.header));
  // The status is the first word of every reply body.
  const u_int at = xdr_getpos(&r.x);
  EXPECT_TRUE(xdr_int(&r.x, &r.status));
  xdr_setpos(&r.x, at);
  return r;
}

int32_t msg_id_of(FuzzBytes req) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(req.data()), static_cast<u_int>(req.size()), XDR_DECODE);
  mi_header h{};
  EXPECT_TRUE(xdr_mi_header(&x, &h));
  return h.hdr_msg_id;
}

char* text(const char* s) { return const_cast<char*>(s); }

// The file handle an open's reply gives.
uint64_t open_handle(FuzzBytes& rep) {
  Reply r = read_reply(rep);
  mi_open_file_reply o{};
  EXPECT_TRUE(xdr_mi_open_file_reply(&r.x, &o));
  return o.handle;
}

// MI_OPEN_FILE_V2's access bits: create (8), read and write (16).
constexpr uint32_t kCreateReadWrite = 8 | 16;

std::vector<FuzzBytes> session(uint64_t file, uint64_t dir) {
  mi_set_extent_req extent{};
  extent.handle = file;
  extent.offset = 4096;
  extent.tag = text("00112233445566778899AABBCCDDEEFF");
  extent.tag_offset = 0;
  extent.length = 8192;
  mi_admin_alert_req alert{};
  alert.handle = file;
  alert.pid = 1;
  alert.duration = 5;
  alert.text = text("slow store");
  alert.flags = 1;
  return {
      request(MI_MKDIR, xdr_mi_mkdir_req, mi_mkdir_req{text("generic:/fz/d"), 0755, 0, 0}),
      request(MI_OPEN_FILE_V2, xdr_mi_open_file_req, mi_open_file_req{kCreateReadWrite, text("generic:/fz/d/f"), 0644, 0, 0}),
      request(MI_BFST_SET_EXTENT_V3, xdr_mi_set_extent_v3_req, extent),
      request(MI_BFST_GET_EXTENT, xdr_mi_get_extent_req, mi_get_extent_req{file, 5000}),
      request(MI_BFST_HOLD_TAG, xdr_mi_tag_req, mi_tag_req{file, extent.tag}),
      request(MI_BFST_DROP_TAG, xdr_mi_tag_req, mi_tag_req{file, extent.tag}),
      request(MI_CHECK_SPACE, xdr_mi_close_file_req, mi_close_file_req{0, file}),
      request(MI_ADMIN_ALERT, xdr_mi_admin_alert_req, alert),
      request(MI_FSYNC, xdr_mi_fsync_req, mi_fsync_req{file, 1}),
      request(MI_TRUNCATE, xdr_mi_truncate_req, mi_truncate_req{mi_object{1, nullptr, file}, 100}),
      request(MI_STAT, xdr_mi_object, mi_object{0, text("generic:/fz/d/f"), 0}),
      request(MI_CLOSE_FILE, xdr_mi_close_file_req, mi_close_file_req{0, file}),
      request(MI_SYMLINK, xdr_mi_symlink_req, mi_symlink_req{text("f"), text("generic:/fz/d/l"), 0, 0}),
      request(MI_READLINK, xdr_mi_path_req, mi_path_req{text("generic:/fz/d/l")}),
      request(MI_RENAME, xdr_mi_rename_req, mi_rename_req{text("generic:/fz/d/f"), text("generic:/fz/d/g")}),
      request(MI_OPEN_DIR, xdr_mi_path_req, mi_path_req{text("generic:/fz/d")}),
      request(MI_READ_DIR, xdr_mi_read_dir_req, mi_read_dir_req{dir, 0, 16}),
      request(MI_CLOSE_DIR, xdr_mi_handle_req, mi_handle_req{dir}),
      request(MI_STATFS, xdr_mi_path_req, mi_path_req{text("generic:/fz")}),
      request(MI_UNLINK, xdr_mi_path_req, mi_path_req{text("generic:/fz/d/l")}),
      request(MI_UNLINK, xdr_mi_path_req, mi_path_req{text("generic:/fz/d/g")}),
      request(MI_RMDIR, xdr_mi_path_req, mi_path_req{text("generic:/fz/d")}),
      bare(MI_GET_IP_ADDRESSES),
      bare(MI_IDENTITY),
  };
}

// File handles are the server's, numbered across connections, each open
// the next: the number the next run's open will get.
uint64_t next_file_handle() {
  const std::vector<FuzzBytes> probe = session(0, 0);
  return open_handle(mi_request_fuzz_run(true, {probe[0], probe[1]})[1]) + 1;
}

// Directory handles are the connection's, from 1.
constexpr uint64_t kFirstDir = 1;

TEST(MiRequests, ASessionIsAnsweredAsAClientExpects) {
  const uint64_t file = next_file_handle();
  std::vector<FuzzBytes> replies = mi_request_fuzz_run(true, session(file, kFirstDir));
  ASSERT_EQ(open_handle(replies[1]), file);
  for (size_t i = 0; i < replies.size(); ++i) {
    Reply r = read_reply(replies[i]);
    EXPECT_EQ(r.header.hdr_direction, MI_DIR_REPLY) << i;
    EXPECT_EQ(r.status, 0) << i;
  }
  // The extent set at 4096 for 8192 bytes, asked from 5000: the same tag,
  // 904 bytes into it, 7288 bytes left.
  Reply e = read_reply(replies[3]);
  mi_get_extent_reply got{};
  ASSERT_TRUE(xdr_mi_get_extent_reply(&e.x, &got));
  EXPECT_STREQ(got.tag, "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(got.tag_offset, 904u);
  EXPECT_EQ(got.length, 7288u);
  XDR f{};
  f.x_op = XDR_FREE;
  xdr_mi_get_extent_reply(&f, &got);
  // The directory listed "." and "..", the file and the link.
  Reply d = read_reply(replies[16]);
  mi_read_dir_reply listing{};
  ASSERT_TRUE(xdr_mi_read_dir_reply(&d.x, &listing));
  EXPECT_EQ(listing.entries.entries_len, 4u);
  xdr_mi_read_dir_reply(&f, &listing);
}

TEST(MiRequests, RefusalsComeAsStatuses) {
  const FuzzBytes stat = request(MI_STAT, xdr_mi_object, mi_object{0, text("generic:/fz"), 0});
  FuzzBytes as_reply = stat;
  as_reply[19] = 1;  // hdr_direction: a reply sent as a request
  FuzzBytes unknown = bare(0x7777);
  const struct {
    const char* name;
    bool authenticated;
    FuzzBytes req;
    int32_t status;
  } cases[] = {
      {"not logged in", false, stat, MI_STS_EAUTH},
      {"no header direction of a request", true, as_reply, MI_STS_EINVAL},
      {"unknown message", true, unknown, MI_STS_ENOTSUP},
      {"path outside the server's form", true,
       request(MI_STAT, xdr_mi_object, mi_object{0, text("/etc/passwd"), 0}), MI_STS_EINVAL},
      {"climbing out of the share", true,
       request(MI_STAT, xdr_mi_object, mi_object{0, text("generic:/fz/../../users"), 0}), MI_STS_EACCESS},
      {"a handle never opened", true, request(MI_CLOSE_FILE, xdr_mi_close_file_req, mi_close_file_req{0, 999999}),
       EBADF},  // no MI code: the errno itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FuzzBytes> replies = mi_request_fuzz_run(c.authenticated, {c.req});
    Reply r = read_reply(replies[0]);
    EXPECT_EQ(r.header.hdr_direction, MI_DIR_REPLY);
    EXPECT_EQ(r.status, c.status);
  }
}

// Every mutation of every request of the session gets a reply to its own
// message; AddressSanitizer watches the handlers and the decoders.
TEST(MiRequests, DamagedRequestsAreAnsweredWithoutHarm) {
  std::mt19937 rng(20261214);
  uint64_t file = next_file_handle();
  const size_t count = session(0, 0).size();
  for (size_t i = 2; i < count; ++i) {
    const size_t size = session(0, 0)[i].size();
    const size_t cuts = (size - 36 + 3) / 4, words = (size - 36) / 4;
    const uint32_t extremes[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x00001000u, 0u};
    for (size_t m = 0; m < cuts + 4 * words + 64; ++m) {
      // The session's mkdir and open first, so that the handles in the
      // request are live.
      const std::vector<FuzzBytes> s = session(file++, kFirstDir);
      FuzzBytes b = s[i];
      if (m < cuts) {
        b.resize(36 + 4 * m);
      } else if (m < cuts + 4 * words) {
        const size_t w = 36 + 4 * ((m - cuts) / 4);
        const uint32_t v = extremes[(m - cuts) % 4];
        for (size_t k = 0; k < 4; ++k) b[w + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
      } else {
        b.resize(size + 64, 0);
        for (int k = 0; k < 4; ++k) b[36 + rng() % (b.size() - 36)] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      std::vector<FuzzBytes> replies = mi_request_fuzz_run(true, {s[0], s[1], b});
      Reply r = read_reply(replies[2]);
      ASSERT_EQ(r.header.hdr_direction, MI_DIR_REPLY) << "request " << i << ", damage " << m;
      ASSERT_EQ(r.header.hdr_msg_id, msg_id_of(s[i])) << "request " << i << ", damage " << m;
    }
  }
  if (const char* dir = std::getenv("VV_MI_REQUEST_FUZZ_SEEDS")) {
    // libFuzzer inputs: logged in, then the mkdir, the open and one request,
    // each with its length.
    const std::vector<FuzzBytes> s = session(file, kFirstDir);
    for (size_t i = 0; i < s.size(); ++i) {
      FuzzBytes in = {1};
      for (size_t j : {size_t{0}, size_t{1}, i}) {
        in.push_back(static_cast<uint8_t>(s[j].size() >> 8));
        in.push_back(static_cast<uint8_t>(s[j].size()));
        in.insert(in.end(), s[j].begin(), s[j].end());
      }
      const std::string path = std::string(dir) + "/seed" + std::to_string(i);
      if (FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(in.data(), 1, in.size(), out);
        std::fclose(out);
      }
    }
  }
}

}  // namespace
}  // namespace ombrind
