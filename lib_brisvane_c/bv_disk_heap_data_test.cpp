// Disk heap data lists: golden spans of stores, reads, appends, overwrites,
// deletes, array stores and start checks, and damaged data lists.
#include <cstring>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_disk_heap_test_util.h"
#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"

namespace {

using namespace heaptest;
using bv::low::ScopedOverride;

// Each test drives data list calls against a real heap file and checks three things: the bytes on
// disk, what a read returns, and the header's counters. Golden images and refused calls both rest
// on the block layout, so many payload sizes sit exactly at or one byte past a span's capacity.
// Tests that need several spans first punch holes in the free space with fragment, then store.
// kFirst is the 124-byte header plus the 100 blocks of 4,096 bytes allocated in a new heap: 124 +
// 409,600 = 409,724.
constexpr uint64_t kFirst = 409724;  // first free block of a new default heap

// Gives each test its own default heap file, already open for writing. The heap pointer is shared
// state: a test that closes or destroys the heap sets it to null or reopens it, because TearDown
// closes whatever non-null pointer it finds.
class DataListTest : public HeapFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up before the heap file is created and opened.
    HeapFixture::SetUp();
    create_default_copy();
    heap = open_writable();
  }
  void TearDown() override {
    if (heap != nullptr) close(heap);
  }
  // Reads the list at the address and expects success. It uses EXPECT rather than ASSERT because
  // gtest's fatal assertions return without a value and so cannot be used in a function that
  // returns Bytes. The address of the linked list is written only for callers that pass a pointer.
  Bytes read_ok(uint64_t address, uint64_t* linked = nullptr) {
    Bytes out;
    Failure f = read_list(heap, address, &out, linked);
    EXPECT_EQ(f.text, "");
    return out;
  }
  // Takes bytes from the file itself instead of through the heap's read calls, so layout checks do
  // not depend on the code under test to interpret them.
  Bytes disk(uint64_t at, size_t n) { return file_range(path(), at, n); }
  // Frees every other block of a run of one-block lists, so that the next
  // allocations come in one-block pieces.
  void fragment(int lists) {
    std::vector<uint64_t> at;
    // All lists are stored before the first delete, so a hole cannot be refilled by a later store
    // of this same loop. Ten bytes fit one block, so n lists take n blocks.
    for (int i = 0; i < lists; ++i) at.push_back(store(heap, pattern(10, 100 + i)));
    // Deletes positions 0, 2, 4 and so on. The odd lists stay and keep the holes from merging:
    // fragment(4) leaves two one-block holes, then the large free run behind the last list.
    for (int i = 0; i < lists; i += 2) EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, at[i])), "");
  }
  bv_disk_heap* heap = nullptr;
};

