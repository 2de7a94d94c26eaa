// Disk heap file format and lifecycle, free space, statistics, buffers and
// reports. Expected images are built from the layout tables
// (bv_disk_heap_test_util.h), digests by OpenSSL.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_disk_heap_test_util.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

using namespace heaptest;
using bv::low::ScopedOverride;

// Adds nothing to HeapFixture; it gives these tests a suite name of their own.
class DiskHeapTest : public HeapFixture {};

// ---- Format and lifecycle ----

TEST_F(DiskHeapTest, NewHeapWithDefaultsMatchesTheLayout) {
  create();
  Bytes file = file_bytes(path());
  // One growth step of 2,560 blocks of 4,096 bytes after the header.
  ASSERT_EQ(file.size(), 10485884u);
  // The size is 124 header bytes plus 2560 * 4096 = 10485760. The 100 allocated blocks are the
  // free list's own, which starts right after the header.
  HeaderFields h;
  h.file_size = 10485884;
  h.current_free_list = 124;
  h.allocated = 100;
  h.free_lists = 1;
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 124), header_image(h));
  // The free list: 100 blocks at 124 with one run of 2,460 blocks after it.
  Bytes list = free_list_image(4096, 100, 0, {{409724, 2460}});
  ASSERT_EQ(list.size(), 100u * 4096);
  EXPECT_TRUE(std::equal(list.begin(), list.end(), file.begin() + 124));
  // The blocks behind the free list, from 124 + 100 * 4096 = 409724 on, must be zeros. Other tests
  // rely on this when they read an unused block and expect no valid span there.
  EXPECT_TRUE(std::all_of(file.begin() + 409724, file.end(), [](uint8_t c) { return c == 0; }));

  bv_disk_heap* heap = open_writable();
  bv_disk_heap_header got = header(heap);
  EXPECT_EQ(got.growth_blocks, 2560u);
  EXPECT_EQ(got.first_data_list, 0u);
  close(heap);
}

TEST_F(DiskHeapTest, CreateRefusesAnExistingPathAndLeavesIt) {
  write_text(path(), "keep me");
  uint64_t size = 99;
  Failure f = take_failure(bv_disk_heap_create_file(path().c_str(), nullptr, 4096, 0, 0, nullptr, &size));
  EXPECT_EQ(f.code, 141);
  EXPECT_NE(f.text.find("Disk heap create failed - file " + path() + " exists."), std::string::npos) << f.text;
  // The old content must survive, which shows that the refused create neither truncated nor wrote
  // the file.
  EXPECT_EQ(read_text(path()), "keep me");
}

TEST_F(DiskHeapTest, SmallGrowthMakesTheWholeFirstStepTheFreeList) {
  // 16 blocks of growth and 100 free-list blocks: the list takes all 16.
  create(512, 16, 0);
  Bytes file = file_bytes(path());
  ASSERT_EQ(file.size(), 124u + 16 * 512);
  // The list is expected with no runs at all: its 16 own blocks use up the whole step, so nothing
  // is left over to be free.
  Bytes list = free_list_image(512, 16, 0, {});
  EXPECT_TRUE(std::equal(list.begin(), list.end(), file.begin() + 124));
  bv_disk_heap* heap = open_writable(512, 16);
  EXPECT_EQ(header(heap).allocated_blocks, 16u);
  // The first store grows the file by one step.
  uint64_t at = store(heap, pattern(100, 1));
  // The new list lands on the first block of the second step, 124 + 8192 = 8316, and the file then
  // ends at 124 + 32 * 512 = 16508.
  EXPECT_EQ(at, 124u + 16 * 512);
  EXPECT_EQ(bv_disk_heap_file_size(heap), 124u + 32 * 512);
  close(heap);
}

// One way for an open to fail: damage changes the file before the open, block_size is what the
// heap object is made with, and code and text are the exact failure. readable tells whether the
// heap must still accept reads after that failure.
struct OpenCase {
  const char* name;
  std::function<void(const std::string& path)> damage;
  uint32_t block_size;
  int32_t code;
  const char* text;
  bool readable;
};

