/*
 * Exercises the page cache against real files and real asynchronous I/O, through its public calls
 * and by reading its counters and page array directly. The fixture makes a directory under
 * /dev/shm and keeps the opened files, while a scoped cache object, local to the test body, writes
 * back and frees the cache. The cache must go before its files are closed, which holds because the
 * body ends before TearDown runs. Pages are taken locked and referenced, changed, marked dirty,
 * released and unlocked; the tests then check the cache's answers or the bytes on disk. One case
 * runs in a second process, on a file system smaller than one page.
 */
#include "lib/pcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/file_read_test_util.h"
#include "lib/stdmsg_capture_test_util.h"

namespace {

using vvtest::slurp;

constexpr uint32_t kPage = 4096;

// mkdtemp fills in the X's of the local array and returns a pointer into it, so the name is copied
// into the returned string before the array goes away.
std::string temp_dir() {
  char tmpl[] = "/dev/shm/vv_pcache_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

struct Cache {
  pcache_t* pc = nullptr;
  explicit Cache(int pages, int aios, uint32_t pg = kPage) {
    int err = -1;
    pc = pcache_init(nullptr, pg, pages, aios, &err);
    EXPECT_EQ(err, 0);
  }
  // Cleanup with write-back is itself a check: a page still dirty here must reach its file, or the
  // test fails. The files therefore have to be open at this point.
  ~Cache() {
    if (pc) {
      EXPECT_GE(pcache_cleanup(pc, 1), 0);
    }
  }
};

struct PcacheTest : ::testing::Test {
  std::string dir = temp_dir();
  std::vector<file_t*> files;
  void SetUp() override { stdmsgtest::start(); }
  void TearDown() override {
    for (file_t* f : files) file_io_close(f);
    // Puts the system calls back even when a test stopped early on a fatal assertion, so injected
    // completions cannot leak into the next test.
    file_io_os = {::pread, ::pwrite, ::aio_read, ::aio_write, ::aio_error, ::aio_return};
    std::string cmd = "rm -rf " + dir;
    (void)!system(cmd.c_str());
  }
  file_t* open(const std::string& name, int hdr = 0) {
    int err = 0;
    file_t* f = file_io_open((dir + "/" + name).c_str(), hdr, O_RDWR | O_CREAT, &err);
    EXPECT_NE(f, nullptr);
    files.push_back(f);
    return f;
  }
  // Fills page `off` of f with `len` bytes of `c`, dirty, released.
  static void write_page(pcache_t* pc, file_t* f, dmoff_t off, char c, uint32_t len) {
    // The page's data and used size may change only under its lock, so everything up to the unlock
    // happens while it is held. A failed assertion leaves just this helper; the calling test goes
    // on.
    pcache_ent_t* p = pcache_get_page(pc, f, off, kPage, PCACHE_SYNC | PCACHE_WHOLE);
    ASSERT_NE(p, nullptr);
    memset(p->data, c, len);
    p->usz = len;
    pcache_dirty(pc, p, 0);
    // The page goes back to the free list still bound and dirty, so later lookups find it and a
    // flush can write it.
    pcache_freepg(pc, p);
    pcache_unlock(p);
  }
};

TEST(PcacheBucket, NumbersWorkedByHand) {
  // ((ino low 32 bits * 256) ^ (off / pg_sz + 1)) * 16381, low 14 bits.
  struct Case {
    uint64_t ino;
    dmoff_t off;
    uint32_t bucket;
  } cases[] = {
      {1, 0, 15613},                      // 257 * 16381 = 4209917
      {2, 262144, 14842},                 // 514 * 16381 = 8419834
      {0x100000001ull, 524288 + 5, 15607},  // inode's low word 1; 259 * 16381 = 4242679
      {0x01000000, 0, 16381},             // ino * 256 wraps to 0 in 32 bits
  };
  // Since 16381 is 16384 - 3, the low 14 bits equal -3 times the mixed value, modulo 16384. In the
  // second case 512 ^ 2 = 514, and 16384 - 3 * 514 = 14842. In the third the extra 5 bytes vanish
  // in the division: 524293 / 262144 + 1 = 3, and 256 ^ 3 = 259.
  for (const Case& c : cases) EXPECT_EQ(pcache_bucket(c.ino, c.off, 262144), c.bucket) << c.ino;
}

TEST_F(PcacheTest, LookupMatchesTheUsedSizeUnlessWholePage) {
  Cache c(4, 1);
  file_t* f = open("a");
  write_page(c.pc, f, 0, 'x', 50);
  struct Case {
    dmoff_t off;
    int flags;
    bool found;
  } cases[] = {
      {0, 0, true}, {49, 0, true}, {50, 0, false}, {100, 0, false}, {100, PCACHE_WHOLE, true},
      {kPage - 1, PCACHE_WHOLE, true}, {kPage, PCACHE_WHOLE, false},
  };
  for (const Case& k : cases) {
    // With 50 bytes used, offset 49 is the last one an ordinary lookup matches. PCACHE_WHOLE
    // stretches the match to 4095, and 4096 already belongs to the next page.
    pcache_ent_t* p = pcache_lookup_page(c.pc, f, k.off, 1, k.flags);
    EXPECT_EQ(p != nullptr, k.found) << k.off << " flags " << k.flags;
    if (p) {
      pcache_freepg(c.pc, p);
      pcache_unlock(p);
    }
  }
  // Another key, or the same file reopened (new generation), misses.
  EXPECT_EQ(pcache_lookup_page(c.pc, f, 0, 2, 0), nullptr);
}

TEST_F(PcacheTest, WriteBackWithOneIoBlockAndAHeader) {
  Cache c(4, 1);
  file_t* f = open("hdr", 16);
  // Two asynchronous write-backs through one block: the second waits for
  // the first.
  write_page(c.pc, f, 0, 'a', kPage);
  write_page(c.pc, f, kPage, 'b', 10);
  EXPECT_EQ(pcache_flush(c.pc, nullptr, 0), 2);
  // A page still in flight is awaited and counted; then nothing is left.
  EXPECT_LE(pcache_flush(c.pc, nullptr, PCACHE_SYNC), 2);
  EXPECT_EQ(pcache_flush(c.pc, nullptr, PCACHE_SYNC), 0);
  EXPECT_EQ(c.pc->dirty.cnt, 0u);
  // The single I/O block must be back in the pool once both writes are finished; a lost block
  // would leave later requests nothing to submit with.
  EXPECT_EQ(c.pc->aio_free_cnt, 1);
  std::string bytes = slurp(dir + "/hdr");
  // A 16-byte header puts page 0 at byte 16.
  ASSERT_EQ(bytes.size(), 16u + kPage + 10);
  EXPECT_EQ(bytes.substr(0, 16), std::string(16, '\0'));
  EXPECT_EQ(bytes.substr(16, kPage), std::string(kPage, 'a'));
  EXPECT_EQ(bytes.substr(16 + kPage), std::string(10, 'b'));
  // Loading reads it back from the same place.
  pcache_ent_t* p = pcache_lookup_page(c.pc, f, kPage, 1, PCACHE_SYNC);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->usz, 10u);
  pcache_freepg(c.pc, p);
  // Releasing alone would leave the page bound, and the next get would be answered from memory.
  // Unbinding it, still under its lock, forces a real load.
  pcache_free(c.pc, p);
  pcache_unlock(p);
  p = pcache_get_page(c.pc, f, kPage, kPage, PCACHE_SYNC);
  ASSERT_NE(p, nullptr);
  // A full page was asked for, but the file ends 10 bytes into this one, so the used size reports
  // what was read and not what was requested.
  EXPECT_EQ(p->usz, 10u);
  EXPECT_EQ(memcmp(p->data, "bbbbbbbbbb", 10), 0);
  pcache_freepg(c.pc, p);
  pcache_unlock(p);
}

TEST_F(PcacheTest, FreeOfAnUnboundPageIsAStateError) {
  Cache c(4, 1);
  pcache_ent_t* p = c.pc->pages[0];
  pcache_lock(p);
  EXPECT_EQ(pcache_free(c.pc, p), PCACHE_ERR_PGSTATE);
  EXPECT_EQ(pcache_freepg(c.pc, p), 0);  // already free
  pcache_unlock(p);
}

TEST_F(PcacheTest, AllPagesReferencedBlocksARequestUntilARelease) {
  Cache c(4, 1);
  file_t* f = open("r");
  std::vector<pcache_ent_t*> held;
  for (int i = 0; i < 4; ++i) {
    pcache_ent_t* p = pcache_get_page(c.pc, f, i * kPage, kPage, PCACHE_SYNC);
    ASSERT_NE(p, nullptr);
    // Only the lock is dropped. The reference stays, and that is what keeps the page off the free
    // list.
    pcache_unlock(p);
    held.push_back(p);
  }
  EXPECT_EQ(pcache_free_count(c.pc), 0u);
  std::atomic<bool> got{false};
  std::thread t([&] {
    pcache_ent_t* p = pcache_get_page(c.pc, f, 10 * kPage, kPage, PCACHE_SYNC);
    got = p != nullptr;
    pcache_freepg(c.pc, p);
    pcache_unlock(p);
  });
  // The request waits on the cache's condition for a page: its count of
  // waits says it got there.
  for (;;) {
    {
      pthread_mutex_lock(&c.pc->mutex);
      int64_t waits = c.pc->free_waits;
      pthread_mutex_unlock(&c.pc->mutex);
      if (waits > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Holds even if the thread has been counted but is not yet asleep: all four pages are still
  // referenced, so none can become free before the release below.
  EXPECT_FALSE(got);
  pcache_relpg(c.pc, held[2]);
  t.join();
  EXPECT_TRUE(got);
  // Page 2 is left out because its reference was already given up above.
  for (int i : {0, 1, 3}) pcache_relpg(c.pc, held[i]);
}

// Completions the system reports as failed with the given errno.
int g_inject = 0;
// An unfinished request still reports its true state; just a successful completion is replaced, so
// the cache waits for the real write as usual.
int injected_error(const struct aiocb* cb) {
  int e = ::aio_error(cb);
  return e == 0 ? g_inject : e;
}
ssize_t injected_return(struct aiocb* cb) {
  // The real aio_return is called even when a failure is reported, because it is what releases the
  // system's record of the finished request.
  ssize_t n = ::aio_return(cb);
  return g_inject ? -1 : n;
}

TEST_F(PcacheTest, FailedAsynchronousWriteBackIsTheFilesError) {
  struct Case {
    int err;
    int code;
  } cases[] = {{ENOMEM, FILE_ERR_NOMEM}, {EIO, FILE_ERR_AIO}, {ENOSPC, FILE_ERR_NOSPC}};
  for (const Case& k : cases) {
    Cache c(4, 2);
    file_t* f = open("inj" + std::to_string(k.err));
    write_page(c.pc, f, 0, 'z', 100);
    g_inject = k.err;
    file_io_os.aio_error = injected_error;
    file_io_os.aio_return = injected_return;
    // A result of 1 says only that the write was started. The injected failure surfaces when
    // pcache_iodone collects the completion.
    EXPECT_EQ(pcache_put_page(c.pc, c.pc->pages[0], 0, 0), 1);
    pcache_ent_t* p = c.pc->pages[0];
    pcache_lock(p);
    EXPECT_EQ(pcache_iodone(c.pc, p), k.code);
    EXPECT_EQ(p->usz, 0u);
    EXPECT_TRUE(p->state & PCE_IOERR);
    EXPECT_FALSE(p->state & (PCE_INFLIGHT | PCE_DIRTY));
    pcache_unlock(p);
    EXPECT_EQ(f->error, k.code);
    EXPECT_TRUE(stdmsgtest::logged("pcache_iolist_done: aio_failed - " + std::string(strerror(k.err))));
    file_io_os.aio_error = ::aio_error;
    file_io_os.aio_return = ::aio_return;
  }
}

// A real full file system: a small tmpfs in a mount namespace of a child,
// which runs the case below in a fresh process (the system's asynchronous
// I/O threads do not survive a fork).
TEST_F(PcacheTest, WriteBackIntoAFullFileSystemIsNoSpace) {
  const std::string mnt = dir + "/mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Creating a mount namespace needs privilege; without it, a new user namespace created along
    // with it supplies the right to mount. Exit codes 10 to 13 tell the parent which step failed.
    if (unshare(CLONE_NEWNS) != 0 && (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)) _exit(10);
    // Making the whole tree private keeps the tmpfs mount below from spreading to the parent's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0) _exit(12);
    setenv("VV_PCACHE_FULL_DIR", mnt.c_str(), 1);
    execl("/proc/self/exe", "pcache_full_child", "--gtest_filter=PcacheFull.InChild", nullptr);
    _exit(13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PcacheFull, InChild) {
  const char* mnt = getenv("VV_PCACHE_FULL_DIR");
  if (mnt == nullptr) GTEST_SKIP() << "run by WriteBackIntoAFullFileSystemIsNoSpace";
  int err = 0;
  file_t* f = file_io_open((std::string(mnt) + "/full").c_str(), 0, O_RDWR | O_CREAT, &err);
  ASSERT_NE(f, nullptr);
  int perr = 0;
  pcache_t* pc = pcache_init(nullptr, 65536, 4, 1, &perr);
  ASSERT_NE(pc, nullptr);
  pcache_ent_t* p = pcache_get_page(pc, f, 0, 65536, PCACHE_SYNC);
  ASSERT_NE(p, nullptr);
  memset(p->data, 'f', 65536);
  p->usz = 65536;
  pcache_dirty(pc, p, 0);
  // pcache_put_page takes the page lock itself, so it must be free here. The reference is kept
  // until after the result is checked, so the page cannot be reused in between.
  pcache_unlock(p);
  EXPECT_EQ(pcache_put_page(pc, p, 0, 0), 1);
  pcache_lock(p);
  EXPECT_EQ(pcache_iodone(pc, p), FILE_ERR_NOSPC);
  EXPECT_EQ(p->usz, 0u);
  EXPECT_TRUE(p->state & PCE_IOERR);
  EXPECT_EQ(f->error, FILE_ERR_NOSPC);
  pcache_freepg(pc, p);
  pcache_unlock(p);
  pcache_cleanup(pc, 0);
  file_io_close(f);
}

TEST_F(PcacheTest, ReadAheadLoadsFollowingPagesOntoTheFreeList) {
  file_t* f = open("ra");
  std::string content(6 * kPage, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i / kPage);
  ASSERT_EQ(file_io_wrt(f, content.data(), 0, content.size()), static_cast<ssize_t>(content.size()));
  Cache c(8, 2);
  // Page 0 and three read-ahead pages make four loads through two I/O blocks, so blocks have to be
  // reused along the way.
  pcache_ent_t* p = pcache_get_page_ra(c.pc, f, 0, 3, PCACHE_SYNC);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data[0], 'a');
  pcache_freepg(c.pc, p);
  pcache_unlock(p);
  for (int i = 1; i <= 3; ++i) {
    // PCACHE_WHOLE finds the page whatever its used size is at this moment. No reference is taken,
    // so unlocking is enough, unlike the lookup that follows.
    pcache_ent_t* q = pcache_find_page(c.pc, f, i * kPage, 1, PCACHE_WHOLE);
    ASSERT_NE(q, nullptr) << i;
    pcache_unlock(q);
    q = pcache_lookup_page(c.pc, f, i * kPage, 1, PCACHE_SYNC);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->state & PCE_RA);
    EXPECT_EQ(q->data[0], 'a' + i);
    EXPECT_EQ(q->usz, kPage);
    pcache_freepg(c.pc, q);
    pcache_unlock(q);
  }
}

// Threads get, fill, dirty and release their own pages of a shared file
// while another flushes, through a cache much smaller than the data.
TEST_F(PcacheTest, ConcurrentGetReleaseDirtyFlushAndCompletion) {
  file_t* f = open("conc");
  Cache c(6, 2);
  constexpr int kThreads = 4, kPagesEach = 5, kRounds = 40;
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop) {
      (void)pcache_flush_dirty(c.pc, 0, 0);
      (void)pcache_iolist_done(c.pc, 2);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  // Each thread has five pages of its own, so no two write the same one and the final contents are
  // predictable. Twenty pages through six slots force constant reuse, with dirty pages written
  // back on the way.
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        int pg = t * kPagesEach + r % kPagesEach;
        // PCACHE_SYNC waits for a write-back still in flight from an earlier round or the flusher,
        // so the memset does not alter a buffer being written.
        pcache_ent_t* p = pcache_get_page(c.pc, f, static_cast<dmoff_t>(pg) * kPage, kPage, PCACHE_SYNC);
        ASSERT_NE(p, nullptr);
        memset(p->data, 'A' + (pg + r) % 26, kPage);
        p->usz = kPage;
        pcache_dirty(c.pc, p, 0);
        if (r % 3 == 0) (void)pcache_put_page_locked(c.pc, p, 0);
        pcache_freepg(c.pc, p);
        pcache_unlock(p);
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  flusher.join();
  EXPECT_GE(pcache_flush(c.pc, nullptr, PCACHE_SYNC), 0);
  EXPECT_EQ(f->error, 0);
  std::string bytes = slurp(dir + "/conc");
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kThreads * kPagesEach) * kPage);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kPagesEach; ++k) {
      int pg = t * kPagesEach + k;
      // The last round that touched page k of thread t.
      int last = kRounds - 1;
      while (last % kPagesEach != k) --last;
      // With 40 rounds, page 4 of a thread was last filled in round 39 and page 0 in round 35. For
      // t = 1 and k = 2, pg is 7 and last is 37, so the fill is 'A' + 44 % 26 = 'S'.
      EXPECT_EQ(bytes.substr(static_cast<size_t>(pg) * kPage, kPage),
                std::string(kPage, static_cast<char>('A' + (pg + last) % 26)))
          << "page " << pg;
    }
  }
}

}  // namespace