TEST_F(DataListTest, StoresOfZeroOneBlockAndTwoBlocksMatchTheLayout) {
  struct Case {
    size_t length;
    uint32_t blocks;
    size_t written;  // bytes up to the last record's end magic
  };
  // A first span has 72 bytes of headers, and each block adds 8 bytes of record magic, half before
  // and half after its data. One block thus holds 4096 - 72 - 8 = 4,016 bytes. Byte 4,017 needs a
  // second block, where 4 + 1 + 4 = 9 bytes are written.
  const Case cases[] = {{0, 1, 80}, {4016, 1, 4096}, {4017, 2, 4096 + 9}};
  uint64_t at = kFirst;
  // Running totals for the expected header. They start at 100 allocated blocks because those are
  // in use before any data list is stored, and they carry over since the cases share one heap.
  uint64_t allocated = 100, data_bytes = 0, slack = 0, lists = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes payload = pattern(c.length, uint32_t(c.length));
    uint64_t address = store(heap, payload);
    // Stores are expected back to back, so each address must equal the end of the previous list's
    // blocks.
    ASSERT_EQ(address, at);
    SpanFields f;
    f.blocks = c.blocks;
    f.data_length = uint32_t(c.length);
    f.list_md5 = c.length == 0 ? Bytes{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                       0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}
                               : ref_md5(payload);
    Bytes expected = span_image(f, payload);
    ASSERT_EQ(expected.size(), c.written);
    EXPECT_EQ(disk(address, c.written), expected);
    EXPECT_EQ(read_ok(address), payload);
    at += c.blocks * 4096ull;
    allocated += c.blocks;
    data_bytes += c.length;
    // Slack is everything in the allocated blocks that is not payload, headers and magic included:
    // an empty list adds 4,096 and a 4,016-byte list adds 80.
    slack += c.blocks * 4096ull - c.length;
    ++lists;
    HeaderFields h;
    // 124 header bytes plus 2,560 blocks of 4,096. Three small stores do not grow the file.
    h.file_size = 10485884;
    h.first_data_list = kFirst;
    h.current_free_list = 124;
    h.allocated = allocated;
    h.initial = lists;
    h.data_bytes = data_bytes;
    h.slack = slack;
    h.free_lists = 1;
    EXPECT_EQ(disk(0, 124), header_image(h));
    // The free list on disk already gave the blocks away.
    Bytes list = free_list_image(4096, 100, 0, {{at, uint32_t(2460 - (allocated - 100))}});
    // A single run is left, starting just after the newest list. A new heap has 2,560 - 100 =
    // 2,460 free blocks; after the second case 2 more are taken, leaving 2,458. Only the first
    // block of the image is compared.
    EXPECT_EQ(disk(124, 4096), Bytes(list.begin(), list.begin() + 4096));
  }
}

TEST_F(DataListTest, FragmentedFreeSpaceMakesChainedSpans) {
  fragment(12);  // one-block holes at the first six even positions
  Bytes payload = pattern(3 * 4096, 7);
  uint64_t address = store(heap, payload);
  EXPECT_EQ(read_ok(address), payload);
  // First span one block (4,016 bytes), then one-block later spans of
  // 4,060 bytes: 12,288 bytes need four spans.
  Bytes first = disk(address, 72);
  EXPECT_EQ(get_be32(first, 12), 1u);          // kind
  EXPECT_EQ(get_be32(first, 16), 4016u);       // data bytes
  EXPECT_EQ(get_be32(first, 20), 1u);          // block count
  EXPECT_EQ(get_be32(first, 28 + 8), 4u);      // span count
  EXPECT_EQ(get_be32(first, 28 + 12), 12288u); // data length
  // Follows the chain through the addresses on disk. The kind field counts up along it, 1 for the
  // first span and then 2, 3 and 4, and the last span's next address is 0.
  uint64_t next = get_be64(first, 4);
  for (uint32_t kind = 2; kind <= 4; ++kind) {
    Bytes later = disk(next, 28);
    EXPECT_EQ(get_be32(later, 12), kind);
    next = get_be64(later, 4);
  }
  EXPECT_EQ(next, 0u);
  bv_disk_heap_header h = header(heap);
  // Half of the 12 fragment lists survive with 10 bytes each. Holes and span overhead do not count
  // as data.
  EXPECT_EQ(h.data_bytes, 6 * 10u + 12288u);
}

