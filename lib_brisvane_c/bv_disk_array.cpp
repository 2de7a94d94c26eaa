/*
 * Spreads one sequence of numbered blocks over one or more member files, in runs that go round the
 * files in turn. Whole-block reads and writes are split by member file in mapped; a write first
 * raises the reservations, then extends short files with zeros, then writes and recounts. The
 * growth mutex guards the capacity and block count these steps share, while block reads and writes
 * run outside it. Opening an array creates missing files, then pads or cuts the members until
 * their lengths fit the striping again. Calls that take a path instead of a handle work on the
 * files without opening an array.
 */
#include "lib_brisvane_c/bv_disk_array.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_array_file.h"
#include "lib_brisvane_c/bv_array_file_queue.h"
#include "lib_brisvane_c/bv_disk_array_i.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 0xD931FAC6u;
constexpr uint32_t kMagic2 = 0xEAF4C214u;
// Bitwise complements of the two live values, written as an array is freed, so the words of a
// freed array differ from the ones bv_disk_array_check wants.
constexpr uint32_t kDeadMagic1 = 0x26CE0539u;
constexpr uint32_t kDeadMagic2 = 0x150B3DEBu;

// Whole-block I/O is planned this many blocks at a time.
constexpr uint64_t kBatch = 32;

}  // namespace

// An open array. The place of block n follows from run and file_count alone, so opening existing
// files with other values would look for their blocks in the wrong places. capacity counts
// reserved blocks and block_count whole blocks on disk, both summed over the member files.
struct bv_disk_array {
  uint32_t magic1;
  // Smallest step, in blocks per member file, by which a reservation is raised when it falls
  // short; 0 raises it by the shortfall alone, rounded up to whole runs.
  uint64_t growth;
  uint64_t capacity;  // guarded by growth_mutex
  std::vector<bv_array_file*> files;
  bv_array_file_queue* queue;  // NULL with one member file
  rope* path;
  rope* suffix;
  uint32_t file_count;
  uint32_t present_count;  // files that sync and reconstruct visit
  uint64_t max_file_size;
  uint64_t run;  // R
  bv_mutex* growth_mutex;
  uint64_t block_count;  // guarded by growth_mutex
  uint32_t block_size;
  bool direct_io;
  uint32_t magic2;
};

namespace {

// A single file is named path plus suffix; several lie in the directory path under their numbers.
// Path "data", suffix ".bin" and file 7 of many give "data/0007.bin". The width of 4 is a minimum,
// so number 12345 keeps its five digits.
std::string member_name(const char* path, const char* suffix, uint32_t file_count, uint32_t f) {
  if (file_count == 1) return std::string(path) + suffix;
  char number[16];
  std::snprintf(number, sizeof number, "%04u", f);
  return std::string(path) + "/" + number + suffix;
}

std::string member_name(const bv_disk_array* a, uint32_t f) {
  return member_name(rope_data_const(a->path), rope_data_const(a->suffix), a->file_count, f);
}

}  // namespace

// Fills all 8 bytes of key: the prefix of one to four characters, padded to 4 bytes with zeros,
// then four decimal digits. Prefix "AB" and file 12 give 'A', 'B', 0, 0, '0', '0', '1', '2'. There
// is no terminating zero, so key must not be handled as a C string.
void bv_disk_array_affinity_key(const char* prefix, uint32_t f, bv_log* log, char key[8]) {
  size_t length = prefix != nullptr ? std::strlen(prefix) : 0;
  if (prefix == nullptr || length == 0 || length > 4) BV_FAIL("Invalid arguments.");
  std::memset(key, 0, 8);
  std::memcpy(key, prefix, length);
  if (f > 9999 && log != nullptr) {
    BV_LOG(log, LOG_INFORMATION, "Affinity with prefix %s for file number %u wrapped around.", prefix, f);
  }
  char digits[16];
  // The remainder keeps the number to four digits: file 10003 yields "0003", the same key as file
  // 3.
  std::snprintf(digits, sizeof digits, "%04u", f % 10000);
  std::memcpy(key + 4, digits, 4);
}

