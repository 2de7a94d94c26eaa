// Inside the disk heap: the heap record and the operations its modules
// share (raw and span I/O, free space, data lists). Not for users of the
// heap; tests and the repair use it.
//
// Module map: bv_disk_heap.cpp file format and lifecycle, raw and span
// I/O; bv_disk_heap_free.cpp free lists, allocation, growth, preallocation
// stash; bv_disk_heap_data.cpp data lists; bv_disk_heap_report.cpp
// buffers, reports and free-list checks; bv_disk_heap_repair.cpp repair.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_disk_heap.h"

struct bv_file_parallel;
struct mutex_shared;

namespace dh {

constexpr uint32_t kMagic1 = 0xA6C7526F;
constexpr uint32_t kMagic2 = 0x30EFF921;
constexpr uint32_t kDeadMagic1 = 0x5938AD90;
constexpr uint32_t kDeadMagic2 = 0xCF1006DE;
constexpr uint32_t kVersion = 2;
constexpr uint64_t kHeaderSize = BV_DISK_HEAP_HEADER_SIZE;
constexpr uint64_t kHeaderDigested = 108;

constexpr uint32_t kSpanMagic = 0x6C5009A2;
constexpr uint32_t kSpanEndMagic = 0x701CAE0F;
constexpr uint32_t kRecordMagic = 0x3F918E56;
constexpr uint32_t kRecordEndMagic = 0x701CAE0F;
constexpr uint32_t kInitialMagic = 0x09AB81FE;
constexpr uint32_t kInitialEndMagic = 0x1F234AB9;
constexpr uint32_t kSubsequentMagic = 0xEA77C90B;
constexpr uint32_t kSubsequentEndMagic = 0x60B281F5;
constexpr uint32_t kFreeListKind = 0xFFFFFFFF;

constexpr uint32_t kSpanHeader = 28;
constexpr uint32_t kListHeader = 44;
constexpr uint32_t kRecordOverhead = 8;
constexpr uint32_t kFreeListHead = 16;
constexpr uint32_t kFreeListEntry = 12;
constexpr uint32_t kDigest = 16;
constexpr uint32_t kDefaultFreeListBlocks = 100;

constexpr uint32_t kStateUnavailable = 0x58762341;
constexpr uint32_t kStateReadable = 0x2837CACE;
constexpr uint32_t kStateWritable = 0x1010324E;

// What a raw transfer touches (decides address checks and damage codes).
enum Kind : int { kHeader = 0, kDataSpan = 1, kFreeListSpan = 2 };

struct Buffer {
  uint8_t* memory;
  uint64_t bytes_read;
  uint64_t length;
  uint64_t address;
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> bytes{0};
  mutex_shared* lock;
};

struct Run {
  uint64_t address;
  uint32_t blocks;
};

struct bv_disk_heap_free_list {
  uint64_t address = 0;  // 0 while it has no home (during a repair)
  uint32_t own_blocks = 0;
  uint32_t capacity = 0;
  uint64_t next = 0;
  std::vector<Run> runs;  // ascending, disjoint, touching runs merged
  // The span's bytes as they stand on disk at on_disk_at, as this list last
  // read or wrote them (empty: not known), so that a rewrite writes only
  // the blocks that changed.
  mutable std::vector<uint8_t> on_disk;
  mutable uint64_t on_disk_at = 0;
  mutable std::vector<uint8_t> payload_buffer;  // scratch of a write
  mutable std::vector<uint8_t> image_buffer;
};

struct bv_disk_heap_data_list_header {
  uint64_t address = 0;
  uint32_t block_size = 0;
  uint32_t span_count = 0;
  uint32_t data_length = 0;
  uint64_t linked = 0;
  uint8_t md5[16] = {};
  bool initial = false;
};

// One block span as read: its fields and its raw bytes (block count x B),
// whose records have been checked.
struct bv_disk_heap_span {
  uint64_t address = 0;
  uint64_t next = 0;
  uint32_t kind = 0;
  uint32_t data_bytes = 0;
  uint32_t block_count = 0;
  bool has_header = false;
  bv_disk_heap_data_list_header header;
  std::vector<uint8_t> raw;
};

// One span to write: fields plus the payload (borrowed).
struct SpanOut {
  uint64_t address = 0;
  uint64_t next = 0;
  uint32_t kind = 0;
  uint32_t block_count = 0;
  const uint8_t* payload = nullptr;
  uint32_t data_bytes = 0;
  const bv_disk_heap_data_list_header* header = nullptr;  // kind-1 spans
};

// The spans of one data list as a repair records them.
struct SpanRecord {
  uint64_t address;
  uint32_t block_count;
  uint32_t data_bytes;
  bool has_header;
  bool initial;
};

struct bv_disk_heap_stash {
  std::vector<Run> runs;
  size_t cursor = 0;
};

}  // namespace dh