TEST_F(DiskHeapTest, OpenReportsDamageAndStaysReadable) {
  const OpenCase cases[] = {
      {"header digest", [](const std::string& p) { patch_file(p, 40, {0x01}); }, 4096, 121,
       "Internal reference #ED281674. Corrupt disk heap header.", true},
      {"magic resealed", [](const std::string& p) {
         Bytes h = file_bytes(p);
         // The header is altered and then sealed again: its MD5 covers bytes 0 to 107 and sits at
         // 108 to 123. With a matching digest, the changed magic at 88 is the one thing left to
         // refuse, so this case reaches a later check than the first one does.
         h.resize(124);
         put_be32(h, 88, 0x12345678);
         Bytes digest = ref_md5(h.data(), 108);
         std::copy(digest.begin(), digest.end(), h.begin() + 108);
         patch_file(p, 0, h);
       }, 4096, 121, "Internal reference #F515FB8E. Corrupt disk heap header.", true},
      {"one byte longer", [](const std::string& p) { patch_file(p, 10485884, {0}); }, 4096, 121,
       "Disk heap size mismatch. disk file size 10485885, recorded file size 10485884.", true},
      {"block size", [](const std::string&) {}, 512, 133, "Disk block size mismatches. Stored size 4096, expected 512.",
       false},
      {"short header", [](const std::string& p) { write_text(p, std::string(50, 'x')); }, 4096, 121,
       "Disk heap header is short.", true},
      {"free list digest", [](const std::string& p) { patch_file(p, 124 + 60, {0x77}); }, 4096, 121,
       "Internal reference #56476524. Bad free_list deserialisation", true},
      {"no current free list", [](const std::string& p) {
         // The header is rebuilt from its fields with current_free_list left at its default, so
         // the open has no list to load.
         HeaderFields h;
         h.file_size = 10485884;
         h.allocated = 100;
         patch_file(p, 0, header_image(h));
       }, 4096, 121, "Disk heap header names no current free list.", true},
      {"no growth", [](const std::string& p) {
         // A growth of 0 blocks must be refused with the same text as the changed magic. The other
         // fields describe the default file, so nothing else in the header differs.
         HeaderFields h;
         h.growth_blocks = 0;
         h.file_size = 10485884;
         h.current_free_list = 124;
         patch_file(p, 0, header_image(h));
       }, 4096, 121, "Internal reference #F515FB8E. Corrupt disk heap header.", true},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage stays in the file, so a case needs a new one to start from. Without it a later case
    // could fail for an earlier case's reason.
    create_default_copy();
    c.damage(path());
    bv_disk_heap* heap = make(c.block_size);
    Failure f = take_failure(bv_disk_heap_open(heap, nullptr));
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.text);
    // A damaged heap stays readable so that its data can still be fetched, but must refuse writes.
    // A block size mismatch leaves it closed to both, as addresses cannot be worked out with the
    // wrong block size.
    EXPECT_EQ(bv_disk_heap_is_readable(heap), c.readable);
    EXPECT_FALSE(bv_disk_heap_is_writable(heap));
    // The two free list cases are left out, because their failure comes from the list and not from
    // a header that was rejected. The block size case is left out by its code, 133.
    if (c.code == 121 && std::string(c.name) != "free list digest" && std::string(c.name) != "no current free list") {
      // The in-memory header fell back to its defaults.
      bv_disk_heap_header h = header(heap);
      EXPECT_EQ(h.current_free_list, 0u);
      EXPECT_EQ(h.allocated_blocks, 0u);
      EXPECT_EQ(h.growth_blocks, 2560u);
    }
    // Closing after a failed open must itself report no error, whether or not the heap stayed
    // readable.
    EXPECT_EQ(take_error(bv_disk_heap_close(heap, nullptr)), "");
    bv_disk_heap_destroy(heap, nullptr);
  }
}

TEST_F(DiskHeapTest, OpenOfAMissingFileIs121AndOfADirectory151) {
  bv_disk_heap* heap = make();
  Failure f = take_failure(bv_disk_heap_open(heap, nullptr));
  EXPECT_EQ(f.code, 121);
  EXPECT_FALSE(bv_disk_heap_is_readable(heap));
  bv_disk_heap_destroy(heap, nullptr);
  EXPECT_TRUE(bv_disk_heap_file_missing(path().c_str()));

  // The same path now exists but cannot be used as a heap file, so the code changes from 121 to
  // 151 and the missing-file check must answer false.
  std::filesystem::create_directory(path());
  heap = make();
  f = take_failure(bv_disk_heap_open(heap, nullptr));
  EXPECT_EQ(f.code, 151) << f.text;
  bv_disk_heap_destroy(heap, nullptr);
  EXPECT_FALSE(bv_disk_heap_file_missing(path().c_str()));
}

TEST_F(DiskHeapTest, SizeByPathGivesZeroForAMissingFile) {
  // Starts at a value other than 0, so the check below proves that the call wrote the size and did
  // not just leave it alone.
  uint64_t size = 7;
  EXPECT_EQ(take_error(bv_disk_heap_size_by_path(path().c_str(), &size, nullptr, nullptr)), "");
  EXPECT_EQ(size, 0u);
  create();
  EXPECT_EQ(take_error(bv_disk_heap_size_by_path(path().c_str(), &size, nullptr, nullptr)), "");
  EXPECT_EQ(size, 10485884u);
}

TEST_F(DiskHeapTest, RequestedGrowthReplacesTheStoredValue) {
  create();
  bv_disk_heap* heap = open_writable(4096, 8);
  EXPECT_EQ(header(heap).growth_blocks, 8u);
  close(heap);
  // The stored header must follow as well: the growth is a big-endian 32-bit field at byte 12,
  // replacing the 2560 the file was created with.
  EXPECT_EQ(get_be32(file_bytes(path()), 12), 8u);
}

TEST_F(DiskHeapTest, CloseWritesHeaderAndFreeListAndSyncsThem) {
  create();
  bv_disk_heap* heap = open_writable();
  uint64_t a = store(heap, pattern(10, 1));
  EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, a)), "");
  // The replacement below must convert to a plain function pointer, so its lambda cannot capture
  // and the count has to be static. It is reset here because a static keeps its value if the test
  // is run again in one process.
  static int syncs;
  syncs = 0;
  {
    // The override counts the call and then performs the real sync. Its block ends before the file
    // is examined, so later work uses the normal function again.
    ScopedOverride s(bv_os_file.fdatasync, +[](int fd) -> int {
      ++syncs;
      return ::fdatasync(fd);
    });
    EXPECT_EQ(take_error(bv_disk_heap_close(heap, nullptr)), "");
  }
  EXPECT_GE(syncs, 1);
  bv_disk_heap_destroy(heap, nullptr);
  // The delete's free run is on disk now.
  Bytes file = file_bytes(path());
  // The list span at 124 has 32 bytes before its payload, so the run count is at 156. The first
  // run starts 16 bytes on, at 172, with an 8-byte address followed by a 4-byte block count at
  // 180. The freed block at 409724 has rejoined the 2459 blocks behind it, giving 2460.
  EXPECT_EQ(get_be32(file, 124 + 28 + 4), 1u);  // one run
  EXPECT_EQ(get_be64(file, 124 + 28 + 4 + 16), 409724u);
  EXPECT_EQ(get_be32(file, 124 + 28 + 4 + 24), 2460u);
}