TEST_F(DataListTest, AppendBuildsAChainAtItsTail) {
  uint64_t head = store(heap, pattern(100, 1));
  uint64_t tail = head;
  // The address is both input and output: it names the list to link from and comes back as the
  // newly stored list, so passing the same variable again extends the chain.
  EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(200, 2).data(), 200)), "");
  uint64_t second = tail;
  EXPECT_NE(second, head);
  EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(300, 3).data(), 300)), "");
  uint64_t linked = 0;
  EXPECT_EQ(read_ok(head, &linked), pattern(100, 1));
  EXPECT_EQ(linked, second);
  EXPECT_EQ(read_ok(second, &linked), pattern(200, 2));
  EXPECT_EQ(linked, tail);
  EXPECT_EQ(read_ok(tail, &linked), pattern(300, 3));
  EXPECT_EQ(linked, 0u);
  bv_disk_heap_header h = header(heap);
  // Only the head counts as initial; each list reached by a link counts as subsequent.
  EXPECT_EQ(h.initial_data_lists, 1u);
  EXPECT_EQ(h.subsequent_data_lists, 2u);
  // A list that already links stores nothing.
  uint64_t again = head;
  Failure f = take_failure(bv_disk_heap_append(heap, nullptr, &again, pattern(5, 4).data(), 5));
  EXPECT_EQ(f.code, 161);
  EXPECT_EQ(f.text, "Datalist already has linked data_list.");
  // A refused append must leave the caller's address alone and give back any blocks, so a retry
  // starts from the same state.
  EXPECT_EQ(again, head);
  EXPECT_EQ(header(heap).allocated_blocks, h.allocated_blocks);
  // An address that starts no data list.
  again = head + 4096 * 50;
  f = take_failure(bv_disk_heap_append(heap, nullptr, &again, pattern(5, 4).data(), 5));
  EXPECT_EQ(f.code, 161);
}

TEST_F(DataListTest, ChainDeleteRemovesTheWholeChainFromItsHead) {
  uint64_t head = store(heap, pattern(100, 1));
  uint64_t tail = head;
  EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(9000, 2).data(), 9000)), "");
  uint64_t second = tail;
  EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(300, 3).data(), 300)), "");
  // Preset to true so that the EXPECT_FALSE below proves the failing call wrote the flag.
  bool initial_deleted = true;
  // A chain can only be deleted from its initial list. Starting at the second list would leave the
  // head linking to freed blocks, so the call is refused and the list stays readable.
  Failure f = take_failure(bv_disk_heap_delete_chain(heap, nullptr, second, &initial_deleted));
  EXPECT_EQ(f.code, 161);
  EXPECT_EQ(f.text, "Internal reference #94800BC9. Invalid incremental delete disk_address");
  EXPECT_FALSE(initial_deleted);
  EXPECT_EQ(read_ok(second), pattern(9000, 2));
  EXPECT_EQ(take_error(bv_disk_heap_delete_chain(heap, nullptr, head, &initial_deleted)), "");
  EXPECT_TRUE(initial_deleted);
  bv_disk_heap_header h = header(heap);
  EXPECT_EQ(h.initial_data_lists, 0u);
  EXPECT_EQ(h.subsequent_data_lists, 0u);
  EXPECT_EQ(h.data_bytes, 0u);
  EXPECT_EQ(h.slack_bytes, 0u);
  // Back to the count of a new heap: the chain's 1 + 3 + 1 blocks are all returned.
  EXPECT_EQ(h.allocated_blocks, 100u);
  EXPECT_EQ(h.first_data_list, 0u);
  Bytes out;
  EXPECT_EQ(read_list(heap, head, &out).code, 122);
  // All blocks are one free run again.
  ASSERT_EQ(heap->free_list->runs.size(), 1u);
  EXPECT_EQ(heap->free_list->runs[0].blocks, 2460u);
}

TEST_F(DataListTest, DeletingTheFirstDataListClearsItUntilTheNextStore) {
  uint64_t a = store(heap, pattern(10, 1));
  uint64_t b = store(heap, pattern(10, 2));
  EXPECT_EQ(header(heap).first_data_list, a);
  EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, a)), "");
  // The field is cleared, not moved on to b, although b is still stored. Reading the first list
  // therefore fails until another store sets the field.
  EXPECT_EQ(header(heap).first_data_list, 0u);
  uint8_t* bytes = nullptr;
  uint64_t length = 0;
  Failure f = take_failure(bv_disk_heap_read_first(heap, nullptr, &bytes, &length));
  EXPECT_EQ(f.code, 161);
  EXPECT_EQ(f.text, "First block not set in disk_heap.");
  EXPECT_EQ(disk(a, 4096), Bytes(4096, 0));  // zeroed by the delete
  uint64_t c = store(heap, pattern(10, 3));
  EXPECT_EQ(header(heap).first_data_list, c);
  EXPECT_EQ(take_error(bv_disk_heap_read_first(heap, nullptr, &bytes, &length)), "");
  EXPECT_EQ(Bytes(bytes, bytes + length), pattern(10, 3));
  mem_free(bytes);
  EXPECT_EQ(read_ok(b), pattern(10, 2));
}

