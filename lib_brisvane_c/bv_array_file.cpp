/*
 * Implements a handle for a file addressed as an array of equal-sized blocks, tracking two byte
 * lengths: how far data reaches and how far accesses may go. Block and byte transfers check that
 * the handle is open, test the range against the reservation, then go through read_at or write_at
 * to the parallel file layer. Successful writes raise the lengths through compare-and-swap, so
 * several threads can write through one handle. Callers create a handle, open it, reserve space
 * before writing past the current reservation, and finally close or destroy it. Misuse stops the
 * process through BV_FAIL, while I/O failures come back as an error_stack, with null meaning
 * success.
 */
#include "lib_brisvane_c/bv_array_file.h"

#include <atomic>
#include <cstring>
#include <new>

#include "lib_brisvane_c/bv_file_parallel.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/pathname.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/syswrap.h"

namespace {

// The live pair marks a usable handle and is tested by bv_array_file_check. The dead pair is its
// bitwise complement (~0xC7957EAC is 0x386A8153), written by destroy, so a destroyed handle cannot
// match the live values while that memory is untouched.
constexpr uint32_t kMagic1 = 0xC7957EACu;
constexpr uint32_t kMagic2 = 0xAB8A7BEBu;
constexpr uint32_t kDeadMagic1 = 0x386A8153u;
constexpr uint32_t kDeadMagic2 = 0x54758414u;

// Ordinary opens and the reopen after a reconstruction use kOpenFlags. kDirectFlags is for opens
// that ask for direct I/O and pass the 512-byte block size test.
constexpr uint32_t kOpenFlags = FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED;
constexpr uint32_t kDirectFlags = FILE_RDWR | FILE_BINARY | FILE_DIRECT;

}  // namespace

struct bv_array_file {
  uint32_t magic1;
  uint32_t block_size;
  rope* path;
  bv_file_parallel* file;  // NULL while closed
  // Raised by compare-and-swap: several threads write one handle.
  std::atomic<uint64_t> data_length;
  // Upper limit in bytes for reads and writes, tested by bounds_check. It can exceed what the disk
  // has really allocated, because a reservation may be raised in memory alone.
  std::atomic<uint64_t> reserved_length;
  // Remembered from the open so that a later block size change can be held to the 512-byte rule.
  // Reconstruction clears it, since the reopen then uses ordinary flags.
  bool direct_io;
  uint32_t magic2;
};