TEST_F(DiskHeapTest, CloseReportsASyncThatFailed) {
  create();
  bv_disk_heap* heap = open_writable();
  store(heap, pattern(10, 1));
  // The override stays in place through the close, which has to sync what the store wrote.
  ScopedOverride s(bv_os_file.fdatasync, +[](int) -> int {
    errno = EIO;
    return -1;
  });
  Failure f = take_failure(bv_disk_heap_close(heap, nullptr));
  EXPECT_EQ(f.code, 142);
  EXPECT_NE(f.text.find("Unable to sync disk heap to disk."), std::string::npos) << f.text;
  // A close that reports an error still closes: the heap must take neither reads nor writes
  // afterwards, and destroy must be able to follow directly.
  EXPECT_FALSE(bv_disk_heap_is_readable(heap) || bv_disk_heap_is_writable(heap));
  bv_disk_heap_destroy(heap, nullptr);
}

TEST_F(DiskHeapTest, WritesFullOfDiskAre181) {
  create();
  bv_disk_heap* heap = open_writable();
  {
    // A write that returns -1 with ENOSPC stands in for a full disk. The inner block restores the
    // real write before close, which has to write the header and free list.
    ScopedOverride w(bv_os_file.write, +[](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    // Set to 1 so that the later check for 0 proves that a failed store clears the caller's
    // address.
    uint64_t a = 1;
    Bytes b = pattern(10, 1);
    Failure f = take_failure(bv_disk_heap_store(heap, nullptr, b.data(), b.size(), 0, &a));
    EXPECT_EQ(f.code, 181);
    EXPECT_EQ(a, 0u);
  }
  close(heap);
}

TEST_F(DiskHeapTest, FlushWritesTheFreeListOnlyWhenAsked) {
  create();
  bv_disk_heap* heap = open_writable();
  uint64_t a = store(heap, pattern(10, 1));
  EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, a)), "");
  // The store left 2459 free blocks in the list on disk, and the delete raised that to 2460 in
  // memory. A flush with false must leave the disk at 2459; the next one with true must bring it
  // up to date. Both count as flushes.
  EXPECT_EQ(take_error(bv_disk_heap_flush(heap, nullptr, false)), "");
  EXPECT_EQ(get_be32(file_bytes(path()), 124 + 32), 1u);  // still one run on disk: the freed block is in memory
  EXPECT_EQ(get_be32(file_bytes(path()), 124 + 32 + 24), 2459u);
  EXPECT_EQ(take_error(bv_disk_heap_flush(heap, nullptr, true)), "");
  EXPECT_EQ(get_be32(file_bytes(path()), 124 + 32 + 24), 2460u);
  EXPECT_EQ(bv_disk_heap_stats_get(bv_disk_heap_statistics(heap), BV_DH_FLUSHES), 2u);
  close(heap);
}

TEST_F(DiskHeapTest, FlushRecreatesAFileThatVanishedWhileOpen) {
  create();
  bv_disk_heap* heap = open_writable();
  uint64_t a = store(heap, pattern(100, 1));
  EXPECT_EQ(bv_disk_heap_initial_count(heap), 1u);
  // On POSIX this removes the name while open descriptors still reach the data, so the heap goes
  // on working although its path is gone. The flush has to notice that the path is missing.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  EXPECT_EQ(take_error(bv_disk_heap_flush(heap, nullptr, true)), "");
  EXPECT_EQ(bv_disk_heap_stats_get(bv_disk_heap_statistics(heap), BV_DH_FLUSHES), 1u);
  ASSERT_FALSE(bv_disk_heap_file_missing(path().c_str()));
  // The heap goes on with the re-created file.
  uint64_t b = store(heap, pattern(100, 2));
  close(heap);
  // Reopening goes through the path, so it reads the new file. The first list, stored before the
  // unlink, and the second, stored after the flush, must both be found at the addresses that were
  // handed out.
  heap = open_writable();
  Bytes out;
  EXPECT_EQ(read_list(heap, a, &out).text, "");
  EXPECT_EQ(out, pattern(100, 1));
  EXPECT_EQ(read_list(heap, b, &out).text, "");
  EXPECT_EQ(out, pattern(100, 2));
  close(heap);
}

TEST_F(DiskHeapTest, CallerAddressesAreCheckedBeforeUse) {
  create();
  bv_disk_heap* heap = open_writable();
  Bytes out;
  // A usable address is 124 plus a whole number of blocks, inside the file. 125 is off the grid, 0
  // lies in the header, and block 2560 is the first one past the end, since the file holds blocks
  // 0 to 2559. The last case passes those checks, 124 + 819200 = 819324, but finds zeros where a
  // span header should be, hence code 122 and not 161.
  struct {
    uint64_t address;
    int32_t code;
    const char* text;
  } cases[] = {
      {125, 161, "Invalid block span address 125."},
      {0, 161, "Invalid block span address 0."},
      {124 + 4096ull * 2560, 161, "Attempt to read past end test heap."},
      {124 + 4096ull * 9999, 161, "Attempt to read past end test heap."},
      {124 + 4096ull * 200, 122, "Invalid block_span header at 819324."},  // zeros
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    Failure f = read_list(heap, c.address, &out);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.text);
  }
  close(heap);
}

TEST_F(DiskHeapTest, ASpanNamingItselfAsNextIsRejected) {
  create();
  bv_disk_heap* heap = open_writable();
  uint64_t a = store(heap, pattern(10, 1));
  close(heap);
  patch_file(path(), a + 4, {0, 0, 0, 0, 0, 0, 0, 0});
  // A span names its successor in the eight big-endian bytes at offset 4. Writing the span's own
  // address there makes a chain with no end, so the read has to refuse it instead of following it.
  // The heap is closed meanwhile, so the change is made to a file at rest.
  Bytes self(8);
  put_be64(self, 0, a);
  patch_file(path(), a + 4, self);
  heap = open_writable();
  Bytes out;
  Failure f = read_list(heap, a, &out);
  EXPECT_EQ(f.code, 122);
  EXPECT_EQ(f.text, "Invalid block_span header at " + std::to_string(a) + ".");
  close(heap);
}