TEST_F(DataListTest, DeleteRefusesAnAddressThatStartsNoDataList) {
  fragment(4);
  uint64_t a = store(heap, pattern(9000, 1));  // spans of one block
  // Offset 4 of the first span's header holds the address of the second span, a real span that
  // lacks a data list header.
  uint64_t later = get_be64(disk(a, 12), 4);
  uint64_t allocated = header(heap).allocated_blocks;
  Failure f = take_failure(bv_disk_heap_delete(heap, nullptr, later));
  EXPECT_EQ(f.code, 161);
  EXPECT_EQ(f.text, "Internal reference #15E80E66. No data_list information found in first block_span");
  EXPECT_EQ(header(heap).allocated_blocks, allocated);
  EXPECT_EQ(read_ok(a), pattern(9000, 1));
}

TEST_F(DataListTest, OverwriteKeepsTheAddress) {
  struct Case {
    const char* name;
    size_t before;
    size_t after;
    bool keep_link;
    int64_t blocks;  // change of allocated blocks
  };
  // 5,000 bytes: one span of 2 blocks; 30,000 bytes: 2 reused blocks
  // (8,104 bytes) and 6 new ones for 21,896 bytes in a later span.
  const Case cases[] = {
      {"same size", 5000, 5000, true, 0},
      {"smaller, same blocks", 5000, 4100, true, 0},
      {"larger: new spans", 5000, 30000, false, 6},
      {"to nothing", 10, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t a = store(heap, pattern(c.before, 1));
    uint64_t tail = a;
    EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(10, 9).data(), 10)), "");
    bv_disk_heap_header h = header(heap);
    Bytes now = pattern(c.after, 2);
    EXPECT_EQ(take_error(bv_disk_heap_overwrite(heap, nullptr, a, now.data(), now.size(), c.keep_link)), "");
    uint64_t linked = 1;
    EXPECT_EQ(read_ok(a, &linked), now);
    // Without keep_link the overwritten list ends at itself. The old tail still exists on disk,
    // which is why it is deleted separately below.
    EXPECT_EQ(linked, c.keep_link ? tail : 0);
    bv_disk_heap_header g = header(heap);
    EXPECT_EQ(g.data_bytes, h.data_bytes - c.before + c.after);
    EXPECT_EQ(g.initial_data_lists, h.initial_data_lists);
    // Both counts are unsigned, so they are converted before subtracting; otherwise a drop in
    // blocks would wrap to a huge number.
    EXPECT_EQ(int64_t(g.allocated_blocks) - int64_t(h.allocated_blocks), c.blocks);
    EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, tail)), "");
    EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, a)), "");
  }
  // A list in three one-block spans shrunk into its first span: the two
  // later spans are freed.
  fragment(4);
  uint64_t a = store(heap, pattern(9000, 3));
  bv_disk_heap_header h = header(heap);
  // 4,000 bytes fit in the 4,016 of the first span. The 9,000 bytes before were laid out as 4,016
  // + 4,060 + 924.
  Bytes now = pattern(4000, 4);
  EXPECT_EQ(take_error(bv_disk_heap_overwrite(heap, nullptr, a, now.data(), now.size(), false)), "");
  EXPECT_EQ(read_ok(a), now);
  EXPECT_EQ(h.allocated_blocks - header(heap).allocated_blocks, 2u);
  EXPECT_EQ(get_be32(disk(a, 72), 28 + 8), 1u);
}

