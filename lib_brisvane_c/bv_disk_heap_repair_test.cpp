// Disk heap repair: chains kept, damage dropped and counted, free space and
// header rebuilt, the scan and its callers.
#include "lib_brisvane_c/bv_disk_heap_repair.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_disk_heap_test_util.h"
#include "lib_brisvane_c/bv_file_parallel.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"

namespace {

using namespace heaptest;
using bv::low::ScopedOverride;

// What the callback saw: initial data list address -> (bytes, linked).
struct Seen {
  // remember holds this for its whole body, because a repair may call it from several threads at
  // once.
  std::mutex lock;
  // Filled before the drop set is consulted, so its size counts the chains offered to the
  // callback, including those the owner then frees.
  std::map<uint64_t, std::pair<Bytes, uint64_t>> chains;
  std::set<uint64_t> drop;  // chains to free
  // Left null by tests that do not want a nested scan. When set, the heap must have a single
  // segment: the nested scan then finds it busy and cannot call remember again while lock is held.
  bv_disk_heap_repair* repair = nullptr;
  // -1 means not attempted yet, 1 that the nested scan returned false with too_many set, and 0 any
  // other outcome.
  int nested_too_many = -1;  // result of a scan attempted from inside the callback
};

// Records the chain with its own copy of the bytes, then decides whether to keep it. It returns no
// error, so it never ends a repair itself.
error_stack* remember(void* context, bool* keep, const uint8_t* bytes, uint64_t length, uint64_t address,
                      uint64_t linked, bv_disk_heap*, bv_log*) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard<std::mutex> held(seen->lock);
  seen->chains[address] = {Bytes(bytes, bytes + length), linked};
  // The flag arrives as true, so it is only touched for chains to be freed.
  if (seen->drop.count(address) != 0) *keep = false;
  // The sign test limits this to the first chain, since the assignment below leaves 0 or 1.
  if (seen->repair != nullptr && seen->nested_too_many < 0) {
    bool too_many = false;
    bool done = bv_disk_heap_repair_scan(seen->repair, 16, nullptr, &too_many);
    seen->nested_too_many = !done && too_many ? 1 : 0;
  }
  return nullptr;
}

// Result of one full repair run. If start fails, the numbers stay zero and only result has
// meaning.
struct Outcome {
  Failure result;
  uint64_t dropped = 0;
  uint64_t unreadable = 0;
  bv_disk_heap_repair_counts counts = {};
};

class RepairTest : public HeapFixture {
 protected:
  // A new heap with growth steps of 16 blocks (so, many segments).
  bv_disk_heap* fresh() {
    create(4096, 16, 0);
    return open_writable(4096, 16);
  }
  // The heap on disk opened as far as it goes (damage is what a repair is
  // for).
  bv_disk_heap* reopen() {
    // The open error is discarded on purpose: a zeroed header gives 121, and the repair takes the
    // heap object in that state.
    bv_disk_heap* heap = make(4096, 16);
    errstack_discard(bv_disk_heap_open(heap, nullptr));
    return heap;
  }
  // Runs one repair from create to destroy on the calling thread. seen must not be null, since
  // remember dereferences it; the heap stays open for the caller to inspect and close.
  Outcome repair(bv_disk_heap* heap, Seen* seen, bool tolerate = false, bv_log* log = nullptr,
                 uint64_t blocks_per_step = 64) {
    Outcome out;
    bv_disk_heap_repair* r = bv_disk_heap_repair_create(heap, remember, seen, nullptr, log);
    error_stack* e = bv_disk_heap_repair_start(r, tolerate, log);
    if (e == nullptr) {
      bool too_many = false;
      // True means complete or failed, so the loop ends in both cases and finish tells which. With
      // a single caller too_many needs no handling.
      while (!bv_disk_heap_repair_scan(r, blocks_per_step, log, &too_many)) {
      }
      e = bv_disk_heap_repair_finish(r, log);
      // Damage and counts are valid only after finish, and must be read before the repair is
      // destroyed.
      bv_disk_heap_repair_damage(r, &out.dropped, &out.unreadable);
      bv_disk_heap_repair_get_counts(r, &out.counts);
    }
    out.result = take_failure(e);
    bv_disk_heap_repair_destroy(r);
    return out;
  }
};

