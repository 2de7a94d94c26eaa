#include "app/veverezu/dlv_fuse_channel.h"

#define FUSE_USE_VERSION 26
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A reply as libfuse hands it to the channel: the 16-byte out header, then
// the body, as two pieces.
struct Reply {
  Bytes header;
  Bytes body;
};

Bytes header_bytes(uint8_t len, uint8_t error, uint8_t unique) {
  return {len, 0, 0, 0, error, error == 0 ? uint8_t{0} : uint8_t{0xff}, error == 0 ? uint8_t{0} : uint8_t{0xff},
          error == 0 ? uint8_t{0} : uint8_t{0xff}, unique, 0, 0, 0, 0, 0, 0, 0};
}

// libfuse 2.9's answer to INIT: major 7, minor 19, read-ahead 128 KiB,
// flags async read and big writes, no background limits, max_write 1 MiB.
const Bytes kInit24 = {7, 0, 0, 0, 19, 0, 0, 0, 0, 0, 2, 0, 0x21, 0, 0, 0,
                       0, 0, 0, 0, 0, 0, 0x10, 0};

// The same answer as the kernel is to read it: 64 bytes, FUSE_MAX_PAGES
// (bit 22) among the flags and max_pages 256 at offset 28.
Bytes widened_init() {
  Bytes b = {7, 0, 0, 0, 19, 0, 0, 0, 0, 0, 2, 0, 0x21, 0, 0x40, 0,
             0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  b.resize(64, 0);
  return b;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// The kernel's INIT request as it reads from the device: a 40-byte in
// header (length 104, opcode 26, unique 1) and a 64-byte init_in (major 7,
// the given minor, read-ahead 128 KiB). Another opcode makes it a request
// that is no INIT.
Bytes init_request(uint8_t minor, uint8_t opcode = 26) {
  Bytes b = {104, 0, 0, 0, opcode, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  b.resize(40, 0);
  const Bytes init = {7, 0, 0, 0, minor, 0, 0, 0, 0, 0, 2, 0};
  b.insert(b.end(), init.begin(), init.end());
  b.resize(104, 0);
  return b;
}

// Hands `request` to a wide channel as the device would, then sends the
// replies through it; returns what reached the device's side.
Bytes sent_through_channel(const Bytes& request, const std::vector<Reply>& replies) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  fuse_chan* ch = dlv::new_wide_fuse_channel(sv[0]);
  EXPECT_NE(ch, nullptr);
  if (ch == nullptr) return {};
  EXPECT_EQ(write(sv[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::vector<char> in(fuse_chan_bufsize(ch));
  EXPECT_EQ(fuse_chan_recv(&ch, in.data(), in.size()), static_cast<int>(request.size()));
  for (const Reply& r : replies) {
    iovec iov[2] = {{const_cast<uint8_t*>(r.header.data()), r.header.size()},
                    {const_cast<uint8_t*>(r.body.data()), r.body.size()}};
    EXPECT_EQ(fuse_chan_send(ch, iov, r.body.empty() ? 1 : 2), 0);
  }
  fuse_chan_destroy(ch);  // closes its end
  Bytes out;
  uint8_t buf[4096];
  for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  close(sv[1]);
  return out;
}

TEST(WideFuseChannelTest, OnlyTheAnswerToAnInitThatKnowsMaxPagesIsWidened) {
  const Bytes error_reply = header_bytes(16, 0xb9, 1);  // -71, EPROTO
  const Bytes other_major = {8, 0, 0, 0, 19, 0, 0, 0, 0, 0, 2, 0, 0x21, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0x10, 0};
  const Reply init_answer{header_bytes(40, 0, 1), kInit24};
  const Bytes plain = cat(header_bytes(40, 0, 1), kInit24);
  struct Case {
    const char* what;
    Bytes request;
    std::vector<Reply> replies;
    Bytes expected;
  } cases[] = {
      {"a kernel of 7.31: the answer, then a reply of the same length", init_request(31),
       {init_answer, {header_bytes(40, 0, 2), kInit24}},
       cat(cat(header_bytes(80, 0, 1), widened_init()), cat(header_bytes(40, 0, 2), kInit24))},
      {"the first kernel with max_pages, 7.28", init_request(28), {init_answer},
       cat(header_bytes(80, 0, 1), widened_init())},
      {"a kernel of 7.27 would refuse the longer answer", init_request(27), {init_answer}, plain},
      {"no INIT read: nothing is taken for its answer", init_request(31, 1), {init_answer}, plain},
      {"INIT refused: nothing after it is taken for the answer", init_request(31),
       {{error_reply, {}}, {header_bytes(40, 0, 2), kInit24}},
       cat(error_reply, cat(header_bytes(40, 0, 2), kInit24))},
      {"an answer of another protocol major passes as it is", init_request(31),
       {{header_bytes(40, 0, 1), other_major}}, cat(header_bytes(40, 0, 1), other_major)},
  };
  for (const Case& c : cases) EXPECT_EQ(sent_through_channel(c.request, c.replies), c.expected) << c.what;
}

// The kernel refuses to hand a request to a read smaller than its headers
// (the in header and a write's, 80 bytes) plus the largest write.
TEST(WideFuseChannelTest, ItsBufferHoldsTheLargestWriteWithItsHeaders) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fuse_chan* ch = dlv::new_wide_fuse_channel(p[1]);
  ASSERT_NE(ch, nullptr);
  EXPECT_GE(fuse_chan_bufsize(ch), size_t{1048576} + 80);
  fuse_chan_destroy(ch);
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 0) << "the channel closes its descriptor";
  close(p[0]);
}

}  // namespace