TEST_F(DataListTest, ARefusedOverwriteLeavesTheOldBytes) {
  // Five blocks in one span: fewer bytes than reach its last block cannot
  // be laid out in it.
  Bytes old = pattern(20000, 1);
  uint64_t a = store(heap, old);
  Bytes little = pattern(100, 2);
  // Four blocks hold 16,280 bytes in a first span, so the five-block span needs at least 16,281
  // bytes to reach its last block; 100 are far too few.
  Failure f = take_failure(bv_disk_heap_overwrite(heap, nullptr, a, little.data(), little.size(), true));
  EXPECT_EQ(f.code, 161);
  EXPECT_EQ(f.text, "Internal reference #886BABF5. Too little data during overwrite");
  EXPECT_EQ(read_ok(a), old);
  // Spans of 1, 1 and 3 blocks: bytes that fill the first two spans but
  // not the third's last block are refused before anything is written.
  fragment(4);
  // A later span's first block holds 4,060 bytes and its next 4,088, together 8,148. The remainder
  // of 8,149 is thus the smallest that needs a third block.
  Bytes chained = pattern(4016 + 4060 + 8149, 3);
  uint64_t b = store(heap, chained);
  Bytes short_third = pattern(4016 + 4060 + 100, 4);
  f = take_failure(bv_disk_heap_overwrite(heap, nullptr, b, short_third.data(), short_third.size(), true));
  EXPECT_EQ(f.code, 161);
  EXPECT_EQ(f.text, "Internal reference #A899B982. Too little data during overwrite");
  // An intact read shows that the refusal came before the first two spans were touched, even
  // though the new bytes would have filled them.
  EXPECT_EQ(read_ok(b), chained);
  Bytes same_size = pattern(chained.size(), 5);
  EXPECT_EQ(take_error(bv_disk_heap_overwrite(heap, nullptr, b, same_size.data(), same_size.size(), true)), "");
  EXPECT_EQ(read_ok(b), same_size);
}

TEST_F(DataListTest, OverwriteFirstRewritesTheHeapsFirstDataList) {
  uint64_t a = store(heap, pattern(10, 1));
  Bytes now = pattern(20, 2);
  EXPECT_EQ(take_error(bv_disk_heap_overwrite_first(heap, nullptr, now.data(), now.size())), "");
  EXPECT_EQ(read_ok(a), now);
}

