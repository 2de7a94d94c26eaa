// Disk heap: one file of fixed-size disk blocks holding variable-length byte
// strings ("data lists"), each stored with the MD5 of its bytes. A data
// list is named by the address of its first span and never moves: an
// overwrite rewrites it in place. Free blocks are kept in free lists stored
// in the same file.
//
// File layout (every integer big-endian, the magics included). A disk
// address is a byte offset; block i starts at 124 + i x B (B = block size).
// A block address is valid when it is >= 124, <= the recorded file size and
// (address - 124) is a multiple of B.
//
//   Header, 124 bytes at 0:
//     0 magic 0xA6C7526F | 4 version 2 | 8 block size u32 | 12 growth blocks
//     u32 | 16 file size u64 | 24 first data list u64 | 32 current free list
//     u64 | 40 allocated blocks | 48 initial data lists | 56 subsequent data
//     lists | 64 data bytes | 72 slack bytes | 80 free lists (all u64) |
//     88 magic 0x30EFF921 | 92 16 zero bytes | 108 MD5 of bytes 0-107
//   Block span (a run of adjacent blocks), 28-byte header in its first block:
//     0 magic 0x6C5009A2 | 4 next span u64 (0 for the last) | 12 kind u32
//     (1 first span of a data list, 2, 3, ... later spans in chain order,
//     0xFFFFFFFF a free list) | 16 data bytes u32 | 20 block count u32 |
//     24 end magic 0x701CAE0F
//   Data list header, 44 bytes at 28 of a kind-1 span:
//     0 magic (0x09AB81FE initial, 0xEA77C90B subsequent) | 4 block size |
//     8 span count | 12 data length (all u32) | 16 linked data list u64 |
//     24 MD5 of the data list's bytes | 40 end magic (0x1F234AB9 initial,
//     0x60B281F5 subsequent)
//   Records: one per block of a span, after the headers: 0x3F918E56, the
//     payload, 0x701CAE0F. All records but the last are full: a record's
//     payload is B - 80 in the first block of a kind-1 span, B - 36 in the
//     first block of any other span, B - 8 in every later block. Bytes after
//     the last record are not written.
//   Free list (payload of a kind-0xFFFFFFFF span, filling its capacity):
//     0 entry count n u32 | 4 own block count u32 | 8 next (older) free list
//     u64 | 16 n entries (address u64, block count u32) | MD5 of the bytes
//     before it | zeros. A list of b blocks describes at most
//     (b x (B - 8) - 60) / 12 entries and holds one fewer.
//
// Chains: an initial data list may link (header field "linked") to a
// subsequent data list, and that one to the next: append, array store and
// chain delete build and remove them; a plain read reports the link.
//
// States: unavailable (new, closed) -> bv_disk_heap_open -> readable
// (header damaged, size mismatch or free list unreadable: data lists can be
// read, nothing written, a repair can start) or writable (everything
// allowed). Close returns to unavailable; a block size mismatch at open
// too. A repair (bv_disk_heap_repair.h) turns a readable heap writable.
//
// Crash behaviour: a store writes its later spans, then its first span with
// the header and digest, then the heap header, so a data list is whole or
// unreachable; an interrupted overwrite reads as 122 (never as wrong bytes);
// a delete zeroes the first block before its blocks are freed. Frees are
// kept in memory until the next free-list write, so a crash loses free
// blocks (until a repair) but never lists a used one. A torn header, or one
// that does not match the file's length (growth cut), opens as readable
// with 121; a repair rebuilds header and free lists from the data lists.
//
// Error codes (error stack codes): 121 heap structure damaged (header, free
// list; a missing file at open), 122 data list damaged, 132 read failure or
// file not open, 133 block size mismatch, 141 file exists at creation, 142
// write, zero fill, flush, sync or close failure, 151 file cannot be created
// or opened, 161 bad address or request from the caller, 171 cancelled, 181
// out of disk space, 182 out of memory.
//
// log is optional everywhere (NULL: nothing is logged). Contract
// violations (writing in a state other than writable, bad block sizes,
// missing out parameters) stop the process.
//
// Thread rule: the owner serialises every operation that changes the heap
// (store, append, overwrite, delete, array store, flush, open, close).
// Reads (bv_disk_heap_read*, bv_disk_heap_verify_start) may run in parallel
// with each other, and with a writer that rewrites data lists in place
// (attached buffers are kept current under their own locks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_brisvane_c/bv_disk_heap_stats.h"

struct block_t;
struct bv_io_stat;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;
struct o_stream;
struct bv_disk_heap;

