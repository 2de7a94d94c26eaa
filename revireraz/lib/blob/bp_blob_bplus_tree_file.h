// On-disk pieces of one BLOB sub-tree: the list records that hold a BLOB's
// blocklet list after its tagged header, the sequence tags, the file
// affinity tags and the recovery of the sub-tree's directory after an
// interrupted defragmentation.
//
// List record (little-endian; e = hash width + 17, or + 21 when the BLOB
// is non-linear and its entries carry lengths):
//   0        4    blocklet count n
//   4        n*e  packed entries (bp_blob_blocklet.h)
//   4+n*e    16   MD5 of the n*e entry bytes (not of the count)
// Record k of a BLOB starts at L + 20*k + e*(blocklets in records 0..k-1),
// L being the tagged header's length.
//
// Sequence tag (16 bytes): four zero bytes, the sub-tree number (u32 big
// endian), the sequence number (u64 big endian).
//
// Directories: the sub-tree directory M ("…/%08X/"), and beside it
// "…_defrag/" (D, a defragmentation's growing copy) and "…_temp/" (T, the
// old copy while a finished defragmentation swaps them). A directory's
// presence value: 1 it exists, 2 its data file exists, 4 its index exists.
// No lock here: the sub-tree's tree lock covers callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_blob_blocklet_list;
struct bp_settings_t;
struct bv_log;
struct bv_strand_system;
struct bv_io_stat;
struct error_stack;

// The strand system of a sub-tree and the settings (by number) that shape
// and tune it.
inline constexpr const char* BP_BLOB_SUB_TREE_STRAND_NAME = "blob";
inline constexpr uint64_t BP_BLOB_SETTING_TAG = 7;                  // BLOBTag
inline constexpr uint64_t BP_BLOB_SETTING_TENURE_THRESHOLD = 59;    // BLOBTenureThreshold_
inline constexpr uint64_t BP_BLOB_SETTING_NODE_SIZE = 73;           // BLOBIndexBplusNodeSize_
inline constexpr uint64_t BP_BLOB_SETTING_INTERNAL_CACHE = 74;      // BLOBIndexBplusInternalCacheSize_
inline constexpr uint64_t BP_BLOB_SETTING_LEAF_CACHE = 75;          // BLOBIndexBplusLeafCacheSize_
inline constexpr uint64_t BP_BLOB_SETTING_DATA_BLOCK_SIZE = 76;     // BLOBIndexDataBlockSize_
inline constexpr uint64_t BP_BLOB_SETTING_GROWTH_BLOCKS = 125;      // BLOBIndexDataGrowthBlocks_
inline constexpr uint64_t BP_BLOB_SETTING_FREE_LIST_BLOCKS = 126;   // BLOBIndexDataFreeListPrefBlocks_
inline constexpr uint64_t BP_BLOB_SETTING_COUNTS_IN_HEAP = 154;     // StoreBlobReferenceCountsInHeap
inline constexpr uint64_t BP_BLOB_SETTING_FILE_AFFINITIES = 173;    // FileAffinities
inline constexpr uint64_t BP_BLOB_SETTING_REPAIR_BATCH = 175;       // BLOBTreeRepairBatchBlocks
inline constexpr uint64_t BP_BLOB_SETTING_DEFRAG_THREADS = 192;     // BlobTreeDefragThreadCount
// A setting's value as the 32-bit figure the strand system takes.
uint32_t bp_blob_sub_tree_setting(const bp_settings_t* settings, uint64_t number);

// ---- List records ----

inline constexpr uint64_t BP_BLOB_LIST_RECORD_OVERHEAD = 20;

// Bytes of one packed entry: hash width + 17, + 4 with lengths.
uint64_t bp_blob_list_record_entry_size(uint64_t hash_width, bool lengths);
// Data offset of record k: header_length + 20*k + e*blocklets_before.
uint64_t bp_blob_list_record_offset(uint64_t header_length, uint64_t k, uint64_t entry_size,
                                    uint64_t blocklets_before);
// The whole list as one record, appended to *out.
void bp_blob_list_record_serialise(const bp_blob_blocklet_list* list, std::vector<uint8_t>* out);
// Decodes one whole record into the empty list (its width and lengths flag
// give e). Code 6: "BLOB blocklet list too small." (under 20 bytes),
// "BLOB blocklet list checksum failed." (length not 20 + n*e, or MD5
// mismatch), or the entry check of the packed form. The list is left empty
// on failure.
[[nodiscard]] error_stack* bp_blob_list_record_parse(const uint8_t* data, uint64_t length,
                                                     bp_blob_blocklet_list* list);

// The record of a BLOB that holds blocklet index a, from the blocklet
// counts of its records read so far (counts[0..records)): *start is the
// index of its first blocklet and *offset its data offset. a equal to the
// sum of the counts answers the end (start a, the offset after the last
// record); a beyond it is a caller's bug and stops the process.
void bp_blob_list_record_locate(const uint64_t* counts, uint64_t records, uint64_t header_length,
                                uint64_t entry_size, uint64_t a, uint64_t* start, uint64_t* offset);
// Blocklets are written a whole record at a time: a write at index a is
// refused unless a record starts there (code 10007 "Unsupported partial
// blocklet list write.").
[[nodiscard]] error_stack* bp_blob_list_record_check_write(uint64_t a, uint64_t record_start);