TEST_F(RepairTest, KeepsEveryChainAndRebuildsTheHeader) {
  bv_disk_heap* heap = fresh();
  // Two chains, a deleted list and an orphaned subsequent list.
  uint64_t a = store(heap, pattern(5000, 1));
  uint64_t tail = a;
  // The append takes the address of the list to extend and replaces it with that of the new list,
  // so tail holds the second list afterwards while a still names the first.
  EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(70000, 2).data(), 70000)), "");
  uint64_t a2 = tail;
  uint64_t gone = store(heap, pattern(100, 3));
  uint64_t b = store(heap, pattern(10, 4));
  uint64_t orphan_head = store(heap, pattern(10, 5));
  // A copy is passed to the append, so that orphan_head still names the head to delete.
  uint64_t orphan = orphan_head;
  EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &orphan, pattern(9000, 6).data(), 9000)), "");
  EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, gone)), "");
  // Only the head goes. The 9000-byte list stays on disk with nothing linking to it, and as a
  // subsequent list it is not a starting point for the scan.
  EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, orphan_head)), "");
  close(heap);
  // The header is the first 124 bytes and blocks start right after it, so no data list is touched.
  patch_file(path(), 0, Bytes(124, 0));  // no header

  heap = make(4096, 16);
  EXPECT_EQ(take_failure(bv_disk_heap_open(heap, nullptr)).code, 121);
  Seen seen;
  LogCapture log;
  Outcome o = repair(heap, &seen, false, log.log());
  EXPECT_EQ(o.result.text, "");
  EXPECT_TRUE(bv_disk_heap_is_writable(heap));
  EXPECT_EQ(o.dropped, 0u);
  // Neither the deleted list nor the deleted head of the orphan may be offered to the callback.
  ASSERT_EQ(seen.chains.size(), 2u);
  EXPECT_EQ(seen.chains[a].first, pattern(5000, 1));
  EXPECT_EQ(seen.chains[a].second, a2);
  EXPECT_EQ(seen.chains[b].first, pattern(10, 4));

  bv_disk_heap_header h = header(heap);
  EXPECT_EQ(h.initial_data_lists, 2u);
  EXPECT_EQ(h.subsequent_data_lists, 1u);
  EXPECT_EQ(h.data_bytes, 5000u + 70000 + 10);
  EXPECT_EQ(h.first_data_list, a);
  EXPECT_EQ(h.free_lists, 1u);
  // 2 + 18 + 1 blocks of data lists, plus the free list's own blocks.
  EXPECT_EQ(o.counts.span_blocks, 21u);
  EXPECT_EQ(h.allocated_blocks, 21u + o.counts.free_list_blocks);
  // Slack is the unused part of the data blocks: 21 x 4096 = 86016 bytes, less 75010 bytes of
  // data, gives 11006.
  EXPECT_EQ(h.slack_bytes, 21u * 4096 - (5000 + 70000 + 10));
  Bytes out;
  EXPECT_EQ(read_list(heap, a, &out).text, "");
  EXPECT_EQ(out, pattern(5000, 1));
  EXPECT_EQ(read_list(heap, a2, &out).text, "");
  EXPECT_EQ(out, pattern(70000, 2));
  // The deleted list must not come back: its address is refused with 122.
  EXPECT_EQ(read_list(heap, gone, &out).code, 122);
  expect_free_space_off(heap, {a, a2, b});
  close(heap);

  // The repaired file opens writable and stores again.
  heap = open_writable(4096, 16);
  EXPECT_EQ(take_error(bv_disk_heap_verify_free_lists(heap, false, nullptr)), "");
  uint64_t c = store(heap, pattern(20000, 7));
  expect_free_space_off(heap, {a, a2, b, c});
  close(heap);
  // The bitmap files are gone.
  EXPECT_FALSE(std::filesystem::exists(path() + "_bitmap.dat"));
  EXPECT_FALSE(std::filesystem::exists(path() + "_bitmap_counts.dat"));
}