namespace {

// Run number modulo file count. With runs of 4 in two files, block 13 is in run 3 and so in file
// 1.
uint32_t file_of(const bv_disk_array* a, uint64_t n) { return static_cast<uint32_t>((n / a->run) % a->file_count); }

// Full laps round the files before block n, each worth one run in this file, plus the place within
// the run. With runs of 4 in two files, block 13 has one lap of 8 behind it and lies at 4 + 1 = 5.
uint64_t file_block_of(const bv_disk_array* a, uint64_t n) {
  return a->run * (n / (a->run * a->file_count)) + n % a->run;
}

// How many of the first count blocks fall to file f. Each full lap gives every file one run; of
// the runs left over, the files before q % file_count get a whole one, and that file itself gets
// the incomplete run. With runs of 4 in two files, 10 blocks give q = 2, so file 0 holds 4 + 2 = 6
// and file 1 holds 4. Over all files the shares add up to count.
uint64_t share(uint64_t run, uint32_t file_count, uint32_t f, uint64_t count) {
  uint64_t q = count / run;
  uint64_t blocks = (q / file_count) * run;
  if (f < q % file_count) blocks += run;
  if (f == q % file_count) blocks += count % run;
  return blocks;
}

// Unit must not be 0. A multiple of unit stays as it is: with unit 4, 8 stays 8 and 9 becomes 12.
uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

uint64_t max_reserved(const bv_disk_array* a) {
  uint64_t most = 0;
  for (bv_array_file* file : a->files) most = std::max(most, bv_array_file_reserved_blocks(file, nullptr));
  return most;
}

// Sums the whole blocks the member files report, so the result comes from the files and not from
// the stored block_count. A member with another block size would make the sum meaningless and is
// fatal.
uint64_t count_blocks(const bv_disk_array* a) {
  uint64_t total = 0;
  for (bv_array_file* file : a->files) {
    if (bv_array_file_block_size(file) != a->block_size) BV_FAIL("Block size wrong.");
    total += bv_array_file_length_blocks(file, nullptr);
  }
  return total;
}

// Caller holds the growth mutex.
error_stack* grow_locked(bv_disk_array* a, bv_io_stat* stat, uint64_t block) {
  // Covered already, perhaps by another caller that grew the array while this one waited for the
  // mutex.
  if (block < a->capacity) return nullptr;
  uint64_t M = max_reserved(a);
  // Blocks each file must have for the array to reach this block, rounded up: block 8 in two files
  // needs (9 + 1) / 2 = 5.
  uint64_t needed = (block + 1 + a->file_count - 1) / a->file_count;
  int64_t g = static_cast<int64_t>(needed) - static_cast<int64_t>(M);
  // A small shortfall is raised to the growth step, so that a series of appends does not adjust
  // the files every time. With 8 reserved, 9 needed and a growth of 16, g goes from 1 to 16 and T,
  // for runs of 4, is 24.
  if (g > 0 && static_cast<uint64_t>(g) < a->growth) g = static_cast<int64_t>(a->growth);
  // T is a multiple of the run, so file_count * T covers whole laps with no holes in the
  // numbering. The shortfall is negative when one file has more than needed: with runs of 4 and
  // reservations of 4 and 0, block 4 needs 3 per file, g is -1 and T is 4, which leaves file 0
  // alone and raises file 1.
  uint64_t T = g >= 0 ? round_up(M + static_cast<uint64_t>(g), a->run) : round_up(needed, a->run);
  for (bv_array_file* file : a->files) {
    // Worked out for each file, since the reservations can differ, for example after a truncation.
    int64_t delta = static_cast<int64_t>(T) - static_cast<int64_t>(bv_array_file_reserved_blocks(file, nullptr));
    error_stack* error = bv_array_file_adjust_reserved_blocks(file, stat, delta, a->growth != 0);
    if (error != nullptr) return error;
  }
  // Set only after every file was adjusted. On an error the old, lower value stays, so the next
  // call for this block tries again.
  a->capacity = uint64_t{a->file_count} * T;
  return nullptr;
}

// Member files extended with zeros to hold the first count blocks; bytes
// already on disk are never overwritten, so writers of other blocks running
// at the same time lose nothing.
error_stack* extend_to(bv_disk_array* a, bv_io_stat* stat, uint64_t count) {
  for (uint32_t f = 0; f < a->file_count; ++f) {
    error_stack* error = bv_array_file_extend_blocks(a->files[f], stat, share(a->run, a->file_count, f, count));
    if (error != nullptr) return error;
  }
  return nullptr;
}

enum class Op { kRead, kWrite, kZero };

// One block of a batch: its member file, its place in that file and its memory, which is NULL when
// zeroing.
struct Entry {
  uint32_t file;
  uint64_t file_block;
  uint8_t* buffer;
};

// Runs whole-block I/O in batches of 32 blocks, one vectored request per
// member file and run of consecutive file blocks.
error_stack* mapped(bv_disk_array* a, bv_io_stat* stat, Op op, uint64_t first, uint64_t count, uint8_t* buffer,
                    bool tolerant, bool* any_short, bool extend) {
  const uint64_t B = a->block_size;
  Entry entries[kBatch];
  bv_array_file_run runs[kBatch];
  for (uint64_t done = 0; done < count;) {
    // Capping n at kBatch keeps entries and runs within their arrays, as a batch makes at most one
    // run entry per block.
    uint64_t n = std::min(kBatch, count - done);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t block = first + done + i;
      entries[i] = Entry{file_of(a, block), file_block_of(a, block),
                         buffer != nullptr ? buffer + (done + i) * B : nullptr};
    }
    // Brings the blocks of one file together in file order. With runs of 1 in two files, blocks 0
    // to 3 become file 0 places 0, 1 and file 1 places 0, 1: two requests instead of four.
    std::sort(entries, entries + n, [](const Entry& x, const Entry& y) {
      return x.file != y.file ? x.file < y.file : x.file_block < y.file_block;
    });
    // Each pass handles entries i to j - 1, a stretch of consecutive places in one file.
    for (uint64_t i = 0; i < n;) {
      uint64_t j = i + 1;
      while (j < n && entries[j].file == entries[i].file && entries[j].file_block == entries[j - 1].file_block + 1) ++j;
      // Different block numbers map to different places, so two equal entries mean the mapping is
      // broken, and going on would transfer one place twice.
      if (j < n && entries[j].file == entries[i].file && entries[j].file_block == entries[j - 1].file_block) {
        BV_FAIL("2 same IOs!");
      }
      bv_array_file* file = a->files[entries[i].file];
      uint64_t start = entries[i].file_block;
      size_t run_count = 0;
      for (uint64_t k = i; k < j; ++k) {
        // Blocks that are neighbours in the file and in memory share one run entry. With runs of 4
        // in two files, blocks 0 to 15 give file 0 two entries of 4 blocks, at buffer blocks 0 and
        // 8. The NULL test keeps zeroing, which has no buffer, out of the pointer arithmetic.
        if (run_count > 0 && runs[run_count - 1].buffer != nullptr &&
            static_cast<uint8_t*>(runs[run_count - 1].buffer) + runs[run_count - 1].block_count * B ==
                entries[k].buffer) {
          ++runs[run_count - 1].block_count;
        } else {
          runs[run_count++] = bv_array_file_run{entries[k].buffer, 1};
        }
      }
      error_stack* error = nullptr;
      if (op == Op::kWrite) {
        error = bv_array_file_write_blocks_vector(file, stat, start, runs, run_count);
      } else if (op == Op::kZero) {
        error = bv_array_file_zero_blocks(file, stat, start, j - i, extend);
      } else if (!tolerant) {
        bool flag = false;
        error = bv_array_file_read_blocks_vector(file, stat, start, runs, run_count, &flag);
      } else {
        // Every run is read; missing bytes become zeros.
        uint64_t at = start;
        for (size_t r = 0; r < run_count && error == nullptr; ++r) {
          // Goes in as true to ask for tolerance and comes back telling whether this piece was
          // short. It is set anew for each piece, so one result cannot decide how the next piece
          // is read, and any_short collects them all.
          bool flag = true;
          error = bv_array_file_read_blocks(file, stat, at, runs[r].block_count, &flag, runs[r].buffer);
          *any_short |= flag;
          at += runs[r].block_count;
        }
      }
      if (error != nullptr) return error;
      i = j;
    }
    done += n;
  }
  return nullptr;
}

