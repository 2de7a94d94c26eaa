/*
 * Holds a run of consecutive array blocks in memory as one contiguous region per member file, so a
 * striped range is read or written with at most one request per file. Creation lays out the
 * regions, the caller reaches single blocks through them, and the read and write functions turn
 * each non-empty region into I/O. With a fixup alignment the regions are widened to aligned
 * bounds, and the added head and tail bytes join the I/O only once flagged as filled. Padding is
 * therefore set up and clipped before the write.
 */
#include "lib_brisvane_c/bv_disk_array_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib_brisvane_c/bitmap.h"
#include "lib_brisvane_c/bv_array_file.h"
#include "lib_brisvane_c/bv_array_file_queue.h"
#include "lib_brisvane_c/bv_disk_array.h"
#include "lib_brisvane_c/bv_disk_array_i.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint32_t kMagic1 = 0xA4BB7FFFu;
constexpr uint32_t kMagic2 = 0x92A42BBBu;
// Bitwise complements of the live magics, so a destroyed buffer cannot pass check.
constexpr uint32_t kDeadMagic1 = 0x5B448000u;
constexpr uint32_t kDeadMagic2 = 0x6D5BD444u;

// Layout is head padding, blocks, tail padding. A length of 0 means the buffer has no block in
// that member file.
struct Region {
  uint8_t* data;
  uint64_t offset;     // member-file offset of the first byte, head included
  uint64_t length;     // paddings included
  uint64_t io_length;  // bytes from the start that I/O may cover
  uint32_t head;
  uint32_t tail;
  // While a flag is false, its padding holds no meaningful bytes and get_file_region leaves it out
  // of the I/O.
  bool head_filled;
  bool tail_filled;
};

}  // namespace

struct bv_disk_array_buffer {
  uint32_t magic1;
  uint32_t block_size;
  bv_disk_array* array;
  uint64_t first;
  std::vector<Region> regions;  // one per member file
  uint32_t count;
  uint32_t file_count;
  // Bit f is set exactly when regions[f] is non-empty.
  bitmap io_files;
  uint32_t magic2;
};

namespace {

void check(const bv_disk_array_buffer* b) {
  if (b == nullptr) BV_FAIL("Disk array buffer is NULL.");
  if (b->magic1 != kMagic1) BV_FAIL("Disk array buffer MAG1.");
  if (b->magic2 != kMagic2) BV_FAIL("Disk array buffer MAG2.");
}

Region& region(bv_disk_array_buffer* b, uint32_t f) {
  if (f >= b->file_count) BV_FAIL("File number is out of bounds.");
  return b->regions[f];
}

// Lays out the regions. With F = 2, R = 2 and 4096-byte blocks, first 1 and count 4 give file 0
// blocks 1 and 4 (offset 4096, length 8192) and file 1 blocks 2 and 3 (offset 0, length 8192).
bv_disk_array_buffer* make(bv_disk_array* array, uint64_t first, uint32_t count, uint32_t memory_alignment,
                           uint32_t fixup) {
  auto* b = new (mem_alloc(sizeof(bv_disk_array_buffer))) bv_disk_array_buffer;
  b->magic1 = kMagic1;
  b->block_size = bv_disk_array_get_block_size(array);
  b->array = array;
  b->first = first;
  b->count = count;
  b->file_count = bv_disk_array_get_file_count(array);
  bitmap_init(&b->io_files, b->file_count);
  if (bitmap_size(&b->io_files) != b->file_count) BV_FAIL("I/O bit count must equal file count.");
  b->regions.assign(b->file_count, Region{nullptr, 0, 0, 0, 0, 0, false, false});
  b->magic2 = kMagic2;
  for (uint64_t n = first; n < first + count; ++n) {
    uint64_t offset = 0;
    uint32_t f = bv_disk_array_locate_block(array, n, &offset);
    Region& r = b->regions[f];
    // Only the first block met in a file sets the offset. Later ones follow it without a gap in
    // that file, because a consecutive range skips no run, so adding up lengths is enough.
    if (r.length == 0) r.offset = offset;
    r.length += b->block_size;
  }
  for (uint32_t f = 0; f < b->file_count; ++f) {
    Region& r = b->regions[f];
    if (r.length != 0 && fixup != 0) {
      // Widens to multiples of fixup: offset 4608 and length 1024 with fixup 4096 become 4096 to
      // 8192, with head 512 and tail 2560.
      uint64_t start = r.offset / fixup * fixup;
      uint64_t end = (r.offset + r.length + fixup - 1) / fixup * fixup;
      r.head = static_cast<uint32_t>(r.offset - start);
      r.tail = static_cast<uint32_t>(end - r.offset - r.length);
      r.offset = start;
      r.length = end - start;
      if (r.length % fixup != 0) BV_FAIL("Buffer length should be a multiple of fixup alignment size.");
    }
    if (r.length != 0) bitmap_set(&b->io_files, f);
    // An untouched file gets one byte, so destroy can free every region alike.
    r.data = static_cast<uint8_t*>(mem_aligned_alloc(r.length == 0 ? 1 : r.length, memory_alignment));
    r.io_length = r.length;
  }
  return b;
}

// The touched member files, in file-number order.
std::vector<uint32_t> touched(const bv_disk_array_buffer* b) {
  std::vector<uint32_t> files;
  for (uint32_t f = 0; f < b->file_count; ++f) {
    if (bitmap_test(&b->io_files, f)) files.push_back(f);
  }
  return files;
}

struct View {
  uint8_t* data;
  uint64_t offset;
  uint64_t length;
};

// The part of a region that I/O covers under the current padding flags; for touched files only, as
// an empty one stops the process.
View view_of(bv_disk_array_buffer* b, uint32_t f) {
  View v{};
  v.data = bv_disk_array_buffer_get_file_region(b, f, &v.offset, &v.length);
  if (v.length == 0) BV_FAIL("Length is 0.");
  return v;
}

}  // namespace

