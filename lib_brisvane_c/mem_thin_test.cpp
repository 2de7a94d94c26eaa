/*
 * Exercises the thin bank through its public entries and judges it mostly by the bank's own
 * counters. The fixture takes the bytes in use as a baseline, and the tests measure their blocks
 * as a difference from it, because start-up code may hold memory on the same bank. Failures are
 * provoked in three ways: the byte limit, the countdown that makes the n-th attempt fail, and
 * replaced entries in bv_os_mem. All of these act on process-wide state, so a test has to undo
 * whatever the fixture does not reset.
 */
#include "lib_brisvane_c/mem_thin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os_mem.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_map_test_util.h"

namespace {

class MemThinTest : public ::testing::Test {
 protected:
  // The baseline is read after core initialisation, so whatever that allocates and keeps is not
  // counted as a leak in TearDown.
  void SetUp() override {
    bv_test_core_init();
    bank_ = mem_default_bank();
    base_ = mem_bank_bytes_in_use(bank_);
    mem_set_limit(kMemNoLimit);
  }
  // An ASSERT that fails returns from the test body at once, so the limit and the failure
  // countdown are reset here, where they cannot reach the next test. The byte comparison then
  // requires each test to release every block it took.
  void TearDown() override {
    mem_set_limit(kMemNoLimit);
    mem_test_fail_allocation(0);
    EXPECT_EQ(mem_bank_bytes_in_use(bank_), base_) << "bytes leaked";
  }
  mem_thin_bank* bank_ = nullptr;
  uint64_t base_ = 0;
};

TEST_F(MemThinTest, BlocksCountTheirHeaderAndLargeOnesAreMapped) {
  // With the 16-byte header, 786416 gives 786432 bytes, exactly the threshold and 192 pages. One
  // byte more gives 786433, which takes 193 pages, or 790528 bytes, while a heap block is counted
  // to the byte.
  struct Case {
    size_t n;
    bool large;
    uint64_t accounted;
    bool mapped;
  } cases[] = {
      {0, false, 16, false},
      {100, false, 116, false},
      {786416, true, 786432, true},   // total exactly the threshold
      {786417, true, 790528, true},   // rounded up to whole pages
      {786416, false, 786432, false}, // not large: heap
      {786415, true, 786431, false},  // below the threshold
  };
  for (const auto& c : cases) {
    uint64_t maps = mem_bank_mapped_blocks(bank_);
    void* p = c.large ? mem_alloc_large(c.n) : mem_alloc(c.n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mem_bank_bytes_in_use(bank_) - base_, c.accounted) << c.n;
    EXPECT_EQ(mem_bank_mapped_blocks(bank_) - maps, c.mapped ? 1u : 0u) << c.n;
    // The usable size includes the slack of page rounding: the mapped request for 786417 bytes
    // reports 790528 - 16 = 790512.
    EXPECT_EQ(mem_block_size(p), c.accounted - 16);
    memset(p, 0xA5, c.n);
    mem_free(p);
    EXPECT_EQ(mem_bank_mapped_blocks(bank_), maps);
  }
}

// Zeroed blocks come from calloc; a block that reuses heap memory just
// dirtied and freed must still read all zero, and counts like any block.
TEST_F(MemThinTest, ZeroedBlocksAreZeroOnReusedMemoryAndCountTheirHeader) {
  for (size_t n : {size_t{1}, size_t{100}, size_t{4000}, size_t{200000}, size_t{2} << 20}) {
    void* dirty = mem_alloc(n);
    memset(dirty, 0xA5, n);
    mem_free(dirty);
    for (bool try_form : {false, true}) {
      auto* p = static_cast<unsigned char*>(try_form ? mem_try_alloc_zeroed(n) : mem_alloc_zeroed(n));
      ASSERT_NE(p, nullptr) << n;
      EXPECT_EQ(mem_bank_bytes_in_use(bank_) - base_, n + 16) << n;
      EXPECT_EQ(mem_block_size(p), n);
      size_t nonzero = 0;
      for (size_t i = 0; i < n; ++i) nonzero += p[i] != 0;
      EXPECT_EQ(nonzero, 0u) << n << (try_form ? " try" : "");
      memset(p, 0x5A, n);
      mem_free(p);
    }
  }
  mem_test_fail_allocation(1);
  EXPECT_EQ(mem_try_alloc_zeroed(64), nullptr);
  mem_test_fail_allocation(0);
  // The request needs 64 + 16 = 80 bytes and the limit leaves 79, so the zeroing entry must count
  // its header against the limit as well.
  mem_set_limit(mem_bank_bytes_in_use(bank_) + 64 + 16 - 1);
  EXPECT_EQ(mem_try_alloc_zeroed(64), nullptr);
  EXPECT_EQ(mem_bank_bytes_in_use(bank_), base_);
}

TEST_F(MemThinTest, LimitRefusesWithoutChangingTheCount) {
  void* held = mem_alloc(1000);
  // Leaves room for the 26 bytes of the first request and 115 more. The second needs 116 with its
  // header and so misses by one byte.
  mem_set_limit(mem_bank_bytes_in_use(bank_) + 10 + 16 + 100 - 1);
  void* fits = mem_try_alloc(10);
  ASSERT_NE(fits, nullptr);
  uint64_t before = mem_bank_bytes_in_use(bank_);
  EXPECT_EQ(mem_try_alloc(100), nullptr);
  EXPECT_EQ(mem_bank_last_status(bank_), kMemStatusLimit);
  EXPECT_EQ(mem_bank_bytes_in_use(bank_), before);
  // A resize counts old and new size together against the limit.
  EXPECT_FALSE(mem_try_realloc(&held, 1200));
  EXPECT_EQ(mem_bank_bytes_in_use(bank_), before);
  mem_set_limit(kMemNoLimit);
  EXPECT_TRUE(mem_try_realloc(&held, 1200));
  mem_free(fits);
  mem_free(held);
}

TEST_F(MemThinTest, OverflowingRequestIsMachineOutOfMemory) {
  // Adding the 16-byte header to SIZE_MAX - 8 wraps round to 7, so a size that was not checked for
  // overflow would look like a tiny request.
  EXPECT_EQ(mem_try_alloc(SIZE_MAX - 8), nullptr);
  EXPECT_EQ(mem_bank_last_status(bank_), kMemStatusMachine);
}

TEST_F(MemThinTest, ResizeMovesBetweenHeapAndMappingKeepingContents) {
  // The large entry is used although 1016 bytes stay on the heap: it is what permits the block to
  // become a mapping once it grows past the threshold.
  void* p = mem_alloc_large(1000);
  for (int i = 0; i < 1000; ++i) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(i * 7);
  uint64_t maps = mem_bank_mapped_blocks(bank_);
  mem_realloc(&p, 800000);
  EXPECT_EQ(mem_bank_mapped_blocks(bank_), maps + 1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], static_cast<unsigned char>(i * 7));
  mem_realloc(&p, 2000000);  // stays a mapping (mremap)
  EXPECT_EQ(mem_bank_mapped_blocks(bank_), maps + 1);
  EXPECT_EQ(mem_bank_bytes_in_use(bank_) - base_, (2000000u + 16 + 4095) / 4096 * 4096);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], static_cast<unsigned char>(i * 7));
  mem_realloc(&p, 100);
  EXPECT_EQ(mem_bank_mapped_blocks(bank_), maps);
  EXPECT_EQ(mem_bank_bytes_in_use(bank_) - base_, 116u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], static_cast<unsigned char>(i * 7));
  mem_free(p);
  // The peak must outlive the block. It is compared with >= because earlier tests on this bank may
  // have mapped more.
  EXPECT_GE(mem_bank_mapped_peak(bank_), (2000000u + 16 + 4095) / 4096 * 4096);
}

