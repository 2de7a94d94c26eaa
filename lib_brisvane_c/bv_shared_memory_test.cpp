/*
 * Tests the shared memory functions against real POSIX and XSI segments, replacing single system
 * calls where a failure or a name collision has to be forced. The fixture holds one key rope:
 * create writes the key text into it, attach reads it back, and Remove ends the segment's life
 * through the same rope. Segments outlive the process that made them, so a test that creates one
 * ends in Remove, and the rope must be empty before each create.
 */
#include "lib_brisvane_c/bv_shared_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_shm.h"
#include "lib_brisvane_c/rope.h"

namespace {

using bv::low::ScopedOverride;

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    // Null text gives an empty rope, as create needs; tests that create only once rely on this and
    // do not clear it.
    key_ = rope_create_from_text(nullptr);
  }
  void TearDown() override { rope_destroy(key_); }

  // Attaches read-write, removes the segment from the system and detaches.
  void Remove(uint32_t kind) {
    // Create leaves only a key behind, so a record has to be attached first to have something to
    // remove. The ASSERTs return from this helper alone; the calling test runs on after a failure
    // here.
    bv_shared_memory* s = nullptr;
    ASSERT_EQ(bv_shared_memory_attach(key_, kind, BV_SHM_READ_WRITE, &s), nullptr);
    ASSERT_EQ(bv_shared_memory_remove(s), nullptr);
    ASSERT_EQ(bv_shared_memory_detach(s), nullptr);
    bv_shared_memory_destroy(s);
  }

  rope* key_ = nullptr;
};

TEST_F(SharedMemoryTest, CreatedSegmentIsSharedBetweenAttachments) {
  struct Case {
    uint32_t kind;
    const char* kind_name;
  };
  for (const Case& c : {Case{BV_SHM_POSIX, "Posix Realtime shared memory"}, Case{BV_SHM_XSI, "XSI shared memory"}}) {
    rope_clear(key_);
    ASSERT_EQ(bv_shared_memory_create("bvtest", 8192, 0600, c.kind, key_), nullptr) << c.kind_name;
    bv_shared_memory* writer = nullptr;
    bv_shared_memory* reader = nullptr;
    ASSERT_EQ(bv_shared_memory_attach(key_, c.kind, BV_SHM_READ_WRITE, &writer), nullptr) << rope_data_const(key_);
    ASSERT_EQ(bv_shared_memory_attach(key_, c.kind, BV_SHM_READ_ONLY, &reader), nullptr);
    EXPECT_EQ(bv_shared_memory_length(writer), 8192u);
    EXPECT_STREQ(bv_shared_memory_kind_name(reader), c.kind_name);
    EXPECT_STREQ(bv_shared_memory_name(reader), rope_data_const(key_));
    // The text goes in through the read-write mapping alone; its 19 bytes, terminator included,
    // must show up in the read-only one, which proves that both map the same memory.
    std::strcpy(static_cast<char*>(bv_shared_memory_address(writer)), "across attachments");
    EXPECT_STREQ(static_cast<const char*>(bv_shared_memory_address(reader)), "across attachments");
    EXPECT_EQ(reader->open_flags, 0u);
    EXPECT_EQ(writer->open_flags, 2u);
    ASSERT_EQ(bv_shared_memory_detach(reader), nullptr);
    EXPECT_BV_ASSERT(bv_shared_memory_length(reader), "Shared memory segment is not mapped.");
    bv_shared_memory_destroy(reader);
    ASSERT_EQ(bv_shared_memory_detach(writer), nullptr);
    bv_shared_memory_destroy(writer);
    Remove(c.kind);
  }
}

TEST_F(SharedMemoryTest, XsiKeysCanAlwaysBeAttached) {
  // Keys are drawn at random; every one must read back as a key.
  for (int i = 0; i < 32; ++i) {
    rope_clear(key_);
    ASSERT_EQ(bv_shared_memory_create("bvtest", 4096, 0600, BV_SHM_XSI, key_), nullptr);
    Remove(BV_SHM_XSI);
  }
}

