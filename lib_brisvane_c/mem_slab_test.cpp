#include "lib_brisvane_c/mem_slab.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/low/os_mem.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_huge_page.h"

namespace {

// Ten frames of 64 bytes over a buffer that the fixture owns.
class SlabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    region_.resize(10 * 64);
    slab_ = mem_slab_create(region_.data(), region_.size(), 64);
  }
  // mem_slab_destroy refuses a slab with allocated frames. Starting again from NULL after each
  // free yields the lowest allocated frame, which is the first of its run and thus valid for
  // mem_slab_free.
  void TearDown() override {
    while (void* f = mem_slab_next_allocated(slab_, nullptr)) mem_slab_free(slab_, f);
    mem_slab_destroy(slab_, nullptr);
  }
  size_t frame(void* p) const { return static_cast<size_t>(static_cast<char*>(p) - region_.data()) / 64; }
  std::vector<char> region_;
  mem_slab* slab_ = nullptr;
};

TEST_F(SlabTest, RunsTakeTheLowestFreeFrames) {
  void* a = mem_slab_alloc(slab_, 3);
  void* b = mem_slab_alloc(slab_, 3);
  EXPECT_EQ(frame(a), 0u);
  EXPECT_EQ(frame(b), 3u);
  EXPECT_EQ(mem_slab_free(slab_, a), 3u);
  // Frames 0 to 2 are free again but too few for four, so the run goes to 6 to 9; the next run of
  // three then fills the hole and the slab is full.
  EXPECT_EQ(frame(mem_slab_alloc(slab_, 4)), 6u);
  EXPECT_EQ(frame(mem_slab_alloc(slab_, 3)), 0u);
  EXPECT_EQ(mem_slab_alloc(slab_, 1), nullptr);
  EXPECT_EQ(mem_slab_free_frames(slab_), 0u);
  EXPECT_EQ(mem_slab_run_bytes(slab_, b), 3u * 64);
}

TEST_F(SlabTest, IterationVisitsEveryAllocatedFrame) {
  mem_slab_alloc(slab_, 2);
  void* gap = mem_slab_alloc(slab_, 1);
  mem_slab_alloc(slab_, 2);
  mem_slab_free(slab_, gap);
  std::vector<size_t> seen;
  for (void* f = mem_slab_next_allocated(slab_, nullptr); f != nullptr; f = mem_slab_next_allocated(slab_, f)) {
    seen.push_back(frame(f));
  }
  // Frames 0 and 1 are one run, yet both are visited; frame 2 was freed and is skipped.
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 3, 4}));
}

TEST_F(SlabTest, MisuseIsAnAssertion) {
  void* run = mem_slab_alloc(slab_, 3);
  // Address of frame 1, which lies in the run but does not start it.
  EXPECT_BV_ASSERT(mem_slab_free(slab_, static_cast<char*>(run) + 64), "Frame not found.");
  char outside = 0;
  EXPECT_BV_ASSERT(mem_slab_free(slab_, &outside), "Invalid slab frame");
  EXPECT_BV_ASSERT(mem_slab_destroy(slab_, nullptr), "Destroying slab with 3 allocated frame(s).");
  EXPECT_BV_ASSERT(mem_slab_create(region_.data(), 100, 0), "Frame size 0.");
  // 10 / 64 is 0 whole frames.
  EXPECT_BV_ASSERT(mem_slab_create(region_.data(), 10, 64), "Frame count invalid.");
  // A freed run's start is no longer a run start once a longer run covers it.
  mem_slab_free(slab_, run);
  void* longer = mem_slab_alloc(slab_, 5);
  EXPECT_EQ(frame(longer), 0u);
  // Frame 1 is inside the new run of frames 0 to 4 and has no entry in the run table.
  EXPECT_BV_ASSERT(mem_slab_free(slab_, static_cast<char*>(longer) + 64), "Frame not found.");
}

TEST_F(SlabTest, BytesRoundUpToWholeFrames) {
  EXPECT_EQ(mem_slab_run_bytes(slab_, mem_slab_alloc_bytes(slab_, 1)), 64u);
  EXPECT_EQ(mem_slab_run_bytes(slab_, mem_slab_alloc_bytes(slab_, 65)), 128u);
}