inline constexpr int32_t BV_DISK_HEAP_DAMAGED = 121;
inline constexpr int32_t BV_DISK_HEAP_DATA_DAMAGED = 122;
inline constexpr int32_t BV_DISK_HEAP_READ_FAILED = 132;
inline constexpr int32_t BV_DISK_HEAP_BLOCK_SIZE_MISMATCH = 133;
inline constexpr int32_t BV_DISK_HEAP_EXISTS = 141;
inline constexpr int32_t BV_DISK_HEAP_WRITE_FAILED = 142;
inline constexpr int32_t BV_DISK_HEAP_OPEN_FAILED = 151;
inline constexpr int32_t BV_DISK_HEAP_BAD_ADDRESS = 161;
inline constexpr int32_t BV_DISK_HEAP_CANCELLED = 171;
inline constexpr int32_t BV_DISK_HEAP_NO_SPACE = 181;
inline constexpr int32_t BV_DISK_HEAP_NO_MEMORY = 182;

inline constexpr uint64_t BV_DISK_HEAP_HEADER_SIZE = 124;
inline constexpr uint32_t BV_DISK_HEAP_MIN_BLOCK_SIZE = 84;
// Payload of the first block of a data list and of its later blocks.
inline constexpr uint32_t BV_DISK_HEAP_FIRST_OVERHEAD = 80;
inline constexpr uint32_t BV_DISK_HEAP_BLOCK_OVERHEAD = 8;

// The header fields as held in memory (the current state; the file's
// header follows at the next header write).
struct bv_disk_heap_header {
  uint32_t version;
  uint32_t block_size;
  uint32_t growth_blocks;
  uint64_t file_size;
  uint64_t first_data_list;
  uint64_t current_free_list;
  uint64_t allocated_blocks;
  uint64_t initial_data_lists;
  uint64_t subsequent_data_lists;
  uint64_t data_bytes;
  uint64_t slack_bytes;
  uint64_t free_lists;
};

// ---- Lifecycle ----

// A heap object for the file at path, unavailable, header at its defaults;
// no file access. description names the heap in messages; io (optional,
// borrowed, must outlive the heap) is charged for every file operation.
// growth_blocks 0 keeps the file's value (a new file gets
// 10 x (0xFFFFF / block_size + 1)); free_list_blocks 0 means 100. Destroy
// with bv_disk_heap_destroy.
bv_disk_heap* bv_disk_heap_new(const char* path, const char* description, bv_io_stat* io, uint32_t block_size,
                               uint32_t growth_blocks, uint32_t free_list_blocks);
// Creates a new heap file (block_size >= 84, a multiple of 4) with one
// growth step of free space and leaves nothing open. *file_size is the
// recorded size (also after a failure). An existing path is 141 and left
// untouched.
[[nodiscard]] error_stack* bv_disk_heap_create_file(const char* path, bv_io_stat* io, uint32_t block_size,
                                                    uint32_t growth_blocks, uint32_t free_list_blocks, bv_log* log,
                                                    uint64_t* file_size);
// Brings the heap as far towards writable as the file allows (see States);
// a writable heap returns at once.
[[nodiscard]] error_stack* bv_disk_heap_open(bv_disk_heap* heap, bv_log* log);
// A writable heap writes its header and current free list and syncs the
// file; then the file is closed. Returns the first error; the heap is
// unavailable afterwards in every case.
[[nodiscard]] error_stack* bv_disk_heap_close(bv_disk_heap* heap, bv_log* log);
// Closes (a close error is logged and dropped) and frees the heap.
void bv_disk_heap_destroy(bv_disk_heap* heap, bv_log* log);
// Closes the heap and deletes its file (a delete error is dropped).
[[nodiscard]] error_stack* bv_disk_heap_close_and_delete(bv_disk_heap* heap, bv_log* log);
// Writable heap: re-creates a file that vanished from its directory, else
// writes the current free list (when asked) and flushes and syncs the file.
// The header is not written.
[[nodiscard]] error_stack* bv_disk_heap_flush(bv_disk_heap* heap, bv_log* log, bool include_free_list);

bool bv_disk_heap_is_readable(const bv_disk_heap* heap);
bool bv_disk_heap_is_writable(const bv_disk_heap* heap);
// Recorded file size of a readable or writable heap.
uint64_t bv_disk_heap_file_size(const bv_disk_heap* heap);
// Size of the named file; a missing file is size 0 without error.
[[nodiscard]] error_stack* bv_disk_heap_size_by_path(const char* path, uint64_t* size, bv_io_stat* io,
                                                     bv_log* log);
// True when path names no file (false when it exists or the check fails).
bool bv_disk_heap_file_missing(const char* path);
// Initial data lists of a writable heap.
uint64_t bv_disk_heap_initial_count(const bv_disk_heap* heap);
void bv_disk_heap_get_header(const bv_disk_heap* heap, bv_disk_heap_header* out);
uint32_t bv_disk_heap_block_size(const bv_disk_heap* heap);
const char* bv_disk_heap_path(const bv_disk_heap* heap);
const char* bv_disk_heap_description(const bv_disk_heap* heap);
// The heap's statistics, owned by the heap.
bv_disk_heap_stats* bv_disk_heap_statistics(bv_disk_heap* heap);