TEST_F(DataListTest, ArrayStoresOneChainOfPreallocatedLists) {
  std::vector<Bytes> strings = {pattern(100, 1), pattern(9000, 2), pattern(0, 3), pattern(5000, 4)};
  std::vector<block_t> blocks;
  // An empty string is passed as a null pointer with length 0, which the array store must accept
  // and still give a list of its own.
  for (Bytes& s : strings) blocks.push_back({s.empty() ? nullptr : s.data(), s.size()});
  std::vector<uint64_t> addresses(strings.size());
  EXPECT_EQ(take_error(bv_disk_heap_store_array(heap, nullptr, blocks.data(), blocks.size(), addresses.data(),
                                                addresses.size())),
            "");
  // Walks the chain by the links read from disk and compares each step with the returned address,
  // so order, links and payloads are checked together. The last link must be 0.
  uint64_t at = addresses[0];
  for (size_t i = 0; i < strings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at, addresses[i]);
    uint64_t linked = 0;
    EXPECT_EQ(read_ok(at, &linked), strings[i]);
    at = linked;
  }
  EXPECT_EQ(at, 0u);
  bv_disk_heap_header h = header(heap);
  EXPECT_EQ(h.initial_data_lists, 1u);
  EXPECT_EQ(h.subsequent_data_lists, 3u);
  // The last string was stored first, at the lowest address; nothing of
  // the preallocation was left over.
  EXPECT_EQ(addresses[3], kFirst);
  // Blocks in storing order, last string first: 5,000 bytes take 2, 9,000 take 3, and the empty
  // and 100-byte strings take 1 each. Storing back to front means that the address to link to is
  // already known.
  EXPECT_EQ(h.allocated_blocks, 100u + 2 + 3 + 1 + 1);
  bv_disk_heap_stats* s = bv_disk_heap_statistics(heap);
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_ARRAY_STORES), 1u);
  // Compared as signed numbers because the second list can lie below the first, which makes the
  // distance negative.
  EXPECT_EQ(int64_t(bv_disk_heap_stats_get(s, BV_DH_ARRAY_SECOND_DISTANCE)),
            int64_t(addresses[1]) - int64_t(addresses[0]));

  Bytes one = pattern(10, 5);
  block_t single = {one.data(), one.size()};
  uint64_t address = 0;
  EXPECT_EQ(take_error(bv_disk_heap_store_array(heap, nullptr, &single, 1, &address, 1)), "");
  uint64_t linked = 1;
  EXPECT_EQ(read_ok(address, &linked), one);
  EXPECT_EQ(linked, 0u);
  EXPECT_EQ(bv_disk_heap_stats_get(s, BV_DH_ARRAY_STORES), 2u);
  // An array of one has no second list, so the distance keeps the value of the earlier call while
  // the store count goes up.
  EXPECT_EQ(int64_t(bv_disk_heap_stats_get(s, BV_DH_ARRAY_SECOND_DISTANCE)),
            int64_t(addresses[1]) - int64_t(addresses[0]));
}

TEST_F(DataListTest, AFailedArrayStoreRollsBackTheListItWasStoring) {
  std::vector<Bytes> strings = {pattern(100, 1), pattern(9000, 2), pattern(50, 3)};
  std::vector<block_t> blocks;
  for (Bytes& s : strings) blocks.push_back({s.data(), s.size()});
  std::vector<uint64_t> addresses(strings.size(), 0);
  bv_disk_heap_header before = header(heap);
  // Writes of the array store: the preallocation's free list, then for
  // S[2] its span and the header, then for S[1] its span. The fifth write
  // (the header after S[1]) fails.
  static int writes;
  writes = 0;
  {
    ScopedOverride w(bv_os_file.write, +[](int fd, const void* b, size_t n) -> ssize_t {
      // Only the fifth write fails. Later ones go through, so the rollback can still write its
      // changes to the file.
      if (++writes == 5) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, b, n);
    });
    Failure f = take_failure(bv_disk_heap_store_array(heap, nullptr, blocks.data(), blocks.size(), addresses.data(),
                                                      addresses.size()));
    EXPECT_EQ(f.code, 181);
  }
  // S[2] stays stored; S[1] was rolled back.
  EXPECT_NE(addresses[2], 0u);
  // The address of the rolled-back list has already been filled in, so after a failure a non-zero
  // entry does not mean that the list exists; the read below returns 122.
  EXPECT_NE(addresses[1], 0u);
  EXPECT_EQ(read_ok(addresses[2]), strings[2]);
  Bytes out;
  EXPECT_EQ(read_list(heap, addresses[1], &out).code, 122);
  // The unused preallocation went back to the free space.
  bv_disk_heap_header h = header(heap);
  // Only the one block of S[2] remains. It counts as subsequent because it was stored as the
  // target of a link, so the heap now holds a subsequent list and no initial one.
  EXPECT_EQ(h.allocated_blocks, before.allocated_blocks + 1);
  EXPECT_EQ(h.subsequent_data_lists, 1u);
  EXPECT_EQ(h.initial_data_lists, 0u);
}