TEST_F(SharedMemoryTest, PosixNamesCountInBaseSixtyTwoFromTheProcessId) {
  // Static because a lambda turned into a plain function pointer cannot capture. It keeps its
  // value when the test is repeated in one process, hence the clear.
  static std::string first;
  first.clear();
  {
    // Refuses the first name with EEXIST and lets later ones through to the system, so create has
    // to choose a second name.
    ScopedOverride open(bv_os_shm.shm_open, +[](const char* name, int flags, mode_t mode) -> int {
      if (first.empty()) {
        first = name;
        errno = EEXIST;
        return -1;
      }
      return ::shm_open(name, flags, mode);
    });
    ASSERT_EQ(bv_shared_memory_create("bp", 4096, 0600, BV_SHM_POSIX, key_), nullptr);
  }
  const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto name_of = [&](uint64_t n) {
    std::string name = "/bp";
    for (int i = 0; i < 6; ++i, n /= 62) name += digits[n % 62];
    return name;
  };
  EXPECT_EQ(first, name_of(static_cast<uint64_t>(getpid())));
  EXPECT_EQ(std::string(rope_data_const(key_)), name_of(static_cast<uint64_t>(getpid()) + 62));
  Remove(BV_SHM_POSIX);
}

TEST_F(SharedMemoryTest, AttachFailuresNameKindAndKey) {
  rope_set_text(key_, "not-a-number");
  // A non-null start value, so that the null check below proves that a failed attach clears the
  // pointer.
  bv_shared_memory* s = reinterpret_cast<bv_shared_memory*>(1);
  error_stack* error = bv_shared_memory_attach(key_, BV_SHM_XSI, BV_SHM_READ_ONLY, &s);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(errstack_code(error), 50003);
  ASSERT_EQ(errstack_line_count(error), 2u);
  EXPECT_EQ(std::string(errstack_line(error, 0)).rfind("Error parsing shared memory key: ", 0), 0u);
  EXPECT_STREQ(errstack_line(error, 1), "Error attaching to XSI shared memory with key not-a-number.");
  errstack_destroy(error);

  rope_set_text(key_, "/bvtest-none-such");
  error = bv_shared_memory_attach(key_, BV_SHM_POSIX, BV_SHM_READ_ONLY, &s);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 50005);
  EXPECT_STREQ(errstack_line(error, errstack_line_count(error) - 1),
               "Error attaching to Posix Realtime shared memory with key /bvtest-none-such.");
  errstack_destroy(error);

  EXPECT_BV_ASSERT((void)bv_shared_memory_attach(key_, BV_SHM_POSIX, 2, &s), "Invalid attach mode flags.");
  EXPECT_BV_ASSERT((void)bv_shared_memory_attach(key_, 0, BV_SHM_READ_ONLY, &s), "Invalid shared memory type.");
  rope_clear(key_);
  EXPECT_BV_ASSERT((void)bv_shared_memory_create("a/b", 10, 0600, BV_SHM_POSIX, key_),
                   "Name contains one or more / characters.");
}

TEST_F(SharedMemoryTest, MappingFailureRemovesNothingAndReportsTheKind) {
  ASSERT_EQ(bv_shared_memory_create("bvtest", 4096, 0600, BV_SHM_POSIX, key_), nullptr);
  {
    ScopedOverride map(bv_os_shm.mmap, +[](void*, size_t, int, int, int, off_t) -> void* {
      errno = ENOMEM;
      return MAP_FAILED;
    });
    bv_shared_memory* s = nullptr;
    error_stack* error = bv_shared_memory_attach(key_, BV_SHM_POSIX, BV_SHM_READ_WRITE, &s);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(errstack_code(error), 50010);
    EXPECT_EQ(std::string(errstack_line(error, 0)),
              std::string(strerror(ENOMEM)) + ". Error mapping shared memory segment \"Posix Realtime shared memory\".");
    errstack_destroy(error);
  }
  // Attaching again by key succeeds only if the failed mapping left the segment in the system; the
  // real mmap is back because the block has ended.
  Remove(BV_SHM_POSIX);
}

}  // namespace
