/*
 * Binds the cycle layer's block interface to one foundation disk array: settings are turned into
 * the array's shape, and transfers go on to the counting wrappers. The free functions that probe,
 * create, delete and rename the files take the file count from the same settings helper as open,
 * so they agree with it. An object is open while array_ is set; close clears it, and take_over
 * clears it in its source. After that transfers fail with one shared error, while length and
 * block_count answer 0 and a further close succeeds.
 */
#include "revireraz/lib/index/bp_index_disk_array.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_wrapper_disk.h"
#include "revireraz/lib/index/bp_cycle.h"

namespace {

constexpr uint32_t kSetting_DirectIO = 52;
constexpr uint32_t kSetting_IndexFileCount = 83;
constexpr uint32_t kSetting_IndexFileGrowth = 84;
constexpr uint32_t kSetting_IndexFileCyclesPerRun = 103;
constexpr uint32_t kSetting_FileAffinities = 173;
constexpr const char* kExtension = ".dat";
constexpr const char* kAffinity = "BPIX";

struct bp_index_array_settings {
  uint32_t files;
  uint64_t growth;
  uint64_t per_run;
  uint32_t block_size;
  bool direct;
  const char* prefix;
};

bp_index_array_settings bp_index_get_array_settings(const bp_settings_t* settings) {
  // Zero and negative values become 1: a setting of 0 gives one file rather than none, and -1
  // cannot turn into a huge unsigned count.
  auto positive = [settings](uint32_t n) {
    int64_t v = bp_settings_get_int(settings, n);
    return v > 0 ? static_cast<uint64_t>(v) : uint64_t{1};
  };
  bp_index_array_settings p;
  p.files = static_cast<uint32_t>(positive(kSetting_IndexFileCount));
  // A growth of 0 is passed on as it is, so this value bypasses positive; a negative one also ends
  // up as 0.
  int64_t growth = bp_settings_get_int(settings, kSetting_IndexFileGrowth);
  p.growth = growth > 0 ? static_cast<uint64_t>(growth) : 0;
  // A single file leaves nothing to alternate between, so the per-run setting is then not read at
  // all.
  p.per_run = p.files == 1 ? 1 : positive(kSetting_IndexFileCyclesPerRun);
  p.block_size = static_cast<uint32_t>(bp_cycle_get_size(settings));
  // Only the value 1 turns direct I/O on, whereas any non-zero FileAffinities value below selects
  // the prefix.
  p.direct = bp_settings_get_int(settings, kSetting_DirectIO) == 1;
  p.prefix = bp_settings_get_int(settings, kSetting_FileAffinities) != 0 ? kAffinity : nullptr;
  return p;
}

// An array closed by a failed resize answers every call with this.
error_stack* closed_error() {
  return errstack_create(10007, "The index data array is closed after an earlier failure.");
}

}  // namespace

std::string bp_index_data_array_name(const std::string& directory) { return directory + "index_data"; }

std::string bp_index_reorder_array_name(const std::string& directory) {
  return bp_index_data_array_name(directory) + "_reorder";
}

error_stack* bp_index_disk_array::open(bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings,
                                       const std::string& base, bool* changed,
                                       std::unique_ptr<bp_index_disk_array>* out) {
  bp_index_array_settings p = bp_index_get_array_settings(settings);
  bv_disk_array* array = nullptr;
  error_stack* error = bp_wrapper_disk_array_create(stats, log, &array, p.prefix, base.c_str(), kExtension, p.files,
                                                    0, p.per_run, p.block_size, p.growth, p.direct, changed);
  if (error != nullptr) return error;
  out->reset(new bp_index_disk_array(array, p.block_size));
  return nullptr;
}

// No caller can receive an error here, so it is discarded. After an explicit close array_ is null
// and nothing more happens.
bp_index_disk_array::~bp_index_disk_array() { errstack_discard(close(nullptr, nullptr)); }

void bp_index_disk_array::take_over(bp_index_disk_array* other) {
  // Overwriting an open handle would lose the last pointer to it, so this object must be closed
  // first.
  BV_ASSERT(array_ == nullptr, "Index data array is still open.");
  array_ = other->array_;
  // The block size moves with the handle, since block_size() has to describe the array now held.
  block_size_ = other->block_size_;
  // Leaves a single owner; otherwise both destructors would close the same handle.
  other->array_ = nullptr;
}

