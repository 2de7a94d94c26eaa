/*
 * Maps block numbers to byte offsets in one file and does positioned reads and writes there. The
 * four block methods only compute an offset and pass it to read_at or write_at, which hold the
 * fault checks, the counters and the end-of-file handling. Injected faults return before the
 * counters move and before the file is touched. Errors travel back as error_stack pointers, with
 * null meaning success.
 */
#include "tests/index_block_file.h"

#include <cstring>

#include "lib_brisvane_c/bv_file_parallel.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"

error_stack* IndexBlockFile::open(const std::string& path, uint64_t block_size, bool direct,
                                  std::unique_ptr<IndexBlockFile>* out) {
  out->reset();
  uint32_t flags = FILE_RDWR | FILE_CREATE | FILE_BINARY | (direct ? FILE_DIRECT : 0);
  bv_file_parallel* file = nullptr;
  error_stack* error = bv_file_parallel_open(nullptr, &file, path.c_str(), flags);
  if (error != nullptr) return error;
  // The new object takes over the handle, and its destructor closes it.
  out->reset(new IndexBlockFile(path, block_size, file));
  return nullptr;
}

IndexBlockFile::~IndexBlockFile() {
  error_stack* error = bv_file_parallel_close(file_);
  // A destructor can't return the error, so it is freed here.
  if (error != nullptr) errstack_destroy(error);
}

error_stack* IndexBlockFile::read_at(uint64_t offset, uint64_t length, void* buffer, bool* truncated) {
  *truncated = false;
  if (read_errno_ != 0) return errstack_from_errno_value(read_errno_, "Error reading \"%s\".", path_.c_str());
  uint64_t block = failing_read_block_;
  // Half-open overlap test. With 4096-byte blocks and block 2 armed, a read at 8000 of 192 bytes
  // ends at 8192 and passes; 193 bytes fails.
  if (read_block_errno_ != 0 && offset < (block + 1) * block_size_ && offset + length > block * block_size_)
    return errstack_from_errno_value(read_block_errno_, "Error reading block %lu of \"%s\".",
                                     static_cast<unsigned long>(block), path_.c_str());
  ++reads_;
  uint64_t done = 0;
  // A short read is continued from where it stopped; only a read of 0 bytes counts as the end of
  // the file.
  while (done < length) {
    size_t got = 0;
    error_stack* error =
        bv_file_parallel_read_at(file_, static_cast<uint8_t*>(buffer) + done, offset + done, length - done, &got);
    if (error != nullptr) return error;
    if (got == 0) break;
    done += got;
  }
  // Counts bytes from the file, not the zero fill below. A read that fails midway adds nothing
  // here, though reads_ has already counted it.
  bytes_read_ += done;
  if (done < length) {
    memset(static_cast<uint8_t*>(buffer) + done, 0, length - done);
    *truncated = true;
  }
  return nullptr;
}

error_stack* IndexBlockFile::write_at(uint64_t offset, uint64_t length, const void* buffer, uint64_t* grown) {
  *grown = 0;
  if (write_errno_ != 0) return errstack_from_errno_value(write_errno_, "Error writing \"%s\".", path_.c_str());
  uint64_t block = failing_block_;
  if (block_errno_ != 0 && offset < (block + 1) * block_size_ && offset + length > block * block_size_)
    return errstack_from_errno_value(block_errno_, "Error writing block %lu of \"%s\".",
                                     static_cast<unsigned long>(block), path_.c_str());
  ++writes_;
  uint64_t before = 0;
  // The length must be taken before the write, or growth could not be seen. If this fails, nothing
  // is written.
  error_stack* error = bv_file_parallel_get_length(file_, &before);
  uint64_t count = 0;
  if (error == nullptr) error = bv_file_parallel_write_at(file_, buffer, length, offset, &count);
  // Writing 8192 bytes at 0 to a 4096-byte file reports 4096; a write inside the file leaves 0.
  if (error == nullptr && offset + length > before) *grown = offset + length - before;
  return error;
}

error_stack* IndexBlockFile::read_blocks(bp_statistics_t*, bv_log*, uint64_t first, uint64_t count, void* buffer,
                                         bool* truncated) {
  return read_at(first * block_size_, count * block_size_, buffer, truncated);
}

error_stack* IndexBlockFile::write_blocks(bp_statistics_t*, bv_log*, uint64_t first, uint64_t count, const void* buffer,
                                          uint64_t* grown) {
  return write_at(first * block_size_, count * block_size_, buffer, grown);
}

error_stack* IndexBlockFile::read_in_block(bp_statistics_t*, bv_log*, uint64_t block, uint64_t offset, uint64_t length,
                                           void* buffer, bool* truncated) {
  return read_at(block * block_size_ + offset, length, buffer, truncated);
}

error_stack* IndexBlockFile::write_in_block(bp_statistics_t*, bv_log*, uint64_t block, uint64_t offset, uint64_t length,
                                            const void* buffer, uint64_t* grown) {
  return write_at(block * block_size_ + offset, length, buffer, grown);
}

error_stack* IndexBlockFile::sync() { return bv_file_parallel_sync(file_); }

uint64_t IndexBlockFile::length() {
  uint64_t bytes = 0;
  error_stack* error = bv_file_parallel_get_length(file_, &bytes);
  if (error == nullptr) return bytes;
  // The error is dropped, so a failure looks the same as an empty file.
  errstack_destroy(error);
  return 0;
}