// Large blocks are written end to end; on a virtual machine each 4 KiB
// fault costs more than the writing, so blocks of 4 MiB and more ask for
// huge pages. A mapped one must still grow in place by mremap, which fails
// on a block that advice split into several mappings.
TEST_F(MemThinTest, LargeBlocksAskForHugePagesAndStillGrow) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* what;
    void* (*alloc)(size_t);
    size_t n;
    bool huge;
  } cases[] = {
      {"mapped 8 MiB", mem_alloc_large, 8 * kMiB, true},
      {"heap 8 MiB", mem_alloc, 8 * kMiB, true},
      {"mapped 2 MiB", mem_alloc_large, 2 * kMiB, false},
      {"zeroed 8 MiB", mem_alloc_zeroed, 8 * kMiB, false},
  };
  // The huge-page marks are read before the resize, since tripling takes the 2 MiB block to 6 MiB,
  // past the 4 MiB minimum for advice.
  for (const auto& c : cases) {
    auto* p = static_cast<unsigned char*>(c.alloc(c.n));
    ASSERT_NE(p, nullptr) << c.what;
    // First, middle and last pages: a heap block starts on a huge-page
    // boundary, so no part of it is left out of the advice.
    for (size_t at : {size_t{0}, c.n / 2, c.n - 4096}) EXPECT_EQ(vvtest::marked_huge(p + at), c.huge) << c.what << " at " << at;
    for (size_t i = 0; i < c.n; i += 4096) p[i] = static_cast<unsigned char>(i / 4096);
    void* q = p;
    ASSERT_TRUE(mem_try_realloc(&q, 3 * c.n)) << c.what;
    p = static_cast<unsigned char*>(q);
    for (size_t i = 0; i < c.n; i += 4096) ASSERT_EQ(p[i], static_cast<unsigned char>(i / 4096)) << c.what;
    mem_free(p);
  }
}