TEST_F(DiskHeapTest, ReadsOfAClosedHeapAre132) {
  create();
  // The heap object is made but not opened, so the read must stop before it looks at the address.
  bv_disk_heap* heap = make();
  Bytes out;
  Failure f = read_list(heap, 124, &out);
  EXPECT_EQ(f.code, 132);
  EXPECT_EQ(f.text, "Disk heap file is not open.");
  bv_disk_heap_destroy(heap, nullptr);
}

TEST_F(DiskHeapTest, CloseAndDeleteRemovesTheFile) {
  create();
  bv_disk_heap* heap = open_writable();
  EXPECT_EQ(take_error(bv_disk_heap_close_and_delete(heap, nullptr)), "");
  bv_disk_heap_destroy(heap, nullptr);
  // Checked by path after the object is gone, so the result comes from the file system and not
  // from the heap's own state.
  EXPECT_TRUE(bv_disk_heap_file_missing(path().c_str()));
}

// ---- Free space ----

class FreeSpaceTest : public HeapFixture {
 protected:
  // Builds a list in memory, with no file or heap behind it, so that insertion can be tested
  // alone. The capacity is derived from the list's own blocks, and the runs are passed in address
  // order without overlaps.
  dh::bv_disk_heap_free_list list(uint32_t own_blocks, std::vector<dh::Run> runs) {
    dh::bv_disk_heap_free_list l;
    l.address = 124;
    l.own_blocks = own_blocks;
    l.capacity = dh::capacity_for(kBs, own_blocks);
    l.runs = std::move(runs);
    return l;
  }
  static constexpr uint32_t kBs = 4096;
  // Address of a block counted from the end of the 124-byte header: at(200) is 124 + 819200 =
  // 819324.
  static uint64_t at(uint64_t block) { return 124 + block * kBs; }
};

TEST_F(FreeSpaceTest, InsertMergesAndRefusesOverlaps) {
  // before and after are the whole run list around one insert of add. A refused insert must leave
  // after equal to before.
  struct Case {
    const char* name;
    std::vector<dh::Run> before;
    dh::Run add;
    bool inserted;
    int32_t code;
    std::vector<dh::Run> after;
  };
  // Runs are half-open in effect: blocks 0 to 1 and 5 to 7 with 2 to 4 added become one run of 8.
  // In the touch case, blocks 2 to 3 adjoin the first run but cover block 3 of the next, so the
  // first run must not be extended before the overlap is seen. In the last case a merge would need
  // a count of 0x100000001, which a 32-bit field cannot hold, so the adjoining runs stay two.
  const Case cases[] = {
      {"three-way merge", {{at(0), 2}, {at(5), 3}}, {at(2), 3}, true, 0, {{at(0), 8}}},
      {"ends at a run", {{at(5), 3}}, {at(2), 3}, true, 0, {{at(2), 6}}},
      {"starts at a run's end", {{at(0), 2}, {at(9), 1}}, {at(2), 3}, true, 0, {{at(0), 5}, {at(9), 1}}},
      {"before all", {{at(5), 3}}, {at(1), 2}, true, 0, {{at(1), 2}, {at(5), 3}}},
      {"between", {{at(0), 1}, {at(9), 1}}, {at(4), 2}, true, 0, {{at(0), 1}, {at(4), 2}, {at(9), 1}}},
      {"after all", {{at(0), 1}}, {at(4), 2}, true, 0, {{at(0), 1}, {at(4), 2}}},
      {"overlap inside", {{at(0), 4}}, {at(2), 1}, false, 121, {{at(0), 4}}},
      {"overlap start", {{at(2), 4}}, {at(1), 2}, false, 121, {{at(2), 4}}},
      {"double free", {{at(2), 4}}, {at(2), 4}, false, 121, {{at(2), 4}}},
      {"overlap with the next after a touch", {{at(0), 2}, {at(3), 2}}, {at(2), 2}, false, 121,
       {{at(0), 2}, {at(3), 2}}},
      {"counts past 32 bits stay apart", {{at(0), 0xFFFFFFFF}}, {at(0xFFFFFFFFull), 2}, true, 0,
       {{at(0), 0xFFFFFFFF}, {at(0xFFFFFFFFull), 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dh::bv_disk_heap_free_list l = list(1, c.before);
    bool inserted = false;
    Failure f = take_failure(dh::bv_disk_heap_free_list_insert(&l, kBs, c.add.address, c.add.blocks, &inserted));
    EXPECT_EQ(f.code, c.code);
    if (c.code != 0) {
      EXPECT_EQ(f.text, "Overlapping spans in disk heap free list.");
    }
    EXPECT_EQ(inserted, c.inserted);
    // An assertion that ends the test, because the loop below would index past the end of a
    // shorter list.
    ASSERT_EQ(l.runs.size(), c.after.size());
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(l.runs[i].address, c.after[i].address) << i;
      EXPECT_EQ(l.runs[i].blocks, c.after[i].blocks) << i;
    }
  }
}

TEST_F(FreeSpaceTest, AFullListRefusesNewRunsButStillMerges) {
  // Capacity of one block of 84 bytes: (76 - 60) / 12 = 1: nothing fits.
  dh::bv_disk_heap_free_list tiny;
  tiny.own_blocks = 1;
  tiny.capacity = dh::capacity_for(84, 1);
  ASSERT_EQ(tiny.capacity, 1u);
  // Starts as true so that the expected false shows that the call reported the refusal. A full
  // list is not an error: the failure text stays empty and this flag alone tells the caller.
  bool inserted = true;
  EXPECT_EQ(take_error(dh::bv_disk_heap_free_list_insert(&tiny, 84, 124, 1, &inserted)), "");
  EXPECT_FALSE(inserted);
  // Capacity 3 holds two runs.
  dh::bv_disk_heap_free_list l = list(1, {});
  l.capacity = 3;
  EXPECT_EQ(take_error(dh::bv_disk_heap_free_list_insert(&l, kBs, at(0), 1, &inserted)), "");
  EXPECT_EQ(take_error(dh::bv_disk_heap_free_list_insert(&l, kBs, at(4), 1, &inserted)), "");
  EXPECT_TRUE(inserted);
  EXPECT_EQ(take_error(dh::bv_disk_heap_free_list_insert(&l, kBs, at(8), 1, &inserted)), "");
  EXPECT_FALSE(inserted);
  // Block 1 adjoins the run at block 0, so it extends that run and needs no entry. This works
  // although the insert at block 8 was just refused for lack of room.
  EXPECT_EQ(take_error(dh::bv_disk_heap_free_list_insert(&l, kBs, at(1), 1, &inserted)), "");
  EXPECT_TRUE(inserted);
  EXPECT_EQ(l.runs.size(), 2u);
}

TEST_F(FreeSpaceTest, TenBlocksFromRunsOfFourAndSeven) {
  create();
  bv_disk_heap* heap = open_writable();
  for (bool largest : {true, false}) {
    // The runs are set directly, so the outcome depends on these two alone. Neither covers 10
    // blocks: asking for the largest gives 7 at block 300, otherwise the first run in address
    // order gives 4 at block 200. One run is left either way.
    heap->free_list->runs = {{at(200), 4}, {at(300), 7}};
    uint64_t address = 0;
    uint32_t granted = 0;
    EXPECT_EQ(take_error(dh::bv_disk_heap_allocate(heap, false, nullptr, 10, largest, &address, &granted)), "");
    EXPECT_EQ(address, largest ? at(300) : at(200));
    EXPECT_EQ(granted, largest ? 7u : 4u);
    ASSERT_EQ(heap->free_list->runs.size(), 1u);
  }
  // An exact fit wins over the first run; the rest of a run stays.
  heap->free_list->runs = {{at(200), 4}, {at(300), 7}};
  uint64_t address = 0;
  uint32_t granted = 0;
  EXPECT_EQ(take_error(dh::bv_disk_heap_allocate(heap, false, nullptr, 7, false, &address, &granted)), "");
  EXPECT_EQ(address, at(300));
  // Only the run of 4 at block 200 remains. Its first 3 blocks are handed out, and block 203 stays
  // free as a run of 1.
  EXPECT_EQ(take_error(dh::bv_disk_heap_allocate(heap, false, nullptr, 3, false, &address, &granted)), "");
  EXPECT_EQ(address, at(200));
  ASSERT_EQ(heap->free_list->runs.size(), 1u);
  EXPECT_EQ(heap->free_list->runs[0].address, at(203));
  EXPECT_EQ(heap->free_list->runs[0].blocks, 1u);
  bv_disk_heap_stats* s = bv_disk_heap_statistics(heap);
  // The four requests were for 10, 10, 7 and 3 blocks, 30 in all, and were granted 7, 4, 7 and 3,
  // together 21. The last two alone got all they asked for.
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_ALLOCATIONS), 4u);
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_BLOCKS_REQUESTED), 30u);
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_BLOCKS_GRANTED), 21u);
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_ALLOCATIONS_IN_FULL), 2u);
  // Puts back the run that matches the file, blocks 100 to 2559, before close writes the list.
  heap->free_list->runs.clear();
  heap->free_list->runs.push_back({at(100), 2460});
  close(heap);
}