// ---- Data lists ----
// Byte strings are at most 0xFFFFFFFF bytes. Read results are allocated
// with the memory facade and belong to the caller (mem_free); on failure
// *bytes is NULL and *length 0.

// Stores a new initial data list linked to `linked` (0 for none) and sets
// *address to it (0 on failure).
[[nodiscard]] error_stack* bv_disk_heap_store(bv_disk_heap* heap, bv_log* log, const void* bytes, uint64_t length,
                                              uint64_t linked, uint64_t* address);
// Stores a subsequent data list and links the data list at *address (which
// must have no link yet) to it; on success *address names the new one, so
// a caller keeps appending at the tail of a chain.
[[nodiscard]] error_stack* bv_disk_heap_append(bv_disk_heap* heap, bv_log* log, uint64_t* address, const void* bytes,
                                               uint64_t length);
// Rewrites the data list at address in place, reusing its spans and adding
// or freeing spans at the end; keep_link keeps its link, else it is 0. The
// heap header is not written.
[[nodiscard]] error_stack* bv_disk_heap_overwrite(bv_disk_heap* heap, bv_log* log, uint64_t address,
                                                  const void* bytes, uint64_t length, bool keep_link);
[[nodiscard]] error_stack* bv_disk_heap_overwrite_first(bv_disk_heap* heap, bv_log* log, const void* bytes,
                                                        uint64_t length);
[[nodiscard]] error_stack* bv_disk_heap_read(bv_disk_heap* heap, bv_log* log, uint64_t address, uint8_t** bytes,
                                             uint64_t* length);
// As bv_disk_heap_read, also reporting the link; with a quarantine event
// (optional) the bytes of every file read are attached to it.
[[nodiscard]] error_stack* bv_disk_heap_read_linked(bv_disk_heap* heap, bv_log* log, uint64_t address,
                                                    uint8_t** bytes, uint64_t* length, uint64_t* linked,
                                                    bv_quarantine_event* event);
// Reads the heap's first data list (161 when there is none).
[[nodiscard]] error_stack* bv_disk_heap_read_first(bv_disk_heap* heap, bv_log* log, uint8_t** bytes,
                                                   uint64_t* length);
// Deletes the data list at address (not the ones it links to).
[[nodiscard]] error_stack* bv_disk_heap_delete(bv_disk_heap* heap, bv_log* log, uint64_t address);
// Deletes the chain that starts with the initial data list at address;
// *initial_deleted tells whether the initial data list went.
[[nodiscard]] error_stack* bv_disk_heap_delete_chain(bv_disk_heap* heap, bv_log* log, uint64_t address,
                                                     bool* initial_deleted);
// Stores count byte strings as one chain with preallocated blocks:
// addresses[i] names the data list of strings[i]; strings[0] is the
// initial data list. address_count must equal count (at least 1). On
// failure the data list being stored is deleted again; the ones stored
// before it stay.
[[nodiscard]] error_stack* bv_disk_heap_store_array(bv_disk_heap* heap, bv_log* log, const block_t* strings,
                                                    size_t count, uint64_t* addresses, size_t address_count);
// Checks that address starts an initial or subsequent data list (its
// headers only).
[[nodiscard]] error_stack* bv_disk_heap_verify_start(bv_disk_heap* heap, bv_log* log, uint64_t address);

// ---- Buffers, reports and checks ----

// Reads [address, address + length) from the file into memory (a short
// read is fine) and attaches memory as a buffer: reads that start inside
// it are served from it, writes that overlap it update it. memory stays
// the caller's and must outlive the attachment; the owner must not write
// to the range while attaching. Safe beside reads and writes.
[[nodiscard]] error_stack* bv_disk_heap_attach_buffer(bv_disk_heap* heap, bv_log* log, uint64_t address,
                                                      uint64_t length, void* memory);
// Detaches the buffer at memory (50003 when there is none) and reports the
// reads and bytes it served (outputs optional).
[[nodiscard]] error_stack* bv_disk_heap_detach_buffer(bv_disk_heap* heap, void* memory, uint64_t* reads,
                                                      uint64_t* bytes);
// The "DISK HEAP STATISTICS" report.
void bv_disk_heap_print_statistics(bv_disk_heap* heap, o_stream* out);
// Header fields, free lists and the statistics report of a writable heap.
[[nodiscard]] error_stack* bv_disk_heap_dump(bv_disk_heap* heap, bv_log* log, o_stream* out);
[[nodiscard]] error_stack* bv_disk_heap_dump_free_lists(bv_disk_heap* heap, bv_log* log, o_stream* out);
// Reads every free list of a writable heap (121 when their number is not
// the header's); first corrects the recorded file size from the file.
// With read_errors_are_damage a read failure (132) is reported as 121.
[[nodiscard]] error_stack* bv_disk_heap_verify_free_lists(bv_disk_heap* heap, bool read_errors_are_damage,
                                                          bv_log* log);