bv_disk_array_buffer* bv_disk_array_buffer_create(bv_disk_array* array, uint64_t first, uint32_t count,
                                                  uint32_t memory_alignment, uint32_t fixup_alignment) {
  return make(array, first, count, memory_alignment, fixup_alignment);
}

bv_disk_array_buffer* bv_disk_array_buffer_create_for_read(bv_disk_array* array, uint64_t first, uint32_t count,
                                                           uint32_t memory_alignment, uint32_t fixup_alignment) {
  bv_disk_array_buffer* b = make(array, first, count, memory_alignment, fixup_alignment);
  // Lets the read start at the aligned offset and load the file's real bytes into the head. The
  // tail stays out, so the read ends with the last block.
  for (Region& r : b->regions) r.head_filled = true;
  return b;
}

void bv_disk_array_buffer_destroy(bv_disk_array_buffer* b) {
  check(b);
  for (Region& r : b->regions) mem_aligned_free(r.data);
  bitmap_finalise(&b->io_files);
  b->magic1 = kDeadMagic1;
  b->magic2 = kDeadMagic2;
  // The object was built by placement new in mem_alloc memory, so its destructor must run by hand
  // before mem_free; it releases the vector.
  b->~bv_disk_array_buffer();
  mem_free(b);
}

// The pointer goes into the region's memory and is valid until destroy. The head is allowed for by
// the subtraction: file offset 4608 in a region starting at 4096 is at data + 512.
uint8_t* bv_disk_array_buffer_block(bv_disk_array_buffer* b, uint64_t n) {
  check(b);
  if (!bv_disk_array_buffer_contains(b, n)) BV_FAIL("Block number must be within the buffer.");
  uint64_t offset = 0;
  uint32_t f = bv_disk_array_locate_block(b->array, n, &offset);
  Region& r = b->regions[f];
  return r.data + (offset - r.offset);
}

bool bv_disk_array_buffer_contains(const bv_disk_array_buffer* b, uint64_t n) {
  check(b);
  return n >= b->first && n < b->first + b->count;
}

void bv_disk_array_buffer_get_range(const bv_disk_array_buffer* b, uint64_t* first, uint32_t* count) {
  check(b);
  *first = b->first;
  *count = b->count;
}

const bitmap* bv_disk_array_buffer_get_io_files(const bv_disk_array_buffer* b) {
  check(b);
  return &b->io_files;
}

