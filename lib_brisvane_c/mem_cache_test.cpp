/*
 * Exercises the cache through its public calls, using areas that start 8 bytes past a 16-byte
 * boundary so that the alignment arithmetic matters. The tests cover frame layout and reuse, slab
 * removal, the walk over frames in use, and the assertion texts for misuse. Each one returns its
 * frames and removes its slabs before destroying the cache, because destruction asserts while a
 * slab remains.
 */
#include "lib_brisvane_c/mem_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

// The statement runs in a child process, so a failed call leaves the parent's cache unchanged and
// the test can go on using it.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

// Caller-owned slab areas, misaligned by 8 on purpose.
struct Areas {
  // Rows of 400 bytes are a multiple of 16, so every area has the same misalignment and 392 usable
  // bytes.
  alignas(16) unsigned char storage[4][400];
  unsigned char* area(int i) { return storage[i] + 8; }
};

TEST(MemCache, FramesAndSlabBytes) {
  mem_cache* c = mem_cache_create(24);
  EXPECT_EQ(mem_cache_frame_size(c), 32u);
  EXPECT_EQ(mem_cache_slab_bytes(c, 10), 335u);
  Areas a;
  // Aligning skips 8 bytes, leaving 327, which still holds 10 frames of 32.
  mem_cache_add_slab(c, a.area(0), 335);
  EXPECT_EQ(mem_cache_frame_count(c), 10u);
  EXPECT_EQ(mem_cache_total_bytes(c), 335u);
  void* first = mem_cache_frame_alloc(c);
  EXPECT_EQ(first, a.area(0) + 8);  // 8 bytes in: the first 16-byte boundary
  EXPECT_TRUE(mem_cache_is_frame(c, first));
  EXPECT_FALSE(mem_cache_is_frame(c, static_cast<unsigned char*>(first) + 1));
  std::set<void*> frames{first};
  for (int i = 1; i < 10; ++i) {
    void* f = mem_cache_frame_alloc(c);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 16, 0u);
    frames.insert(f);
  }
  EXPECT_EQ(frames.size(), 10u);
  EXPECT_EQ(mem_cache_frame_alloc(c), nullptr);  // all taken
  EXPECT_EQ(mem_cache_free_frames(c), 0u);
  mem_cache_frame_free(c, first);
  EXPECT_EQ(mem_cache_frame_alloc(c), first);  // the slab is current again
  for (void* f : frames) mem_cache_frame_free(c, f);
  EXPECT_EQ(mem_cache_remove_free_slab(c), a.area(0));
  mem_cache_destroy(c);
}

TEST(MemCache, RemoveFreeSlabSkipsSlabsInUse) {
  mem_cache* c = mem_cache_create(16);
  Areas a;
  // 92 bytes remain after alignment, giving 5 frames of 16. The first allocation comes from area
  // 0, so only area 1 is removable.
  mem_cache_add_slab(c, a.area(0), 100);
  mem_cache_add_slab(c, a.area(1), 100);
  void* f = mem_cache_frame_alloc(c);
  EXPECT_EQ(mem_cache_remove_free_slab(c), a.area(1));
  EXPECT_EQ(mem_cache_remove_free_slab(c), nullptr);
  mem_cache_frame_free(c, f);
  EXPECT_EQ(mem_cache_remove_free_slab(c), a.area(0));
  mem_cache_destroy(c);
}

TEST(MemCache, NextAllocatedWalksFramesInUse) {
  mem_cache* c = mem_cache_create(16);
  Areas a;
  mem_cache_add_slab(c, a.area(0), 16 * 4 + 15);
  mem_cache_add_slab(c, a.area(1), 16 * 4 + 15);
  std::vector<void*> taken;
  // Each slab holds 4 frames (71 / 16), so eight allocations drain both in address order.
  for (int i = 0; i < 8; ++i) taken.push_back(mem_cache_frame_alloc(c));
  // Free every other frame; the walk must return exactly the others, in order.
  for (int i = 0; i < 8; i += 2) mem_cache_frame_free(c, taken[i]);
  std::vector<void*> walked;
  for (void* f = mem_cache_next_allocated(c, nullptr); f; f = mem_cache_next_allocated(c, f)) walked.push_back(f);
  EXPECT_EQ(walked, (std::vector<void*>{taken[1], taken[3], taken[5], taken[7]}));
  EXPECT_EQ(mem_cache_frames_in_use(c), 4u);
  for (int i = 1; i < 8; i += 2) mem_cache_frame_free(c, taken[i]);
  while (mem_cache_remove_free_slab(c)) {
  }
  mem_cache_destroy(c);
}

TEST(MemCacheDeath, Misuse) {
  EXPECT_ASSERTS(mem_cache_create(0), "Frame size is too small.");
  mem_cache* c = mem_cache_create(32);
  Areas a;
  // Only 12 of the 20 bytes remain after alignment, less than one 32-byte frame.
  EXPECT_ASSERTS(mem_cache_add_slab(c, a.area(0), 20), "No frames can be stored on this slab.");
  mem_cache_add_slab(c, a.area(0), 200);
  EXPECT_ASSERTS(mem_cache_add_slab(c, a.area(0), 200), "Slab already added.");
  EXPECT_ASSERTS(mem_cache_frame_free(c, a.area(2)), "Invalid slab frame:");
  void* f = mem_cache_frame_alloc(c);
  EXPECT_ASSERTS(mem_cache_frame_free(c, static_cast<unsigned char*>(f) + 4), "Invalid slab frame:");
  EXPECT_ASSERTS(mem_cache_destroy(c), "Destroying cache with 1 allocated slab(s).");
  EXPECT_ASSERTS(mem_cache_check(nullptr), "Is NULL.");
  mem_cache_frame_free(c, f);
  mem_cache_remove_free_slab(c);
  mem_cache_destroy(c);
}

}  // namespace
