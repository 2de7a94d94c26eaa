// The index data array as the cycle layer sees it: fixed-size blocks, one
// index cycle per block, block n holding cycle n. Whole cycles move as one
// block transfer; disk-mode lookups and adds move single 512-byte buckets
// inside a block.
//
// The engine's implementation is the counting wrapper over the foundation's
// disk array (it adds the I/O counters to the statistics object and re-codes
// failures); tests use a file-backed one. Buffers and offsets are multiples
// of 512 bytes so that an implementation may use direct I/O.
//
// Thread rule: an implementation is safe for concurrent use on different
// blocks; the cycle locks keep two threads off the same block.
#pragma once

#include <cstdint>

struct bp_statistics_t;
struct bv_log;
struct error_stack;

class bp_index_data_array {
 public:
  virtual ~bp_index_data_array() = default;

  // Bytes per block (the image length of one cycle).
  virtual uint64_t block_size() const = 0;

  // Reads count blocks from block first. Bytes beyond the end of the stored
  // data read as zeros and set *truncated (cleared otherwise). On failure
  // the buffer is undefined.
  [[nodiscard]] virtual error_stack* read_blocks(bp_statistics_t* stats, bv_log* log, uint64_t first, uint64_t count,
                                                 void* buffer, bool* truncated) = 0;
  // Writes count blocks from block first; *grown receives the bytes by
  // which the array grew (0 when it did not).
  [[nodiscard]] virtual error_stack* write_blocks(bp_statistics_t* stats, bv_log* log, uint64_t first, uint64_t count,
                                                  const void* buffer, uint64_t* grown) = 0;
  // length bytes at offset inside one block; the same rules.
  [[nodiscard]] virtual error_stack* read_in_block(bp_statistics_t* stats, bv_log* log, uint64_t block, uint64_t offset,
                                                   uint64_t length, void* buffer, bool* truncated) = 0;
  [[nodiscard]] virtual error_stack* write_in_block(bp_statistics_t* stats, bv_log* log, uint64_t block,
                                                    uint64_t offset, uint64_t length, const void* buffer,
                                                    uint64_t* grown) = 0;
  // Forces written blocks to stable storage.
  [[nodiscard]] virtual error_stack* sync() = 0;
  // Bytes the array holds on disk (0 when that cannot be told).
  virtual uint64_t length() = 0;
};
