// Crash tests of the disk heap and disk bitmaps: every write, truncate and
// sync of an operation is cut in turn (dropped, and torn to 512 bytes), and
// the files are checked as a restart would find them:
//   - the heap opens writable, or readable with 121 and then a repair makes
//     it writable;
//   - every data list stored before the operation reads whole;
//   - the list under the operation reads whole (old or new bytes) or not at
//     all: never as other bytes;
//   - no free run on disk overlaps a readable data list or a free list;
//   - the heap stores and reads again.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <unistd.h>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_disk_bitmap.h"
#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_disk_heap_repair.h"
#include "lib_brisvane_c/bv_disk_heap_test_util.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/low/os.h"
#include "tests/crash_harness.h"

namespace {

using namespace heaptest;
using bv::low::ScopedOverride;

// Blocks of 1 KiB so that a torn write (512 bytes) cuts a block; growth of
// 8 blocks; free lists of one block (78 runs).
constexpr uint32_t kBs = 1024;
constexpr uint32_t kGrowth = 8;
constexpr uint32_t kListBlocks = 1;

class HeapCrashTest : public HeapFixture {
 protected:
  bv_disk_heap* open_heap() { return make(kBs, kGrowth, list_blocks_); }

  // Builds the file once with build(), then restores it for every run.
  void prepare_with(const std::function<void(bv_disk_heap*)>& build) {
    if (image_.empty()) {
      create(kBs, kGrowth, list_blocks_);
      bv_disk_heap* heap = open_heap();
      EXPECT_EQ(take_error(bv_disk_heap_open(heap, nullptr)), "");
      build(heap);
      close(heap);
      image_ = file_bytes(path());
    }
    write_file_bytes(path(), image_);
  }

  // Runs op on the prepared heap; errors of cut runs are expected.
  void operate(const std::function<void(bv_disk_heap*)>& op) {
    bv_disk_heap* heap = open_heap();
    errstack_discard(bv_disk_heap_open(heap, nullptr));
    if (bv_disk_heap_is_writable(heap)) op(heap);
    errstack_discard(bv_disk_heap_close(heap, nullptr));
    bv_disk_heap_destroy(heap, nullptr);
  }

  struct May {
    uint64_t address;
    std::vector<Bytes> versions;  // none: it must not read at all
  };

  // The checks of the file header comment. must: lists that read whole;
  // may: lists that read as one of their versions or fail.
  void check_heap(const vvtest::CrashCut* cut, const std::map<uint64_t, Bytes>& must, const std::vector<May>& may) {
    SCOPED_TRACE(cut == nullptr ? std::string("whole run")
                                : "cut at " + std::to_string(cut->point) + (cut->torn ? " torn" : " dropped"));
    bv_disk_heap* heap = open_heap();
    Failure opened = take_failure(bv_disk_heap_open(heap, nullptr));
    if (opened.code != 0) {
      EXPECT_EQ(opened.code, 121) << opened.text;
      ASSERT_TRUE(bv_disk_heap_is_readable(heap));
      EXPECT_NE(cut, nullptr) << "the whole run must leave a sound heap";
      ++repairs;
      bv_disk_heap_repair* r = bv_disk_heap_repair_create(heap, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(take_error(bv_disk_heap_repair_start(r, false, nullptr)), "");
      bool too_many = false;
      while (!bv_disk_heap_repair_scan(r, 16, nullptr, &too_many)) {
      }
      EXPECT_EQ(take_error(bv_disk_heap_repair_finish(r, nullptr)), "");
      bv_disk_heap_repair_destroy(r);
    }
    ASSERT_TRUE(bv_disk_heap_is_writable(heap));
    std::vector<uint64_t> readable;
    for (auto& [address, bytes] : must) {
      Bytes out;
      Failure f = read_list(heap, address, &out);
      EXPECT_EQ(f.text, "") << address;
      EXPECT_EQ(out, bytes) << address;
      readable.push_back(address);
    }
    for (const May& m : may) {
      if (m.address == 0) continue;
      Bytes out;
      Failure f = read_list(heap, m.address, &out);
      if (f.code == 0) {
        EXPECT_NE(std::find(m.versions.begin(), m.versions.end(), out), m.versions.end())
            << "other bytes at " << m.address;
        readable.push_back(m.address);
        ++may_whole;
      } else {
        EXPECT_TRUE(f.code == 122 || f.code == 161) << f.text;
        ++may_gone;
      }
    }
    expect_free_space_off(heap, readable);
    // The heap goes on working without touching what it holds.
    uint64_t fresh = store(heap, pattern(3000, 99));
    Bytes out;
    EXPECT_EQ(read_list(heap, fresh, &out).text, "");
    EXPECT_EQ(out, pattern(3000, 99));
    for (auto& [address, bytes] : must) {
      EXPECT_EQ(read_list(heap, address, &out).text, "");
      EXPECT_EQ(out, bytes);
    }
    close(heap);
  }

  // Stores lists 0..n-1 of the given sizes and remembers them.
  void store_all(bv_disk_heap* heap, const std::vector<size_t>& sizes, uint32_t seed) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      Bytes b = pattern(sizes[i], seed + uint32_t(i));
      stored[store(heap, b)] = b;
    }
  }