TEST_F(DataListTest, DamagedDataListsAre122AndReturnNothing) {
  fragment(4);
  uint64_t a = store(heap, pattern(9000, 1));  // three one-block spans
  Bytes first = disk(a, 4096);
  uint64_t second = get_be64(first, 4);
  uint64_t third = get_be64(disk(second, 28), 4);
  // The addresses are collected first, then the heap is closed, so that the patches below change a
  // file no open heap is working on.
  close(heap);
  heap = nullptr;
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string text;
  };
  auto put64 = [&](uint64_t at, uint64_t v) {
    Bytes b(8);
    put_be64(b, 0, v);
    patch_file(path(), at, b);
  };
  auto put32 = [&](uint64_t at, uint32_t v) {
    Bytes b(4);
    put_be32(b, 0, v);
    patch_file(path(), at, b);
  };
  const std::string at = std::to_string(a);
  // Each case damages one aspect and names the exact error. Offsets follow the layout: 4 next
  // address, 12 kind, 16 data bytes, 28 + 8 span count, 28 + 12 data length. The list has three
  // spans, so a count of 2 is exceeded at the third.
  const Case cases[] = {
      {"payload byte", [&] { patch_file(path(), a + 100, {uint8_t(first[100] ^ 1)}); },
       "Disk heap discovered user data with an incorrect checksum."},
      {"length past the file", [&] { put32(a + 28 + 12, 0xFFFFFFF0); }, "Invalid data_list header at " + at + "."},
      {"span count 0", [&] { put32(a + 28 + 8, 0); }, "Invalid data_list header at " + at + "."},
      {"more spans than counted", [&] { put32(a + 28 + 8, 2); }, "Data list at " + at + " has more than 2 block spans."},
      {"zero-byte spans in a loop", [&] {
         // The third span becomes empty and points back at the second.
         put32(third + 16, 0);
         put64(third + 4, second);
         put32(third + 28, 0x3F918E56);
         put32(third + 32, 0x701CAE0F);
       }, "Data list at " + at + " has more than 3 block spans."},
      {"record magic", [&] { put32(second + 28, 0); }, "Invalid disk_block at " + std::to_string(second) + "."},
      {"header in a later span", [&] { put32(second + 12, 1); }, "Invalid data_list header at " + std::to_string(second) + "."},
      {"span data beyond the length", [&] { put32(a + 28 + 12, 4016); }, "Internal reference #7F74B0E8. Too much data retrieved for data-list"},
  };
  const std::string fresh = dir / "fresh.dat";
  std::filesystem::copy_file(path(), fresh);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the undamaged copy; otherwise the damage of earlier cases would pile
    // up and hide which check answered.
    std::filesystem::copy_file(fresh, path(), std::filesystem::copy_options::overwrite_existing);
    c.damage();
    heap = open_writable();
    // The pointer and the length start with non-zero markers, so the checks below prove that a
    // failed read clears both outputs.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
    uint64_t length = 7;
    Failure f = take_failure(bv_disk_heap_read(heap, nullptr, a, &bytes, &length));
    EXPECT_EQ(f.code, 122);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0u);
    close(heap);
    heap = nullptr;
  }
  // Leaves an undamaged, open heap for TearDown to close.
  std::filesystem::copy_file(fresh, path(), std::filesystem::copy_options::overwrite_existing);
  heap = open_writable();
}

