// The data-mover client against a real ombrind --dm, and against a
// scripted peer for the replies a real server never sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/dm.h"
#include "lib/dm_i.h"
#include "lib/file_read_test_util.h"
#include "lib/stdmsg_capture_test_util.h"
#include "lib/tls_test_util.h"
#include "lib/xcomm.h"
#include "tests/ombrind_fixture.h"

namespace {

using vvtest::ip;
using vvtest::slurp;

// A failed ASSERT leaves only this helper, not the test that called it; the test is marked failed
// but runs on.
void spit(const std::string& path, const std::string& data) {
  FILE* fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr) << path;
  fwrite(data.data(), 1, data.size(), fp);
  fclose(fp);
}

// The same length and seed give the same bytes, so a failing run can be repeated exactly.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 g(seed);
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

// unique_ptr calls this only for a non-null pointer, so a refused connection is never shut down.
struct ClientDeleter {
  void operator()(dm_client_t* dc) const { dm_client_shutdown(dc); }
};
using Client = std::unique_ptr<dm_client_t, ClientDeleter>;

Client connect(const char* addr, int* err, int small = 1, const char* tls = nullptr) {
  return Client(dm_client_init(addr, 5900, nullptr, small, tls, tls != nullptr, err));
}

// The look-up function, the read-ahead setting and the environment belong to the whole process, so
// each test sets or restores them and leaves nothing behind for the next one.
class DmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a socket whose server was killed raises SIGPIPE, which would end the test
    // process; ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    stdmsgtest::start();
    dm_set_read_ahead_mb(16);
    dm_set_checksums(0);
  }
  void TearDown() override {
    dm_service_port = default_lookup_;
    dm_set_read_ahead_mb(16);
    unsetenv("DMC_PAGE_CNT");
  }
  // Initialised when the fixture object is made, before the test body can replace the function, so
  // TearDown has the original to put back.
  int (*default_lookup_)(const char*) = dm_service_port;
};

// The cases that need nothing but a plain `ombrind --dm` share one on ip(1),
// each with files of its own names: a sanitized server takes seconds to
// start and stop. Cases that change the server's options, pause or kill it
// start their own.
class DmOmbrind : public DmClientTest {
 protected:
  static void SetUpTestSuite() { shared_ = std::make_unique<vvtest::Server>(ip(1), "--dm"); }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override {
    // This SetUp overrides the base one, which would not run without the explicit call.
    DmClientTest::SetUp();
    ASSERT_TRUE(shared_) << "the shared ombrind --dm did not start";
  }
  static vvtest::Server& shared() { return *shared_; }
  static std::unique_ptr<vvtest::Server> shared_;
};
std::unique_ptr<vvtest::Server> DmOmbrind::shared_;

// ---- against ombrind --dm ----