// Destroys every member file even after one fails, chaining the errors, and clears the list so
// that no destroyed file stays reachable through the array.
error_stack* close_files(bv_disk_array* a, bv_io_stat* stat, bv_log* log) {
  error_stack* error = nullptr;
  for (bv_array_file* file : a->files) error = errstack_chain(error, bv_array_file_destroy(file, stat, log));
  a->files.clear();
  return error;
}

// Expects the member files to be closed already; it does not touch them. The destructor is called
// by hand because the object was built with placement new in memory from mem_alloc.
void free_array(bv_disk_array* a) {
  if (a->queue != nullptr) bv_array_file_queue_destroy(a->queue);
  bv_mutex_destroy_free(a->growth_mutex);
  rope_destroy(a->path);
  rope_destroy(a->suffix);
  a->magic1 = kDeadMagic1;
  a->magic2 = kDeadMagic2;
  a->~bv_disk_array();
  mem_free(a);
}

// Brings every member file to its share of a valid striped array whose last
// block is the last one holding a non-zero byte.
error_stack* repair(bv_disk_array* a, bv_io_stat* stat, bool* changed, bv_log* log) {
  // Works in two passes. The first finds each file's last non-zero block and how many laps that
  // implies; the second derives the end of the array from the file that reaches furthest and pads
  // or cuts every file to match. An error returns at once, with the files treated so far left
  // changed.
  const uint64_t R = a->run;
  const uint32_t F = a->file_count;
  std::vector<uint64_t> whole(F);
  std::vector<bool> complete(F);
  std::vector<uint64_t> laps(F);
  std::vector<int64_t> last(F);
  for (uint32_t f = 0; f < F; ++f) {
    bv_array_file* file = a->files[f];
    uint64_t d = 0;
    bool is_complete = false;
    error_stack* error = bv_array_file_refresh_length(file, &d, &is_complete);
    if (error != nullptr) return error;
    whole[f] = d;
    complete[f] = is_complete;
    if (!is_complete) {
      // The torn tail is block d, so the reservation is raised to take it in before the scan below
      // starts there.
      if (bv_array_file_reserved_blocks(file, nullptr) <= d) {
        error = bv_array_file_adjust_reserved_blocks(file, stat, 1, a->growth != 0);
        if (error != nullptr) return error;
      }
      ++d;  // the torn block counts
    }
    // Stays -1 for an empty file, which then counts as zero laps.
    int64_t L = -1;
    if (d > 0) {
      error = bv_array_file_last_nonzero_block(file, stat, static_cast<int64_t>(d - 1), &L);
      if (error != nullptr) return error;
    }
    last[f] = L;
    // Runs begun in this file, rounded up: with runs of 2, a last non-zero block 2 means 3 blocks
    // and so 2 laps.
    laps[f] = L < 0 ? 0 : (static_cast<uint64_t>(L) + 1 + R - 1) / R;
  }
  uint32_t b = 0;
  for (uint32_t f = 0; f < F; ++f) {
    // On equal laps the later file wins, because within a lap the later file holds the higher
    // block numbers. The array's last block is therefore in file b.
    if (laps[f] >= laps[b]) b = f;
  }
  // File b ends right after its last non-zero block. When no file holds a non-zero byte, E and all
  // targets are 0 and the array becomes empty.
  uint64_t E = laps[b] == 0 ? 0 : static_cast<uint64_t>(last[b]) + 1;
  const uint64_t B = a->block_size;
  for (uint32_t f = 0; f < F; ++f) {
    bv_array_file* file = a->files[f];
    // Files before b have finished the last lap and files after b have not begun it. With runs of
    // 2 in three files and last non-zero blocks 3, 2 and 1, the laps are 2, 2 and 1, b is 1 and E
    // is 3; the targets 4, 3 and 2 are the shares of a 9-block array.
    uint64_t target = f < b ? laps[b] * R : f > b ? (laps[b] == 0 ? 0 : (laps[b] - 1) * R) : E;
    uint64_t u = whole[f];
    error_stack* error = nullptr;
    if (u < target) {
      uint64_t reserved = bv_array_file_reserved_blocks(file, nullptr);
      if (reserved < target) {
        error = bv_array_file_adjust_reserved_blocks(file, stat, static_cast<int64_t>(target - reserved), true);
      }
      uint64_t from = u;
      if (error == nullptr && f == b && !complete[b]) {
        // The torn block, completed with zeros.
        auto* torn = static_cast<uint8_t*>(mem_aligned_alloc(B, 4096));
        // Lets the read come up short; the block is then written back at full length.
        bool flag = true;
        error = bv_array_file_read_blocks(file, stat, u, 1, &flag, torn);
        if (error == nullptr) error = bv_array_file_write_blocks(file, stat, u, 1, torn);
        mem_aligned_free(torn);
        // Moves past the block just completed, so that the zero fill does not wipe its data.
        ++from;
      }
      if (error == nullptr && from < target) error = bv_array_file_zero_blocks(file, stat, from, target - from, true);
      *changed = true;
    } else if (bv_array_file_length(file) > target * B) {
      // Blocks past the end of the array (or a torn piece of one) go; the
      // caller hears of it.
      uint64_t bytes = bv_array_file_length(file);
      // The test above compares bytes because whole blocks would miss a torn piece: with 4096-byte
      // blocks, a target of 2 and 9000 bytes, the file has just 2 whole blocks but still 808 bytes
      // too many.
      error = bv_array_file_truncate_blocks(file, stat, target);
      if (error == nullptr) {
        *changed = true;
        if (log != nullptr) {
          BV_LOG(log, LOG_WARNING, "Disk array file %s cut back from %lu bytes to %lu blocks.",
                 bv_array_file_path_text(file), static_cast<unsigned long>(bytes),
                 static_cast<unsigned long>(target));
        }
      }
    }
    if (error != nullptr) return error;
  }
  return nullptr;
}

}  // namespace

