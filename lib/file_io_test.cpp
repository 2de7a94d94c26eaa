/*
 * Tests the file layer on real files in a temporary directory, made anew for each test and removed
 * afterwards. They cover refused opens, the header block's way to disk and back, open generations,
 * the swap name limit, write errors and the asynchronous block pool. Write errors are produced by
 * swapping the pwrite entry of the global file_io_os table, which TearDown restores. Disk contents
 * are checked through slurp, independently of the layer's own reads.
 */
#include "lib/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/file_read_test_util.h"
#include "lib/stdmsg_capture_test_util.h"

namespace {

using vvtest::slurp;

std::string temp_dir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/dev/shm/vv_fileio_XXXXXX";
  const char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "/tmp";
}

// The descriptor opendir itself uses is counted too, but equally in each call, so a before and
// after comparison still holds.
int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

struct FileIoTest : ::testing::Test {
  std::string dir = temp_dir();
  void SetUp() override { stdmsgtest::start(); }
  void TearDown() override {
    // Done here as well as in the test, because a failed ASSERT leaves the test body early and
    // would pass its replacement on to the next test.
    file_io_os = {::pread, ::pwrite, ::aio_read, ::aio_write, ::aio_error, ::aio_return};
    std::string cmd = "rm -rf " + dir;
    (void)!system(cmd.c_str());
  }
};

TEST_F(FileIoTest, OpenRefusesWhatIsNoFileAndClosesIt) {
  struct Case {
    std::string path;
    int flags;
    int err;
  } cases[] = {
      {dir, O_RDONLY, FILE_ERR_NOTFILE},          // a directory: opened, stat'ed, refused
      {dir + "/missing", O_RDWR, FILE_ERR_OPEN},  // no such file, no O_CREAT
  };
  for (const Case& c : cases) {
    // The directory case does get a descriptor before it is refused, so an unchanged count proves
    // that the failure path closed it.
    const int before = open_fd_count();
    int err = 0;
    EXPECT_EQ(file_io_open(c.path.c_str(), 0, c.flags, &err), nullptr) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
    EXPECT_EQ(open_fd_count(), before) << c.path;
  }
}