// Shrinks the region by each padding not yet filled. For offset 4096, length 4096, head 512 and
// tail 2560, the result is 4608 and 1024 with neither filled, or 4096 and 1536 with only the head
// filled.
uint8_t* bv_disk_array_buffer_get_file_region(bv_disk_array_buffer* b, uint32_t f, uint64_t* offset,
                                             uint64_t* length) {
  check(b);
  Region& r = region(b, f);
  uint8_t* data = r.data;
  *offset = r.offset;
  *length = r.io_length;
  if (r.length == 0) return data;
  if (!r.head_filled) {
    data += r.head;
    *offset += r.head;
    *length -= r.head;
  }
  if (!r.tail_filled) *length -= r.tail;
  return data;
}

// Fills the paddings ahead of a write. The remembered bytes serve as head only if they start
// exactly at the region's aligned offset and cover the whole head; otherwise the head flag stays
// as it was. A NULL pattern leaves the tail alone.
void bv_disk_array_buffer_fixup(bv_disk_array_buffer* b, uint32_t f, uint64_t remembered_offset,
                                const uint8_t* remembered, uint32_t remembered_length, const uint8_t* pattern,
                                uint32_t pattern_length) {
  check(b);
  Region& r = region(b, f);
  if (pattern != nullptr && pattern_length == 0) BV_FAIL("Sequence length must be non-zero if using padding.");
  if (r.length == 0) return;
  if (remembered_offset == r.offset && remembered_length >= r.head && remembered != nullptr) {
    std::memcpy(r.data, remembered, r.head);
    r.head_filled = true;
  }
  if (pattern != nullptr) {
    uint8_t* at = r.data + r.io_length - r.tail;
    // The pattern restarts at the first padding byte: 4 pattern bytes over a tail of 6 give
    // indexes 0, 1, 2, 3, 0, 1.
    for (uint32_t i = 0; i < r.tail; ++i) at[i] = pattern[i % pattern_length];
    r.tail_filled = true;
  }
}

void bv_disk_array_buffer_clip_tail(bv_disk_array_buffer* b, uint32_t f, uint64_t data_length) {
  check(b);
  Region& r = region(b, f);
  if (!r.tail_filled) return;
  // Padding goes only where the member file holds nothing yet: a padded
  // rewrite in the middle of a file must not overwrite the blocks after it.
  uint64_t data_end = r.offset + r.io_length - r.tail;
  // Equality keeps the padding, since it then begins right at the file's end. With blocks ending
  // at 5632, a data length of 5632 keeps it and 5633 drops it.
  if (data_length > data_end) r.tail_filled = false;
}

uint64_t bv_disk_array_buffer_memory_size(const bv_disk_array_buffer* b) {
  check(b);
  uint64_t total = sizeof(bv_disk_array_buffer) + b->regions.capacity() * sizeof(Region) +
                   bitmap_memory_size(&b->io_files);
  for (const Region& r : b->regions) total += r.length;
  return total;
}

error_stack* bv_disk_array_read_buffer(bv_disk_array* array, bv_io_stat* stat, bv_disk_array_buffer* b,
                                       bool* short_read) {
  check(b);
  std::vector<uint32_t> files = touched(b);
  // The flag is read as permission for short reads before it is reused as the result.
  bool tolerant = *short_read;
  *short_read = false;
  if (files.empty()) return nullptr;
  const uint64_t B = b->block_size;
  std::vector<View> views;
  std::vector<uint64_t> lengths;
  for (uint32_t f : files) {
    View v = view_of(b, f);
    // Past the reservation nothing can be on disk: those bytes are zeros.
    uint64_t reserved = bv_array_file_reserved_bytes(bv_disk_array_member(array, f));
    // The comparison comes first because the subtraction would wrap for an offset past the
    // reservation. Offset 8192, length 8192 and 12288 reserved bytes give 4096 to read and 4096
    // zeroed.
    uint64_t readable = v.offset >= reserved ? 0 : std::min(v.length, reserved - v.offset);
    std::memset(v.data + readable, 0, v.length - readable);
    views.push_back(v);
    lengths.push_back(readable);
  }
  size_t n = files.size();
  std::vector<bv_io_stat> stats(n);
  // A plain bool array, because each request needs a bool* of its own and std::vector<bool> has no
  // addressable elements.
  std::unique_ptr<bool[]> flags(new bool[n]);
  for (size_t i = 0; i < n; ++i) flags[i] = tolerant;
  for (auto& s : stats) iostat_init(&s);
  bv_array_file_queue* queue = bv_disk_array_queue(array);
  uint64_t id = 0;
  if (n >= 2) {
    if (queue == nullptr) BV_FAIL("Less than two I/O requests. ");
    id = bv_array_file_queue_next_job_id(queue);
    for (size_t i = 0; i + 1 < n; ++i) {
      if (lengths[i] == 0) continue;
      bv_array_file_queue_read(queue, id, bv_disk_array_member(array, files[i]), &stats[i], views[i].offset / B,
                               static_cast<uint32_t>(views[i].offset % B), &flags[i],
                               views[i].data, lengths[i]);
    }
  }
  // The calling thread reads the last file itself, so a range within one member file never needs
  // the queue.
  size_t last = n - 1;
  error_stack* direct = nullptr;
  if (lengths[last] != 0) {
    direct = bv_array_file_read_bytes(bv_disk_array_member(array, files[last]), &stats[last],
                                      views[last].offset / B, static_cast<uint32_t>(views[last].offset % B),
                                      &flags[last], views[last].data, lengths[last]);
  }
  // Waits even if the direct read failed: the queued requests hold pointers into stats, flags and
  // the regions, which must outlive them.
  error_stack* queued = n >= 2 ? bv_array_file_queue_wait(queue, id) : nullptr;
  for (size_t i = 0; i < n; ++i) {
    iostat_accumulate(stat, &stats[i]);
    *short_read |= flags[i];
  }
  // A failure wins over a short read of another member file: callers take
  // the two as exclusive answers.
  if (queued != nullptr || direct != nullptr) *short_read = false;
  if (queued != nullptr) {
    errstack_discard(direct);
    return queued;
  }
  return direct;
}