// Each level adds to the one before: 0 compares the magic words, 1 looks at the file list and
// mutex, and 2 counts the blocks in the files again. Level 2 takes the growth mutex itself. A
// failed test ends in BV_FAIL instead of an error return.
void bv_disk_array_check(bv_disk_array* a, int level) {
  if (a == nullptr) BV_FAIL("NULL.");
  if (a->magic1 != kMagic1) BV_FAIL("MAG1");
  if (a->magic2 != kMagic2) BV_FAIL("MAG2");
  if (level < 1) return;
  if (a->files.size() != a->file_count || a->files.size() < a->present_count) BV_FAIL("p_files bad size.");
  if (a->growth_mutex == nullptr) BV_FAIL("Growth mutex is NULL.");
  if (level < 2) return;
  bv::MutexLock hold(a->growth_mutex);
  uint64_t counted = count_blocks(a);
  // A stored count of 0 is not compared; it is also the value an array starts with before its
  // first count.
  if (a->block_count != 0 && counted != a->block_count) {
    BV_FAIL("Block count wrong. Calculated block count = %lu, Stored block count = %lu.\n",
            static_cast<unsigned long>(counted), static_cast<unsigned long>(a->block_count));
  }
}

bv_array_file* bv_disk_array_member(const bv_disk_array* a, uint32_t f) {
  if (f >= a->file_count) BV_FAIL("File number must be less than file count.");
  return a->files[f];
}

bv_array_file_queue* bv_disk_array_queue(const bv_disk_array* a) { return a->queue; }

// Takes the growth mutex for callers that do not hold it. Reservations change here, while
// block_count does not.
error_stack* bv_disk_array_grow_to_cover(bv_disk_array* a, bv_io_stat* stat, uint64_t block) {
  bv::MutexLock hold(a->growth_mutex);
  return grow_locked(a, stat, block);
}

void bv_disk_array_recount(bv_disk_array* a) {
  // Counted under the mutex: a count computed earlier must not overwrite
  // one computed later.
  bv::MutexLock hold(a->growth_mutex);
  a->block_count = count_blocks(a);
}

uint64_t bv_disk_array_file_share(const bv_disk_array* a, uint32_t f, uint64_t count) {
  if (f >= a->file_count) BV_FAIL("Supplied file index exceeds the number of files.");
  return share(a->run, a->file_count, f, count);
}