TEST_F(FreeSpaceTest, OneGrowthStepWhenTheOnlyListRunsDry) {
  create(4096, 4, 0);
  bv_disk_heap* heap = open_writable(4096, 4);
  // The first step is all free list (4 blocks): allocation must grow.
  ASSERT_TRUE(heap->free_list->runs.empty());
  uint64_t address = 0;
  uint32_t granted = 0;
  EXPECT_EQ(take_error(dh::bv_disk_heap_allocate(heap, true, nullptr, 1, false, &address, &granted)), "");
  // The first step held blocks 0 to 3, so the grant is block 4, the first of the new step. The
  // file doubles to 8 blocks although one was asked for, because it grows by whole steps.
  EXPECT_EQ(address, at(4));
  EXPECT_EQ(granted, 1u);
  Bytes file = file_bytes(path());
  ASSERT_EQ(file.size(), 124u + 8 * kBs);
  // Allocation hands out space without writing a span into it, so the new blocks must all still be
  // zeros.
  EXPECT_TRUE(std::all_of(file.begin() + long(at(4)), file.end(), [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(get_be64(file, 16), 124u + 8 * kBs);  // the header follows the growth
  close(heap);
}

TEST_F(FreeSpaceTest, FreeingIntoAFullListStartsANewerList) {
  // Lists of one 512-byte block hold (504 - 60) / 12 - 1 = 36 runs.
  create(512, 0, 1);
  bv_disk_heap* heap = open_writable(512, 0, 1);
  ASSERT_EQ(heap->free_list->capacity, 37u);
  std::vector<uint64_t> lists;
  // Each 10-byte list takes one block, so the 80 stores lie side by side and every other one can
  // be freed without touching a free neighbour.
  for (int i = 0; i < 80; ++i) lists.push_back(store(heap, pattern(10, i)));
  // Free every other one: each makes a run of its own.
  for (int i = 0; i < 80; i += 2) EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, lists[i])), "");
  bv_disk_heap_header h = header(heap);
  EXPECT_EQ(h.free_lists, 2u);
  EXPECT_NE(h.current_free_list, 124u);
  // The newer list becomes current and links back to the older one at 124, which keeps the runs it
  // had.
  EXPECT_EQ(heap->free_list->next, 124u);
  close(heap);
  // The chain on disk: the newer list names the first one.
  heap = open_writable(512, 0, 1);
  EXPECT_EQ(take_error(bv_disk_heap_verify_free_lists(heap, false, nullptr)), "");
  // Allocating everything switches back to the older list, whose own
  // block becomes free in the newer one.
  uint64_t newer = header(heap).current_free_list;
  while (header(heap).current_free_list == newer) store(heap, pattern(10, 1));
  h = header(heap);
  EXPECT_EQ(h.current_free_list, 124u);
  EXPECT_EQ(h.free_lists, 1u);
  // The header on disk named the switch before the list was rewritten.
  close(heap);
  heap = open_writable(512, 0, 1);
  // Verifying after a reopen proves that the shortened chain and its count agree on disk as well,
  // not just in memory.
  EXPECT_EQ(take_error(bv_disk_heap_verify_free_lists(heap, false, nullptr)), "");
  close(heap);
}

