// Disk heap from several threads (also run under ThreadSanitizer): a repair
// scanned by four threads gives the file one thread gives, and buffered
// reads run beside a writer that rewrites what the buffers hold.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_disk_heap_repair.h"
#include "lib_brisvane_c/bv_disk_heap_test_util.h"

namespace {

using namespace heaptest;

// Gathers what the repair reports. The set ignores order, so the result of four workers can be
// compared with that of one.
struct Chains {
  std::mutex lock;
  std::set<std::pair<uint64_t, uint64_t>> seen;  // (address, linked)
};

// Owner callback of the repair. It may run on several workers at once, so the lock covers the
// insertion into the shared set. A pair is recorded before the give-up decision, so lists that are
// given up are in the set as well.
error_stack* note_chain(void* context, bool* keep, const uint8_t* bytes, uint64_t length, uint64_t address,
                        uint64_t linked, bv_disk_heap*, bv_log*) {
  auto* chains = static_cast<Chains*>(context);
  std::lock_guard<std::mutex> held(chains->lock);
  chains->seen.insert({address, linked});
  // Lists whose bytes start with 0 are given up by the owner.
  if (length > 0 && bytes[0] == 0) *keep = false;
  return nullptr;
}

class HeapThreadTest : public HeapFixture {
 protected:
  void repair_with(const std::string& file, int threads, Chains* chains) {
    bv_disk_heap* heap = bv_disk_heap_new(file.c_str(), "threads", nullptr, 512, 16, 0);
    // The caller has zeroed the file's header, so the outcome of opening is not asserted; the
    // repair has to work from the blocks.
    errstack_discard(bv_disk_heap_open(heap, nullptr));
    bv_disk_heap_repair* r = bv_disk_heap_repair_create(heap, note_chain, chains, nullptr, nullptr);
    ASSERT_EQ(take_error(bv_disk_heap_repair_start(r, false, nullptr)), "");
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([r] {
        bool too_many = false;
        // A false result means there is more to do, so each worker calls again until it sees true.
        // When too_many is set, it yields to let the other workers get on.
        while (!bv_disk_heap_repair_scan(r, 8, nullptr, &too_many)) {
          if (too_many) std::this_thread::yield();
        }
      });
    }
    // All workers must be done with r before it is finished and destroyed.
    for (auto& w : workers) w.join();
    EXPECT_EQ(take_error(bv_disk_heap_repair_finish(r, nullptr)), "");
    bv_disk_heap_repair_destroy(r);
    EXPECT_EQ(take_error(bv_disk_heap_close(heap, nullptr)), "");
    bv_disk_heap_destroy(heap, nullptr);
  }
};

TEST_F(HeapThreadTest, RepairOnFourThreadsEqualsOneThread) {
  create(512, 16, 0);
  bv_disk_heap* heap = open_writable(512, 16);
  std::vector<uint64_t> heads;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 100 to 3099 bytes: i = 80 gives 3060, i = 82 wraps round to 134. With
    // 512-byte blocks this mixes short lists with ones of several blocks.
    Bytes b = pattern(size_t(100 + (i * 37) % 3000), uint32_t(i));
    // Every tenth list starts with 0, which makes note_chain give it up; the others are forced to
    // 1 so that the pattern cannot do so by chance.
    b[0] = i % 10 == 0 ? 0 : 1;
    uint64_t at = store(heap, b);
    if (i % 3 == 0) {
      uint64_t tail = at;
      Bytes sub = pattern(700, uint32_t(i) + 1000);
      EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, sub.data(), sub.size())), "");
    }
    // Multiples of 7 are deleted, 43 of the 300 lists; i = 21 is both appended to and deleted.
    if (i % 7 == 0) {
      EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, at)), "");
    }
  }
  close(heap);
  // Wipes the whole 124-byte header. The copy is taken after this damage and before either repair,
  // so both runs start from equal bytes.
  patch_file(path(), 0, Bytes(124, 0));
  const std::string copy = dir / "copy.dat";
  std::filesystem::copy_file(path(), copy);

  Chains one, four;
  repair_with(path(), 1, &one);
  repair_with(copy, 4, &four);
  EXPECT_EQ(one.seen, four.seen);
  // Two equal but nearly empty sets would also compare equal; this bound rules that out.
  EXPECT_GT(one.seen.size(), 200u);
  EXPECT_EQ(file_bytes(path()), file_bytes(copy));
}

TEST_F(HeapThreadTest, BufferedReadsBesideAWriterThatRewritesThem) {
  create(4096, 0, 0);
  bv_disk_heap* heap = open_writable();
  // Both versions have the same length, so each overwrite replaces the list with one of equal
  // size.
  const Bytes versions[2] = {pattern(9000, 1), pattern(9000, 2)};
  const Bytes steady = pattern(5000, 3);
  uint64_t moving = store(heap, versions[0]);
  uint64_t fixed = store(heap, steady);
  // Buffers over both lists' first blocks, and one over the middle of the
  // moving list.
  Bytes first(4096), middle(4096), other(4096);
  // The buffers are local arrays lent to the heap, so they are detached below before they go out
  // of scope.
  EXPECT_EQ(take_error(bv_disk_heap_attach_buffer(heap, nullptr, moving, first.size(), first.data())), "");
  EXPECT_EQ(take_error(bv_disk_heap_attach_buffer(heap, nullptr, moving + 4096, middle.size(), middle.data())), "");
  EXPECT_EQ(take_error(bv_disk_heap_attach_buffer(heap, nullptr, fixed, other.size(), other.data())), "");

  std::atomic<bool> stop{false};
  std::atomic<int> whole{0}, torn{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Bytes out;
        Failure f = read_list(heap, moving, &out);
        if (f.code == 0) {
          if (out == versions[0] || out == versions[1]) {
            ++whole;
          } else {
            ++wrong;
          }
        } else if (f.code == 122) {
          ++torn;  // caught mid-rewrite: the digest does not match
        } else {
          ++wrong;
        }
        // Nobody writes this list, so neither an error nor other bytes are acceptable, even while
        // its neighbour changes.
        if (read_list(heap, fixed, &out).code != 0 || out != steady) ++wrong;
      }
    });
  }
  // Starts with versions[1], which differs from what was stored, and ends at i = 200 with
  // versions[0], the value checked after the loop.
  for (int i = 1; i <= 200; ++i) {
    const Bytes& now = versions[i % 2];
    EXPECT_EQ(take_error(bv_disk_heap_overwrite(heap, nullptr, moving, now.data(), now.size(), false)), "");
  }
  stop = true;
  // The counters are final and the heap is quiet only once the readers have been joined.
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(whole.load(), 0);
  Bytes out;
  EXPECT_EQ(read_list(heap, moving, &out).text, "");
  EXPECT_EQ(out, versions[0]);
  uint64_t reads = 0;
  EXPECT_EQ(take_error(bv_disk_heap_detach_buffer(heap, first.data(), &reads, nullptr)), "");
  // A count of zero would mean that the first buffer took no part and the test proved nothing
  // about buffered reads.
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(take_error(bv_disk_heap_detach_buffer(heap, middle.data(), nullptr, nullptr)), "");
  EXPECT_EQ(take_error(bv_disk_heap_detach_buffer(heap, other.data(), nullptr, nullptr)), "");
  close(heap);
}

}  // namespace
