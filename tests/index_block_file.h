// A file-backed index data array for tests and benchmarks: block n of a
// single file at offset n x block size, read and written with positioned
// I/O (direct I/O on request). It stands in for the engine's counting disk
// array. Reads past the end of the file give zeros and report truncation.
//
// Faults can be injected: every read or write fails with an errno while a
// failure is armed. Counters tell how many reads and writes reached the
// file. Thread rule: safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "revireraz/lib/index/bp_index_data_array.h"

struct bv_file_parallel;

class IndexBlockFile : public bp_index_data_array {
 public:
  // Opens or creates the file; *out is set only on success.
  [[nodiscard]] static error_stack* open(const std::string& path, uint64_t block_size, bool direct,
                                         std::unique_ptr<IndexBlockFile>* out);
  ~IndexBlockFile() override;
  IndexBlockFile(const IndexBlockFile&) = delete;
  IndexBlockFile& operator=(const IndexBlockFile&) = delete;

  uint64_t block_size() const override { return block_size_; }
  error_stack* read_blocks(bp_statistics_t* stats, bv_log* log, uint64_t first, uint64_t count, void* buffer,
                           bool* truncated) override;
  error_stack* write_blocks(bp_statistics_t* stats, bv_log* log, uint64_t first, uint64_t count, const void* buffer,
                            uint64_t* grown) override;
  error_stack* read_in_block(bp_statistics_t* stats, bv_log* log, uint64_t block, uint64_t offset, uint64_t length,
                             void* buffer, bool* truncated) override;
  error_stack* write_in_block(bp_statistics_t* stats, bv_log* log, uint64_t block, uint64_t offset, uint64_t length,
                              const void* buffer, uint64_t* grown) override;
  error_stack* sync() override;
  uint64_t length() override;

  // 0 disarms.
  void fail_reads(int errno_value) { read_errno_ = errno_value; }
  void fail_writes(int errno_value) { write_errno_ = errno_value; }
  // Only writes that touch block n fail.
  void fail_block_writes(uint64_t n, int errno_value) {
    failing_block_ = n;
    block_errno_ = errno_value;
  }
  // Only reads that touch block n fail.
  void fail_block_reads(uint64_t n, int errno_value) {
    failing_read_block_ = n;
    read_block_errno_ = errno_value;
  }
  uint64_t reads() const { return reads_; }
  uint64_t writes() const { return writes_; }
  uint64_t bytes_read() const { return bytes_read_; }
  const std::string& path() const { return path_; }

 private:
  IndexBlockFile(std::string path, uint64_t block_size, bv_file_parallel* file)
      : path_(std::move(path)), block_size_(block_size), file_(file) {}
  error_stack* read_at(uint64_t offset, uint64_t length, void* buffer, bool* truncated);
  error_stack* write_at(uint64_t offset, uint64_t length, const void* buffer, uint64_t* grown);

  std::string path_;
  uint64_t block_size_;
  bv_file_parallel* file_;
  std::atomic<int> read_errno_{0};
  std::atomic<int> write_errno_{0};
  std::atomic<uint64_t> failing_block_{0};
  std::atomic<int> block_errno_{0};
  std::atomic<uint64_t> failing_read_block_{0};
  std::atomic<int> read_block_errno_{0};
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> bytes_read_{0};
};