TEST_F(FreeSpaceTest, FreeListReadsRefuseDamage) {
  struct Case {
    const char* name;
    Bytes image;
    const char* text;
  };
  // Each image is a whole free-list span at 124 with its digest sealed.
  auto image = [](uint32_t own, std::vector<std::pair<uint64_t, uint32_t>> runs, uint64_t next = 0) {
    return free_list_image(4096, own, next, runs);
  };
  Bytes many_entries = image(100, {});
  // An entry count whose entries and digest run past the payload.
  put_be32(many_entries, 32, 40000);
  // Apart from the digest case, the point is to get past one check and fail at the next. A run of
  // 11 blocks at block 2550 ends at 2561, one past the 2560 in the file. Blocks 50 to 52 lie
  // inside the list's own 0 to 99, and runs 200 to 204 and 203 to 207 share two blocks.
  const Case cases[] = {
      {"digest", [&] { Bytes b = image(100, {{at(200), 1}}); b[60] ^= 1; return b; }(),
       "Internal reference #56476524. Bad free_list deserialisation"},
      {"entry count past the payload", many_entries, "Internal reference #E6C020E9. Bad free_list deserialisation"},
      {"own count not the span's", [&] {
         Bytes b = image(100, {});
         put_be32(b, 36, 5);  // own block count in the payload
         // With no runs the digest directly follows the 16 payload bytes at 32 to 47. It is
         // computed again over the changed count, so the mismatch of 5 with the span's 100 blocks
         // is what gets reported.
         Bytes sealed(b.begin() + 32, b.begin() + 48);
         Bytes d = ref_md5(sealed);
         std::copy(d.begin(), d.end(), b.begin() + 48);
         return b;
       }(), "Internal reference #E6C020E9. Bad free_list deserialisation"},
      {"run not at a block", image(100, {{at(200) + 1, 1}}), "Internal reference #1D2BF407. Bad free_list deserialisation"},
      {"run of 0 blocks", image(100, {{at(200), 0}}), "Internal reference #2A7B9C73. Bad free_list deserialisation"},
      {"run past the end", image(100, {{at(2550), 11}}), "Internal reference #2A7B9C73. Bad free_list deserialisation"},
      {"run over the list itself", image(100, {{at(50), 3}}), "Overlapping spans in disk heap free list."},
      {"overlapping runs", image(100, {{at(200), 5}, {at(203), 5}}), "Overlapping spans in disk heap free list."},
      {"names itself next", image(100, {}, 124), "Freelist circular reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create_default_copy();
    patch_file(path(), 124, c.image);
    bv_disk_heap* heap = make();
    Failure f = take_failure(bv_disk_heap_open(heap, nullptr));
    EXPECT_EQ(f.code, 121);
    EXPECT_EQ(f.text, c.text);
    // A bad free list blocks the open for writing but leaves data readable, as the lists play no
    // part in finding a span by its address.
    EXPECT_TRUE(bv_disk_heap_is_readable(heap));
    bv_disk_heap_destroy(heap, nullptr);
  }
}

TEST_F(FreeSpaceTest, AllocationFailuresLeaveTheFileAndHeaderAlone) {
  create(4096, 4, 0);
  // The first step is all free list, so the allocation has to grow the file at once and meets the
  // failing write.
  bv_disk_heap* heap = open_writable(4096, 4);
  {
    ScopedOverride w(bv_os_file.write, +[](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    uint64_t address = 0;
    uint32_t granted = 0;
    Failure f = take_failure(dh::bv_disk_heap_allocate(heap, true, nullptr, 1, false, &address, &granted));
    EXPECT_EQ(f.code, 181);
    EXPECT_NE(f.text.find("Internal reference #60DF7E4A."), std::string::npos) << f.text;
  }
  // The recorded size must still be the 4 blocks of the first step, 124 + 16384 = 16508. A size
  // raised before the write succeeded would describe blocks that do not exist.
  EXPECT_EQ(bv_disk_heap_file_size(heap), 124u + 4 * 4096);
  close(heap);
}

// ---- Statistics and report ----

TEST(DiskHeapStatsTest, DistributionAndMinimumAndMaximum) {
  bv_disk_heap_stats* s = bv_disk_heap_stats_create();
  // A list with 0 spans leaves the minimum at 0, which still reads as unset, so the next recorded
  // list sets it to 3 and the one after lowers it to 1.
  bv_disk_heap_stats_record_data_list(s, 13, 0);   // bucket 0 too
  bv_disk_heap_stats_record_data_list(s, 9, 3);    // below the threshold
  bv_disk_heap_stats_record_data_list(s, 10, 3);   // bucket 1 (2 to 3)
  bv_disk_heap_stats_record_data_list(s, 12, 1);   // bucket 0
  // Halving 300 seven times gives 2, and the cap ends the count there at bucket 7, the open-ended
  // last one.
  bv_disk_heap_stats_record_data_list(s, 400, 300);  // bucket 7 (128 -)
  EXPECT_EQ(bv_disk_heap_stats_bucket(s, 0), 2u);
  EXPECT_EQ(bv_disk_heap_stats_bucket(s, 1), 1u);
  EXPECT_EQ(bv_disk_heap_stats_bucket(s, 7), 1u);
  // The 9-block list adds to nothing: 13 + 10 + 12 + 400 = 435 blocks in 4 lists.
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_RECORDED_LISTS), 4u);
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_RECORDED_BLOCKS), 435u);
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_MIN_SPANS), 1u);  // 0 means unset
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_MAX_SPANS), 300u);
  bv_disk_heap_stats_destroy(s);
}

