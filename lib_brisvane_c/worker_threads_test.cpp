/*
 * Exercises the three worker threads against real files, and the system wrappers for their
 * counters and error texts. Each test gets its own empty temporary file, which is removed
 * afterwards. Workers are destroyed before their file is closed, because a worker keeps using the
 * file until it is joined.
 */
#include "lib_brisvane_c/worker_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/bv_file_parallel.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/low/os_thread.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/syswrap.h"

namespace {

// Drops a close error after freeing it, so a failed close does not fail the test.
void close_file(bv_file* f) {
  if (error_stack* es = file_close(f)) errstack_destroy(es);
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    // The static's initialiser runs once however many tests call SetUp; the comma expression only
    // supplies a value to store.
    static const bool files_ready = (file_package_initialise(), true);  // once per process
    (void)files_ready;
    char tmpl[] = "/tmp/workerXXXXXX";
    // mkstemp creates the file and opens it; only the path is needed, so the descriptor is closed
    // at once.
    close(mkstemp(tmpl));
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  bv_file* open_file(uint32_t flags) {
    bv_file* f = nullptr;
    error_stack* es = file_open(&f, path_.c_str(), flags);
    EXPECT_EQ(es, nullptr);
    if (es) errstack_destroy(es);
    return f;
  }
  std::string path_;
};

// The fixture's file is empty, so the very first load reads 0 bytes and must report the end of the
// file.
TEST_F(WorkerTest, ReadThreadReportsEndOfFile) {
  bv_file* f = open_file(FILE_RDONLY | FILE_BINARY);
  read_thread* t = nullptr;
  ASSERT_EQ(read_thread_create(&t, nullptr, f), nullptr);
  char buf[16];
  read_thread_load(t, buf, sizeof buf);
  // Starts at 99 so that the 0 expected below can only come from the wait.
  size_t n = 99;
  bool eof = false;
  EXPECT_EQ(read_thread_wait(t, &n, &eof), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(eof);
  EXPECT_BV_ASSERT(read_thread_load(t, buf, sizeof buf), "Attempt to load after reaching EOF.");
  read_thread_destroy(t);
  close_file(f);
}

TEST_F(WorkerTest, WriteThreadWritesAndReportsAFailureOnce) {
  bv_file* f = open_file(FILE_WRONLY | FILE_BINARY);
  write_thread* t = nullptr;
  ASSERT_EQ(write_thread_create(&t, nullptr, f), nullptr);
  write_thread_write(t, "hello", 5);
  EXPECT_EQ(write_thread_wait(t), nullptr);
  EXPECT_EQ(write_thread_length(t), 5u);
  write_thread_destroy(t);
  close_file(f);

  bv_file* ro = open_file(FILE_RDONLY | FILE_BINARY);  // writing to it fails
  ASSERT_EQ(write_thread_create(&t, nullptr, ro), nullptr);
  write_thread_write(t, "x", 1);
  error_stack* es = write_thread_wait(t);
  EXPECT_NE(es, nullptr);
  errstack_destroy(es);
  // The first wait took the error and cleared it, so this one returns null. The error flag itself
  // stays set, which is why the next write asserts.
  EXPECT_EQ(write_thread_wait(t), nullptr);
  EXPECT_BV_ASSERT(write_thread_write(t, "x", 1), "write_thread_write: Attempt to write when thread is in error.");
  write_thread_destroy(t);
  close_file(ro);
}

TEST_F(WorkerTest, HashThreadCoversEveryPieceInOrder) {
  hash_thread* t = nullptr;
  ASSERT_EQ(hash_thread_create(&t, nullptr, 1), nullptr);
  hash_thread_start(t, "abc", 3);
  // Waits for "abc" to be finished before handing over "def", so the result must equal one update
  // with "abcdef".
  hash_thread_start(t, "def", 3);
  // Both arrays are zero-filled, so bytes the signature does not write compare equal and its
  // length need not be known.
  uint8_t got[64] = {0}, want[64] = {0};
  hash_thread_result(t, got);
  hash_thread_destroy(t);
  bv_signature* s = signature_create(1);
  signature_update(s, "abcdef", 6);
  signature_retrieve(s, want);
  signature_destroy(s);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 64), std::vector<uint8_t>(want, want + 64));
}