TEST_F(DmOmbrind, OpenModesWriteReadSyncCloseDelete) {
  vvtest::Server& srv = shared();
  const std::string dmroot = srv.dir.path() + "/dm";
  spit(dmroot + "/existing", "0123456789");
  int err = -1;
  Client c = connect(ip(1), &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(dm_client_pref_bsz(c.get()), 262144u);
  EXPECT_EQ(dm_client_pref_reserve_mb(c.get()), 0);
  // A row with an error expects no handle, so its last two values go unread. In the others "ab"
  // goes to offset 2: over the ten digits that gives "01ab456789", while a truncated or new file
  // gets two zero bytes in front. Those strings need an explicit length, as a plain literal would
  // end at its first zero byte.
  struct Case {
    const char* path;
    int flags;
    int err;           // of the open
    int sync;          // of the sync after writing "ab" at 2
    std::string after; // the file afterwards
  } cases[] = {
      {"/missing", O_RDONLY, ENOENT, 0, ""},
      {"/existing", O_RDONLY, 0, EBADF, "0123456789"},
      {"/existing", O_RDWR, 0, 0, "01ab456789"},
      {"/existing", O_WRONLY | O_TRUNC, 0, 0, std::string("\0\0ab", 4)},
      {"/new", O_RDWR | O_CREAT, 0, 0, std::string("\0\0ab", 4)},
      {"/../escape", O_RDWR | O_CREAT, EACCES, 0, ""},
      {"/.", O_RDONLY, EISDIR, 0, ""},
  };
  for (const Case& k : cases) {
    // Rows that write change "/existing" or create "/new", so both are reset for each row and the
    // order of the rows does not matter.
    spit(dmroot + "/existing", "0123456789");
    unlink((dmroot + "/new").c_str());
    dmc_file_t* df = dm_file_open(c.get(), k.path, k.flags, &err);
    EXPECT_EQ(err, k.err) << k.path << " " << k.flags;
    if (df == nullptr) continue;
    // Even the read-only handle accepts the write and reports 2 bytes; the refusal only shows at
    // the sync, as EBADF, and the close after it still returns 0.
    EXPECT_EQ(dm_file_write(df, "ab", 2, 2), 2);
    EXPECT_EQ(dm_file_sync(df), k.sync) << k.path << " " << k.flags;
    EXPECT_EQ(dm_file_close(df), 0) << k.path;
    EXPECT_EQ(slurp(dmroot + k.path), k.after) << k.path << " " << k.flags;
  }
  // The refused open must not have created the file one level above the dm directory either.
  EXPECT_NE(access((srv.dir.path() + "/escape").c_str(), F_OK), 0);
  // Reading back through a fresh open, at the size and past it.
  dmc_file_t* df = dm_file_open(c.get(), "existing", O_RDONLY, &err);
  // The last row rewrote the file and opened nothing, so it holds its ten digits again.
  ASSERT_NE(df, nullptr);
  // The shadow file lives in a private directory and has no name left.
  struct stat sd {};
  ASSERT_EQ(stat(dm_client_shadow_dir(c.get()), &sd), 0);
  EXPECT_EQ(sd.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(dm_client_shadow_dir(c.get())));
  EXPECT_NE(std::string(dm_client_shadow_dir(c.get())).find("/dm-shadow-"), std::string::npos);
  char buf[100] = {};
  EXPECT_EQ(dm_read_ra(df, buf, 0, 100, nullptr), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(dm_read_ra(df, buf, 10, 100, nullptr), 0);
  EXPECT_EQ(dm_read_ra(df, buf, 5, 100, nullptr), 5);
  // 0x7f0000 is 8323072 bytes. The requested length alone is refused, although the file has only
  // 10 bytes to give.
  EXPECT_EQ(dm_read_ra(df, buf, 0, 0x7f0000, nullptr), DM_ERR_INVALID_LEN);
  struct stat st {};
  EXPECT_EQ(dm_file_stat(df, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(dm_file_close(df), 0);
  // Delete: present, missing, an escape.
  EXPECT_EQ(dm_file_delete(c.get(), "/existing"), 0);
  EXPECT_NE(access((dmroot + "/existing").c_str(), F_OK), 0);
  EXPECT_EQ(dm_file_delete(c.get(), "/existing"), ENOENT);
  // The lock file lies in the server's root, one level above dm. The access check at the end
  // proves that neither path reached it.
  EXPECT_EQ(dm_file_delete(c.get(), "/../ombrind.lock"), EACCES);
  // The directory has to exist for the next path to lead through a real entry before it climbs
  // out, so the refusal cannot be put down to a missing name.
  ASSERT_EQ(mkdir((dmroot + "/sub").c_str(), 0755), 0);
  EXPECT_EQ(dm_file_delete(c.get(), "/sub/../../ombrind.lock"), EACCES);
  EXPECT_EQ(access((srv.dir.path() + "/ombrind.lock").c_str(), F_OK), 0);
}

TEST_F(DmOmbrind, ThirtyThirdOpenAndReadAheadWindow) {
  vvtest::Server& srv = shared();
  const std::string dmroot = srv.dir.path() + "/dm";
  int fd = open((dmroot + "/big").c_str(), O_CREAT | O_RDWR, 0644);
  // A sparse 10 MiB file, larger than the 4 MiB window expected below, so the end of the file does
  // not cut the window short.
  ASSERT_EQ(ftruncate(fd, 10 << 20), 0);
  close(fd);
  int err = -1;
  Client c = connect(ip(1), &err, 0);
  ASSERT_TRUE(c) << err;
  std::vector<dmc_file_t*> open_files;
  for (int i = 0; i < 32; ++i) {
    dmc_file_t* df = dm_file_open(c.get(), "big", O_RDONLY, &err);
    ASSERT_NE(df, nullptr) << i << " " << err;
    open_files.push_back(df);
  }
  stdmsgtest::start();
  EXPECT_EQ(dm_file_open(c.get(), "big", O_RDONLY, &err), nullptr);
  EXPECT_EQ(err, DM_ERR_NOFILES);
  EXPECT_FALSE(stdmsgtest::logged("shadow"));
  // The first read of 4096 bytes asks for (4096 + 256 KiB) rounded down to
  // 256 KiB, times 16: 4 MiB from the request's page.
  dmc_file_t* df = open_files[0];
  std::vector<char> buf(4096);
  EXPECT_EQ(dm_read_ra(df, buf.data(), 0, 4096, nullptr), 4096);
  // 4096 + 262144 is 266240, rounded down to 262144; the factor 16 set in SetUp makes it 4194304.
  EXPECT_EQ(df->cl_ra_end, 4u << 20);
  for (dmc_file_t* f : open_files) EXPECT_EQ(dm_file_close(f), 0);
  // A slot is free again.
  df = dm_file_open(c.get(), "big", O_RDONLY, &err);
  ASSERT_NE(df, nullptr);
  EXPECT_EQ(dm_file_close(df), 0);
}

TEST_F(DmOmbrind, ServicePickThroughTheServicesLookUp) {
  // A lambda that captures can't become a plain function pointer, so this one reaches the local
  // set through a static pointer, set anew on each run.
  static std::set<std::string>* known = nullptr;
  std::set<std::string> names;
  known = &names;
  dm_service_port = [](const char* name) { return known->count(name) ? 5900 : -1; };
  int err = -1;
  // Port 0 makes the client look the service up by name, where the connect helper passes 5900
  // outright.
  Client c(dm_client_init(ip(1), 0, nullptr, 1, nullptr, 0, &err));
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(dm_client_remote(c.get()), std::string("dm_client@") + ip(1));
  c.reset();
  names = {"dm_client", "dm_client1"};
  std::map<std::string, int> seen;
  // Two names are now known and the client picks between them. If the picks are even and
  // independent, all 24 fall on one name in about 1 of 8 million runs.
  for (int i = 0; i < 24; ++i) {
    Client d(dm_client_init(ip(1), 0, nullptr, 1, nullptr, 0, &err));
    ASSERT_TRUE(d) << err;
    seen[dm_client_remote(d.get())]++;
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_GT(seen[std::string("dm_client@") + ip(1)], 0);
  EXPECT_GT(seen[std::string("dm_client1@") + ip(1)], 0);
}

TEST_F(DmOmbrind, AttributesByPathAndByFile) {
  vvtest::Server& srv = shared();
  spit(srv.dir.path() + "/dm/a", "x");
  int err = -1;
  Client c = connect(ip(1), &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(dm_set_xattr(c.get(), nullptr, "/a", "color", "blue!", 5), 0);
  char v[64] = {};
  // The client's "color" is stored under the "user." namespace, which the system call needs
  // spelled out. The 5 it returns is the length of the value, with no terminating zero.
  EXPECT_EQ(getxattr((srv.dir.path() + "/dm/a").c_str(), "user.color", v, sizeof v), 5);
  dmc_file_t* df = dm_file_open(c.get(), "/a", O_RDWR, &err);
  ASSERT_NE(df, nullptr);
  // Goes in as the room in the buffer and comes back as the length of the value, so it has to be
  // set again before each call.
  size_t len = sizeof v;
  EXPECT_EQ(dm_get_xattr(c.get(), df, nullptr, "color", v, &len), 0);
  EXPECT_EQ(std::string(v, len), "blue!");
  // A buffer too small: 34 (ERANGE) and the length needed.
  len = 2;
  EXPECT_EQ(dm_get_xattr(c.get(), df, nullptr, "color", v, &len), ERANGE);
  EXPECT_EQ(len, 5u);
  len = sizeof v;
  EXPECT_EQ(dm_get_xattr(c.get(), nullptr, "/a", "none", v, &len), ENODATA);
  // Exactly one of file and path must be given, and the value must not be empty. The rows break
  // this in turn: both given, neither given, length 0.
  struct Bad {
    dmc_file_t* df;
    const char* path;
    size_t len;
  } bad[] = {{df, "/a", 5}, {nullptr, nullptr, 5}, {nullptr, "/a", 0}};
  for (const Bad& b : bad)
    EXPECT_EQ(dm_set_xattr(c.get(), b.df, b.path, "color", "blue!", b.len), DM_ERR_INVALID_ARGS);
  // Name and value are valid here, so the 255 characters of the path are what gets the call
  // refused.
  std::string long_path(255, 'p');
  EXPECT_EQ(dm_set_xattr(c.get(), nullptr, long_path.c_str(), "color", "b", 1), DM_ERR_INVALID_ARGS);
  EXPECT_EQ(dm_set_xattr(nullptr, nullptr, "/a", "color", "b", 1), DM_ERR_INVALID_ARGS);
  EXPECT_EQ(dm_file_close(df), 0);
}

TEST_F(DmOmbrind, ReservationStepsAreSynchronousAndOnTheServer) {
  vvtest::Server srv(ip(5), "--dm --dm-reserve-mb 1");
  int err = -1;
  Client c = connect(ip(5), &err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(dm_client_pref_reserve_mb(c.get()), 1);
  dmc_file_t* df = dm_file_open(c.get(), "/r", O_RDWR | O_CREAT, &err);
  ASSERT_NE(df, nullptr);
  const std::string block = pattern(4096, 5);
  const std::string path = srv.dir.path() + "/dm/r";
  // st_blocks counts units of 512 bytes whatever the block size of the file system, and it
  // includes space that is reserved but not yet written, which st_size would not show.
  auto allocated = [&] {
    struct stat st {};
    stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
  };
  // The 1st write reserves 1 MiB (and waits for it): 1048576 - 4096 left.
  ASSERT_EQ(dm_file_write(df, block.data(), 0, 4096), 4096);
  EXPECT_EQ(df->reserve_left, 1048576u - 4096);
  EXPECT_GE(allocated(), 1048576u);
  // With the write before the loop these make 256 writes of 4096 bytes, exactly 1048576, so the
  // first step is used up to the last byte.
  for (int i = 1; i < 256; ++i) ASSERT_EQ(dm_file_write(df, block.data(), i * 4096, 4096), 4096);
  EXPECT_EQ(df->reserve_left, 0u);
  // The 257th starts the next step.
  ASSERT_EQ(dm_file_write(df, block.data(), 256 * 4096, 4096), 4096);
  EXPECT_EQ(df->reserve_left, 1048576u - 4096);
  // Only 257 * 4096 = 1052672 bytes are written by now, so 2 MiB on disk can only come from a
  // second reservation.
  EXPECT_GE(allocated(), 2u * 1048576);
  EXPECT_EQ(dm_file_close(df), 0);
  std::string want;
  for (int i = 0; i < 257; ++i) want += block;
  // The comparison covers the length too: the file must end at 1052672 bytes, not at the end of
  // the space reserved for it.
  EXPECT_EQ(slurp(path), want);
}

// A step the server cannot reserve: ROOT/dm is a 2 MiB file system (a
// private mount namespace of this test process).
TEST_F(DmOmbrind, ReservationStepBeyondTheDiskIsNoSpace) {
  // Needs a privilege that an ordinary user lacks, so the test is skipped there rather than
  // failed.
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
  // Without this, mounts made below could spread from the new namespace to the one it was copied
  // from.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  vvtest::Server srv(ip(6), "--dm --dm-reserve-mb 1", [](const std::string& root) {
    mkdir((root + "/dm").c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", (root + "/dm").c_str(), "tmpfs", 0, "size=2m"), 0);
  });
  int err = -1;
  Client c = connect(ip(6), &err);
  ASSERT_TRUE(c) << err;
  dmc_file_t* df = dm_file_open(c.get(), "/full", O_RDWR | O_CREAT, &err);
  ASSERT_NE(df, nullptr);
  const std::string block = pattern(262144, 6);
  int rc = 0;
  int i = 0;
  // Four writes of 262144 bytes use up one step. Writes 0 to 3 take the first and 4 to 7 the
  // second; write 8 needs a third and fails. The loop still adds one to i after the failure, which
  // gives the 9 checked below.
  for (; i < 16 && rc >= 0; ++i) rc = dm_file_write(df, block.data(), static_cast<dmoff_t>(i) * 262144, 262144);
  EXPECT_EQ(rc, -ENOSPC);
  EXPECT_LT(i, 16);
  // Steps of 1 MiB on 2 MiB: the third step (9th page) is refused.
  EXPECT_EQ(i, 9);
  dm_file_close(df);
  c.reset();
  // The client goes first, then the server, because a process with files open in the mount would
  // make umount fail as busy.
  srv.proc.stop();
  umount((srv.dir.path() + "/dm").c_str());
}

// Writes and reads at odd offsets and lengths across page boundaries, with
// syncs, closes and reopens, against a local reference.
TEST_F(DmOmbrind, RandomRunMatchesAReferenceFile) {
  vvtest::Server& srv = shared();
  int err = -1;
  // Eight pages of 256 KiB are a cache of 2 MiB. It is set before the client is made, and TearDown
  // removes it again.
  setenv("DMC_PAGE_CNT", "8", 1);
  Client c = connect(ip(1), &err, 0);
  ASSERT_TRUE(c) << err;
  dm_set_read_ahead_mb(1);
  std::string ref;
  std::mt19937 g(7);
  dmc_file_t* df = dm_file_open(c.get(), "/rand", O_RDWR | O_CREAT, &err);
  ASSERT_NE(df, nullptr);
  // Three pages and 1000 bytes, so offsets fall in four pages. The furthest write starts at 787431
  // and adds 300000 bytes, ending at 1087431.
  const size_t kMax = 3 * 262144 + 1000;
  for (int step = 0; step < 300; ++step) {
    // 0 to 4 write, 5 to 8 read, and 9 either syncs or closes and reopens, half the time each.
    const int what = static_cast<int>(g() % 10);
    if (what < 5) {
      size_t off = g() % kMax;
      size_t len = 1 + g() % 300000;
      std::string data = pattern(len, static_cast<unsigned>(step));
      ASSERT_EQ(dm_file_write(df, data.data(), off, static_cast<int>(len)), static_cast<int>(len)) << step;
      // A write beyond the end leaves a gap that reads as zeros in a file, so the reference is
      // filled with zeros in the same way.
      if (ref.size() < off + len) ref.resize(off + len, '\0');
      ref.replace(off, len, data);
    } else if (what < 9) {
      // Reaches 1000 bytes further than the write offsets, so that some reads start at or past the
      // end, where the expected count is 0.
      size_t off = g() % (kMax + 1000);
      size_t len = 1 + g() % 600000;
      std::vector<char> buf(len);
      int n = dm_read_ra(df, buf.data(), off, static_cast<int>(len), nullptr);
      size_t want = off >= ref.size() ? 0 : std::min(len, ref.size() - off);
      ASSERT_EQ(n, static_cast<int>(want)) << "step " << step << " off " << off << " len " << len;
      // substr throws when its start lies past the end, so the offset is held to the size; the
      // expected length is then 0 as well.
      ASSERT_EQ(std::string(buf.data(), want), ref.substr(std::min(off, ref.size()), want))
          << "step " << step << " off " << off << " len " << len;
    } else if (g() % 2) {
      ASSERT_EQ(dm_file_sync(df), 0);
    } else {
      ASSERT_EQ(dm_file_close(df), 0);
      // Opened without O_CREAT: the file must still be there from the first open, or this fails.
      df = dm_file_open(c.get(), "/rand", O_RDWR, &err);
      ASSERT_NE(df, nullptr);
    }
  }
  ASSERT_EQ(dm_file_close(df), 0);
  // Compares the server's own file after the close. The reads above could be answered from the
  // client's cache and would not show a write that never arrived.
  EXPECT_EQ(slurp(srv.dir.path() + "/dm/rand"), ref);
}

TEST_F(DmOmbrind, ManyReadsInFlightWaitForReplies) {
  vvtest::Server& srv = shared();
  const std::string path = srv.dir.path() + "/dm/wide";
  // 100 MiB, sparse but for a marker in every page.
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_EQ(ftruncate(fd, 100 << 20), 0);
  for (int pg = 0; pg < 400; ++pg) {
    // The multiplier is odd, so page numbers give distinct markers modulo 2^32 and a page
    // delivered in another's place is noticed. Page 0 has marker 0, the same as the hole around
    // it.
    uint32_t v = static_cast<uint32_t>(pg) * 2654435761u;
    ASSERT_EQ(pwrite(fd, &v, 4, static_cast<off_t>(pg) * 262144 + 100), 4);
  }
  close(fd);
  int err = -1;
  // Read-ahead keeps within half the cache: 1024 pages (256 MiB) let it ask
  // for the whole file at once.
  setenv("DMC_PAGE_CNT", "1024", 1);
  Client c = connect(ip(1), &err, 0);
  ASSERT_TRUE(c) << err;
  dm_set_read_ahead_mb(32);
  dmc_file_t* df = dm_file_open(c.get(), "/wide", O_RDONLY, &err);
  ASSERT_NE(df, nullptr);
  // An 8 MB read, read-ahead factor 32: 400 page requests, beyond the 256
  // pending slots and what the pool holds beside their replies.
  std::vector<char> buf(8000000);
  ASSERT_EQ(dm_read_ra(df, buf.data(), 0, static_cast<int>(buf.size()), nullptr), static_cast<int>(buf.size()));
  // 8000000 bytes end inside page 30, so pages 0 to 29 arrive whole and are the ones compared.
  for (int pg = 0; pg < 30; ++pg) {
    uint32_t v = 0;
    memcpy(&v, buf.data() + pg * 262144 + 100, 4);
    EXPECT_EQ(v, static_cast<uint32_t>(pg) * 2654435761u) << pg;
  }
  // 90 MiB divided by 256 KiB is page 360, hence the factor in the check below.
  ASSERT_EQ(dm_read_ra(df, buf.data(), 90u << 20, 4096, nullptr), 4096);
  uint32_t v = 0;
  memcpy(&v, buf.data() + 100, 4);
  EXPECT_EQ(v, 360u * 2654435761u);
  EXPECT_EQ(dm_file_close(df), 0);
  // Every message must be back in the pool once the replies are in and the file is closed; a lower
  // number would mean that one leaked.
  EXPECT_EQ(dm_client_free_msgs(c.get()), 512);
}

TEST_F(DmOmbrind, KilledDuringAReadFailsWithinTheDeadline) {
  // The first round kills the server while the read waits, the second leaves it silent so that
  // only the deadline can end the read.
  for (bool stop_only : {false, true}) {
    vvtest::Server srv(ip(9), "--dm");
    int fd = open((srv.dir.path() + "/dm/k").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    close(fd);
    int err = -1;
    Client c = connect(ip(9), &err);
    ASSERT_TRUE(c) << err;
    dm_client_set_deadline(c.get(), 2000);
    dmc_file_t* df = dm_file_open(c.get(), "/k", O_RDONLY, &err);
    ASSERT_NE(df, nullptr);
    std::vector<char> buf(8000000);
    // Starts at 1, so the check for a negative result fails if the thread never stores one. Atomic
    // because the reader thread writes it.
    std::atomic<int> rc{1};
    // The server stops answering before the read; then it is killed, or
    // left silent.
    srv.proc.pause();
    auto t0 = std::chrono::steady_clock::now();
    // The read blocks, so it runs on a thread of its own and leaves this one free to kill the
    // server after 300 ms, while the read is pending.
    std::thread reader([&] { rc = dm_read_ra(df, buf.data(), 0, static_cast<int>(buf.size()), nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!stop_only) srv.proc.kill_hard();
    reader.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(rc, 0) << stop_only;
    // A killed server may end the read early and with another error, so the code and the lower
    // bound are checked only for the silent one. 1900 leaves 100 ms of slack below the deadline of
    // 2000.
    if (stop_only) {
      EXPECT_EQ(rc, XCOMM_ERR_TIMEOUT);
      EXPECT_GE(ms, 1900);
    }
    EXPECT_LT(ms, 10000) << stop_only;
    EXPECT_NE(dm_file_close(df), 0);
    // The server object is destroyed at the end of the round, and a process still paused could not
    // take part in an orderly stop.
    if (stop_only) srv.proc.resume();
    c.reset();
  }
}

TEST_F(DmOmbrind, TlsWithCertificatesMadeNow) {
  tlstest::Pki pki;
  pki.make_ca("ca");
  pki.make_cert("server", "ca", {ip(10)});
  pki.make_cert("client", "ca", {"127.0.0.2"});
  pki.make_ca("other");
  // Carries the same address as the good client certificate and differs in its signer, so the
  // refusal below can't be due to the address.
  pki.make_cert("stranger", "other", {"127.0.0.2"});
  pki.make_dir(pki.p("client"), "ca", "client");
  // Holds the CA that signed the server's certificate, so this client can accept the server and
  // its own certificate is what remains to be refused.
  pki.make_dir(pki.p("stranger"), "ca", "stranger");
  vvtest::Server srv(ip(10), "--dm", [&](const std::string& root) { pki.make_dir(root + "/tls", "ca", "server"); });
  int err = -1;
  Client c = connect(ip(10), &err, 1, pki.p("client").c_str());
  ASSERT_TRUE(c) << err;
  // A file transfer would work over a plain connection as well; this proves that the connection
  // really uses TLS.
  EXPECT_NE(c->endp.active_fds.front()->tls, nullptr);
  dmc_file_t* df = dm_file_open(c.get(), "/t", O_RDWR | O_CREAT, &err);
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(dm_file_write(df, "secret", 0, 6), 6);
  EXPECT_EQ(dm_file_close(df), 0);
  EXPECT_EQ(slurp(srv.dir.path() + "/dm/t"), "secret");
  // Without a certificate, or with one the server's CA did not sign: refused.
  Client plain = connect(ip(10), &err);
  EXPECT_FALSE(plain);
  Client stranger = connect(ip(10), &err, 1, pki.p("stranger").c_str());
  EXPECT_FALSE(stranger);
}

TEST(DmService, RefusesAnAddressBeyondLoopbackWithoutTls) {
  vvtest::TempDir dir;
  vvtest::write_users(dir.path(), "alice:secret\n");
  std::string out, errtext;
  int rc = vvtest::run_ombrind({"--listen", "0.0.0.0:10002", "--root", dir.path(), "--dm"}, &out, &errtext);
  EXPECT_NE(rc, 0);
  // A non-zero exit could have other causes, such as a bad option, so the message has to name the
  // reason.
  EXPECT_NE(errtext.find("loopback"), std::string::npos) << errtext;
}

// ---- a scripted peer ----

// Answers each request as `script` says: replies (type and body), or
// nothing. Listens on ADDR:5900 on a thread of its own.
struct Out {
  // The default marks a reply; the broken cases below change it to 1 for a request and 5 for a
  // one-way message.
  uint8_t type = 2;
  std::vector<uint8_t> body;
};
using Script = std::function<std::vector<Out>(const dm_msg_hdr_t& h, const std::vector<uint8_t>& body)>;

// Builds the 16-byte header of a reply. Command, slot and offset are copied from the request, so
// the client can match the two. The field that holds the low half of the length in a request
// carries the status in a reply, and an fh of 0 keeps the handle of the request.
std::vector<uint8_t> reply_hdr(const dm_msg_hdr_t& req, uint16_t status = 0, uint16_t fh = 0) {
  std::vector<uint8_t> b(16);
  dm_msg_hdr_t r{};
  r.cmd = req.cmd;
  r.len_l_or_status = status;
  r.server_fh = fh != 0 ? fh : req.server_fh;
  r.client_slot = req.client_slot;
  r.offset = req.offset;
  dm_encode_hdr(nullptr, b.data(), &r);
  return b;
}

// Most significant byte first: 1 << 20 becomes 00 10 00 00.
void put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<uint8_t>(x >> s));
}

// The answers of a well-behaved server with one 1 MiB file of 'd' bytes,
// a given pref_bsz.
std::vector<Out> well_behaved(const dm_msg_hdr_t& h, const std::vector<uint8_t>&, uint32_t bsz = 262144) {
  Out o;
  // An open, command 1, is given handle 3; other replies repeat the handle of the request.
  // Commands without a branch below get the bare header with status 0.
  o.body = reply_hdr(h, 0, h.cmd == 1 ? 3 : 0);
  if (h.cmd == 0) {
    put32(&o.body, bsz);
    put32(&o.body, 0);
    put32(&o.body, 0);
    put32(&o.body, 0);
  } else if (h.cmd == 1) {
    for (int i = 0; i < 4; ++i) put32(&o.body, 0);
    put32(&o.body, 0);
    put32(&o.body, 1 << 20);  // size, low word
    put32(&o.body, 0);
    put32(&o.body, 0);
  } else if (h.cmd == 3) {
    // The length comes in two halves of 16 bits: 262144 is 4 in the upper and 0 in the lower. The
    // size of the file is not consulted, so a read beyond 1 MiB would be filled as well.
    uint32_t len = static_cast<uint32_t>(h.len_u) << 16 | h.len_l_or_status;
    o.body.insert(o.body.end(), len, 'd');
  }
  return {o};
}

class Peer {
 public:
  Peer(const char* addr, Script script) : script_(std::move(script)) {
    xcomm_ctx_init(&ctx_);
    std::string name = std::string("5900@") + addr;
    EXPECT_EQ(xcomm_endp_init(&ctx_, &endp_, name.c_str(), 4, 1024, 5900, 0), 0);
    EXPECT_EQ(xcomm_endp_listen(&ctx_, &endp_), 0);
    // Started last, when the endpoint is already listening: the loop uses the context and the
    // endpoint, and a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag is set before the wake, so the loop sees it when it comes round,
  // and the thread has ended before the context it uses is shut down.
  ~Peer() {
    stop_ = true;
    xcomm_endp_wake(&endp_);
    thread_.join();
    xcomm_ctx_shutdown(&ctx_);
  }

 private:
  void loop() {
    while (!stop_) {
      xcomm_msg_t* m = nullptr;
      timeval tv{0, 50000};
      // Polls for a message without blocking. When there is none, the wait below lasts at most 50
      // ms, so the stop flag is read again even if no wake arrives.
      if (xcomm_endp_wait(&ctx_, &endp_, &m, XCOMM_QUEUE_POLL, 0) != 0 || m == nullptr) {
        (void)xcomm_endp_wait(&ctx_, &endp_, nullptr, &tv, 0);
        continue;
      }
      // Anything but a completed request of at least 16 bytes is passed over; decoding a shorter
      // one would read beyond its data.
      if (m->hdr.type == XCOMM_MSG_REQUEST && m->status == XCOMM_MSG_COMPLETED && m->sgl[0].iov_len >= 16) {
        const uint8_t* b = static_cast<const uint8_t*>(m->sgl[0].iov_base);
        dm_msg_hdr_t h{};
        dm_decode_hdr(nullptr, b, &h);
        for (const Out& o : script_(h, std::vector<uint8_t>(b, b + m->sgl[0].iov_len))) {
          xcomm_msg_t* r = xcomm_msg_new(o.body.size());
          memcpy(r->sgl[0].iov_base, o.body.data(), o.body.size());
          r->hdr.type = o.type;
          // The reply takes its id and connection from the request, which is why the request is
          // released only after the last reply is sent.
          r->hdr.rpc_id = m->hdr.rpc_id;
          r->fd = m->fd;
          // Only a failed send leaves the reply to be released here.
          if (xcomm_send_msg(&ctx_, &endp_, r, 0) < 0) xcomm_release_msg(r);
        }
      }
      xcomm_release_msg(m);
    }
  }
  Script script_;
  xcomm_ctx_t ctx_;
  xcomm_endp_t endp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DmPeer : public DmClientTest {};

TEST_F(DmPeer, SmallPreferredBlockSizeIsRefused) {
  // 131072 is half the 262144 that the other peers announce.
  Peer peer(ip(20), [](const dm_msg_hdr_t& h, const std::vector<uint8_t>& b) { return well_behaved(h, b, 131072); });
  int err = 0;
  EXPECT_FALSE(connect(ip(20), &err));
  EXPECT_EQ(err, DM_ERR_PAGESZ);
}

// Each breach of the protocol in a read reply fails the pending read with
// -808 and shuts the connection down.
TEST_F(DmPeer, BrokenReadRepliesAreRefused) {
  // Each row damages an otherwise good read reply in one place. In the 16-byte header, byte 0 is
  // the command, byte 7 the slot and byte 15 the end of the offset; the oversized reply gets its
  // extra bytes after the data.
  struct Case {
    const char* what;
    std::function<void(const dm_msg_hdr_t&, std::vector<Out>*)> spoil;
  } cases[] = {
      {"no reply but a one-way message", [](const dm_msg_hdr_t&, std::vector<Out>* o) { (*o)[0].type = 5; }},
      {"a request", [](const dm_msg_hdr_t&, std::vector<Out>* o) { (*o)[0].type = 1; }},
      {"longer than asked, beyond its page",
       [](const dm_msg_hdr_t&, std::vector<Out>* o) { (*o)[0].body.insert((*o)[0].body.end(), 4096, 'x'); }},
      {"at another offset", [](const dm_msg_hdr_t&, std::vector<Out>* o) { (*o)[0].body[15] ^= 0x10; }},
      {"slot above 31", [](const dm_msg_hdr_t&, std::vector<Out>* o) { (*o)[0].body[7] = 40; }},
      {"a slot not open", [](const dm_msg_hdr_t&, std::vector<Out>* o) { (*o)[0].body[7] = 5; }},
      {"unknown command", [](const dm_msg_hdr_t&, std::vector<Out>* o) { (*o)[0].body[0] = 12; }},
  };
  // With read-ahead off, requests for later pages do not add spoiled replies of their own.
  dm_set_read_ahead_mb(0);
  for (const Case& k : cases) {
    // Made anew for each row on the same address, so the one before must be gone first. It is
    // declared before the client and therefore outlives it, and it may refer to k, which lasts for
    // the round.
    Peer peer(ip(21), [&](const dm_msg_hdr_t& h, const std::vector<uint8_t>& b) {
      std::vector<Out> o = well_behaved(h, b);
      // Only reads, command 3, are spoiled; connecting and opening have to succeed for the read to
      // be reached.
      if (h.cmd == 3) k.spoil(h, &o);
      return o;
    });
    int err = 0;
    Client c = connect(ip(21), &err);
    ASSERT_TRUE(c) << k.what << " " << err;
    dmc_file_t* df = dm_file_open(c.get(), "/f", O_RDONLY, &err);
    ASSERT_NE(df, nullptr) << k.what;
    std::vector<char> buf(4096);
    EXPECT_EQ(dm_read_ra(df, buf.data(), 4096, 4096, nullptr), DM_ERR_BADMSG) << k.what;
    EXPECT_EQ(xcomm_endp_usable_conns(&c->endp), 0) << k.what;
    // Asks at another offset after the connection is down: the first error sticks and is returned
    // again.
    EXPECT_EQ(dm_read_ra(df, buf.data(), 0, 10, nullptr), DM_ERR_BADMSG) << k.what;
    EXPECT_NE(dm_file_close(df), 0) << k.what;
  }
}

TEST_F(DmPeer, WellBehavedReadsSucceed) {
  dm_set_read_ahead_mb(0);
  Peer peer(ip(22), [](const dm_msg_hdr_t& h, const std::vector<uint8_t>& b) { return well_behaved(h, b); });
  int err = 0;
  Client c = connect(ip(22), &err);
  ASSERT_TRUE(c) << err;
  dmc_file_t* df = dm_file_open(c.get(), "/f", O_RDONLY, &err);
  ASSERT_NE(df, nullptr);
  std::vector<char> buf(4096);
  // Offset 300000 lies in the second page, which begins at 262144, and not on its boundary. With
  // the same peer and no damage the read succeeds, so the failures above come from the damage
  // alone.
  EXPECT_EQ(dm_read_ra(df, buf.data(), 300000, 4096, nullptr), 4096);
  EXPECT_EQ(std::string(buf.data(), 4096), std::string(4096, 'd'));
  EXPECT_EQ(dm_file_close(df), 0);
}

// A server that never answers: a waiting request gives up at the deadline.
TEST_F(DmPeer, SilentServerFailsAtTheDeadline) {
  bool answer_config = true;
  Peer peer(ip(23), [&](const dm_msg_hdr_t& h, const std::vector<uint8_t>& b) {
    // Only command 0 is answered, so connecting works and the open is the first call left waiting.
    if (h.cmd == 0 && answer_config) return well_behaved(h, b);
    return std::vector<Out>{};
  });
  int err = 0;
  Client c = connect(ip(23), &err);
  ASSERT_TRUE(c) << err;
  // Set after connecting, so the shorter deadline applies to the open and what follows.
  dm_client_set_deadline(c.get(), 1000);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dm_file_open(c.get(), "/f", O_RDONLY, &err), nullptr);
  EXPECT_EQ(err, XCOMM_ERR_TIMEOUT);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Far above the deadline of 1000 ms, so a slow machine passes and only a call that hangs is
  // caught.
  EXPECT_LT(ms, 20000);
  EXPECT_EQ(xcomm_endp_usable_conns(&c->endp), 0);
  // Later calls fail at once with the same error.
  EXPECT_EQ(dm_file_delete(c.get(), "/f"), XCOMM_ERR_TIMEOUT);
}

}  // namespace