TEST_F(DiskHeapTest, StatisticsReport) {
  create();
  // The heap is made but not opened, so no file work disturbs the counters and the zeros in the
  // report are certain.
  bv_disk_heap* heap = make();
  bv_disk_heap_stats* s = bv_disk_heap_statistics(heap);
  // Together the two lists give 25 blocks and 4 spans. The averages round to the nearest whole
  // number: 25 / 2 = 12.5 prints as 13, and 4 / 2 prints as 2.
  bv_disk_heap_stats_record_data_list(s, 12, 1);
  bv_disk_heap_stats_record_data_list(s, 13, 3);
  bv_disk_heap_stats_add(s, BV_DH_READS, 5);
  rope* text = rope_create(0);
  o_stream* out = os_create();
  os_att_rope(out, text);
  bv_disk_heap_print_statistics(heap, out);
  // The stream may still hold text, so it is flushed before the rope is read. It is also destroyed
  // before the rope it writes to.
  os_flush(out);
  std::string got(rope_data_const(text), rope_length(text));
  os_destroy(out);
  rope_destroy(text);
  // Labels padded to the longest, "Total bytes between ..." (76 characters).
  const char* expected =
      "DISK HEAP STATISTICS\n"
      "--------------------\n"
      "Number of times a header write has been requested                            = 0\n"
      "Number of times a header write has been successfully completed               = 0\n"
      "Number of times a header read has occurred                                   = 0\n"
      "Number of times the backing file has been flushed                            = 0\n"
      "Total bytes between first and second block stored during a block array store = 0\n"
      "Total number of array stores successfully completed                          = 0\n"
      "Number of reads, including header block and free lists                       = 5\n"
      "Total actual size of all successful disk heap reads                          = 0\n"
      "Number of writes, including the header block and free lists                  = 0\n"
      "Total actual size of all successful disk heap writes                         = 0\n"
      "Number of times a free list has been successfully read                       = 0\n"
      "Number of times a free list has been successfully written                    = 0\n"
      "Number of times a free list request has been issued                          = 0\n"
      "Total number of blocks requested at each free list request                   = 0\n"
      "Total number of blocks granted at each free list request                     = 0\n"
      "Number of free list requests that could be satisified in full                = 0\n"
      "Number of data lists considered for block span usage                         = 2\n"
      "Total number of disk blocks needed to store the data lists                   = 25\n"
      "Total number of block spans used to store the data lists                     = 4\n"
      "Minimum number block spans used to store data list                           = 1\n"
      "Maximum number of block spans used to store data list                        = 3\n"
      "Average number of disk blocks needed per data list                           = 13\n"
      "Average number of block spans used per data list                             = 2\n"
      "\n"
      "DISK HEAP DATA LIST ALLOCATION DISTRIBUTION\n"
      "-------------------------------------------\n"
      "\n"
      " Block Spans    Data list count\n"
      "-------------------------------\n"
      "    1 to   1                  1\n"
      "    2 to   3                  1\n"
      "    4 to   7                  0\n"
      "    8 to  15                  0\n"
      "   16 to  31                  0\n"
      "   32 to  63                  0\n"
      "   64 to 127                  0\n"
      "  128 to   -                  0\n"
      "\n";
  EXPECT_EQ(got, expected);
  bv_disk_heap_destroy(heap, nullptr);
}

// ---- Buffers ----

TEST_F(DiskHeapTest, BuffersServeReadsThatStartInsideThemAndFollowWrites) {
  create();
  bv_disk_heap* heap = open_writable();
  Bytes one = pattern(5000, 1);  // two blocks
  uint64_t a = store(heap, one);
  uint64_t b = store(heap, pattern(100, 2));
  // Stops the test if the first list did not take two adjoining blocks, since the counts below
  // rest on that layout.
  ASSERT_EQ(b, a + 2 * 4096);
  // A buffer over the first block of a only.
  Bytes memory(4096);
  // The heap fills and updates this memory itself, so the vector has to stay in place until the
  // detach.
  EXPECT_EQ(take_error(bv_disk_heap_attach_buffer(heap, nullptr, a, 4096, memory.data())), "");
  bv_disk_heap_stats* s = bv_disk_heap_statistics(heap);
  uint64_t reads_before = bv_disk_heap_stats_get(s, BV_DH_READS);
  Bytes out;
  EXPECT_EQ(read_list(heap, a, &out).code, 0);
  EXPECT_EQ(out, one);
  // The first block came from the buffer, the second from the file.
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_READS) - reads_before, 1u);
  // A read starting before the buffer is served by the file alone.
  Bytes raw(100);
  EXPECT_EQ(
      take_error(dh::bv_disk_heap_read_at(heap, nullptr, 124, 100, false, dh::kDataSpan, raw.data(), nullptr, nullptr)),
      "");
  // A write through the heap shows in the buffer.
  Bytes two = pattern(5000, 3);
  // The overwrite keeps the address and goes through the heap, so the first block must change in
  // the buffer and on disk alike. The comparison with the file below catches a buffer that missed
  // the write.
  EXPECT_EQ(take_error(bv_disk_heap_overwrite(heap, nullptr, a, two.data(), two.size(), false)), "");
  Bytes on_disk = file_bytes(path());
  EXPECT_TRUE(std::equal(memory.begin(), memory.end(), on_disk.begin() + long(a)));
  EXPECT_EQ(read_list(heap, a, &out).code, 0);
  EXPECT_EQ(out, two);
  // Served: the first read, the overwrite's read of the first span, the
  // last read.
  uint64_t reads = 0, bytes = 0;
  EXPECT_EQ(take_error(bv_disk_heap_detach_buffer(heap, memory.data(), &reads, &bytes)), "");
  EXPECT_EQ(reads, 3u);
  EXPECT_EQ(bytes, 3u * 4096);
  // The first detach removed the buffer, so the same memory is now unknown. The null outputs show
  // that the counts are optional.
  Failure f = take_failure(bv_disk_heap_detach_buffer(heap, memory.data(), nullptr, nullptr));
  EXPECT_EQ(f.code, 50003);
  EXPECT_EQ(f.text, "No such buffer in disk heap.");
  close(heap);
}

