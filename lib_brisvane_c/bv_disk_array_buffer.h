// Disk array buffers: the bytes of a range of consecutive disk-array blocks
// laid out as on disk, one contiguous region per member file, so that the
// whole range is read or written with one request per member file, in
// parallel on the array's queue.
//
// The bytes of block n lie at region data + (n's byte offset in its member
// file - region offset). With a fixup alignment A, each region is widened
// to A-aligned boundaries: head padding before the range's first block in
// that file, tail padding after its last. Paddings take part in I/O only
// once filled: the head from bytes the caller remembers of the unit, the
// tail with a repeating pattern. Padding is only ever written past the end
// of the data a member file holds (bv_disk_array_buffer_clip_tail).
//
// Thread rule: a buffer belongs to one transfer; reads and writes through
// the array run all but the last touched file on the array's queue.
#pragma once

#include <cstddef>
#include <cstdint>

struct bitmap;
struct bv_disk_array;
struct bv_io_stat;
struct error_stack;
struct bv_disk_array_buffer;

// A buffer for blocks first to first + count - 1; regions aligned in memory
// to memory_alignment; fixup_alignment 0 for none. Nothing is filled and
// the memory is not cleared.
bv_disk_array_buffer* bv_disk_array_buffer_create(bv_disk_array* array, uint64_t first, uint32_t count,
                                                  uint32_t memory_alignment, uint32_t fixup_alignment);
// The same with every head padding counted as filled, so that reads start
// at the aligned region start.
bv_disk_array_buffer* bv_disk_array_buffer_create_for_read(bv_disk_array* array, uint64_t first, uint32_t count,
                                                           uint32_t memory_alignment, uint32_t fixup_alignment);
void bv_disk_array_buffer_destroy(bv_disk_array_buffer* buffer);
// Block n's bytes (n must lie in the range).
uint8_t* bv_disk_array_buffer_block(bv_disk_array_buffer* buffer, uint64_t n);
bool bv_disk_array_buffer_contains(const bv_disk_array_buffer* buffer, uint64_t n);
void bv_disk_array_buffer_get_range(const bv_disk_array_buffer* buffer, uint64_t* first, uint32_t* count);
// One bit per member file, set when its region is not empty; owned by the
// buffer.
const bitmap* bv_disk_array_buffer_get_io_files(const bv_disk_array_buffer* buffer);
// The part of file f's region that takes part in I/O: its first byte, its
// member-file offset and its length (unfilled paddings left out).
uint8_t* bv_disk_array_buffer_get_file_region(bv_disk_array_buffer* buffer, uint32_t f, uint64_t* offset,
                                             uint64_t* length);
// Fills f's head padding from the remembered bytes when they describe the
// unit where f's region starts and cover the padding; with a pattern, fills
// the tail padding with it.
void bv_disk_array_buffer_fixup(bv_disk_array_buffer* buffer, uint32_t f, uint64_t remembered_offset,
                                const uint8_t* remembered, uint32_t remembered_length, const uint8_t* pattern,
                                uint32_t pattern_length);
// Keeps a filled tail padding from overwriting bytes the member file holds:
// unless the file's data length lies at or before the end of the range's
// data, the padding is dropped.
void bv_disk_array_buffer_clip_tail(bv_disk_array_buffer* buffer, uint32_t f, uint64_t data_length);
uint64_t bv_disk_array_buffer_memory_size(const bv_disk_array_buffer* buffer);

// Fills the buffer from the member files; bytes past a member file's
// reserved length read as zeros. Short-read flag as for the array.
[[nodiscard]] error_stack* bv_disk_array_read_buffer(bv_disk_array* array, bv_io_stat* stat,
                                                     bv_disk_array_buffer* buffer, bool* short_read);
// Writes the buffer's I/O views to the member files, growing the reserve.
[[nodiscard]] error_stack* bv_disk_array_write_buffer(bv_disk_array* array, bv_io_stat* stat,
                                                      bv_disk_array_buffer* buffer);
// Clips every touched file's padded tail at that file's data end.
void bv_disk_array_clip_buffer_padding(bv_disk_array* array, bv_disk_array_buffer* buffer);