// Has the signature of pthread_create, but starts nothing and reports EAGAIN, to simulate a system
// out of thread resources.
int refuse_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// The steps share one counter object, so the totals expected later depend on the calls made before
// them.
TEST_F(WorkerTest, WrappersCountAndExplainFailures) {
  bv_io_stat* st = iostat_create();
  std::string big(3u << 20, 'z');
  int64_t written = 0;
  ASSERT_EQ(sys_file_save(st, nullptr, nullptr, path_.c_str(), 0, big.data(), big.size(), &written), nullptr);
  std::string back(big.size(), '\0');
  size_t n = 0;
  ASSERT_EQ(sys_file_load(st, nullptr, nullptr, path_.c_str(), back.size(), back.data(), &n), nullptr);
  EXPECT_EQ(n, big.size());
  // Loading 3 * 1048576 = 3145728 bytes is expected to take four reads, so calls and bytes are
  // counted separately.
  EXPECT_EQ(st->reads.load(), 4u);
  EXPECT_EQ(st->read_bytes.load(), 3145728u);

  error_stack* es = sys_file_delete(nullptr, nullptr, nullptr, "/nonexistent/x", 14, FT_FILE);
  ASSERT_NE(es, nullptr);
  std::string text = errstack_to_text(es, 2);
  // Compares only the end of the text, which leaves the wording of anything in front of it open.
  EXPECT_EQ(text.substr(text.size() - std::string("Internal reference #D41231BA.\n-\nError deleting file \"/nonexistent/x\".").size()),
            "Internal reference #D41231BA.\n-\nError deleting file \"/nonexistent/x\".");
  errstack_destroy(es);

  bv_file_parallel* pf = nullptr;
  ASSERT_EQ(sys_parallel_file_open(st, nullptr, nullptr, path_.c_str(), FILE_RDWR | FILE_BINARY, &pf), nullptr);
  es = sys_parallel_file_extend_allocation(st, nullptr, nullptr, pf, 4096, 1024);
  EXPECT_NE(es, nullptr);  // never supported, yet counted
  if (es) errstack_destroy(es);
  EXPECT_EQ(st->extended_allocations.load(), 1u);
  uint64_t len = 0;
  ASSERT_EQ(sys_parallel_file_zero_range(st, nullptr, nullptr, pf, 0, 10, true, &len), nullptr);
  // Expects 10 in total although the large save used the same counters, so that save must not have
  // moved this one.
  EXPECT_EQ(st->written_bytes.load(), 10u);
  ASSERT_EQ(sys_parallel_file_close(st, nullptr, nullptr, pf), nullptr);

  uint64_t tree = 0;
  char dir[] = "/tmp/treesizeXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string sub = std::string(dir) + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // The only file lies one level down, so a total of 5 requires the size to descend into
  // subdirectories and to leave the directories themselves out.
  ASSERT_EQ(sys_file_save(nullptr, nullptr, nullptr, (sub + "/a").c_str(), 0, "12345", 5, nullptr), nullptr);
  ASSERT_EQ(sys_directory_tree_size(nullptr, nullptr, nullptr, dir, &tree), nullptr);
  EXPECT_EQ(tree, 5u);
  // The directory still holds sub/a, so this deletion has to remove a whole tree.
  ASSERT_EQ(sys_file_delete(nullptr, nullptr, nullptr, dir, std::strlen(dir), FT_DIRECTORY), nullptr);

  // Comes last because a thread launched through this entry from here on would be refused.
  bv::low::ScopedOverride<decltype(bv_os_thread.create)> o(bv_os_thread.create, refuse_create);
  // A non-null start value, so the null expected below proves that the failed launch cleared the
  // pointer.
  bv_thread* th = reinterpret_cast<bv_thread*>(1);
  es = sys_thread_launch(nullptr, nullptr, nullptr, [](void*) {}, nullptr, "never", &th);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(th, nullptr);
  EXPECT_EQ(errstack_code(es), SYS_CREATION_CODE);
  EXPECT_EQ(std::string(errstack_to_text(es, 2)),
            "Internal reference #A417BACD.\n-\nOut of memory or other system resources.\n-\nError launching thread.");
  errstack_destroy(es);
  iostat_destroy(st);
}

}  // namespace