// Opens the member files, creating any that are missing, and hands out the array only when every
// step has worked; on an error *out stays NULL. changed tells whether a file or the directory was
// created, or a member's length altered. prefix may be NULL, and new files then get no affinity
// key.
error_stack* bv_disk_array_create(bv_disk_array** out, const char* prefix, const char* path, const char* suffix,
                                  uint32_t max_file_count, uint64_t max_file_size, uint64_t blocks_per_run,
                                  uint32_t block_size, uint64_t growth, bool direct_io, bv_io_stat* stat, bool* changed,
                                  bv_log* log) {
  if (out == nullptr) BV_FAIL("NULL handle.");
  *out = nullptr;
  if (max_file_count > BV_DISK_ARRAY_MAX_FILES) BV_FAIL("Maximum files greater than allowed.");
  if (max_file_count == 1 && blocks_per_run != 1) BV_FAIL("blocks_per_run can't be set if max_file_count is 1");
  uint64_t run = blocks_per_run;
  uint32_t present = max_file_count;
  if (max_file_size != 0) {
    if (max_file_count != BV_DISK_ARRAY_MAX_FILES) BV_FAIL("max_file_count can't be limited if max_file_size is.");
    if (blocks_per_run != 1) BV_FAIL("blocks_per_run not ignored when it ought.");
    // With a run as long as a whole file, the striping fills the files one after another: for a
    // limit of 100, block 250 is block 50 of file 2.
    run = max_file_size;
    present = 0;
  } else if (max_file_count == BV_DISK_ARRAY_MAX_FILES) {
    BV_FAIL("max_file_count can't be unlimited if max_file_size is not.");
  }
  BV_ASSERT(max_file_count >= 1 && run >= 1 && block_size >= 1, "Invalid arguments.");
  *changed = false;

  // Written without parentheses, this leaves the plain fields uninitialized, so each one has to be
  // assigned below; a new field needs its line there too.
  auto* a = new (mem_alloc(sizeof(bv_disk_array))) bv_disk_array;
  a->magic1 = kMagic1;
  a->growth = growth;
  a->capacity = 0;
  a->queue = nullptr;
  a->path = rope_create_from_text(path);
  a->suffix = rope_create_from_text(suffix != nullptr ? suffix : "");
  a->file_count = max_file_count;
  a->present_count = present;
  a->max_file_size = max_file_size;
  a->run = run;
  a->growth_mutex = bv_mutex_create_printf(kBvMutexRankNone, "%s (%s)", "Disk Array Growth Mutex", path);
  a->block_count = 0;
  a->block_size = block_size;
  a->direct_io = direct_io;
  a->magic2 = kMagic2;

  error_stack* error = nullptr;
  if (a->file_count >= 2) {
    // Several members live in a directory named path, which must exist before the first of them is
    // created.
    std::string directory = std::string(path) + "/";
    bool exists = false;
    error = file_directory_exists(directory.c_str(), &exists);
    if (error == nullptr && !exists) {
      error = file_create_object(directory.c_str(), directory.size(), FT_DIRECTORY);
      *changed = true;
    }
  }
  for (uint32_t f = 0; f < a->file_count && error == nullptr; ++f) {
    std::string name = member_name(a, f);
    bv_array_file* file = nullptr;
    error = bv_array_file_create(name.c_str(), block_size, direct_io, false, stat, &file);
    bool exists = false;
    if (error == nullptr) error = bv_array_file_exists(file, stat, &exists);
    if (error == nullptr && !exists) {
      char key[8];
      if (prefix != nullptr) bv_disk_array_affinity_key(prefix, f, log, key);
      error = bv_array_file_create_file(stat, name.c_str(), block_size, 0, prefix != nullptr ? key : nullptr, log);
      *changed = true;
    }
    if (error == nullptr) error = bv_array_file_open(file, stat, direct_io);
    if (error == nullptr) {
      // From here on the array owns the file and close_files destroys it.
      a->files.push_back(file);
    } else if (file != nullptr) {
      // A file that did not open is not in the list, so it is destroyed here. Its own closing
      // error is dropped in favour of the one that stopped the loop.
      errstack_discard(bv_array_file_destroy(file, stat, log));
    }
  }
  // Runs once all members are open, since the right length of each depends on what the others
  // hold.
  if (error == nullptr) error = repair(a, stat, changed, log);
  if (error == nullptr) {
    bv::MutexLock hold(a->growth_mutex);
    uint64_t H = 0;
    for (bv_array_file* file : a->files) {
      H = std::max(H, bv_array_file_reserved_blocks(file, nullptr) / a->run * a->run);
    }
    for (bv_array_file* file : a->files) {
      if (error == nullptr) error = bv_array_file_set_reserved_blocks(file, stat, H);
    }
    a->capacity = H * a->file_count;
    a->block_count = count_blocks(a);
  } else if (a->files.size() == a->file_count) {
    bv_disk_array_recount(a);
  }
  if (error == nullptr && a->file_count >= 2) {
    error = bv_array_file_queue_create(log, a->file_count - 1, path, &a->queue);
  }
  if (error != nullptr) {
    // Files go first, as free_array does not close them. Errors from closing are chained to the
    // first one.
    error = errstack_chain(error, close_files(a, stat, log));
    free_array(a);
    return error;
  }
  bv_disk_array_check(a, 2);
  *out = a;
  return nullptr;
}