TEST_F(FileIoTest, HeaderIsZeroOnANewFileAndWrittenAtClose) {
  const std::string path = dir + "/h";
  int err = -1;
  file_t* f = file_io_open(path.c_str(), 16, O_RDWR | O_CREAT, &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(err, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f->hdr[i], 0);
  f->hdr[0] = 0xAB;
  f->hdr[15] = 0xCD;
  // Offsets are absolute: data starts at 16, behind the header, which makes a file of 16 + 4 = 20
  // bytes.
  EXPECT_EQ(file_io_wrt(f, "data", 16, 4), 4);
  EXPECT_EQ(file_io_close(f), 0);
  std::string bytes = slurp(path);
  ASSERT_EQ(bytes.size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xAB);
  EXPECT_EQ(static_cast<unsigned char>(bytes[15]), 0xCD);
  EXPECT_EQ(bytes.substr(16), "data");
  // Reopened, the header is read back.
  f = file_io_open(path.c_str(), 16, O_RDWR, &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->hdr[0], 0xAB);
  file_io_close(f);
}

TEST_F(FileIoTest, GenerationsGrowWithEveryOpen) {
  const std::string path = dir + "/g";
  int err = 0;
  file_t* a = file_io_open(path.c_str(), 0, O_RDWR | O_CREAT, &err);
  file_t* b = file_io_open(path.c_str(), 0, O_RDWR, &err);
  ASSERT_TRUE(a && b);
  // Same inode, so only the generation tells the two opens apart.
  EXPECT_EQ(a->ino, b->ino);
  EXPECT_GT(b->gen, a->gen);
  file_io_close(a);
  file_io_close(b);
}

TEST_F(FileIoTest, SwapNameThatDoesNotFitAndMissingDelete) {
  // 251 characters: "NAME.swp" is 255, one more than the name field holds.
  std::string path = dir + "/";
  path += std::string(251 - path.size(), 'n');
  ASSERT_EQ(path.size(), 251u);
  int err = 0;
  file_t* f = file_io_open(path.c_str(), 0, O_RDWR | O_CREAT, &err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(file_io_anon_open(f), FILE_ERR_NAMELEN);
  EXPECT_EQ(f->swap_fd, -1);
  file_io_close(f);
  EXPECT_EQ(file_io_delete((dir + "/never").c_str()), FILE_ERR_DELETE);
  EXPECT_TRUE(stdmsgtest::logged("file_io_delete: unlink(" + dir + "/never) failed"));
}

// The replacements set errno as the system call would, since file_io_wrt chooses its error code
// from it.
ssize_t fail_enospc(int, const void*, size_t, off_t) {
  errno = ENOSPC;
  return -1;
}
ssize_t fail_eio(int, const void*, size_t, off_t) {
  errno = EIO;
  return -1;
}
// Writes half for real: of 4 bytes asked, 2 are written and 2 is returned. No errno comes with
// that, and file_io_wrt reports it as a full device.
ssize_t short_write(int fd, const void* b, size_t n, off_t o) { return ::pwrite(fd, b, n / 2, o); }

TEST_F(FileIoTest, WriteFailuresBecomeTheFilesError) {
  struct Case {
    ssize_t (*pwrite)(int, const void*, size_t, off_t);
    int err;
  } cases[] = {{fail_enospc, FILE_ERR_NOSPC}, {fail_eio, FILE_ERR_IO}, {short_write, FILE_ERR_NOSPC}};
  for (const Case& c : cases) {
    int err = 0;
    file_t* f = file_io_open((dir + "/w").c_str(), 0, O_RDWR | O_CREAT, &err);
    ASSERT_NE(f, nullptr);
    file_io_os.pwrite = c.pwrite;
    EXPECT_EQ(file_io_wrt(f, "abcd", 0, 4), c.err);
    EXPECT_EQ(f->error, c.err);
    file_io_os.pwrite = ::pwrite;
    file_io_close(f);
  }
}

int g_done_calls = 0;
// Starts at -1 so that a 0 later proves the callback ran and reported success.
int g_done_err = -1;
void on_done(file_aio_cb_t*, file_aio_t*, int err) {
  ++g_done_calls;
  g_done_err = err;
}

TEST_F(FileIoTest, BlockPoolCompletesAsynchronousAndSynchronousIo) {
  int err = 0;
  file_t* f = file_io_open((dir + "/a").c_str(), 0, O_RDWR | O_CREAT, &err);
  ASSERT_NE(f, nullptr);
  file_aio_cb_t* cb = file_aio_init(2, on_done);
  ASSERT_NE(cb, nullptr);
  char data[100];
  memset(data, 'q', sizeof data);
  file_aio_t* a = file_get_aio(cb, f);
  EXPECT_EQ(file_aio_submit(cb, a, FILE_IO_WRITE, data, 10, sizeof data), 0);
  // Completion, callback included, happens inside this call; before it the block is merely
  // pending.
  file_aio_sync(cb, f);
  EXPECT_EQ(f->aio_pend_cnt, 0u);
  EXPECT_EQ(g_done_calls, 1);
  EXPECT_EQ(g_done_err, 0);
  char back[100] = {};
  file_aio_t* b = file_get_aio(cb, f);
  // With the synchronous bit the result is the byte count of the I/O instead of 0 for a successful
  // submission.
  EXPECT_EQ(file_aio_submit(cb, b, FILE_IO_READ | FILE_IO_SYNC, back, 10, sizeof back), 100);
  EXPECT_EQ(memcmp(back, data, sizeof data), 0);
  // Unknown operation.
  file_aio_t* c = file_get_aio(cb, f);
  // 7 has neither modifier bit and is no known operation, so the block is never pended. It must be
  // released by hand, or the count check in file_aio_cleanup would fail.
  EXPECT_EQ(file_aio_submit(cb, c, 7, back, 0, 1), FILE_ERR_IO);
  file_release_aio(cb, c);
  file_aio_cleanup(cb);
  file_io_close(f);
}

}  // namespace
