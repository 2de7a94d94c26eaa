// The index data array on disk: a foundation disk array in the index
// directory ("index_data" + ".dat", one block per cycle) reached through
// the counting disk wrappers, as the cycle layer's bp_index_data_array.
// Its parameters come from the settings: IndexFileCount member files,
// IndexFileGrowth, IndexFileCyclesPerRun blocks per run, the cycle image
// length as block size, direct I/O when DirectIO is 1, and the affinity
// prefix "BPIX" when FileAffinities is on.
//
// A reorder writes a second array beside it ("index_data_reorder"); which
// of the two exist at open tells how far an interrupted reorder got
// (bp_index_check_data_array).
//
// Thread rule: as bp_index_data_array; the cycle locks keep threads off
// each other's blocks.
#pragma once

#include <memory>
#include <string>

#include "revireraz/lib/index/bp_index_data_array.h"

struct bp_settings_t;
struct bv_disk_array;

class bp_index_disk_array : public bp_index_data_array {
 public:
  // Opens (creating missing member files) the array named base; *changed
  // tells whether files had to be created or repaired. *out is set only on
  // success.
  [[nodiscard]] static error_stack* open(bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings,
                                         const std::string& base, bool* changed,
                                         std::unique_ptr<bp_index_disk_array>* out);
  ~bp_index_disk_array() override;
  bp_index_disk_array(const bp_index_disk_array&) = delete;
  bp_index_disk_array& operator=(const bp_index_disk_array&) = delete;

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

  uint64_t block_count();
  // Cuts the array back to count blocks; *released is the blocks cut off.
  [[nodiscard]] error_stack* truncate(bp_statistics_t* stats, bv_log* log, uint64_t count, uint64_t* released);
  // Takes other's open array in place of its own (which must be closed);
  // other is left closed.
  void take_over(bp_index_disk_array* other);
  // Closes the array (also done, with the error dropped, by the destructor).
  [[nodiscard]] error_stack* close(bp_statistics_t* stats, bv_log* log);

 private:
  bp_index_disk_array(bv_disk_array* array, uint64_t block_size) : array_(array), block_size_(block_size) {}
  bv_disk_array* array_;
  uint64_t block_size_;
};

// The base name of the index data array of a directory (ending in "/").
std::string bp_index_data_array_name(const std::string& directory);
// The same array's reorder copy.
std::string bp_index_reorder_array_name(const std::string& directory);
[[nodiscard]] error_stack* bp_index_data_array_exists(bp_statistics_t* stats, bv_log* log,
                                                      const bp_settings_t* settings, const std::string& base,
                                                      bool* exists);
// Creates the member files of a new array of blocks cycles, preallocated;
// *bytes is what they took.
[[nodiscard]] error_stack* bp_index_data_array_create_files(bp_statistics_t* stats, bv_log* log,
                                                            const bp_settings_t* settings, const std::string& base,
                                                            uint64_t blocks, uint64_t* bytes);
[[nodiscard]] error_stack* bp_index_data_array_delete(bp_statistics_t* stats, bv_log* log,
                                                      const bp_settings_t* settings, const std::string& base);
[[nodiscard]] error_stack* bp_index_data_array_rename(const bp_settings_t* settings, const std::string& from,
                                                      const std::string& to);