namespace {

void check_open(const bv_array_file* h) {
  bv_array_file_check(h);
  if (h->file == nullptr) BV_FAIL("Array file not open.");
}

// Raises an atomic to at least value; returns the old value.
uint64_t raise_to(std::atomic<uint64_t>& cell, uint64_t value) {
  // A failed exchange reloads old, so the loop ends as soon as the cell holds value or more. If
  // one thread raises 4096 to 12288 while another wants 8192, the second sees 12288 and leaves it.
  // A returned old at or above value tells the caller that it changed nothing.
  uint64_t old = cell.load();
  while (old < value && !cell.compare_exchange_weak(old, value)) {
  }
  return old;
}

bool multiply_overflows(uint64_t a, uint64_t b, uint64_t* product) {
  return __builtin_mul_overflow(a, b, product);
}

// End of an access of block_count blocks (or length bytes at offset inside
// the first block); stops the process when it lies past the reservation.
uint64_t bounds_check(const bv_array_file* h, uint64_t first_block, uint32_t offset, uint64_t block_count,
                      uint64_t length, bool by_blocks) {
  // The result is the exclusive end in bytes. With 4096-byte blocks and 40960 bytes reserved,
  // block 9 with a count of 1 ends at 40960 and passes, while block 10 ends at 45056 and fails. In
  // byte mode, block 2, offset 100 and length 50 give 8342, and block_count serves just the
  // message.
  uint64_t B = h->block_size;
  uint64_t reserved = h->reserved_length.load();
  uint64_t end = 0;
  bool overflow = false;
  if (by_blocks) {
    uint64_t bytes = 0;
    if (multiply_overflows(block_count, B, &bytes)) {
      BV_FAIL("IO too long.\nblock_start: %lu\nblock_offset: %lu\nblock_count: %lu\nbuffer_length: %lu\n"
              "block_size: %u\nblocks_allowed: %lu\n",
              static_cast<unsigned long>(first_block), static_cast<unsigned long>(offset),
              static_cast<unsigned long>(block_count), static_cast<unsigned long>(length), h->block_size,
              static_cast<unsigned long>(reserved / B));
    }
    uint64_t start = 0;
    // Overflow is tested at every step because a wrapped sum would look like a small, valid end.
    // The short circuit keeps the addition from using a wrapped start.
    overflow = multiply_overflows(first_block, B, &start) || __builtin_add_overflow(start, bytes, &end);
  } else {
    uint64_t start = 0;
    overflow = multiply_overflows(first_block, B, &start) || __builtin_add_overflow(start, offset, &start) ||
               __builtin_add_overflow(start, length, &end);
  }
  // The limit is the reservation, not the data length. A read between the two is therefore legal,
  // and read_at fills it with zeros.
  if (overflow || end > reserved) {
    BV_FAIL("IO out of bounds.\nblock_start: %lu\nblock_offset: %lu\nblock_count: %lu\nbuffer_length: %lu\n"
            "block_size: %u\nblocks allowed: %lu\n",
            static_cast<unsigned long>(first_block), static_cast<unsigned long>(offset),
            static_cast<unsigned long>(block_count), static_cast<unsigned long>(length), h->block_size,
            static_cast<unsigned long>(reserved / B));
  }
  return end;
}

// A positioned read with the short-read policy of the handle. tolerant is
// the caller's input flag; *short_read is the output.
error_stack* read_at(bv_array_file* h, bv_io_stat* ctx, uint64_t offset, void* buffer, uint64_t length,
                     bool tolerant, bool* short_read) {
  *short_read = false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint64_t got = 0;
  while (got < length) {
    size_t count = 0;
    error_stack* error = sys_parallel_file_read_at(ctx, nullptr, nullptr, h->file, bytes + got, offset + got,
                                                   static_cast<size_t>(length - got), &count);
    if (error != nullptr) return error;
    // Progress moves both the buffer position and the file offset, so the next round asks just for
    // the bytes still missing.
    got += count;
    // A read that reached the data end is done; one that stopped inside the
    // data (a huge read cut by the kernel) goes on.
    if (count == 0 || offset + got >= h->data_length.load()) break;
  }
  if (got == length) return nullptr;
  // Separates a read that ran past the data end from one that stopped before it. With 10000 bytes
  // of data, reading 4096 at 8192 gets 1808 and stops exactly at 10000, so this is false, the
  // other 2288 bytes become zeros and the call succeeds without reporting a short read.
  bool inside_data = offset + got < h->data_length.load();
  if (inside_data && !tolerant) {
    *short_read = true;
    error_stack* error = errstack_create(-1, "Internal reference #3DBF924F.");
    errstack_add(error, "Short read.");
    return error;
  }
  // The tail is cleared so that the caller does not take old buffer contents for file data. A
  // tolerant caller whose read stopped inside the data gets the same zeros, but with *short_read
  // set.
  std::memset(bytes + got, 0, static_cast<size_t>(length - got));
  *short_read = inside_data;
  return nullptr;
}

// The file now reaches end: both lengths rise to it, counted as growth.
void grew_to(bv_array_file* h, bv_io_stat* ctx, uint64_t end) {
  // The growth is measured from the value this thread replaced, so concurrent writers do not count
  // the same bytes twice. If one write raises 0 to 12288 first, another ending at 8192 gets 12288
  // back and adds nothing. Growing data from 8192 to 12288 counts 4096 bytes as size change and
  // takes 4096 from the unused allocation.
  uint64_t old = raise_to(h->data_length, end);
  raise_to(h->reserved_length, end);
  if (end > old) {
    iostat_add_size_changes(ctx, 1, end - old);
    iostat_add_unused_allocation(ctx, -static_cast<int64_t>(end - old));
  }
}

error_stack* write_at(bv_array_file* h, bv_io_stat* ctx, uint64_t offset, const void* data, uint64_t length) {
  error_stack* error =
      sys_parallel_file_write_at(ctx, nullptr, nullptr, h->file, data, offset, static_cast<size_t>(length));
  // The lengths rise after the write has succeeded, so a failed write leaves both as they were.
  if (error == nullptr) grew_to(h, ctx, offset + length);
  return error;
}

// Asks the file layer for space up to length bytes. No space is an error;
// a layer that cannot allocate leaves the reservation in memory.
error_stack* extend_allocation(bv_array_file* h, bv_io_stat* ctx, uint64_t length, uint64_t old) {
  error_stack* error = sys_parallel_file_extend_allocation(ctx, nullptr, nullptr, h->file, length, old);
  if (error != nullptr && errstack_code(error) != kErrNoSpace) {
    // The swallowed error is owned here and must be freed. The null result lets the callers go on
    // to store the new reserved_length.
    errstack_destroy(error);
    error = nullptr;
  }
  return error;
}

// Opens by the handle's current path and puts the result into h->file. It leaves the lengths
// alone, which lets reconstruction reopen without losing the reservation.
error_stack* open_file(bv_array_file* h, bv_io_stat* ctx, uint32_t flags) {
  return sys_parallel_file_open(ctx, nullptr, nullptr, rope_data_const(h->path), flags, &h->file);
}

}  // namespace