  uint32_t list_blocks_ = kListBlocks;
  Bytes image_;
  std::map<uint64_t, Bytes> stored;
  int repairs = 0;
  int may_whole = 0;
  int may_gone = 0;
};

TEST_F(HeapCrashTest, Store) {
  vvtest::CrashScenario s;
  uint64_t added = 0;
  const Bytes bytes = pattern(5000, 7);  // a first span and a later one in fragmented space
  s.prepare = [&] {
    prepare_with([&](bv_disk_heap* heap) {
      store_all(heap, {100, 100, 100, 2000, 100}, 1);
      EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, stored.begin()->first)), "");
      stored.erase(stored.begin());
    });
  };
  s.operation = [&] {
    added = 0;
    operate([&](bv_disk_heap* heap) {
      errstack_discard(bv_disk_heap_store(heap, nullptr, bytes.data(), bytes.size(), 0, &added));
    });
  };
  s.check = [&](const vvtest::CrashCut* cut) {
    check_heap(cut, stored, {{added, {bytes}}});
    if (cut == nullptr) {
      EXPECT_GT(may_whole, 0);
    }
  };
  EXPECT_GE(vvtest::crash_sweep(s), 6u);
  EXPECT_GT(may_gone, 0);
}

TEST_F(HeapCrashTest, Append) {
  vvtest::CrashScenario s;
  uint64_t head = 0, tail = 0;
  const Bytes bytes = pattern(3000, 8);
  s.prepare = [&] {
    prepare_with([&](bv_disk_heap* heap) { store_all(heap, {500, 2500, 100}, 10); });
    head = std::next(stored.begin())->first;
  };
  s.operation = [&] {
    tail = 0;
    operate([&](bv_disk_heap* heap) {
      uint64_t at = head;
      errstack_discard(bv_disk_heap_append(heap, nullptr, &at, bytes.data(), bytes.size()));
      if (at != head) tail = at;
    });
  };
  s.check = [&](const vvtest::CrashCut* cut) {
    check_heap(cut, stored, {{tail, {bytes}}});
    if (cut == nullptr) {
      bv_disk_heap* heap = open_heap();
      EXPECT_EQ(take_error(bv_disk_heap_open(heap, nullptr)), "");
      Bytes out;
      uint64_t linked = 0;
      EXPECT_EQ(read_list(heap, head, &out, &linked).text, "");
      EXPECT_EQ(linked, tail);
      close(heap);
    }
  };
  EXPECT_GE(vvtest::crash_sweep(s), 4u);
}