TEST_F(DiskHeapTest, AWriteOverTwoBuffersUpdatesBoth) {
  create();
  bv_disk_heap* heap = open_writable();
  Bytes left(4096), right(4096);
  // Block 500 lies in the free area of the new file, so the raw write below harms no list or data.
  uint64_t base = 124 + 500 * 4096ull;
  EXPECT_EQ(take_error(bv_disk_heap_attach_buffer(heap, nullptr, base, 4096, left.data())), "");
  EXPECT_EQ(take_error(bv_disk_heap_attach_buffer(heap, nullptr, base + 4096, 4096, right.data())), "");
  Bytes ones(8192, 0x5A);
  // The 8192 bytes start with the left buffer and end with the right one. An update that stopped
  // at the first matching buffer would leave the right one without the new bytes.
  EXPECT_EQ(take_error(dh::bv_disk_heap_write_at(heap, nullptr, base, dh::kDataSpan, ones.data(), ones.size())), "");
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](uint8_t c) { return c == 0x5A; }));
  EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](uint8_t c) { return c == 0x5A; }));
  EXPECT_EQ(take_error(bv_disk_heap_detach_buffer(heap, left.data(), nullptr, nullptr)), "");
  EXPECT_EQ(take_error(bv_disk_heap_detach_buffer(heap, right.data(), nullptr, nullptr)), "");
  close(heap);
}

// ---- Dump and free-list checks ----

TEST_F(DiskHeapTest, DumpListsHeaderAndFreeLists) {
  create();
  bv_disk_heap* heap = open_writable();
  rope* text = rope_create(0);
  o_stream* out = os_create();
  os_att_rope(out, text);
  EXPECT_EQ(take_error(bv_disk_heap_dump(heap, nullptr, out)), "");
  os_flush(out);
  std::string got(rope_data_const(text), rope_length(text));
  os_destroy(out);
  rope_destroy(text);
  std::string head = "Version:                        2\nPath:                           " + path() +
                     "\nDescription:                    test heap\nBlock Size:                     4096\n"
                     "Growth Blocks:                  2560\nExpected File Size:             10485884\n"
                     "Actual File Size:               10485884\nFirst Data List Address:        0\n"
                     "Initial Data Lists:             0\nSubsequent Data Lists:          0\n"
                     "Allocated Blocks:               100\nCurrent Free List Disk Address: 124\n"
                     "Number of Free Lists:           1\n\n"
                     "FREE_LIST at address 124: {\n[da 409724 ln 2460]\n}\n\nDISK HEAP STATISTICS\n";
  // Compares the start of the text only. The statistics that follow depend on how many reads and
  // writes the heap has done by then.
  EXPECT_EQ(got.substr(0, head.size()), head);
  close(heap);
}

TEST_F(DiskHeapTest, FreeListChecksCountTheChainAndCorrectTheSize) {
  create();
  bv_disk_heap* heap = open_writable();
  EXPECT_EQ(take_error(bv_disk_heap_verify_free_lists(heap, false, nullptr)), "");
  // A count below the chain's length: the walk stops there.
  heap->free_lists = 0;
  Failure f = take_failure(bv_disk_heap_verify_free_lists(heap, false, nullptr));
  EXPECT_EQ(f.code, 121);
  EXPECT_EQ(f.text, "Free list found does not equal free_list counter");
  f = take_failure(bv_disk_heap_dump_free_lists(heap, nullptr, nullptr));
  EXPECT_EQ(f.text, "Freelists found does not equal free_list counter");
  heap->free_lists = 2;
  f = take_failure(bv_disk_heap_verify_free_lists(heap, false, nullptr));
  EXPECT_EQ(f.text, "Free list found does not equal free_list counter");
  // Restores the true count, so the next failure can come only from the file's length.
  heap->free_lists = 1;
  // A file shorter than recorded: the recorded size follows the file, and
  // the free run that now reaches past its end is damage.
  ASSERT_EQ(::truncate(path().c_str(), 10485884 - 4096), 0);
  LogCapture log;
  f = take_failure(bv_disk_heap_verify_free_lists(heap, false, log.log()));
  EXPECT_EQ(f.code, 121);
  EXPECT_EQ(f.text, "Internal reference #2A7B9C73. Bad free_list deserialisation");
  EXPECT_EQ(bv_disk_heap_file_size(heap), 10485884u - 4096);
  bool logged = false;
  // The correction must appear in the log at level 6, with the heap's description, test heap,
  // inside the message.
  for (auto& m : log.messages()) logged |= m.first == 6 && m.second == "Corrected test heap length error.";
  EXPECT_TRUE(logged);
  close(heap);
}

TEST_F(DiskHeapTest, ReadErrorsCanBeReportedAsDamage) {
  create();
  bv_disk_heap* heap = open_writable();
  // With reads failing by EIO, the flag passed to verify picks the code: false keeps the read
  // error 132, true turns it into the damage code 121. The override lasts to the end of the test,
  // so the close also runs under it.
  ScopedOverride r(bv_os_file.pread, +[](int, void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(take_failure(bv_disk_heap_verify_free_lists(heap, false, nullptr)).code, 132);
  EXPECT_EQ(take_failure(bv_disk_heap_verify_free_lists(heap, true, nullptr)).code, 121);
  close(heap);
}

}  // namespace