// The array is freed even when closing a file fails, so the handle is dead after this call
// whatever it returns.
error_stack* bv_disk_array_close(bv_disk_array* a, bv_io_stat* stat, bv_log* log) {
  bv_disk_array_check(a, 2);
  error_stack* error = close_files(a, stat, log);
  free_array(a);
  return error;
}

error_stack* bv_disk_array_create_files(const char* prefix, const char* path, const char* suffix, bv_io_stat* stat,
                                        uint32_t file_count, uint64_t blocks_per_run, uint32_t block_size,
                                        uint64_t total_blocks, uint64_t* bytes, bv_log* log) {
  if (file_count == 0) BV_FAIL("Not enough files.");
  *bytes = 0;
  const char* sfx = suffix != nullptr ? suffix : "";
  if (file_count >= 2) {
    std::string directory = std::string(path) + "/";
    bool exists = false;
    error_stack* error = file_directory_exists(directory.c_str(), &exists);
    if (error == nullptr && !exists) error = file_create_object(directory.c_str(), directory.size(), FT_DIRECTORY);
    if (error != nullptr) return error;
  }
  // An even share rounded up to whole runs, enough for the fullest file. For 10 blocks in two
  // files with runs of 4, (10 + 1) / 2 = 5 becomes 8, while file 0 needs 6. blocks_per_run must
  // not be 0.
  uint64_t per_file = round_up((total_blocks + file_count - 1) / file_count, blocks_per_run);
  for (uint32_t f = 0; f < file_count; ++f) {
    char key[8];
    if (prefix != nullptr) bv_disk_array_affinity_key(prefix, f, log, key);
    error_stack* error = bv_array_file_create_file(stat, member_name(path, sfx, file_count, f).c_str(), block_size,
                                                   per_file, prefix != nullptr ? key : nullptr, log);
    // Files created before the failure stay on disk.
    if (error != nullptr) return error;
  }
  return nullptr;
}

// An array of several files exists only if the directory and every numbered member do; the first
// one missing ends the search. After an error the answer is false, even if earlier members were
// found.
error_stack* bv_disk_array_exists(const char* path, const char* suffix, uint32_t file_count, bv_io_stat*, bv_log*,
                                  bool* exists) {
  *exists = false;
  const char* sfx = suffix != nullptr ? suffix : "";
  if (file_count == 1) return file_exists((std::string(path) + sfx).c_str(), exists);
  std::string directory = std::string(path) + "/";
  error_stack* error = file_directory_exists(directory.c_str(), exists);
  for (uint32_t f = 0; f < file_count && error == nullptr && *exists; ++f) {
    error = file_exists(member_name(path, sfx, file_count, f).c_str(), exists);
  }
  if (error != nullptr) *exists = false;
  return error;
}

// Deleting an array that is not there succeeds and does nothing. With several files the directory
// is removed as a whole, so suffix plays no part.
error_stack* bv_disk_array_delete(const char* path, const char* suffix, uint32_t file_count, bv_io_stat*,
                                  bv_log* log) {
  const char* sfx = suffix != nullptr ? suffix : "";
  bool exists = false;
  if (file_count == 1) {
    std::string name = std::string(path) + sfx;
    error_stack* error = file_exists(name.c_str(), &exists);
    if (error == nullptr && exists) error = file_delete_object(name.c_str(), name.size(), FT_FILE);
    return error;
  }
  std::string directory = std::string(path) + "/";
  error_stack* error = file_directory_exists(directory.c_str(), &exists);
  if (error != nullptr || !exists) return error;
  rope* stripped = rope_create_from_text(path);
  // On POSIX systems a path ending in a slash names the directory behind a link, so the slashes
  // must go before the link test and before the link itself is deleted.
  file_strip_trailing_delimiters(stripped);
  bool is_link = false;
  if (rope_length(stripped) != 0) error = file_is_symbolic_link(rope_data_const(stripped), &is_link);
  if (error == nullptr && is_link) {
    if (log != nullptr) {
      BV_LOG(log, LOG_WARNING, "Deleting symbolic link rather than the directory: %s.", rope_data_const(stripped));
    }
    error = file_delete_object(rope_data_const(stripped), rope_length(stripped), FT_FILE);
  } else if (error == nullptr) {
    error = file_delete_object(directory.c_str(), directory.size(), FT_DIRECTORY);
  }
  rope_destroy(stripped);
  return error;
}

error_stack* bv_disk_array_rename(const char* old_path, const char* new_path, const char* suffix,
                                  uint32_t file_count) {
  if (file_count == 1) {
    const char* sfx = suffix != nullptr ? suffix : "";
    std::string from = std::string(old_path) + sfx;
    std::string to = std::string(new_path) + sfx;
    return file_rename_object(from.c_str(), from.size(), to.c_str(), to.size(), FT_FILE);
  }
  // The members' own names hold only number and suffix, so renaming the directory moves them all
  // at once.
  return file_rename_object(old_path, std::strlen(old_path), new_path, std::strlen(new_path), FT_DIRECTORY);
}