TEST_F(HeapCrashTest, OverwriteGrowingAndShrinking) {
  for (size_t after : {9000u, 600u}) {
    SCOPED_TRACE(after);
    std::filesystem::remove(path());
    image_.clear();
    stored.clear();
    vvtest::CrashScenario s;
    uint64_t target = 0;
    Bytes old_bytes;
    const Bytes bytes = pattern(after, 9);
    s.prepare = [&] {
      prepare_with([&](bv_disk_heap* heap) {
        // One-block holes make the target three one-block spans.
        std::vector<uint64_t> small;
        for (int i = 0; i < 6; ++i) {
          Bytes b = pattern(100, 20 + i);
          small.push_back(store(heap, b));
          stored[small.back()] = b;
        }
        for (int i : {0, 2, 4}) {
          EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, small[i])), "");
          stored.erase(small[i]);
        }
        old_bytes = pattern(2500, 30);
        target = store(heap, old_bytes);
        EXPECT_EQ(get_be32(file_bytes(path()), target + 28 + 8), 3u);
      });
    };
    s.operation = [&] {
      operate([&](bv_disk_heap* heap) {
        errstack_discard(bv_disk_heap_overwrite(heap, nullptr, target, bytes.data(), bytes.size(), true));
      });
    };
    s.check = [&](const vvtest::CrashCut* cut) {
      check_heap(cut, stored, {{target, cut == nullptr ? std::vector<Bytes>{bytes} : std::vector<Bytes>{old_bytes, bytes}}});
    };
    EXPECT_GE(vvtest::crash_sweep(s), 3u);
  }
}

TEST_F(HeapCrashTest, Delete) {
  vvtest::CrashScenario s;
  uint64_t target = 0;
  Bytes old_bytes;
  s.prepare = [&] {
    prepare_with([&](bv_disk_heap* heap) { store_all(heap, {100, 3000, 100}, 40); });
    target = std::next(stored.begin())->first;
    old_bytes = std::next(stored.begin())->second;
  };
  s.operation = [&] {
    operate([&](bv_disk_heap* heap) { errstack_discard(bv_disk_heap_delete(heap, nullptr, target)); });
  };
  s.check = [&](const vvtest::CrashCut* cut) {
    std::map<uint64_t, Bytes> others = stored;
    others.erase(target);
    check_heap(cut, others, {{target, cut == nullptr ? std::vector<Bytes>{} : std::vector<Bytes>{old_bytes}}});
  };
  EXPECT_GE(vvtest::crash_sweep(s), 4u);
}

TEST_F(HeapCrashTest, FreeListSwitchAndNewList) {
  // Prepared: a newer free list in front of a full older one, drained to
  // its last run. The operation's stores empty it and switch back to the
  // older list; its deletes then fill that one and start a new list.
  // With one-block lists the newer list's home is a hole of the older one,
  // which cannot take it back (the switch hands it a run instead); with
  // two-block lists its home touches the older list's tail run, which
  // takes it back.
  for (uint32_t list_blocks : {1u, 2u}) {
    SCOPED_TRACE(list_blocks);
    std::filesystem::remove(path());
    image_.clear();
    stored.clear();
    list_blocks_ = list_blocks;
    const size_t lists = list_blocks == 1 ? 200 : 400;
    vvtest::CrashScenario s;
    std::vector<uint64_t> drained;
    std::map<uint64_t, Bytes> others;
    std::vector<uint64_t> added;
    uint32_t capacity = 0;
    s.prepare = [&] {
      prepare_with([&](bv_disk_heap* heap) {
        std::vector<size_t> sizes(lists, 100);
        store_all(heap, sizes, 50);
        int i = 0;
        for (auto it = stored.begin(); it != stored.end(); ++i) {
          if (i % 2 == 0) {
            EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, it->first)), "");
            it = stored.erase(it);
          } else {
            ++it;
          }
        }
        EXPECT_EQ(header(heap).free_lists, 2u);
        capacity = heap->free_list->capacity;
        while (heap->free_list->runs.size() > 1 || heap->free_list->runs[0].blocks > 1) {
          Bytes b = pattern(100, 7000 + uint32_t(stored.size()));
          drained.push_back(store(heap, b));
          stored[drained.back()] = b;
        }
      });
      others = stored;
      for (int i = 0; i < 3; ++i) others.erase(drained[i]);
    };
    s.operation = [&] {
      added.clear();
      operate([&](bv_disk_heap* heap) {
        for (int i = 0; i < 3; ++i) {
          uint64_t at = 0;
          Bytes b = pattern(100, 900 + i);
          errstack_discard(bv_disk_heap_store(heap, nullptr, b.data(), b.size(), 0, &at));
          added.push_back(at);
        }
        for (int i = 0; i < 3; ++i) errstack_discard(bv_disk_heap_delete(heap, nullptr, drained[i]));
      });
    };
    s.check = [&](const vvtest::CrashCut* cut) {
      std::vector<May> may;
      for (int i = 0; i < 3; ++i) {
        may.push_back({added[i], {pattern(100, 900 + i)}});
        may.push_back({drained[i], cut == nullptr ? std::vector<Bytes>{} : std::vector<Bytes>{stored[drained[i]]}});
      }
      if (cut == nullptr) {
        bv_disk_heap* heap = open_heap();
        EXPECT_EQ(take_error(bv_disk_heap_open(heap, nullptr)), "");
        EXPECT_EQ(take_error(bv_disk_heap_verify_free_lists(heap, false, nullptr)), "");
        close(heap);
      }
      check_heap(cut, others, may);
    };
    EXPECT_GE(vvtest::crash_sweep(s), 10u);
    EXPECT_GT(capacity, 0u);
  }
}