TEST_F(RepairTest, DamagedChainsAreDroppedCountedAndLogged) {
  bv_disk_heap* heap = fresh();
  uint64_t a = store(heap, pattern(100, 1));
  uint64_t tail = a;
  EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(100, 2).data(), 100)), "");
  uint64_t damaged = store(heap, pattern(300, 3));
  uint64_t kept = store(heap, pattern(300, 4));
  close(heap);
  // The chain's second list links back to the first; the other list's
  // bytes no longer match their digest.
  Bytes back(8);
  put_be64(back, 0, a);
  // The linked address of a list lies 44 bytes after its start, stored as eight big-endian bytes.
  patch_file(path(), tail + 28 + 16, back);
  patch_file(path(), damaged + 80, {0x00, 0x01});

  heap = reopen();
  Seen seen;
  LogCapture log;
  Outcome o = repair(heap, &seen, false, log.log());
  EXPECT_EQ(o.result.text, "");
  // The looping chain counts once although it has two lists; the list with the bad digest is the
  // second.
  EXPECT_EQ(o.dropped, 2u);
  // A chain is read whole before it is offered, so the callback sees neither damaged one.
  EXPECT_EQ(seen.chains.size(), 1u);
  EXPECT_EQ(seen.chains.count(kept), 1u);
  int warnings = 0;
  bool loop = false;
  for (auto& m : log.messages()) {
    // 6 is the Warning level, at which the repair logs damage.
    if (m.first != 6) continue;
    if (m.second.find("Disk heap encountered a stream at address") == 0) ++warnings;
    loop |= m.second.find("Linked data list address " + std::to_string(a) + " is already in use.") !=
            std::string::npos;
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(loop);
  EXPECT_EQ(header(heap).initial_data_lists, 1u);
  EXPECT_EQ(header(heap).first_data_list, kept);
  // Their blocks are free again.
  EXPECT_EQ(header(heap).allocated_blocks, 1u + o.counts.free_list_blocks);
  close(heap);
}

TEST_F(RepairTest, TheOwnerCanDropAChain) {
  bv_disk_heap* heap = fresh();
  uint64_t a = store(heap, pattern(100, 1));
  uint64_t b = store(heap, pattern(100, 2));
  close(heap);
  heap = reopen();
  Seen seen;
  seen.drop.insert(a);
  Outcome o = repair(heap, &seen);
  EXPECT_EQ(o.result.text, "");
  // A chain freed at the owner's wish is not damage and must not be counted as such.
  EXPECT_EQ(o.dropped, 0u);
  EXPECT_EQ(header(heap).initial_data_lists, 1u);
  EXPECT_EQ(header(heap).first_data_list, b);
  // Only b is marked, and its 100 bytes fit in one block.
  EXPECT_EQ(o.counts.span_blocks, 1u);
  close(heap);
}