// Huge pages are not configured on the test machines; shmget is faked to
// fail the same way so the fallbacks are tested either way.
class HugePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    // Lifts the limit, so that refusals in a test come from the failing shmget unless the test
    // sets a limit itself.
    error_stack* e = mem_huge_page_set_limit(kMemNoLimit);
    ASSERT_EQ(e, nullptr);
  }
  // As a member it is in place before SetUp runs. The lambda captures nothing, so it converts to a
  // plain function pointer.
  bv::low::ScopedOverride<decltype(bv_os_mem.shmget)> no_huge_{bv_os_mem.shmget, [](key_t, size_t, int) {
                                                                  errno = ENOMEM;
                                                                  return -1;
                                                                }};
};

TEST_F(HugePageTest, EntriesFallBackOrFailAsTheirKindSays) {
  SyslogCapture cap;
  EXPECT_EQ(mem_huge_page_try_alloc(1), nullptr);
  // The message gives the rounded size: one byte asks for a whole huge page.
  EXPECT_EQ(cap.count_containing("Error allocating huge pages. Current allocation: 0B, requested allocation: 2097152B"), 1u);
  uint64_t requested = mem_huge_page_requested();
  void* p = mem_huge_page_alloc_or_normal(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  EXPECT_FALSE(mem_huge_page_is_huge(p));
  // A fallback block reports the 10 bytes asked for, without rounding.
  EXPECT_EQ(mem_huge_page_length(p), 10u);
  EXPECT_EQ(mem_huge_page_requested(), requested + 10);
  mem_huge_page_free(p);
  EXPECT_EQ(mem_huge_page_requested(), requested);
  void* q = mem_huge_page_try_alloc_or_normal(5000);
  ASSERT_NE(q, nullptr);
  mem_huge_page_free(q);
  // The plain entry treats missing huge pages as a failure, where the try entry above just
  // returned NULL.
  EXPECT_BV_ASSERT(mem_huge_page_alloc(5), "Can't allocate huge page memory of size 5.");
  EXPECT_BV_ASSERT(mem_huge_page_try_alloc(0), "Can't allocate 0 bytes.");
  // Fallback memory counts as requested but not as allocated huge pages.
  EXPECT_EQ(mem_huge_page_allocated(), 0u);
  EXPECT_EQ(mem_huge_page_round_up(1), 2097152u);
  // One byte past a huge page needs a second one.
  EXPECT_EQ(mem_huge_page_round_up(2097153), 2u * 2097152);
}

TEST_F(HugePageTest, LimitMessageIsGivenOncePerSetting) {
  error_stack* e = mem_huge_page_set_limit(0);
  ASSERT_EQ(e, nullptr);
  SyslogCapture cap;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mem_huge_page_try_alloc(1), nullptr);
  EXPECT_EQ(cap.count_containing("Huge page memory limit reached."), 1u);
  EXPECT_EQ(cap.count_containing("Error allocating huge pages"), 0u);  // no system call tried
  // Setting the limit again, even to the same value, allows one more message; cap spans both
  // settings, hence 2 in total.
  e = mem_huge_page_set_limit(0);
  ASSERT_EQ(e, nullptr);
  EXPECT_EQ(mem_huge_page_try_alloc(1), nullptr);
  EXPECT_EQ(cap.count_containing("Huge page memory limit reached."), 2u);
}