error_stack* bv_disk_array_read_blocks(bv_disk_array* a, bv_io_stat* stat, uint64_t first, uint64_t count,
                                       bool* short_read, void* buffer, uint64_t* bytes) {
  bv_disk_array_check(a, 0);
  *bytes = 0;
  // short_read works both ways: going in it says whether missing bytes are accepted, coming back
  // it says whether any were missing. The request is saved before the flag is cleared.
  bool tolerant = *short_read;
  *short_read = false;
  error_stack* error = mapped(a, stat, Op::kRead, first, count, static_cast<uint8_t*>(buffer), tolerant, short_read,
                              false);
  // Set only when the whole range was read; after an error bytes stays 0 even if some batches
  // arrived.
  if (error == nullptr) *bytes = count * a->block_size;
  return error;
}

error_stack* bv_disk_array_write_blocks(bv_disk_array* a, bv_io_stat* stat, uint64_t first, uint64_t count,
                                        const void* buffer) {
  bv_disk_array_check(a, 0);
  // Must come before first + count - 1, which would name the block before the range, or wrap round
  // when first is 0 too.
  if (count == 0) return nullptr;
  error_stack* error = bv_disk_array_grow_to_cover(a, stat, first + count - 1);
  // Gives every file its share of the blocks before first. Without it a write beyond the end would
  // leave other members too short for the striping.
  if (error == nullptr) error = extend_to(a, stat, first);
  if (error == nullptr) {
    // The cast only fits the parameter that mapped shares with reads; for a write the buffer
    // serves as the source.
    error = mapped(a, stat, Op::kWrite, first, count, static_cast<uint8_t*>(const_cast<void*>(buffer)), false, nullptr,
                   false);
  }
  // Done after a failure as well, because the extension or some batches may already have
  // lengthened files.
  bv_disk_array_recount(a);
  return error;
}

error_stack* bv_disk_array_read_in_block(bv_disk_array* a, bv_io_stat* stat, uint64_t block, uint32_t offset,
                                         bool* short_read, void* buffer, uint64_t length) {
  bv_disk_array_check(a, 0);
  // A request may not run over into the next block, which with runs of 1 in several files lies in
  // another file.
  if (offset + length > a->block_size) BV_FAIL("Attempt to read outside block.");
  return bv_array_file_read_bytes(a->files[file_of(a, block)], stat, file_block_of(a, block), offset, short_read,
                                  buffer, length);
}

error_stack* bv_disk_array_write_in_block(bv_disk_array* a, bv_io_stat* stat, uint64_t block, uint32_t offset,
                                          const void* data, uint64_t length) {
  bv_disk_array_check(a, 0);
  if (offset + length > a->block_size) BV_FAIL("Attempt to write outside single block.");
  error_stack* error = bv_disk_array_grow_to_cover(a, stat, block);
  // As in a whole-block write, the blocks before this one must exist before it is written.
  if (error == nullptr) error = extend_to(a, stat, block);
  if (error == nullptr) {
    error = bv_array_file_write_bytes(a->files[file_of(a, block)], stat, file_block_of(a, block), offset, data,
                                      length);
  }
  bv_disk_array_recount(a);
  return error;
}

error_stack* bv_disk_array_allocate_blocks(bv_disk_array* a, bv_io_stat* stat, uint64_t first, uint64_t count,
                                           bool extend) {
  bv_disk_array_check(a, 0);
  if (count == 0) return nullptr;
  // The reservation has to reach the last block of the range before mapped zeroes it; the growth
  // mutex is released again in between.
  error_stack* error = bv_disk_array_grow_to_cover(a, stat, first + count - 1);
  if (error == nullptr) error = mapped(a, stat, Op::kZero, first, count, nullptr, false, nullptr, extend);
  return error;
}

error_stack* bv_disk_array_truncate(bv_disk_array* a, bv_io_stat* stat, uint64_t count, uint64_t* released) {
  bv_disk_array_check(a, 0);
  *released = 0;
  bv::MutexLock hold(a->growth_mutex);
  // Nothing is reserved at or beyond count, so there is nothing to cut.
  if (count >= a->capacity) return nullptr;
  uint64_t capacity = 0;
  uint64_t cut = 0;
  error_stack* error = nullptr;
  // The test comes before the decrement, so f runs from file_count - 1 down to 0 without the
  // unsigned counter wrapping inside the loop.
  for (uint32_t f = a->file_count; f-- > 0 && error == nullptr;) {
    bv_array_file* file = a->files[f];
    uint64_t keep = share(a->run, a->file_count, f, count);
    // Data is cut only when count lies below the stored block count; otherwise just the
    // reservations shrink. With runs of 4 in two files, cutting 16 blocks to 10 keeps 4 in file 1
    // and 6 in file 0, and released becomes 4 + 2 = 6.
    if (count < a->block_count) {
      // Read before the cut, as the difference cannot be told from the file afterwards.
      uint64_t whole = bv_array_file_length_blocks(file, nullptr);
      error = bv_array_file_truncate_blocks(file, stat, keep);
      if (error == nullptr && whole > keep) cut += whole - keep;
    } else if (keep < bv_array_file_reserved_blocks(file, nullptr)) {
      error = bv_array_file_set_reserved_blocks(file, stat, keep);
    }
    capacity += bv_array_file_reserved_blocks(file, nullptr);
  }
  a->capacity = capacity;
  a->block_count -= cut;
  *released = cut;
  return error;
}

