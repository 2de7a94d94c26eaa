// ombrind's data-mover decoder, request and reply bytes written by hand.
#include "tools/ombrind/dm_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Each pair of digits becomes one byte, left to right, so multi-byte values are written high byte
// first: "00040000" gives 00 04 00 00, which is 262144. Spaces belong only between pairs, and a
// lone last digit is dropped.
Bytes hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// No NUL is added. A path that needs one is passed with a counted length, as in std::string("f",
// 2), which takes in the literal's terminator.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct DmDecoder : ::testing::Test {
  std::string dir;
  // The session only borrows this descriptor. Each test's session is local to the test body, so it
  // is gone before TearDown closes the descriptor.
  int dir_fd = -1;
  void SetUp() override {
    char tmpl[] = "/dev/shm/vv_dm_dec_XXXXXX";
    dir = mkdtemp(tmpl);
    dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY);
  }
  void TearDown() override {
    close(dir_fd);
    (void)!system(("rm -rf " + dir).c_str());
  }
  Bytes ask(ombrind::DmSession& s, const Bytes& req) {
    Bytes reply;
    EXPECT_TRUE(s.handle(req.data(), req.size(), &reply));
    return reply;
  }
};

TEST_F(DmDecoder, ConfigOpenWriteReadCloseAsBytes) {
  ombrind::DmSession s(dir_fd, 3);
  // Config: header (cmd 0), then pref_bsz 262144, compress 1, dedup 1, two
  // bytes, reserve 0. The reply: 262144, 0, 0, 0, 0, reserve 3.
  EXPECT_EQ(ask(s, hex("00 00 0000 0000 0000 0000000000000000  00040000 00000001 00000001 00 00 0000")),
            hex("00 00 0000 0000 0000 0000000000000000  00040000 00000000 00000000 00 00 0003"));
  // Open "f" with mode 3 (read-write, create) from slot 5: handle 0.
  Bytes open_req = cat(hex("01 00 0000 ffff 0005 0000000000000000"
                           "00000000 00000000 00000000 00000000 0000000000000000 00000003 00000000"),
                       text(std::string("f", 2)));
  Bytes r = ask(s, open_req);
  // The reply is a 16-byte header and 32 more bytes, of which only the size is compared. The
  // ASSERT stops the test first, as the ranges below would run past a shorter reply.
  ASSERT_EQ(r.size(), 48u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 16), hex("01 00 0000 0000 0005 0000000000000000"));
  EXPECT_EQ(Bytes(r.begin() + 32, r.begin() + 40), hex("0000000000000000"));  // size 0
  // Write 3 bytes at 2 (length in the header), then read 8 at 0.
  EXPECT_EQ(ask(s, cat(hex("04 00 0003 0000 0005 0000000000000002"), text("abc"))),
            hex("04 00 0000 0000 0005 0000000000000002"));
  // The write put 3 bytes at offset 2, so the file ends at 5: a read of 8 returns two zeros for
  // the hole, then "abc". Reserved space must not count as file size, or more zeros would follow.
  EXPECT_EQ(ask(s, hex("03 00 0008 0000 0005 0000000000000000")),
            cat(hex("03 00 0000 0000 0005 0000000000000000"), hex("0000 616263")));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/f").c_str(), &st), 0);
  // st_blocks counts 512-byte units, so 3 MiB is at least 6144 of them, for a file of 5 bytes.
  EXPECT_GE(st.st_blocks * 512, 3 << 20);  // the first reservation step
  // Sync, close; a second close names no file: EBADF (9).
  EXPECT_EQ(ask(s, hex("09 00 0000 0000 0005 0000000000000000")), hex("09 00 0000 0000 0005 0000000000000000"));
  EXPECT_EQ(ask(s, hex("02 00 0000 0000 0005 0000000000000000")), hex("02 00 0000 0000 0005 0000000000000000"));
  // The status stands in header bytes 2 and 3, where the write and read requests carry their
  // length.
  EXPECT_EQ(ask(s, hex("02 00 0000 0000 0005 0000000000000000")), hex("02 00 0009 0000 0005 0000000000000000"));
}

// One session takes all the cases, so a bad request must also leave it able to answer the next. No
// case opens a file, so handles 0 and 7 name nothing, hence EBADF (9) for the write and the read.
// The other statuses are EINVAL (22), EACCES (13) and ENOSYS (38).
TEST_F(DmDecoder, MalformedRequestsGetAStatusOrTheConnectionCloses) {
  ombrind::DmSession s(dir_fd, 0);
  Bytes reply;
  EXPECT_FALSE(s.handle(hex("01 00 0000").data(), 4, &reply));  // not even a header
  struct Case {
    const char* what;
    Bytes req;
    uint8_t status;
  } cases[] = {
      {"config of the wrong size", hex("00 00 0000 0000 0000 0000000000000000"), 22},
      {"open without a path", hex("01 00 0000 ffff 0000 0000000000000000 00000000"), 22},
      {"open, path without its NUL",
       cat(hex("01 00 0000 ffff 0000 0000000000000000 00000000 00000000 00000000 00000000 0000000000000000"
               "00000003 00000000"),
           text("abc")),
       22},
      {"open escaping the root",
       cat(hex("01 00 0000 ffff 0000 0000000000000000 00000000 00000000 00000000 00000000 0000000000000000"
               "00000003 00000000"),
           text(std::string("../x", 5))),
       13},
      {"write longer than its header says", cat(hex("04 00 0001 0000 0000 0000000000000000"), text("ab")), 9},
      {"read of no open file", hex("03 00 0008 0007 0000 0000000000000000"), 9},
      {"delete of '..'", cat(hex("07 00 0000 ffff 0000 0000000000000000"), text(std::string("..", 3))), 13},
      {"get attribute without a name", cat(hex("0b 00 0000 ffff 0000 0000000000000000 00000010"),
                                           text(std::string("f\0", 3))),
       22},
      {"unknown command", hex("05 00 0000 0000 0000 0000000000000000"), 38},
  };
  for (const Case& c : cases) {
    Bytes r = ask(s, c.req);
    ASSERT_GE(r.size(), 16u) << c.what;
    EXPECT_EQ(r[3], c.status) << c.what;
    EXPECT_EQ(r[0], c.req[0]) << c.what;
  }
}

}  // namespace