// A store rewrites only the blocks of the current free list whose bytes
// change, and the header; whatever a cut leaves of those writes reopens as
// the old list, the new one, or damage that a repair mends. The list has
// four blocks and about 100 runs of two blocks, so its entries and digest
// reach into its second block: block 0 carries (1024 - 36 - 16) / 12 = 81
// entries.
struct Written {
  uint64_t at;
  uint64_t length;
};
std::vector<Written> g_written;

TEST_F(HeapCrashTest, AStoreWritesOnlyTheFreeListBlocksThatChange) {
  struct Case {
    const char* name;
    size_t bytes;
  };
  // 1,500 bytes take a two-block run whole (the entries after it move
  // down and the digest with them); 100 bytes shorten a run in place.
  for (const Case& c : {Case{"run taken whole", 1500}, Case{"run shortened", 100}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    image_.clear();
    stored.clear();
    list_blocks_ = 4;
    const Bytes bytes = pattern(c.bytes, 5);
    auto prepare = [&] {
      prepare_with([&](bv_disk_heap* heap) {
        store_all(heap, std::vector<size_t>(200, 1500), 300);
        int i = 0;
        for (auto it = stored.begin(); it != stored.end(); ++i) {
          if (i % 2 == 0) {
            EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, it->first)), "");
            it = stored.erase(it);
          } else {
            ++it;
          }
        }
        EXPECT_EQ(header(heap).free_lists, 1u);
        EXPECT_GT(heap->free_list->runs.size(), 81u);
      });
    };
    auto store_it = [&](uint64_t* added) {
      *added = 0;
      operate([&](bv_disk_heap* heap) {
        errstack_discard(bv_disk_heap_store(heap, nullptr, bytes.data(), bytes.size(), 0, added));
      });
    };

    prepare();
    const Bytes before = file_bytes(path());
    const uint64_t list_at = get_be64(before, 32);
    uint64_t added = 0;
    g_written.clear();
    {
      ScopedOverride w(bv_os_file.write, +[](int fd, const void* b, size_t n) -> ssize_t {
        g_written.push_back({uint64_t(::lseek(fd, 0, SEEK_CUR)), n});
        return ::write(fd, b, n);
      });
      store_it(&added);
    }
    ASSERT_NE(added, 0u);
    const Bytes after = file_bytes(path());
    ASSERT_EQ(after.size(), before.size());
    std::set<uint64_t> changed, written;
    for (uint64_t k = 0; k < 4; ++k) {
      const uint64_t at = list_at + k * kBs;
      if (!std::equal(before.begin() + at, before.begin() + at + kBs, after.begin() + at)) changed.insert(k);
    }
    bool header_written = false;
    for (const Written& w : g_written) {
      if (w.at == 0 && w.length == 124) header_written = true;
      if (w.at + w.length <= list_at || w.at >= list_at + 4 * kBs) continue;
      EXPECT_EQ((w.at - list_at) % kBs, 0u) << w.at;
      EXPECT_EQ(w.length % kBs, 0u) << w.length;
      for (uint64_t k = (w.at - list_at) / kBs; k < (w.at - list_at + w.length) / kBs; ++k) {
        EXPECT_TRUE(written.insert(k).second) << "block " << k << " written twice";
      }
    }
    EXPECT_TRUE(header_written);
    EXPECT_EQ(written, changed);
    EXPECT_EQ(changed, (std::set<uint64_t>{0, 1}));

    // The list on disk is the one a whole rewrite leaves: its payload
    // gathered from the records, digest over count, links and runs, zero
    // after it.
    Bytes payload(after.begin() + list_at + 32, after.begin() + list_at + kBs - 4);
    for (uint64_t k = 1; k < 4; ++k) {
      const uint64_t at = list_at + k * kBs;
      payload.insert(payload.end(), after.begin() + at + 4, after.begin() + at + kBs - 4);
    }
    const uint32_t n = get_be32(payload, 0);
    const uint32_t was = get_be32(before, list_at + 32);
    EXPECT_EQ(n, c.bytes == 1500 ? was - 1 : was);
    const size_t digested = 16 + 12 * size_t(n);
    EXPECT_EQ(Bytes(payload.begin() + digested, payload.begin() + digested + 16),
              ref_md5(payload.data(), digested));
    EXPECT_TRUE(std::all_of(payload.begin() + digested + 16, payload.end(), [](uint8_t b) { return b == 0; }));

    vvtest::CrashScenario s;
    s.prepare = prepare;
    s.operation = [&] { store_it(&added); };
    s.check = [&](const vvtest::CrashCut* cut) { check_heap(cut, stored, {{added, {bytes}}}); };
    EXPECT_GE(vvtest::crash_sweep(s), 3u);
  }
}