error_stack* bv_disk_array_sync(bv_disk_array* a) {
  bv_disk_array_check(a, 1);
  error_stack* error = nullptr;
  // A failing file does not keep the rest from being synced; the errors are chained.
  for (uint32_t f = 0; f < a->present_count; ++f) error = errstack_chain(error, bv_array_file_sync(a->files[f]));
  return error;
}

error_stack* bv_disk_array_reconstruct_files(bv_disk_array* a, bv_io_stat* stat, bool* reconstructed) {
  bv_disk_array_check(a, 1);
  *reconstructed = false;
  for (uint32_t f = 0; f < a->present_count; ++f) {
    error_stack* error = bv_array_file_reconstruct(a->files[f], stat, reconstructed);
    // Goes on to the next file only while reconstructed is set, so the first file that leaves it
    // false ends the loop.
    if (error != nullptr || !*reconstructed) return error;
  }
  return nullptr;
}

// Attaches the whole run around the block, plus one block on either side where the file has one,
// so that the surroundings can be examined too. The numbers in the text are blocks of the member
// file, not of the array.
error_stack* bv_disk_array_quarantine_block(bv_disk_array* a, bv_quarantine_event* event, uint64_t block,
                                            const char* caption, bv_log* log) {
  bv_disk_array_check(a, 0);
  bv_array_file* file = a->files[file_of(a, block)];
  uint64_t k = file_block_of(a, block);
  uint64_t s = k / a->run * a->run;
  uint64_t whole = bv_array_file_length_blocks(file, nullptr);
  if (whole == 0 || k >= whole) {
    return errstack_create(-1, "Disk array block %lu is not in file %s.", static_cast<unsigned long>(block),
                           bv_array_file_path_text(file));
  }
  uint64_t first = s == 0 ? 0 : s - 1;
  // With runs of 4, place 5 and 20 blocks in the file, s is 4 and blocks 3 to 8 are attached; with
  // only 7 blocks the range ends at 6.
  uint64_t last = s + a->run < whole ? s + a->run : whole - 1;
  uint64_t length = (last - first + 1) * a->block_size;
  auto* buffer = static_cast<uint8_t*>(mem_aligned_alloc(length, 4096));
  bool short_read = false;
  error_stack* error = bv_array_file_read_blocks(file, nullptr, first, last - first + 1, &short_read, buffer);
  if (error == nullptr) {
    // skip counts from the start of the attachment: place 5 in an attachment starting at 3 gives
    // 2.
    rope* command = rope_printf("Command to extract original block:\n  dd if=XX-attach.dat of=entry.dat bs=%u count=1 "
                                "skip=%lu",
                                a->block_size, static_cast<unsigned long>(k - first));
    rope* text = rope_printf("%s\nBlocks %lu through %lu of size %u from file %s\n%s", caption,
                             static_cast<unsigned long>(first), static_cast<unsigned long>(last), a->block_size,
                             bv_array_file_path_text(file), rope_data_const(command));
    error = bv_quarantine_attach(event, log, rope_data_const(text), buffer, length);
    rope_destroy(text);
    rope_destroy(command);
  }
  mem_aligned_free(buffer);
  return error;
}

// Returns the member file and sets offset to the byte position in it. With runs of 4 in two files
// and 4096-byte blocks, block 13 is in file 1 at 5 * 4096 = 20480.
uint32_t bv_disk_array_locate_block(const bv_disk_array* a, uint64_t block, uint64_t* offset) {
  *offset = file_block_of(a, block) * a->block_size;
  return file_of(a, block);
}

// The name comes in a new rope, which the caller has to destroy.
rope* bv_disk_array_get_file_for_block(const bv_disk_array* a, uint64_t block, uint64_t* offset) {
  uint32_t f = bv_disk_array_locate_block(a, block, offset);
  return rope_create_from_text(member_name(a, f).c_str());
}

uint64_t bv_disk_array_get_block_count(bv_disk_array* a) {
  bv::MutexLock hold(a->growth_mutex);
  return a->block_count;
}

// Reserved blocks, which can be more than the blocks that hold data.
uint64_t bv_disk_array_get_allocated_blocks(bv_disk_array* a) {
  bv::MutexLock hold(a->growth_mutex);
  return a->capacity;
}

uint64_t bv_disk_array_get_length(bv_disk_array* a) {
  bv::MutexLock hold(a->growth_mutex);
  return a->block_count * a->block_size;
}

uint32_t bv_disk_array_get_block_size(const bv_disk_array* a) { return a->block_size; }
uint32_t bv_disk_array_get_file_count(const bv_disk_array* a) { return a->file_count; }
uint64_t bv_disk_array_get_blocks_per_run(const bv_disk_array* a) { return a->run; }
// This rope and the suffix below belong to the array and are destroyed when it is closed, so
// callers must not destroy them or keep them longer.
const rope* bv_disk_array_get_name(const bv_disk_array* a) { return a->path; }
const rope* bv_disk_array_get_suffix(const bv_disk_array* a) { return a->suffix; }