struct bv_disk_heap {
  uint32_t magic1 = dh::kMagic1;
  uint32_t version = dh::kVersion;
  std::string path;
  uint32_t state = dh::kStateUnavailable;
  bv_disk_heap_stats* stats = nullptr;
  std::string description;
  bv_file_parallel* file = nullptr;
  uint32_t block_size = 0;
  uint32_t requested_growth = 0;
  uint32_t growth_blocks = 0;
  uint32_t growth_step = 0;
  // Read by parallel readers while a writer may grow the file.
  std::atomic<uint64_t> file_size{0};
  uint64_t first_data_list = 0;
  uint32_t free_list_blocks = dh::kDefaultFreeListBlocks;
  uint64_t current_free_list = 0;
  std::unique_ptr<dh::bv_disk_heap_free_list> free_list;
  uint64_t allocated_blocks = 0;
  uint64_t initial_lists = 0;
  uint64_t subsequent_lists = 0;
  uint64_t data_bytes = 0;
  uint64_t slack_bytes = 0;
  uint64_t free_lists = 0;
  bv_io_stat* io = nullptr;
  mutex_shared* buffer_lock = nullptr;  // "Disk Heap Buffer Array"
  std::vector<dh::Buffer*> buffers;     // guarded by buffer_lock
  // While a repair runs the file keeps no valid header: header writes wait
  // for the repair's finish, so an interrupted repair is found again.
  bool repairing = false;
  uint32_t magic2 = dh::kMagic2;
};