TEST_F(DataListTest, ReadsAttachWhatTheyReadToAQuarantineEvent) {
  fragment(2);
  Bytes payload = pattern(6000, 1);  // a one-block first span and a later span
  uint64_t a = store(heap, payload);
  bv_quarantine* manager = nullptr;
  ASSERT_EQ(take_error(bv_quarantine_create(nullptr, (dir / "q").c_str(), 1 << 20, -1, &manager)), "");
  bv_quarantine_event* event = nullptr;
  ASSERT_EQ(take_error(bv_quarantine_event_create(manager, nullptr, "heap read", &event)), "");
  // Copied into a string because the event is destroyed before the directory is used.
  std::string where = bv_quarantine_event_get_directory(event);
  uint8_t* bytes = nullptr;
  uint64_t length = 0, linked = 0;
  EXPECT_EQ(take_error(bv_disk_heap_read_linked(heap, nullptr, a, &bytes, &length, &linked, event)), "");
  EXPECT_EQ(Bytes(bytes, bytes + length), payload);
  mem_free(bytes);
  bv_quarantine_event_destroy(event, nullptr, nullptr);
  // One item per file read: the first span's block, then the later span.
  EXPECT_EQ(file_bytes(where + "00-attach.dat"), disk(a, 4096));
  char caption[256];
  std::snprintf(caption, sizeof caption,
                "Disk heap:            'test heap'.\nAddress:               0x%016lX\n"
                "Requested Read Length: 0x%016X\nActual Read Length:    0x%016lX\n",
                static_cast<unsigned long>(a), 4096u, 4096ul);
  EXPECT_NE(read_text(where + "00-attach.txt").find(caption), std::string::npos) << read_text(where + "00-attach.txt");
  EXPECT_TRUE(std::filesystem::exists(where + "01-attach.dat"));
  bv_quarantine_destroy(manager);
}

TEST_F(DataListTest, DataListsReadFromAReadableHeap) {
  uint64_t a = store(heap, pattern(5000, 1));
  close(heap);
  patch_file(path(), 40, {0xFF});  // header digest
  heap = make();
  // Opening reports the damaged header with 121, yet the heap stays readable: reads and start
  // checks work in that state.
  EXPECT_EQ(take_failure(bv_disk_heap_open(heap, nullptr)).code, 121);
  ASSERT_TRUE(bv_disk_heap_is_readable(heap));
  EXPECT_EQ(read_ok(a), pattern(5000, 1));
  EXPECT_EQ(take_error(bv_disk_heap_verify_start(heap, nullptr, a)), "");
  bv_disk_heap_destroy(heap, nullptr);
  // The heap was destroyed here, so TearDown must not close it.
  heap = nullptr;
}

TEST_F(DataListTest, VerifyStartChecksTheHeaders) {
  fragment(4);
  uint64_t a = store(heap, pattern(9000, 1));
  uint64_t tail = a;
  EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, pattern(9, 1).data(), 9)), "");
  uint64_t later = get_be64(disk(a, 12), 4);
  EXPECT_EQ(take_error(bv_disk_heap_verify_start(heap, nullptr, a)), "");
  // An appended list carries its own data list header, so it is a valid start too, unlike a later
  // span of the same list.
  EXPECT_EQ(take_error(bv_disk_heap_verify_start(heap, nullptr, tail)), "");
  struct Case {
    uint64_t address;
    int32_t code;
    std::string text;
  };
  // The three refusals in turn: a real span that is not the first, an address off the block
  // boundary (124 plus a multiple of 4,096), and an aligned address in free space, 1,000 blocks
  // in, where no span was written.
  const Case cases[] = {
      {later, 161, "Not first block span."},
      {a + 1, 161, "Invalid block span address " + std::to_string(a + 1) + "."},
      {kFirst + 4096 * 1000, 161, "Invalid block_span header at " + std::to_string(kFirst + 4096 * 1000) + "."},
  };
  for (const Case& c : cases) {
    Failure f = take_failure(bv_disk_heap_verify_start(heap, nullptr, c.address));
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.text);
  }
}

TEST_F(DataListTest, WritingOutsideTheWritableStateStopsTheProcess) {
  close(heap);
  // Created but never opened, so the heap is not in the writable state. Calling store or delete
  // then counts as a caller's mistake and asserts instead of returning an error.
  heap = make();
  AssertTrap trap;
  uint64_t address = 0;
  EXPECT_BV_ASSERT((void)bv_disk_heap_store(heap, nullptr, "x", 1, 0, &address), "Not writable for store.");
  EXPECT_BV_ASSERT((void)bv_disk_heap_delete(heap, nullptr, 124), "Not writable for delete.");
  bv_disk_heap_destroy(heap, nullptr);
  heap = nullptr;
}

}  // namespace