TEST_F(HugePageTest, PoolSwitchesItselfOffWhenHugePagesAreMissing) {
  error_stack* e = huge_pool_set_limit(8u << 20);
  ASSERT_EQ(e, nullptr);
  // Read after the pool limit is set, so memory that this call may take is not mistaken for a
  // leak.
  uint64_t before = mem_bank_bytes_in_use(mem_default_bank());
  void* a = huge_pool_alloc(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
  EXPECT_EQ(huge_pool_frame_count(), 0u);
  EXPECT_FALSE(huge_pool_owns(a));
  EXPECT_EQ(huge_pool_length(a), 1u);
  // Capturing starts after the first allocation, so messages from the attempt that switched the
  // pool off are not counted.
  SyslogCapture cap;
  void* b = huge_pool_alloc_aligned(100);  // pool is off now: no further attempt
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(cap.count_containing("huge pages"), 0u);
  huge_pool_free(a);
  huge_pool_free(b);
  EXPECT_EQ(mem_bank_bytes_in_use(mem_default_bank()), before);
  e = huge_pool_set_limit(0);
  ASSERT_EQ(e, nullptr);
}

// The huge-page path itself, over a stand-in for System V segments that
// hands out 2 MiB-aligned ordinary memory.
struct FakeSegments {
  static inline size_t next_size = 0;
  static inline int attached = 0;
  static inline int removed = 0;
  bv::low::ScopedOverride<decltype(bv_os_mem.shmget)> get{bv_os_mem.shmget, [](key_t, size_t size, int flags) {
                                                            EXPECT_NE(flags & SHM_HUGETLB, 0);
                                                            next_size = size;
                                                            return 7;
                                                          }};
  bv::low::ScopedOverride<decltype(bv_os_mem.shmat)> at{bv_os_mem.shmat, [](int, const void*, int) -> void* {
                                                          ++attached;
                                                          // aligned_alloc wants a size that is a multiple of
                                                          // the alignment, which holds as long as the caller
                                                          // rounds to whole huge pages.
                                                          return aligned_alloc(kHugePageSize, next_size);
                                                        }};
  bv::low::ScopedOverride<decltype(bv_os_mem.shmctl)> ctl{bv_os_mem.shmctl, [](int, int cmd, struct shmid_ds*) {
                                                            // Adds 1 for the removal command and 0 for others.
                                                            removed += cmd == IPC_RMID;
                                                            return 0;
                                                          }};
  bv::low::ScopedOverride<decltype(bv_os_mem.shmdt)> dt{bv_os_mem.shmdt, [](const void* p) {
                                                          --attached;
                                                          free(const_cast<void*>(p));
                                                          return 0;
                                                        }};
};

TEST(HugePagePath, SegmentsAreRememberedCountedAndLimited) {
  bv_test_core_init();
  FakeSegments fake;
  // The counters are static and would keep values from an earlier instance.
  FakeSegments::attached = 0;
  FakeSegments::removed = 0;
  // 4 MiB, room for two huge pages.
  error_stack* e = mem_huge_page_set_limit(4u << 20);
  ASSERT_EQ(e, nullptr);
  uint64_t requested = mem_huge_page_requested();
  void* a = mem_huge_page_try_alloc(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(FakeSegments::removed, 1);  // marked for removal right after attaching
  EXPECT_TRUE(mem_huge_page_is_huge(a));
  EXPECT_EQ(mem_huge_page_length(a), 1u);
  EXPECT_EQ(mem_huge_page_allocated(), 2097152u);
  EXPECT_EQ(mem_huge_page_requested(), requested + 1);
  void* b = mem_huge_page_alloc_or_normal(3000000);  // rounds to 4 MiB: over the limit, falls back
  EXPECT_FALSE(mem_huge_page_is_huge(b));
  // One huge page is in use, so a limit of 1 byte is refused and the 4 MiB limit stays. The
  // returned error stack belongs to the test, which destroys it below.
  e = mem_huge_page_set_limit(1);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(errstack_to_text(e, kErrstackSingleLine), "Huge page memory limit too low.");
  errstack_destroy(e);
  SyslogCapture cap;
  EXPECT_TRUE(mb_hp_leak_dump());
  EXPECT_EQ(cap.count_containing("A HUGE PAGE LEAK HAS OCCURRED"), 1u);
  void* grown = a;
  mem_huge_page_realloc(&grown, 100);
  // Both sizes fit one huge page, yet the block is expected to move; a must not be used from here
  // on.
  EXPECT_NE(grown, a);
  EXPECT_EQ(mem_huge_page_length(grown), 100u);
  mem_huge_page_free(grown);
  mem_huge_page_free(b);
  // Zero shows that the segment left behind by the resize was detached too.
  EXPECT_EQ(FakeSegments::attached, 0);
  EXPECT_EQ(mem_huge_page_allocated(), 0u);
  EXPECT_EQ(mem_huge_page_requested(), requested);
  EXPECT_FALSE(mb_hp_leak_dump());
  // The limit is shared by the whole process, so it is lifted again for later tests.
  e = mem_huge_page_set_limit(kMemNoLimit);
  ASSERT_EQ(e, nullptr);
}

}  // namespace