// ---- Tags ----

inline constexpr uint64_t BP_BLOB_SEQUENCE_TAG_LENGTH = 16;
void bp_blob_sequence_tag_make(uint32_t sub_tree, uint64_t sequence, uint8_t tag[16]);
// The sequence number in a 16-byte tag's last eight bytes.
uint64_t bp_blob_sequence_tag_number(const uint8_t tag[16]);
// "BPBI" and "BPBJ", each followed by the last four of the eight upper-case
// hexadecimal digits of the sub-tree number (8 characters each).
void bp_blob_sub_tree_affinity_tags(uint32_t sub_tree, std::string* create_tag, std::string* open_tag);

// ---- Directories ----

// "%s%08X/" under root (which ends with '/').
std::string bp_blob_sub_tree_directory(const std::string& root, uint32_t sub_tree);
// The directory with every trailing '/' removed, then "_<suffix>/".
std::string bp_blob_sub_tree_sibling(const std::string& directory, const char* suffix);

inline constexpr int BP_BLOB_DIR_EXISTS = 1;
inline constexpr int BP_BLOB_DIR_DATA = 2;
inline constexpr int BP_BLOB_DIR_INDEX = 4;
// Presence value of a sub-tree directory ("blob" files). Checked in order
// directory, data, index; a missing piece stops the count (0, 1, 3 or 7).
int bp_blob_sub_tree_presence(const std::string& directory);

enum class bp_blob_dir_action {
  keep_main,        // M is used as it is
  use_defrag,       // D replaces M
  use_temp,         // T replaces M
  create_fresh,     // no directory at all and none is expected: a new sub-tree
  unknown_state,    // M, D and T all exist: code 10000
  unavailable,      // M is gone but the sub-tree is known to exist: code 333
};
// The decision over the three presence values. recorded is true when the
// sub-tree number is below the recorded sub-tree count: its directory must
// exist, so a missing one with no complete copy is never replaced by an
// empty sub-tree (its BLOBs would vanish, e.g. when the disk is not
// mounted).
bp_blob_dir_action bp_blob_sub_tree_recovery_plan(int main, int defrag, int temp, bool recorded);

// Makes the sub-tree directory (its parent too, with a Warning "BLOB
// directory [%s] is missing. Recreating...") and an empty strand system
// "blob" in it, keyed by the pool's tag length with 104-byte user data and
// the index and heap geometry of the settings (with the sub-tree's two
// affinity tags when FileAffinities is on). An existing directory is code
// 2 "%s already exists."; other failures add "Unable to create new BLOB
// sub-tree 0x%08X.". *created_size: bytes of the new files.
[[nodiscard]] error_stack* bp_blob_sub_tree_create_files(const std::string& directory, uint32_t sub_tree,
                                                         const bp_settings_t* settings, bv_log* log,
                                                         uint64_t* created_size);

// Makes fresh files in the directory; called when the plan is create_fresh.
using bp_blob_sub_tree_create_fn = error_stack* (*)(void* context, const std::string& directory);

// Resolves the directories of a sub-tree before it is opened and deletes
// the leftover copy. Codes: 10000 "Unknown BLOB sub-tree 0x%08X directory
// state.", 333 for an expected sub-tree whose directory is missing, the
// failure of a delete, rename or create otherwise.
[[nodiscard]] error_stack* bp_blob_bplus_tree_recover_directories(uint32_t sub_tree, const std::string& directory,
                                                                  bool recorded, bp_blob_sub_tree_create_fn create,
                                                                  void* context, bv_log* log);

// Opens the strand system "blob" of a sub-tree directory with the cache and
// heap settings (and the second affinity tag). The directory and its data
// and index files are checked first: 333 directory missing, 332 data file
// missing, 331 index missing; that code is the answer even when the strand
// system opened. *system is set whenever the strand system was made, so the
// caller closes it (its files count as not open while it keeps an error).
[[nodiscard]] error_stack* bp_blob_sub_tree_open_files(const std::string& directory, uint32_t sub_tree,
                                                       const bp_settings_t* settings, bv_io_stat* index_io,
                                                       bv_io_stat* data_io, bv_log* log, bv_strand_system** system);
// The sequence number of the index's highest key (0 when the index is
// empty); keys must be sequence tags.
[[nodiscard]] error_stack* bp_blob_sub_tree_last_sequence(bv_strand_system* system, bv_log* log, uint64_t* sequence);

// ---- Error codes ----

// The caller's code for a strand system code: 10007 I/O, 6 corruption,
// 10004/10005 index too new/old, 10014 no space, 10009 no memory, 5 BLOB
// absent, 9 bad settings, 1 internal, 10017 cancelled, else 10000.
int32_t bp_blob_sub_tree_translate_code(int32_t strand_code);

// What noting a failure does to a sub-tree. phase: 0 open, 1 read, 2
// iterate/verify/defragment, 3 write. current: the sub-tree's corruption
// code before (0 sound). corruption: the code afterwards; code: the code
// the caller's error gets (17 "temporarily unavailable" for index, data
// and missing-file faults).
struct bp_blob_sub_tree_fault {
  uint32_t corruption;
  int32_t code;
};
bp_blob_sub_tree_fault bp_blob_sub_tree_classify(uint32_t phase, int32_t strand_code, uint32_t current);
