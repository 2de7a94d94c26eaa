/*
 * Builds a small strand system once, keeps its three files in memory, and for each input writes
 * them back with the heap file replaced by the input's bytes. A run then opens the system, reads
 * it, verifies it, repairs it and reads it again, discarding errors, since damage is the expected
 * case. The set-up is the opposite: there a failure aborts, because without a sound index the runs
 * would test nothing. The runs share one directory and one log, so they must not overlap.
 */
#include "lib_brisvane_c/strand_fuzz.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKeyWidth = 8;
constexpr uint32_t kUserData = 4;
constexpr uint32_t kNodeSize = 512;
constexpr uint32_t kBlockSize = 256;
constexpr uint32_t kGrowth = 16;
constexpr uint32_t kListBlocks = 1;
constexpr size_t kLimit = 64 * 1024;

// The set-up fills these once and the runs only read them. g_index and g_journal are written back
// before each run; g_heap serves the seeds alone.
std::string g_dir;
bv_log* g_log = nullptr;
Bytes g_heap;
Bytes g_index;
Bytes g_journal;

std::string path(const char* name) { return g_dir + "/" + name; }

void save(const std::string& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

Bytes load(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs at exit. The error_code overload is used so that a failed removal does not throw there.
void remove_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
}

// Repeatable contents that differ by seed: with seed 2, byte 0 is 14 >> 1 = 7 and byte 1 is 45 >>
// 1 = 22.
Bytes fill(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 31 + seed * 7) >> 1);
  return b;
}

// Repair callback that rebuilds an index entry from the strand's first list. It works because the
// set-up stores the 8-byte key and the 4-byte user data as the first 12 bytes of every head list.
error_stack* recover(void*, bool* keep, block_t* key, block_t* user_data, const block_t* first, uint64_t, bool,
                     bv_log*) {
  // With fewer than 12 bytes there is nothing to rebuild from: keep, key and user_data stay
  // untouched, and no error is reported.
  if (first->length < kKeyWidth + kUserData) return nullptr;
  block_allocate(key, kKeyWidth);
  std::memcpy(key->address, first->address, kKeyWidth);
  block_allocate(user_data, kUserData);
  std::memcpy(user_data->address, static_cast<const uint8_t*>(first->address) + kKeyWidth, kUserData);
  *keep = true;
  return nullptr;
}

// Opens for both the set-up and the runs. The name and sizes have to match those passed to
// bv_strand_system_create, because the saved index was made with them.
bv_strand_system* open_system() {
  bv_strand_system* s = nullptr;
  errstack_discard(bv_strand_system_open(&s, (g_dir + "/").c_str(), nullptr, "blob", kKeyWidth, "fuzz strands", 8, 8,
                                         kBlockSize, kGrowth, kListBlocks, nullptr, nullptr, g_log));
  return s;
}

// Reads every strand the index names, list by list and whole.
void read_everything(bv_strand_system* s) {
  bv_strand_iterator* it = nullptr;
  errstack_discard(bv_strand_iterator_create(s, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, g_log, &it));
  if (it == nullptr) return;
  // The cap of 200 bounds the walk whatever the iterator reports; the sound system has only five
  // strands.
  for (int n = 0; n < 200 && !bv_strand_iterator_at_end(it); ++n) {
    bv_strand* st = nullptr;
    errstack_discard(bv_strand_iterator_open_strand(it, &st));
    if (st != nullptr) {
      std::vector<block_t*> blocks;
      errstack_discard(bv_strand_read_all(st, g_log, &blocks, nullptr));
      for (block_t* b : blocks) block_destroy(b);
      // The read takes the offset by pointer, hence the copy in at. The largest strand built holds
      // 320 + 300 + 5 = 625 bytes, so 1 << 40 lies far past its end.
      for (uint64_t offset : {uint64_t{0}, uint64_t{300}, uint64_t{1} << 40}) {
        block_t* data = nullptr;
        uint64_t at = offset;
        errstack_discard(bv_strand_read(st, g_log, &at, &data, nullptr));
        if (data != nullptr) block_destroy(data);
      }
      bv_strand_close(st);
    }
    // An iterator that cannot advance ends the walk; its error is released first.
    error_stack* e = bv_strand_iterator_next(it, g_log);
    if (e != nullptr) {
      errstack_destroy(e);
      break;
    }
  }
  bv_strand_iterator_destroy(it);
}

}  // namespace

