// Index disk cache: index_cache.dat, where hybrid cycles leave their
// pending changes (write caches) at index save instead of merging them
// into their cycles on disk. A cycle picks its record up (and consumes it)
// the next time it is loaded, in whatever mode; when no record is pending
// any more the file is closed and deleted.
//
// File (little-endian), E = floor(floor(IndexCycleWriteCacheSize_ / 12) x
// 4 / 3) entries per record, L = E x 12 + 44 bytes per record:
//   record 0, the header (readers take its first 160 bytes):
//     0 u32 version (2 written; 1 and 2 read)  4 u32 flag, 1
//     8 u32 L   12 u32 E   16 128 zero bytes   144 MD5 of bytes 0-143
//   record k + 1, cycle k's pending changes:
//     0 u32 cycle k   4 u32 a new   8 u32 d deleted   12 16 zero bytes
//     28 MD5 of bytes 0-27   44 a new entries, then d deleted entries,
//     each u64 key, u32 cluster; zeros to L.
// A file of length F holds (F - 160) / L cycle records; records between
// the end of the file and a new one are written empty so there is no hole.
//
// States: no file (idle) -> save creates the file -> records pending ->
// loads and range reads consume them -> the last consumed closes and
// deletes the file. Opening an existing file marks every record pending.
//
// The file is outside input. A damaged header (short, bad digest, bad flag,
// a record length other than E x 12 + 44, E outside what any allowed write
// cache size gives, more records than cycle numbers) makes open log
// "The index disk cache is corrupt. Fixed." at Warning and delete the file:
// the index goes on without the pending changes. A damaged record (bad
// digest, another cycle's number, more than E entries, a cluster 0 entry,
// cut short) is logged "Index disk cache cycle %u is corrupt." and
// contributes nothing. A version above 2 is refused (code 10004).
//
// Thread rule: every public function takes the object's mutex; safe for
// concurrent use. The cycle locks keep one cycle from being saved and
// loaded at once.
#pragma once

#include <cstdint>

struct bp_disk_cache_cycle;
struct bp_index_write_cache;
struct bp_settings_t;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_INDEX_DISK_CACHE_VERSION = 2;
inline constexpr uint32_t BP_INDEX_DISK_CACHE_HEADER_READ = 160;
inline constexpr uint32_t BP_INDEX_DISK_CACHE_RECORD_HEADER = 44;
inline constexpr const char* BP_INDEX_DISK_CACHE_NAME = "index_cache.dat";

struct bp_index_disk_cache;

// The settings and statistics objects are borrowed and must outlive the
// object. Without a file at path the object starts idle. A damaged file is
// deleted (see above) and the object starts idle without error. *out is
// set only on success; destroy it with bp_index_disk_cache_destroy.
[[nodiscard]] error_stack* bp_index_disk_cache_open(const bp_settings_t* settings, bp_statistics_t* stats, bv_log* log,
                                                    const char* path, bp_index_disk_cache** out);
// Closes an open file (its error is returned) and frees the object.
[[nodiscard]] error_stack* bp_index_disk_cache_destroy(bp_index_disk_cache* cache);
void bp_index_disk_cache_check(const bp_index_disk_cache* cache);

// Closing without a file stops the process; pending marks are dropped.
[[nodiscard]] error_stack* bp_index_disk_cache_close(bp_index_disk_cache* cache);
// With the file closed: deletes it and takes its size off BP_STAT_DISK.
[[nodiscard]] error_stack* bp_index_disk_cache_delete_file(bp_index_disk_cache* cache);
// Closes and deletes the file unless records are still pending.
[[nodiscard]] error_stack* bp_index_disk_cache_drop_if_done(bp_index_disk_cache* cache);
bool bp_index_disk_cache_is_open(bp_index_disk_cache* cache);
bool bp_index_disk_cache_is_empty(bp_index_disk_cache* cache);
uint64_t bp_index_disk_cache_get_size(bp_index_disk_cache* cache);
uint32_t bp_index_disk_cache_get_record_count(bp_index_disk_cache* cache);
uint32_t bp_index_disk_cache_get_pending_count(bp_index_disk_cache* cache);
// Whether a record can take n entries (the open file's E, else the
// settings').
bool bp_index_disk_cache_can_hold(bp_index_disk_cache* cache, uint64_t n);
bool bp_index_disk_cache_is_consumed(bp_index_disk_cache* cache, uint32_t cycle);
// consumed false marks the record pending (the file must be open).
void bp_index_disk_cache_mark(bp_index_disk_cache* cache, uint32_t cycle, bool consumed);

// Stores the write cache as the cycle's pending record (creating the file
// when needed). On failure the write cache is untouched and the error is
// returned.
[[nodiscard]] error_stack* bp_index_disk_cache_save_write_cache(bp_index_disk_cache* cache, bv_log* log, uint32_t cycle,
                                                                const bp_index_write_cache* wc);
// Initialises *out and fills it with the cycle's pending record, if any;
// unless keep, the record is consumed (and the file dropped when it was the
// last). On error *out is finalised.
[[nodiscard]] error_stack* bp_index_disk_cache_load_cycle(bp_index_disk_cache* cache, bv_log* log, uint32_t cycle,
                                                          bool keep, bp_disk_cache_cycle* out);
// Parses one record of length L (E entries at most) into *out, which must
// be initialised and empty. A damaged record leaves *out empty, with a
// Warning; returns whether the record was sound.
bool bp_index_disk_cache_parse_record(bv_log* log, uint32_t capacity, uint32_t record_length, uint32_t expected,
                                      const uint8_t* record, bp_disk_cache_cycle* out);

// ---- Reading the records of many cycles at once ----

struct bp_index_disk_cache_buffer;
bp_index_disk_cache_buffer* bp_index_disk_cache_buffer_create(const bp_settings_t* settings, uint32_t slots);
void bp_index_disk_cache_buffer_destroy(bp_index_disk_cache_buffer* buffer);
void bp_index_disk_cache_buffer_check(const bp_index_disk_cache_buffer* buffer);
// Reads the pending records of cycles first .. first + count - 1 into the
// buffer (slot i holds cycle first + i) and consumes them. A read error is
// returned with nothing consumed.
[[nodiscard]] error_stack* bp_index_disk_cache_read_range(bp_index_disk_cache* cache, bv_log* log, uint32_t first,
                                                          uint32_t count, bp_index_disk_cache_buffer* buffer);
// Initialises *out with the record of the slot's cycle (empty when the
// slot holds none).
void bp_index_disk_cache_buffer_get_cycle(bp_index_disk_cache_buffer* buffer, bv_log* log, uint32_t slot,
                                          bp_disk_cache_cycle* out);