TEST_F(RepairTest, AHeapWithNothingToKeepBecomesAllFree) {
  bv_disk_heap* heap = fresh();
  for (int i = 0; i < 5; ++i) store(heap, pattern(5000, i));
  close(heap);
  // Junk past the last whole block is cut.
  uint64_t length = std::filesystem::file_size(path());
  patch_file(path(), length, Bytes(100, 0x33));
  patch_file(path(), 0, Bytes(124, 0));
  // Blanks the first four bytes of each block from the seventeenth on (address 65660), so that the
  // scan recognises no data list there. The bound is the length before the junk was added.
  for (uint64_t at = 124 + 16 * 4096; at < length; at += 4096) patch_file(path(), at, Bytes(4, 0));  // magics
  heap = reopen();
  Seen seen;
  Outcome o = repair(heap, &seen);
  EXPECT_EQ(o.result.text, "");
  EXPECT_TRUE(seen.chains.empty());
  // The 100 junk bytes do not fill a block, so the file returns to its former length.
  EXPECT_EQ(std::filesystem::file_size(path()), length);
  bv_disk_heap_header h = header(heap);
  EXPECT_EQ(h.initial_data_lists, 0u);
  EXPECT_EQ(h.data_bytes, 0u);
  EXPECT_EQ(h.first_data_list, 0u);
  EXPECT_EQ(h.free_lists, 1u);
  EXPECT_EQ(h.file_size, length);
  // Nothing was marked, so every block after the 124-byte header counts as freed.
  EXPECT_EQ(o.counts.blocks_freed, (length - 124) / 4096);
  // The free list itself occupies blocks, which are the only allocated ones left.
  EXPECT_EQ(h.allocated_blocks, o.counts.free_list_blocks);
  close(heap);
  heap = open_writable(4096, 16);
  EXPECT_EQ(take_error(bv_disk_heap_verify_free_lists(heap, false, nullptr)), "");
  close(heap);
}

TEST_F(RepairTest, AFileTooShortForAHeaderGetsFreshFreeSpace) {
  // 50 bytes cannot hold the 124-byte header, so there is nothing to scan for.
  write_text(path(), std::string(50, 'x'));
  bv_disk_heap* heap = make(4096, 16);
  EXPECT_EQ(take_failure(bv_disk_heap_open(heap, nullptr)).code, 121);
  Seen seen;
  LogCapture log;
  Outcome o = repair(heap, &seen, false, log.log());
  EXPECT_EQ(o.result.text, "");
  EXPECT_TRUE(bv_disk_heap_is_writable(heap));
  // The file grows to the header plus one growth step: 124 + 65536 = 65660 bytes.
  EXPECT_EQ(header(heap).file_size, 124u + 16 * 4096);
  bool logged = false;
  for (auto& m : log.messages()) {
    logged |= m.first == 6 && m.second == "test heap is too small to contain a file header. No data can be recovered.";
  }
  EXPECT_TRUE(logged);
  store(heap, pattern(10, 1));
  close(heap);
}

TEST_F(RepairTest, ASecondCallerWhileTheOnlySegmentIsBusyGetsTooMany) {
  create(4096, 0, 0);  // one segment of 2,560 blocks
  bv_disk_heap* heap = open_writable();
  store(heap, pattern(10, 1));
  close(heap);
  heap = make();
  EXPECT_EQ(take_error(bv_disk_heap_open(heap, nullptr)), "");
  Seen seen;
  bv_disk_heap_repair* r = bv_disk_heap_repair_create(heap, remember, &seen, nullptr, nullptr);
  // Must be set before the first scan step, because the callback reads it to start the nested
  // scan.
  seen.repair = r;
  EXPECT_EQ(take_error(bv_disk_heap_repair_start(r, false, nullptr)), "");
  uint64_t scanned = 0, left = 0;
  bv_disk_heap_repair_progress(r, &scanned, &left);
  // The header counts as scanned from the start, so the two figures add up to the whole file.
  EXPECT_EQ(scanned, 124u);
  EXPECT_EQ(left, 2560u * 4096);
  bool too_many = false;
  // A step of 512 blocks needs five calls for the 2560-block segment. The callback runs inside one
  // of them, while the segment is still taken.
  while (!bv_disk_heap_repair_scan(r, 512, nullptr, &too_many)) {
  }
  EXPECT_EQ(seen.nested_too_many, 1);
  EXPECT_EQ(take_error(bv_disk_heap_repair_finish(r, nullptr)), "");
  bv_disk_heap_repair_destroy(r);
  close(heap);
}