TEST_F(HeapCrashTest, Growth) {
  vvtest::CrashScenario s;
  uint64_t added = 0;
  const Bytes bytes = pattern(1500, 60);
  s.prepare = [&] {
    prepare_with([&](bv_disk_heap* heap) {
      while (!heap->free_list->runs.empty()) {
        Bytes b = pattern(500, 61 + uint32_t(stored.size()));
        stored[store(heap, b)] = b;
      }
    });
  };
  s.operation = [&] {
    added = 0;
    operate([&](bv_disk_heap* heap) {
      errstack_discard(bv_disk_heap_store(heap, nullptr, bytes.data(), bytes.size(), 0, &added));
    });
  };
  s.check = [&](const vvtest::CrashCut* cut) { check_heap(cut, stored, {{added, {bytes}}}); };
  EXPECT_GE(vvtest::crash_sweep(s), 4u);
  EXPECT_GT(repairs, 0);  // a growth cut before the header leaves a size mismatch
}

TEST_F(HeapCrashTest, Repair) {
  vvtest::CrashScenario s;
  uint64_t head = 0;
  s.prepare = [&] {
    prepare_with([&](bv_disk_heap* heap) {
      store_all(heap, {100, 3000, 100, 7000, 5}, 70);
      head = stored.begin()->first;
      uint64_t tail = head;
      Bytes b = pattern(2000, 80);
      EXPECT_EQ(take_error(bv_disk_heap_append(heap, nullptr, &tail, b.data(), b.size())), "");
      stored[tail] = b;
      EXPECT_EQ(take_error(bv_disk_heap_delete(heap, nullptr, std::next(stored.begin())->first)), "");
      stored.erase(std::next(stored.begin()));
    });
    patch_file(path(), 0, Bytes(124, 0));
  };
  s.operation = [&] {
    bv_disk_heap* heap = open_heap();
    errstack_discard(bv_disk_heap_open(heap, nullptr));
    bv_disk_heap_repair* r = bv_disk_heap_repair_create(heap, nullptr, nullptr, nullptr, nullptr);
    error_stack* e = bv_disk_heap_repair_start(r, false, nullptr);
    if (e == nullptr) {
      bool too_many = false;
      while (!bv_disk_heap_repair_scan(r, 4, nullptr, &too_many)) {
      }
      e = bv_disk_heap_repair_finish(r, nullptr);
    }
    errstack_discard(e);
    bv_disk_heap_repair_destroy(r);
    errstack_discard(bv_disk_heap_close(heap, nullptr));
    bv_disk_heap_destroy(heap, nullptr);
  };
  s.check = [&](const vvtest::CrashCut* cut) { check_heap(cut, stored, {}); };
  EXPECT_GE(vvtest::crash_sweep(s, 3), 8u);
  EXPECT_GT(repairs, 0);
}