// Grows the reserve first, so a failed growth returns before any block of this buffer is written;
// then writes, waits and recounts.
error_stack* bv_disk_array_write_buffer(bv_disk_array* array, bv_io_stat* stat, bv_disk_array_buffer* b) {
  check(b);
  std::vector<uint32_t> files = touched(b);
  if (files.empty()) return nullptr;
  const uint64_t B = b->block_size;
  uint64_t E = 0;
  for (uint32_t f : files) {
    const Region& r = b->regions[f];
    // E is the highest file block count any region reaches, paddings included and rounded up.
    // Member files are reserved equally, so covering F x E array blocks suffices: offset 4096 and
    // length 4096 with 512-byte blocks give E = 16, or 32 blocks for two files.
    E = std::max(E, (r.offset + r.length + B - 1) / B);
  }
  error_stack* error = nullptr;
  if (E > 0) error = bv_disk_array_grow_to_cover(array, stat, uint64_t{b->file_count} * E);
  if (error != nullptr) return error;
  size_t n = files.size();
  std::vector<View> views;
  for (uint32_t f : files) views.push_back(view_of(b, f));
  std::vector<bv_io_stat> stats(n);
  for (auto& s : stats) iostat_init(&s);
  bv_array_file_queue* queue = bv_disk_array_queue(array);
  uint64_t id = 0;
  if (n >= 2) {
    id = bv_array_file_queue_next_job_id(queue);
    for (size_t i = 0; i + 1 < n; ++i) {
      bv_array_file_queue_write(queue, id, bv_disk_array_member(array, files[i]), &stats[i], views[i].offset / B,
                                static_cast<uint32_t>(views[i].offset % B), views[i].data, views[i].length);
    }
  }
  size_t last = n - 1;
  error_stack* direct = bv_array_file_write_bytes(bv_disk_array_member(array, files[last]), &stats[last],
                                                  views[last].offset / B,
                                                  static_cast<uint32_t>(views[last].offset % B), views[last].data,
                                                  views[last].length);
  error_stack* queued = n >= 2 ? bv_array_file_queue_wait(queue, id) : nullptr;
  for (auto& s : stats) iostat_accumulate(stat, &s);
  // Must follow the wait, so that the queued writes are finished. It also runs after an error,
  // since some member files may have been extended by then.
  bv_disk_array_recount(array);
  if (queued != nullptr) {
    errstack_discard(direct);
    return queued;
  }
  return direct;
}

// Belongs between fixup and write_buffer: before fixup no tail is flagged, so there is nothing to
// clip.
void bv_disk_array_clip_buffer_padding(bv_disk_array* array, bv_disk_array_buffer* b) {
  check(b);
  for (uint32_t f : touched(b)) bv_disk_array_buffer_clip_tail(b, f, bv_array_file_length(bv_disk_array_member(array, f)));
}