error_stack* bp_index_disk_array::close(bp_statistics_t* stats, bv_log* log) {
  // Detaches the handle before closing it, so a failed close still leaves the object closed and
  // the destructor does not close the handle a second time.
  bv_disk_array* array = array_;
  array_ = nullptr;
  return array != nullptr ? bp_wrapper_disk_array_close(stats, log, array) : nullptr;
}

error_stack* bp_index_disk_array::read_blocks(bp_statistics_t* stats, bv_log* log, uint64_t first, uint64_t count,
                                              void* buffer, bool* truncated) {
  *truncated = true;  // tolerant: missing bytes read as zeros
  if (array_ == nullptr) return closed_error();
  // truncated works both ways: the true set above asks for the tolerant read, and the wrapper
  // reports through the same pointer.
  return bp_wrapper_disk_array_read_blocks(stats, log, array_, first, count, truncated, buffer);
}

error_stack* bp_index_disk_array::write_blocks(bp_statistics_t* stats, bv_log* log, uint64_t first, uint64_t count,
                                               const void* buffer, uint64_t* grown) {
  if (array_ == nullptr) return closed_error();
  return bp_wrapper_disk_array_write_blocks(stats, log, array_, first, count, buffer, grown);
}

error_stack* bp_index_disk_array::read_in_block(bp_statistics_t* stats, bv_log* log, uint64_t block, uint64_t offset,
                                                uint64_t length, void* buffer, bool* truncated) {
  *truncated = true;
  if (array_ == nullptr) return closed_error();
  // The cast loses nothing for an offset inside a block, because the settings helper already holds
  // the block size in 32 bits.
  return bp_wrapper_disk_array_read_in_block(stats, log, array_, block, static_cast<uint32_t>(offset), truncated,
                                             buffer, length);
}

error_stack* bp_index_disk_array::write_in_block(bp_statistics_t* stats, bv_log* log, uint64_t block, uint64_t offset,
                                                 uint64_t length, const void* buffer, uint64_t* grown) {
  *grown = 0;
  if (array_ == nullptr) return closed_error();
  // This wrapper call has no growth result, so growth is the difference in array length around the
  // write: 8192 before and 8704 after gives 512. An unchanged or smaller length gives 0 instead of
  // wrapping. The figure is set even when the write fails.
  uint64_t before = bp_wrapper_disk_array_get_length(array_);
  error_stack* error =
      bp_wrapper_disk_array_write_in_block(stats, log, array_, block, static_cast<uint32_t>(offset), buffer, length);
  uint64_t after = bp_wrapper_disk_array_get_length(array_);
  *grown = after > before ? after - before : 0;
  return error;
}

error_stack* bp_index_disk_array::sync() {
  return array_ != nullptr ? bp_wrapper_disk_array_sync(nullptr, array_) : closed_error();
}

uint64_t bp_index_disk_array::length() { return array_ != nullptr ? bp_wrapper_disk_array_get_length(array_) : 0; }

uint64_t bp_index_disk_array::block_count() {
  return array_ != nullptr ? bp_wrapper_disk_array_get_block_count(array_) : 0;
}

error_stack* bp_index_disk_array::truncate(bp_statistics_t* stats, bv_log* log, uint64_t count, uint64_t* released) {
  *released = 0;
  if (array_ == nullptr) return closed_error();
  return bp_wrapper_disk_array_truncate(stats, log, array_, count, released);
}

error_stack* bp_index_data_array_exists(bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings,
                                        const std::string& base, bool* exists) {
  const uint32_t files = bp_index_get_array_settings(settings).files;
  return bp_wrapper_disk_array_exists(stats, log, base.c_str(), kExtension, files, exists);
}

error_stack* bp_index_data_array_create_files(bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings,
                                              const std::string& base, uint64_t blocks, uint64_t* bytes) {
  bp_index_array_settings p = bp_index_get_array_settings(settings);
  // Takes the same prefix, run length and block size that open passes, so files made here have the
  // shape open expects.
  return bp_wrapper_disk_array_create_files(stats, log, p.prefix, base.c_str(), kExtension, p.files, p.per_run,
                                            p.block_size, blocks, bytes);
}

error_stack* bp_index_data_array_delete(bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings,
                                        const std::string& base) {
  const uint32_t files = bp_index_get_array_settings(settings).files;
  return bp_wrapper_disk_array_delete(stats, log, base.c_str(), kExtension, files);
}

error_stack* bp_index_data_array_rename(const bp_settings_t* settings, const std::string& from,
                                        const std::string& to) {
  const uint32_t files = bp_index_get_array_settings(settings).files;
  return bp_wrapper_disk_array_rename(from.c_str(), to.c_str(), kExtension, files);
}