TEST_F(MemThinTest, FailedMappingFallsBackToTheHeap) {
  bv::low::ScopedOverride<decltype(bv_os_mem.mmap)> no_map(
      bv_os_mem.mmap, [](void*, size_t, int, int, int, off_t) -> void* {
        errno = ENOMEM;
        return MAP_FAILED;
      });
  uint64_t maps = mem_bank_mapped_blocks(bank_);
  void* p = mem_alloc_large(1 << 20);
  EXPECT_EQ(mem_bank_mapped_blocks(bank_), maps);
  // A heap block is counted as 1048592 bytes. A mapping would have been rounded up to 257 pages,
  // or 1052672 bytes, so the sum also shows where the block came from.
  EXPECT_EQ(mem_bank_bytes_in_use(bank_) - base_, (1u << 20) + 16);
  EXPECT_EQ(bank_->last_map_errno, ENOMEM);
  mem_free(p);
}

TEST_F(MemThinTest, TooManyMappingsFallBackToHeapWithOneWarning) {
  uint64_t saved = bank_->most_mapped_blocks;
  // Room for just one more mapping: a gets it, b and c go to the heap. The bank outlives the test,
  // so the saved value is put back at the end.
  bank_->most_mapped_blocks = mem_bank_mapped_blocks(bank_) + 1;
  SyslogCapture cap;
  void* a = mem_alloc_large(1 << 20);
  void* b = mem_alloc_large(1 << 20);
  void* c = mem_alloc_large(1 << 20);
  EXPECT_EQ(mem_bank_mapped_blocks(bank_), bank_->most_mapped_blocks);
  EXPECT_EQ(mem_bank_bytes_in_use(bank_) - base_, 2u * ((1u << 20) + 16) + (1u << 20) + 4096);
  // One warning per process: a test run may have given it already.
  EXPECT_LE(cap.count_containing("Maximum no heap allocation limit of"), 1u);
  mem_free(a);
  mem_free(b);
  mem_free(c);
  bank_->most_mapped_blocks = saved;
}

TEST_F(MemThinTest, AlignedBlocksAreAlignedAndSurviveResize) {
  for (size_t a : {2u, 64u, 4096u, 1u << 20}) {
    auto* p = static_cast<unsigned char*>(mem_aligned_alloc(10, a));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u) << a;
    EXPECT_EQ(mem_aligned_length(p), 10u);
    EXPECT_GE(mem_aligned_footprint(p) - 10, 32u);
    mem_aligned_free(p);
  }
  EXPECT_BV_ASSERT(mem_aligned_alloc(10, 3), "Invalid alignment.");
  EXPECT_BV_ASSERT(mem_aligned_alloc(10, 1u << 21), "Invalid alignment.");
  // Grow until the underlying block moves; the data must follow.
  void* p = mem_aligned_alloc(100, 4096);
  for (int i = 0; i < 100; ++i) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(i + 1);
  for (size_t n : {5000u, 70000u, 100u, 300000u}) {
    mem_aligned_realloc(&p, n);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(mem_aligned_length(p), n);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<unsigned char*>(p)[i], static_cast<unsigned char>(i + 1));
  }
  mem_aligned_free(p);
  void* plain = mem_alloc(64);
  memset(plain, 0, 64);
  // Being 32 bytes inside a zeroed block, inner has readable memory in front of it that holds no
  // bookkeeping of the aligned allocator.
  auto* inner = static_cast<char*>(plain) + 32;
  EXPECT_BV_ASSERT(mem_aligned_length(inner), "Not an aligned memory block.");
  mem_free(plain);
}