// ---- Disk bitmaps ----

class BitmapCrashTest : public FileScratchTest {};

TEST_F(BitmapCrashTest, ARunWriteCutAnywhereLosesAtMostThatRun) {
  const std::string name = dir / "bits";
  constexpr uint64_t kBits = 8192;  // runs of 1,024 bytes: a torn write cuts one
  auto run_of = [](int value) {
    bv_bitmap* m = bv_bitmap_create(kBits);
    for (uint64_t i = 0; i < kBits; i += uint64_t(value)) bv_bitmap_set(m, i);
    return m;
  };
  auto open = [&](bool* repaired) {
    bv_disk_bitmap* b = nullptr;
    bool created = false;
    uint64_t added = 0;
    EXPECT_EQ(take_error(bv_disk_bitmap_open(name.c_str(), kBits, false, false, nullptr, nullptr, &b, &created,
                                             repaired, &added)),
              "");
    return b;
  };
  vvtest::CrashScenario s;
  s.prepare = [&] {
    errstack_discard(bv_disk_bitmap_delete(name.c_str()));
    bool repaired = false;
    bv_disk_bitmap* b = open(&repaired);
    uint64_t added = 0;
    for (uint64_t r = 0; r < 3; ++r) {
      bv_bitmap* m = run_of(int(r) + 2);
      EXPECT_EQ(take_error(bv_disk_bitmap_write_run(b, m, r, nullptr, &added)), "");
      bv_bitmap_destroy(m);
    }
    EXPECT_EQ(take_error(bv_disk_bitmap_close(b, nullptr, nullptr)), "");
  };
  s.operation = [&] {
    bool repaired = false;
    bv_disk_bitmap* b = open(&repaired);
    uint64_t added = 0;
    bv_bitmap* m = run_of(7);
    errstack_discard(bv_disk_bitmap_write_run(b, m, 1, nullptr, &added));
    errstack_discard(bv_disk_bitmap_write_run(b, m, 3, nullptr, &added));
    bv_bitmap_destroy(m);
    errstack_discard(bv_disk_bitmap_close(b, nullptr, nullptr));
  };
  int damaged = 0, cut_last = 0;
  s.check = [&](const vvtest::CrashCut* cut) {
    bool repaired = false;
    bv_disk_bitmap* b = open(&repaired);
    ASSERT_NE(b, nullptr);
    cut_last += repaired;
    bv_bitmap* got = bv_bitmap_create(kBits);
    for (uint64_t r = 0; r < bv_disk_bitmap_get_run_total(b, nullptr); ++r) {
      uint64_t added = 0;
      Failure f = take_failure(bv_disk_bitmap_read_run(b, got, r, nullptr, nullptr, &added));
      bv_bitmap* old_run = run_of(int(r) + 2);
      bv_bitmap* new_run = run_of(7);
      if (f.code == 0) {
        bool as_before = r < 3 && bv_bitmap_equal(got, old_run);
        bool as_after = (r == 1 || r == 3) && bv_bitmap_equal(got, new_run);
        EXPECT_TRUE(as_before || as_after) << r;
        EXPECT_EQ(bv_disk_bitmap_run_count(b, r), bv_bitmap_count(got));
      } else {
        // Only the runs being written may be lost, and only in a cut run.
        EXPECT_EQ(f.code, 50014);
        EXPECT_TRUE(cut != nullptr && (r == 1 || r == 3)) << r << " " << f.text;
        ++damaged;
      }
      bv_bitmap_destroy(old_run);
      bv_bitmap_destroy(new_run);
    }
    EXPECT_GE(bv_disk_bitmap_get_run_total(b, nullptr), 3u);
    bv_bitmap_destroy(got);
    EXPECT_EQ(take_error(bv_disk_bitmap_close(b, nullptr, nullptr)), "");
  };
  EXPECT_GE(vvtest::crash_sweep(s), 4u);
  EXPECT_GT(damaged, 0);
  EXPECT_GT(cut_last, 0);
}

}  // namespace