void bv_array_file_check(const bv_array_file* h) {
  // Null is tested before the magics are read. The closed state passes, so functions that need an
  // open file call check_open instead.
  if (h == nullptr) BV_FAIL("NULL.");
  if (h->magic1 != kMagic1) BV_FAIL("MAG1");
  if (h->magic2 != kMagic2) BV_FAIL("MAG2");
}

// Direct I/O works in whole sectors, so the block size must be a multiple of 512: 4096 qualifies,
// 1000 does not.
bool bv_array_file_direct_io_supported(uint32_t block_size) { return block_size % 512 == 0; }

// Builds the handle in memory and touches the disk just when open_now is set. Without it,
// direct_io is ignored, and a later bv_array_file_open takes its own flag. On success the caller
// owns *out and must release it with bv_array_file_destroy.
error_stack* bv_array_file_create(const char* path, uint32_t block_size, bool direct_io, bool open_now,
                                  bv_io_stat* ctx, bv_array_file** out) {
  if (out == nullptr) BV_FAIL("NULL handle.");
  *out = nullptr;
  BV_ASSERT(block_size > 0, "Block size is 0.");
  auto* h = new (mem_alloc(sizeof(bv_array_file))) bv_array_file;
  h->magic1 = kMagic1;
  h->block_size = block_size;
  h->path = rope_create_from_text(path);
  h->file = nullptr;
  h->data_length.store(0);
  h->reserved_length.store(0);
  h->direct_io = false;
  h->magic2 = kMagic2;
  if (open_now) {
    error_stack* error = bv_array_file_open(h, ctx, direct_io);
    if (error != nullptr) {
      // The half-made handle is released here and *out stays null, so the caller has nothing to
      // clean up. The open error is the one reported; an error from the destroy is dropped.
      errstack_discard(bv_array_file_destroy(h, ctx, nullptr));
      return error;
    }
  }
  *out = h;
  return nullptr;
}