TEST_F(MemThinTest, InjectedFailureHitsTheNthAttemptOnly) {
  mem_test_fail_allocation(3);
  void* a = mem_try_alloc(8);
  void* b = mem_try_alloc(8);
  void* c = mem_try_alloc(8);
  // Read before the next attempt, whose success would overwrite the status.
  EXPECT_EQ(mem_bank_last_status(bank_), kMemStatusMachine);
  void* d = mem_try_alloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  mem_free(a);
  mem_free(b);
  mem_free(d);
}

// A representative operation that allocates many times: every single
// allocation failing must leave nothing behind. Its one-attempt allocations
// make creation return NULL; its reclaiming ones go through the reclaim
// function (here: "retry") and succeed on the retry.
TEST_F(MemThinTest, MutexSpaceCreationSurvivesEveryAllocationFailing) {
  static int reclaims = 0;
  // A static keeps its value when the test is repeated in one process, so it is cleared here; the
  // captureless lambda below can reach it.
  reclaims = 0;
  usebanks_set_reclaim_function([] {
    ++reclaims;
    return true;
  });
  // A first run without failures counts the attempts that creation makes, which gives the loop its
  // range; destruction stays outside the count.
  uint64_t start = mem_test_allocation_attempts();
  mutex_space* probe = mutex_space_create("probe", 8, 4, kBvMutexRankNone, kMutexSpaceShared);
  ASSERT_NE(probe, nullptr);
  uint64_t attempts = mem_test_allocation_attempts() - start;
  mutex_space_destroy(probe);
  ASSERT_GT(attempts, 100u);
  uint64_t refused = 0;
  for (uint64_t n = 1; n <= attempts; ++n) {
    int reclaims_before = reclaims;
    mem_test_fail_allocation(n);
    mutex_space* s = mutex_space_create("probe", 8, 4, kBvMutexRankNone, kMutexSpaceShared);
    // Switched off before destruction and the checks, so a countdown that has not run out cannot
    // hit later allocations.
    mem_test_fail_allocation(0);
    if (s == nullptr) {
      ++refused;
      EXPECT_EQ(reclaims, reclaims_before) << "attempt " << n;
    } else {
      // One injected failure leads to one reclaim and one successful retry. No reclaim here would
      // mean a failure that was swallowed or never injected.
      EXPECT_EQ(reclaims, reclaims_before + 1) << "attempt " << n << " neither refused nor reclaimed";
      mutex_space_destroy(s);
    }
    ASSERT_EQ(mem_bank_bytes_in_use(bank_), base_) << "leak after failing attempt " << n;
  }
  EXPECT_GT(refused, 100u);
  usebanks_set_reclaim_function(nullptr);
}

TEST_F(MemThinTest, BankInitChecksMaxMapCount) {
  static const char* value = nullptr;
  bv::low::ScopedOverride<decltype(bv_os_mem.read_setting)> fake(
      bv_os_mem.read_setting, [](const char*, char* buffer, size_t capacity, int*) -> long {
        snprintf(buffer, capacity, "%s", value);
        return static_cast<long>(strlen(buffer));
      });
  mem_thin_bank other;
  value = "65530\n";
  EXPECT_TRUE(mem_thin_init(&other, "other"));
  mem_thin_finalise(&other);
  SyslogCapture cap;
  value = "60000\n";
  EXPECT_FALSE(mem_thin_init(&other, "other"));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "S: vm.max_map_count of 60000 is below the minimum expected  value of 63000");
  EXPECT_EQ(cap.identities()[0], "mem_thin");
  value = "junk";
  // Text without a number is refused like a value that is too low, and none of the failed calls
  // changes the current bank.
  EXPECT_FALSE(mem_thin_init(&other, "other"));
  EXPECT_EQ(mem_default_bank(), bank_);
}

TEST_F(MemThinTest, StatisticsReportCountersAndProcessSize) {
  mem_bank_stats stats{};
  mem_bank_statistics(bank_, &stats);
  EXPECT_EQ(stats.bytes_in_use, mem_bank_bytes_in_use(bank_));
  EXPECT_GE(stats.peak_bytes, stats.bytes_in_use);
  EXPECT_GT(stats.process_size, 0u);
  EXPECT_STREQ(mem_allocator_name(), "thin");
}

}  // namespace