namespace dh {

// Magics and a known state, else the process stops.
void bv_disk_heap_check(const bv_disk_heap* heap);
void require_writable(const bv_disk_heap* heap, const char* message);

// Error helpers. file_error re-codes an error of a file operation: no space
// 181, out of memory 182, else code.
error_stack* error(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
error_stack* file_error(error_stack* error, int32_t code);
error_stack* recode(error_stack* error, int32_t code);
void log_at(bv_log* log, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

uint64_t first_capacity(const bv_disk_heap* heap, bool data_list_head);
// Payload bytes a span of `blocks` blocks holds.
uint64_t span_capacity(const bv_disk_heap* heap, uint64_t blocks, bool data_list_head);
// Bytes of a span that are written: up to the last record's end magic.
uint64_t span_used_length(const bv_disk_heap* heap, bool data_list_head, uint64_t blocks, uint64_t data_bytes);
bool valid_block_address(const bv_disk_heap* heap, uint64_t address);
uint64_t whole_blocks(const bv_disk_heap* heap);
void reset_header(bv_disk_heap* heap, uint64_t file_size);
uint32_t default_growth(uint32_t block_size);
uint32_t growth_step(uint32_t growth_blocks, uint32_t block_size);

[[nodiscard]] error_stack* bv_disk_heap_write_at(bv_disk_heap* heap, bv_log* log, uint64_t address, Kind kind,
                                                 const void* bytes, uint64_t length);
// Reads length bytes into dest (buffers first, then the file). Without
// actual a short read is 132; with it the length read is reported.
[[nodiscard]] error_stack* bv_disk_heap_read_at(bv_disk_heap* heap, bv_log* log, uint64_t address, uint64_t length,
                                                bool from_caller, Kind kind, uint8_t* dest, uint64_t* actual,
                                                bv_quarantine_event* event);
// Lays the span out as write_span writes it: span_used_length bytes.
void fill_span(const bv_disk_heap* heap, const SpanOut& span, uint8_t* buffer);
[[nodiscard]] error_stack* bv_disk_heap_write_span(bv_disk_heap* heap, bv_log* log, const SpanOut& span, Kind kind);
[[nodiscard]] error_stack* bv_disk_heap_read_span(bv_disk_heap* heap, bv_disk_heap_span* span, bv_log* log,
                                                  uint64_t address, bool from_caller, Kind kind,
                                                  bv_quarantine_event* event);
// read_span in two steps: the first block with the span header, the data
// list header and the first record checked (span->raw holds that block);
// then the other blocks, into span->raw when out is NULL, else appended to
// out as payload only (out grows as needed).
struct PayloadBuffer {
  uint8_t* data = nullptr;  // facade allocation (mem_free)
  uint64_t capacity = 0;
  uint64_t used = 0;
};
[[nodiscard]] error_stack* read_span_head(bv_disk_heap* heap, bv_disk_heap_span* span, bv_log* log, uint64_t address,
                                          bool from_caller, Kind kind, bv_quarantine_event* event);
[[nodiscard]] error_stack* read_span_rest(bv_disk_heap* heap, bv_disk_heap_span* span, bv_log* log, Kind kind,
                                          bv_quarantine_event* event, PayloadBuffer* out);
// Appends the span's payload to dest (which has room for data_bytes).
void span_payload(const bv_disk_heap* heap, const bv_disk_heap_span& span, uint8_t* dest);
[[nodiscard]] error_stack* bv_disk_heap_write_header(bv_disk_heap* heap, bv_log* log);
void serialise_header(const bv_disk_heap* heap, uint8_t out[kHeaderSize]);

// Free space (bv_disk_heap_free.cpp).
uint32_t capacity_for(uint32_t block_size, uint32_t own_blocks);
uint64_t bv_disk_heap_blocks_needed(const bv_disk_heap* heap, bool first_span, uint64_t payload);
[[nodiscard]] error_stack* bv_disk_heap_read_free_list(bv_disk_heap* heap, std::unique_ptr<bv_disk_heap_free_list>* out,
                                                       bv_log* log, uint64_t address);
[[nodiscard]] error_stack* bv_disk_heap_write_free_list(const bv_disk_heap_free_list& list, bv_disk_heap* heap,
                                                        bv_log* log);
[[nodiscard]] error_stack* bv_disk_heap_free_list_insert(bv_disk_heap_free_list* list, uint32_t block_size,
                                                         uint64_t address, uint32_t blocks, bool* inserted);
// Index of the run picked for wanted blocks.
size_t bv_disk_heap_free_list_pick(const bv_disk_heap_free_list& list, uint32_t wanted, bool allow_largest);
[[nodiscard]] error_stack* bv_disk_heap_allocate(bv_disk_heap* heap, bool write_after, bv_log* log, uint32_t wanted,
                                                 bool allow_largest, uint64_t* address, uint32_t* granted);
[[nodiscard]] error_stack* bv_disk_heap_free_span(bv_disk_heap* heap, bv_log* log, uint64_t address, uint32_t blocks);
[[nodiscard]] error_stack* bv_disk_heap_grow(bv_disk_heap* heap, bool add_to_free_list, bv_log* log);
[[nodiscard]] error_stack* bv_disk_heap_init_free_space(bv_disk_heap* heap, bv_log* log);
void bv_disk_heap_stash_take(bv_disk_heap_stash* stash, uint32_t block_size, uint32_t wanted, uint64_t* address,
                             uint32_t* granted);
// Returns the stash's remaining runs to the free space; the stash is left
// empty.
[[nodiscard]] error_stack* bv_disk_heap_stash_release(bv_disk_heap_stash* stash, bv_disk_heap* heap, bv_log* log);
// Smallest own block count of a list that holds two runs.
uint32_t min_list_blocks(uint32_t block_size);

// Data lists (bv_disk_heap_data.cpp).
[[nodiscard]] error_stack* bv_disk_heap_store_data_list(bv_disk_heap* heap, bv_log* log, bv_disk_heap_stash* stash,
                                                        const uint8_t* bytes, uint64_t length, bool initial,
                                                        uint64_t linked, uint64_t* address);
// *bytes is a facade allocation (mem_free) on success.
[[nodiscard]] error_stack* bv_disk_heap_read_data_list(bv_disk_heap* heap, bv_log* log, uint64_t address,
                                                       bool from_caller, uint8_t** bytes, uint64_t* length,
                                                       uint64_t* linked, std::vector<SpanRecord>* spans,
                                                       bv_quarantine_event* event);
[[nodiscard]] error_stack* bv_disk_heap_delete_spans(bv_disk_heap* heap, bv_log* log, uint64_t address,
                                                     bool from_caller, bool expect_header);

}  // namespace dh