// Creates an empty file on disk without a handle; an existing file at the path loses its contents.
// block_count feeds the statistics and does not set the file's length.
error_stack* bv_array_file_create_file(bv_io_stat* ctx, const char* path, uint32_t block_size, uint64_t block_count,
                                       const char* affinity, bv_log* log) {
  rope* absolute = pathname_absolute(path);
  const char* name = rope_data_const(absolute);
  bv_file* file = nullptr;
  error_stack* error = file_open(&file, name, FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
  uint64_t bytes = block_count * block_size;
  if (error == nullptr && affinity == nullptr) {
    error = file_close(file);
    if (error == nullptr) iostat_add_new_allocations(ctx, 1, bytes);
  } else if (error == nullptr) {
    error = file_set_affinity(file, affinity);
    // These two codes do not stop the creation: they are logged if there is a log, then dropped,
    // and the file is used without the affinity. Other codes are returned.
    if (error != nullptr && (errstack_code(error) == 50008 || errstack_code(error) == 50012)) {
      if (log != nullptr) log_print_error_stack(log, LOG_NOTICE, __FILE__, __func__, __LINE__, error);
      errstack_destroy(error);
      error = nullptr;
    }
    // The file is closed even when setting the affinity failed, and both errors are kept. The
    // allocation below works by name and follows the close.
    error = errstack_chain(error, file_close(file));
    if (error == nullptr) {
      error = file_extend_allocation(name);
      iostat_add_new_allocations(ctx, 1, bytes);
      // This platform's file layer cannot allocate ahead; the blocks come
      // into being when written, as without an affinity.
      if (error != nullptr && errstack_code(error) != kErrNoSpace) {
        if (log != nullptr) log_print_error_stack(log, LOG_NOTICE, __FILE__, __func__, __LINE__, error);
        errstack_destroy(error);
        error = nullptr;
      }
    }
  }
  // name points into this rope, so it is released after the last use of name.
  rope_destroy(absolute);
  return error;
}

// Removes the file by path and leaves the handle alive, so the caller must still destroy it. The
// file must be closed first.
error_stack* bv_array_file_delete(bv_array_file* h) {
  bv_array_file_check(h);
  if (h->file != nullptr) BV_FAIL("Array file open.");
  return sys_file_delete(nullptr, nullptr, nullptr, rope_data_const(h->path), rope_length(h->path), FT_FILE);
}

// Opens the file, then derives both lengths from the disk, replacing whatever the handle held
// before. Until that has worked the open does not count: a failure while reading the sizes closes
// the file again.
error_stack* bv_array_file_open(bv_array_file* h, bv_io_stat* ctx, bool direct_io) {
  bv_array_file_check(h);
  // A second open would overwrite h->file and lose the first file.
  if (h->file != nullptr) BV_FAIL("Already open.");
  uint32_t flags = kOpenFlags;
  if (direct_io) {
    if (!bv_array_file_direct_io_supported(h->block_size)) BV_FAIL("Direct IO unsupported.");
    flags = kDirectFlags;
  }
  h->direct_io = direct_io;
  error_stack* error = open_file(h, ctx, flags);
  if (error != nullptr) return error;
  uint64_t size = 0;
  uint64_t allocated = 0;
  error = sys_parallel_file_length(ctx, nullptr, nullptr, h->file, &size);
  if (error == nullptr) {
    uint64_t ignored = 0;
    error = file_get_allocated_size(rope_data_const(h->path), &allocated, &ignored);
  }
  if (error != nullptr) {
    errstack_discard(bv_file_parallel_close(h->file));
    // Null is what marks the handle as closed, so it must be restored before returning the error.
    h->file = nullptr;
    return error;
  }
  // The allocation can be smaller than the size, as with sparse files, so the larger of the two is
  // taken and the data always fits the reservation. With size 10000 and 12288 allocated, 12288 is
  // reserved and 2288 counted as unused.
  uint64_t reserved = allocated > size ? allocated : size;
  h->data_length.store(size);
  h->reserved_length.store(reserved);
  iostat_add_unused_allocation(ctx, static_cast<int64_t>(reserved - size));
  return nullptr;
}

bool bv_array_file_is_open(const bv_array_file* h) {
  bv_array_file_check(h);
  return h->file != nullptr;
}

// Syncs, attempts a reconstruction, settles the statistics and then closes, chaining the errors.
// An early failure does not skip the later steps, so the handle ends up closed even when an error
// is returned.
error_stack* bv_array_file_close(bv_array_file* h, bv_io_stat* ctx, bv_log* log) {
  bv_array_file_check(h);
  if (h->file == nullptr) BV_FAIL("Array file is not open.");
  // Data that did not reach the disk is a failure of the close.
  error_stack* error = bv_array_file_sync(h);
  bool reconstructed = false;
  error_stack* rebuilt = bv_array_file_reconstruct(h, nullptr, &reconstructed);
  if (rebuilt == nullptr) {
    if (reconstructed && log != nullptr) {
      BV_LOG(log, LOG_WARNING, "Successfully reconstructed \"%s\".", rope_data_const(h->path));
    }
    // Takes back the unused space still counted for this handle, so it must run before data_length
    // is reset below.
    iostat_add_unused_allocation(ctx, -static_cast<int64_t>(h->reserved_length.load() - h->data_length.load()));
  }
  error = errstack_chain(error, rebuilt);
  // A reconstruction whose reopen failed can leave no file, hence the second test.
  if (h->file != nullptr) error = errstack_chain(error, bv_file_parallel_close(h->file));
  h->file = nullptr;
  h->data_length.store(0);
  return error;
}

// Closes the file if needed and frees the handle in every case. A returned error reports the
// close; the handle must not be used again or destroyed a second time.
error_stack* bv_array_file_destroy(bv_array_file* h, bv_io_stat* ctx, bv_log* log) {
  bv_array_file_check(h);
  error_stack* error = h->file != nullptr ? bv_array_file_close(h, ctx, log) : nullptr;
  rope_destroy(h->path);
  h->magic1 = kDeadMagic1;
  h->magic2 = kDeadMagic2;
  // The handle was built with placement new on mem_alloc memory, so the destructor is called by
  // hand and the memory goes back through mem_free.
  h->~bv_array_file();
  mem_free(h);
  return error;
}

error_stack* bv_array_file_flush(bv_array_file* h) {
  check_open(h);
  return sys_parallel_file_flush(nullptr, nullptr, nullptr, h->file);
}

error_stack* bv_array_file_sync(bv_array_file* h) {
  check_open(h);
  error_stack* error = sys_parallel_file_flush(nullptr, nullptr, nullptr, h->file);
  // The sync runs even if the flush failed, and the chain keeps both errors.
  return errstack_chain(error, sys_parallel_file_sync(nullptr, nullptr, nullptr, h->file));
}

error_stack* bv_array_file_read_blocks(bv_array_file* h, bv_io_stat* ctx, uint64_t first_block,
                                       uint64_t block_count, bool* short_read, void* buffer) {
  check_open(h);
  uint64_t length = 0;
  if (multiply_overflows(block_count, h->block_size, &length)) BV_FAIL("Read too large.");
  bounds_check(h, first_block, 0, block_count, length, true);
  // *short_read carries the caller's tolerance in and the outcome out, so it must be set before
  // the call. It is copied here because read_at clears it first.
  bool tolerant = *short_read;
  return read_at(h, ctx, first_block * h->block_size, buffer, length, tolerant, short_read);
}

// Reads one contiguous range of the file into separate buffers. Starting at block 5, runs of 2 and
// 3 blocks take blocks 5 to 6 and then 7 to 9.
error_stack* bv_array_file_read_blocks_vector(bv_array_file* h, bv_io_stat* ctx, uint64_t first_block,
                                              const bv_array_file_run* runs, size_t run_count, bool* short_read) {
  check_open(h);
  // Saved once for the whole loop, since read_at overwrites *short_read on each run.
  bool tolerant = *short_read;
  uint64_t block = first_block;
  for (size_t i = 0; i < run_count; ++i) {
    bounds_check(h, block, 0, runs[i].block_count, runs[i].block_count * h->block_size, true);
    error_stack* error = read_at(h, ctx, block * h->block_size, runs[i].buffer, runs[i].block_count * h->block_size,
                                 tolerant, short_read);
    if (error != nullptr) return error;
    // A tolerated short read ends the loop with success. The buffers of later runs are left
    // untouched, so the caller must look at *short_read before using them.
    if (tolerant && *short_read) return nullptr;
    block += runs[i].block_count;
  }
  return nullptr;
}

error_stack* bv_array_file_read_bytes(bv_array_file* h, bv_io_stat* ctx, uint64_t block, uint32_t offset,
                                      bool* short_read, void* buffer, uint64_t length) {
  check_open(h);
  bounds_check(h, block, offset, 0, length, false);
  bool tolerant = *short_read;
  return read_at(h, ctx, block * h->block_size + offset, buffer, length, tolerant, short_read);
}

error_stack* bv_array_file_write_blocks(bv_array_file* h, bv_io_stat* ctx, uint64_t first_block,
                                        uint64_t block_count, const void* data) {
  check_open(h);
  // Being inside the reservation is required even when appending, so the reservation must be
  // raised before a write that goes beyond it.
  bounds_check(h, first_block, 0, block_count, block_count * h->block_size, true);
  return write_at(h, ctx, first_block * h->block_size, data, block_count * h->block_size);
}

error_stack* bv_array_file_write_blocks_vector(bv_array_file* h, bv_io_stat* ctx, uint64_t first_block,
                                               const bv_array_file_run* runs, size_t run_count) {
  check_open(h);
  uint64_t block = first_block;
  for (size_t i = 0; i < run_count; ++i) {
    error_stack* error = bv_array_file_write_blocks(h, ctx, block, runs[i].block_count, runs[i].buffer);
    // Runs written before the failure stay in the file and remain counted in data_length.
    if (error != nullptr) return error;
    block += runs[i].block_count;
  }
  return nullptr;
}

error_stack* bv_array_file_write_bytes(bv_array_file* h, bv_io_stat* ctx, uint64_t block, uint32_t offset,
                                       const void* data, uint64_t length) {
  check_open(h);
  bounds_check(h, block, offset, 0, length, false);
  return write_at(h, ctx, block * h->block_size + offset, data, length);
}

error_stack* bv_array_file_extend_blocks(bv_array_file* h, bv_io_stat* ctx, uint64_t block_count) {
  check_open(h);
  // Byte mode with zero offset and length turns the count into an end position: 3 blocks of 4096
  // give 12288. The reservation must already cover it.
  uint64_t end = bounds_check(h, block_count, 0, 0, 0, false);
  // Data that reaches the end already is left alone, so this call cannot shorten the file.
  if (h->data_length.load() >= end) return nullptr;
  // An empty write at the end fills the gap before it with zeros.
  static const char kNothing = 0;
  return write_at(h, ctx, end, &kNothing, 0);
}

error_stack* bv_array_file_zero_blocks(bv_array_file* h, bv_io_stat* ctx, uint64_t first_block,
                                       uint64_t block_count, bool extend) {
  check_open(h);
  bounds_check(h, first_block, 0, block_count, block_count * h->block_size, true);
  uint64_t new_length = 0;
  error_stack* error = sys_parallel_file_zero_range(ctx, nullptr, nullptr, h->file, first_block * h->block_size,
                                                    block_count * h->block_size, extend, &new_length);
  // Zeros never shorten the file, whatever range they covered.
  if (error == nullptr) grew_to(h, ctx, new_length);
  return error;
}

// Moves the reservation by whole blocks, counted from the current one rounded down. With 4096-byte
// blocks and 10000 reserved, a delta of 1 gives 3 blocks, or 12288, a change of 2288 bytes. With
// physical false, the disk is touched just when the new limit cuts into the data.
error_stack* bv_array_file_adjust_reserved_blocks(bv_array_file* h, bv_io_stat* ctx, int64_t block_delta,
                                                  bool physical) {
  check_open(h);
  if (block_delta == 0) return nullptr;
  uint64_t B = h->block_size;
  uint64_t reserved = h->reserved_length.load();
  uint64_t data = h->data_length.load();
  int64_t whole = static_cast<int64_t>(reserved / B);
  int64_t blocks = 0;
  if (__builtin_add_overflow(whole, block_delta, &blocks)) BV_FAIL("Block delta too large.");
  // A decrease larger than the reservation means zero blocks.
  if (blocks < 0) blocks = 0;
  uint64_t target = 0;
  // The INT64_MAX limit keeps the target representable in the signed difference below.
  if (multiply_overflows(static_cast<uint64_t>(blocks), B, &target) || target > INT64_MAX) {
    BV_FAIL("Block delta too large.");
  }
  int64_t difference = static_cast<int64_t>(target) - static_cast<int64_t>(reserved);
  if (difference > 0 && physical) {
    error_stack* error = extend_allocation(h, ctx, target, reserved);
    if (error != nullptr) return error;
  } else if (difference < 0 && target < data) {
    error_stack* error = sys_parallel_file_set_length(ctx, nullptr, nullptr, h->file, target, data - target);
    if (error != nullptr) return error;
    h->data_length.store(target);
  } else if (difference < 0 && physical) {
    error_stack* error = sys_parallel_file_release_allocation(ctx, nullptr, nullptr, h->file, target, reserved);
    if (error != nullptr) return error;
  }
  iostat_add_unused_allocation(ctx, difference);
  // Stored after the disk step succeeded; an error above returns with the old reservation in
  // place.
  h->reserved_length.store(target);
  return nullptr;
}

error_stack* bv_array_file_set_reserved_blocks(bv_array_file* h, bv_io_stat* ctx, uint64_t block_count) {
  check_open(h);
  uint64_t target = 0;
  if (multiply_overflows(block_count, h->block_size, &target)) BV_FAIL("Block delta too large.");
  uint64_t data = h->data_length.load();
  // Unlike the adjust function, this one does not cut data: with 10000 bytes of data, asking for 2
  // blocks of 4096 gives 10000 rather than 8192. The reservation then need not be a multiple of
  // the block size.
  if (target < data) target = data;
  uint64_t reserved = h->reserved_length.load();
  if (target > reserved) {
    error_stack* error = extend_allocation(h, ctx, target, reserved);
    if (error != nullptr) return error;
  } else if (target < reserved) {
    error_stack* error = sys_parallel_file_release_allocation(ctx, nullptr, nullptr, h->file, target, reserved);
    if (error != nullptr) return error;
  }
  iostat_add_unused_allocation(ctx, static_cast<int64_t>(target) - static_cast<int64_t>(reserved));
  h->reserved_length.store(target);
  return nullptr;
}

uint64_t bv_array_file_reserved_blocks(const bv_array_file* h, uint64_t* remainder) {
  bv_array_file_check(h);
  uint64_t reserved = h->reserved_length.load();
  // A reservation of 10000 bytes with 4096-byte blocks reports 2 blocks and a remainder of 1808.
  if (remainder != nullptr) *remainder = reserved % h->block_size;
  return reserved / h->block_size;
}

uint64_t bv_array_file_reserved_bytes(const bv_array_file* h) { return h->reserved_length.load(); }

uint64_t bv_array_file_length_blocks(const bv_array_file* h, uint64_t* remainder) {
  bv_array_file_check(h);
  uint64_t data = h->data_length.load();
  if (remainder != nullptr) *remainder = data % h->block_size;
  return data / h->block_size;
}

uint64_t bv_array_file_length(const bv_array_file* h) {
  bv_array_file_check(h);
  return h->data_length.load();
}

error_stack* bv_array_file_refresh_length(bv_array_file* h, uint64_t* count, bool* complete) {
  check_open(h);
  if (count == nullptr) BV_FAIL("Passed NULL count pointer.");
  if (complete == nullptr) BV_FAIL("Passed NULL complete pointer.");
  uint64_t length = 0;
  error_stack* error = sys_parallel_file_length(nullptr, nullptr, nullptr, h->file, &length);
  if (error != nullptr) return error;
  // Overwrites instead of raising, so the cached length can also go down to match the file. The
  // reservation is not changed.
  h->data_length.store(length);
  *count = length / h->block_size;
  *complete = length % h->block_size == 0;
  return nullptr;
}

// Drops an incomplete last block, using the file's real length. At 10000 bytes with 4096-byte
// blocks, the count is 2, the file is cut to 8192 and 1808 bytes are dropped. The reservation
// stays, so the block can be written again.
error_stack* bv_array_file_trim_partial_block(bv_array_file* h, bv_io_stat* ctx, bool* trimmed, uint64_t* dropped) {
  check_open(h);
  *trimmed = false;
  if (dropped != nullptr) *dropped = 0;
  uint64_t count = 0;
  bool complete = false;
  error_stack* error = bv_array_file_refresh_length(h, &count, &complete);
  if (error != nullptr || complete) return error;
  uint64_t data = h->data_length.load();
  uint64_t whole = count * h->block_size;
  error = sys_parallel_file_set_length(ctx, nullptr, nullptr, h->file, whole, data - whole);
  if (error != nullptr) return error;
  h->data_length.store(whole);
  *trimmed = true;
  if (dropped != nullptr) *dropped = data - whole;
  return nullptr;
}

error_stack* bv_array_file_truncate_blocks(bv_array_file* h, bv_io_stat* ctx, uint64_t block_count) {
  check_open(h);
  uint64_t data = h->data_length.load();
  // The division rounds down, so passing this test means target is at most data, and neither the
  // product nor data - target can wrap. With 10000 bytes of data and 4096-byte blocks, a count of
  // 3 returns here and a count of 2 cuts to 8192.
  if (data / h->block_size < block_count) return nullptr;
  uint64_t target = block_count * h->block_size;
  error_stack* error = sys_parallel_file_set_length(ctx, nullptr, nullptr, h->file, target, data - target);
  if (error != nullptr) return error;
  // Must use the lengths from before the stores below. The spare reservation is given up as well,
  // so writing past target needs a new one.
  iostat_add_unused_allocation(ctx, -static_cast<int64_t>(h->reserved_length.load() - data));
  h->data_length.store(target);
  h->reserved_length.store(target);
  return nullptr;
}

// Walks down from start, one read per block, and leaves *index at -1 if every block is zero or
// start is negative. start must lie within the reservation, or the bounds check stops the process.
// Blocks past the data end read as zeros and are skipped.
error_stack* bv_array_file_last_nonzero_block(bv_array_file* h, bv_io_stat* ctx, int64_t start, int64_t* index) {
  check_open(h);
  *index = -1;
  if (start < 0) return nullptr;
  // The buffer is aligned to 512 bytes because the handle may be open for direct I/O, which needs
  // aligned memory.
  auto* block = static_cast<uint8_t*>(mem_aligned_alloc(h->block_size, 512));
  error_stack* error = nullptr;
  for (int64_t i = start; i >= 0; --i) {
    // Reset to false for each read, so a short read inside the data is an error and its zero fill
    // is not mistaken for an empty block.
    bool short_read = false;
    error = bv_array_file_read_blocks(h, ctx, static_cast<uint64_t>(i), 1, &short_read, block);
    if (error != nullptr) break;
    bool nonzero = false;
    for (uint32_t j = 0; j < h->block_size && !nonzero; ++j) nonzero = block[j] != 0;
    if (nonzero) {
      *index = i;
      break;
    }
  }
  mem_aligned_free(block);
  return error;
}

uint32_t bv_array_file_block_size(const bv_array_file* h) {
  bv_array_file_check(h);
  return h->block_size;
}

// Changes how the file is divided, not the file. The lengths are kept in bytes and stay valid:
// 40960 bytes are 10 blocks of 4096 or 5 of 8192. On a closed handle the direct I/O rule is left
// to the next open.
void bv_array_file_set_block_size(bv_array_file* h, uint32_t block_size) {
  bv_array_file_check(h);
  BV_ASSERT(block_size > 0, "Block size is 0.");
  if (h->file != nullptr && h->direct_io && !bv_array_file_direct_io_supported(block_size)) {
    BV_FAIL("Direct IO unsupported.");
  }
  h->block_size = block_size;
}

// Returns a copy that the caller must destroy.
rope* bv_array_file_path(const bv_array_file* h) {
  bv_array_file_check(h);
  return rope_duplicate(h->path);
}

// The text belongs to the handle, so it must not be kept across a rename or destroy.
const char* bv_array_file_path_text(const bv_array_file* h) {
  bv_array_file_check(h);
  return rope_data_const(h->path);
}

error_stack* bv_array_file_exists(bv_array_file* h, bv_io_stat* ctx, bool* exists) {
  bv_array_file_check(h);
  return sys_file_exists(ctx, nullptr, nullptr, rope_data_const(h->path), exists);
}

error_stack* bv_array_file_rename(bv_array_file* h, const char* new_path) {
  bv_array_file_check(h);
  error_stack* error = h->file != nullptr
                           ? sys_parallel_file_rename(nullptr, nullptr, nullptr, h->file, new_path)
                           : sys_path_rename(nullptr, nullptr, nullptr, rope_data_const(h->path), new_path, FT_FILE);
  // The stored path follows a successful rename, because delete, reopen and the allocation queries
  // find the file through it.
  if (error == nullptr) rope_set_text(h->path, new_path);
  return error;
}

// Lets the file layer rebuild the file and, if it did, swaps the old file object for a new one
// opened by path. The handle's lengths are kept, and the new file is open without direct I/O.
error_stack* bv_array_file_reconstruct(bv_array_file* h, bv_io_stat* ctx, bool* reconstructed) {
  check_open(h);
  *reconstructed = false;
  error_stack* error = bv_file_parallel_reconstruct(h->file, reconstructed);
  if (error != nullptr || !*reconstructed) return error;
  errstack_discard(bv_file_parallel_close(h->file));
  // Cleared before the reopen so that a failure does not leave the handle pointing at a closed
  // file.
  h->file = nullptr;
  h->direct_io = false;
  return open_file(h, ctx, kOpenFlags);
}

error_stack* bv_array_file_blocks_on_disk(const bv_array_file* h, uint64_t* blocks) {
  bv_array_file_check(h);
  *blocks = 0;
  uint64_t allocated = 0;
  uint64_t size = 0;
  error_stack* error = file_get_allocated_size(rope_data_const(h->path), &allocated, &size);
  // Counts whole blocks of allocated space, not of data, so it can differ from the length in
  // blocks. It works by path and needs no open file.
  if (error == nullptr) *blocks = allocated / h->block_size;
  return error;
}