void strand_fuzz_init() {
  // The static initialiser runs the set-up once, however often this function is called, so each
  // entry point can call it first.
  static const bool done = [] {
    bv_test_core_init();
    file_package_initialise();
    std::string pattern = std::filesystem::temp_directory_path().string() + "/bvstrandfuzz-XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so g_dir is set only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) abort();
    g_dir = pattern;
    atexit(remove_dir);
    g_log = log_create(nullptr, nullptr, nullptr);
    log_set_level_for_facilities(g_log, LOG_FACILITY_STREAM | LOG_FACILITY_SYSLOG | LOG_FACILITY_FILE, LOG_SILENCE);
    uint64_t size = 0;
    if (bv_strand_system_create((g_dir + "/").c_str(), nullptr, nullptr, "blob", kKeyWidth, kUserData, kNodeSize,
                                kBlockSize, kGrowth, kListBlocks, nullptr, nullptr, g_log, &size) != nullptr) {
      abort();
    }
    bv_strand_system* s = open_system();
    // Strands of one to three lists, some longer than a block.
    for (uint32_t n = 1; n <= 5; ++n) {
      Bytes head = fill(20 + 60 * n, n);
      // The key is n as a big-endian number: seven zero bytes, then n. It overwrites the start of
      // the head list, where recover looks for it.
      for (uint32_t i = 0; i < kKeyWidth; ++i) head[i] = i + 1 == kKeyWidth ? uint8_t(n) : 0;
      Bytes second = fill(300, n + 10);
      Bytes third = fill(5, n + 20);
      block_t blocks[3] = {{head.data(), head.size()}, {second.data(), second.size()}, {third.data(), third.size()}};
      block_t key{head.data(), kKeyWidth};
      block_t user{head.data() + kKeyWidth, kUserData};
      bv_strand* st = nullptr;
      // 1 + n % 3 gives 2, 3, 1, 2 and 3 lists for n = 1 to 5. The head lists are 80 to 320 bytes
      // long, so the last one exceeds the 256-byte block.
      if (bv_strand_create_and_flush(s, &key, &user, blocks, 1 + n % 3, g_log, &st) != nullptr) abort();
      bv_strand_close(st);
    }
    uint64_t final_size = 0;
    // The system is closed before its files are loaded, so the copies are of a finished system.
    if (bv_strand_system_close(s, g_log, &final_size) != nullptr) abort();
    g_heap = load(path("blob_data.dat"));
    g_index = load(path("blob_index.dat"));
    g_journal = load(path("blob_index_journal.dat"));
    return true;
  }();
  (void)done;
}

void strand_fuzz_run(const uint8_t* data, size_t size) {
  strand_fuzz_init();
  bool skip_unreadable = size > 0 && (data[0] & 1) != 0;
  Bytes heap;
  // The limit counts the flag byte, so the heap is at most 65535 bytes. An input of one byte or
  // none gives an empty heap file.
  if (size > 1) heap.assign(data + 1, data + std::min(size, kLimit));
  // The digest of bytes 0 to 107 goes into bytes 108 to 123, which needs 108 + 16 = 124 bytes. A
  // shorter heap is left as it came.
  if (heap.size() >= 124) sf_md5_buffer(heap.data(), 108, heap.data() + 108);
  // Whatever the last input left behind goes first, so no file carries over from one run to the
  // next.
  for (const auto& entry : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove(entry.path());
  save(path("blob_data.dat"), heap.data(), heap.size());
  save(path("blob_index.dat"), g_index.data(), g_index.size());
  save(path("blob_index_journal.dat"), g_journal.data(), g_journal.size());

  bv_strand_system* s = open_system();
  read_everything(s);
  errstack_discard(bv_strand_system_verify(s, true, false, g_log));
  bv_strand_system_repair* r = bv_strand_system_repair_create(s, nullptr, nullptr, kNodeSize, kKeyWidth, kUserData,
                                                              8, 8, recover, nullptr, 4, nullptr, nullptr, g_log);
  error_stack* started = bv_strand_system_repair_start(r, skip_unreadable, g_log);
  if (started == nullptr) {
    bool busy = false;
    // Steps until the call returns true. The loop is skipped when the start failed, but finish and
    // destroy still follow.
    while (!bv_strand_system_repair_step(r, 8, g_log, &busy)) {
    }
  }
  errstack_discard(started);
  errstack_discard(bv_strand_system_repair_finish(r, g_log));
  bv_strand_system_repair_destroy(r);
  read_everything(s);
  uint64_t final_size = 0;
  errstack_discard(bv_strand_system_close(s, g_log, &final_size));
}

std::vector<std::vector<uint8_t>> strand_fuzz_seeds() {
  strand_fuzz_init();
  std::vector<Bytes> seeds;
  for (uint8_t flag : {0, 1}) {
    Bytes seed{flag};
    seed.insert(seed.end(), g_heap.begin(), g_heap.end());
    seeds.push_back(seed);
  }
  return seeds;
}