TEST_F(RepairTest, FinishingBeforeTheScanEndsIsACancellation) {
  bv_disk_heap* heap = fresh();
  // Each list of 5000 bytes needs two blocks, so 40 lists fill 80 blocks, at least five segments
  // of 16. One step of four blocks cannot complete that scan.
  for (int i = 0; i < 40; ++i) store(heap, pattern(5000, i));
  close(heap);
  heap = reopen();
  ASSERT_TRUE(bv_disk_heap_is_writable(heap));
  // Without a callback every readable chain would be kept.
  bv_disk_heap_repair* r = bv_disk_heap_repair_create(heap, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(take_error(bv_disk_heap_repair_start(r, false, nullptr)), "");
  bool too_many = false;
  EXPECT_FALSE(bv_disk_heap_repair_scan(r, 4, nullptr, &too_many));
  Failure f = take_failure(bv_disk_heap_repair_finish(r, nullptr));
  EXPECT_EQ(f.code, 171);
  EXPECT_EQ(f.text, "Repair has been cancelled.");
  // A cancelled repair leaves the heap readable but not repaired, so it can still be closed
  // normally.
  EXPECT_TRUE(bv_disk_heap_is_readable(heap));
  bv_disk_heap_repair_destroy(r);
  EXPECT_EQ(take_error(bv_disk_heap_close(heap, nullptr)), "");
  bv_disk_heap_destroy(heap, nullptr);
  // The header stays invalid: the next open finds the repair undone.
  heap = make(4096, 16);
  EXPECT_EQ(take_failure(bv_disk_heap_open(heap, nullptr)).code, 121);
  Seen seen;
  Outcome o = repair(heap, &seen);
  EXPECT_EQ(o.result.text, "");
  // The cancelled run freed nothing: all 40 chains are still there for the second repair.
  EXPECT_EQ(seen.chains.size(), 40u);
  close(heap);
}

TEST_F(RepairTest, UnreadableBlocksAreZerosWhenToleratedAndFailTheRepairOtherwise) {
  bv_disk_heap* heap = fresh();
  std::vector<uint64_t> lists;
  for (int i = 0; i < 6; ++i) lists.push_back(store(heap, pattern(100, i)));
  close(heap);
  // Static because the replacement below is a lambda without captures, converted to a plain
  // function pointer, and can reach only variables of static storage.
  static uint64_t bad;
  bad = lists[2];
  // The override lasts until the end of the test, so both passes of the loop run with the same
  // unreadable block.
  ScopedOverride r(bv_os_file.pread, +[](int fd, void* b, size_t n, off_t o) -> ssize_t {
    // Fails every read whose range covers the bad address, so a read of several blocks fails as
    // well as one of that block alone.
    if (uint64_t(o) <= bad && bad < uint64_t(o) + n) {
      errno = EIO;
      return -1;
    }
    return ::pread(fd, b, n, o);
  });
  // The order matters: the failed repair leaves the header zeroed, and the tolerant pass then has
  // to recover from that state.
  for (bool tolerate : {false, true}) {
    SCOPED_TRACE(tolerate);
    heap = reopen();  // 121 after the failed repair
    Seen seen;
    LogCapture log;
    Outcome o = repair(heap, &seen, tolerate, log.log());
    if (!tolerate) {
      EXPECT_EQ(o.result.code, 132);
      EXPECT_TRUE(bv_disk_heap_is_readable(heap));
    } else {
      EXPECT_EQ(o.result.text, "");
      // One block is lost, not the whole range of a larger read that included it; the other five
      // lists survive.
      EXPECT_EQ(o.unreadable, 1u);
      EXPECT_EQ(seen.chains.size(), 5u);
      EXPECT_EQ(seen.chains.count(bad), 0u);
      bool logged = false;
      for (auto& m : log.messages()) {
        logged |= m.first == 6 &&
                  m.second.find("Disk heap repair encountered an error reading the block at disk address " +
                                std::to_string(bad) + " (4096 bytes).") == 0;
      }
      EXPECT_TRUE(logged);
    }
    EXPECT_EQ(take_error(bv_disk_heap_close(heap, nullptr)), "");
    bv_disk_heap_destroy(heap, nullptr);
  }
}

TEST_F(RepairTest, StatisticsAreLoggedAtTheEnd) {
  bv_disk_heap* heap = fresh();
  uint64_t a = store(heap, pattern(100, 1));
  uint64_t tail = a;
  // Each append moves tail to the new list, so the result is one chain of 1 + 3 = 4 lists rather
  // than three branches from a.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(100, 2).data(), 100)), "");
  }
  close(heap);
  heap = reopen();
  ASSERT_TRUE(bv_disk_heap_is_writable(heap));
  Seen seen;
  LogCapture log;
  Outcome o = repair(heap, &seen, false, log.log());
  EXPECT_EQ(o.result.text, "");
  std::vector<std::string> info;
  for (auto& m : log.messages()) {
    if (m.first == 4) info.push_back(m.second);
  }
  auto has = [&](const std::string& line) {
    // Compares whole lines, so the spacing of the report is checked along with its numbers.
    return std::find(info.begin(), info.end(), line) != info.end();
  };
  EXPECT_TRUE(has("       Total BLOBs recovered                  : 1"));
  EXPECT_TRUE(has("       Total subsequent data lists            : 3"));
  EXPECT_TRUE(has("       Total recovered block spans            : 4"));
  EXPECT_TRUE(has("       Bitmap run length (Bits)               : 81920"));
  // The lists lie in neighbouring blocks, so each link spans one block of 4096 bytes.
  EXPECT_TRUE(has("       Mean distance of linked address        : 4096"));
  // The chain of four is counted once, in the bucket for 4 to 7; the first and the open-ended last
  // bucket must still be printed with zero.
  EXPECT_TRUE(has("       Bucket  2 :        4 ->    7: 1"));
  EXPECT_TRUE(has("       Bucket  0 :                2: 0"));
  EXPECT_TRUE(has("       Bucket  9 :      512 ->  MAX: 0"));
  close(heap);
}

