#include "app/veverezu/dlv_fuse_channel.h"

#define FUSE_USE_VERSION 26
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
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

// Sends the replies through a wide channel over a pipe and returns what
// reached the pipe.
Bytes sent_through_channel(const std::vector<Reply>& replies) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  fuse_chan* ch = dlv::new_wide_fuse_channel(p[1]);
  EXPECT_NE(ch, nullptr);
  if (ch == nullptr) return {};
  for (const Reply& r : replies) {
    iovec iov[2] = {{const_cast<uint8_t*>(r.header.data()), r.header.size()},
                    {const_cast<uint8_t*>(r.body.data()), r.body.size()}};
    EXPECT_EQ(fuse_chan_send(ch, iov, r.body.empty() ? 1 : 2), 0);
  }
  fuse_chan_destroy(ch);  // closes the write end
  Bytes out;
  uint8_t buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  close(p[0]);
  return out;
}

TEST(WideFuseChannelTest, OnlyTheAnswerToInitIsWidened) {
  const Bytes error_reply = header_bytes(16, 0xb9, 1);  // -71, EPROTO
  const Bytes other_major = {8, 0, 0, 0, 19, 0, 0, 0, 0, 0, 2, 0, 0x21, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0x10, 0};
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    Bytes expected;
  } cases[] = {
      {"the INIT answer, then a reply of the same length",
       {{header_bytes(40, 0, 1), kInit24}, {header_bytes(40, 0, 2), kInit24}},
       cat(cat(header_bytes(80, 0, 1), widened_init()), cat(header_bytes(40, 0, 2), kInit24))},
      {"INIT refused: nothing after it is taken for the answer",
       {{error_reply, {}}, {header_bytes(40, 0, 2), kInit24}},
       cat(error_reply, cat(header_bytes(40, 0, 2), kInit24))},
      {"an answer of another protocol major passes as it is",
       {{header_bytes(40, 0, 1), other_major}},
       cat(header_bytes(40, 0, 1), other_major)},
  };
  for (const Case& c : cases) EXPECT_EQ(sent_through_channel(c.replies), c.expected) << c.what;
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