TEST_F(RepairTest, ScanRegionFindsInitialDataListsOnly) {
  bv_disk_heap* heap = fresh();
  uint64_t a = store(heap, pattern(100, 1));
  uint64_t tail = a;
  EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(100, 2).data(), 100)), "");
  uint64_t b = store(heap, pattern(9000, 3));
  // Taken while the heap is open, since the region scan works on the bare file and needs the end
  // passed in.
  uint64_t end = bv_disk_heap_file_size(heap);
  close(heap);
  bv_file_parallel* file = nullptr;
  ASSERT_EQ(take_error(bv_file_parallel_open(nullptr, &file, path().c_str(), FILE_RDONLY | FILE_BINARY)), "");
  std::vector<uint64_t> found;
  // 1000 blocks reach past the end of this small heap, so the scan also has to stop at end.
  EXPECT_EQ(take_error(bv_disk_heap_scan_region(file, nullptr, end, 124, 1000, 4096, false, nullptr, &found)), "");
  // The appended list is left out as a subsequent one, and b appears once although its 9000 bytes
  // need three blocks.
  EXPECT_EQ(found, (std::vector<uint64_t>{a, b}));
  // The scan appends to the vector, so earlier results have to be removed first.
  found.clear();
  EXPECT_EQ(take_error(bv_disk_heap_scan_region(file, nullptr, end, b, 1, 4096, false, nullptr, &found)), "");
  EXPECT_EQ(found, (std::vector<uint64_t>{b}));
  // end itself is already outside the allowed range [124, end).
  Failure f = take_failure(bv_disk_heap_scan_region(file, nullptr, end, end, 1, 4096, false, nullptr, &found));
  EXPECT_EQ(f.code, 161);
  EXPECT_EQ(f.text, "Bad scan start position during disk heap scan");
  EXPECT_EQ(take_error(bv_file_parallel_close(file)), "");
}

}  // namespace
